# The item family: what kind of item response function an item has, as a
# seam of its own. Every item of a model has one family (`families` of the
# model's constraints, item_families()), and everything a fit or an
# analysis needs of an item's model it asks of the family through these
# generics, for the items of one family at a time (`par` holds their
# parameters, a vector per parameter):
#
#   family_parameters(fam)        its parameters, in the order of the
#                                 parameter vector ("a", "nu", "c", ...)
#   family_absent(fam)            the value that an item of another family
#                                 has for each of its parameters it adds
#                                 (the 2PL has c = 0), so that a test of
#                                 several families keeps one vector per
#                                 parameter
#   family_bounds(fam)            the default box of each parameter
#   family_categories(fam)        the number of categories K (answers
#                                 0..K-1)
#   family_node_terms(fam, par, nodes)
#                                 log P(0) (`log1m`) and log P(1) - log P(0)
#                                 (`logit`) of every item at every node
#   family_prob(fam, par, theta)  P(1) at abilities (abilities x items)
#   family_theta_derivs(fam, par, theta)
#                                 P, Q = 1 - P and P's first three
#                                 derivatives in theta (abilities x
#                                 items): the scores' estimating equations
#                                 and Warm's J. Q is computed as exactly
#                                 as P: where 1 - P rounds to 0, P Q and
#                                 P' would vanish with it, and a steep
#                                 item's score weight P' / (P Q) with them
#   family_par_derivs(fam, par, nodes)
#                                 the first and second derivatives of P(1)
#                                 in the item's parameters at the nodes:
#                                 the scores and information of the
#                                 standard errors and the M-step
#   family_mstep(fam, e, par, est, box, nodes, scale)
#                                 the M-step from the expected counts per
#                                 category (for K = 2, `counts` and
#                                 `correct`), by default Newton steps on
#                                 the derivatives above
#   family_expected_derivs(fam, par, counts, correct, nodes, prior_weight)
#                                 the gradient and Hessian of each item's
#                                 expected log-posterior, by default from
#                                 the derivatives of P above
#   family_log_prior(fam, par)    the prior term of each item, with its
#                                 gradient and Hessian (none by default)
#   family_start(fam, p, a, nu)   starting values from the classical start
#   family_rescale(fam, par, A, B) the items on the scale A theta + B
#   family_export(fam, par)       mirt's parameters (a1, d, g, u)
#
# and capability flags, family_flag(fam, flag), which code asks before it
# takes a shortcut that holds for some families only:
#
#   logit_linear   log P(1) - log P(0) = a theta - nu: the E-step's sums of
#                  slopes, the envelope of its log-joints, the information's
#                  powers of theta and the native M-step rely on it
#   sum_sufficient with one slope, the summed score is sufficient for theta
#                  (score classes, the Rasch fast paths)
#   closed_form_2pl the analyses written for the 2PL alone (those that
#                  refuse other families, check_family_2pl()) may take it
#
# A family is a list of class c("quovela_family_<name>", "quovela_family")
# with at least `name` and `flags`; new_item_family() makes one.

new_item_family <- function(name, subclass, flags = list(), ...) {
  defaults <- list(logit_linear = FALSE, sum_sufficient = FALSE, closed_form_2pl = FALSE)
  flags <- utils::modifyList(defaults, flags)
  structure(list(name = name, flags = flags, ...),
            class = c(paste0("quovela_family_", subclass), "quovela_family"))
}

family_parameters <- function(fam) UseMethod("family_parameters")
family_absent <- function(fam) UseMethod("family_absent")
family_bounds <- function(fam) UseMethod("family_bounds")
family_categories <- function(fam) UseMethod("family_categories")
family_node_terms <- function(fam, par, nodes) UseMethod("family_node_terms")
family_prob <- function(fam, par, theta) UseMethod("family_prob")
family_theta_derivs <- function(fam, par, theta) UseMethod("family_theta_derivs")
family_par_derivs <- function(fam, par, nodes) UseMethod("family_par_derivs")
family_mstep <- function(fam, e, par, est, box, nodes, scale) UseMethod("family_mstep")
family_log_prior <- function(fam, par) UseMethod("family_log_prior")
family_start <- function(fam, p, a, nu) UseMethod("family_start")
family_rescale <- function(fam, par, A, B) UseMethod("family_rescale")
family_export <- function(fam, par) UseMethod("family_export")

family_flag <- function(fam, flag) isTRUE(fam$flags[[flag]])

#' @export
family_categories.quovela_family <- function(fam) 2L

#' @export
family_absent.quovela_family <- function(fam) numeric(0)

