# The S3 methods of a fit: documented shapes, the likelihood-ratio test and
# the plots.

test_that("coef, logLik, AIC, BIC and nobs have the documented shapes", {
  fit <- lsat6_fit()
  cf <- coef(fit)
  expect_true(is.matrix(cf) && is.double(cf))
  expect_identical(dimnames(cf), list(paste0("item", 1:5), c("a", "nu")))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 10L)
  expect_identical(attr(ll, "nobs"), 1000)
  expect_equal(AIC(fit), -2 * fit$loglik + 20)
  expect_equal(BIC(fit), -2 * fit$loglik + log(1000) * 10)
  expect_identical(nobs(fit), 1000)
  # Items without column names are numbered.
  fit_n <- fit_2pl(unname(as.matrix(lsat6[1:5])), freq = lsat6$freq, se = FALSE, verbose = FALSE)
  expect_identical(rownames(coef(fit_n)), paste0("item", 1:5))
})

test_that("print and summary report items, difficulties and fit", {
  fit <- lsat6_fit()
  out <- capture.output(print(fit))
  expect_match(out[1], "^Call: fit_2pl")
  expect_match(out[3], "5 items, 1000 persons")
  expect_true(any(grepl("Log-likelihood -2466.65", out)))
  s <- summary(fit)
  expect_s3_class(s, "summary.quovela_2pl")
  expect_identical(names(s$items), c("a", "se_a", "nu", "se_nu", "b", "se_b"))
  expect_equal(s$items$b, unname(coef(fit)[, "nu"] / coef(fit)[, "a"]))
  # The delta-method SE of b against simulated draws from the estimates'
  # normal approximation would be slow; check it against its formula's
  # numerical gradient instead.
  v <- vcov(fit)
  g <- function(p) p[6] / p[1]
  p0 <- as.vector(coef(fit))
  grad <- numeric(10)
  for (k in c(1, 6)) {
    e <- replace(numeric(10), k, 1e-6)
    grad[k] <- (g(p0 + e) - g(p0 - e)) / 2e-6
  }
  expect_equal(s$items$se_b[1], sqrt(drop(grad %*% v %*% grad)), tolerance = 1e-6)
  out <- capture.output(print(s))
  expect_true(any(grepl("AIC 4953.3", out)))
  expect_true(any(grepl("Persons 1000, items 5; converged", out)))
})

test_that("print and summary show a fit as a report", {
  fit <- lsat6_fit()
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit)))
  fixed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item2 = 1), verbose = FALSE)
  expect_snapshot(print(summary(fixed)))
})

test_that("printed estimates keep the decimals their standard errors support", {
  cases <- data.frame(est = c(1.23456, -0.98765, 12.3456, 2.5, 0.5, 7.777777),
                      se = c(0.0123, 0.26, 3.4, 34, NA, 1e-7),
                      est_text = c("1.235", "-0.99", "12.3", "2", "0.5000", "7.7778"),
                      se_text = c("0.012", "0.26", "3.4", "34", "NA", "0.0000"))
  out <- rounded_by_se(data.frame(x = cases$est, se_x = cases$se, n = 1:6), digits = 4)
  expect_identical(out$x, cases$est_text)
  expect_identical(out$se_x, cases$se_text)
  # Columns without an SE beside them stay numbers rounded to `digits`.
  expect_identical(trimws(out$n), as.character(1:6))
  fit <- lsat6_fit()
  expect_true(any(grepl("0.8257", capture.output(print(summary(fit), round_by_se = FALSE)))))
  expect_error(print(summary(fit), round_by_se = "no"), class = "quovela_error",
               regexp = "`round_by_se` must be TRUE or FALSE")
  expect_error(model_fit(fit, verbose = 1), class = "quovela_error", regexp = "`verbose` must be TRUE or FALSE")
})
