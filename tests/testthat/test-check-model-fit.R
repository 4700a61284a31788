# M2, RMSEA and SRMSR.

# M2 from its textbook form, with the inverse of the covariance matrix.
direct_m2 <- function(fit) {
  pat <- all_patterns(nrow(coef(fit)))
  probs <- pattern_probs(fit, pat)
  ind <- margin_indicators(pat)
  xi_inv <- solve(t(ind) %*% (diag(probs) - tcrossprod(probs)) %*% ind)
  parts <- m2_parts(fit)
  d <- to_free(parts$jacobian, fit$model$free$index, 2)
  e <- parts$observed$pi - as.vector(t(ind) %*% probs)
  c2 <- xi_inv - xi_inv %*% d %*% solve(t(d) %*% xi_inv %*% d) %*% t(d) %*% xi_inv
  parts$observed$n * drop(t(e) %*% c2 %*% e)
}

test_that("M2 equals its definition, with degrees of freedom for the free parameters", {
  for (fit in list(small_fit(5), small_fit(5, fixed_a = c(item2 = 1)), lsat6_fit())) {
    mf <- model_fit(fit)
    expect_s3_class(mf, "quovela_model_fit")
    expect_equal(mf$M2, direct_m2(fit), tolerance = 1e-8)
    expect_identical(mf$df, 15L - mf$n_free)
    expect_identical(mf$n_free, attr(logLik(fit), "df"))
    expect_equal(mf$p_value, pchisq(mf$M2, mf$df, lower.tail = FALSE))
  }
  mf <- model_fit(lsat6_fit())
  expect_identical(mf$N, 1000)
  expect_snapshot(print(mf))
})

test_that("lsat6's M2, RMSEA and SRMSR are the published values", {
  # mirt 1.48, M2(mirt(LSAT6, 1)): M2 = 4.738, df = 5, p = 0.449,
  # RMSEA = 0 with RMSEA_95 = 0.043, SRMSR = 0.021, each to the digits shown.
  mf <- model_fit(lsat6_fit())
  expect_equal(mf$M2, 4.738, tolerance = 5e-4 / 4.738)
  expect_identical(mf$df, 5L)
  expect_equal(mf$p_value, 0.449, tolerance = 5e-4 / 0.449)
  expect_identical(mf$RMSEA, 0)
  expect_equal(mf$RMSEA_90[2], 0.043, tolerance = 5e-4 / 0.043)
  expect_equal(mf$SRMSR, 0.021, tolerance = 5e-4 / 0.021)
})

test_that("RMSEA and its interval follow the noncentral chi-square", {
  # A misfitting model: every slope held at 0.3.
  x <- simulate_2pl(2000, seq(0.7, 1.8, length.out = 5), seq(-1, 1, length.out = 5), seed = 31)
  attr(x, "theta") <- NULL
  fit <- fit_2pl(x, fixed_a = rep(0.3, 5), tol = 1e-8, verbose = FALSE)
  mf <- model_fit(fit)
  expect_gt(mf$RMSEA, 0)
  expect_equal(mf$RMSEA, sqrt((mf$M2 - mf$df) / (mf$df * (mf$N - 1))))
  ncp <- mf$RMSEA_90^2 * mf$df * (mf$N - 1)
  expect_equal(pchisq(mf$M2, mf$df, ncp = ncp), c(0.95, 0.05), tolerance = 1e-6)
  expect_lt(mf$RMSEA_90[1], mf$RMSEA)
  expect_gt(mf$RMSEA_90[2], mf$RMSEA)
  # SRMSR: the root mean square, over the pairs, of the observed
  # correlation (of the data) less the model's, this from every pattern's
  # probability.
  pat <- all_patterns(5)
  probs <- pattern_probs(fit, pat)
  p1 <- colSums(pat * probs)
  p2 <- crossprod(pat * probs, pat)
  model_cor <- (p2 - tcrossprod(p1)) / sqrt(tcrossprod(p1 * (1 - p1)))
  r <- stats::cor(x) - model_cor
  expect_equal(mf$SRMSR, sqrt(mean(r[upper.tri(r)]^2)), tolerance = 1e-10)
})

