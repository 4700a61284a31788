#' Methods for fitted 2PL models
#'
#' `coef()` gives the item parameters, one row per item, columns `a` (slope)
#' and `nu` (threshold); with `form = "intercept"` mirt's slope-intercept
#' form `a1`, `d = -nu`, with `form = "irt"` the IRT form `a`, `b = nu / a`
#' (arguments it does not take, such as mirt's `IRTpars`, are refused); with
#' `status = TRUE` a data frame that also says of
#' each whether it is `"estimated"`, `"fixed"` or `"equal k"` (the k-th set
#' of slopes constrained equal). `vcov()` gives their covariance matrix,
#' parameters in the order of `as.vector(coef(object))` (all slopes, then
#' all thresholds, then the estimated latent means and variances), named
#' `"item:a"` and `"item:nu"`; fixed parameters have zero
#' rows and columns. `print()` shows the estimates, the log-likelihood,
#' whether EM converged and the fit's convergence and bound messages. `logLik()` gives the marginal log-likelihood with
#' `df` the number of free parameters and `nobs` the number of persons
#' (summed frequencies), so that [stats::AIC()] and [stats::BIC()] work.
#' With sampling weights (`weights` of [fit_2pl()]) the weights are scaled
#' to sum to the persons, as TAM and mirt scale them: the log-likelihood is
#' the weighted one in persons' units (the same for the weights times any
#' factor), `nobs()` counts persons, not the weights' sum, and BIC takes
#' the log of the persons. It is a pseudo-log-likelihood: its differences
#' are not chi-square under the design, so [anova()] refuses to test them.
#'
#' @param object,x A fit from [fit_2pl()].
#' @param form For `coef()`: `"slope_threshold"` (a, nu), `"intercept"`
#'   (a1, d = -nu) or `"irt"` (a, b = nu / a).
#' @param status For `coef()`: also say which parameters are estimated,
#'   fixed or constrained equal?
#' @param se For `coef()`: a matrix with each estimate's standard error
#'   beside it (`se_a`, `se_b`, ...; the difficulty's by the delta method)?
#' @param digits For `print()`: the decimals of the estimates.
#' @param ... Further fits (for `anova()`), otherwise not used.
#' @return See the description.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' @name quovela_2pl-methods
NULL

#' @rdname quovela_2pl-methods
#' @export
coef.quovela_2pl <- function(object, form = "slope_threshold", status = FALSE, se = FALSE, ...) {
  call <- user_call("coef")
  if (scored_in_categories(object)) {
    check_dots_unused(list(...), "`form`", call = call)
    if (!identical(status, FALSE) || !identical(se, FALSE)) check_not_categories(object, "`status` and `se` of coef()", call)
    return(category_coef(object, form, call))
  }
  check_dots_unused(list(...), "`form`, `status` and `se`",
                    "For the IRT form (a, b = nu / a) use `form = \"irt\"`; for mirt's (a1, d = -nu), `form = \"intercept\"`.",
                    call = call)
  form <- check_form(form, call)
  check_flag(status, "status", call = call)
  check_flag(se, "se", call = call)
  if (se) {
    # The estimates with their standard errors, b's by the delta method.
    out <- as.data.frame(object, form = form)
    rownames(out) <- out$item
    return(as.matrix(out[-1]))
  }
  cf <- item_parameters_in(object$coefficients, form)
  if (!status) return(cf)
  if (form != "slope_threshold") {
    stop_arg("`status = TRUE` describes the slope/threshold form; use `form = \"slope_threshold\"`.",
             call = call)
  }
  st <- parameter_status(object)
  out <- data.frame(a = cf[, "a"], a_status = st[, "a"], nu = cf[, "nu"], nu_status = st[, "nu"],
                    row.names = rownames(cf))
  if ("c" %in% colnames(cf)) {
    out$c <- cf[, "c"]
    out$c_status <- st[, "c"]
  }
  out
}

# Per item and item parameter: "estimated", "fixed", or "equal k" for the
# k-th set of slopes constrained equal.
parameter_status <- function(fit) {
  cons <- fit$model$constraints
  params <- names(cons$est)
  status <- vapply(params, function(p) ifelse(cons$est[[p]], "estimated", "fixed"),
                   character(length(cons$est$a)))
  status <- matrix(status, ncol = length(params),
                   dimnames = list(rownames(fit$coefficients), params))
  # A 2PL item has no lower asymptote to hold.
  fams <- cons$families
  if ("c" %in% params && !is.null(fams)) status[!family_has_parameter(fams, "c"), "c"] <- "none"
  in_set <- cons$slope_set > 0
  status[in_set, "a"] <- paste("equal", cons$slope_set[in_set])
  status
}

