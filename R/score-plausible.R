#' Plausible values
#'
#' Draws `n` abilities for every person from their posterior under the
#' fitted model: the items' estimates and the person's prior (the group's
#' ability distribution, or with a latent regression the person's own
#' \eqn{N(x_i'\beta + m_g, \sigma^2_g)}). Population statistics computed
#' from plausible values, one analysis per set pooled by [with_plausible()],
#' are free of the shrinkage of point estimates such as EAP, which pulls
#' group differences and regression slopes toward 0.
#'
#' The draws come from the continuous posterior: the fit's nodes place each
#' person's posterior (its mean and SD), the posterior (likelihood times
#' prior) is then computed exactly on a fine grid of 81 points over its
#' mean plus or minus 7 SD, and a value is drawn from the density that is
#' log-linear between those points. The draws' mean and variance are the
#' posterior's to well within 1%, also for long tests, where the posterior
#' spans only a couple of the nodes' intervals.
#'
#' By default (`draw_items = NULL`) the values are proper imputations
#' wherever the fit has its covariance matrix: each set first draws the
#' model's parameters (the items', the groups' means and variances, and a
#' regression's coefficients) from the normal approximation of their
#' sampling distribution (the estimates and their covariance matrix), so
#' that the uncertainty of the calibration and of the population model
#' enters the sets' spread. Without a covariance matrix (a fit with `se =
#' FALSE`, or one whose information was not positive definite) every set
#' is drawn at the estimates, which understates the between-set variance,
#' and a message says so.
#'
#' The draws are a function of `seed`, the person's id and the set alone:
#' every person has a random-number stream of their own, derived from the
#' seed and a hash of their id (as text, whole numbers written in full), so
#' that a person's values are the same on any number and kind of workers
#' (forked processes, a socket cluster, mirai daemons), in a matrix and in
#' long or sharded data of the same persons, and whoever else is in the
#' data. They do not follow the stream of [set.seed()]: the same call with
#' the same `seed` gives the same values, and without `seed` one number
#' drawn from the caller's stream seeds them (so that `set.seed(1)` before
#' the call also gives the same values again).
#'
#' @param fit A fit from [fit_2pl()].
#' @param n Number of plausible values per person, a whole number from 1.
#' @param draw_items Draw the parameters for every set? `NULL` (the
#'   default) draws them where the fit has a covariance matrix; `TRUE`
#'   requires one; `FALSE` draws every set at the estimates.
#' @param seed Optional seed, a whole number; the caller's random-number
#'   stream is left as it was. `NULL` takes one number from that stream.
#' @param workers Workers for the passes over persons, as in
#'   [predict.quovela_2pl()].
#' @param output For a fit of sharded data ([shard_responses()]): `NULL`
#'   (the default) returns the values; otherwise each shard's values are
#'   written beside it, as `output` of [predict.quovela_2pl()] writes
#'   scores (a data frame of `id`, `pv1`, ..., `pvn`, and `weight`, the
#'   persons' sampling weights, for a fit with weights), and the result is
#'   a table of the files written.
#' @param cores,cluster Deprecated: both are now given as `workers`.
#' @param verbose Show a progress bar over the sets?
#' @return A matrix of class `"quovela_pv"` with one row per row of the
#'   fitted data (per person of long or sharded data), its row names the
#'   persons' ids (as in [predict()]; attribute `"ids"` keeps them as they
#'   were given), and columns `pv1`, ..., `pvn`. Persons who answered
#'   nothing draw from their prior: their group's ability distribution, or
#'   under a latent regression their own; with long or sharded data these
#'   are the persons of the table of persons (`person_data`, or the shards'
#'   `person_shards`) who have no answer. A fit with sampling weights keeps
#'   them, a weight per row, as attribute `"weights"`, which
#'   [with_plausible()] hands to the analysis.
#' @seealso [with_plausible()] to analyse and pool them.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, verbose = FALSE)
#' pv <- plausible_values(fit, n = 5, seed = 1)
#' head(pv)
#' colMeans(pv)
#' @export
plausible_values <- function(fit, n = 5, draw_items = NULL, seed = NULL, workers = NULL,
                             verbose = interactive(), output = NULL, cores = NULL, cluster = NULL) {
  call <- user_call("plausible_values")
  check_fit(fit, call = call)
  n <- check_count(n, "n", min = 1, max = max_draw_sets, call = call)
  if (!is.null(draw_items)) check_flag(draw_items, "draw_items", call = call)
  check_flag(verbose, "verbose", call = call)
  check_cluster(cluster, call)
  workers <- check_workers(workers, call, cores, cluster)
  output <- check_output(output, call)
  draw_items <- parameter_draws(fit, draw_items, call)
  seed <- draw_seed(seed, call)
  model <- fit$model
  dat <- model$data
  sets <- lapply(seq_len(n), function(m) {
    with_families(if (draw_items) drawn_parameters(fit, seed, m) else fit$par,
                  model$constraints$families)
  })
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  fine <- draw_quadrature(model$quad)
  priors <- lapply(sets, draw_prior_weights, model = model, fine = fine)
  unanswered <- unanswered_draws(model, sets, priors, fine, seed)
  draw_plausible(dat, model, backend, sets, priors, fine, seed, unanswered, output, draw_items,
                 verbose)
}