test_that("M2 and S-X2 hold their level in data from the fitted model", {
  truth <- list(a = c(0.8, 1.2, 1.5, 1, 2), nu = c(-1, -0.3, 0, 0.5, 1))
  p <- vapply(1:40, function(r) {
    x <- simulate_2pl(500, truth$a, truth$nu, seed = 1000 + r)
    fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
    c(model_fit(fit)$p_value, item_fit(fit, "S_X2")$p_value)
  }, numeric(6))
  # At 5%: 2 rejections of M2 expected in 40, 10 of S-X2 in 200.
  expect_lte(sum(p[1, ] < 0.05), 6)
  expect_lte(sum(p[-1, ] < 0.05, na.rm = TRUE), 22)
  expect_gt(mean(p[1, ]), 0.3)
})

test_that("M2 and S-X2 of weighted fits hold their level under the design", {
  # Weights over strata of ability and clusters of 20 (bench/weights-tests.R
  # at larger size): taken as frequencies M2 rejected 41% of true models.
  truth <- list(a = c(0.8, 1.2, 1.5, 1, 2), nu = c(-1, -0.3, 0, 0.5, 1))
  res <- vapply(1:30, function(r) {
    withr::local_seed(2000 + r)
    theta <- stats::rnorm(1000)
    p <- stats::plogis(outer(theta, truth$a) - rep(truth$nu, each = 1000))
    x <- matrix(as.integer(stats::runif(length(p)) < p), 1000)
    stratum <- cut(theta + stats::rnorm(1000, 0, 0.5), c(-Inf, -1, 0, 1, Inf), labels = FALSE)
    w <- c(6, 3, 1.5, 1)[stratum] * rep(stats::rlnorm(50, 0, 0.5), each = 20)[sample(1000)]
    fit <- fit_2pl(x, weights = w, se = FALSE, verbose = FALSE)
    m2 <- model_fit(fit)
    c(m2$p_value, m2$M2 / m2$df, item_fit(fit, "S_X2")$p_value)
  }, numeric(7))
  expect_lte(sum(res[1, ] < 0.05), 5)
  expect_gt(mean(res[2, ]), 0.7)
  expect_lt(mean(res[2, ]), 1.3)
  expect_lte(sum(res[-(1:2), ] < 0.05, na.rm = TRUE), 15)
})

test_that("M2 refuses fits it does not apply to", {
  withr::local_seed(7)
  x <- sim_data(300)
  x[1, 1] <- NA
  cases <- list(
    list(fit = fit_2pl(sim_data(300)[, 1:3], se = FALSE, verbose = FALSE),
         msg = "M2 has no degrees of freedom: 3 items give 6 margins for 6 free parameters. `fit` needs at least 4 items"),
    list(fit = lm(1 ~ 1), msg = "`fit` must be a fit from `fit_2pl\\(\\)`; got an object of class \"lm\""),
    list(fit = within(unclass(lsat6_fit()), model <- NULL) |> structure(class = "quovela_2pl"),
         msg = "`fit` keeps no model and response data")
  )
  for (case in cases) {
    expect_error(model_fit(case$fit), case$msg, class = "quovela_error")
  }
  fit <- lsat6_fit()
  pd <- data.frame(z = stats::rnorm(1000))
  persons <- expand_patterns(lsat6[1:5], lsat6$freq)
  reg <- fit_2pl(persons, regression = ~ z, person_data = pd, se = FALSE, verbose = FALSE)
  args <- list(
    list(args = list(reg), msg = "M2 of a fit with a latent regression is not available"),
    list(args = list(fit, rmsea_groups = "max"), msg = "`rmsea_groups` must be \"pooled\" or \"steiger\"; got \"max\""),
    list(args = list(fit, verbose = NA), msg = "`verbose` must be TRUE or FALSE"),
    list(args = list(fit, workers = 0), msg = "`workers`")
  )
  for (case in args) {
    expect_error(do.call(model_fit, case$args), case$msg, class = "quovela_error")
  }
})

