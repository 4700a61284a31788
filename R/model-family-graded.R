# The graded response model (Samejima, 1969) as an item family: an item of
# K categories answers k or above with
#
#   P(x >= k) = 1 / (1 + exp(-(a theta - d_k))),  k = 1, ..., K - 1,
#
# so P(x = k) = P(x >= k) - P(x >= k + 1), which needs d_1 < ... < d_(K-1):
# the family takes no other thresholds (family_feasible()). With K = 2 it
# is the 2PL with nu = d1. mirt writes a theta + d_k with its d_k = -d_k.

family_graded <- function(K) new_polytomous_family("graded", "graded", K)

# The cumulative logits a theta - d_k of every item and threshold at every
# node (items x K - 1 x nodes).
graded_logits <- function(par, K, nodes) {
  d <- threshold_matrix(par, K)
  z <- array(0, c(length(par$a), K - 1L, length(nodes)))
  for (k in seq_len(K - 1L)) z[, k, ] <- outer(par$a, nodes) - d[, k]
  z
}

# log P(x = k) = log P*(k) + log(1 - P*(k + 1)) + log(1 - exp(z_(k+1) - z_k)),
# the difference of two cumulative probabilities written as a product
# that keeps its digits in both tails (P*(0) = 1, P*(K) = 0).
#' @export
family_category_log_prob.quovela_family_graded <- function(fam, par, nodes) {
  K <- fam$K
  z <- graded_logits(par, K, nodes)
  d <- dim(z)
  out <- array(0, c(d[1], K, d[3]))
  for (k in seq_len(K)) {
    upper <- if (k > 1) stats::plogis(z[, k - 1, ], log.p = TRUE) else 0
    lower <- if (k < K) stats::plogis(z[, k, ], lower.tail = FALSE, log.p = TRUE) else 0
    gap <- if (k > 1 && k < K) log1p(-exp(z[, k, ] - z[, k - 1, ])) else 0
    out[, k, ] <- upper + lower + gap
  }
  out
}

# What the graded model's derivatives share: the cumulative logits `z`,
# w_v = P*(v) (1 - P*(v)) for v = 0..K (items x K + 1 x nodes, zero at
# the ends, each P*(v) (1 - P*(v)) from both tails so that it keeps its
# digits), the category probabilities `p`, and the nodes spread over the
# items `th`.
graded_parts <- function(fam, par, nodes) {
  K <- fam$K
  z <- graded_logits(par, K, nodes)
  d <- dim(z)
  w <- array(0, c(d[1], K + 1L, d[3]))
  w[, 2:K, ] <- stats::plogis(z) * stats::plogis(z, lower.tail = FALSE)
  list(z = z, w = w, p = exp(family_category_log_prob(fam, par, nodes)), th = rep(nodes, each = d[1]))
}

# With w_k = P*(k) (1 - P*(k)) (w_0 = w_K = 0): d log P(k) / da = theta
# (w_k - w_(k+1)) / P(k), and d_v enters P(v - 1) as +w_v and P(v) as -w_v.
#' @export
family_category_log_derivs.quovela_family_graded <- function(fam, par, nodes) {
  K <- fam$K
  parts <- graded_parts(fam, par, nodes)
  w <- parts$w
  p <- parts$p
  th <- parts$th
  out <- list(a = array(0, dim(p)))
  for (k in seq_len(K)) out$a[, k, ] <- th * (w[, k, ] - w[, k + 1, ]) / p[, k, ]
  for (v in seq_len(K - 1L)) {
    g <- array(0, dim(p))
    g[, v, ] <- w[, v + 1, ] / p[, v, ]
    g[, v + 1, ] <- -w[, v + 1, ] / p[, v + 1, ]
    out[[paste0("d", v)]] <- g
  }
  out
}

# With P(k) = P*(k) - P*(k + 1) (P*(0) = 1, P*(K) = 0) and every P*(v) a
# logistic in z_v = a theta - d_v, whose second derivative in z is w_v (1 -
# 2 P*(v)): the Hessian of log P(k) is P(k)'' / P(k) - g_k g_k', P(k)''
# the difference of the two cumulative probabilities' second derivatives,
# each of which moves with a and its own threshold alone.
#' @export
family_category_log_hessian.quovela_family_graded <- function(fam, par, nodes) {
  K <- fam$K
  parts <- graded_parts(fam, par, nodes)
  # The second derivative in z of every P*(v), v = 0..K (zero at the ends).
  s2 <- parts$w
  s2[, 2:K, ] <- s2[, 2:K, , drop = FALSE] * (1 - 2 * stats::plogis(parts$z))
  p <- parts$p
  th <- parts$th
  g <- family_category_log_derivs(fam, par, nodes)
  # dz_v / du: theta for the slope, -1 for the threshold v's own d_v.
  dz <- function(u, v) {
    if (u == "a") return(th)
    if (u == paste0("d", v)) -1 else 0
  }
  params <- family_parameters(fam)
  out <- list()
  for (u in params) {
    for (v in params) {
      h <- array(0, dim(p))
      for (k in seq_len(K)) {
        # P(k) = P*(k - 1) - P*(k) in the thresholds' numbering 0..K.
        upper <- s2[, k, ] * dz(u, k - 1) * dz(v, k - 1)
        lower <- s2[, k + 1, ] * dz(u, k) * dz(v, k)
        h[, k, ] <- (upper - lower) / p[, k, ] - g[[u]][, k, ] * g[[v]][, k, ]
      }
      out[[paste(u, v)]] <- h
    }
  }
  out
}

# d P*(v) / d theta = a w_v and d^2 P*(v) / d theta^2 = a^2 w_v (1 - 2
# P*(v)), so d log P(k) / d theta = a (w_k - w_(k+1)) / P(k) (the
# thresholds numbered 0..K), and its derivative the difference of the
# second derivatives over P(k) less its square.
#' @export
family_category_theta_derivs.quovela_family_graded <- function(fam, par, theta) {
  K <- fam$K
  parts <- graded_parts(fam, par, theta)
  w <- parts$w
  s2 <- w
  s2[, 2:K, ] <- w[, 2:K, , drop = FALSE] * (1 - 2 * stats::plogis(parts$z))
  p <- parts$p
  a <- rep(par$a, times = dim(p)[3])
  d1 <- d2 <- array(0, dim(p))
  for (k in seq_len(K)) {
    d1[, k, ] <- a * (w[, k, ] - w[, k + 1, ]) / p[, k, ]
    d2[, k, ] <- a^2 * (s2[, k, ] - s2[, k + 1, ]) / p[, k, ] - d1[, k, ]^2
  }
  list(d1 = d1, d2 = d2)
}

#' @export
family_feasible.quovela_family_graded <- function(fam, par) {
  d <- threshold_matrix(par, fam$K)
  if (fam$K == 2L) return(rep(TRUE, nrow(d)))
  apply(d, 1, function(v) all(diff(v) > 0))
}

# The logits of the proportions at or above each category, at theta = 0.
#' @export
family_start_categories.quovela_family_graded <- function(fam, prop) {
  K <- fam$K
  above <- t(apply(prop, 1, function(p) rev(cumsum(rev(p)))))[, -1, drop = FALSE]
  d <- -stats::qlogis(above) * sqrt(1 + 1 / 1.702^2)
  c(list(a = rep(1, nrow(prop))), stats::setNames(lapply(seq_len(K - 1L), function(v) d[, v]),
                                                  threshold_names(K)))
}

#' @export
family_export.quovela_family_graded <- function(fam, par) {
  out <- list(a1 = par$a)
  for (u in threshold_names(fam$K)) out[[u]] <- -par[[u]]
  out
}
