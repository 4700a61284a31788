# Marginal, empirical and WLE reliability.

test_that("reliability integrates information over the prior and compares EAP variances", {
  fit <- lsat6_fit()
  rel <- reliability(fit)
  expect_named(rel, c("marginal", "empirical", "WLE"))
  q <- fit$model$quad
  cf <- coef(fit)
  info <- vapply(q$nodes, function(t) {
    p <- plogis(cf[, "a"] * t - cf[, "nu"])
    sum(cf[, "a"]^2 * p * (1 - p))
  }, 1)
  expect_equal(rel[["marginal"]], sum(q$weights * info / (info + 1)), tolerance = 1e-6)
  # A ratio of variances: the same on any scale of the abilities.
  expect_equal(reliability(rescale_fit(fit, A = 2, B = 1)), rel, tolerance = 1e-10)
  sc <- predict(fit)
  f <- lsat6$freq / 1000
  v <- sum(f * (sc$theta - sum(f * sc$theta))^2)
  expect_equal(rel[["empirical"]], v / (v + sum(f * sc$se^2)))
  expect_true(all(rel[c("marginal", "empirical")] > 0 & rel[c("marginal", "empirical")] < 1))
  expect_error(reliability(coef(fit)), "`fit` must be a fit from", class = "quovela_error")
  # The ratio form: the variance against the mean error variance 1 / I.
  ratio <- reliability(fit, marginal = "ratio")
  expect_equal(ratio[["marginal"]], 1 / (1 + sum(q$weights / info)), tolerance = 1e-6)
  expect_identical(ratio[["empirical"]], rel[["empirical"]])
  # The Rasch model and one common slope are one model on two scales: the
  # same average, and the same ratio.
  one_pl <- fit_2pl(lsat6[1:5], freq = lsat6$freq, equal_slopes = TRUE, verbose = FALSE, tol = 1e-8)
  rasch <- fit_rasch(lsat6[1:5], freq = lsat6$freq, verbose = FALSE, tol = 1e-8)
  for (form in c("average", "ratio")) {
    expect_equal(reliability(rasch, marginal = form), reliability(one_pl, marginal = form),
                 tolerance = 1e-6)
  }
})

test_that("the WLE reliability is one less the mean squared error over the estimates' variance", {
  # WLErel(theta, error, w) of TAM 4.3-25 on these WLEs: -0.2804352 for
  # LSAT6's 1000 persons (the patterns expanded), 0.2657139 for the
  # weighted fit below (its persons with a WLE, `w` their weights).
  fit <- lsat6_fit()
  wle <- predict(fit, method = "WLE")
  th <- rep(wle$theta, lsat6$freq)
  se <- rep(wle$se, lsat6$freq)
  rel <- reliability(fit)[["WLE"]]
  expect_equal(rel, 1 - mean(se^2) / var(th), tolerance = 1e-12)
  expect_equal(rel, -0.2804352, tolerance = 1e-6)
  # Sampling weights: the unbiased weighted variance, the same at any scale
  # of the weights; persons without an informative answer have no WLE.
  x <- simulate_2pl(400, a = c(1, 1.5, 0.8, 1.2, 1, 2), nu = c(-1, 0, 0.5, 1, 0, -0.3), seed = 4)
  set.seed(2)
  x[sample(length(x), 300)] <- NA
  w <- runif(400, 0.5, 3)
  fw <- fit_2pl(x, weights = w, verbose = FALSE, se = FALSE)
  p <- predict(fw, method = "WLE")
  ok <- !is.na(p$theta)
  m <- sum(w[ok] * p$theta[ok]) / sum(w[ok])
  v <- sum(w[ok] * (p$theta[ok] - m)^2) * sum(w[ok]) / (sum(w[ok])^2 - sum(w[ok]^2))
  expect_equal(reliability(fw)[["WLE"]], 1 - sum(w[ok] * p$se[ok]^2) / sum(w[ok]) / v,
               tolerance = 1e-10)
  expect_equal(reliability(fw)[["WLE"]], 0.2657139, tolerance = 1e-6)
  expect_equal(reliability(fit_2pl(x, weights = w * 1000, verbose = FALSE, se = FALSE))[["WLE"]],
               reliability(fw)[["WLE"]], tolerance = 1e-8)
  # Groups: each group's own persons.
  g <- rep(c("A", "B"), 200)
  fg <- fit_2pl(x, group = g, verbose = FALSE, se = FALSE)
  pg <- predict(fg, method = "WLE")
  by_def <- vapply(c("A", "B"), function(k) {
    s <- g == k & !is.na(pg$theta)
    1 - mean(pg$se[s]^2) / var(pg$theta[s])
  }, 1)
  expect_equal(reliability(fg)[, "WLE"], by_def, tolerance = 1e-10)
})

test_that("reliability of 3PL and mixed fits integrates their information; mirt's marginal_rxx", {
  # mirt 1.48, marginal_rxx(mod) of the same model at the same parameters:
  # 0.5293570504 held at the truth, 0.5522221466 at mixed_fit()'s estimates.
  cases <- list(known = list(fit = known_mixed_fit(), mirt = 0.5293570504),
                estimated = list(fit = mixed_fit(), mirt = 0.5522221466))
  for (case in names(cases)) {
    fit <- cases[[case]]$fit
    rel <- reliability(fit)
    expect_equal(rel[["marginal"]], cases[[case]]$mirt, tolerance = 1e-7, label = case)
  }
  # The information is sum_j P'_j^2 / (P_j Q_j), P' by central differences.
  fit <- known_mixed_fit()
  cf <- coef(fit)
  nodes <- fit$model$quad$nodes
  p <- function(t) sapply(1:6, function(j) cf[j, "c"] + (1 - cf[j, "c"]) * plogis(cf[j, "a"] * t - cf[j, "nu"]))
  d <- (p(nodes + 1e-5) - p(nodes - 1e-5)) / 2e-5
  info <- rowSums(d^2 / (p(nodes) * (1 - p(nodes))))
  w <- fit$latent_weights[1, ]
  expect_equal(reliability(fit, marginal = "ratio")[["marginal"]], 1 / (1 + sum(w / info)),
               tolerance = 1e-6)
  # The WLE reliability from predict()'s WLEs and their standard errors.
  sc <- predict(fit, method = "WLE")
  ok <- !is.na(sc$theta)
  expect_equal(reliability(fit)[["WLE"]], 1 - mean(sc$se[ok]^2) / var(sc$theta[ok]), tolerance = 1e-8)
})
