#' Fit the two-parameter logistic model
#'
#' Fits the 2PL model in slope/threshold form,
#' \deqn{P(x_{ij} = 1 \mid \theta_i) = \frac{1}{1 + \exp(-(a_j \theta_i - \nu_j))},}{P(x_ij = 1 | theta_i) = 1 / (1 + exp(-(a_j theta_i - nu_j))),}
#' with \eqn{\theta \sim N(0, 1)}, by marginal maximum likelihood with the EM
#' algorithm (Bock and Aitkin, 1981). The ability distribution is integrated
#' over `quad_points` equally spaced nodes on \eqn{[-6, 6]}
#' ([normal_quadrature()]).
#'
#' Each EM cycle runs an E-step in R, which turns the responses into
#' expected numbers of responses and of correct responses per item and node
#' (identical response patterns are collapsed first when that pays, and
#' persons are processed in blocks so that memory stays bounded), and a
#' compiled M-step that updates every item by Fisher scoring inside its box
#' of bounds. Cycles are accelerated with the squared extrapolation method
#' SQUAREM (Varadhan and Roland, 2008); an extrapolated point is kept only
#' if it does not lower the log-likelihood, so the log-likelihood of the
#' accepted iterates never decreases. The fit stops when the largest change
#' of any parameter over a cycle is below `tol` ([quovela_control()]).
#'
#' Each cycle is an ascent: an item whose M-step result would lower its
#' expected complete-data log-likelihood (Fisher scoring can overshoot from a
#' point where the information is small) has its step shortened toward its
#' previous values until the value rises. This keeps the log-likelihood of
#' the accepted iterates from decreasing on every design, including items
#' answered only by persons who answered nothing else. A fit that stops where
#' an item's information is singular is reported as not converged.
#'
#' Starting values come from the classical item statistics: with \eqn{p_j}
#' the proportion correct and \eqn{r_j} the biserial item-rest correlation
#' (clamped to \eqn{[-0.9, 0.9]}), \eqn{a_j = 1.702\, r_j / \sqrt{1 - r_j^2}}
#' and \eqn{\nu_j = -\Phi^{-1}(p_j) \sqrt{1.702^2 + a_j^2}}, which match the
#' item's proportion correct under the model. Both statistics are taken over
#' the persons who answered some other item too; for an item that no such
#' person answered, \eqn{p_j} is its proportion correct over all its answers.
#'
#' With `group`, each group has its own ability distribution on the same
#' nodes (a normal with estimated mean and variance, discretised on them,
#' or a histogram); the E-step takes each person's group prior, and the
#' M-step updates the items from the counts of all groups together and each
#' group's distribution from its posterior weights. [dif_test()] tests the
#' items for differential functioning between the groups.
#'
#' Missing responses (`NA`) are ignorable: a person contributes to an item
#' only where the item was answered. Persons who answered nothing are
#' dropped from the fit (with a message); [predict()] gives them the prior.
#'
#' Standard errors come from the observed information of the marginal
#' log-likelihood, computed analytically with Louis's (1982) formula.
#'
#' @param data A matrix or data frame of 0/1 responses (numeric, integer or
#'   logical), persons in rows, items in columns, `NA` for missing. Item
#'   names are the column names, or `item1`, `item2`, ... when there are none.
#' @param freq Optional non-negative frequencies of the rows, for a table of
#'   response patterns. `NULL` (the default) counts every row once. Only
#'   their ratios matter to the estimates: the same frequencies times any
#'   positive factor give the same item parameters.
#' @param fixed_a Optional slopes to hold fixed: a numeric vector named by
#'   item (`c(item2 = 1)`), or an unnamed vector with one value per item,
#'   `NA` for the slopes to estimate.
#' @param a_bounds,nu_bounds Bounds for the slopes and the thresholds: a
#'   pair `c(lower, upper)` for all items, or a matrix with one row
#'   `(lower, upper)` per item. The defaults are wide enough not to bind on
#'   well-behaved data but keep an item whose slope runs away finite; an
#'   estimate that ends on a bound gets a warning. A slope whose lower and
#'   upper bounds are equal is fixed at that value, as with `fixed_a`.
#' @param quad_points Number of quadrature nodes, a whole number from 5 to
#'   1001.
#' @param group Optional group of every row (a factor, character or integer
#'   vector, no `NA`) for a multiple-group fit. The first level (of a
#'   factor; otherwise the first in sorted order) is the reference group,
#'   whose ability distribution is N(0, 1); every other group has its mean
#'   and variance estimated, linked through the items the groups share. A
#'   group with one level is the single-group fit.
#' @param free_items Optional names of items whose slope and threshold are
#'   estimated separately in every group (they appear as `item[group]` in
#'   [coef()]); the other items are the anchors. At least one item must
#'   stay an anchor.
#' @param latent The ability distribution: `"normal"` (the default), or
#'   `"histogram"`, the empirical histogram of Bock and Aitkin (1981) and
#'   Woods (2007): the weights of the nodes are estimated in every group,
#'   those of the reference group held to mean 0 and variance 1. The fit
#'   keeps the weights in `latent_weights`, and `plot(fit, type = "latent")`
#'   draws them. Standard errors of a histogram fit are those of the items
#'   with the weights taken as known.
#' @param mean_bounds,var_bounds Bounds for the mean and the variance of
#'   the ability distribution of every group after the first (with
#'   `latent = "normal"`): pairs `c(lower, upper)` of finite numbers, the
#'   variance's lower bound above 0. The defaults keep each distribution
#'   well inside the quadrature nodes on \eqn{[-6, 6]} and no narrower than
#'   a tenth of the reference group's standard deviation. A small group can
#'   hold too little information to place its distribution, so that its
#'   variance runs to 0 or its mean far out; such an estimate stops on its
#'   bound, with a warning of class `"quovela_warning_bound"` that names
#'   the group, and gets no standard error.
#' @param se Compute standard errors? `FALSE` skips them.
#' @param verbose Show progress (one refreshed line per cycle)?
#' @param control Numerical settings from [quovela_control()]: tolerance,
#'   cycle cap, acceleration and block size.
#' @param ... Settings of [quovela_control()] given directly, such as
#'   `tol = 1e-6`, `max_cycles = 1000` or `accelerate = FALSE`; they
#'   override the same settings in `control`.
#' @return An object of class `"quovela_2pl"` ([new_quovela_2pl()] describes
#'   its elements); see [coef.quovela_2pl()], [summary.quovela_2pl()],
#'   [predict.quovela_2pl()] and [plot.quovela_2pl()]. A fit that did not
#'   converge warns with class `"quovela_warning_convergence"`, estimates on
#'   a bound with class `"quovela_warning_bound"`; both are also kept in the
#'   fit (`messages`) and shown by `print()` and `summary()`.
#' @references
#' Bock, R. D. and Aitkin, M. (1981). Marginal maximum likelihood estimation
#' of item parameters: application of an EM algorithm. *Psychometrika*,
#' 46, 443-459.
#'
#' Louis, T. A. (1982). Finding the observed information matrix when using
#' the EM algorithm. *Journal of the Royal Statistical Society B*, 44,
#' 226-233.
#'
#' Woods, C. M. (2007). Empirical histograms in item response theory with
#' ordinal data. *Educational and Psychological Measurement*, 67, 73-87.
#'
#' Varadhan, R. and Roland, C. (2008). Simple and globally convergent methods
#' for accelerating the convergence of any EM algorithm. *Scandinavian
#' Journal of Statistics*, 35, 335-353.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' fit
#' summary(fit)
#' head(predict(fit))
#'
#' # the same model with every slope held at 1
#' fit1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5))
#' anova(fit1, fit)
#'
#' # two groups, the second with its own mean and variance
#' g <- rep(c("A", "B"), each = 500)
#' x <- simulate_2pl(1000, a = c(1, 1.5, 0.8, 2, 1.2), nu = c(-1, 0, 0.5, 1, 0),
#'                   group = g, mean = c(0, 0.5), var = c(1, 0.8), seed = 1)
#' fit_g <- fit_2pl(x, group = g)
#' fit_g$groups
#'
#' # a tighter tolerance, given directly or through the control object
#' fit_2pl(lsat6[1:5], freq = lsat6$freq, tol = 1e-8, se = FALSE)$cycles
#' @export
fit_2pl <- function(data, freq = NULL, fixed_a = NULL,
                    a_bounds = c(-10, 10), nu_bounds = c(-40, 40),
                    quad_points = 61, se = TRUE, verbose = interactive(),
                    group = NULL, free_items = NULL, latent = c("normal", "histogram"),
                    mean_bounds = c(-4, 4), var_bounds = c(0.01, 9),
                    control = quovela_control(), ...) {
  call <- user_call("fit_2pl")
  check_flag(se, "se", call = call)
  check_flag(verbose, "verbose", call = call)
  control <- fit_control(control, list(...), call = call)
  latent_bounds <- check_latent_bounds(mean_bounds, var_bounds, call)
  prepared <- prepare_fit(data, freq, fixed_a, a_bounds, nu_bounds, quad_points, group,
                          free_items, latent, control, call, latent_bounds)
  estimate_fit(prepared, se, verbose, call = match.call())
}

