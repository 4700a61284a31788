# Survey replicate weights: the variance of a fit's parameters and of a
# plausible-value analysis from refits over the replicates.

jk2_weights <- function(n, zones, base = rep(1, n)) {
  zone <- rep(seq_len(zones), length.out = n)
  sapply(seq_len(zones), function(r) {
    w <- base
    pair <- which(zone == r)
    half <- pair[seq_len(length(pair) %/% 2)]
    w[half] <- 0
    w[setdiff(pair, half)] <- 2 * base[setdiff(pair, half)]
    w
  })
}

test_that("replicate variances are the spread of the refits, by each kind's factor", {
  x <- simulate_2pl(600, a = c(1, 1.2, 0.8, 1.5, 1.1), nu = c(0, 0.5, -0.5, 0.2, -0.1), seed = 1)
  fit <- fit_2pl(x, verbose = FALSE, se = FALSE)
  reps <- jk2_weights(600, 6)
  rv <- replicate_vcov(fit, reps, type = "JK2")
  # By hand: each replicate a fit with its weights as frequencies.
  own <- t(sapply(seq_len(ncol(reps)), function(r) {
    f <- fit_2pl(x, freq = reps[, r], verbose = FALSE, se = FALSE, start = fit)
    c(coef(f)[, "a"], coef(f)[, "nu"])
  }))
  expect_equal(unname(rv$estimates), unname(own), tolerance = 1e-4)
  center <- c(coef(fit)[, "a"], coef(fit)[, "nu"])
  d <- own - rep(center, each = 6)
  expect_equal(unname(rv$vcov), unname(crossprod(d)), tolerance = 1e-3)
  # The other kinds scale the same spread.
  brr <- replicate_vcov(fit, reps, type = "BRR")
  fay <- replicate_vcov(fit, reps, type = "Fay", fay = 0.5)
  expect_equal(brr$vcov, rv$vcov / 6)
  expect_equal(fay$vcov, rv$vcov / (6 * 0.25))
  # And the same on workers.
  old <- options(quovela.parallel_min_size = 0)
  on.exit(options(old), add = TRUE)
  expect_identical(replicate_vcov(fit, reps, workers = 2)$vcov, rv$vcov)
  # Only the replicate weights' ratios matter, at any scale.
  for (k in c(1e-15, 1e200)) {
    expect_equal(replicate_vcov(fit, k * reps)$estimates, rv$estimates, tolerance = 1e-8,
                 label = paste("weights times", k))
  }
  expect_error(replicate_vcov(fit, reps[-1, ]), "a row per row of the fitted data",
               class = "quovela_error")
  expect_error(replicate_vcov(fit, cbind(reps, 0)), "replicate 7 has none", class = "quovela_error")
})

test_that("replicate variances of a table of patterns are those of its persons one by one", {
  # Every person of a pattern takes the pattern's replicate weights.
  tab <- lsat6[1:5]
  freq <- lsat6$freq
  reps <- jk2_weights(nrow(tab), 8, base = seq(0.5, 2, length.out = nrow(tab)))
  rows <- rep(seq_len(nrow(tab)), freq)
  cases <- list(
    frequencies = list(fit_2pl(tab, freq = freq, se = FALSE, verbose = FALSE),
                       fit_2pl(tab[rows, ], se = FALSE, verbose = FALSE)),
    weighted = list(fit_2pl(tab, freq = freq, weights = reps[, 1] + 1, se = FALSE, verbose = FALSE),
                    fit_2pl(tab[rows, ], weights = reps[rows, 1] + 1, se = FALSE, verbose = FALSE))
  )
  for (name in names(cases)) {
    patterns <- replicate_vcov(cases[[name]][[1]], reps, type = "JK2")
    persons <- replicate_vcov(cases[[name]][[2]], reps[rows, ], type = "JK2")
    expect_equal(patterns$estimates, persons$estimates, tolerance = 1e-6, label = name)
    expect_equal(patterns$se, persons$se, tolerance = 1e-4, label = name)
  }
})

test_that("plausible-value analyses combine the replicates' sampling variance with the imputation's", {
  withr::local_seed(3)
  pv <- matrix(stats::rnorm(40 * 4), 40, 4)
  base <- stats::runif(40, 0.5, 2)
  reps <- jk2_weights(40, 5, base)
  mean_of <- function(theta, weights) {
    list(estimate = c(m = sum(weights * theta) / sum(weights)), vcov = 1)
  }
  res <- with_plausible(pv, mean_of, weights = base, replicate_weights = reps)
  q <- apply(pv, 2, function(t) sum(base * t) / sum(base))
  u <- vapply(1:4, function(m) {
    sum((apply(reps, 2, function(w) sum(w * pv[, m]) / sum(w)) - q[m])^2)
  }, 1)
  expect_equal(res$estimate, mean(q))
  expect_equal(res$se, sqrt(mean(u) + (1 + 1 / 4) * stats::var(q)))
  expect_error(with_plausible(pv, function(theta) list(estimate = c(m = 1), vcov = 1),
                              replicate_weights = reps),
               "needs an `analysis` with an argument `weights`", class = "quovela_error")
})

