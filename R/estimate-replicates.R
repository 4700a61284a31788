#' Replicate-weight variance of a fit
#'
#' The sampling variance of a fit's parameters from survey replicate
#' weights, as large-scale assessments (PISA, TIMSS, PIRLS) give them with
#' their data: the fit is refitted with every replicate's weights in place
#' of its sampling weights, and the spread of the replicates' estimates
#' around the fit's is the variance,
#' \deqn{V = c \sum_r (\hat\theta_r - \hat\theta)(\hat\theta_r - \hat\theta)'}{V = c sum_r (theta_r - theta)(theta_r - theta)'}
#' with \eqn{c = 1} for paired jackknife replicates (`"JK2"`), \eqn{c =
#' 1 / R} for balanced repeated replication (`"BRR"`), and \eqn{c = 1 / (R
#' (1 - k)^2)} for Fay's variant with factor \eqn{k} (`"Fay"`; PISA's is
#' 0.5). The refits run on workers, each starting from the fit's estimates.
#'
#' @param fit A fit from [fit_2pl()], with or without sampling weights.
#' @param replicate_weights A matrix (or data frame) of replicate weights, a
#'   row per row of the fitted data (per person of long or sharded data) and
#'   a column per replicate. Rows that carry the persons' ids (a matrix's row
#'   names; a data frame's id column, which is not a replicate, or its row
#'   names given as text) are matched to the persons by id, as `person_data`
#'   is, where the data carry ids too (row names, or the person column of
#'   long or sharded data); otherwise they are taken in the order of the
#'   fit's persons, that of [predict()]'s rows.
#' @param type `"JK2"`, `"BRR"` or `"Fay"`.
#' @param fay Fay's factor for `type = "Fay"`, in [0, 1).
#' @param workers Workers for the refits: `NULL` as the fit, a number, or a
#'   cluster ([quovela_control()]).
#' @param cores Deprecated: a number of workers, now given as `workers`.
#' @return A list of class `"quovela_replicates"`: `vcov` (the replicate
#'   covariance matrix of the parameters, named as [vcov()]), `se`,
#'   `estimates` (replicates x parameters), `type` and `factor` (c).
#' @references
#' Wolter, K. M. (2007). *Introduction to Variance Estimation* (2nd ed.).
#' Springer.
#'
#' OECD (2009). *PISA Data Analysis Manual*. OECD Publishing.
#' @examples
#' x <- simulate_2pl(400, a = c(1, 1.2, 0.8, 1.5), nu = c(0, 0.5, -0.5, 0.2), seed = 1)
#' # Paired jackknife replicates of 20 zones of 20 persons each.
#' zone <- rep(1:20, each = 20)
#' reps <- sapply(1:20, function(r) {
#'   w <- rep(1, 400)
#'   pair <- which(zone == r)
#'   w[pair[1:10]] <- 0
#'   w[pair[11:20]] <- 2
#'   w
#' })
#' rv <- replicate_vcov(fit_2pl(x, se = FALSE), reps, type = "JK2")
#' rv$se
#' @export
replicate_vcov <- function(fit, replicate_weights, type = c("JK2", "BRR", "Fay"), fay = 0.5,
                           workers = NULL, cores = NULL) {
  call <- user_call("replicate_vcov")
  check_fit(fit, call = call)
  workers <- check_workers(workers, call, cores)
  model <- fit$model
  workers <- fit_workers(fit, workers)
  weights <- check_replicate_weights(fit_replicate_weights(fit, replicate_weights, workers, call),
                                     model$n_rows, call)
  factor <- replicate_factor(type, fay, ncol(weights), call)
  est <- if (store_in_process(model$data)) {
    payload <- fit
    payload["cluster"] <- list(NULL)
    pool <- if (worker_count(workers) > 1 && ncol(weights) >= worker_count(workers)) {
      new_pool(payload, workers)
    }
    on.exit(close_pool(pool), add = TRUE)
    inputs <- lapply(seq_len(ncol(weights)), function(r) weights[, r])
    do.call(rbind, pool_map(pool, inputs, replicate_task, payload))
  } else {
    # The persons of sharded data stay on the workers, which refit each
    # replicate in turn.
    shard_replicates(fit, weights, workers)
  }
  layout <- model$layout
  center <- pack_par(layout, fit$par)
  d <- est - rep(center, each = nrow(est))
  v <- factor$c * crossprod(d)
  fixed <- model$free$index == 0
  v[fixed, ] <- 0
  v[, fixed] <- 0
  labels <- par_labels(layout)
  dimnames(v) <- list(labels, labels)
  colnames(est) <- labels
  structure(list(vcov = v, se = sqrt(diag(v)), estimates = est, type = factor$type,
                 factor = factor$c), class = "quovela_replicates")
}

#' @export
print.quovela_replicates <- function(x, digits = 4, ...) {
  cat(sprintf("Replicate-weight (%s) standard errors from %d replicates\n", x$type,
              nrow(x$estimates)))
  print(round(x$se, digits))
  invisible(x)
}

