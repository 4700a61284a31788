# The observed information of items of any dichotomous family, by Louis's
# identity, from the derivatives of their log-probabilities in their
# parameters (family_par_derivs()); the 2PL's closed forms in powers of
# theta (observed_information()) hold only for logit-linear items.
#
# With g1 and g0 the gradients of log P(1) and log P(0) of an item at a
# node, and d = g1 - g0, the complete-data score of a person's answer x
# (observed o) is o g0 + x d. Summed over the persons and their
# posteriors, the second moments of the score need, for every pair of
# items and every node, the posterior weights of the persons who answered
# both (W_oo), answered one and got the other right (W_xo), and got both
# right (W_xx); the expected complete-data information is block-diagonal,
# the expected counts times the Hessians of the log-probabilities.

# The observed information of `model` at `par` in the layout's order,
# the prior of the items' families included (the information of the
# log-posterior), with the latent part where `latent_part`; with sampling
# weights, the meat of the sandwich as the attribute "meat".
family_observed_information <- function(model, par, backend = serial_backend(model$data),
                                        latent_part = TRUE) {
  quad <- model$quad
  latent <- model$latent
  th <- quad$nodes
  fams <- model_families(model)
  params <- layout_item_parameters(model$layout)
  n_items <- length(fams)
  terms <- family_score_terms(fams, par, th, params)
  persons <- model_prior(par, quad, latent)
  prior <- persons$weights
  free <- latent_free(latent)
  lat_groups <- if (latent_part && latent$type == "normal") which(free$mean | free$var) else integer(0)
  centred <- if (length(lat_groups) > 0) {
    lapply(seq_len(nrow(prior)), function(g) {
      t2 <- cbind(th, th^2)
      t2 - rep(colSums(t2 * prior[g, ]), each = length(th))
    })
  } else list()
  n_latent <- 2L * length(lat_groups)
  weighted <- isTRUE(backend$data_info$weighted)
  n_groups <- nrow(prior)
  n_par <- length(params) * n_items
  init <- family_information_zeros(n_items, length(th), n_par, n_latent, n_groups, weighted)
  visit <- family_information_visitor(terms, th, centred, lat_groups)
  sums <- posterior_pass(backend, with_families(par, model$constraints$families), quad, visit,
                         persons, init = init)
  # The second moments of the complete-data score, pair of parameters by
  # pair: sum over the nodes of the items' gradients times the weights.
  g0 <- terms$g0
  d <- terms$d
  second <- matrix(0, n_par, n_par)
  at <- function(u) (match(u, params) - 1L) * n_items + seq_len(n_items)
  for (u in params) {
    for (v in params) {
      block <- matrix(0, n_items, n_items)
      for (q in seq_along(th)) {
        block <- block + tcrossprod(g0[[u]][, q], g0[[v]][, q]) * sums$w_oo[, , q] +
          tcrossprod(d[[u]][, q], g0[[v]][, q]) * sums$w_xo[, , q] +
          tcrossprod(g0[[u]][, q], d[[v]][, q]) * t(sums$w_xo[, , q]) +
          tcrossprod(d[[u]][, q], d[[v]][, q]) * sums$w_xx[, , q]
      }
      second[at(u), at(v)] <- block
    }
  }
  # The expected complete-data information: each item's counts of right and
  # wrong answers times the Hessians of their log-probabilities.
  wrong <- sums$counts - sums$correct
  complete <- matrix(0, n_par, n_par)
  for (u in params) {
    for (v in params) {
      key <- paste(u, v)
      h <- -rowSums(sums$correct * terms$h1[[key]] + wrong * terms$h0[[key]])
      complete[cbind(at(u), at(v))] <- h
    }
  }
  info <- complete - (second - sums$score_sq)
  # The prior's curvature, on the store's scale of the frequencies.
  info <- info - model$data$freq_scale * family_prior_hessian(fams, par, params)
  meat <- if (weighted) sums$score_sq2
  if (n_latent == 0) {
    if (weighted) attr(info, "meat") <- meat
    return(info)
  }
  # The latent part: the items' scores against the groups' latent scores,
  # from each group's expected counts at the nodes.
  lat <- sums$latent
  for (pos in seq_along(lat_groups)) {
    g <- lat_groups[pos]
    k <- 2L * (pos - 1L) + 1:2
    dd <- centred[[g]]
    for (u in params) {
      lat$item[at(u), k] <- (g0[[u]] * sums$group_counts[, , g] +
                               d[[u]] * sums$group_correct[, , g]) %*% dd
    }
  }
  latent_information(info, lat, centred, prior, group_moments(par, latent), lat_groups, free,
                     meat_items = meat)
}

