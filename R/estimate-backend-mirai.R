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
# A daemon that dies or hangs loses only its call: the call goes again,
# with its share's data, to the daemons that remain (a mirai cluster does
# not start new ones), and the loss is noted and warned of.

# The backend of the passes over `dat` on the `n_workers` first nodes of
# the mirai cluster `cluster`.
mirai_backend <- function(dat, n_workers, cluster, verbose = FALSE) {
  cl <- mirai_nodes(cluster, n_workers)
  if (verbose) {
    message(sprintf("Running the passes over persons on %d mirai daemon%s.", n_workers,
                    if (n_workers > 1) "s" else ""))
  }
  shares <- assign_chunks(dat, n_workers)
  holds <- lapply(shares, function(ch) paste("the share holding", rows_held(dat, ch)))
  structure(list(dat = dat, data_info = store_info(dat), on_workers = TRUE, cl = cl,
                 key = worker_key(), shares = shares, holds = holds, units = chunk_rows(dat)),
            class = c("quovela_mirai_backend", "quovela_remote_backend", "quovela_backend"))
}

# The first `n` nodes of the mirai cluster `cluster`, checked to load this
# package, with what this process knows of their daemons (attribute
# "daemons", mirai_daemons()). A cluster whose daemons dial in unencrypted
# from the network is warned of first, before anything is sent.
mirai_nodes <- function(cluster, n) {
  warn_insecure_listener(mirai_listener(cluster))
  cl <- cluster_subset(cluster, seq_len(n))
  check_package_on(cl)
  attr(cl, "quovela_daemons") <- mirai_daemons(cl)
  cl
}

#' @export
pass_parts.quovela_mirai_backend <- function(backend, visit, reduce, init, join, skip = integer(),
                                             record = NULL) {
  shares <- lapply(backend$shares, setdiff, skip)
  parts <- share_results(backend, visit, reduce, init, shares, record)
  nodes <- unlist(lapply(seq_along(shares), function(i) {
    lapply(seq_along(shares[[i]]), function(k) {
      list(range = rep(shares[[i]][k], 2), value = parts[[i]][[k]])
    })
  }), recursive = FALSE)
  tree_parts(nodes, length(backend$units))
}

#' @export
backend_losses.quovela_mirai_backend <- function(backend) {
  attr(backend$cl, "quovela_daemons")$losses %||% character()
}

#' @export
stop_backend.quovela_mirai_backend <- function(backend) {
  forget_everywhere(backend$cl, backend$key)
  invisible()
}

# The chunk results of a pass, share by share (of `shares`, the chunks of
# each share to fold; a share's daemon folds them all): every share's, from
# the daemon that holds it, or from one sent its data. record(), where
# given, takes each share's chunks as nodes of the tree over them.
share_results <- function(backend, visit, reduce, init, shares = backend$shares, record = NULL) {
  dat <- backend$dat
  todo <- which(lengths(shares) > 0)
  call_for <- function(i, data = NULL) {
    worker_call(worker_share_pass, backend$key, i, visit, reduce, init, data, shares[[i]] - backend$shares[[i]][1] + 1L)
  }
  with_data <- function(i) {
    call_for(i, lapply(chunk_layout(dat, backend$shares[[i]]), function(chunk) chunk_data(dat, chunk)))
  }
  as_nodes <- function(i, part) {
    lapply(seq_along(part), function(k) list(range = rep(shares[[i]][k], 2), value = part[[k]]))
  }
  res <- vector("list", length(shares))
  res[todo] <- mirai_run(backend$cl, lapply(todo, call_for), holds = backend$holds[todo],
                         resend = function(k) with_data(todo[k]))
  for (i in which(vapply(res, inherits, logical(1), "quovela_share_missing"))) {
    res[i] <- mirai_run(backend$cl, list(with_data(i)), holds = backend$holds[i],
                        resend = function(k) with_data(i))
  }
  if (!is.null(record)) for (i in todo) record(as_nodes(i, res[[i]]))
  res
}

