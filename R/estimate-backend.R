# Where the work over persons runs: a backend.
#
# A backend is bound to one response store and runs passes over its
# persons. Every backend answers the same generics:
#
#   run_pass(backend, visit, reduce, init)  visit(block) for every block of
#                                           working rows, the partials
#                                           folded
#   collect_pass(backend, visit)            the partials of every block, in
#                                           block order
#   stop_backend(backend)                   the backend's end
#
# and keeps `data_info`, what the passes need to know of the store. The
# backends are the serial one of this file, which holds the store, and
# those on workers (estimate-backend-cluster.R): workers made for it
# (forked where the platform allows), the workers of a cluster of the
# user's (from parallel, or any cluster that parallel drives, such as
# mirai's make_cluster()), and a pool's workers that hold a copy of a fit.
#
# The working rows are cut into chunks of consecutive blocks
# (chunk_blocks()); the chunks depend on the number of blocks only, never
# on the workers. A pass folds the blocks of each chunk in order and then
# the chunk results in chunk order, in this process and on workers alike,
# so that a fit gives the same bits on any number of workers.
#
# What runs where is asked for by one value, `workers`: a number of
# worker processes to make (1 for this process), or a cluster; new_backend()
# (estimate-where.R) makes the backend it asks for.

run_pass <- function(backend, visit, reduce = add_partials, init = NULL) UseMethod("run_pass")
collect_pass <- function(backend, visit) UseMethod("collect_pass")
stop_backend <- function(backend) UseMethod("stop_backend")
person_pass <- function(backend, visit, dat, fill = NULL, output = NULL) UseMethod("person_pass")

# Backends whose passes run elsewhere (class "quovela_remote_backend")
# answer pass_parts(): the partials of nodes of the tree over their units
# of work (chunks, or shards; unit_tree_nodes()), as tree_parts(), each
# folded over its blocks with reduce() from `init` and its units joined by
# join(). A pass adds them along the tree, a collecting pass puts them one
# after the other. The units `skip` are left out (their partials are
# known, from a checkpoint); with `record`, every run of units gives its
# nodes to record() as they come, each whole (none kept on a worker), and
# the runs are short enough for the records to mark the pass's progress.
pass_parts <- function(backend, visit, reduce, init, join, skip = integer(), record = NULL) {
  UseMethod("pass_parts")
}

# The nodes `nodes` (each list(range = c(lo, hi), value)) of the tree over
# `n` units, in unit order. A node's value may be a function that fetches
# it (a large one, kept on its worker until the sum reaches it), so that
# few of them are held here at once.
tree_parts <- function(nodes, n) structure(list(nodes = nodes, n = n), class = "quovela_tree_parts")

# Each unit of `parts` (as a list of its units' partials, chunk results)
# as a leaf of the tree over them.
leaf_parts <- function(parts) {
  tree_parts(lapply(seq_along(parts), function(k) list(range = c(k, k), value = parts[[k]])),
             length(parts))
}

# The sum of tree_parts() along the tree, each node's value taken when the
# sum reaches it.
add_tree_parts <- function(parts, join = add_partials) {
  unit_tree_sum(parts$n, function(range) add_tree_parts_node(parts, range), join)
}

# The value of node `range` of tree_parts(), NULL where it has none.
add_tree_parts_node <- function(parts, range) {
  node <- find_node(parts$nodes, range)
  if (is.null(node)) NULL else if (is.function(node$value)) node$value() else node$value
}

# The node of `nodes` (each list(range, value)) whose range is `range`, or
# NULL.
find_node <- function(nodes, range) {
  for (node in nodes) if (identical(as.integer(node$range), as.integer(range))) return(node)
  NULL
}

# The runs of consecutive units of each slot (`units`, the units of each
# slot in order) that are not among `skip`, as list(slot, ids); with
# `pieces`, each cut into that many runs at most.
slot_runs <- function(units, skip = integer(), pieces = 1L) {
  runs <- list()
  for (s in seq_along(units)) {
    ids <- setdiff(units[[s]], skip)
    if (length(ids) == 0) next
    for (run in split(ids, cumsum(c(1L, diff(ids) != 1L)))) {
      for (part in parallel::splitIndices(length(run), min(pieces, length(run)))) {
        runs[[length(runs) + 1L]] <- list(slot = s, ids = run[part])
      }
    }
  }
  runs
}

