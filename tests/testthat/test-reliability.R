# Marginal and empirical reliability.

test_that("reliability integrates information over the prior and compares EAP variances", {
  fit <- lsat6_fit()
  rel <- reliability(fit)
  expect_named(rel, c("marginal", "empirical"))
  q <- fit$model$quad
  cf <- coef(fit)
  info <- vapply(q$nodes, function(t) {
    p <- plogis(cf[, "a"] * t - cf[, "nu"])
    sum(cf[, "a"]^2 * p * (1 - p))
  }, 1)
  expect_equal(rel[["marginal"]], sum(q$weights * info / (info + 1)), tolerance = 1e-6)
  # A ratio of variances: the same on any scale of the abilities.
  expect_equal(reliability(rescale_fit(fit, A = 2, B = 1)), rel, tolerance = 1e-10)
  sc <- predict(fit)
  f <- lsat6$freq / 1000
  v <- sum(f * (sc$theta - sum(f * sc$theta))^2)
  expect_equal(rel[["empirical"]], v / (v + sum(f * sc$se^2)))
  expect_true(all(rel > 0 & rel < 1))
  expect_error(reliability(coef(fit)), "`fit` must be a fit from", class = "quovela_error")
})
