# Standard errors from the observed information of the marginal
# log-likelihood.
#
# Louis's identity gives the observed information of every person as the
# expected complete-data information minus the posterior variance of the
# complete-data score:
#
#   I_obs = sum_b f_b { E[-d2 log f(x_b, theta)] - Var[d log f(x_b, theta)] },
#
# expectations over the person's posterior at the nodes. The complete-data
# score of item j at node q is o_bj (x_bj - P_jq) times the gradient of the
# logit in the item's parameters, a signed power of theta for each
# (logit_gradient), so the posterior second moments reduce to weighted
# cross-products of the responses with theta^0, theta^1 and theta^2, which
# are summed block by block over the persons and then put together for
# every pair of item parameters.

# Covariance matrix of the parameters in the layout's order (par_labels());
# zero rows and columns for fixed slopes. Latent means and variances that
# ended on a bound (`latent_on`, from latent_on_bounds()) are taken as
# known, with NA rows and columns: at a bound the likelihood need not be
# flat, and its curvature there says nothing about a standard error.
observed_vcov <- function(model, par, backend = serial_backend(model$data), latent_on) {
  layout <- model$layout
  labels <- par_labels(layout)
  vc <- matrix(0, layout$size, layout$size, dimnames = list(labels, labels))
  # The information covers every parameter but a histogram's weights, which
  # come last and have no standard errors.
  weights <- par_index(layout, "weights")
  vc[weights, ] <- NA_real_
  vc[, weights] <- NA_real_
  with_info <- setdiff(seq_len(layout$size), weights)
  held <- held_latent(layout, latent_on)
  vc[held, ] <- NA_real_
  vc[, held] <- NA_real_
  index <- informative_index(model, latent_on)
  at <- which(index > 0)
  # Nothing estimated: no pass over the persons, nothing to invert.
  if (length(at) == 0) return(vc)
  info <- ability_information(model$latent, model, par, backend)
  inv <- tryCatch(solve(to_free(info, index[with_info])), error = function(e) NULL)
  if (is.null(inv) || any(diag(inv) <= 0)) {
    warn(paste0("The observed information is not positive definite; ",
                "standard errors are not available."), "quovela_warning_se")
    vc[at, at] <- NA_real_
    return(vc)
  }
  if (store_info(model$data)$weighted) {
    # Sampling weights: the sandwich H^-1 (sum_i w_i^2 s_i s_i') H^-1 of the
    # weighted likelihood, not the information of sum(w) persons.
    inv <- inv %*% to_free(attr(info, "meat"), index[with_info]) %*% inv
  }
  vc[at, at] <- ((inv + t(inv)) / 2)[index[at], index[at]]
  vc
}

# The free index (free_parameters()) of the parameters of a model's layout
# that carry information, numbered anew: the estimated ones, less the
# latent means and variances on a bound.
informative_index <- function(model, latent_on) {
  index <- model$free$index
  index[held_latent(model$layout, latent_on)] <- 0L
  index[index > 0] <- match(index[index > 0], sort(unique(index[index > 0])))
  index
}

# TRUE for the latent means and variances that `latent_on`
# (latent_on_bounds()) finds on a bound.
held_latent <- function(layout, latent_on) {
  held <- rep(FALSE, layout$size)
  held[par_index(layout, "mean")] <- latent_on$mean
  held[par_index(layout, "var")] <- latent_on$var
  held
}

