# Margins, their covariance and Jacobian against every response pattern.

test_that("model margins, their covariance and Jacobian match enumeration", {
  fit <- small_fit(4)
  pat <- all_patterns(4)
  probs <- pattern_probs(fit, pat)
  ind <- margin_indicators(pat)
  parts <- m2_parts(fit)
  expect_equal(parts$model$pi, as.vector(t(ind) %*% probs), tolerance = 1e-12)
  xi <- t(ind) %*% (diag(probs) - tcrossprod(probs)) %*% ind
  expect_equal(unname(parts$xi), unname(xi), tolerance = 1e-12)
  # Central differences of the model margins in every parameter.
  p0 <- pack_par(fit$model$layout, item_par(fit))
  margins_at <- function(p) {
    par <- unpack_par(fit$model$layout, p)
    prob <- item_node_prob(par, fit$model$quad$nodes)
    model_margins(prob, fit$model$quad$weights, item_pairs(4))$pi
  }
  h <- 1e-5
  num <- vapply(seq_along(p0), function(k) {
    e <- replace(numeric(length(p0)), k, h)
    (margins_at(p0 + e) - margins_at(p0 - e)) / (2 * h)
  }, numeric(10))
  expect_equal(parts$jacobian, num, tolerance = 1e-8)
  # Observed margins are the weighted proportions.
  x <- sim_data(200, seed = 4)[, 1:4]
  f <- rep(c(1, 3), 100)
  dat <- new_responses(x, f, n_nodes = 21, block_rows = 30)
  obs <- observed_margins(serial_backend(dat), item_pairs(4))
  expect_equal(obs$n, 400)
  expect_equal(unname(obs$pi), as.vector(colSums(margin_indicators(x) * f)) / 400)
})
