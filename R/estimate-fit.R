#' Fit the two-parameter logistic model
#'
#' Fits the 2PL model in slope/threshold form,
#' \deqn{P(x_{ij} = 1 \mid \theta_i) = \frac{1}{1 + \exp(-(a_j \theta_i - \nu_j))},}{P(x_ij = 1 | theta_i) = 1 / (1 + exp(-(a_j theta_i - nu_j))),}
#' with \eqn{\theta \sim N(0, 1)}, by marginal maximum likelihood with the EM
#' algorithm (Bock and Aitkin, 1981). The ability distribution is integrated
#' over `quad_points` equally spaced nodes on \eqn{[-6, 6]}
#' ([normal_quadrature()]). Where the reference group's mean or variance is
#' estimated (`ref_mean = NA`, `ref_var = NA`, as in [fit_rasch()]), the
#' nodes follow the estimates: EM runs again on the nodes moved onto the
#' estimated mean plus and minus 6 estimated standard deviations until the
#' two agree to 1e-3 of the standard deviation, and the bounds `mean_bounds`
#' and `var_bounds`, which are set against the reference scale, move with
#' them.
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
#' group's distribution from its posterior weights. With normal
#' distributions every cycle also expands the ability scale (PX-EM; Liu,
#' Rubin and Wu, 1998): the reference group's mean and variance are
#' estimated from its posterior too, and every parameter is mapped back onto
#' the scale on which the reference group has its fixed mean and variance.
#' This leaves the maximum unchanged and takes away the slow drift of the
#' scale that otherwise makes a fit of several groups take two or three
#' times the cycles of one group. [dif_test()] tests the items for
#' differential functioning between the groups.
#'
#' Missing responses (`NA`) are ignorable: a person contributes to an item
#' only where the item was answered. Persons who answered nothing are
#' dropped from the fit (with a message); [predict()] gives them the prior.
#'
#' Standard errors come from the observed information of the marginal
#' log-likelihood, computed analytically with Louis's (1982) formula. Where
#' EM is slow (more than 10 cycles: groups linked through a few items, say)
#' Newton-Raphson steps on that information join the cycles; each is kept
#' only if the log-likelihood rises.
#'
#' Latent regression (`regression`, `person_data`): the ability of person
#' \eqn{i} in group \eqn{g} is \eqn{N(x_i'\beta + m_g, \sigma^2_g)}, with the
#' person variables \eqn{x_i} of the formula centred at their mean over the
#' reference group's persons (weighted as the fit weights them), \eqn{x_i =
#' z_i - \bar z}. So \eqn{m_g} is group \eqn{g}'s mean ability at that
#' centre, and the reference group's, `ref_mean` (by default 0), is that
#' group's mean ability whatever the origin of the variables: it is the
#' origin of the scale, on which the items' thresholds stand. With
#' `ref_var = 1` the coefficients are on the scale of the residual
#' standard deviation. The `regression` table gives each group's intercept
#' at the variables' value 0 instead, \eqn{m_g - \bar z'\beta}, with its
#' standard error: for the reference group it is not `ref_mean` unless the
#' variables' mean there is 0. (TAM's and mirt's latent regressions hold
#' that intercept, \eqn{c_0}, at 0: their thresholds are \eqn{\nu_j - a_j
#' c_0}, and `rescale_fit(fit, A = 1, B = -c_0)` puts a fit on their
#' origin.) It is estimated by marginal maximum likelihood jointly with
#' the items: the E-step gives each person's posterior mean, the M-step fits
#' \eqn{\beta} and the means by weighted least squares on them and each
#' variance given them. On the nodes a person's prior is the discretised
#' normal with the normaliser of \eqn{N(0, \sigma^2_g)}, so that a regression
#' without person variables is the fit without regression. The fit's
#' `regression` table holds the coefficients with standard errors, from the
#' observed information (central differences of the analytic score, two
#' E-steps per free parameter); [plausible_values()] draws abilities under
#' the regression. The items' parameters of such a fit are on the same
#' conditional scale, whose unit is the residual standard deviation of
#' ability given the person variables, not its total standard deviation as
#' in a fit without regression: the slopes of the two are not comparable
#' until they are put on one scale ([link_fits()], [rescale_fit()]).
#'
#' Constraints: parameters can be fixed one by one (`fixed_a`, `fixed_nu`)
#' or as whole items (`fixed_items`: a table of an item bank, or an earlier
#' fit), and slopes can be constrained equal (`equal_slopes`: the 1PL with
#' `TRUE`). Fixed parameters have no standard error and count in no degree
#' of freedom. With fixed items the scale is theirs, and the reference
#' group's mean and variance can be estimated (`ref_mean = NA`, `ref_var =
#' NA`): a fixed-item calibration of new items onto a bank's scale. The
#' Rasch model is every slope fixed at 1 with the variance estimated,
#' `fit_2pl(data, fixed_a = 1, ref_var = NA)`, which `fit_rasch()` spells;
#' on nodes that follow its standard deviation it is the 1PL
#' (`equal_slopes = TRUE`) with that standard deviation as the common slope,
#' and its log-likelihood is the 1PL's, however wide the ability scale.
#'
#' @section Workers on other hosts:
#' The passes over persons run where `workers` says ([quovela_control()]),
#' with the same results on any workers. On other hosts, keep the
#' connections private: a mirai cluster over TLS, or a socket cluster
#' whose workers connect through SSH tunnels:
#'
#' ```r
#' cl <- mirai::make_cluster(url = mirai::host_url(tls = TRUE),
#'                           remote = mirai::ssh_config(c("ssh://host1", "ssh://host2")))
#' fit <- fit_2pl(x, workers = cl)
#' cl <- parallel::makePSOCKcluster(c("host1", "host2"), master = "127.0.0.1", port = 11001,
#'                                  rshcmd = "ssh -R 11001:127.0.0.1:11001")
#' ```
#'
#' [quovela_workers] says more, and what crosses the network in each
#' phase of a fit.
#'
#' @param data A matrix or data frame of 0/1 responses (numeric, integer or
#'   logical), persons in rows, items in columns, `NA` for missing. Item
#'   names are the column names, or `item1`, `item2`, ... when there are none.
#' @param freq Optional non-negative frequencies of the rows, for a table of
#'   response patterns. `NULL` (the default) counts every row once. Only
#'   their ratios matter to the estimates: the same frequencies times any
#'   positive factor give the same item parameters.
#' @param fixed_a,fixed_nu Optional slopes and thresholds to hold fixed: a
#'   numeric vector named by item (`c(item2 = 1)`), an unnamed vector with
#'   one value per item (`NA` for those to estimate), or one value for all.
#' @param a_bounds,nu_bounds Bounds for the slopes and the thresholds: a
#'   pair `c(lower, upper)` for all items, or a matrix with one row
#'   `(lower, upper)` per item. The defaults are wide enough not to bind on
#'   well-behaved data but keep an item whose slope runs away finite; an
#'   estimate that ends on a bound gets a warning. A slope whose lower and
#'   upper bounds are equal is fixed at that value, as with `fixed_a`.
#' @param quad_points Number of quadrature nodes, a whole number from 5 to
#'   1001.
#' @param group Optional group of every row (a factor, character or integer
#'   vector, no `NA`) for a multiple-group fit, or the name of a column that
#'   holds it: a column of `data` (taken out of the responses) or of
#'   `person_data`. For long data ([long_responses()]) the groups are
#'   matched to the persons by id: give a vector named by person id, or a
#'   column of `person_data` by name; an unnamed vector is taken in the
#'   order of the long data's persons (`long$persons`, sorted ids). The
#'   first level (of a factor; otherwise the first in sorted order) is the
#'   reference group, whose ability distribution is N(0, 1); every other
#'   group has its mean and variance estimated, linked through the items
#'   the groups share (groups that no shared or fixed item ties to the
#'   reference group are refused). A group with one level is the
#'   single-group fit.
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
#' @param fixed_items Optional items to hold fixed whole: a data frame with
#'   columns `item`, `a` and `nu` (an item bank; its items that are not in
#'   `data` are passed over, an `NA` leaves that parameter free), or a fit
#'   from `fit_2pl()`, matched by item name.
#' @param equal_slopes Optional slopes to constrain equal: `TRUE` for one
#'   slope common to all items, a vector of items (names or positions) for
#'   one set, or a list of such vectors for several sets, each with its own
#'   slope.
#' @param start Optional starting values: the path of a checkpoint
#'   ([quovela_control()]) of this fit, from which it goes on; a fit from `fit_2pl()` (a fit of
#'   the same model also gives its ability distributions) or a table with
#'   columns `item`, `a`, `nu`, matched by item name; the other parameters
#'   start from the classical item statistics.
#' @param ref_mean,ref_var The mean and the variance of the reference
#'   group's ability distribution (the only group without `group`); `NA`
#'   estimates it, which needs fixed thresholds (for the mean) or fixed
#'   slopes (for the variance) to set the scale.
#' @param regression Optional latent regression: a one-sided formula of
#'   person variables (`~ ses + gender`) in `person_data`. Every person's
#'   ability is then normal with mean \eqn{x_i'\beta} plus their group's
#'   mean and variance their group's (see Details).
#' @param person_data A data frame of person variables for `regression`
#'   (and `group` by name): for long data ([long_responses()]) one row per
#'   person, matched by the person column of the long data; for a matrix
#'   or data frame with row names, rows matched to them by id where the
#'   table carries ids (a column `id`, or row names given as text), in any
#'   order, every row's id once (ids that do not match are refused);
#'   otherwise one row per row of `data`, in its order. With long data the
#'   table defines the sample: a person it lists who has no answer is a
#'   person of the data, left out of the estimation as a row of `NA` of a
#'   matrix is, and given their prior by [predict()] and
#'   [plausible_values()] (under a latent regression their own). To leave
#'   such persons out, leave them out of the table.
#' @param weights Optional sampling weights of the rows (of the persons of
#'   long data, matched as `group` is), or the name of a column that holds
#'   them: the estimates maximise the weighted likelihood, as with `freq`,
#'   but the standard errors come from the sandwich estimator
#'   \eqn{H^{-1} (\sum_i w_i^2 s_i s_i') H^{-1}} of a weighted sample, with
#'   \eqn{s_i} the score of person \eqn{i} and \eqn{H} the observed
#'   information of the weighted likelihood, not from the information of
#'   \eqn{\sum_i w_i} persons. The weights are scaled to sum to the
#'   number of persons they weight (the summed `freq` of the rows with a
#'   positive weight), as TAM and mirt scale them, so that the
#'   log-likelihood is in persons' units, `nobs()` and BIC count persons,
#'   and no result depends on the weights' scale. Weights that are all
#'   equal are no weights: the fit is the unweighted one, with model-based
#'   standard errors. With `freq` too, every row stands for `freq` persons
#'   of its weight. The tests whose reference distribution assumes
#'   independent counts take Rao and Scott's adjustment for the design, as
#'   their help says: M2 ([model_fit()]), S-X2 ([item_fit()]), LD X2
#'   ([residuals()][residuals.quovela_2pl()]), the likelihood-ratio tests
#'   of [anova()] and the DIF tests of [dif_test()]. What cannot be
#'   adjusted is refused with an error of class `"quovela_error_weights"`
#'   (a split DIF test; anova() of fits with a latent regression).
#' @param booklet Optional booklet (form) of every row: a vector, or the name
#'   of a column of `data` (taken out of the responses) or of `person_data`;
#'   for long data matched to the persons by id, as `group` is. The score
#'   tables ([score_table()]) are then by booklet, each over its items,
#'   S-X2 ([item_fit()]) names its score groups by booklet, and the check
#'   for routed booklets compares the booklets as given. The fit itself
#'   does not change. A person who answered an item that their booklet does
#'   not hold is refused (error class `"quovela_error_booklet"`) where
#'   `booklet_items` gives the booklets' items, and named in a warning
#'   (class `"quovela_warning_booklet"`) otherwise, where a booklet holds
#'   the items that at least 1% of its persons answered.
#' @param booklet_items Optional items of every booklet: a list of item
#'   names named by booklet, or a data frame with columns `booklet` and
#'   `item`.
#' @param se Compute standard errors? `FALSE` skips them.
#' @param verbose Show progress (one refreshed line per cycle)?
#' @param control Numerical settings from [quovela_control()]: tolerance,
#'   cycle cap, acceleration and block size.
#' @param ... Settings of [quovela_control()] given directly, such as
#'   `tol = 1e-6`, `max_cycles = 1000` or `accelerate = FALSE`; they
#'   override the same settings in `control`.
#' @return An object of class `"quovela_2pl"`; see [coef.quovela_2pl()],
#'   [summary.quovela_2pl()], [predict.quovela_2pl()] and
#'   [plot.quovela_2pl()]. A fit that did not converge warns with class
#'   `"quovela_warning_convergence"`, estimates on a bound with class
#'   `"quovela_warning_bound"`, a worker lost on the way (whose work went
#'   on elsewhere, with the same results) with class
#'   `"quovela_warning_worker"`; all are also kept in the fit (`messages`)
#'   and shown by `print()` and `summary()`. The object is a list with the
#'   elements
#'   \describe{
#'     \item{`coefficients`}{Items by (`a`, `nu`); a freed item has a row
#'       per group, `item[group]`.}
#'     \item{`coefficients_latent`}{The means and variances of the groups
#'       after the first (normal ability distributions), or `NULL`.}
#'     \item{`vcov`}{Covariance matrix of the parameters in the order of
#'       `as.vector(coefficients)` and then the latent means and variances,
#'       or `NULL` without standard errors.}
#'     \item{`loglik`, `loglik_trace`}{The log-likelihood at the estimates,
#'       and at the start of every cycle and at the end.}
#'     \item{`converged`, `cycles`, `estep_count`, `last_change`}{Whether EM
#'       converged, its cycles and E-steps (of every run, where the nodes
#'       moved onto an estimated scale), and the largest parameter change
#'       of the last cycle. `loglik_trace` is of the last run, on the fit's
#'       nodes.}
#'     \item{`singular`}{Per item: was its information singular at the
#'       estimates (so that EM could not move it)?}
#'     \item{`on_bound`, `latent_on_bound`}{Which estimates ended on a bound:
#'       items by (`a`, `nu`), and groups after the first by (`mean`,
#'       `var`).}
#'     \item{`messages`}{The fit's convergence and bound messages, and a
#'       note of every worker it lost (a character vector, empty when there
#'       are none).}
#'     \item{`n_persons`}{Summed frequencies of the persons fitted (with
#'       sampling weights, the persons, not the weights' sum).}
#'     \item{`groups`}{For a fit with groups: their sizes (`n`, summed
#'       frequencies; under sampling weights each group's share of the
#'       weighted persons, in persons' units), and the means and variances of
#'       ability with standard errors.}
#'     \item{`latent_weights`}{Every group's prior weights on the nodes
#'       (groups x nodes).}
#'     \item{`par`}{The estimates as a list of the item parameters (`a`,
#'       `nu`) and the latent ones (`mean`, `var`, or `weights`).}
#'     \item{`model`}{The model that was fitted, which later analyses of
#'       the fit use: the response data as the fit worked on them (working
#'       rows, with identical response patterns collapsed where that pays,
#'       their frequencies, and for every row of the data its working row),
#'       the groups, the constraints, the ability distributions, the
#'       parameter layout, the quadrature and the settings.}
#'     \item{`call`, `cluster`}{The call of `fit_2pl()`, and the cluster it
#'       was given (`NULL` for none), on which later analyses of the fit run
#'       their passes over persons.}
#'   }
#' @references
#' Bock, R. D. and Aitkin, M. (1981). Marginal maximum likelihood estimation
#' of item parameters: application of an EM algorithm. *Psychometrika*,
#' 46, 443-459.
#'
#' Liu, C., Rubin, D. B. and Wu, Y. N. (1998). Parameter expansion to
#' accelerate EM: the PX-EM algorithm. *Biometrika*, 85, 755-770.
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
                    fixed_nu = NULL, fixed_items = NULL, equal_slopes = NULL, start = NULL,
                    ref_mean = 0, ref_var = 1, regression = NULL, person_data = NULL,
                    weights = NULL, booklet = NULL, booklet_items = NULL,
                    control = quovela_control(), ...) {
  fit_item_models(NULL, user_call("fit_2pl"), match.call(), data, freq, fixed_a, a_bounds, nu_bounds,
            quad_points, se, verbose, group, free_items, latent, mean_bounds, var_bounds,
            fixed_nu, fixed_items, equal_slopes, start, ref_mean, ref_var, regression,
            person_data, weights, booklet, booklet_items, control, list(...))
}

