# The model of a fit: sampling weights scaled to the persons they weight.

# Every statistic of a fit that counts persons, as a named list of numbers.
weighted_statistics <- function(fit, small, group_fit) {
  m2 <- model_fit(fit)
  list(loglik = fit$loglik, nobs = nobs(fit), BIC = BIC(fit), se = sqrt(diag(vcov(fit))),
       M2 = c(m2$M2, m2$df, m2$RMSEA), S_X2 = item_fit(fit, "S_X2")$S_X2,
       LD = residuals(fit, type = "LD")[upper.tri(diag(6))],
       Q3 = residuals(fit, type = "Q3")[upper.tri(diag(6))],
       anova = unlist(anova(small, fit)[2, c("Chisq", "Chi Df")]),
       DIF = dif_test(group_fit, items = c("item2", "item4"), verbose = FALSE)$X2,
       DIF_score = dif_test(group_fit, test = "score")$X2)
}

test_that("no statistic depends on the weights' scale, and equal weights are no weights", {
  d <- group_data(sizes = c(A = 300, B = 300), dif = 0.8)
  x <- d$x[, 1:6]
  withr::local_seed(3)
  w <- stats::rexp(600)
  fits <- function(weights) {
    list(fit = fit_2pl(x, weights = weights, verbose = FALSE),
         small = fit_2pl(x, weights = weights, equal_slopes = TRUE, se = FALSE, verbose = FALSE),
         group = fit_2pl(x, group = d$group, weights = weights, se = FALSE, verbose = FALSE))
  }
  stats_of <- function(f) weighted_statistics(f$fit, f$small, f$group)
  base <- stats_of(fits(w))
  # Scaled up and down far enough that the frequencies' own scale (a power
  # of two) would move if the weights were taken as they come.
  for (k in c(100, 6000, 2^-30)) {
    expect_equal(stats_of(fits(k * w)), base, tolerance = 1e-6, label = paste("weights times", k))
  }
  expect_equal(base$nobs, 600)
  expect_equal(base$BIC, -2 * base$loglik + log(600) * n_free(fits(w)$fit))
  # Equal weights, of any size, give the unweighted fit and its statistics.
  plain <- stats_of(list(fit = fit_2pl(x, verbose = FALSE),
                         small = fit_2pl(x, equal_slopes = TRUE, se = FALSE, verbose = FALSE),
                         group = fit_2pl(x, group = d$group, se = FALSE, verbose = FALSE)))
  expect_identical(stats_of(fits(rep(40, 600))), plain)
  # A weight of 0 drops its person, and the others count as persons.
  zero <- replace(w, 1:50, 0)
  some <- fit_2pl(x, weights = zero, verbose = FALSE)
  expect_equal(nobs(some), 550)
  expect_equal(coef(some), coef(fit_2pl(x[-(1:50), ], weights = w[-(1:50)], verbose = FALSE)),
               tolerance = 1e-8)
})

test_that("a fit with weights and frequencies counts the frequencies' persons", {
  # Patterns with frequencies and a weight per pattern against every person
  # a row of their own with the pattern's weight.
  freq <- lsat6$freq
  w <- seq(0.5, 3, length.out = nrow(lsat6))
  tab <- fit_2pl(lsat6[1:5], freq = freq, weights = w, verbose = FALSE)
  rows <- rep(seq_len(nrow(lsat6)), freq)
  persons <- fit_2pl(lsat6[rows, 1:5], weights = w[rows], verbose = FALSE)
  expect_equal(nobs(tab), 1000)
  expect_equal(tab$loglik, persons$loglik, tolerance = 1e-10)
  expect_equal(vcov(tab), vcov(persons), tolerance = 1e-8)
  # Frequencies far from 1 are scaled by a power of two inside the fit; the
  # design effects, ratios of the squared weights' sums to the weights',
  # come back to the same.
  huge <- fit_2pl(lsat6[1:5], freq = freq * 2^60, weights = w, verbose = FALSE)
  expect_equal(model_fit(huge)$rao_scott$design_effect, model_fit(tab)$rao_scott$design_effect,
               tolerance = 1e-8)
  # (The score groups collapse alike when the least expected count grows
  # with the frequencies.)
  expect_equal(item_fit(huge, "S_X2", min_expected = 2^60)$design_effect,
               item_fit(tab, "S_X2")$design_effect, tolerance = 1e-8)
  expect_equal(attr(residuals(huge), "design_effect"), attr(residuals(tab), "design_effect"),
               tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(huge))) * 2^30, sqrt(diag(vcov(tab))), tolerance = 1e-6)
  expect_output(print(tab), "5 items, 1,000 persons")
  expect_output(print(tab), "Sampling weights scaled to sum to the 1,000 persons")
  expect_output(print(summary(tab)), "Standard errors from the sandwich estimator")
  expect_output(print(summary(lsat6_fit())), "Standard errors from the observed information")
})
