# Equating summed scores.

# Observed-score equating by its definition: each form's score distribution
# by enumerating every pattern of its items in a population with prior
# `weights` on the fit's nodes, then Kolen and Brennan's equipercentile
# (continuized) equivalents, whose ends may go below 0 or above the form's
# items by up to 1/2.
expect_equipercentile <- function(eq, fit, x_items, y_items, weights) {
  all_items <- rownames(coef(fit))
  dist <- function(items) {
    patterns <- all_patterns(length(items))
    full <- matrix(NA, nrow(patterns), length(all_items), dimnames = list(NULL, all_items))
    full[, items] <- patterns
    as.vector(tapply(pattern_probs(fit, full, weights = weights), rowSums(patterns), sum))
  }
  px <- dist(x_items)
  py <- dist(y_items)
  rank <- cumsum(px) - px / 2
  cum <- c(0, cumsum(py))
  want <- vapply(seq_along(px), function(k) {
    s <- findInterval(rank[k], cum)
    (s - 1.5) + (rank[k] - cum[s]) / py[s]
  }, numeric(1))
  expect_equal(eq$equivalent, want, tolerance = 1e-10)
}


test_that("equating a form with itself is the identity", {
  fit <- lsat6_fit()
  for (method in c("true", "observed")) {
    eq <- equate_scores(fit, method = method)
    expect_equal(eq$equivalent, 0:5, tolerance = 1e-8, label = method)
  }
  expect_equal(equate_scores(fit)$se[2:5], rep(0, 4), tolerance = 1e-8)
})

test_that("true-score equating maps through the ability of each score, with delta-method SEs", {
  fit <- lsat6_fit()
  x_items <- paste0("item", 1:3)
  y_items <- paste0("item", 3:5)
  eq <- equate_scores(fit, items_x = x_items, items_y = y_items)
  cf <- coef(fit)
  true_score <- function(items, t, cf) sum(plogis(cf[items, "a"] * t - cf[items, "nu"]))
  for (k in 2:3) {
    expect_equal(true_score(x_items, eq$theta[k], cf), eq$score[k], tolerance = 1e-8)
    expect_equal(true_score(y_items, eq$theta[k], cf), eq$equivalent[k], tolerance = 1e-8)
  }
  # The delta method against differences of the equating in the parameters.
  equivalent <- function(p) {
    cf2 <- cbind(a = p[1:5], nu = p[6:10])
    rownames(cf2) <- rownames(cf)
    t <- stats::uniroot(function(t) true_score(x_items, t, cf2) - 2, c(-10, 10), tol = 1e-13)$root
    true_score(y_items, t, cf2)
  }
  p0 <- as.vector(cf)
  grad <- vapply(1:10, function(i) {
    h <- 1e-6
    (equivalent(replace(p0, i, p0[i] + h)) - equivalent(replace(p0, i, p0[i] - h))) / (2 * h)
  }, numeric(1))
  expect_equal(eq$se[3], sqrt(sum(grad * (vcov(fit) %*% grad))), tolerance = 1e-5)
})

test_that("observed-score equating is equipercentile on the model's score distributions", {
  fit <- lsat6_fit()
  x_items <- paste0("item", 1:3)
  y_items <- paste0("item", 3:5)
  eq <- equate_scores(fit, items_x = x_items, items_y = y_items, method = "observed")
  expect_equipercentile(eq, fit, x_items, y_items, fit$model$quad$weights)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(eq))
})

test_that("equating through a link carries the link's error, as a numerical delta method does", {
  a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9, 1.1, 1.3)
  nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3, 0.1, -0.4)
  # Form X: items 1-6, Y: items 3-8; items 3-6 shared.
  fx <- fit_2pl(simulate_2pl(1500, a[1:6], nu[1:6], mean = 0.4, var = 1.3, seed = 1),
                verbose = FALSE)
  fy <- fit_2pl(simulate_2pl(1500, a[3:8], nu[3:8], seed = 2), verbose = FALSE)
  # The whole chain from both fits' estimates: link, rescale, equate.
  set_par <- function(fit, p) {
    new <- unpack_par(fit$model$layout, p)
    for (k in c("a", "nu")) fit$par[[k]] <- stats::setNames(new[[k]], names(fit$par[[k]]))
    fit$coefficients <- do.call(cbind, fit$par[c("a", "nu")])
    fit
  }
  chain <- function(px, py) {
    x <- set_par(fx, px)
    y <- set_par(fy, py)
    equate_scores(rescale_fit(x, link_fits(x, y)), y)$equivalent
  }
  p_x <- pack_par(fx$model$layout, fx$par)
  p_y <- pack_par(fy$model$layout, fy$par)
  jac <- function(f, p) {
    vapply(seq_along(p), function(i) {
      h <- 1e-5 * max(1, abs(p[i]))
      (f(replace(p, i, p[i] + h)) - f(replace(p, i, p[i] - h))) / (2 * h)
    }, numeric(7))
  }
  gx <- jac(function(p) chain(p, p_y), p_x)
  gy <- jac(function(p) chain(p_x, p), p_y)
  numerical <- sqrt(rowSums((gx %*% vcov(fx)) * gx) + rowSums((gy %*% vcov(fy)) * gy))
  eq <- equate_scores(rescale_fit(fx, link_fits(fx, fy)), fy)
  expect_equal(eq$se[2:6], numerical[2:6], tolerance = 1e-4)
  # With the constants taken as known the equivalents are the same, their
  # SEs not (the link's error can add to them or, correlated with the
  # shared items' own, take away).
  link <- link_fits(fx, fy)
  known <- equate_scores(rescale_fit(fx, A = link$A, B = link$B), fy)
  expect_equal(known$equivalent, eq$equivalent)
  expect_gt(max(abs(known$se[2:6] / eq$se[2:6] - 1)), 0.01)
  # With the constants known, both fits' estimates still enter.
  fixed_chain <- function(px, py) {
    equate_scores(rescale_fit(set_par(fx, px), A = link$A, B = link$B), set_par(fy, py))$equivalent
  }
  gx <- jac(function(p) fixed_chain(p, p_y), p_x)
  gy <- jac(function(p) fixed_chain(p_x, p), p_y)
  numerical <- sqrt(rowSums((gx %*% vcov(fx)) * gx) + rowSums((gy %*% vcov(fy)) * gy))
  expect_equal(known$se[2:6], numerical[2:6], tolerance = 1e-4)
})

