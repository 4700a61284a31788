# The layout of the parameter vector.

test_that("parameters pack and unpack in one order, with matching names", {
  layout <- par_layout(c("x", "y", "z"))
  par <- list(a = c(1, 2, 3), nu = c(-1, 0, 1))
  p <- pack_par(layout, par)
  expect_identical(p, c(1, 2, 3, -1, 0, 1))
  expect_identical(unpack_par(layout, p), par)
  expect_identical(par_labels(layout), c("x:a", "y:a", "z:a", "x:nu", "y:nu", "z:nu"))
  box <- list(a = cbind(lower = c(0, 0, 0), upper = c(5, 5, 5)),
              nu = cbind(lower = c(-9, -9, -9), upper = c(9, 9, 9)))
  expect_identical(par_bounds(layout, box, "upper"), c(5, 5, 5, 9, 9, 9))
  # A fit's covariance matrix is named by the same layout.
  fit <- lsat6_fit()
  expect_identical(rownames(vcov(fit)), par_labels(fit$model$layout))
  expect_identical(pack_par(fit$model$layout, list(a = coef(fit)[, "a"], nu = coef(fit)[, "nu"])),
                   as.vector(coef(fit)))
})
