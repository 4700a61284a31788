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
  # The ratio form: the variance against the mean error variance 1 / I.
  ratio <- reliability(fit, marginal = "ratio")
  expect_equal(ratio[["marginal"]], 1 / (1 + sum(q$weights / info)), tolerance = 1e-6)
  expect_identical(ratio[["empirical"]], rel[["empirical"]])
  # The Rasch model and one common slope are one model on two scales: the
  # same average, and the same ratio.
  one_pl <- fit_2pl(lsat6[1:5], freq = lsat6$freq, equal_slopes = TRUE, verbose = FALSE, tol = 1e-8)
  rasch <- fit_rasch(lsat6[1:5], freq = lsat6$freq, verbose = FALSE, tol = 1e-8)
  for (form in c("average", "ratio")) {
    expect_equal(reliability(rasch, marginal = form), reliability(one_pl, marginal = form),
                 tolerance = 1e-6)
  }
})