# The staged fit: the data and the model settled and checked (prepare_fit()),
# then estimated from starting values (estimate_fit()), so that refits such
# as those of dif_test() can start where a fit ended.
prepare_fit <- function(data, freq, fixed_a, a_bounds, nu_bounds, quad_points, group, free_items,
                        latent, control, call = NULL, latent_bounds = default_latent_bounds(),
                        anchored = TRUE) {
  quad_points <- check_count(quad_points, "quad_points", min = 5, max = 1001, call = call)
  if (!is.character(latent) || !latent[1] %in% c("normal", "histogram")) {
    stop_arg("`latent` must be \"normal\" or \"histogram\"; got ", describe(latent), ".",
             call = call)
  }
  latent <- latent[1]
  resp <- response_matrix(data, call = call)
  items <- item_names(data)
  freq <- check_freq(freq, nrow(resp), call = call)
  gs <- group_structure(group, nrow(resp), items, free_items, call, anchored)
  cons <- model_constraints(items, fixed_a, a_bounds, nu_bounds, call = call)
  if (any(cons$est_a) && length(items) < 3) {
    stop_arg(sprintf(paste0("`data` must have at least 3 items when any slope is ",
                            "estimated; got %d."), length(items)), call = call)
  }
  answered <- if (anyNA(resp)) answers_per_row(resp) > 0 else rep(TRUE, nrow(resp))
  check_identified(resp, freq * answered, items, call = call)
  if (!is.null(gs)) check_freed_identified(resp, freq * answered, gs, items, call)
  check_total_weight(freq * answered, call = call)
  if (!is.null(gs)) check_groups_counted(gs, freq * answered, call)
  if (!all(answered)) {
    message(sprintf("Dropping %d person%s who answered no item.", sum(!answered),
                    if (sum(!answered) == 1) "" else "s"))
  }
  quad <- normal_quadrature(quad_points)
  signature <- data_signature(resp, freq * answered, gs)
  k <- weight_scale(freq * answered)
  freq <- times_power_of_two(freq, k)
  if (is.null(gs)) {
    dat <- new_responses(resp, freq, answered, quad_points, control$block_rows)
    labels <- items
    levels <- NULL
  } else {
    dat <- new_grouped_responses(virtual_responses(resp, gs), freq, answered, gs, quad_points,
                                 control$block_rows)
    # Each virtual item takes the constraints of its item.
    on <- gs$virtual$item
    cons <- list(box = lapply(cons$box, function(b) {
      m <- b[on, , drop = FALSE]
      rownames(m) <- gs$virtual$label
      m
    }), fixed = cons$fixed[on], est_a = cons$est_a[on])
    labels <- gs$virtual$label
    levels <- gs$levels
  }
  dat$freq_scale <- 2^k
  n_groups <- max(1L, length(levels))
  if (latent == "normal" && n_groups > 1) {
    sides <- list(levels[-1], c("lower", "upper"))
    cons$box$mean <- matrix(latent_bounds$mean, n_groups - 1, 2, byrow = TRUE, dimnames = sides)
    cons$box$var <- matrix(latent_bounds$var, n_groups - 1, 2, byrow = TRUE, dimnames = sides)
  }
  model <- list(
    layout = par_layout(labels, levels, latent, quad_points), est_a = cons$est_a,
    box = cons$box, quad = quad,
    latent = if (n_groups > 1 || latent == "histogram") {
      list(type = latent, n_groups = n_groups, bounds = latent_bounds)
    }
  )
  list(dat = dat, model = model, cons = cons, gs = gs, control = control,
       n_rows = nrow(resp), n_dropped = sum(!answered),
       signature = signature)
}

