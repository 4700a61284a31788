# Latent regression: persons with their own prior N(x' beta + m_g, var_g).
regression_data <- function(n = 600, items = 6, seed = 8, beta = c(0.6, -0.4)) {
  withr::local_seed(seed)
  pd <- data.frame(z = stats::rnorm(n), w = stats::rbinom(n, 1, 0.4))
  theta <- beta[1] * pd$z + beta[2] * pd$w + stats::rnorm(n)
  a <- seq(0.8, 1.8, length.out = items)
  nu <- seq(-1, 1, length.out = items)
  p <- stats::plogis(outer(theta, a) - rep(nu, each = n))
  x <- matrix(as.integer(stats::runif(n * items) < p), n, items,
              dimnames = list(NULL, paste0("item", seq_len(items))))
  list(x = x, person_data = pd, theta = theta)
}

# Marginal log-likelihood written out: every person's prior on the nodes is
# exp(-(theta - mu)^2 / (2 v)) over the normaliser of N(0, v), with the
# person variables centred at their mean (the reference group's mean
# ability is 0); `g` the items' lower asymptotes.
regression_loglik <- function(x, a, nu, beta, var, design, nodes = seq(-6, 6, length.out = 61),
                              g = 0 * a) {
  mu <- as.vector(design %*% beta)
  g <- rep(g, each = length(nodes))
  z <- outer(nodes, a) - rep(nu, each = length(nodes))
  # log(1 - P) from the upper tail, finite however steep the item.
  lik <- exp(log(g + (1 - g) * stats::plogis(z)) %*% t(x) +
               (log1p(-g) + stats::plogis(z, lower.tail = FALSE, log.p = TRUE)) %*% t(1 - x))
  prior <- exp(-outer(nodes, mu, `-`)^2 / (2 * var)) / sum(exp(-nodes^2 / (2 * var)))
  sum(log(colSums(lik * prior)))
}

test_that("the fit is the maximum of the marginal likelihood written out", {
  d <- regression_data(n = 300, items = 4)
  fit <- fit_2pl(d$x, regression = ~ z + w, person_data = d$person_data, verbose = FALSE,
                 tol = 1e-10)
  design <- scale(as.matrix(d$person_data), scale = FALSE)
  ll <- function(p) regression_loglik(d$x, p[1:4], p[5:8], p[9:10], 1, design)
  p0 <- c(coef(fit)[, "a"], coef(fit)[, "nu"], fit$par$beta)
  expect_equal(ll(p0), fit$loglik, tolerance = 1e-12)
  best <- stats::optim(p0 + 0.05, ll, method = "BFGS",
                       control = list(fnscale = -1, reltol = 1e-14, maxit = 500))
  expect_lt(best$value - fit$loglik, 1e-7)
  expect_equal(unname(best$par), unname(p0), tolerance = 1e-4)
})

test_that("the M-step of the regression is the maximum of the expected complete-data prior", {
  d <- regression_data(n = 200, items = 4, seed = 2)
  g <- rep(c("A", "B"), 100)
  # Stopped early, so that the step from here is not 0.
  fit <- suppressWarnings(fit_2pl(d$x, group = g, regression = ~ z + w,
                                  person_data = d$person_data, verbose = FALSE, se = FALSE,
                                  max_cycles = 3))
  model <- fit$model
  par <- fit$par
  e <- estep_at(model, par)
  up <- regression_mstep(e, model, par)
  # The expected log-prior by brute force: every person's posterior on the
  # nodes, from a pass, against their log-prior at (beta, means, vars).
  nodes <- model$quad$nodes
  post <- do.call(rbind, posterior_collect(serial_backend(model$data), par, model$quad,
                                           function(block, bp) posterior_probs(bp),
                                           model_prior(par, model$quad, model$latent)))
  x <- model$data$design
  grp <- model$data$group
  f <- model$data$freq
  expected <- function(q) {
    beta <- q[1:2]
    m <- c(0, q[3])
    v <- c(1, q[4])
    mu <- as.vector(x %*% beta) + m[grp]
    lp <- -outer(mu, nodes, function(u, t) (t - u)^2) / (2 * v[grp]) -
      log(vapply(v, function(s) sum(exp(-nodes^2 / (2 * s))), 1))[grp]
    sum(f * rowSums(post * lp))
  }
  q_up <- c(up$beta, up$mean, up$var)
  best <- stats::optim(q_up + c(0.1, -0.1, 0.1, 0.2), expected, method = "L-BFGS-B",
                       lower = c(-5, -5, -4, 0.01), upper = c(5, 5, 4, 9),
                       control = list(fnscale = -1, factr = 1e2))
  expect_lt(best$value - expected(q_up), 1e-8)
  expect_equal(best$par, q_up, tolerance = 1e-4)
})