test_that("M2 of data with missing answers is its definition over the margins answered", {
  withr::local_seed(6)
  x <- simulate_2pl(900, a = c(1, 1.4, 0.8, 1.2, 1.6), nu = c(-0.5, 0, 0.5, 1, 0), seed = 7)
  x[1:300, 1] <- NA
  x[301:600, 5] <- NA
  x[sample(900, 40), 3] <- NA
  fit <- fit_2pl(x, verbose = FALSE, tol = 1e-9)
  mf <- model_fit(fit)
  # By hand: each margin over the persons who answered its items; the
  # covariance per person from every pattern's probability; the persons who
  # answered the items of two margins, counted row by row.
  pat <- all_patterns(5)
  probs <- pattern_probs(fit, pat)
  ind <- margin_indicators(pat)
  xi1 <- t(ind) %*% (diag(probs) - tcrossprod(probs)) %*% ind
  items_of <- c(as.list(1:5), lapply(seq_len(nrow(item_pairs(5))), function(r) item_pairs(5)[r, ]))
  answered <- sapply(items_of, function(k) rowSums(is.na(x[, k, drop = FALSE])) == 0)
  correct <- sapply(items_of, function(k) apply(x[, k, drop = FALSE] == 1, 1, all))
  n_a <- colSums(answered)
  observed <- colSums(correct & answered, na.rm = TRUE) / n_a
  n_ab <- crossprod(answered)
  xi <- xi1 * n_ab / tcrossprod(n_a)
  parts <- m2_parts(fit)
  e <- observed - parts$model$pi
  d <- to_free(parts$jacobian, fit$model$free$index, 2)
  xi_inv <- solve(xi)
  c2 <- xi_inv - xi_inv %*% d %*% solve(t(d) %*% xi_inv %*% d) %*% t(d) %*% xi_inv
  expect_equal(mf$M2, drop(t(e) %*% c2 %*% e), tolerance = 1e-8)
  expect_identical(mf$df, 5L)
  expect_identical(mf$N, 900)
  # Pairs that no one answered together leave M2, with their margins.
  y <- x
  y[1:450, 1] <- NA
  y[451:900, 2] <- NA
  expect_identical(model_fit(fit_2pl(y, verbose = FALSE, se = FALSE))$df, 4L)
})

test_that("M2 under sampling weights is Rao and Scott's adjustment of its definition", {
  case <- weighted_case()
  for (name in c("x", "booklets")) {
    x <- case[[name]]
    n <- nrow(x)
    fit <- fit_2pl(x, weights = case$w, verbose = FALSE, tol = 1e-9)
    mf <- model_fit(fit)
    # By hand, person by person: the weights scaled to the persons, each
    # margin over those who answered its items, the design's covariance of
    # the margins from every person's share of them.
    w <- case$w * n / sum(case$w)
    parts <- m2_parts(fit)
    pairs <- parts$pairs
    o <- 1 * !is.na(x)
    x0 <- replace(x, is.na(x), 0)
    om <- cbind(o, o[, pairs[, 1]] * o[, pairs[, 2]])
    xm <- cbind(x0, x0[, pairs[, 1]] * x0[, pairs[, 2]])
    n_a <- colSums(om * w)
    p <- colSums(xm * w) / n_a
    share <- om * (xm - rep(p, each = n)) / rep(n_a, each = n)
    design <- crossprod(share * w)
    xi <- parts$xi * crossprod(om * w, om) / tcrossprod(n_a)
    d <- to_free(parts$jacobian, fit$model$free$index, 2)
    xi_inv <- solve(xi)
    c2 <- xi_inv - xi_inv %*% d %*% solve(t(d) %*% xi_inv %*% d) %*% t(d) %*% xi_inv
    e <- p - parts$model$pi
    lambda <- Re(eigen(c2 %*% design, only.values = TRUE)$values)
    expect_equal(mf$rao_scott$M2, drop(t(e) %*% c2 %*% e), tolerance = 1e-8, label = name)
    expect_equal(mf$M2, mf$rao_scott$M2 * sum(lambda) / sum(lambda^2), tolerance = 1e-8, label = name)
    expect_equal(mf$df, sum(lambda)^2 / sum(lambda^2), tolerance = 1e-8, label = name)
    expect_equal(mf$p_value, pchisq(mf$M2, mf$df, lower.tail = FALSE))
    expect_equal(mf$rao_scott$design_effect, sum(lambda) / 9, tolerance = 1e-8, label = name)
    # The unadjusted M2 is that of the weights as frequencies.
    as_freq <- model_fit(fit_2pl(x, freq = w, verbose = FALSE, tol = 1e-9))
    expect_equal(mf$rao_scott$M2, as_freq$M2, tolerance = 1e-6, label = name)
    expect_null(as_freq$rao_scott)
  }
  expect_output(print(mf), "Rao-Scott for the sampling weights: [0-9.]+ on 9 df")
})

