# Quadrature nodes and weights.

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
