# First- and second-order margins of the responses: the proportions correct
# of every item and of every pair of items, under the model and in the data,
# with the margins' asymptotic covariance under the model and their
# Jacobian in the parameters. M2, SRMSR and the local dependence statistics
# are built on them.
#
# Margins are ordered as the items (x_j), then the pairs j < k in the order
# of utils::combn() (x_j x_k).

# The pairs of items, one row (j, k) per pair.
item_pairs <- function(n_items) {
  if (n_items < 2) return(matrix(integer(0), 0, 2))
  t(utils::combn(n_items, 2))
}

# The model's margins at the fit's nodes and prior weights: `pi1` (items),
# `pi2` (items x items, P(x_j = 1, x_k = 1), its diagonal pi1) and their
# vector `pi` in margin order.
model_margins <- function(prob, w, pairs) {
  pi1 <- as.vector(prob %*% w)
  pi2 <- prob %*% (t(prob) * w)
  diag(pi2) <- pi1
  list(pi1 = pi1, pi2 = pi2, pi = c(pi1, pi2[pairs]))
}

# The observed margins of the response data (of `backend`), frequencies as
# weights: the same shapes as model_margins(), and N, the summed frequency.
# With missing answers each margin is over the persons who answered its
# items, and `n_union` holds, for every two margins, the summed frequency
# of the persons who answered the items of both (its diagonal the margins'
# own numbers).
observed_margins <- function(backend, pairs) {
  if (backend$data_info$has_missing) {
    sums <- on_caller_scale(run_pass(backend, answered_margin_visitor(pairs)), backend$data_info)
    return(answered_margins(sums, pairs))
  }
  sums <- on_caller_scale(run_pass(backend, margin_count_block), backend$data_info)
  p1 <- sums$x / sums$n
  p2 <- sums$xx / sums$n
  diag(p2) <- p1
  list(n = sums$n, pi1 = p1, pi2 = p2, pi = c(p1, p2[pairs]))
}

# The observed margins (as observed_margins() gives them) from the sums of
# answered_margin_visitor(): each margin over the persons who answered its
# items (NaN for a margin no one answered).
answered_margins <- function(sums, pairs) {
  p <- sums$x / diag(sums$n_union)
  n_items <- length(sums$x) - nrow(pairs)
  p1 <- p[seq_len(n_items)]
  p2 <- diag(p1, n_items)
  p2[pairs] <- p2[pairs[, 2:1, drop = FALSE]] <- p[-seq_len(n_items)]
  list(n = sums$n, pi1 = p1, pi2 = p2, pi = p, n_union = sums$n_union)
}

# The covariance of observed margins that each have their own persons:
# the model's covariance per person `xi` of two margins times the persons
# who answered both over the product of their numbers (`n_union`, from
# answered_margins()), for the margins `keep`.
answered_margin_covariance <- function(xi, n_union, keep) {
  n_a <- diag(n_union)[keep]
  xi[keep, keep, drop = FALSE] * n_union[keep, keep, drop = FALSE] / tcrossprod(n_a)
}

# A block's share of the margins of data with missing answers: the summed
# frequency of its persons, the weighted sums of the margins' moments (a
# missing answer counts as not correct) and of the products of their
# observed indicators.
answered_margin_visitor <- function(pairs) {
  force(pairs)
  function(block) {
    m <- block_margin_moments(block, pairs)
    f <- m$block$freq
    k <- ncol(m$x)
    list(n = sum(f), x = colSums(m$x * f),
         n_union = if (is.null(m$o)) matrix(sum(f), k, k) else transpose_times(m$o * f, m$o))
  }
}

# A block's moments of the margins, a row per working row: `x` the margins'
# products of answers (a missing answer counts as not correct) and `o`
# those of the observed indicators (NULL for a block whose rows answered
# every item, all of them 1), with the block over all its columns.
block_margin_moments <- function(block, pairs) {
  block <- full_block(block)
  o <- block$obs
  x <- block$x1
  list(block = block,
       o = if (!is.null(o)) cbind(o, o[, pairs[, 1], drop = FALSE] * o[, pairs[, 2], drop = FALSE]),
       x = cbind(x, x[, pairs[, 1], drop = FALSE] * x[, pairs[, 2], drop = FALSE]))
}

# A block's share of the margins' covariance under sampling weights: the
# sums, with the squared weights of the rows' persons (`freq2`), of the
# cross-products of the moments and the observed indicators, which
# margin_design_covariance() centres at the observed margins.
margin_design_visitor <- function(pairs) {
  force(pairs)
  function(block) {
    m <- block_margin_moments(block, pairs)
    f2 <- m$block$freq2
    xf <- m$x * f2
    xx <- transpose_times(xf, m$x)
    # Rows that answered every item have every indicator 1: two of the three
    # products are sums, which saves two thirds of the pass.
    if (is.null(m$o)) {
      k <- ncol(m$x)
      return(list(xx = xx, xo = matrix(colSums(xf), k, k), oo = matrix(sum(f2), k, k)))
    }
    list(xx = xx, xo = transpose_times(xf, m$o), oo = transpose_times(m$o * f2, m$o))
  }
}

