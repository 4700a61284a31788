# Likelihood-ratio tests between fits of the same data.

#' Likelihood-ratio tests between nested fits
#'
#' Compares fits of the same data, ordered by their number of free
#' parameters, each with the next. Where the smaller model is nested in the
#' larger (every slope fixed in the larger is fixed at the same value in the
#' smaller), the row gives the likelihood-ratio statistic, its degrees of
#' freedom and p-value; where it is not, only the information criteria can
#' compare the two, and the test columns are `NA`. A 2PL item is a 3PL
#' item with its c held at 0, so a 2PL fit is nested in a 3PL or mixed fit
#' ([fit_irt()]) of the same data, with a degree of freedom for every c the
#' larger fit estimates. That c = 0 lies on the bound of c makes the
#' chi-square's p-value conservative, and a fit with a prior on c has its
#' log-likelihood at its posterior mode; the table's heading says so.
#'
#' With sampling weights ([fit_2pl()]'s `weights`, scaled to sum to the
#' persons) twice a difference of weighted log-likelihoods is not
#' chi-square: it is a sum of chi-squares of one df times the eigenvalues
#' \eqn{\lambda} of \eqn{V (H - HA(A'HA)^{-1}A'H)}, with \eqn{H} the
#' larger fit's information, \eqn{V} its sandwich covariance and \eqn{A}
#' the map of the smaller fit's parameters into the larger's. The table
#' gives Rao and Scott's (1984) second-order adjustment: the statistic over
#' \eqn{c = \sum\lambda^2 / \sum\lambda} on \eqn{(\sum\lambda)^2 /
#' \sum\lambda^2} degrees of freedom (one pass over the persons for each
#' test). The information and sandwich are those of every item parameter,
#' a 3PL item's c included, and where there is a prior on c the
#' information is that of the log-posterior, as in the fit's standard
#' errors. AIC and BIC are those of the weighted log-likelihood in persons'
#' units, BIC with the log of the persons.
#'
#' @param object,... Two or more fits from [fit_2pl()] to the same data
#'   (the same responses and frequencies, in any row order) with the same
#'   quadrature nodes.
#' @return A data frame of class `"anova"` with the log-likelihood, number
#'   of free parameters, AIC and BIC of each fit, and the likelihood-ratio
#'   statistic, its degrees of freedom (with sampling weights, not a whole
#'   number) and p-value. Rows are labelled by the
#'   names the fits were passed under (`anova(m0, m1)`, or
#'   `anova(rasch = m0, m1)`), and `"Model 1"`, `"Model 2"`, ... where a fit
#'   was passed without one.
#' @references
#' Rao, J. N. K. and Scott, A. J. (1984). On chi-squared tests for
#' multiway contingency tables with cell proportions estimated from survey
#' data. *The Annals of Statistics*, 12, 46-60.
#'
#' Lumley, T. and Scott, A. (2014). Tests for regression models fitted to
#' survey data. *Australian & New Zealand Journal of Statistics*, 56, 1-14.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' fit1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5), se = FALSE)
#' anova(fit1, fit)
#' @export
anova.quovela_2pl <- function(object, ...) {
  check_not_categories(object, "anova()", user_call("anova"))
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
  types <- unique(unlist(lapply(fits, function(f) {
    fams <- f$model$constraints$families
    if (is.null(fams)) "2PL" else family_names(fams)
  })))
  heading <- sprintf("Likelihood-ratio tests of nested %s fits\n", paste(types, collapse = "/"))
  if (any(vapply(fits, fit_has_item_prior, logical(1)))) {
    # A prior moves the estimates off the likelihood's maximum, and the
    # 2PL's c = 0 lies on the bound of the 3PL's; both say how the
    # statistic departs from its chi-square.
    heading <- c(heading, paste0("A fit with a prior on its items' parameters has its log-likelihood ",
                                 "at its posterior mode, not at its maximum; c = 0 lies on its bound, ",
                                 "where the chi-square's p-value is conservative.\n"))
  }
  if (sampling_weighted(fits[[1]])) {
    # The weighted log-likelihoods' differences are not chi-square under
    # the design: Rao and Scott's adjustment from the larger fit's
    # information and sandwich, in every item parameter of its families
    # (a 3PL item's c too), the prior on c in the information as in its
    # standard errors.
    for (i in which(nested)) {
      test <- rao_scott_test(chisq[i], nested_lr_traces(fits[[i - 1]], fits[[i]]))
      chisq[i] <- test$x2
      chi_df[i] <- test$df
    }
    heading <- c(heading, paste0("Sampling weights: each statistic with Rao and Scott's second-order ",
                                 "adjustment, on its Satterthwaite df.\n"))
  }
  n <- fits[[1]]$n_persons
  out <- data.frame(
    logLik = ll, df = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
    Chisq = chisq, `Chi Df` = chi_df,
    `Pr(>Chisq)` = stats::pchisq(chisq, chi_df, lower.tail = FALSE),
    row.names = labels[ord], check.names = FALSE
  )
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
  # A parameter that an item's family lacks is held at its absent value
  # there: a 2PL item is a 3PL item with c held at 0.
  absent <- families_absent_values(cs$families, cl$families)
  for (p in union(names(cl$est), names(cs$est))) {
    s <- constraint_of(cs, p, absent)
    l <- constraint_of(cl, p, absent)
    held <- !l$est
    if (any(s$est[held]) || !identical(s$fixed[held], l$fixed[held])) return(FALSE)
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

# Rao and Scott's adjustment of a likelihood-ratio (or score) statistic
# between nested models under sampling weights. With H the larger model's
# information and J the meat of its sandwich (sum_i w_i^2 s_i s_i'), both
# on the caller's scale, and A the map of the smaller model's free
# parameters into the larger's, the statistic is a sum of chi-squares of
# one df times the eigenvalues of V (H - H A (A'HA)^-1 A'H), V = H^-1 J
# H^-1, all 1 in a simple sample; their sum and the sum of their squares.
rao_scott_traces <- function(h, j, a) {
  v <- solve(h, t(solve(h, j)))
  m <- h
  if (ncol(a) > 0) {
    ha <- h %*% a
    m <- h - ha %*% solve(crossprod(a, ha), t(ha))
  }
  vm <- v %*% m
  # With H positive definite the eigenvalues are at least 0. Where H is not
  # (the log-posterior not concave where it was taken, as a 3PL item's can
  # be), one can be negative among positive ones while their sum and
  # squares still look like a statistic's: no traces, so that
  # rao_scott_test() gives NA with its warning.
  if (!all(is.finite(vm))) return(c(NA_real_, NA_real_))
  lambda <- Re(eigen(vm, only.values = TRUE)$values)
  if (length(lambda) > 0 && min(lambda) < -1e-6 * max(abs(lambda))) return(c(NA_real_, NA_real_))
  c(sum(diag(vm)), sum(vm * t(vm)))
}

# The statistic `x2` with Rao and Scott's second-order adjustment from the
# traces of rao_scott_traces(): x2 / c, c = sum l^2 / sum l, which has the
# mean and the variance of a chi-square of (sum l)^2 / sum l^2 df.
rao_scott_test <- function(x2, traces) {
  # Eigenvalues whose sum is not positive come of an information that is
  # not positive definite where it was taken (an item on a bound, say):
  # there the adjustment is no statistic, and a number would be a wrong one.
  if (!(is.finite(traces[[1]]) && is.finite(traces[[2]]) && traces[[1]] > 0 && traces[[2]] > 0)) {
    warn(paste0("The design's adjustment of a statistic is not defined here: the information ",
                "is not positive definite where it was taken (an item on a bound?); the test ",
                "is NA."), "quovela_warning_design")
    return(list(x2 = NA_real_, df = NA_real_, p_value = NA_real_))
  }
  stat <- x2 / (traces[[2]] / traces[[1]])
  df <- traces[[1]]^2 / traces[[2]]
  list(x2 = stat, df = df, p_value = stats::pchisq(stat, df, lower.tail = FALSE))
}

# The information and the meat of the sandwich of `model` at `par` over
# the parameters that `index` numbers (informative_index()), on the
# caller's scale of the frequencies.
design_information <- function(model, par, backend, index) {
  info <- observed_information(model, par, backend)
  s <- backend$data_info$freq_scale
  index <- index[seq_len(nrow(info))]
  list(h = to_free(info, index) / s, j = to_free(attr(info, "meat"), index) / s^2)
}

# The traces of rao_scott_traces() for the test of the fit `small` nested
# in the fit `large`, at the larger fit's estimates: one pass over the
# persons.
nested_lr_traces <- function(small, large) {
  if (has_regression(large$model$latent)) {
    stop_weighted("The likelihood-ratio test of a latent regression",
                  "the adjustment for the design needs the information of the items and the regression together, which these fits do not have.",
                  user_call("anova"))
  }
  backend <- fit_backend(large)
  on.exit(stop_backend(backend), add = TRUE)
  index <- informative_index(large$model, large$latent_on_bound)
  info <- design_information(large$model, large$par, backend, index)
  rao_scott_traces(info$h, info$j, nested_map(small, large))
}

# The map of the free parameters of the fit `small` into those of `large`,
# in which it is nested (is_nested()): a 0/1 matrix, a row per free
# parameter of `large` and a column per one of `small` (as
# informative_index() numbers them), 1 where the larger's parameter is the
# smaller's. An item's parameter in a group is the smaller's copy of the
# item in that group, or its shared one; a group's mean or variance is the
# smaller's where it estimates it for the same group.
nested_map <- function(small, large) {
  index_l <- informative_index(large$model, large$latent_on_bound)
  index_s <- informative_index(small$model, small$latent_on_bound)
  layout_l <- large$model$layout
  layout_s <- small$model$layout
  v_l <- large$model$groups$virtual
  v_s <- small$model$groups$virtual
  one_group <- n_groups(small$model$groups) < 2
  out <- matrix(0, max(0L, index_l), max(0L, index_s))
  for (b in intersect(names(layout_l$blocks), c(item_parameters, "mean", "var", "beta"))) {
    at_l <- par_index(layout_l, b)
    for (k in seq_along(at_l)) {
      if (index_l[at_l[k]] == 0) next
      k_s <- if (b %in% item_parameters) {
        same <- which(v_s$item == v_l$item[k])
        own <- same[v_s$group[same] == v_l$group[k] & v_l$group[k] > 0]
        if (length(own) == 1) own else same[v_s$group[same] == 0L]
      } else if (b == "beta") {
        match(layout_l$terms[k], layout_s$terms)
      } else if (!one_group && b %in% names(layout_s$blocks)) {
        free_l <- which(layout_l[[paste0("free_", b)]])
        free_s <- which(layout_s[[paste0("free_", b)]])
        match(free_l[k], free_s)
      }
      if (length(k_s) != 1 || is.na(k_s)) next
      j <- index_s[par_index(layout_s, b)[k_s]]
      if (j > 0) out[index_l[at_l[k]], j] <- 1
    }
  }
  out
}