# Lines saying which parameters are fixed or constrained equal, and which
# of the reference group's moments are estimated; none for a plain fit.
constraint_lines <- function(fit) {
  status <- parameter_status(fit)
  items <- rownames(status)
  out <- character()
  words <- c(a = "slopes", nu = "thresholds", c = "lower asymptotes")
  for (p in colnames(status)) {
    fixed <- items[status[, p] == "fixed"]
    if (length(fixed) > 0) {
      out <- c(out, sprintf("Fixed %s: %s", words[[p]], paste(fixed, collapse = ", ")))
    }
  }
  for (k in sort(unique(fit$model$constraints$slope_set[fit$model$constraints$slope_set > 0]))) {
    out <- c(out, sprintf("Equal slopes: %s", paste(items[status[, "a"] == paste("equal", k)],
                                                    collapse = ", ")))
  }
  latent <- fit$model$latent
  free <- c(mean = is.na(latent$ref_mean), variance = is.na(latent$ref_var))
  if (any(free)) {
    out <- c(out, sprintf("Estimated for %s: %s",
                          if (latent$n_groups > 1) {
                            sprintf("the reference group '%s'", fit$model$groups$levels[1])
                          } else "the ability distribution",
                          paste(names(free)[free], collapse = ", ")))
  }
  out
}

#' @rdname quovela_2pl-methods
#' @export
vcov.quovela_2pl <- function(object, ...) {
  check_dots_unused(list(...), "no further arguments", call = user_call("vcov"))
  if (is.null(object$vcov)) {
    stop_arg("This fit has no covariance matrix; refit with `se = TRUE`.",
             call = user_call("vcov"))
  }
  object$vcov
}

#' @rdname quovela_2pl-methods
#' @export
logLik.quovela_2pl <- function(object, ...) {
  check_dots_unused(list(...), "no further arguments", call = user_call("logLik"))
  structure(object$loglik, df = n_free(object), nobs = object$n_persons,
            class = "logLik")
}

#' @rdname quovela_2pl-methods
#' @export
nobs.quovela_2pl <- function(object, ...) {
  check_dots_unused(list(...), "no further arguments", call = user_call("nobs"))
  object$n_persons
}

#' @rdname quovela_2pl-methods
#' @export
print.quovela_2pl <- function(x, digits = 4, ...) {
  if (scored_in_categories(x)) return(print_category_fit(x, digits))
  print_call(x$call)
  cat(sprintf("%s fitted by marginal maximum likelihood (EM): %s items, %s persons\n",
              model_name(x), format_count(length(fit_items(x))), format_count(x$n_persons)))
  tab <- cbind(x$coefficients, b = difficulty(x$coefficients))
  print(round(tab, digits))
  lines <- constraint_lines(x)
  if (length(lines) > 0) cat(paste0("\n", paste(lines, collapse = "\n"), "\n"))
  print_groups(x$groups, x$model$latent, se = FALSE)
  print_regression(x$regression)
  cat(sprintf("\nLog-likelihood %.3f (df = %d); %s after %d cycles.\n", x$loglik, n_free(x),
              convergence_word(x), x$cycles))
  if (!is.null(x$logpost)) cat(prior_note(x), "\n", sep = "")
  if (sampling_weighted(x)) cat(weights_note(x$n_persons), "\n", sep = "")
  print_fit_messages(x)
  invisible(x)
}

# What the numbers of a fit with sampling weights are in.
weights_note <- function(n_persons) {
  paste(strwrap(sprintf(paste0("Sampling weights scaled to sum to the %s persons: the log-likelihood ",
                               "is in persons' units, the standard errors from the sandwich estimator."),
                        format_count(n_persons)), width = 80), collapse = "\n")
}

# A data frame of results that prints its numbers to 4 decimals; it is a
# data frame in every other way.
rounded_table <- function(x) structure(x, class = c("quovela_table", "data.frame"))

#' @export
print.quovela_table <- function(x, digits = 4, ...) {
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(tab, "row.names") <- attr(x, "row.names")
  print(format_table(tab, digits), ...)
  note <- attr(x, "note")
  if (!is.null(note)) cat(strwrap(note), sep = "\n")
  invisible(x)
}

