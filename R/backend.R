# Where the passes over persons run: in this process, or on the workers of a
# cluster from R's parallel package.
#
# The working rows are cut into chunks of consecutive blocks (chunk_blocks());
# the chunks depend on the number of blocks only, never on the workers. A
# pass folds the blocks of each chunk in order and then the chunk results in
# chunk order, in this process and on a cluster alike, so that a fit gives
# the same bits on any number of workers. On a cluster each worker holds the
# rows of its chunks, sent once; a pass sends it the visitor (small: it
# carries the parameters, not the data) and gets back one partial result
# per chunk.

# Forces the arguments of a function that makes a visitor for the workers:
# an argument left a promise keeps the frame it came from, and whatever that
# frame holds (the data, say) would be sent along with the visitor.
force_all <- function(...) invisible(list(...))

# The data that workers hold, by key (on the workers; in this process only
# while a fork cluster is being made).
worker_store <- new.env(parent = emptyenv())

# Below this many working rows times items, one E-step takes a few
# milliseconds, not much more than a round trip to the workers: the fit runs
# here. The option is for tests, which run workers on small data.
parallel_min_size <- function() getOption("quovela.parallel_min_size", 5e5)

# The backend of the passes over `dat`: list(cl = NULL) to run here, or a
# cluster with the chunks of each worker. A cluster made here (`cores` > 1)
# must be stopped with stop_backend(); a cluster given (`cluster`) is used
# and left running.
new_backend <- function(dat, cores = 1L, cluster = NULL, verbose = FALSE) {
  serial <- list(cl = NULL)
  n_workers <- if (!is.null(cluster)) length(cluster) else cores
  if (n_workers <= 1L) return(serial)
  size <- as.double(nrow(dat$resp)) * ncol(dat$resp)
  if (size < parallel_min_size()) {
    if (verbose) {
      message(sprintf("%s working rows x %d items are too few to pay for workers; running in this process.",
                      format(nrow(dat$resp)), ncol(dat$resp)))
    }
    return(serial)
  }
  # No more workers than chunks; one worker alone would only add transfers.
  n_workers <- min(n_workers, length(dat$chunks))
  if (n_workers <= 1L) return(serial)
  key <- paste0("quovela_", paste(sample(c(letters, 0:9), 12, TRUE), collapse = ""))
  owned <- is.null(cluster)
  cl <- if (owned) make_local_cluster(n_workers, dat, key) else cluster[seq_len(n_workers)]
  # `state` is shared by every copy of the backend: the workers known to be
  # in step with this process, which stop_backend() asks to forget the data
  # on a user's cluster, and whether a worker was lost.
  backend <- list(cl = cl, owned = owned, key = key, dat_rows = nrow(dat$resp),
                  assignment = assign_chunks(dat, n_workers), state = new.env())
  backend$state$in_step <- seq_len(n_workers)
  backend$rows <- lapply(backend$assignment, function(ch) {
    if (length(ch) == 0) return(c(NA_integer_, NA_integer_))
    range(unlist(dat$blocks[unlist(dat$chunks[ch])]))
  })
  ok <- FALSE
  on.exit(if (!ok) stop_backend(backend))
  # A user's cluster may still owe answers to a call that was interrupted
  # (ours or the user's): read them first, or refuse a cluster that lost a
  # worker.
  if (!owned) check_cluster_in_step(cl)
  backend$workers <- worker_identities(cl)
  if (owned && inherits(cl[[1]], "forknode")) {
    run_on_workers(backend, lapply(backend$assignment, function(ch) {
      list("worker_take_chunks", key, chunk_layout(dat, ch))
    }))
  } else {
    send_chunks(backend, dat)
  }
  if (verbose) {
    message(sprintf("Running the passes over persons on %d worker%s (%s).", n_workers,
                    if (n_workers > 1) "s" else "", if (owned) "made for this fit" else "`cluster`"))
  }
  ok <- TRUE
  backend
}