test_that("M2 of a group fit stacks every group's margins under its own distribution", {
  d <- group_data(c(A = 700, B = 500), dif = 0.6)
  fit <- fit_2pl(d$x, group = d$group, free_items = "item4", verbose = FALSE, tol = 1e-9)
  mf <- model_fit(fit)
  n_items <- nrow(coef(fit))
  parts <- lapply(seq_along(fit$model$groups$levels), function(g) {
    items <- fit$model$data$group_items[[g]]
    rows <- d$group == fit$model$groups$levels[g]
    x <- d$x[rows, fit$model$groups$virtual$item[items]]
    # The group's items among the virtual ones: item4 is item4[A] or [B].
    pat <- all_patterns(length(items))
    full <- matrix(NA, nrow(pat), n_items)
    full[, items] <- pat
    probs <- pattern_probs(fit, full, weights = fit$latent_weights[g, ])
    ind <- margin_indicators(pat)
    xi <- t(ind) %*% (diag(probs) - tcrossprod(probs)) %*% ind / nrow(x)
    observed <- colMeans(margin_indicators(x))
    e <- observed - as.vector(t(ind) %*% probs)
    # The margins' Jacobian by differencing their model values.
    jac <- margin_jacobian_numeric(fit, g, items)
    list(e = e, xi = xi, jac = jac)
  })
  e <- unlist(lapply(parts, `[[`, "e"))
  xi <- block_diagonal(lapply(parts, `[[`, "xi"))
  jac <- do.call(rbind, lapply(parts, `[[`, "jac"))
  xi_inv <- solve(xi)
  c2 <- xi_inv - xi_inv %*% jac %*% solve(t(jac) %*% xi_inv %*% jac) %*% t(jac) %*% xi_inv
  expect_equal(mf$M2, drop(t(e) %*% c2 %*% e), tolerance = 1e-5)
  j <- lengths(fit$model$data$group_items)
  expect_identical(mf$df, as.integer(sum(j * (j + 1) / 2) - attr(logLik(fit), "df")))
  expect_identical(mf$groups, c("A", "B"))
  # RMSEA from the total N, or Steiger's for the average group.
  expect_equal(mf$RMSEA, sqrt(max(mf$M2 - mf$df, 0) / (mf$df * (1200 - 1))))
  steiger <- model_fit(fit, rmsea_groups = "steiger")
  expect_equal(steiger$RMSEA, sqrt(2) * mf$RMSEA)
  expect_equal(steiger$RMSEA_90, sqrt(2) * mf$RMSEA_90)
  expect_identical(steiger$M2, mf$M2)
})

test_that("M2 of a long test says when it factors the margins' covariance", {
  x <- simulate_2pl(400, seq(0.8, 1.6, length.out = 45), seq(-1, 1, length.out = 45), seed = 3)
  fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
  expect_output(m <- model_fit(fit, verbose = TRUE),
                "^M2: factoring the covariance matrix of 1,035 margins \\.\\.\\. done \\([0-9.]+ s\\)$")
  expect_silent(quiet <- model_fit(fit, verbose = FALSE))
  expect_identical(quiet, m)
})

