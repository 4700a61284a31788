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
  withr::local_seed(22)
  x[sample(length(x), 0.2 * length(x))] <- NA
  expect_se_match_hessian(fit_2pl(x, tol = 1e-7, verbose = FALSE))
  expect_se_match_hessian(fit_2pl(x, fixed_a = c(item3 = 1.4), tol = 1e-7, verbose = FALSE))
  # Every slope held: the pass computes the thresholds' terms alone.
  expect_se_match_hessian(fit_2pl(x, fixed_a = rep(1.1, 6), tol = 1e-7, verbose = FALSE))
  expect_se_match_hessian(fit_2pl(sim_data(1500, seed = 21), fixed_a = rep(1.1, 6), tol = 1e-7,
                                  verbose = FALSE))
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

test_that("an information that is not positive definite gives NA standard errors and a warning", {
  fit <- lsat6_fit()
  # Every slope 0 is a stationary point of positively correlated items, but
  # a minimum along the slopes: there the information has negative
  # eigenvalues.
  par <- fit$par
  par$a[] <- 0
  latent_on <- latent_on_bounds(fit$par, fit$model$constraints$box)
  expect_warning(vc <- observed_vcov(fit$model, par, latent_on = latent_on),
                 class = "quovela_warning_se", regexp = "not positive definite")
  expect_true(all(is.na(vc)))
  expect_identical(dimnames(vc), dimnames(vcov(fit)))
})

test_that("sampling weights give the weighted estimates and the sandwich's standard errors", {
  withr::local_seed(14)
  g <- rep(c("A", "B"), each = 200)
  x <- simulate_2pl(400, a = c(1, 1.3, 0.8, 1.1, 1.5), nu = c(-0.5, 0, 0.4, 0.8, -0.2),
                    group = g, mean = c(0, 0.4), seed = 2)
  w <- stats::runif(400, 0.2, 3)
  for (grp in list(NULL, g)) {
    fit <- fit_2pl(x, group = grp, weights = w, verbose = FALSE, tol = 1e-9)
    as_freq <- fit_2pl(x, group = grp, freq = w, verbose = FALSE, tol = 1e-9)
    # The weighted likelihood's maximum, as with frequencies.
    expect_equal(coef(fit), coef(as_freq), tolerance = 1e-8)
    # Every row its own, to score the persons one by one.
    unweighted <- fit_2pl(x, group = grp, verbose = FALSE, se = FALSE, block_rows = 1e6)
    unweighted$model <- suppressMessages(derive_model(
      unweighted$model, table = list(resp = x, freq = rep(1, 400),
                                     group = factor(grp %||% rep("all", 400))),
      checks = FALSE, collapse = FALSE))
    free <- fit$model$free$index > 0
    expect_equal(unname(vcov(fit)[free, free]), unname(numeric_sandwich(fit, unweighted, w)),
                 tolerance = 2e-3)
  }
})

test_that("the sandwich of a regression fit, and weights on long data and on workers", {
  withr::local_seed(15)
  n <- 400
  z <- stats::rnorm(n)
  theta <- 0.6 * z + stats::rnorm(n)
  a <- c(1, 1.3, 0.8, 1.1, 1.5)
  nu <- c(-0.5, 0, 0.4, 0.8, -0.2)
  x <- matrix(as.integer(stats::runif(n * 5) < stats::plogis(outer(theta, a) - rep(nu, each = n))),
              n, dimnames = list(NULL, paste0("item", 1:5)))
  w <- stats::runif(n, 0.2, 3)
  fit <- fit_2pl(x, regression = ~ z, person_data = data.frame(z = z), weights = w,
                 verbose = FALSE, tol = 1e-9)
  # The persons one by one, in the fit's working rows with their variables.
  table <- item_table(fit$model)
  table$freq <- rep(1, n)
  one_by_one <- list(model = derive_model(fit$model, table, checks = FALSE, collapse = FALSE))
  w_rows <- numeric(n)
  w_rows[fit$model$data$index] <- w
  free <- fit$model$free$index > 0
  expect_equal(unname(vcov(fit)[free, free]), unname(numeric_sandwich(fit, one_by_one, w_rows)),
               tolerance = 2e-3)
  # Long data, the weights matched by id; and the same on workers.
  cells <- which(!is.na(x), arr.ind = TRUE)
  ids <- sprintf("s%03d", seq_len(n))
  long <- long_responses(data.frame(person = ids[cells[, 1]], item = colnames(x)[cells[, 2]],
                                    response = x[cells]))
  plain <- fit_2pl(x, weights = w, verbose = FALSE, tol = 1e-9)
  by_id <- fit_2pl(long, weights = stats::setNames(w, ids)[sample(n)], verbose = FALSE, tol = 1e-9)
  expect_equal(coef(by_id), coef(plain), tolerance = 1e-8)
  expect_equal(vcov(by_id), vcov(plain), tolerance = 1e-8)
  old <- options(quovela.parallel_min_size = 0)
  on.exit(options(old), add = TRUE)
  blocked <- fit_2pl(x, weights = w, verbose = FALSE, tol = 1e-9, block_rows = 10)
  expect_gt(length(blocked$model$data$blocks), 2)
  expect_identical(vcov(fit_2pl(x, weights = w, verbose = FALSE, tol = 1e-9, workers = 2,
                                block_rows = 10)),
                   vcov(blocked))
  expect_error(fit_2pl(x, weights = -w, verbose = FALSE), "`weights` must be a finite, non-negative",
               class = "quovela_error")
})
