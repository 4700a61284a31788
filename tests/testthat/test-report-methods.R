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
  expect_match(out[3], "5 items, 1,000 persons")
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
  expect_true(any(grepl("Persons 1,000, items 5; converged", out)))
})

test_that("print and summary show a fit as a report", {
  fit <- lsat6_fit()
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit)))
  fixed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item2 = 1), verbose = FALSE)
  expect_snapshot(print(summary(fixed)))
})

test_that("printed estimates keep the decimals their standard errors support", {
  # One number of decimals per column, from its smallest SE's second
  # significant digit (0.0123 -> 3, 3.4 -> 1), at most `digits`; a column
  # whose SEs are missing or below 10^-digits gets `digits`.
  tab <- data.frame(x = c(1.23456, -0.98765), se_x = c(0.0123, 0.26),
                    y = c(12.3456, 2.5), se_y = c(3.4, 34),
                    z = c(0.5, 7.777777), se_z = c(NA, 1e-7),
                    w = c(-9.2, 3), se_w = c(10, 12), n = 1:2)
  cases <- list(
    list(col = "x", est = c("1.235", "-0.988"), se = c("0.012", "0.260")),
    list(col = "y", est = c("12.3", "2.5"), se = c("3.4", "34.0")),
    list(col = "z", est = c("0.5000", "7.7778"), se = c("NA", "0.0000")),
    list(col = "w", est = c("-9", "3"), se = c("10", "12"))
  )
  out <- rounded_by_se(tab, digits = 4)
  for (case in cases) {
    expect_identical(out[[case$col]], case$est, info = case$col)
    expect_identical(out[[paste0("se_", case$col)]], case$se, info = case$col)
  }
  expect_identical(rounded_by_se(tab[1:2], digits = 2)$x, c("1.23", "-0.99"))
  # Columns without an SE beside them stay numbers rounded to `digits`.
  expect_identical(trimws(out$n), as.character(1:2))
  fit <- lsat6_fit()
  expect_true(any(grepl("0.8257", capture.output(print(summary(fit), round_by_se = FALSE)))))
  expect_error(print(summary(fit), round_by_se = "no"), class = "quovela_error",
               regexp = "`round_by_se` must be TRUE or FALSE")
  expect_error(model_fit(fit, verbose = 1), class = "quovela_error", regexp = "`verbose` must be TRUE or FALSE")
})

test_that("print names the model by its constraints, keeps the call and honours digits", {
  fit <- lsat6_fit()
  cases <- list(
    list(fit = fit, call = "^Call: fit_2pl\\(", model = "^2PL model fitted"),
    list(fit = fit_rasch(lsat6[1:5], freq = lsat6$freq), call = "^Call: fit_rasch\\(",
         model = "^Rasch model \\(every slope 1, the ability variance estimated\\)"),
    list(fit = fit_2pl(lsat6[1:5], freq = lsat6$freq, equal_slopes = TRUE, verbose = FALSE),
         call = "^Call: fit_2pl\\(", model = "^1PL model \\(one slope common to all items\\)"),
    list(fit = fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item2 = 1), verbose = FALSE),
         call = "^Call: fit_2pl\\(", model = "^2PL model fitted")
  )
  for (case in cases) {
    out <- capture.output(print(case$fit))
    expect_match(out[1], case$call)
    expect_match(out[3], case$model)
    expect_match(out[3], "5 items, 1,000 persons$")
  }
  # digits reaches the table: lsat6's item1 is a = 0.8257, nu = -2.7732.
  expect_true("item1 0.83 -2.77 -3.36" %in% capture.output(print(fit, digits = 2)))
  expect_true("item1 0.8257 -2.7732 -3.3588" %in% capture.output(print(fit)))
})

test_that("tables print p-values as text, counts with thousands marks, notes only where given", {
  cases <- data.frame(p = c(0.5, 0.04321, 1e-5, 0.0001, NA),
                      text = c("0.5000", "0.0432", "< 0.0001", "0.0001", NA))
  expect_identical(p_text(cases$p), cases$text)
  expect_identical(p_text(0.04321, digits = 2), "0.04")
  expect_identical(p_text(0.001, digits = 2), "< 0.01")
  tab <- data.frame(item = c("i1", "i2"), n = c(1500, 20), X2 = c(1.234567, 20),
                    p_value = c(0.2, 1e-9), note = NA_character_)
  out <- format_table(tab)
  expect_identical(names(out), c("item", "n", "X2", "p_value"))
  expect_identical(trimws(out$n), c("1,500", "20"))
  expect_identical(out$X2, c(1.2346, 20))
  expect_identical(out$p_value, c("0.2000", "< 0.0001"))
  tab$note[2] <- "sparse"
  expect_identical(format_table(tab)$note, c(NA, "sparse"))
})

test_that("summaries of equal slopes and of a latent regression say what was estimated", {
  one_pl <- fit_2pl(lsat6[1:5], freq = lsat6$freq, equal_slopes = TRUE, verbose = FALSE)
  expect_snapshot(print(summary(one_pl)))
  withr::local_seed(3)
  persons <- expand_patterns(lsat6[1:5], lsat6$freq)
  pd <- data.frame(z = rowSums(persons) + stats::rnorm(1000))
  reg <- fit_2pl(persons, regression = ~ z, person_data = pd, verbose = FALSE)
  expect_snapshot(print(summary(reg)))
})
