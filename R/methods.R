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

#' Likelihood-ratio test between nested 2PL fits
#'
#' @param object,... Two fits from [fit_2pl()] to the same data, one nested
#'   in the other (for instance with and without fixed slopes).
#' @return A data frame of class `"anova"` with the log-likelihood, number
#'   of free parameters, AIC and BIC of each fit, and the likelihood-ratio
#'   statistic, its degrees of freedom and p-value.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' fit1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE)
#' anova(fit1, fit)
#' @export
anova.quovela_2pl <- function(object, ...) {
  others <- list(...)
  if (length(others) != 1 || !inherits(others[[1]], "quovela_2pl")) {
    stop_arg("`anova()` compares exactly two fits from `fit_2pl()`; got ",
             length(others) + 1, " object(s).")
  }
  fits <- list(object, others[[1]])
  if (!identical(rownames(fits[[1]]$coefficients), rownames(fits[[2]]$coefficients)) ||
      fits[[1]]$n_persons != fits[[2]]$n_persons) {
    stop_arg("The two fits must be to the same items and persons.")
  }
  df <- vapply(fits, n_free, numeric(1))
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  ord <- order(df)
  df <- df[ord]
  ll <- ll[ord]
  if (df[1] == df[2]) stop_arg("The two fits have the same number of free parameters.")
  chisq <- max(0, 2 * (ll[2] - ll[1]))
  n <- fits[[1]]$n_persons
  labels <- vapply(substitute(list(object, ...))[-1], function(e) paste(deparse(e), collapse = ""),
                   character(1))[ord]
  out <- data.frame(
    logLik = ll, df = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
    Chisq = c(NA, chisq), `Chi Df` = c(NA, diff(df)),
    `Pr(>Chisq)` = c(NA, stats::pchisq(chisq, diff(df), lower.tail = FALSE)),
    row.names = labels, check.names = FALSE
  )
  structure(out, heading = "Likelihood-ratio test of nested 2PL fits\n",
            class = c("anova", "data.frame"))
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
#'   [graphics::plot()].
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
  cf <- x$coefficients
  sel <- select_items(items, rownames(cf))
  p <- stats::plogis(outer(theta, cf[sel, "a"]) - rep(cf[sel, "nu"], each = length(theta)))
  info <- p * (1 - p) * rep(cf[sel, "a"]^2, each = length(theta))
  colnames(p) <- colnames(info) <- rownames(cf)[sel]
  cols <- grDevices::hcl.colors(max(length(sel), 2), "Dark 3")[seq_along(sel)]
  if (type == "tif") {
    tinfo <- rowSums(info)
    sem <- 1 / sqrt(tinfo)
    old <- graphics::par(mar = c(5, 4, 4, 4) + 0.1)
    on.exit(graphics::par(old))
    graphics::plot(theta, tinfo, type = "l", lwd = 2, col = cols[1], xlab = expression(theta),
                   ylab = "Test information", main = "Test information", ...)
    graphics::par(new = TRUE)
    graphics::plot(theta, sem, type = "l", lty = 2, lwd = 2, col = "grey40", axes = FALSE,
                   xlab = "", ylab = "")
    graphics::axis(4)
    graphics::mtext("Standard error", side = 4, line = 3)
    graphics::legend("top", legend = c("information", "standard error"),
                     col = c(cols[1], "grey40"), lty = c(1, 2), lwd = 2, bty = "n")
  } else {
    y <- if (type == "icc") p else info
    graphics::matplot(theta, y, type = "l", lty = 1, lwd = 2, col = cols,
                      xlab = expression(theta),
                      ylab = if (type == "icc") "P(correct)" else "Information",
                      main = if (type == "icc") "Item characteristic curves" else "Item information",
                      ylim = if (type == "icc") c(0, 1) else c(0, max(y)), ...)
    graphics::legend(if (type == "icc") "topleft" else "topright", legend = colnames(y),
                     col = cols, lty = 1, lwd = 2, bty = "n", cex = 0.8)
  }
  invisible(x)
}

select_items <- function(items, names) {
  if (is.null(items)) return(seq_along(names))
  idx <- if (is.character(items)) match(items, names) else items
  if (!is.numeric(idx) || anyNA(idx) || any(idx < 1 | idx > length(names))) {
    stop_arg(sprintf("`items` must name fitted items or give their positions (1 to %d); got %s.",
                     length(names), describe(items)))
  }
  as.integer(idx)
}
