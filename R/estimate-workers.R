# Worker processes: sets of workers that the backends and the pools run
# on, made here (forked where the platform allows) and always stopped at
# the end, or the workers of a cluster of the user's, checked to be in step,
# used and left running without the data; and pools, whose workers each
# hold one copy of a payload (a fit, say) and run independent tasks on it:
# the refits of the DIF tests.

# The number of workers that `workers` (a number, or a cluster) gives.
worker_count <- function(workers) {
  if (inherits(workers, "cluster")) length(workers) else as.integer(workers %||% 1L)
}

# What the workers hold, by key (on the workers; in this process only while
# a fork cluster is being made).
worker_store <- new.env(parent = emptyenv())

# ---- Pools -------------------------------------------------------------------

# Pools run tasks on workers that each hold one copy of a payload:
# new_pool() (estimate-where.R) makes one, pool_map() runs the tasks, and
# close_pool() ends it; pool_backend() runs passes over persons on the
# pool's workers. No pool (NULL) runs the tasks here.
pool_map <- function(pool, inputs, task, payload = NULL) UseMethod("pool_map")
close_pool <- function(pool) UseMethod("close_pool")
pool_backend <- function(pool, dat, build) UseMethod("pool_backend")

# Without a pool, the tasks run here, on `payload`.
#' @export
pool_map.default <- function(pool, inputs, task, payload = NULL) {
  lapply(inputs, function(input) task(payload, input))
}

#' @export
close_pool.default <- function(pool) invisible()

# A pool of `n` workers made for it, or of the workers of `cluster`, each
# holding one copy of `payload` (forked workers inherit it, others are
# sent it once).
worker_pool <- function(payload, n, cluster = NULL) {
  workers <- open_workers(n, cluster, source = payload, holds = as.list(rep("running tasks", n)))
  ok <- FALSE
  on.exit(if (!ok) close_workers(workers))
  run_on_workers(workers, lapply(seq_len(n), function(i) {
    if (workers$forked) {
      worker_call(worker_take_payload, workers$key)
    } else {
      worker_call(worker_put, workers$key, payload)
    }
  }))
  ok <- TRUE
  workers
}

# task(payload, input) for every element of `inputs`, on the pool's workers
# as each comes free; the results in the order of the inputs. Each task
# runs on one worker alone, so its result is the same wherever it runs.
#' @export
pool_map.quovela_workers <- function(pool, inputs, task, payload = NULL) {
  run_on_workers(pool, lapply(inputs, function(input) worker_call(worker_task, pool$key, task, input)),
                 balance = TRUE)
}

#' @export
close_pool.quovela_workers <- function(pool) close_workers(pool)

# On a worker: the payload, from what it inherited.
worker_take_payload <- function(key) {
  worker_store[[key]] <- worker_store[[paste0(key, "_source")]]
  rm(list = paste0(key, "_source"), envir = worker_store)
  TRUE
}

# On a worker: keeps `value` under `key`.
worker_put <- function(key, value) {
  worker_store[[key]] <- value
  TRUE
}

# On a worker: one task on the payload it holds.
worker_task <- function(key, task, input) task(worker_store[[key]], input)

# ---- Workers -----------------------------------------------------------------

# A set of `n` workers: made here (forked where the platform allows, with
# `source` in the store for them to take), or the first `n` of `cluster`,
# checked to be in step. `holds` says, per worker, what it holds, for the
# messages of a worker that fails. `state` is shared by every copy: the
# workers known to be in step with this process (close_workers() asks them
# to forget what they hold on a user's cluster), and whether one was lost.
open_workers <- function(n, cluster = NULL, source = NULL, holds = NULL) {
  key <- worker_key()
  owned <- is.null(cluster)
  cl <- if (owned) make_local_cluster(n, source, key) else cluster_subset(cluster, seq_len(n))
  workers <- structure(list(cl = cl, owned = owned, forked = owned && inherits(cl[[1]], "forknode"),
                            key = key, holds = holds, state = new.env()),
                       class = "quovela_workers")
  workers$state$in_step <- seq_len(n)
  ok <- FALSE
  on.exit(if (!ok) close_workers(workers))
  # A user's cluster may still owe answers to a call that was interrupted
  # (ours or the user's): read them first, or refuse a cluster that lost a
  # worker.
  if (!owned) {
    check_cluster_in_step(cl)
    check_package_on(cl)
  }
  workers$ids <- worker_identities(cl)
  ok <- TRUE
  workers
}

