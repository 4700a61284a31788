# The layout of a fit's parameter vector.
#
# Everything that handles the parameters as one vector (the EM loop and its
# acceleration, the bounds, the covariance matrix and its names, summary(),
# numerical derivatives) goes through these helpers, so that the order of
# the parameters is written down in one place: every item parameter of
# every item in turn (all slopes, then all thresholds), then the latent
# parameters of the groups (the estimated means and then the estimated
# variances of the groups, by default of those after the first, or every
# group's weights on the nodes), then the coefficients of a latent
# regression. A parameter set in unpacked form is a list with one element
# per block (`a`, `nu`, and `mean`, `var` or `weights`, and `beta`).

par_layout <- function(items, levels = "all", latent = "normal", n_nodes = 61L,
                       free_mean = seq_along(levels) > 1, free_var = free_mean,
                       terms = character(), item_pars = item_parameters) {
  n <- length(items)
  sizes <- stats::setNames(rep(n, length(item_pars)), item_pars)
  if (latent == "histogram") {
    sizes <- c(sizes, weights = length(levels) * n_nodes)
  } else {
    if (any(free_mean)) sizes <- c(sizes, mean = sum(free_mean))
    if (any(free_var)) sizes <- c(sizes, var = sum(free_var))
  }
  if (length(terms) > 0) sizes <- c(sizes, beta = length(terms))
  ends <- cumsum(sizes)
  blocks <- lapply(seq_along(sizes), function(k) seq_len(sizes[k]) + (ends[k] - sizes[k]))
  names(blocks) <- names(sizes)
  structure(list(items = items, levels = levels, latent = latent, n_nodes = n_nodes,
                 free_mean = free_mean, free_var = free_var, terms = terms, item_pars = item_pars,
                 blocks = blocks, size = as.integer(sum(sizes))),
            class = "quovela_layout")
}

# The item parameters of a layout (those of its items' families), in its
# order; a layout made before families has the 2PL's.
layout_item_parameters <- function(layout) layout$item_pars %||% item_parameters

# The vector of a parameter set, blocks in the layout's order.
pack_par <- function(layout, par) {
  unlist(par[names(layout$blocks)], use.names = FALSE)
}

# The parameter set of a vector.
unpack_par <- function(layout, p) {
  par <- lapply(layout$blocks, function(i) p[i])
  if ("weights" %in% names(par)) par$weights <- matrix(par$weights, length(layout$levels), layout$n_nodes)
  par
}

# Positions of one block in the vector.
par_index <- function(layout, block) layout$blocks[[block]]

# Names of the parameters: "item:a" and "item:nu", "group:mean" and
# "group:var", "group:w1", "group:w2", ...
par_labels <- function(layout) {
  groups <- layout$levels
  label <- function(block) {
    switch(block,
      mean = paste0(groups[layout$free_mean], ":mean"),
      var = paste0(groups[layout$free_var], ":var"),
      beta = paste0("beta:", layout$terms),
      weights = paste0(rep(groups, layout$n_nodes), ":w",
                       rep(seq_len(layout$n_nodes), each = length(groups))),
      paste0(layout$items, ":", block)
    )
  }
  unlist(lapply(names(layout$blocks), label), use.names = FALSE)
}

# A matrix over the parameters of a layout (or over its first rows and
# columns) as one over the free parameters that `index` (a free index per
# parameter, 0 for a fixed one) names: rows and columns of parameters that
# are one free parameter added up, fixed ones left out. `margin` 1 for the
# rows, 2 for the columns, c(1, 2) for both.
to_free <- function(m, index, margin = c(1, 2)) {
  keep <- index > 0
  if (!anyDuplicated(index[keep])) {
    # Numbered in order, each once: a plain selection, exact.
    if (identical(margin, c(1, 2))) return(m[keep, keep, drop = FALSE])
    return(if (margin == 1) m[keep, , drop = FALSE] else m[, keep, drop = FALSE])
  }
  if (1 %in% margin) m <- rowsum(m[keep, , drop = FALSE], index[keep], reorder = TRUE)
  if (2 %in% margin) m <- t(rowsum(t(m[, keep, drop = FALSE]), index[keep], reorder = TRUE))
  unname(m)
}

# The lower or upper bounds of every parameter for the extrapolation of the
# EM loop, from the box of the items; the latent parameters are bounded
# only where they must be for the prior to exist (a variance above 0,
# weights in [0, 1]). Their own bounds bind in their M-step, which every
# extrapolated point goes through.
par_bounds <- function(layout, box, side = c("lower", "upper")) {
  side <- match.arg(side)
  latent <- list(mean = c(-Inf, Inf), var = c(1e-8, Inf), weights = c(0, 1), beta = c(-Inf, Inf))
  parts <- lapply(names(layout$blocks), function(b) {
    if (b %in% layout_item_parameters(layout)) return(box[[b]][, side])
    rep(latent[[b]][if (side == "lower") 1 else 2], length(layout$blocks[[b]]))
  })
  unlist(parts, use.names = FALSE)
}

n_free <- function(object) n_free_parameters(object$model)

# The number of free parameters of a model: those of its layout, and for a
# histogram every group's weights, less one each for their sum, and one
# each for the reference group's mean and variance where they are held.
n_free_parameters <- function(model) {
  latent <- model$latent
  extra <- if (latent$type == "histogram") {
    as.integer(latent$n_groups * (length(model$quad$nodes) - 1L) -
                 (!is.na(latent$ref_mean)) - (!is.na(latent$ref_var)))
  } else 0L
  model$free$n + extra
}
