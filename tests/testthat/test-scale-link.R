# Linking two calibrations, and putting a fit on another scale.

# Form X (items 1-15) taken by a population 0.4 higher and 1.3 times as
# spread as form Y's (items 1-10 and 16-20): calibrated alone, X's scale
# is theta_Y = 1.3 theta_X + 0.4.
two_forms <- function(seed = 2) {
  withr::local_seed(seed)
  a <- stats::runif(20, 0.7, 1.8)
  nu <- stats::rnorm(20)
  names(a) <- names(nu) <- sprintf("i%02d", 1:20)
  x <- simulate_2pl(3000, a[1:15], nu[1:15], mean = 0.4, var = 1.3^2, seed = seed + 1)
  y <- simulate_2pl(3000, a[c(1:10, 16:20)], nu[c(1:10, 16:20)], seed = seed + 2)
  attr(x, "theta") <- attr(y, "theta") <- NULL
  list(fx = fit_2pl(x, verbose = FALSE), fy = fit_2pl(y, verbose = FALSE), a = a, nu = nu)
}

test_that("linking recovers a known transformation with its standard errors", {
  d <- two_forms()
  for (method in c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")) {
    link <- link_fits(d$fx, d$fy, method = method)
    expect_identical(link$items, sprintf("i%02d", 1:10))
    expect_lt(abs(link$A - 1.3) / link$se[["A"]], 2, label = method)
    expect_lt(abs(link$B - 0.4) / link$se[["B"]], 2, label = method)
  }
  # The curve criteria are minima: no nearby constants do better.
  link <- link_fits(d$fx, d$fy, method = "Haebara")
  expect_output(print(link), "theta_to = A theta_from \\+ B")
  tab <- function(f) data.frame(item = rownames(coef(f)), a = coef(f)[, "a"], nu = coef(f)[, "nu"])
  moved <- link_fits(tab(d$fx), tab(d$fy), method = "Haebara")
  expect_equal(c(moved$A, moved$B), c(link$A, link$B), tolerance = 1e-6)
  expect_true(all(is.na(moved$se)))
  q <- normal_quadrature()
  cx <- coef(d$fx)[1:10, ]
  cy <- coef(d$fy)[1:10, ]
  haebara <- function(A, B) {
    p_to <- plogis(outer(q$nodes, cy[, "a"]) - rep(cy[, "nu"], each = 61))
    p_from <- plogis(outer(q$nodes, cx[, "a"] / A) - rep(cx[, "nu"] + cx[, "a"] * B / A, each = 61))
    sum(q$weights * (p_to - p_from)^2)
  }
  expect_equal(haebara(link$A, link$B), link$criterion, tolerance = 1e-10)
  for (d_ab in list(c(0.01, 0), c(-0.01, 0), c(0, 0.01), c(0, -0.01))) {
    expect_gt(haebara(link$A + d_ab[1], link$B + d_ab[2]), link$criterion)
  }
})

test_that("a fit put on another scale is the same model there", {
  d <- two_forms()
  link <- link_fits(d$fx, d$fy)
  moved <- rescale_fit(d$fx, link)
  cf <- coef(d$fx)
  expect_equal(coef(moved)[, "a"], cf[, "a"] / link$A)
  expect_equal(coef(moved)[, "nu"], cf[, "nu"] + cf[, "a"] * link$B / link$A)
  expect_equal(moved$loglik, d$fx$loglik)
  expect_equal(predict(moved)$theta, link$A * predict(d$fx)$theta + link$B, tolerance = 1e-10)
  expect_equal(moved$groups$mean, link$B)
  expect_equal(moved$groups$var, link$A^2)
  # On the new scale the shared items are near form Y's estimates.
  expect_lt(max(abs(coef(moved)[1:10, "a"] - coef(d$fy)[1:10, "a"])), 0.25)
  expect_error(link_fits(d$fx, d$fy, items = "i19"), "`items` must name items that `from` and `to` share",
               class = "quovela_error")
  expect_error(link_fits(d$fx, d$fy, method = "chain"), "`method` must be one of",
               class = "quovela_error")
  expect_error(rescale_fit(d$fx, A = -1, B = 0), "`A` must be one positive number",
               class = "quovela_error")
})