# The fit of fit_2pl() and fit_irt(): `items` holds the item families'
# settings of fit_irt() (NULL: every item a 2PL item), `call` the call to
# name in messages, `fit_call` the one the fit keeps, and `dots` the
# settings of quovela_control() given directly.
fit_item_models <- function(items, call, fit_call, data, freq, fixed_a, a_bounds, nu_bounds,
                      quad_points, se, verbose, group, free_items, latent, mean_bounds,
                      var_bounds, fixed_nu, fixed_items, equal_slopes, start, ref_mean, ref_var,
                      regression, person_data, weights, booklet, booklet_items, control, dots) {
  check_flag(se, "se", call = call)
  check_flag(verbose, "verbose", call = call)
  control <- fit_control(control, dots, call = call)
  latent_bounds <- check_latent_bounds(mean_bounds, var_bounds, call)
  reference <- check_reference(ref_mean, ref_var, call)
  constraints <- list(fixed_a = fixed_a, a_bounds = a_bounds, nu_bounds = nu_bounds,
                      fixed_nu = fixed_nu, fixed_items = fixed_items, equal_slopes = equal_slopes)
  if (!is.null(items)) constraints$item_types <- items
  args <- list(categories = isTRUE(items$categories), freq = freq, group = group, weights = weights, booklet = booklet,
               booklet_items = booklet_items, person_data = person_data, regression = regression,
               free_items = free_items, quad_points = quad_points, latent = latent,
               latent_bounds = latent_bounds, reference = reference)
  # The fit's workers, from its set-up on, wait for an answer as long as
  # the setting says.
  with_worker_timeout(control$worker_timeout, {
    with_data_session(data, usable_workers(control$workers), function(session) {
      model <- prepare_model(data, args, constraints, control, session, call)
      fit <- estimate_model(model, se, verbose, start = given_start(model, start, call),
                            workers = control$workers, call = fit_call,
                            checkpoint = control$checkpoint)
      # The session of the workers that hold the persons ends with the fit;
      # its later analyses open their own.
      fit$model$data$session <- NULL
      fit
    }, verbose)
  })
}

