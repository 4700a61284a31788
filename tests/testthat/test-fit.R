test_that("lsat6 reaches its published log-likelihood and the maximum", {
  fit <- lsat6_fit()
  expect_true(fit$converged)
  expect_lt(abs(fit$loglik + 2466.653), 5e-4)
  expect_identical(fit$n_persons, 1000)
  # At the default tolerance the estimates are within 1e-3 of the maximum
  # and the log-likelihood within 1e-4 of it.
  tight <- fit_2pl(lsat6[1:5], freq = lsat6$freq, tol = 1e-10, max_cycles = 5000,
                   accelerate = FALSE, se = FALSE, verbose = FALSE)
  expect_lt(max(abs(coef(fit) - coef(tight))), 1e-3)
  expect_lt(tight$loglik - fit$loglik, 1e-4)
  expect_gte(tight$loglik - fit$loglik, -1e-8)
})

test_that("parameters are recovered from simulated data", {
  x <- simulate_2pl(6000, sim_truth$a, sim_truth$nu, seed = 7)
  fit <- fit_2pl(x, verbose = FALSE)
  se <- matrix(sqrt(diag(vcov(fit))), ncol = 2)
  z <- (coef(fit) - cbind(sim_truth$a, sim_truth$nu)) / se
  expect_lt(max(abs(z)), 4)
  expect_lt(max(abs(coef(fit)[, "a"] - sim_truth$a)), 0.25)
})

test_that("a pattern table with frequencies fits like the expanded data", {
  expanded <- expand_patterns(lsat6[1:5], lsat6$freq)
  fit_e <- fit_2pl(expanded, verbose = FALSE)
  fit_t <- lsat6_fit()
  expect_equal(coef(fit_e), coef(fit_t), tolerance = 1e-6)
  expect_equal(fit_e$loglik, fit_t$loglik, tolerance = 1e-8)
  expect_equal(vcov(fit_e), vcov(fit_t), tolerance = 1e-5)
  expect_identical(nobs(fit_e), nobs(fit_t))
  # Non-integer frequencies are weights like any other.
  half <- fit_2pl(lsat6[1:5], freq = lsat6$freq / 2, verbose = FALSE, se = FALSE)
  expect_equal(coef(half), coef(fit_t), tolerance = 1e-4)
  expect_equal(half$loglik, fit_t$loglik / 2, tolerance = 1e-6)
})

test_that("missing responses are ignored, and persons with none are dropped", {
  x <- sim_data(3000, seed = 3)
  set.seed(9)
  x[sample(length(x), 0.25 * length(x))] <- NA
  x[1:4, ] <- NA
  keep <- x
  expect_message(fit <- fit_2pl(x, verbose = FALSE), "Dropping 4 persons who answered no item")
  expect_identical(x, keep)
  expect_identical(fit$n_persons, 2996)
  se <- matrix(sqrt(diag(vcov(fit))), ncol = 2)
  expect_lt(max(abs((coef(fit) - cbind(sim_truth$a, sim_truth$nu)) / se)), 4)
  # Dropping the empty rows by hand gives the same fit.
  fit2 <- fit_2pl(x[-(1:4), ], verbose = FALSE, se = FALSE)
  expect_equal(coef(fit2), coef(fit), tolerance = 1e-8)
  expect_equal(fit2$loglik, fit$loglik)
})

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

test_that("reaching max_cycles warns with the largest change", {
  expect_warning(
    fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, max_cycles = 1, se = FALSE, verbose = FALSE),
    "did not converge in 1 cycles; the largest parameter change of the last cycle was [0-9.e-]+"
  )
  expect_false(fit$converged)
  expect_identical(fit$cycles, 1L)
})

test_that("plain and accelerated EM reach the same maximum, and progress is shown", {
  x <- sim_data()
  out <- capture.output(fast <- fit_2pl(x, se = FALSE, verbose = TRUE))
  expect_match(paste(out, collapse = ""), "cycle +[0-9]+ +log-likelihood -[0-9.]+ +largest change")
  plain <- fit_2pl(x, se = FALSE, accelerate = FALSE, verbose = FALSE)
  expect_lt(max(abs(coef(fast) - coef(plain))), 1e-3)
  expect_lt(fast$estep_count, plain$estep_count)
})

