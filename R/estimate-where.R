# Where the passes over persons run: the backend that `workers` (a number
# of workers to make, or a cluster) asks for, for a fit or for an analysis
# of one. A new kind of backend registers here.

# Below this many cells (rows times items of a dense store, answers of a
# sparse one) one E-step takes a few milliseconds, not much more than a
# round trip to the workers: the passes run here. The option is for tests,
# which run workers on small data.
parallel_min_size <- function() getOption("quovela.parallel_min_size", 5e5)

# The backend of the passes over the response store `dat` on `workers` (a
# number of workers to make, or a cluster): here when that is one worker,
# or when the data are too small to pay for more. Every backend must be
# ended with stop_backend().
new_backend <- function(dat, workers = 1L, verbose = FALSE) {
  backend <- choose_backend(dat, workers, verbose)
  # The time spent in passes on workers, for the fit's progress line.
  if (backend$on_workers) {
    backend$clock <- new.env(parent = emptyenv())
    backend$clock$spent <- 0
  }
  backend
}

choose_backend <- function(dat, workers, verbose) {
  if (inherits(dat, "quovela_shard_responses")) return(shard_backend(dat, workers, verbose))
  n_workers <- worker_count(workers)
  if (n_workers <= 1L) return(serial_backend(dat))
  if (pass_size(dat) < parallel_min_size()) {
    if (verbose) {
      size <- response_size(dat)
      message(sprintf("%s working rows x %d items are too few to pay for workers; running in this process.",
                      format(size[["rows"]]), size[["items"]]))
    }
    return(serial_backend(dat))
  }
  # No more workers than chunks; one worker alone would only add transfers.
  n_workers <- min(n_workers, length(dat$chunks))
  if (n_workers <= 1L) return(serial_backend(dat))
  if (inherits(workers, "miraiCluster")) return(mirai_backend(dat, n_workers, workers, verbose))
  cluster_backend(dat, n_workers, if (inherits(workers, "cluster")) workers, verbose)
}

# A pool on `workers` (a number of workers to make for it, or a cluster)
# whose workers each hold `payload` (pool_map()); with one worker or none
# there is no pool (NULL): the tasks run here. End a pool with close_pool().
new_pool <- function(payload, workers = 1L) {
  n_workers <- worker_count(workers)
  if (n_workers <= 1L) return(NULL)
  # A pool of a fit's refits waits for its workers as the fit did.
  with_worker_timeout(if (inherits(payload, "quovela_2pl")) fit_timeout(payload), {
    if (inherits(workers, "miraiCluster")) {
      mirai_pool(payload, cluster_subset(workers, seq_len(n_workers)))
    } else {
      worker_pool(payload, n_workers, if (inherits(workers, "cluster")) workers)
    }
  })
}

# The workers of the passes over a fit's persons for an analysis that was
# given `workers` (check_workers()): NULL runs them where the fit ran its
# own, on the cluster it was given (less the workers that the fit lost) or
# on as many workers as it had.
fit_workers <- function(fit, workers = NULL) {
  if (is.null(workers) && !is.null(fit$cluster) && length(fit$lost_workers) > 0) {
    cl <- fit$cluster
    workers <- cluster_subset(cl, setdiff(seq_along(cl), fit$lost_workers))
  }
  usable_workers(workers %||% fit$cluster %||% fit$model$control$workers)
}

# How long the workers of a fit's analyses may take to answer: the fit's
# setting (Inf for a fit made before there was one).
fit_timeout <- function(fit) fit$model$control$worker_timeout %||% Inf

# The backend of the passes of an analysis of `fit` over its data (or over
# `dat`), on `workers` (fit_workers()).
fit_backend <- function(fit, workers = NULL, dat = fit$model$data) {
  with_worker_timeout(fit_timeout(fit), new_backend(dat, fit_workers(fit, workers)))
}
