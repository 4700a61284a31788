# The 3PL family: its closed forms against differences of P, its M-step
# against a general optimiser, its fit's standard errors against the
# Hessian of the log-posterior, its scores against mirt and their
# definitions, and its fit against mirt on SAT12.

test_that("the 3PL's derivatives in theta and in its parameters are those of P", {
  fam <- family_3pl()
  cases <- list(list(a = 1.3, nu = -0.4, c = 0.2), list(a = 0.6, nu = 1.1, c = 0),
                list(a = 2.4, nu = 0.3, c = 0.35), list(a = -0.8, nu = 0.2, c = 0.1))
  theta <- c(-3, -0.7, 0, 0.9, 2.5)
  h <- 1e-5
  for (par in cases) {
    p <- function(par, t = theta) family_prob(fam, par, t)[, 1]
    d <- family_theta_derivs(fam, par, theta)
    expect_equal(d$p[, 1], p(par))
    expect_equal(d$d1[, 1], (p(par, theta + h) - p(par, theta - h)) / (2 * h), tolerance = 1e-7)
    num_d2 <- (d1 <- function(t) family_theta_derivs(fam, par, t)$d1[, 1])
    expect_equal(d$d2[, 1], (d1(theta + h) - d1(theta - h)) / (2 * h), tolerance = 1e-7)
    d2 <- function(t) family_theta_derivs(fam, par, theta = t)$d2[, 1]
    expect_equal(d$d3[, 1], (d2(theta + h) - d2(theta - h)) / (2 * h), tolerance = 1e-6)
    pd <- family_par_derivs(fam, par, theta)
    for (u in names(par)) {
      up <- replace(par, u, par[[u]] + h)
      down <- replace(par, u, par[[u]] - h)
      expect_equal(as.vector(pd$grad[[u]]), (p(up) - p(down)) / (2 * h), tolerance = 1e-7,
                   label = paste("dP /", u))
      for (v in names(par)) {
        g_up <- family_par_derivs(fam, up, theta)$grad[[v]]
        g_down <- family_par_derivs(fam, down, theta)$grad[[v]]
        expect_equal(as.vector(pd$hess[[paste(u, v)]]), as.vector(g_up - g_down) / (2 * h),
                     tolerance = 1e-6, label = paste("d2P /", u, v))
      }
    }
    # The node terms are log(1 - P) and the log-odds, finite far out.
    tm <- family_node_terms(fam, par, theta)
    expect_equal(as.vector(tm$log1m), log1p(-p(par)))
    expect_equal(as.vector(tm$logit), qlogis(p(par)))
  }
  far <- family_node_terms(fam, list(a = 3, nu = 0, c = 0.2), c(-40, 40))
  expect_true(all(is.finite(unlist(far))))
})

test_that("the 3PL's ability at a probability inverts its curve, and is NA at or below c", {
  fam <- family_3pl()
  cases <- data.frame(a = c(1.3, 0.6, 2.4, -0.8, 1, 1, 1.5),
                      nu = c(-0.4, 1.1, 0.3, 0.2, 0, 0, 2),
                      c = c(0.2, 0, 0.35, 0.1, 0.3, 0.25, 0.2),
                      prob = c(0.5, 0.5, 0.9, 0.4, 0.3, 0.2, 0.21))
  got <- family_ability_at(fam, as.list(cases[1:3]), cases$prob)
  # At its c exactly, or below it, the curve never comes down to prob.
  expect_identical(is.na(got), cases$prob <= cases$c)
  ok <- !is.na(got)
  expect_equal(diag(family_prob(fam, as.list(cases[ok, 1:3]), got[ok])), cases$prob[ok], tolerance = 1e-12)
  # With c = 0 it is the 2PL's, and the 2PL's is its difficulty at 1/2.
  two <- list(a = c(0.6, 1.7), nu = c(1.1, -0.3))
  expect_identical(family_ability_at(fam, c(two, list(c = c(0, 0))), 0.7), family_ability_at(family_2pl(), two, 0.7))
  expect_identical(family_ability_at(family_2pl(), two, 0.5), two$nu / two$a)
})

test_that("the beta prior on c is the log density of Beta(alpha, beta), with its derivatives", {
  cases <- list(c(5, 17), c(2, 8), c(1, 1))
  for (pr in cases) {
    fam <- family_3pl(pr)
    g <- c(0.05, 0.2, 0.4)
    lp <- family_log_prior(fam, list(a = rep(1, 3), nu = rep(0, 3), c = g))
    expect_equal(lp$value, dbeta(g, pr[1], pr[2], log = TRUE))
    h <- 1e-6
    num <- (dbeta(g + h, pr[1], pr[2], log = TRUE) - dbeta(g - h, pr[1], pr[2], log = TRUE)) / (2 * h)
    expect_equal(lp$grad[, 3], num, tolerance = 1e-6)
    expect_equal(lp$hess[, 3, 3], -(pr[1] - 1) / g^2 - (pr[2] - 1) / (1 - g)^2)
  }
  expect_null(family_log_prior(family_3pl(NULL), list(a = 1, nu = 0, c = 0.2)))
  expect_equal(c_prior_mode(family_3pl(c(5, 17))), 0.2)
})

