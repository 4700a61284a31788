# The E-step, and the pass over persons that it shares with the observed
# information and the scores.

# The one pass over persons: for every block of working rows of the data of
# `backend` (new_backend()), the posterior over the nodes at the parameters
# `par`, mapped by visit(block, bp) to the block's partial result (block
# from response_block(), bp from block_posterior()), and the partials
# combined as run_pass() does. `prior` is the prior of the persons
# (model_prior()): every group's weights, and a person's own part where
# there is one. `visit` must read nothing but its arguments and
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
# blocks, and nothing of the data. `prior` is the prior of the persons
# (new_prior()), `group_items` the items that each group answers.
posterior_visitor <- function(par, quad, visit, prior, group_items) {
  force_all(par, quad, visit, prior, group_items)
  if (!inherits(prior, "quovela_prior")) stop("the passes over persons take a prior from model_prior()")
  terms <- log_joint_terms(par, quad$nodes, prior, group_items)
  classes <- isTRUE(attr(visit, "classes"))
  out <- function(block) visit(block, block_posterior(block, terms, classes))
  # block_posterior() takes blocks of answers where `visit` does.
  if (isTRUE(attr(visit, "answers"))) takes_answers(out) else out
}

# Marks a visitor of blocks that takes the posterior of a block by classes
# of rows where it has them (block_posterior()'s `class`).
takes_classes <- function(visit) {
  attr(visit, "classes") <- TRUE
  visit
}

# What the log-joint of a block needs of the model, computed once per pass.
# The log-likelihood of a response row at node q is
#
#   sum_j x_j (a_j theta_q - nu_j) + sum_j o_j log(1 - P_j(theta_q)),
#
# for its correct answers x and observed answers o. With s = sum_j x_j a_j
# the first sum is s theta_q less a constant of the row, which cancels from
# the posterior and is added back to the row's log-likelihood only. For a
# row that answered every item of its group the second sum is one vector
# per group, `complete` (with the log prior weights added); otherwise it is
# a product with the item-by-node log(1 - P), `log1m`.
#
# For complete rows the log-joint, s theta_q + complete_q, is a set of
# lines in s; when `complete` is concave in theta (always for a normal
# prior) their upper envelope, and so each row's largest term, follows
# from s by one lookup in the points where the lines cross (`crossings`,
# NULL for a group whose terms are not concave).
#
# For items whose log-odds are not linear in theta (the 3PL), the
# correct answers' sum is a product with the item-by-node log-odds,
# `logit`, and `slope_nu` is NULL: no sum of slopes, no envelope.
log_joint_terms <- function(par, nodes, prior, group_items) {
  fams <- par$families
  # Items scored in categories: every block is a block of answers, whose
  # log-joint needs the log P(x = k) of every item's categories alone.
  if (!is.null(fams) && has_category_families(fams)) {
    log_w <- log(prior$weights)
    return(list(nodes = nodes, log_w = log_w, regression = prior$person,
                log_answers = rbind(category_log_terms(fams, par, nodes), 0)))
  }
  linear <- is.null(fams) || families_have(fams, "logit_linear")
  it <- if (is.null(fams)) item_node_terms(par, nodes) else family_item_node_terms(fams, par, nodes)
  log1m <- it$log1m
  log_w <- log(prior$weights)
  complete <- log_w + do.call(rbind, lapply(group_items, function(k) colSums(log1m[k, , drop = FALSE])))
  crossings <- if (linear) {
    lapply(seq_len(nrow(complete)), function(g) envelope_crossings(complete[g, ], nodes))
  } else vector("list", nrow(complete))
  list(slope_nu = if (linear) logit_line(par), logit = if (!linear) it$logit, nodes = nodes,
       log1m = log1m, log_w = log_w, complete = complete, crossings = crossings,
       regression = prior$person, log_answers = answer_log_terms(log1m, it$logit))
}