test_that("M2 of a histogram fit takes the weights as known: its df are the Jacobian's", {
  x <- sim_data(1500, seed = 8)
  fit <- fit_2pl(x, latent = "histogram", verbose = FALSE, se = FALSE)
  mf <- model_fit(fit)
  jac <- to_free(m2_parts(fit)$jacobian, fit$model$free$index, 2)
  # Margins less the free parameters that move them in M2's Jacobian.
  expect_identical(mf$n_free, qr(jac)$rank)
  expect_identical(mf$df, 21L - 12L)
})

test_that("checks of booklets routed on the answers warn, those of random booklets do not", {
  a <- rep(c(1, 1.3, 0.8, 1.1), 3)
  nu <- c(0, -0.3, 0.3, 0.1, -1, -0.8, -1.2, -0.9, 1, 0.8, 1.2, 0.9)
  x <- simulate_2pl(3000, a, nu, seed = 12)
  first <- rowSums(x[, 1:4])
  routed <- x
  routed[first >= 2, 5:8] <- NA
  routed[first < 2, 9:12] <- NA
  random <- x
  withr::local_seed(3)
  hard <- sample(c(TRUE, FALSE), 3000, replace = TRUE)
  random[hard, 5:8] <- NA
  random[!hard, 9:12] <- NA
  checks <- list(M2 = function(f) model_fit(f), S_X2 = function(f) item_fit(f, "S_X2"),
                 LD = function(f) residuals(f, type = "LD"), scores = function(f) score_table(f))
  fit_routed <- fit_2pl(routed, verbose = FALSE, se = FALSE)
  fit_random <- fit_2pl(random, verbose = FALSE, se = FALSE)
  for (check in checks) {
    expect_warning(check(fit_routed), "booklets look routed on the answers",
                   class = "quovela_warning_routed")
    expect_no_warning(check(fit_random))
  }
  test <- routing_test(serial_backend(fit_routed$model$data))
  expect_identical(c(test$df1, test$n_common), c(1L, 4L))
})

test_that("M2 of 3PL and mixed fits: mirt's at fixed parameters, c's column in its Jacobian", {
  # mirt 1.48, M2(mod, quadpts = 61, theta_lim = c(-6, 6)) of the same
  # model with every parameter held at the truth: M2 = 20.79674 on 21 df,
  # SRMSR = 0.03622415.
  mf <- model_fit(known_mixed_fit())
  expect_equal(mf$M2, 20.79674, tolerance = 1e-6)
  expect_identical(mf$df, 21L)
  expect_equal(mf$SRMSR, 0.03622415, tolerance = 1e-6)
  # At estimates the margins lose the degrees of freedom of a, nu and the
  # 3PL items' c: the Jacobian is that of the margins by central
  # differences in every free parameter, c's included.
  fit <- mixed_fit()
  m <- m2_parts(fit)
  layout <- fit$model$layout
  free <- which(fit$model$free$index > 0)
  p0 <- pack_par(layout, fit$par)
  margins <- function(p) {
    f <- fit
    f$par <- unpack_par(layout, p)
    model_margins(items_node_prob(fit_item_par(f), f$model$quad$nodes), population_weights(fit),
                  m$pairs)$pi
  }
  h <- 1e-6
  num <- sapply(free, function(i) {
    e <- replace(numeric(length(p0)), i, h)
    (margins(p0 + e) - margins(p0 - e)) / (2 * h)
  })
  expect_equal(to_free(m$jacobian, fit$model$free$index, 2), num, tolerance = 1e-7, ignore_attr = TRUE)
  mf <- model_fit(fit)
  expect_identical(mf$n_free, 16L)
  expect_identical(mf$df, 5L)
  expect_equal(mf$M2, m2_statistic(m$observed$pi - m$model$pi, m$xi, num, m$observed$n),
               tolerance = 1e-7)
  # (mirt 1.48's M2 at these estimates is 3.996: its margins and their
  # covariance agree with these, as at fixed parameters above, but its
  # derivatives of a 3PL item's P, mirt:::dP(), are not the differences of
  # P, while this Jacobian is the margins' own by differences.)
  expect_equal(mf$M2, 3.924995, tolerance = 1e-6)
  expect_output(print(mf), "fit of the 2PL/3PL model")
})
