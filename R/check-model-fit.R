#' Overall fit of a 2PL model: M2, RMSEA and SRMSR
#'
#' The limited-information goodness-of-fit statistic \eqn{M_2} of
#' Maydeu-Olivares and Joe (2005, 2006), from the residuals of the
#' univariate and bivariate margins (the proportions correct of every item
#' and of every pair of items),
#' \deqn{M_2 = N\, e' \left(\Xi^{-1} - \Xi^{-1}\Delta(\Delta'\Xi^{-1}\Delta)^{-1}\Delta'\Xi^{-1}\right) e,}{M2 = N e' (Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1) e,}
#' where \eqn{e} are the observed minus the model's margins, \eqn{\Xi} their
#' asymptotic covariance under the model and \eqn{\Delta} the Jacobian of
#' the margins in the free parameters, all computed exactly at the fit's
#' quadrature nodes and prior weights. Under the model \eqn{M_2} is
#' asymptotically chi-square with as many degrees of freedom as margins
#' less free parameters (fixed slopes are not free). For 3PL items
#' ([fit_irt()]) the margins are those of each item's own model, and the
#' Jacobian has a column for every c the fit estimates.
#'
#' The RMSEA is \eqn{\sqrt{\max(M_2 - df, 0) / (df (N - 1))}}{sqrt(max(M2 - df, 0) / (df (N - 1)))},
#' with a 90% interval from the noncentral chi-square distribution. With
#' \eqn{G} groups, `rmsea_groups = "pooled"` (the default, as mirt gives
#' it) takes \eqn{N} as the total over the groups; `"steiger"` multiplies
#' it, and its interval, by \eqn{\sqrt G} (Steiger, 1998; as lavaan
#' gives it), the RMSEA of the average group. The
#' SRMSR is the root mean square, over the pairs of items, of the observed
#' minus the model's correlations (phi coefficients) of the pair.
#' Frequencies weight the margins; \eqn{N} is their sum.
#'
#' With sampling weights ([fit_2pl()]'s `weights`) the margins are the
#' weighted proportions, \eqn{N} is the number of persons (the weights are
#' scaled to sum to it), and M2 takes Rao and Scott's (1984) second-order
#' adjustment: with \eqn{\Omega} the covariance of the margins in the
#' weighted sample (the linearised variance \eqn{\sum_i w_i^2 (m_i -
#' p)(m_i - p)'} of the persons' moments about the margins), the weighted
#' M2 is a sum of chi-squares of one df times the eigenvalues \eqn{\lambda}
#' of \eqn{C_2 \Omega}, and it is reported as \eqn{M_2 / c}, \eqn{c =
#' \sum\lambda^2 / \sum\lambda}, on \eqn{(\sum\lambda)^2 /
#' \sum\lambda^2} degrees of freedom (not a whole number); the RMSEA
#' takes both. The unadjusted M2, its df and the mean design effect
#' \eqn{\bar\lambda} are in `rao_scott`. Weights that are all equal are
#' no weights, and give the plain M2.
#'
#' With missing answers (booklets, long data) every margin is computed over
#' the persons who answered its items, and \eqn{\Xi} is the covariance of
#' these margins: the model's covariance per person of two margins times
#' the number of persons who answered the items of both, over the product
#' of the margins' own numbers (for complete data this is \eqn{\Xi / N}).
#' Pairs that no person answered together drop out, and with them their
#' degrees of freedom.
#'
#' This needs the answers to be missing completely at random given the
#' design: the booklet a person answered unrelated to the answers (booklets
#' rotated at random), which is more than the fit needs. The fit holds
#' when the missingness depends on the answers given (a multistage test
#' whose second stage is routed on the first), but M2, S-X2, the
#' summed-score table and LD X2 then compare persons who differ by design,
#' and reject true models (on a two-stage design, M2 rejected all of them).
#' These checks test for such routing, where the booklets share items that
#' every one of them holds: an analysis of variance of the persons' score
#' on those items over the booklets (within each group), and they warn,
#' with class `"quovela_warning_routed"`, when its p-value is below 0.001.
#'
#' With a histogram ability distribution its weights are taken as known,
#' as they are for the standard errors: the degrees of freedom are the
#' margins less the free parameters of the items (a histogram of 61 nodes
#' counted as 58 free weights would leave a test of 14 items 19 df where
#' its M2 has about 77).
#'
#' @param fit A fit from [fit_2pl()]. With groups, M2 stacks every group's
#'   margins under its own ability distribution.
#' @param workers Workers for the passes over persons: `NULL` (the default)
#'   runs them where the fit ran its own (the cluster it was given, or as
#'   many workers as it had); a whole number makes that many workers for
#'   this call, and a cluster ([quovela_control()]) runs them there. The
#'   results are the same on any number of workers.
#' @param cores Deprecated: a number of workers, now given as `workers`.
#' @param verbose Say when the statistic's covariance matrix of the margins
#'   is factored, when that takes a while (a thousand margins or more: a
#'   test of 45 items or more; with 100 items, 5,050 margins, some seconds
#'   to a minute by the linear algebra library). Defaults to
#'   `interactive()`.
#' @param rmsea_groups For a fit of several groups: `"pooled"` or
#'   `"steiger"` (see Details).
#' @return An object of class `"quovela_model_fit"`: a list with `M2`,
#'   `df`, `p_value`, `RMSEA`, `RMSEA_90` (the interval), `SRMSR`, `N`,
#'   `n_margins` and `n_free`, and with sampling weights `rao_scott` (a
#'   list of the unadjusted `M2` and `df`, the mean `design_effect` and the
#'   `scale` c); it prints as a short report.
#' @references
#' Maydeu-Olivares, A. and Joe, H. (2005). Limited- and full-information
#' estimation and goodness-of-fit testing in \eqn{2^n} contingency tables.
#' *Journal of the American Statistical Association*, 100, 1009-1020.
#'
#' Maydeu-Olivares, A. and Joe, H. (2006). Limited information
#' goodness-of-fit testing in multidimensional contingency tables.
#' *Psychometrika*, 71, 713-732.
#'
#' Rao, J. N. K. and Scott, A. J. (1984). On chi-squared tests for
#' multiway contingency tables with cell proportions estimated from survey
#' data. *The Annals of Statistics*, 12, 46-60.
#'
#' Steiger, J. H. (1998). A note on multiple sample extensions of the RMSEA
#' fit index. *Structural Equation Modeling*, 5, 411-419.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' model_fit(fit)
#' @export
model_fit <- function(fit, workers = NULL, verbose = interactive(),
                      rmsea_groups = c("pooled", "steiger"), cores = NULL) {
  call <- user_call("model_fit")
  check_fit(fit, call = call)
  workers <- check_workers(workers, call, cores)
  check_flag(verbose, "verbose", call = call)
  rmsea_groups <- check_choice(rmsea_groups, c("pooled", "steiger"), "rmsea_groups", call)
  if (has_regression(fit$model$latent)) {
    stop_arg("M2 of a fit with a latent regression is not available; check the fit without `regression`.",
             call = call)
  }
  if (n_groups(fit$model$groups) > 1) {
    return(with_itemtypes(group_model_fit(fit, workers, call, verbose, rmsea_groups), fit))
  }
  n_items <- nrow(fit$coefficients)
  n_free <- m2_free_parameters(fit)
  n_margins <- n_items * (n_items + 1) / 2
  if (n_margins <= n_free) {
    needed <- n_items
    while (needed * (needed + 1) / 2 <= n_free) needed <- needed + 1
    stop_arg(sprintf(paste0("M2 has no degrees of freedom: %d items give %d margins for %d ",
                            "free parameters. `fit` needs at least %d items."),
                     n_items, as.integer(n_margins), n_free, needed), call = call)
  }
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  warn_if_routed(backend, "M2")
  m <- m2_parts(fit, backend)
  index <- fit$model$free$index
  e <- m$observed$pi - m$model$pi
  jac <- to_free(m$jacobian, index, 2)
  n_union <- m$observed$n_union
  design <- if (sampling_weighted(fit)) group_margin_design(backend, m$pairs, 1L)[[1]]
  if (is.null(n_union)) {
    n <- m$observed$n
    # The design's covariance per person, as the model's `xi` is.
    omega <- if (!is.null(design)) n * margin_design_covariance(design, m$observed$pi, rep(n, length(e)))
    stat <- m2_statistic(e, m$xi, jac, n, call, verbose, omega)
  } else {
    # With missing answers each margin has its own persons: the covariance
    # of two observed margins is the model's per person times the persons
    # who answered both over the product of their numbers. Margins that no
    # one answered drop out, and with them their degrees of freedom.
    keep <- diag(n_union) > 0
    xi <- answered_margin_covariance(m$xi, n_union, keep)
    n_margins <- sum(keep)
    if (n_margins <= n_free) {
      stop_arg(sprintf(paste0("M2 has no degrees of freedom: the pairs of items answered together ",
                              "give %d margins for %d free parameters."), n_margins, n_free),
               call = call)
    }
    omega <- if (!is.null(design)) {
      margin_design_covariance(design, m$observed$pi, diag(n_union))[keep, keep, drop = FALSE]
    }
    stat <- m2_statistic(e[keep], xi, jac[keep, , drop = FALSE], 1, call, verbose, omega)
  }
  r_obs <- margin_correlations(m$observed)
  r_mod <- margin_correlations(m$model)
  with_itemtypes(m2_result(stat, n_margins, n_free, m$observed$n,
                           sqrt(mean((r_obs - r_mod)[m$pairs]^2, na.rm = TRUE))), fit)
}

