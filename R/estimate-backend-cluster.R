# Backends on workers: the passes over a store whose working rows are
# shared out among the workers of a worker set (estimate-workers.R). Each
# worker holds the rows of its chunks, sent once (forked workers take them
# from the copy of the store they inherit); a pass sends it the visitor
# (small: it carries the parameters, not the data) and gets back one
# partial result per chunk.

# The backend of the passes over `dat` on `n_workers` workers made for it,
# or on the first `n_workers` of `cluster`. Slot i of the workers holds
# the chunks assignment[[i]]; a worker that takes over a lost one's slot is
# sent its chunks (new_placement()).
cluster_backend <- function(dat, n_workers, cluster = NULL, verbose = FALSE) {
  info <- store_info(dat)
  assignment <- assign_chunks(dat, n_workers)
  holds <- lapply(assignment, function(ch) paste("holding", rows_held(dat, ch)))
  # A fork cluster takes each worker's chunks from its copy of the data.
  workers <- open_workers(n_workers, cluster, source = dat, holds = holds)
  backend <- structure(list(dat = NULL, data_info = info, on_workers = TRUE, workers = workers,
                            assignment = assignment, n_chunks = length(dat$chunks),
                            units = chunk_rows(dat)),
                       class = c("quovela_cluster_backend", "quovela_remote_backend", "quovela_backend"))
  ok <- FALSE
  on.exit(if (!ok) stop_backend(backend))
  if (workers$forked) {
    run_on_workers(workers, lapply(seq_along(assignment), function(s) {
      worker_call(worker_take_chunks, workers$key, slot_key(workers$key, s),
                  chunk_layout(dat, assignment[[s]]))
    }))
  } else {
    for (s in seq_along(assignment)) send_chunks(workers, dat, assignment[[s]], s, s, run_on_workers)
  }
  backend$placement <- new_placement(workers, function(slot, worker) {
    send_chunks(workers, dat, assignment[[slot]], slot, worker, give_on_worker)
  })
  if (verbose) {
    message(sprintf("Running the passes over persons on %d worker%s (%s).", n_workers,
                    if (n_workers > 1) "s" else "",
                    if (workers$owned) "made for this fit" else "`cluster`"))
  }
  ok <- TRUE
  backend
}

# "working rows 1 to 500 of 2000": the rows of the chunks `chunks` of
# `dat`, for messages.
rows_held <- function(dat, chunks) {
  if (length(chunks) == 0) return("no working rows")
  r <- range(unlist(dat$blocks[unlist(dat$chunks[chunks])]))
  sprintf("working rows %d to %d of %d", as.integer(r[1]), as.integer(r[2]),
          as.integer(store_info(dat)$n_rows))
}

# The key under which the workers of a set keep the chunks of slot `s`.
slot_key <- function(key, s) sprintf("%s_slot%d", key, s)

# A backend of the passes over `dat` on the workers of `pool` (worker_pool()),
# which make their share of the data themselves: build(payload), from the
# payload each holds, gives `dat` there, and each worker keeps its chunks
# of it. Nothing of the data is sent; the passes are those of a cluster
# backend on as many workers, with the same results. stop_backend() leaves
# the pool's workers running.
#' @export
pool_backend.quovela_workers <- function(pool, dat, build) {
  workers <- pool
  workers$key <- paste0(pool$key, "_data")
  assignment <- assign_chunks(dat, length(pool$state$cl))
  build_call <- function(s) {
    worker_call(worker_build_chunks, pool$key, slot_key(workers$key, s), build,
                chunk_layout(dat, assignment[[s]]))
  }
  placement <- new_placement(pool, function(slot, worker) {
    # A worker new to the pool takes its payload first.
    place_slots(pool, pool$placement, slot)
    give_on_worker(pool, list(build_call(slot)), worker)
  })
  # Built where each slot is now; a slot that a lost worker held is built
  # by its new holder.
  placement$where[] <- 0L
  place_slots(pool, placement)
  structure(list(dat = NULL, data_info = store_info(dat), on_workers = TRUE, workers = workers,
                 assignment = assignment, n_chunks = length(dat$chunks), units = chunk_rows(dat),
                 placement = placement),
            class = c("quovela_pool_backend", "quovela_cluster_backend", "quovela_remote_backend",
                      "quovela_backend"))
}