# The plausible values of the persons of store `dat` (plausible_values()):
# `sets` of parameters, with `priors` on the nodes `fine`, each person's
# draws from their own stream of `seed`, and unanswered() for the persons
# who answered nothing. How the draws are made follows the store: persons
# collapsed into working rows of a store in this process take their rows'
# posteriors set by set; every person of sharded data is a working row of
# their own, drawn where the shard is.
draw_plausible <- function(dat, model, backend, sets, priors, fine, seed, unanswered, output,
                           draw_items, verbose) {
  UseMethod("draw_plausible")
}

#' @export
draw_plausible.quovela_shard_responses <- function(dat, model, backend, sets, priors, fine, seed,
                                                   unanswered, output, draw_items, verbose) {
  labels <- paste0("pv", seq_along(sets))
  # The workers draw all the sets in one pass, with their persons' weights.
  visit <- store_plausible_visitor(fine, sets, priors, seed, backend$data_info$group_items)
  tab <- person_pass(backend, with_weights(visit), dat, unanswered, output)
  if (!is.null(output)) return(tab)
  out <- as.matrix(tab[labels])
  dimnames(out) <- list(id_text(tab$id), labels)
  new_plausible(out, draw_items, tab$id, dat$person_key, tab$weight)
}

#' @export
draw_plausible.default <- function(dat, model, backend, sets, priors, fine, seed, unanswered, output,
                                   draw_items, verbose) {
  labels <- paste0("pv", seq_along(sets))
  n <- length(sets)
  refuse_output(output)
  # Every data row draws its own values, however many rows a working row
  # stands for: the data rows of a working row take its draws together, in
  # the order of the working rows, each from their own stream.
  index <- dat$index
  known <- which(!is.na(index))
  copies <- tabulate(index[known], length(dat$freq))
  takers <- known[order(index[known])]
  ids <- store_persons(dat)
  # Keyed in the rows' order, so that a repeated row name keys its rows
  # alike in every store.
  streams <- person_streams(id_keys(ids), seed)
  out <- matrix(NA_real_, model$n_rows, n)
  bar <- if (verbose && n > 1) utils::txtProgressBar(max = n, style = 3)
  on.exit(if (!is.null(bar)) close(bar), add = TRUE)
  for (m in seq_len(n)) {
    parts <- posterior_collect(backend, sets[[m]], fine,
                               plausible_visitor(fine$nodes, stream_rows(streams, takers), m, copies),
                               priors[[m]])
    out[takers, m] <- unlist(parts)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, m)
  }
  unknown <- which(is.na(index))
  if (length(unknown) > 0) {
    out[unknown, ] <- do.call(cbind, unanswered(dat, stream_rows(streams, unknown)))
  }
  dimnames(out) <- list(id_text(ids), labels)
  new_plausible(out, draw_items, ids, dat$person_key, model$weights)
}

# Plausible values (rows x sets) as plausible_values() returns them: the
# rows' ids, how tables of persons are matched to them (person_key()), and
# their sampling weights.
new_plausible <- function(x, draw_items, ids, person_key = NULL, weights = NULL) {
  structure(x, class = c("quovela_pv", "matrix", "array"), draw_items = draw_items, ids = ids,
            person_key = person_key, weights = weights)
}

# The most sets of plausible values in one call: each set's numbers of a
# person's stream are 4096 apart, and the stream's counter stays a word.
max_draw_sets <- 2^20 - 1

# The seed of the draws: `seed`, checked, or one number drawn from the
# caller's random-number stream, which moves on by that draw alone.
draw_seed <- function(seed, call = NULL) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1))
  check_count(seed, "seed", min = -.Machine$integer.max, call = call)
}

