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

test_that("data in the wrong shape are refused with what to do", {
  x <- sim_data(60)
  with_factor <- as.data.frame(x)
  with_factor$item3 <- factor(with_factor$item3)
  with_sex <- cbind(as.data.frame(x), sex = rep(c("f", "m"), 30))
  long <- data.frame(student = rep(sprintf("s%02d", 1:20), each = 3),
                     item = rep(c("q1", "q2", "q3"), 20), score = rep(c(0, 1, 1), 20))
  cases <- list(
    list(quote(fit_2pl(with_factor)), "convert it with `as.integer\\(as.character\\(data\\$item3\\)\\)`"),
    list(quote(fit_2pl(long)), "looks like long data.*long_responses\\(data, person = \"student\", item = \"item\", response = \"score\"\\)"),
    list(quote(fit_2pl(x, quadpts = 21)), "`quadpts` \\(mirt, TAM\\) is `quad_points` here"),
    list(quote(fit_2pl(x, SE = TRUE)), "`SE` \\(mirt, TAM\\) is `se`"),
    list(quote(fit_2pl(x, pweights = rep(1, 60))), "is `weights` \\(sampling weights\\)"),
    list(quote(fit_2pl(x, freq = "n")), "`freq = \"n\"` names no column of `data`"),
    list(quote(link_fits(data.frame(item = "a", a = 1, nu = 0), data.frame(item = "b", a = 1, nu = 0))),
         "`from` and `to` share no item.*`from` has 'a'; `to` has 'b'"),
    list(quote(long_responses(droplevels(long[1:6, ])[c(1:2, 4:5), ] |>
                                transform(item = factor(item, c("q1", "q2", "q3"))),
                              person = "student", response = "score")),
         "drop the unused ones with `droplevels\\(\\)`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "quovela_error")
  # A group column named, and frequencies as a column, are taken out of the
  # responses.
  fit <- fit_2pl(with_sex, group = "sex", verbose = FALSE, se = FALSE)
  expect_identical(fit$model$groups$levels, c("f", "m"))
  expect_identical(fit$model$items, colnames(x))
  tab <- cbind(lsat6[1:5], n = lsat6$freq)
  expect_equal(coef(fit_2pl(tab, freq = "n", verbose = FALSE)), coef(lsat6_fit()))
})