# The observed information matrix of the parameters, in the layout's order
# (all slopes, then all thresholds, then the means and the variances of the
# groups after the first when their abilities are normal). With a histogram
# the weights are taken as known: the information is that of the items
# given the estimated distributions. Without `latent_part`, the items'
# block alone, whatever the abilities: the persons' posteriors come from
# the model's prior, so the block is the same under any ability model.
observed_information <- function(model, par, backend = serial_backend(model$data),
                                 latent_part = TRUE) {
  # Items whose log-odds are not linear in theta have no powers of theta
  # to build it from.
  fams <- model$constraints$families
  # Answers kept by category have Louis's identity by category.
  if (!is.null(model$data$categories)) return(category_observed_information(model, par, backend))
  if (!is.null(fams)) return(family_observed_information(model, par, backend, latent_part))
  quad <- model$quad
  latent <- model$latent
  n_items <- length(par$a)
  th <- quad$nodes
  prob <- item_node_prob(par, th)             # items x nodes
  t_prob <- t(prob)                           # nodes x items
  th_pow <- list(rep(1, length(th)), th, th^2)
  persons <- model_prior(par, quad, latent)
  prior <- persons$weights
  # The latent part: for every group with an estimated mean or variance,
  # the centred sufficient statistics t(theta) - E[t] under its prior, at
  # the nodes.
  free <- latent_free(latent)
  lat_groups <- if (latent_part) which(free$mean | free$var) else integer(0)
  centred <- if (latent_part && latent$type == "normal") {
    lapply(seq_len(nrow(prior)), function(g) {
      t2 <- cbind(th, th^2)
      t2 - rep(colSums(t2 * prior[g, ]), each = length(th))
    })
  } else list()
  n_latent <- 2L * length(lat_groups)
  # The item parameters whose terms the pass computes: without a free slope
  # (the Rasch model, slopes held), the thresholds' only; the slopes' rows
  # of the result are then not the information, and no caller reads them.
  params <- if (any(model$free$index[par_index(model$layout, "a")] > 0)) {
    names(logit_gradient)
  } else setdiff(names(logit_gradient), "a")

  weighted <- isTRUE(backend$data_info$weighted)
  # The sums start from zeros made where they are summed: sent along, they
  # would be as large as the sums.
  init <- information_zeros(n_items, length(th), n_latent, nrow(prior), weighted)
  sums <- posterior_pass(backend, par, quad,
                         information_visitor(th, th_pow, prob, t_prob, centred, lat_groups, params),
                         persons, reduce = information_reducer(th_pow, prob), init = init)
  cross <- sums$cross
  counts <- sums$counts
  if (!backend$data_info$has_missing) {
    n_q <- counts[1, ]
    for (m in 1:3) cross[[m]] <- cross[[m]] + prob %*% (t_prob * (th_pow[[m]] * n_q))
  }

  # Expected complete-data information: block-diagonal by item, each block
  # the node sums of w = n P (1 - P) with the product of the two
  # parameters' logit gradients; the posterior second moments of the score
  # from the cross-products with the same powers of theta.
  w <- counts * prob * (1 - prob)
  complete <- item_parameter_blocks(function(power, sign) {
    m <- if (power == 0) rowSums(w) else as.vector(w %*% gradient_power(th, power))
    diag(if (sign < 0) -m else m, n_items)
  })
  second <- item_parameter_blocks(function(power, sign) {
    if (sign < 0) -cross[[power + 1]] else cross[[power + 1]]
  })
  info <- complete - (second - sums$score_sq)
  if (n_latent == 0) {
    if (weighted) attr(info, "meat") <- sums$score_sq2
    return(info)
  }
  latent_information(info, sums$latent, centred, prior, group_moments(par, latent), lat_groups,
                     free, meat_items = sums$score_sq2)
}

# A function that makes the zeros from which the information pass sums
# (its `init`): for `n_items` items, `n_nodes` nodes, `n_latent` latent
# parameters and `n_groups` groups, and with sampling weights (`weighted`)
# the meat of the sandwich too.
information_zeros <- function(n_items, n_nodes, n_latent, n_groups, weighted) {
  force_all(n_items, n_nodes, n_latent, n_groups, weighted)
  function() {
    zero_jj <- matrix(0, n_items, n_items)
    n_par_items <- length(item_parameters) * n_items
    init <- list(
      cross = list(zero_jj, zero_jj, zero_jj),  # posterior E[S S'] parts, theta^0..2
      score_sq = matrix(0, n_par_items, n_par_items),
      counts = matrix(0, n_items, n_nodes),
      latent = latent_zeros(n_items, n_latent, n_groups, n_nodes, weighted)
    )
    # The persons' scores' cross-products with their squared sampling
    # weights: the meat of the sandwich.
    if (weighted) init$score_sq2 <- init$score_sq
    init
  }
}