# A cluster of `n` workers on this machine: forked where the platform
# allows, which lets the workers take what they need from this process's
# copy of `source`; sockets otherwise, with one BLAS thread per worker where
# the BLAS reads the usual variables. Its connections send without delay:
# with Nagle's algorithm on, every message of more than a few kilobytes
# waits some 40 ms for an acknowledgement (measured with R 4.2), longer than
# a whole E-step of moderate data.
make_local_cluster <- function(n, source, key) {
  old_options <- options(socketOptions = "no-delay")
  on.exit(options(old_options))
  # A process that has run mirai holds the threads of its socket library,
  # which a forked child does not get: such a child can crash, and R's
  # crash handler would then remove this process's temporary folder.
  if (.Platform$OS.type == "unix" && !isNamespaceLoaded("nanonext")) {
    worker_store[[paste0(key, "_source")]] <- source
    on.exit(rm(list = paste0(key, "_source"), envir = worker_store), add = TRUE)
    cl <- tryCatch(parallel::makeForkCluster(n), error = function(e) NULL)
    if (!is.null(cl)) return(cl)
  }
  vars <- c("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
  old <- Sys.getenv(vars, unset = NA)
  do.call(Sys.setenv, as.list(stats::setNames(rep("1", length(vars)), vars)))
  on.exit({
    for (v in vars) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  }, add = TRUE)
  cl <- parallel::makePSOCKcluster(
    n, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))
  )
  load_package_on(cl)
  cl
}

# Loads this package on socket workers, from the library paths of this
# process first. The loader must not come from this package's namespace:
# unserialising it on the worker would need the package already.
load_package_on <- function(cl) {
  loader <- function(paths) {
    .libPaths(c(paths, .libPaths()))
    requireNamespace("quovela", quietly = TRUE)
  }
  environment(loader) <- globalenv()
  loaded <- unlist(parallel::clusterCall(cl, loader, .libPaths()))
  if (!all(loaded)) {
    stop_arg("quovela could not be loaded on every worker of the cluster; install it there.")
  }
}

# The workers of a user's cluster must be able to load this package, which
# every call they run comes from. The check is a function of the global
# environment: one of this package's would need the package to unserialise.
check_package_on <- function(cl) {
  probe <- function() requireNamespace("quovela", quietly = TRUE)
  environment(probe) <- globalenv()
  loaded <- vapply(parallel::clusterCall(cl, probe), isTRUE, logical(1))
  if (all(loaded)) return(invisible())
  bad <- which(!loaded)
  stop(structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
                 list(message = sprintf(paste0(
                   "quovela cannot be loaded on worker%s %s of the %d of `cluster`: it is not ",
                   "installed in their libraries. Install it there, or, where the workers ",
                   "share this machine's file system, give them this process's libraries: ",
                   "`parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())`."),
                   if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "), length(cl)),
                   call = NULL)))
}

# The process id and host of every worker, to tell later which one died.
worker_identities <- function(cl) {
  ids <- parallel::clusterCall(cl, function() list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]))
  list(pid = vapply(ids, `[[`, integer(1), "pid"), host = vapply(ids, `[[`, "", "host"))
}

# The workers `i` of cluster `cl` as a cluster of the same kind. Not
# `cl[i]`: a mirai cluster's subset is a plain list, which parallel no
# longer takes for a cluster, and its nodes answer through the
# cluster's own attributes.
cluster_subset <- function(cl, i) {
  out <- unclass(cl)[i]
  keep <- attributes(cl)
  keep$names <- NULL
  attributes(out) <- c(attributes(out), keep)
  out
}

# A partial of a pass larger than `keep` bytes, kept on this worker under
# `id` (worker_take_kept()), and a mark of it returned in its place; a
# smaller one as it is.
keep_large <- function(part, keep, id) {
  if (!is.finite(keep) || utils::object.size(part) <= keep) return(part)
  worker_store[[id]] <- part
  structure(list(id = id), class = "quovela_kept_partial")
}

