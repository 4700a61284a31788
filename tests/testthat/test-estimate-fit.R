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
  # mirt 1.48: coef(mirt(expand.table(LSAT6), 1, TOL = 1e-10, quadpts = 61),
  # IRTpars = TRUE), log-likelihood -2466.653378.
  mirt_irt <- cbind(a = c(0.825660, 0.722744, 0.890875, 0.688368, 0.656856),
                    b = c(-3.358811, -1.370058, -0.279666, -1.866381, -3.125907))
  expect_lt(max(abs(unname(coef(tight, form = "irt")) - mirt_irt)), 1e-6)
  expect_lt(abs(tight$loglik + 2466.653378), 1e-6)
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
  withr::local_seed(9)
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
    list(args = list(bad_x), msg = "column 'item3' has 2 in row 5"),
    list(args = list(chr_df), msg = "column 'item4' is character"),
    list(args = list(matrix("1", 3, 3)), msg = "`data` must be a numeric, integer or logical matrix"),
    list(args = list(x[, 1:2]), msg = "at least 3 items when any slope is estimated on its own; got 2"),
    list(args = list(no_resp), msg = "Item 'item2' has no responses"),
    list(args = list(constant), msg = "'item1' has only 1"),
    list(args = list(x, freq = rep(-1, 200)), msg = "`freq` must be non-negative.*row 1 has -1"),
    list(args = list(x, freq = c(NA, rep(1, 199))), msg = "`freq` must be non-negative and not missing"),
    list(args = list(x, freq = 1:3), msg = "one value per row of `data` \\(200\\)"),
    list(args = list(x, fixed_a = c(item9 = 1)), msg = "names items that are not in `data`: 'item9'"),
    list(args = list(x, fixed_a = c(item1 = 20)), msg = "fixed slope of item 'item1' is 20, outside its bounds"),
    list(args = list(x, fixed_a = 1:2), msg = "named by item, or have one value per item \\(6"),
    list(args = list(x, a_bounds = c(2, 1)), msg = "`a_bounds` has a lower bound above its upper bound for 'item1'"),
    list(args = list(x, nu_bounds = matrix(0, 2, 2)), msg = "`nu_bounds` must be a pair .* 6 x 2 matrix.*2 x 2"),
    list(args = list(x, tol = -1), msg = "`tol` must be a positive number; got -1"),
    list(args = list(x, quad_points = 2), msg = "`quad_points` must be a whole number from 5 to 1,001; got 2"),
    list(args = list(x, max_cycles = 0), msg = "`max_cycles` must be a whole number from 1 to 1,000,000"),
    list(args = list(x, se = "yes"), msg = "`se` must be TRUE or FALSE; got \"yes\""),
    list(args = list(x, max_cycles = Inf), msg = "`max_cycles` must be a whole number from 1 to 1,000,000; got Inf"),
    list(args = list(x, max_cycles = 2.5), msg = "`max_cycles` must be a whole number .*; got 2.5"),
    list(args = list(x, quad_points = Inf), msg = "`quad_points` must be a whole number from 5 to 1,001; got Inf"),
    list(args = list(x, quad_points = 1e9), msg = "`quad_points` must be a whole number from 5 to 1,001; got 1e\\+09"),
    list(args = list(dup_names), msg = "`data` must have one column per item, each with its own name; 'a' is repeated"),
    list(args = list(x, fixed_a = c(item1 = 1, item1 = 2)), msg = "`fixed_a` must name each item at most once; 'item1' is repeated")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, case$args), case$msg, class = "quovela_error")
  }
})

test_that("the Rasch fit is the 1PL fit on N(0, 1), however wide the ability scale", {
  # On nodes fixed over [-6, 6] a standard deviation of 2.1 cut the
  # Rasch prior at 2.9 SD: its variance came out 2.3% high, and its
  # log-likelihood 1 below the 1PL's.
  for (sigma in c(2.1, 3)) {
    x <- simulate_2pl(1000, rep(1, 12), seq(-2, 2, length.out = 12) * sigma, var = sigma^2, seed = 7)
    rasch <- fit_rasch(x, verbose = FALSE)
    one <- fit_2pl(x, equal_slopes = TRUE, se = FALSE, verbose = FALSE)
    info <- paste("sigma", sigma)
    expect_true(rasch$converged, label = info)
    expect_lt(abs(rasch$loglik - one$loglik), 1e-6, label = info)
    expect_equal(rasch$groups$var[1], unname(one$par$a[1])^2, tolerance = 1e-4, label = info)
    expect_equal(coef(rasch)[, "nu"], coef(one)[, "nu"], tolerance = 1e-4, label = info)
    expect_gt(rasch$groups$se_var[1], 0)
    expect_equal(range(rasch$model$quad$nodes), c(-6, 6) * sqrt(rasch$groups$var[1]), tolerance = 1e-3)
  }
})
