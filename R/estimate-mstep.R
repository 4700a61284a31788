# The item M-step: the only R caller of the native routine.

# One M-step of the items of `model` from the E-step `e` at `par`: the
# 2PL items' (item_mstep_2pl(), the native routine), and those of every
# other family by its own M-step (family_mstep()), with the slopes `est_a`
# that move. Returns the item parameter set.
item_mstep <- function(e, par, model, est_a) {
  fams <- model$constraints$families
  if (is.null(fams)) return(item_mstep_2pl(e, par, model, est_a))
  cons <- model$constraints
  params <- names(cons$est)
  up <- par[params]
  scale <- model$data$mstep_scale
  # Items scored in categories have their expected counts by category,
  # K_j rows for item j in the order of the items.
  K <- if (!is.null(e$categories)) item_categories(fams)
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    sub_e <- list(counts = e$counts[k, , drop = FALSE], correct = e$correct[k, , drop = FALSE])
    if (!is.null(K)) {
      sub_e$categories <- item_category_counts(e$categories, c(0L, cumsum(K)), k, K[k[1]])
    }
    own <- family_parameters(fam)
    sub_par <- lapply(par[own], `[`, k)
    if (inherits(fam, "quovela_family_2pl")) {
      moved <- item_mstep_2pl(sub_e, sub_par, items_model(model, k), est_a[k])
    } else {
      est <- lapply(cons$est[own], `[`, k)
      est$a <- est$a & est_a[k]
      box <- lapply(cons$box[own], function(b) b[k, , drop = FALSE])
      # Items that share a parameter (the copies of a freed item that keep
      # one slope or one c) take Newton steps together, in their own
      # parameters and the shared ones at once; the others the family's
      # own M-step, item by item.
      ties <- tied_parameters(cons, k, est)
      tied <- sort(unique(unlist(lapply(ties, `[[`, "items"))))
      alone <- est
      for (u in names(alone)) alone[[u]][tied] <- FALSE
      moved <- family_mstep(fam, sub_e, sub_par, alone, box, model$quad$nodes,
                            list(counts = scale[k], prior = model$data$freq_scale))
      if (length(tied) > 0) {
        moved <- tied_mstep(fam, sub_e, moved, est, ties, tied, box, model$quad$nodes,
                            model$data$freq_scale)
      }
    }
    for (u in own) up[[u]][k] <- moved[[u]]
  }
  up
}

# The parameters that the items `k` share among themselves and that move
# (`est`, over the items `k`): a slope set's slopes, and a set of lower
# asymptotes. A list of list(param, items), `items` positions in `k`.
tied_parameters <- function(cons, k, est) {
  sets <- list(a = cons$slope_set[k], c = if (!is.null(cons$c_set)) cons$c_set[k])
  out <- list()
  for (u in intersect(names(sets), names(est))) {
    s <- sets[[u]]
    for (id in setdiff(unique(s), 0L)) {
      items <- which(s == id & est[[u]])
      if (length(items) > 0) out[[length(out) + 1]] <- list(param = u, items = items)
    }
  }
  out
}

