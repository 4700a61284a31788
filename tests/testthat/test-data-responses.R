# The response data model: patterns, frequencies and blocks.

test_that("identical patterns are collapsed only when that pays", {
  x <- expand_patterns(as.matrix(lsat6[1:5]), lsat6$freq)
  dat <- new_responses(x, n_nodes = 61)
  expect_identical(nrow(dat$resp), 30L)   # the 30 patterns that occur
  expect_identical(sum(dat$freq), 1000)
  expect_identical(unname(dat$resp[dat$index, ]), unname(x) + 0L)
  # A pattern with NA is a pattern of its own.
  y <- rbind(c(1L, NA, 0L), c(1L, 0L, 0L), c(1L, NA, 0L), c(1L, NA, 0L))
  pat <- collapse_patterns(y)
  expect_identical(pat$index, c(1L, 2L, 1L, 1L))
  # Mostly distinct rows are left as they are.
  expect_null(collapse_patterns(simulate_2pl(200, rep(1, 20), rep(0, 20), seed = 1)))
  expect_null(collapse_patterns(matrix(0L, 5, 34)))
})