# On a worker: the partial kept under `id`, which it forgets.
worker_take_kept <- function(key, id) {
  part <- worker_store[[id]]
  rm(list = id, envir = worker_store)
  part
}

# Partials above this size (bytes) stay on their worker until a pass adds
# them. The option is for tests, which fetch every partial so.
kept_partial_bytes <- function() getOption("quovela.kept_partial_bytes", 2^24)

# A fresh key under which workers keep what one backend or pool gives them.
worker_key <- function() paste0("quovela_", paste(sample(c(letters, 0:9), 12, TRUE), collapse = ""))

# On a worker: forgets everything it holds under keys that begin with `key`.
worker_forget_prefix <- function(key) {
  held <- ls(worker_store)
  rm(list = held[startsWith(held, key)], envir = worker_store)
  TRUE
}

# A call for a worker: a function of this package and its arguments. Sent to
# a worker, the function refers to the worker's own copy of the package.
worker_call <- function(fun, ...) list(fun = fun, args = list(...))

# On a worker: forgets what it holds under `key`.
worker_forget <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
  TRUE
}

# Runs calls (worker_call()) on the workers: call i on worker which[i], or
# with `balance`, each call on the next worker that comes free. A worker that
# fails or dies stops the work with an error that says which worker, and
# what it held. An interrupt on a user's cluster first waits for the
# workers' answers to the interrupted call, so that the cluster is left in
# step with this process for its next use.
run_on_workers <- function(workers, calls, which = seq_along(calls), balance = FALSE) {
  runner <- function(call) {
    tryCatch(do.call(call$fun, call$args),
             error = function(e) structure(list(message = conditionMessage(e)),
                                           class = "quovela_worker_failure"))
  }
  environment(runner) <- globalenv()
  busy <- if (balance) seq_along(workers$cl) else which
  res <- withCallingHandlers(
    tryCatch(if (balance) {
      parallel::clusterApplyLB(workers$cl, calls, runner)
    } else {
      parallel::clusterApply(cluster_subset(workers$cl, which), calls, runner)
    }, error = function(e) e),
    interrupt = function(cond) if (!isTRUE(workers$owned)) resync_after_interrupt(workers, busy)
  )
  if (inherits(res, "error")) {
    # The connection to a worker failed. On a cluster of the user's the
    # other workers are brought back in step, so that they can forget the
    # data; the cluster as a whole has lost a worker.
    workers$state$lost <- TRUE
    gone <- if (isTRUE(workers$owned)) {
      dead_workers(workers, busy)
    } else {
      out_of_step(workers, busy, timeout = 30)
    }
    worker_failed(workers, gone, conditionMessage(res))
  }
  failed <- which(vapply(res, inherits, logical(1), "quovela_worker_failure"))
  if (length(failed) > 0) {
    # With `balance` the worker that ran a call is not known.
    worker_failed(workers, if (balance) integer(0) else which[failed[1]], res[[failed[1]]]$message)
  }
  res
}

# After an interrupt during a call on a user's cluster: reads what the
# workers still owe, waiting for them to finish their part of the call.
resync_after_interrupt <- function(workers, which) {
  message("Interrupted: waiting for the workers of `cluster` to finish their part of the pass...")
  if (length(out_of_step(workers, which, timeout = 120)) > 0) workers$state$lost <- TRUE
  invisible()
}

# Syncs workers `which` (sync_workers()) and records those that are not in
# step; returns them.
out_of_step <- function(workers, which, timeout) {
  bad <- which[!sync_workers(workers$cl, which, timeout = timeout)]
  workers$state$in_step <- setdiff(workers$state$in_step, bad)
  bad
}

