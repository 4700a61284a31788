#' Link several forms to a base all at once
#'
#' Forms calibrated one by one, linked through the items each shares with
#' any of the others (not only along a chain: a cycle of forms, or a hub
#' form with spokes), are put on the scale of one of them, the base, with
#' every form's constants \eqn{(A_t, B_t)} estimated at once from every
#' pair of forms that share items (Battauz, 2017). Form \eqn{t}'s abilities
#' go to the base's scale by \eqn{\theta_{base} = A_t \theta_t + B_t}{theta_base
#' = A_t theta_t + B_t}, the base's constants are 1 and 0, and each shared
#' item \eqn{j} has one slope \eqn{a_j^*} and one difficulty \eqn{b_j^*} on
#' the base's scale, estimated with the constants:
#' \describe{
#'   \item{`"mean/mean"`}{slopes \eqn{\hat a_{jt} = A_t a_j^*} matched in
#'     their sums over every form's shared items and over every item's
#'     forms (the multiple mean-mean method);}
#'   \item{`"mean/geometric"`}{the log slopes \eqn{\log \hat a_{jt} = \log
#'     A_t + \log a_j^*} by least squares (Haberman's mean-geometric mean
#'     method);}
#' }
#' and in both the difficulties \eqn{A_t \hat b_{jt} + B_t = b_j^*} by least
#' squares. Two forms give the two-form mean/mean link of [link_fits()] (and
#' its geometric analogue); a chain without cycles gives [link_chain()]'s
#' constants. Where the forms make a cycle, the joint link spreads the
#' disagreement of the links around it over all of them, rather than
#' taking the one path a chain follows.
#'
#' The curve methods (Battauz's multiple item and test response function
#' methods) compare every form's shared items with synthetic items: item
#' \eqn{j}'s synthetic slope and difficulty on the base's scale are the
#' means of its converted parameters over the forms that have it,
#' \eqn{a_j^* = \mathrm{mean}_t\, \hat a_{jt} / A_t}{a*_j = mean_t a_jt /
#' A_t} and \eqn{b_j^* = \mathrm{mean}_t (A_t \hat b_{jt} + B_t)}{b*_j =
#' mean_t (A_t b_jt + B_t)}, taken back to form \eqn{t}'s scale (slope
#' \eqn{A_t a_j^*}, difficulty \eqn{(b_j^* - B_t) / A_t}) with the form's own
#' lower asymptote. The constants minimise, summed over the forms and over
#' each form's ability points `theta` on its own scale with the weights
#' `weights`,
#' \describe{
#'   \item{`"Haebara"`}{the squared differences of each shared item's curve
#'     and its synthetic item's;}
#'   \item{`"Stocking-Lord"`}{the squared differences of their sums over the
#'     form's shared items.}
#' }
#' They start from the mean/geometric constants (mean/mean's where a slope
#' is not positive). A search that ends off a minimum warns with class
#' `"quovela_warning_convergence"`.
#'
#' Standard errors come from the delta method over every form's estimates:
#' the constants solve estimating equations in the shared items'
#' estimates (for the curve methods, the criterion's gradient set to 0),
#' whose derivatives (implicit function theorem) with the forms' covariance
#' matrices, the forms independent samples, give the covariance of all the
#' constants.
#'
#' Forms with 3PL items (or 2PL and 3PL items mixed) link through the
#' slopes and difficulties of their shared items in the same way: a lower
#' asymptote \eqn{c} does not change with the scale and enters neither
#' method, so its derivatives in the standard errors are 0.
#'
#' @param forms A list of at least two fits from [fit_2pl()] or [fit_irt()]
#'   or tables of items (as [link_fits()] takes them, with a column `c` for
#'   3PL items; with attribute `"vcov"` for standard errors), every form
#'   sharing items with some other, all joined to the base through shared
#'   items. Named by form; unnamed forms are
#'   named `form1`, `form2`, ...
#' @param method `"mean/mean"` (the default), `"mean/geometric"`,
#'   `"Haebara"` or `"Stocking-Lord"`.
#' @param base The form whose scale the others are put on: its position or
#'   name in `forms`; by default the first.
#' @param theta,weights For the curve methods: ability points and their
#'   weights, the same for every form on its own scale; by default each
#'   form's own (a fit's quadrature nodes with the prior weights of its
#'   reference group, a table's the N(0, 1) weights of
#'   [normal_quadrature()]).
#' @return An object of class `"quovela_link_joint"` (inheriting from
#'   `"quovela_link_chain"`): a list with `table` (a row per form: `form`,
#'   `A`, `B`, `se_A`, `se_B`, `shared`, the number of its items that other
#'   forms have), `to_base` (per form, its link to the base, a
#'   `"quovela_link"` that [rescale_fit()] applies), `vcov` (the covariance
#'   of all the constants), `items` (the shared items on the base's scale:
#'   `item`, `a`, `b`, `forms`; for the curve methods the synthetic items),
#'   `base` and `method`.
#' @references
#' Battauz, M. (2017). Multiple equating of separate IRT calibrations.
#' *Psychometrika*, 82, 610-636.
#'
#' Haberman, S. J. (2009). Linking parameter estimates derived from an item
#' response model through separate calibrations. ETS Research Report
#' RR-09-40.
#' @examples
#' a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9, 1.1, 1.3, 0.7)
#' nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3, 0.1, -0.4, 0.6)
#' # Three forms in a cycle: each shares three items with each other one.
#' sets <- list(c(1:3, 4:6), c(4:6, 7:9), c(7:9, 1:3))
#' fits <- lapply(1:3, function(k) {
#'   x <- simulate_2pl(1500, a[sets[[k]]], nu[sets[[k]]], mean = 0.3 * (k - 1), seed = k)
#'   colnames(x) <- sprintf("item%d", sets[[k]])
#'   fit_2pl(x, verbose = FALSE)
#' })
#' joint <- link_joint(setNames(fits, c("X", "Y", "Z")))
#' joint
#' coef(rescale_fit(fits[[3]], joint$to_base$Z))
#' @export
link_joint <- function(forms, method = c("mean/mean", "mean/geometric", "Haebara", "Stocking-Lord"), base = 1,
                       theta = NULL, weights = NULL) {
  call <- user_call("link_joint")
  if (!is.list(forms) || inherits(forms, c("quovela_2pl", "data.frame")) || length(forms) < 2) {
    stop_arg("`forms` must be a list of at least two fits or tables of items; got ",
             describe_object(forms), ".", call = call)
  }
  methods <- c("mean/mean", "mean/geometric", "Haebara", "Stocking-Lord")
  if (!is.character(method) || !method[1] %in% methods) {
    stop_arg(sprintf("`method` must be one of %s; got %s.", paste0("\"", methods, "\"", collapse = ", "),
                     describe(method)), call = call)
  }
  method <- method[1]
  names(forms) <- chain_form_names(forms)
  base <- chain_base(base, names(forms), call)
  params <- lapply(seq_along(forms), function(i) linking_parameters(forms[[i]], names(forms)[i], call))
  design <- joint_design(params, names(forms), base, call)
  gamma <- joint_estimates(params, design)
  if (method == "mean/geometric" && any(gamma <= 0 & design$is_slope)) {
    stop_arg("`method = \"mean/geometric\"` takes logs of the shared items' slopes, which must be ",
             "positive; link with `method = \"mean/mean\"`.", call = call)
  }
  if (method == "mean/mean") {
    sums <- tapply(gamma[design$is_slope], design$obs$form, sum)
    if (!all(sums > 0)) {
      stop_arg("`method = \"mean/mean\"` needs every form's shared items to have a positive sum of ",
               "slopes; link with another method.", call = call)
    }
  }
  k <- length(forms)
  if (method %in% c("Haebara", "Stocking-Lord")) {
    # Each form's items are compared on its own scale, over its own ability
    # points: those of its reference group, or N(0, 1) for a table.
    grids <- lapply(forms, linking_grid, theta = theta, weights = weights, call = call)
    solved <- joint_curve_solve(method, gamma, design, params, grids)
    if (!solved$converged) {
      warn(sprintf(paste0("The joint %s criterion's search did not reach a clear minimum (criterion %.3g); ",
                          "the constants may be off. Check the shared items (one with a slope near 0, ",
                          "say), or compare with `method = \"mean/geometric\"`."), method, solved$criterion),
           "quovela_warning_convergence")
    }
    jac <- if (has_joint_vcov(params)) joint_curve_jacobian(method, solved, gamma, design, params, grids)
  } else {
    if (!is.null(theta) || !is.null(weights)) {
      stop_arg("`theta` and `weights` are the ability points of the curve criteria; `method = \"", method,
               "\"` has none.", call = call)
    }
    solved <- joint_solve(method, gamma, design)
    jac <- if (has_joint_vcov(params)) joint_jacobian(method, solved, gamma, design)
  }
  vc <- joint_covariance(jac, design, params)
  labels <- c(paste0("A:", names(forms)), paste0("B:", names(forms)))
  dimnames(vc) <- list(labels, labels)
  se <- sqrt(pmax(diag(vc), 0))
  to_base <- lapply(seq_len(k), function(t) {
    v <- vc[c(t, k + t), c(t, k + t)]
    dimnames(v) <- list(c("A", "B"), c("A", "B"))
    structure(list(A = solved$A[t], B = solved$B[t], se = c(A = se[[t]], B = se[[k + t]]), vcov = v,
                   method = method, items = design$items[unique(design$obs$item[design$obs$form == t])],
                   criterion = solved$criterion %||% NA_real_, through = NULL, shared = NULL),
              class = "quovela_link")
  })
  names(to_base) <- names(forms)
  table <- data.frame(form = names(forms), A = solved$A, B = solved$B, se_A = se[seq_len(k)],
                      se_B = se[k + seq_len(k)],
                      shared = tabulate(design$obs$form, k), stringsAsFactors = FALSE)
  rownames(table) <- NULL
  items <- data.frame(item = design$items, a = solved$a_star, b = solved$b_star,
                      forms = tabulate(design$obs$item, length(design$items)), stringsAsFactors = FALSE)
  structure(list(table = rounded_table(table), to_base = to_base, vcov = vc, items = items,
                 base = names(forms)[base], method = method),
            class = c("quovela_link_joint", "quovela_link_chain"))
}