# A table of results as it prints: p-values as text ("< 0.0001" below
# that), counts with thousands marks, other numbers to `digits` decimals,
# and a `note` column only where a row has a note.
format_table <- function(tab, digits = 4) {
  for (k in names(tab)) {
    v <- tab[[k]]
    if (!is.numeric(v)) next
    tab[[k]] <- if (is_p_column(k)) {
      p_text(v, digits)
    } else if (k %in% c("n", "N", "n_persons") && all(v == round(v), na.rm = TRUE)) {
      format_count(v)
    } else if (is.double(v)) round(v, digits) else v
  }
  if (!is.null(tab$note) && all(is.na(tab$note))) tab$note <- NULL
  tab
}

# The columns of p-values of the package's tables.
is_p_column <- function(name) name %in% c("p", "p_value", "p_adjusted") || grepl("^p_", name)

# p-values as text: to `digits` decimals, and below 10^-digits as "< 0.0001".
p_text <- function(p, digits = 4) {
  floor <- 10^-digits
  out <- formatC(p, format = "f", digits = digits)
  out[!is.na(p) & p < floor] <- paste("<", formatC(floor, format = "f", digits = digits))
  out[is.na(p)] <- NA_character_
  out
}

# "Call: fit_2pl(...)" when the object keeps its call.
print_call <- function(call) {
  if (is.null(call)) return(invisible())
  cat("Call: ", paste(deparse(call, width.cutoff = 70), collapse = "\n  "), "\n\n", sep = "")
}

# The latent regression's table, if any.
print_regression <- function(tab, digits = 4) {
  if (is.null(tab)) return(invisible())
  cat("\nLatent regression of ability (coefficients in units of the residual SD):\n")
  out <- as.data.frame(unclass(tab))[, c("estimate", "se", "z", "p")]
  rownames(out) <- tab$term
  print(format_table(out, digits))
  note <- attr(tab, "origin")
  if (!is.null(note)) cat(strwrap(note, prefix = "  "), sep = "\n")
  invisible()
}

# The groups' table: sizes, means and variances of ability (with standard
# errors in the summary).
print_groups <- function(groups, latent, se = TRUE, digits = 4, round_by_se = FALSE) {
  if (is.null(groups)) return(invisible())
  held <- c(mean = !is.na(latent$ref_mean), variance = !is.na(latent$ref_var))
  reference <- if (all(held) && latent$ref_mean == 0 && latent$ref_var == 1) {
    if (latent$type == "histogram") {
      "its histogram held to mean 0 and variance 1; the moments of the histograms"
    } else "N(0, 1)"
  } else if (any(held)) {
    sprintf("its %s held", paste(names(held)[held], collapse = " and "))
  } else "its mean and variance estimated"
  cat(if (latent$n_groups > 1) {
    sprintf("\nGroups (the first is the reference, %s):\n", reference)
  } else "\nAbility distribution:\n")
  tab <- groups[, if (se) c("n", "mean", "se_mean", "var", "se_var") else c("n", "mean", "var")]
  rownames(tab) <- groups$group
  if (round_by_se) {
    tab <- rounded_by_se(tab, digits)
    tab$n <- format(groups$n)
    print(tab)
  } else print(round(tab, digits))
  invisible()
}

# A table of estimates `x` and their SEs `se_x` (other columns as they are)
# as text: each estimate to the decimal of its SE's second significant
# digit, at most `digits` decimals, the SE likewise; without an SE (fixed,
# held on a bound) the estimate to `digits` decimals.
rounded_by_se <- function(tab, digits = 4) {
  out <- as.data.frame(lapply(tab, function(v) if (is.numeric(v)) format(round(v, digits)) else v),
                       row.names = rownames(tab), stringsAsFactors = FALSE)
  for (name in names(tab)) {
    se_name <- paste0("se_", name)
    if (!se_name %in% names(tab)) next
    se <- tab[[se_name]]
    # One number of decimals per column, that of its smallest SE: a column
    # whose rows have different decimals does not read as a column.
    ok <- is.finite(se) & se > 0
    d <- if (any(ok)) as.integer(min(digits, max(0, 1 - floor(log10(min(se[ok])))))) else digits
    est <- sprintf("%.*f", d, tab[[name]])
    est[is.na(tab[[name]])] <- "NA"
    se_text <- sprintf("%.*f", d, se)
    se_text[!is.finite(se)] <- "NA"
    out[[name]] <- est
    out[[se_name]] <- se_text
  }
  out
}

