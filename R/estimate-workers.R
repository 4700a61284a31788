# Worker processes: sets of workers that the backends and the pools run
# on, made here (forked where the platform allows) and always stopped at
# the end, or the workers of a cluster of the user's, checked to be in step,
# used and left running without the data; and pools, whose workers each
# hold one copy of a payload (a fit, say) and run independent tasks on it:
# the refits of the DIF tests.
#
# A set's work comes in slots, one per worker to begin with: a backend's
# share of the persons, a session's shards, a pool's copy of its payload.
# A worker that dies, breaks its connection or gives no answer in time is
# lost, and the work goes on: its slots go to a new worker where the set
# made its own, or to the workers that remain, which are first given the
# slots' data (placements, place_slots()), and the calls it owed run again
# there. A slot's results are the same wherever it runs, so the passes'
# sums stay the same to the last bit; the loss is noted (set_losses()) and
# warned of, with class "quovela_warning_worker".

# The number of workers that `workers` (a number, or a cluster) gives.
worker_count <- function(workers) {
  if (inherits(workers, "cluster")) length(workers) else as.integer(workers %||% 1L)
}

# What the workers hold, by key (on the workers; in this process only while
# a fork cluster is being made).
worker_store <- new.env(parent = emptyenv())

# How long (seconds) a worker may take to answer a call before it is taken
# for lost: the setting `worker_timeout` of the fit whose work runs
# (with_worker_timeout()), Inf outside one.
worker_settings <- new.env(parent = emptyenv())
current_worker_timeout <- function() worker_settings$timeout %||% Inf

# The value of `expr` with `timeout` (NULL: the one in force) for the
# workers that it starts or uses.
with_worker_timeout <- function(timeout, expr) {
  old <- worker_settings$timeout
  worker_settings$timeout <- timeout %||% current_worker_timeout()
  on.exit(worker_settings$timeout <- old)
  expr
}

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
# sent it once; a worker that takes the place of a lost one is sent it).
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
  # The payload is held by workers, not by slots: a worker given a lost
  # worker's slot holds it already.
  workers$placement <- new_placement(workers, function(slot, worker) {
    if (!identical(has[worker], workers$state$incarnation[worker])) {
      give_on_worker(workers, list(worker_call(worker_put, workers$key, payload)), worker)
      has[worker] <<- workers$state$incarnation[worker]
    }
  })
  has <- workers$state$incarnation
  ok <- TRUE
  workers
}