# What the information pass needs of the items at the nodes: for every
# parameter, g0 and d = g1 - g0 (items x nodes), and the Hessians of log
# P(1) and log P(0) by pair of parameters ("u v"); zeros for a parameter
# that an item's family does not have.
family_score_terms <- function(fams, par, nodes, params) {
  n <- length(fams)
  zero <- matrix(0, n, length(nodes))
  out <- list(g0 = list(), d = list(), h1 = list(), h0 = list())
  for (u in params) out$g0[[u]] <- out$d[[u]] <- zero
  for (u in params) for (v in params) out$h1[[paste(u, v)]] <- out$h0[[paste(u, v)]] <- zero
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    own <- family_parameters(fam)
    sub <- lapply(par[own], `[`, k)
    ld <- family_log_derivs(fam, sub, nodes)
    for (u in own) {
      out$g0[[u]][k, ] <- ld$g0[[u]]
      out$d[[u]][k, ] <- ld$g1[[u]] - ld$g0[[u]]
      for (v in own) {
        key <- paste(u, v)
        out$h1[[key]][k, ] <- ld$h1[[key]]
        out$h0[[key]][k, ] <- ld$h0[[key]]
      }
    }
  }
  out
}

# The Hessian of the items' log prior, in the layout's order of `params`
# (zero without a prior).
family_prior_hessian <- function(fams, par, params) {
  n <- length(fams)
  out <- matrix(0, length(params) * n, length(params) * n)
  for (pr in family_priors(fams, par)) {
    for (a in seq_along(pr$own)) {
      for (b in seq_along(pr$own)) {
        rows <- (match(pr$own[a], params) - 1L) * n + pr$k
        cols <- (match(pr$own[b], params) - 1L) * n + pr$k
        out[cbind(rows, cols)] <- pr$lp$hess[, a, b]
      }
    }
  }
  out
}

# The log priors of the items of every family of `fams` that has one: for
# each, its items `k`, its parameters `own` and family_log_prior() `lp`.
family_priors <- function(fams, par) {
  out <- lapply(seq_along(fams$families), function(i) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    own <- family_parameters(fam)
    lp <- family_log_prior(fam, lapply(par[own], `[`, k))
    if (!is.null(lp)) list(k = k, own = own, lp = lp)
  })
  Filter(Negate(is.null), out)
}

# The gradient of the items' log prior, in the layout's order of `params`.
family_prior_gradient <- function(fams, par, params) {
  n <- length(fams)
  out <- numeric(length(params) * n)
  for (pr in family_priors(fams, par)) {
    for (a in seq_along(pr$own)) out[(match(pr$own[a], params) - 1L) * n + pr$k] <- pr$lp$grad[, a]
  }
  out
}

# The zeros from which the information pass sums (its `init`).
family_information_zeros <- function(n_items, n_nodes, n_par, n_latent, n_groups, weighted) {
  force_all(n_items, n_nodes, n_par, n_latent, n_groups, weighted)
  function() {
    w <- array(0, c(n_items, n_items, n_nodes))
    out <- list(w_xx = w, w_xo = w, w_oo = w, score_sq = matrix(0, n_par, n_par),
                counts = matrix(0, n_items, n_nodes), correct = matrix(0, n_items, n_nodes),
                group_counts = array(0, c(n_items, n_nodes, n_groups)),
                group_correct = array(0, c(n_items, n_nodes, n_groups)),
                latent = list(item = matrix(0, n_par, n_latent), item_sq = matrix(0, n_par, n_latent),
                              sq = matrix(0, n_latent, n_latent),
                              nodes = matrix(0, n_groups, n_nodes)))
    if (weighted) {
      out$score_sq2 <- out$score_sq
      out$latent$item_sq2 <- out$latent$item_sq
      out$latent$sq2 <- out$latent$sq
    }
    out
  }
}

