# Fixed slopes, bounds and estimates on a bound.

test_that("fixed slopes stay at their values and leave the model", {
  x <- sim_data()
  fit <- fit_2pl(x, fixed_a = c(item2 = 1.3, item5 = 2), verbose = FALSE)
  expect_identical(unname(coef(fit)[c("item2", "item5"), "a"]), c(1.3, 2))
  expect_identical(attr(logLik(fit), "df"), 10L)
  v <- vcov(fit)
  expect_true(all(v["item2:a", ] == 0) && all(v[, "item5:a"] == 0))
  expect_true(all(is.na(summary(fit)$items[c("item2", "item5"), "se_a"])))
  expect_false(anyNA(summary(fit)$items[, "se_nu"]))
  # An unnamed vector with NA for free slopes means the same.
  fit_u <- fit_2pl(x, fixed_a = c(NA, 1.3, NA, NA, 2, NA), verbose = FALSE, se = FALSE)
  expect_equal(coef(fit_u), coef(fit), tolerance = 1e-10)
  # With every slope fixed, even two items can be fitted.
  fit_r <- fit_2pl(x[, 1:2], fixed_a = c(1, 1), verbose = FALSE)
  expect_true(fit_r$converged)
  expect_identical(unname(coef(fit_r)[, "a"]), c(1, 1))
})

test_that("bounds hold the estimates, with a warning naming the item", {
  x <- sim_data()
  expect_warning(
    fit <- fit_2pl(x, a_bounds = c(0.1, 1.5), se = FALSE, verbose = FALSE),
    "'item3', 'item5' ended on a bound"
  )
  expect_identical(unname(coef(fit)[c("item3", "item5"), "a"]), c(1.5, 1.5))
  expect_true(all(coef(fit)[, "a"] <= 1.5))
  # One pair per item.
  box <- cbind(rep(0.1, 6), c(5, 5, 5, 5, 1.2, 5))
  expect_warning(fit_b <- fit_2pl(x, a_bounds = box, se = FALSE, verbose = FALSE), "'item5'")
  expect_identical(unname(coef(fit_b)["item5", "a"]), 1.2)
  # Infinite bounds are no bounds, and nothing ends on them.
  expect_no_warning(fit_i <- fit_2pl(x, a_bounds = c(-Inf, Inf), nu_bounds = c(-Inf, Inf),
                                     se = FALSE, verbose = FALSE))
  expect_equal(coef(fit_i), coef(fit_2pl(x, se = FALSE, verbose = FALSE)), tolerance = 1e-6)
  # A data set where one item is a perfect Guttman item: the slope runs away
  # and stops on the default bound, finite.
  g <- sim_data(800, seed = 5)
  g[, 6] <- as.integer(rowSums(g[, 1:5]) >= 3)
  expect_warning(fit_g <- fit_2pl(g, se = FALSE, verbose = FALSE), "item6")
  expect_true(fit_g$converged)
  expect_true(all(is.finite(coef(fit_g))))
})

test_that("a slope whose bounds are equal is fixed", {
  boxed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, a_bounds = c(1, 1), verbose = FALSE)
  fixed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), verbose = FALSE)
  expect_true(boxed$converged)
  expect_identical(coef(boxed), coef(fixed))
  expect_identical(boxed$cycles, fixed$cycles)
  expect_identical(attr(logLik(boxed), "df"), 5L)
})

test_that("estimates on a bound are kept in the fit and warned of with a class", {
  x <- sim_data()
  expect_warning(fit <- fit_2pl(x, a_bounds = c(0.1, 1.5), se = FALSE, verbose = FALSE),
                 class = "quovela_warning_bound")
  expect_identical(rownames(fit$on_bound)[fit$on_bound[, "a"]], c("item3", "item5"))
  expect_false(any(fit$on_bound[, "nu"]))
  expect_match(fit$messages, "'item3', 'item5' ended on a bound \\(slope, slope\\)")
  expect_identical(summary(fit)$on_bound, fit$on_bound)
  expect_snapshot(print(fit))
  clean <- lsat6_fit()
  expect_false(any(clean$on_bound))
  expect_identical(clean$messages, character())
})