# task(payload, input) for every element of `inputs`, on the pool's workers
# as each comes free; the results in the order of the inputs. Each task
# runs on one worker alone, so its result is the same wherever it runs,
# also where a lost worker's tasks run again on another.
#' @export
pool_map.quovela_workers <- function(pool, inputs, task, payload = NULL) {
  calls <- lapply(inputs, function(input) worker_call(worker_task, pool$key, task, input))
  values <- vector("list", length(calls))
  todo <- seq_along(calls)
  while (length(todo) > 0) {
    place_slots(pool, pool$placement)
    got <- dispatch(pool, calls[todo], which = pool$state$in_step, balance = TRUE)
    stop_on_failure(pool, got, NULL)
    values[todo[got$done]] <- got$values[got$done]
    todo <- todo[!got$done]
    lose_workers(pool, got$lost, got$why)
  }
  values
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
# checked to be in step. `holds` says, per slot (slot i starts on worker
# i), what it holds, for the messages of a worker that fails or is lost.
# `state` is shared by every copy of the set: its nodes, the workers'
# processes, which worker holds each slot, the workers known to be in step
# with this process (those that are used; close_workers() asks them to
# forget what they hold on a user's cluster), each worker's incarnation
# (counting the workers that took its place), the losses so far, and how
# long a worker may take to answer (`timeout`, seconds).
open_workers <- function(n, cluster = NULL, source = NULL, holds = NULL,
                         timeout = current_worker_timeout()) {
  key <- worker_key()
  owned <- is.null(cluster)
  cl <- if (owned) make_local_cluster(n, source, key) else cluster_subset(cluster, seq_len(n))
  state <- new.env(parent = emptyenv())
  state$cl <- cl
  state$holds <- holds %||% as.list(rep("running calls", n))
  state$holder <- seq_len(n)
  state$in_step <- seq_len(n)
  state$incarnation <- rep(1L, n)
  state$replaced <- 0L
  state$losses <- character()
  state$lost_nodes <- integer()
  state$timeout <- timeout
  workers <- structure(list(owned = owned, forked = owned && inherits(cl[[1]], "forknode"),
                            key = key, state = state),
                       class = "quovela_workers")
  ok <- FALSE
  on.exit(if (!ok) close_workers(workers))
  # A user's cluster may still owe answers to a call that was interrupted
  # (ours or the user's): read them first, or refuse a cluster that lost a
  # worker.
  if (!owned) {
    check_cluster_in_step(cl)
    check_package_on(cl)
  }
  state$ids <- worker_identities(cl)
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
  stop(worker_error(sprintf(paste0(
    "quovela cannot be loaded on worker%s %s of the %d of `cluster`: it is not installed in ",
    "their libraries. Install it there, or, where the workers share this machine's file system, ",
    "give them this process's libraries: ",
    "`parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())`."),
    if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "), length(cl))))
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

# A worker error: what stops work on workers, caught by the fit to say how
# to resume from its checkpoint.
worker_error <- function(message) {
  structure(class = c("quovela_worker_error", "quovela_error", "error", "condition"),
            list(message = message, call = NULL))
}

# ---- Running calls -----------------------------------------------------------

# The function that runs a call (worker_call()) on a worker, an error there
# coming back as a mark. Of the global environment: one of this package's
# would need the package to unserialise it.
call_runner <- function() {
  runner <- function(call) {
    tryCatch(do.call(call$fun, call$args),
             error = function(e) structure(list(message = conditionMessage(e)),
                                           class = "quovela_worker_failure"))
  }
  environment(runner) <- globalenv()
  runner
}

# Runs calls on the workers of a set and waits for their answers: call i on
# worker which[i] (a worker's calls one after the other, in order), or with
# `balance`, each call on the next worker among `which` that comes free.
# Returns list(values, done, lost, why): the answers of the calls `done`,
# and the workers `lost` (why[k] says what happened to lost[k]) whose calls
# have none. A worker is lost when its process dies, its connection
# breaks, or it gives no answer within the set's timeout. An interrupt (or
# a time limit of setTimeLimit(), which is this process's, not a worker's)
# goes on as it came, after the workers of a user's cluster are brought
# back in step. on_answer(value), where given, takes each answer that is
# not an error as it comes.
dispatch <- function(workers, calls, which = seq_along(calls), balance = FALSE, on_answer = NULL) {
  if (length(calls) == 0) return(list(values = list(), done = logical(), lost = integer(), why = character()))
  cl <- workers$state$cl
  if (all(vapply(cl, is_socket_node, logical(1)))) {
    dispatch_sockets(workers, calls, which, balance, on_answer)
  } else {
    dispatch_cluster(workers, calls, which, balance, on_answer)
  }
}

# A node that parallel reaches through a socket (clusters of
# makePSOCKcluster() and makeForkCluster()), which this process can wait on
# with a time limit and read on its own.
is_socket_node <- function(node) is.list(node) && inherits(node$con, "sockconn")

dispatch_sockets <- function(workers, calls, which, balance, on_answer = NULL) {
  state <- workers$state
  cl <- state$cl
  timeout <- state$timeout %||% Inf
  runner <- call_runner()
  n <- length(calls)
  values <- vector("list", n)
  done <- logical(n)
  lost <- integer()
  why <- character()
  # The calls waiting for each worker, or for whichever comes free; the
  # call each busy worker runs, and when it was sent.
  queue <- if (balance) list(seq_len(n)) else split(seq_len(n), which)
  pool <- if (balance) unique(which) else as.integer(names(queue))
  if (length(pool) == 0) stop(worker_error("No worker of the set remains to run the work."))
  flight <- stats::setNames(integer(), character())
  sent <- numeric()
  lose <- function(w, cause) {
    flight <<- flight[names(flight) != w]
    lost <<- c(lost, w)
    why <<- c(why, cause)
  }
  send_next <- function(w) {
    q <- if (balance) 1L else match(as.character(w), names(queue))
    if (length(queue[[q]]) == 0) return(invisible())
    i <- queue[[q]][1]
    msg <- list(type = "EXEC", data = list(fun = runner, args = list(calls[[i]]), return = TRUE, tag = i),
                tag = NULL)
    sent_ok <- tryCatch({
      serialize(msg, cl[[w]]$con, xdr = !inherits(cl[[w]], "SOCK0node"))
      TRUE
    }, error = function(e) {
      if (is_time_limit(e)) stop(e)
      lose(w, connection_cause(workers, w, e))
      FALSE
    })
    if (sent_ok) {
      queue[[q]] <<- queue[[q]][-1]
      flight[as.character(w)] <<- i
      sent[as.character(w)] <<- proc.time()[["elapsed"]]
    }
  }
  interrupted <- function(cond) {
    if (!isTRUE(workers$owned) && length(flight) > 0) {
      resync_after_interrupt(workers, as.integer(names(flight)))
    }
  }
  withCallingHandlers({
    for (w in pool) send_next(w)
    while (length(flight) > 0) {
      busy <- as.integer(names(flight))
      wait <- if (is.finite(timeout)) {
        max(0, min(sent[names(flight)]) + timeout - proc.time()[["elapsed"]]) + 0.05
      }
      ready <- socketSelect(lapply(busy, function(w) cl[[w]]$con), timeout = wait)
      for (w in busy[ready]) {
        msg <- tryCatch(unserialize(cl[[w]]$con), error = function(e) {
          if (is_time_limit(e)) stop(e)
          e
        })
        i <- flight[[as.character(w)]]
        if (inherits(msg, "error")) {
          lose(w, connection_cause(workers, w, msg))
        } else if (!is.list(msg) || !identical(msg$type, "VALUE") || !identical(msg$tag, i)) {
          lose(w, "it answered out of step with this process")
        } else {
          if (!is.null(msg$value)) values[[i]] <- msg$value
          done[i] <- TRUE
          flight <- flight[names(flight) != w]
          send_next(w)
          if (!is.null(on_answer) && !inherits(msg$value, "quovela_worker_failure")) on_answer(msg$value)
        }
      }
      if (is.finite(timeout)) {
        now <- proc.time()[["elapsed"]]
        for (w in as.integer(names(flight))) {
          if (now - sent[[as.character(w)]] > timeout) {
            lose(w, sprintf("it gave no answer within %s s (`worker_timeout`)", format(timeout)))
          }
        }
      }
    }
  }, interrupt = interrupted, error = function(e) if (is_time_limit(e)) interrupted(e))
  list(values = values, done = done, lost = lost, why = why)
}

# Calls on a cluster of another kind, through parallel, which cannot wait
# with a time limit: a worker lost is found after the call fails, by its
# process (on this host) or by whether it is in step.
dispatch_cluster <- function(workers, calls, which, balance, on_answer = NULL) {
  cl <- workers$state$cl
  runner <- call_runner()
  busy <- unique(which)
  res <- withCallingHandlers(
    tryCatch(if (balance) {
      parallel::clusterApplyLB(cluster_subset(cl, busy), calls, runner)
    } else {
      parallel::clusterApply(cluster_subset(cl, which), calls, runner)
    }, error = function(e) e),
    interrupt = function(cond) if (!isTRUE(workers$owned)) resync_after_interrupt(workers, busy)
  )
  n <- length(calls)
  if (!inherits(res, "error")) {
    if (!is.null(on_answer)) {
      for (v in res) if (!inherits(v, "quovela_worker_failure")) on_answer(v)
    }
    return(list(values = res, done = rep(TRUE, n), lost = integer(), why = character()))
  }
  if (is_time_limit(res)) {
    if (!isTRUE(workers$owned)) resync_after_interrupt(workers, busy)
    stop(res)
  }
  gone <- if (isTRUE(workers$owned)) dead_workers(workers, busy) else out_of_step(workers, busy, 30)
  if (length(gone) == 0) {
    stop(worker_error(paste0("A worker failed: ", end_sentence(conditionMessage(res)))))
  }
  list(values = vector("list", n), done = rep(FALSE, n), lost = gone,
       why = rep(end_sentence(conditionMessage(res), ""), length(gone)))
}

# Is `e` the error of a time limit (setTimeLimit()) of this process?
is_time_limit <- function(e) {
  limits <- c("reached elapsed time limit", "reached CPU time limit",
              "reached session elapsed time limit", "reached session CPU time limit")
  conditionMessage(e) %in% c(limits, gettext(limits, domain = "R"))
}

# What a broken connection to worker `w` says of it: that its process died
# (where that can be told), or how the connection failed. parallel's own
# message of a write to a dead worker ("ignoring SIGPIPE signal") would say
# nothing of the worker.
connection_cause <- function(workers, w, e) {
  # A connection breaks as its process dies, which may take a moment to be
  # gone.
  ids <- workers$state$ids
  here <- !is.null(ids) && ids$host[w] == Sys.info()[["nodename"]]
  deadline <- proc.time()[["elapsed"]] + 2
  while (here && length(dead_workers(workers, w)) == 0 && proc.time()[["elapsed"]] < deadline) {
    Sys.sleep(0.02)
  }
  if (length(dead_workers(workers, w)) > 0) return("the process died")
  sprintf("the connection to it broke (%s)", end_sentence(conditionMessage(e), ""))
}

# `message` ending with `end` (a full stop) where it has no end of its own.
end_sentence <- function(message, end = ".") {
  message <- sub("[[:space:]]+$", "", message)
  if (identical(end, "")) return(sub("[.]$", "", message))
  sub("([^.!?])$", paste0("\\1", end), message)
}

# Runs calls on the workers of a set: call i on worker which[i], or with
# `balance`, each call on the next worker that comes free. A worker that
# fails or is lost stops the work with an error that says which worker,
# what it held and what happened: for the calls that only this set of
# workers can answer (setting up, fetching what a worker kept).
run_on_workers <- function(workers, calls, which = seq_along(calls), balance = FALSE) {
  got <- dispatch(workers, calls, which, balance)
  if (length(got$lost) > 0) {
    w <- got$lost[1]
    lose_worker_state(workers, w)
    worker_failed(workers, w, got$why[1])
  }
  stop_on_failure(workers, got, if (!balance) which)
  got$values
}

# An error for the first call of `got` (dispatch()) that failed on its
# worker, naming the worker where `which` (the workers of the calls) tells.
stop_on_failure <- function(workers, got, which) {
  failed <- which(vapply(got$values, inherits, logical(1), "quovela_worker_failure"))
  if (length(failed) > 0) {
    worker_failed(workers, if (!is.null(which)) which[failed[1]] else integer(0),
                  got$values[[failed[1]]]$message)
  }
}

# Runs call i for slot slots[i] on the worker that holds the slot, after
# `placement` (new_placement()) has given every slot's data to its
# holder. A worker lost on the way gives its slots to another worker
# (lose_workers()), and their calls run again there, until every call has
# its answer; an error on a worker stops the work. The answers, in the
# order of the calls; on_answer(), where given, takes each as it comes.
run_on_slots <- function(workers, calls, slots = seq_along(calls), placement = NULL,
                         on_answer = NULL) {
  values <- vector("list", length(calls))
  # Which worker (and which incarnation of it) gave each answer: what a
  # worker kept of a call is lost with it.
  ran_on <- matrix(NA_integer_, length(calls), 2, dimnames = list(NULL, c("worker", "incarnation")))
  todo <- seq_along(calls)
  while (length(todo) > 0) {
    # Slots of workers given up outside a call (after an interrupt) move
    # first.
    state <- workers$state
    stale <- setdiff(state$holder[slots[todo]], state$in_step)
    lose_workers(workers, stale, rep("it was out of step with this process", length(stale)))
    if (!is.null(placement)) place_slots(workers, placement, unique(slots[todo]))
    holder <- state$holder[slots[todo]]
    got <- dispatch(workers, calls[todo], which = holder, on_answer = on_answer)
    stop_on_failure(workers, got, holder)
    values[todo[got$done]] <- got$values[got$done]
    ran_on[todo[got$done], ] <- cbind(holder[got$done], state$incarnation[holder[got$done]])
    todo <- todo[!got$done]
    lose_workers(workers, got$lost, got$why)
  }
  attr(values, "ran_on") <- ran_on
  values
}

# How a user of a set (a backend, a pool) puts a slot's data on a worker:
# give(slot, worker). The slots' data are where the set began with them:
# each slot on its first holder.
new_placement <- function(workers, give) {
  placement <- new.env(parent = emptyenv())
  placement$give <- give
  placement$given <- workers$state$incarnation[workers$state$holder]
  placement$where <- workers$state$holder
  placement
}

# Gives each of `slots` to its holder where the holder does not have it
# yet (a slot of a lost worker, or a worker that took a lost one's place).
# A worker lost while it is being given a slot passes it on in turn.
place_slots <- function(workers, placement, slots = seq_along(workers$state$holder)) {
  state <- workers$state
  repeat {
    stale <- slots[placement$where[slots] != state$holder[slots] |
                     placement$given[slots] != state$incarnation[state$holder[slots]]]
    if (length(stale) == 0) return(invisible())
    s <- stale[1]
    w <- state$holder[s]
    given <- tryCatch({
      placement$give(s, w)
      TRUE
    }, quovela_worker_lost = function(e) e)
    if (isTRUE(given)) {
      placement$where[s] <- w
      placement$given[s] <- state$incarnation[w]
    } else {
      lose_workers(workers, given$worker, given$why)
    }
  }
}

# Runs calls on worker `w` to give it a slot's data: a loss on the way
# comes as a condition of class "quovela_worker_lost" for place_slots() to
# pass the slot on.
give_on_worker <- function(workers, calls, w) {
  got <- dispatch(workers, calls, which = rep(w, length(calls)))
  if (length(got$lost) > 0) {
    stop(structure(class = c("quovela_worker_lost", "error", "condition"),
                   list(message = got$why[1], call = NULL, worker = w, why = got$why[1])))
  }
  stop_on_failure(workers, got, rep(w, length(calls)))
  got$values
}

# The workers `lost` of a set (why[k] says what happened to lost[k]) are
# given up: a worker of the set's own is stopped and a new one takes its
# place, once for each worker of the set at most; otherwise the lost
# worker's slots go to the workers that remain, each to the one that holds
# fewest. Every loss is noted and warned of. With no worker left, the work
# stops with an error that names the worker and what happened to it.
lose_workers <- function(workers, lost, why) {
  state <- workers$state
  n <- length(state$cl)
  for (k in seq_along(lost)) {
    w <- lost[k]
    slots <- which(state$holder == w)
    # Given up already, and its work passed on.
    if (!w %in% state$in_step && length(slots) == 0) next
    what <- worker_description(workers, w)
    lose_worker_state(workers, w)
    replaced <- isTRUE(workers$owned) && state$replaced < n && replace_worker(workers, w)
    if (replaced) {
      state$in_step <- sort(c(state$in_step, w))
      went <- "A new worker took its place"
    } else if (length(slots) == 0) {
      went <- "It held no work"
    } else {
      if (length(state$in_step) == 0) worker_failed(workers, w, why[k], left = FALSE)
      for (s in slots) {
        load <- vapply(state$in_step, function(v) sum(state$holder == v), numeric(1))
        state$holder[s] <- state$in_step[which.min(load)]
      }
      to <- sort(unique(state$holder[slots]))
      went <- sprintf("Its work went to worker%s %s", if (length(to) > 1) "s" else "",
                      paste(to, collapse = " and "))
    }
    note <- sprintf("%s was lost: %s. %s, and the work went on; its results are those it would have given.",
                    what, end_sentence(why[k], ""), went)
    state$losses <- c(state$losses, note)
    warn(note, "quovela_warning_worker")
  }
  invisible()
}

# Worker `w` of a set given up: out of step for good, its process stopped
# where the set made it (killed, as one that hangs does not read a request
# to stop), and on a user's cluster its node noted, so that a fit's later
# analyses leave it out.
lose_worker_state <- function(workers, w) {
  state <- workers$state
  state$in_step <- setdiff(state$in_step, w)
  if (isTRUE(workers$owned)) {
    pid <- state$ids$pid[w]
    if (!is.na(pid) && state$ids$host[w] == Sys.info()[["nodename"]] && !process_gone(pid)) {
      tools::pskill(pid, tools::SIGKILL)
    }
    try(close(state$cl[[w]]$con), silent = TRUE)
  } else {
    state$lost_nodes <- sort(unique(c(state$lost_nodes, w)))
  }
  invisible()
}

# A new worker of this machine in the place of worker `w` of a set that
# the package made; FALSE where none could be started.
replace_worker <- function(workers, w) {
  state <- workers$state
  new <- tryCatch(make_local_cluster(1L, NULL, workers$key), error = function(e) NULL)
  if (is.null(new)) return(FALSE)
  ids <- tryCatch(worker_identities(new), error = function(e) NULL)
  if (is.null(ids)) {
    try(parallel::stopCluster(new), silent = TRUE)
    return(FALSE)
  }
  cl <- state$cl
  cl[[w]] <- new[[1]]
  state$cl <- cl
  state$ids$pid[w] <- ids$pid
  state$ids$host[w] <- ids$host
  state$incarnation[w] <- state$incarnation[w] + 1L
  state$replaced <- state$replaced + 1L
  TRUE
}

# "Worker 2 of 4 (process 123 on host, holding ...)": worker `w` of a set,
# its process, and what the slots that it holds hold.
worker_description <- function(workers, w) {
  state <- workers$state
  held <- unlist(state$holds[state$holder == w])
  sprintf("Worker %d of %d (process %d on %s, %s)", w, length(state$cl), state$ids$pid[w],
          state$ids$host[w], if (length(held) > 0) paste(held, collapse = "; ") else "holding nothing")
}

# The notes of the workers that a set lost.
set_losses <- function(workers) workers$state$losses

# The workers of a user's cluster that a set lost (by their place in the
# cluster).
set_lost_nodes <- function(workers) workers$state$lost_nodes

# After an interrupt during a call on a user's cluster: reads what the
# workers still owe, waiting for them to finish their part of the call.
resync_after_interrupt <- function(workers, which) {
  message("Interrupted: waiting for the workers of `cluster` to finish their part of the pass...")
  for (w in out_of_step(workers, which, timeout = min(120, workers$state$timeout %||% Inf))) {
    lose_worker_state(workers, w)
  }
  invisible()
}

# Syncs workers `which` (sync_workers()); returns those that are not in
# step.
out_of_step <- function(workers, which, timeout) {
  which[!sync_workers(workers$state$cl, which, timeout = timeout)]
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
    node <- cl[[i]]
    first <- if (is_socket_node(node)) {
      # Sent and read here, so that a worker that hangs is waited for no
      # longer than `timeout`.
      tryCatch({
        serialize(list(type = "EXEC", data = list(fun = echo, args = list(token), return = TRUE, tag = NULL),
                       tag = NULL), node$con, xdr = !inherits(node, "SOCK0node"))
        read_owed_answer(node, timeout)
      }, error = function(e) NULL)
    } else {
      tryCatch(list(value = parallel::clusterCall(cluster_subset(cl, i), echo, token)[[1]]),
               error = function(e) list(value = e))
    }
    if (is.null(first)) return(FALSE)
    if (identical(first$value, want)) return(TRUE)
    owed <- read_owed_answer(node, timeout)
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
    stop(worker_error(sprintf(paste0(
      "Worker%s %s of the %d of `cluster` cannot be reached: stopped, died or out of step. Stop ",
      "the cluster (`parallel::stopCluster()`) and make a new one."),
      if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "), length(cl))))
  }
  invisible()
}

# The workers among `which` whose process has gone, where that can be told
# (workers on this host). A process that has ended but that nobody has
# reaped yet (a zombie) counts as gone.
dead_workers <- function(workers, which) {
  here <- Sys.info()[["nodename"]]
  ids <- workers$state$ids
  if (is.null(ids)) return(integer())
  gone <- vapply(which, function(i) ids$host[i] == here && process_gone(ids$pid[i]), logical(1))
  which[gone]
}

process_gone <- function(pid) process_state(pid) %in% c("", "Z", "X")

# The state of process `pid` of this host from /proc ("R" running, "S"
# sleeping, "T" stopped, "Z" a zombie, ...; "?" for a process alive where
# there is no /proc), "" where it has gone.
process_state <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(if (isTRUE(tools::pskill(pid, 0L))) "?" else "")
  line <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
  # The state follows the command name in parentheses.
  sub("^.*\\) ([A-Za-z]).*$", "\\1", line)
}

# An error for worker `which` of a set (none: a worker unknown), saying
# what it held and what happened (`message`). With `left = FALSE`, no
# worker of the set remains to take over its work.
worker_failed <- function(workers, which, message, left = TRUE) {
  where <- if (length(which) > 0) worker_description(workers, which[1]) else "A worker"
  gone <- if (!left) {
    sprintf(" No worker of the %d remains to take over its work.", length(workers$state$cl))
  }
  advice <- if (!isTRUE(workers$owned) && length(workers$state$lost_nodes) > 0) {
    " The cluster has lost a worker; stop it (`parallel::stopCluster()`) and make a new one."
  }
  stop(worker_error(paste0(where, " failed: ", end_sentence(message), gone, advice)))
}

# Closes a set of workers: a cluster made for them is stopped (every worker,
# also one that hangs on or has died); on a cluster given, the workers
# forget what they hold: those known to be in step.
close_workers <- function(workers) {
  state <- workers$state
  cl <- state$cl
  if (isTRUE(workers$owned)) {
    for (i in seq_along(cl)) try(parallel::stopCluster(cluster_subset(cl, i)), silent = TRUE)
    pids <- state$ids$pid
    if (length(pids) > 0) {
      Sys.sleep(0.05)
      alive <- vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1))
      if (any(alive)) tools::pskill(pids[alive], tools::SIGKILL)
    }
  } else {
    keep <- state$in_step
    if (length(keep) > 0) {
      try(dispatch(workers, lapply(keep, function(i) worker_call(worker_forget_prefix, workers$key)),
                   which = keep), silent = TRUE)
    }
  }
  invisible()
}