# Newton steps for the items `tied` (positions) of one family that share
# parameters (`ties`, tied_parameters()), in all their parameters that
# move (`est`) at once, a shared value one coordinate: on the sum of their
# expected complete-data log-posteriors (each item with its prior, on the
# caller's scale by `prior_scale`), each step kept inside the box (a
# shared value's the one common to its items) and halved until the sum
# does not fall.
tied_mstep <- function(fam, e, par, est, ties, tied, box, nodes, prior_scale, max_iter = 50L,
                       tol = 1e-9) {
  own <- family_parameters(fam)
  counts <- e$counts[tied, , drop = FALSE]
  correct <- e$correct[tied, , drop = FALSE]
  # One row per item and parameter that moves; its coordinate is the
  # shared value's where the item shares the parameter.
  rows <- expand.grid(i = seq_along(tied), u = seq_along(own))
  rows <- rows[vapply(seq_len(nrow(rows)), function(r) est[[own[rows$u[r]]]][tied[rows$i[r]]], logical(1)), ]
  key <- paste0(own[rows$u], ":", tied[rows$i])
  for (t in seq_along(ties)) {
    shared <- own[rows$u] == ties[[t]]$param & tied[rows$i] %in% ties[[t]]$items
    key[shared] <- paste0("tie:", t)
  }
  coord <- match(key, unique(key))
  n_coord <- max(coord)
  map <- matrix(0, nrow(rows), n_coord)
  map[cbind(seq_len(nrow(rows)), coord)] <- 1
  lower <- upper <- numeric(n_coord)
  for (j in seq_len(n_coord)) {
    r <- which(coord == j)
    b <- do.call(rbind, lapply(r, function(q) box[[own[rows$u[q]]]][tied[rows$i[q]], ]))
    lower[j] <- max(b[, 1])
    upper[j] <- min(b[, 2])
  }
  sub <- lapply(par[own], `[`, tied)
  with_values <- function(v) {
    out <- sub
    for (q in seq_len(nrow(rows))) out[[own[rows$u[q]]]][rows$i[q]] <- v[coord[q]]
    out
  }
  value <- function(p) {
    tm <- family_node_terms(fam, p, nodes)
    lp <- family_log_prior(fam, p)
    sum(correct * tm$logit + counts * tm$log1m) + if (is.null(lp)) 0 else prior_scale * sum(lp$value)
  }
  v <- pmin(pmax(vapply(seq_len(n_coord), function(j) {
    q <- which(coord == j)[1]
    sub[[own[rows$u[q]]]][rows$i[q]]
  }, numeric(1)), lower), upper)
  sub <- with_values(v)
  for (iter in seq_len(max_iter)) {
    d <- family_expected_derivs(fam, sub, counts, correct, nodes, prior_scale)
    g_rows <- d$grad[cbind(rows$i, rows$u)]
    h_rows <- matrix(0, nrow(rows), nrow(rows))
    for (a in seq_len(nrow(rows))) {
      same <- which(rows$i == rows$i[a])
      h_rows[a, same] <- d$hess[cbind(rows$i[a], rows$u[a], rows$u[same])]
    }
    g <- as.vector(crossprod(map, g_rows))
    h <- crossprod(map, h_rows %*% map)
    # A coordinate on a bound whose gradient points out of the box stays.
    f <- !((v <= lower & g < 0) | (v >= upper & g > 0))
    if (!any(f)) break
    step <- numeric(n_coord)
    s <- tryCatch(solve(-h[f, f, drop = FALSE], g[f]), error = function(err) NULL)
    if (is.null(s) || any(!is.finite(s)) || sum(s * g[f]) <= 0) {
      s <- g[f] / pmax(abs(diag(h)[f]), 1e-8)
    }
    step[f] <- s
    base <- value(sub)
    cand <- pmin(pmax(v + step, lower), upper)
    for (halve in 1:40) {
      if (is.finite(value(with_values(cand))) && value(with_values(cand)) >= base) break
      cand <- (v + cand) / 2
    }
    if (!(is.finite(value(with_values(cand))) && value(with_values(cand)) >= base)) break
    done <- max(abs(cand - v)) < tol
    v <- cand
    sub <- with_values(v)
    if (done) break
  }
  for (u in own) par[[u]][tied] <- sub[[u]]
  par
}

# What the 2PL's M-step reads of `model`, for its items `k` alone.
items_model <- function(model, k) {
  cons <- model$constraints
  sub <- list(box = lapply(cons$box[item_parameters], function(b) b[k, , drop = FALSE]),
              fixed = lapply(cons$fixed[item_parameters], `[`, k),
              est = lapply(cons$est[item_parameters], `[`, k), slope_set = cons$slope_set[k])
  list(constraints = sub, quad = model$quad, data = list(mstep_scale = model$data$mstep_scale[k]))
}

# One M-step of the 2PL items of `model` from the E-step `e` at `par`, each an
# ascent of the item's (or the slope set's) expected complete-data
# log-likelihood; `est_a` says which slopes move (the model's, less any
# held on a bound). Items whose threshold is estimated go through the
# native routine, with the slopes of slope sets held there; a slope whose
# threshold is fixed, and the common slope of each set, then take
# one-dimensional steps in R. Returns the item parameter set.
item_mstep_2pl <- function(e, par, model, est_a) {
  cons <- model$constraints
  nodes <- model$quad$nodes
  sets <- cons$slope_set
  if (all(cons$est$nu) && all(sets == 0)) {
    m <- mstep_items(e$counts, e$correct, par, est_a, cons$box, nodes, model$data$mstep_scale)
    return(ascend_items(e, par, m, nodes))
  }
  up <- par[item_parameters]
  native <- which(cons$est$nu)
  if (length(native) > 0) {
    sub <- function(x) lapply(x[item_parameters], `[`, native)
    e_n <- list(counts = e$counts[native, , drop = FALSE], correct = e$correct[native, , drop = FALSE])
    box_n <- lapply(cons$box[item_parameters], function(b) b[native, , drop = FALSE])
    m <- mstep_items(e_n$counts, e_n$correct, sub(par), (est_a & sets == 0)[native], box_n, nodes,
                     model$data$mstep_scale[native])
    moved <- ascend_items(e_n, sub(par), m, nodes)
    for (p in item_parameters) up[[p]][native] <- moved[[p]]
  }
  alone <- which(est_a & sets == 0 & !cons$est$nu)
  shared <- lapply(setdiff(unique(sets), 0L), function(k) which(sets == k & est_a))
  for (items in c(as.list(alone), shared)) {
    if (length(items) > 0) up$a[items] <- common_slope_step(e, up, items, cons$box$a, nodes)
  }
  up
}