# On a worker of a pool: the chunks `layout` of the data that build() makes
# from its payload, kept under `key`.
worker_build_chunks <- function(payload_key, key, build, layout) {
  dat <- build(worker_store[[payload_key]])
  worker_store[[key]] <- lapply(layout, function(chunk) chunk_data(dat, chunk))
  TRUE
}

# The partials of a pass: each slot's chunks folded and added along the
# chunks' tree as far as they fill it (worker_pass()), on the worker that
# holds the slot. A node's partial larger than kept_partial_bytes() stays
# on its worker until the pass's sum takes it (run_pass()): the
# information of many items is of the size of the items squared.
#' @export
pass_parts.quovela_cluster_backend <- function(backend, visit, reduce, init, join, skip = integer(),
                                               record = NULL) {
  w <- backend$workers
  units <- backend$assignment
  runs <- slot_runs(units, skip, if (is.null(record)) 1L else 4L)
  call_for <- function(run, keep) {
    worker_call(worker_pass, slot_key(w$key, run$slot), visit, reduce, init, keep, run$ids,
                backend$n_chunks, join, units[[run$slot]][1])
  }
  keep <- if (is.null(record)) kept_partial_bytes() else Inf
  slots <- vapply(runs, `[[`, 0L, "slot")
  answers <- run_on_slots(w, lapply(runs, call_for, keep = keep), slots, backend$placement,
                          on_answer = record)
  rerun <- function(r) {
    run_on_slots(w, list(call_for(runs[[r]], Inf)), runs[[r]]$slot, backend$placement)[[1]]
  }
  tree_parts(kept_nodes(answers, w, w$key, rerun), backend$n_chunks)
}

#' @export
backend_losses.quovela_cluster_backend <- function(backend) set_losses(backend$workers)

#' @export
backend_lost_nodes.quovela_cluster_backend <- function(backend) set_lost_nodes(backend$workers)

# Workers made for the backend are closed, those of a user's cluster forget
# the data (close_workers()).
#' @export
stop_backend.quovela_cluster_backend <- function(backend) {
  close_workers(backend$workers)
  invisible()
}

# A pool's workers forget the data and go on running.
#' @export
stop_backend.quovela_pool_backend <- function(backend) {
  w <- backend$workers
  keep <- w$state$in_step
  try(dispatch(w, lapply(keep, function(i) worker_call(worker_forget_prefix, w$key)), which = keep),
      silent = TRUE)
  invisible()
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

# The data of one chunk as a store of its own.
chunk_data <- function(dat, chunk) responses_rows(dat, chunk$rows, chunk$blocks)

# On a worker of a fork cluster: the chunks `layout` of a slot, from the
# data it inherited, kept under `slot_key`.
worker_take_chunks <- function(key, slot_key, layout) {
  source <- worker_store[[paste0(key, "_source")]]
  worker_store[[slot_key]] <- lapply(layout, function(chunk) chunk_data(source, chunk))
  rm(list = paste0(key, "_source"), envir = worker_store)
  TRUE
}

# On a worker: one more chunk of a slot, sent from the main process (the
# first of the slot's replacing what it held under `key`).
worker_add_chunk <- function(key, chunk, first = FALSE) {
  worker_store[[key]] <- c(if (!first) worker_store[[key]], list(chunk))
  TRUE
}

# Sends worker `w` the rows of the chunks `chunks` of slot `s`, one chunk at
# a time, so that this process never holds more than one chunk's copy;
# each through run(workers, calls, w).
send_chunks <- function(workers, dat, chunks, s, w, run) {
  layout <- chunk_layout(dat, chunks)
  for (k in seq_along(layout)) {
    run(workers, list(worker_call(worker_add_chunk, slot_key(workers$key, s),
                                  chunk_data(dat, layout[[k]]), k == 1L)), w)
  }
}

# On a worker: the partials of a pass over its chunks `ids` (of the `n` of
# the store) of the slot kept under `key`, whose chunks begin with chunk
# `first`: one per node of the chunks' tree that they fill
# (unit_tree_nodes()), each as list(range, value): each chunk folded over
# its blocks, the chunks joined by join(). A node's partial larger than
# `keep` bytes is kept here (keep_large()), and a mark of it returned.
worker_pass <- function(key, visit, reduce, init, keep, ids, n, join, first) {
  chunks <- worker_store[[key]]
  worker_tree_nodes(ids, n, function(k) {
    chunk <- chunks[[k - first + 1L]]
    fold_blocks(chunk, chunk$blocks, visit, reduce, init, collect = TRUE)
  }, join, keep, key)
}
