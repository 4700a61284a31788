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
# after the other.
pass_parts <- function(backend, visit, reduce, init, join) UseMethod("pass_parts")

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
  keys <- vapply(parts$nodes, function(node) paste(node$range, collapse = "-"), "")
  unit_tree_sum(parts$n, function(range) {
    i <- match(paste(range, collapse = "-"), keys)
    if (is.na(i)) return(NULL)
    value <- parts$nodes[[i]]$value
    if (is.function(value)) value() else value
  }, join)
}

# `nodes` (as tree_parts() takes them) with each partial that its worker
# kept (keep_large()) as a function that fetches it: node i's from worker
# holder[i] of the set `workers`, under `key`.
fetch_kept_nodes <- function(nodes, workers, key, holder) {
  for (i in seq_along(nodes)) {
    part <- nodes[[i]]$value
    if (inherits(part, "quovela_kept_partial")) {
      nodes[[i]]$value <- fetch_kept(workers, key, part$id, holder[i])
    }
  }
  nodes
}

# A partial kept on worker `which` of the set `workers` under `id`, as a
# function that fetches it.
fetch_kept <- function(workers, key, id, which) {
  force_all(workers, key, id, which)
  function() run_on_workers(workers, list(worker_call(worker_take_kept, key, id)), which = which)[[1]]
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

#' @export
run_pass.quovela_remote_backend <- function(backend, visit, reduce = add_partials, init = NULL) {
  acc <- timed_pass(backend, add_tree_parts(pass_parts(backend, visit, reduce, init, add_partials)))
  if (!is.null(backend$progress)) backend$progress(1)
  acc
}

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
  structure(list(dat = dat, data_info = store_info(dat), on_workers = FALSE),
            class = c("quovela_serial_backend", "quovela_backend"))
}

# A pass here, chunk by chunk, so that no more than one chunk's result is
# held at once. A backend with a function `progress` tells it the share of
# the pass done, chunk by chunk.
#' @export
run_pass.quovela_serial_backend <- function(backend, visit, reduce = add_partials, init = NULL) {
  dat <- backend$dat
  n <- length(dat$chunks)
  # The chunks' partials added along the tree over them, as on workers.
  unit_tree_sum(n, function(range) {
    if (range[1] != range[2]) return(NULL)
    k <- range[1]
    part <- fold_blocks(dat, dat$blocks[dat$chunks[[k]]], visit, reduce, init)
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