# Whether plausible values draw the parameters for every set: as asked, or
# by default wherever the fit has a usable covariance matrix.
parameter_draws <- function(fit, draw_items, call = NULL) {
  usable <- !is.null(fit$vcov) && any(fit$model$free$index > 0 & !is.na(diag(fit$vcov)))
  if (isTRUE(draw_items) && !usable) {
    stop_arg(if (is.null(fit$vcov)) {
      "`draw_items = TRUE` draws the parameters from their covariance matrix; the fit has none (fitted with `se = FALSE`). Refit with `se = TRUE`."
    } else {
      "`draw_items = TRUE` draws the parameters from their covariance matrix; the fit's is not available (its information was not positive definite). Use `draw_items = FALSE`."
    }, call = call)
  }
  if (is.null(draw_items)) {
    if (!usable && any(fit$model$free$index > 0)) {
      message("The fit has no covariance matrix of its parameters, so every set of plausible ",
              "values is drawn at the estimates: the sets' spread leaves out the uncertainty ",
              "of the calibration. Refit with `se = TRUE` for proper imputations.")
    }
    draw_items <- usable
  }
  draw_items
}

# The visitor that draws set `set` of the plausible values of every block:
# `copies[r]` values for working row r (one per row without `copies`), from
# its posterior on the nodes `nodes` (draw_quadrature()), log-linear
# between them. `streams` are the streams of the data rows that the working
# rows stand for, in the order of the working rows (person_streams()); the
# working rows count from `base` + 1.
plausible_visitor <- function(nodes, streams, set, copies = NULL, base = 0L) {
  first <- if (!is.null(copies)) c(0L, cumsum(copies))
  force_all(nodes, streams, set, copies, base)
  function(block, bp) {
    rows <- block$rows + block$offset - base
    # Each row's posterior up to a factor, its largest term 1.
    e <- t(bp$e)
    if (is.null(copies)) {
      return(log_linear_draws(nodes, e, stream_rows(streams, rows), set))
    }
    take <- sequence(copies[rows], from = first[rows] + 1L)
    log_linear_draws(nodes, e[rep.int(seq_along(rows), copies[rows]), , drop = FALSE],
                     stream_rows(streams, take), set)
  }
}

# The visitor of the blocks of a store that every person is a working row
# of (a shard's, on its worker), as a function of the store: it draws every
# set at once, set m under the parameters `sets[[m]]` and the prior
# `priors[[m]]` on the nodes `fine`, one value per row from the streams of
# the store's persons under `seed`; a list of them, "pv1", ..., per block.
store_plausible_visitor <- function(fine, sets, priors, seed, group_items) {
  force_all(fine, sets, priors, seed, group_items)
  per_store(function(dat) {
    index <- dat$index
    known <- which(!is.na(index))
    streams <- person_streams(id_keys(dat$persons[known[order(index[known])]]), seed)
    base <- dat$row_offset %||% 0L
    visitors <- lapply(seq_along(sets), function(m) {
      posterior_visitor(sets[[m]], fine, plausible_visitor(fine$nodes, streams, m, base = base),
                        priors[[m]], group_items)
    })
    names(visitors) <- paste0("pv", seq_along(sets))
    function(block) lapply(visitors, function(visit) visit(block))
  })
}

# The plausible values of the persons of a store who answered nothing
# (those without a working row, in the order of the data's rows), as a
# function of the store and, where they are at hand, the persons' streams:
# set m drawn from their prior under `sets[[m]]` (its prior on the nodes
# `fine`, `priors[[m]]`), their group's or under a latent regression their
# own, from their streams under `seed`; a list of them, "pv1", ....
unanswered_draws <- function(model, sets, priors, fine, seed) {
  latent <- model$latent
  terms <- if (has_regression(latent)) lapply(sets, regression_terms, latent = latent)
  prior_draws(terms, lapply(priors, `[[`, "weights"), fine$nodes, seed)
}

# The draws of unanswered_draws() from each set's regression terms `terms`
# (or NULL) and groups' prior weights `groups` on the nodes `nodes`: made
# apart, so that a worker is sent these and not the model.
prior_draws <- function(terms, groups, nodes, seed) {
  force_all(terms, groups, nodes, seed)
  function(dat, streams = NULL) {
    if (is.null(streams)) {
      streams <- person_streams(id_keys(store_persons(dat)[is.na(dat$index)]), seed)
    }
    g <- dat$unanswered_group
    out <- lapply(seq_along(groups), function(m) {
      w <- if (!is.null(terms)) {
        person_priors(terms[[m]], dat$unanswered_design, g, nodes)
      } else groups[[m]][g, , drop = FALSE]
      log_linear_draws(nodes, w, streams, m)
    })
    names(out) <- paste0("pv", seq_along(groups))
    out
  }
}

