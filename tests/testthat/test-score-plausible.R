# The posterior of a response row on a fine grid (241 points on [-6, 6])
# under N(0, 1): its mean and variance, the continuous posterior's.
fine_posterior <- function(x, par) {
  g <- seq(-6, 6, length.out = 241)
  p <- stats::plogis(outer(par$a, g) - par$nu)
  o <- !is.na(x)
  x <- ifelse(o, x, 0)
  ll <- colSums(o * (x * log(p) + (1 - x) * log(1 - p)))
  w <- exp(ll - max(ll)) * stats::dnorm(g)
  w <- w / sum(w)
  m <- sum(w * g)
  c(mean = m, var = sum(w * (g - m)^2))
}

test_that("plausible values have each person's posterior mean and variance", {
  fit <- lsat6_fit()
  pv <- plausible_values(fit, n = 4000, seed = 1)
  expect_s3_class(pv, "quovela_pv")
  expect_identical(dim(pv), c(nrow(lsat6), 4000L))
  post <- t(apply(as.matrix(lsat6[1:5]), 1, fine_posterior, par = fit$par))
  expect_lt(max(abs(rowMeans(pv) - post[, "mean"]) / sqrt(post[, "var"] / 4000)), 4.5)
  expect_equal(unname(apply(pv, 1, stats::var)), unname(post[, "var"]), tolerance = 0.1)
})

test_that("plausible values come from the continuous posterior, for short and long tests", {
  # With 80 items a posterior spans about two intervals of the 61 nodes;
  # draws from the nodes' histogram were 8.7% too spread.
  for (n_items in c(5, 80)) {
    withr::local_seed(n_items)
    a <- stats::runif(n_items, 0.8, 2)
    nu <- stats::rnorm(n_items)
    x <- simulate_2pl(2000, a, nu, seed = 1)
    fit <- fit_2pl(x, verbose = FALSE, se = FALSE)
    row <- x[7, , drop = FALSE]
    dat <- new_responses(row, n_nodes = 61, collapse = FALSE)
    fine <- draw_quadrature(fit$model$quad)
    streams <- person_streams(id_keys(seq_len(1e5)), 1)
    draws <- unlist(posterior_collect(serial_backend(dat), fit$par, fine,
                                      plausible_visitor(fine$nodes, streams, 1, copies = 1e5),
                                      draw_prior_weights(fit$model, fit$par, fine)))
    post <- fine_posterior(row[1, ], fit$par)
    # Within 2.5 of the draws' standard errors, and the variance to 1%.
    expect_lt(abs(mean(draws) - post[["mean"]]), 2.5 * sqrt(post[["var"]] / 1e5))
    expect_equal(stats::var(draws), unname(post["var"]), tolerance = 0.01)
  }
  # The draws of a density whose log is linear between two nodes: on
  # [0, 1], proportional to exp(-5 t), of mean 1/5 - exp(-5) / (1 - exp(-5)).
  one <- log_linear_draws(c(0, 1), matrix(c(1, exp(-5)), 1e5, 2, byrow = TRUE),
                          person_streams(id_keys(seq_len(1e5)), 2), 1)
  expect_lt(abs(mean(one) - (0.2 - exp(-5) / (1 - exp(-5)))), 3 * sqrt(0.035 / 1e5))
  expect_true(all(one >= 0 & one <= 1))
})