# The log probabilities of a wrong and of a right answer to every item at
# every node, rows in the order of the answers' matrix of a block of
# answers (answer_block()): log(1 - P_j) in row 2j - 1, log P_j =
# log(1 - P_j) + logit_j in row 2j, and a last row for the log prior
# weights of a block's group.
answer_log_terms <- function(log1m, logit) {
  n_items <- nrow(log1m)
  out <- matrix(0, 2L * n_items + 1L, ncol(log1m))
  out[2L * seq_len(n_items) - 1L, ] <- log1m
  out[2L * seq_len(n_items), ] <- log1m + logit
  out
}

# The values of s at which the largest of the lines s theta_q + c_q passes
# from node q to node q + 1, or NULL when they do not increase (c not
# concave) or are not all finite.
envelope_crossings <- function(c, nodes) {
  cross <- -diff(c) / diff(nodes)
  if (!all(is.finite(cross)) || is.unsorted(cross)) NULL else cross
}

# The posterior of a block's rows over the nodes, unnormalised and laid out
# nodes x rows: `e`, the exponentials of the log-joint less each row's
# largest term (so each row's largest entry is 1), `scale`, the reciprocal
# of each row's sum of `e` (the posterior is t(e) * scale), and `loglik`,
# each row's marginal log-likelihood (with the prior).
#
# With `classes`, a block of complete rows whose items share one slope
# (the Rasch model, or any slopes held equal) has its posterior by class of
# rows: a row's posterior depends on its responses through its weighted
# score s alone, so rows of equal s (equal numbers correct) share it. Then
# `e` and `scale` are those of the classes, `class` gives each row's, and
# `loglik` stays by row. Only the E-step takes this form: it sums the rows
# of a class before the products with the posterior, whose cost then
# follows the classes rather than the rows.
#
# Nodes x rows is the layout in which the reference BLAS multiplies
# fastest: its products run down the columns of the result, here the nodes
# of one row, rather than down the short columns of the items; and a
# product with the responses skips their zeros. For complete rows one
# product with the block's weighted scores gives the log-joints, their
# largest term already taken off where the envelope gives it; R's exp()
# then works in place of the product's result.
block_posterior <- function(block, terms, classes = FALSE) {
  g <- block$group
  terms <- block_terms(block, terms)
  if (block$answered == "answers") return(answer_posterior(block, terms))
  if (is.null(terms$slope_nu)) return(log_odds_posterior(block, terms))
  sn <- block$x1 %*% terms$slope_nu
  s <- sn[, 1]
  reg <- terms$regression
  class <- NULL
  answered <- if (classes && is.null(reg) && block$answered %in% c("all", "group")) block_items(block)
  if (length(answered) > 0 && one_slope(terms$slope_nu[answered, 1])) {
    shared <- score_classes(s, terms$slope_nu[answered[1], 1], length(answered))
    if (2 * length(shared$s) <= length(s)) {
      class <- shared$class
      s <- shared$s
    }
  }
  if (!is.null(reg)) {
    own <- own_prior_terms(block, reg)
    s <- s + own$slope
    sn[, 2] <- sn[, 2] + own$constant
  }
  if (block$answered == "some") {
    lj <- cbind(block$obs, s, 1) %*% rbind(terms$log1m, terms$nodes, terms$log_w[g, ])
    m <- row_max(lj)
    e <- exp(t(lj - m))
  } else if (!is.null(terms$crossings[[g]])) {
    top <- findInterval(s, terms$crossings[[g]]) + 1L
    m <- s * terms$nodes[top] + terms$complete[g, top]
    e <- exp(cbind(terms$nodes, terms$complete[g, ], 1) %*% rbind(s, 1, -m))
  } else {
    lj <- cbind(s, 1) %*% rbind(terms$nodes, terms$complete[g, ])
    m <- row_max(lj)
    e <- exp(t(lj - m))
  }
  total <- colSums(e)
  if (!is.null(class)) {
    return(list(e = e, scale = 1 / total, class = class,
                loglik = (m + log(total))[class] - sn[, 2]))
  }
  out <- list(e = e, scale = 1 / total, loglik = m + log(total) - sn[, 2])
  # The posterior means, which the regression's M-step sums.
  if (!is.null(reg)) out$mean <- as.vector(crossprod(e, terms$nodes)) / total
  out
}