# The replicates' estimates of a sharded fit (replicate_vcov()), a row per
# column of `weights` (a row per person, in the order of the fit's
# persons): one refit after another, from the fit's estimates, each with
# a replicate's weights in place of the sampling weights, on the workers
# that read the shards once for all of them.
shard_replicates <- function(fit, weights, workers) {
  model <- fit$model
  dat <- model$data
  starts <- unlist(dat$plan$offsets)
  shard_of <- findInterval(seq_len(nrow(weights)) - 1L, starts)
  with_shard_session(dat$shards, workers, session = dat$session, function(session) {
    do.call(rbind, lapply(seq_len(ncol(weights)), function(r) {
      # Scaled to the fit's total, as the replicates of data in one
      # process are (replicate_frequencies()).
      w <- weights[, r] / max(weights[, r])
      w <- w * (total_weight(dat) / sum(w))
      by_shard <- split(w, factor(shard_of, seq_along(starts)))
      replicate <- reweighted_shard_model(model, by_shard, session)
      refit <- suppressWarnings(estimate_model(replicate, se = FALSE, verbose = FALSE,
                                               start = fit$par, workers = workers))
      par <- refit$par
      if (!is.null(replicate$latent$regression)) {
        par <- recentred_par(par, replicate$latent, replicate$data)
      }
      pack_par(model$layout, par)
    }))
  })
}

# Replicate weights for the persons of `fit` in their order: a matrix or
# data frame with ids (row names, or the id column that tables of persons
# are matched by, person_key()) matched to the persons by id, as
# with_plausible() matches them; without ids on either side, as given.
fit_replicate_weights <- function(fit, x, workers, call = NULL) {
  dat <- fit$model$data
  key <- dat$person_key
  if (!(is.matrix(x) || is.data.frame(x)) || is.null(key) ||
      is.null(table_ids(x, key$column %||% "id"))) {
    return(x)
  }
  table_by_ids(x, fit_person_ids(fit, workers), key, "replicate_weights", "fit", call)
}

# The ids of the persons of `fit`, in the order of its persons (that of
# predict()'s rows); those of sharded data from a pass over the shards.
fit_person_ids <- function(fit, workers = NULL) {
  dat <- fit$model$data
  if (store_in_process(dat)) return(store_persons(dat))
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  person_pass(backend, function(block) list(none = numeric(length(block$freq))), dat)$id
}

# One replicate: the fit's model with the replicate's weights in place of
# its sampling weights, estimated from the fit's estimates; the parameter
# vector.
replicate_task <- function(fit, w) {
  model <- fit$model
  model$data$freq <- replicate_frequencies(model, w)
  # The regression's M-step keeps sums of the persons' variables at the
  # frequencies, which are the replicate's now.
  if (!is.null(model$latent$regression)) {
    model$latent$regression$moments <- regression_moments(model$data$design, model$data)
  }
  model$control$workers <- 1L
  refit <- suppressWarnings(estimate_model(model, se = FALSE, verbose = FALSE, start = fit$par))
  par <- refit$par
  if (!is.null(model$latent$regression)) par <- recentred_par(par, model$latent, model$data)
  pack_par(model$layout, par)
}

# The working rows' frequencies of `model` with the data rows' weights `w`
# in place of their sampling weights, scaled to the fit's own total. The
# total sets the data's weight against a prior on the items' parameters
# (the 3PL's c), which must be the fit's for the replicates to vary about
# its estimates; and EM's thresholds are absolute: replicate weights of
# 1e-15 moved the estimates while weights of 1e200 stopped the refit.
replicate_frequencies <- function(model, w) {
  dat <- model$data
  # Relative to the largest weight, so that no sum leaves the doubles.
  f <- working_sums(model$row_freq * (w / max(w)), dat)
  f * (sum(dat$freq) / sum(f))
}

# Replicate weights, checked: a numeric matrix with a row per data row.
check_replicate_weights <- function(x, n, call = NULL) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != n || ncol(x) < 2 || anyNA(x) ||
      any(!is.finite(x)) || any(x < 0)) {
    stop_arg(sprintf(paste0("`replicate_weights` must be a matrix of finite, non-negative weights ",
                            "with a row per row of the fitted data (%d) and a column per replicate ",
                            "(at least 2); got %s."), n,
                     if (is.matrix(x)) sprintf("a %d x %d matrix", nrow(x), ncol(x)) else describe(x)),
             call = call)
  }
  empty <- which(colSums(x > 0) == 0)
  if (length(empty) > 0) {
    stop_arg(sprintf("`replicate_weights` must give every replicate a positive weight somewhere; replicate %d has none.",
                     empty[1]), call = call)
  }
  x
}

# The factor c of the replicate variance of `type` with R replicates.
replicate_factor <- function(type, fay, r, call = NULL) {
  types <- c("JK2", "BRR", "Fay")
  if (!is.character(type) || !type[1] %in% types) {
    stop_arg(sprintf("`type` must be one of %s; got %s.", paste0("\"", types, "\"", collapse = ", "),
                     describe(type)), call = call)
  }
  type <- type[1]
  if (type == "Fay" && (!is.numeric(fay) || length(fay) != 1 || !(fay >= 0 && fay < 1))) {
    stop_arg("`fay` must be a number in [0, 1); got ", describe(fay), ".", call = call)
  }
  list(type = type, c = switch(type, JK2 = 1, BRR = 1 / r, Fay = 1 / (r * (1 - fay)^2)))
}