test_that("the curve criteria's gradients are their derivatives", {
  q <- normal_quadrature()
  grid <- list(theta = q$nodes, weights = q$weights)
  from <- list(a = c(1, 1.5, 0.8), nu = c(0.2, -0.3, 0.5))
  to <- list(a = c(0.8, 1.1, 0.6), nu = c(0.1, -0.5, 0.4))
  for (method in c("Haebara", "Stocking-Lord")) {
    ab <- c(1.2, 0.3)
    numeric_grad <- vapply(1:2, function(i) {
      e <- replace(numeric(2), i, 1e-6)
      (linking_loss(method, ab + e, from, to, grid) - linking_loss(method, ab - e, from, to, grid)) / 2e-6
    }, numeric(1))
    expect_equal(linking_gradient(method, ab, from, to, grid), numeric_grad, tolerance = 1e-7)
  }
  # The criteria themselves, written out point by point.
  ab <- c(1.2, 0.3)
  p <- function(t, it, scale = c(1, 0)) {
    # An item of `from` at theta on the scale of `to`: theta_from = (t - B) / A.
    plogis(from$a[it] * (t - scale[2]) / scale[1] - from$nu[it])
  }
  haebara <- 0
  sl <- 0
  for (k in seq_along(q$nodes)) {
    t <- q$nodes[k]
    d <- vapply(1:3, function(it) p(t, it, ab) - plogis(to$a[it] * t - to$nu[it]), 1)
    haebara <- haebara + q$weights[k] * sum(d^2)
    sl <- sl + q$weights[k] * sum(d)^2
  }
  expect_equal(linking_loss("Haebara", ab, from, to, grid), haebara)
  expect_equal(linking_loss("Stocking-Lord", ab, from, to, grid), sl)
  # The symmetric criteria add the other direction; their gradients too.
  sym <- c(grid, list(reverse = grid))
  for (method in c("Haebara", "Stocking-Lord")) {
    back <- linking_loss(method, c(1 / ab[1], -ab[2] / ab[1]), to, from, grid)
    expect_equal(linking_loss(method, ab, from, to, sym), linking_loss(method, ab, from, to, grid) + back)
    numeric_grad <- vapply(1:2, function(i) {
      e <- replace(numeric(2), i, 1e-6)
      (linking_loss(method, ab + e, from, to, sym) - linking_loss(method, ab - e, from, to, sym)) / 2e-6
    }, numeric(1))
    expect_equal(linking_gradient(method, ab, from, to, sym), numeric_grad, tolerance = 1e-7)
  }
})

test_that("symmetric criteria link either way to inverse constants", {
  d <- two_forms()
  for (method in c("Haebara", "Stocking-Lord")) {
    xy <- link_fits(d$fx, d$fy, method = method, symmetric = TRUE)
    yx <- link_fits(d$fy, d$fx, method = method, symmetric = TRUE)
    expect_equal(c(yx$A, yx$B), c(1 / xy$A, -xy$B / xy$A), tolerance = 1e-6)
    # One-way criteria are not inverse in general.
    one_xy <- link_fits(d$fx, d$fy, method = method)
    one_yx <- link_fits(d$fy, d$fx, method = method)
    expect_gt(abs(one_yx$A - 1 / one_xy$A), 1e-4)
    expect_true(all(is.finite(xy$se)))
  }
})