# The nodes of the answers of a pass's runs (`answers`, one list of nodes
# per run, as run_on_slots() gives them), a partial that its worker kept
# (keep_large()) as a function that fetches it: from the worker that gave
# the answer, under `key`, or where that worker was lost since, by
# rerun(run), which runs run `run` again and gives its nodes, none kept.
kept_nodes <- function(answers, workers, key, rerun) {
  ran_on <- attr(answers, "ran_on")
  nodes <- list()
  for (r in seq_along(answers)) {
    for (node in answers[[r]]) {
      if (inherits(node$value, "quovela_kept_partial")) {
        node$value <- fetch_kept(workers, key, node$value$id, ran_on[r, ], node$range,
                                 function() rerun(r))
      }
      nodes[[length(nodes) + 1L]] <- node
    }
  }
  nodes
}

# A partial kept on a worker under `id`, as a function that fetches it:
# from worker ran_on[1] while it is the same process (incarnation
# ran_on[2]) and in use, otherwise the node `range` of rerun()'s nodes.
fetch_kept <- function(workers, key, id, ran_on, range, rerun) {
  force_all(workers, key, id, ran_on, range, rerun)
  function() {
    state <- workers$state
    w <- ran_on[[1]]
    if (w %in% state$in_step && state$incarnation[w] == ran_on[[2]]) {
      got <- dispatch(workers, list(worker_call(worker_take_kept, key, id)), which = w)
      stop_on_failure(workers, got, w)
      if (got$done[1]) return(got$values[[1]])
      lose_workers(workers, got$lost, got$why)
    }
    again <- rerun()
    again[[which(vapply(again, function(node) identical(node$range, range), logical(1)))]]$value
  }
}

# On a worker: the nodes of the tree over `n` units that its consecutive
# units `ids` fill, each as list(range, value), the value its units'
# partials (leaf(k) for unit k) joined along the tree; a value larger than
# `keep` bytes is kept here under `key` (keep_large()) and a mark of it
# sent in its place.
worker_tree_nodes <- function(ids, n, leaf, join, keep, key) {
  if (length(ids) == 0) return(list())
  lapply(unit_tree_nodes(ids, n), function(range) {
    value <- unit_tree_sum(n, function(r) if (r[1] == r[2]) leaf(r[1]), join, range)
    list(range = range, value = keep_large(value, keep, sprintf("%s_kept%d", key, range[1])))
  })
}

# A pass of a backend with a journal (a checkpoint of the passes of a
# phase, journal_pass()) takes the partials that the journal holds and
# adds those of the other units to it as they come.
#' @export
run_pass.quovela_remote_backend <- function(backend, visit, reduce = add_partials, init = NULL) {
  journal <- backend$journal
  acc <- timed_pass(backend, if (is.null(journal)) {
    add_tree_parts(pass_parts(backend, visit, reduce, init, add_partials))
  } else {
    pass <- journal_pass(journal, backend_units(backend))
    parts <- pass_parts(backend, visit, reduce, init, add_partials, skip = pass$skip,
                        record = journal_recorder(journal, pass, length(backend_units(backend))))
    parts$nodes <- c(pass$known, parts$nodes)
    add_tree_parts(parts)
  })
  if (!is.null(backend$progress)) backend$progress(1)
  acc
}

# The notes of the workers that a backend lost (lose_workers()), and the
# workers of a user's cluster among them (by their place in the cluster),
# which the fit's later analyses leave out.
backend_losses <- function(backend) UseMethod("backend_losses")
backend_lost_nodes <- function(backend) UseMethod("backend_lost_nodes")

#' @export
backend_losses.default <- function(backend) character()

#' @export
backend_lost_nodes.default <- function(backend) integer()

# A function that adds nodes of a pass (`pass`, journal_pass()) over `n`
# units to what the journal holds of it, siblings joined (compact_nodes()).
journal_recorder <- function(journal, pass, n) {
  function(nodes) {
    held <- journal_nodes(journal, pass$index)
    journal_record(journal, pass$index, compact_nodes(c(held, nodes), n, add_partials))
  }
}

# The nodes (list(range, value)) of the tree over `n` units with every pair
# of siblings that both are known joined into their parent, as
# unit_tree_sum() joins them (a node whose right half lies past `n` is its
# left half), as far up as they go.
compact_nodes <- function(nodes, n, join) {
  # For the node lo..hi: whether all its units are known (`whole`, with its
  # `value`), and the fewest nodes that hold what is known of it.
  walk <- function(lo, hi) {
    if (lo > n) return(list(whole = TRUE, value = NULL, nodes = list()))
    node <- find_node(nodes, c(lo, hi))
    if (!is.null(node)) return(list(whole = TRUE, value = node$value, nodes = list(node)))
    if (lo == hi) return(list(whole = FALSE, nodes = list()))
    mid <- (lo + hi - 1L) %/% 2L
    left <- walk(lo, mid)
    right <- walk(mid + 1L, hi)
    if (left$whole && right$whole) {
      value <- if (is.null(right$value)) left$value else join(left$value, right$value)
      return(list(whole = TRUE, value = value, nodes = list(list(range = c(lo, hi), value = value))))
    }
    list(whole = FALSE, nodes = c(left$nodes, right$nodes))
  }
  walk(1L, unit_tree_span(n))$nodes
}

