#' Methods for fitted 2PL models
#'
#' `coef()` gives the item parameters, one row per item, columns `a` (slope)
#' and `nu` (threshold). `vcov()` gives their covariance matrix, parameters
#' in the order of `as.vector(coef(object))` (all slopes, then all
#' thresholds), named `"item:a"` and `"item:nu"`; fixed slopes have zero
#' rows and columns. `logLik()` gives the marginal log-likelihood with
#' `df` the number of free parameters and `nobs` the number of persons
#' (summed frequencies), so that [stats::AIC()] and [stats::BIC()] work.
#'
#' @param object,x A fit from [fit_2pl()].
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
coef.quovela_2pl <- function(object, ...) object$coefficients

#' @rdname quovela_2pl-methods
#' @export
vcov.quovela_2pl <- function(object, ...) {
  if (is.null(object$vcov)) {
    stop_arg("This fit has no covariance matrix; refit with `se = TRUE`.")
  }
  object$vcov
}

#' @rdname quovela_2pl-methods
#' @export
logLik.quovela_2pl <- function(object, ...) {
  structure(object$loglik, df = n_free(object), nobs = object$n_persons,
            class = "logLik")
}

#' @rdname quovela_2pl-methods
#' @export
nobs.quovela_2pl <- function(object, ...) object$n_persons

n_free <- function(object) as.integer(sum(object$est_a) + nrow(object$coefficients))

#' @rdname quovela_2pl-methods
#' @export
print.quovela_2pl <- function(x, ...) {
  cat(sprintf("2PL model fitted by marginal maximum likelihood (EM): %d items, %s persons\n",
              nrow(x$coefficients), format(x$n_persons)))
  tab <- cbind(x$coefficients, b = difficulty(x$coefficients))
  print(round(tab, 4))
  cat(sprintf("\nLog-likelihood %.3f (df = %d); %s after %d cycles.\n", x$loglik, n_free(x),
              if (x$converged) "converged" else "NOT converged", x$cycles))
  invisible(x)
}

#' Summary of a fitted 2PL model
#'
#' A table per item of the slope `a`, the threshold `nu` and the
#' difficulty `b = nu / a`, each with its standard error (the delta method
#' for `b`), and the fit statistics.
#'
#' @param object A fit from [fit_2pl()].
#' @param x A summary from `summary()`.
#' @param digits Digits to print.
#' @param ... Not used.
#' @return An object of class `"summary.quovela_2pl"`: a list with
#'   `items` (a data frame with columns `a`, `se_a`, `nu`, `se_nu`, `b`,
#'   `se_b`, one row per item), `loglik`, `aic`, `bic`, `n_persons`,
#'   `n_items`, `df`, `cycles` and `converged`.
#' @examples
#' summary(fit_2pl(lsat6[1:5], freq = lsat6$freq))
#' @export
summary.quovela_2pl <- function(object, ...) {
  cf <- object$coefficients
  n_items <- nrow(cf)
  se <- matrix(NA_real_, n_items, 3)
  if (!is.null(object$vcov)) {
    v <- object$vcov
    ia <- seq_len(n_items)
    inu <- n_items + ia
    var_a <- diag(v)[ia]
    var_nu <- diag(v)[inu]
    cov_an <- v[cbind(ia, inu)]
    a <- cf[, "a"]
    nu <- cf[, "nu"]
    # b = nu / a: gradient (-nu / a^2, 1 / a)
    var_b <- (nu / a^2)^2 * var_a + var_nu / a^2 - 2 * nu / a^3 * cov_an
    se <- sqrt(pmax(cbind(var_a, var_nu, var_b), 0))
    se[!object$est_a, 1] <- NA_real_
  }
  items <- data.frame(a = cf[, "a"], se_a = se[, 1], nu = cf[, "nu"], se_nu = se[, 2],
                      b = difficulty(cf), se_b = se[, 3], row.names = rownames(cf))
  ll <- logLik(object)
  structure(
    list(items = items, loglik = object$loglik, aic = stats::AIC(ll), bic = stats::BIC(ll),
         n_persons = object$n_persons, n_items = n_items, df = n_free(object),
         cycles = object$cycles, converged = object$converged, n_dropped = object$n_dropped,
         fixed = rownames(cf)[!object$est_a]),
    class = "summary.quovela_2pl"
  )
}

#' @rdname summary.quovela_2pl
#' @export
print.summary.quovela_2pl <- function(x, digits = 4, ...) {
  cat("2PL model, slope/threshold form: P(x = 1 | theta) = 1 / (1 + exp(-(a * theta - nu)))\n")
  cat("Difficulty b = nu / a. Standard errors from the observed information.\n\n")
  print(round(x$items, digits))
  if (length(x$fixed) > 0) cat("\nFixed slopes:", paste(x$fixed, collapse = ", "), "\n")
  cat(sprintf("\nLog-likelihood %.3f   AIC %.3f   BIC %.3f   free parameters %d\n",
              x$loglik, x$aic, x$bic, x$df))
  cat(sprintf("Persons %s, items %d%s; %s after %d cycles.\n", format(x$n_persons), x$n_items,
              if (x$n_dropped > 0) sprintf(" (%d without answers dropped)", x$n_dropped) else "",
              if (x$converged) "converged" else "NOT converged", x$cycles))
  invisible(x)
}