#' @export
print.quovela_link_joint <- function(x, digits = 4, ...) {
  cat(sprintf("Joint link by %s of %d forms through %d shared items to the scale of form %s:",
              x$method, nrow(x$table), nrow(x$items), x$base),
      "theta_base = A theta + B\n")
  print(x$table, digits = digits, ...)
  invisible(x)
}

# The forms' shared items: `obs`, one row per item of a form that some
# other form has too (its form, its item among `items`, and where its slope
# and threshold sit in that form's parameters), checked to join every form
# to the base.
joint_design <- function(params, names, base, call = NULL) {
  all_items <- unlist(lapply(params, `[[`, "item"))
  counts <- table(all_items)
  items <- names(counts)[counts > 1]
  items <- unique(all_items[all_items %in% items])
  obs <- do.call(rbind, lapply(seq_along(params), function(t) {
    at <- which(params[[t]]$item %in% items)
    if (length(at) == 0) return(NULL)
    data.frame(form = t, item = match(params[[t]]$item[at], items), at = at)
  }))
  lonely <- setdiff(seq_along(params), obs$form)
  if (length(lonely) > 0) {
    stop_arg(sprintf("%s %s %s no item with any other form; every form needs items that another has.",
                     if (length(lonely) > 1) "Forms" else "Form", quote_items(names[lonely]),
                     if (length(lonely) > 1) "share" else "shares"), call = call)
  }
  # Forms joined through shared items, grown from the base.
  joined <- base
  repeat {
    reach <- unique(obs$form[obs$item %in% obs$item[obs$form %in% joined]])
    if (all(reach %in% joined)) break
    joined <- union(joined, reach)
  }
  apart <- setdiff(seq_along(params), joined)
  if (length(apart) > 0) {
    stop_arg(sprintf(paste0("%s %s %s not joined to the base %s through shared items: the forms ",
                            "make groups that share no item, which no link can put on one scale."),
                     if (length(apart) > 1) "Forms" else "Form", quote_items(names[apart]),
                     if (length(apart) > 1) "are" else "is",
                     quote_items(names[base])), call = call)
  }
  few <- which(tabulate(obs$form, length(params)) < 2)
  if (length(few) > 0) {
    stop_arg(sprintf("Linking needs at least two shared items in every form; %s %s %s one.",
                     if (length(few) > 1) "forms" else "form", quote_items(names[few]),
                     if (length(few) > 1) "have" else "has"), call = call)
  }
  obs <- obs[order(obs$form, obs$item), ]
  rownames(obs) <- NULL
  n <- nrow(obs)
  list(obs = obs, items = items, base = base, k = length(params),
       is_slope = rep(c(TRUE, FALSE, FALSE), each = n))
}

