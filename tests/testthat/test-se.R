# Standard errors from the analytic observed information against a
# central-difference Hessian of the marginal log-likelihood.

expect_se_match_hessian <- function(fit) {
  h <- numeric_hessian(fit)
  free <- fit$model$free$index > 0
  se_num <- sqrt(diag(solve(-h[free, free])))
  se <- sqrt(diag(vcov(fit)))[free]
  expect_lt(max(abs(se / se_num - 1)), 1e-3)
}

test_that("standard errors agree with a numerical Hessian", {
  expect_se_match_hessian(lsat6_fit())
  x <- sim_data(1500, seed = 21)
  expect_se_match_hessian(fit_2pl(x, tol = 1e-7, verbose = FALSE))
  set.seed(22)
  x[sample(length(x), 0.2 * length(x))] <- NA
  expect_se_match_hessian(fit_2pl(x, tol = 1e-7, verbose = FALSE))
  expect_se_match_hessian(fit_2pl(x, fixed_a = c(item3 = 1.4), tol = 1e-7, verbose = FALSE))
})

test_that("the covariance matrix is named, symmetric and skipped on request", {
  fit <- lsat6_fit()
  v <- vcov(fit)
  labels <- c(paste0("item", 1:5, ":a"), paste0("item", 1:5, ":nu"))
  expect_identical(dimnames(v), list(labels, labels))
  expect_identical(v, t(v))
  expect_true(all(eigen(v, only.values = TRUE)$values > 0))
  nose <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE, verbose = FALSE)
  expect_null(nose$vcov)
  expect_error(vcov(nose), "refit with `se = TRUE`", class = "quovela_error")
  expect_true(all(is.na(summary(nose)$items$se_a)))
})

test_that("a fit with every parameter held has a covariance matrix of zeros, without a warning", {
  cf <- coef(lsat6_fit())
  expect_no_warning(held <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = unname(cf[, "a"]),
                                    fixed_nu = unname(cf[, "nu"]), verbose = FALSE))
  expect_true(all(vcov(held) == 0))
})