test_that("the 3PL's M-step finds the maximum of each item's expected log-posterior", {
  fit <- mixed_fit()
  model <- fit$model
  e <- estep_at(model, fit$par)
  nodes <- model$quad$nodes
  k <- 2:5
  sub_e <- list(counts = e$counts[k, ], correct = e$correct[k, ])
  start <- list(a = rep(1, 4), nu = rep(0, 4), c = rep(0.1, 4))
  box <- list(a = matrix(c(-10, 10), 4, 2, byrow = TRUE), nu = matrix(c(-40, 40), 4, 2, byrow = TRUE),
              c = matrix(c(0, 0.95), 4, 2, byrow = TRUE))
  free <- list(a = rep(TRUE, 4), nu = rep(TRUE, 4), c = rep(TRUE, 4))
  objective <- function(fam, j, p) {
    tm <- family_node_terms(fam, list(a = p[1], nu = p[2], c = p[3]), nodes)
    v <- sum(sub_e$correct[j, ] * tm$logit + sub_e$counts[j, ] * tm$log1m)
    lp <- family_log_prior(fam, list(a = p[1], nu = p[2], c = p[3]))
    v + if (is.null(lp)) 0 else lp$value
  }
  cases <- list(
    list(name = "beta prior", fam = family_3pl(), est = free, box = box),
    list(name = "no prior", fam = family_3pl(NULL), est = free, box = box),
    list(name = "c held", fam = family_3pl(), est = replace(free, "c", list(rep(FALSE, 4))), box = box),
    list(name = "c boxed below its maximum", fam = family_3pl(),
         est = free, box = replace(box, "c", list(matrix(c(0.01, 0.05), 4, 2, byrow = TRUE))))
  )
  for (cs in cases) {
    start$c <- pmin(pmax(start$c, cs$box$c[, 1]), cs$box$c[, 2])
    m <- family_mstep(cs$fam, sub_e, start, cs$est, cs$box, nodes,
                      list(counts = rep(1, 4), prior = 1))
    for (j in seq_along(k)) {
      lower <- c(-10, -40, max(cs$box$c[j, 1], 1e-8))
      upper <- c(10, 40, if (cs$est$c[j]) cs$box$c[j, 2] else start$c[j])
      if (!cs$est$c[j]) lower[3] <- start$c[j]
      gradient <- function(p) {
        -family_expected_derivs(cs$fam, list(a = p[1], nu = p[2], c = p[3]),
                                sub_e$counts[j, , drop = FALSE], sub_e$correct[j, , drop = FALSE],
                                nodes)$grad[1, ]
      }
      ref <- optim(c(1, 0, start$c[j]), function(p) -objective(cs$fam, j, p), gradient,
                   method = "L-BFGS-B", lower = lower, upper = upper,
                   control = list(factr = 1, pgtol = 1e-12, maxit = 1000))
      got <- c(m$a[j], m$nu[j], m$c[j])
      expect_gte(objective(cs$fam, j, got), -ref$value - 1e-7)
      expect_equal(got, ref$par, tolerance = 1e-4, label = paste(cs$name, "item", k[j]))
    }
  }
})

test_that("Louis's standard errors of a 3PL fit are those of the Hessian of the log-posterior", {
  x <- three_pl_data(700, seed = 4, missing = 0.15)
  g <- rep(c("A", "B"), c(350, 350))
  cases <- list(
    list(name = "mixed, NA, beta prior", args = list(itemtype = three_pl_types)),
    list(name = "3PL, two groups", args = list(itemtype = "3PL", group = g)),
    list(name = "mixed, no prior", args = list(itemtype = three_pl_types, c_prior = NULL,
                                               fixed_c = c(item5 = 0.25)))
  )
  for (cs in cases) {
    fit <- suppressWarnings(do.call(fit_irt, c(list(x, verbose = FALSE, tol = 1e-9), cs$args)))
    free <- which(fit$model$free$index > 0)
    # The information itself: without a prior some c are barely held, and
    # the inverse magnifies the differences' rounding.
    expect_equal(unname(solve(fit$vcov[free, free])), -log_posterior_hessian(fit),
                 tolerance = 1e-6, label = cs$name)
  }
})

test_that("3PL scores match mirt's EAP and MAP, and the definitions of ML and Warm's WLE", {
  a <- c(1.2, 0.8, 1.6, 1.0, 2.0, 0.7)
  nu <- c(-0.5, 0, 0.3, 0.8, 0.5, -1)
  g <- c(0.2, 0, 0.25, 0.15, 0.1, 0)
  pats <- rbind(c(1, 0, 1, 0, 0, 1), c(0, 0, 0, 0, 0, 1), c(1, 1, 1, 1, 0, 1),
                c(0, 1, 0, 0, 1, 0), c(1, 1, 0, 1, 1, 1), c(0, 0, 1, 0, 0, 0))
  colnames(pats) <- paste0("item", 1:6)
  bank <- data.frame(item = colnames(pats), a = a, nu = nu, c = g)
  fit <- fit_irt(simulate_irt(300, a, nu, g, seed = 2), itemtype = ifelse(g > 0, "3PL", "2PL"),
                 fixed_items = bank, verbose = FALSE)
  score <- function(m) predict(fit, newdata = pats, method = m)
  # mirt 1.48: fscores(mod, method = m, response.pattern = pats, quadpts =
  # 61, theta_lim = c(-6, 6)) of the model with these parameters fixed.
  mirt <- list(
    EAP = list(theta = c(-0.26805027, -1.02643679, 0.40193960, -0.48679396, 0.60220516, -1.09098828),
               se = c(0.68348352, 0.66543087, 0.65191072, 0.71013748, 0.64880234, 0.75687560)),
    MAP = list(theta = c(-0.16514752, -0.93488732, 0.40825277, -0.33800618, 0.58499530, -0.97091586),
               se = c(0.62681425, 0.65389917, 0.59834224, 0.65557389, 0.59629437, 0.76858142)),
    ML = list(theta = c(-0.27806978, -1.99562725, 0.64053902, -0.67436027, 0.93452069, -Inf)))
  expect_equal(score("EAP")$theta, mirt$EAP$theta, tolerance = 1e-7)
  expect_equal(score("EAP")$se, mirt$EAP$se, tolerance = 1e-7)
  # mirt stops its MAP and ML searches at about 1e-6.
  expect_equal(score("MAP")$theta, mirt$MAP$theta, tolerance = 1e-5)
  expect_equal(score("MAP")$se, mirt$MAP$se, tolerance = 1e-4)
  expect_equal(score("ML")$theta, mirt$ML$theta, tolerance = 1e-5)
  # The slow way: the log-likelihood's maximum by optimize(); its SE is the
  # test information's (mirt's, 1 / sqrt of the observed information, is
  # not: 0.852 for the first pattern against 0.837).
  p <- function(t) g + (1 - g) * plogis(a * t - nu)
  dp <- function(t) (1 - g) * a * plogis(a * t - nu) * plogis(a * t - nu, lower.tail = FALSE)
  info <- function(t) sum(dp(t)^2 / (p(t) * (1 - p(t))))
  ml <- score("ML")
  for (i in 1:5) {
    ll <- function(t) sum(dbinom(pats[i, ], 1, p(t), log = TRUE))
    best <- optimize(ll, c(-6, 6), maximum = TRUE, tol = 1e-10)$maximum
    expect_equal(ml$theta[i], best, tolerance = 1e-6)
    expect_equal(ml$se[i], 1 / sqrt(info(ml$theta[i])), tolerance = 1e-8)
  }
  # Warm's WLE of the 3PL solves score + J / (2 I) = 0 with J = sum P' P''
  # / (P Q), differences of P here. (mirt's WLE solves score + I' / (2 I) =
  # 0, which is the same equation for the 2PL only: -0.0856 for the first
  # pattern against -0.1495.)
  wle <- score("WLE")
  h <- 1e-4
  d2p <- function(t) (dp(t + h) - dp(t - h)) / (2 * h)
  for (i in seq_len(nrow(pats))) {
    t <- wle$theta[i]
    pq <- p(t) * (1 - p(t))
    equation <- sum((pats[i, ] - p(t)) * dp(t) / pq) + sum(dp(t) * d2p(t) / pq) / (2 * info(t))
    expect_lt(abs(equation), 1e-6)
    expect_equal(wle$se[i], 1 / sqrt(info(t)), tolerance = 1e-8)
  }
  expect_equal(wle$theta[1], -0.1494797, tolerance = 1e-6)
})

