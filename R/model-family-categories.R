# The item families by category: what a fit of items scored in several
# categories asks of a family, for the items of one family at a time
# (`par` a vector per parameter, as in R/model-family.R):
#
#   family_category_log_prob(fam, par, nodes)
#                                 log P(x = k) of every item, category and
#                                 node (items x K x nodes)
#   family_category_log_derivs(fam, par, nodes)
#                                 the derivative of log P(x = k) in each
#                                 parameter (a list by parameter of items x
#                                 K x nodes)
#   family_category_log_hessian(fam, par, nodes)
#                                 the second derivatives of log P(x = k) in
#                                 each pair of parameters (a list by "u v"
#                                 of items x K x nodes): the expected
#                                 complete-data information of Louis's
#                                 standard errors
#   family_category_theta_derivs(fam, par, theta)
#                                 the first and second derivatives of log
#                                 P(x = k) in theta (`d1`, `d2`, items x K x
#                                 abilities): the scores' estimating
#                                 equations
#   family_feasible(fam, par)     whether each item's parameters are ones
#                                 the family takes beyond its box (the
#                                 graded model's ordered thresholds)
#
# A dichotomous family has them from its node terms and the derivatives of
# P, so that 2PL and 3PL items join a test of polytomous items as items of
# two categories.

family_category_log_prob <- function(fam, par, nodes) UseMethod("family_category_log_prob")
family_category_log_derivs <- function(fam, par, nodes) UseMethod("family_category_log_derivs")
family_category_log_hessian <- function(fam, par, nodes) UseMethod("family_category_log_hessian")
family_category_theta_derivs <- function(fam, par, theta) UseMethod("family_category_theta_derivs")
family_feasible <- function(fam, par) UseMethod("family_feasible")

#' @export
family_category_log_prob.quovela_family <- function(fam, par, nodes) {
  tm <- family_node_terms(fam, par, nodes)
  out <- array(0, c(nrow(tm$log1m), 2L, ncol(tm$log1m)))
  out[, 1, ] <- tm$log1m
  out[, 2, ] <- tm$log1m + tm$logit
  out
}

#' @export
family_category_log_derivs.quovela_family <- function(fam, par, nodes) {
  ld <- family_log_derivs(fam, par, nodes)
  lapply(stats::setNames(nm = family_parameters(fam)), function(u) {
    out <- array(0, c(nrow(ld$g0[[u]]), 2L, ncol(ld$g0[[u]])))
    out[, 1, ] <- ld$g0[[u]]
    out[, 2, ] <- ld$g1[[u]]
    out
  })
}

#' @export
family_category_log_hessian.quovela_family <- function(fam, par, nodes) {
  ld <- family_log_derivs(fam, par, nodes)
  params <- family_parameters(fam)
  out <- list()
  for (u in params) {
    for (v in params) {
      key <- paste(u, v)
      h <- array(0, c(nrow(ld$h0[[key]]), 2L, ncol(ld$h0[[key]])))
      h[, 1, ] <- ld$h0[[key]]
      h[, 2, ] <- ld$h1[[key]]
      out[[key]] <- h
    }
  }
  out
}

# From P, Q and their derivatives in theta (family_theta_derivs(),
# abilities x items): log P' = P' / P and log Q' = -P' / Q, and their
# derivatives.
#' @export
family_category_theta_derivs.quovela_family <- function(fam, par, theta) {
  td <- family_theta_derivs(fam, par, theta)
  n <- ncol(td$p)
  d1 <- d2 <- array(0, c(n, 2L, length(theta)))
  l1 <- t(td$d1 / td$p)
  l0 <- t(-td$d1 / td$q)
  d1[, 2, ] <- l1
  d1[, 1, ] <- l0
  d2[, 2, ] <- t(td$d2 / td$p) - l1^2
  d2[, 1, ] <- t(-td$d2 / td$q) - l0^2
  list(d1 = d1, d2 = d2)
}

#' @export
family_feasible.quovela_family <- function(fam, par) rep(TRUE, length(par[[1]]))

# The thresholds' parameter names of a family of K categories: d1, ...,
# d(K - 1).
threshold_names <- function(K) paste0("d", seq_len(K - 1L))

# The thresholds of the items of `par` as a matrix (items x K - 1).
threshold_matrix <- function(par, K) {
  m <- do.call(cbind, unname(par[threshold_names(K)]))
  dim(m) <- c(length(par$a), K - 1L)
  m
}

# The log of the sum of exp() over the categories (the second index of an
# items x K x nodes array), kept finite however large the terms are.
log_sum_categories <- function(z) {
  top <- over_categories(z, pmax)
  top + log(over_categories(exp(z - top[rep_category(dim(z))]), `+`))
}