test_that("every analysis of a rescaled fit is the original's, or moved with the scale", {
  withr::local_seed(13)
  n <- 1200
  g <- rep(c("A", "B"), each = n / 2)
  ses <- stats::rnorm(n) + 0.3 * (g == "B")
  theta <- 0.5 * ses + 0.4 * (g == "B") + stats::rnorm(n, sd = 0.9)
  a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9)
  nu <- cbind(c(-0.5, 0, 0.4, 0.8, -0.2, 0.3), c(-0.5, 0, 0.4, 1.5, -0.2, 0.3))
  p <- stats::plogis(outer(theta, a) - t(nu[, match(g, c("A", "B"))]))
  x <- matrix(as.integer(stats::runif(length(p)) < p), n,
              dimnames = list(NULL, paste0("item", 1:6)))
  pd <- data.frame(ses = ses)
  fits <- list(
    one = fit_2pl(x, verbose = FALSE),
    freed = fit_2pl(x, group = g, free_items = "item4", verbose = FALSE),
    regression = fit_2pl(x, group = g, regression = ~ ses, person_data = pd, verbose = FALSE),
    histogram = fit_2pl(x, group = g, latent = "histogram", verbose = FALSE),
    # 2PL and 3PL items: a lower asymptote stays where it is.
    mixed = mixed_fit()
  )
  A <- 1.7
  B <- 0.6
  moved <- function(v) A * v + B
  stretched <- function(v) A * v
  same <- identity
  lz <- function(f) person_fit(f)$lz
  analyses <- list(
    loglik = list(function(f) estep_at(f$model, f$par)$loglik, same),
    eap = list(function(f) predict(f)$theta, moved),
    eap_se = list(function(f) predict(f)$se, stretched),
    wle = list(function(f) predict(f, method = "WLE")$theta, moved),
    pv = list(function(f) unclass(plausible_values(f, 2, seed = 1)), moved),
    s_x2 = list(function(f) item_fit(f)$S_X2, same),
    infit = list(function(f) item_fit(f, statistics = "infit")$infit, same),
    ld = list(function(f) unlist(residuals(f, type = "LD")), same),
    q3 = list(function(f) unlist(residuals(f, type = "Q3")), same),
    lz = list(lz, same),
    score_table = list(function(f) score_table(f)$theta, moved),
    reliability = list(function(f) reliability(f), same),
    fitted = list(function(f) fitted(f), same),
    regression = list(function(f) f$regression$estimate[1], stretched),
    regression_se = list(function(f) f$regression$se[1], stretched),
    intercepts = list(function(f) f$regression$estimate[2:3], moved),
    residual_variances = list(function(f) f$regression$estimate[4:5], function(v) A^2 * v),
    dif_score = list(function(f) dif_test(f, test = "score")$X2, same)
  )
  cells <- expand.grid(fit = names(fits), analysis = names(analyses), stringsAsFactors = FALSE)
  # Also a reporting scale far from the fit's, mean 500 and SD 100, for the
  # analyses that the origin of the scale could move.
  far <- expand.grid(fit = names(fits), analysis = c("loglik", "eap", "pv", "regression"),
                     stringsAsFactors = FALSE)
  cells <- rbind(cbind(cells, A = 1.7, B = 0.6), cbind(far, A = 100, B = 500))
  for (k in seq_len(nrow(cells))) {
    fit <- fits[[cells$fit[k]]]
    an <- analyses[[cells$analysis[k]]]
    before <- tryCatch(an[[1]](fit), error = function(e) NULL)
    # A cell that the kind of fit does not have (a regression table of a
    # fit without regression, DIF of one group) is refused by both.
    if (is.null(before)) next
    A <- cells$A[k]
    B <- cells$B[k]
    after <- an[[1]](rescale_fit(fit, A = A, B = B))
    expect_equal(after, an[[2]](before), tolerance = 1e-8,
                 label = paste(cells$fit[k], cells$analysis[k], A, B))
  }
  A <- 1.7
  B <- 0.6
  # The covariance matrix moves with the Jacobian of the transformation:
  # a regression coefficient's variance by A^2.
  reg <- fits$regression
  v <- vcov(rescale_fit(reg, A = A, B = B))
  expect_equal(v["beta:ses", "beta:ses"], A^2 * vcov(reg)["beta:ses", "beta:ses"])
  # A likelihood-ratio DIF refit on the moved nodes reaches the same maximum.
  expect_equal(dif_test(rescale_fit(fits$freed, A = A, B = B), items = "item2", verbose = FALSE)$X2,
               dif_test(fits$freed, items = "item2", verbose = FALSE)$X2, tolerance = 1e-5)
})

