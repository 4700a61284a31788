# The M-step's numerics: worked cases on the one-item fixture, then many
# items, then agreement to the bit with a naive transcription.

one_item_cases <- list(
  list(name = "one full step inside the box", args = list(),
       a = 1.0963391, nu = -0.11195402),
  list(name = "converges within the cap", args = list(max_iter = 50L),
       a = 1.1018879, nu = -0.11445057),
  list(name = "looser tolerance, same digits", args = list(max_iter = 50L, tol = 1e-4),
       a = 1.1018879, nu = -0.11445057),
  list(name = "tol = 0 never converges", args = list(tol = 0, max_iter = 7L),
       a = 1.1018879, nu = -0.11445057),
  list(name = "tol = Inf stops after one update", args = list(tol = Inf, max_iter = 50L),
       a = 1.0963391, nu = -0.11195402),
  list(name = "step halved once into the box", args = list(a_upper = 1.05),
       a = 1.0481696, nu = -0.055977009),
  list(name = "slope pinned at its upper bound", args = list(a_upper = 1.05, max_iter = 50L),
       a = 1.05, nu = -0.059266052),
  list(name = "start below the slope box", args = list(a_lower = 2, a_upper = 3),
       a = 2, nu = -5.4665047e-05),
  list(name = "inverted box: upper bound wins", args = list(a_lower = 2, a_upper = 1.5),
       a = 1.5, nu = -5.4665047e-05),
  list(name = "fixed slope", args = list(est_a = FALSE, a_start = 1.5),
       a = 1.5, nu = -0.12526730),
  list(name = "fixed slope converges", args = list(est_a = FALSE, a_start = 1.5, max_iter = 50L),
       a = 1.5, nu = -0.12535714),
  list(name = "fixed slope outside its box is clamped", args = list(est_a = FALSE, a_lower = 1.2, a_upper = 3),
       a = 1.2, nu = -5.4665047e-05),
  list(name = "clamped fixed slope, second update", args = list(est_a = FALSE, a_lower = 1.2, a_upper = 3, max_iter = 2L),
       a = 1.2, nu = -0.11685125),
  list(name = "clamped fixed slope converges", args = list(est_a = FALSE, a_lower = 1.2, a_upper = 3, max_iter = 50L),
       a = 1.2, nu = -0.11693650),
  list(name = "one node: singular with a free slope", args = list(theta = 0.5, counts = matrix(20), correct = matrix(12)),
       a = 1, nu = 0),
  list(name = "one node: fixed slope still moves", args = list(theta = 0.5, counts = matrix(20), correct = matrix(12), est_a = FALSE),
       a = 1, nu = 0.095570112),
  list(name = "no usable node, free slope", args = list(counts = matrix(c(0, 0, -1), 1)),
       a = 1, nu = 0),
  list(name = "no usable node, fixed slope", args = list(counts = matrix(c(0, 0, -1), 1), est_a = FALSE),
       a = 1, nu = 0),
  list(name = "max_iter = 0", args = list(max_iter = 0L),
       a = 1, nu = 0),
  list(name = "max_iter negative", args = list(max_iter = -3L),
       a = 1, nu = 0),
  list(name = "max_iter NA", args = list(max_iter = NA_integer_),
       a = 1, nu = 0),
  list(name = "floored probabilities: singular with a free slope", args = list(nu_start = 40, nu_upper = 50),
       a = 1, nu = 40),
  list(name = "floored probabilities: fixed slope clamped to the box", args = list(nu_start = 40, nu_upper = 50, est_a = FALSE),
       a = 1, nu = -10),
  list(name = "est_a = NA estimates the slope", args = list(est_a = NA),
       a = 1.0963391, nu = -0.11195402),
  list(name = "empty theta", args = list(theta = numeric(0), max_iter = 50L),
       a = 1, nu = 0)
)

test_that("one-item cases give the known values to 8 digits", {
  for (case in one_item_cases) {
    res <- mstep(do.call(mstep_args, case$args))
    expect_identical(names(res), c("a", "nu"))
    expect_equal(signif(res$a, 8), case$a, label = case$name)
    expect_equal(signif(res$nu, 8), case$nu, label = case$name)
  }
})

