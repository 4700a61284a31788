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
  expect_match(out[1], "5 items, 1000 persons")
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

test_that("anova compares nested fits by their likelihood ratio", {
  fit <- lsat6_fit()
  rasch <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(0.755, 5), se = FALSE,
                   verbose = FALSE)
  tab <- anova(rasch, fit)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("rasch", "fit"))
  expect_equal(tab$Chisq[2], 2 * (fit$loglik - rasch$loglik))
  expect_equal(tab[["Chi Df"]][2], 5)
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(tab$Chisq[2], 5, lower.tail = FALSE))
  # Order of the arguments does not matter.
  expect_equal(anova(fit, rasch)$Chisq[2], tab$Chisq[2])
  other <- fit_2pl(sim_data(300), se = FALSE, verbose = FALSE)
  expect_error(anova(fit, other), "fit and other are fits to different items",
               class = "quovela_error")
  expect_error(anova(fit), "at least two fits", class = "quovela_error")
})

test_that("plots draw on a null device", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("icc", "iif", "tif")) expect_invisible(plot(fit, type = type))
  expect_invisible(plot(fit, items = c("item2", "item4")))
  expect_invisible(plot(fit, type = "iif", items = 3))
  expect_error(plot(fit, items = "item9"), "must name fitted items", class = "quovela_error")
  expect_error(plot(fit, type = "xyz"), "should be one of")
})

test_that("anova refuses fits that are not comparable and tests only nested pairs", {
  fit <- lsat6_fit()
  # Different data with the same items and number of persons.
  shuffled <- fit_2pl(lsat6[1:5], freq = rev(lsat6$freq), se = FALSE, verbose = FALSE)
  expect_identical(shuffled$n_persons, fit$n_persons)
  expect_error(anova(fit, shuffled), "fit and shuffled are fits to different data",
               class = "quovela_error")
  coarse <- fit_2pl(lsat6[1:5], freq = lsat6$freq, quad_points = 21, se = FALSE, verbose = FALSE)
  expect_error(anova(fit, coarse), "different quadrature nodes \\(`quad_points` 61 and 21\\)",
               class = "quovela_error")
  expect_error(anova(fit, lm(1 ~ 1)), "compares fits from `fit_2pl\\(\\)`; Model 2 is an object of class \"lm\"",
               class = "quovela_error")
  # The same data in another row order, as persons rather than patterns: comparable.
  persons <- expand_patterns(lsat6[1:5], lsat6$freq)[1000:1, ]
  rasch <- fit_2pl(persons, fixed_a = rep(0.755, 5), se = FALSE, verbose = FALSE)
  expect_equal(anova(rasch, fit)$Chisq[2], 2 * (fit$loglik - rasch$loglik))
  # Not nested: the larger model holds item2's slope where the smaller frees it.
  f2 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item1 = 2, item2 = 2), se = FALSE,
                verbose = FALSE)
  f1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item1 = 1), se = FALSE,
                verbose = FALSE)
  tab <- anova(f2, f1)
  expect_true(all(is.na(tab[["Pr(>Chisq)"]])))
  expect_match(attr(tab, "heading")[2], "No test of f1: the model before it is not nested in it")
  # Three nested fits are tested in sequence.
  f1b <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(1, 1, 1, NA, NA), se = FALSE,
                 verbose = FALSE)
  rasch1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE,
                    verbose = FALSE)
  tab3 <- anova(fit, f1b, rasch1)
  expect_identical(rownames(tab3), c("rasch1", "f1b", "fit"))
  expect_equal(tab3[["Chi Df"]], c(NA, 2, 3))
})

test_that("anova labels rows by the names the fits were passed under", {
  fit <- lsat6_fit()
  rasch <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE, verbose = FALSE)
  expect_identical(rownames(do.call(anova, list(rasch, fit))), c("Model 1", "Model 2"))
  expect_identical(rownames(anova(one = rasch, fit)), c("one", "fit"))
  expect_identical(rownames(anova(fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5),
                                          se = FALSE, verbose = FALSE), fit)),
                   c("Model 1", "fit"))
})

test_that("graphical parameters override the plot's defaults", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("icc", "iif", "tif")) {
    expect_invisible(plot(fit, type = type, main = "x", ylim = c(0, 2), col = "red", lwd = 1,
                          xlab = "ability", ylab = "y"))
  }
  expect_invisible(plot(fit, type = "icc", lty = 2))
})

test_that("plot refuses items and abilities it cannot draw", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(
    list(args = list(theta = "a"), msg = "`theta` must be a numeric vector of at least two finite"),
    list(args = list(theta = c(0, Inf)), msg = "`theta` must be"),
    list(args = list(items = integer(0)), msg = "`items` must name .* at least one; got an empty"),
    list(args = list(items = 1.5), msg = "`items` must name .*; got 1.5"),
    list(args = list(items = 6), msg = "whole numbers from 1 to 5")
  )
  for (case in cases) {
    expect_error(do.call(plot, c(list(fit), case$args)), case$msg, class = "quovela_error")
  }
})