test_that("the curve criteria reach their minimum from a robust start, and links that cannot work are refused", {
  # A shared item with a slope near 0 leaves a flat region far from the
  # minimum (A near 0) where a search from the moment constants stops.
  from <- data.frame(item = c("c1", "c2", "c3"), a = c(0.01, 1, 1.2), nu = c(0.3, 0.1, -0.4))
  to <- data.frame(item = c("c1", "c2", "c3"), a = c(0.012, 1.05, 1.25), nu = c(0.35, 0.2, -0.3))
  q <- normal_quadrature()
  grid <- list(theta = q$nodes, weights = q$weights)
  p <- function(x) list(a = x$a, nu = x$nu)
  for (method in c("Stocking-Lord", "Haebara")) {
    link <- link_fits(from, to, method = method)
    # The criterion at (1, 0) is an upper bound of the minimum.
    identity_loss <- linking_loss(method, c(1, 0), p(from), p(to), grid)
    expect_lte(link$criterion, identity_loss)
    expect_gt(link$A, 0.5)
  }
  equal_b <- data.frame(item = c("c1", "c2"), a = c(1, 2), nu = c(0.5, 1))
  expect_error(link_fits(equal_b, to[1:2, ], method = "mean/sigma"),
               "SD of the shared items' difficulties, which is 0 .*in `from`", class = "quovela_error")
  expect_error(link_fits(from, to, items = c("c1", "c1")), "'c1' is repeated",
               class = "quovela_error")
  # A search that ends on the bound of A, or that optim() reports as not
  # converged, or with a gradient far from 0 is not a minimum.
  grad <- function(ab) linking_gradient("Haebara", ab, p(from), p(to), grid)
  good <- link_fits(from, to, method = "Haebara")
  at <- function(par, code = 0L) {
    list(par = par, value = linking_loss("Haebara", par, p(from), p(to), grid), convergence = code)
  }
  expect_true(linking_converged(at(c(good$A, good$B)), grad))
  expect_false(linking_converged(at(c(good$A, good$B), code = 1L), grad))
  expect_true(linking_converged(at(c(good$A, good$B), code = 52L), grad))
  expect_false(linking_converged(at(c(1e-6, -88)), grad))
  expect_false(linking_converged(at(c(good$A + 0.2, good$B)), grad))
})

test_that("a group fit rescaled is the fit made on that scale, covariance and all", {
  # The same model fitted with the reference group held at N(B, A^2): its
  # estimates and its own information's covariance are what rescaling
  # the N(0, 1) fit must give.
  d <- group_data(c(A = 1000, B = 1000))
  fit <- fit_2pl(d$x, group = d$group, tol = 1e-10, verbose = FALSE)
  # A narrower scale, so that the nodes on [-6, 6] hold all of N(B, A^2).
  A <- 0.8
  B <- 0.3
  moved <- rescale_fit(fit, A = A, B = B)
  direct <- fit_2pl(d$x, group = d$group, ref_mean = B, ref_var = A^2, tol = 1e-10, verbose = FALSE)
  expect_equal(coef(moved), coef(direct), tolerance = 1e-6)
  expect_equal(moved$groups[c("mean", "var")], direct$groups[c("mean", "var")], tolerance = 1e-6)
  expect_equal(moved$groups[c("se_mean", "se_var")], direct$groups[c("se_mean", "se_var")], tolerance = 1e-4)
  expect_identical(rownames(vcov(moved)), rownames(vcov(direct)))
  expect_equal(vcov(moved), vcov(direct), tolerance = 1e-4)
  expect_equal(moved$loglik, fit$loglik)
})

test_that("links weigh the curve criteria over the given abilities", {
  d <- two_forms()
  # A grid and weights given explicitly as the default's normal nodes give
  # the default link; other weights another one.
  q <- normal_quadrature()
  default <- link_fits(d$fx, d$fy, method = "Haebara")
  given <- link_fits(d$fx, d$fy, method = "Haebara", theta = q$nodes, weights = q$weights)
  expect_equal(c(given$A, given$B), c(default$A, default$B), tolerance = 1e-6)
  # Weights are normalised: a multiple gives the same constants.
  twice <- link_fits(d$fx, d$fy, method = "Haebara", theta = q$nodes, weights = 2 * q$weights)
  expect_equal(c(twice$A, twice$B), c(given$A, given$B), tolerance = 1e-6)
  # One ability alone: Haebara at a single point is the criterion written out.
  t <- c(-1, 0, 1)
  w <- c(0.2, 0.5, 0.3)
  three <- link_fits(d$fx, d$fy, method = "Stocking-Lord", theta = t, weights = w)
  cx <- coef(d$fx)[three$items, ]
  cy <- coef(d$fy)[three$items, ]
  sl <- function(ab) {
    tcc_to <- colSums(plogis(outer(cy[, "a"], t) - cy[, "nu"]))
    tcc_from <- colSums(plogis(outer(cx[, "a"], (t - ab[2]) / ab[1]) - cx[, "nu"]))
    sum(w / sum(w) * (tcc_to - tcc_from)^2)
  }
  best <- stats::optim(c(1, 0), sl, method = "BFGS", control = list(reltol = 1e-14))$par
  expect_equal(c(three$A, three$B), best, tolerance = 1e-4)
  expect_equal(three$criterion, sl(c(three$A, three$B)), tolerance = 1e-8)
  expect_error(link_fits(d$fx, d$fy, theta = t, weights = c(1, 2)), class = "quovela_error",
               regexp = "`weights`")
  # As a data frame: one row per constant.
  tab <- as.data.frame(default)
  expect_identical(tab$constant, c("A", "B"))
  expect_equal(tab$estimate, c(default$A, default$B))
  expect_equal(tab$se, unname(default$se[1:2]))
  expect_identical(tab$n_items, rep(10L, 2))
})

