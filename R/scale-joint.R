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
#' Standard errors come from the delta method over every form's estimates:
#' the constants solve estimating equations in the shared items'
#' estimates, whose derivatives (implicit function theorem) with the
#' forms' covariance matrices, the forms independent samples, give the
#' covariance of all the constants.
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
#' @param method `"mean/mean"` (the default) or `"mean/geometric"`.
#' @param base The form whose scale the others are put on: its position or
#'   name in `forms`; by default the first.
#' @return An object of class `"quovela_link_joint"` (inheriting from
#'   `"quovela_link_chain"`): a list with `table` (a row per form: `form`,
#'   `A`, `B`, `se_A`, `se_B`, `shared`, the number of its items that other
#'   forms have), `to_base` (per form, its link to the base, a
#'   `"quovela_link"` that [rescale_fit()] applies), `vcov` (the covariance
#'   of all the constants), `items` (the shared items on the base's scale:
#'   `item`, `a`, `b`, `forms`), `base` and `method`.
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
link_joint <- function(forms, method = c("mean/mean", "mean/geometric"), base = 1) {
  call <- user_call("link_joint")
  if (!is.list(forms) || inherits(forms, c("quovela_2pl", "data.frame")) || length(forms) < 2) {
    stop_arg("`forms` must be a list of at least two fits or tables of items; got ",
             describe_object(forms), ".", call = call)
  }
  methods <- c("mean/mean", "mean/geometric")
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
  solved <- joint_solve(method, gamma, design)
  k <- length(forms)
  vc <- joint_covariance(method, solved, gamma, design, params)
  labels <- c(paste0("A:", names(forms)), paste0("B:", names(forms)))
  dimnames(vc) <- list(labels, labels)
  se <- sqrt(pmax(diag(vc), 0))
  to_base <- lapply(seq_len(k), function(t) {
    v <- vc[c(t, k + t), c(t, k + t)]
    dimnames(v) <- list(c("A", "B"), c("A", "B"))
    structure(list(A = solved$A[t], B = solved$B[t], se = c(A = se[[t]], B = se[[k + t]]), vcov = v,
                   method = method, items = design$items[unique(design$obs$item[design$obs$form == t])],
                   criterion = NA_real_, through = NULL, shared = NULL),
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
       is_slope = rep(c(TRUE, FALSE), each = n))
}

# The shared items' slopes and then thresholds, in the order of `design$obs`.
joint_estimates <- function(params, design) {
  o <- design$obs
  a <- vapply(seq_len(nrow(o)), function(r) params[[o$form[r]]]$a[o$at[r]], 0)
  nu <- vapply(seq_len(nrow(o)), function(r) params[[o$form[r]]]$nu[o$at[r]], 0)
  c(a, nu)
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

# The covariance of (A, B) of every form: the constants' derivatives in
# the shared items' estimates with each form's covariance matrix, the forms
# independent. NA when a form has none.
joint_covariance <- function(method, solved, gamma, design, params) {
  k <- design$k
  if (any(vapply(params, function(p) is.null(p$vcov), TRUE))) {
    return(matrix(NA_real_, 2 * k, 2 * k))
  }
  jac <- joint_jacobian(method, solved, gamma, design)
  o <- design$obs
  n <- nrow(o)
  out <- matrix(0, 2 * k, 2 * k)
  for (t in seq_len(k)) {
    rows <- which(o$form == t)
    cols <- c(rows, n + rows)
    # The shared items' slopes and thresholds, and then their lower
    # asymptotes where the form has them: the constants do not move with
    # c, so its columns stay 0 and the form's covariance enters through the
    # block of the slopes and thresholds alone.
    idx <- shared_index(params[[t]], linking_side(params[[t]], o$at[rows]))
    j <- matrix(0, 2 * k, length(idx))
    j[, seq_along(cols)] <- jac[, cols, drop = FALSE]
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
  diff_of <- function(f, v) {
    vapply(seq_along(v), function(i) {
      h <- 1e-6 * max(1, abs(v[i]))
      (f(replace(v, i, v[i] + h)) - f(replace(v, i, v[i] - h))) / (2 * h)
    }, numeric(length(x)))
  }
  g_x <- diff_of(function(v) eq(v, gamma), x)
  g_gamma <- diff_of(function(v) eq(x, v), gamma)
  dx <- -solve(g_x, g_gamma)
  # Back from log A to A; the base's rows stay 0.
  out <- matrix(0, 2 * k, length(gamma))
  out[setdiff(seq_len(k), base), ] <- solved$A[-base] * dx[seq_len(k - 1), , drop = FALSE]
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