# The nodes of the draws: four to each interval of the fit's nodes, over
# their range. The draws come from the continuous posterior, not from its
# values on the fit's nodes: with the default 61 nodes a posterior of 80
# items spans about two of their intervals, and a histogram on them would
# add h^2 / 12 to its variance; on the finer nodes, with the log-density
# linear between them, the draws' mean and variance are the posterior's.
draw_quadrature <- function(quad) {
  nodes <- quad$nodes
  fine <- seq(nodes[1], nodes[length(nodes)], length.out = 4L * (length(nodes) - 1L) + 1L)
  # The weights of a group held at N(0, 1) on the fit's scale.
  list(nodes = fine, weights = normal_on_nodes(0, 1, fine))
}

# The prior of the persons on the draws' nodes `fine` (model_prior()): the
# fit's ability distributions (normal, or a regression's kernels) at the
# finer nodes, a histogram's weights with their logs linear between its
# nodes.
draw_prior_weights <- function(model, par, fine) {
  latent <- model$latent
  if (latent$type == "histogram") {
    lw <- log(pmax(prior_weights(model, par), .Machine$double.xmin))
    w <- t(apply(lw, 1, function(l) exp(stats::approx(model$quad$nodes, l, xout = fine$nodes)$y)))
    return(new_prior(w / rowSums(w)))
  }
  model_prior(par, fine, latent)
}

# One draw of set `set` per row of `e` (rows x nodes) from the density that
# is proportional to `e` at the equally spaced `nodes` and whose log is
# linear between them, row i from the stream `streams` (stream_rows()) at
# the numbers of that set. An interval between nodes has the mass
# h L(e0, e1), the logarithmic mean of its ends; it is drawn from the
# trapezoids' masses h (e0 + e1) / 2, which are never smaller, and kept
# with probability L / ((e0 + e1) / 2) (nearly 1 on nodes this fine), then
# a point within it by the inverse of its exponential CDF. One uniform
# serves all three: where it falls within its trapezoid's mass is uniform
# and independent of the trapezoid, and where it falls below the kept
# share again. Only the choice of the interval passes over every node.
log_linear_draws <- function(nodes, e, streams, set) {
  n <- nrow(e)
  k <- ncol(e)
  h <- nodes[2] - nodes[1]
  cum <- e[, -k, drop = FALSE] + e[, -1, drop = FALSE]
  for (q in seq_len(k - 1L)[-1]) cum[, q] <- cum[, q - 1L] + cum[, q]
  out <- numeric(n)
  open <- seq_len(n)
  attempt <- 0
  while (length(open) > 0) {
    if (attempt == 4096) stop("plausible values: no draw kept in 4096 attempts")
    total <- cum[open, k - 1L]
    u <- stream_uniforms(stream_rows(streams, open), set * 4096 + attempt) * total
    q <- pmin(1L + rowSums(cum[open, , drop = FALSE] < u), k - 1L)
    below <- numeric(length(open))
    inner <- q > 1L
    below[inner] <- cum[cbind(open[inner], q[inner] - 1L)]
    e0 <- pmax(e[cbind(open, q)], .Machine$double.xmin)
    e1 <- pmax(e[cbind(open, q + 1L)], .Machine$double.xmin)
    trapezoid <- (e0 + e1) / 2
    r <- pmin(pmax((u - below) / (2 * trapezoid), 0), 1)
    d <- log(e1) - log(e0)
    flat <- abs(d) < 1e-10
    log_mean <- ifelse(flat, e0, (e1 - e0) / ifelse(flat, 1, d))
    kept <- r * trapezoid <= log_mean
    v <- pmin(r * trapezoid / log_mean, 1)
    t <- ifelse(flat, v, log1p(v * expm1(d)) / ifelse(flat, 1, d))
    out[open[kept]] <- (nodes[q] + t * h)[kept]
    open <- open[!kept]
    attempt <- attempt + 1
  }
  out
}

# The parameters of set `m` of a fit's plausible values under `seed`,
# drawn from the normal approximation of their sampling distribution: the
# free parameters from N(estimate, vcov), held inside their bounds; a
# histogram's weights as estimated. The normals come from the seed's
# stream m, which no person's draws use.
drawn_parameters <- function(fit, seed, m) {
  model <- fit$model
  layout <- model$layout
  p <- pack_par(layout, fit$par)
  index <- model$free$index
  vc <- fit$vcov
  ok <- which(index > 0 & !is.na(diag(vc)) & diag(vc) > 0)
  # One draw per free parameter: a slope set's slopes move together.
  first <- ok[!duplicated(index[ok])]
  s <- vc[first, first, drop = FALSE]
  normals <- stats::qnorm(stream_uniforms(seed_stream(seed, m), seq_along(first) - 1))
  # A ridge in proportion to each variance keeps the factor of a singular
  # matrix finite, and moves with the parameters' scale, so that the draws
  # of a rescaled fit are the draws rescaled.
  z <- as.vector(t(chol(s + diag(1e-12 * diag(s), nrow(s)))) %*% normals)
  p[ok] <- p[ok] + z[match(index[ok], index[first])]
  limits <- parameter_limits(model)
  unpack_par(layout, pmin(pmax(p, limits$lower), limits$upper))
}