# Estimates a prepared fit from `start` (a parameter set; NULL for the
# classical starting values).
estimate_fit <- function(prepared, se, verbose, start = NULL, call = NULL) {
  dat <- prepared$dat
  model <- prepared$model
  control <- prepared$control
  if (is.null(start)) {
    cons <- prepared$cons
    start <- start_values(dat, cons$est_a, cons$fixed, cons$box)
    if (!is.null(model$latent)) {
      start <- c(start, latent_start(model$latent$type, model$latent$n_groups, model$quad))
    }
  }
  # The passes over persons run on the workers, if there are any.
  backend <- new_backend(dat, usable_cores(control$cores), control$cluster, verbose)
  on.exit(stop_backend(backend), add = TRUE)
  run <- run_em(dat, model, start, control, verbose, backend)
  # The fit keeps the settings, not the cluster's connections.
  kept <- control
  kept["cluster"] <- list(NULL)
  fit <- new_quovela_2pl(run, model, dat, control = kept, n_rows = prepared$n_rows,
                         n_dropped = prepared$n_dropped, call = call, groups = prepared$gs,
                         signature = prepared$signature)
  if (se) {
    # The information grows with the frequencies: back to the caller's scale.
    fit$vcov <- observed_vcov(dat, run$par, model$est_a, model$quad, model$layout, backend,
                              model$latent, fit$latent_on_bound) * dat$freq_scale
    fit$groups <- group_table(fit)
  }
  fit
}