# A result equal to the bit at `updates` and at the generous cap, but not at
# `updates - 1`, means the item stopped after exactly that many updates.
test_that("items stop after the expected number of updates", {
  stops <- list(
    list(args = list(max_iter = 50L), updates = 4L),
    list(args = list(max_iter = 50L, tol = 1e-4), updates = 3L),
    list(args = list(tol = Inf, max_iter = 50L), updates = 1L),
    list(args = list(est_a = FALSE, a_start = 1.5, max_iter = 50L), updates = 3L),
    list(args = list(est_a = FALSE, a_lower = 1.2, a_upper = 3, max_iter = 50L), updates = 4L)
  )
  for (s in stops) {
    at_cap <- mstep(do.call(mstep_args, s$args))
    at_n <- mstep(do.call(mstep_args, modifyList(s$args, list(max_iter = s$updates))))
    expect_identical(at_n, at_cap)
    if (s$updates > 1L) {
      before <- mstep(do.call(mstep_args, modifyList(s$args, list(max_iter = s$updates - 1L))))
      expect_false(identical(before, at_cap))
    }
  }
  # Without convergence every update up to the cap is made.
  expect_false(identical(
    mstep(mstep_args(tol = 0, max_iter = 6L)),
    mstep(mstep_args(tol = 0, max_iter = 7L))
  ))
})

test_that("a NaN count poisons the item instead of being skipped", {
  nan_counts <- matrix(c(10, NaN, 10), 1)
  free <- mstep(mstep_args(counts = nan_counts, max_iter = 5L))
  expect_true(is.nan(free$a) && is.nan(free$nu))
  fixed <- mstep(mstep_args(counts = nan_counts, est_a = FALSE, max_iter = 5L))
  expect_identical(fixed$a, 1)
  expect_true(is.nan(fixed$nu))
})

test_that("items are updated independently of one another", {
  row1 <- c(10, 20, 10); row2 <- c(5, 30, 25)
  args <- mstep_args(
    counts = rbind(row1, row2, row1), correct = rbind(c(3, 10, 8), c(1, 12, 20), c(3, 10, 8)),
    a_start = c(1, 0.8, 1), nu_start = c(0, 0.3, 0), est_a = c(TRUE, FALSE, TRUE),
    a_lower = rep(0.01, 3), a_upper = rep(10, 3),
    nu_lower = rep(-10, 3), nu_upper = rep(10, 3), max_iter = 50L
  )
  res <- mstep(args)
  alone <- mstep(mstep_args(max_iter = 50L))
  expect_identical(res$a[c(1, 3)], rep(alone$a, 2))
  expect_identical(res$nu[c(1, 3)], rep(alone$nu, 2))
  expect_identical(res$a[2], 0.8)
})

test_that("results are copies carrying the caller's attributes", {
  a0 <- c(x1 = 1, x2 = 1.2)
  nu0 <- c(x1 = 0, x2 = 0.5, spare = 7)
  a_keep <- a0; nu_keep <- nu0
  args <- mstep_args(
    counts = rbind(c(10, 20, 10), c(4, 8, 4)), correct = rbind(c(3, 10, 8), c(1, 4, 3)),
    a_start = a0, nu_start = nu0, est_a = c(TRUE, TRUE),
    a_lower = c(0.01, 0.01), a_upper = c(10, 10), nu_lower = c(-10, -10),
    nu_upper = c(10, 10), max_iter = 10L
  )
  res <- mstep(args)
  expect_identical(names(res$a), names(a0))
  expect_identical(names(res$nu), names(nu0))
  expect_identical(res$nu[["spare"]], 7)
  expect_false(identical(res$a, a0))
  # The caller's vectors are untouched, including shared copies of them.
  expect_identical(a0, a_keep)
  expect_identical(nu0, nu_keep)
  expect_identical(args$a_start, c(x1 = 1, x2 = 1.2))

  empty <- mstep(mstep_args(a_start = numeric(0), nu_start = c(0.5, 1)))
  expect_identical(empty, list(a = numeric(0), nu = c(0.5, 1)))
})