# The shared items' slopes, then thresholds, then lower asymptotes (0 for
# an item without one), in the order of `design$obs`.
joint_estimates <- function(params, design) {
  o <- design$obs
  of <- function(p) {
    vapply(seq_len(nrow(o)), function(r) {
      v <- params[[o$form[r]]][[p]]
      if (is.null(v) || is.na(v[o$at[r]])) 0 else v[o$at[r]]
    }, 0)
  }
  c(of("a"), of("nu"), of("c"))
}

# The constants of every form and the shared items on the base's scale,
# from the estimates `gamma` (joint_estimates()).
joint_solve <- function(method, gamma, design) {
  o <- design$obs
  n <- nrow(o)
  a <- gamma[seq_len(n)]
  b <- gamma[n + seq_len(n)] / a
  k <- design$k
  m <- length(design$items)
  if (method == "mean/geometric") {
    fit <- two_way_effects(log(a), o, k, m, design$base)
    A <- exp(fit$form)
    a_star <- exp(fit$item)
  } else {
    # Slopes a_jt = A_t a_j* matched in their margins: the sums over a
    # form's items and over an item's forms. Alternating the two margins
    # (iterative proportional fitting) converges from any start.
    A <- rep(1, k)
    by_form <- rowsum(a, o$form, reorder = TRUE)[, 1]
    by_item <- rowsum(a, o$item, reorder = TRUE)[, 1]
    for (iter in seq_len(100000)) {
      a_star <- by_item / rowsum(A[o$form], o$item, reorder = TRUE)[, 1]
      new <- by_form / rowsum(a_star[o$item], o$form, reorder = TRUE)[, 1]
      new <- new / new[design$base]
      done <- max(abs(new - A) / new) < 1e-14
      A <- new
      if (done) break
    }
    a_star <- by_item / rowsum(A[o$form], o$item, reorder = TRUE)[, 1]
  }
  # Difficulties A_t b_jt + B_t = b_j* by least squares.
  fit <- two_way_effects(A[o$form] * b, o, k, m, design$base)
  list(A = unname(A), B = -unname(fit$form), a_star = unname(a_star), b_star = unname(fit$item))
}