test_that("plausible values are reproducible, the same on workers, and follow the regression", {
  d <- simulate_2pl(900, a = c(1, 1.4, 0.8, 1.2, 1.6), nu = c(-1, 0, 0.5, 1, 0), seed = 3)
  z <- attr(d, "theta") + stats::rnorm(900)
  pd <- data.frame(z = z)
  # Blocks of 200 rows, so that each worker has some.
  fit <- fit_2pl(d, regression = ~ z, person_data = pd, verbose = FALSE, block_rows = 200)
  expect_gt(length(fit$model$data$blocks), 2)
  a <- plausible_values(fit, n = 3, seed = 9)
  expect_identical(plausible_values(fit, n = 3, seed = 9), a)
  old <- options(quovela.parallel_min_size = 0)
  on.exit(options(old), add = TRUE)
  expect_identical(plausible_values(fit, n = 3, seed = 9, workers = 2), a)
  # The seed leaves the caller's stream alone.
  withr::local_seed(5)
  u <- stats::runif(1)
  withr::local_seed(5)
  plausible_values(fit, n = 1, seed = 2)
  expect_identical(stats::runif(1), u)
  # Without a seed, one number of the caller's stream seeds the draws.
  from_stream <- lapply(c(4, 4, 6), function(s) {
    withr::with_seed(s, plausible_values(fit, n = 1, verbose = FALSE))
  })
  expect_identical(from_stream[[2]], from_stream[[1]])
  expect_false(isTRUE(all.equal(from_stream[[3]], from_stream[[1]])))
  # Each set draws its parameters from their sampling distribution, the
  # sets independently.
  draws <- t(sapply(1:400, function(m) pack_par(fit$model$layout, drawn_parameters(fit, 9, m))))
  free <- fit$model$free$index > 0
  est <- pack_par(fit$model$layout, fit$par)
  expect_lt(max(abs(colMeans(draws) - est)[free] / sqrt(diag(fit$vcov)[free] / 400)), 4)
  expect_equal(stats::cov(draws)[free, free], fit$vcov[free, free], tolerance = 0.25,
               ignore_attr = TRUE)
  # Under the regression, persons with larger z draw larger abilities.
  expect_gt(stats::cor(rowMeans(a), z), 0.5)
  # And each set regressed on z gives back the latent regression's slope
  # (0.83, SE 0.07), where the plain fit's values are attenuated (about 0.3).
  beta <- fit$regression$estimate[fit$regression$term == "z"]
  plain <- plausible_values(fit_2pl(d, verbose = FALSE), n = 3, seed = 9)
  for (k in 1:3) {
    expect_lt(abs(stats::coef(stats::lm(a[, k] ~ z))[[2]] - beta), 0.2)
    expect_lt(stats::coef(stats::lm(plain[, k] ~ z))[[2]], beta / 2)
  }
  # By default a fit with its covariance matrix draws its parameters for
  # every set (proper imputations); held at the estimates, the sets differ.
  expect_true(attr(a, "draw_items"))
  expect_identical(plausible_values(fit, n = 3, seed = 9, draw_items = TRUE), a)
  held <- plausible_values(fit, n = 3, seed = 9, draw_items = FALSE)
  expect_false(isTRUE(all.equal(held, a)))
  # Sets at the same parameters are draws of their own.
  expect_false(any(held[, 1] == held[, 2]))
  expect_error(plausible_values(fit_2pl(d, se = FALSE, verbose = FALSE), draw_items = TRUE),
               class = "quovela_error", regexp = "has none")
  # A fit whose information failed has a covariance matrix of NA: drawing
  # from it is refused, and by default the sets are drawn at the
  # estimates, with a message.
  failed <- fit
  failed$vcov[] <- NA_real_
  expect_error(plausible_values(failed, draw_items = TRUE), "the fit's is not available",
               class = "quovela_error")
  expect_message(held_default <- plausible_values(failed, n = 3, seed = 9),
                 "drawn at the estimates")
  expect_identical(unclass(held_default)[, 1:3], unclass(held)[, 1:3])
})