test_that("observed-score equating in another group's population uses its distribution", {
  d <- group_data(c(A = 800, B = 800))
  fit <- fit_2pl(d$x, group = d$group, verbose = FALSE)
  x_items <- paste0("item", 1:3)
  y_items <- paste0("item", 4:6)
  nodes <- fit$model$quad$nodes
  for (g in c("A", "B")) {
    row <- fit$groups[fit$groups$group == g, ]
    w <- stats::dnorm(nodes, row$mean, sqrt(row$var))
    eq <- equate_scores(fit, items_x = x_items, items_y = y_items, method = "observed", group = g)
    expect_equipercentile(eq, fit, x_items, y_items, w / sum(w))
  }
  expect_identical(equate_scores(fit, items_x = x_items, items_y = y_items, method = "observed", group = 2L),
                   equate_scores(fit, items_x = x_items, items_y = y_items, method = "observed", group = "B"))
})

test_that("equatings print as a conversion table, and bad arguments are refused", {
  fit <- lsat6_fit()
  eq <- equate_scores(fit, items_x = paste0("item", 1:3), items_y = paste0("item", 3:5))
  expect_snapshot(print(eq))
  expect_snapshot(print(equate_scores(fit, items_x = paste0("item", 1:3), method = "observed"), digits = 2))
  cases <- list(
    list(args = list(x = coef(fit)), msg = "`x` must be a fit"),
    list(args = list(x = fit, method = "linear"), msg = "`method` must be \"true\" or \"observed\""),
    list(args = list(x = fit, items_x = c("item1", "item9")), msg = "`items_x` must name items of the fit"),
    list(args = list(x = fit, items_y = character()), msg = "`items_y` must name items of the fit"),
    list(args = list(x = fit, method = "observed", group = "B"), msg = "`group` must name one group of `x`")
  )
  for (case in cases) {
    expect_error(do.call(equate_scores, case$args), class = "quovela_error", regexp = case$msg)
  }
})

test_that("a part of an equating prints as the equating of its forms", {
  # head() of the table of 6 items said "form X (5 items)": the header
  # counted the rows shown.
  fit <- fit_2pl(sim_data(500), se = FALSE, verbose = FALSE)
  eq <- equate_scores(fit, items_y = paste0("item", 1:3))
  parts <- list(whole = eq, head = head(eq), first = eq[1:3, ], rows = eq[eq$score >= 2, ],
                one = eq[7, ])
  for (name in names(parts)) {
    header <- capture.output(print(parts[[name]]))[1]
    expect_identical(header, "IRT true-score equating of form X (6 items) to form Y", label = name)
  }
  expect_identical(eq[, "score"], 0:6)
})

# Six items, five of them 3PL, held at known values: form X all six, form
# Y items 1, 3, 5 and 6. X's lower asymptotes sum to 1.15, Y's to 0.8.
three_pl_bank <- data.frame(item = paste0("item", 1:6), a = c(1.0, 1.5, 0.8, 2.0, 1.2, 1.0),
                            nu = c(-1, 0, 0.5, 1, 0, 0.3), c = c(0.3, 0.2, 0.25, 0.15, 0.25, 0))

