# Likelihood-ratio tests between fits.

test_that("anova compares nested fits by their likelihood ratio", {
  fit <- lsat6_fit()
  rasch <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(0.755, 5), se = FALSE,
                   verbose = FALSE)
  tab <- anova(rasch, fit)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("rasch", "fit"))
  expect_equal(tab$Chisq[2], 2 * (fit$loglik - rasch$loglik))
  expect_equal(tab[["Chi Df"]][2], 5)
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(tab$Chisq[2], 5, lower.tail = FALSE))
  # Order of the arguments does not matter.
  expect_equal(anova(fit, rasch)$Chisq[2], tab$Chisq[2])
  other <- fit_2pl(sim_data(300), se = FALSE, verbose = FALSE)
  expect_error(anova(fit, other), "fit and other are fits to different items",
               class = "quovela_error")
  expect_error(anova(fit), "at least two fits", class = "quovela_error")
})

test_that("anova refuses fits that are not comparable and tests only nested pairs", {
  fit <- lsat6_fit()
  # Different data with the same items and number of persons.
  shuffled <- fit_2pl(lsat6[1:5], freq = rev(lsat6$freq), se = FALSE, verbose = FALSE)
  expect_identical(shuffled$n_persons, fit$n_persons)
  expect_error(anova(fit, shuffled), "fit and shuffled are fits to different data",
               class = "quovela_error")
  coarse <- fit_2pl(lsat6[1:5], freq = lsat6$freq, quad_points = 21, se = FALSE, verbose = FALSE)
  expect_error(anova(fit, coarse), "different quadrature nodes \\(`quad_points` 61 and 21\\)",
               class = "quovela_error")
  expect_error(anova(fit, lm(1 ~ 1)), "compares fits from `fit_2pl\\(\\)`; Model 2 is an object of class \"lm\"",
               class = "quovela_error")
  # The same data in another row order, as persons rather than patterns: comparable.
  persons <- expand_patterns(lsat6[1:5], lsat6$freq)[1000:1, ]
  rasch <- fit_2pl(persons, fixed_a = rep(0.755, 5), se = FALSE, verbose = FALSE)
  expect_equal(anova(rasch, fit)$Chisq[2], 2 * (fit$loglik - rasch$loglik))
  # Not nested: the larger model holds item2's slope where the smaller frees it.
  f2 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item1 = 2, item2 = 2), se = FALSE,
                verbose = FALSE)
  f1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(item1 = 1), se = FALSE,
                verbose = FALSE)
  tab <- anova(f2, f1)
  expect_true(all(is.na(tab[["Pr(>Chisq)"]])))
  expect_match(attr(tab, "heading")[2], "No test of f1: the model before it is not nested in it")
  # Three nested fits are tested in sequence.
  f1b <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = c(1, 1, 1, NA, NA), se = FALSE,
                 verbose = FALSE)
  rasch1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE,
                    verbose = FALSE)
  tab3 <- anova(fit, f1b, rasch1)
  expect_identical(rownames(tab3), c("rasch1", "f1b", "fit"))
  expect_equal(tab3[["Chi Df"]], c(NA, 2, 3))
})

test_that("anova labels rows by the names the fits were passed under", {
  fit <- lsat6_fit()
  rasch <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE, verbose = FALSE)
  expect_identical(rownames(do.call(anova, list(rasch, fit))), c("Model 1", "Model 2"))
  expect_identical(rownames(anova(one = rasch, fit)), c("one", "fit"))
  expect_identical(rownames(anova(fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5),
                                          se = FALSE, verbose = FALSE), fit)),
                   c("Model 1", "fit"))
})