test_that("shapes too short for the items are refused before any update", {
  two <- mstep_args(
    counts = rbind(c(10, 20, 10), c(4, 8, 4)), correct = rbind(c(3, 10, 8), c(1, 4, 3)),
    a_start = c(1, 1), nu_start = c(0, 0), est_a = c(TRUE, TRUE),
    a_lower = c(0.01, 0.01), a_upper = c(10, 10), nu_lower = c(-10, -10),
    nu_upper = c(10, 10)
  )
  short <- list(
    list(arg = "nu_start", value = 0, msg = "`nu_start` has 1 element, but there are 2 items."),
    list(arg = "est_a", value = logical(0), msg = "`est_a` has 0 elements, but there are 2 items."),
    list(arg = "a_lower", value = 0.01, msg = "`a_lower` has 1 element"),
    list(arg = "a_upper", value = 10, msg = "`a_upper` has 1 element"),
    list(arg = "nu_lower", value = -10, msg = "`nu_lower` has 1 element"),
    list(arg = "nu_upper", value = 10, msg = "`nu_upper` has 1 element"),
    list(arg = "counts", value = matrix(c(10, 20, 10), 1), msg = "`counts` has 1 row, but there are 2 items."),
    list(arg = "correct", value = matrix(c(3, 10, 8), 1), msg = "`correct` has 1 row"),
    list(arg = "counts", value = matrix(1, 2, 2), msg = "`counts` has 2 columns, but there are 3 nodes in `theta`."),
    list(arg = "correct", value = matrix(1, 2, 2), msg = "`correct` has 2 columns")
  )
  for (s in short) {
    args <- two
    args[[s$arg]] <- s$value
    expect_error(mstep(args), s$msg, fixed = TRUE, class = "Rcpp::exception")
  }
  # Matrices are not read when there is no item or no node.
  expect_identical(
    mstep(modifyList(two, list(theta = numeric(0), counts = matrix(0, 0, 0)))),
    list(a = c(1, 1), nu = c(0, 0))
  )
  expect_identical(
    mstep(mstep_args(a_start = numeric(0), counts = matrix(0, 0, 0), est_a = logical(0))),
    list(a = numeric(0), nu = 0)
  )
  # Longer vectors and larger matrices are fine; the extra parts are ignored.
  wide <- mstep(mstep_args(
    counts = matrix(c(10, 99, 20, 99, 10, 99, 99, 99), 2),
    correct = matrix(c(3, 99, 10, 99, 8, 99, 99, 99), 2),
    est_a = c(TRUE, FALSE), a_lower = c(0.01, 5)
  ))
  expect_identical(wide, mstep(mstep_args()))
})

test_that("converged, the update is the maximum of the expected complete-data log-likelihood", {
  # Independent of how the update is computed: the binomial log-likelihood
  # of the expected counts, maximised by a general optimiser.
  theta <- seq(-4, 4, length.out = 21)
  loglik <- function(p, n, r) {
    prob <- stats::plogis(p[1] * theta - p[2])
    sum(r * log(prob) + (n - r) * log(1 - prob))
  }
  cases <- list(
    list(a = 1.4, nu = 0.5, est_a = TRUE, a_upper = 10),
    list(a = 0.6, nu = -1.2, est_a = TRUE, a_upper = 10),
    list(a = 1.1, nu = 0.3, est_a = FALSE, a_upper = 10),
    # The slope's maximum lies above its bound: the bound holds, and nu is
    # the maximum given it.
    list(a = 2.5, nu = 0, est_a = TRUE, a_upper = 1.5)
  )
  for (case in cases) {
    n <- 1000 * stats::dnorm(theta)
    r <- n * stats::plogis(case$a * theta - case$nu)
    res <- mstep(mstep_args(theta = theta, counts = matrix(n, 1), correct = matrix(r, 1),
                            a_start = 1, nu_start = 0, est_a = case$est_a,
                            a_upper = case$a_upper, max_iter = 200L, tol = 1e-12))
    if (!case$est_a) {
      want <- c(1, stats::optimize(function(v) loglik(c(1, v), n, r), c(-10, 10),
                                   maximum = TRUE, tol = 1e-12)$maximum)
    } else {
      opt <- stats::optim(c(1, 0), function(p) -loglik(p, n, r), method = "L-BFGS-B",
                          lower = c(0.01, -10), upper = c(case$a_upper, 10),
                          control = list(factr = 1, pgtol = 0))
      want <- opt$par
    }
    expect_equal(c(res$a, res$nu), want, tolerance = 1e-6, label = deparse(case))
    # Exact expected counts of a free item give back its parameters.
    if (case$est_a && case$a_upper > case$a) {
      expect_equal(c(res$a, res$nu), c(case$a, case$nu), tolerance = 1e-8)
    }
  }
})