# Dichotomous families by default: the node terms from P.
#' @export
family_node_terms.quovela_family <- function(fam, par, nodes) {
  p <- t(family_prob(fam, par, nodes))
  list(logit = log(p) - log1p(-p), log1m = log1p(-p))
}

# P and its derivatives in theta by central differences of P, for a family
# that gives no closed form.
#' @export
family_theta_derivs.quovela_family <- function(fam, par, theta) {
  h <- 1e-4
  at <- function(d) family_prob(fam, par, theta + d)
  p <- at(0)
  pp <- at(h)
  pm <- at(-h)
  p2 <- at(2 * h)
  m2 <- at(-2 * h)
  list(p = p, q = 1 - p, d1 = (pp - pm) / (2 * h), d2 = (pp - 2 * p + pm) / h^2,
       d3 = (p2 - 2 * pp + 2 * pm - m2) / (2 * h^3))
}

# A family's prior: none.
#' @export
family_log_prior.quovela_family <- function(fam, par) NULL

# theta -> A theta + B for a family whose ability enters through a theta -
# nu: a' = a / A, nu' = nu + a B / A; its other parameters stay.
#' @export
family_rescale.quovela_family <- function(fam, par, A, B) {
  par$nu <- par$nu + par$a * B / A
  par$a <- par$a / A
  par
}

# Starting values: the classical start of the slope and threshold, and the
# absent values of anything else.
#' @export
family_start.quovela_family <- function(fam, p, a, nu) list(a = a, nu = nu)

# The M-step of any dichotomous family from its derivatives in its
# parameters (family_mstep_newton()).
#' @export
family_mstep.quovela_family <- function(fam, e, par, est, box, nodes, scale) {
  family_mstep_newton(fam, e, par, est, box, nodes, scale)
}

#' @export
print.quovela_family <- function(x, ...) {
  cat(sprintf("<item family %s: %s>\n", x$name, paste(family_parameters(x), collapse = ", ")))
  invisible(x)
}

# ---------------------------------------------------------------------------
# The families of a model's items.

# The item families of `n` items: `families`, a list of distinct families,
# and `of`, the position in it of every item's. A model's items all have
# one (item_constraints$families); a model made before families has none,
# and its items are 2PL items (model_families()).
item_families <- function(families, of) {
  structure(list(families = families, of = as.integer(of)), class = "quovela_item_families")
}

# The families of the items `k` (positions), the unused families dropped.
#' @export
`[.quovela_item_families` <- function(x, k) {
  of <- x$of[k]
  used <- sort(unique(of))
  item_families(x$families[used], match(of, used))
}

#' @export
length.quovela_item_families <- function(x) length(x$of)

# The families `fams` with the items `k` of the family `fam`.
families_with <- function(fams, k, fam) {
  all <- c(fams$families, list(fam))
  of <- fams$of
  of[k] <- length(all)
  used <- sort(unique(of))
  # The 2PL's parameters come first in the union of parameters.
  first_2pl <- vapply(all[used], inherits, logical(1), "quovela_family_2pl")
  used <- c(used[first_2pl], used[!first_2pl])
  item_families(all[used], match(of, used))
}

# The item parameters of a set of families: the union of their own, in
# the order in which the families list them (the 2PL's first).
family_union_parameters <- function(fams) {
  unique(unlist(lapply(fams$families, family_parameters), use.names = FALSE))
}

# Whether every family of `fams` has the capability `flag`.
families_have <- function(fams, flag) {
  all(vapply(fams$families, family_flag, logical(1), flag))
}

# The names of the families, one per item.
family_names <- function(fams) vapply(fams$families, `[[`, "", "name")[fams$of]

# The parameter set `par` (a vector per parameter over all items) of the
# items `k`, with their families.
item_subset <- function(par, k, params = setdiff(names(par), "families")) {
  out <- lapply(par[params], `[`, k)
  if (!is.null(par$families)) out$families <- par$families[k]
  out
}

# `par` with the item families `fams` it belongs to, for the code that
# works from a parameter set alone (the passes' visitors, the scores).
with_families <- function(par, fams) {
  if (is.null(fams)) return(par)
  par$families <- fams
  par
}

