#' Confidence intervals, deviance and tables of a fit
#'
#' `confint()` gives Wald intervals from the observed information
#' ([vcov.quovela_2pl()]) for every parameter of the fit (fixed ones are
#' `NA`). `deviance()` is minus twice the marginal log-likelihood.
#' `as.data.frame()` gives one row per item with the estimates and their
#' standard errors in any form of [coef.quovela_2pl()]; the results of
#' [model_fit()], [link_fits()] and [plausible_values()] have
#' `as.data.frame()` methods too, and those of [item_fit()], [dif_test()],
#' [person_fit()] and [equate_scores()] are data frames already.
#'
#' These are the tidy forms that the broom package's `tidy()` and
#' `glance()` give for other models: `as.data.frame(fit)` a row per item
#' with estimates and SEs (as `tidy()`), `as.data.frame(model_fit(fit))`
#' one row of the fit statistics (as `glance()`), with `logLik()`, `AIC()`,
#' `BIC()` and `nobs()` beside it.
#'
#' @param object,x A fit from [fit_2pl()] (or a result, for `as.data.frame()`).
#' @param parm Parameters: names as in `rownames(vcov(object))` (`"item1:a"`)
#'   or positions; all by default.
#' @param level The confidence level.
#' @param form For `as.data.frame()` of a fit and for `confint()`:
#'   `"slope_threshold"`, `"intercept"` or `"irt"` (for `confint()`, the
#'   difficulty b = nu / a with its delta-method SE).
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return `confint()`: a matrix with one row per parameter and the lower
#'   and upper limits; `deviance()`: a number; `as.data.frame()`: a data
#'   frame.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' confint(fit, c("item1:a", "item1:nu"))
#' deviance(fit)
#' as.data.frame(fit, form = "irt")
#' as.data.frame(model_fit(fit))
#' @name quovela_2pl-tables
NULL

#' @rdname quovela_2pl-tables
#' @export
confint.quovela_2pl <- function(object, parm, level = 0.95, form = "slope_threshold", ...) {
  check_not_categories(object, "confint()", user_call("confint"))
  call <- user_call("confint")
  check_dots_unused(list(...), "`parm`, `level` and `form`", call = call)
  check_probability(level, "level", call)
  form <- check_form(form, call)
  if (form != "slope_threshold") return(item_form_intervals(object, form, level, parm, call))
  vc <- vcov(object)
  est <- pack_par(object$model$layout, object$par)
  names(est) <- rownames(vc)
  keep <- seq_along(est)
  if (!missing(parm)) {
    keep <- if (is.character(parm)) match(parm, names(est)) else parm
    if (anyNA(keep) || !is.numeric(keep) || any(keep < 1 | keep > length(est))) {
      stop_arg(sprintf("`parm` must name parameters of the fit (such as '%s') or give positions 1 to %d; got %s.",
                       names(est)[1], length(est), describe(parm)), call = call)
    }
  }
  se <- sqrt(diag(vc))[keep]
  # A fixed parameter has no standard error.
  se[object$model$free$index[keep] == 0] <- NA_real_
  z <- stats::qnorm(1 - (1 - level) / 2)
  out <- cbind(est[keep] - z * se, est[keep] + z * se)
  pct <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(out) <- list(names(est)[keep], pct)
  out
}

#' @rdname quovela_2pl-tables
#' @export
deviance.quovela_2pl <- function(object, ...) {
  check_dots_unused(list(...), "no further arguments", call = user_call("deviance"))
  -2 * object$loglik
}

#' @rdname quovela_2pl-tables
#' @export
as.data.frame.quovela_2pl <- function(x, row.names = NULL, optional = FALSE, form = "slope_threshold",
                                      ...) {
  check_not_categories(x, "as.data.frame()", user_call("as.data.frame"))
  form <- check_form(form, user_call("as.data.frame"))
  est <- item_estimates(x)
  out <- switch(form,
    slope_threshold = est[c("a", "se_a", "nu", "se_nu")],
    intercept = data.frame(a1 = est$a, se_a1 = est$se_a, d = -est$nu, se_d = est$se_nu),
    irt = est[c("a", "se_a", "b", "se_b")]
  )
  # The lower asymptote of 3PL items: mirt's g in its form, c in the others.
  if (!is.null(est$c)) {
    guess <- est[c("c", "se_c")]
    if (form == "intercept") names(guess) <- c("g", "se_g")
    out <- cbind(out, guess)
  }
  data.frame(item = rownames(est), out, row.names = NULL)
}

#' @rdname quovela_2pl-tables
#' @export
as.data.frame.quovela_model_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(M2 = x$M2, df = x$df, p_value = x$p_value, RMSEA = x$RMSEA,
             RMSEA_lower = x$RMSEA_90[1], RMSEA_upper = x$RMSEA_90[2], SRMSR = x$SRMSR,
             N = x$N, n_margins = x$n_margins, n_free = x$n_free)
}