test_that("a 3PL pattern whose likelihood has two maxima gets the higher one", {
  # Hard items answered right by guessing and easy ones wrong: a low
  # maximum and a high one; the grid start finds the global.
  a <- c(2.5, 2.5, 2.5, 1, 1)
  nu <- c(5, 5, 5, -1, -1)
  g <- c(0.3, 0.3, 0.3, 0, 0)
  bank <- data.frame(item = paste0("item", 1:5), a = a, nu = nu, c = g)
  fit <- fit_irt(simulate_irt(200, a, nu, g, seed = 3), itemtype = ifelse(g > 0, "3PL", "2PL"),
                 fixed_items = bank, verbose = FALSE)
  pat <- matrix(c(1, 1, 0, 0, 1), 1, dimnames = list(NULL, bank$item))
  p <- function(t) g + (1 - g) * plogis(a * t - nu)
  ll <- function(t) sum(dbinom(pat[1, ], 1, p(t), log = TRUE))
  grid <- seq(-6, 6, by = 0.001)
  best <- grid[which.max(vapply(grid, ll, 0))]
  got <- predict(fit, newdata = pat, method = "ML")$theta
  expect_equal(got, best, tolerance = 1e-3)
  map <- predict(fit, newdata = pat, method = "MAP")$theta
  lp <- function(t) ll(t) + dnorm(t, log = TRUE)
  top <- grid[which.max(vapply(grid, lp, 0))]
  expect_equal(map, optimize(lp, top + c(-0.01, 0.01), maximum = TRUE, tol = 1e-10)$maximum,
               tolerance = 1e-6)
})

test_that("scores of persons who answered only steep items are their definitions", {
  # Far above a steep item 1 - P rounds to 0 in double precision: a score
  # weight P' / (P Q) taken from it vanishes there, so that WLE stopped
  # with an error and an ML estimate of right answers alone was finite.
  a <- c(1, 1.5, 0.8, 6, 1.2, 5)
  nu <- c(-1, 0, 0.5, 3, 0, 2)
  g <- three_pl_truth$c
  bank <- data.frame(item = paste0("item", 1:6), a = a, nu = nu, c = g)
  fit <- fit_irt(three_pl_data(300, seed = 7), itemtype = three_pl_types, fixed_items = bank,
                 verbose = FALSE)
  pats <- matrix(NA, 4, 6, dimnames = list(c("r4", "w4", "r6", "r46"), bank$item))
  pats["r4", 4] <- pats["r6", 6] <- pats["r46", c(4, 6)] <- 1
  pats["w4", 4] <- 0
  score <- function(m) predict(fit, newdata = pats, method = m)
  # Every answer right on items that rise with theta: no finite maximum.
  expect_identical(score("ML")$theta, c(Inf, -Inf, Inf, Inf))
  # The slow way, with Q = (1 - c)(1 - L) and P' = (1 - c) a L (1 - L)
  # as exact as P: Warm's equation score + J / (2 I) = 0, and MAP's
  # maximum of the log-posterior.
  lq <- function(t) plogis(a * t - nu, lower.tail = FALSE)
  p <- function(t) g + (1 - g) * plogis(a * t - nu)
  q <- function(t) (1 - g) * lq(t)
  dp <- function(t) (1 - g) * a * plogis(a * t - nu) * lq(t)
  d2p <- function(t) dp(t) * a * (1 - 2 * plogis(a * t - nu))
  wle <- score("WLE")
  map <- score("MAP")
  for (i in seq_len(nrow(pats))) {
    on <- !is.na(pats[i, ])
    x <- pats[i, on]
    warm <- function(t) {
      h <- (dp(t) / (p(t) * q(t)))[on]
      info <- sum(dp(t)[on] * h)
      sum((x * q(t)[on] - (1 - x) * p(t)[on]) * h) + sum(d2p(t)[on] * h) / (2 * info)
    }
    root <- uniroot(warm, c(-5, 5), tol = 1e-12)$root
    expect_equal(wle$theta[i], root, tolerance = 1e-7, label = rownames(pats)[i])
    lp <- function(t) sum(x * log(p(t)[on]) + (1 - x) * log(q(t)[on])) + dnorm(t, log = TRUE)
    expect_equal(map$theta[i], optimize(lp, c(-5, 5), maximum = TRUE, tol = 1e-10)$maximum,
                 tolerance = 1e-6, label = rownames(pats)[i])
  }
})

