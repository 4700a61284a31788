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

# Each kind of store says where its passes run: the workers that hold the
# rows of a store that is not in this process, or a choice by size here.
choose_backend <- function(dat, workers, verbose) UseMethod("choose_backend")

#' @export
choose_backend.default <- function(dat, workers, verbose) {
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

# The value of use(dat) for the store `dat` whose passes, and those of the
# stores of models derived from it (refits), run on `workers`: a store
# whose persons are held by workers hands use() a store that carries
# them, opened for it where the store's own do not serve (and ended
# after), so that a series of refits reads the persons once.
with_store_session <- function(dat, workers, use) UseMethod("with_store_session")

#' @export
with_store_session.default <- function(dat, workers, use) use(dat)

# The value of use(session) for a fit of the caller's `data` on `workers`:
# data that the workers read themselves (shard_responses()) are read once
# by a session of them, open while use() runs; other data need none
# (NULL).
with_data_session <- function(data, workers, use, verbose = FALSE) UseMethod("with_data_session")

#' @export
with_data_session.default <- function(data, workers, use, verbose = FALSE) use(NULL)

# How long the workers of a fit's analyses may take to answer: the fit's
# setting (Inf for a fit made before there was one).
fit_timeout <- function(fit) fit$model$control$worker_timeout %||% Inf

# The backend of the passes of an analysis of `fit` over its data (or over
# `dat`), on `workers` (fit_workers()).
fit_backend <- function(fit, workers = NULL, dat = fit$model$data) {
  with_worker_timeout(fit_timeout(fit), new_backend(dat, fit_workers(fit, workers)))
}

#' Workers on other hosts, and what crosses the network
#'
#' The passes over persons of a fit and of its later analyses run where
#' `workers` says ([quovela_control()]): in this process, on worker
#' processes made for the fit, or on a cluster of `parallel` or of mirai,
#' whose workers may run on other hosts. The results are the same to the
#' last bit wherever they run. A fit on other hosts sends what a testing
#' program must keep confidential: persons' answers, and per-person results
#' with the persons' ids. This page says how to keep the connections to
#' other hosts private, and what travels over them.
#'
#' @section Connections to other hosts:
#' A mirai cluster's daemons dial in to a URL of this host. With a
#' `tls+tcp://` URL the connections are encrypted, and only daemons that
#' hold the cluster's certificate can connect; mirai makes the certificate
#' for the session and gives it to the daemons it launches:
#'
#' ```r
#' cl <- mirai::make_cluster(url = mirai::host_url(tls = TRUE),
#'                           remote = mirai::ssh_config(c("ssh://host1", "ssh://host2")))
#' fit <- fit_2pl(x, workers = cl)
#' ```
#'
#' (`tls =`, passed on to [mirai::daemons()], gives a certificate of your
#' own.) Where the hosts cannot reach this one, or a port may not be opened
#' to them, the daemons can dial in through SSH tunnels instead, to a
#' listener on this host's loopback:
#' `mirai::make_cluster(url = mirai::local_url(tcp = TRUE), remote =
#' mirai::ssh_config(c("ssh://host1", "ssh://host2"), tunnel = TRUE))`. A
#' mirai cluster that listens without TLS on an address other than the
#' loopback (`host_url()`, `tcp://`) lets anyone who reaches that address
#' dial in as a daemon and be sent a share of the work, and carries
#' everything in the clear: the first fit or analysis of a session that
#' uses one warns of it, with class `"quovela_warning_insecure"`.
#'
#' A socket cluster of `parallel` has no encryption of its own: its workers
#' connect back to this host over plain TCP. Run their connections through
#' SSH tunnels: each worker connects to a port of its own host's loopback,
#' which its SSH connection forwards to this host's.
#'
#' ```r
#' cl <- parallel::makePSOCKcluster(c("host1", "host2"), master = "127.0.0.1", port = 11001,
#'                                  rshcmd = "ssh -R 11001:127.0.0.1:11001")
#' ```
#'
#' @section What crosses the network:
#' In every pass (each cycle of EM, the standard errors' pass, and the
#' passes of [predict()], [item_fit()], [model_fit()] and the other
#' analyses), this process sends the workers the current parameters and
#' the settings of the pass, never data, and each worker sends back sums
#' over its persons (of the size of the items times the quadrature nodes,
#' say, or of the parameters squared for the standard errors). What else travels
#' depends on where the persons are.
#'
#' **Data in memory** (a matrix, long data, a table of patterns): each
#' worker is sent its share of the answers once for the fit, and once for
#' each later analysis that runs on workers: the working rows' answers
#' (identical patterns collapsed where that pays), with their frequencies
#' or sampling weights, their groups and the person variables of a latent
#' regression; the persons' ids stay in this process. A worker that takes
#' over from a lost one is sent the lost one's share. A mirai daemon keeps
#' two shares at most and takes whichever call comes: a share is sent with
#' a call to a daemon that does not hold it, so it may travel more than
#' once. Forked workers, on this machine, take their share from the memory
#' they inherit. Per-person results ([predict()], [plausible_values()],
#' [person_fit()]) come back as values per working row, without ids, which
#' this process puts to them. The refits of [dif_test()] (likelihood ratio)
#' and of [replicate_vcov()] send each worker the whole fit once, its
#' data and persons' ids included; then each refit's task goes out (for a
#' replicate, its weights of every person), and its estimates or
#' statistics come back.
#'
#' **Shards** ([shard_responses()]): the workers are sent the shards' names
#' (paths, or what the reader takes) and the reader, and read the shards
#' themselves; no answer passes through this process. Back, before the fit,
#' come what it needs of each shard: its items, the levels of its groups,
#' counts and sums of its persons, and the persons' ids, range by range,
#' for the check that no person is in two shards. Per-person results come
#' back only when asked for, each person's with their id; with `output =`
#' ([predict()], [plausible_values()]) each worker writes those of its
#' shards beside them, and only the files' names and counts come back.
#' [replicate_vcov()] sends each replicate's weights of a shard's persons
#' to the worker that holds it.
#'
#' @seealso [quovela_control()] (`workers`, `worker_timeout`),
#'   [shard_responses()], and the vignette's section on shards.
#' @name quovela_workers
NULL
