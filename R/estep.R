# The E-step, and the pass over persons that it shares with the observed
# information and the scores.

# The one pass over persons: for every block of working rows of the data of
# `backend` (new_backend()), the posterior over the nodes at the parameters
# `par`, mapped by visit(block, bp) to the block's partial result (block
# from response_block(), bp from block_posterior()), and the partials
# combined as run_pass() does. `prior` holds the prior weights of every
# group (groups x nodes). `visit` must read nothing but its arguments and
# what it was made with, so that it can run on a worker.
posterior_pass <- function(backend, par, quad, visit, prior, reduce = add_partials, init = NULL) {
  run_pass(backend, posterior_visitor(par, quad, visit, prior, backend$data_info$group_items),
           reduce = reduce, init = init)
}

# The same pass, returning the list of the blocks' partial results in block
# order (collect_pass()).
posterior_collect <- function(backend, par, quad, visit, prior) {
  collect_pass(backend, posterior_visitor(par, quad, visit, prior, backend$data_info$group_items))
}

# visit(block, bp) as a visitor of blocks, with the model's item-by-node
# terms at `par`: what a worker needs to compute the posterior of its
# blocks, and nothing of the data. `prior` holds the prior weights of every
# group (groups x nodes), `group_items` the items that each group answers.
posterior_visitor <- function(par, quad, visit, prior, group_items) {
  force_all(par, quad, visit, prior, group_items)
  tm <- item_node_terms(par, quad$nodes)
  log_w <- log(prior)
  log1m_sum <- do.call(rbind, lapply(group_items, function(k) colSums(tm$log1m[k, , drop = FALSE])))
  lean <- c(par[item_parameters], list(nodes = quad$nodes, log1m_sum = log1m_sum))
  function(block) {
    visit(block, block_posterior(block_log_joint(block, tm, log_w[block$group, ], lean)))
  }
}

# Log-likelihood of each row of a block at each node (rows x nodes), plus the
# log prior weight of the node.
#
# The correct answers contribute their logits and every observed answer
# its log(1 - P) (item_node_terms()). For a row that answered every item of
# its group, the logits add up in two products with the item vectors
# (answered_logit_sum()) and the log(1 - P) to one sum per node. Rows with
# missing answers take the logits of their answered items.
block_log_joint <- function(block, tm, log_w, lean) {
  complete_lj <- function(x) answered_logit_sum(x, lean, lean$nodes)
  log1m_sum <- lean$log1m_sum[block$group, ]
  if (block$answered != "some") {
    lj <- complete_lj(block$x1)
    const <- log_w + log1m_sum
    return(lj + rep(const, each = nrow(lj)))
  }
  full <- rowSums(block$obs) == block$n_items
  lj <- matrix(0, nrow(block$x1), length(log_w))
  if (any(full)) {
    lj[full, ] <- complete_lj(block$x1[full, , drop = FALSE]) + rep(log1m_sum, each = sum(full))
  }
  if (!all(full)) {
    part <- !full
    lj[part, ] <- block$x1[part, , drop = FALSE] %*% tm$logit +
      block$obs[part, , drop = FALSE] %*% tm$log1m
  }
  lj + rep(log_w, each = nrow(lj))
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
estep <- function(backend, par, quad, prior) {
  n_items <- backend$data_info$n_items
  n_nodes <- length(quad$nodes)
  sums <- posterior_pass(backend, par, quad, estep_block, prior)
  counts <- if (backend$data_info$has_missing) sums$counts else {
    matrix(sums$counts, n_items, n_nodes, byrow = TRUE)
  }
  list(counts = counts, correct = sums$correct, loglik = sums$loglik, nodes = sums$nodes)
}

# One block's share of the E-step's sums. Without missing answers every item
# has the same counts, so only their node totals are kept. `nodes` holds the
# posterior weight of every node in every group (groups x nodes).
estep_block <- function(block, bp) {
  f <- block$freq
  wpost <- bp$post * f
  node_sums <- colSums(wpost)
  nodes <- matrix(0, block$n_groups, length(node_sums))
  nodes[block$group, ] <- node_sums
  counts <- switch(block$answered,
    all = node_sums,
    group = {
      # Every row answered every item of its group.
      m <- matrix(0, ncol(block$x1), length(node_sums))
      m[block$group_items, ] <- rep(node_sums, each = length(block$group_items))
      m
    },
    some = transpose_times(block$obs, wpost)
  )
  list(loglik = sum(f * bp$loglik), correct = transpose_times(block$x1, wpost), counts = counts,
       nodes = nodes)
}