# block_posterior() of a block of items whose log-odds are not linear in
# theta: the log-joint of every row is the product of its correct answers
# with the item-by-node log-odds, plus that of its observed answers with
# log(1 - P) (or its group's sum of those, for a complete row) and the log
# prior weights.
log_odds_posterior <- function(block, terms) {
  g <- block$group
  lj <- block$x1 %*% terms$logit
  lj <- if (block$answered == "some") {
    lj + block$obs %*% terms$log1m + rep(terms$log_w[g, ], each = nrow(lj))
  } else {
    lj + rep(terms$complete[g, ], each = nrow(lj))
  }
  own <- with_own_priors(lj, block, terms)
  lj <- own$lj
  shift <- own$shift
  reg <- terms$regression
  m <- row_max(lj)
  e <- exp(t(lj - m))
  total <- colSums(e)
  out <- list(e = e, scale = 1 / total, loglik = m + log(total) - shift)
  if (!is.null(reg)) out$mean <- as.vector(crossprod(e, terms$nodes)) / total
  out
}

# The log-joints `lj` (rows x nodes) of a block with each row's own prior
# under a latent regression added (own_prior_terms()), and the constant
# that the row's log-likelihood then drops (`shift`); `lj` as it is and a
# shift of 0 without one.
with_own_priors <- function(lj, block, terms) {
  reg <- terms$regression
  if (is.null(reg)) return(list(lj = lj, shift = 0))
  own <- own_prior_terms(block, reg)
  list(lj = lj + outer(own$slope, terms$nodes), shift = own$constant)
}

# block_posterior() of a block of answers (answer_block()), laid out rows x
# nodes (`e_rows` in place of `e`), as the products with its answers take
# it: the log-joint of every row is one product of its answers with the
# log probabilities of the answers and the prior.
answer_posterior <- function(block, terms) {
  lp <- terms$log_answers
  lp[nrow(lp), ] <- terms$log_w[block$group, ]
  n <- ncol(block$Z)
  lj <- crossprod(block$Z, lp)@x
  dim(lj) <- c(n, ncol(lp))
  own <- with_own_priors(lj, block, terms)
  lj <- own$lj
  shift <- own$shift
  reg <- terms$regression
  m <- row_max(lj)
  e_rows <- exp(lj - m)
  # A product with ones: the BLAS sums rows faster than rowSums().
  total <- as.vector(e_rows %*% rep(1, ncol(e_rows)))
  out <- list(e_rows = e_rows, scale = 1 / total, loglik = m + log(total) - shift)
  if (!is.null(reg)) out$mean <- as.vector(e_rows %*% terms$nodes) / total
  out
}

# What each person's own prior mean mu (a latent regression `reg`) adds to
# the log-joint of a block's rows: with d = mu - o from the scale's origin
# o, d theta / var (`slope`, the term in theta), and -(d o / var + d^2 /
# (2 var)) to the log-likelihood (`constant`, the amount taken off).
own_prior_terms <- function(block, reg) {
  d <- block_prior_mean(block, reg) - reg$origin
  v <- reg$var[block$group]
  list(slope = d / v, constant = (d * reg$origin + d^2 / 2) / v)
}

# Whether the slopes `a` are one value.
one_slope <- function(a) length(a) > 0 && all(a == a[1])

# The classes of rows whose weighted scores `s` are a multiple of one slope
# `a` (their numbers correct, at most `n_items`), numbered in the order of
# the scores: each row's class and each class's score. The rows of a
# number correct add the same slopes in the same order, so their scores
# are one number.
score_classes <- function(s, a, n_items) {
  correct <- if (a != 0) as.integer(round(s / a)) else integer(length(s))
  seen <- which(tabulate(correct + 1L, n_items + 1L) > 0L)
  number <- integer(n_items + 1L)
  number[seen] <- seq_along(seen)
  class <- number[correct + 1L]
  scores <- numeric(length(seen))
  scores[class] <- s
  list(class = class, s = scores)
}