# Two 3PL forms' items as tables: `to`'s, and `from`'s on a scale with
# theta_to about 1.2 theta_from + 0.3, perturbed so that no criterion is
# met exactly. Item i5 of `to` has no lower asymptote.
three_pl_tables <- function() {
  to <- data.frame(item = paste0("i", 1:6), a = c(1.0, 1.5, 0.8, 2.0, 1.2, 1.0),
                   b = c(-1, 0, 0.5, 1, 0, 0.3), c = c(0.2, 0.25, 0.1, 0.15, 0, 0.2))
  from <- data.frame(item = paste0("i", 1:6),
                     a = c(1.089946067, 1.748108057, 0.985167922, 2.138822724, 1.468470520,
                           1.203620324),
                     b = c(-1.074791560, -0.138338979, 0.044780925, 0.710070206, -0.324478160,
                           -0.113121857),
                     c = c(0.207106550, 0.273734422, 0.117991947, 0.177304431, 0.016812737,
                           0.222671143))
  list(from = from, to = to)
}

test_that("3PL items link through their own curves, c staying where it is", {
  tb <- three_pl_tables()
  # equateIRT 2.5.2 at the same parameters (D = 1, quadrature = FALSE,
  # nq = 40: 40 equally spaced points on [-4, 4], equal weights):
  # direc(modIRT(coef = list(cbind(c, b, a)) of both, ltparam = FALSE,
  # lparam = FALSE), method = m, D = 1, quadrature = FALSE, nq = 40).
  peer <- list(`Haebara` = c(1.121033256548, 0.342731650168),
               `Stocking-Lord` = c(1.107126364636, 0.365529918138),
               `mean/sigma` = c(1.15822, 0.3062709), `mean/mean` = c(1.151218, 0.3052254))
  for (m in names(peer)) {
    link <- link_fits(tb$from, tb$to, method = m, theta = seq(-4, 4, length.out = 40))
    expect_equal(c(link$A, link$B), peer[[m]], tolerance = if (grepl("/", m)) 1e-6 else 1e-7,
                 label = m)
  }
  # Haebara's criterion written out point by point, c in each curve.
  q <- normal_quadrature()
  link <- link_fits(tb$from, tb$to, method = "Haebara")
  curve <- function(t, a, b, g) g + (1 - g) * plogis(a * (t - b))
  crit <- 0
  for (k in seq_along(q$nodes)) {
    t <- q$nodes[k]
    d <- curve((t - link$B) / link$A, tb$from$a, tb$from$b, tb$from$c) -
      curve(t, tb$to$a, tb$to$b, tb$to$c)
    crit <- crit + q$weights[k] * sum(d^2)
  }
  expect_equal(link$criterion, crit, tolerance = 1e-10)
  expect_equal(link$shared$c_from, tb$from$c)
  # Items of `from` put exactly on the scale of `to`: every method finds it.
  exact <- tb$to
  exact$a <- tb$to$a * 1.2
  exact$b <- (tb$to$b - 0.3) / 1.2
  for (m in names(peer)) {
    link <- link_fits(exact, tb$to, method = m)
    expect_equal(c(link$A, link$B), c(1.2, 0.3), tolerance = 1e-6, label = m)
  }
  # The curve criteria's gradients are their derivatives with c too.
  side <- function(t) {
    fams <- families_with(all_2pl_families(6), 1:6, family_3pl(NULL))
    list(a = t$a, nu = t$a * t$b, c = t$c, families = fams)
  }
  grid <- list(theta = q$nodes, weights = q$weights)
  grid$reverse <- grid
  for (m in c("Haebara", "Stocking-Lord")) {
    ab <- c(1.1, 0.2)
    numeric_grad <- vapply(1:2, function(i) {
      e <- replace(numeric(2), i, 1e-6)
      (linking_loss(m, ab + e, side(tb$from), side(tb$to), grid) -
         linking_loss(m, ab - e, side(tb$from), side(tb$to), grid)) / 2e-6
    }, numeric(1))
    expect_equal(linking_gradient(m, ab, side(tb$from), side(tb$to), grid), numeric_grad,
                 tolerance = 1e-7, label = m)
  }
})

