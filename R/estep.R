# The E-step, and the pass over persons that it shares with the observed
# information and the scores.

# The one pass over persons: for every block of working rows of `dat`
# (new_responses()), the posterior over the nodes at the parameters `par`,
# mapped by visit(block, bp) to the block's partial result (block from
# response_block(), bp from block_posterior()). The partials are combined
# in block order by reduce(acc, partial), starting from `init` (from the
# first partial when `init` is NULL); with reduce = NULL the list of
# partials is returned instead. The visitor reads nothing but its arguments,
# so blocks could be mapped anywhere without changing a bit of the result.
posterior_pass <- function(dat, par, quad, visit, reduce = add_partials, init = NULL) {
  tm <- item_node_terms(par$a, par$nu, quad$nodes)
  log_w <- log(quad$weights)
  block_pass(dat, function(block) {
    visit(block, block_posterior(block_log_joint(block, tm$logit, tm$log1m, log_w)))
  }, reduce = reduce, init = init)
}

# Log-likelihood of each row of a block at each node (rows x nodes), plus the
# log prior weight of the node.
block_log_joint <- function(block, logit, log1m, log_w) {
  # log P = logit + log(1 - P), so the correct answers contribute the logit
  # and every observed answer contributes log(1 - P).
  lj <- block$x1 %*% logit
  const <- log_w
  if (is.null(block$obs)) {
    const <- const + colSums(log1m)
  } else {
    lj <- lj + block$obs %*% log1m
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

# t(x) %*% y. Written out rather than crossprod(): the reference BLAS
# computes crossprod() as a chain of long dot products, about twice as slow
# as transposing the block and multiplying.
transpose_times <- function(x, y) t(x) %*% y

# The E-step: expected numbers of responses (`counts`) and of correct
# responses (`correct`) for every item at every node, and the marginal
# log-likelihood, at the parameters `par`.
estep <- function(dat, par, quad) {
  n_items <- ncol(dat$resp)
  n_nodes <- length(quad$nodes)
  sums <- posterior_pass(dat, par, quad, estep_block)
  counts <- if (dat$has_missing) sums$counts else {
    matrix(sums$counts, n_items, n_nodes, byrow = TRUE)
  }
  list(counts = counts, correct = sums$correct, loglik = sums$loglik)
}

# One block's share of the E-step's sums. Without missing answers every item
# has the same counts, so only their node totals are kept.
estep_block <- function(block, bp) {
  f <- block$freq
  wpost <- bp$post * f
  list(
    loglik = sum(f * bp$loglik),
    correct = transpose_times(block$x1, wpost),
    counts = if (is.null(block$obs)) colSums(wpost) else transpose_times(block$obs, wpost)
  )
}