# What a backend's units of work are (the rows of each chunk, or the
# shards' names), for a journal to tell whether its partials are of the
# same units.
backend_units <- function(backend) UseMethod("backend_units")

#' @export
backend_units.default <- function(backend) backend$units

#' @export
collect_pass.quovela_remote_backend <- function(backend, visit) {
  parts <- pass_parts(backend, visit, collect_block, list(), c)
  unlist(lapply(parts$nodes, function(node) {
    if (is.function(node$value)) node$value() else node$value
  }), recursive = FALSE)
}

# The fixed tree over units 1..n of a pass (chunks of the working rows, or
# shards) in which their partials are added: the leaves are the units, a
# node the range lo..hi of a power-of-two span aligned on it, its children
# the two halves (a range past n is cut at n, one past it is empty). Every
# node's sum has the same operands in the same order wherever it is
# computed, so that a pass gives the same bits however its units are
# shared out among workers: a worker adds the nodes its units fill, and
# the rest are added where the pass was called.

# The nodes that the consecutive units `ids` fill, each the largest
# within them, in unit order (as c(lo, hi)).
unit_tree_nodes <- function(ids, n) {
  a <- min(ids)
  b <- max(ids)
  out <- list()
  walk <- function(lo, hi) {
    top <- min(hi, n)
    if (lo > n || top < a || lo > b) return(invisible())
    if (lo >= a && top <= b) {
      out[[length(out) + 1L]] <<- c(lo, hi)
      return(invisible())
    }
    mid <- (lo + hi - 1L) %/% 2L
    walk(lo, mid)
    walk(mid + 1L, hi)
  }
  walk(1L, unit_tree_span(n))
  out
}

# The sum of the node `range` of the tree over n units, joined by join():
# known(range) gives a node's sum where it is known (every leaf must be,
# unless a node above it is), NULL otherwise.
unit_tree_sum <- function(n, known, join, range = c(1L, unit_tree_span(n))) {
  lo <- range[1]
  hi <- range[2]
  if (lo > n) return(NULL)
  value <- known(range)
  if (!is.null(value)) return(value)
  if (lo == hi) stop("the partial of unit ", lo, " is missing")
  mid <- (lo + hi - 1L) %/% 2L
  left <- unit_tree_sum(n, known, join, c(lo, mid))
  right <- unit_tree_sum(n, known, join, c(mid + 1L, hi))
  if (is.null(right)) left else join(left, right)
}

# The span of the units' tree: the smallest power of two that holds n.
unit_tree_span <- function(n) as.integer(2^ceiling(log2(max(1, n))))

# Per-person results: visit(block) gives a list of vectors, a value per
# working row of the block; the result is a data frame with a row per row
# of the caller's data (person_table(), the ids from the store `dat`), rows
# without a working row (persons who answered nothing) taking fill(dat), a
# list of vectors over those rows in their order (NA without it). Only
# sharded data write the results beside their shards (`output`), and only
# their workers, which hold their persons, take a visitor of the store
# (per_store()).
#' @export
person_pass.quovela_backend <- function(backend, visit, dat, fill = NULL, output = NULL) {
  refuse_output(output)
  person_table(person_values(collect_pass(backend, visit), dat, fill), store_persons(dat))
}

# The values of every row of the caller's data from the partials `parts`
# of the blocks of the store `dat` (lists of vectors over their working
# rows, in block order): each row takes its working row's, a row without
# one fill(dat)'s (or NA).
person_values <- function(parts, dat, fill = NULL) {
  cols <- names(parts[[1]])
  index <- dat$index
  known <- !is.na(index)
  given <- if (!is.null(fill) && !all(known)) fill(dat)
  lapply(stats::setNames(cols, cols), function(k) {
    v <- unlist(lapply(parts, `[[`, k))
    x <- rep(NA_real_, length(index))
    x[known] <- v[index[known]]
    if (!is.null(given)) x[!known] <- given[[k]]
    x
  })
}

# Marks `make`, a function of a store that returns a visitor of its blocks,
# as a visitor of the store: for passes over persons on the workers of
# sharded data, where each store is at hand with its persons' ids.
per_store <- function(make) {
  attr(make, "per_store") <- TRUE
  make
}

# The visitor of the blocks of the store `dat` that `visit` is or makes.
store_visitor <- function(visit, dat) if (isTRUE(attr(visit, "per_store"))) visit(dat) else visit