#' Analyse plausible values and pool the results
#'
#' Applies an analysis to every set of plausible values and pools the
#' estimates by Rubin's (1987) rules: the pooled estimate is the mean of
#' the sets' estimates \eqn{\bar Q}, its variance \eqn{T = \bar U + (1 +
#' 1/m) B}, with \eqn{\bar U} the mean of the sets' variances and \eqn{B}
#' the variance of their estimates, and its degrees of freedom
#' \eqn{(m - 1)(1 + \bar U / ((1 + 1/m) B))^2}, or Barnard and Rubin's
#' for an analysis with finite degrees of freedom of its own. The sets'
#' estimates are matched by name: every set must give the same terms.
#'
#' @param pv Plausible values from [plausible_values()] (or any matrix with
#'   one column per set).
#' @param analysis A function of one set that returns a fitted model with
#'   `coef()` and `vcov()` methods (such as `lm()`), or a list with elements
#'   `estimate` (a named vector) and `vcov` (its covariance matrix, or a
#'   vector of variances). Without `person_data` it is called as
#'   `analysis(theta, ...)`, `theta` the set (a numeric vector, one value
#'   per row of `pv`); with it, as `analysis(theta, data, ...)`, `data` the
#'   rows of `person_data` that belong to those persons, in the same order.
#' @param ... Further arguments to `analysis`.
#' @param person_data Optional data frame of person variables, matched to
#'   the rows of `pv` by id wherever both carry ids: for plausible values of
#'   long or sharded data by their person column, which it must have; for
#'   those of a matrix or data frame with row names (and a matrix `pv` with
#'   row names) by a column `id`, or else its row names where they are text.
#'   Either way in any order, every row's id in it once; its other rows are
#'   passed over. A table without ids, or for rows without them (a matrix
#'   without row names), must have one row per row of `pv`, in their order.
#' @param df_complete The degrees of freedom of the analysis with complete
#'   data, for Barnard and Rubin's (1999) small-sample degrees of freedom:
#'   by default those of the replicate design with `replicate_weights`
#'   (see there), otherwise those of the first set's analysis where it has
#'   a `df.residual()` (such as `lm()`, or a list element `df`), otherwise
#'   `Inf`, which gives Rubin's. The result keeps the value used as its
#'   attribute `"df_complete"`.
#' @param weights Sampling weights of the persons, a weight per row of
#'   `pv`, by default those of the fit that drew `pv` (for sharded data,
#'   those of each person); they are passed to `analysis` as its argument
#'   `weights` when it has one (`function(theta, data, weights) lm(theta ~
#'   ses, data, weights = weights)`).
#' @param replicate_weights Optional survey replicate weights, a column per
#'   replicate and a row per person, matched to the rows of `pv` by id as
#'   `person_data` is (a data frame's id column, or the row names of a
#'   matrix, and otherwise in the rows' order); an id column is not a
#'   replicate. Each set's sampling variance is then its analysis's spread
#'   over the replicates' weights, \eqn{U_m = c \sum_r (Q_{mr} - Q_m)^2},
#'   in place of the analysis's own, and the total variance \eqn{\bar U +
#'   (1 + 1/m) B}, as PISA and TIMSS analyses combine them. `analysis` must
#'   take `weights`: the full-sample estimate \eqn{Q_m} gets the sampling
#'   weights (1 for every person where there are none), and each replicate
#'   its own. The complete-data degrees of freedom are then those of the
#'   replicate design: the rank of the replicates' deviations from the
#'   full-sample weights, which is the number of replicates of `"JK2"` (a
#'   replicate per zone) and the number of strata of `"BRR"` and `"Fay"`.
#' @param replicate_type,fay The replicates' kind and Fay's factor, as in
#'   [replicate_vcov()].
#' @param test Optional names of terms to test jointly against 0, by the
#'   Wald test D1 of Li, Raghunathan and Rubin (1991); it needs every set's
#'   full covariance matrix.
#' @return A data frame with one row per estimate: `term`, `estimate`,
#'   `se`, `df`, `t`, `p` (two-sided, from the t distribution with `df`),
#'   `lambda`, the proportion of the total variance due to the imputation,
#'   \eqn{(1 + 1/m) B / T}, and `fmi`, Rubin's fraction of missing
#'   information \eqn{(r + 2 / (df + 3)) / (r + 1)}, \eqn{r = (1 + 1/m) B /
#'   \bar U}. Attribute `"df_complete"` holds the complete-data degrees of
#'   freedom used. With `test`, attribute `"wald"` holds the joint test:
#'   `F`, `df1`, `df2`, `r1` (the average relative increase in variance) and
#'   `p`.
#' @references Rubin, D. B. (1987). *Multiple Imputation for Nonresponse in
#'   Surveys*. Wiley.
#'
#' Barnard, J. and Rubin, D. B. (1999). Small-sample degrees of freedom with
#' multiple imputation. *Biometrika*, 86, 948-955.
#'
#' Li, K. H., Raghunathan, T. E. and Rubin, D. B. (1991). Large-sample
#' significance levels from multiply imputed data using moment-based
#' statistics and an F reference distribution. *Journal of the American
#' Statistical Association*, 86, 1065-1073.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, verbose = FALSE)
#' pv <- plausible_values(fit, n = 10, seed = 1)
#' w <- lsat6$freq[seq_len(nrow(pv))]
#' with_plausible(pv, function(theta) {
#'   m <- sum(w * theta) / sum(w)
#'   list(estimate = c(mean = m), vcov = sum(w * (theta - m)^2) / sum(w)^2)
#' })
#' @export
with_plausible <- function(pv, analysis, ..., person_data = NULL, df_complete = NULL,
                           test = NULL, weights = attr(pv, "weights"), replicate_weights = NULL,
                           replicate_type = c("JK2", "BRR", "Fay"), fay = 0.5) {
  call <- user_call("with_plausible")
  if (!is.matrix(pv) || !is.numeric(pv) || ncol(pv) < 2) {
    stop_arg("`pv` must be a matrix of plausible values with at least 2 sets (columns); got ",
             describe_object(pv), ".", call = call)
  }
  if (!is.function(analysis)) {
    stop_arg("`analysis` must be a function of one set of plausible values; got ",
             describe_object(analysis), ".", call = call)
  }
  data <- if (!is.null(person_data)) pv_person_data(pv, person_data, call)
  takes_weights <- "weights" %in% names(formals(analysis))
  reps <- NULL
  if (!is.null(replicate_weights)) {
    if (!takes_weights) {
      stop_arg("`replicate_weights` needs an `analysis` with an argument `weights`, which every ",
               "replicate's weights are passed to.", call = call)
    }
    reps <- pv_replicate_weights(pv, replicate_weights, call)
    factor <- replicate_factor(replicate_type, fay, ncol(reps), call)
    # The full-sample estimate is that of the full-sample weights, every
    # person's 1 without sampling weights.
    if (is.null(weights)) weights <- rep(1, nrow(pv))
  }
  # Sampling weights go to an analysis that takes them.
  extra <- if (!is.null(weights) && takes_weights) {
    if (!is.numeric(weights) || length(weights) != nrow(pv)) {
      stop_arg(sprintf("`weights` must be one number per row of `pv` (%d); got %s.", nrow(pv),
                       describe(weights)), call = call)
    }
    list(weights = weights)
  }
  run <- function(m, extra) {
    args <- c(list(pv[, m]), if (!is.null(data)) list(data), extra, list(...))
    res <- tryCatch(do.call(analysis, args),
                    error = function(e) {
                      stop_arg(sprintf("`analysis` failed on set %d of %d (%s): %s", m, ncol(pv),
                                       colnames(pv)[m] %||% paste0("column ", m),
                                       conditionMessage(e)), call = call)
                    })
    analysis_estimates(res, m, call)
  }
  results <- lapply(seq_len(ncol(pv)), run, extra = extra)
  if (!is.null(reps)) {
    # Each set's sampling variance from its analysis under every replicate's
    # weights, in place of the analysis's own.
    results <- lapply(seq_along(results), function(m) {
      full <- results[[m]]
      q <- vapply(seq_len(ncol(reps)), function(r) {
        run(m, list(weights = reps[, r]))$estimate[names(full$estimate)]
      }, numeric(length(full$estimate)))
      d <- matrix(q - full$estimate, nrow = length(full$estimate))
      v <- factor$c * tcrossprod(d)
      dimnames(v) <- list(names(full$estimate), names(full$estimate))
      full$vcov <- v
      full$variance <- stats::setNames(diag(v), names(full$estimate))
      full$df <- NULL
      full
    })
  }
  terms <- names(results[[1]]$estimate)
  for (m in seq_along(results)[-1]) {
    given <- names(results[[m]]$estimate)
    if (!setequal(given, terms) || length(given) != length(terms)) {
      stop_arg(sprintf(paste0("Every set's analysis must give the same terms; set 1 gives %s, ",
                              "set %d gives %s."), quote_items(terms), m, quote_items(given)),
               call = call)
    }
  }
  if (is.null(df_complete)) {
    df_complete <- if (!is.null(reps)) replicate_df(reps, weights) else results[[1]]$df %||% Inf
  }
  if (!is.numeric(df_complete) || length(df_complete) != 1 || is.na(df_complete) ||
      df_complete <= 0) {
    stop_arg("`df_complete` must be one positive number (Inf for a large sample); got ",
             describe(df_complete), ".", call = call)
  }
  out <- pool_rubin(lapply(results, function(r) r$estimate[terms]),
                    lapply(results, function(r) r$variance[terms]), df_complete)
  attr(out, "df_complete") <- df_complete
  if (!is.null(test)) {
    if (!is.character(test) || length(test) == 0 || !all(test %in% terms) || anyDuplicated(test)) {
      stop_arg(sprintf("`test` must name terms of the analysis (%s), each once; got %s.",
                       quote_items(terms), describe(test)), call = call)
    }
    if (any(vapply(results, function(r) is.null(r$vcov), logical(1)))) {
      stop_arg("`test` needs every set's covariance matrix of the estimates; `analysis` gives ",
               "variances only.", call = call)
    }
    attr(out, "wald") <- pool_wald(lapply(results, `[[`, "estimate"), lapply(results, `[[`, "vcov"),
                                   test)
  }
  out
}

