# The M-steps of the ability distributions.

test_that("the normal M-step matches the prior's moments on the nodes to the posterior's", {
  withr::local_seed(105)
  nodes <- normal_quadrature(41)$nodes
  for (truth in list(c(0.7, 0.5), c(-1.2, 2), c(0, 1))) {
    n <- 300 * dnorm(nodes, truth[1], sqrt(truth[2])) * runif(41, 0.8, 1.2)
    fit <- normal_mstep(n, nodes)
    w <- normal_on_nodes(fit$mean, fit$var, nodes)
    target <- c(sum(n * nodes), sum(n * nodes^2)) / sum(n)
    expect_equal(c(sum(w * nodes), sum(w * nodes^2)), target, tolerance = 1e-10)
    # No other normal on the nodes does better.
    ll <- function(m, v) sum(n * log(normal_on_nodes(m, v, nodes)))
    best <- ll(fit$mean, fit$var)
    for (d in list(c(0.01, 0), c(-0.01, 0), c(0, 0.01), c(0, -0.01))) {
      expect_lt(ll(fit$mean + d[1], fit$var + d[2]), best)
    }
  }
})

test_that("the reference histogram has mean 0 and variance 1 and is the best such", {
  nodes <- normal_quadrature(31)$nodes
  withr::local_seed(3)
  n <- dnorm(nodes, 0.3, 1.3) * runif(31, 0.5, 1.5)
  w <- held_histogram(n, nodes)
  expect_equal(c(sum(w), sum(w * nodes), sum(w * nodes^2)), c(1, 0, 1), tolerance = 1e-12)
  expect_true(all(w > 0))
  # A feasible perturbation (orthogonal to 1, theta and theta^2) lowers the fit.
  basis <- cbind(1, nodes, nodes^2)
  dir <- qr.resid(qr(basis), rnorm(31))
  dir <- dir / max(abs(dir) / w)   # |dir| <= w: the perturbed weights stay positive
  ll <- function(v) sum(n * log(v))
  for (eps in c(1e-3, -1e-3)) expect_lt(ll(w + eps * dir), ll(w))
})

test_that("the normal M-step within bounds is the best normal in the box", {
  nodes <- normal_quadrature(61)$nodes
  bounds <- list(mean = c(-1, 1), var = c(0.05, 2))
  ll <- function(m, v, n) sum(n * log(normal_on_nodes(m, v, nodes)))
  cases <- list(
    concentrated = dnorm(nodes, 0.3, 0.05),    # variance below the box
    flat = rep(1, 61),                          # flatter than any normal
    far = dnorm(nodes, 3, 0.5),                 # mean above the box
    one_node = replace(numeric(61), 35, 1),     # every weight on one node
    inside = dnorm(nodes, 0.2, 1.1)
  )
  grid <- expand.grid(m = seq(-1, 1, length.out = 81), v = exp(seq(log(0.05), log(2), length.out = 81)))
  for (name in names(cases)) {
    n <- cases[[name]]
    fit <- normal_mstep(n, nodes, bounds)
    expect_true(fit$mean >= -1 && fit$mean <= 1 && fit$var >= 0.05 && fit$var <= 2, label = name)
    best_grid <- max(mapply(ll, grid$m, grid$v, MoreArgs = list(n = n)))
    expect_gte(ll(fit$mean, fit$var, n), best_grid - 1e-9 * abs(best_grid))
  }
  # Where no normal in the box does better than the current one, it stays.
  n <- cases$one_node
  expect_identical(normal_mstep(n, nodes, bounds, current = cbind(nodes[35], 0.05)),
                   list(mean = nodes[35], var = 0.05))
})

test_that("a reference histogram with its weight on a few nodes stays a valid histogram", {
  nodes <- normal_quadrature(31)$nodes
  # A posterior of a dozen persons, all on two nodes but for traces.
  n <- replace(rep(1e-9, 31), c(14, 18), c(5, 7))
  current <- held_histogram(rep(1, 31), nodes)
  w <- held_histogram(n, nodes, current = current)
  expect_true(all(w >= 0))
  expect_equal(c(sum(w), sum(w * nodes), sum(w * nodes^2)), c(1, 0, 1), tolerance = 1e-8)
  expect_gte(sum(n * log(pmax(w, 1e-300))), sum(n * log(current)))
})

test_that("a histogram's reference group of one person still holds its mean and variance", {
  g <- c("A", rep("B", 300))
  x <- simulate_2pl(301, a = c(1, 1.2, 0.8, 1.1, 1.4, 0.9), nu = c(-0.5, 0, 0.4, 0.8, -0.2, 0.3),
                    seed = 1)
  fit <- fit_2pl(x, group = g, latent = "histogram", verbose = FALSE, se = FALSE)
  w <- fit$latent_weights["A", ]
  nodes <- fit$model$quad$nodes
  expect_equal(c(sum(w), sum(w * nodes), sum(w * nodes^2)), c(1, 0, 1), tolerance = 1e-8)
  expect_true(all(is.finite(coef(fit))))
})

test_that("the histogram of a fit with 3PL items is its likelihood's and EM's fixed point", {
  x <- three_pl_data(2000)
  fit <- fit_irt(x, itemtype = three_pl_types, latent = "histogram", verbose = FALSE,
                 max_cycles = 3000, tol = 1e-6)
  cf <- coef(fit)
  nodes <- fit$model$quad$nodes
  w <- fit$latent_weights[1, ]
  c_q <- rep(cf[, "c"], each = length(nodes))
  z <- outer(nodes, cf[, "a"]) - rep(cf[, "nu"], each = length(nodes))
  log_p <- log(c_q + (1 - c_q) * plogis(z))
  log_q <- log1p(-c_q) + plogis(z, lower.tail = FALSE, log.p = TRUE)
  # Every person's likelihood at the nodes, times the histogram's weights.
  joint <- exp(log_p %*% t(x) + log_q %*% t(1 - x)) * w
  expect_equal(sum(log(colSums(joint))), fit$loglik, tolerance = 1e-10)
  # The histogram is the best one with mean 0 and variance 1 for the
  # posterior counts on the nodes.
  post <- sweep(joint, 2, colSums(joint), "/")
  expect_equal(unname(w), held_histogram(rowSums(post), nodes), tolerance = 1e-5)
})