# On a daemon: the chunk results of share `i` of the store under `key` (its
# chunks `which`, all by default), from its copy (kept from `data` when that
# is given), or a mark that it has none.
worker_share_pass <- function(key, i, visit, reduce, init, data = NULL, which = NULL) {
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
  lapply(chunks[which %||% seq_along(chunks)], function(chunk) {
    fold_blocks(chunk, chunk$blocks, visit, reduce, init, collect = TRUE)
  })
}

# ---- Pools -------------------------------------------------------------------

# A pool on the mirai cluster `cl`: its payload stays here and goes with a
# task to a daemon that does not hold it yet.
mirai_pool <- function(payload, cl) {
  cl <- mirai_nodes(cl, length(cl))
  structure(list(cl = cl, key = worker_key(), payload = payload), class = "quovela_mirai_pool")
}

#' @export
pool_map.quovela_mirai_pool <- function(pool, inputs, task, payload = NULL) {
  call_for <- function(input, with = NULL) {
    worker_call(worker_keyed_task, pool$key, task, input, with)
  }
  holds <- as.list(sprintf("task %d of %d", seq_along(inputs), length(inputs)))
  res <- mirai_run(pool$cl, lapply(inputs, call_for), holds = holds,
                   resend = function(k) call_for(inputs[[k]], pool$payload))
  for (k in which(vapply(res, inherits, logical(1), "quovela_share_missing"))) {
    res[k] <- mirai_run(pool$cl, list(call_for(inputs[[k]], pool$payload)), holds = holds[k])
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
  backend <- mirai_backend(dat, length(pool$cl), pool$cl)
  backend
}

# On a daemon: task(payload, input) on the payload it holds under `key`
# (kept from `payload` when that is given), or a mark that it has none.
worker_keyed_task <- function(key, task, input, payload = NULL) {
  if (!is.null(payload)) worker_store[[key]] <- payload
  held <- worker_store[[key]]
  if (is.null(held)) return(structure(list(), class = "quovela_share_missing"))
  task(held, input)
}

# ---- The network -------------------------------------------------------------

# A mirai cluster of daemons on other hosts listens at a URL for them to
# dial in. Without TLS anyone who reaches that address can dial in as a
# daemon and be sent a share of the work, persons' answers included, and
# everything travels in the clear; with a "tls+tcp://" URL (host_url(tls
# = TRUE)) the daemons must present the cluster's certificate and the
# connections are encrypted. A listener on the loopback (an SSH tunnel's
# end, or daemons of this host) is reached from this host alone.

# The URL at which the daemons of the mirai cluster `cl` dial in
# ("tls+tcp://10.0.0.5:5555"; an "abstract://" or "ipc://" one for the
# daemons of this host that make_cluster(n) starts), or NULL where mirai
# does not tell.
mirai_listener <- function(cl) {
  url <- tryCatch(mirai::status(attr(cl, "id"))$daemons, error = function(e) NULL)
  if (is.character(url) && length(url) >= 1 && !is.na(url[1])) url[1]
}

# Does the listener at `url` take daemons from the network unencrypted:
# plain TCP or websockets on an address other than the loopback (a host's
# name, an interface's address, or every interface)?
insecure_listener <- function(url) {
  if (!is_one_string(url)) return(FALSE)
  scheme <- tolower(sub("://.*$", "", url))
  scheme %in% c("tcp", "ws") && !loopback_host(url_host(url))
}

# The host of a URL of mirai's ("tcp://10.0.0.5:5555", "ws://[::1]:80/x"),
# without brackets around an IPv6 address.
url_host <- function(url) {
  rest <- sub("/.*$", "", sub("^[^:/]*://", "", url))
  if (startsWith(rest, "[")) return(sub("^\\[([^]]*)\\].*$", "\\1", rest))
  sub(":[^:]*$", "", rest)
}

loopback_host <- function(host) {
  host <- tolower(host)
  host == "localhost" || grepl("^127[.][0-9]+[.][0-9]+[.][0-9]+$", host) ||
    host %in% c("::1", "0:0:0:0:0:0:0:1") || grepl("^::ffff:127[.]", host)
}

# Warns (once a session, class "quovela_warning_insecure") where `url`, the
# listener of a mirai cluster, takes daemons from the network
# unencrypted; TRUE where it warned.
warn_insecure_listener <- function(url) {
  if (!insecure_listener(url) || isTRUE(network_said$insecure)) return(invisible(FALSE))
  network_said$insecure <- TRUE
  warn(sprintf(paste0(
    "The mirai cluster listens for its daemons at %s without TLS: anyone who reaches that address ",
    "can dial in as a daemon and be sent persons' answers, and what goes to and from the daemons ",
    "travels unencrypted. Turn TLS on by making the cluster with a TLS URL, whose certificate mirai ",
    "makes: `mirai::make_cluster(url = mirai::host_url(tls = TRUE), remote = ...)`; or reach the ",
    "hosts through SSH tunnels: `url = mirai::local_url(tcp = TRUE)` with ",
    "`remote = mirai::ssh_config(..., tunnel = TRUE)`. Said once per session."), url),
    "quovela_warning_insecure")
  invisible(TRUE)
}

# What has been said once a session.
network_said <- new.env(parent = emptyenv())

# ---- Calls -------------------------------------------------------------------

# What this process knows of the daemons of the mirai cluster `cl`: an
# environment with the process and host of each daemon that answered when
# asked (everywhere()), the losses noted so far, and how long a call may
# take (the setting `worker_timeout` in force, current_worker_timeout()).
mirai_daemons <- function(cl) {
  daemons <- new.env(parent = emptyenv())
  ask <- quote(list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]))
  ids <- tryCatch(mirai::collect_mirai(mirai::everywhere(ask, .compute = attr(cl, "id"))),
                  error = function(e) list())
  ids <- Filter(function(x) is.list(x) && !is.null(x$pid), ids)
  ids <- ids[!duplicated(vapply(ids, function(x) paste(x$pid, x$host), ""))]
  daemons$pid <- vapply(ids, `[[`, integer(1), "pid")
  daemons$host <- vapply(ids, `[[`, "", "host")
  daemons$gone <- logical(length(ids))
  daemons$losses <- character()
  daemons$timeout <- current_worker_timeout()
  daemons
}