test_that("a 3PL fit is the same on dense and long data, on workers, and under rescaled weights", {
  x <- three_pl_data(1500, seed = 6, missing = 0.25)
  x <- x[rowSums(!is.na(x)) > 0, ]
  dense <- fit_irt(x, itemtype = three_pl_types, verbose = FALSE, tol = 1e-10)
  expect_true(dense$converged)
  w <- which(!is.na(x), arr.ind = TRUE)
  long <- long_responses(data.frame(id = sprintf("p%04d", w[, 1]), item = colnames(x)[w[, 2]],
                                    y = x[w]), person = "id", response = "y", items = colnames(x))
  from_long <- fit_irt(long, itemtype = three_pl_types, verbose = FALSE, tol = 1e-10)
  expect_equal(coef(from_long), coef(dense), tolerance = 1e-10)
  expect_equal(from_long$loglik, dense$loglik, tolerance = 1e-10)
  expect_equal(unname(vcov(from_long)), unname(vcov(dense)), tolerance = 1e-8)
  expect_equal(predict(from_long, method = "WLE")$theta, predict(dense, method = "WLE")$theta,
               tolerance = 1e-8)
  withr::local_options(quovela.parallel_min_size = 0)
  two <- fit_irt(x, itemtype = three_pl_types, verbose = FALSE, tol = 1e-10, workers = 2,
                 block_rows = 200)
  one <- fit_irt(x, itemtype = three_pl_types, verbose = FALSE, tol = 1e-10, block_rows = 200)
  expect_identical(coef(two), coef(one))
  expect_identical(vcov(two), vcov(one))
  expect_identical(predict(two, method = "MAP", workers = 2), predict(one, method = "MAP"))
  expect_identical(plausible_values(two, n = 2, seed = 9, workers = 2, verbose = FALSE),
                   plausible_values(one, n = 2, seed = 9, verbose = FALSE))
  # Sampling weights: the estimates do not depend on the weights' scale.
  wt <- rep(c(0.5, 1, 2), length.out = nrow(x))
  f1 <- fit_irt(x, itemtype = three_pl_types, weights = wt, verbose = FALSE, tol = 1e-10)
  f10 <- fit_irt(x, itemtype = three_pl_types, weights = 10 * wt, verbose = FALSE, tol = 1e-10)
  expect_equal(coef(f10), coef(f1), tolerance = 1e-10)
  expect_equal(vcov(f10), vcov(f1), tolerance = 1e-8)
  expect_equal(nobs(f1), nrow(x))
  expect_false(isTRUE(all.equal(vcov(f1), vcov(dense))))
})

test_that("a 3PL item with c held at 0 is the 2PL item, to the last digit", {
  x <- three_pl_data(800, seed = 7)
  two <- fit_2pl(x, verbose = FALSE)
  held <- fit_irt(x, itemtype = "3PL", fixed_c = 0, verbose = FALSE)
  expect_identical(coef(held), coef(two))
  expect_identical(vcov(held), vcov(two))
  # A fit with 2PL items alone is fit_2pl()'s; a Rasch itemtype is fit_rasch()'s.
  expect_identical(coef(fit_irt(x, verbose = FALSE)), coef(two))
  expect_identical(coef(fit_irt(x, itemtype = "Rasch", verbose = FALSE)),
                   coef(fit_rasch(x, verbose = FALSE)))
})

test_that("a 3PL fit reports its c, its prior and its log-posterior", {
  fit <- mixed_fit()
  cf <- coef(fit)
  expect_identical(colnames(cf), c("a", "nu", "c"))
  expect_identical(unname(cf[c(1, 6), "c"]), c(0, 0))
  expect_identical(colnames(coef(fit, form = "intercept")), c("a1", "d", "g"))
  expect_identical(colnames(coef(fit, form = "irt")), c("a", "b", "c"))
  expect_equal(logLik(fit)[1], fit$loglik)
  # 6 slopes, 6 thresholds, 4 lower asymptotes.
  expect_identical(attr(logLik(fit), "df"), 16L)
  prior <- sum(dbeta(cf[2:5, "c"], 5, 17, log = TRUE))
  expect_equal(fit$logpost, fit$loglik + prior, tolerance = 1e-10)
  tab <- as.data.frame(fit)
  expect_identical(names(tab), c("item", "a", "se_a", "nu", "se_nu", "c", "se_c"))
  expect_true(all(is.na(tab$se_c[c(1, 6)])) && all(tab$se_c[2:5] > 0))
  expect_identical(coef(fit, status = TRUE)$c_status, c("none", rep("estimated", 4), "none"))
  out <- capture.output(print(fit))
  expect_true(any(grepl("2 2PL items, 4 3PL items", out)))
  one <- fit_irt(three_pl_data(), itemtype = c("3PL", rep("2PL", 5)), se = FALSE, verbose = FALSE)
  expect_true(any(grepl("1 3PL item[,)]", capture.output(print(one)))))
  expect_true(any(grepl("Log-posterior .* Beta\\(5, 17\\)", out)))
  expect_true(any(grepl("c + (1 - c)", capture.output(print(summary(fit))), fixed = TRUE)))
  mirt_table <- export_parameters(fit, "mirt")
  g_rows <- mirt_table[mirt_table$name == "g", ]
  expect_equal(g_rows$value, unname(cf[, "c"]))
  expect_identical(g_rows$est, c(FALSE, rep(TRUE, 4), FALSE))
  expect_identical(g_rows$prior.type, c("none", rep("beta", 4), "none"))
  # A bank from the fit carries c.
  refit <- fit_irt(three_pl_data(), itemtype = three_pl_types, fixed_items = fit, verbose = FALSE)
  expect_equal(coef(refit), cf)
})

# Every analysis takes fits with 3PL items; each one's test of them is
# beside its own (M2, S-X2, infit and outfit, LD X2, Q3, person fit, the
# score table, reliability, fitted(), anova(), DIF, the thresholds and the
# Wright map, the links).