# The ids of the rows of plausible values `pv` (or of any matrix of them),
# and how tables of persons are matched to them (person_key()): those of
# plausible_values(), or a matrix's row names, matched by a column `id`.
pv_ids <- function(pv) attr(pv, "ids") %||% rownames(pv) %||% seq_len(nrow(pv))
pv_key <- function(pv) {
  if (inherits(pv, "quovela_pv")) return(attr(pv, "person_key"))
  if (!is.null(rownames(pv))) list(column = "id", in_order = TRUE)
}

# The rows of `person_data` that belong to the rows of plausible values
# `pv`, in their order (table_rows()).
pv_person_data <- function(pv, person_data, call = NULL) {
  if (!is.data.frame(person_data)) {
    stop_arg("`person_data` must be a data frame of person variables; got ",
             describe_object(person_data), ".", call = call)
  }
  person_data[table_rows(person_data, pv_ids(pv), pv_key(pv), "person_data", "pv", call), ,
              drop = FALSE]
}

# Replicate weights for the rows of plausible values `pv`, checked: the
# rows of a matrix or data frame matched to them by id as a table of
# persons is, or in order where either carries no ids; a column of ids is
# not a replicate.
pv_replicate_weights <- function(pv, x, call = NULL) {
  x <- table_by_ids(x, pv_ids(pv), pv_key(pv), "replicate_weights", "pv", call)
  check_replicate_weights(x, nrow(pv), call)
}

