# The backend of sharded data: workers that read their shards themselves.
#
# A session (shard_session()) is a set of workers, each with a slot of
# consecutive shards, which it reads and keeps as its persons (the shard's
# long data and person variables, shard_local()); a fit and its analyses
# build stores from them (shard_store()) for each model they need, the fit's
# own, a DIF refit's or a group's view. A call for a slot carries the names
# of its shards and everything needed to read them and to build their
# stores, so that a worker that lacks them (a mirai daemon, which takes
# whichever call comes) reads them itself: the data never pass through
# this process. A pass folds every shard's blocks into one partial per
# shard, and the shards' partials are added along one fixed tree over the
# shards (unit_tree_sum()), so that a fit gives the same bits on any
# number of workers: each worker adds the nodes of the tree that its own
# shards fill, and sends those alone.

# A session of `workers` (a number of them, or a cluster) over the shards of
# `shards`: slot i holds shards `slots[[i]]`. With one worker the slot is
# this process.
shard_session <- function(shards, workers, verbose = FALSE) {
  n_shards <- length(shards$shards)
  n_slots <- min(worker_count(workers), n_shards)
  slots <- if (n_slots <= 1) list(seq_len(n_shards)) else parallel::splitIndices(n_shards, n_slots)
  # Whether the session is open, one state for every copy of it: a store
  # that carries a session ended since is known to, and its backends open
  # their own.
  state <- new.env(parent = emptyenv())
  state$open <- TRUE
  session <- list(shards = shards, slots = slots, key = worker_key(), workers = workers,
                  state = state)
  holds <- lapply(slots, function(ids) {
    sprintf("holding shard%s %s", if (length(ids) > 1) "s" else "",
            paste(vapply(ids, function(k) shard_name(shards, k), ""), collapse = ", "))
  })
  session$holds <- holds
  session$kind <- if (n_slots <= 1) "here" else if (inherits(workers, "miraiCluster")) "mirai" else "workers"
  if (session$kind == "mirai") {
    session$cl <- mirai_nodes(workers, n_slots)
  } else if (session$kind == "workers") {
    session$set <- open_workers(n_slots, if (inherits(workers, "cluster")) workers, holds = holds)
    # What the workers hold goes under the set's key, which its end forgets.
    session$key <- session$set$key
  }
  if (verbose && n_slots > 1) {
    message(sprintf("Reading %d shards on %d workers.", n_shards, n_slots))
  }
  structure(session, class = "quovela_shard_session")
}

# fun(key, shards, ids, global, slot, ...) for every slot of `session`, on
# its worker, with the fit's `global` parts of the shards (the items, the
# groups' levels, the person columns; NULL before they are known); the
# results, one per shard, in shard order.
session_call <- function(session, fun, global, ...) {
  unlist(session_runs(session, fun, global, ...), recursive = FALSE)
}

# fun(key, shards, ids, global, slot, ...) for each of `runs` (list(slot,
# ids): shards `ids` of slot `slot`; by default each slot's shards), on the
# worker that holds the slot: the answers, one per run, which record()
# takes as they come where it is given. A worker lost on the way gives its
# slots to another, which reads their shards itself (run_on_slots()).
session_runs <- function(session, fun, global, ..., runs = NULL, record = NULL) {
  runs <- runs %||% lapply(seq_along(session$slots), function(i) list(slot = i, ids = session$slots[[i]]))
  calls <- lapply(runs, function(r) {
    worker_call(fun, session$key, session$shards, r$ids, global, r$slot, ...)
  })
  switch(session$kind,
    here = lapply(calls, function(call) {
      answer <- do.call(call$fun, call$args)
      if (!is.null(record)) record(answer)
      answer
    }),
    mirai = mirai_run(session$cl, calls, holds = session$holds[vapply(runs, `[[`, 0L, "slot")],
                      on_answer = record),
    workers = run_on_slots(session$set, calls, vapply(runs, `[[`, 0L, "slot"), on_answer = record)
  )
}

# Ends a session: its workers forget the shards (and are stopped where they
# were made for it).
close_session <- function(session) {
  session$state$open <- FALSE
  switch(session$kind,
    here = worker_forget(session$key),
    mirai = forget_everywhere(session$cl, session$key),
    workers = close_workers(session$set)
  )
  invisible()
}