#' Fit item response models of several item types
#'
#' Fits the items of a test, each with its item type, by marginal maximum
#' likelihood as [fit_2pl()] does (or, with a prior on the lower
#' asymptotes, by the posterior mode): `"2PL"`, the two-parameter
#' logistic model of [fit_2pl()]; `"Rasch"`, the 2PL with its slope held at
#' 1 (with the variance of ability estimated, as in [fit_rasch()], unless
#' `ref_var` is given); and `"3PL"`, the three-parameter logistic model
#' \deqn{P(x = 1 \mid \theta) = c + \frac{1 - c}{1 + \exp(-(a\theta - \nu))},}{P(x = 1 | theta) = c + (1 - c) / (1 + exp(-(a theta - nu))),}
#' whose lower asymptote \eqn{c} is the chance that a person of the lowest
#' ability answers right. The names are mirt's `itemtype`s; one name is
#' for all items, a vector gives one per item (2PL and 3PL items in one
#' fit, say).
#'
#' The lower asymptote has a beta prior by default, Beta(5, 17), whose
#' mode 0.2 is the chance of a guess among five options: without one, c
#' is barely identified where few persons of low ability answer, and runs
#' to 0 or towards 1. The estimates then maximise the log-posterior (the
#' fit's `logpost`; `logLik()` stays the log-likelihood at them), as mirt's
#' do with the same `parprior`, and the standard errors come from the
#' observed information of the log-posterior. `c_prior = NULL` fits
#' without a prior. A 3PL item that fewer than 50 persons answered cannot
#' hold its c: it is held at the prior's mode (that of the default prior
#' without one), with a warning of class `"quovela_warning_family"`.
#'
#' The 2PL items of a fit keep the compiled M-step of [fit_2pl()], and a
#' fit of 2PL items alone is the fit of `fit_2pl()`, to the last digit.
#' The M-step of 3PL items is Newton's method in R, in their box of bounds.
#' Equal slopes (`equal_slopes`) are for 2PL items.
#'
#' Items scored in more than two categories (codes 0, 1, ..., K - 1; codes
#' with gaps or not starting at 0 are recoded in their order, with a
#' message) are `"gpcm"` items, the generalized partial credit model
#' \deqn{P(x = k \mid \theta) \propto \exp\Big(\sum_{v \le k} (a\theta - d_v)\Big),}{P(x = k | theta) proportional to exp(sum_{v <= k} (a theta - d_v)),}
#' or `"graded"` items, the graded response model with \eqn{P(x \ge k \mid
#' \theta) = 1 / (1 + \exp(-(a\theta - d_k)))} and ordered thresholds
#' \eqn{d_1 < \dots < d_{K-1}}; they may be mixed with 2PL and 3PL items.
#' Such a fit is the common fit object (class `"quovela_2pl"`, through the
#' same set-up and EM as every other fit), for now of one group with a
#' N(0, 1) ability distribution on a matrix, a data frame or long data,
#' every parameter free, on one core; its standard errors come from the
#' observed information by Louis's identity (of the log-posterior, with
#' 3PL items' prior). Its `coefficients` have a column per parameter of
#' any of its families (`a`, `nu`, `c`, `d1`, ...), NA where an item's
#' family lacks it. It has [coef()] (also in mirt's parameters, `form =
#' "mirt"`), [vcov()], [logLik()], [nobs()], `print()` and [predict()]
#' (EAP, MAP and ML scores); every other analysis, and the settings of
#' groups, weights, booklets, a latent regression or a bank, refuse it
#' with an error of class `"quovela_error_family"`.
#'
#' Analyses of the fit: [coef()], [vcov()], [logLik()], [summary()],
#' [predict()] (EAP, MAP, ML and WLE, with Warm's correction of the 3PL),
#' [plausible_values()], [as.data.frame()], [fitted()], [anova()] and
#' [dif_test()] (under sampling weights too, and split into c, slope and
#' threshold)
#' take every item type, as do the standard errors of a latent regression
#' under sampling weights. The
#' model checks, DIF tests, linking, equating and the other analyses that
#' are written for the 2PL refuse a fit with other items with an error of
#' class `"quovela_error_family"`, rather than compute a wrong number.
#'
#' @inheritParams fit_2pl
#' @param itemtype The item type: `"2PL"`, `"3PL"`, `"Rasch"`, `"gpcm"` or
#'   `"graded"`, one for
#'   all items or one per item (in the order of the items); or item family
#'   objects, one for all or one per item.
#' @param c_prior The beta prior of the 3PL items' lower asymptotes,
#'   `c(alpha, beta)` (both at least 1), as mirt's `parprior` `c(k, "beta",
#'   alpha, beta)` has it; `NULL` for none.
#' @param fixed_c Lower asymptotes to hold fixed (3PL items only), given as
#'   `fixed_a` is.
#' @param c_bounds Bounds for the lower asymptotes: a pair, or a matrix
#'   with a row per item, in \eqn{[0, 1)}. By default `c(0, 0.95)`.
#' @return A fit of class `"quovela_2pl"`, as [fit_2pl()] returns, with
#'   the column `c` in `coefficients` where some item is a 3PL item (0 for
#'   the 2PL items), and `logpost`, the log-posterior at the estimates,
#'   where there is a prior.
#' @examples
#' x <- simulate_irt(2000, a = c(1, 1.5, 0.8, 2, 1.2), nu = c(-1, 0, 0.5, 1, 0),
#'                   c = c(0, 0.2, 0.2, 0.15, 0), seed = 1)
#' fit <- fit_irt(x, itemtype = c("2PL", "3PL", "3PL", "3PL", "2PL"))
#' coef(fit)
#' head(predict(fit, method = "WLE"))
#' @export
fit_irt <- function(data, itemtype = "2PL", freq = NULL, c_prior = c(5, 17), fixed_c = NULL,
                    c_bounds = NULL, fixed_a = NULL, a_bounds = c(-10, 10),
                    nu_bounds = c(-40, 40), quad_points = 61, se = TRUE,
                    verbose = interactive(), group = NULL, free_items = NULL,
                    latent = c("normal", "histogram"), mean_bounds = c(-4, 4),
                    var_bounds = c(0.01, 9), fixed_nu = NULL, fixed_items = NULL,
                    equal_slopes = NULL, start = NULL, ref_mean = 0,
                    ref_var = if (any(itemtype %in% "Rasch")) NA else 1, regression = NULL,
                    person_data = NULL, weights = NULL, booklet = NULL, booklet_items = NULL,
                    control = quovela_control(), ...) {
  call <- user_call("fit_irt")
  if (!is.null(c_prior) && (!is.numeric(c_prior) || length(c_prior) != 2 || anyNA(c_prior) ||
                            any(!is.finite(c_prior)) || any(c_prior < 1))) {
    stop_arg(sprintf(paste0("`c_prior` must be NULL or the two parameters c(alpha, beta) of a ",
                            "beta prior, each at least 1; got %s."), describe(c_prior)), call = call)
  }
  items <- list(itemtype = itemtype, c_prior = c_prior, fixed_c = fixed_c, c_bounds = c_bounds)
  if (takes_category_fit(data, itemtype)) {
    check_category_arguments(data, names(as.list(match.call()))[-1], list(...), control, call)
    items$categories <- TRUE
  }
  fit_item_models(items, call, match.call(), data, freq, fixed_a, a_bounds, nu_bounds, quad_points, se,
            verbose, group, free_items, latent, mean_bounds, var_bounds, fixed_nu, fixed_items,
            equal_slopes, start, ref_mean, ref_var, regression, person_data, weights, booklet,
            booklet_items, control, list(...))
}

