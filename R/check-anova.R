# Likelihood-ratio tests between fits of the same data.

#' Likelihood-ratio tests between nested 2PL fits
#'
#' Compares fits of the same data, ordered by their number of free
#' parameters, each with the next. Where the smaller model is nested in the
#' larger (every slope fixed in the larger is fixed at the same value in the
#' smaller), the row gives the likelihood-ratio statistic, its degrees of
#' freedom and p-value; where it is not, only the information criteria can
#' compare the two, and the test columns are `NA`.
#'
#' @param object,... Two or more fits from [fit_2pl()] to the same data
#'   (the same responses and frequencies, in any row order) with the same
#'   quadrature nodes.
#' @return A data frame of class `"anova"` with the log-likelihood, number
#'   of free parameters, AIC and BIC of each fit, and the likelihood-ratio
#'   statistic, its degrees of freedom and p-value. Rows are labelled by the
#'   names the fits were passed under (`anova(m0, m1)`, or
#'   `anova(rasch = m0, m1)`), and `"Model 1"`, `"Model 2"`, ... where a fit
#'   was passed without one.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' fit1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE)
#' anova(fit1, fit)
#' @export
anova.quovela_2pl <- function(object, ...) {
  call <- user_call("anova")
  fits <- c(list(object), list(...))
  labels <- model_labels(substitute(list(object, ...))[-1], names(fits))
  not_fit <- which(!vapply(fits, inherits, logical(1), "quovela_2pl"))
  if (length(not_fit) > 0) {
    stop_arg(sprintf("`anova()` compares fits from `fit_2pl()`; %s is an object of class \"%s\".",
                     labels[not_fit[1]], class(fits[[not_fit[1]]])[1]), call = call)
  }
  if (length(fits) < 2) {
    stop_arg("`anova()` needs at least two fits from `fit_2pl()` to compare; got one.",
             call = call)
  }
  for (k in seq_along(fits)[-1]) check_comparable(fits[[1]], fits[[k]], labels[c(1, k)], call)

  df <- vapply(fits, n_free, integer(1))
  ord <- order(df)
  fits <- fits[ord]
  df <- df[ord]
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  k <- length(fits)
  nested <- c(NA, vapply(seq_len(k - 1), function(i) {
    df[i] < df[i + 1] && is_nested(fits[[i]], fits[[i + 1]])
  }, logical(1)))
  chisq <- ifelse(nested, pmax(0, 2 * c(NA, diff(ll))), NA_real_)
  chi_df <- ifelse(nested, c(NA, diff(df)), NA_integer_)
  n <- fits[[1]]$n_persons
  out <- data.frame(
    logLik = ll, df = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
    Chisq = chisq, `Chi Df` = chi_df,
    `Pr(>Chisq)` = stats::pchisq(chisq, chi_df, lower.tail = FALSE),
    row.names = labels[ord], check.names = FALSE
  )
  heading <- "Likelihood-ratio tests of nested 2PL fits\n"
  for (i in which(!nested)) {
    why <- if (df[i] == df[i - 1]) "has as many free parameters as" else "is not nested in"
    heading <- c(heading, sprintf(paste0("No test of %s: the model before it %s it; ",
                                         "compare AIC and BIC.\n"),
                                  labels[ord][i], why))
  }
  structure(out, heading = heading, class = c("anova", "data.frame"))
}

# Labels of the models in a call: the argument's name where it has one, the
# symbol it was passed as, otherwise "Model k". Never a deparsed object.
model_labels <- function(exprs, arg_names) {
  k <- length(exprs)
  if (is.null(arg_names)) arg_names <- character(k)
  vapply(seq_len(k), function(i) {
    if (nzchar(arg_names[i])) return(arg_names[i])
    e <- exprs[[i]]
    if (is.symbol(e)) as.character(e) else sprintf("Model %d", i)
  }, character(1))
}

# Fits are comparable by their likelihoods only when they are fits of the
# same data (the same weighted patterns, in whatever row order) at the same
# nodes.
check_comparable <- function(f1, f2, labels, call = NULL) {
  if (!identical(fit_items(f1), fit_items(f2))) {
    stop_arg(sprintf("%s and %s are fits to different items; only fits to the same data compare.",
                     labels[1], labels[2]), call = call)
  }
  m1 <- f1$model
  m2 <- f2$model
  if (!identical(m1$quad, m2$quad)) {
    stop_arg(sprintf(paste0("%s and %s integrate over different quadrature nodes ",
                            "(`quad_points` %d and %d); refit them with the same nodes."),
                     labels[1], labels[2], length(m1$quad$nodes),
                     length(m2$quad$nodes)), call = call)
  }
  if (!same_signature(m1$signature$data, m2$signature$data)) {
    stop_arg(sprintf("%s and %s are fits to different data; only fits to the same data compare.",
                     labels[1], labels[2]), call = call)
  }
  invisible()
}

same_signature <- function(s1, s2) isTRUE(all.equal(s1, s2, tolerance = 1e-9))

# The smaller fit is nested in the larger when it is the larger with more
# constraints: the same kind of ability distribution, the same groups or
# none, no items freed that the larger shares, every parameter that the
# larger holds fixed held at the same value, the slopes of every set of the
# larger equal in the smaller too, and the reference group's mean and
# variance held wherever the larger holds them.
is_nested <- function(small, large) {
  if (!identical(small$model$latent$type, large$model$latent$type)) return(FALSE)
  # A fit of one group is nested in a fit of any groups; fits of several
  # need the same groups.
  if (n_groups(small$model$groups) > 1 &&
      !same_signature(small$model$signature$groups, large$model$signature$groups)) {
    return(FALSE)
  }
  if (any(small$model$groups$free & !large$model$groups$free)) return(FALSE)
  cs <- small$model$item_constraints
  cl <- large$model$item_constraints
  for (p in item_parameters) {
    held <- !cl$est[[p]]
    if (any(cs$est[[p]][held]) || !identical(cs$fixed[[p]][held], cl$fixed[[p]][held])) return(FALSE)
  }
  for (k in setdiff(unique(cl$slope_set), 0L)) {
    in_set <- cl$slope_set == k
    one_set <- all(cs$slope_set[in_set] == cs$slope_set[in_set][1]) && cs$slope_set[in_set][1] > 0
    one_value <- all(!cs$est$a[in_set]) && length(unique(cs$fixed$a[in_set])) == 1
    if (!one_set && !one_value) return(FALSE)
  }
  for (m in c("ref_mean", "ref_var")) {
    if (!is.na(large$model$latent[[m]]) && !identical(small$model$latent[[m]], large$model$latent[[m]])) {
      return(FALSE)
    }
  }
  TRUE
}