# Brings workers `which` of cluster `cl` in step with this process: each is
# asked to echo a fresh token. A worker whose first answer is an older one
# (left unread by an interrupted call) owes one more, read here, which must
# be the token. TRUE per worker in step; FALSE for a worker that died,
# cannot be reached, or does not answer within `timeout` seconds.
sync_workers <- function(cl, which = seq_along(cl), timeout = 60) {
  echo <- function(token) list(quovela_sync = token)
  environment(echo) <- globalenv()
  vapply(which, function(i) {
    token <- paste(sample(c(letters, 0:9), 16, TRUE), collapse = "")
    want <- list(quovela_sync = token)
    first <- tryCatch(parallel::clusterCall(cluster_subset(cl, i), echo, token)[[1]],
                      error = function(e) e)
    if (identical(first, want)) return(TRUE)
    owed <- read_owed_answer(cl[[i]], timeout)
    !is.null(owed) && identical(owed$value, want)
  }, logical(1))
}

# The one answer that a worker of a socket cluster (made by
# makePSOCKcluster() or makeForkCluster()) still owes, read from its
# connection as parallel reads it: list(value = ...). NULL for another kind
# of node, a broken connection or no answer within `timeout` seconds.
read_owed_answer <- function(node, timeout) {
  con <- node$con
  if (!inherits(con, "sockconn")) return(NULL)
  ready <- tryCatch(socketSelect(list(con), timeout = timeout), error = function(e) FALSE)
  if (!isTRUE(ready)) return(NULL)
  msg <- tryCatch(unserialize(con), error = function(e) NULL)
  if (!is.list(msg) || is.null(msg$type) || msg$type != "VALUE") return(NULL)
  list(value = msg$value)
}

# A user's cluster must have every worker answering, in step with this
# process.
check_cluster_in_step <- function(cl) {
  ok <- sync_workers(cl, timeout = 60)
  if (!all(ok)) {
    bad <- which(!ok)
    stop(structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
                   list(message = sprintf(paste0(
                     "Worker%s %s of the %d of `cluster` cannot be reached: stopped, died or ",
                     "out of step. Stop the cluster (`parallel::stopCluster()`) and make a ",
                     "new one."), if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "),
                     length(cl)), call = NULL)))
  }
  invisible()
}

# The workers among `which` whose process has gone, where that can be told
# (workers on this host). A process that has ended but that nobody has
# reaped yet (a zombie) counts as gone.
dead_workers <- function(workers, which) {
  here <- Sys.info()[["nodename"]]
  ids <- workers$ids
  gone <- vapply(which, function(i) ids$host[i] == here && process_gone(ids$pid[i]), logical(1))
  which[gone]
}

process_gone <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (file.exists(stat)) {
    fields <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
    # The state follows the command name in parentheses.
    state <- sub("^.*\\) ([A-Za-z]).*$", "\\1", fields)
    return(state %in% c("Z", "X"))
  }
  !isTRUE(tools::pskill(pid, 0L))
}

worker_failed <- function(workers, which, message) {
  where <- if (length(which) > 0) {
    i <- which[1]
    sprintf("Worker %d of %d (process %d on %s, %s) failed", i, length(workers$cl),
            workers$ids$pid[i], workers$ids$host[i], workers$holds[[i]])
  } else {
    "A worker failed"
  }
  message <- sub("([^.!?])[[:space:]]*$", "\\1.", message)
  advice <- if (!isTRUE(workers$owned) && isTRUE(workers$state$lost)) {
    " The cluster has lost a worker; stop it (`parallel::stopCluster()`) and make a new one."
  }
  stop(structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
                 list(message = paste0(where, ": ", message, advice), call = NULL)))
}

# Closes a set of workers: a cluster made for them is stopped (every worker,
# also one that hangs on or has died); on a cluster given, the workers
# forget what they hold: all of them, or after a lost worker those known to
# be in step.
close_workers <- function(workers) {
  cl <- workers$cl
  if (isTRUE(workers$owned)) {
    for (i in seq_along(cl)) try(parallel::stopCluster(cluster_subset(cl, i)), silent = TRUE)
    pids <- workers$ids$pid
    if (length(pids) > 0) {
      Sys.sleep(0.05)
      alive <- vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1))
      if (any(alive)) tools::pskill(pids[alive], tools::SIGKILL)
    }
  } else {
    keep <- workers$state$in_step
    if (length(keep) > 0) {
      try(run_on_workers(workers, lapply(keep, function(i) worker_call(worker_forget_prefix, workers$key)),
                         which = keep), silent = TRUE)
    }
  }
  invisible()
}