# A matrix of blocks, one for every pair of item parameters (p, q) in the
# order of the parameter vector, block(power, sign) being given the power
# of theta and the sign of the product of their logit gradients.
item_parameter_blocks <- function(block) {
  g <- logit_gradient
  do.call(rbind, lapply(g, function(p) {
    do.call(cbind, lapply(g, function(q) block(p[["power"]] + q[["power"]], p[["sign"]] * q[["sign"]])))
  }))
}

# The visitor and the reducer of the information pass, made here so that
# they carry only the small matrices they need to a worker.
information_visitor <- function(th, th_pow, prob, t_prob, centred = list(),
                                lat_groups = integer(0), params = names(logit_gradient)) {
  force_all(th, th_pow, prob, t_prob, centred, lat_groups, params)
  takes_answers(function(block, bp) {
    if (block$answered == "answers") {
      return(information_answers(block, bp, th, th_pow, prob, t_prob, centred, lat_groups))
    }
    cols <- block$cols
    if (is.null(cols)) {
      return(information_block(block, bp, th, th_pow, prob, t_prob, centred, lat_groups, params))
    }
    # A block over some columns: its sums over them, put in place by the
    # reducer.
    part <- information_block(over_own_columns(block), bp, th, th_pow,
                              prob[cols, , drop = FALSE], t_prob[, cols, drop = FALSE],
                              centred, lat_groups, params)
    part$cols <- cols
    part
  })
}

# The terms of a block are added to the sums one by one, the node terms in
# node order after the others. A block over some columns only (sparse
# data, `part$cols`) adds at those columns and at their thresholds.
information_reducer <- function(th_pow, prob) {
  force_all(th_pow, prob)
  function(acc, part) {
    k <- part$cols
    k2 <- if (!is.null(k)) c(k, nrow(acc$counts) + k)
    for (m in 1:3) {
      xv <- part$cross[[m]]$xv
      acc$cross[[m]] <- add_at(acc$cross[[m]], k, function(a) a + part$cross[[m]]$xxu - xv - t(xv))
      if (part$answered == "group") {
        g <- if (is.null(k)) part$node_terms$items else k[part$node_terms$items]
        p_g <- prob[g, , drop = FALSE]
        acc$cross[[m]][g, g] <- acc$cross[[m]][g, g] +
          p_g %*% (t(p_g) * (th_pow[[m]] * part$node_terms$n))
      } else {
        for (q in seq_along(part$node_terms)) {
          acc$cross[[m]] <- add_at(acc$cross[[m]], k,
                                   function(a) a + th_pow[[m]][q] * part$node_terms[[q]])
        }
      }
    }
    acc$score_sq <- add_at(acc$score_sq, k2, function(a) a + part$score_sq)
    if (!is.null(part$score_sq2)) {
      acc$score_sq2 <- add_at(acc$score_sq2, k2, function(a) a + part$score_sq2)
      acc$latent$item_sq2 <- add_rows(acc$latent$item_sq2, k2, part$latent$item_sq2)
      acc$latent$sq2 <- acc$latent$sq2 + part$latent$sq2
    }
    acc$counts <- add_rows(acc$counts, k, part$counts)
    lat <- part$latent
    acc$latent$item <- add_rows(acc$latent$item, k2, lat$item)
    acc$latent$item_sq <- add_rows(acc$latent$item_sq, k2, lat$item_sq)
    acc$latent$sq <- acc$latent$sq + lat$sq
    acc$latent$nodes <- acc$latent$nodes + lat$nodes
    acc
  }
}

# `m` with its rows and columns `k` replaced by f() of them (all of `m`
# for NULL).
add_at <- function(m, k, f) {
  if (is.null(k)) return(f(m))
  m[k, k] <- f(m[k, k, drop = FALSE])
  m
}

# `m` with `x` added to its rows `k` (to all of `m` for NULL).
add_rows <- function(m, k, x) {
  if (is.null(k)) return(m + x)
  m[k, ] <- m[k, , drop = FALSE] + x
  m
}

