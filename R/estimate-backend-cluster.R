# Backends on workers: the passes over a store whose working rows are
# shared out among the workers of a worker set (estimate-workers.R). Each
# worker holds the rows of its chunks, sent once (forked workers take them
# from the copy of the store they inherit); a pass sends it the visitor
# (small: it carries the parameters, not the data) and gets back one
# partial result per chunk.

# The backend of the passes over `dat` on `n_workers` workers made for it,
# or on the first `n_workers` of `cluster`.
cluster_backend <- function(dat, n_workers, cluster = NULL, verbose = FALSE) {
  info <- store_info(dat)
  assignment <- assign_chunks(dat, n_workers)
  holds <- lapply(assignment, function(ch) {
    if (length(ch) == 0) return("no working rows")
    r <- range(unlist(dat$blocks[unlist(dat$chunks[ch])]))
    sprintf("holding working rows %d to %d of %d", r[1], r[2], info$n_rows)
  })
  # A fork cluster takes each worker's chunks from its copy of the data.
  workers <- open_workers(n_workers, cluster, source = dat, holds = holds)
  backend <- structure(list(dat = NULL, data_info = info, on_workers = TRUE, workers = workers,
                            assignment = assignment, n_chunks = length(dat$chunks)),
                       class = c("quovela_cluster_backend", "quovela_remote_backend", "quovela_backend"))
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
  assignment <- assign_chunks(dat, length(pool$cl))
  run_on_workers(pool, lapply(seq_along(pool$cl), function(i) {
    worker_call(worker_build_chunks, pool$key, workers$key, build, chunk_layout(dat, assignment[[i]]))
  }))
  structure(list(dat = NULL, data_info = store_info(dat), on_workers = TRUE,
                 workers = workers, assignment = assignment, n_chunks = length(dat$chunks)),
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

# The partials of a pass: each worker folds its chunks and adds them along
# the chunks' tree as far as its own chunks fill it (worker_pass()). A
# node's partial larger than kept_partial_bytes() stays on its worker until
# the pass's sum takes it (run_pass()): the information of many items is of
# the size of the items squared.
#' @export
pass_parts.quovela_cluster_backend <- function(backend, visit, reduce, init, join) {
  w <- backend$workers
  calls <- lapply(seq_along(w$cl), function(i) {
    worker_call(worker_pass, w$key, visit, reduce, init, kept_partial_bytes(),
                backend$assignment[[i]], backend$n_chunks, join)
  })
  res <- run_on_workers(w, calls)
  nodes <- fetch_kept_nodes(unlist(res, recursive = FALSE), w, w$key, rep(seq_along(res), lengths(res)))
  tree_parts(nodes, backend$n_chunks)
}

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
  run_on_workers(w, lapply(seq_along(w$cl), function(i) worker_call(worker_forget_prefix, w$key)))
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

# On a worker: the partials of a pass over its chunks (chunks `ids` of the
# `n` of the store), one per node of the chunks' tree that they fill
# (unit_tree_nodes()), each as list(range, value): each chunk folded over
# its blocks, the chunks joined by join(). A node's partial larger than
# `keep` bytes is kept here (keep_large()), and a mark of it returned.
worker_pass <- function(key, visit, reduce, init, keep, ids, n, join) {
  chunks <- worker_store[[key]]
  worker_tree_nodes(ids, n, function(k) {
    chunk <- chunks[[k - ids[1] + 1L]]
    fold_blocks(chunk, chunk$blocks, visit, reduce, init, collect = TRUE)
  }, join, keep, key)
}
