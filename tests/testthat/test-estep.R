# Quadrature and the E-step against a direct person-by-person computation.

# Brute force: each person's likelihood at each node, by loops.
direct_estep <- function(x, freq, a, nu, quad) {
  n_items <- ncol(x)
  counts <- correct <- matrix(0, n_items, length(quad$nodes))
  loglik <- 0
  for (b in seq_len(nrow(x))) {
    lik <- quad$weights
    for (j in seq_len(n_items)) {
      if (is.na(x[b, j])) next
      p <- 1 / (1 + exp(-(a[j] * quad$nodes - nu[j])))
      lik <- lik * if (x[b, j] == 1) p else 1 - p
    }
    loglik <- loglik + freq[b] * log(sum(lik))
    post <- freq[b] * lik / sum(lik)
    for (j in seq_len(n_items)) {
      if (is.na(x[b, j])) next
      counts[j, ] <- counts[j, ] + post
      if (x[b, j] == 1) correct[j, ] <- correct[j, ] + post
    }
  }
  list(counts = counts, correct = correct, loglik = loglik)
}

test_that("normal quadrature has unit weights around zero", {
  q <- normal_quadrature()
  expect_length(q$nodes, 61)
  expect_identical(range(q$nodes), c(-6, 6))
  expect_equal(sum(q$weights), 1)
  expect_equal(sum(q$weights * q$nodes), 0, tolerance = 1e-12)
  expect_equal(sum(q$weights * q$nodes^2), 1, tolerance = 1e-6)
  expect_error(normal_quadrature(3), "from 5 to 100,000; got 3", class = "quovela_error")
  expect_error(normal_quadrature(11, c(1, -1)), "`range` must be two finite numbers",
               class = "quovela_error")
})

test_that("the blocked E-step matches a person-by-person computation", {
  x <- sim_data(120, seed = 2)
  set.seed(4)
  x[sample(length(x), 150)] <- NA
  x[7, ] <- c(NA, NA, 1L, NA, NA, NA)
  freq <- rep(c(1, 2.5, 0.5), 40)
  a <- c(1, 0.5, 2, 1.5, 0.8, 1.1)
  nu <- c(-0.5, 0, 0.5, 1, -1, 0.2)
  quad <- normal_quadrature(21)
  want <- direct_estep(x, freq, a, nu, quad)
  answered <- rep(TRUE, nrow(x))
  for (block in c(7L, 1000L)) {
    dat <- quovela:::estep_data(x, freq, answered, 21)
    dat$blocks <- quovela:::row_blocks(nrow(dat$resp), block)
    got <- quovela:::estep(dat, a, nu, quad)
    expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
    expect_equal(unname(got$counts), want$counts, tolerance = 1e-12)
    expect_equal(unname(got$correct), want$correct, tolerance = 1e-12)
  }
  # Each item's expected responses add up to the frequency of its answers.
  expect_equal(unname(rowSums(got$counts)), unname(colSums((!is.na(x)) * freq)))
  # Without missing data the shortcut for the counts gives the same.
  full <- sim_data(50, seed = 8)
  dat <- quovela:::estep_data(full, rep(1, 50), rep(TRUE, 50), 21)
  expect_false(dat$has_missing)
  got <- quovela:::estep(dat, a, nu, quad)
  want <- direct_estep(full, rep(1, 50), a, nu, quad)
  expect_equal(unname(got$counts), want$counts, tolerance = 1e-12)
  expect_equal(unname(got$correct), want$correct, tolerance = 1e-12)
  expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
})

test_that("identical patterns are collapsed only when that pays", {
  x <- expand_patterns(as.matrix(lsat6[1:5]), lsat6$freq)
  dat <- quovela:::estep_data(x, rep(1, nrow(x)), rep(TRUE, nrow(x)), 61)
  expect_identical(nrow(dat$resp), 30L)   # the 30 patterns that occur
  expect_identical(sum(dat$freq), 1000)
  expect_identical(unname(dat$resp[dat$index, ]), unname(x) + 0L)
  # A pattern with NA is a pattern of its own.
  y <- rbind(c(1L, NA, 0L), c(1L, 0L, 0L), c(1L, NA, 0L), c(1L, NA, 0L))
  pat <- quovela:::collapse_patterns(y)
  expect_identical(pat$index, c(1L, 2L, 1L, 1L))
  # Mostly distinct rows are left as they are.
  expect_null(quovela:::collapse_patterns(simulate_2pl(200, rep(1, 20), rep(0, 20), seed = 1)))
  expect_null(quovela:::collapse_patterns(matrix(0L, 5, 34)))
})

test_that("quadrature refuses huge node counts and stays finite far in a tail", {
  expect_error(normal_quadrature(1e10), "`n` must be a whole number from 5 to 100,000",
               class = "quovela_error")
  expect_error(normal_quadrature(Inf), "got Inf", class = "quovela_error")
  q <- normal_quadrature(5, c(50, 60))
  expect_true(all(is.finite(q$weights)))
  expect_equal(sum(q$weights), 1)
  expect_identical(order(q$weights), 5:1)
  # The weights of the truncated normal: ratios exp(-(x1^2 - x2^2) / 2).
  expect_equal(q$weights[2] / q$weights[1], exp(-(52.5^2 - 50^2) / 2))
})
