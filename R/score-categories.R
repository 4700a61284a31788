# Scores of the persons of a fit of items scored in categories, by person
# id: the expected a posteriori ability and its posterior standard
# deviation, from every person's answers at the fit's nodes (EAP), or the
# mode of the posterior under the fit's N(0, 1) ability distribution (MAP)
# or of the likelihood (ML), each with the curvature of its logarithm
# there. Each group's persons have its own prior for EAP; MAP is for a
# fit of one group, and WLE is not available for such a fit yet.

# predict() of such a fit: `given` names the arguments the call set
# beyond `object` and `method`, each refused by class for now.
category_predict <- function(object, method, given, call) {
  if (length(given) > 0) {
    stop_arg(sprintf(paste0("predict() of a fit with items scored in more than two categories takes ",
                            "`method` alone for now; got %s."), paste0("`", given, "`", collapse = ", ")),
             call = call, class = "quovela_error_family")
  }
  if (!(is.character(method) && length(method) == 1 && method %in% c("EAP", "MAP", "ML"))) {
    stop_arg(sprintf(paste0("`method` of a fit with items scored in categories must be \"EAP\", ",
                            "\"MAP\" or \"ML\" for now; got %s."), describe(method)), call = call,
             class = "quovela_error_family")
  }
  model <- object$model
  store <- model$data
  quad <- model$quad
  fams <- model_families(model)
  set <- with_families(object$par[layout_item_parameters(model$layout)], fams)
  # The posterior of every working row through the common pass.
  visit <- takes_answers(function(block, bp) {
    post <- posterior_probs(bp)
    eap <- as.vector(post %*% quad$nodes)
    list(rows = block$rows, eap = eap,
         psd = sqrt(pmax(as.vector(post %*% quad$nodes^2) - eap^2, 0)))
  })
  # Each group's persons under its own ability distribution.
  parts <- posterior_collect(serial_backend(store), set, quad, visit,
                             model_prior(object$par, quad, model$latent))
  eap <- psd <- numeric(length(store$freq))
  for (p in parts) {
    eap[p$rows] <- p$eap
    psd[p$rows] <- p$psd
  }
  # Persons without answers have their group's prior mean and spread.
  mom <- latent_moments(object$latent_weights, quad$nodes)
  row <- store$index
  prior_mean <- prior_sd <- rep(NA_real_, length(row))
  prior_mean[is.na(row)] <- mom$mean[store$unanswered_group]
  prior_sd[is.na(row)] <- sqrt(mom$var[store$unanswered_group])
  if (method == "MAP" && n_groups(model$groups) > 1) {
    stop_arg(paste0("MAP scores of a fit with groups and items scored in more than two categories ",
                    "are not available yet; use \"EAP\" or \"ML\"."), call = call,
             class = "quovela_error_family")
  }
  if (method != "EAP") {
    mode <- category_point_scores(store, fams, category_par_list(set, fams), method == "MAP")
    eap <- mode$theta
    psd <- mode$se
    # Without answers: the prior's mode and spread, or no ML estimate.
    prior_mean <- if (method == "MAP") 0 else NA_real_
    prior_sd <- if (method == "MAP") 1 else NA_real_
  }
  data.frame(id = store_persons(store), theta = ifelse(is.na(row), prior_mean, eap[row]),
             se = ifelse(is.na(row), prior_sd, psd[row]), row.names = NULL)
}