# The columns of a block's responses that its rows answer: its group's
# items, or all its columns for a block over its own columns.
block_items <- function(block) {
  if (!is.null(block$cols) || block$answered == "all") seq_len(ncol(block$x1)) else block$group_items
}

# The terms of a block over some columns only (`cols`, sparse data): the
# items' terms of those columns, and for a block complete over them, the
# log-joint's constant part and its envelope from those items alone.
block_terms <- function(block, terms) {
  cols <- block$cols
  if (is.null(cols)) return(terms)
  g <- block$group
  if (!is.null(terms$slope_nu)) terms$slope_nu <- terms$slope_nu[cols, , drop = FALSE]
  if (!is.null(terms$logit)) terms$logit <- terms$logit[cols, , drop = FALSE]
  terms$log1m <- terms$log1m[cols, , drop = FALSE]
  if (block$answered == "group") {
    terms$complete[g, ] <- terms$log_w[g, ] + colSums(terms$log1m)
    if (!is.null(terms$slope_nu)) {
      terms$crossings[g] <- list(envelope_crossings(terms$complete[g, ], terms$nodes))
    }
  }
  terms
}

# A block's items-by-something result over its columns `cols` put into the
# rows of all `width` columns (zero elsewhere); a result over all columns
# as it is.
all_columns <- function(x, block) {
  if (is.null(block$cols)) return(x)
  out <- matrix(0, block$width, ncol(x), dimnames = list(NULL, colnames(x)))
  out[block$cols, ] <- x
  out
}

# The normalised posterior (rows x nodes) of block_posterior()'s `bp`.
posterior_probs <- function(bp) if (is.null(bp$e_rows)) t(bp$e) * bp$scale else bp$e_rows * bp$scale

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
  sums <- posterior_pass(backend, par, quad, takes_classes(takes_answers(estep_block)), prior)
  counts <- if (backend$data_info$has_missing) sums$counts else {
    matrix(sums$counts, n_items, n_nodes, byrow = TRUE)
  }
  out <- list(counts = counts, correct = sums$correct, loglik = sums$loglik, nodes = sums$nodes,
              reg_xt = sums$reg_xt)
  # Items scored in categories: the expected counts of every category.
  if (!is.null(sums$categories)) out$categories <- sums$categories
  out
}

# One block's share of the E-step's sums. Without missing answers every item
# has the same counts, so only their node totals are kept. `nodes` holds the
# posterior weight of every node in every group (groups x nodes). The
# weights of the rows (frequency over the row's sum of `e`) scale the
# responses rather than the wider matrix of the posterior. One product with
# the posterior gives the correct sums, the counts where answers are
# missing, and the node sums (a last column of the rows' weights): one pass
# over the posterior rather than one per sum, each column of the product
# added up exactly as a product of its own would be.
estep_block <- function(block, bp) {
  if (!is.null(bp$class)) return(estep_classes(block, bp))
  if (block$answered == "answers") return(estep_answers(block, bp))
  v <- block$freq * bp$scale
  reg_xt <- regression_sums(block, bp)
  loglik <- sum(block$freq * bp$loglik)
  n_items <- ncol(block$x1)
  # A block with answers missing among its columns counts them by item.
  missing <- block$answered == "some"
  sums <- t(bp$e %*% (cbind(block$x1, if (missing) block$obs, 1) * v))
  node_sums <- sums[nrow(sums), ]
  nodes <- group_node_sums(block, node_sums)
  correct <- sums[seq_len(n_items), , drop = FALSE]
  if (!missing) return(complete_estep_sums(block, loglik, node_sums, correct, nodes, reg_xt))
  # A block over some columns has its sums there, zero elsewhere.
  list(loglik = loglik, correct = all_columns(correct, block),
       counts = all_columns(sums[n_items + seq_len(n_items), , drop = FALSE], block), nodes = nodes,
       reg_xt = reg_xt)
}

# sum f E[theta] x for the latent regression, by group (NULL without one).
regression_sums <- function(block, bp) {
  if (is.null(bp$mean)) return(NULL)
  xt <- matrix(0, block$n_groups, ncol(block$design))
  xt[block$group, ] <- crossprod(block$design, block$freq * bp$mean)
  xt
}