# Newton steps in the one slope shared by `items`, their thresholds held,
# on the sum of their expected complete-data log-likelihoods: each step
# kept inside the box and halved until the sum does not fall.
common_slope_step <- function(e, par, items, box, nodes, max_iter = 25L, tol = 1e-9) {
  sub <- list(counts = e$counts[items, , drop = FALSE], correct = e$correct[items, , drop = FALSE])
  nu <- par$nu[items]
  at <- function(a) list(a = rep(a, length(items)), nu = nu)
  q <- function(a) sum(item_expected_loglik(sub, at(a), nodes))
  lo <- box[items[1], 1]
  hi <- box[items[1], 2]
  a <- par$a[items[1]]
  for (iter in seq_len(max_iter)) {
    grad <- sum(item_expected_gradient(sub, at(a), nodes)$a)
    info <- sum(item_fisher_sums(sub$counts, at(a), nodes, 0)$w_theta2)
    if (!(info > 0)) break
    q0 <- q(a)
    cand <- min(max(a + grad / info, lo), hi)
    for (k in 1:40) {
      if (q(cand) >= q0) break
      cand <- (a + cand) / 2
    }
    if (!(q(cand) >= q0)) break
    done <- abs(cand - a) < tol
    a <- cand
    if (done) break
  }
  a
}

# One M-step for all items from the E-step's expected counts (`counts`) and
# correct responses (`correct`) at the nodes: Fisher scoring from `par`
# within the box, `est_a` choosing the slopes that move. `scale` is the
# per-item power of two from mstep_scale(). Returns list(a, nu).
mstep_items <- function(counts, correct, par, est_a, box, nodes, scale = 1,
                        max_iter = 25L, tol = 1e-9) {
  scaled <- any(scale != 1)
  em_mstep_items_cpp(
    theta = nodes,
    counts = if (scaled) counts * scale else counts,
    correct = if (scaled) correct * scale else correct,
    a_start = par$a, nu_start = par$nu, est_a = est_a,
    a_lower = box$a[, 1], a_upper = box$a[, 2],
    nu_lower = box$nu[, 1], nu_upper = box$nu[, 2],
    max_iter = max_iter, tol = tol
  )
}

# A power of two per item that brings the item's expected counts up to at
# least 1024 for the M-step. The scoring step does not depend on the scale of
# the counts, and scaling by a power of two is exact, so the step is the same
# to the last bit; what changes is only that the M-step's fixed singularity
# threshold no longer mistakes small weights for missing information.
mstep_scale <- function(weight) 2^pmax(0, ceiling(log2(1024 / weight)))

# The native routine's own limits, mirrored here: it clamps each probability
# into [1e-10, 1 - 1e-10], and leaves an item where it is when the
# determinant of its information (or, for a slope that does not move, the
# threshold's information) is below 1e-12.
mstep_prob_floor <- 1e-10
mstep_singular <- 1e-12

# TRUE for the items whose information is singular at `par` by the test
# that the M-step makes on the counts it is given, so that the M-step
# leaves them where they are; `est` says which of their parameters move.
# An item with nothing to estimate is never singular.
singular_items <- function(counts, par, est, nodes, scale) {
  f <- item_fisher_sums(counts * scale, par, nodes, mstep_prob_floor)
  out <- ifelse(est$a, f$w * f$w_theta2 - f$w_theta^2 < mstep_singular, f$w < mstep_singular)
  slope_only <- est$a & !est$nu
  out[slope_only] <- f$w_theta2[slope_only] < mstep_singular
  out & (est$a | est$nu)
}

# Keeps the M-step an ascent for every item. Fisher scoring from a point of
# little information can overshoot far past the maximum; an item whose
# expected log-likelihood fell is moved back along its step, halving it, to
# the first point that is at least as good as where it started (or to the
# start itself). The box is convex, so every such point lies in it. A fall
# within rounding of the value is not a fall: items that rose are left
# exactly as the M-step gave them.
ascend_items <- function(e, old, new, nodes, halvings = 40) {
  q_old <- item_expected_loglik(e, old, nodes)
  q_new <- item_expected_loglik(e, new, nodes)
  fell <- which(!(q_new >= q_old - 1e-12 * pmax(1, abs(q_old))))
  if (length(fell) == 0) return(new)
  sub <- list(counts = e$counts[fell, , drop = FALSE], correct = e$correct[fell, , drop = FALSE])
  from <- lapply(old[item_parameters], `[`, fell)
  step <- Map(function(to, at) to[fell] - at, new[item_parameters], from)
  along <- function(t) Map(function(at, d) at + t * d, from, step)
  t <- rep(1, length(fell))
  open <- rep(TRUE, length(fell))
  for (k in seq_len(halvings)) {
    t[open] <- t[open] / 2
    q <- item_expected_loglik(sub, along(t), nodes)
    open <- open & !(q >= q_old[fell])
    if (!any(open)) break
  }
  t[open] <- 0
  moved <- along(t)
  for (p in item_parameters) new[[p]][fell] <- moved[[p]]
  new
}
