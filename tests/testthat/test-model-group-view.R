test_that("the one-group checks of a group fit are those of each group held at its estimates", {
  d <- group_data(c(A = 700, B = 600), dif = 0.7)
  fit <- fit_2pl(d$x, group = d$group, free_items = "item4", verbose = FALSE, tol = 1e-8)
  cf <- coef(fit)
  for (g in c("A", "B")) {
    rows <- d$group == g
    own <- c(setdiff(rownames(cf), c("item4[A]", "item4[B]")), paste0("item4[", g, "]"))
    own <- own[order(match(sub("\\[.*", "", own), colnames(d$x)))]
    k <- match(g, fit$groups$group)
    held <- fit_2pl(d$x[rows, ], fixed_a = unname(cf[own, "a"]), fixed_nu = unname(cf[own, "nu"]),
                    ref_mean = fit$groups$mean[k], ref_var = fit$groups$var[k], verbose = FALSE,
                    se = FALSE)
    expect_equal(unname(reliability(fit)[g, ]), unname(reliability(held)), tolerance = 1e-8)
    expect_equal(unname(residuals(fit)[[g]]), unname(residuals(held)), tolerance = 1e-8,
                 ignore_attr = TRUE)
    expect_equal(unname(attr(residuals(fit)[[g]], "p_value")), unname(attr(residuals(held), "p_value")),
                 tolerance = 1e-8)
    st <- score_table(fit)
    expect_equal(st[st$group == g, names(score_table(held))], score_table(held),
                 tolerance = 1e-8, ignore_attr = TRUE)
    by_group <- attr(item_fit(fit), "by_group")
    mine <- by_group[by_group$group == g, ]
    expect_equal(mine$S_X2, item_fit(held)$S_X2, tolerance = 1e-8)
    # The estimated parameters count in S-X2's degrees of freedom.
    expect_identical(mine$df, item_fit(held)$df - 2L)
  }
  # An item's test adds its score groups over the groups, its parameters
  # counted once; a freed item's copy is tested in its own group.
  it <- item_fit(fit)
  by_group <- attr(it, "by_group")
  expect_identical(it$item, rownames(cf))
  shared <- setdiff(rownames(cf), c("item4[A]", "item4[B]"))
  expect_equal(it[shared, "S_X2"], as.vector(tapply(by_group$S_X2, by_group$item, sum)[shared]))
  n_groups <- unname(vapply(attr(it, "groups")[shared], nrow, 1L))
  expect_identical(it[shared, "df"], n_groups - 2L)
  expect_equal(it["item4[B]", "S_X2"], by_group$S_X2[by_group$item == "item4[B]"])
  expect_identical(it["item4[B]", "df"], by_group$df[by_group$item == "item4[B]"])
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(it, item = "item2"))
})

test_that("the checks of a group fit to long data are those of the same data dense", {
  g <- rep(c("A", "B"), each = 500)
  x <- simulate_2pl(1000, c(1, 1.2, 0.8, 1.5, 1), c(0, 0.5, -0.5, 1, 0.3), group = g,
                    mean = c(0, 0.5), seed = 2)
  x[1:250, 1:2] <- NA
  x[501:700, 5] <- NA
  cells <- which(!is.na(x), arr.ind = TRUE)
  long <- long_responses(data.frame(person = cells[, 1], item = colnames(x)[cells[, 2]],
                                    response = x[cells]))
  dense <- fit_2pl(x, group = g, free_items = "item4", verbose = FALSE, tol = 1e-9)
  sparse <- fit_2pl(long, group = g, free_items = "item4", verbose = FALSE, tol = 1e-9)
  expect_equal(item_fit(sparse), item_fit(dense), tolerance = 1e-6)
  expect_equal(score_table(sparse), score_table(dense), tolerance = 1e-6)
  expect_equal(residuals(sparse), residuals(dense), tolerance = 1e-6)
  expect_equal(reliability(sparse), reliability(dense), tolerance = 1e-6)
})

test_that("the view of a group keeps the regression: its scores are the fit's for those persons", {
  withr::local_seed(21)
  n <- 800
  g <- rep(c("A", "B"), each = n / 2)
  ses <- stats::rnorm(n) + 5
  theta <- 0.8 * (ses - 5) + 0.4 * (g == "B") + stats::rnorm(n, sd = 0.6)
  p <- stats::plogis(outer(theta, c(1, 1.4, 0.8, 1.2, 1.6, 0.9)) -
                       rep(c(-0.5, 0, 0.4, 0.8, -0.2, 0.3), each = n))
  x <- matrix(as.integer(stats::runif(length(p)) < p), n)
  fit <- fit_2pl(x, group = g, regression = ~ ses, person_data = data.frame(ses = ses),
                 verbose = FALSE, se = FALSE)
  eap <- predict(fit)
  rel <- reliability(fit)
  for (k in 1:2) {
    rows <- g == c("A", "B")[k]
    m <- mean(eap$theta[rows])
    v <- mean((eap$theta[rows] - m)^2)
    # The empirical reliability of the group's own EAPs, which take each
    # person's prior under the regression.
    expect_equal(unname(rel[k, "empirical"]), v / (v + mean(eap$se[rows]^2)), tolerance = 1e-10)
  }
})

test_that("a group's view of a mixed fit keeps every item's own parameters, c too", {
  # Items held at known values: the reference group's view is the fit of
  # its persons alone, so its S-X2 and score table are that fit's.
  x <- three_pl_data(2000, seed = 3)
  g <- rep(c("A", "B"), 1000)
  bank <- data.frame(item = colnames(x), a = three_pl_truth$a, nu = three_pl_truth$nu,
                     c = three_pl_truth$c)
  both <- fit_irt(x, itemtype = three_pl_types, group = g, fixed_items = bank, verbose = FALSE)
  alone <- fit_irt(x[g == "A", ], itemtype = three_pl_types, fixed_items = bank, verbose = FALSE)
  view <- group_view(both, 1)
  expect_equal(unname(coef(view)[, "c"]), three_pl_truth$c)
  expect_equal(item_fit(view, "S_X2")$S_X2, item_fit(alone, "S_X2")$S_X2, tolerance = 1e-8)
  tab <- score_table(both)
  expect_equal(tab[tab$group == "A", c("expected", "theta")], score_table(alone)[, c("expected", "theta")],
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_identical(item_fit(both, "S_X2")$df, item_fit(alone, "S_X2")$df * 2L)
})