test_that("a person's plausible values are theirs on every kind of worker and in every store", {
  skip_on_cran()
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "csv"), n = 600)
  ids <- d$long$persons
  # The same persons as a booklet matrix, a row per person named by id, on
  # either side of the switch to the long store, and in another order.
  m <- matrix(NA_integer_, length(ids), length(d$items), dimnames = list(sprintf("%.0f", ids), d$items))
  m[cbind(match(d$rows$person, ids), match(d$rows$item, d$items))] <- d$rows$response
  fits <- list(
    dense = withr::with_options(list(quovela.sparse_share = 2), fit_2pl(m, verbose = FALSE, tol = 1e-10)),
    sparse = fit_2pl(m, verbose = FALSE, tol = 1e-10),
    reversed = fit_2pl(m[rev(seq_along(ids)), ], verbose = FALSE, tol = 1e-10),
    long = fit_2pl(d$long, verbose = FALSE, tol = 1e-10, block_rows = 100),
    shards = fit_2pl(shard_responses(d$files, items = d$items), verbose = FALSE, tol = 1e-10)
  )
  expect_s3_class(fits$dense$model$data, "quovela_dense_responses")
  expect_s3_class(fits$sparse$model$data, "quovela_sparse_responses")
  pvs <- lapply(fits, plausible_values, n = 3, seed = 11, verbose = FALSE)
  want <- unclass(pvs$long)[sprintf("%.0f", ids), ]
  for (k in setdiff(names(pvs), "long")) {
    expect_equal(unclass(pvs[[k]])[sprintf("%.0f", ids), ], want, tolerance = 1e-6,
                 ignore_attr = TRUE, label = k)
  }
  # The same draws wherever the blocks go: forked workers and a socket
  # cluster here, mirai daemons (which run L'Ecuyer-CMRG) in a process of
  # their own.
  withr::local_options(quovela.parallel_min_size = 0)
  expect_gt(length(fits$long$model$data$blocks), 3)
  expect_identical(plausible_values(fits$long, n = 3, seed = 11, workers = 2), pvs$long)
  cl <- local_psock(2)
  expect_identical(plausible_values(fits$long, n = 3, seed = 11, workers = cl), pvs$long)
  skip_if_not_installed("mirai")
  skip_on_os(c("windows", "mac"))
  same <- r_run(function(long, files, items, want, want_shards) {
    library(quovela)
    options(quovela.parallel_min_size = 0)
    fit <- fit_2pl(long, verbose = FALSE, tol = 1e-10, block_rows = 100)
    mc <- mirai::make_cluster(2)
    on.exit(parallel::stopCluster(mc))
    parallel::clusterCall(mc, function(p) invisible(.libPaths(p)), .libPaths())
    shards <- fit_2pl(shard_responses(files, items = items), verbose = FALSE, tol = 1e-10,
                      workers = mc)
    c(local = identical(plausible_values(fit, n = 3, seed = 11, workers = mc), want),
      shards = identical(plausible_values(shards, n = 3, seed = 11, workers = mc), want_shards))
  }, args = list(long = d$long, files = d$files, items = d$items, want = pvs$long,
                 want_shards = pvs$shards))
  expect_identical(same, c(local = TRUE, shards = TRUE))
})

test_that("Rubin's rules pool as written out by hand", {
  pv <- cbind(c(1, 2, 3, 4), c(2, 2, 4, 5), c(0, 3, 3, 4))
  res <- with_plausible(pv, function(y) list(estimate = c(mean = mean(y)), vcov = var(y) / 4))
  q <- colMeans(pv)
  u <- apply(pv, 2, var) / 4
  b <- var(q)
  t_var <- mean(u) + (1 + 1 / 3) * b
  r <- (1 + 1 / 3) * b / mean(u)
  expect_equal(res$estimate, mean(q))
  expect_equal(res$se, sqrt(t_var))
  expect_equal(res$df, 2 * (1 + 1 / r)^2)
  expect_equal(res$lambda, (1 + 1 / 3) * b / t_var)
  # Rubin's fraction of missing information.
  expect_equal(res$fmi, (r + 2 / (res$df + 3)) / (r + 1))
  expect_equal(res$p, 2 * stats::pt(-abs(mean(q) / sqrt(t_var)), res$df))
  # Any model with coef() and vcov(); an lm() gives its residual df, and
  # with them Barnard and Rubin's degrees of freedom.
  x <- c(0.1, 0.5, 0.2, 0.9)
  lm_res <- with_plausible(pv, function(y) stats::lm(y ~ x))
  expect_identical(lm_res$term, c("(Intercept)", "x"))
  fits <- lapply(1:3, function(m) stats::lm(pv[, m] ~ x))
  q <- sapply(fits, stats::coef)["x", ]
  u <- sapply(fits, function(f) stats::vcov(f)["x", "x"])
  lambda <- (1 + 1 / 3) * var(q) / (mean(u) + (1 + 1 / 3) * var(q))
  df_old <- 2 / lambda^2
  df_obs <- (2 + 1) / (2 + 3) * 2 * (1 - lambda)
  expect_equal(lm_res$df[2], df_old * df_obs / (df_old + df_obs))
  expect_equal(with_plausible(pv, function(y) stats::lm(y ~ x), df_complete = Inf)$df[2], df_old)
  # The joint Wald test D1 of both coefficients, written out.
  wald <- attr(with_plausible(pv, function(y) stats::lm(y ~ x), test = c("(Intercept)", "x")),
               "wald")
  qs <- t(sapply(fits, stats::coef))
  ubar <- Reduce(`+`, lapply(fits, stats::vcov)) / 3
  bm <- stats::cov(qs)
  r1 <- (1 + 1 / 3) * sum(diag(bm %*% solve(ubar))) / 2
  d1 <- drop(t(colMeans(qs)) %*% solve((1 + r1) * ubar) %*% colMeans(qs)) / 2
  expect_equal(wald$F, d1)
  expect_equal(wald$df2, 4 * (1 + 1 / 2) * (1 + r1)^2 / 2)
  expect_equal(wald$p, stats::pf(d1, 2, wald$df2, lower.tail = FALSE))
  expect_error(with_plausible(pv, function(y) stats::lm(y ~ x), test = "z"),
               "`test` must name terms", class = "quovela_error")
  expect_error(with_plausible(pv, function(y) mean(y)), class = "quovela_error",
               regexp = "coef() and vcov()", fixed = TRUE)
  expect_error(with_plausible(pv[, 1, drop = FALSE], mean), class = "quovela_error",
               regexp = "at least 2 sets")
})