test_that("a group's residual variance is its M-step's maximum to the last bits", {
  # The maximum is where the kernel's second moment on the nodes is the
  # posterior's, s / n; a search that stopped 1e-8 off kept EM's map from
  # settling, and a fit of groups with a regression ran for hundreds of
  # cycles at a change of 1e-8.
  nodes <- seq(-6, 6, length.out = 61)
  second <- function(v) sum(normal_on_nodes(0, v, nodes) * nodes^2)
  bounds <- c(0.01, 9)
  cases <- data.frame(v = c(0.05, 0.37, 1, 2.9, 20, 0.001), now = c(1, 1, 0.5, 8, 1, 1),
                      want = c(NA, NA, NA, NA, 9, 0.01))
  for (k in seq_len(nrow(cases))) {
    n <- 250
    v <- regression_variance(n * second(cases$v[k]), n, nodes, bounds, cases$now[k])
    want <- if (is.na(cases$want[k])) cases$v[k] else cases$want[k]
    expect_lt(abs(v / want - 1), 1e-12, label = paste("variance", cases$v[k]))
  }
  # Groups with a regression converge as either alone does.
  d <- regression_data(n = 1000, items = 8, seed = 4)
  g <- rep(c("A", "B"), 500)
  fit <- fit_2pl(d$x, group = g, regression = ~ z, person_data = d$person_data, se = FALSE,
                 verbose = FALSE, tol = 1e-10)
  expect_true(fit$converged)
  expect_lt(fit$cycles, 60)
})

test_that("the expanded scale of groups with a regression keeps the likelihood", {
  # With theta = c + s theta', the coefficients go to beta / s with the
  # groups' means and variances and the items: the likelihood at the moved
  # parameters is that of the model whose reference group has the
  # intercept and residual variance that the expansion estimated.
  d <- regression_data(n = 600, items = 6, seed = 3)
  g <- rep(c("A", "B"), 300)
  fit <- suppressWarnings(fit_2pl(d$x, group = g, regression = ~ z + w, person_data = d$person_data,
                                  se = FALSE, verbose = FALSE, max_cycles = 1, accelerate = FALSE))
  model <- fit$model
  par <- fit$par
  e <- estep_at(model, par)
  x <- reference_expansion(model$latent, e, model, par, TRUE, TRUE)
  moved <- expand_scale(par, e, model, model$constraints$est$a)
  expect_false(isTRUE(all.equal(moved$a, par$a)))
  expanded <- model
  expanded$latent$ref_mean <- x$post[1]
  expanded$latent$ref_var <- x$post[2]
  free <- latent_free(model$latent)
  at <- par
  at$mean <- x$mean[free$mean]
  at$var <- x$var[free$var]
  at$beta <- x$beta
  # Equal but for the persons' priors' tails beyond the nodes.
  expect_equal(estep_at(model, moved)$loglik, estep_at(expanded, at)$loglik, tolerance = 1e-7)
})

test_that("the table's intercept is the mean at the variables' 0, the origin their centre's", {
  # The help said the reference group's intercept is `ref_mean`, the table
  # showed another number: the variables are centred, and the intercept at
  # their value 0 is not the origin. Put on that origin (as TAM and mirt
  # have it), the fit has intercept 0 and thresholds nu - a c_0.
  d <- regression_data(n = 400, items = 5, seed = 6)
  d$person_data$z <- d$person_data$z + 2
  fit <- fit_2pl(d$x, regression = ~ z + w, person_data = d$person_data, verbose = FALSE)
  tab <- fit$regression
  c0 <- tab$estimate[tab$term == "(Intercept)"]
  centre <- colMeans(d$person_data)
  expect_equal(c0, -sum(centre * fit$par$beta))
  expect_match(gsub("\\s+", " ", paste(capture.output(print(fit)), collapse = " ")),
               "centred at their mean in the sample \\(z = [0-9.]+, w = [0-9.]+\\), where its mean ability is 0")
  moved <- rescale_fit(fit, A = 1, B = -c0)
  expect_equal(moved$regression$estimate[moved$regression$term == "(Intercept)"], 0, tolerance = 1e-8)
  expect_equal(coef(moved)[, "nu"], coef(fit)[, "nu"] - coef(fit)[, "a"] * c0)
})

