# The observed information of a fit of items scored in categories, by
# Louis's identity: the expected complete-data information less the
# persons' posterior covariance of the complete-data score,
#
#   I = sum_q sum_jk r_jkq (-H_jk(theta_q)) - sum_i f_i Cov(S_i | x_i),
#
# with r the E-step's expected counts per item, category and node, H_jk
# the Hessian of log P_jk in the item's parameters
# (family_category_log_hessian()), and S_i(theta) = sum_j g_j,x_ij(theta)
# the complete-data score of person i's answers at theta, g the gradient of
# log P (family_category_log_derivs()). The covariance comes from one pass
# over the persons' blocks of answers: the score of every person at a node
# is one product of the block's answer matrix with the gradients of its
# rows (K_j per item), so the pass costs the answers times the parameters
# per node. The items' priors (the 3PL's c) enter with their curvature:
# the information is that of the log-posterior the fit maximises.

# The information of the parameters `par` (a list by family, as
# category_par_list() gives them) of the families `fams` on the store
# `store`, in the order of flatten_category_par(); `es` is the E-step at
# `par`, and `set` the same parameters as the parameter set of all items
# (category_par_set()), which the pass over the persons takes. The
# counts are on the store's scale of the frequencies, and so is the
# prior's curvature, times `prior_scale` (the store's `freq_scale`). With
# sampling weights the result carries the sandwich's meat as its
# attribute "meat".
#
# `persons` is the persons' prior (model_prior(); N(0, 1) by default);
# with `latent` (the ability model) and the groups' moments `mom`, the
# estimated means and variances of the groups join the information as
# latent_information() puts them, after the items' parameters.
category_information <- function(store, fams, par, quad, es, set, prior_scale = 1,
                                 persons = new_prior(matrix(quad$weights, 1L)), latent = NULL,
                                 mom = NULL) {
  nodes <- quad$nodes
  n_nodes <- length(nodes)
  K <- item_categories(fams)
  offset <- c(0L, cumsum(K))
  n_rows <- sum(K)
  # Every parameter's position, by family, by parameter, by item.
  at <- 0L
  pos <- lapply(seq_along(fams$families), function(i) {
    n_i <- sum(fams$of == i)
    lapply(stats::setNames(nm = family_parameters(fams$families[[i]])), function(u) {
      out <- at + seq_len(n_i)
      at <<- at + n_i
      out
    })
  })
  n_par <- at
  # The gradient of log P of every answer row (item and category) in every
  # parameter at every node, and the expected complete-data information.
  grad <- array(0, c(n_rows, n_par, n_nodes))
  complete <- matrix(0, n_par, n_par)
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    Ki <- K[k[1]]
    g <- family_category_log_derivs(fam, par[[i]], nodes)
    h <- family_category_log_hessian(fam, par[[i]], nodes)
    r <- item_category_counts(es$categories, offset, k, Ki)
    params <- family_parameters(fam)
    prior <- family_log_prior(fam, par[[i]])
    for (s in seq_along(k)) {
      rows <- offset[k[s]] + seq_len(Ki)
      for (u in params) {
        grad[rows, pos[[i]][[u]][s], ] <- g[[u]][s, , ]
        for (v in params) {
          value <- -sum(r[s, , ] * h[[paste(u, v)]][s, , ])
          if (!is.null(prior)) {
            value <- value - prior_scale * prior$hess[s, match(u, params), match(v, params)]
          }
          complete[pos[[i]][[u]][s], pos[[i]][[v]][s]] <- value
        }
      }
    }
  }
  # The groups whose mean or variance is estimated, and the centred
  # sufficient statistics (theta, theta^2) of each group's prior at the
  # nodes: the complete-data score of its latent parameters.
  prior <- persons$weights
  free <- if (!is.null(latent)) latent_free(latent)
  lat_groups <- if (!is.null(latent)) which(free$mean | free$var) else integer(0)
  centred <- lapply(seq_len(nrow(prior)), function(g) {
    t2 <- cbind(nodes, nodes^2)
    t2 - rep(colSums(t2 * prior[g, ]), each = n_nodes)
  })
  n_latent <- 2L * length(lat_groups)
  visit <- takes_answers(function(block, bp) {
    post <- posterior_probs(bp)
    zt <- Matrix::t(block$Z[seq_len(n_rows), , drop = FALSE])
    f <- block$freq
    g <- block$group
    pos <- match(g, lat_groups)
    k <- if (!is.na(pos)) 2L * (pos - 1L) + 1:2
    mean_score <- matrix(0, nrow(zt), n_par)
    second <- matrix(0, n_par, n_par)
    item_lat <- matrix(0, n_par, n_latent)
    for (q in seq_len(n_nodes)) {
      s_q <- as.matrix(zt %*% grad[, , q])
      w <- post[, q]
      mean_score <- mean_score + w * s_q
      second <- second + crossprod(s_q * (f * w), s_q)
      if (!is.null(k)) item_lat[, k] <- item_lat[, k] + outer(colSums(s_q * (f * w)), centred[[g]][q, ])
    }
    weighted <- !is.null(block$freq2)
    out <- list(second = second, mean_sq = crossprod(mean_score * f, mean_score))
    # Under sampling weights, the meat of the sandwich: every person's
    # score (the posterior mean of the complete-data score) squared, by
    # the squared weights.
    if (weighted) out$sq2 <- crossprod(mean_score * block$freq2, mean_score)
    if (!is.null(latent)) {
      lat <- list(item = item_lat, item_sq = matrix(0, n_par, n_latent),
                  sq = matrix(0, n_latent, n_latent), nodes = matrix(0, nrow(prior), n_nodes))
      lat$nodes[g, ] <- colSums(post * f)
      if (weighted) {
        lat$item_sq2 <- lat$item_sq
        lat$sq2 <- lat$sq
      }
      if (!is.null(k)) {
        lat <- latent_person_moments(lat, k, mean_score, post %*% centred[[g]], f, block$freq2)
      }
      out$latent <- lat
    }
    out
  })
  sums <- posterior_pass(serial_backend(store), set, quad, visit, persons)
  info <- complete - (sums$second - sums$mean_sq)
  info <- (info + t(info)) / 2
  if (n_latent > 0) {
    return(latent_information(info, sums$latent, centred, prior, mom, lat_groups, free,
                              meat_items = sums$sq2))
  }
  if (!is.null(sums$sq2)) attr(info, "meat") <- sums$sq2
  info
}