test_that("anova tests a pair only where its slope sets and ability model nest", {
  fit_with <- function(...) fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE, verbose = FALSE, ...)
  two_pl <- fit_with()
  one_pl <- fit_with(equal_slopes = TRUE)
  two_sets <- fit_with(equal_slopes = list(c("item1", "item2"), c("item3", "item4", "item5")))
  ones <- fit_with(fixed_a = rep(1, 5))
  unequal <- fit_with(fixed_a = c(1, 2, 1, 1, 1))
  histogram <- fit_with(latent = "histogram")
  cases <- list(
    list(small = one_pl, large = two_pl, nested = TRUE),
    list(small = one_pl, large = two_sets, nested = TRUE),
    list(small = two_sets, large = two_pl, nested = TRUE),
    # Every slope held at one value is a point of a common slope.
    list(small = ones, large = one_pl, nested = TRUE),
    # Slopes held at two values are not.
    list(small = unequal, large = one_pl, nested = FALSE),
    # A normal ability is not a histogram's special case here.
    list(small = two_pl, large = histogram, nested = FALSE)
  )
  for (case in cases) {
    tab <- anova(case$small, case$large)
    label <- paste(attr(logLik(case$small), "df"), "in", attr(logLik(case$large), "df"))
    expect_identical(!is.na(tab[["Chi Df"]][2]), case$nested, label = label)
    if (case$nested) {
      expect_equal(tab$Chisq[2], max(0, 2 * (case$large$loglik - case$small$loglik)), label = label)
    }
  }
})

test_that("anova of weighted fits adjusts each test by Rao and Scott from the larger fit's sandwich", {
  case <- weighted_case()
  d <- group_data(sizes = c(A = 400, B = 400), dif = 0.8)
  withr::local_seed(4)
  w_g <- stats::rexp(800)
  fit_w <- function(...) fit_2pl(case$x, weights = case$w, verbose = FALSE, tol = 1e-9, ...)
  fit_g <- function(...) fit_2pl(d$x, group = d$group, weights = w_g, verbose = FALSE, tol = 1e-9, ...)
  # Each constraint as contrasts C of the larger fit's parameters (by their
  # names in vcov()); the eigenvalues are those of (C H^-1 C')^-1 C V C',
  # V the sandwich and H^-1 the covariance of the weights as frequencies.
  contrast <- function(labels, rows) {
    t(vapply(rows, function(r) replace(numeric(length(labels)), match(names(r), labels), r),
             numeric(length(labels))))
  }
  cases <- list(
    held = list(small = fit_w(fixed_a = c(item1 = 1, item2 = 1)), big = fit_w(),
                freq = fit_2pl(case$x, freq = case$w * 600 / sum(case$w), verbose = FALSE, tol = 1e-9),
                rows = list(c(`item1:a` = 1), c(`item2:a` = 1))),
    equal = list(small = fit_w(equal_slopes = c("item1", "item2", "item3")), big = fit_w(),
                 freq = fit_2pl(case$x, freq = case$w * 600 / sum(case$w), verbose = FALSE, tol = 1e-9),
                 rows = list(c(`item1:a` = 1, `item2:a` = -1), c(`item2:a` = 1, `item3:a` = -1))),
    freed = list(small = fit_g(), big = fit_g(free_items = "item4"),
                 freq = fit_2pl(d$x, group = d$group, freq = w_g * 800 / sum(w_g), free_items = "item4",
                                verbose = FALSE, tol = 1e-9),
                 rows = list(c(`item4[A]:a` = 1, `item4[B]:a` = -1),
                             c(`item4[A]:nu` = 1, `item4[B]:nu` = -1)))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    cm <- contrast(rownames(vcov(k$big)), k$rows)
    lambda <- Re(eigen(solve(cm %*% vcov(k$freq) %*% t(cm), cm %*% vcov(k$big) %*% t(cm)),
                       only.values = TRUE)$values)
    x2 <- 2 * (k$big$loglik - k$small$loglik)
    tab <- anova(k$small, k$big)
    expect_equal(tab$Chisq[2], x2 * sum(lambda) / sum(lambda^2), tolerance = 1e-6, label = name)
    expect_equal(tab[["Chi Df"]][2], sum(lambda)^2 / sum(lambda^2), tolerance = 1e-6, label = name)
    expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(tab$Chisq[2], tab[["Chi Df"]][2], lower.tail = FALSE))
  }
  expect_match(attr(tab, "heading"), "Rao and Scott's second-order adjustment", all = FALSE)
  z <- data.frame(z = withr::with_seed(5, stats::rnorm(600)))
  reg <- function(...) fit_w(regression = ~ z, person_data = z, se = FALSE, ...)
  expect_error(anova(reg(equal_slopes = TRUE), reg()), "latent regression .* not available",
               class = "quovela_error_weights")
})

