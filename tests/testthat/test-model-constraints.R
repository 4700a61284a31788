# Fixed slopes, bounds and estimates on a bound.

test_that("fixed slopes stay at their values and leave the model", {
  x <- sim_data()
  fit <- fit_2pl(x, fixed_a = c(item2 = 1.3, item5 = 2), verbose = FALSE)
  expect_identical(unname(coef(fit)[c("item2", "item5"), "a"]), c(1.3, 2))
  expect_identical(attr(logLik(fit), "df"), 10L)
  v <- vcov(fit)
  expect_true(all(v["item2:a", ] == 0) && all(v[, "item5:a"] == 0))
  expect_true(all(is.na(summary(fit)$items[c("item2", "item5"), "se_a"])))
  expect_false(anyNA(summary(fit)$items[, "se_nu"]))
  # An unnamed vector with NA for free slopes means the same.
  fit_u <- fit_2pl(x, fixed_a = c(NA, 1.3, NA, NA, 2, NA), verbose = FALSE, se = FALSE)
  expect_equal(coef(fit_u), coef(fit), tolerance = 1e-10)
  # With every slope fixed, even two items can be fitted.
  fit_r <- fit_2pl(x[, 1:2], fixed_a = c(1, 1), verbose = FALSE)
  expect_true(fit_r$converged)
  expect_identical(unname(coef(fit_r)[, "a"]), c(1, 1))
})

test_that("bounds hold the estimates, with a warning naming the item", {
  x <- sim_data()
  expect_warning(
    fit <- fit_2pl(x, a_bounds = c(0.1, 1.5), se = FALSE, verbose = FALSE),
    "'item3', 'item5' ended on a bound"
  )
  expect_identical(unname(coef(fit)[c("item3", "item5"), "a"]), c(1.5, 1.5))
  expect_true(all(coef(fit)[, "a"] <= 1.5))
  # One pair per item.
  box <- cbind(rep(0.1, 6), c(5, 5, 5, 5, 1.2, 5))
  expect_warning(fit_b <- fit_2pl(x, a_bounds = box, se = FALSE, verbose = FALSE), "'item5'")
  expect_identical(unname(coef(fit_b)["item5", "a"]), 1.2)
  # Infinite bounds are no bounds, and nothing ends on them.
  expect_no_warning(fit_i <- fit_2pl(x, a_bounds = c(-Inf, Inf), nu_bounds = c(-Inf, Inf),
                                     se = FALSE, verbose = FALSE))
  expect_equal(coef(fit_i), coef(fit_2pl(x, se = FALSE, verbose = FALSE)), tolerance = 1e-6)
  # A data set where one item is a perfect Guttman item: the slope runs away
  # and stops on the default bound, finite.
  g <- sim_data(800, seed = 5)
  g[, 6] <- as.integer(rowSums(g[, 1:5]) >= 3)
  expect_warning(fit_g <- fit_2pl(g, se = FALSE, verbose = FALSE), "item6")
  expect_true(fit_g$converged)
  expect_true(all(is.finite(coef(fit_g))))
})

test_that("a slope whose bounds are equal is fixed", {
  boxed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, a_bounds = c(1, 1), verbose = FALSE)
  fixed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), verbose = FALSE)
  expect_true(boxed$converged)
  expect_identical(coef(boxed), coef(fixed))
  expect_identical(boxed$cycles, fixed$cycles)
  expect_identical(attr(logLik(boxed), "df"), 5L)
})

test_that("estimates on a bound are kept in the fit and warned of with a class", {
  x <- sim_data()
  expect_warning(fit <- fit_2pl(x, a_bounds = c(0.1, 1.5), se = FALSE, verbose = FALSE),
                 class = "quovela_warning_bound")
  expect_identical(rownames(fit$on_bound)[fit$on_bound[, "a"]], c("item3", "item5"))
  expect_false(any(fit$on_bound[, "nu"]))
  expect_match(fit$messages, "'item3', 'item5' ended on a bound \\(slope, slope\\)")
  expect_identical(summary(fit)$on_bound, fit$on_bound)
  expect_snapshot(print(fit))
  clean <- lsat6_fit()
  expect_false(any(clean$on_bound))
  expect_identical(clean$messages, character())
})