# Runs calls (worker_call()) on the mirai cluster `cl`, on whichever daemons
# take them; the results in the order of the calls. A call whose daemon dies
# or gives no answer within the timeout goes again, as resend(i) makes it
# (call i as it was, by default), to the daemons that remain, after the
# loss is noted and warned of (`holds` says what each call was about); the
# work stops when no daemon remains, or when a call has been lost on more
# daemons than the cluster has nodes. An error on a daemon stops the work.
# on_answer(), where given, takes every answer.
mirai_run <- function(cl, calls, holds = NULL, resend = function(i) calls[[i]], on_answer = NULL) {
  daemons <- attr(cl, "quovela_daemons") %||% mirai_daemons(cl)
  timeout <- daemons$timeout %||% Inf
  runner <- call_runner()
  n <- length(calls)
  values <- vector("list", n)
  sent <- calls
  attempts <- integer(n)
  todo <- seq_len(n)
  while (length(todo) > 0) {
    ms <- lapply(todo, function(i) {
      mirai::mirai(runner(call), runner = runner, call = sent[[i]],
                   .timeout = if (is.finite(timeout)) timeout * 1000, .compute = attr(cl, "id"))
    })
    res <- mirai::collect_mirai(ms)
    lost <- integer()
    for (k in seq_along(todo)) {
      i <- todo[k]
      r <- res[[k]]
      if (inherits(r, c("miraiError", "miraiInterrupt"))) {
        stop(worker_error(paste0("A daemon of the mirai cluster failed: ",
                                 end_sentence(paste(format(r), collapse = " ")))))
      }
      if (inherits(r, "errorValue")) {
        lost <- c(lost, i)
        next
      }
      if (inherits(r, "quovela_worker_failure")) {
        stop(worker_error(paste0("A daemon of the mirai cluster failed: ", end_sentence(r$message))))
      }
      if (!is.null(r)) values[[i]] <- r
      if (!is.null(on_answer)) on_answer(r)
    }
    if (length(lost) > 0) {
      codes <- vapply(lost, function(i) as.integer(res[[match(i, todo)]]), integer(1))
      daemon_lost(cl, daemons, holds[lost], codes, timeout)
      attempts[lost] <- attempts[lost] + 1L
      if (any(attempts > length(cl) + 1L)) {
        stop(worker_error(sprintf(paste0("The daemons of the mirai cluster lost %s %d times; ",
                                         "the work stops."), holds[[lost[1]]] %||% "a call",
                                  max(attempts))))
      }
      for (i in lost) sent[[i]] <- resend(i)
    }
    todo <- lost
  }
  values
}

