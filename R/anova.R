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
  if (!identical(rownames(f1$coefficients), rownames(f2$coefficients))) {
    stop_arg(sprintf("%s and %s are fits to different items; only fits to the same data compare.",
                     labels[1], labels[2]), call = call)
  }
  if (!identical(f1$quadrature, f2$quadrature)) {
    stop_arg(sprintf(paste0("%s and %s integrate over different quadrature nodes ",
                            "(`quad_points` %d and %d); refit them with the same nodes."),
                     labels[1], labels[2], length(f1$quadrature$nodes),
                     length(f2$quadrature$nodes)), call = call)
  }
  d1 <- canonical_patterns(f1$data)
  d2 <- canonical_patterns(f2$data)
  if (!identical(d1$resp, d2$resp) ||
      !isTRUE(all.equal(d1$freq, d2$freq, tolerance = 1e-10))) {
    stop_arg(sprintf("%s and %s are fits to different data; only fits to the same data compare.",
                     labels[1], labels[2]), call = call)
  }
  invisible()
}

# The distinct response patterns of a fit's data with positive weight, in
# a fixed order, with their summed weights.
canonical_patterns <- function(dat) {
  keep <- dat$freq > 0
  r <- dat$resp[keep, , drop = FALSE]
  r[is.na(r)] <- 2L
  f <- dat$freq[keep]
  ord <- do.call(order, unname(as.data.frame(r)))
  r <- unname(r[ord, , drop = FALSE])
  f <- f[ord]
  same <- c(FALSE, if (nrow(r) > 1) {
    rowSums(r[-1, , drop = FALSE] != r[-nrow(r), , drop = FALSE]) == 0
  })
  group <- cumsum(!same)
  list(resp = r[!same, , drop = FALSE], freq = as.vector(rowsum(f, group, reorder = FALSE)))
}

# The smaller fit is nested in the larger when every slope that the larger
# holds fixed the smaller holds fixed at the same value.
is_nested <- function(small, large) {
  fixed_large <- !large$est_a
  all(!small$est_a[fixed_large]) &&
    identical(small$coefficients[fixed_large, "a"], large$coefficients[fixed_large, "a"])
}