convergence_word <- function(x) if (x$converged) "converged" else "NOT converged"

# The model a fit is, by its constraints: the Rasch model (every slope held
# at 1, the variance estimated), the 1PL (one slope common to all items),
# or the 2PL.
model_name <- function(fit) {
  cons <- fit$model$constraints
  latent <- fit$model$latent
  fams <- cons$families
  if (!is.null(fams)) {
    kinds <- table(factor(family_names(fams), unique(family_names(fams))))
    if (length(kinds) == 1) return(sprintf("%s model", names(kinds)))
    return(sprintf("Item response model (%s)",
                   paste(sprintf("%d %s item%s", kinds, names(kinds), ifelse(kinds == 1, "", "s")), collapse = ", ")))
  }
  if (all(!cons$est$a) && all(cons$fixed$a == 1, na.rm = TRUE) && is.na(latent$ref_var)) {
    return("Rasch model (every slope 1, the ability variance estimated)")
  }
  if (all(cons$est$a) && all(cons$slope_set == cons$slope_set[1]) && cons$slope_set[1] > 0) {
    return("1PL model (one slope common to all items)")
  }
  "2PL model"
}

# The fit's convergence and bound messages, one paragraph each.
print_fit_messages <- function(x) {
  for (msg in x$messages) cat(strwrap(msg, prefix = "! ", initial = "! "), sep = "\n")
}

#' Summary of a fitted 2PL model
#'
#' A table per item of the slope `a`, the threshold `nu` and the
#' difficulty `b = nu / a`, each with its standard error (the delta method
#' for `b`), and the fit statistics.
#'
#' Printed, the estimates with standard errors are rounded to the decimal
#' of the second significant digit of their column's smallest SE (an SE of
#' 0.0123 shows as 0.012, its estimate to three decimals), at most `digits`
#' decimals, one number of decimals per column: more would be noise. The
#' summary object itself keeps every digit.
#'
#' @param object A fit from [fit_2pl()].
#' @param x A summary from `summary()`.
#' @param digits Most decimals to print.
#' @param round_by_se Round each estimate to what its SE supports (`TRUE`,
#'   the default) or print every one to `digits` decimals.
#' @param ... Not used.
#' @return An object of class `"summary.quovela_2pl"`: a list with
#'   `items` (a data frame with columns `a`, `se_a`, `nu`, `se_nu`, `b`,
#'   `se_b`, one row per item), `loglik`, `aic`, `bic`, `n_persons`,
#'   `n_items`, `df`, `cycles`, `converged`, `status` (items by `a`, `nu`:
#'   "estimated", "fixed" or "equal k" for the k-th set of equal slopes),
#'   `constraints` (those facts as lines), `on_bound` (items by `a`,
#'   `nu`: the estimates that ended on a bound), `messages` (the fit's
#'   convergence and bound messages), and for a fit with groups `groups`
#'   (their sizes, means and variances of ability with standard errors).
#' @examples
#' summary(fit_2pl(lsat6[1:5], freq = lsat6$freq))
#' @export
summary.quovela_2pl <- function(object, ...) {
  check_not_categories(object, "summary()", user_call("summary"))
  check_dots_unused(list(...), "no further arguments",
                    paste0("Printing options go to print(): `print(summary(fit), digits = 3)` for at most ",
                           "3 decimals, `round_by_se = FALSE` for that many everywhere."),
                    call = user_call("summary"))
  cf <- object$coefficients
  n_items <- length(fit_items(object))
  items <- item_estimates(object)
  ll <- logLik(object)
  structure(
    list(items = items, loglik = object$loglik, aic = stats::AIC(ll), bic = stats::BIC(ll),
         n_persons = object$n_persons, n_items = n_items, df = n_free(object),
         cycles = object$cycles, converged = object$converged,
         n_dropped = object$model$n_dropped,
         status = parameter_status(object), constraints = constraint_lines(object),
         on_bound = object$on_bound,
         messages = object$messages, groups = object$groups, latent = object$model$latent,
         regression = object$regression, call = object$call, model_name = model_name(object),
         weighted = sampling_weighted(object),
         prior_note = if (!is.null(object$logpost)) prior_note(object)),
    class = "summary.quovela_2pl"
  )
}