# One block's share of the information sums, as terms: the cross-products
# for the posterior second moments of the score (`cross`, for theta^0..2:
# x' (x u) and x' (o E[theta^m P] f)), the per-node terms of rows with
# missing answers (`node_terms`), the squared posterior mean scores and the
# expected counts. Only the terms of the item parameters `params` are
# computed; the others are zero.
information_block <- function(block, bp, th, th_pow, prob, t_prob, centred = list(),
                              lat_groups = integer(0), params = names(logit_gradient)) {
  post <- posterior_probs(bp)
  f <- block$freq
  wpost <- post * f
  x <- block$x1
  xt <- t(x)
  obs <- block$obs
  o <- answer_weights(block)
  n_items <- ncol(x)
  # The powers of theta (plus one) that the parameters' gradients and their
  # products take.
  own <- vapply(logit_gradient[params], `[[`, 0, "power")
  products <- unique(as.vector(outer(own, own, `+`))) + 1
  # E[theta^m P_j] for each person, m = 0, 1, 2.
  e_p <- lapply(seq_along(th_pow), function(m) {
    if (m %in% c(products, own + 1)) post %*% (th_pow[[m]] * t_prob)
  })
  zero <- matrix(0, n_items, n_items)
  cross <- lapply(1:3, function(m) {
    if (!m %in% products) return(list(xxu = zero, xv = zero))
    u <- as.vector(wpost %*% th_pow[[m]])
    list(xxu = xt %*% (x * u), xv = xt %*% (o * e_p[[m]] * f))
  })
  # sum_b o_bj o_bk w_bq, node by node, for the P_jq P_kq terms; for a
  # block whose rows answered every item of their group, the node sums of
  # the group's items instead.
  node_terms <- if (block$answered == "group") {
    list(items = block$group_items, n = colSums(wpost))
  } else if (block$answered == "some") {
    lapply(seq_along(th), function(q) transpose_times(obs, obs * wpost[, q]) * tcrossprod(prob[, q]))
  }
  # The posterior mean score of each person, and its weighted cross-product.
  s <- posterior_item_scores(block, post, th, t_prob, e_p, params)
  at <- item_parameter_columns(params, n_items)
  list(
    cross = cross, node_terms = node_terms, answered = block$answered,
    score_sq = cross_at(s, f, at),
    score_sq2 = if (!is.null(block$freq2)) cross_at(s, block$freq2, at),
    counts = if (block$answered == "all") {
      matrix(colSums(wpost), ncol(x), length(th), byrow = TRUE)
    } else {
      transpose_times(block_observed(block), wpost)
    },
    latent = latent_information_block(block, post, wpost, s, o, th, t_prob, centred, lat_groups,
                                      params)
  )
}

# The columns of the item parameters `params` among all items' (all
# slopes, then all thresholds) of `n_items` items.
item_parameter_columns <- function(params, n_items) {
  unlist(lapply(match(params, names(logit_gradient)), function(p) (p - 1L) * n_items + seq_len(n_items)))
}

# t(s) %*% (s * w) over the columns `at` of s, zero elsewhere.
cross_at <- function(s, w, at) {
  if (length(at) == ncol(s)) return(transpose_times(s, s * w))
  out <- matrix(0, ncol(s), ncol(s))
  out[at, at] <- transpose_times(s[, at, drop = FALSE], s[, at, drop = FALSE] * w)
  out
}