# The result of model_fit() with the item families of the fit it tests
# (`itemtypes`, by name) where they are not the 2PL's alone.
with_itemtypes <- function(out, fit) {
  fams <- fit$model$constraints$families
  if (!is.null(fams)) out$itemtypes <- unique(family_names(fams))
  out
}

#' @export
print.quovela_model_fit <- function(x, digits = 4, ...) {
  cat("Limited-information fit of the ", paste(x$itemtypes %||% "2PL", collapse = "/"),
      " model (univariate and bivariate margins",
      if (!is.null(x$groups)) sprintf(" of the groups %s", quote_items(x$groups)), ")\n", sep = "")
  if (is.null(x$rao_scott)) {
    cat(sprintf("M2 = %.*f, df = %d, p = %s\n", 2, x$M2, x$df,
                format.pval(x$p_value, digits = digits)))
  } else {
    rs <- x$rao_scott
    cat(sprintf("M2 = %.*f, df = %.2f, p = %s (Rao-Scott for the sampling weights: %.2f on %d df, ",
                2, x$M2, x$df, format.pval(x$p_value, digits = digits), rs$M2, rs$df),
        sprintf("mean design effect %.3f)\n", rs$design_effect), sep = "")
  }
  cat(sprintf("RMSEA = %.*f, 90%% interval [%.*f, %.*f]\n", digits, x$RMSEA, digits,
              x$RMSEA_90[1], digits, x$RMSEA_90[2]))
  cat(sprintf("SRMSR = %.*f\n", digits, x$SRMSR))
  cat(sprintf("N = %s; %d margins, %d free parameters\n", format_count(x$N), x$n_margins,
              x$n_free))
  invisible(x)
}