test_that("the 1PL and the Rasch model give one likelihood, that of ltm and TAM", {
  L <- lsat6[1:5]
  one <- fit_2pl(L, freq = lsat6$freq, equal_slopes = TRUE, verbose = FALSE, tol = 1e-8)
  rasch <- fit_rasch(L, freq = lsat6$freq, verbose = FALSE, tol = 1e-8)
  expect_identical(rasch$call[[1]], as.name("fit_rasch"))
  expect_error(fit_rasch(L, fixed_a = 2), "holds every slope at 1", class = "quovela_error")
  expect_identical(unname(coef(rasch)[, "a"]), rep(1, 5))
  expect_length(unique(coef(one)[, "a"]), 1)
  expect_equal(one$loglik, rasch$loglik, tolerance = 1e-9)
  # ltm 1.2.0 rasch() and TAM 4.3.25 tam.mml() (61 nodes on [-6, 6]) on the
  # expanded lsat6 data: -2466.937600 both.
  expect_lt(abs(one$loglik + 2466.9376), 1e-4)
  # The common slope and the Rasch variance are one parameter, differently
  # placed: a^2 = var.
  expect_equal(coef(one)[1, "a"]^2, rasch$par$var, tolerance = 1e-5)
  expect_identical(attr(logLik(one), "df"), 6L)
  expect_identical(attr(logLik(rasch), "df"), 6L)
  # The test against the 2PL has 4 degrees of freedom.
  lr <- anova(one, lsat6_fit())
  expect_identical(lr[["Chi Df"]][2], 4L)
  expect_equal(lr[["Pr(>Chisq)"]][2], 0.9665, tolerance = 1e-3)
})

test_that("slopes constrained equal in sets are the maximum under the constraint", {
  x <- sim_data(2000, seed = 4)
  sets <- list(c("item1", "item2", "item3"), c("item5", "item6"))
  fit <- fit_2pl(x, equal_slopes = sets, verbose = FALSE, tol = 1e-8)
  a <- coef(fit)[, "a"]
  expect_length(unique(a[1:3]), 1)
  expect_length(unique(a[5:6]), 1)
  expect_identical(attr(logLik(fit), "df"), 9L)
  expect_identical(coef(fit, status = TRUE)$a_status, c(rep("equal 1", 3), "estimated", rep("equal 2", 2)))
  expect_monotone_trace(fit)
  # No common slope near the estimate does better.
  for (h in c(-0.02, 0.02)) {
    moved <- replace(a, 1:3, a[1] + h)
    expect_lt(loglik_at(fit, moved, coef(fit)[, "nu"]), fit$loglik)
  }
  # One standard error for the set, the delta method's for its items.
  se <- sqrt(diag(vcov(fit)))
  expect_length(unique(round(se[1:3], 12)), 1)
  # With a parameter fixed beside the sets, the covariance matrix is the
  # inverse curvature of the likelihood in the free parameters: the
  # layout's Hessian through the map from the free parameters.
  held <- fit_2pl(x, equal_slopes = sets, fixed_nu = c(item4 = 0.4), verbose = FALSE, tol = 1e-8)
  index <- held$model$free$index
  map <- outer(index, seq_len(max(index)), `==`) * 1
  hess <- crossprod(map, layout_hessian(held) %*% map)
  expect_equal(unname(vcov(held)), map %*% solve(-hess) %*% t(map), tolerance = 1e-3)
})

