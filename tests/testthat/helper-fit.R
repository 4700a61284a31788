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
loglik_at <- function(fit, a, nu) quovela:::estep(fit$data, a, nu, fit$quadrature)$loglik

numeric_hessian <- function(fit, h = 1e-4) {
  n_items <- nrow(coef(fit))
  p0 <- as.vector(coef(fit))
  ll <- function(p) loglik_at(fit, p[seq_len(n_items)], p[n_items + seq_len(n_items)])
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