# The value of use(session), with a session of `workers` over `shards` open
# while it runs: `session` where that one serves (session_serves()), else
# one opened for it and ended after. use() hands the session to the stores
# it builds (new_shard_store()), so that every backend made on them (the
# fit's passes, its refits) runs on its workers and the shards they read.
with_shard_session <- function(shards, workers, use, verbose = FALSE, session = NULL) {
  if (session_serves(session, workers)) return(use(session))
  session <- shard_session(shards, workers, verbose)
  on.exit(close_session(session), add = TRUE)
  use(session)
}

#' @export
with_data_session.quovela_shards <- function(data, workers, use, verbose = FALSE) {
  with_shard_session(data, workers, use, verbose)
}

#' @export
with_store_session.quovela_shard_responses <- function(dat, workers, use) {
  with_shard_session(dat$shards, workers, session = dat$session, function(session) {
    dat$session <- session
    use(dat)
  })
}

# Whether `session` (or NULL) is open and runs on as many workers as
# `workers` asks for.
session_serves <- function(session, workers) {
  !is.null(session) && isTRUE(session$state$open) &&
    identical(worker_count(session$workers), worker_count(workers))
}

# The backend of the passes over the sharded store `dat` on `workers`: on
# the session that the store carries where that one serves, or on one of
# its own.
#' @export
choose_backend.quovela_shard_responses <- function(dat, workers, verbose) {
  session <- dat$session
  own <- !session_serves(session, workers)
  if (own) session <- shard_session(dat$shards, workers, verbose)
  units <- vapply(seq_along(dat$shards$shards), function(k) shard_name(dat$shards, k), "")
  structure(list(session = session, own = own, global = dat$global, plan = dat$plan,
                 on_workers = session$kind != "here", data_info = store_info(dat), units = units),
            class = c("quovela_shard_backend", "quovela_remote_backend", "quovela_backend"))
}

# The nodes of the shards' tree that the workers send (worker_shard_pass()),
# for a pass to add along the tree (unit_tree_sum()). On workers that hold
# their shards (not mirai's), a node larger than kept_partial_bytes() stays
# there until the sum takes it, and comes as a function that fetches it.
#' @export
pass_parts.quovela_shard_backend <- function(backend, visit, reduce, init, join, skip = integer(),
                                             record = NULL) {
  session <- backend$session
  keep <- if (session$kind == "workers" && is.null(record)) kept_partial_bytes() else Inf
  n_shards <- length(session$shards$shards)
  runs <- slot_runs(session$slots, skip, if (is.null(record)) 1L else 4L)
  pass <- function(runs, keep, record = NULL) {
    session_runs(session, worker_shard_pass, backend$global, backend$plan, visit, reduce, init,
                 join, keep, runs = runs, record = record)
  }
  answers <- pass(runs, keep, record)
  nodes <- if (session$kind == "workers") {
    kept_nodes(answers, session$set, session$key, function(r) pass(runs[r], Inf)[[1]])
  } else unlist(answers, recursive = FALSE)
  tree_parts(nodes, n_shards)
}

# Per-person results of sharded data, by person id: every shard's persons
# in shard order, those who answered nothing taking fill() (see
# person_pass()), or with `output` written beside each shard (a table of
# the files).
#' @export
person_pass.quovela_shard_backend <- function(backend, visit, dat, fill = NULL, output = NULL) {
  # What the results depend on, written with each shard's file: a file of
  # the same results is kept where it is, so that an analysis stopped on
  # the way goes on with the shards it had not written.
  stamp <- if (!is.null(output)) {
    object_md5(list(visit, fill, backend$plan[setdiff(names(backend$plan), "key")], backend$global,
                    as.character(utils::packageVersion("quovela"))))
  }
  parts <- session_call(backend$session, worker_shard_persons, backend$global, backend$plan, visit,
                        output, stamp, fill)
  out <- do.call(rbind, parts)
  text <- id_text(out$id)
  rownames(out) <- if (is.null(output) && anyDuplicated(text) == 0) text else NULL
  out
}

#' @export
backend_losses.quovela_shard_backend <- function(backend) {
  session <- backend$session
  switch(session$kind, here = character(),
         mirai = attr(session$cl, "quovela_daemons")$losses %||% character(),
         workers = set_losses(session$set))
}

#' @export
backend_lost_nodes.quovela_shard_backend <- function(backend) {
  if (backend$session$kind == "workers") set_lost_nodes(backend$session$set) else integer()
}

