# What the common fit's methods do where its items are scored in
# categories (fit_irt() with GPCM or graded items): its coefficients in
# quovela's form or mirt's, print(), and the refusal of the methods
# written for right and wrong answers, which would otherwise compute a
# number of another model. The analyses refuse such a fit in check_fit().

# Refuses a fit with items scored in categories for the method or
# analysis `what`, by class, saying which item types it has.
check_not_categories <- function(fit, what, call = NULL) {
  if (!scored_in_categories(fit)) return(invisible())
  stop_arg(sprintf(paste0("%s of a fit with items scored in more than two categories (%s) is not ",
                          "available yet."), what, quote_items(unique(fit_itemtypes(fit)))),
           call = call, class = "quovela_error_family")
}

# The item type of every item of a fit (family_names()).
fit_itemtypes <- function(fit) family_names(model_families(fit$model))

# coef() of such a fit: the table of every item's parameters (NA where
# its family lacks one, c = 0 where it has no lower asymptote), or with
# `form = "mirt"` a list by item of mirt's parameters (family_export()).
category_coef <- function(object, form, call = NULL) {
  if (!is_one_string(form) || !form %in% c("slope_threshold", "mirt")) {
    stop_arg(sprintf(paste0("`form` of a fit with items scored in categories must be ",
                            "\"slope_threshold\" or \"mirt\"; got %s."), describe(form)),
             call = call, class = "quovela_error_family")
  }
  if (form == "slope_threshold") return(object$coefficients)
  fams <- model_families(object$model)
  items <- rownames(object$coefficients)
  par <- category_par_list(with_families(object$par, fams), fams)
  out <- vector("list", length(items))
  names(out) <- items
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    ex <- family_export(fams$families[[i]], par[[i]])
    for (s in seq_along(k)) out[[k[s]]] <- vapply(ex, `[`, numeric(1), s)
  }
  out
}

# print() of such a fit: the estimates with their standard errors, every
# item with the parameters of its own family.
print_category_fit <- function(x, digits = 4) {
  types <- fit_itemtypes(x)
  n_types <- table(factor(types, unique(types)))
  cat(sprintf("Item response model of %d items (%s), %s persons\n", nrow(x$coefficients),
              paste(sprintf("%d %s", n_types, names(n_types)), collapse = ", "),
              format(x$n_persons)))
  cat(sprintf("log-likelihood %.*f, %d parameters, %s in %d cycles\n", digits, x$loglik,
              n_free(x), if (x$converged) "converged" else "NOT converged", x$cycles))
  fams <- model_families(x$model)
  tab <- x$coefficients
  own <- vapply(colnames(tab), function(u) family_has_parameter(fams, u), logical(nrow(tab)))
  dim(own) <- dim(tab)
  shown <- matrix(format(round(tab, digits), nsmall = digits), nrow(tab), dimnames = dimnames(tab))
  if (!is.null(x$vcov)) {
    se <- sqrt(pmax(diag(x$vcov), 0))
    cat("\nEstimates (standard errors):\n")
    key <- outer(rownames(tab), colnames(tab), paste, sep = ":")
    hit <- match(key, names(se))
    free <- !is.na(hit) & own
    free[free] <- x$model$free$index[hit[free]] > 0
    shown[free] <- sprintf("%s (%s)", shown[free], format(round(se[hit[free]], digits), nsmall = digits))
  } else {
    cat("\nEstimates:\n")
  }
  shown[!own] <- ""
  print(noquote(shown))
  for (m in x$messages) cat("\n", m, "\n", sep = "")
  invisible(x)
}