#' @rdname fit_2pl
#' @export
fit_rasch <- function(data, ..., ref_var = NA) {
  call <- user_call("fit_rasch")
  if ("fixed_a" %in% names(list(...))) {
    stop_arg(paste0("`fit_rasch()` holds every slope at 1; for other fixed slopes use ",
                    "`fit_2pl(data, fixed_a = ..., ref_var = NA)`."), call = call)
  }
  fit <- fit_2pl(data, fixed_a = 1, ref_var = ref_var, ...)
  fit$call <- match.call()
  fit
}

# Estimates `model` (prepare_model()) from `start`: a parameter set, a
# function of the backend that gives one, or NULL for the model's own
# starting values. The passes over persons run on `workers` (a number of
# workers, or a cluster, which the fit keeps for the passes of later
# analyses). `start` may also be EM's state from a checkpoint, which EM
# goes on from, or the end of EM with the standard errors' pass so far
# (resumed_em()); with `checkpoint`, EM writes its state there after every
# cycle, and the standard errors' pass its partials as they come.
estimate_model <- function(model, se, verbose, start = NULL, workers = 1L, call = NULL,
                           checkpoint = NULL) {
  backend <- new_backend(model$data, usable_workers(workers), verbose)
  on.exit(stop_backend(backend), add = TRUE)
  done <- resumed_em(start, model)
  # The model as it was given identifies the checkpoint, whatever nodes EM
  # ends on.
  given <- model
  if (inherits(start, "quovela_em_done")) start <- done$em
  resume <- if (inherits(start, "quovela_em_state")) start
  run <- done$run %||% {
    start <- if (!is.null(resume)) resume$par else if (is.function(start)) start(backend) else {
      start %||% model_start(model, backend)
    }
    tryCatch(em_on_reference_scale(model, start, verbose, backend, resume, checkpoint),
             quovela_worker_error = function(e) stop(resumable_error(e, checkpoint)))
  }
  # The nodes that EM ended on (em_on_reference_scale()); a run taken up
  # from a checkpoint keeps their scale alone.
  model <- run$model %||% {
    scale <- run$nodes_scale
    if (is.null(scale)) model else model_on_scale(model, scale[1], scale[2])
  }
  latent_on <- latent_on_bounds(run$par, model$constraints$box)
  # The standard errors' pass keeps its partials in the checkpoint, and
  # takes those of a checkpoint it resumes (also when it writes none).
  if (se && (!is.null(checkpoint) || !is.null(done$state))) {
    backend$journal <- new_journal(checkpoint, given, em_done_state(run, model, checkpoint, done))
    journal_write(backend$journal, force = TRUE)
  }
  # The information grows with the frequencies: back to the caller's scale.
  if (se && verbose) {
    cat("standard errors: one pass over the persons\n")
    started <- proc.time()[["elapsed"]]
    bar <- utils::txtProgressBar(style = 3)
    backend$progress <- function(done) utils::setTxtProgressBar(bar, done)
  }
  # (A sandwich, with sampling weights, is on the caller's scale already.)
  vcov <- if (se) {
    tryCatch(observed_vcov(model, run$par, backend, latent_on),
             quovela_worker_error = function(e) stop(resumable_error(e, checkpoint, "se"))) *
      if (!store_info(model$data)$weighted) model$data$freq_scale else 1
  }
  backend$journal <- NULL
  if (se && verbose) {
    close(bar)
    cat(sprintf("standard errors done (%s)\n", format_seconds(proc.time()[["elapsed"]] - started)))
  }
  new_fit(run, model, vcov, latent_on, call, if (inherits(workers, "cluster")) workers, backend)
}

