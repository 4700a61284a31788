# Where the work over persons runs: in this process, or on the workers of a
# cluster from R's parallel package.
#
# A backend is bound to one set of response data and runs passes over its
# persons (run_pass()). The working rows are cut into chunks of consecutive
# blocks (chunk_blocks()); the chunks depend on the number of blocks only,
# never on the workers. A pass folds the blocks of each chunk in order and
# then the chunk results in chunk order, in this process and on a cluster
# alike, so that a fit gives the same bits on any number of workers. On a
# cluster each worker holds the rows of its chunks, sent once; a pass sends
# it the visitor (small: it carries the parameters, not the data) and gets
# back one partial result per chunk.
#
# A pool (new_pool()) runs independent tasks on workers that each hold one
# copy of a payload (a fit, say): the refits of the DIF tests.
#
# Both live on a set of workers (open_workers()): a cluster made for them,
# forked where the platform allows and always stopped at the end, or a
# cluster of the user's, which is checked to be in step, used and left
# running without the data.

# Forces the arguments of a function that makes a visitor for the workers:
# an argument left a promise keeps the frame it came from, and whatever that
# frame holds (the data, say) would be sent along with the visitor.
force_all <- function(...) invisible(list(...))

# What the workers hold, by key (on the workers; in this process only while
# a fork cluster is being made).
worker_store <- new.env(parent = emptyenv())

# Below this many working rows times items, one E-step takes a few
# milliseconds, not much more than a round trip to the workers: the passes
# run here. The option is for tests, which run workers on small data.
parallel_min_size <- function() getOption("quovela.parallel_min_size", 5e5)

# ---- Backends ----------------------------------------------------------------

# The backend of the passes over the response data `dat`: here, or on `cores`
# workers made for it, or on the workers of `cluster`. What the passes need
# to know of the data is kept as `data_info`; a backend that runs here also
# holds the data. Every backend must be ended with stop_backend().
new_backend <- function(dat, cores = 1L, cluster = NULL, verbose = FALSE) {
  info <- backend_data_info(dat)
  serial <- structure(list(dat = dat, data_info = info, on_workers = FALSE),
                      class = "quovela_backend")
  n_workers <- worker_count(cores, cluster)
  if (n_workers <= 1L) return(serial)
  # Sparse data cost their responses, dense data their cells.
  if (pass_size(dat) < parallel_min_size()) {
    if (verbose) {
      message(sprintf("%s working rows x %d items are too few to pay for workers; running in this process.",
                      format(info$n_rows), info$n_items))
    }
    return(serial)
  }
  # No more workers than chunks; one worker alone would only add transfers.
  n_workers <- min(n_workers, length(dat$chunks))
  if (n_workers <= 1L) return(serial)
  assignment <- assign_chunks(dat, n_workers)
  holds <- lapply(assignment, function(ch) {
    if (length(ch) == 0) return("no working rows")
    r <- range(unlist(dat$blocks[unlist(dat$chunks[ch])]))
    sprintf("holding working rows %d to %d of %d", r[1], r[2], info$n_rows)
  })
  # A fork cluster takes each worker's chunks from its copy of the data.
  workers <- open_workers(n_workers, cluster, source = dat, holds = holds)
  backend <- structure(list(dat = NULL, data_info = info, on_workers = TRUE, workers = workers),
                       class = "quovela_backend")
  ok <- FALSE
  on.exit(if (!ok) stop_backend(backend))
  if (workers$forked) {
    run_on_workers(workers, lapply(assignment, function(ch) {
      worker_call(worker_take_chunks, workers$key, chunk_layout(dat, ch))
    }))
  } else {
    send_chunks(workers, dat, assignment)
  }
  if (verbose) {
    message(sprintf("Running the passes over persons on %d worker%s (%s).", n_workers,
                    if (n_workers > 1) "s" else "",
                    if (workers$owned) "made for this fit" else "`cluster`"))
  }
  ok <- TRUE
  backend
}

# What the passes need to know of the response data `dat`.
backend_data_info <- function(dat) {
  size <- response_size(dat)
  list(group_items = dat$group_items, has_missing = dat$has_missing,
       n_rows = size[["rows"]], n_items = size[["items"]], freq_scale = dat$freq_scale,
       weighted = !is.null(dat$freq2))
}

