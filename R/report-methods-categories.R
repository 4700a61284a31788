# The methods of a fit of items scored in categories (fit_irt() with GPCM
# or graded items): its coefficients in quovela's form or mirt's, the
# covariance of the estimates, the log-likelihood, and print(). The
# analyses written for right and wrong answers refuse such a fit
# (check_fit()) rather than compute a wrong number.

#' @export
coef.quovela_categories <- function(object, form = c("quovela", "mirt"), ...) {
  form <- match.arg(form)
  if (form == "quovela") return(object$coefficients)
  fams <- object$families
  items <- rownames(object$coefficients)
  out <- vector("list", length(items))
  names(out) <- items
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    ex <- family_export(fams$families[[i]], object$par[[i]])
    for (s in seq_along(k)) out[[k[s]]] <- vapply(ex, `[`, numeric(1), s)
  }
  out
}

#' @export
vcov.quovela_categories <- function(object, ...) {
  if (is.null(object$vcov)) {
    stop_arg("The fit has no standard errors: refit it with `se = TRUE`.", call = user_call("vcov"))
  }
  object$vcov
}

#' @export
logLik.quovela_categories <- function(object, ...) {
  structure(object$loglik, df = object$n_par, nobs = object$n_persons, class = "logLik")
}

#' @export
nobs.quovela_categories <- function(object, ...) object$n_persons

#' @export
print.quovela_categories <- function(x, digits = 4, ...) {
  types <- table(factor(x$itemtype, unique(x$itemtype)))
  cat(sprintf("Item response model of %d items (%s), %s persons\n", nrow(x$coefficients),
              paste(sprintf("%d %s", types, names(types)), collapse = ", "), format(x$n_persons)))
  cat(sprintf("log-likelihood %.*f, %d parameters, %s in %d cycles\n", digits, x$loglik, x$n_par,
              if (x$converged) "converged" else "NOT converged", x$cycles))
  tab <- x$coefficients
  if (!is.null(x$vcov)) {
    se <- sqrt(pmax(diag(x$vcov), 0))
    cat("\nEstimates (standard errors):\n")
    shown <- matrix(format(round(tab, digits), nsmall = digits), nrow(tab), dimnames = dimnames(tab))
    key <- outer(rownames(tab), colnames(tab), paste, sep = ":")
    hit <- match(key, names(se))
    shown[!is.na(hit)] <- sprintf("%s (%s)", shown[!is.na(hit)],
                                  format(round(se[hit[!is.na(hit)]], digits), nsmall = digits))
    shown[is.na(tab)] <- ""
    print(noquote(shown))
  } else {
    cat("\nEstimates:\n")
    print(round(tab, digits), na.print = "")
  }
  for (m in x$messages) cat("\n", m, "\n", sep = "")
  invisible(x)
}

# The methods of a fit of right and wrong answers that a fit scored in
# categories has not yet: each refuses it by name rather than fall to a
# default method, which would return NULL or a number of another model.
refuse_categories_method <- function(what) {
  force(what)
  method <- function(...) {
    stop_arg(sprintf(paste0("%s of a fit with items scored in more than two categories is not ",
                            "available yet."), what), call = user_call(what),
             class = "quovela_error_family")
  }
  # With the generic's own arguments, as a method must have them.
  formals(method) <- formals(args(what))
  method
}

#' @export
summary.quovela_categories <- refuse_categories_method("summary")
#' @export
plot.quovela_categories <- refuse_categories_method("plot")
#' @export
residuals.quovela_categories <- refuse_categories_method("residuals")
#' @export
fitted.quovela_categories <- refuse_categories_method("fitted")
#' @export
anova.quovela_categories <- refuse_categories_method("anova")
#' @export
confint.quovela_categories <- refuse_categories_method("confint")
#' @export
deviance.quovela_categories <- refuse_categories_method("deviance")
#' @export
df.residual.quovela_categories <- refuse_categories_method("df.residual")
#' @export
as.data.frame.quovela_categories <- refuse_categories_method("as.data.frame")