test_that("a regression without person variables is the fit without regression", {
  d <- regression_data()
  g <- rep(c("A", "B"), length.out = nrow(d$x))
  for (grp in list(NULL, g)) {
    plain <- fit_2pl(d$x, group = grp, verbose = FALSE, tol = 1e-9)
    none <- fit_2pl(d$x, group = grp, regression = ~ 1, person_data = d$person_data,
                    verbose = FALSE, tol = 1e-9)
    expect_equal(coef(none), coef(plain), tolerance = 1e-7)
    expect_equal(none$loglik, plain$loglik, tolerance = 1e-10)
    expect_equal(none$groups, plain$groups, tolerance = 1e-5)
  }
})

test_that("standard errors of the regression come from the curvature of the likelihood", {
  d <- regression_data(n = 400, items = 4, seed = 3)
  fit <- fit_2pl(d$x, regression = ~ z + w, person_data = d$person_data, verbose = FALSE,
                 tol = 1e-10)
  hess <- layout_hessian(fit)
  expect_equal(unname(fit$vcov), solve(-hess), tolerance = 1e-4)
  expect_equal(fit$regression$se[1:2], sqrt(diag(solve(-hess)))[9:10], tolerance = 1e-4)
  # The intercept, the mean at the variables' 0: minus their centre times
  # beta, by the delta method; the residual variance held at 1.
  centre <- colMeans(d$person_data)
  v_beta <- solve(-hess)[9:10, 9:10]
  expect_identical(fit$regression$term, c("z", "w", "(Intercept)", "residual variance"))
  expect_equal(fit$regression$estimate[3], -sum(centre * fit$par$beta))
  expect_equal(fit$regression$se[3], sqrt(drop(t(centre) %*% v_beta %*% centre)), tolerance = 1e-4)
  expect_identical(fit$regression$estimate[4], 1)
  expect_true(is.na(fit$regression$se[4]))
})

test_that("a regression over 2PL and 3PL items has the likelihood and curvature written out", {
  d <- regression_data(n = 1000, items = 6, seed = 5)
  tr <- three_pl_truth
  withr::local_seed(4)
  p <- rep(tr$c, each = 1000) + (1 - rep(tr$c, each = 1000)) *
    stats::plogis(outer(d$theta, tr$a) - rep(tr$nu, each = 1000))
  x <- matrix(as.integer(stats::runif(length(p)) < p), 1000, dimnames = list(NULL, colnames(d$x)))
  fit <- fit_irt(x, itemtype = three_pl_types, regression = ~ z + w, person_data = d$person_data,
                 verbose = FALSE, tol = 1e-10)
  cf <- coef(fit)
  design <- scale(as.matrix(d$person_data), scale = FALSE)
  expect_equal(regression_loglik(x, cf[, "a"], cf[, "nu"], fit$par$beta, 1, design, g = cf[, "c"]),
               fit$loglik, tolerance = 1e-12)
  # The standard errors are those of the log-posterior's curvature (the
  # beta prior on the 3PL items' c), the regression's included.
  free <- which(fit$model$free$index > 0)
  expect_equal(unname(sqrt(diag(vcov(fit)))[free]), sqrt(diag(solve(-log_posterior_hessian(fit)))),
               tolerance = 1e-4)
  expect_equal(fit$regression$se[1:2], unname(sqrt(diag(vcov(fit)))[c("beta:z", "beta:w")]))
})

