# Likelihood-ratio DIF tests.

test_that("dif_test finds an item with DIF in either scheme", {
  d <- group_data(c(A = 1500, B = 1500), mean = c(0, 0.3), seed = 21, dif = 1)
  fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
  drop <- dif_test(fit)
  expect_s3_class(drop, "quovela_dif")
  expect_identical(drop$item, paste0("item", 1:8))
  expect_identical(which.min(drop$p_value), 4L)
  expect_lt(drop$p_adjusted[4], 1e-6)
  expect_identical(drop$df, rep(2L, 8))
  expect_equal(drop$p_adjusted, p.adjust(drop$p_value, "BH"))
  expect_equal(drop[["nu[B]"]][4] - drop[["nu[A]"]][4], 1, tolerance = 0.3)
  # The statistic is the likelihood ratio of the two fits.
  freed <- fit_2pl(d$x, group = d$group, free_items = "item4", se = FALSE, verbose = FALSE)
  expect_equal(drop$X2[4], 2 * (freed$loglik - fit$loglik), tolerance = 1e-6)
  add <- dif_test(fit, items = paste0("item", 2:5), scheme = "add")
  expect_identical(add$item[which.min(add$p_value)], "item4")
  expect_error(dif_test(fit, scheme = "add"), "leaves no anchor items", class = "quovela_error")
  expect_error(dif_test(lsat6_fit()), "`fit` has one group", class = "quovela_error")
  expect_error(dif_test(fit, items = "item9"), "`items` must name items", class = "quovela_error")
})

test_that("without DIF the item tests hold their level", {
  p <- unlist(lapply(1:8, function(r) {
    d <- group_data(c(A = 500, B = 500), mean = c(0, 0.4), seed = 300 + r)
    fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
    dif_test(fit, items = paste0("item", 1:4))$p_value
  }))
  # 32 tests at 5%: 1.6 rejections expected.
  expect_lte(sum(p < 0.05), 6)
  expect_gt(mean(p), 0.25)
})
