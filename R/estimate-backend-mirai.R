# Backends and pools on a mirai cluster (mirai::make_cluster(), local or
# on other hosts). Its nodes are not bound to daemons: a call for a node
# goes to whichever daemon the cluster's sockets pick, so no daemon can be
# told to keep one share of the persons and be asked for it later. The
# shares travel with their key instead: a pass sends one call per share,
# and a daemon answers from its copy of the share, or says that it has
# none, when the call is sent again with the share's data, which the
# daemon then keeps (two shares of a store at most). The results are
# those of the share, wherever it ran, so a pass gives the same bits as on
# any other backend; once every daemon holds a share, a pass sends no data.

# The backend of the passes over `dat` on the `n_workers` first nodes of
# the mirai cluster `cluster`.
mirai_backend <- function(dat, n_workers, cluster, verbose = FALSE) {
  cl <- cluster_subset(cluster, seq_len(n_workers))
  check_package_on(cl)
  if (verbose) {
    message(sprintf("Running the passes over persons on %d mirai daemon%s.", n_workers,
                    if (n_workers > 1) "s" else ""))
  }
  structure(list(dat = dat, data_info = store_info(dat), on_workers = TRUE, cl = cl,
                 key = worker_key(), shares = assign_chunks(dat, n_workers)),
            class = c("quovela_mirai_backend", "quovela_remote_backend", "quovela_backend"))
}

#' @export
pass_parts.quovela_mirai_backend <- function(backend, visit, reduce, init, join) {
  leaf_parts(share_results(backend, visit, reduce, init))
}

#' @export
stop_backend.quovela_mirai_backend <- function(backend) {
  forget_everywhere(backend$cl, backend$key)
  invisible()
}

# The chunk results of a pass, in chunk order: every share's, from the
# daemon that holds it, or from one sent its data.
share_results <- function(backend, visit, reduce, init) {
  dat <- backend$dat
  shares <- backend$shares
  call_for <- function(i, data = NULL) {
    worker_call(worker_share_pass, backend$key, i, visit, reduce, init, data)
  }
  res <- mirai_run(backend$cl, lapply(seq_along(shares), call_for))
  for (i in which(vapply(res, inherits, logical(1), "quovela_share_missing"))) {
    data <- lapply(chunk_layout(dat, shares[[i]]), function(chunk) chunk_data(dat, chunk))
    res[i] <- mirai_run(backend$cl, list(call_for(i, data)))
  }
  unlist(res, recursive = FALSE)
}

# On a daemon: the chunk results of share `i` of the store under `key`, from
# its copy (kept from `data` when that is given), or a mark that it has none.
worker_share_pass <- function(key, i, visit, reduce, init, data = NULL) {
  slot <- sprintf("%s_share%d", key, i)
  if (!is.null(data)) {
    # The share given last stays, with the one before it at most.
    order_slot <- paste0(key, "_held")
    held <- c(setdiff(worker_store[[order_slot]], slot), slot)
    if (length(held) > 2) {
      rm(list = held[seq_len(length(held) - 2)], envir = worker_store)
      held <- utils::tail(held, 2)
    }
    worker_store[[order_slot]] <- held
    worker_store[[slot]] <- data
  }
  chunks <- worker_store[[slot]]
  if (is.null(chunks)) return(structure(list(), class = "quovela_share_missing"))
  lapply(chunks, function(chunk) fold_blocks(chunk, chunk$blocks, visit, reduce, init, collect = TRUE))
}

# ---- Pools -------------------------------------------------------------------

# A pool on the mirai cluster `cl`: its payload stays here and goes with a
# task to a daemon that does not hold it yet.
mirai_pool <- function(payload, cl) {
  check_package_on(cl)
  structure(list(cl = cl, key = worker_key(), payload = payload), class = "quovela_mirai_pool")
}

#' @export
pool_map.quovela_mirai_pool <- function(pool, inputs, task, payload = NULL) {
  call_for <- function(input, with = NULL) {
    worker_call(worker_keyed_task, pool$key, task, input, with)
  }
  res <- mirai_run(pool$cl, lapply(inputs, call_for))
  for (k in which(vapply(res, inherits, logical(1), "quovela_share_missing"))) {
    res[k] <- mirai_run(pool$cl, list(call_for(inputs[[k]], pool$payload)))
  }
  res
}

#' @export
close_pool.quovela_mirai_pool <- function(pool) {
  forget_everywhere(pool$cl, pool$key)
  invisible()
}

# A pool's backend: the passes over `dat` on the pool's daemons.
#' @export
pool_backend.quovela_mirai_pool <- function(pool, dat, build) {
  structure(list(dat = dat, data_info = store_info(dat), on_workers = TRUE, cl = pool$cl,
                 key = worker_key(), shares = assign_chunks(dat, length(pool$cl))),
            class = c("quovela_mirai_backend", "quovela_remote_backend", "quovela_backend"))
}

# On a daemon: task(payload, input) on the payload it holds under `key`
# (kept from `payload` when that is given), or a mark that it has none.
worker_keyed_task <- function(key, task, input, payload = NULL) {
  if (!is.null(payload)) worker_store[[key]] <- payload
  held <- worker_store[[key]]
  if (is.null(held)) return(structure(list(), class = "quovela_share_missing"))
  task(held, input)
}

# ---- Calls -------------------------------------------------------------------

# Runs calls (worker_call()) on the mirai cluster `cl`, on whichever daemons
# take them; the results in the order of the calls. An error on a daemon,
# or a daemon lost, stops the work with a worker error.
mirai_run <- function(cl, calls) {
  runner <- function(call) {
    tryCatch(do.call(call$fun, call$args),
             error = function(e) structure(list(message = conditionMessage(e)),
                                           class = "quovela_worker_failure"))
  }
  environment(runner) <- globalenv()
  res <- tryCatch(parallel::clusterApply(cl, calls, runner), error = function(e) e)
  lost <- if (inherits(res, "error")) conditionMessage(res) else {
    bad <- which(vapply(res, inherits, logical(1), c("errorValue", "miraiError", "try-error")))
    if (length(bad) > 0) sprintf("its answer was %s", paste(format(res[[bad[1]]]), collapse = " "))
  }
  if (!is.null(lost)) {
    stop(structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
                   list(message = sprintf(paste0("A daemon of the mirai cluster failed: %s. A daemon ",
                                                 "that died is not replaced by the cluster; make ",
                                                 "a new one."), sub("[.]$", "", lost)),
                        call = NULL)))
  }
  failed <- which(vapply(res, inherits, logical(1), "quovela_worker_failure"))
  if (length(failed) > 0) {
    message <- sub("([^.!?])[[:space:]]*$", "\\1.", res[[failed[1]]]$message)
    stop(structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
                   list(message = paste0("A daemon of the mirai cluster failed: ", message),
                        call = NULL)))
  }
  res
}

# Every daemon of `cl` forgets what it holds under `key` (and its shares),
# through mirai's everywhere(), which reaches each daemon of the cluster's
# profile once.
forget_everywhere <- function(cl, key) {
  # A language object, which the daemons evaluate with `fun` and `args`.
  forget <- quote(do.call(fun, args))
  try(mirai::collect_mirai(mirai::everywhere(forget, fun = worker_forget_prefix, args = list(key),
                                             .compute = attr(cl, "id"))),
      silent = TRUE)
  invisible()
}
