#' Numerical settings of a fit
#'
#' The settings of [fit_2pl()] that steer the algorithm rather than describe
#' the model or the data, checked once and passed as `control =`. Each can
#' also be given to [fit_2pl()] directly, as in `fit_2pl(x, tol = 1e-6)`;
#' a setting given so overrides the same setting in `control`.
#'
#' @param tol Convergence tolerance: the fit stops when the largest change
#'   of any parameter over a cycle is below it. A positive number.
#' @param max_cycles Largest number of EM cycles, a whole number from 1 to
#'   10^6; reaching it gives a warning of class
#'   `"quovela_warning_convergence"`.
#' @param accelerate Use SQUAREM acceleration? `FALSE` runs plain EM.
#' @param block_rows Rows of the response data per block of the passes over
#'   persons, a whole number from 1 to 10^7, or `NULL` (the default) for a
#'   size that keeps every temporary of a block near 4 MB. Smaller blocks use
#'   less memory; the results depend on the block size only in the last
#'   bits of the sums.
#' @param workers Where the passes over persons (the E-step, the standard
#'   errors, the scores and checks of the fit afterwards) run: a number of
#'   worker processes, or a cluster. With a number above 1 a cluster of that
#'   many workers is made for the fit (forked where the platform allows,
#'   sockets otherwise) and stopped when the fit ends, also on an error or an
#'   interrupt; more than [parallel::detectCores()] is capped there, with a
#'   message, and under `R CMD check` (where `_R_CHECK_LIMIT_CORES_` is set)
#'   at 2. A cluster is one from [parallel::makeCluster()] (possibly over
#'   several hosts, each with quovela installed) or any cluster that
#'   `parallel` drives, such as `mirai::make_cluster()`; it is used and left
#'   running. Make a socket cluster after `options(socketOptions =
#'   "no-delay")`, and with `rscript_args = c("-e", shQuote("options(socketOptions
#'   = 'no-delay')"))`: without it, every message between the processes
#'   waits some 40 ms. On other hosts, keep the connections private: a
#'   mirai cluster over TLS (`mirai::make_cluster(url =
#'   mirai::host_url(tls = TRUE), ...)`), or SSH tunnels ([quovela_workers]
#'   says how, and what crosses the network). The default is the option
#'   `quovela.workers` (or the older `quovela.cores`), or 1.
#' @param checkpoint Optional path of a file to which the fit writes EM's
#'   whole state after every cycle (to a temporary file in the same folder,
#'   then renamed over the last one, so that the file always holds a whole
#'   checkpoint). `fit_2pl(<the same data and model>, start = <that path>)`
#'   goes on from the last cycle, with the result the fit would have had
#'   without the stop; a fit whose workers were all lost says so. After EM
#'   the checkpoint also keeps the pass of the standard errors as far as it
#'   has come, so that a fit stopped there resumes without EM and without
#'   the persons already done. The folder must exist and be writable; both
#'   are checked before the first cycle. `NULL` (the default) writes none.
#' @param worker_timeout How long (seconds) a worker may take to answer one
#'   call (its share of a pass, say) before it is taken for lost, a positive
#'   number; `Inf` (the default) waits for as long as it takes. A lost
#'   worker, one whose process died or whose connection broke, or one that
#'   hangs past this time, does not stop the fit: its share of the persons
#'   goes to a new worker (for workers made for the fit) or to the workers
#'   that remain (on a cluster), the calls it owed run again there, and the
#'   results are those the fit would have had without the loss. The loss is
#'   warned of (class `"quovela_warning_worker"`) and noted in the fit's
#'   `messages`; a worker made for the fit that hangs is killed. The fit's
#'   later analyses use the setting too, and leave out the workers of a
#'   cluster that the fit lost. The time applies to socket clusters and
#'   mirai clusters; other kinds of cluster wait for as long as it takes.
#' @param cores,cluster Deprecated: the number of workers and the cluster,
#'   now both given as `workers`. They still work, with a message.
#' @details Results do not depend on the number of workers: the persons are
#'   cut into the same chunks whatever runs them, and the chunks' sums are
#'   added in the same order, so a fit on 1, 2 or 7 workers, or on a
#'   cluster, is identical to the last bit. Data too small for workers to
#'   pay off (fewer than 500,000 working rows times items) run in the main
#'   process whatever `workers` says. Each worker holds only its own share of
#'   the persons, sent once per fit. A multithreaded BLAS gains little here
#'   and should run one thread per worker: socket workers made for a fit get
#'   `OPENBLAS_NUM_THREADS`, `OMP_NUM_THREADS` and `MKL_NUM_THREADS` set to 1;
#'   forked workers inherit the main process's BLAS, so with OpenBLAS or MKL
#'   set those variables to 1 before starting R.
#' @return An object of class `"quovela_control"`: a list of the settings.
#' @examples
#' quovela_control(tol = 1e-6)
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq,
#'                control = quovela_control(tol = 1e-6, accelerate = FALSE))
#' fit$cycles
#' @export
quovela_control <- function(tol = 1e-4, max_cycles = 500, accelerate = TRUE, block_rows = NULL,
                            workers = getOption("quovela.workers", getOption("quovela.cores", 1L)),
                            checkpoint = NULL, worker_timeout = Inf, cores = NULL, cluster = NULL) {
  new_control(mget(names(formals()), environment()), call = user_call("quovela_control"))
}