test_that("fit_irt() refuses item types it does not know, and banks of the other family", {
  x <- three_pl_data(600, seed = 8)
  expect_error(fit_irt(x, itemtype = "4PL", verbose = FALSE), class = "quovela_error_itemtype",
               regexp = "\"2PL\", \"3PL\", \"Rasch\".*'4PL'")
  expect_error(fit_irt(x, itemtype = c("2PL", "3PL"), verbose = FALSE),
               class = "quovela_error_itemtype", regexp = "one per item \\(6\\); got 2")
  expect_error(fit_irt(x, itemtype = NA, verbose = FALSE), class = "quovela_error_itemtype")
  expect_error(fit_irt(x, itemtype = "3PL", c_prior = c(0.5, 3), verbose = FALSE),
               class = "quovela_error", regexp = "`c_prior`")
  bank_c <- data.frame(item = "item1", a = 1, nu = -1, c = 0.2)
  expect_error(fit_irt(x, itemtype = "2PL", fixed_items = bank_c, verbose = FALSE),
               class = "quovela_error", regexp = "lower asymptote c.*fitted as '2PL'")
  bank_2pl <- data.frame(item = "item2", a = 1.5, nu = 0)
  expect_error(fit_irt(x, itemtype = "3PL", fixed_items = bank_2pl, verbose = FALSE),
               class = "quovela_error", regexp = "without a lower asymptote c")
  # A bank with c, NA for an item, leaves that c free, as NA does for a
  # and nu: the fit holding a and nu alone.
  bank_na <- data.frame(item = c("item2", "item3"), a = c(1.5, 0.8), nu = c(0, 0.5), c = c(NA, 0.2))
  held <- fit_irt(x, itemtype = three_pl_types, fixed_items = bank_na, verbose = FALSE, se = FALSE)
  same <- fit_irt(x, itemtype = three_pl_types, fixed_a = c(item2 = 1.5, item3 = 0.8),
                  fixed_nu = c(item2 = 0, item3 = 0.5), fixed_c = c(item3 = 0.2), verbose = FALSE,
                  se = FALSE)
  expect_identical(coef(held, status = TRUE)$c_status[2:3], c("estimated", "fixed"))
  expect_equal(coef(held), coef(same), tolerance = 1e-10)
  # A 2PL item of a mirt table has g = 0, which is no lower asymptote.
  bank_g0 <- data.frame(item = "item1", a1 = 1, d = 1, g = 0)
  expect_silent(fit_irt(x, fixed_items = bank_g0, verbose = FALSE, se = FALSE))
  expect_error(fit_irt(x, itemtype = "2PL", fixed_c = c(item1 = 0.2), verbose = FALSE),
               class = "quovela_error", regexp = "`fixed_c` is for 3PL items")
  expect_error(fit_irt(x, itemtype = three_pl_types, fixed_c = c(item1 = 0.2), verbose = FALSE),
               class = "quovela_error", regexp = "'item1'.*no parameter c")
  expect_error(fit_irt(x, itemtype = "3PL", equal_slopes = TRUE, verbose = FALSE),
               class = "quovela_error", regexp = "`equal_slopes` is for 2PL items")
})

test_that("a 3PL item answered by too few persons holds c at its prior's mode, with a warning", {
  x <- three_pl_data(1000, seed = 9)
  x[-(1:30), "item4"] <- NA
  cases <- list(list(prior = c(5, 17), mode = 0.2), list(prior = c(3, 9), mode = 0.2),
                list(prior = NULL, mode = 0.2), list(prior = c(2, 5), mode = 0.2))
  cases[[4]]$mode <- 1 / 5
  for (cs in cases) {
    # (Without a prior some c end on their bound 0, which warns too.)
    withCallingHandlers(
      expect_warning(fit <- fit_irt(x, itemtype = "3PL", c_prior = cs$prior, verbose = FALSE),
                     class = "quovela_warning_family", regexp = "'item4'.*fewer than 50"),
      quovela_warning_bound = function(w) invokeRestart("muffleWarning"))
    expect_equal(unname(coef(fit)["item4", "c"]), cs$mode)
    expect_false(fit$model$constraints$est$c[4])
  }
  # Persons count, not their sampling weights: 30 persons of weight 3 are
  # 30 persons, in a matrix as in long data (which always counted persons).
  rownames(x) <- paste0("p", seq_len(1000))
  w <- stats::setNames(ifelse(seq_len(1000) <= 30, 3, 1), rownames(x))
  long <- long_responses(data.frame(person = rep(rownames(x), ncol(x)), item = rep(colnames(x), each = 1000),
                                    response = as.vector(x))[!is.na(as.vector(x)), ])
  for (data in list(dense = x, long = long)) {
    expect_warning(fit <- fit_irt(data, itemtype = "3PL", weights = w, verbose = FALSE, se = FALSE),
                   class = "quovela_warning_family", regexp = "'item4'.*fewer than 50")
    expect_false(fit$model$constraints$est$c[4])
  }
})

test_that("the analyses of the answers alone are a 3PL fit's as its 2PL fit's", {
  x <- three_pl_data(600, seed = 12)
  g <- factor(rep(c("R", "F"), 300), c("R", "F"))
  # (How well the items are held does not matter here: a slope on its
  # bound warns.)
  three <- suppressWarnings(fit_irt(x, itemtype = three_pl_types, group = g, se = FALSE,
                                    verbose = FALSE))
  two <- fit_2pl(x, group = g, se = FALSE, verbose = FALSE)
  expect_identical(mh_dif(three), mh_dif(two))
  expect_identical(item_analysis(three), item_analysis(two))
})

# mirt 1.48 on SAT12 scored by its key (sat12_scored()), recorded in
# sat12-mirt.csv: mirt(data, 1, itemtype, quadpts = 61, theta_lim = c(-6,
# 6), TOL = 1e-8 (1e-9 without a prior), SE = TRUE, SE.type = "Oakes",
# accelerate = "none"), with parprior = list(c(k, "expbeta", 5, 17)) on
# every estimated g (mirt estimates logit g; "expbeta" is the beta density
# of g itself, with no Jacobian); coef(simplify = TRUE) and the SEs of
# coef(printSE = TRUE), those of logit g times g (1 - g). The mixed test
# has 3PL items 1-6, 8, 10, 16, 18, 19, 23, 25, 26 and 29.
sat12_mirt <- function(case) {
  tab <- utils::read.csv(test_path("sat12-mirt.csv"), stringsAsFactors = FALSE)
  tab[tab$case == case, ]
}

test_that("a mixed 2PL/3PL fit of SAT12 without a prior is mirt's", {
  ref <- sat12_mirt("mixed_no_prior")
  fit <- fit_irt(sat12_scored(), itemtype = ref$itemtype, c_prior = NULL, verbose = FALSE, tol = 1e-9)
  expect_true(fit$converged)
  cf <- coef(fit)
  expect_lt(max(abs(cf[, "a"] - ref$a1)), 1e-4)
  expect_lt(max(abs(cf[, "nu"] + ref$d)), 1e-4)
  expect_lt(max(abs(cf[, "c"] - ref$g)), 1e-4)
  # mirt: extract.mirt(mod, "logLik").
  expect_equal(fit$loglik, -9443.836239, tolerance = 1e-4 / 9443)
  expect_null(fit$logpost)
  se <- matrix(sqrt(diag(vcov(fit))), nrow(cf))
  three <- ref$itemtype == "3PL"
  expect_lt(max(abs(se[, 1] / ref$se_a1 - 1)), 1e-3)
  expect_lt(max(abs(se[, 2] / ref$se_d - 1)), 1e-3)
  expect_lt(max(abs(se[three, 3] / ref$se_g[three] - 1)), 1e-3)
})