test_that("the log-likelihood of accepted iterates never decreases", {
  x <- sim_data(2000, seed = 12)
  set.seed(13)
  x[sample(length(x), 1000)] <- NA
  fits <- list(
    lsat6_fit(),
    fit_2pl(x, se = FALSE, verbose = FALSE, tol = 1e-8),
    fit_2pl(x, fixed_a = c(item1 = 2), se = FALSE, verbose = FALSE, tol = 1e-8),
    suppressWarnings(fit_2pl(x, a_bounds = c(0.1, 1.3), se = FALSE, verbose = FALSE, tol = 1e-8))
  )
  for (fit in fits) {
    tr <- fit$loglik_trace
    expect_gt(length(tr), 2)
    expect_gte(min(diff(tr)), -1e-9 * abs(tr[1]))
  }
})

test_that("the caller's data are not changed", {
  df <- as.data.frame(sim_data(300))
  df$item1 <- as.logical(df$item1)
  keep <- df
  fit <- fit_2pl(df, verbose = FALSE)
  expect_identical(df, keep)
  expect_identical(rownames(coef(fit)), names(df))
})

test_that("bad input is refused with a message naming what is wrong", {
  x <- sim_data(200)
  bad_x <- x
  bad_x[5, 3] <- 2L
  chr_df <- as.data.frame(x)
  chr_df$item4 <- as.character(chr_df$item4)
  no_resp <- x
  no_resp[, 2] <- NA
  constant <- x
  constant[, 1] <- 1L
  dup_names <- setNames(as.data.frame(x), c("a", "a", "b", "c", "d", "e"))
  cases <- list(
    list(list(bad_x), "column 'item3' has 2 in row 5"),
    list(list(chr_df), "column 'item4' is character"),
    list(list(matrix("1", 3, 3)), "`data` must be a numeric, integer or logical matrix"),
    list(list(x[, 1:2]), "at least 3 items when any slope is estimated; got 2"),
    list(list(no_resp), "Item 'item2' has no responses"),
    list(list(constant), "'item1' has only 1"),
    list(list(x, freq = rep(-1, 200)), "`freq` must be non-negative.*row 1 has -1"),
    list(list(x, freq = c(NA, rep(1, 199))), "`freq` must be non-negative and not missing"),
    list(list(x, freq = 1:3), "one value per row of `data` \\(200\\)"),
    list(list(x, fixed_a = c(item9 = 1)), "names items that are not in `data`: 'item9'"),
    list(list(x, fixed_a = c(item1 = 20)), "`fixed_a` for item 'item1' is 20, outside its bounds"),
    list(list(x, fixed_a = 1:2), "named by item, or have one value per item \\(6"),
    list(list(x, a_bounds = c(2, 1)), "`a_bounds` has a lower bound above its upper bound for 'item1'"),
    list(list(x, nu_bounds = matrix(0, 2, 2)), "`nu_bounds` must be a pair .* 6 x 2 matrix.*2 x 2"),
    list(list(x, tol = -1), "`tol` must be a positive number; got -1"),
    list(list(x, quad_points = 2), "`quad_points` must be a whole number from 5 to 1,001; got 2"),
    list(list(x, max_cycles = 0), "`max_cycles` must be a whole number from 1 to 1,000,000"),
    list(list(x, se = "yes"), "`se` must be TRUE or FALSE; got \"yes\""),
    list(list(x, max_cycles = Inf), "`max_cycles` must be a whole number from 1 to 1,000,000; got Inf"),
    list(list(x, max_cycles = 2.5), "`max_cycles` must be a whole number .*; got 2.5"),
    list(list(x, quad_points = Inf), "`quad_points` must be a whole number from 5 to 1,001; got Inf"),
    list(list(x, quad_points = 1e9), "`quad_points` must be a whole number from 5 to 1,001; got 1e\\+09"),
    list(list(dup_names), "`data` must have one column per item, each with its own name; 'a' is repeated"),
    list(list(x, fixed_a = c(item1 = 1, item1 = 2)), "`fixed_a` must name each item at most once; 'item1' is repeated")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, case[[1]]), case[[2]], class = "quovela_error")
  }
})

