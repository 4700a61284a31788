# Brute force for the model-checking statistics: every response pattern of a
# short test, and its probability under a fit at the fit's own nodes and
# prior weights.

all_patterns <- function(n_items) {
  as.matrix(expand.grid(rep(list(0:1), n_items)))
}

pattern_probs <- function(fit, patterns = all_patterns(nrow(coef(fit))),
                          weights = fit$model$quad$weights) {
  cf <- coef(fit)
  q <- fit$model$quad
  apply(patterns, 1, function(x) {
    lik <- weights
    # Items not in the pattern (NA) are summed out.
    for (j in which(!is.na(x))) {
      # A lower asymptote where the fit has one.
      g <- if ("c" %in% colnames(cf)) cf[j, "c"] else 0
      p <- g + (1 - g) * plogis(cf[j, "a"] * q$nodes - cf[j, "nu"])
      lik <- lik * if (x[j] == 1) p else 1 - p
    }
    sum(lik)
  })
}

# The indicators of the margins (items, then pairs in combn order) of every
# pattern: patterns x margins.
margin_indicators <- function(patterns) {
  pairs <- t(combn(ncol(patterns), 2))
  cbind(patterns, patterns[, pairs[, 1]] * patterns[, pairs[, 2]])
}

# A small fit of simulated complete data with `n_items` items.
small_fit <- function(n_items = 4, n = 800, seed = 31, ...) {
  a <- seq(0.7, 1.8, length.out = n_items)
  nu <- seq(-1, 1, length.out = n_items)
  x <- simulate_2pl(n, a, nu, seed = seed)
  attr(x, "theta") <- NULL
  fit_2pl(x, verbose = FALSE, tol = 1e-8, ...)
}

# The Jacobian of group g's margins (over its `items`) in the free
# parameters of a fit, by central differences of the margins at the nodes.
margin_jacobian_numeric <- function(fit, g, items, h = 1e-6) {
  layout <- fit$model$layout
  p0 <- pack_par(layout, fit$par)
  margins_at <- function(p) {
    par <- unpack_par(layout, p)
    prob <- item_node_prob(par[c("a", "nu")], fit$model$quad$nodes)[items, , drop = FALSE]
    w <- prior_weights(fit$model, par)[g, ]
    model_margins(prob, w, item_pairs(length(items)))$pi
  }
  free <- which(fit$model$free$index > 0)
  vapply(free, function(k) {
    up <- replace(p0, k, p0[k] + h)
    down <- replace(p0, k, p0[k] - h)
    (margins_at(up) - margins_at(down)) / (2 * h)
  }, numeric(length(items) * (length(items) + 1) / 2))
}

# Five items in two booklets of 600 persons each (items 1-4 and 2-5), and
# three persons of the first who answered only items 1 and 2.
booklet_data <- function() {
  x <- simulate_2pl(1200, seq(0.7, 1.8, length.out = 5), seq(-1, 1, length.out = 5), seed = 8)
  attr(x, "theta") <- NULL
  x[1:600, 5] <- NA
  x[601:1200, 1] <- NA
  x[1:3, 3:4] <- NA
  x
}

# A block-diagonal matrix of the square matrices of a list.
block_diagonal <- function(blocks) {
  sizes <- vapply(blocks, nrow, integer(1))
  out <- matrix(0, sum(sizes), sum(sizes))
  at <- cumsum(c(0L, sizes))
  for (k in seq_along(blocks)) {
    i <- at[k] + seq_len(sizes[k])
    out[i, i] <- blocks[[k]]
  }
  out
}