test_that("a regression over 2PL and 3PL items under sampling weights has the sandwich written out", {
  withr::local_seed(16)
  n <- 500
  z <- stats::rnorm(n)
  theta <- 0.6 * z + stats::rnorm(n)
  tr <- three_pl_truth
  p <- rep(tr$c, each = n) + (1 - rep(tr$c, each = n)) *
    stats::plogis(outer(theta, tr$a) - rep(tr$nu, each = n))
  x <- matrix(as.integer(stats::runif(length(p)) < p), n, dimnames = list(NULL, paste0("item", 1:6)))
  w <- stats::runif(n, 0.2, 3)
  fit <- fit_irt(x, itemtype = three_pl_types, regression = ~ z, person_data = data.frame(z = z),
                 weights = w, verbose = FALSE, tol = 1e-9)
  # The persons one by one, their weights on the fit's scale, against
  # which the prior on c counts once.
  table <- item_table(fit$model)
  table$freq <- rep(1, n)
  one_by_one <- list(model = derive_model(fit$model, table, checks = FALSE, collapse = FALSE))
  w_rows <- numeric(n)
  w_rows[fit$model$data$index] <- w * n / sum(w)
  free <- fit$model$free$index > 0
  expect_equal(unname(vcov(fit)[free, free]), unname(numeric_sandwich(fit, one_by_one, w_rows)),
               tolerance = 1e-4)
})

test_that("long data with person variables matched by id give the dense fit", {
  withr::local_seed(107)
  d <- regression_data(n = 400)
  w <- which(!is.na(d$x), arr.ind = TRUE)
  long <- data.frame(person = w[, 1], item = colnames(d$x)[w[, 2]], response = d$x[w])
  pd <- cbind(person = seq_len(nrow(d$x)), d$person_data)[sample(nrow(d$x)), ]
  dense <- fit_2pl(d$x, regression = ~ z + w, person_data = d$person_data, verbose = FALSE)
  sparse <- fit_2pl(long_responses(long), regression = ~ z + w, person_data = pd,
                    verbose = FALSE)
  expect_equal(coef(sparse), coef(dense), tolerance = 1e-10)
  expect_equal(sparse$regression, dense$regression, tolerance = 1e-8)
  expect_equal(predict(sparse)$theta, predict(dense)$theta, tolerance = 1e-8)
})

test_that("a matrix with row names takes the rows of its table of persons by id", {
  withr::local_seed(108)
  d <- regression_data(n = 300)
  ids <- sprintf("s%03d", seq_len(300))
  x <- d$x
  rownames(x) <- ids
  pd <- cbind(d$person_data, g = rep(c("a", "b"), 150), wt = stats::runif(300, 0.5, 2))
  o <- sample(300)
  named <- pd[o, ]
  rownames(named) <- ids[o]
  # Rows that subsetting numbered are no ids: such a table is taken in order.
  numbered <- rbind(pd[1:5, ], pd)[-(1:5), ]
  tables <- list(column = cbind(id = ids, pd)[o, ], row_names = named, in_order = pd,
                 numbered = numbered)
  models <- list(regression = list(regression = ~ z + w, weights = "wt"), groups = list(group = "g"))
  for (model in names(models)) {
    fits <- lapply(tables, function(table) {
      do.call(fit_2pl, c(list(x, person_data = table, se = FALSE, verbose = FALSE), models[[model]]))
    })
    for (k in names(tables)[-3]) {
      expect_identical(coef(fits[[k]]), coef(fits$in_order), label = paste(model, k))
      expect_identical(fits[[k]]$regression, fits$in_order$regression, label = paste(model, k))
    }
  }
  # Ids that do not match are refused, naming the first that is missing.
  other <- cbind(id = ids, pd)
  other$id[7] <- "t007"
  twice <- cbind(id = ids, pd)
  twice$id[9] <- ids[8]
  cases <- list(list(other, "must have a row for every person; 1 are missing, the first s007"),
                list(twice, "must have one row per person; person s008 is in rows 8, 9"))
  for (case in cases) {
    expect_error(fit_2pl(x, regression = ~ z, person_data = case[[1]], verbose = FALSE),
                 case[[2]], fixed = TRUE, class = "quovela_error")
  }
})