# The item estimates with standard errors: a, nu and the difficulty b = nu / a
# (its SE by the delta method), NA where a parameter is fixed or the fit has
# no covariance matrix.
item_estimates <- function(object) {
  cf <- object$coefficients
  se <- matrix(NA_real_, nrow(cf), 3)
  if (!is.null(object$vcov)) {
    v <- object$vcov
    ia <- par_index(object$model$layout, "a")
    inu <- par_index(object$model$layout, "nu")
    var_a <- diag(v)[ia]
    var_nu <- diag(v)[inu]
    cov_an <- v[cbind(ia, inu)]
    var_b <- difficulty_variance(list(a = cf[, "a"], nu = cf[, "nu"]), var_a, var_nu, cov_an)
    se <- sqrt(pmax(cbind(var_a, var_nu, var_b), 0))
    est <- object$model$constraints$est
    se[!est$a, 1] <- NA_real_
    se[!est$nu, 2] <- NA_real_
    se[!est$a & !est$nu, 3] <- NA_real_
  }
  out <- data.frame(a = cf[, "a"], se_a = se[, 1], nu = cf[, "nu"], se_nu = se[, 2],
                    b = difficulty(cf), se_b = se[, 3], row.names = rownames(cf))
  # The lower asymptotes, where the fit has them (0 without an SE for its
  # 2PL items).
  if ("c" %in% colnames(cf)) {
    out$c <- cf[, "c"]
    out$se_c <- NA_real_
    if (!is.null(object$vcov)) {
      ic <- par_index(object$model$layout, "c")
      out$se_c <- ifelse(object$model$constraints$est$c, sqrt(pmax(diag(object$vcov)[ic], 0)),
                         NA_real_)
    }
  }
  out
}

#' @rdname summary.quovela_2pl
#' @export
print.summary.quovela_2pl <- function(x, digits = 4, round_by_se = TRUE, ...) {
  check_flag(round_by_se, "round_by_se", call = user_call("print"))
  print_call(x$call)
  cat(sprintf(if (is.null(x$items$c)) {
    "%s, slope/threshold form: P(x = 1 | theta) = 1 / (1 + exp(-(a * theta - nu)))\n"
  } else "%s, slope/threshold form: P(x = 1 | theta) = c + (1 - c) / (1 + exp(-(a * theta - nu)))\n",
  x$model_name %||% "2PL model"))
  cat("Difficulty b = nu / a. Standard errors from ",
      if (isTRUE(x$weighted)) "the sandwich estimator of the weighted sample" else "the observed information",
      ".\n\n", sep = "")
  print(if (round_by_se) rounded_by_se(x$items, digits) else round(x$items, digits))
  if (length(x$constraints) > 0) cat(paste0("\n", paste(x$constraints, collapse = "\n"), "\n"))
  ob <- x$on_bound
  if (any(ob)) {
    hit <- which(ob, arr.ind = TRUE)
    cat("On a bound:", paste(sprintf("%s (%s)", rownames(ob)[hit[, 1]], colnames(ob)[hit[, 2]]),
                             collapse = ", "), "\n")
  }
  print_groups(x$groups, x$latent, digits = digits, round_by_se = round_by_se)
  print_regression(x$regression, digits)
  cat(sprintf("\nLog-likelihood %.3f   AIC %.3f   BIC %.3f   free parameters %d\n",
              x$loglik, x$aic, x$bic, x$df))
  cat(sprintf("Persons %s, items %d%s; %s after %d cycles.\n", format_count(x$n_persons), x$n_items,
              if (x$n_dropped > 0) sprintf(" (%d without answers dropped)", x$n_dropped) else "",
              convergence_word(x), x$cycles))
  if (isTRUE(x$weighted)) cat(weights_note(x$n_persons), "\n", sep = "")
  if (!is.null(x$prior_note)) cat(x$prior_note, "\n", sep = "")
  print_fit_messages(x)
  invisible(x)
}

# What the estimates of a fit with a prior on its items maximise.
prior_note <- function(fit) {
  pr <- guessing_priors(fit$model, length(fit$model$layout$items))
  pr <- unique(pr[!is.na(pr[, 1]), , drop = FALSE])
  sprintf("Log-posterior %.3f: the estimates are its mode, under the prior%s %s on c.", fit$logpost,
          if (nrow(pr) > 1) "s" else "",
          paste(sprintf("Beta(%s, %s)", format(pr[, 1]), format(pr[, 2])), collapse = ", "))
}

difficulty <- function(cf) item_difficulty(list(a = cf[, "a"], nu = cf[, "nu"]))

# The items of a fit, before any were freed across groups.
fit_items <- function(fit) fit$model$items
