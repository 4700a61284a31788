# Score (Lagrange multiplier) tests of DIF: for each of several items, the
# test of freeing it across the groups, at the estimates of a fit that
# shares it, without fitting the model that frees it.
#
# One model frees all the items to test at once (F). Its log-likelihood,
# gradient and observed information are evaluated once, at the fit's
# estimates copied to every group. The model that frees only item j is F
# with the copies of every other item tested held equal, a linear map T of
# its parameters into those of F, so that its gradient is T' S_F and its
# information T' I_F T, exactly. The statistic of item j is S' I^{-1} S in
# that model, with as many degrees of freedom as freeing the item adds.

# A data frame with `item`, `X2` and `df`, one row per item of `items`
# (names), for the fit `fit`, its passes over persons run on `workers` (a
# number of them, or a cluster). With `starts`, its attribute "starts" holds for every
# item the Newton step from the fit to the model that frees the item, I^-1
# S in that model, as a start for its refit (NULL where the information is
# singular): a parameter set over the virtual items `virtual` of the model
# that frees every item (see start_from()).
score_dif <- function(fit, items, workers = 1L, starts = FALSE,
                      pool = NULL) {
  if (length(items) == 0) return(data.frame(item = character(), X2 = numeric(), df = integer()))
  gs <- fit$model$groups
  freed <- gs$items[gs$free]
  wide <- model_with(fit$model, union(freed, items), anchored = FALSE)
  # The pass is heavy (the information of every item freed at once) on
  # data that may be too small to send to workers; a pool of workers that
  # hold the fit make the data themselves.
  backend <- if (is.null(pool)) {
    new_backend(wide$data, workers)
  } else pool_backend(pool, wide$data, freed_data_builder(union(freed, items)))
  on.exit(stop_backend(backend), add = TRUE)
  par <- start_from(fit, wide)
  score <- observed_score(wide, par, backend)
  info <- observed_information(wide, par, backend)
  # The parameters that carry information: estimated slopes, thresholds,
  # latent means and variances not held on a bound.
  est <- informative_index(wide, fit$latent_on_bound)[seq_along(score)] > 0
  prior <- wide_prior_terms(wide, par, length(score))
  # The Newton starts of the refits need no statistics, nor the design's
  # adjustment of them (nor its warnings, which the refits' own tests give).
  design <- if (isTRUE(backend$data_info$weighted) && !starts) freeing_design(wide, info, est, backend, prior)
  base <- freeing_map(wide, freed, length(score))
  n_base <- sum(colSums(base[est, , drop = FALSE]) > 0)
  p0 <- pack_par(wide$layout, par)
  limits <- parameter_limits(wide)
  tests <- lapply(items, function(item) {
    map <- freeing_map(wide, union(freed, item), length(score))
    cols <- colSums(map[est, , drop = FALSE]) > 0
    t_map <- map[est, cols, drop = FALSE]
    s <- crossprod(t_map, score[est])
    i_m <- crossprod(t_map, info[est, est, drop = FALSE] %*% t_map)
    if (!is.null(prior)) {
      # The wide model puts the items' prior on every copy of an item; the
      # model that frees this item alone has it once on each of its own
      # items' parameters, which the map sums over their copies.
      copies <- colSums(t_map)
      g_p <- crossprod(t_map, prior$grad[est])
      h_p <- crossprod(t_map, prior$hess[est, est, drop = FALSE] %*% t_map)
      s <- s - g_p + g_p / copies
      i_m <- i_m + h_p - h_p / copies
    }
    step <- tryCatch(solve(i_m, s), error = function(e) NULL)
    x2 <- if (is.null(step)) NA_real_ else as.vector(crossprod(s, step))
    start <- NULL
    if (starts && !is.null(step)) {
      d <- numeric(length(p0))
      d[which(est)] <- t_map %*% step
      start <- unpack_par(wide$layout, pmin(pmax(p0 + d, limits$lower), limits$upper))
    }
    row <- data.frame(item = item, X2 = max(0, x2), df = as.integer(sum(cols) - n_base))
    if (!is.null(design)) {
      # Under sampling weights, Rao and Scott's adjustment of the statistic.
      test <- rao_scott_test(row$X2, design(union(freed, item), freed))
      row$X2 <- test$x2
      row$df <- test$df
    }
    list(row = row, start = start)
  })
  out <- do.call(rbind, lapply(tests, `[[`, "row"))
  if (starts) {
    steps <- stats::setNames(lapply(tests, `[[`, "start"), items)
    attr(out, "starts") <- list(par = Filter(Negate(is.null), steps), virtual = wide$groups$virtual)
  }
  out
}