# The pieces of M2 at the fit: observed and model margins, the margins'
# covariance and their Jacobian in all parameters.
m2_parts <- function(fit, backend = serial_backend(fit$model$data)) {
  quad <- fit$model$quad
  par <- fit_item_par(fit)
  prob <- items_node_prob(par, quad$nodes)
  pairs <- item_pairs(nrow(prob))
  w <- population_weights(fit)
  model <- model_margins(prob, w, pairs)
  # An estimated mean or variance of the population moves the margins too.
  latent <- fit$model$latent
  mom <- group_moments(fit$par, latent)
  free <- latent_free(latent)
  dw <- if (latent$type == "normal") {
    normal_weight_gradient(w, quad$nodes, mom$mean[1], mom$var[1])[c("mean", "var")[c(free$mean[1], free$var[1])]]
  } else list()
  list(
    pairs = pairs, model = model, observed = observed_margins(backend, pairs),
    xi = margin_covariance(prob, w, pairs, model),
    jacobian = margin_jacobian(prob, w, quad$nodes, pairs, fit$model$layout, dw,
                               d_par = items_prob_gradient(par, quad$nodes))
  )
}

# M2 of a fit of several groups: the margins of every group over its own
# persons and items (each group's margins with its own ability
# distribution), stacked, with a block-diagonal covariance and the Jacobian
# in all free parameters; the degrees of freedom are all groups' margins
# less the free parameters. RMSEA from the total N, SRMSR over all groups'
# pairs.
group_model_fit <- function(fit, workers, call, verbose = FALSE, rmsea_groups = "pooled") {
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  warn_if_routed(backend, "M2")
  model <- fit$model
  quad <- model$quad
  layout <- model$layout
  par <- fit_item_par(fit)
  prob <- items_node_prob(par, quad$nodes)
  d_par <- items_prob_gradient(par, quad$nodes)
  pairs <- item_pairs(nrow(prob))
  n_groups <- model$latent$n_groups
  sums <- on_caller_scale(run_pass(backend, group_margin_visitor(pairs, n_groups)),
                          backend$data_info)
  latent <- model$latent
  mom <- group_moments(fit$par, latent)
  free <- latent_free(latent)
  design <- if (sampling_weighted(fit)) group_margin_design(backend, pairs, n_groups)
  e <- numeric(0)
  xi <- omega <- list()
  jac <- NULL
  r2 <- numeric(0)
  n_items <- nrow(prob)
  for (g in seq_len(n_groups)) {
    obs <- answered_margins(sums[[g]], pairs)
    keep <- diag(obs$n_union) > 0
    w <- fit$latent_weights[g, ]
    mm <- model_margins(prob, w, pairs)
    # The group's estimated mean and variance move its margins through its
    # weights, each in its own column of the layout.
    dw <- cols <- list()
    if (latent$type == "normal") {
      grad <- normal_weight_gradient(w, quad$nodes, mom$mean[g], mom$var[g])
      for (b in c("mean", "var")[c(free$mean[g], free$var[g])]) {
        dw[[b]] <- grad[[b]]
        cols[[b]] <- par_index(layout, b)[sum(free[[b]][seq_len(g)])]
      }
    }
    j <- margin_jacobian(prob, w, quad$nodes, pairs, layout, dw, cols, d_par)
    e <- c(e, (obs$pi - mm$pi)[keep])
    xi[[g]] <- answered_margin_covariance(margin_covariance(prob, w, pairs, mm), obs$n_union, keep)
    if (!is.null(design)) {
      omega[[g]] <- margin_design_covariance(design[[g]], obs$pi, diag(obs$n_union))[keep, keep, drop = FALSE]
    }
    jac <- rbind(jac, j[keep, , drop = FALSE])
    # Residual correlations of the pairs the group answered.
    answered_pair <- keep[-seq_len(n_items)]
    r2 <- c(r2, ((margin_correlations(obs) - margin_correlations(mm))[pairs])[answered_pair]^2)
  }
  n_margins <- length(e)
  n_free <- m2_free_parameters(fit)
  if (n_margins <= n_free) {
    stop_arg(sprintf("M2 has no degrees of freedom: the groups' margins are %d for %d free parameters.",
                     n_margins, n_free), call = call)
  }
  stat <- m2_statistic(e, xi, to_free(jac, model$free$index, 2), 1, call, verbose,
                       if (!is.null(design)) omega)
  out <- m2_result(stat, n_margins, n_free, sum(vapply(sums, `[[`, numeric(1), "n")),
                   sqrt(mean(r2)), groups = model$groups$levels)
  if (rmsea_groups == "steiger") {
    out$RMSEA <- sqrt(n_groups) * out$RMSEA
    out$RMSEA_90 <- sqrt(n_groups) * out$RMSEA_90
  }
  out$rmsea_groups <- rmsea_groups
  out
}

