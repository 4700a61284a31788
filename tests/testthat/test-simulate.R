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
  set.seed(1)
  before <- .Random.seed
  simulate_2pl(5, a, c(0, 0), seed = 99)
  expect_identical(.Random.seed, before)
  expect_identical(colnames(simulate_2pl(2, c(1, 1, 1), c(0, 0, 0))), paste0("item", 1:3))
  expect_error(simulate_2pl(10, a, nu = 1), "`nu` must be 2 finite thresholds", class = "quovela_error")
  expect_error(simulate_2pl(0, a, nu = c(0, 0)), "`n` must be a whole number of at least 1",
               class = "quovela_error")
})