# EM of `model` from `start` (run_em()) on nodes that follow the reference
# group's ability scale where it is estimated: where the reference group's
# mean or variance is estimated (the Rasch model's variance), EM runs again
# from its estimates on the standard nodes moved onto them
# (model_on_scale()), until the estimates are where the nodes put the scale
# (within 1e-3 of its standard deviation), so that the nodes cover the
# reference distribution as they cover N(0, 1). (A scale held at given
# values keeps the nodes it has: a group of a group fit held at its
# estimates is the fit's view of it.) On the
# fixed nodes over [-6, 6], a Rasch fit of a test whose ability has a
# standard deviation of 2.1 cut its prior at 2.9 SD and estimated its
# variance 2.3% high; on nodes that follow the scale it is the 1PL fit on
# N(0, 1) with its slope as the standard deviation, to the last digits of
# the log-likelihood. Returns the last run (run_em()) with the model on
# its nodes (`model`), with the cycles and E-steps of every run, which
# share the fit's `max_cycles`.
em_on_reference_scale <- function(model, start, verbose, backend, resume = NULL,
                                  checkpoint = NULL) {
  key <- model
  latent <- model$latent
  # The scale that the nodes are to follow: the estimated mean and SD of
  # the reference group, its centre and SD as the nodes have them where
  # those are held.
  at <- function(par) {
    now <- model$quad$scale %||% c(0, 1)
    if (latent$type != "normal") return(now)
    mom <- group_moments(par, latent)
    c(if (is.na(latent$ref_mean)) mom$mean[1] else now[1],
      if (is.na(latent$ref_var)) sqrt(mom$var[1]) else now[2])
  }
  to <- if (!is.null(resume)) resume$nodes_scale %||% c(0, 1) else at(start)
  # The cycles and E-steps of the runs before, on other nodes; a resumed
  # run's from its checkpoint.
  earlier <- resume$earlier %||% c(0L, 0L)
  repeat {
    if (!same_scale(model$quad$scale %||% c(0, 1), to)) model <- model_on_scale(model, to[1], to[2])
    # Every run has the cycles that the runs before left.
    this <- model
    this$control$max_cycles <- max(1L, model$control$max_cycles - earlier[1])
    run <- run_em(this, start, verbose, backend, resume, checkpoint, key, earlier)
    earlier <- earlier + c(run$cycles, run$estep_count)
    resume <- NULL
    start <- run$par
    to <- at(run$par)
    if (!run$converged || same_scale(model$quad$scale %||% c(0, 1), to) ||
        earlier[1] >= model$control$max_cycles) {
      break
    }
  }
  run$cycles <- as.integer(earlier[1])
  run$estep_count <- as.integer(earlier[2])
  run$model <- model
  run
}