test_that("a 3PL link's standard errors carry the error of the lower asymptotes", {
  from <- mixed_fit()
  to <- fit_irt(three_pl_data(1500, seed = 2), itemtype = three_pl_types, verbose = FALSE)
  tab <- function(f) {
    cf <- coef(f)
    data.frame(item = rownames(cf), a = cf[, "a"], nu = cf[, "nu"], c = cf[, "c"])
  }
  for (m in c("Stocking-Lord", "mean/sigma")) {
    link <- link_fits(from, to, method = m)
    # The delta method written out: the constants' derivatives in every
    # estimate of both fits (c's included) by central differences of the
    # link of their tables.
    constants <- function(side, row, col, h) {
      t_from <- tab(from)
      t_to <- tab(to)
      if (side == "from") t_from[row, col] <- t_from[row, col] + h else t_to[row, col] <- t_to[row, col] + h
      l <- link_fits(t_from, t_to, method = m)
      c(l$A, l$B)
    }
    delta <- 0
    for (side in c("from", "to")) {
      f <- list(from = from, to = to)[[side]]
      # The 2PL items' c is no estimate (fixed at 0, no variance).
      has_c <- f$model$constraints$est$c
      cols <- rep(c("a", "nu", "c"), c(6, 6, sum(has_c)))
      rows <- c(1:6, 1:6, which(has_c))
      at <- c(par_index(f$model$layout, "a"), par_index(f$model$layout, "nu"),
              par_index(f$model$layout, "c")[has_c])
      jac <- vapply(seq_along(cols), function(j) {
        (constants(side, rows[j], cols[j], 1e-5) - constants(side, rows[j], cols[j], -1e-5)) / 2e-5
      }, numeric(2))
      delta <- delta + jac %*% f$vcov[at, at] %*% t(jac)
    }
    expect_equal(unname(link$vcov), delta, tolerance = 1e-3, label = m)
  }
})

test_that("a table's item without a lower asymptote may leave its rows of \"vcov\" NA", {
  # Those rows are not used: c of NA is a 2PL item, whose curve has no c.
  forms <- lapply(three_pl_forms()[1:2], fit_as_form)
  bare <- lapply(forms, function(f) {
    two <- f$c == 0
    v <- attr(f, "vcov")
    v[2 * nrow(f) + which(two), ] <- NA
    v[, 2 * nrow(f) + which(two)] <- NA
    f$c[two] <- NA
    structure(f, vcov = v)
  })
  for (m in c("Haebara", "mean/mean")) {
    expect_equal(link_fits(bare[[1]], bare[[2]], method = m)$vcov,
                 link_fits(forms[[1]], forms[[2]], method = m)$vcov, tolerance = 1e-8, label = m)
  }
  # An NA anywhere else is still refused.
  attr(bare[[1]], "vcov")[1, 2] <- NA
  expect_error(link_fits(bare[[1]], bare[[2]]), class = "quovela_error",
               regexp = "covariance matrix of its items' slopes and then thresholds and then lower asymptotes")
})

test_that("a 3PL fit rescaled is the fit made on that scale, covariance and all", {
  fit <- mixed_fit()
  A <- 0.8
  B <- 0.3
  moved <- rescale_fit(fit, A = A, B = B)
  direct <- fit_irt(three_pl_data(), itemtype = three_pl_types, ref_mean = B, ref_var = A^2,
                    tol = 1e-8, verbose = FALSE)
  expect_equal(coef(moved), coef(direct), tolerance = 1e-5)
  expect_equal(coef(moved)[, "c"], coef(fit)[, "c"])
  expect_equal(vcov(moved), vcov(direct), tolerance = 1e-3)
  expect_equal(logLik(moved), logLik(fit))
  irt <- coef(moved, form = "irt", se = TRUE)
  before <- coef(fit, form = "irt", se = TRUE)
  expect_equal(irt[, "b"], A * before[, "b"] + B)
  expect_equal(irt[, "se_b"], A * before[, "se_b"])
  expect_equal(irt[, "se_c"], before[, "se_c"])
})