# Runs f(fam, sub, k) for every family of `fams`, `sub` the parameters of
# its items `k`, and puts the results (each items x something, or a
# vector per item) back in the order of the items. `by_row` says whether
# the results are matrices with a row per item (TRUE) or a column per item
# (FALSE).
by_family <- function(fams, par, f, by_row = TRUE, params = NULL) {
  params <- params %||% setdiff(names(par), "families")
  if (length(fams$families) == 1) {
    return(f(fams$families[[1]], lapply(par[params], unname), seq_along(fams$of)))
  }
  parts <- lapply(seq_along(fams$families), function(i) {
    k <- which(fams$of == i)
    list(k = k, value = f(fams$families[[i]], lapply(par[params], `[`, k), k))
  })
  combine <- function(values, ks, n) {
    first <- values[[1]]
    if (is.null(dim(first))) {
      out <- numeric(n)
      for (i in seq_along(values)) out[ks[[i]]] <- values[[i]]
      return(out)
    }
    if (by_row) {
      out <- matrix(0, n, ncol(first))
      for (i in seq_along(values)) out[ks[[i]], ] <- values[[i]]
    } else {
      out <- matrix(0, nrow(first), n)
      for (i in seq_along(values)) out[, ks[[i]]] <- values[[i]]
    }
    out
  }
  ks <- lapply(parts, `[[`, "k")
  values <- lapply(parts, `[[`, "value")
  if (is.list(values[[1]]) && !is.data.frame(values[[1]])) {
    out <- lapply(names(values[[1]]), function(nm) {
      combine(lapply(values, `[[`, nm), ks, length(fams$of))
    })
    return(stats::setNames(out, names(values[[1]])))
  }
  combine(values, ks, length(fams$of))
}

# ---------------------------------------------------------------------------
# What the fit and the analyses ask of all items at once, whatever their
# families.

# The item-by-node logits (log P(1) - log P(0)) and log P(0) of every item.
family_item_node_terms <- function(fams, par, nodes) {
  by_family(fams, par, function(fam, sub, k) family_node_terms(fam, sub, nodes))
}

# P(1) of every item (rows) at every node (columns).
family_item_node_prob <- function(fams, par, nodes) {
  t(by_family(fams, par, function(fam, sub, k) family_prob(fam, sub, nodes), by_row = FALSE))
}

# P(1) at each ability (rows) for each item (columns).
family_ability_prob <- function(fams, par, theta) {
  by_family(fams, par, function(fam, sub, k) family_prob(fam, sub, theta), by_row = FALSE)
}

# P and its derivatives in theta (abilities x items).
family_ability_derivs <- function(fams, par, theta) {
  by_family(fams, par, function(fam, sub, k) family_theta_derivs(fam, sub, theta), by_row = FALSE)
}

# The log prior of every item's parameters (0 for a family without one).
items_log_prior <- function(fams, par) {
  by_family(fams, par, function(fam, sub, k) {
    lp <- family_log_prior(fam, sub)
    if (is.null(lp)) numeric(length(k)) else lp$value
  })
}

# The log prior of a parameter set's items, summed (0 without a prior).
total_log_prior <- function(fams, par) {
  if (!any(vapply(fams$families, has_prior, logical(1)))) return(0)
  sum(items_log_prior(fams, par))
}

# Whether a family puts a prior on its parameters.
has_prior <- function(fam) !is.null(family_log_prior(fam, family_probe_par(fam)))

# A parameter set of one item of a family, at values inside its default
# box, to ask the family about itself.
family_probe_par <- function(fam) {
  b <- family_bounds(fam)
  lapply(b, function(r) mean(pmin(pmax(c(r[1], r[2]), -1), 1)))
}

# The derivatives of log P(x) in the item parameters of a dichotomous
# family, from those of P: for every parameter the gradient of log P(1)
# and of log P(0) (items x nodes), and for every pair the Hessians. `q`
# is 1 - P, given where it is more exact than 1 - p (in the far tail,
# where p rounds to 1).
dichotomous_log_derivs <- function(p, d, q = 1 - p) {
  params <- names(d$grad)
  g1 <- lapply(d$grad, function(g) g / p)
  g0 <- lapply(d$grad, function(g) -g / q)
  h1 <- h0 <- list()
  for (u in params) {
    for (v in params) {
      key <- paste(u, v)
      d2 <- d$hess[[key]]
      h1[[key]] <- d2 / p - d$grad[[u]] * d$grad[[v]] / p^2
      h0[[key]] <- -d2 / q - d$grad[[u]] * d$grad[[v]] / q^2
    }
  }
  list(g1 = g1, g0 = g0, h1 = h1, h0 = h0)
}

# The derivatives of log P(1) and log P(0) of the items of a family at the
# nodes (dichotomous_log_derivs()), P and 1 - P from the family's stable
# logs.
family_log_derivs <- function(fam, par, nodes) {
  tm <- family_node_terms(fam, par, nodes)
  dichotomous_log_derivs(exp(tm$log1m + tm$logit), family_par_derivs(fam, par, nodes),
                         exp(tm$log1m))
}