test_that("fixed thresholds and items have no standard error, no warning and no degree of freedom", {
  x <- sim_data(1500, seed = 6)
  bank <- data.frame(item = c("item1", "item2", "other"), a = c(0.8, 1.2, 9), nu = c(-1, -0.5, 9))
  # A bank with items the data lack says which it uses.
  expect_message(banked <- fit_2pl(x, fixed_items = bank, verbose = FALSE),
                 "fixing 2 items of `data` \\('item1', 'item2'\\); 1 of its items is not in `data` \\('other'\\)")
  fits <- list(
    fixed_items = banked,
    boxed = fit_2pl(x, a_bounds = rbind(c(0.8, 0.8), c(1.2, 1.2), matrix(c(-10, 10), 4, 2, byrow = TRUE)),
                    nu_bounds = rbind(c(-1, -1), c(-0.5, -0.5), matrix(c(-40, 40), 4, 2, byrow = TRUE)),
                    verbose = FALSE),
    one_by_one = fit_2pl(x, fixed_a = c(item1 = 0.8, item2 = 1.2), fixed_nu = c(item1 = -1, item2 = -0.5),
                         verbose = FALSE)
  )
  for (fit in fits) {
    expect_identical(unname(coef(fit)[1:2, ]), cbind(c(0.8, 1.2), c(-1, -0.5)))
    expect_identical(fit$messages, character())
    expect_identical(attr(logLik(fit), "df"), 8L)
    s <- summary(fit)$items
    expect_true(all(is.na(as.matrix(s[1:2, c("se_a", "se_nu", "se_b")]))))
    expect_false(anyNA(s[3:6, c("se_a", "se_nu")]))
  }
  expect_equal(coef(fits$fixed_items), coef(fits$boxed), tolerance = 1e-10)
  # A fixed threshold with the slope free.
  free_a <- fit_2pl(x, fixed_nu = c(item3 = 0), verbose = FALSE, tol = 1e-8)
  expect_identical(unname(coef(free_a)["item3", "nu"]), 0)
  a3 <- coef(free_a)["item3", "a"]
  for (h in c(-0.02, 0.02)) {
    expect_lt(loglik_at(free_a, replace(coef(free_a)[, "a"], 3, a3 + h), coef(free_a)[, "nu"]),
              free_a$loglik)
  }
  # Items fixed from an earlier fit, matched by name.
  earlier <- fit_2pl(x[, 1:4], verbose = FALSE)
  anchored <- fit_2pl(x, fixed_items = earlier, verbose = FALSE)
  expect_identical(coef(anchored)[1:4, ], coef(earlier))
})

test_that("fixed items calibrate new items onto their scale and place the population on it", {
  withr::local_seed(1)
  a <- stats::runif(30, 0.7, 2)
  nu <- stats::rnorm(30)
  x <- simulate_2pl(4000, a, nu, mean = 0.5, var = 1.3^2, seed = 8)
  bank <- data.frame(item = colnames(x)[1:15], a = a[1:15], nu = nu[1:15])
  fit <- fit_2pl(x, fixed_items = bank, ref_mean = NA, ref_var = NA, verbose = FALSE)
  tab <- fit$groups
  expect_lt(abs(tab$mean - 0.5) / tab$se_mean, 2)
  sd_se <- tab$se_var / (2 * sqrt(tab$var))
  expect_lt(abs(sqrt(tab$var) - 1.3) / sd_se, 2)
  se <- matrix(sqrt(diag(vcov(fit)))[c(16:30, 46:60)], ncol = 2)
  expect_lt(max(abs((coef(fit)[16:30, ] - cbind(a, nu)[16:30, ]) / se)), 3)
  expect_match(capture.output(print(fit)), "Estimated for the ability distribution: mean, variance",
               all = FALSE)
})

test_that("a chain of five groups with fixed items in the first recovers every group", {
  skip_on_cran()
  d <- five_group_chain(c(800, 300, 200, 1600, 2400), seed = 1)
  fit <- fit_2pl(d$x, group = d$group, fixed_items = d$bank, ref_mean = NA, ref_var = NA,
                 verbose = FALSE)
  expect_true(fit$converged)
  tab <- fit$groups
  expect_lt(max(abs(tab$mean - d$means) / tab$se_mean), 2)
  sd_se <- tab$se_var / (2 * sqrt(tab$var))
  expect_lt(max(abs(sqrt(tab$var) - d$sds) / sd_se), 2)
  se <- sqrt(diag(vcov(fit)))
  n <- length(d$a)
  free <- setdiff(seq_len(n), d$fixed)
  z <- c((coef(fit)[free, "a"] - d$a[free]) / se[free],
         (coef(fit)[free, "nu"] - d$nu[free]) / se[n + free])
  expect_lt(max(abs(z)), 3)
  expect_monotone_trace(fit)
})

test_that("starting values come from a fit or a table", {
  x <- sim_data(1500, seed = 9)
  fit <- fit_2pl(x, verbose = FALSE, tol = 1e-7)
  again <- fit_2pl(x, start = fit, verbose = FALSE, tol = 1e-7)
  expect_lte(again$cycles, 2L)
  expect_equal(coef(again), coef(fit), tolerance = 1e-6)
  table <- data.frame(item = rownames(coef(fit)), a = coef(fit)[, "a"], nu = coef(fit)[, "nu"])
  from_table <- fit_2pl(x, start = table[2:5, ], verbose = FALSE, tol = 1e-7)
  expect_equal(coef(from_table), coef(fit), tolerance = 1e-5)
})