test_that("under the beta prior a 3PL fit of SAT12 reaches a higher log-posterior than mirt, on mirt's objective", {
  # mirt stops these two fits where its log-likelihood still rises
  # ("Observed log-likelihood may still be increasing"), so its estimates
  # are no reference. What holds: at mirt's estimates the fit's objective is
  # mirt's log-likelihood plus its log-prior (the same function), and the
  # fit's own maximum is above it, a point where the log-posterior's
  # gradient vanishes.
  x <- sat12_scored()
  # mirt: extract.mirt(mod, "logLik") and mod@Fit$logPrior.
  cases <- list(list(case = "3PL_beta", loglik = -9450.499055, logprior = 47.359633),
                list(case = "mixed_beta", loglik = -9453.056328, logprior = 21.624364))
  for (cs in cases) {
    ref <- sat12_mirt(cs$case)
    fit <- fit_irt(x, itemtype = ref$itemtype, verbose = FALSE, tol = 1e-9, se = FALSE)
    expect_true(fit$converged)
    at_mirt <- fit$par
    at_mirt$a[] <- ref$a1
    at_mirt$nu[] <- -ref$d
    at_mirt$c[] <- ref$g
    e <- estep_at(fit$model, at_mirt)
    expect_equal(e$loglik, cs$loglik, tolerance = 1e-6 / 9450, label = cs$case)
    expect_equal(e$objective - e$loglik, cs$logprior, tolerance = 1e-6, label = cs$case)
    expect_gt(fit$logpost, cs$loglik + cs$logprior + 5)
    # The gradient of the log-posterior at the fit's estimates, by central
    # differences, in every free parameter.
    layout <- fit$model$layout
    p0 <- pack_par(layout, fit$par)
    free <- which(fit$model$free$index > 0)
    f <- function(p) estep_at(fit$model, unpack_par(layout, p))$objective
    h <- 1e-5
    grad <- vapply(free, function(i) {
      (f(replace(p0, i, p0[i] + h)) - f(replace(p0, i, p0[i] - h))) / (2 * h)
    }, numeric(1))
    expect_lt(max(abs(grad)), 1e-3, label = cs$case)
  }
})

test_that("a 3PL fit of shards is the fit in one process, and under a latent regression its SEs are the Hessian's", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 800)
  shards <- shard_responses(d$files, items = d$items)
  types <- rep(c("2PL", "3PL"), 6)
  for (reg in list(NULL, ~ses)) {
    label <- if (is.null(reg)) "no regression" else "regression"
    here <- fit_irt(d$long, itemtype = types, person_data = if (!is.null(reg)) d$persons,
                    regression = reg, verbose = FALSE, tol = 1e-9)
    sharded <- fit_irt(shards, itemtype = types, regression = reg, verbose = FALSE, tol = 1e-9)
    expect_true(here$converged, label = label)
    expect_equal(coef(sharded), coef(here), tolerance = 1e-8, label = label)
    expect_equal(sharded$loglik, here$loglik, tolerance = 1e-10, label = label)
    expect_equal(vcov(sharded), vcov(here), tolerance = 1e-7, label = label)
    # The shards hold the persons in their own order: matched by id.
    a <- predict(sharded, method = "WLE")
    b <- predict(here, method = "WLE")
    expect_setequal(a$id, b$id)
    expect_equal(a$theta[match(b$id, a$id)], b$theta, tolerance = 1e-7, label = label)
  }
  free <- which(here$model$free$index > 0)
  expect_equal(unname(solve(here$vcov[free, free])), -log_posterior_hessian(here), tolerance = 1e-5)
})

# The marginal log-likelihood of 0/1 answers `x` under 2PL/3PL items (a,
# nu, c) and a standard normal ability, integrated by Gauss-Hermite
# quadrature of `k` points as ltm's tpm() integrates it (its GHk): the
# nodes and weights from the eigen decomposition of the Hermite
# polynomials' Jacobi matrix, computed here, not taken from ltm.
gauss_hermite_loglik <- function(x, a, nu, c, k) {
  j <- seq_len(k - 1)
  jacobi <- matrix(0, k, k)
  jacobi[cbind(j, j + 1)] <- jacobi[cbind(j + 1, j)] <- sqrt(j / 2)
  ev <- eigen(jacobi, symmetric = TRUE)
  theta <- sqrt(2) * ev$values
  w <- ev$vectors[1, ]^2
  z <- outer(theta, a) - rep(nu, each = k)
  g <- rep(c, each = k)
  # Far out on the nodes P rounds to 1 or, for c = 0, to 0: both logs from
  # the logistic's own.
  log_q <- log1p(-g) + stats::plogis(z, lower.tail = FALSE, log.p = TRUE)
  log_p <- log(g + (1 - g) * stats::plogis(z))
  dim(log_p) <- dim(z)
  log_p[g == 0] <- stats::plogis(z[g == 0], log.p = TRUE)
  lj <- x %*% t(log_p) + (1 - x) %*% t(log_q) + rep(log(w), each = nrow(x))
  m <- apply(lj, 1, max)
  sum(m + log(rowSums(exp(lj - m))))
}