# Consecutive chunks for each of `n` workers, cut where the rows before the
# cut come nearest to an equal share of all rows.
assign_chunks <- function(dat, n) {
  rows <- vapply(dat$chunks, function(ids) sum(lengths(dat$blocks[ids])), numeric(1))
  ends <- cumsum(rows)
  cuts <- vapply(seq_len(n - 1), function(k) which.min(abs(ends - k * ends[length(ends)] / n)),
                 integer(1))
  bounds <- c(0L, cuts, length(rows))
  lapply(seq_len(n), function(k) {
    if (bounds[k + 1] > bounds[k]) seq(bounds[k] + 1L, bounds[k + 1]) else integer(0)
  })
}

# A cluster of `n` workers on this machine: forked where the platform
# allows, which lets the workers take their rows from this process's copy of
# the data; sockets otherwise, with one BLAS thread per worker where the
# BLAS reads the usual variables. Its connections send without delay: with
# Nagle's algorithm on, every message of more than a few kilobytes waits
# some 40 ms for an acknowledgement (measured with R 4.2), longer than a
# whole E-step of moderate data.
make_local_cluster <- function(n, dat, key) {
  old_options <- options(socketOptions = "no-delay")
  on.exit(options(old_options))
  if (.Platform$OS.type == "unix") {
    worker_store[[paste0(key, "_source")]] <- dat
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

# The process id and host of every worker, to tell later which one died.
worker_identities <- function(cl) {
  ids <- parallel::clusterCall(cl, function() list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]))
  list(pid = vapply(ids, `[[`, integer(1), "pid"), host = vapply(ids, `[[`, "", "host"))
}

# How a worker's chunks sit in the working rows: for each chunk, its rows
# and its blocks relative to them.
chunk_layout <- function(dat, chunk_ids) {
  lapply(dat$chunks[chunk_ids], function(ids) {
    rows <- unlist(dat$blocks[ids])
    first <- rows[1] - 1L
    list(rows = rows, blocks = lapply(dat$blocks[ids], function(b) b - first))
  })
}

# The data of one chunk as a response data object of its own.
chunk_data <- function(dat, chunk) {
  list(resp = dat$resp[chunk$rows, , drop = FALSE], freq = dat$freq[chunk$rows],
       has_missing = dat$has_missing, blocks = chunk$blocks,
       group = dat$group[chunk$rows], n_groups = dat$n_groups, group_items = dat$group_items)
}

# On a worker of a fork cluster: its chunks, from the data it inherited.
worker_take_chunks <- function(key, layout) {
  source <- worker_store[[paste0(key, "_source")]]
  worker_store[[key]] <- lapply(layout, function(chunk) chunk_data(source, chunk))
  rm(list = paste0(key, "_source"), envir = worker_store)
  TRUE
}

# On a worker: one more chunk, sent from the main process.
worker_add_chunk <- function(key, chunk) {
  worker_store[[key]] <- c(worker_store[[key]], list(chunk))
  TRUE
}

# Sends every worker the rows of its chunks, one chunk at a time, so that
# this process never holds more than one chunk's copy.
send_chunks <- function(backend, dat) {
  for (i in seq_along(backend$cl)) {
    for (chunk in chunk_layout(dat, backend$assignment[[i]])) {
      run_on_workers(backend, list(list("worker_add_chunk", backend$key,
                                        chunk_data(dat, chunk))), workers = i)
    }
  }
}

# On a worker: the chunk results of a pass over its chunks.
worker_pass <- function(key, visit, reduce, init) {
  lapply(worker_store[[key]], function(chunk) fold_blocks(chunk, chunk$blocks, visit, reduce, init))
}

# On a worker: forgets the data of `key`.
worker_forget <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
  TRUE
}