test_that("Rao and Scott's adjustment is NA, with a warning, where its eigenvalues are not positive", {
  ok <- rao_scott_test(6, c(2, 3))
  expect_equal(unlist(ok), c(x2 = 4, df = 4 / 3, p_value = pchisq(4, 4 / 3, lower.tail = FALSE)))
  for (traces in list(c(-1, 2), c(0, 0), c(NaN, 1), c(1, Inf))) {
    expect_warning(bad <- rao_scott_test(6, traces), class = "quovela_warning_design",
                   regexp = "not positive definite")
    expect_identical(unlist(bad), c(x2 = NA_real_, df = NA_real_, p_value = NA_real_))
  }
  # An information that is not positive definite can give one negative
  # eigenvalue among positive ones, whose sum and squares look like a
  # statistic's: eigenvalues 1, 1 and -1/4 here.
  none <- matrix(0, 3, 0)
  for (h in list(diag(c(1, 1, -4)), matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3))) {
    traces <- rao_scott_traces(h, diag(3), none)
    expect_warning(bad <- rao_scott_test(6, traces), class = "quovela_warning_design",
                   regexp = "not positive definite")
    expect_identical(bad$x2, NA_real_)
  }
  expect_equal(rao_scott_traces(diag(c(2, 4, 1)), diag(3), none), c(1.75, 1.3125))
})

test_that("anova of weighted 2PL and mixed fits adjusts the test in every item parameter", {
  d <- weighted_mixed_case()
  fit_w <- function(types) fit_irt(d$x, itemtype = types, weights = d$w, verbose = FALSE, tol = 1e-8,
                                   se = FALSE)
  two <- fit_w("2PL")
  mixed <- fit_w(d$types)
  tab <- anova(two, mixed)
  # The larger fit's scores and information written out at its estimates,
  # its prior on c included.
  lambda <- numeric_rao_scott(mixed$model, mixed$par, d$x, rep("all", nrow(d$x)), d$w_fit,
                              par_labels(two$model$layout)[two$model$free$index > 0])
  expect_equal(tab[["Chi Df"]][2], sum(lambda)^2 / sum(lambda^2), tolerance = 1e-4)
  expect_equal(tab$Chisq[2], 2 * (mixed$loglik - two$loglik) * sum(lambda) / sum(lambda^2),
               tolerance = 1e-4)
  expect_match(attr(tab, "heading"), "Rao and Scott's second-order adjustment", all = FALSE)
})

test_that("a 2PL fit is nested in a 3PL or mixed fit of the same data, c's freed its df", {
  x <- three_pl_data()
  two <- fit_irt(x, itemtype = "2PL", verbose = FALSE, se = FALSE, tol = 1e-8)
  mixed <- mixed_fit()
  tab <- anova(two, mixed)
  expect_identical(tab$df, c(12L, 16L))
  expect_identical(tab$`Chi Df`[2], 4L)
  expect_equal(tab$Chisq[2], max(0, 2 * (mixed$loglik - two$loglik)))
  expect_match(attr(tab, "heading")[1], "nested 2PL/3PL fits")
  expect_match(paste(attr(tab, "heading"), collapse = ""), "posterior mode")
  # A 3PL item whose c is held away from 0 is not a 2PL item: no test.
  held <- fit_irt(x, itemtype = three_pl_types, fixed_c = c(NA, 0.1, NA, NA, NA, NA), verbose = FALSE,
                  se = FALSE)
  tab <- anova(two, held)
  expect_true(is.na(tab$Chisq[2]))
  expect_match(paste(attr(tab, "heading"), collapse = ""), "not nested")
})
