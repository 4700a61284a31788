# The M-step's numerics: worked cases on the one-item fixture, then many
# items, then agreement to the bit with a naive transcription.

one_item_cases <- list(
  list("one full step inside the box", list(), 1.0963391, -0.11195402),
  list("converges within the cap", list(max_iter = 50L), 1.1018879, -0.11445057),
  list("looser tolerance, same digits", list(max_iter = 50L, tol = 1e-4),
       1.1018879, -0.11445057),
  list("tol = 0 never converges", list(tol = 0, max_iter = 7L),
       1.1018879, -0.11445057),
  list("tol = Inf stops after one update", list(tol = Inf, max_iter = 50L),
       1.0963391, -0.11195402),
  list("step halved once into the box", list(a_upper = 1.05),
       1.0481696, -0.055977009),
  list("slope pinned at its upper bound", list(a_upper = 1.05, max_iter = 50L),
       1.05, -0.059266052),
  list("start below the slope box", list(a_lower = 2, a_upper = 3),
       2, -5.4665047e-05),
  list("inverted box: upper bound wins", list(a_lower = 2, a_upper = 1.5),
       1.5, -5.4665047e-05),
  list("fixed slope", list(est_a = FALSE, a_start = 1.5), 1.5, -0.12526730),
  list("fixed slope converges", list(est_a = FALSE, a_start = 1.5, max_iter = 50L),
       1.5, -0.12535714),
  list("fixed slope outside its box is clamped",
       list(est_a = FALSE, a_lower = 1.2, a_upper = 3), 1.2, -5.4665047e-05),
  list("clamped fixed slope, second update",
       list(est_a = FALSE, a_lower = 1.2, a_upper = 3, max_iter = 2L),
       1.2, -0.11685125),
  list("clamped fixed slope converges",
       list(est_a = FALSE, a_lower = 1.2, a_upper = 3, max_iter = 50L),
       1.2, -0.11693650),
  list("one node: singular with a free slope",
       list(theta = 0.5, counts = matrix(20), correct = matrix(12)), 1, 0),
  list("one node: fixed slope still moves",
       list(theta = 0.5, counts = matrix(20), correct = matrix(12), est_a = FALSE),
       1, 0.095570112),
  list("no usable node, free slope", list(counts = matrix(c(0, 0, -1), 1)), 1, 0),
  list("no usable node, fixed slope",
       list(counts = matrix(c(0, 0, -1), 1), est_a = FALSE), 1, 0),
  list("max_iter = 0", list(max_iter = 0L), 1, 0),
  list("max_iter negative", list(max_iter = -3L), 1, 0),
  list("max_iter NA", list(max_iter = NA_integer_), 1, 0),
  list("floored probabilities: singular with a free slope",
       list(nu_start = 40, nu_upper = 50), 1, 40),
  list("floored probabilities: fixed slope clamped to the box",
       list(nu_start = 40, nu_upper = 50, est_a = FALSE), 1, -10),
  list("est_a = NA estimates the slope", list(est_a = NA), 1.0963391, -0.11195402),
  list("empty theta", list(theta = numeric(0), max_iter = 50L), 1, 0)
)

test_that("one-item cases give the known values to 8 digits", {
  for (case in one_item_cases) {
    res <- mstep(do.call(mstep_args, case[[2]]))
    expect_identical(names(res), c("a", "nu"))
    expect_equal(signif(res$a, 8), case[[3]], label = case[[1]])
    expect_equal(signif(res$nu, 8), case[[4]], label = case[[1]])
  }
})

# A result equal to the bit at `updates` and at the generous cap, but not at
# `updates - 1`, means the item stopped after exactly that many updates.
test_that("items stop after the expected number of updates", {
  stops <- list(
    list(list(max_iter = 50L), 4L),
    list(list(max_iter = 50L, tol = 1e-4), 3L),
    list(list(tol = Inf, max_iter = 50L), 1L),
    list(list(est_a = FALSE, a_start = 1.5, max_iter = 50L), 3L),
    list(list(est_a = FALSE, a_lower = 1.2, a_upper = 3, max_iter = 50L), 4L)
  )
  for (s in stops) {
    at_cap <- mstep(do.call(mstep_args, s[[1]]))
    at_n <- mstep(do.call(mstep_args, modifyList(s[[1]], list(max_iter = s[[2]]))))
    expect_identical(at_n, at_cap)
    if (s[[2]] > 1L) {
      before <- mstep(do.call(mstep_args, modifyList(s[[1]], list(max_iter = s[[2]] - 1L))))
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
    list("nu_start", 0, "`nu_start` has 1 element, but there are 2 items."),
    list("est_a", logical(0), "`est_a` has 0 elements, but there are 2 items."),
    list("a_lower", 0.01, "`a_lower` has 1 element"),
    list("a_upper", 10, "`a_upper` has 1 element"),
    list("nu_lower", -10, "`nu_lower` has 1 element"),
    list("nu_upper", 10, "`nu_upper` has 1 element"),
    list("counts", matrix(c(10, 20, 10), 1), "`counts` has 1 row, but there are 2 items."),
    list("correct", matrix(c(3, 10, 8), 1), "`correct` has 1 row"),
    list("counts", matrix(1, 2, 2), "`counts` has 2 columns, but there are 3 nodes in `theta`."),
    list("correct", matrix(1, 2, 2), "`correct` has 2 columns")
  )
  for (s in short) {
    args <- two
    args[[s[[1]]]] <- s[[2]]
    expect_error(mstep(args), s[[3]], fixed = TRUE, class = "Rcpp::exception")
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

test_that("the compiled update agrees to the bit with a naive transcription", {
  set.seed(20261220)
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