test_that("the compiled update agrees to the bit with a naive transcription", {
  withr::local_seed(20261220)
  pick <- function(x, n = 1) x[sample.int(length(x), n, replace = TRUE)]
  for (i in 1:300) {
    J <- sample(0:4, 1)
    Q <- sample(0:7, 1)
    counts <- matrix(round(stats::rexp(J * Q, 1 / 20), pick(c(0, 3))), J, Q)
    counts[stats::runif(J * Q) < 0.1] <- pick(c(0, -1, NaN, Inf))
    correct <- counts * matrix(stats::runif(J * Q), J, Q)
    a_lower <- pick(c(-Inf, 0.01, 0.5, 2, NaN), J)
    nu_lower <- pick(c(-Inf, -10, -1, NaN), J)
    args <- list(
      theta = sort(stats::rnorm(Q, sd = 2)), counts = counts, correct = correct,
      a_start = stats::runif(J, 0.2, 3), nu_start = stats::rnorm(J),
      est_a = pick(c(TRUE, FALSE, NA), J),
      a_lower = a_lower, a_upper = a_lower + pick(c(Inf, 3, 0.5, -0.2), J),
      nu_lower = nu_lower, nu_upper = nu_lower + pick(c(Inf, 20, 1.2, -0.5), J),
      max_iter = pick(c(-1L, 0L, 1L, 2L, 5L, 30L)),
      tol = pick(c(0, 1e-10, 1e-6, 1e-3, Inf, NaN))
    )
    got <- mstep(args)
    want <- do.call(mstep_reference, args)
    expect_same_bits(got$a, want$a)
    expect_same_bits(got$nu, want$nu)
  }
})

test_that("the M-step of 3PL copies that share a slope and a c maximises their summed log-posterior", {
  x <- three_pl_data(2000, seed = 3)
  fit <- fit_irt(x, itemtype = three_pl_types, group = rep(c("A", "B"), each = 1000), verbose = FALSE,
                 se = FALSE, tol = 1e-6)
  model <- derive_model(fit$model, free = "item3", shared_slopes = "item3", shared_c = "item3")
  par <- start_from(fit, model)
  copies <- grep("^item3\\[", model$groups$virtual$label)
  # Away from the maximum, so that one M-step has far to go.
  par$a[copies] <- 1.4
  par$c[copies] <- 0.1
  e <- estep_at(model, par)
  up <- item_mstep(e, par, model, model$constraints$est$a)
  fam <- model_families(model)$families[[2]]
  expect_identical(fam$name, "3PL")
  # The copies' expected complete-data log-posterior, each with its prior,
  # as a function of the one value they share.
  q <- function(u, v) {
    p <- lapply(up[c("a", "nu", "c")], `[`, copies)
    p[[u]][] <- v
    tm <- family_node_terms(fam, p, model$quad$nodes)
    sum(e$correct[copies, ] * tm$logit + e$counts[copies, ] * tm$log1m) +
      model$data$freq_scale * sum(family_log_prior(fam, p)$value)
  }
  for (u in c("a", "c")) {
    v <- up[[u]][copies]
    expect_equal(v[1], v[2], label = u)
    expect_lt(abs((q(u, v[1] + 1e-6) - q(u, v[1] - 1e-6)) / 2e-6), 1e-3, label = u)
  }
})
