test_that("simulate_2pl draws reproducible responses with the model's proportions", {
  a <- c(first = 1, second = 2)
  x <- simulate_2pl(20000, a, nu = c(-1, 1), seed = 3)
  expect_true(is.integer(x) && identical(dim(x), c(20000L, 2L)))
  expect_identical(colnames(x), c("first", "second"))
  expect_true(all(x %in% 0:1))
  # Marginal proportions under theta ~ N(0, 1).
  q <- normal_quadrature(201)
  p <- vapply(1:2, function(j) sum(q$weights * plogis(a[j] * q$nodes - c(-1, 1)[j])), 1)
  expect_equal(unname(colMeans(x)), p, tolerance = 0.02)
  expect_identical(simulate_2pl(10, a, c(-1, 1), seed = 3), simulate_2pl(10, a, c(-1, 1), seed = 3))
  # The caller's random stream is left alone when a seed is given.
  withr::local_seed(1)
  before <- .Random.seed
  simulate_2pl(5, a, c(0, 0), seed = 99)
  expect_identical(.Random.seed, before)
  expect_identical(colnames(simulate_2pl(2, c(1, 1, 1), c(0, 0, 0))), paste0("item", 1:3))
  expect_error(simulate_2pl(10, a, nu = 1), "`nu` must be 2 finite thresholds", class = "quovela_error")
  expect_error(simulate_2pl(0, a, nu = c(0, 0)), "`n` must be a whole number from 1 to",
               class = "quovela_error")
})

test_that("simulate_2pl refuses counts and seeds it cannot use", {
  cases <- list(
    list(args = list(Inf, 1, 0), msg = "`n` must be a whole number from 1 to 2,147,483,647; got Inf"),
    list(args = list(3, 1, 0, seed = "a"), msg = "`seed` must be a whole number .*; got \"a\""),
    list(args = list(3, 1, 0, seed = 1.5), msg = "`seed` must be a whole number .*; got 1.5"),
    list(args = list(3, 1, 0, seed = c(1, 2)), msg = "`seed` .*; got a double vector of length 2"),
    list(args = list(3, 1L:2L, 0), msg = "`nu` must be 2 finite thresholds")
  )
  for (case in cases) {
    expect_error(do.call(simulate_2pl, case$args), case$msg, class = "quovela_error")
  }
})

test_that("simulate_2pl draws groups with their own distributions and items", {
  withr::local_seed(110)
  g <- rep(c("A", "B"), each = 20000)
  nu <- cbind(c(0, 0), c(0, 1.5))
  x <- simulate_2pl(40000, a = c(1, 1), nu = nu, group = g, mean = c(0, 1), var = c(1, 0.25),
                    seed = 1)
  theta <- attr(x, "theta")
  expect_identical(levels(attr(x, "group")), c("A", "B"))
  expect_equal(c(mean(theta[g == "B"]), var(theta[g == "B"])), c(1, 0.25), tolerance = 0.02)
  q <- normal_quadrature(201)
  p_b2 <- sum(normal_on_nodes(1, 0.25, q$nodes) * plogis(q$nodes - 1.5))
  expect_equal(mean(x[g == "B", 2]), p_b2, tolerance = 0.02)
  expect_error(simulate_2pl(10, 1, cbind(0, 1)), "can have a column per group only with `group`",
               class = "quovela_error")
  expect_error(simulate_2pl(4, 1, 0, group = c(1, 1, 2, 2), var = c(1, -1)),
               "`var` must be positive", class = "quovela_error")
  # Without groups the draws are as before.
  expect_identical(simulate_2pl(50, c(1, 2), c(0, 1), seed = 9),
                   simulate_2pl(50, c(1, 2), c(0, 1), seed = 9, mean = 0, var = 1))
})

test_that("simulate_booklets draws the circular booklet design in long format", {
  a <- stats::setNames(seq(0.8, 1.6, length.out = 12), sprintf("q%02d", 1:12))
  nu <- seq(-1, 1, length.out = 12)
  theta <- rep(c(-1, 0.5), length.out = 24000)
  x <- simulate_booklets(24000, a, nu, booklet_items = 6, theta = theta, seed = 4)
  expect_identical(names(x), c("person", "item", "response"))
  expect_identical(levels(x$item), names(a))
  expect_false(is.unsorted(x$person))
  expect_identical(as.vector(table(x$person)), rep(6L, 24000))
  # Four booklets of six items starting 3 apart, in turn: booklet 4 wraps
  # round to the first items.
  booklet <- attr(x, "booklet")
  expect_identical(booklet[1:5], c(1:4, 1L))
  content <- list(1:6, 4:9, 7:12, c(10:12, 1:3))
  for (b in 1:4) {
    items <- sort(unique(as.integer(x$item[x$person %in% which(booklet == b)])))
    expect_identical(items, sort(content[[b]]), label = paste("booklet", b))
  }
  expect_identical(attr(x, "theta"), theta)
  # The responses follow the model at the given abilities.
  p <- stats::plogis(a[as.integer(x$item)] * theta[x$person] - nu[as.integer(x$item)])
  for (t in c(-1, 0.5)) {
    at <- theta[x$person] == t
    observed <- tapply(x$response[at], x$item[at], mean)
    expected <- tapply(p[at], x$item[at], mean)
    expect_lt(max(abs(observed - expected)), 0.04)
  }
  expect_identical(simulate_booklets(30, a, nu, 6, seed = 2), simulate_booklets(30, a, nu, 6, seed = 2))
  cases <- list(
    list(args = list(10, a, nu, 5), msg = "`booklet_items` must be even, and its half must divide"),
    list(args = list(10, a, nu, 10), msg = "`booklet_items` must be even, and its half must divide"),
    list(args = list(10, a, nu[-1], 6), msg = "`nu` must be 12 finite thresholds"),
    list(args = list(10, a, nu, 6, theta = 1:3), msg = "`theta` must be 10 finite numbers")
  )
  for (case in cases) {
    expect_error(do.call(simulate_booklets, case$args), case$msg, class = "quovela_error")
  }
})

test_that("simulate_irt draws 3PL answers with the model's proportions, c = 0 as the 2PL's", {
  a <- c(1, 2, 1.5)
  nu <- c(-0.5, 1, 0)
  g <- c(0.25, 0.2, 0)
  x <- simulate_irt(20000, a, nu, g, seed = 4)
  theta <- attr(x, "theta")
  # The marginal proportions under N(0, 1), and the proportions of the
  # persons far below each item: its lower asymptote.
  q <- normal_quadrature(201)
  p <- vapply(1:3, function(j) sum(q$weights * (g[j] + (1 - g[j]) * plogis(a[j] * q$nodes - nu[j]))), 1)
  expect_equal(unname(colMeans(x)), p, tolerance = 0.02)
  low <- theta < -2
  expected_low <- colMeans(outer(theta[low], 1:3, function(t, j) g[j] + (1 - g[j]) * plogis(a[j] * t - nu[j])))
  expect_equal(unname(colMeans(x[low, ])), expected_low, tolerance = 0.1)
  expect_gt(mean(x[low, 2]), 0.15)
  # Without lower asymptotes the draws are the 2PL's.
  expect_identical(simulate_irt(50, a, nu, 0, seed = 2), simulate_2pl(50, a, nu, seed = 2))
  expect_error(simulate_irt(10, a, nu, c(0.2, 1, 0)), "`c` must be 3 lower asymptotes in \\[0, 1\\)",
               class = "quovela_error")
})