# The gradient and Hessian of the items' log prior in the parameters of
# the prepared model `wide` at `par`, on the store's scale of the
# frequencies, padded with zeros to the `n` parameters of its score (NULL
# where no item has a prior).
wide_prior_terms <- function(wide, par, n) {
  fams <- wide$constraints$families
  if (is.null(fams) || !any(vapply(fams$families, has_prior, logical(1)))) return(NULL)
  params <- layout_item_parameters(wide$layout)
  g <- family_prior_gradient(fams, par, params)
  h <- family_prior_hessian(fams, par, params)
  k <- length(g)
  grad <- numeric(n)
  hess <- matrix(0, n, n)
  grad[seq_len(k)] <- g
  hess[seq_len(k), seq_len(k)] <- h
  s <- wide$data$freq_scale
  list(grad = s * grad, hess = s * hess)
}

# The traces of rao_scott_traces() for tests between models that free
# some items, in the coordinates of the prepared model `wide` whose
# information `info` (with the sandwich's meat, of a weighted pass on
# `backend`) was computed over its parameters `est`: a function of the
# items that the larger and the smaller model free. `prior` holds the
# items' prior terms in `wide` (wide_prior_terms(), NULL without a prior):
# `info` has the prior on every copy of an item that `wide` frees, and the
# larger model has it once on each of its own items' parameters, as the
# score test's information has it.
freeing_design <- function(wide, info, est, backend, prior = NULL) {
  s <- backend$data_info$freq_scale
  n <- nrow(info)
  h <- info[est, est, drop = FALSE] / s
  j <- attr(info, "meat")[est, est, drop = FALSE] / s^2
  function(larger, smaller) {
    map <- function(free) {
      m <- freeing_map(wide, free, n)[est, , drop = FALSE]
      m[, colSums(m) > 0, drop = FALSE]
    }
    big <- map(larger)
    h_big <- crossprod(big, h %*% big)
    if (!is.null(prior)) {
      h_p <- crossprod(big, prior$hess[est, est, drop = FALSE] %*% big) / s
      h_big <- h_big + h_p - h_p / colSums(big)
    }
    # The smaller model's parameters in the larger's: each of its columns
    # is a sum of the larger's.
    embed <- solve(crossprod(big), crossprod(big, map(smaller)))
    rao_scott_traces(h_big, crossprod(big, j %*% big), embed)
  }
}

# A function of a fit that gives the response data of its model with the
# items `free` freed, for workers that hold the fit.
freed_data_builder <- function(free) {
  force(free)
  function(fit) model_with(fit$model, free, anchored = FALSE)$data
}

# The linear map from the parameters of the model that frees the items
# `free` (and shares every other) into those of the prepared model `wide`,
# which frees at least those: a 0/1 matrix with a row per parameter of
# `wide` (the first `n` of them: items and normal latent parameters) and a
# column per parameter of the smaller model.
freeing_map <- function(wide, free, n) {
  v <- wide$groups$virtual
  items <- wide$groups$items
  n_groups <- n_groups(wide$groups)
  freed <- items %in% free
  # The smaller model's virtual items: a freed item once per group.
  copies <- ifelse(freed, n_groups, 1L)
  small_item <- rep(seq_along(items), copies)
  small_group <- unlist(lapply(seq_along(items), function(j) if (freed[j]) seq_len(n_groups) else 0L))
  copy <- outer(v$item, small_item, `==`) & (outer(v$group, small_group, `==`) |
                                               rep(small_group == 0L, each = nrow(v)))
  copy <- copy * 1
  # One copy of the map per item parameter, block-diagonal, then the
  # latent parameters as they are.
  k <- length(layout_item_parameters(wide$layout))
  n_latent <- n - k * nrow(v)
  items <- kronecker(diag(1, k), copy)
  as.matrix(rbind(
    cbind(items, matrix(0, nrow(items), n_latent)),
    cbind(matrix(0, n_latent, ncol(items)), diag(1, n_latent))
  ))
}
