test_that("the parameter forms give the same probabilities", {
  fit <- lsat6_fit()
  theta <- 0.7
  p_of <- function(form) {
    cf <- coef(fit, form = form)
    switch(form,
      slope_threshold = stats::plogis(cf[, "a"] * theta - cf[, "nu"]),
      intercept = stats::plogis(cf[, "a1"] * theta + cf[, "d"]),
      irt = stats::plogis(cf[, "a"] * (theta - cf[, "b"])))
  }
  p <- p_of("slope_threshold")
  for (form in c("intercept", "irt")) expect_equal(p_of(form), p)
  expect_error(coef(fit, IRTpars = TRUE), class = "quovela_error",
               regexp = "got `IRTpars`. For the IRT form")
  expect_error(coef(fit, form = "IRT"), class = "quovela_error", regexp = "`form` must be one of")
})

test_that("mirt's parameter table holds the estimates in mirt's layout", {
  fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item2 = 1), verbose = FALSE)
  tab <- export_parameters(fit, "mirt")
  expect_identical(names(tab)[1:9], c("group", "item", "class", "name", "parnum", "value",
                                      "lbound", "ubound", "est"))
  expect_identical(tab$name, c(rep(c("a1", "d", "g", "u"), 5), "MEAN_1", "COV_11"))
  a1 <- tab$value[tab$name == "a1"]
  d <- tab$value[tab$name == "d"]
  expect_equal(a1, unname(coef(fit)[, "a"]))
  expect_equal(d, -unname(coef(fit)[, "nu"]))
  # The fixed slope is held in mirt too.
  expect_identical(tab$est[tab$name == "a1"], c(TRUE, FALSE, TRUE, TRUE, TRUE))
  table_form <- export_parameters(fit, "table", form = "irt")
  expect_identical(names(table_form), c("item", "a", "se_a", "b", "se_b"))
  g <- fit_2pl(group_data(c(A = 300, B = 300))$x, group = rep(c("A", "B"), each = 300),
               verbose = FALSE, se = FALSE)
  expect_error(export_parameters(g, "mirt"), class = "quovela_error", regexp = "one group")
})