# The complete-data degrees of freedom of a replicate design: the rank of
# the replicate weights' deviations from the full-sample weights `weights`,
# one per zone of paired jackknife replicates (each zone's deviation is its
# own) and one per stratum of balanced repeated replication (a column per
# replicate, of a Hadamard matrix's signs over the strata).
replicate_df <- function(reps, weights) qr(reps - weights)$rank

# The estimates and their variances of one analysis result.
analysis_estimates <- function(res, m, call) {
  df <- NULL
  if (is.list(res) && !is.object(res) && all(c("estimate", "vcov") %in% names(res))) {
    est <- res$estimate
    vc <- res$vcov
    v <- if (is.matrix(vc)) diag(vc) else vc
    if (!is.matrix(vc)) vc <- NULL
    df <- res$df
  } else {
    est <- tryCatch(stats::coef(res), error = function(e) NULL)
    vc <- tryCatch(as.matrix(stats::vcov(res)), error = function(e) NULL)
    if (is.null(est) || is.null(vc)) {
      stop_arg("`analysis` must return a model with coef() and vcov() methods, or a list with ",
               "`estimate` and `vcov`; got ", describe_object(res), ".", call = call)
    }
    v <- diag(vc)
    df <- tryCatch(stats::df.residual(res), error = function(e) NULL)
  }
  if (length(v) != length(est) || !is.numeric(est)) {
    stop_arg(sprintf("`analysis` must give one variance per estimate; set %d gives %d estimates and %d variances.",
                     m, length(est), length(v)), call = call)
  }
  bad <- which(!is.finite(v) | v < 0)
  if (length(bad) > 0) {
    stop_arg(sprintf("`analysis` must give finite, non-negative variances; set %d gives %s for %s.",
                     m, format(v[bad[1]]), names(est)[bad[1]] %||% paste0("estimate ", bad[1])),
             call = call)
  }
  if (is.null(names(est))) names(est) <- paste0("estimate", seq_along(est))
  if (anyDuplicated(names(est))) {
    stop_arg(sprintf("`analysis` must name each estimate once; set %d repeats %s.", m,
                     quote_items(repeated(names(est)))), call = call)
  }
  names(v) <- names(est)
  if (!is.null(vc)) dimnames(vc) <- list(names(est), names(est))
  list(estimate = est, variance = v, vcov = vc,
       df = if (is.numeric(df) && length(df) == 1 && is.finite(df) && df > 0) df)
}