# Are the scales `a` and `b` (centre, standard deviation) the same, for the
# nodes of a fit?
same_scale <- function(a, b) abs(b[2] / a[2] - 1) <= 1e-3 && abs(b[1] - a[1]) <= 1e-3 * a[2]

# The fit object from the EM run `run` of `model`, with the covariance matrix
# `vcov` (or NULL) and the latent parameters on a bound `latent_on`
# (latent_on_bounds()), and the fit's warnings (convergence, with class
# "quovela_warning_convergence", and estimates on a bound,
# "quovela_warning_bound"); fit_2pl() documents its elements. `backend`
# runs the passes over the persons that the fit's own tables need.
new_fit <- function(run, model, vcov, latent_on, call = NULL, cluster = NULL,
                    backend = serial_backend(model$data), warn = TRUE) {
  items <- model$layout$items
  cons <- model$constraints
  messages <- character()
  if (any(run$singular)) {
    messages <- c(messages, sprintf(paste0(
      "The information about the parameters of %s is singular at the last estimates, ",
      "so EM cannot move %s; the fit has not converged."),
      quote_items(items[run$singular]), if (sum(run$singular) > 1) "them" else "it"))
  } else if (!run$converged) {
    # A histogram's weights creep: its fits often need thousands of cycles.
    hint <- if (model$latent$type == "histogram") {
      " A histogram's weights converge slowly: raise `max_cycles` (to some thousands)."
    } else ""
    why <- if (run$change < model$control$tol && !is.null(run$gain_left)) {
      # The parameters had settled, but the log-likelihood was still rising.
      left <- if (is.finite(run$gain_left)) {
        sprintf("with about %.3g left to gain at the rate of its last cycles (%.0e or less to converge)",
                run$gain_left, em_gain_tol)
      } else "and its gains had not slowed enough to show how much it had left"
      sprintf(paste0(
        "the largest parameter change of the last cycle was %.3g (tol = %g), but the ",
        "log-likelihood was still rising, %s"), run$change, model$control$tol, left)
    } else {
      sprintf("the largest parameter change of the last cycle was %.3g (tol = %g)",
              run$change, model$control$tol)
    }
    messages <- c(messages, sprintf("EM did not converge in %d cycles; %s.%s", run$cycles, why, hint))
  }
  on_bound <- estimates_on_bounds(run$par, cons$est, cons$box, items)
  bound_msg <- c(bound_message(on_bound), latent_bound_message(latent_on))
  if (warn) {
    for (msg in messages) warn(msg, "quovela_warning_convergence")
    for (msg in bound_msg) warn(msg, "quovela_warning_bound")
  }

  # Workers lost on the way, each noted (they were warned of as they went).
  messages <- c(messages, backend_losses(backend))
  dat <- model$data
  # With a latent regression, each group's distribution is the mixture of
  # its persons' priors.
  weights <- ability_population(model$latent, model, run$par, backend)
  rownames(weights) <- model$groups$levels
  # The estimates as the later analyses take them: the item parameters
  # named by item, a histogram's weights as the prior they give.
  params <- layout_item_parameters(model$layout)
  par <- lacking_as_na(lapply(run$par[params], stats::setNames, items), cons$families)
  means <- intersect(c("mean", "var"), names(model$layout$blocks))
  par[means] <- run$par[means]
  if (!is.null(run$par$beta)) par$beta <- stats::setNames(run$par$beta, model$layout$terms)
  if (model$latent$type == "histogram") par$weights <- unname(weights)
  # A parameter an item's family lacks has no variance: NA, not the 0 of a
  # fixed one.
  if (!is.null(vcov)) {
    for (u in params) {
      lacks <- par_index(model$layout, u)[is.na(par[[u]]) & !is.na(run$par[[u]])]
      vcov[lacks, ] <- NA_real_
      vcov[, lacks] <- NA_real_
    }
  }
  fit <- structure(
    list(
      coefficients = do.call(cbind, par[params]),
      coefficients_latent = if (length(means) > 0) run$par[means],
      par = par, vcov = vcov,
      loglik = on_caller_scale(run$final$loglik, dat),
      loglik_trace = on_caller_scale(c(run$trace, run$final$loglik), dat),
      converged = run$converged, cycles = run$cycles, estep_count = run$estep_count,
      last_change = run$change, singular = stats::setNames(run$singular, items),
      on_bound = on_bound, latent_on_bound = latent_on, messages = c(messages, bound_msg),
      n_persons = on_caller_scale(total_weight(dat), dat), latent_weights = weights,
      model = model, call = call, cluster = cluster,
      lost_workers = if (!is.null(cluster)) backend_lost_nodes(backend)
    ),
    class = "quovela_2pl"
  )
  # With a prior on item parameters, EM maximised the log-posterior.
  if (!is.null(model$constraints$families) && !is.null(run$final$objective) &&
      !identical(run$final$objective, run$final$loglik)) {
    fit$logpost <- on_caller_scale(run$final$objective, dat)
  }
  fit$groups <- group_table(fit)
  if (!is.null(model$latent$regression)) fit$regression <- regression_table(fit)
  fit
}