# Least squares of y_jt = f_t + g_j over the shared items' rows `o`, with
# the base form's effect 0: the forms' effects `form` and the items' `item`.
two_way_effects <- function(y, o, k, m, base) {
  x <- matrix(0, length(y), k + m)
  x[cbind(seq_along(y), o$form)] <- 1
  x[cbind(seq_along(y), k + o$item)] <- 1
  coef <- qr.coef(qr(x[, -base, drop = FALSE]), y)
  form <- numeric(k)
  form[-base] <- coef[seq_len(k - 1)]
  list(form = form, item = coef[k - 1 + seq_len(m)])
}

# Whether every form has a covariance matrix, for standard errors.
has_joint_vcov <- function(params) all(vapply(params, function(p) !is.null(p$vcov), TRUE))

# The covariance of (A, B) of every form: the constants' derivatives `jac`
# in the shared items' estimates (joint_estimates()) with each form's
# covariance matrix, the forms independent. NA without derivatives (a form
# without a covariance matrix).
joint_covariance <- function(jac, design, params) {
  k <- design$k
  if (is.null(jac)) return(matrix(NA_real_, 2 * k, 2 * k))
  o <- design$obs
  n <- nrow(o)
  out <- matrix(0, 2 * k, 2 * k)
  for (t in seq_len(k)) {
    rows <- which(o$form == t)
    # The shared items' slopes and thresholds, and then their lower
    # asymptotes where the form has them (the moments do not move with c:
    # their derivatives there are 0).
    side <- linking_side(params[[t]], o$at[rows])
    idx <- shared_index(params[[t]], side)
    cols <- c(rows, n + rows, if (!is.null(side$par$c)) 2 * n + rows)
    j <- jac[, cols, drop = FALSE]
    out <- out + j %*% params[[t]]$vcov[idx, idx, drop = FALSE] %*% t(j)
  }
  out
}