# Rubin's rules for the estimates `est` and variances `var` of m analyses
# (lists of equally long vectors), with Barnard and Rubin's degrees of
# freedom for an analysis of `df_complete` degrees of freedom with
# complete data (Inf for large samples, which gives Rubin's).
pool_rubin <- function(est, var, df_complete = Inf) {
  m <- length(est)
  q <- do.call(rbind, est)
  u <- do.call(rbind, var)
  q_bar <- colMeans(q)
  u_bar <- colMeans(u)
  b <- if (m > 1) apply(q, 2, stats::var) else rep(0, ncol(q))
  t_var <- u_bar + (1 + 1 / m) * b
  lambda <- (1 + 1 / m) * b / t_var
  r <- (1 + 1 / m) * b / u_bar
  df_old <- ifelse(b > 0, (m - 1) / lambda^2, Inf)
  df_obs <- if (is.finite(df_complete)) (df_complete + 1) / (df_complete + 3) * df_complete * (1 - lambda)
  df <- if (is.null(df_obs)) df_old else ifelse(is.finite(df_old), df_old * df_obs / (df_old + df_obs), df_obs)
  gamma <- ifelse(is.finite(df), (r + 2 / (df + 3)) / (r + 1), lambda)
  se <- sqrt(t_var)
  stat <- q_bar / se
  rounded_table(data.frame(term = names(q_bar), estimate = unname(q_bar), se = unname(se),
                           df = unname(df), t = unname(stat), p = unname(2 * stats::pt(-abs(stat), df)),
                           lambda = unname(lambda), fmi = unname(gamma), row.names = NULL))
}

# The multi-parameter Wald test D1 (Li, Raghunathan and Rubin, 1991) that
# the estimates of `terms` are 0, from m analyses' estimates and full
# covariance matrices: the pooled estimate against the within-set
# covariance inflated by the average relative increase in variance r1,
# F on k and nu1 degrees of freedom.
pool_wald <- function(est, vcovs, terms) {
  m <- length(est)
  k <- length(terms)
  q <- do.call(rbind, lapply(est, `[`, terms))
  q_bar <- colMeans(q)
  u_bar <- Reduce(`+`, lapply(vcovs, function(v) v[terms, terms, drop = FALSE])) / m
  b <- stats::cov(q)
  r1 <- (1 + 1 / m) * sum(diag(b %*% solve(u_bar))) / k
  d1 <- as.numeric(t(q_bar) %*% solve((1 + r1) * u_bar, q_bar)) / k
  t_df <- k * (m - 1)
  nu1 <- if (t_df > 4) {
    4 + (t_df - 4) * (1 + (1 - 2 / t_df) / r1)^2
  } else t_df * (1 + 1 / k) * (1 + r1)^2 / 2
  data.frame(terms = paste(terms, collapse = ", "), F = d1, df1 = k, df2 = nu1, r1 = r1,
             p = stats::pf(d1, k, nu1, lower.tail = FALSE))
}

#' @export
print.quovela_pv <- function(x, n = 6, digits = 4, ...) {
  cat(sprintf("Plausible values: %s persons x %s sets (%s)\n", format_count(nrow(x)),
              format_count(ncol(x)),
              if (isTRUE(attr(x, "draw_items"))) {
                "the parameters drawn for every set"
              } else "every set at the estimates"))
  shown <- utils::head(matrix(unclass(x), nrow(x), dimnames = dimnames(x)), n)
  print(round(shown, digits))
  if (nrow(x) > n) cat(sprintf("... %s more persons\n", format_count(nrow(x) - n)))
  invisible(x)
}