#' The fit object
#'
#' `new_quovela_2pl()` builds the object that [fit_2pl()] returns, of class
#' `"quovela_2pl"`, from the results of the EM run, and issues the fit's
#' warnings (convergence, with class `"quovela_warning_convergence"`, and
#' estimates on a bound, `"quovela_warning_bound"`). It is exported for
#' packages that build on quovela; users get its objects from [fit_2pl()].
#'
#' The object is a list with the elements
#' \describe{
#'   \item{`coefficients`}{Items by (`a`, `nu`).}
#'   \item{`vcov`}{Covariance matrix of the parameters in the order of
#'     `as.vector(coefficients)`, or `NULL` without standard errors.}
#'   \item{`loglik`, `loglik_trace`}{The log-likelihood at the estimates,
#'     and at the start of every cycle and at the end.}
#'   \item{`converged`, `cycles`, `estep_count`, `last_change`}{Whether EM
#'     converged, its cycles and E-steps, and the largest parameter change of
#'     the last cycle.}
#'   \item{`singular`}{Per item: was its information singular at the
#'     estimates (so that EM could not move it)?}
#'   \item{`on_bound`}{Items by (`a`, `nu`): which estimates ended on a
#'     bound of their box.}
#'   \item{`messages`}{The fit's convergence and bound messages (a character
#'     vector, empty when there are none).}
#'   \item{`est_a`}{Per item: is the slope estimated (`FALSE` for a fixed
#'     slope)?}
#'   \item{`bounds`}{The box: a list of items-by-(`lower`, `upper`) matrices
#'     `a` and `nu`.}
#'   \item{`layout`}{The layout of the parameter vector (all slopes, then
#'     all thresholds).}
#'   \item{`n_persons`, `n_rows`, `n_dropped`}{Summed frequencies of the
#'     persons fitted, rows of the data, and rows dropped for answering
#'     nothing.}
#'   \item{`quadrature`}{Nodes and weights ([normal_quadrature()]).}
#'   \item{`control`, `tol`}{The numerical settings ([quovela_control()]),
#'     and their tolerance.}
#'   \item{`data`}{The response data as the fit worked on them: `resp`, an
#'     integer matrix of the working rows (distinct response patterns where
#'     collapsing them paid, otherwise the data's rows, without the rows
#'     that answered nothing; `NA` for missing); `freq`, their summed
#'     frequencies; `index`, for every row of the data its working row (`NA`
#'     for rows dropped); `has_missing`; `blocks`, the row blocks of the
#'     passes over persons; and `mstep_scale`, the power of two per item by
#'     which the M-step sees the expected counts.}
#'   \item{`groups`}{For a fit with groups: their sizes, and the means and
#'     variances of ability with standard errors.}
#'   \item{`latent`, `latent_weights`, `coefficients_latent`}{The kind of
#'     ability distribution, every group's weights on the nodes (groups x
#'     nodes), and the estimated means and variances of the groups after the
#'     first.}
#'   \item{`group_structure`, `data_group`}{The groups' levels, the freed
#'     items and the virtual items (a freed item once per group), and the
#'     group of every row of the data.}
#'   \item{`signature`}{Fingerprints of the data (and their groups) by
#'     which [anova()] tells fits of the same data.}
#'   \item{`call`}{The call of [fit_2pl()].}
#' }
#'
#' @param run The result of the EM run: `par` (a list with `a` and `nu`),
#'   `converged`, `singular`, `cycles`, `change`, `estep_count`, `trace`,
#'   and `final`, the E-step at the estimates.
#' @param model The model: `layout`, `est_a`, `box` and `quad`.
#' @param dat The response data (see `data` above).
#' @param vcov The covariance matrix, or `NULL` (the default; [fit_2pl()]
#'   adds it after the fit's warnings).
#' @param control The settings from [quovela_control()].
#' @param n_rows,n_dropped Rows of the data, and rows dropped.
#' @param call The call to store.
#' @param groups The group structure (`NULL` for one group).
#' @param signature The fingerprints of the data.
#' @return An object of class `"quovela_2pl"`.
#' @keywords internal
#' @export
new_quovela_2pl <- function(run, model, dat, control, n_rows, n_dropped, call, vcov = NULL,
                            groups = NULL, signature = NULL) {
  items <- model$layout$items
  stopifnot(is.list(run$par), length(run$par$a) == length(items),
            inherits(control, "quovela_control"), inherits(dat, "quovela_responses"))
  messages <- character()
  if (any(run$singular)) {
    messages <- c(messages, sprintf(paste0(
      "The information about the parameters of %s is singular at the last estimates, ",
      "so EM cannot move %s; the fit has not converged."),
      quote_items(items[run$singular]), if (sum(run$singular) > 1) "them" else "it"))
  } else if (!run$converged) {
    messages <- c(messages, sprintf(paste0(
      "EM did not converge in %d cycles; the largest parameter change of the last ",
      "cycle was %.3g (tol = %g)."), run$cycles, run$change, control$tol))
  }
  for (msg in messages) warn(msg, "quovela_warning_convergence")
  on_bound <- estimates_on_bounds(run$par, model$est_a, model$box, items)
  latent_on <- latent_on_bounds(run$par, model$box, groups$levels[-1])
  bound_msg <- c(bound_message(on_bound), latent_bound_message(latent_on))
  for (msg in bound_msg) warn(msg, "quovela_warning_bound")

  coefs <- cbind(a = run$par$a, nu = run$par$nu)
  rownames(coefs) <- items
  lat_coefs <- if (!is.null(run$par$mean)) list(mean = run$par$mean, var = run$par$var)
  fit <- structure(
    list(
      coefficients = coefs, coefficients_latent = lat_coefs, vcov = vcov,
      loglik = on_caller_scale(run$final$loglik, dat),
      converged = run$converged, cycles = run$cycles, estep_count = run$estep_count,
      last_change = run$change,
      loglik_trace = on_caller_scale(c(run$trace, run$final$loglik), dat),
      singular = stats::setNames(run$singular, items), on_bound = on_bound,
      latent_on_bound = latent_on, latent_bounds = model$latent$bounds,
      messages = c(messages, bound_msg),
      est_a = stats::setNames(model$est_a, items), bounds = model$box,
      layout = model$layout, n_persons = on_caller_scale(sum(dat$freq), dat), n_rows = n_rows,
      n_dropped = n_dropped, quadrature = model$quad, control = control,
      tol = control$tol, data = dat, call = call,
      latent = if (is.null(model$latent)) "normal" else model$latent$type,
      latent_weights = fit_latent_weights(run$par, model, groups),
      group_structure = groups[c("levels", "free", "virtual", "items")],
      data_group = groups$index, n_latent_free = latent_free_count(model),
      signature = signature
    ),
    class = "quovela_2pl"
  )
  fit$groups <- group_table(fit)
  fit
}