test_that("a mixed 2PL/3PL fit of SAT12 without a prior is at least ltm's tpm() on ltm's own objective", {
  # ltm 1.2.0: tpm(as.data.frame(sat12_scored()), constraint = cbind(<the
  # 2PL items>, 1, 1e-12), control = list(GHk = 61, iter.qN = 5000,
  # optimizer = "nlminb")), the 3PL items those of sat12_mirt("mixed_no_
  # prior"); its log.Lik and coefficients (c.i is logit c, beta.1i is -nu,
  # beta.2i is a), converged (conv 0). Its c of 1e-12 for the 2PL items is
  # 0 here.
  ltm <- list(
    loglik = -9443.83814872,
    a = c(2.149961, 1.999966, 2.303175, 1.960082, 1.060057, 2.777187, 0.975980, 2.385438, 0.485261,
          1.352640, 1.650730, 0.154271, 1.056540, 0.971224, 1.258322, 2.270011, 1.555209, 2.305447,
          1.080116, 1.380415, 0.601030, 1.385665, 1.409821, 1.149043, 1.571684, 2.848842, 1.723866,
          1.058824, 2.392210, 0.377166, 2.139353, 0.103284),
    nu = c(3.116568, 0.107698, 2.751610, 2.625923, -0.400315, 4.270751, -1.370213, 4.126593,
           -2.128909, 0.910305, -5.280237, 0.345199, -0.825129, -1.145479, -1.914289, 2.640826,
           -4.260468, 1.533178, 0.328100, -2.526980, -2.521132, -3.398321, 2.121533, -1.239864,
           1.782441, 1.380686, -2.663352, -0.150923, 2.809773, 0.249231, -2.677430, 1.649505),
    c = c(0.174312, 0.166600, 0.130156, 0.260405, 0.095340, 0.067592, 0, 0.128759, 0, 0.128239, 0, 0,
          0, 0, 0, 0.284697, 0, 0.076296, 0.202336, 0, 0, 0, 0.172380, 0, 0.196552, 0.182044, 0, 0,
          0.201614, 0, 0, 0))
  x <- sat12_scored()
  types <- sat12_mirt("mixed_no_prior")$itemtype
  fit <- fit_irt(x, itemtype = types, c_prior = NULL, verbose = FALSE, tol = 1e-9, se = FALSE)
  expect_true(fit$converged)
  cf <- coef(fit)
  # ltm's objective, the log-likelihood on 61 Gauss-Hermite points, is
  # the one computed here: at its estimates it is its log.Lik.
  expect_equal(gauss_hermite_loglik(x, ltm$a, ltm$nu, ltm$c, 61), ltm$loglik, tolerance = 1e-5 / 9443)
  # On that objective the fit's estimates are at least as high as ltm's
  # own (by 7e-5: nlminb stops a little short of its maximum)...
  expect_gte(gauss_hermite_loglik(x, cf[, "a"], cf[, "nu"], cf[, "c"], 61), ltm$loglik)
  # ...and on the fit's 61 equally spaced nodes, ltm's estimates are below
  # the fit's maximum by no more than the two quadratures differ there.
  at_ltm <- replace(fit$par, c("a", "nu", "c"), ltm[c("a", "nu", "c")])
  gap <- fit$loglik - estep_at(fit$model, at_ltm)$loglik
  expect_gte(gap, 0)
  expect_lt(gap, 1e-3)
  # The two maxima are a quadrature apart: where the likelihood is this
  # flat (the SE of item 1's a is 0.92) that moves a and nu by up to 0.01
  # and c by up to 0.003.
  expect_lt(max(abs(cf[, "a"] - ltm$a)), 0.01)
  expect_lt(max(abs(cf[, "nu"] - ltm$nu)), 0.01)
  expect_lt(max(abs(cf[, "c"] - ltm$c)), 0.003)
})

test_that("TAM's tam.mml.3pl() has the fit's log-likelihood at equal nodes, and stops below its maximum", {
  # TAM 4.3-25 on three_pl_data() (1,500 persons), the 3PL items 2 to 5:
  # tam.mml.3pl(as.data.frame(x), gammaslope.des = "2PL", est.guess = c(0,
  # 1, 2, 3, 4, 0), guess = 0.2 * (est.guess > 0), guess.prior = <Beta(5,
  # 17) rows for items 2 to 5, 0 elsewhere, or NULL>, max.guess = 0.95,
  # est.variance = FALSE, control = list(nodes = seq(-6, 6, length.out =
  # 61), conv = 1e-8, convD = 1e-8, maxiter = 20000)): -deviance / 2 (its
  # deviance has no prior term), and item$B.Cat1.Dim1 (a), item$AXsi_.Cat1
  # (nu) and item$guess (c). `at_fit` is its -deviance / 2 with every
  # parameter held at the fit's estimates (xsi.fixed, gammaslope.fixed,
  # est.guess = 0, beta.fixed = matrix(c(1, 1, 0), 1), maxiter = 1). TAM
  # drives the c of items 3 and 5 towards 0 and stops there (57 and 61
  # iterations), well below the maximum: no reference for the estimates.
  cases <- list(
    list(name = "no prior", prior = NULL, at_fit = -5781.868759, loglik = -5783.291053,
         a = c(0.8997589, 1.1822712, 0.5565968, 1.5522479, 0.9325936, 1.197864),
         nu = c(-0.950211, -0.3985198, 0.0142097, 0.2823779, -0.5943746, 0.3899421),
         c = c(0, 0.0044927, 4e-04, 0.0027454, 4e-04, 0)),
    list(name = "Beta(5, 17)", prior = c(5, 17), at_fit = -5783.539083, loglik = -5797.634670,
         a = c(0.9028458, 1.3789352, 0.5940873, 1.6398872, 1.0715898, 1.1835061),
         nu = c(-1.0308512, -0.5493873, -0.0390746, 0.1388113, -0.7160426, 0.2801821),
         c = c(0, 0.051784, 0.0445323, 0.0368275, 0.0545079, 0)))
  x <- three_pl_data()
  for (cs in cases) {
    fit <- suppressWarnings(fit_irt(x, itemtype = three_pl_types, c_prior = cs$prior, verbose = FALSE,
                                    tol = 1e-10, se = FALSE))
    expect_true(fit$converged, label = cs$name)
    # The same function at the fit's estimates...
    expect_equal(fit$loglik, cs$at_fit, tolerance = 1e-6 / 5781, label = cs$name)
    # ...and at TAM's (given to 7 digits).
    at_tam <- estep_at(fit$model, replace(fit$par, c("a", "nu", "c"), cs[c("a", "nu", "c")]))
    expect_equal(at_tam$loglik, cs$loglik, tolerance = 1e-5 / 5783, label = cs$name)
    expect_gt(fit$loglik, cs$loglik + 1)
    expect_gt(fit$logpost %||% fit$loglik, at_tam$objective + 1)
  }
})