# A fit of `model` evaluated at the parameters `par`, without estimating
# anything, its passes on `backend`: what the analyses of a derived model
# (one group of a group fit) work on.
evaluated_fit <- function(model, par, backend = serial_backend(model$data)) {
  final <- estep_at(model, par, backend)
  n_items <- length(model$groups$virtual$label)
  run <- list(par = par, final = final, trace = final$loglik, converged = TRUE, cycles = 0L,
              estep_count = 1L, change = 0, singular = rep(FALSE, n_items))
  new_fit(run, model, vcov = NULL, latent_on = list(mean = logical(0), var = logical(0)),
          backend = backend, warn = FALSE)
}

# The groups of a fit: their sizes (summed frequencies), means and variances
# of ability with standard errors (NA where fixed or not available); NULL
# for a fit of one group held at N(0, 1).
group_table <- function(fit) {
  model <- fit$model
  gs <- model$groups
  standard <- identical(model$latent$ref_mean, 0) && identical(model$latent$ref_var, 1)
  if (n_groups(gs) < 2 && standard) return(NULL)
  dat <- model$data
  mom <- latent_moments(fit$latent_weights, model$quad$nodes)
  n <- on_caller_scale(group_weights(dat), dat)
  if (model$latent$type == "histogram") {
    return(rounded_table(data.frame(group = gs$levels, n = n, mean = mom$mean, se_mean = NA_real_,
                                    var = mom$var, se_var = NA_real_)))
  }
  normal <- group_moments(fit$par, model$latent)
  tab <- data.frame(group = gs$levels, n = n, mean = normal$mean, se_mean = NA_real_,
                    var = normal$var, se_var = NA_real_)
  free <- latent_free(model$latent)
  if (!is.null(fit$vcov)) {
    se <- sqrt(pmax(diag(fit$vcov), 0))
    tab$se_mean[free$mean] <- se[par_index(model$layout, "mean")]
    tab$se_var[free$var] <- se[par_index(model$layout, "var")]
  }
  rounded_table(tab)
}

# The ability distribution of a fit of one group on its nodes: the N(0, 1)
# weights of its quadrature, or its estimated histogram.
population_weights <- function(fit) fit$latent_weights[1, ]

# The prior of the persons of a fit at its estimates (model_prior()).
fit_prior <- function(fit) model_prior(fit$par, fit$model$quad, fit$model$latent)
