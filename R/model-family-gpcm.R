# The generalized partial credit model (Muraki, 1992) as an item family:
# an item of K categories answers k with
#
#   P(x = k) = exp(z_k) / sum_m exp(z_m),  z_k = sum_{v <= k} (a theta - d_v),
#
# z_0 = 0: each d_v is the ability (times a) at which categories v - 1
# and v are equally likely. With K = 2 it is the 2PL with nu = d1. mirt
# writes z_k = k a theta + d_k with its d_k = -(d_1 + ... + d_k).

family_gpcm <- function(K) new_polytomous_family("gpcm", "gpcm", K)

# The z_k of every item, category and node (items x K x nodes).
gpcm_terms <- function(par, K, nodes) {
  d <- threshold_matrix(par, K)
  cum <- cbind(0, t(apply(d, 1, cumsum)))
  if (K == 2L) cum <- cbind(0, d)
  n <- length(par$a)
  z <- array(0, c(n, K, length(nodes)))
  for (k in seq_len(K)) z[, k, ] <- outer((k - 1) * par$a, nodes) - cum[, k]
  z
}

#' @export
family_category_log_prob.quovela_family_gpcm <- function(fam, par, nodes) {
  z <- gpcm_terms(par, fam$K, nodes)
  z - log_sum_categories(z)[rep_category(dim(z))]
}

# d log P(k) / da = theta (k - E[x]), and d log P(k) / d d_v = P(x >= v) -
# [v <= k].
#' @export
family_category_log_derivs.quovela_family_gpcm <- function(fam, par, nodes) {
  K <- fam$K
  p <- exp(family_category_log_prob(fam, par, nodes))
  d <- dim(p)
  mean_x <- over_categories(p * rep(seq_len(K) - 1, each = d[1]), `+`)
  th <- rep(nodes, each = d[1])
  out <- list(a = array(0, d))
  for (k in seq_len(K)) out$a[, k, ] <- th * ((k - 1) - mean_x)
  for (v in seq_len(K - 1L)) {
    above <- over_categories(p[, (v + 1):K, , drop = FALSE], `+`)
    g <- array(0, d)
    for (k in seq_len(K)) g[, k, ] <- above - (v <= k - 1)
    out[[paste0("d", v)]] <- g
  }
  out
}

# log P(k) = z_k - log sum_v exp(z_v) with every z_v linear in the
# parameters, so its Hessian is the same for every category: minus the
# covariance of the z's gradients under P, sum_v P(v) g_v g_v' with g_v
# the gradient of log P(v).
#' @export
family_category_log_hessian.quovela_family_gpcm <- function(fam, par, nodes) {
  p <- exp(family_category_log_prob(fam, par, nodes))
  g <- family_category_log_derivs(fam, par, nodes)
  d <- dim(p)
  out <- list()
  for (u in names(g)) {
    for (v in names(g)) {
      h <- -over_categories(p * g[[u]] * g[[v]], `+`)
      out[[paste(u, v)]] <- array(h[rep_category(d)], d)
    }
  }
  out
}

# d log P(k) / d theta = a (k - E[x]), and its derivative -a^2 Var(x), the
# same for every category.
#' @export
family_category_theta_derivs.quovela_family_gpcm <- function(fam, par, theta) {
  K <- fam$K
  p <- exp(family_category_log_prob(fam, par, theta))
  d <- dim(p)
  score <- rep(seq_len(K) - 1, each = d[1])
  mean_x <- over_categories(p * score, `+`)
  var_x <- over_categories(p * score^2, `+`) - mean_x^2
  a <- rep(par$a, times = d[3])
  d1 <- array(0, d)
  for (k in seq_len(K)) d1[, k, ] <- a * ((k - 1) - mean_x)
  list(d1 = d1, d2 = array((-a^2 * var_x)[rep_category(d)], d))
}

# Adjacent categories' log-odds at theta = 0 with a slope of 1.
#' @export
family_start_categories.quovela_family_gpcm <- function(fam, prop) {
  d <- log(prop[, -fam$K, drop = FALSE] / prop[, -1, drop = FALSE])
  c(list(a = rep(1, nrow(prop))), stats::setNames(lapply(seq_len(ncol(d)), function(v) d[, v]),
                                                  threshold_names(fam$K)))
}

# mirt's gpcm: a1, the scores ak0..ak(K-1) = 0..K-1, and d0 = 0, d_k = -(d_1
# + ... + d_k).
#' @export
family_export.quovela_family_gpcm <- function(fam, par) {
  d <- threshold_matrix(par, fam$K)
  cum <- -t(apply(d, 1, cumsum))
  if (fam$K == 2L) cum <- -d
  dim(cum) <- dim(d)
  out <- list(a1 = par$a)
  for (k in seq_len(fam$K)) out[[paste0("ak", k - 1)]] <- rep(k - 1, length(par$a))
  out$d0 <- rep(0, length(par$a))
  for (k in seq_len(fam$K - 1L)) out[[paste0("d", k)]] <- cum[, k]
  out
}
