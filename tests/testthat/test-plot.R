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