# The settings are the arguments of quovela_control(), declared there once;
# each is checked here, by name, and the object holds them in that order.
setting_checks <- list(
  tol = function(x, call) check_positive_number(x, "tol", call = call),
  max_cycles = function(x, call) check_count(x, "max_cycles", min = 1, max = 1e6, call = call),
  accelerate = function(x, call) check_flag(x, "accelerate", call = call),
  block_rows = function(x, call) {
    if (is.null(x)) x else check_count(x, "block_rows", min = 1, max = 1e7, call = call)
  },
  workers = function(x, call) {
    if (is.null(x)) stop_arg("`workers` must be a number of workers or a cluster; got NULL.", call = call)
    check_workers(x, call)
  },
  checkpoint = function(x, call) check_checkpoint(x, call),
  worker_timeout = function(x, call) check_positive_number(x, "worker_timeout", call = call),
  cores = function(x, call) if (!is.null(x)) check_count(x, "cores", min = 1, call = call),
  cluster = function(x, call) check_cluster(x, call)
)

# The control object from a named list of every setting, each checked;
# the deprecated `cores` and `cluster` become `workers`.
new_control <- function(settings, call = NULL) {
  names <- names(formals(quovela_control))
  checked <- lapply(names, function(k) setting_checks[[k]](settings[[k]], call))
  names(checked) <- names
  given <- deprecated_workers(NULL, checked$cores, checked$cluster)
  if (!is.null(given)) checked$workers <- given
  structure(checked[setdiff(names, c("cores", "cluster"))], class = "quovela_control")
}

check_cluster <- function(cluster, call = NULL) {
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    stop_arg("`cluster` must be a cluster from `parallel::makeCluster()`, or NULL; got ",
             describe_object(cluster), ".", call = call)
  }
  invisible(cluster)
}

# `workers` of an analysis, checked: NULL (where the fit ran), a whole
# number of at least 1, or a cluster. `cores` and `cluster`, its earlier
# names, still work, with a message.
check_workers <- function(workers, call = NULL, cores = NULL, cluster = NULL) {
  if (!is.null(cores)) check_count(cores, "cores", min = 1, call = call)
  check_cluster(cluster, call)
  workers <- deprecated_workers(workers, cores, cluster)
  if (is.null(workers) || inherits(workers, "cluster")) return(workers)
  if (!is.numeric(workers) || length(workers) != 1 || !is.finite(workers) ||
      workers != round(workers) || workers < 1) {
    stop_arg(sprintf(paste0("`workers` must be a number of worker processes (a whole number of at ",
                            "least 1) or a cluster from `parallel::makeCluster()` or ",
                            "`mirai::make_cluster()`; got %s."), describe_object(workers)),
             call = call)
  }
  # More than an integer holds is capped with the cores (usable_cores()).
  as.integer(min(workers, .Machine$integer.max))
}

# `workers` from the earlier arguments `cores` and `cluster`, where one of
# them is given, with a message (once per session for each).
deprecated_workers <- function(workers, cores, cluster) {
  for (arg in c("cores", "cluster")) {
    value <- if (arg == "cores") cores else cluster
    if (is.null(value)) next
    if (is.null(deprecation_said[[arg]])) {
      deprecation_said[[arg]] <- TRUE
      message(structure(class = c("quovela_deprecated", "message", "condition"), list(
        message = sprintf("`%s` is deprecated: give `workers = %s` instead.\n", arg,
                          if (arg == "cores") "<number>" else "<cluster>"),
        call = NULL)))
    }
    if (is.null(workers)) workers <- value
  }
  workers
}