# Runs one call per worker, call i on worker workers[i]; each call is a list
# (the name of a function of this package, its arguments...). A worker that
# fails or dies stops the fit with an error that says which worker, and
# which rows it held. An interrupt on a user's cluster first waits for the
# workers' answers to the interrupted call, so that the cluster is left in
# step with this process for its next use.
run_on_workers <- function(backend, calls, workers = seq_along(calls)) {
  runner <- function(call) {
    tryCatch(do.call(call[[1]], call[-1], envir = asNamespace("quovela")),
             error = function(e) structure(list(message = conditionMessage(e)),
                                           class = "quovela_worker_failure"))
  }
  environment(runner) <- globalenv()
  res <- withCallingHandlers(
    tryCatch(parallel::clusterApply(backend$cl[workers], calls, runner), error = function(e) e),
    interrupt = function(cond) if (!isTRUE(backend$owned)) resync_after_interrupt(backend, workers)
  )
  if (inherits(res, "error")) {
    # The connection to a worker failed. On a cluster of the user's the
    # other workers are brought back in step, so that they can forget the
    # data; the cluster as a whole has lost a worker.
    backend$state$lost <- TRUE
    gone <- if (isTRUE(backend$owned)) {
      dead_workers(backend, workers)
    } else {
      out_of_step(backend, workers, timeout = 30)
    }
    worker_failed(backend, gone, conditionMessage(res))
  }
  failed <- which(vapply(res, inherits, logical(1), "quovela_worker_failure"))
  if (length(failed) > 0) {
    worker_failed(backend, workers[failed[1]], res[[failed[1]]]$message)
  }
  res
}

# After an interrupt during a call on a user's cluster: reads what the
# workers still owe, waiting for them to finish their part of the call.
resync_after_interrupt <- function(backend, workers) {
  message("Interrupted: waiting for the workers of `cluster` to finish their part of the pass...")
  if (length(out_of_step(backend, workers, timeout = 120)) > 0) backend$state$lost <- TRUE
  invisible()
}

# Syncs `workers` of the backend's cluster (sync_workers()) and records
# those that are not in step; returns them.
out_of_step <- function(backend, workers, timeout) {
  bad <- workers[!sync_workers(backend$cl, workers, timeout = timeout)]
  backend$state$in_step <- setdiff(backend$state$in_step, bad)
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
    first <- tryCatch(parallel::clusterCall(cl[i], echo, token)[[1]], error = function(e) e)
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
dead_workers <- function(backend, which) {
  here <- Sys.info()[["nodename"]]
  ids <- backend$workers
  if (is.null(ids)) return(integer(0))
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

worker_failed <- function(backend, which, message) {
  where <- if (length(which) > 0) {
    i <- which[1]
    sprintf("Worker %d of %d (process %d, holding working rows %d to %d of %d) failed",
            i, length(backend$cl), backend$workers$pid[i], backend$rows[[i]][1],
            backend$rows[[i]][2], backend$dat_rows)
  } else {
    "A worker failed"
  }
  message <- sub("([^.!?])[[:space:]]*$", "\\1.", message)
  advice <- if (!isTRUE(backend$owned) && isTRUE(backend$state$lost)) {
    " The cluster has lost a worker; stop it (`parallel::stopCluster()`) and make a new one."
  }
  stop(structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
                 list(message = paste0(where, ": ", message, advice), call = NULL)))
}

# The chunk results of a pass, in chunk order, from the workers.
backend_pass <- function(backend, visit, reduce, init) {
  calls <- lapply(seq_along(backend$cl), function(i) {
    list("worker_pass", backend$key, visit, reduce, init)
  })
  unlist(run_on_workers(backend, calls), recursive = FALSE)
}

# Ends a backend: a cluster made for the fit is stopped (every worker, also
# one that hangs on or has died); on a cluster given, the workers forget the
# data: all of them, or after a lost worker those known to be in step.
stop_backend <- function(backend) {
  cl <- backend$cl
  if (is.null(cl)) return(invisible())
  if (isTRUE(backend$owned)) {
    for (i in seq_along(cl)) try(parallel::stopCluster(cl[i]), silent = TRUE)
    pids <- backend$workers$pid
    if (length(pids) > 0) {
      Sys.sleep(0.05)
      alive <- vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1))
      if (any(alive)) tools::pskill(pids[alive], tools::SIGKILL)
    }
  } else {
    # On a user's cluster, the workers in step forget the data.
    keep <- backend$state$in_step
    if (length(keep) > 0) {
      try(run_on_workers(backend, lapply(keep, function(i) list("worker_forget", backend$key)),
                         workers = keep), silent = TRUE)
    }
  }
  invisible()
}