difficulty <- function(cf) cf[, "nu"] / cf[, "a"]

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
  fits <- c(list(object), list(...))
  labels <- model_labels(substitute(list(object, ...))[-1], names(fits))
  not_fit <- which(!vapply(fits, inherits, logical(1), "quovela_2pl"))
  if (length(not_fit) > 0) {
    stop_arg(sprintf("`anova()` compares fits from `fit_2pl()`; %s is an object of class \"%s\".",
                     labels[not_fit[1]], class(fits[[not_fit[1]]])[1]))
  }
  if (length(fits) < 2) {
    stop_arg("`anova()` needs at least two fits from `fit_2pl()` to compare; got one.")
  }
  for (k in seq_along(fits)[-1]) check_comparable(fits[[1]], fits[[k]], labels[c(1, k)])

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
check_comparable <- function(f1, f2, labels) {
  if (!identical(rownames(f1$coefficients), rownames(f2$coefficients))) {
    stop_arg(sprintf("%s and %s are fits to different items; only fits to the same data compare.",
                     labels[1], labels[2]))
  }
  if (!identical(f1$quadrature, f2$quadrature)) {
    stop_arg(sprintf(paste0("%s and %s integrate over different quadrature nodes ",
                            "(`quad_points` %d and %d); refit them with the same nodes."),
                     labels[1], labels[2], length(f1$quadrature$nodes),
                     length(f2$quadrature$nodes)))
  }
  d1 <- canonical_patterns(f1$data)
  d2 <- canonical_patterns(f2$data)
  if (!identical(d1$resp, d2$resp) ||
      !isTRUE(all.equal(d1$freq, d2$freq, tolerance = 1e-10))) {
    stop_arg(sprintf("%s and %s are fits to different data; only fits to the same data compare.",
                     labels[1], labels[2]))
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

#' Plot a fitted 2PL model
#'
#' Item characteristic curves (`"icc"`), item information curves (`"iif"`)
#' or the test information with the standard error of measurement
#' (`"tif"`), in base graphics.
#'
#' @param x A fit from [fit_2pl()].
#' @param type What to draw.
#' @param items Items to draw (names or positions); `NULL` for all. For
#'   `"tif"`, the items whose information is summed.
#' @param theta Abilities at which to draw the curves.
#' @param ... Further graphical parameters for [graphics::matplot()] or
#'   [graphics::plot()]; they override the defaults (`main`, `xlab`, `ylab`,
#'   `ylim`, `col`, `lwd`, and `lty` for the curves of `"icc"` and `"iif"`).
#' @return `x`, invisibly.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' plot(fit)
#' plot(fit, type = "iif", items = c("item1", "item3"))
#' plot(fit, type = "tif")
#' @export
plot.quovela_2pl <- function(x, type = c("icc", "iif", "tif"), items = NULL,
                             theta = seq(-4, 4, length.out = 201), ...) {
  type <- match.arg(type)
  if (!is.numeric(theta) || length(theta) < 2 || !all(is.finite(theta))) {
    stop_arg("`theta` must be a numeric vector of at least two finite abilities; got ",
             describe(theta), ".")
  }
  cf <- x$coefficients
  sel <- select_items(items, rownames(cf))
  p <- stats::plogis(outer(theta, cf[sel, "a"]) - rep(cf[sel, "nu"], each = length(theta)))
  info <- p * (1 - p) * rep(cf[sel, "a"]^2, each = length(theta))
  colnames(p) <- colnames(info) <- rownames(cf)[sel]
  cols <- grDevices::hcl.colors(max(length(sel), 2), "Dark 3")[seq_along(sel)]
  user <- list(...)
  if (type == "tif") {
    tinfo <- rowSums(info)
    sem <- 1 / sqrt(tinfo)
    old <- graphics::par(mar = c(5, 4, 4, 4) + 0.1)
    on.exit(graphics::par(old))
    args <- utils::modifyList(list(type = "l", lwd = 2, col = cols[1], xlab = expression(theta),
                                   ylab = "Test information", main = "Test information"), user)
    do.call(graphics::plot, c(list(theta, tinfo), args))
    graphics::par(new = TRUE)
    graphics::plot(theta, sem, type = "l", lty = 2, lwd = args$lwd, col = "grey40", axes = FALSE,
                   xlab = "", ylab = "")
    graphics::axis(4)
    graphics::mtext("Standard error", side = 4, line = 3)
    graphics::legend("top", legend = c("information", "standard error"),
                     col = c(args$col[1], "grey40"), lty = c(1, 2), lwd = args$lwd, bty = "n")
  } else {
    y <- if (type == "icc") p else info
    args <- utils::modifyList(list(
      type = "l", lty = 1, lwd = 2, col = cols, xlab = expression(theta),
      ylab = if (type == "icc") "P(correct)" else "Information",
      main = if (type == "icc") "Item characteristic curves" else "Item information",
      ylim = if (type == "icc") c(0, 1) else c(0, max(y))
    ), user)
    do.call(graphics::matplot, c(list(theta, y), args))
    graphics::legend(if (type == "icc") "topleft" else "topright", legend = colnames(y),
                     col = args$col, lty = args$lty, lwd = args$lwd, bty = "n", cex = 0.8)
  }
  invisible(x)
}

select_items <- function(items, names) {
  if (is.null(items)) return(seq_along(names))
  idx <- if (is.character(items)) match(items, names) else items
  if (!is.numeric(idx) || length(idx) == 0 || anyNA(idx) || any(idx != round(idx)) ||
      any(idx < 1 | idx > length(names))) {
    stop_arg(sprintf(paste0("`items` must name fitted items or give their positions (whole ",
                            "numbers from 1 to %d), at least one; got %s."),
                     length(names), describe(items)))
  }
  as.integer(idx)
}
