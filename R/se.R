# Standard errors from the observed information of the marginal
# log-likelihood.
#
# Louis's identity gives the observed information of every person as the
# expected complete-data information minus the posterior variance of the
# complete-data score:
#
#   I_obs = sum_b f_b { E[-d2 log f(x_b, theta)] - Var[d log f(x_b, theta)] },
#
# expectations over the person's posterior at the nodes. For the 2PL the
# complete-data score of item j at node q is o_bj (x_bj - P_jq) (theta_q, -1),
# so the posterior second moments reduce to weighted cross-products of the
# responses, which are summed block by block over the persons.

# Covariance matrix of the parameters in the layout's order (par_labels());
# zero rows and columns for fixed slopes.
observed_vcov <- function(dat, par, est_a, quad, layout, backend = NULL) {
  labels <- par_labels(layout)
  vc <- matrix(0, layout$size, layout$size, dimnames = list(labels, labels))
  est <- par_estimated(layout, est_a)
  info <- observed_information(dat, par, quad, backend)[est, est, drop = FALSE]
  inv <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(inv) || any(diag(inv) <= 0)) {
    warn(paste0("The observed information is not positive definite; ",
                "standard errors are not available."), "quovela_warning_se")
    vc[est, est] <- NA_real_
  } else {
    vc[est, est] <- (inv + t(inv)) / 2
  }
  vc
}

# The observed information matrix of the parameters, in the layout's order
# (all slopes, then all thresholds).
observed_information <- function(dat, par, quad, backend = NULL) {
  n_items <- length(par$a)
  th <- quad$nodes
  prob <- item_node_prob(par$a, par$nu, th)   # items x nodes
  t_prob <- t(prob)                           # nodes x items
  th_pow <- list(rep(1, length(th)), th, th^2)

  zero_jj <- matrix(0, n_items, n_items)
  init <- list(
    cross = list(zero_jj, zero_jj, zero_jj),  # posterior E[S S'] parts, theta^0..2
    score_sq = matrix(0, 2 * n_items, 2 * n_items),
    counts = matrix(0, n_items, length(th))
  )
  sums <- posterior_pass(dat, par, quad, information_visitor(th, th_pow, prob, t_prob),
                         reduce = information_reducer(th_pow), init = init, backend = backend)
  cross <- sums$cross
  counts <- sums$counts
  if (!dat$has_missing) {
    n_q <- counts[1, ]
    for (m in 1:3) cross[[m]] <- cross[[m]] + prob %*% (t_prob * (th_pow[[m]] * n_q))
  }

  # Expected complete-data information: block-diagonal by item.
  w <- counts * prob * (1 - prob)
  aa <- as.vector(w %*% th^2)
  an <- -as.vector(w %*% th)
  nn <- rowSums(w)
  complete <- rbind(cbind(diag(aa, n_items), diag(an, n_items)),
                    cbind(diag(an, n_items), diag(nn, n_items)))
  second <- rbind(cbind(cross[[3]], -cross[[2]]), cbind(-cross[[2]], cross[[1]]))
  complete - (second - sums$score_sq)
}

# The visitor and the reducer of the information pass, made here so that
# they carry only the small matrices they need to a worker.
information_visitor <- function(th, th_pow, prob, t_prob) {
  force_all(th, th_pow, prob, t_prob)
  function(block, bp) information_block(block, bp, th, th_pow, prob, t_prob)
}

# The terms of a block are added to the sums one by one, the node terms in
# node order after the others.
information_reducer <- function(th_pow) {
  force(th_pow)
  function(acc, part) {
    for (m in 1:3) {
      xv <- part$cross[[m]]$xv
      acc$cross[[m]] <- acc$cross[[m]] + part$cross[[m]]$xxu - xv - t(xv)
      for (q in seq_along(part$node_terms)) {
        acc$cross[[m]] <- acc$cross[[m]] + th_pow[[m]][q] * part$node_terms[[q]]
      }
    }
    acc$score_sq <- acc$score_sq + part$score_sq
    acc$counts <- acc$counts + part$counts
    acc
  }
}

# One block's share of the information sums, as terms: the cross-products
# for the posterior second moments of the score (`cross`, for theta^0..2:
# x' (x u) and x' (o E[theta^m P] f)), the per-node terms of rows with
# missing answers (`node_terms`), the squared posterior mean scores and the
# expected counts.
information_block <- function(block, bp, th, th_pow, prob, t_prob) {
  post <- bp$post
  f <- block$freq
  wpost <- post * f
  x <- block$x1
  xt <- t(x)
  obs <- block$obs
  o <- if (is.null(obs)) 1 else obs
  # E[theta^m P_j] for each person, m = 0, 1, 2.
  e_p <- lapply(th_pow, function(tp) post %*% (tp * t_prob))
  cross <- lapply(1:3, function(m) {
    u <- as.vector(wpost %*% th_pow[[m]])
    list(xxu = xt %*% (x * u), xv = xt %*% (o * e_p[[m]] * f))
  })
  # sum_b o_bj o_bk w_bq, node by node, for the P_jq P_kq terms.
  node_terms <- if (!is.null(obs)) {
    lapply(seq_along(th), function(q) transpose_times(obs, obs * wpost[, q]) * tcrossprod(prob[, q]))
  }
  # The posterior mean score of each person, and its weighted cross-product.
  e_th <- as.vector(post %*% th)
  s <- cbind(x * e_th - o * e_p[[2]], -(x - o * e_p[[1]]))
  list(
    cross = cross, node_terms = node_terms,
    score_sq = transpose_times(s, s * f),
    counts = if (is.null(obs)) {
      matrix(colSums(wpost), ncol(x), length(th), byrow = TRUE)
    } else {
      transpose_times(obs, wpost)
    }
  )
}
