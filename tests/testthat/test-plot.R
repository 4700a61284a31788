# Plots of a fit.

test_that("plots draw on a null device", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("icc", "iif", "tif")) expect_invisible(plot(fit, type = type))
  expect_invisible(plot(fit, items = c("item2", "item4")))
  expect_invisible(plot(fit, type = "iif", items = 3))
  expect_error(plot(fit, items = "item9"), "must name fitted items", class = "quovela_error")
  expect_error(plot(fit, type = "xyz"), "should be one of")
})

test_that("graphical parameters override the plot's defaults", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("icc", "iif", "tif")) {
    expect_invisible(plot(fit, type = type, main = "x", ylim = c(0, 2), col = "red", lwd = 1,
                          xlab = "ability", ylab = "y"))
  }
  expect_invisible(plot(fit, type = "icc", lty = 2))
})

test_that("plot refuses items and abilities it cannot draw", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(
    list(args = list(theta = "a"), msg = "`theta` must be a numeric vector of at least two finite"),
    list(args = list(theta = c(0, Inf)), msg = "`theta` must be"),
    list(args = list(items = integer(0)), msg = "`items` must name .* at least one; got an empty"),
    list(args = list(items = 1.5), msg = "`items` must name .*; got 1.5"),
    list(args = list(items = 6), msg = "whole numbers from 1 to 5")
  )
  for (case in cases) {
    expect_error(do.call(plot, c(list(fit), case$args)), case$msg, class = "quovela_error")
  }
})

test_that("a group fit's test information is that of each group's own items", {
  d <- group_data(c(A = 500, B = 500), seed = 4, dif = 1)
  fit <- fit_2pl(d$x, group = d$group, free_items = "item4", se = FALSE, verbose = FALSE)
  theta <- c(-1, 0.3, 2)
  info <- test_information(fit, theta)
  expect_identical(colnames(info), c("A", "B"))
  cf <- coef(fit)
  by_hand <- function(rows) {
    vapply(theta, function(t) {
      p <- plogis(cf[rows, "a"] * t - cf[rows, "nu"])
      sum(cf[rows, "a"]^2 * p * (1 - p))
    }, numeric(1))
  }
  shared <- setdiff(rownames(cf), c("item4[A]", "item4[B]"))
  expect_equal(info[, "A"], by_hand(c(shared, "item4[A]")))
  expect_equal(info[, "B"], by_hand(c(shared, "item4[B]")))
  expect_match(capture.output(print(fit))[3], "8 items")
  expect_identical(summary(fit)$n_items, 8L)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, type = "tif"))
})
