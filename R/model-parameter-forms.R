# The item parameters in the forms that other programs and texts use.
#
#   "slope_threshold"  a, nu     P = 1 / (1 + exp(-(a theta - nu)))  (the fit's own)
#   "intercept"        a1, d     P = 1 / (1 + exp(-(a1 theta + d))), d = -nu  (mirt)
#   "irt"              a, b      P = 1 / (1 + exp(-a (theta - b))),   b = nu / a

parameter_forms <- c("slope_threshold", "intercept", "irt")

# The item parameters of a fit (items x 2) in `form`.
item_parameters_in <- function(cf, form) {
  out <- item_parameters_2pl_in(cf, form)
  # The lower asymptote keeps its value in every form; mirt calls it g.
  if ("c" %in% colnames(cf)) {
    out <- cbind(out, cf[, "c"])
    colnames(out)[ncol(out)] <- if (form == "intercept") "g" else "c"
  }
  out
}

# The slope and threshold of a fit's items in `form`.
item_parameters_2pl_in <- function(cf, form) {
  switch(form,
    slope_threshold = cf[, c("a", "nu"), drop = FALSE],
    intercept = {
      out <- cbind(a1 = cf[, "a"], d = -cf[, "nu"])
      rownames(out) <- rownames(cf)
      out
    },
    irt = {
      out <- cbind(a = cf[, "a"], b = item_difficulty(list(a = cf[, "a"], nu = cf[, "nu"])))
      rownames(out) <- rownames(cf)
      out
    }
  )
}

# `form` of coef() and export_parameters(), checked.
check_form <- function(form, call = NULL) {
  if (!is.character(form) || length(form) < 1 || !form[1] %in% parameter_forms) {
    stop_arg(sprintf("`form` must be one of %s; got %s.",
                     paste0("\"", parameter_forms, "\"", collapse = ", "), describe(form)),
             call = call)
  }
  form[1]
}

# Refuses arguments in `...` that a method does not take, saying what it
# takes instead: a silently ignored argument is a wrong answer.
check_dots_unused <- function(dots, takes, hint = NULL, call = NULL) {
  if (length(dots) == 0) return(invisible())
  given <- names(dots) %||% rep("", length(dots))
  shown <- ifelse(given == "", "an unnamed argument", paste0("`", given, "`"))
  stop_arg(sprintf("%s takes %s; got %s.%s", deparse(call), takes, paste(shown, collapse = ", "),
                   if (is.null(hint)) "" else paste0(" ", hint)), call = call)
}

#' Export the parameters of a fit
#'
#' Writes the estimates of a fit as a table for another program: mirt's
#' parameter table (what `mirt::mirt(data, 1, itemtype = "2PL", pars =
#' "values")` returns and `pars =` takes), or a plain table of the items in
#' any of the forms of [coef.quovela_2pl()].
#'
#' In mirt's form each item has the rows `a1`, `d` (the intercept, `-nu`),
#' `g` and `u` (the lower and upper asymptotes, fixed at 0 and 1), and the
#' group the rows `MEAN_1` and `COV_11` (the ability mean and variance, held
#' at 0 and 1); `est` says whether mirt is to estimate the parameter (the
#' fit's fixed parameters are held there too), `parnum` numbers the rows,
#' and `const`, `nconst` and the prior columns are mirt's "none". (Written
#' for the table of mirt 1.48; equal slopes are not carried over.)
#' Give the table to `mirt::mirt(data, 1, itemtype = "2PL", pars = tab)` to
#' start from (or, with `est = FALSE`, hold) these values; the data must
#' have the fit's items in its order. Only fits of one group with a normal
#' ability distribution are written in mirt's form.
#'
#' @param fit A fit from [fit_2pl()].
#' @param format `"mirt"` for mirt's parameter table, or `"table"` for one
#'   row per item with the parameters in `form` and their standard errors.
#' @param form For `format = "table"`: `"slope_threshold"` (a, nu),
#'   `"intercept"` (a1, d = -nu) or `"irt"` (a, b = nu / a).
#' @return A data frame.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' export_parameters(fit, "table", form = "irt")
#' head(export_parameters(fit, "mirt"))
#' @export
export_parameters <- function(fit, format = c("mirt", "table"), form = "slope_threshold") {
  call <- user_call("export_parameters")
  check_fit(fit, call = call)
  check_choice(format, c("mirt", "table"), "format", call)
  form <- check_form(form, call)
  if (format[1] == "table") return(as.data.frame(fit, form = form))
  model <- fit$model
  if (n_groups(model$groups) > 1 || model$latent$type != "normal" ||
      has_regression(model$latent)) {
    stop_arg("mirt's form is written for fits of one group with a normal ability distribution ",
             "and no latent regression.", call = call)
  }
  fams <- model$constraints$families
  if (!is.null(fams) && !all(vapply(fams$families, inherits, logical(1),
                                    c("quovela_family_2pl", "quovela_family_3pl")))) {
    stop_arg("mirt's form is written for 2PL, Rasch and 3PL items; this fit has items of type ",
             quote_items(setdiff(unique(family_names(fams)), c("2PL", "3PL"))), ".",
             call = call, class = "quovela_error_family")
  }
  cf <- coef(fit)
  est <- model$constraints$est
  items <- rownames(cf)
  n <- length(items)
  # A 3PL item's lower asymptote is mirt's g, estimated where the fit
  # estimated it, with the fit's beta prior.
  g <- if ("c" %in% colnames(cf)) cf[, "c"] else rep(0, n)
  est_g <- est$c %||% rep(FALSE, n)
  prior <- guessing_priors(model, n)
  item_rows <- data.frame(
    group = "all", item = rep(items, each = 4), class = "dich",
    name = rep(c("a1", "d", "g", "u"), n),
    value = as.vector(rbind(cf[, "a"], -cf[, "nu"], g, 1)),
    lbound = as.vector(rbind(-Inf, -Inf, 0, 0)), ubound = as.vector(rbind(Inf, Inf, 1, 1)),
    est = as.vector(rbind(est$a, est$nu, est_g, FALSE)),
    stringsAsFactors = FALSE
  )
  mom <- group_moments(fit$par, model$latent)
  group_rows <- data.frame(group = "all", item = "GROUP", class = "GroupPars",
                           name = c("MEAN_1", "COV_11"), value = c(mom$mean, mom$var),
                           lbound = c(-Inf, 0), ubound = c(Inf, Inf),
                           est = c(is.na(model$latent$ref_mean), is.na(model$latent$ref_var)),
                           stringsAsFactors = FALSE)
  out <- rbind(item_rows, group_rows)
  out <- cbind(out[1:4], parnum = seq_len(nrow(out)), out[-(1:4)], const = "none",
               nconst = "none", prior.type = "none", prior_1 = NaN, prior_2 = NaN)
  at <- 4L * (which(!is.na(prior[, 1]) & est_g) - 1L) + 3L
  out$prior.type[at] <- "beta"
  out$prior_1[at] <- prior[!is.na(prior[, 1]) & est_g, 1]
  out$prior_2[at] <- prior[!is.na(prior[, 1]) & est_g, 2]
  out
}

# The beta prior (alpha, beta) of every item's lower asymptote, NA for an
# item without one (n x 2).
guessing_priors <- function(model, n) {
  out <- matrix(NA_real_, n, 2)
  fams <- model$constraints$families
  if (is.null(fams)) return(out)
  for (i in seq_along(fams$families)) {
    pr <- fams$families[[i]]$prior
    if (!is.null(pr)) out[fams$of == i, ] <- rep(pr, each = sum(fams$of == i))
  }
  out
}