# ---------------------------------------------------------------------------
# The M-step of a family in R: Newton steps on each item's expected
# complete-data log-posterior (the expected log-likelihood plus the
# family's prior), in the parameters that `est` frees, inside the box. A
# step that would leave the box is cut back to it, and one that does not
# raise the value is halved; a parameter on a bound whose gradient points
# out stays there. Vectorised over the items of the family.

#
# `scale` holds the power of two of every item's counts that brings them
# up for the M-step (`counts`, mstep_scale()) and the scale of the store's
# frequencies (`prior`), by which the prior is weighted against them so
# that the maximum is that of the log-posterior on the caller's scale.
family_mstep_newton <- function(fam, e, par, est, box, nodes, scale = list(counts = 1, prior = 1),
                                max_iter = 50L, tol = 1e-9) {
  params <- family_parameters(fam)
  n <- length(par[[params[1]]])
  if (n == 0) return(par)
  counts <- e$counts * scale$counts
  correct <- e$correct * scale$counts
  prior_weight <- rep_len(scale$counts * scale$prior, n)
  np <- length(params)
  # The parameters as an items x parameters matrix; `as_par()` gives those
  # of the rows `k` as a parameter set.
  as_matrix <- function(p) matrix(unlist(p[params], use.names = FALSE), n, np)
  lower <- as_matrix(lapply(box[params], function(b) b[, 1]))
  upper <- as_matrix(lapply(box[params], function(b) b[, 2]))
  free <- as_matrix(est[params]) != 0
  at <- as_matrix(par)
  as_par <- function(m, k) {
    out <- par
    for (i in seq_len(np)) out[[params[i]]] <- m[k, i]
    out
  }
  value <- function(m, k) {
    p <- as_par(m, k)
    tm <- family_node_terms(fam, p, nodes)
    v <- rowSums(correct[k, , drop = FALSE] * tm$logit + counts[k, , drop = FALSE] * tm$log1m)
    lp <- family_log_prior(fam, p)
    if (!is.null(lp)) v <- v + lp$value * prior_weight[k]
    v
  }
  v0 <- value(at, seq_len(n))
  open <- rowSums(free) > 0
  for (iter in seq_len(max_iter)) {
    if (!any(open)) break
    k <- which(open)
    gh <- family_expected_derivs(fam, as_par(at, k), counts[k, , drop = FALSE],
                                 correct[k, , drop = FALSE], nodes, prior_weight[k])
    g <- gh$grad
    a_k <- at[k, , drop = FALSE]
    # A parameter on a bound whose gradient points out of the box stays.
    f <- free[k, , drop = FALSE] &
      !((a_k <= lower[k, , drop = FALSE] & g < 0) | (a_k >= upper[k, , drop = FALSE] & g > 0))
    step <- newton_directions(-gh$hess, g, f)
    cand <- pmin(pmax(a_k + step, lower[k, , drop = FALSE]), upper[k, , drop = FALSE])
    kept <- ascent_steps(at, cand, k, v0, function(full, rows) value(full, k[rows]), 30L)
    at <- kept$at
    v0 <- kept$v0
    change <- apply(abs(step), 1, max)
    open[k] <- kept$moved & change > tol
  }
  as_par(at, seq_len(n))
}

