#' Ability estimates from a fitted 2PL model
#'
#' Ability estimates and their standard errors for every row of the data or
#' of `newdata`, by one of four estimators:
#' \describe{
#'   \item{`"EAP"`}{(the default) the posterior mean and standard deviation
#'     at the fit's quadrature nodes under the person's prior;}
#'   \item{`"MAP"`}{the posterior mode under the normal prior of the
#'     person's group, with the standard error
#'     \eqn{1/\sqrt{I(\hat\theta) + 1/\sigma^2}} from the curvature of the
#'     log-posterior at the mode;}
#'   \item{`"ML"`}{the maximum-likelihood estimate, with
#'     \eqn{1/\sqrt{I(\hat\theta)}}. A row whose answers all point the way
#'     of their slopes (every answered item right, for positive slopes) has
#'     no finite maximum: its estimate is `Inf` (or `-Inf`) and its standard
#'     error `NA`;}
#'   \item{`"WLE"`}{Warm's (1989) weighted likelihood estimate, the root of
#'     the likelihood equation with the bias correction
#'     \eqn{J(\theta) / (2 I(\theta))}, finite for every row, with
#'     \eqn{1/\sqrt{I(\hat\theta)}}.}
#' }
#' \eqn{I} is the test information of the row's answered items. Missing
#' responses are left out of each row's likelihood.
#'
#' The prior of a person is the ability distribution of the fit: N(0, 1) in
#' a fit of one group with the defaults, the estimated normal of the
#' person's group (a Rasch fit's estimated variance, say), a histogram's
#' weights (for MAP, the normal with its moments), or under a latent
#' regression the person's own \eqn{N(x_i'\beta + m_g, \sigma^2_g)}. A row
#' that answered nothing (of long or sharded data, a person of the table of
#' persons without answers) gets its prior: its mean and standard deviation
#' for EAP, its mode and standard deviation for MAP, and `NA` for ML and
#' WLE.
#'
#' @param object A fit from [fit_2pl()].
#' @param newdata Optional responses to score, a matrix or data frame with
#'   the fit's items as columns (matched by name when it has column names,
#'   other columns being ignored; otherwise by position). `NULL` scores the
#'   rows of the data that were fitted.
#' @param method The estimator: `"EAP"`, `"MAP"`, `"ML"` or `"WLE"`.
#' @param workers Workers for the scores: by default (`NULL`) where the
#'   fit ran its passes (the cluster it was given, or as many workers as it
#'   had); otherwise, as in [quovela_control()], a number of local workers
#'   to make for this call, or a cluster to use. The scores are the same on
#'   any number of workers.
#' @param output For a fit of sharded data ([shard_responses()]): `NULL`
#'   (the default) returns the scores; a name writes each shard's scores
#'   beside it, to the shard's path with its extension replaced by
#'   `-<output>.rds` (a data frame of `id`, `theta` and `se`), and a
#'   function of a shard gives the path to write its scores to. Then the
#'   result is a table of the files written: `shard`, `file` and `persons`.
#'   A file that holds the same scores already (written by the same call on
#'   the same fit, its shard unchanged since) is kept as it is, so that a
#'   call stopped part way goes on with the shards it had not written.
#' @param cores,cluster Deprecated: both are now given as `workers`.
#' @param group For a fit with groups and `newdata`: the group of every row
#'   of `newdata` (levels of the fit's groups), whose prior it is scored
#'   under. The fitted rows keep their own groups.
#' @param person_data For a fit with a latent regression and `newdata`: the
#'   person variables of the regression, one row per row of `newdata`.
#' @param ... Not used.
#' @return A data frame with one row per row of the data (or of `newdata`)
#'   and columns `id` (the person's id: the ids of long data, otherwise the
#'   row names of the data, or the row numbers where it has none), `theta`
#'   (the estimate) and `se` (its standard error, the posterior SD for
#'   EAP). Its row names are the ids too, where they are unique.
#' @references
#' Warm, T. A. (1989). Weighted likelihood estimation of ability in item
#' response theory. *Psychometrika*, 54, 427-450.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' cbind(lsat6, predict(fit))
#' predict(fit, newdata = rbind(c(1, 1, 0, NA, 1), rep(NA, 5)))
#' cbind(lsat6[1:5], WLE = predict(fit, method = "WLE")$theta,
#'       ML = predict(fit, method = "ML")$theta)
#' @export
predict.quovela_2pl <- function(object, newdata = NULL, method = c("EAP", "MAP", "ML", "WLE"),
                                workers = NULL, group = NULL, person_data = NULL, output = NULL,
                                cores = NULL, cluster = NULL, ...) {
  call <- user_call("predict")
  if (scored_in_categories(object)) {
    given <- setdiff(names(as.list(match.call()))[-1], c("object", "method", ""))
    return(category_predict(object, if (missing(method)) "EAP" else method, given, call))
  }
  check_dots_unused(list(...), "`newdata`, `method`, `workers`, `group`, `person_data` and `output`",
                    paste0("The scores always come with their standard errors (column `se`); ",
                           "`method` chooses the estimator."), call = call)
  check_cluster(cluster, call)
  workers <- check_workers(workers, call, cores, cluster)
  output <- check_output(output, call)
  method <- check_choice(method, c("EAP", "MAP", "ML", "WLE"), "method", call, one_of = TRUE)
  model <- object$model
  if (has_regression(model$latent) && method == "MAP") {
    stop_arg("MAP scores under a latent regression are not available; use \"EAP\" (under the regression) or \"WLE\".",
             call = call)
  }
  if (is.null(newdata)) {
    if (!is.null(group) || !is.null(person_data)) {
      stop_arg(sprintf("`%s` goes with `newdata`; the fitted rows keep their own.",
                       if (!is.null(group)) "group" else "person_data"), call = call)
    }
  } else {
    model <- newdata_model(model, newdata, group, person_data, call)
  }
  person_scores(object, model, method, workers, output)
}