# d(A, B) / d gamma at the solution, by the implicit function theorem: the
# solution zeroes estimating equations G(x, gamma) in x = (the forms' log
# A and B, the items' common parameters), so dx / d gamma = -(dG/dx)^-1
# dG/d gamma, both from central differences of G, which is smooth and
# cheap where the solution itself is iterative.
joint_jacobian <- function(method, solved, gamma, design) {
  k <- design$k
  base <- design$base
  x <- c(log(solved$A[-base]), solved$B[-base], solved$a_star, solved$b_star)
  eq <- function(x, g) joint_equations(method, x, g, design)
  g_x <- joint_numeric_jacobian(function(v) eq(v, gamma), x)
  g_gamma <- joint_numeric_jacobian(function(v) eq(x, v), gamma)
  joint_constants_jacobian(-solve(g_x, g_gamma), solved$A, k, base)
}

# d(A, B) / d gamma from dx / d gamma, x = (log A, B of the forms but the
# base): back from log A to A; the base's rows stay 0.
joint_constants_jacobian <- function(dx, A, k, base) {
  out <- matrix(0, 2 * k, ncol(dx))
  out[setdiff(seq_len(k), base), ] <- A[-base] * dx[seq_len(k - 1), , drop = FALSE]
  out[k + setdiff(seq_len(k), base), ] <- dx[k - 1 + seq_len(k - 1), , drop = FALSE]
  out
}

# The equations the joint link's solution zeroes, at x = (log A and B of
# the forms but the base, a_j*, b_j*): for slopes and for difficulties,
# residuals summed over each form but the base and over each item.
joint_equations <- function(method, x, gamma, design) {
  o <- design$obs
  n <- nrow(o)
  k <- design$k
  m <- length(design$items)
  base <- design$base
  log_A <- numeric(k)
  log_A[-base] <- x[seq_len(k - 1)]
  B <- numeric(k)
  B[-base] <- x[k - 1 + seq_len(k - 1)]
  a_star <- x[2 * (k - 1) + seq_len(m)]
  b_star <- x[2 * (k - 1) + m + seq_len(m)]
  a <- gamma[seq_len(n)]
  b <- gamma[n + seq_len(n)] / a
  A <- exp(log_A)
  r_a <- if (method == "mean/geometric") log(a) - log_A[o$form] - log(a_star[o$item]) else
    a - A[o$form] * a_star[o$item]
  r_b <- A[o$form] * b + B[o$form] - b_star[o$item]
  margins <- function(r) {
    c(rowsum(r, o$form, reorder = TRUE)[-base, 1], rowsum(r, o$item, reorder = TRUE)[, 1])
  }
  ma <- margins(r_a)
  mb <- margins(r_b)
  c(ma[seq_len(k - 1)], mb[seq_len(k - 1)], ma[k - 1 + seq_len(m)], mb[k - 1 + seq_len(m)])
}