#' @export
stop_backend.quovela_shard_backend <- function(backend) {
  if (backend$own) {
    close_session(backend$session)
  } else {
    # After a worker was lost the session is ended by its opener; an error
    # here would hide the one that says which worker.
    try(session_call(backend$session, worker_shard_drop, backend$global, backend$plan$key),
        silent = TRUE)
  }
  invisible()
}

# ---- On the workers ----------------------------------------------------------

# The state of a session on a worker: the persons of its shards (`locals`)
# and the stores built from them (`stores`, by the key of their model).
shard_state <- function(key) {
  state <- worker_store[[key]]
  if (is.null(state)) {
    state <- new.env(parent = emptyenv())
    state$locals <- list()
    state$stores <- list()
    state$slots <- integer()
    state$owner <- integer()
    state$full <- character()
    worker_store[[key]] <- state
  }
  state
}

# The persons of shard `k`, read where the worker does not hold them yet.
# A worker holds the shards of two slots at most: one that mirai gives
# calls of other slots drops the oldest.
ensure_local <- function(state, shards, k, global, slot) {
  if (!slot %in% state$slots) {
    state$slots <- utils::tail(c(state$slots, slot), 2)
    keep <- names(state$owner)[state$owner %in% state$slots]
    state$owner <- state$owner[keep]
    state$locals <- state$locals[intersect(names(state$locals), keep)]
    for (s in names(state$stores)) {
      state$stores[[s]] <- state$stores[[s]][intersect(names(state$stores[[s]]), keep)]
    }
  }
  name <- as.character(k)
  if (is.null(state$locals[[name]])) {
    state$locals[[name]] <- shard_local(shards, k, global)
    state$owner[name] <- slot
  }
  state$locals[[name]]
}

# The store of shard `k` for the model `plan` (shard_store()), built where
# the worker does not hold it yet. Once a store of all the shard's persons
# is built, it alone holds the answers: the shard's long form is dropped,
# and made again from that store (or read again, where the store is gone)
# when another model's store is built.
ensure_store <- function(state, shards, k, global, slot, plan) {
  name <- as.character(k)
  held <- state$stores[[plan$key]][[name]]
  if (!is.null(held)) return(held)
  local <- ensure_local(state, shards, k, global, slot)
  if (is.null(local$long)) {
    full <- state$stores[[state$full[name] %||% ""]][[name]]
    local <- if (!is.null(full)) {
      utils::modifyList(local, list(long = long_from_store(full)))
    } else shard_local(shards, k, global)
  }
  if (is.null(state$stores[[plan$key]])) state$stores[[plan$key]] <- list()
  state$stores[[plan$key]][[name]] <- shard_store(local, plan)
  if (is.null(plan$view)) {
    state$full[name] <- plan$key
    state$locals[[name]]$long <- NULL
  }
  state$stores[[plan$key]][[name]]
}

# On a worker: what the main process needs of each shard of a slot before
# the fit is set up (shard_scan()).
worker_shard_scan <- function(key, shards, ids, global, slot, person_cols, group) {
  lapply(ids, function(k) shard_scan(shards, k, person_cols, group))
}

# On a worker: the ids of each shard of a slot among `which` that fall in
# range `r` of the ranges that `cuts` mark (as numbers, or as strings in
# the C locale's order); NULL for the other shards.
worker_shard_id_range <- function(key, shards, ids, global, slot, which, cuts, r, numeric) {
  state <- shard_state(key)
  lapply(ids, function(k) {
    if (!k %in% which) return(NULL)
    persons <- ensure_local(state, shards, k, global, slot)$persons
    keys <- if (numeric) as.numeric(persons) else id_text(persons)
    keys[key_range(keys, cuts) == r]
  })
}

# On a worker: the sums of each shard of a slot that set up the fit
# (shard_sums()).
worker_shard_sums <- function(key, shards, ids, global, slot) {
  state <- shard_state(key)
  lapply(ids, function(k) shard_sums(ensure_local(state, shards, k, global, slot), global))
}

# On a worker: each shard's sum of w (x - centre)^2 over its persons that
# count, for the spread of a regression's person variables.
worker_shard_spread <- function(key, shards, ids, global, slot, centre) {
  state <- shard_state(key)
  lapply(ids, function(k) {
    local <- ensure_local(state, shards, k, global, slot)
    w <- local$weight %||% rep(1, local$n)
    counted <- w > 0 & responses_per_person(local$long) > 0
    colSums((local$x[counted, , drop = FALSE] - rep(centre, each = sum(counted)))^2 * w[counted])
  })
}

