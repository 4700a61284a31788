# Person fit.

test_that("lz standardises each row's log-likelihood at its EAP estimate", {
  fit <- lsat6_fit()
  pf <- person_fit(fit)
  expect_identical(nrow(pf), 32L)
  expect_equal(pf$theta, predict(fit)$theta)
  cf <- coef(fit)
  for (r in c(1, 12, 32)) {
    x <- unlist(lsat6[r, 1:5])
    p <- plogis(cf[, "a"] * pf$theta[r] - cf[, "nu"])
    l0 <- sum(x * log(p) + (1 - x) * log(1 - p))
    e <- sum(p * log(p) + (1 - p) * log(1 - p))
    v <- sum(p * (1 - p) * log(p / (1 - p))^2)
    expect_equal(pf$l0[r], l0, tolerance = 1e-12)
    expect_equal(pf$lz[r], (l0 - e) / sqrt(v), tolerance = 1e-12)
  }
  # Rows in the data's order, missing answers left out, empty rows NA.
  x <- sim_data(300)
  x[5, 2:6] <- NA
  x[7, ] <- NA
  fit2 <- suppressMessages(fit_2pl(x, se = FALSE, verbose = FALSE))
  pf2 <- person_fit(fit2)
  expect_identical(nrow(pf2), 300L)
  expect_true(is.na(pf2$lz[7]))
  p5 <- plogis(coef(fit2)[1, "a"] * pf2$theta[5] - coef(fit2)[1, "nu"])
  expect_equal(pf2$l0[5], if (x[5, 1] == 1) log(p5) else log(1 - p5), tolerance = 1e-12)
  # lz alone, without the WLE of lz*.
  expect_identical(person_fit(fit2, lz_star = FALSE), pf2[setdiff(names(pf2), "lz_star")])
  expect_error(person_fit(fit2, lz_star = NA), "`lz_star` must be TRUE or FALSE", class = "quovela_error")
})

test_that("lz* is Snijders's correction at each row's weighted likelihood estimate", {
  fit <- lsat6_fit()
  pf <- person_fit(fit)
  wle <- predict(fit, method = "WLE")$theta
  cf <- coef(fit)
  a <- cf[, "a"]
  for (r in c(1, 12, 20, 32)) {
    x <- unlist(lsat6[r, 1:5])
    t <- wle[r]
    p <- plogis(a * t - cf[, "nu"])
    w <- a * t - cf[, "nu"]
    d_p <- a * p * (1 - p)
    # Warm's estimator solves sum a (x - P) + J / (2 I) = 0.
    r_0 <- sum(a^3 * p * (1 - p) * (1 - 2 * p)) / (2 * sum(a^2 * p * (1 - p)))
    c_n <- sum(d_p * w) / sum(d_p * a)
    want <- (sum((x - p) * w) + c_n * r_0) / sqrt(sum((w - c_n * a)^2 * p * (1 - p)))
    expect_equal(pf$lz_star[r], want, tolerance = 1e-8)
  }
  # One item answered leaves the correction no variance: no value, where
  # the arithmetic would give rounding divided by rounding.
  x <- as.matrix(lsat6[rep(seq_len(nrow(lsat6)), lsat6$freq), 1:5])
  x[1:3, -2] <- NA
  pf <- person_fit(fit_2pl(x, verbose = FALSE))
  expect_true(all(is.na(pf$lz_star[1:3])))
  expect_true(all(is.finite(pf$lz[1:3])))
  expect_true(all(is.finite(pf$lz_star[-(1:3)])))
})

test_that("lz of a mixed test is mirt's Zh, and lz* Snijders's with the 3PL's own terms", {
  fit <- known_mixed_fit()
  pf <- person_fit(fit)
  # mirt 1.48, personfit(mod, quadpts = 61, theta_lim = c(-6, 6))$Zh of the
  # model held at the truth, its first five persons.
  expect_equal(pf$lz[1:5], c(0.6879003925, 0.6668173893, 0.1129697908, 1.1107364624, 0.8189897296),
               tolerance = 1e-7)
  # lz* at each person's WLE from P and its derivatives in theta by central
  # differences: w the log-odds, r = dw / dtheta, r0 = J / (2 I).
  cf <- coef(fit)
  p_at <- function(t) cf[, "c"] + (1 - cf[, "c"]) * plogis(cf[, "a"] * t - cf[, "nu"])
  x <- three_pl_data(800, seed = 7)
  wle <- predict(fit, method = "WLE")$theta
  h <- 1e-4
  for (n in c(1, 2, 4, 7, 11)) {
    th <- wle[n]
    p <- p_at(th)
    w <- qlogis(p)
    r <- (qlogis(p_at(th + h)) - qlogis(p_at(th - h))) / (2 * h)
    d1 <- (p_at(th + h) - p_at(th - h)) / (2 * h)
    d2 <- (p_at(th + h) - 2 * p + p_at(th - h)) / h^2
    r0 <- sum(d1 * d2 / (p * (1 - p))) / (2 * sum(d1^2 / (p * (1 - p))))
    cn <- sum(d1 * w) / sum(d1 * r)
    want <- (sum((x[n, ] - p) * w) + cn * r0) / sqrt(sum((w - cn * r)^2 * p * (1 - p)))
    expect_equal(pf$lz_star[n], want, tolerance = 1e-6, label = paste("person", n))
  }
})