test_that("constraints that leave the scale or themselves unclear are refused", {
  x <- sim_data(300)
  bank <- data.frame(item = "item1", a = 1, nu = 0)
  g <- fit_2pl(x[, 1:5], verbose = FALSE, se = FALSE)
  cases <- list(
    list(args = list(ref_mean = NA), msg = "`ref_mean = NA` estimates the reference group's mean.*none is fixed"),
    list(args = list(ref_var = NA), msg = "`ref_var = NA` estimates the reference group's variance.*`fixed_a = 1`"),
    list(args = list(ref_var = 0), msg = "`ref_var` must be one positive number, or NA"),
    list(args = list(fixed_items = bank, ref_mean = NA, latent = "histogram"),
         msg = "A histogram's variance can be held only with its mean"),
    list(args = list(equal_slopes = c("item1", "item9")), msg = "`equal_slopes` names items that are not in `data`: 'item9'"),
    list(args = list(equal_slopes = list(c("item1", "item2"), c("item2", "item3"))),
         msg = "`equal_slopes` puts 'item2' in more than one set"),
    list(args = list(equal_slopes = c("item1", "item2"), fixed_a = c(item1 = 1)),
         msg = "'item1' in `equal_slopes` has a fixed slope"),
    list(args = list(fixed_items = bank, fixed_a = c(item1 = 2)),
         msg = "`fixed_items` and `fixed_a` both fix the slope of 'item1'"),
    list(args = list(fixed_items = data.frame(item = "item1", a = 1)),
         msg = "`fixed_items` must be a fit from `fit_2pl\\(\\)` or a data frame with the items in a column `item`.*got a data frame with columns 'item', 'a'"),
    list(args = list(fixed_items = data.frame(item = "ITEM1", a = 1, nu = 0)),
         msg = "`fixed_items` fixes none of the items of `data`.*differ only by upper and lower case"),
    list(args = list(fixed_items = data.frame(item = "q1", a = "1", nu = 0)),
         msg = "`fixed_items` must have finite numbers \\(or NA\\) in its column `a`"),
    list(args = list(fixed_nu = c(item1 = 50)), msg = "fixed threshold of item 'item1' is 50, outside its bounds"),
    list(args = list(start = data.frame(item = "other", a = 1, nu = 0)), msg = "`start` gives none of the items")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, c(list(x, verbose = FALSE), case$args)), case$msg,
                 class = "quovela_error")
  }
})

test_that("an item bank may come in the usual forms, and says what it fixed", {
  x <- sim_data(400)
  forms <- list(
    nu = data.frame(item = c("item1", "item2", "bank9"), a = c(0.8, 1.2, 1), nu = c(-1, -0.5, 0)),
    b = data.frame(item = c("item1", "item2", "bank9"), a = c(0.8, 1.2, 1), b = c(-1.25, -0.5 / 1.2, 0)),
    mirt = data.frame(a1 = c(0.8, 1.2, 1), d = c(1, 0.5, 0), row.names = c("item1", "item2", "bank9")),
    # A column left empty is all NA, which R reads as logical: item2's
    # threshold is estimated.
    empty = data.frame(item = c("item1", "item2"), a = c(0.8, 1.2), nu = c(-1, NA))
  )
  fits <- lapply(forms, function(bank) {
    suppressMessages(fit_2pl(x, fixed_items = bank, verbose = FALSE, se = FALSE))
  })
  for (f in fits[c("b", "mirt")]) expect_equal(coef(f), coef(fits$nu), tolerance = 1e-12)
  expect_equal(unname(coef(fits$nu)[1:2, "a"]), c(0.8, 1.2))
  expect_equal(unname(coef(fits$nu)[1:2, "nu"]), c(-1, -0.5))
  expect_equal(unname(coef(fits$empty)[1:2, "a"]), c(0.8, 1.2))
  expect_true(fits$empty$model$item_constraints$est$nu[2])
  expect_message(fit_2pl(x, fixed_items = forms$nu, verbose = FALSE, se = FALSE),
                 "fixing 2 items of `data` \\('item1', 'item2'\\); 1 of its items is not in `data` \\('bank9'\\)")
})