# A backend of the passes over `dat` on the workers of `pool` (new_pool()),
# which make their share of the data themselves: build(payload), from the
# payload each holds, gives `dat` there, and each worker keeps its chunks
# of it. Nothing of the data is sent; the passes are those of new_backend()
# on as many workers, with the same results. stop_backend() leaves the
# pool's workers running.
pool_backend <- function(pool, dat, build) {
  workers <- pool
  workers$key <- paste0(pool$key, "_data")
  assignment <- assign_chunks(dat, length(pool$cl))
  run_on_workers(pool, lapply(seq_along(pool$cl), function(i) {
    worker_call(worker_build_chunks, pool$key, workers$key, build, chunk_layout(dat, assignment[[i]]))
  }))
  structure(list(dat = NULL, data_info = backend_data_info(dat), on_workers = TRUE,
                 workers = workers, borrowed = TRUE), class = "quovela_backend")
}

# On a worker of a pool: the chunks `layout` of the data that build() makes
# from its payload, kept under `key`.
worker_build_chunks <- function(payload_key, key, build, layout) {
  dat <- build(worker_store[[payload_key]])
  worker_store[[key]] <- lapply(layout, function(chunk) chunk_data(dat, chunk))
  TRUE
}

# A pass over the blocks of working rows of the backend's data: visit(block)
# maps each block (response_block()) to its partial result. Within each
# chunk the partials are combined in block order by reduce(acc, partial),
# starting from `init` (from the first partial when `init` is NULL), and
# the chunk results are added in chunk order (add_partials()). A backend
# with a function `progress` tells it the share of the pass done, chunk by
# chunk here, at the end on workers.
run_pass <- function(backend, visit, reduce = add_partials, init = NULL) {
  if (backend$on_workers) {
    acc <- Reduce(add_partials, chunk_results(backend, visit, reduce, init))
    if (!is.null(backend$progress)) backend$progress(1)
    return(acc)
  }
  dat <- backend$dat
  # Chunk by chunk, so that no more than one chunk's result is held at once.
  n <- length(dat$chunks)
  acc <- NULL
  for (k in seq_len(n)) {
    part <- fold_blocks(dat, dat$blocks[dat$chunks[[k]]], visit, reduce, init)
    acc <- if (k == 1) part else add_partials(acc, part)
    if (!is.null(backend$progress)) backend$progress(k / n)
  }
  acc
}

# The partial results of visit(block) for every block of the backend's
# data, in block order.
collect_pass <- function(backend, visit) {
  if (backend$on_workers) return(unlist(chunk_results(backend, visit, collect_block, list()), recursive = FALSE))
  dat <- backend$dat
  fold_blocks(dat, dat$blocks, visit, collect_block, list())
}

# A block's partial appended to those before it.
collect_block <- function(acc, part) c(acc, list(part))

# The chunk results of a pass on the backend's workers, in chunk order.
chunk_results <- function(backend, visit, reduce, init) {
  w <- backend$workers
  calls <- lapply(seq_along(w$cl), function(i) worker_call(worker_pass, w$key, visit, reduce, init))
  unlist(run_on_workers(w, calls), recursive = FALSE)
}

# The number of workers that `cores` or `cluster` give.
worker_count <- function(cores, cluster) if (is.null(cluster)) cores else length(cluster)

# The backend of a pass over `dat` that runs here.
serial_backend <- function(dat) new_backend(dat)

# The backend of the passes of an analysis of `fit` over its data (or over
# `dat`): with `cores` NULL, on the cluster that the fit was given, or on as
# many workers as the fit had; otherwise on `cores` workers made for it.
fit_backend <- function(fit, cores = NULL, dat = fit$model$data) {
  if (is.null(cores)) return(new_backend(dat, usable_cores(fit$model$control$cores), fit$cluster))
  new_backend(dat, usable_cores(cores))
}

# `cores` of an analysis: NULL (as the fit), or a whole number of at least 1.
check_cores <- function(cores, call = NULL) {
  if (is.null(cores)) return(NULL)
  check_count(cores, "cores", min = 1, call = call)
}

# Ends a backend: its workers, if any, are closed (close_workers()); those
# of a pool's backend only forget its data.
stop_backend <- function(backend) {
  if (isTRUE(backend$borrowed)) {
    w <- backend$workers
    run_on_workers(w, lapply(seq_along(w$cl), function(i) worker_call(worker_forget, w$key)))
  } else if (backend$on_workers) {
    close_workers(backend$workers)
  }
  invisible()
}

