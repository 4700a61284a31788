# Shared fits and data for the model-level tests. Fitting is cheap, but the
# same few fits are reused across files.

lsat6_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- fit_2pl(lsat6[1:5], freq = lsat6$freq, verbose = FALSE)
    fit
  }
})

# 1500 persons, 6 items with known parameters.
sim_truth <- list(a = c(0.8, 1.2, 1.6, 1.0, 2.0, 0.6), nu = c(-1, -0.5, 0, 0.4, 0.8, 1.2))
sim_data <- function(n = 1500, seed = 42) {
  x <- simulate_2pl(n, sim_truth$a, sim_truth$nu, seed = seed)
  attr(x, "theta") <- NULL
  x
}

# The pattern table expanded to one row per person.
expand_patterns <- function(tab, freq) tab[rep(seq_len(nrow(tab)), freq), , drop = FALSE]

# Marginal log-likelihood at arbitrary parameters, for numerical derivatives.
loglik_at <- function(fit, a, nu) estep_at(fit$model, list(a = a, nu = nu))$loglik

numeric_hessian <- function(fit, h = 1e-4) {
  p0 <- pack_par(fit$model$layout, list(a = coef(fit)[, "a"], nu = coef(fit)[, "nu"]))
  ll <- function(p) {
    par <- unpack_par(fit$model$layout, p)
    loglik_at(fit, par$a, par$nu)
  }
  k <- length(p0)
  H <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    ei <- replace(numeric(k), i, h)
    ej <- replace(numeric(k), j, h)
    H[i, j] <- H[j, i] <-
      (ll(p0 + ei + ej) - ll(p0 + ei - ej) - ll(p0 - ei + ej) + ll(p0 - ei - ej)) / (4 * h^2)
  }
  H
}

# The one-item-per-person design: each third of 900 persons answers one of
# three items, nothing else.
one_item_each <- function() {
  x <- simulate_2pl(900, c(1, 1, 1), c(-1, 0, 1), seed = 5)
  m <- matrix(NA_integer_, 900, 3, dimnames = list(NULL, colnames(x)))
  g <- rep(1:3, each = 300)
  for (k in 1:3) m[g == k, k] <- x[g == k, k]
  m
}

# The threshold, slope held at `a`, at which the model's marginal
# proportion correct under the quadrature prior equals `p`.
threshold_for_proportion <- function(p, a, quad) {
  stats::uniroot(function(nu) sum(quad$weights * plogis(a * quad$nodes - nu)) - p,
                 c(-20, 20), tol = 1e-12)$root
}

expect_monotone_trace <- function(fit) {
  tr <- fit$loglik_trace
  expect_gte(min(diff(tr)), -1e-9 * abs(tr[1]))
}

# Two or three groups with known ability distributions; `dif` shifts item
# 4's threshold in the second group.
group_truth <- list(a = c(0.8, 1.2, 1.6, 1.0, 2.0, 0.6, 1.3, 0.9),
                    nu = c(-1, -0.5, 0, 0.4, 0.8, 1.2, -0.2, 0.3))
group_data <- function(sizes = c(A = 1500, B = 1500), mean = c(0, 0.5), var = c(1, 0.7),
                       seed = 5, dif = 0) {
  g <- rep(names(sizes), sizes)
  nu <- matrix(group_truth$nu, length(group_truth$nu), length(sizes))
  nu[4, 2] <- nu[4, 2] + dif
  x <- simulate_2pl(sum(sizes), group_truth$a, nu, group = g, mean = mean, var = var, seed = seed)
  attr(x, "theta") <- NULL
  attr(x, "group") <- NULL
  list(x = x, group = g)
}

# The marginal log-likelihood of a fit at a parameter vector in its layout.
loglik_at_vector <- function(fit, p) estep_at(fit$model, unpack_par(fit$model$layout, p))$loglik

# The Hessian of the marginal log-likelihood in every parameter of a fit's
# layout, by central second differences at its estimates.
layout_hessian <- function(fit, h = 1e-4) {
  p0 <- pack_par(fit$model$layout, fit$par)
  k <- length(p0)
  hess <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    ei <- replace(numeric(k), i, h)
    ej <- replace(numeric(k), j, h)
    hess[i, j] <- hess[j, i] <- (loglik_at_vector(fit, p0 + ei + ej) -
      loglik_at_vector(fit, p0 + ei - ej) - loglik_at_vector(fit, p0 - ei + ej) +
      loglik_at_vector(fit, p0 - ei - ej)) / (4 * h^2)
  }
  hess
}

# Five groups in a chain of test forms: group k answers a window of `width`
# items, consecutive windows share `overlap`; the items that only the first
# group answers have known values (`fixed`).
five_group_chain <- function(sizes, seed, width = 16, overlap = 6) {
  withr::local_seed(seed)
  step <- width - overlap
  n_items <- step * 4 + width
  a <- stats::runif(n_items, 0.8, 1.8)
  nu <- stats::rnorm(n_items, 0, 0.7)
  names(a) <- names(nu) <- sprintf("i%02d", seq_len(n_items))
  means <- c(0.2, -0.4, 0.5, 1.0, -0.6)
  sds <- c(1, 0.8, 1.3, 0.9, 1.1)
  g <- rep(LETTERS[1:5], sizes)
  x <- simulate_2pl(sum(sizes), a, nu, group = g, mean = means, var = sds^2, seed = seed)
  attributes(x)[c("theta", "group")] <- NULL
  for (k in 1:5) x[g == LETTERS[k], -(step * (k - 1) + seq_len(width))] <- NA
  fixed <- seq_len(step)
  list(x = x, group = g, a = a, nu = nu, means = means, sds = sds, fixed = fixed,
       bank = data.frame(item = names(a)[fixed], a = a[fixed], nu = nu[fixed]))
}

# A random small design of groups, for EM's ascent on every design: two or
# three groups of 4 to 800 persons, 4 to 8 items, normal abilities or
# histograms, at times an item freed across the groups (bench/em-ascent.R
# sweeps 200 of them).
random_design <- function(seed) {
  withr::local_seed(seed)
  k <- sample(2:3, 1)
  sizes <- sample(c(4, 5, 10, 30, 100, 300, 800), k, replace = TRUE)
  n_items <- sample(4:8, 1)
  a <- stats::runif(n_items, 0.6, 2)
  nu <- stats::rnorm(n_items)
  g <- rep(LETTERS[seq_len(k)], sizes)
  mean <- c(0, stats::rnorm(k - 1, 0, 0.7))
  var <- c(1, stats::runif(k - 1, 0.5, 1.5))
  latent <- sample(c("normal", "histogram"), 1, prob = c(0.7, 0.3))
  free <- if (stats::runif(1) < 0.3) "item2"
  x <- simulate_2pl(sum(sizes), a, nu, group = g, mean = mean, var = var, seed = seed)
  attributes(x)[c("theta", "group")] <- NULL
  list(x = x, group = g, latent = latent, free_items = free, sizes = sizes)
}
