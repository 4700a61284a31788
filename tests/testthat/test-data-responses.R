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

test_that("a matrix of booklets is kept as its long form, with the matrix's results", {
  withr::local_seed(12)
  n <- 1200
  x <- simulate_2pl(n, stats::runif(12, 0.8, 1.8), stats::rnorm(12), seed = 3)
  attr(x, "theta") <- NULL
  rownames(x) <- sprintf("r%04d", n:1)
  booklet <- rep(1:3, length.out = n)
  sets <- list(1:6, 4:9, c(7:12))
  for (b in 1:3) x[booklet == b, setdiff(1:12, sets[[b]])] <- NA
  fits <- list(long = fit_2pl(x, verbose = FALSE, tol = 1e-10),
               matrix = withr::with_options(list(quovela.sparse_share = 2),
                                            fit_2pl(x, verbose = FALSE, tol = 1e-10)))
  expect_false(is.null(fits$long$model$data$sparse))
  expect_null(fits$matrix$model$data$sparse)
  expect_equal(coef(fits$long), coef(fits$matrix), tolerance = 1e-10)
  expect_equal(fits$long$loglik, fits$matrix$loglik, tolerance = 1e-12)
  expect_equal(vcov(fits$long), vcov(fits$matrix), tolerance = 1e-8)
  # Per person in the matrix's row order, with its row names as ids.
  for (method in c("EAP", "WLE")) {
    p <- predict(fits$long, method = method)
    expect_identical(p$id, rownames(x))
    expect_equal(p, predict(fits$matrix, method = method), tolerance = 1e-8)
  }
  expect_equal(item_fit(fits$long, "S_X2"), item_fit(fits$matrix, "S_X2"), tolerance = 1e-8)
  expect_equal(fitted(fits$long), fitted(fits$matrix), tolerance = 1e-8)
  # Complete data, answers missing at random, rows without answers: the matrix.
  y <- x
  y[] <- simulate_2pl(n, rep(1, 12), rep(0, 12), seed = 4)
  random <- y
  random[matrix(stats::runif(length(y)) < 0.4, n)] <- NA
  random[rowSums(!is.na(random)) == 0, 1] <- 1L
  empty <- x
  empty[1, ] <- NA
  for (case in list(y, random, empty)) {
    expect_null(suppressMessages(fit_2pl(case, se = FALSE, verbose = FALSE))$model$data$sparse)
  }
})

test_that("a matrix of booklets kept as its long form gives the same fit on workers", {
  withr::local_options(quovela.parallel_min_size = 0)
  n <- 900
  x <- simulate_2pl(n, rep(1.2, 9), seq(-1, 1, length.out = 9), seed = 6)
  attr(x, "theta") <- NULL
  booklet <- rep(1:3, length.out = n)
  for (b in 1:3) x[booklet == b, ((b - 1) * 3 + 1):(b * 3)] <- NA
  one <- fit_2pl(x, verbose = FALSE, block_rows = 200)
  two <- fit_2pl(x, verbose = FALSE, workers = 2, block_rows = 200)
  expect_false(is.null(one$model$data$sparse))
  expect_gt(length(one$model$data$blocks), 2)
  expect_identical(coef(two), coef(one))
  expect_identical(vcov(two), vcov(one))
  expect_identical(predict(two, workers = 2), predict(one))
})
