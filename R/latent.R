# The ability distributions of the groups, at the fit's fixed nodes.
#
# "normal": every group's prior is a normal distribution discretised on the
# nodes, w_q proportional to exp(-(theta_q - mean)^2 / (2 var)); the
# reference group (the first) is N(0, 1), the others have their mean and
# variance estimated. The discretised normal is an exponential family in
# t(theta) = (theta, theta^2), so its M-step matches the prior's moments on
# the nodes to the posterior's.
#
# "histogram": every group's weights are estimated (the empirical
# histogram); the reference group's are held to mean 0 and variance 1 on
# the nodes, which fixes the scale.

# The normal prior weights of every group (groups x nodes) for the means
# and variances `lat` of the groups after the first.
normal_prior_weights <- function(lat, quad, n_groups) {
  w <- matrix(quad$weights, n_groups, length(quad$nodes), byrow = TRUE)
  for (g in seq_len(n_groups - 1)) w[g + 1, ] <- normal_on_nodes(lat$mean[g], lat$var[g], quad$nodes)
  w
}

# A normal distribution discretised on the nodes, summing to 1.
normal_on_nodes <- function(mean, var, nodes) {
  l <- -(nodes - mean)^2 / (2 * var)
  w <- exp(l - max(l))
  w / sum(w)
}

# Starting latent parameters: every group N(0, 1).
latent_start <- function(latent, n_groups, quad) {
  if (latent == "histogram") {
    return(list(weights = matrix(quad$weights, n_groups, length(quad$nodes), byrow = TRUE)))
  }
  list(mean = rep(0, n_groups - 1), var = rep(1, n_groups - 1))
}

# The M-step of the latent distributions from the posterior weight of every
# node in every group (`nodes`, groups x nodes).
latent_mstep <- function(node_sums, quad, latent) {
  if (latent == "histogram") {
    w <- node_sums / rowSums(node_sums)
    w[1, ] <- standard_histogram(node_sums[1, ], quad$nodes)
    return(list(weights = w))
  }
  fitted <- lapply(seq_len(nrow(node_sums) - 1), function(g) {
    normal_mstep(node_sums[g + 1, ], quad$nodes)
  })
  list(mean = vapply(fitted, `[[`, 0, "mean"), var = vapply(fitted, `[[`, 0, "var"))
}

# The discretised normal that maximises sum_q n_q log w_q: the one whose
# first two moments on the nodes are those of n. Newton steps in the
# natural parameters (eta1, eta2) of exp(eta1 theta + eta2 theta^2), from
# the moments themselves; the problem is concave.
normal_mstep <- function(n, nodes, max_iter = 50) {
  target <- c(sum(n * nodes), sum(n * nodes^2)) / sum(n)
  v0 <- target[2] - target[1]^2
  eta <- c(target[1] / v0, -1 / (2 * v0))
  t2 <- cbind(nodes, nodes^2)
  objective <- function(eta) sum(target * eta) - log_normaliser(eta, nodes)
  for (iter in seq_len(max_iter)) {
    w <- exp_family_weights(eta, nodes)
    m <- colSums(w * t2)
    grad <- target - m
    if (max(abs(grad)) < 1e-13 * max(1, abs(target))) break
    cov <- crossprod(t2 * w, t2) - tcrossprod(m)
    step <- solve(cov, grad)
    # Halve a step that would lower the objective or leave eta2 < 0.
    f0 <- objective(eta)
    s <- 1
    repeat {
      cand <- eta + s * step
      if ((cand[2] < 0 && objective(cand) >= f0) || s < 1e-10) break
      s <- s / 2
    }
    if (s < 1e-10) break
    eta <- cand
  }
  list(mean = -eta[1] / (2 * eta[2]), var = -1 / (2 * eta[2]))
}

exp_family_weights <- function(eta, nodes) {
  l <- eta[1] * nodes + eta[2] * nodes^2
  w <- exp(l - max(l))
  w / sum(w)
}

log_normaliser <- function(eta, nodes) {
  l <- eta[1] * nodes + eta[2] * nodes^2
  max(l) + log(sum(exp(l - max(l))))
}

# The histogram on the nodes that maximises sum_q n_q log w_q with mean 0 and
# variance 1: w_q = n_q / (l1 + l2 theta_q + l3 theta_q^2), the multipliers
# found by Newton steps on the convex dual, min -sum n log h + l1 + l3.
standard_histogram <- function(n, nodes, max_iter = 100) {
  n <- n / sum(n)
  basis <- cbind(1, nodes, nodes^2)
  lambda <- c(1, 0, 0)
  dual <- function(l) {
    h <- as.vector(basis %*% l)
    if (any(h[n > 0] <= 0)) return(Inf)
    -sum(n[n > 0] * log(h[n > 0])) + l[1] + l[3]
  }
  for (iter in seq_len(max_iter)) {
    h <- as.vector(basis %*% lambda)
    grad <- c(1, 0, 1) - colSums(basis * (n / h))
    if (max(abs(grad)) < 1e-13) break
    hess <- crossprod(basis * (n / h^2), basis)
    step <- -solve(hess, grad)
    f0 <- dual(lambda)
    s <- 1
    while (dual(lambda + s * step) > f0 && s > 1e-12) s <- s / 2
    lambda <- lambda + s * step
  }
  w <- n / as.vector(basis %*% lambda)
  w / sum(w)
}

# Moments of every group's distribution on the nodes: mean and variance.
latent_moments <- function(weights, nodes) {
  m <- apply(weights, 1, function(w) sum(w * nodes))
  v <- vapply(seq_along(m), function(g) sum(weights[g, ] * (nodes - m[g])^2), numeric(1))
  list(mean = unname(m), var = v)
}