test_that("items answered only by persons with no other answer get their ML thresholds", {
  m <- one_item_each()
  q <- normal_quadrature(61)
  want <- vapply(1:3, function(j) threshold_for_proportion(mean(m[, j], na.rm = TRUE), 1, q), 1)
  for (accelerate in c(TRUE, FALSE)) {
    fit <- fit_2pl(m, fixed_a = c(1, 1, 1), accelerate = accelerate, se = FALSE,
                   verbose = FALSE, tol = 1e-7)
    expect_true(fit$converged)
    expect_equal(unname(coef(fit)[, "nu"]), want, tolerance = 1e-5)
    expect_monotone_trace(fit)
  }
  # One item alone, its slope fixed.
  fit1 <- fit_2pl(lsat6[1], freq = lsat6$freq, fixed_a = 1, se = FALSE, verbose = FALSE)
  p1 <- sum(lsat6$item1 * lsat6$freq) / 1000
  expect_equal(unname(coef(fit1)[, "nu"]), threshold_for_proportion(p1, 1, q), tolerance = 1e-4)
})

test_that("a linked design with many persons on one item alone keeps every cycle an ascent", {
  x <- simulate_2pl(230, c(1, 1.2, 0.8, 1.5, 1), c(-0.5, 0, 0.3, -0.2, 0.5), seed = 8)
  x[31:230, 2:5] <- NA
  for (accelerate in c(TRUE, FALSE)) {
    fit <- suppressWarnings(fit_2pl(x, fixed_a = c(item1 = 1), accelerate = accelerate,
                                    se = FALSE, verbose = FALSE, tol = 1e-7))
    expect_monotone_trace(fit)
    # No point near the estimates is better.
    cf <- coef(fit)
    for (k in 1:5) {
      for (h in c(-0.05, 0.05)) {
        nu <- replace(cf[, "nu"], k, cf[k, "nu"] + h)
        expect_lt(loglik_at(fit, cf[, "a"], nu), fit$loglik + 1e-8)
      }
    }
  }
})

test_that("the estimates do not depend on the scale of the frequencies", {
  fit <- lsat6_fit()
  for (scale in c(1e-8, 1e-3, 1e6)) {
    small <- fit_2pl(lsat6[1:5], freq = lsat6$freq * scale, verbose = FALSE)
    expect_true(small$converged)
    expect_equal(coef(small), coef(fit), tolerance = 1e-6)
    expect_equal(small$loglik, fit$loglik * scale, tolerance = 1e-8)
    expect_equal(vcov(small), vcov(fit) / scale, tolerance = 1e-5)
  }
  expect_error(fit_2pl(lsat6[1:5], freq = lsat6$freq * 1e-120, verbose = FALSE),
               "must sum to a finite number of at least 1e-100", class = "quovela_error")
})

test_that("a fit stuck where the information is singular is not reported as converged", {
  x <- sim_data(500)
  # Held more than 23 logits out in the tail at every node, whatever its
  # slope, item1's probabilities all fall under the M-step's floor: its
  # information vanishes and EM cannot move it.
  nu_box <- rbind(c(60, 70), matrix(c(-40, 40), 5, 2, byrow = TRUE))
  a_box <- rbind(c(0, 5), matrix(c(-10, 10), 5, 2, byrow = TRUE))
  expect_warning(
    expect_warning(fit <- fit_2pl(x, a_bounds = a_box, nu_bounds = nu_box, se = FALSE,
                                  verbose = FALSE), "ended on a bound"),
    "information about the parameters of 'item1' is singular"
  )
  expect_false(fit$converged)
})

test_that("a slope whose bounds are equal is fixed", {
  boxed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, a_bounds = c(1, 1), verbose = FALSE)
  fixed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), verbose = FALSE)
  expect_true(boxed$converged)
  expect_identical(coef(boxed), coef(fixed))
  expect_identical(boxed$cycles, fixed$cycles)
  expect_identical(attr(logLik(boxed), "df"), 5L)
})