#' @rdname quovela_2pl-tables
#' @export
as.data.frame.quovela_link <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(method = x$method, constant = c("A", "B"), estimate = c(x$A, x$B),
             se = unname(x$se[1:2]), n_items = length(x$items))
}

#' @rdname quovela_2pl-tables
#' @export
as.data.frame.quovela_pv <- function(x, row.names = NULL, optional = FALSE, ...) {
  sets <- matrix(unclass(x), nrow(x), dimnames = list(NULL, colnames(x)))
  ids <- attr(x, "ids") %||% rownames(x) %||% seq_len(nrow(x))
  person_table(as.data.frame(sets), ids)
}

#' Expected frequencies and residual degrees of freedom
#'
#' `fitted()` gives, for every row of the fitted data, the expected
#' frequency of its response pattern under the model: the number of persons
#' times the pattern's marginal probability (of the answers given, for a row
#' with missing answers; with groups, under the row's group), as in a table
#' of response patterns. `df.residual()` gives the degrees of freedom of the
#' full table of patterns, \eqn{G (2^J - 1)} less the free parameters, for
#' complete data of at most 20 items per group, and `NA` otherwise, where
#' the table of patterns is not the reference of a test. Both hold for
#' fits of any item families ([fit_irt()]): a pattern's probability is that
#' of each item's own curve, and the free parameters count every estimated
#' lower asymptote.
#'
#' @param object A fit from [fit_2pl()] or [fit_irt()].
#' @param workers Workers for the pass over persons of `fitted()`, as in
#'   [predict.quovela_2pl()].
#' @param ... Not used.
#' @return `fitted()`: a numeric vector, one value per row of the data (`NA`
#'   for rows that answered nothing), named by the persons' ids (as in
#'   [predict()]); `df.residual()`: a whole number or `NA`.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' cbind(lsat6, expected = round(fitted(fit), 1))[1:6, ]
#' df.residual(fit)
#' @name quovela_2pl-fitted
NULL

#' @rdname quovela_2pl-fitted
#' @export
fitted.quovela_2pl <- function(object, workers = NULL, ...) {
  check_not_categories(object, "fitted()", user_call("fitted"))
  call <- user_call("fitted")
  check_dots_unused(list(...), "`workers`", call = call)
  workers <- check_workers(workers, call)
  model <- object$model
  backend <- fit_backend(object, workers)
  on.exit(stop_backend(backend), add = TRUE)
  # The rows' groups' sizes, on the caller's scale of the frequencies.
  n_group <- object$groups$n %||% object$n_persons
  # The items' families go with their parameters: without them the pass
  # would take every item for a 2PL item and a 3PL item's c for nothing.
  par <- with_families(object$par, model$constraints$families)
  visit <- posterior_visitor(par, model$quad, fitted_visitor(n_group), fit_prior(object),
                             backend$data_info$group_items)
  tab <- person_pass(backend, visit, model$data)
  stats::setNames(tab$fitted, id_text(tab$id))
}

# A block's expected frequencies of its rows' patterns: their marginal
# probabilities times their groups' sizes `n_group`.
fitted_visitor <- function(n_group) {
  force(n_group)
  function(block, bp) list(fitted = exp(bp$loglik) * n_group[block$group])
}

#' @rdname quovela_2pl-fitted
#' @export
df.residual.quovela_2pl <- function(object, ...) {
  check_not_categories(object, "df.residual()", user_call("df.residual"))
  check_dots_unused(list(...), "no further arguments", call = user_call("df.residual"))
  model <- object$model
  n_items <- lengths(model$data$group_items)
  if (model$data$has_missing || any(n_items > 20)) return(NA_integer_)
  as.integer(sum(2^n_items - 1) - n_free(object))
}

# Wald intervals of the items' parameters in the form `form`: the IRT
# form's difficulty b = nu / a with its delta-method SE, or the intercept
# form's d = -nu; rows "item:a" and "item:b" (or "item:a1", "item:d").
item_form_intervals <- function(object, form, level, parm, call = NULL) {
  est <- as.data.frame(object, form = form)
  names_of <- names(est)[c(2, 4)]
  values <- c(rbind(est[[names_of[1]]], est[[names_of[2]]]))
  se <- c(rbind(est[[paste0("se_", names_of[1])]], est[[paste0("se_", names_of[2])]]))
  labels <- c(rbind(paste0(est$item, ":", names_of[1]), paste0(est$item, ":", names_of[2])))
  keep <- if (missing(parm)) seq_along(values) else if (is.character(parm)) match(parm, labels) else parm
  if (anyNA(keep) || any(keep < 1 | keep > length(values))) {
    stop_arg(sprintf("`parm` must name parameters of the %s form (such as '%s') or give positions 1 to %d; got %s.",
                     form, labels[2], length(values), describe(parm)), call = call)
  }
  z <- stats::qnorm(1 - (1 - level) / 2)
  out <- cbind(values[keep] - z * se[keep], values[keep] + z * se[keep])
  pct <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(out) <- list(labels[keep], pct)
  out
}
