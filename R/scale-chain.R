#' Link several forms to a base along a chain
#'
#' Forms (or cycles) calibrated one by one, each sharing items with its
#' neighbours in the chain, are put on the scale of one of them, the base:
#' each form is linked to its neighbour towards the base with
#' [link_fits()], and the links are composed along the way. A form two
#' steps from the base, linked by \eqn{(A_1, B_1)} to its neighbour and that
#' one by \eqn{(A_2, B_2)} to the base, has
#' \deqn{\theta_{base} = A_2 (A_1 \theta + B_1) + B_2,}{theta_base = A2 (A1 theta + B1) + B2,}
#' so \eqn{A = A_2 A_1} and \eqn{B = A_2 B_1 + B_2}, as equateIRT's
#' `chainec()` composes them.
#'
#' Standard errors carry the error of every link on the way: the composed
#' constants' derivatives in every form's item estimates (each link's, from
#' [link_fits()], by the chain rule) with the forms' covariance matrices,
#' the forms independent samples. Two links that share a form are
#' correlated through it, which the derivatives in that form's estimates
#' take in.
#'
#' Forms with 3PL items (or 2PL and 3PL items mixed) link as
#' [link_fits()] links them: the curves of Haebara and Stocking-Lord have
#' each item's lower asymptote \eqn{c}, which the change of scale leaves
#' as it is, and the constants' standard errors carry its error; the moment
#' methods use the slopes and difficulties alone, so \eqn{c}'s derivatives
#' are 0 there.
#'
#' @param forms A list of fits from [fit_2pl()] or [fit_irt()] or tables of
#'   items (as [link_fits()] takes them, with a column `c` for 3PL items;
#'   with attribute `"vcov"` for standard errors), in the order of the
#'   chain: each shares items with the next. Named by form; unnamed forms
#'   are named `form1`, `form2`, ...
#' @param base The form whose scale the others are put on: its position or
#'   name in `forms`; by default the first.
#' @inheritParams link_fits
#' @param theta,weights Ability points and weights of the curve criteria
#'   for every link (see [link_fits()]); by default each link's own, those
#'   of the form linked to.
#' @return An object of class `"quovela_link_chain"`: a list with `table`
#'   (a row per form: `form`, `A`, `B`, `se_A`, `se_B`, `steps`, the number
#'   of links between it and the base), `to_base` (per form, its composed
#'   link to the base, a `"quovela_link"` that [rescale_fit()] applies),
#'   `links` (the links of neighbours, named `"from->to"`), `base` and
#'   `method`.
#' @references
#' Battauz, M. (2013). IRT test equating in complex linkage plans.
#' *Psychometrika*, 78, 464-480.
#' @examples
#' a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9, 1.1, 1.3)
#' nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3, 0.1, -0.4)
#' # Three cycles, each 0.3 abler than the one before.
#' fits <- lapply(0:2, function(k) {
#'   fit_2pl(simulate_2pl(1500, a, nu, mean = 0.3 * k, seed = k + 1), verbose = FALSE)
#' })
#' chain <- link_chain(setNames(fits, c("2015", "2018", "2022")), method = "mean/sigma")
#' chain
#' @export
link_chain <- function(forms, method = c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean"), base = 1,
                       theta = NULL, weights = NULL, symmetric = FALSE) {
  call <- user_call("link_chain")
  if (!is.list(forms) || inherits(forms, c("quovela_2pl", "data.frame")) || length(forms) < 2) {
    stop_arg("`forms` must be a list of at least two fits or tables of items; got ",
             describe_object(forms), ".", call = call)
  }
  names(forms) <- chain_form_names(forms)
  base <- chain_base(base, names(forms), call)
  links <- list()
  k <- length(forms)
  # Every form's link to its neighbour towards the base.
  towards <- ifelse(seq_len(k) < base, seq_len(k) + 1L, seq_len(k) - 1L)
  for (i in setdiff(seq_len(k), base)) {
    label <- paste0(names(forms)[i], "->", names(forms)[towards[i]])
    links[[label]] <- withCallingHandlers(
      link_fits(forms[[i]], forms[[towards[i]]], method = method, theta = theta, weights = weights,
                symmetric = symmetric),
      quovela_error = function(e) {
        # The link's own class goes with it: a form refused for its items'
        # family is refused so here too.
        stop_arg(sprintf("The link %s of the chain failed: %s", label, conditionMessage(e)), call = call,
                 class = setdiff(class(e), c("quovela_error", "error", "condition")))
      })
  }
  method <- links[[1]]$method
  params <- lapply(seq_len(k), function(i) linking_parameters(forms[[i]], names(forms)[i], call))
  to_base <- lapply(seq_len(k), function(i) {
    path <- integer()
    at <- i
    while (at != base) {
      path <- c(path, at)
      at <- towards[at]
    }
    on_path <- if (length(path)) links[paste0(names(forms)[path], "->", names(forms)[towards[path]])] else list()
    composed_link(on_path, path, towards[path], params, method)
  })
  names(to_base) <- names(forms)
  table <- data.frame(form = names(forms), A = vapply(to_base, `[[`, 0, "A"),
                      B = vapply(to_base, `[[`, 0, "B"),
                      se_A = vapply(to_base, function(l) l$se[["A"]], 0),
                      se_B = vapply(to_base, function(l) l$se[["B"]], 0),
                      steps = abs(seq_len(k) - base), stringsAsFactors = FALSE)
  rownames(table) <- NULL
  structure(list(table = rounded_table(table), to_base = to_base, links = links,
                 base = names(forms)[base], method = method),
            class = "quovela_link_chain")
}