# The visitor of the information pass: one block's sums (over all the
# items, a block over some columns widened to all), carrying only the
# items' terms at the nodes.
family_information_visitor <- function(terms, th, centred, lat_groups) {
  force_all(terms, th, centred, lat_groups)
  function(block, bp) {
    block <- full_block(block)
    post <- posterior_probs(bp)
    f <- block$freq
    wpost <- post * f
    x <- block$x1
    o <- block_observed(block)
    n_items <- ncol(x)
    n_nodes <- length(th)
    w_xx <- w_xo <- w_oo <- array(0, c(n_items, n_items, n_nodes))
    complete <- is.null(block$obs)
    for (q in seq_len(n_nodes)) {
      xw <- x * wpost[, q]
      w_xx[, , q] <- crossprod(xw, x)
      if (complete) {
        w_xo[, , q] <- colSums(xw)
        w_oo[, , q] <- sum(wpost[, q])
      } else {
        w_xo[, , q] <- crossprod(xw, o)
        w_oo[, , q] <- crossprod(o * wpost[, q], o)
      }
    }
    counts <- crossprod(o, wpost)
    if (complete) counts <- matrix(colSums(wpost), n_items, n_nodes, byrow = TRUE)
    correct <- crossprod(x, wpost)
    # Each person's posterior mean score in every item parameter.
    o_m <- if (complete) matrix(1, nrow(x), n_items) else o
    s <- do.call(cbind, lapply(names(terms$g0), function(u) {
      o_m * tcrossprod(post, terms$g0[[u]]) + x * tcrossprod(post, terms$d[[u]])
    }))
    g <- block$group
    n_groups <- block$n_groups
    group_counts <- group_correct <- array(0, c(n_items, n_nodes, n_groups))
    group_counts[, , g] <- counts
    group_correct[, , g] <- correct
    n_latent <- 2L * length(lat_groups)
    latent <- list(item = matrix(0, ncol(s), n_latent), item_sq = matrix(0, ncol(s), n_latent),
                   sq = matrix(0, n_latent, n_latent), nodes = matrix(0, n_groups, n_nodes))
    latent$nodes[g, ] <- colSums(wpost)
    weighted <- !is.null(block$freq2)
    if (weighted) {
      latent$item_sq2 <- latent$item_sq
      latent$sq2 <- latent$sq
    }
    pos <- match(g, lat_groups)
    if (!is.na(pos)) {
      k <- 2L * (pos - 1L) + 1:2
      latent <- latent_person_moments(latent, k, s, post %*% centred[[g]], f, block$freq2)
    }
    out <- list(w_xx = w_xx, w_xo = w_xo, w_oo = w_oo, score_sq = crossprod(s * f, s),
                counts = counts, correct = correct, group_counts = group_counts,
                group_correct = group_correct, latent = latent)
    if (weighted) out$score_sq2 <- crossprod(s * block$freq2, s)
    out
  }
}

# The gradient of the marginal log-likelihood (with the items' prior, of
# the log-posterior) in the items' parameters at `par`, in the layout's
# order, from the E-step's expected counts `e` at `par`.
family_items_score <- function(model, par, e) {
  fams <- model_families(model)
  params <- layout_item_parameters(model$layout)
  if (!is.null(e$categories)) {
    score <- category_items_score(fams, par, e, model$quad$nodes, params)
    return(score + model$data$freq_scale * family_prior_gradient(fams, par, params))
  }
  terms <- family_score_terms(fams, par, model$quad$nodes, params)
  wrong <- e$counts - e$correct
  score <- unlist(lapply(params, function(u) {
    rowSums(e$correct * (terms$g0[[u]] + terms$d[[u]]) + wrong * terms$g0[[u]])
  }), use.names = FALSE)
  score + model$data$freq_scale * family_prior_gradient(fams, par, params)
}

# family_items_score() from the expected counts by category (`e$categories`,
# K_j rows for item j): the sum over categories and nodes of the counts
# times the gradient of log P(x = k) (family_category_log_derivs()), 0 for
# a parameter an item's family lacks.
category_items_score <- function(fams, par, e, nodes, params) {
  K <- item_categories(fams)
  offset <- c(0L, cumsum(K))
  n <- length(fams)
  out <- lapply(stats::setNames(nm = params), function(u) numeric(n))
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    g <- family_category_log_derivs(fam, lapply(par[family_parameters(fam)], `[`, k), nodes)
    r <- item_category_counts(e$categories, offset, k, K[k[1]])
    for (u in family_parameters(fam)) out[[u]][k] <- apply(r * g[[u]], 1, sum)
  }
  unlist(out, use.names = FALSE)
}