# The blocks (row sets of `dat`) folded in order: reduce(acc, visit(block)),
# from `init`, or from the first partial when `init` is NULL.
fold_blocks <- function(dat, blocks, visit, reduce, init, collect = FALSE) {
  acc <- init
  for (rows in blocks) {
    part <- visit(response_block(dat, rows))
    acc <- if (is.null(acc)) part else reduce(acc, part)
    # A forked worker's collector waits for garbage the size of all that it
    # inherited before it runs, and every worker would hold that much at
    # once: each block's garbage is young, and a quick collection of the
    # young frees it for the next block to reuse.
    if (collect) gc(full = FALSE)
  }
  acc
}

# Element-wise sum of two partial results (lists, possibly nested, of
# arrays of equal shape).
add_partials <- function(acc, part) {
  for (k in seq_along(acc)) {
    acc[[k]] <- if (is.list(acc[[k]])) add_partials(acc[[k]], part[[k]]) else acc[[k]] + part[[k]]
  }
  acc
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
chunk_data <- function(dat, chunk) responses_rows(dat, chunk$rows, chunk$blocks)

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
send_chunks <- function(workers, dat, assignment) {
  for (i in seq_along(workers$cl)) {
    for (chunk in chunk_layout(dat, assignment[[i]])) {
      run_on_workers(workers, list(worker_call(worker_add_chunk, workers$key,
                                               chunk_data(dat, chunk))), which = i)
    }
  }
}

# On a worker: the chunk results of a pass over its chunks.
worker_pass <- function(key, visit, reduce, init) {
  lapply(worker_store[[key]], function(chunk) {
    fold_blocks(chunk, chunk$blocks, visit, reduce, init, collect = TRUE)
  })
}

# ---- Pools -------------------------------------------------------------------

# A pool of `cores` workers made for it, or of the workers of `cluster`,
# each holding one copy of `payload` (forked workers inherit it, others are
# sent it once). With one worker or none there is no pool (NULL): the tasks
# run here. End a pool with close_workers().
new_pool <- function(payload, cores = 1L, cluster = NULL) {
  n_workers <- worker_count(cores, cluster)
  if (n_workers <= 1L) return(NULL)
  workers <- open_workers(n_workers, cluster, source = payload,
                          holds = as.list(rep("running tasks", n_workers)))
  ok <- FALSE
  on.exit(if (!ok) close_workers(workers))
  run_on_workers(workers, lapply(seq_len(n_workers), function(i) {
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
# as each comes free (or here, with payload `payload`, without a pool); the
# results in the order of the inputs. Each task runs on one worker alone, so
# its result is the same wherever it runs.
pool_map <- function(pool, inputs, task, payload = NULL) {
  if (is.null(pool)) return(lapply(inputs, function(input) task(payload, input)))
  run_on_workers(pool, lapply(inputs, function(input) worker_call(worker_task, pool$key, task, input)),
                 balance = TRUE)
}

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
  key <- paste0("quovela_", paste(sample(c(letters, 0:9), 12, TRUE), collapse = ""))
  owned <- is.null(cluster)
  cl <- if (owned) make_local_cluster(n, source, key) else cluster[seq_len(n)]
  workers <- list(cl = cl, owned = owned, forked = owned && inherits(cl[[1]], "forknode"),
                  key = key, holds = holds, state = new.env())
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
  if (.Platform$OS.type == "unix") {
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
      parallel::clusterApply(workers$cl[which], calls, runner)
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
    sprintf("Worker %d of %d (process %d, %s) failed", i, length(workers$cl), workers$ids$pid[i],
            workers$holds[[i]])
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
    for (i in seq_along(cl)) try(parallel::stopCluster(cl[i]), silent = TRUE)
    pids <- workers$ids$pid
    if (length(pids) > 0) {
      Sys.sleep(0.05)
      alive <- vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1))
      if (any(alive)) tools::pskill(pids[alive], tools::SIGKILL)
    }
  } else {
    keep <- workers$state$in_step
    if (length(keep) > 0) {
      try(run_on_workers(workers, lapply(keep, function(i) worker_call(worker_forget, workers$key)),
                         which = keep), silent = TRUE)
    }
  }
  invisible()
}