#' @export
print.quovela_link_chain <- function(x, digits = 4, ...) {
  cat(sprintf("Chain of %d links by %s to the scale of form %s: theta_base = A theta + B\n",
              length(x$links), x$method, x$base))
  print(x$table, digits = digits, ...)
  invisible(x)
}

#' @export
as.data.frame.quovela_link_chain <- function(x, ...) as.data.frame(unclass(x$table))

# The forms' names: their own, or form1, form2, ... where they have none.
chain_form_names <- function(forms) {
  given <- names(forms) %||% rep("", length(forms))
  out <- ifelse(is.na(given) | given == "", paste0("form", seq_along(forms)), given)
  make.unique(out)
}

# The base's position among the forms `names`.
chain_base <- function(base, names, call = NULL) {
  at <- if (is.character(base) && length(base) == 1) match(base, names) else if (
    is.numeric(base) && length(base) == 1 && !is.na(base) && base == round(base)) as.integer(base) else NA
  if (is.na(at) || at < 1 || at > length(names)) {
    stop_arg(sprintf("`base` must be the position (1 to %d) or name of one of the forms (%s); got %s.",
                     length(names), quote_items(names), describe(base)), call = call)
  }
  at
}

# The links `links` of the forms `from` to `to` (positions) composed into
# one, from the first form to the base, with its covariance from every
# form's covariance matrix (`params`, linking_parameters() of each form).
# The form on the base gets the identity.
composed_link <- function(links, from, to, params, method) {
  sizes <- vapply(params, function(p) if (is.null(p$vcov)) 0L else nrow(p$vcov), 0L)
  offset <- c(0L, cumsum(sizes))
  carried <- length(links) == 0 || all(vapply(links, function(l) !is.null(l$through), TRUE))
  A <- 1
  B <- 0
  jac <- matrix(0, 2, sum(sizes))
  for (r in seq_along(links)) {
    l <- links[[r]]
    if (carried) {
      # d(A_l, B_l) in the estimates of the two forms it joins.
      g <- matrix(0, 2, sum(sizes))
      n <- length(l$through$from_index)
      g[, offset[from[r]] + l$through$from_index] <- l$through$jacobian[, seq_len(n)]
      g[, offset[to[r]] + l$through$to_index] <- l$through$jacobian[, n + seq_len(n)]
      # A' = A_l A, B' = A_l B + B_l.
      jac <- rbind(l$A * jac[1, ] + A * g[1, ], l$A * jac[2, ] + B * g[1, ] + g[2, ])
    }
    B <- l$A * B + l$B
    A <- l$A * A
  }
  vc <- matrix(if (carried) 0 else NA_real_, 2, 2, dimnames = list(c("A", "B"), c("A", "B")))
  if (carried && length(links) > 0) {
    for (f in seq_along(params)) {
      cols <- offset[f] + seq_len(sizes[f])
      used <- which(colSums(jac[, cols, drop = FALSE] != 0) > 0)
      if (length(used) == 0) next
      j <- jac[, cols[used], drop = FALSE]
      vc <- vc + j %*% params[[f]]$vcov[used, used, drop = FALSE] %*% t(j)
    }
  }
  items <- unique(unlist(lapply(links, `[[`, "items")))
  structure(list(A = A, B = B, se = sqrt(diag(vc)), vcov = vc, method = method, items = items,
                 criterion = NA_real_, through = NULL, shared = NULL),
            class = "quovela_link")
}