# information_block() of a block of answers (answer_block()), every term
# from its answers: the posterior expectations E[theta^m P_j] at the
# answered cells only, the cross-products of the answers as sparse
# products, and the node terms from the pairs of items that a row answered
# both of: for every such pair, the sum of the rows' posterior weights at
# every node, one sparse product of the pairs with the weights. The cost is
# in proportion to the answers times the nodes, and to the pairs times the
# nodes, never to the rows times all items.
information_answers <- function(block, bp, th, th_pow, prob, t_prob, centred = list(),
                                lat_groups = integer(0)) {
  block <- answer_incidence(block)
  post <- posterior_probs(bp)
  f <- block$freq
  wpost <- post * f
  O <- block$O
  X <- block$X
  n_items <- nrow(O)
  row_of <- rep.int(seq_len(ncol(O)), diff(O@p))
  right_row <- rep.int(seq_len(ncol(X)), diff(X@p))
  item_of <- O@i + 1L
  x <- block$x
  # E[theta^m P_j] at every answer, m = 0, 1, 2: each answer's row of
  # posterior times P over the nodes, once, then one product with the
  # powers of theta.
  post_p <- post[row_of, , drop = FALSE] * prob[item_of, , drop = FALSE]
  e_p <- lapply(th_pow, function(tp) as.vector(post_p %*% tp))
  cross <- lapply(1:3, function(m) {
    u <- as.vector(wpost %*% th_pow[[m]])
    list(xxu = as.matrix(tcrossprod(X, sparse_values(X, u[right_row]))),
         xv = as.matrix(tcrossprod(X, sparse_values(O, e_p[[m]] * f[row_of]))))
  })
  pair_terms <- answer_pair_terms(O, wpost, prob, th_pow)
  for (m in 1:3) cross[[m]]$xxu <- cross[[m]]$xxu + pair_terms[[m]]
  # The posterior mean scores at the answers: (x - P) theta for the slope,
  # -(x - P) for the threshold.
  e_theta <- as.vector(post %*% th)
  s_a <- sparse_values(O, x * e_theta[row_of] - e_p[[2]])
  s_nu <- sparse_values(O, -(x - e_p[[1]]))
  scores <- rbind(s_a, s_nu)
  weighted_scores <- function(w) rbind(sparse_values(s_a, s_a@x * w[row_of]),
                                       sparse_values(s_nu, s_nu@x * w[row_of]))
  out <- list(
    cross = cross, node_terms = NULL, answered = "answers",
    score_sq = as.matrix(tcrossprod(scores, weighted_scores(f))),
    score_sq2 = if (!is.null(block$freq2)) as.matrix(tcrossprod(scores, weighted_scores(block$freq2))),
    counts = as.matrix(O %*% wpost)
  )
  out$latent <- latent_answers_block(block, post, wpost, scores, weighted_scores, th, post_p,
                                     centred, lat_groups, row_of, n_items)
  out
}

# The node terms of a block of answers, for m = 0, 1, 2 (items x items):
# sum over its rows and nodes of o_j o_k w_q theta_q^m P_jq P_kq. The
# pairs of items j <= k that some row answered both of are numbered; a
# sparse pairs x rows matrix sums the rows' weights `wpost` of every pair
# at every node, and the terms of the pair fill (j, k) and (k, j).
answer_pair_terms <- function(O, wpost, prob, th_pow) {
  n_items <- nrow(O)
  k <- diff(O@p)
  # Every pair a <= b of the positions of each row's answers, row by row
  # and within a row in the order of (a, b); the answers of a row are in
  # item order, so its pairs' keys increase.
  a <- sequence(k) - 1L
  n_b <- rep.int(k, k) - a
  b <- sequence(n_b, from = a)
  a <- rep.int(a, n_b)
  per_row <- (k * (k + 1L)) %/% 2L
  at <- rep.int(O@p[-length(O@p)], per_row)
  j <- O@i[at + a + 1L] + 1L
  kk <- O@i[at + b + 1L] + 1L
  rm(a, b, at)
  key <- (j - 1L) * n_items + kk
  rm(j, kk)
  # The pairs numbered in key order, so that each row's pairs stay in
  # order: by a table of all keys where the items are few enough.
  if (n_items <= 4096L) {
    pairs <- which(tabulate(key, n_items * n_items) > 0L)
    number <- integer(n_items * n_items)
    number[pairs] <- seq_along(pairs)
    pair_of <- number[key]
  } else {
    pairs <- sort(unique(key))
    pair_of <- match(key, pairs)
  }
  rm(key)
  incidence <- sparse_columns(pair_of, c(0L, cumsum(per_row)), length(pairs), length(k))
  rm(pair_of)
  sums <- as.matrix(incidence %*% wpost)
  pj <- (pairs - 1L) %/% n_items + 1L
  pk <- (pairs - 1L) %% n_items + 1L
  pp <- sums * prob[pj, , drop = FALSE] * prob[pk, , drop = FALSE]
  lapply(th_pow, function(tp) {
    out <- matrix(0, n_items, n_items)
    v <- as.vector(pp %*% tp)
    out[cbind(pj, pk)] <- v
    out[cbind(pk, pj)] <- v
    out
  })
}