test_that("pooling matches the sets' terms by name, and the persons by id", {
  pv <- cbind(c(1, 2, 3, 4), c(2, 2, 4, 5), c(0, 3, 3, 4))
  est <- function(y, m) {
    out <- list(estimate = c(mean = mean(y), max = max(y)), vcov = c(var(y) / 4, 1))
    # The third set names its terms in the other order.
    if (m == 3) out <- list(estimate = rev(out$estimate), vcov = rev(out$vcov))
    out
  }
  calls <- 0
  counted <- function(y) {
    calls <<- calls + 1
    est(y, calls)
  }
  pooled <- with_plausible(pv, counted)
  expect_equal(pooled$estimate, c(mean(colMeans(pv)), mean(apply(pv, 2, max))))
  cases <- list(
    list(function(y) if (max(y) == 5) list(estimate = c(mean = 1), vcov = 1) else
      list(estimate = c(mean = 1, max = 2), vcov = c(1, 1)), "set 1 gives 'mean', 'max', set 2 gives 'mean'"),
    list(function(y) list(estimate = c(mean = 1), vcov = -1), "set 1 gives -1 for mean"),
    list(function(y) if (max(y) == 5) stop("singular fit") else list(estimate = c(m = 1), vcov = 1),
         "`analysis` failed on set 2 of 3 (column 2): singular fit")
  )
  for (case in cases) {
    expect_error(with_plausible(pv, case[[1]]), case[[2]], fixed = TRUE, class = "quovela_error")
  }
  # Plausible values of long data joined to a table of persons in another
  # order: the analysis sees each person's own row.
  withr::local_seed(31)
  n <- 600
  theta <- stats::rnorm(n)
  ses <- 0.6 * theta + stats::rnorm(n, sd = 0.8)
  x <- simulate_2pl(n, c(1, 1.4, 0.8, 1.2, 1.6, 0.9), c(-0.5, 0, 0.4, 0.8, -0.2, 0.3), seed = 2)
  p <- stats::plogis(outer(theta, c(1, 1.4, 0.8, 1.2, 1.6, 0.9)) -
                       rep(c(-0.5, 0, 0.4, 0.8, -0.2, 0.3), each = n))
  x[] <- as.integer(stats::runif(length(p)) < p)
  w <- which(!is.na(x), arr.ind = TRUE)
  ids <- sprintf("s%03d", sample(n))
  long <- long_responses(data.frame(student = ids[w[, 1]], item = colnames(x)[w[, 2]],
                                    response = x[w]), person = "student")
  students <- data.frame(student = ids, ses = ses)
  fit <- fit_2pl(long, regression = ~ ses, person_data = students, verbose = FALSE)
  pv <- plausible_values(fit, n = 5, seed = 4)
  slope <- function(theta, data) stats::lm(theta ~ ses, data = data)
  pooled <- with_plausible(pv, slope, person_data = students)
  shuffled <- with_plausible(pv, slope, person_data = students[sample(n), ])
  expect_equal(shuffled, pooled)
  # The regression's slope of ability on ses, 0.6 / (0.36 + 0.64) in units
  # of ability: the rows lined up.
  expect_gt(pooled$estimate[2], 0.4)
  expect_error(with_plausible(pv, slope, person_data = students[-1, ]),
               "must have a row for every person", class = "quovela_error")
})