# Marks a visitor of persons whose results take the persons' sampling
# weights beside them (a column `weight`, for sharded data with weights).
with_weights <- function(visit) {
  attr(visit, "weights") <- TRUE
  visit
}

# Forces the arguments of a function that makes a visitor for the workers:
# an argument left a promise keeps the frame it came from, and whatever that
# frame holds (the data, say) would be sent along with the visitor.
force_all <- function(...) invisible(list(...))

# The backend of a pass over `dat` that runs here.
serial_backend <- function(dat) {
  structure(list(dat = dat, data_info = store_info(dat), on_workers = FALSE, units = chunk_rows(dat)),
            class = c("quovela_serial_backend", "quovela_backend"))
}

# The rows of each chunk of `dat`: the units of its passes.
chunk_rows <- function(dat) {
  vapply(dat$chunks, function(ids) sum(lengths(dat$blocks[ids])), numeric(1))
}

# A pass here, chunk by chunk, so that no more than one chunk's result is
# held at once. A backend with a function `progress` tells it the share of
# the pass done, chunk by chunk; one with a journal takes the partials it
# holds and gives it every chunk's.
#' @export
run_pass.quovela_serial_backend <- function(backend, visit, reduce = add_partials, init = NULL) {
  dat <- backend$dat
  n <- length(dat$chunks)
  pass <- if (!is.null(backend$journal)) journal_pass(backend$journal, backend$units)
  known <- if (!is.null(pass)) tree_parts(pass$known, n)
  record <- if (!is.null(pass)) journal_recorder(backend$journal, pass, n)
  # The chunks' partials added along the tree over them, as on workers.
  unit_tree_sum(n, function(range) {
    if (!is.null(known)) {
      value <- add_tree_parts_node(known, range)
      if (!is.null(value)) return(value)
    }
    if (range[1] != range[2]) return(NULL)
    k <- range[1]
    part <- fold_blocks(dat, dat$blocks[dat$chunks[[k]]], visit, reduce, init)
    if (!is.null(pass)) record(list(list(range = c(k, k), value = part)))
    if (!is.null(backend$progress)) backend$progress(k / n)
    part
  }, add_partials)
}

#' @export
collect_pass.quovela_serial_backend <- function(backend, visit) {
  dat <- backend$dat
  fold_blocks(dat, dat$blocks, visit, collect_block, list())
}

#' @export
stop_backend.quovela_serial_backend <- function(backend) invisible()

# The value of `expr`, a pass on the workers of `backend`, with its time
# added to the backend's clock.
timed_pass <- function(backend, expr) {
  started <- proc.time()[["elapsed"]]
  on.exit(if (!is.null(backend$clock)) {
    backend$clock$spent <- backend$clock$spent + proc.time()[["elapsed"]] - started
  })
  expr
}

# `output` is for sharded data only.
refuse_output <- function(output) {
  if (!is.null(output)) {
    stop_arg("`output` writes per-person results beside the shards of sharded data; these data are in this process.")
  }
}

# A block's partial appended to those before it.
collect_block <- function(acc, part) c(acc, list(part))

# The blocks (row sets of `dat`) folded in order: reduce(acc, visit(block)),
# from `init` (or what init() makes, for a function), or from the first
# partial when `init` is NULL.
fold_blocks <- function(dat, blocks, visit, reduce, init, collect = FALSE) {
  acc <- if (is.function(init)) init() else init
  answers <- isTRUE(attr(visit, "answers"))
  for (rows in blocks) {
    part <- visit(response_block(dat, rows, answers))
    acc <- if (is.null(acc)) part else reduce(acc, part)
    # A forked worker's collector waits for garbage the size of all that it
    # inherited before it runs, and every worker would hold that much at
    # once: the blocks' garbage is young, and a quick collection of the
    # young every few blocks frees it for the next to reuse (after every
    # block it took a quarter of a pass's time).
    if (collect) collect_young_garbage()
  }
  acc
}

# A collection of the young garbage every `every` blocks that a worker
# folds.
collect_young_garbage <- function(every = 8L) {
  n <- (worker_store$.blocks_folded %||% 0L) + 1L
  worker_store$.blocks_folded <- n %% every
  if (n == every) gc(full = FALSE)
  invisible()
}

# Element-wise sum of two partial results (lists, possibly nested, of
# arrays of equal shape). A part that every partial leaves out (NULL) stays
# out.
add_partials <- function(acc, part) {
  for (k in seq_along(acc)) {
    if (is.null(acc[[k]])) next
    acc[[k]] <- if (is.list(acc[[k]])) add_partials(acc[[k]], part[[k]]) else acc[[k]] + part[[k]]
  }
  acc
}