# Notes and warns of the daemons of `cl` lost in one round of calls, the
# calls that held `holds`, whose mirai gave the error values `codes` (5 for
# no answer in time); stops the work where no daemon remains. A call is not
# bound to a daemon: the daemons named are those of this host that died
# (or, for calls that timed out, that are stopped).
daemon_lost <- function(cl, daemons, holds, codes, timeout) {
  here <- Sys.info()[["nodename"]]
  local <- which(daemons$host == here & !daemons$gone)
  states <- function() vapply(daemons$pid[local], process_state, "")
  state <- states()
  # A daemon's connection breaks as it dies; its process may take a moment
  # to be gone.
  deadline <- proc.time()[["elapsed"]] + 2
  while (any(codes != 5L) && !any(state %in% c("", "Z", "X")) && length(local) > 0 &&
         proc.time()[["elapsed"]] < deadline) {
    Sys.sleep(0.05)
    state <- states()
  }
  died <- local[state %in% c("", "Z", "X")]
  stopped <- local[state == "T"]
  daemons$gone[died] <- TRUE
  connected <- tryCatch(mirai::status(attr(cl, "id"))$connections, error = function(e) NA)
  for (timed_out in unique(codes == 5L)) {
    calls <- holds[(codes == 5L) == timed_out]
    suspects <- if (timed_out) stopped else died
    daemon <- if (length(suspects) > 0) {
      sprintf(" (process%s %s on %s)", if (length(suspects) > 1) "es" else "",
              paste(daemons$pid[suspects], collapse = ", "), here)
    } else ""
    cause <- if (timed_out) {
      sprintf("it gave no answer within %s s (`worker_timeout`)", format(timeout))
    } else "the process died"
    running <- paste(vapply(calls, function(h) h %||% "a call", ""), collapse = " and ")
    if (identical(connected, 0L) || (length(daemons$gone) > 0 && all(daemons$gone))) {
      stop(worker_error(sprintf(paste0("A daemon of the mirai cluster%s, running %s, failed: %s. No ",
                                       "daemon of the cluster remains; a mirai cluster does not ",
                                       "replace its daemons: make a new one."),
                                daemon, running, cause)))
    }
    note <- sprintf(paste0("A daemon of the mirai cluster%s, running %s, was lost: %s. Its work went ",
                           "to the daemons that remain, and the work went on; its results are those ",
                           "it would have given."), daemon, running, cause)
    daemons$losses <- c(daemons$losses, note)
    warn(note, "quovela_warning_worker")
  }
  invisible()
}

# Every daemon of `cl` forgets what it holds under `key` (and its shares),
# through mirai's everywhere(), which reaches each daemon of the cluster's
# profile once; a daemon that hangs is not waited for past the timeout.
forget_everywhere <- function(cl, key) {
  # A language object, which the daemons evaluate with `fun` and `args`.
  forget <- quote(do.call(fun, args))
  daemons <- attr(cl, "quovela_daemons")
  limit <- min(60, daemons$timeout %||% Inf)
  try({
    asked <- mirai::everywhere(forget, fun = worker_forget_prefix, args = list(key),
                               .compute = attr(cl, "id"))
    deadline <- proc.time()[["elapsed"]] + limit
    while (any(mirai::unresolved(asked)) && proc.time()[["elapsed"]] < deadline) Sys.sleep(0.02)
  }, silent = TRUE)
  invisible()
}