test_that("regressions that cannot be fitted are refused", {
  d <- regression_data(n = 100)
  pd <- d$person_data
  pd$z[7] <- NA
  cases <- list(
    list(list(regression = ~ z, person_data = pd), "row 7 of `person_data` has NA"),
    list(list(regression = ~ z, person_data = pd[1:50, ]), "one row per row of `data` (100); got 50"),
    list(list(regression = "z", person_data = pd), "must be a one-sided formula"),
    list(list(regression = ~ z, person_data = d$person_data, latent = "histogram"),
         "needs normal abilities"),
    list(list(person_data = pd), "`person_data` goes with `regression`"),
    list(list(regression = ~ w + I(2 * w), person_data = d$person_data), "collinear"),
    # Every level of a factor without the intercept: the levels add up to
    # the mean, which is the regression's intercept.
    list(list(regression = ~ 0 + f, person_data = transform(d$person_data, f = factor(w))),
         "'f1' is a combination of the mean"),
    list(list(regression = ~ f, person_data = transform(d$person_data, f = factor(w, 0:2))),
         "The factor 'f' of `regression` has level '2' that no person has"),
    list(list(regression = ~ z + v, person_data = d$person_data), "uses 'v', which is not a column"),
    # A variable constant within the groups is their means again.
    list(list(regression = ~ z + grp, group = rep(1:2, 50),
              person_data = transform(d$person_data, grp = rep(1:2, 50))),
         "'grp' is a combination of the groups' means")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, c(list(d$x, verbose = FALSE), case[[1]])),
                 class = "quovela_error", regexp = case[[2]], fixed = TRUE)
  }
  long <- long_responses(data.frame(person = rep(1:50, each = 3), item = rep(c("a", "b", "c"), 50),
                                    response = rep(c(0:1, 1:0), length.out = 150)))
  expect_error(fit_2pl(long, regression = ~ z, person_data = d$person_data),
               class = "quovela_error", regexp = "must have the person column 'person'")
  # A missing value is reported by its row in `person_data`, whatever the
  # order of the persons there.
  pd <- data.frame(person = 50:1, z = c(1:9, NA, 11:50))
  expect_error(fit_2pl(long, regression = ~ z, person_data = pd), class = "quovela_error",
               regexp = "row 10 of `person_data` has NA", fixed = TRUE)
})

test_that("the coefficients do not depend on the variables' origin or unit", {
  d <- regression_data(n = 500, seed = 4)
  base <- fit_2pl(d$x, regression = ~ z + w, person_data = d$person_data, verbose = FALSE,
                  tol = 1e-9)
  # The same variables shifted far from 0, and in other units: the
  # coefficients scale with the unit, the item parameters and the
  # log-likelihood stay.
  for (shift in c(6, 100)) {
    for (unit in c(1, 1e6, 1e-4)) {
      pd <- data.frame(z = (d$person_data$z + shift) / unit, w = d$person_data$w - shift)
      fit <- fit_2pl(d$x, regression = ~ z + w, person_data = pd, verbose = FALSE, tol = 1e-9)
      expect_equal(fit$regression$estimate[1:2], base$regression$estimate[1:2] * c(unit, 1),
                   tolerance = 1e-6)
      expect_equal(fit$regression$se[1:2], base$regression$se[1:2] * c(unit, 1), tolerance = 1e-4)
      expect_equal(coef(fit), coef(base), tolerance = 1e-6)
      expect_equal(fit$loglik, base$loglik, tolerance = 1e-10)
    }
  }
})

test_that("persons without answers take their own prior under the regression", {
  d <- regression_data(n = 600, seed = 6)
  x <- d$x
  x[1:200, ] <- NA
  fit <- suppressMessages(fit_2pl(x, regression = ~ z + w, person_data = d$person_data,
                                  verbose = FALSE))
  # With no answers the posterior is the prior N(x'beta + m, 1), discretised
  # on the nodes; the variables are centred at their mean over the persons
  # who answered.
  centre <- colMeans(d$person_data[201:600, ])
  mu <- as.vector(scale(as.matrix(d$person_data[1:200, ]), centre, FALSE) %*% fit$par$beta)
  nodes <- fit$model$quad$nodes
  w <- exp(-outer(mu, nodes, `-`)^2 / 2)
  w <- w / rowSums(w)
  eap <- predict(fit)
  expect_equal(eap$theta[1:200], as.vector(w %*% nodes), tolerance = 1e-10)
  expect_equal(eap$se[1:200], sqrt(as.vector(w %*% nodes^2) - as.vector(w %*% nodes)^2),
               tolerance = 1e-10)
  # Their plausible values follow the regression as everyone's do.
  pv <- plausible_values(fit, n = 20, seed = 3, draw_items = FALSE)
  slope <- stats::coef(stats::lm(rowMeans(pv[1:200, ]) ~ d$person_data$z[1:200] +
                                   d$person_data$w[1:200]))[2:3]
  expect_equal(unname(slope), unname(fit$par$beta), tolerance = 0.1)
})