# The covariance of the observed margins `p` under sampling weights, each
# margin over its own persons (`n_a`, their summed frequencies), from the
# sums of margin_design_visitor() on the caller's scale: the linearised
# variance of a weighted sample, sum_i w_i^2 o_ia o_ib (x_ia - p_a)
# (x_ib - p_b) / (n_a n_b).
margin_design_covariance <- function(sums, p, n_a) {
  centred <- sums$xx - sums$xo * rep(p, each = length(p)) - t(sums$xo) * p +
    sums$oo * tcrossprod(p)
  centred / tcrossprod(n_a)
}

# The design's sums of margin_design_visitor() for every group, on the
# caller's scale (the squared weights are on the square of the
# frequencies' scale).
group_margin_design <- function(backend, pairs, n_groups) {
  sums <- run_pass(backend, by_group_visitor(margin_design_visitor(pairs), n_groups))
  on_caller_scale(on_caller_scale(sums, backend$data_info), backend$data_info)
}

# The sums of `visit` for every one of `n_groups` groups: a block adds to
# its own group's.
by_group_visitor <- function(visit, n_groups) {
  force_all(visit, n_groups)
  function(block) {
    part <- visit(block)
    out <- rep(list(lapply(part, function(v) v * 0)), n_groups)
    out[[block$group]] <- part
    out
  }
}

# A block's weighted number of persons, correct answers and pairs of them.
margin_count_block <- function(block) {
  block <- full_block(block)
  xf <- block$x1 * block$freq
  list(n = sum(block$freq), x = colSums(xf), xx = transpose_times(xf, block$x1))
}

# The asymptotic covariance matrix of the margins, per person, under the
# model: E[m m'] - pi pi' for the vector m of moments x_j and x_j x_k. An
# expectation E[m_a m_b] is the probability that every item of a and b is
# correct; for moments without a common item that is a sum over nodes of
# products of their node probabilities.
margin_covariance <- function(prob, w, pairs, margins) {
  n_items <- nrow(prob)
  uni <- seq_len(n_items)
  bi <- n_items + seq_len(nrow(pairs))
  moments <- rbind(prob, prob[pairs[, 1], , drop = FALSE] * prob[pairs[, 2], , drop = FALSE])
  e_mm <- moments %*% (t(moments) * w)
  pi2 <- margins$pi[bi]
  # Moments with an item in common: x_j x_j = x_j, so the union of their
  # items counts. Two pairs with one item j in common: three items correct.
  for (j in uni) {
    with_j <- which(pairs[, 1] == j | pairs[, 2] == j)
    other <- ifelse(pairs[with_j, 1] == j, pairs[with_j, 2], pairs[with_j, 1])
    p_other <- prob[other, , drop = FALSE]
    e_mm[bi[with_j], bi[with_j]] <- p_other %*% (t(p_other) * (w * prob[j, ]))
  }
  e_mm[cbind(bi, bi)] <- pi2
  e_mm[cbind(uni, uni)] <- margins$pi1
  for (side in 1:2) {
    e_mm[cbind(pairs[, side], bi)] <- pi2
    e_mm[cbind(bi, pairs[, side])] <- pi2
  }
  e_mm - tcrossprod(margins$pi)
}

# The Jacobian of the model's margins (rows, in margin order) in the
# parameters (columns, in the layout's order). `d_par` holds the
# derivatives of every item's P at the nodes in each item parameter
# (items_prob_gradient(), which asks the items' families).
margin_jacobian <- function(prob, w, theta, pairs, layout, dw = list(),
                            dw_cols = lapply(names(dw), function(b) par_index(layout, b)),
                            d_par = item_prob_gradient(prob, theta)) {
  n_items <- nrow(prob)
  n_pairs <- nrow(pairs)
  jac <- matrix(0, n_items + n_pairs, layout$size)
  bi <- n_items + seq_len(n_pairs)
  for (b in names(d_par)) {
    cols <- par_index(layout, b)
    d <- d_par[[b]]
    jac[cbind(seq_len(n_items), cols)] <- as.vector(d %*% w)
    # d pi_jk / d par_j = sum_q w_q dP_jq P_kq
    cross <- d %*% (t(prob) * w)
    jac[cbind(bi, cols[pairs[, 1]])] <- cross[pairs]
    jac[cbind(bi, cols[pairs[, 2]])] <- cross[pairs[, 2:1, drop = FALSE]]
  }
  # Estimated moments of the population, through its weights: `dw` holds
  # the derivative of the weights in each (its name the block, mean or
  # var, whose columns are `dw_cols`), and d pi / d par = sum_q dw_q P_q
  # (P_jq P_kq for the pairs).
  for (k in seq_along(dw)) {
    pi2 <- prob %*% (t(prob) * dw[[k]])
    jac[, dw_cols[[k]]] <- c(as.vector(prob %*% dw[[k]]), pi2[pairs])
  }
  jac
}

# The derivatives of a discretised normal's weights `w` on the nodes in its
# mean and its variance: w_q times the centred sufficient statistics times
# d eta / d (mean, var).
normal_weight_gradient <- function(w, theta, mean, var) {
  d1 <- theta - sum(w * theta)
  d2 <- theta^2 - sum(w * theta^2)
  list(mean = w * d1 / var, var = w * (d1 * (-mean / var^2) + d2 / (2 * var^2)))
}

# Correlations of the items from their margins (phi coefficients).
margin_correlations <- function(m) {
  v <- m$pi1 * (1 - m$pi1)
  (m$pi2 - tcrossprod(m$pi1)) / sqrt(tcrossprod(v))
}