# An items x K x nodes array reduced over its categories by `f` (`+` for
# their sum, pmax for their largest) to items x nodes: a loop over the few
# categories, much faster than apply() over the many items and nodes.
over_categories <- function(x, f) {
  d <- dim(x)
  out <- matrix(x[, 1, ], d[1], d[3])
  for (k in seq_len(d[2])[-1]) out <- f(out, matrix(x[, k, ], d[1], d[3]))
  out
}

# The sum of an items x K x nodes array over its categories and nodes: one
# value per item.
sum_by_item <- function(x) rowSums(x, dims = 1)

# The index that spreads an items x nodes matrix over the categories of an
# items x K x nodes array.
rep_category <- function(d) {
  i <- rep(seq_len(d[1]), times = d[2] * d[3])
  q <- rep(seq_len(d[3]), each = d[1] * d[2])
  i + (q - 1L) * d[1]
}

# The box of every parameter of `n` items of a family: its default bounds,
# a row (lower, upper) per item.
category_box <- function(fam, n) {
  lapply(family_bounds(fam), function(b) matrix(b, n, 2, byrow = TRUE))
}

# ---------------------------------------------------------------------------
# The M-step of a family from the expected counts per category: Fisher
# scoring on each item's expected complete-data log-likelihood
#
#   sum_q sum_k r_jkq log P_jk(theta_q)
#
# (plus the family's prior), whose information sum_q n_jq sum_k P_jkq g g'
# with g the gradient of log P_jk needs first derivatives alone and is
# positive definite wherever the item is identified. A step that leaves
# the box is cut back to it; one that does not raise the value, or leaves
# what the family takes (family_feasible()), is halved. Vectorised over
# the items of the family; `r` is items x K x nodes, `est` says which
# parameters are free.
family_mstep_categories <- function(fam, r, par, est, box, nodes, prior_weight = 1,
                                    max_iter = 100L, tol = 1e-10) {
  params <- family_parameters(fam)
  n <- length(par$a)
  if (n == 0) return(par)
  prior_weight <- rep_len(prior_weight, n)
  value <- function(p, k = seq_len(n)) {
    lp <- family_category_log_prob(fam, p, nodes)
    v <- sum_by_item(r[k, , , drop = FALSE] * lp)
    pr <- family_log_prior(fam, p)
    if (!is.null(pr)) v <- v + pr$value * prior_weight[k]
    ok <- family_feasible(fam, p)
    v[!ok | !is.finite(v)] <- -Inf
    v
  }
  lower <- vapply(params, function(u) box[[u]][, 1], numeric(n))
  upper <- vapply(params, function(u) box[[u]][, 2], numeric(n))
  free <- vapply(params, function(u) est[[u]], logical(n))
  dim(lower) <- dim(upper) <- dim(free) <- c(n, length(params))
  at <- do.call(cbind, unname(par[params]))
  dim(at) <- c(n, length(params))
  as_par <- function(m, k = seq_len(n)) {
    out <- lapply(par, `[`, k)
    for (i in seq_along(params)) out[[params[i]]] <- m[k, i]
    out
  }
  v0 <- value(par)
  open <- rowSums(free) > 0
  n_q <- over_categories(r, `+`)
  for (iter in seq_len(max_iter)) {
    if (!any(open)) break
    k <- which(open)
    sub <- as_par(at, k)
    p <- exp(family_category_log_prob(fam, sub, nodes))
    g <- family_category_log_derivs(fam, sub, nodes)
    grad <- vapply(params, function(u) sum_by_item(r[k, , , drop = FALSE] * g[[u]]),
                   numeric(length(k)))
    dim(grad) <- c(length(k), length(params))
    info <- array(0, c(length(k), length(params), length(params)))
    for (i in seq_along(params)) {
      for (j in seq_len(i)) {
        w <- over_categories(p * g[[params[i]]] * g[[params[j]]], `+`) * n_q[k, , drop = FALSE]
        info[, i, j] <- info[, j, i] <- rowSums(w)
      }
    }
    pr <- family_log_prior(fam, sub)
    if (!is.null(pr)) {
      grad <- grad + pr$grad * prior_weight[k]
      info <- info - pr$hess * prior_weight[k]
    }
    step <- matrix(0, length(k), length(params))
    for (s in seq_along(k)) {
      i <- k[s]
      gi <- grad[s, ]
      f <- free[i, ] & !((at[i, ] <= lower[i, ] & gi < 0) | (at[i, ] >= upper[i, ] & gi > 0))
      if (!any(f)) next
      hf <- matrix(info[s, f, f], sum(f), sum(f))
      d <- tryCatch(solve(hf, gi[f]), error = function(e) NULL)
      if (is.null(d) || any(!is.finite(d))) d <- gi[f] / pmax(diag(hf), 1e-8)
      step[s, f] <- d
    }
    cand <- pmin(pmax(at[k, , drop = FALSE] + step, lower[k, , drop = FALSE]), upper[k, , drop = FALSE])
    kept <- ascent_steps(at, cand, k, v0, function(full, rows) value(as_par(full, k[rows]), k[rows]), 40L)
    at <- kept$at
    v0 <- kept$v0
    open[k] <- kept$moved & apply(abs(step), 1, max) > tol
  }
  as_par(at)
}