# The result of model_fit() from M2, the numbers of margins and free
# parameters, N and the SRMSR.
m2_result <- function(stat, n_margins, n_free, n, srmsr, groups = NULL) {
  df <- as.integer(n_margins - n_free)
  traces <- attr(stat, "design")
  stat <- as.vector(stat)
  adjusted <- NULL
  if (!is.null(traces)) {
    # Rao and Scott's second-order adjustment: M2 of the weighted margins
    # is a sum of chi-squares of 1 df times the eigenvalues of the design's
    # covariance over the model's (in the space the statistic tests), and
    # M2 / c with c = sum l^2 / sum l has the mean and the variance of a
    # chi-square of (sum l)^2 / sum l^2 df.
    adjusted <- list(M2 = stat, df = df, design_effect = traces[[1]] / df,
                     scale = traces[[2]] / traces[[1]])
    test <- rao_scott_test(stat, traces)
    stat <- test$x2
    df <- test$df
  }
  out <- list(M2 = stat, df = df, p_value = stats::pchisq(stat, df, lower.tail = FALSE),
              RMSEA = rmsea(stat, df, n), RMSEA_90 = rmsea_interval(stat, df, n),
              SRMSR = srmsr, N = n, n_margins = as.integer(n_margins), n_free = n_free)
  out$groups <- groups
  out$rao_scott <- adjusted
  structure(out, class = "quovela_model_fit")
}