# The prior weights of every group at the estimates (groups x nodes), named
# by group.
fit_latent_weights <- function(par, model, groups) {
  w <- model_prior(par, model$quad, model$latent)
  if (is.null(w)) w <- matrix(model$quad$weights, 1)
  rownames(w) <- if (is.null(groups)) "all" else groups$levels
  w
}

# The free parameters of a histogram beyond those in the layout: every
# group's weights, less one each for their sum, and two for the reference
# group's mean and variance.
latent_free_count <- function(model) {
  if (is.null(model$latent) || model$latent$type != "histogram") return(0L)
  as.integer(model$latent$n_groups * (length(model$quad$nodes) - 1L) - 2L)
}

# The groups of a fit: their sizes (summed frequencies), means and variances
# of ability with standard errors (NA where fixed or not available); NULL
# for a fit of one group.
group_table <- function(fit) {
  gs <- fit$group_structure
  if (is.null(gs$levels)) return(NULL)
  mom <- latent_moments(fit$latent_weights, fit$quadrature$nodes)
  n <- on_caller_scale(as.vector(tapply(fit$data$freq, factor(fit$data$group, seq_along(gs$levels)),
                                        sum)), fit$data)
  tab <- data.frame(group = gs$levels, n = n, mean = c(0, fit$coefficients_latent$mean),
                    se_mean = NA_real_, var = c(1, fit$coefficients_latent$var), se_var = NA_real_)
  if (fit$latent == "histogram") {
    tab$mean <- mom$mean
    tab$var <- mom$var
  } else if (!is.null(fit$vcov)) {
    se <- sqrt(pmax(diag(fit$vcov), 0))
    tab$se_mean[-1] <- se[par_index(fit$layout, "mean")]
    tab$se_var[-1] <- se[par_index(fit$layout, "var")]
  }
  tab
}

# The latent part of a fit's model, as the EM loop takes it.
fit_latent <- function(fit) {
  n_groups <- nrow(fit$latent_weights)
  if (is.null(n_groups) || (n_groups == 1 && fit$latent == "normal")) return(NULL)
  list(type = fit$latent, n_groups = n_groups)
}

# The parameters of a fit as a parameter set in its layout.
fit_par <- function(fit) {
  par <- coef_par(fit)
  if (!is.null(fit$coefficients_latent)) par <- c(par, fit$coefficients_latent)
  if (fit$latent == "histogram") par$weights <- unname(fit$latent_weights)
  par
}

# The ability distribution of a fit of one group on its nodes: the N(0, 1)
# weights of its quadrature, or its estimated histogram.
population_weights <- function(fit) fit$latent_weights[1, ]

# The prior weights of every group of a fit (groups x nodes), NULL for one
# group with the quadrature's N(0, 1) weights.
fit_prior <- function(fit) model_prior(fit_par(fit), fit$quadrature, fit_latent(fit))