test_that("tables of persons and replicate weights are matched to the plausible values by id", {
  withr::local_seed(33)
  n <- 400
  theta <- stats::rnorm(n)
  a <- seq(0.8, 1.6, length.out = 8)
  nu <- seq(-1, 1, length.out = 8)
  x <- matrix(as.integer(stats::runif(8 * n) < stats::plogis(outer(theta, a) - rep(nu, each = n))), n)
  ids <- sprintf("s%03d", seq_len(n))
  rownames(x) <- ids
  pd <- data.frame(ses = 0.6 * theta + stats::rnorm(n, sd = 0.8))
  pv <- plausible_values(fit_2pl(x, regression = ~ ses, person_data = pd, se = FALSE, verbose = FALSE),
                         n = 3, seed = 2, draw_items = FALSE)
  o <- sample(n)
  named <- pd[o, , drop = FALSE]
  rownames(named) <- ids[o]
  slope <- function(theta, data) stats::lm(theta ~ ses, data = data)
  want <- with_plausible(pv, slope, person_data = pd)
  for (table in list(cbind(id = ids, pd)[o, ], named)) {
    expect_identical(with_plausible(pv, slope, person_data = table), want)
  }
  other <- cbind(id = ids, pd)
  other$id[3] <- "t003"
  expect_error(with_plausible(pv, slope, person_data = other), "the first s003", class = "quovela_error")
  # Paired jackknife replicates of 20 zones: each set's variance over the
  # replicates, by hand, the full sample at weights 1, and Barnard and
  # Rubin's degrees of freedom with the design's 20.
  zone <- rep(1:20, length.out = n)
  half <- stats::ave(seq_len(n), zone, FUN = function(i) rep(1:2, length.out = length(i)))
  reps <- sapply(1:20, function(r) ifelse(zone == r, ifelse(half == 1, 0, 2), 1))
  rownames(reps) <- ids
  seen <- NULL
  analysis <- function(theta, data, weights) {
    if (is.null(seen)) seen <<- weights
    stats::lm(theta ~ ses, data = data, weights = weights)
  }
  by_hand <- sapply(1:3, function(m) {
    full <- stats::coef(stats::lm(pv[, m] ~ pd$ses))
    q <- sapply(1:20, function(r) stats::coef(stats::lm(pv[, m] ~ pd$ses, weights = reps[, r])))
    c(full, rowSums((q - full)^2))
  })
  u <- rowMeans(by_hand[3:4, ])
  b <- apply(by_hand[1:2, ], 1, stats::var)
  lambda <- (4 / 3) * b / (u + (4 / 3) * b)
  df_obs <- 21 / 23 * 20 * (1 - lambda)
  res <- with_plausible(pv, analysis, person_data = pd, replicate_weights = reps)
  expect_identical(seen, rep(1, n))
  expect_equal(res$se, unname(sqrt(u + (4 / 3) * b)), tolerance = 1e-10)
  expect_equal(res$df, unname(1 / (lambda^2 / 2 + 1 / df_obs)), tolerance = 1e-10)
  expect_identical(attr(res, "df_complete"), 20L)
  # The replicates by id: a matrix's row names, a data frame's id column
  # (not a replicate).
  frame <- data.frame(id = ids, reps)
  for (given in list(reps[o, ], frame[o, ])) {
    expect_equal(with_plausible(pv, analysis, person_data = pd, replicate_weights = given), res)
  }
  wrong <- reps
  rownames(wrong)[5] <- "t005"
  expect_error(with_plausible(pv, analysis, person_data = pd, replicate_weights = wrong),
               "`replicate_weights` must have a row for every person; 1 are missing, the first s005",
               fixed = TRUE, class = "quovela_error")
  # Balanced repeated replication of 6 strata in 8 replicates (the signs of
  # a Hadamard matrix), and Fay's: the design has the strata's 6.
  hadamard <- kronecker(matrix(c(1, 1, 1, -1), 2), kronecker(matrix(c(1, 1, 1, -1), 2),
                                                             matrix(c(1, 1, 1, -1), 2)))
  stratum <- rep(1:6, length.out = n)
  first <- stats::ave(seq_len(n), stratum, FUN = function(i) rep(c(1, -1), length.out = length(i)))
  brr <- sapply(1:8, function(r) 1 + hadamard[r, stratum + 1] * first)
  for (type in c("BRR", "Fay")) {
    k <- if (type == "Fay") 0.5 else 0
    given <- 1 + (brr - 1) * (1 - k)
    res <- with_plausible(unclass(pv)[, 1:2], analysis, person_data = pd, replicate_weights = given,
                          replicate_type = type, fay = 0.5)
    expect_identical(attr(res, "df_complete"), 6L, label = type)
  }
})

