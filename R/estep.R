# Quadrature and the E-step.
#
# The response data are kept as an integer matrix (persons or patterns in
# rows, NA for missing) with a frequency per row. All work over persons is
# done in blocks of rows, so that temporaries stay bounded whatever the
# number of persons.

#' Normal quadrature nodes and weights
#'
#' Equally spaced nodes on \eqn{[-6, 6]} with weights proportional to the
#' standard normal density, normalised to sum to one. These are the nodes at
#' which [fit_2pl()] integrates over the ability distribution. A range far
#' out in a tail, where the density itself underflows, gets the weights of
#' the normal density truncated to the range, computed on the log scale.
#'
#' @param n Number of nodes, a whole number from 5 to 100,000.
#' @param range Length-2 numeric vector: the lowest and the highest node.
#' @return A list with numeric vectors `nodes` and `weights`, each of length `n`.
#' @examples
#' q <- normal_quadrature(21)
#' sum(q$weights)
#' sum(q$nodes * q$weights)   # the mean of the discretised prior, 0
#' @export
normal_quadrature <- function(n = 61, range = c(-6, 6)) {
  n <- check_count(n, "n", min = 5, max = 1e5)
  if (!is.numeric(range) || length(range) != 2 || anyNA(range) ||
      !all(is.finite(range)) || range[1] >= range[2]) {
    stop_arg("`range` must be two finite numbers, the lower below the upper; got ",
             describe(range), ".")
  }
  nodes <- seq(range[1], range[2], length.out = n)
  weights <- stats::dnorm(nodes)
  if (!(max(weights) > 1e-250)) {
    log_w <- stats::dnorm(nodes, log = TRUE)
    weights <- exp(log_w - max(log_w))
  }
  list(nodes = nodes, weights = weights / sum(weights))
}

# Rows per block of the E-step: about 2^19 doubles (4 MB) for the widest
# person-by-node or person-by-item temporary, small enough to stay in cache
# between the matrix products that use it.
estep_block_rows <- function(n_items, n_nodes) {
  max(256L, as.integer(2^19 %/% max(n_items, n_nodes, 1L)))
}

# t(x) %*% y. Written out rather than crossprod(): the reference BLAS
# computes crossprod() as a chain of long dot products, about twice as slow
# as transposing the block and multiplying.
tcross <- function(x, y) t(x) %*% y

# Splits 1..n into consecutive blocks of at most `size`.
row_blocks <- function(n, size) {
  if (n == 0) return(list())
  starts <- seq(1L, n, by = size)
  lapply(starts, function(s) s:min(n, s + size - 1L))
}

# The 0/1 indicators of one block of responses: `x1` for correct answers and
# `obs` for observed ones (NULL when nothing is missing anywhere).
block_indicators <- function(resp, rows, has_missing) {
  xb <- resp[rows, , drop = FALSE]
  if (has_missing) {
    obs <- !is.na(xb)
    storage.mode(obs) <- "double"
    xb[is.na(xb)] <- 0L
  } else {
    obs <- NULL
  }
  storage.mode(xb) <- "double"
  list(x1 = xb, obs = obs)
}

# Log-likelihood of each row of a block at each node (rows x nodes), plus the
# log prior weight of the node.
block_log_joint <- function(ind, logit, log1m, log_w) {
  # log P = logit + log(1 - P), so the correct answers contribute the logit
  # and every observed answer contributes log(1 - P).
  lj <- ind$x1 %*% logit
  const <- log_w
  if (is.null(ind$obs)) {
    const <- const + colSums(log1m)
  } else {
    lj <- lj + ind$obs %*% log1m
  }
  lj + rep(const, each = nrow(lj))
}

# Posterior weights over the nodes for each row of a block, and each row's
# marginal log-likelihood.
block_posterior <- function(lj) {
  m <- lj[cbind(seq_len(nrow(lj)), max.col(lj, ties.method = "first"))]
  post <- exp(lj - m)
  s <- rowSums(post)
  list(post = post / s, loglik = m + log(s))
}

# P(correct) for every item (rows) at every node (columns).
item_node_prob <- function(a, nu, nodes) stats::plogis(outer(a, nodes) - nu)

# Item-by-node matrices of the model: the logit a * theta - nu, and
# log(1 - P), computed stably.
item_node_terms <- function(a, nu, nodes) {
  logit <- outer(a, nodes) - nu
  list(logit = logit, log1m = stats::plogis(logit, lower.tail = FALSE, log.p = TRUE))
}

# Calls visit(rows, ind, bp) for every block of rows of `dat`, with the
# block's indicators (block_indicators()) and its posterior and marginal
# log-likelihoods (block_posterior()) at the parameters (a, nu).
for_each_block <- function(dat, a, nu, quad, visit) {
  tm <- item_node_terms(a, nu, quad$nodes)
  log_w <- log(quad$weights)
  for (rows in dat$blocks) {
    ind <- block_indicators(dat$resp, rows, dat$has_missing)
    visit(rows, ind, block_posterior(block_log_joint(ind, tm$logit, tm$log1m, log_w)))
  }
  invisible()
}

# The E-step: expected numbers of responses (`counts`) and of correct
# responses (`correct`) for every item at every node, and the marginal
# log-likelihood, at the parameters (a, nu).
estep <- function(dat, a, nu, quad) {
  n_items <- ncol(dat$resp)
  n_nodes <- length(quad$nodes)
  correct <- matrix(0, n_items, n_nodes)
  counts <- if (dat$has_missing) matrix(0, n_items, n_nodes) else 0
  loglik <- 0
  for_each_block(dat, a, nu, quad, function(rows, ind, bp) {
    f <- dat$freq[rows]
    loglik <<- loglik + sum(f * bp$loglik)
    wpost <- bp$post * f
    correct <<- correct + tcross(ind$x1, wpost)
    counts <<- counts + if (dat$has_missing) tcross(ind$obs, wpost) else colSums(wpost)
  })
  if (!dat$has_missing) counts <- matrix(counts, n_items, n_nodes, byrow = TRUE)
  list(counts = counts, correct = correct, loglik = loglik)
}
