test_that("the generics of one-group and two-group fits", {
  d <- group_data(c(A = 800, B = 800))
  fits <- list(one = lsat6_fit(),
               two = fit_2pl(d$x, group = d$group, free_items = "item4", verbose = FALSE))
  for (fit in fits) {
    vc <- vcov(fit)
    ci <- confint(fit)
    est <- pack_par(fit$model$layout, fit$par)
    se <- sqrt(diag(vc))
    expect_identical(rownames(ci), rownames(vc))
    expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * stats::qnorm(0.975) * se))
    expect_equal(unname(rowMeans(ci)), est)
    expect_equal(deviance(fit), -2 * as.numeric(logLik(fit)))
    tab <- as.data.frame(fit, form = "intercept")
    expect_identical(tab$item, rownames(coef(fit)))
    expect_equal(tab$d, -unname(coef(fit)[, "nu"]))
    expect_equal(tab$se_a1, unname(summary(fit)$items$se_a))
  }
  expect_identical(colnames(confint(fits$one, "item1:a", level = 0.9)), c("5 %", "95 %"))
  expect_error(confint(fits$one, "item9:a"), class = "quovela_error", regexp = "must name parameters")
  expect_error(confint(fits$one, level = 95), class = "quovela_error", regexp = "between 0 and 1")
  # A fixed parameter has no interval.
  fixed <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item2 = 1), verbose = FALSE)
  expect_true(all(is.na(confint(fixed, "item2:a"))))
  mf <- as.data.frame(model_fit(fits$one))
  expect_identical(nrow(mf), 1L)
  expect_identical(mf$df, model_fit(fits$one)$df)
})

test_that("the IRT form's difficulty has a delta-method SE and interval", {
  fit <- lsat6_fit()
  v <- vcov(fit)
  est <- coef(fit)
  cf <- coef(fit, form = "irt", se = TRUE)
  expect_identical(colnames(cf), c("a", "se_a", "b", "se_b"))
  expect_equal(unname(cf[, "se_a"]), unname(sqrt(diag(v))[1:5]))
  # b = nu / a: its gradient (-nu / a^2, 1 / a) in closed form.
  for (j in 1:5) {
    g <- c(-est[j, "nu"] / est[j, "a"]^2, 1 / est[j, "a"])
    idx <- c(j, j + 5)
    expect_equal(cf[j, "se_b"], sqrt(drop(g %*% v[idx, idx] %*% g)))
  }
  ci <- confint(fit, form = "irt", level = 0.9)
  b_rows <- paste0(rownames(est), ":b")
  z <- stats::qnorm(0.95)
  expect_equal(unname(ci[b_rows, 1]), unname(cf[, "b"] - z * cf[, "se_b"]))
  expect_equal(unname(ci[b_rows, 2]), unname(cf[, "b"] + z * cf[, "se_b"]))
  expect_equal(ci[paste0(rownames(est), ":a"), ], confint(fit, level = 0.9)[1:5, ])
  cf_plain <- coef(fit, se = TRUE)
  expect_identical(colnames(cf_plain), c("a", "se_a", "nu", "se_nu"))
  expect_equal(unname(cf_plain[, "se_nu"]), unname(sqrt(diag(v))[6:10]))
})

test_that("the generics refuse the arguments they would otherwise ignore", {
  fit <- lsat6_fit()
  cases <- list(
    list(quote(predict(fit, type = "response")), "`type`.*come with their standard errors"),
    list(quote(predict(fit, se.fit = TRUE)), "`se.fit`"),
    list(quote(coef(fit, IRTpars = TRUE)), "form = \"irt\""),
    list(quote(summary(fit, digits = 3)), "print\\(summary\\(fit\\), digits = 3\\)"),
    list(quote(vcov(fit, complete = TRUE)), "vcov\\(\\) takes no further arguments; got `complete`"),
    list(quote(logLik(fit, REML = TRUE)), "`REML`"),
    list(quote(nobs(fit, use.fallback = TRUE)), "`use.fallback`"),
    list(quote(deviance(fit, 1)), "an unnamed argument"),
    list(quote(df.residual(fit, x = 1)), "`x`"),
    list(quote(residuals(fit, method = "Q3")), "takes `type` and `workers`; got `method`"),
    list(quote(fitted(fit, type = "response")), "`type`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), class = "quovela_error", regexp = case[[2]])
  }
})

test_that("fitted() gives every pattern's expected frequency, df.residual() the table's df", {
  fit <- lsat6_fit()
  probs <- pattern_probs(fit, as.matrix(lsat6[1:5]))
  expect_equal(fitted(fit), stats::setNames(1000 * probs, 1:32), tolerance = 1e-10)
  expect_equal(sum(fitted(fit)), 1000)
  expect_identical(df.residual(fit), 21L)
  x <- sim_data(300)
  x[1, 1] <- NA
  expect_identical(df.residual(fit_2pl(x, verbose = FALSE, se = FALSE)), NA_integer_)
  expect_error(fitted(fit, type = "response"), class = "quovela_error", regexp = "got `type`")
})

test_that("fitted() of a mixed 2PL/3PL fit with groups and frequencies is n_g P(pattern | group)", {
  # Five items of the mixed fixture, as patterns with their frequencies in
  # each of two groups; one row with a missing answer in the second case.
  x <- three_pl_data(1200, seed = 3)[, c(1, 2, 3, 5, 6)]
  g <- rep(c("A", "B"), each = 600)
  key <- paste(g, apply(x, 1, paste, collapse = ""))
  first <- !duplicated(key)
  tab <- x[first, ]
  grp <- g[first]
  freq <- as.vector(table(key)[key[first]])
  rownames(tab) <- paste0("p", seq_len(nrow(tab)))
  holed <- tab
  holed[3, 2] <- NA
  cases <- list(complete = list(data = tab, df = 2L * 31L - (5L + 5L + 3L + 2L)),
                missing = list(data = holed, df = NA_integer_))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- fit_irt(case$data, itemtype = c("2PL", "3PL", "3PL", "3PL", "2PL"), freq = freq,
                   group = grp, se = FALSE, verbose = FALSE)
    n_g <- tapply(freq, grp, sum)
    want <- numeric(nrow(tab))
    for (k in 1:2) {
      rows <- grp == names(n_g)[k]
      want[rows] <- n_g[k] * pattern_probs(fit, case$data[rows, , drop = FALSE],
                                           weights = fit$latent_weights[k, ])
    }
    expect_equal(fitted(fit), stats::setNames(want, rownames(tab)), tolerance = 1e-10, label = name)
    expect_identical(df.residual(fit), case$df, label = name)
  }
})