test_that("a replicate refit of a latent regression is the fit of the replicate's weights", {
  # The regression's M-step keeps sums of the person variables at the
  # frequencies: a replicate must make them again at its own weights, in
  # one process and on shards alike.
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 500)
  withr::local_seed(4)
  reps <- matrix(stats::runif(500 * 2, 0, 2), 500, dimnames = list(d$persons$person, NULL))
  reps[1:100, 1] <- 0
  here <- fit_2pl(d$long, regression = ~ses, person_data = d$persons, se = FALSE,
                  verbose = FALSE, tol = 1e-10)
  sharded <- fit_2pl(shard_responses(d$files, items = d$items), regression = ~ses,
                     se = FALSE, verbose = FALSE, tol = 1e-10)
  ids <- as.character(predict(here)$id)
  own <- t(sapply(1:2, function(r) {
    f <- fit_2pl(d$long, regression = ~ses, person_data = d$persons,
                 weights = reps[ids, r], se = FALSE, verbose = FALSE, tol = 1e-10, start = here)
    c(coef(f)[, "a"], coef(f)[, "nu"], f$par$beta)
  }))
  cols <- c(seq_len(2 * length(d$items)), ncol(own))
  for (fit in list(here, sharded)) {
    rv <- replicate_vcov(fit, reps[as.character(predict(fit)$id), ], type = "BRR")
    beta <- grep("ses", colnames(rv$estimates))
    expect_equal(unname(rv$estimates[, c(seq_len(2 * length(d$items)), beta)]), unname(own[, cols]),
                 tolerance = 1e-6)
  }
  # Only the weights' ratios matter on shards too.
  huge <- replicate_vcov(sharded, 1e200 * reps[as.character(predict(sharded)$id), ], type = "BRR")
  expect_equal(huge$estimates, rv$estimates, tolerance = 1e-8)
})

test_that("replicate weights with ids are matched to the persons by id", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 300)
  ids <- sort(d$persons$person)
  m <- matrix(NA_integer_, length(ids), length(d$items), dimnames = list(ids, d$items))
  m[cbind(match(d$rows$person, ids), match(d$rows$item, d$items))] <- d$rows$response
  withr::local_seed(8)
  reps <- matrix(stats::runif(300 * 3, 0, 2), 300, dimnames = list(ids, NULL))
  fits <- list(dense = fit_2pl(m, se = FALSE, verbose = FALSE),
               long = fit_2pl(d$long, se = FALSE, verbose = FALSE),
               shards = fit_2pl(shard_responses(d$files, items = d$items), se = FALSE, verbose = FALSE))
  shuffled <- reps[sample(300), ]
  for (name in names(fits)) {
    fit <- fits[[name]]
    in_order <- unname(reps[as.character(predict(fit)$id), ])
    want <- replicate_vcov(fit, in_order, type = "BRR")$estimates
    expect_equal(replicate_vcov(fit, shuffled, type = "BRR")$estimates, want, label = name)
    # A data frame's id column is the ids, not a replicate.
    column <- if (name == "dense") "id" else "person"
    df <- data.frame(shuffled)
    df[[column]] <- rownames(shuffled)
    expect_equal(replicate_vcov(fit, df, type = "BRR")$estimates, want, label = name)
    other <- shuffled
    rownames(other)[1] <- "no such person"
    expect_error(replicate_vcov(fit, other), "must have a row for every person",
                 class = "quovela_error")
  }
})

test_that("replicate variances of a fit with 3PL items are the spread of its refits, c included", {
  x <- three_pl_data(600, seed = 13)
  fit <- fit_irt(x, itemtype = three_pl_types, verbose = FALSE, se = FALSE)
  reps <- jk2_weights(600, 4)
  rv <- replicate_vcov(fit, reps, type = "JK2")
  own <- t(sapply(seq_len(ncol(reps)), function(r) {
    f <- fit_irt(x, itemtype = three_pl_types, freq = reps[, r], verbose = FALSE, se = FALSE,
                 start = fit)
    as.vector(coef(f))
  }))
  est <- which(fit$model$free$index > 0)
  expect_equal(unname(rv$estimates[, est]), own[, est], tolerance = 1e-4)
  d <- own[, est] - rep(as.vector(coef(fit))[est], each = 4)
  expect_equal(unname(rv$vcov[est, est]), unname(crossprod(d)), tolerance = 1e-3)
})