# ---------------------------------------------------------------------------
# The joint curve criteria (Battauz, 2017): every form's shared items
# against synthetic items of the same names, on the form's own scale. A
# shared item j has on the base's scale the synthetic slope a*_j and
# difficulty b*_j, the means over the forms t that have it of its slopes
# a_jt / A_t and difficulties A_t b_jt + B_t there; on form t's scale the
# synthetic item has slope A_t a*_j and difficulty (b*_j - B_t) / A_t, and
# the form's own lower asymptote (which no scale changes). Haebara's
# criterion sums the squared differences of the two curves over items,
# points and forms, Stocking-Lord's those of their sums over each form's
# shared items; each form's points and weights its own.

# The constants (A, B) of the forms, and a*, b*, at x = (log A, B of the
# forms but the base) and the estimates gamma.
joint_curve_constants <- function(x, gamma, design) {
  o <- design$obs
  n <- nrow(o)
  k <- design$k
  base <- design$base
  A <- rep(1, k)
  A[-base] <- exp(x[seq_len(k - 1)])
  B <- numeric(k)
  B[-base] <- x[k - 1 + seq_len(k - 1)]
  a <- gamma[seq_len(n)]
  b <- gamma[n + seq_len(n)] / a
  u <- a / A[o$form]
  v <- A[o$form] * b + B[o$form]
  count <- tabulate(o$item, length(design$items))
  a_star <- rowsum(u, o$item, reorder = TRUE)[, 1] / count
  b_star <- rowsum(v, o$item, reorder = TRUE)[, 1] / count
  list(A = A, B = B, a = a, b = b, u = u, v = v, a_star = unname(a_star), b_star = unname(b_star),
       count = count)
}

# The shared items of form t (their rows `rows` of `design$obs`) with
# slopes `a` and difficulties `b`, and their own lower asymptotes and
# families: a side of a link, whose curves its families give.
joint_curve_side <- function(a, b, gamma, rows, n, params, at) {
  side <- list(a = a, nu = a * b)
  side$families <- params$families[at]
  if ("c" %in% family_union_parameters(side$families)) side$c <- gamma[2 * n + rows]
  side
}

# The criterion, and with `gradient` its gradient in x, by the chain rule
# through a* and b* (d alpha and d beta, the synthetic slope and
# difficulty on each form's scale, in x).
joint_curve_loss <- function(method, x, gamma, design, params, grids, gradient = FALSE) {
  o <- design$obs
  n <- nrow(o)
  k <- design$k
  base <- design$base
  cc <- joint_curve_constants(x, gamma, design)
  alpha <- cc$A[o$form] * cc$a_star[o$item]
  beta <- (cc$b_star[o$item] - cc$B[o$form]) / cc$A[o$form]
  if (gradient) {
    # d a*_j / d log A_s = -u_js / n_j, d b*_j / d log A_s = A_s b_js / n_j
    # and d b*_j / d B_s = 1 / n_j, for the item's row js in form s.
    free <- setdiff(seq_len(k), base)
    m <- length(free)
    d_astar <- matrix(0, length(design$items), 2 * m)
    d_bstar <- matrix(0, length(design$items), 2 * m)
    own <- match(o$form, free)
    for (r in which(!is.na(own))) {
      j <- o$item[r]
      d_astar[j, own[r]] <- -cc$u[r] / cc$count[j]
      d_bstar[j, own[r]] <- cc$A[o$form[r]] * cc$b[r] / cc$count[j]
      d_bstar[j, m + own[r]] <- 1 / cc$count[j]
    }
    at_own <- matrix(0, n, 2 * m)
    at_own[cbind(which(!is.na(own)), own[!is.na(own)])] <- 1
    at_own_b <- matrix(0, n, 2 * m)
    at_own_b[cbind(which(!is.na(own)), m + own[!is.na(own)])] <- 1
    A_r <- cc$A[o$form]
    d_alpha <- alpha * at_own + A_r * d_astar[o$item, , drop = FALSE]
    d_beta <- d_bstar[o$item, , drop = FALSE] / A_r - beta * at_own - at_own_b / A_r
    grad <- numeric(2 * m)
  }
  value <- 0
  for (t in seq_len(k)) {
    rows <- which(o$form == t)
    at <- o$at[rows]
    th <- grids[[t]]$theta
    w <- grids[[t]]$weights
    mine <- joint_curve_side(cc$a[rows], cc$b[rows], gamma, rows, n, params[[t]], at)
    synth <- joint_curve_side(alpha[rows], beta[rows], gamma, rows, n, params[[t]], at)
    p_s <- side_prob(th, synth)
    d <- side_prob(th, mine) - p_s
    if (method == "Haebara") {
      value <- value + sum(w * d^2)
      resid <- d
    } else {
      total <- rowSums(d)
      value <- value + sum(w * total^2)
      resid <- matrix(total, length(th), length(rows))
    }
    if (gradient) {
      # The synthetic curve P(alpha (theta - beta)): its derivatives in
      # alpha and beta from its slope in theta, P'.
      slope <- side_prob_slope(th, synth)
      ds_alpha <- slope * outer(th, beta[rows], "-") / rep(alpha[rows], each = length(th))
      ds_beta <- -slope
      g_alpha <- colSums(w * resid * ds_alpha)
      g_beta <- colSums(w * resid * ds_beta)
      grad <- grad - 2 * (colSums(g_alpha * d_alpha[rows, , drop = FALSE]) +
                            colSums(g_beta * d_beta[rows, , drop = FALSE]))
    }
  }
  if (gradient) return(grad)
  value
}