# ---------------------------------------------------------------------------
# What the polytomous families share: K categories, a slope and K - 1
# thresholds, each threshold entering as a theta - d so that the scale
# A theta + B moves them as it moves the 2PL's nu.

#' @export
family_categories.quovela_family_polytomous <- function(fam) fam$K

#' @export
family_parameters.quovela_family_polytomous <- function(fam) c("a", threshold_names(fam$K))

#' @export
family_bounds.quovela_family_polytomous <- function(fam) {
  c(list(a = c(-10, 10)), stats::setNames(rep(list(c(-40, 40)), fam$K - 1L), threshold_names(fam$K)))
}

#' @export
family_rescale.quovela_family_polytomous <- function(fam, par, A, B) {
  for (u in threshold_names(fam$K)) par[[u]] <- par[[u]] + par$a * B / A
  par$a <- par$a / A
  par
}

# P(x = 1) has no meaning of its own for an item of more categories: the
# code written for right and wrong answers must not reach one.
#' @export
family_prob.quovela_family_polytomous <- function(fam, par, theta) {
  stop_arg(sprintf("%s items have %d categories; this is computed for right and wrong answers only.",
                   fam$name, fam$K), class = "quovela_error_family")
}

# The M-step from the expected counts of every category (`e$categories`,
# items x K x nodes), the prior weighted as the counts are scaled.
#' @export
family_mstep.quovela_family_polytomous <- function(fam, e, par, est, box, nodes, scale) {
  if (is.null(e$categories)) stop("the M-step of items scored in categories needs their counts by category")
  family_mstep_categories(fam, e$categories, par, est, box, nodes, prior_weight = scale$prior %||% 1)
}

#' @export
family_node_terms.quovela_family_polytomous <- function(fam, par, nodes) {
  family_prob(fam, par, nodes)
}

#' @export
family_par_derivs.quovela_family_polytomous <- function(fam, par, nodes) {
  family_prob(fam, par, nodes)
}

# A polytomous family of K categories named `name`.
new_polytomous_family <- function(name, subclass, K) {
  K <- as.integer(K)
  if (length(K) != 1 || is.na(K) || K < 2) stop("a polytomous family needs K >= 2 categories")
  fam <- new_item_family(name, subclass, K = K)
  class(fam) <- c(class(fam)[1], "quovela_family_polytomous", "quovela_family")
  fam
}

# Starting values of the items of a family from their category
# proportions `prop` (items x K, each category observed): a slope of 1
# and thresholds that give those proportions at theta = 0 (the family's
# own, family_start_categories()).
family_start_categories <- function(fam, prop) UseMethod("family_start_categories")

#' @export
family_start_categories.quovela_family <- function(fam, prop) {
  p <- prop[, 2]
  family_start(fam, p, rep(1, length(p)), item_start_threshold(p, rep(1, length(p))))
}

# Whether any of the families `fams` scores its items in more than two
# categories, so that the answers are kept by category (answer
# categories) and the passes ask the families for log P(x = k).
has_category_families <- function(fams) {
  any(vapply(fams$families, inherits, logical(1), "quovela_family_polytomous"))
}

# Every item's number of categories (items in order).
item_categories <- function(fams) vapply(fams$families, family_categories, integer(1))[fams$of]

# The log P(x = k) of every item's categories at the nodes, K_j rows for
# item j in the order of the items (the rows of a block of answers in
# categories), from the parameter set `par` (a vector per parameter over
# all items) of the items of the families `fams`.
category_log_terms <- function(fams, par, nodes) {
  K <- item_categories(fams)
  out <- matrix(0, sum(K), length(nodes))
  offset <- c(0L, cumsum(K))
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    lp <- family_category_log_prob(fam, lapply(par[family_parameters(fam)], `[`, k), nodes)
    rows <- offset[rep(k, each = K[k[1]])] + seq_len(K[k[1]])
    # lp is items x K x nodes; its items' categories in the matrix's order.
    out[rows, ] <- matrix(aperm(lp, c(2L, 1L, 3L)), length(rows))
  }
  out
}

# The expected counts of the items `k` (all of K categories) as items x K x
# nodes, from the E-step's counts by category (`categories`, K_j rows per
# item in order, items' offsets `offset`).
item_category_counts <- function(categories, offset, k, K) {
  rows <- offset[rep(k, each = K)] + seq_len(K)
  aperm(array(categories[rows, , drop = FALSE], c(K, length(k), ncol(categories))), c(2L, 1L, 3L))
}