# On a worker: each shard's store for the model `plan`, and the sums of it
# that the model needs (shard_store_sums()).
worker_shard_build <- function(key, shards, ids, global, slot, plan) {
  state <- shard_state(key)
  lapply(ids, function(k) {
    shard_store_sums(ensure_store(state, shards, k, global, slot, plan), plan)
  })
}

# On a worker: the partials of a pass over the stores for `plan` of the
# shards `ids`, one per node of the shards' tree that they fill
# (unit_tree_nodes()), each as list(range, value). A shard's partial is
# folded chunk by chunk as a pass in one process folds them, the chunks'
# partials, and then the shards', joined by join(). A node's partial larger
# than `keep` bytes is kept here (keep_large()), and a mark of it returned.
worker_shard_pass <- function(key, shards, ids, global, slot, plan, visit, reduce, init, join,
                              keep = Inf) {
  state <- shard_state(key)
  shard_partial <- function(k) {
    dat <- ensure_store(state, shards, k, global, slot, plan)
    acc <- NULL
    for (chunk in dat$chunks) {
      part <- fold_blocks(dat, dat$blocks[chunk], visit, reduce, init, collect = TRUE)
      acc <- if (is.null(acc)) part else join(acc, part)
    }
    acc
  }
  worker_tree_nodes(ids, length(shards$shards), shard_partial, join, keep, key)
}

# On a worker: each shard's per-person results of visit() (person_pass()),
# by person id, with their weights for a visitor that asks for them
# (with_weights()), or written to the shard's `output` file
# (shard_output()), when the worker returns which file and how many
# persons.
worker_shard_persons <- function(key, shards, ids, global, slot, plan, visit, output, stamp = NULL,
                                 fill = NULL) {
  state <- shard_state(key)
  lapply(ids, function(k) {
    if (!is.null(output)) {
      path <- shard_output(shards, k, output)
      stamp_k <- c(stamp, shard_stamp(shards, k))
      written <- written_output(path, stamp_k)
      if (!is.null(written)) {
        return(data.frame(shard = shard_name(shards, k), file = path, persons = written,
                          stringsAsFactors = FALSE))
      }
    }
    dat <- ensure_store(state, shards, k, global, slot, plan)
    parts <- fold_blocks(dat, dat$blocks, store_visitor(visit, dat), collect_block, list(),
                         collect = TRUE)
    table <- data.frame(id = dat$persons, person_values(parts, dat, fill), check.names = FALSE,
                        stringsAsFactors = FALSE)
    if (isTRUE(attr(visit, "weights")) && !is.null(dat$person_weight)) {
      table$weight <- dat$person_weight
    }
    if (is.null(output)) return(table)
    attr(table, "quovela_stamp") <- stamp_k
    part <- tempfile(paste0(basename(path), "-"), tmpdir = dirname(path))
    saveRDS(table, part)
    if (!file.rename(part, path)) {
      unlink(part)
      stop_shard(sprintf("The results of shard '%s' could not be written to '%s'.",
                         shard_name(shards, k), path))
    }
    data.frame(shard = shard_name(shards, k), file = path, persons = nrow(table),
               stringsAsFactors = FALSE)
  })
}

# What identifies the rows of shard `k` for the files of results beside
# it: its location, and for a file its size and time of change.
shard_stamp <- function(shards, k) {
  location <- shards$shards[[k]]
  if (is.character(location) && length(location) == 1 && file.exists(location)) {
    info <- file.info(location)
    return(paste(location, info$size, format(as.numeric(info$mtime), digits = 15)))
  }
  object_md5(location)
}

# The number of persons of the file of results `path`, where it was
# written with `stamp` (the same results); NULL otherwise.
written_output <- function(path, stamp) {
  if (!file.exists(path)) return(NULL)
  table <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!is.data.frame(table) || !identical(attr(table, "quovela_stamp"), stamp)) return(NULL)
  nrow(table)
}

# On a worker: forgets the stores of the model `spec_key`, keeping the
# shards' persons.
worker_shard_drop <- function(key, shards, ids, global, slot, spec_key) {
  state <- worker_store[[key]]
  if (!is.null(state)) state$stores[[spec_key]] <- NULL
  list(TRUE)
}