test_that("a 3PL bank in linked booklets recovers its items, and its SEs' intervals cover them", {
  # bench/bank3pl.R at a small size: 12 items in four blocks of three,
  # four booklets of two blocks each (AB, BC, CD, DA), 6,000 persons, each
  # item answered by 3,000 of them. At this size the 3PL's a and nu are
  # recovered to an RMSE of about 0.2 to 0.45 over seeds 1 to 6 (the
  # bench's 10,000 answers per item give 0.09), so the bounds are loose;
  # the intervals' coverage and the spread of the errors in SEs are what
  # catch SEs of the wrong size.
  truth <- data.frame(a = rep(c(0.9, 1.3, 1.7), 4),
                      b = c(-1.5, 0.3, 1.2, -0.6, 0.9, -0.3, 1.5, -1.2, 0, 0.6, -0.9, 0.2),
                      c = rep(c(0.1, 0.15, 0.2, 0.25), each = 3))
  truth$nu <- truth$a * truth$b
  blocks <- split(1:12, rep(1:4, each = 3))
  design <- list(B1 = 1:2, B2 = 2:3, B3 = 3:4, B4 = c(4, 1))
  x <- simulate_irt(6000, truth$a, truth$nu, truth$c, seed = 1)
  attr(x, "theta") <- NULL
  booklet <- rep(names(design), length.out = nrow(x))
  for (k in names(design)) x[booklet == k, -unlist(blocks[design[[k]]])] <- NA
  fit <- fit_irt(x, itemtype = "3PL", booklet = booklet, verbose = FALSE, tol = 1e-6)
  expect_true(fit$converged)
  cf <- coef(fit)
  se <- matrix(sqrt(diag(vcov(fit))), 12, dimnames = list(NULL, c("a", "nu", "c")))
  err <- cf[, c("a", "nu", "c")] - as.matrix(truth[c("a", "nu", "c")])
  rmse <- sqrt(colMeans(err^2))
  expect_lt(rmse[["a"]], 0.35)
  expect_lt(rmse[["nu"]], 0.35)
  expect_lt(rmse[["c"]], 0.08)
  z <- err / se
  # 36 intervals: 35 hold their truth here; 31 is 2 binomial SDs below 95%.
  expect_gte(sum(abs(z) < stats::qnorm(0.975)), 31)
  expect_gt(stats::sd(as.vector(z)), 0.5)
  expect_lt(stats::sd(as.vector(z)), 1.5)
})

test_that("the 3PL's gradient and Hessian of the expected log-posterior are the derivatives of its value", {
  # The value the M-step climbs: expected right and wrong answers at the
  # nodes against log P and log(1 - P), plus the prior weighted by w.
  nodes <- seq(-6, 6, length.out = 61)
  set.seed(3)
  counts <- matrix(stats::runif(61, 1, 40), 1)
  correct <- counts * matrix(stats::runif(61), 1)
  value <- function(fam, p, j, w) {
    tm <- family_node_terms(fam, list(a = p[1], nu = p[2], c = p[3]), nodes)
    lp <- family_log_prior(fam, list(a = p[1], nu = p[2], c = p[3]))
    sum(correct[j, ] * tm$logit + counts[j, ] * tm$log1m) + if (is.null(lp)) 0 else w * lp$value
  }
  cases <- list(
    list(name = "beta prior", fam = family_3pl(), par = c(1.2, 0.4, 0.2)),
    list(name = "no prior", fam = family_3pl(NULL), par = c(0.7, -1, 0.1)),
    list(name = "c near 0", fam = family_3pl(NULL), par = c(1.5, 0.3, 1e-4)),
    # z reaches -48 and 48 on the nodes: 1 - L rounds to 0 at the top.
    list(name = "steep", fam = family_3pl(), par = c(8, 0, 0.25))
  )
  for (cs in cases) {
    p <- cs$par
    # Near 0, c's curvature is steep: its step within c's own scale.
    h <- c(1e-5, 1e-5, min(1e-5, p[3] / 1000))
    d <- family_expected_derivs(cs$fam, list(a = p[1], nu = p[2], c = p[3]), counts[1, , drop = FALSE],
                                correct[1, , drop = FALSE], nodes, 2)
    f <- function(q) value(cs$fam, q, 1, 2)
    e <- diag(3) * h
    grad <- vapply(1:3, function(i) (f(p + e[i, ]) - f(p - e[i, ])) / (2 * h[i]), numeric(1))
    expect_equal(d$grad[1, ], grad, tolerance = 1e-6, label = paste(cs$name, "gradient"))
    # The Hessian by central differences of the gradient's closed form.
    gr <- function(q) {
      family_expected_derivs(cs$fam, list(a = q[1], nu = q[2], c = q[3]), counts[1, , drop = FALSE],
                             correct[1, , drop = FALSE], nodes, 2)$grad[1, ]
    }
    hess <- vapply(1:3, function(i) (gr(p + e[i, ]) - gr(p - e[i, ])) / (2 * h[i]), numeric(3))
    expect_equal(d$hess[1, , ], hess, tolerance = 1e-6, label = paste(cs$name, "Hessian"))
    expect_equal(d$hess[1, , ], t(d$hess[1, , ]), label = paste(cs$name, "symmetry"))
  }
})

test_that("the 3PL's M-step never lowers an item's expected log-posterior, however far it starts", {
  # From far off, a full Newton step can land below its start; each item's
  # step is halved until it does not.
  fit <- mixed_fit()
  e <- estep_at(fit$model, fit$par)
  nodes <- fit$model$quad$nodes
  k <- 2:5
  sub_e <- list(counts = e$counts[k, ], correct = e$correct[k, ])
  fam <- family_3pl()
  value <- function(p) {
    tm <- family_node_terms(fam, p, nodes)
    rowSums(sub_e$correct * tm$logit + sub_e$counts * tm$log1m) + family_log_prior(fam, p)$value
  }
  box <- list(a = matrix(c(-10, 10), 4, 2, byrow = TRUE), nu = matrix(c(-40, 40), 4, 2, byrow = TRUE),
              c = matrix(c(0, 0.95), 4, 2, byrow = TRUE))
  free <- list(a = rep(TRUE, 4), nu = rep(TRUE, 4), c = rep(TRUE, 4))
  starts <- list(c(4, -6, 0.5), c(0.2, 5, 0.02), c(6, 6, 0.6), c(-2, 0, 0.3))
  for (s in starts) {
    start <- list(a = rep(s[1], 4), nu = rep(s[2], 4), c = rep(s[3], 4))
    m <- family_mstep(fam, sub_e, start, free, box, nodes, list(counts = rep(1, 4), prior = 1))
    expect_true(all(value(m) >= value(start)), label = paste(s, collapse = ", "))
  }
})