# The model of new rows to score: `newdata` over the fit's items, in the
# groups `group`, with the person variables `person_data` of a latent
# regression, derived from the fit's model (derive_model()).
newdata_model <- function(model, newdata, group, person_data, call = NULL) {
  gs <- model$groups
  resp <- newdata_matrix(newdata, model$items, call = call)
  index <- newdata_groups(group, nrow(resp), gs, call)$index
  design <- NULL
  if (has_regression(model$latent)) {
    if (is.null(person_data)) {
      stop_arg("`newdata` of a fit with a latent regression needs `person_data`: the person ",
               "variables of its rows, under whose prior they are scored.", call = call)
    }
    design <- new_design(model$latent$regression, person_data, nrow(resp), call)
  } else if (!is.null(person_data)) {
    stop_arg("`person_data` goes with a fit with a latent regression; this fit has none.",
             call = call)
  }
  table <- list(resp = resp, freq = rep(1, nrow(resp)),
                group = factor(gs$levels[index], levels = gs$levels), design = design)
  derive_model(model, table, checks = FALSE, collapse = FALSE,
               person_ids = person_ids(newdata, resp))
}

# The scores by `method` (predict()) of every row of the data of `model`, a
# model of the fit `fit` or derived from it: a data frame of `id`, `theta`
# and `se` (person_pass()), the passes on `workers` (NULL: where the fit
# ran); with `output`, written beside the shards of sharded data.
person_scores <- function(fit, model, method, workers = NULL, output = NULL) {
  dat <- model$data
  quad <- model$quad
  par <- with_families(fit$par, model$constraints$families)
  backend <- fit_backend(fit, workers, dat)
  on.exit(stop_backend(backend), add = TRUE)
  mom <- latent_moments(fit$latent_weights, quad$nodes)
  # MAP takes each group's normal prior (a histogram's moments).
  normal <- if (model$latent$type == "normal") group_moments(par, model$latent) else mom
  prior_normal <- cbind(normal$mean, normal$var)
  visit <- if (method == "EAP") {
    posterior_visitor(par, quad, eap_visitor(quad$nodes), fit_prior(fit), backend$data_info$group_items)
  } else point_scores_visitor(par, method, prior_normal)
  person_pass(backend, visit, dat, unanswered_scores(model, par, method, mom, prior_normal),
              output)
}

# The scores of the persons of a store who answered nothing, by `method`,
# as a function of the store: their prior's moments for EAP (`mom`, every
# group's, or under a regression their own), its mode for MAP (the groups'
# normals `prior_normal`), nothing for ML and WLE.
unanswered_scores <- function(model, par, method, mom, prior_normal) {
  by_group <- switch(method, EAP = cbind(mom$mean, sqrt(mom$var)),
                     MAP = cbind(prior_normal[, 1], sqrt(prior_normal[, 2])),
                     matrix(NA_real_, nrow(prior_normal), 2))
  terms <- if (method == "EAP" && has_regression(model$latent)) regression_terms(par, model$latent)
  prior_scores(by_group, terms, model$quad$nodes)
}

# The scores of unanswered_scores() from every group's (`by_group`, theta
# and se) or the regression's terms `terms` on the nodes `nodes`: made
# apart, so that a worker is sent these and not the model.
prior_scores <- function(by_group, terms, nodes) {
  force_all(by_group, terms, nodes)
  function(dat) {
    g <- dat$unanswered_group
    if (is.null(terms)) return(list(theta = by_group[g, 1], se = by_group[g, 2]))
    w <- person_priors(terms, dat$unanswered_design, g, nodes)
    m1 <- as.vector(w %*% nodes)
    list(theta = m1, se = sqrt(pmax(as.vector(w %*% nodes^2) - m1^2, 0)))
  }
}

# The groups of new rows to score, as group_structure() gives them for a fit
# with the levels and freed items of the fit: every row in the one group of
# a fit without groups.
newdata_groups <- function(group, n, gs, call = NULL) {
  if (n_groups(gs) == 1) {
    if (!is.null(group)) {
      stop_arg("`group` applies to fits with groups; this fit has one.", call = call)
    }
    gs$index <- rep(1L, n)
    return(gs)
  }
  if (is.null(group)) {
    stop_arg(sprintf("`group` is needed with `newdata`: the fit has the groups %s.",
                     quote_items(gs$levels)), call = call)
  }
  if (length(group) != n || anyNA(group)) {
    stop_arg(sprintf("`group` must give one group, not NA, per row of `newdata` (%d); got %s.",
                     n, describe(group)), call = call)
  }
  unknown <- setdiff(unique(as.character(group)), gs$levels)
  if (length(unknown) > 0) {
    stop_arg(sprintf("`group` has groups that the fit does not: %s.", quote_items(unknown)),
             call = call)
  }
  gs$index <- match(as.character(group), gs$levels)
  gs
}

# EAP and posterior SD of every row of a block from its posterior.
eap_visitor <- function(th) {
  force(th)
  function(block, bp) {
    post <- posterior_probs(bp)
    m1 <- as.vector(post %*% th)
    m2 <- as.vector(post %*% th^2)
    list(theta = m1, se = sqrt(pmax(m2 - m1^2, 0)))
  }
}