# The E-step's sums of a block of answers, over all columns: one product of
# its answers' matrix with the posterior gives every item's sums over its
# wrong and its right answers, and the node sums in its last row. The
# rows' weights scale the answers, fewer than the rows' nodes.
estep_answers <- function(block, bp) {
  z <- block$Z
  z@x <- rep.int(block$freq * bp$scale, diff(z@p))
  both <- (z %*% bp$e_rows)@x
  dim(both) <- c(nrow(z), ncol(bp$e_rows))
  if (!is.null(block$categories)) return(category_estep_sums(block, bp, both))
  n_items <- block$width
  correct <- both[2L * seq_len(n_items), , drop = FALSE]
  list(loglik = sum(block$freq * bp$loglik), correct = correct,
       counts = both[2L * seq_len(n_items) - 1L, , drop = FALSE] + correct,
       nodes = group_node_sums(block, both[nrow(both), ]), reg_xt = regression_sums(block, bp))
}

# estep_answers() of a block of answers in categories, from the sums `both`
# of its matrix's rows (every column's categories, then the prior's): the
# expected counts of every category of every item at every node
# (`categories`, in the rows of the block's matrix), their sums by item
# (`counts`), and `correct`, the counts of category 1, which are the right
# answers of the items of two categories and NA for the others, so that
# no sum of right answers is ever taken for one of theirs.
category_estep_sums <- function(block, bp, both) {
  cats <- block$categories
  by_category <- both[-nrow(both), , drop = FALSE]
  counts <- rowsum(by_category, rep.int(seq_along(cats$K), cats$K), reorder = FALSE)
  dimnames(counts) <- NULL
  correct <- by_category[cats$offset + 2L, , drop = FALSE]
  correct[cats$K > 2L, ] <- NA_real_
  list(loglik = sum(block$freq * bp$loglik), correct = correct, counts = counts,
       nodes = group_node_sums(block, both[nrow(both), ]), reg_xt = regression_sums(block, bp),
       categories = by_category)
}

# The E-step's sums of a block of complete rows (over all its columns, its
# group's items, or its own columns of sparse data, zero elsewhere) from
# their node sums and correct sums.
complete_estep_sums <- function(block, loglik, node_sums, correct, nodes, reg_xt) {
  counts <- if (!is.null(block$cols)) {
    matrix(node_sums, ncol(block$x1), length(node_sums), byrow = TRUE)
  } else complete_counts(block, node_sums)
  list(loglik = loglik, correct = all_columns(correct, block), counts = all_columns(counts, block),
       nodes = nodes, reg_xt = reg_xt)
}

# The node sums of a block in its group's row of all groups' (groups x
# nodes).
group_node_sums <- function(block, node_sums) {
  nodes <- matrix(0, block$n_groups, length(node_sums))
  nodes[block$group, ] <- node_sums
  nodes
}

# The counts of a block of complete rows from its node sums: the same for
# every item, or for every item of its group.
complete_counts <- function(block, node_sums) {
  if (block$answered == "all") return(node_sums)
  m <- matrix(0, ncol(block$x1), length(node_sums))
  m[block$group_items, ] <- rep(node_sums, each = length(block$group_items))
  m
}

# The E-step's sums of a block whose posterior is by class of rows
# (block_posterior()): the rows' frequencies and their weighted responses
# summed by class, then multiplied by the classes' posterior.
estep_classes <- function(block, bp) {
  freq <- rowsum(block$freq, bp$class, reorder = TRUE)
  node_sums <- as.vector(bp$e %*% (freq * bp$scale))
  # Rows of frequency 1 (the usual case) are summed as they are.
  xf <- rowsum(if (all(block$freq == 1)) block$x1 else block$x1 * block$freq, bp$class,
               reorder = TRUE)
  complete_estep_sums(block, sum(block$freq * bp$loglik), node_sums, t(bp$e %*% (xf * bp$scale)),
                      group_node_sums(block, node_sums), NULL)
}