# The maxima of the log-likelihood of the store's working rows (ML), or of
# their log-posterior under the fit's N(0, 1) prior (MAP, `prior`), with
# the SEs 1 / sqrt(-l''), its curvature there. Every row's objective is
# first evaluated on a grid (one product of a block's answers with the
# items' log P(x = k) on it, as the E-step's log-joint is), since a
# graded or 3PL item's need not be concave; Newton's method then starts
# from the grid's best point, each step halved until the objective does
# not fall. An ML estimate whose best is at the grid's end, still rising
# outwards (answers all in the lowest or all in the highest categories),
# is -Inf or Inf, with no SE.
category_point_scores <- function(store, fams, par, prior, max_iter = 100L, tol = 1e-10) {
  grid <- family_score_grid
  weights <- if (prior) stats::dnorm(grid) else rep(1, length(grid))
  visit <- takes_answers(function(block, bp) {
    list(rows = block$rows, best = max.col(bp$e_rows, ties.method = "first"))
  })
  # The grid's weights for every group alike: MAP's prior is N(0, 1) (a
  # fit of one group), ML's none.
  parts <- posterior_collect(serial_backend(store), category_par_set(par, fams),
                             list(nodes = grid, weights = weights), visit,
                             new_prior(matrix(weights / sum(weights), store$n_groups, length(grid),
                                              byrow = TRUE)))
  best <- integer(length(store$freq))
  for (p in parts) best[p$rows] <- p$best
  start <- grid[best]
  sp <- store$sparse
  n <- length(store$freq)
  row <- rep.int(seq_len(n), diff(sp$start))
  # Every answer's value at every row's theta, family by family.
  at_answers <- function(theta, what) {
    out <- list(value = numeric(length(sp$x)), d1 = numeric(length(sp$x)), d2 = numeric(length(sp$x)))
    # Item by item: each answer's item at its person's theta, so that
    # nothing is items x categories x answers.
    for (j in seq_along(fams)) {
      hit <- which(sp$item == j)
      if (length(hit) == 0) next
      i <- fams$of[j]
      fam <- fams$families[[i]]
      sub <- lapply(par[[i]], `[`, match(j, which(fams$of == i)))
      th <- theta[row[hit]]
      cell <- cbind(1L, sp$x[hit] + 1L, seq_along(hit))
      out$value[hit] <- family_category_log_prob(fam, sub, th)[cell]
      if (what) {
        td <- family_category_theta_derivs(fam, sub, th)
        out$d1[hit] <- td$d1[cell]
        out$d2[hit] <- td$d2[cell]
      }
    }
    out
  }
  by_row <- function(v) {
    out <- numeric(n)
    s <- rowsum(v, row, reorder = TRUE)
    out[as.integer(rownames(s))] <- s[, 1]
    out
  }
  pull <- if (prior) 1 else 0
  objective <- function(theta) by_row(at_answers(theta, FALSE)$value) - pull * theta^2 / 2
  theta <- start
  # At the grid's end and still rising outwards: no finite maximum.
  ends <- which(best == 1L | best == length(grid))
  out <- rep(NA_real_, n)
  if (!prior && length(ends) > 0) {
    slope <- by_row(at_answers(start, TRUE)$d1)[ends]
    out[ends[best[ends] == 1L & slope < 0]] <- -Inf
    out[ends[best[ends] == length(grid) & slope > 0]] <- Inf
  }
  open <- is.na(out)
  theta[!open] <- 0
  for (iter in seq_len(max_iter)) {
    if (!any(open)) break
    a <- at_answers(theta, TRUE)
    g <- by_row(a$d1) - pull * theta
    h <- by_row(a$d2) - pull
    # Where the curvature is not negative, a gradient step of unit length.
    step <- ifelse(h < 0, -g / h, sign(g))
    step[!open] <- 0
    base <- objective(theta)
    t <- rep(1, n)
    for (half in 1:40) {
      cand <- theta + t * step
      up <- objective(cand) >= base - 1e-12 * pmax(1, abs(base))
      if (all(up | !open)) break
      t[!up] <- t[!up] / 2
    }
    theta <- ifelse(up, cand, theta)
    open <- open & abs(t * step) > tol
  }
  h <- by_row(at_answers(theta, TRUE)$d2) - pull
  se <- 1 / sqrt(pmax(-h, 0))
  infinite <- !is.na(out)
  theta[infinite] <- out[infinite]
  se[infinite] <- NA_real_
  list(theta = theta, se = se)
}
