# The latent part of the observed information, shared by the 2PL's closed
# form and the families' general one: the groups' estimated means and
# variances beside the items' block.

# The full information with the latent means and variances: first in the
# natural parameters eta = (mean / var, -1 / (2 var)) of every group of
# `lat_groups` (those with an estimated mean or variance; `mom` holds every
# group's mean and variance), where the complete-data score of a node is
# t(theta) - E[t], then turned to (mean, var) by the chain rule, and kept
# for the means and variances that `free` (latent_free()) estimates.
latent_information <- function(info_items, lat, centred, prior, mom, lat_groups, free,
                               meat_items = NULL) {
  n_par <- nrow(info_items)
  n_latent <- ncol(lat$item)
  # Expected complete-data information of eta: N_g Cov(t) under the prior;
  # posterior second moments of the score from the node sums.
  complete <- second <- matrix(0, n_latent, n_latent)
  score_sum <- numeric(n_latent)
  for (pos in seq_along(lat_groups)) {
    g <- lat_groups[pos]
    k <- 2L * (pos - 1L) + 1:2
    d <- centred[[g]]
    n_g <- lat$nodes[g, ]
    complete[k, k] <- sum(n_g) * crossprod(d * prior[g, ], d)
    second[k, k] <- crossprod(d * n_g, d)
    score_sum[k] <- colSums(d * n_g)
  }
  ee <- complete - (second - lat$sq)
  ie <- -(lat$item - lat$item_sq)
  info_eta <- rbind(cbind(info_items, ie), cbind(t(ie), ee))
  # d eta / d (mean, var), and the summed scores times the second
  # derivatives of eta, group by group.
  trans <- diag(n_par + n_latent)
  curvature <- matrix(0, n_par + n_latent, n_par + n_latent)
  for (pos in seq_along(lat_groups)) {
    g <- lat_groups[pos]
    k <- n_par + 2L * (pos - 1L) + 1:2
    s <- score_sum[2L * (pos - 1L) + 1:2]
    mu <- mom$mean[g]
    v <- mom$var[g]
    trans[k, k] <- rbind(c(1 / v, -mu / v^2), c(0, 1 / (2 * v^2)))
    hess_eta1 <- rbind(c(0, -1 / v^2), c(-1 / v^2, 2 * mu / v^3))
    hess_eta2 <- rbind(c(0, 0), c(0, -1 / v^3))
    curvature[k, k] <- s[1] * hess_eta1 + s[2] * hess_eta2
  }
  info <- t(trans) %*% info_eta %*% trans - curvature
  # Group by group (mean, var) to the layout's estimated means, then
  # estimated variances.
  means <- n_par + seq(1, n_latent, by = 2)
  vars <- n_par + seq(2, n_latent, by = 2)
  ord <- c(seq_len(n_par), means[free$mean[lat_groups]], vars[free$var[lat_groups]])
  out <- info[ord, ord]
  if (!is.null(meat_items)) {
    # The scores in (mean, var) are those in eta through the same map.
    meat_eta <- rbind(cbind(meat_items, lat$item_sq2), cbind(t(lat$item_sq2), lat$sq2))
    attr(out, "meat") <- (t(trans) %*% meat_eta %*% trans)[ord, ord]
  }
  out
}

# One block's posterior cross-moments of its persons' item scores `s`
# (persons x item parameters, each the posterior mean of the complete-data
# score) and latent scores `s_lat` (persons x 2) into the latent sums
# `lat` at its group's columns `k`: by the frequencies `f`, and by the
# squared weights `f2` (NULL without sampling weights) for the sandwich.
latent_person_moments <- function(lat, k, s, s_lat, f, f2) {
  lat$item_sq[, k] <- crossprod(s * f, s_lat)
  lat$sq[k, k] <- crossprod(s_lat * f, s_lat)
  if (!is.null(f2)) {
    lat$item_sq2[, k] <- crossprod(s * f2, s_lat)
    lat$sq2[k, k] <- crossprod(s_lat * f2, s_lat)
  }
  lat
}