deprecation_said <- new.env(parent = emptyenv())

# The workers to run on: a cluster as it is, a number of them capped as
# usable_cores() caps it.
usable_workers <- function(workers) {
  if (inherits(workers, "cluster")) workers else usable_cores(workers %||% 1L)
}

# The number of workers to make: `cores`, capped at the cores this machine
# has, and at 2 under R CMD check. (`cores` is what `workers` says, also
# where the deprecated `cores` gave it.)
usable_cores <- function(cores) {
  if (cores <= 1L) return(cores)
  limit <- parallel::detectCores()
  if (!is.na(limit) && cores > limit) {
    message(sprintf("`workers` = %d is more than the %d cores of this machine; using %d.",
                    cores, limit, limit))
    cores <- limit
  }
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) && cores > 2L) {
    message("Using 2 workers, the limit under R CMD check.")
    cores <- 2L
  }
  as.integer(cores)
}

#' @export
print.quovela_control <- function(x, ...) {
  cat("Settings of a quovela fit\n")
  shown <- vapply(unclass(x), function(v) {
    if (is.null(v)) "none" else if (inherits(v, "cluster")) sprintf("%d workers", length(v)) else format(v)
  }, character(1))
  print(noquote(shown))
  invisible(x)
}

# The control object of a fit: `control` with the settings given directly
# to fit_2pl() (its `...`) put over it, all checked again, also when none
# is given: a control object may have been edited or built by hand.
fit_control <- function(control, settings, call = NULL) {
  if (!inherits(control, "quovela_control")) {
    stop_arg("`control` must come from `quovela_control()`; got ", describe(control), ".",
             call = call)
  }
  known <- names(formals(quovela_control))
  if (length(settings) > 0) {
    given <- names(settings)
    if (is.null(given) || any(given == "")) {
      stop_arg("Settings passed through `...` must be named, as in `tol = 1e-6`.", call = call)
    }
    unknown <- setdiff(given, known)
    if (length(unknown) > 0) {
      peers <- peer_argument_hints(unknown)
      stop_arg(sprintf(paste0("%s %s not an argument of `fit_2pl()` nor a setting of ",
                              "`quovela_control()` (%s).%s"),
                       paste0("`", unknown, "`", collapse = ", "),
                       if (length(unknown) > 1) "are" else "is",
                       paste(setdiff(known, c("cores", "cluster")), collapse = ", "), peers),
             call = call)
    }
  }
  s <- unclass(control)
  # Settings that came later than a control object may be made: their
  # defaults.
  s$worker_timeout <- s$worker_timeout %||% Inf
  lacking <- setdiff(setdiff(known, c("block_rows", "checkpoint", "cores", "cluster")), names(s))
  if (length(lacking) > 0) {
    stop_arg(sprintf("`control` lacks the setting%s %s; make it with `quovela_control()`.",
                     if (length(lacking) > 1) "s" else "", paste0("`", lacking, "`", collapse = ", ")),
             call = call)
  }
  s[names(settings)] <- settings
  new_control(s, call = call)
}

# What the arguments of mirt and TAM that users bring along are called
# here, for the message that refuses them.
peer_arguments <- c(
  SE = "`se` (standard errors, on by default)",
  quadpts = "`quad_points`",
  TOL = "`tol`",
  technical = "`control = quovela_control(...)` (`max_cycles`, ...)",
  itemtype = "`fit_2pl()` itself for \"2PL\", `fit_rasch()` for \"Rasch\"",
  pid = "`long_responses(person = )` for long data, or the row names of `data`",
  pweights = "`weights` (sampling weights)",
  survey.weights = "`weights` (sampling weights)",
  group.name = "`group`",
  invariance = "`free_items` (freed items) and `equal_slopes`",
  Y = "`regression` with `person_data`",
  covariates = "`regression` with `person_data`",
  constraint = "`fixed_a`, `fixed_nu`, `fixed_items` or `equal_slopes`",
  ncycles = "`max_cycles`",
  NCYCLES = "`max_cycles`"
)

# " mirt's `quadpts` is `quad_points` here." and the like, for those of
# `args` that a peer package uses; "" for none.
peer_argument_hints <- function(args) {
  hits <- intersect(args, names(peer_arguments))
  if (length(hits) == 0) return("")
  paste0(" ", paste(sprintf("`%s` (mirt, TAM) is %s here.", hits, peer_arguments[hits]), collapse = " "))
}