test_that("plausible values keep the fit's sampling weights for the analysis", {
  withr::local_seed(106)
  x <- simulate_2pl(500, a = c(1, 1.3, 0.8, 1.1, 1.5), nu = c(-0.5, 0, 0.4, 0.8, -0.2), seed = 6)
  w <- stats::runif(500, 0.5, 2)
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 600)
  # The weights of sharded data come from the workers, with the persons'
  # ids.
  cases <- list(
    dense = list(fit = fit_2pl(x, weights = w, verbose = FALSE), weights = function(pv) w),
    shards = list(fit = fit_2pl(shard_responses(d$files), weights = "w", se = FALSE, verbose = FALSE),
                  weights = function(pv) d$persons$w[match(attr(pv, "ids"), d$persons$person)])
  )
  for (name in names(cases)) {
    pv <- plausible_values(cases[[name]]$fit, n = 3, seed = 1, draw_items = FALSE)
    want <- cases[[name]]$weights(pv)
    expect_identical(attr(pv, "weights"), want, label = name)
    seen <- NULL
    res <- with_plausible(pv, function(theta, weights) {
      seen <<- weights
      list(estimate = c(mean = sum(weights * theta) / sum(weights)), vcov = 0.01)
    })
    expect_identical(seen, want, label = name)
    expect_equal(res$estimate, mean(apply(pv, 2, function(t) sum(want * t) / sum(want))),
                 label = name)
  }
  # Written beside the shards, the weights go with the values.
  files <- plausible_values(cases$shards$fit, n = 2, seed = 1, draw_items = FALSE, output = "pv")
  written <- readRDS(files$file[1])
  expect_named(written, c("id", "pv1", "pv2", "weight"))
  expect_identical(written$weight, d$persons$w[match(written$id, d$persons$person)])
  # An analysis without a `weights` argument is called without them.
  expect_s3_class(with_plausible(pv, function(theta) list(estimate = c(m = mean(theta)), vcov = 1)),
                  "data.frame")
})

test_that("plausible values print their head, dimensions and settings", {
  fit <- lsat6_fit()
  expect_snapshot(print(plausible_values(fit, n = 3, seed = 1)))
  expect_snapshot(print(plausible_values(fit, n = 2, seed = 1, draw_items = FALSE), n = 2))
})

test_that("plausible values as a data frame keep the persons' ids", {
  withr::local_seed(9)
  long <- simulate_booklets(600, a = rep(1.2, 8), nu = seq(-1, 1, length.out = 8), booklet_items = 4,
                            seed = 2)
  long$person <- sprintf("s%03d", long$person)
  long <- long[sample(nrow(long)), ]
  fit <- fit_2pl(long_responses(long, person = "person"), se = FALSE, verbose = FALSE)
  pv <- plausible_values(fit, n = 2, seed = 1, draw_items = FALSE)
  tab <- as.data.frame(pv)
  expect_identical(names(tab), c("id", "pv1", "pv2"))
  expect_identical(tab$id, predict(fit)$id)
  expect_setequal(tab$id, unique(long$person))
  expect_identical(tab$pv1, unname(unclass(pv)[, 1]))
})