# The constants that minimise the joint curve criterion, from the joint
# mean/geometric link (or mean/mean, or the identity where the shared
# items' slopes do not allow those), searched with the criterion's
# gradient and finished by Newton steps on it.
joint_curve_solve <- function(method, gamma, design, params, grids) {
  k <- design$k
  base <- design$base
  n <- nrow(design$obs)
  slopes <- gamma[seq_len(n)]
  start <- if (all(slopes > 0)) joint_solve("mean/geometric", gamma, design) else if (
    all(tapply(slopes, design$obs$form, sum) > 0)) joint_solve("mean/mean", gamma, design)
  x0 <- if (is.null(start)) numeric(2 * (k - 1)) else c(log(start$A[-base]), start$B[-base])
  loss <- function(x) joint_curve_loss(method, x, gamma, design, params, grids)
  grad <- function(x) joint_curve_loss(method, x, gamma, design, params, grids, gradient = TRUE)
  opt <- stats::optim(x0, loss, grad, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  x <- opt$par
  for (iter in 1:5) {
    g <- grad(x)
    h <- joint_numeric_jacobian(grad, x)
    step <- tryCatch(solve((h + t(h)) / 2, g), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) break
    if (loss(x - step) > loss(x)) break
    x <- x - step
    if (max(abs(step)) < 1e-12) break
  }
  g <- grad(x)
  value <- loss(x)
  cc <- joint_curve_constants(x, gamma, design)
  list(A = cc$A, B = cc$B, a_star = cc$a_star, b_star = cc$b_star, x = x, criterion = value,
       converged = opt$convergence == 0 && all(is.finite(g)) &&
         max(abs(g)) <= 1e-4 * max(value, 1e-8)^0.5)
}

# Central differences of a vector function f at x: a column per element.
joint_numeric_jacobian <- function(f, x) {
  vapply(seq_along(x), function(i) {
    h <- 1e-6 * max(1, abs(x[i]))
    (f(replace(x, i, x[i] + h)) - f(replace(x, i, x[i] - h))) / (2 * h)
  }, numeric(length(f(x))))
}

# d(A, B) / d gamma at the curve criterion's minimum: the minimum moves
# with the estimates as the implicit function theorem says, dx / d gamma =
# -H^-1 d(gradient) / d gamma, both from central differences of the
# criterion's analytic gradient.
joint_curve_jacobian <- function(method, solved, gamma, design, params, grids) {
  k <- design$k
  base <- design$base
  grad_at <- function(x, g) joint_curve_loss(method, x, g, design, params, grids, gradient = TRUE)
  h <- joint_numeric_jacobian(function(x) grad_at(x, gamma), solved$x)
  cross <- joint_numeric_jacobian(function(g) grad_at(solved$x, g), gamma)
  joint_constants_jacobian(-solve((h + t(h)) / 2, cross), solved$A, k, base)
}
