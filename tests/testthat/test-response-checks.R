test_that("the common mistakes in the data get a hint of what to do", {
  x <- simulate_2pl(60, a = c(1, 1.2, 0.8, 1.5), nu = c(0, 0.5, -0.5, 1), seed = 1)
  with_column <- function(j, v) {
    d <- as.data.frame(x)
    d[[j]] <- v
    d
  }
  cases <- list(
    list(with_column(2, x[, 2] + 1L), "It looks coded 1/2: recode it to 0/1"),
    list(cbind(id = 1001:1060, x), "With 60 different values it is not an item (an id, a score?): drop the column 'id'"),
    list(with_column(3, replace(x[, 3], 5, 9L)), "9 looks like a code for a missing answer: set those cells to NA"),
    list(with_column(1, replace(x[, 1], c(2, 7), c(-99L, 9L))), "-99, 9 look like a code for a missing answer")
  )
  for (case in cases) {
    expect_error(fit_2pl(case[[1]], verbose = FALSE), class = "quovela_error", regexp = case[[2]],
                 fixed = TRUE)
  }
  expect_error(fit_2pl(x, group = "grp", verbose = FALSE), class = "quovela_error",
               regexp = "If 'grp' is a column of your data, pass the column itself (`group = data$grp`)",
               fixed = TRUE)
  # Items are taken by position wherever they are by name, as plot() takes
  # them: freed, constrained equal, tested for DIF.
  x <- simulate_2pl(600, a = c(1, 1.2, 0.8, 1.5), nu = c(0, 0.5, -0.5, 1), seed = 1)
  g <- rep(c("A", "B"), 300)
  fit <- function(...) fit_2pl(x, group = g, verbose = FALSE, se = FALSE, ...)
  expect_identical(coef(fit(free_items = 2)), coef(fit(free_items = "item2")))
  expect_identical(coef(fit(equal_slopes = list(1:2, 3:4))),
                   coef(fit(equal_slopes = list(c("item1", "item2"), c("item3", "item4")))))
  base <- fit()
  expect_identical(dif_test(base, items = 2:3, verbose = FALSE),
                   dif_test(base, items = c("item2", "item3"), verbose = FALSE))
  expect_error(fit(free_items = 7), class = "quovela_error", regexp = "positions must be 1 to 4")
  expect_error(fit(equal_slopes = 0:1), class = "quovela_error",
               regexp = "`equal_slopes` positions must be 1 to 4")
  expect_error(dif_test(base, items = 5), class = "quovela_error",
               regexp = "`items` positions must be 1 to 4 (the items of the fit); got 5.", fixed = TRUE)
})