# The margins of every group (answered_margin_visitor()), a block adding to
# its own group's.
group_margin_visitor <- function(pairs, n_groups) {
  by_group_visitor(answered_margin_visitor(pairs), n_groups)
}


# N e' C2 e with C2 the orthogonal complement of the Jacobian weighted by
# the inverse covariance: the residual of the whitened margins after their
# projection on the whitened Jacobian. `xi` is the margins' covariance, or
# a list of the diagonal blocks of a block-diagonal one (the groups'
# margins, in the order of `e`), each factored alone.
m2_statistic <- function(e, xi, jacobian, n, call = NULL, verbose = FALSE, design = NULL) {
  blocks <- if (is.list(xi)) xi else list(xi)
  sizes <- vapply(blocks, nrow, integer(1))
  at <- cumsum(c(0L, sizes))
  z_e <- numeric(length(e))
  z_d <- matrix(0, nrow(jacobian), ncol(jacobian))
  design_blocks <- if (is.list(design)) design else if (!is.null(design)) list(design)
  z_design <- if (!is.null(design)) matrix(0, length(e), length(e))
  for (k in seq_along(blocks)) {
    r <- progress_line(verbose && sizes[k] >= 1000,
                       sprintf("M2: factoring the covariance matrix of %s margins", format_count(sizes[k])),
                       tryCatch(chol(blocks[[k]]), error = function(err) NULL))
    if (is.null(r)) {
      stop_arg("The covariance matrix of the margins is singular at the estimates; M2 is not ",
               "defined for this fit.", call = call)
    }
    rows <- at[k] + seq_len(sizes[k])
    z_e[rows] <- backsolve(r, e[rows], transpose = TRUE)
    z_d[rows, ] <- backsolve(r, jacobian[rows, , drop = FALSE], transpose = TRUE)
    if (!is.null(design)) {
      half <- backsolve(r, design_blocks[[k]], transpose = TRUE)
      z_design[rows, rows] <- backsolve(r, t(half), transpose = TRUE)
    }
  }
  qr_d <- qr(z_d)
  stat <- n * sum(qr.resid(qr_d, z_e)^2)
  if (is.null(design)) return(stat)
  # The eigenvalues of the design's covariance of the margins against the
  # model's, in the space orthogonal to the Jacobian that M2 tests: those
  # of P A P, A the design's whitened covariance and P the projection, by
  # their sum and the sum of their squares.
  q <- qr.Q(qr_d)[, seq_len(qr_d$rank), drop = FALSE]
  aq <- z_design %*% q
  qaq <- crossprod(q, aq)
  pap <- z_design - tcrossprod(aq, q) - tcrossprod(q, aq) + q %*% tcrossprod(qaq, q)
  structure(stat, design = c(sum(diag(z_design)) - sum(diag(qaq)), sum(pap^2)))
}

# Root mean square error of approximation of a chi-square statistic.
rmsea <- function(x2, df, n) sqrt(pmax(x2 - df, 0) / (df * (n - 1)))

# The 90% interval of the RMSEA from the noncentral chi-square distribution.
rmsea_interval <- function(x2, df, n) {
  if (x2 > 1e6) {
    # The noncentral chi-square is normal there, mean df + l and variance
    # 2 (df + 2 l), and its distribution function no longer converges.
    ncp_at <- function(prob) {
      z <- stats::qnorm(prob)
      f <- function(l) (x2 - df - l) / sqrt(2 * (df + 2 * l)) - z
      stats::uniroot(f, c(0, 2 * x2 + 10 * sqrt(x2) + 100), tol = 1e-10 * x2)$root
    }
    return(sqrt(c(ncp_at(0.95), ncp_at(0.05)) / (df * (n - 1))))
  }
  ncp_at <- function(prob) {
    if (stats::pchisq(x2, df) < prob) return(0)
    hi <- max(1, x2)
    while (stats::pchisq(x2, df, ncp = hi) > prob) hi <- 2 * hi
    stats::uniroot(function(l) stats::pchisq(x2, df, ncp = l) - prob, c(0, hi),
                   tol = 1e-10)$root
  }
  sqrt(c(ncp_at(0.95), ncp_at(0.05)) / (df * (n - 1)))
}

# The free parameters that M2's margins lose degrees of freedom to: those
# with a column in the Jacobian of the margins, the items' and the normal
# groups' means and variances. A histogram's weights are taken as known,
# as for the standard errors: with their estimation counted, a test of 14
# items and 58 weights rejected every true model.
m2_free_parameters <- function(fit) fit$model$free$n
