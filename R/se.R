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

# Covariance matrix of (a, nu) for all items, parameters ordered as
# as.vector(coef(fit)) (all slopes, then all thresholds); zero rows and
# columns for fixed slopes.
observed_vcov <- function(dat, a, nu, est_a, quad, items) {
  n_items <- length(a)
  labels <- c(paste0(items, ":a"), paste0(items, ":nu"))
  vc <- matrix(0, 2 * n_items, 2 * n_items, dimnames = list(labels, labels))
  free <- c(est_a, rep(TRUE, n_items))
  info <- observed_information(dat, a, nu, quad)[free, free, drop = FALSE]
  inv <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(inv) || any(diag(inv) <= 0)) {
    warning("The observed information is not positive definite; ",
            "standard errors are not available.", call. = FALSE)
    vc[free, free] <- NA_real_
  } else {
    vc[free, free] <- (inv + t(inv)) / 2
  }
  vc
}

# The observed information matrix of (a_1..a_J, nu_1..nu_J).
observed_information <- function(dat, a, nu, quad) {
  n_items <- length(a)
  th <- quad$nodes
  prob <- item_node_prob(a, nu, th)           # items x nodes
  t_prob <- t(prob)                           # nodes x items
  th_pow <- list(rep(1, length(th)), th, th^2)

  zero_jj <- matrix(0, n_items, n_items)
  cross <- list(zero_jj, zero_jj, zero_jj)    # posterior E[S S'] parts, theta^0..2
  score_sq <- matrix(0, 2 * n_items, 2 * n_items)
  counts <- matrix(0, n_items, length(th))
  for_each_block(dat, a, nu, quad, function(rows, ind, bp) {
    post <- bp$post
    f <- dat$freq[rows]
    wpost <- post * f
    x <- ind$x1
    xt <- t(x)
    obs <- ind$obs
    o <- if (is.null(obs)) 1 else obs
    # E[theta^m P_j] for each person, m = 0, 1, 2.
    e_p <- lapply(th_pow, function(tp) post %*% (tp * t_prob))
    for (m in 1:3) {
      u <- as.vector(wpost %*% th_pow[[m]])
      xv <- xt %*% (o * e_p[[m]] * f)
      cross[[m]] <<- cross[[m]] + xt %*% (x * u) - xv - t(xv)
    }
    if (!is.null(obs)) {
      # sum_b o_bj o_bk w_bq, node by node, for the P_jq P_kq terms.
      for (q in seq_along(th)) {
        g <- tcross(obs, obs * wpost[, q]) * tcrossprod(prob[, q])
        for (m in 1:3) cross[[m]] <<- cross[[m]] + th_pow[[m]][q] * g
      }
    }
    # The posterior mean score of each person, and its weighted cross-product.
    e_th <- as.vector(post %*% th)
    s <- cbind(x * e_th - o * e_p[[2]], -(x - o * e_p[[1]]))
    score_sq <<- score_sq + tcross(s, s * f)
    counts <<- counts + if (is.null(obs)) {
      matrix(colSums(wpost), n_items, length(th), byrow = TRUE)
    } else {
      tcross(obs, wpost)
    }
  })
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
  complete - (second - score_sq)
}