# The latent parts of a block's information before its group's terms: zero
# for every item parameter (of `n_items` items) and latent parameter of the
# groups `lat_groups` (and for the meat with sampling weights), and the
# posterior weights `wpost` summed in the block's group's row of the node
# sums.
latent_terms_start <- function(block, wpost, n_items, lat_groups) {
  out <- latent_zeros(n_items, 2L * length(lat_groups), block$n_groups, ncol(wpost),
                      !is.null(block$freq2))
  out$nodes[block$group, ] <- colSums(wpost)
  out
}

# Zero latent parts of the information for `n_items` items, `n_latent`
# latent parameters, `n_groups` groups and `n_nodes` nodes, with the
# meat's parts where the data have sampling weights (`weighted`).
latent_zeros <- function(n_items, n_latent, n_groups, n_nodes, weighted) {
  n_par_items <- length(item_parameters) * n_items
  out <- list(item = matrix(0, n_par_items, n_latent), item_sq = matrix(0, n_par_items, n_latent),
              sq = matrix(0, n_latent, n_latent), nodes = matrix(0, n_groups, n_nodes))
  if (weighted) {
    out$item_sq2 <- out$item_sq
    out$sq2 <- out$sq
  }
  out
}

# latent_information_block() of a block of answers: the same terms from
# the posterior expectations at its answers (`post_p`, each answer's
# posterior times its item's P at every node).
latent_answers_block <- function(block, post, wpost, scores, weighted_scores, th, post_p, centred,
                                 lat_groups, row_of, n_items) {
  out <- latent_terms_start(block, wpost, n_items, lat_groups)
  g <- block$group
  pos <- match(g, lat_groups)
  if (is.na(pos)) return(out)
  f2 <- block$freq2
  k <- 2L * (pos - 1L) + 1:2
  d <- centred[[g]]
  f <- block$freq
  x <- block$x
  for (i in 1:2) {
    for (p in seq_along(logit_gradient)) {
      gr <- logit_gradient[[p]]
      dd <- if (gr[["power"]] == 0) d[, i] else gradient_power(th, gr[["power"]]) * d[, i]
      e_x <- as.vector(post %*% dd)
      e_p <- as.vector(post_p %*% dd)
      rows <- (p - 1L) * n_items + seq_len(n_items)
      v <- f[row_of] * (x * e_x[row_of] - e_p)
      # Each item's sum over its answers.
      out$item[rows, k[i]] <- gr[["sign"]] *
        as.vector(sparse_values(block$O, v) %*% rep(1, ncol(block$O)))
    }
  }
  s_lat <- post %*% d
  out$item_sq[, k] <- as.matrix(weighted_scores(f) %*% s_lat)
  out$sq[k, k] <- crossprod(s_lat, s_lat * f)
  if (!is.null(f2)) {
    out$item_sq2[, k] <- as.matrix(weighted_scores(f2) %*% s_lat)
    out$sq2[k, k] <- crossprod(s_lat, s_lat * f2)
  }
  out
}

# The posterior mean score of every row of a block in every item parameter
# (rows x parameters, all slopes then all thresholds): per item parameter,
# E[(x - P) g(theta)] for its logit gradient g. `e_p` holds E[theta^m P_j]
# (m = 0, 1, ...) where the caller has them. The item parameters outside
# `params` get zeros.
posterior_item_scores <- function(block, post, th, t_prob, e_p = NULL, params = names(logit_gradient)) {
  x <- block$x1
  o <- answer_weights(block)
  do.call(cbind, lapply(names(logit_gradient), function(name) {
    if (!name %in% params) return(matrix(0, nrow(x), ncol(x)))
    g <- logit_gradient[[name]]
    power <- g[["power"]]
    e_x <- if (power == 0) x else x * as.vector(post %*% gradient_power(th, power))
    e_pm <- if (!is.null(e_p)) e_p[[power + 1]] else post %*% (gradient_power(th, power) * t_prob)
    v <- e_x - o * e_pm
    if (g[["sign"]] < 0) -v else v
  }))
}