test_that("3PL forms equate through their true scores, below the asymptotes by a line", {
  fit <- fit_irt(three_pl_data(300), itemtype = c(rep("3PL", 5), "2PL"),
                 fixed_items = three_pl_bank, verbose = FALSE)
  x_items <- paste0("item", 1:6)
  y_items <- paste0("item", c(1, 3, 5, 6))
  eq <- equate_scores(fit, items_x = x_items, items_y = y_items)
  # equateIRT 2.5.2 at the same parameters: score(direc(modIRT(coef =
  # list(Y, X) as cbind(c, b, a), ltparam = FALSE, lparam = FALSE),
  # method = "mean-mean", D = 1), method = "TSE", D = 1), which has A = 1,
  # B = 0 and refuses X's scores 0 and 1 as not attainable.
  expect_equal(eq$equivalent[3:6], c(1.527938691, 2.186042957, 2.721518539, 3.250092333),
               tolerance = 1e-8)
  expect_equal(eq$theta[3:6], c(-1.3010806190, -0.2816127964, 0.4422261289, 1.2794616539),
               tolerance = 1e-8)
  # Score 1 is below X's 1.15: Kolen and Brennan's line through 0 and
  # (sum c_X, sum c_Y).
  expect_equal(eq$equivalent[1:2], c(0, 0.8 / 1.15))
  expect_equal(eq$theta[2], -Inf)
  expect_output(print(eq), "Scores up to 1.15, the sum of form X's lower asymptotes")
  # Observed scores: equateIRT's OSE over the fit's nodes and weights, and
  # the score distributions by enumeration.
  eo <- equate_scores(fit, items_x = x_items, items_y = y_items, method = "observed")
  expect_equal(eo$equivalent, c(-0.2444107160, 0.6413687135, 1.4120902336, 2.1029810437,
                                2.8161874471, 3.4496244215, 4.2097075014), tolerance = 1e-9)
  expect_equipercentile(eo, fit, x_items, y_items, fit$model$quad$weights)
})

test_that("3PL equivalents have the delta method's SEs, through c as well", {
  # Items 1 and 6 held with c = 0.3, so that X's asymptotes sum to more
  # than 1.
  bank <- transform(three_pl_bank, c = c(0.3, 0, 0, 0, 0, 0.3))[c(1, 6), ]
  fit <- fit_irt(three_pl_data(), itemtype = "3PL", fixed_items = bank, verbose = FALSE)
  x_items <- paste0("item", 1:6)
  y_items <- paste0("item", c(1, 3, 5))
  eq <- equate_scores(fit, items_x = x_items, items_y = y_items)
  layout <- fit$model$layout
  p0 <- pack_par(layout, fit$par)
  equivalents <- function(p) {
    f <- fit
    new <- unpack_par(layout, p)
    for (k in c("a", "nu", "c")) f$par[[k]] <- stats::setNames(new[[k]], names(f$par[[k]]))
    equate_scores(f, items_x = x_items, items_y = y_items)$equivalent
  }
  free <- which(diag(vcov(fit)) > 0)
  grad <- vapply(free, function(i) {
    h <- 1e-6
    (equivalents(replace(p0, i, p0[i] + h)) - equivalents(replace(p0, i, p0[i] - h))) / (2 * h)
  }, numeric(7))
  v <- vcov(fit)[free, free]
  numerical <- sqrt(rowSums((grad %*% v) * grad))
  # Score 1 lies below X's asymptotes (about 1.2), scores 2 to 5 above
  # them.
  expect_equal(eq$theta[2], -Inf)
  expect_equal(eq$se[2:6], numerical[2:6], tolerance = 1e-5)
})

test_that("equating 3PL forms through a link carries the link's error, c's included", {
  fx <- mixed_fit()
  fy <- fit_irt(three_pl_data(1500, seed = 2), itemtype = three_pl_types, verbose = FALSE)
  set_par <- function(fit, p) {
    new <- unpack_par(fit$model$layout, p)
    for (k in c("a", "nu", "c")) fit$par[[k]] <- stats::setNames(new[[k]], names(fit$par[[k]]))
    fit$coefficients <- do.call(cbind, fit$par[c("a", "nu", "c")])
    fit
  }
  chain <- function(px, py) {
    x <- set_par(fx, px)
    y <- set_par(fy, py)
    equate_scores(rescale_fit(x, link_fits(x, y)), y, items_y = paste0("item", 2:6))$equivalent
  }
  p_x <- pack_par(fx$model$layout, fx$par)
  p_y <- pack_par(fy$model$layout, fy$par)
  # The 2PL items' c (0, no variance) stays.
  jac <- function(f, p, free) {
    out <- matrix(0, 7, length(p))
    out[, free] <- vapply(free, function(i) {
      h <- 1e-5 * max(1, abs(p[i]))
      (f(replace(p, i, p[i] + h)) - f(replace(p, i, p[i] - h))) / (2 * h)
    }, numeric(7))
    out
  }
  gx <- jac(function(p) chain(p, p_y), p_x, which(diag(vcov(fx)) > 0))
  gy <- jac(function(p) chain(p_x, p), p_y, which(diag(vcov(fy)) > 0))
  numerical <- sqrt(rowSums((gx %*% vcov(fx)) * gx) + rowSums((gy %*% vcov(fy)) * gy))
  eq <- equate_scores(rescale_fit(fx, link_fits(fx, fy)), fy, items_y = paste0("item", 2:6))
  expect_equal(eq$se[2:6], numerical[2:6], tolerance = 1e-4)
})