# Newton's directions of many items at once: for every item (row) the
# solution d of h[f, f] d = g[f] in its free parameters `f` (0 in the
# others), where `h` (items x parameters x parameters) is the negative
# Hessian. Where h[f, f] is positive definite and not near singular, its
# Cholesky factor, one column at a time for all items; elsewhere the
# item's own solve(), and where that fails or does not point uphill, a
# gradient step with the diagonal's scale.
newton_directions <- function(h, g, f) {
  n <- nrow(g)
  p <- ncol(g)
  d <- matrix(0, n, p)
  use <- rowSums(f) > 0
  if (!any(use)) return(d)
  # The fixed parameters' rows and columns of the identity, their gradient
  # 0: the system's solution is then 0 in them. Replaced, not multiplied
  # by 0: a held parameter's curvature may be infinite (c held at 0 under
  # a beta prior), and Inf * 0 is NaN, which would send the item to the
  # per-item solve().
  g0 <- g
  g0[!f] <- 0
  for (i in seq_len(p)) for (j in seq_len(p)) {
    h[, i, j] <- ifelse(f[, i] & f[, j], h[, i, j], if (i == j) 1 else 0)
  }
  l <- array(0, c(n, p, p))
  ok <- use
  for (j in seq_len(p)) {
    s <- h[, j, j]
    for (m in seq_len(j - 1)) s <- s - l[, j, m]^2
    ok <- ok & is.finite(s) & s > 1e-10 * abs(h[, j, j])
    l[, j, j] <- sqrt(pmax(s, 0))
    for (i in seq_len(p - j) + j) {
      t <- h[, i, j]
      for (m in seq_len(j - 1)) t <- t - l[, i, m] * l[, j, m]
      l[, i, j] <- t / l[, j, j]
    }
  }
  y <- matrix(0, n, p)
  for (i in seq_len(p)) {
    t <- g0[, i]
    for (m in seq_len(i - 1)) t <- t - l[, i, m] * y[, m]
    y[, i] <- t / l[, i, i]
  }
  for (i in rev(seq_len(p))) {
    t <- y[, i]
    for (m in seq_len(p - i) + i) t <- t - l[, m, i] * d[, m]
    d[, i] <- t / l[, i, i]
  }
  ok <- ok & rowSums(is.finite(d)) == p & rowSums(d * g0) > 0
  d[!ok, ] <- 0
  for (r in which(use & !ok)) {
    fr <- f[r, ]
    hf <- h[r, fr, fr, drop = FALSE]
    dim(hf) <- c(sum(fr), sum(fr))
    x <- tryCatch(solve(hf, g[r, fr]), error = function(err) NULL)
    if (is.null(x) || any(!is.finite(x)) || sum(x * g[r, fr]) <= 0) {
      x <- g[r, fr] / pmax(abs(diag(hf)), 1e-8)
    }
    d[r, fr] <- x
  }
  d
}

# The steps `cand` (rows of the items `k`) from the parameters `at` (items
# x parameters), each kept where it does not lower its item's value (v0,
# of every item) and otherwise halved towards `at`, at most `halvings`
# times; `value_at(full, rows)` gives the values of the items k[rows] at
# the full parameter matrix `full`, so that the items still halving are
# evaluated together. Returns `at` and `v0` with the kept steps, and which
# of the items `k` moved.
ascent_steps <- function(at, cand, k, v0, value_at, halvings) {
  base <- v0[k]
  moved <- rep(FALSE, length(k))
  todo <- rep(TRUE, length(k))
  for (h in seq_len(halvings)) {
    rows <- which(todo)
    full <- at
    full[k[rows], ] <- cand[rows, , drop = FALSE]
    vk <- value_at(full, rows)
    up <- is.finite(vk) & vk >= base[rows] - 1e-12 * pmax(1, abs(base[rows]))
    if (any(up)) {
      r <- rows[up]
      at[k[r], ] <- cand[r, , drop = FALSE]
      v0[k[r]] <- vk[up]
      moved[r] <- TRUE
      todo[r] <- FALSE
    }
    if (!any(todo)) break
    cand[todo, ] <- (at[k[todo], , drop = FALSE] + cand[todo, , drop = FALSE]) / 2
  }
  list(at = at, v0 = v0, moved = moved)
}

# The gradient (items x parameters) and Hessian (items x parameters x
# parameters) of every item's expected complete-data log-posterior, from
# the expected counts and correct answers at the nodes, the prior weighted
# by `prior_weight` (one per item). A family may give them in closed form;
# by default they come from its derivatives of P (family_log_derivs()).
family_expected_derivs <- function(fam, par, counts, correct, nodes, prior_weight = 1) {
  UseMethod("family_expected_derivs")
}

#' @export
family_expected_derivs.quovela_family <- function(fam, par, counts, correct, nodes, prior_weight = 1) {
  params <- family_parameters(fam)
  ld <- family_log_derivs(fam, par, nodes)
  wrong <- counts - correct
  n <- nrow(counts)
  grad <- sapply(params, function(u) rowSums(correct * ld$g1[[u]] + wrong * ld$g0[[u]]))
  dim(grad) <- c(n, length(params))
  hess <- array(0, c(n, length(params), length(params)))
  for (i in seq_along(params)) {
    for (j in seq_along(params)) {
      key <- paste(params[i], params[j])
      hess[, i, j] <- rowSums(correct * ld$h1[[key]] + wrong * ld$h0[[key]])
    }
  }
  with_log_prior(fam, par, grad, hess, prior_weight)
}

# The gradient and Hessian `grad` and `hess` of the items' expected
# log-likelihoods with their family's prior added, weighted by
# `prior_weight`.
with_log_prior <- function(fam, par, grad, hess, prior_weight) {
  lp <- family_log_prior(fam, par)
  if (!is.null(lp)) {
    grad <- grad + lp$grad * prior_weight
    hess <- hess + lp$hess * prior_weight
  }
  list(grad = grad, hess = hess)
}