# A block's share of the latent parts of the information: posterior
# expectations of the items' scores times the latent score of the block's
# group, their posterior-mean cross-products, and the node sums.
latent_information_block <- function(block, post, wpost, s, o, th, t_prob, centred, lat_groups,
                                     params = names(logit_gradient)) {
  n_items <- ncol(block$x1)
  out <- latent_terms_start(block, wpost, n_items, lat_groups)
  f2 <- block$freq2
  g <- block$group
  pos <- match(g, lat_groups)
  if (is.na(pos)) return(out)
  k <- 2L * (pos - 1L) + 1:2
  d <- centred[[g]]
  f <- block$freq
  x <- block$x1
  for (i in 1:2) {
    # E[(x - P) g(theta) d] for every person and item, per item parameter.
    for (p in match(params, names(logit_gradient))) {
      g <- logit_gradient[[p]]
      dd <- if (g[["power"]] == 0) d[, i] else gradient_power(th, g[["power"]]) * d[, i]
      e_x <- as.vector(post %*% dd)
      e_p <- post %*% (t_prob * dd)
      rows <- (p - 1L) * n_items + seq_len(n_items)
      out$item[rows, k[i]] <- g[["sign"]] * colSums(f * (x * e_x - o * e_p))
    }
  }
  s_lat <- post %*% d
  out$item_sq[, k] <- transpose_times(s, s_lat * f)
  out$sq[k, k] <- transpose_times(s_lat, s_lat * f)
  if (!is.null(f2)) {
    out$item_sq2[, k] <- transpose_times(s, s_lat * f2)
    out$sq2[k, k] <- transpose_times(s_lat, s_lat * f2)
  }
  out
}

# The gradient of the marginal log-likelihood at `par` in the order of the
# observed information (all slopes, all thresholds, then the estimated
# means and variances of normal abilities; a histogram's weights have
# none): the items' part from the E-step's
# expected counts, the latent part from the groups' posterior node sums in
# the natural parameters, turned to (mean, var) by the chain rule.
observed_score <- function(model, par, backend = serial_backend(model$data),
                           e = estep_at(model, par, backend)) {
  score <- if (is.null(model$constraints$families)) {
    unname(unlist(item_expected_gradient(e, par, model$quad$nodes)))
  } else family_items_score(model, par, e)
  c(score, ability_score(model$latent, e, model, par))
}

# The score in the estimated means and variances of normal abilities, from
# the groups' posterior node sums in the natural parameters, turned to
# (mean, var) by the chain rule; none for a histogram.
#' @export
ability_score.default <- function(latent, e, model, par) {
  th <- model$quad$nodes
  free <- latent_free(latent)
  if (!any(free$mean | free$var)) return(numeric(0))
  prior <- prior_weights(model, par)
  mom <- group_moments(par, latent)
  t2 <- cbind(th, th^2)
  lat <- vapply(seq_len(latent$n_groups), function(g) {
    n_g <- e$nodes[g, ]
    s_eta <- colSums(n_g * t2) - sum(n_g) * colSums(prior[g, ] * t2)
    m <- mom$mean[g]
    v <- mom$var[g]
    # d eta / d (mean, var), transposed, times the score in eta.
    as.vector(crossprod(rbind(c(1 / v, -m / v^2), c(0, 1 / (2 * v^2))), s_eta))
  }, numeric(2))
  c(lat[1, free$mean], lat[2, free$var])
}

# The observed information of the items and normal abilities: Louis's
# identity in one pass over the persons.
#' @export
ability_information.default <- function(latent, model, par, backend) {
  observed_information(model, par, backend)
}
