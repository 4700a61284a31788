# Rows in blocks and streams: how the passes over persons cut their rows,
# and small helpers that every layer uses.

# Splits 1..n into consecutive blocks of at most `size`.
row_blocks <- function(n, size) {
  if (n == 0) return(list())
  starts <- seq(1L, n, by = size)
  lapply(starts, function(s) s:min(n, s + size - 1L))
}

# Consecutive blocks grouped into at most `max_chunks` chunks of nearly
# equal size: the units that the passes fold, and that a backend hands out.
# They depend on the number of blocks only.
chunk_blocks <- function(n_blocks, max_chunks = 64L) {
  if (n_blocks == 0) return(list())
  parallel::splitIndices(n_blocks, min(n_blocks, max_chunks))
}

# Rows per block: at most about 2^19 doubles (4 MB) for the widest
# person-by-node or person-by-item temporary, small enough to stay in cache
# between the matrix products that use it; and, for data of fewer than 64
# such blocks, a 64th of the rows, so that the chunks of a pass are enough,
# and even enough, to keep several workers busy, but at least 512 rows and
# 2^17 cells: every block costs a fixed part besides its arithmetic (in a
# fit of 10,000 x 30 at 21 nodes, 20 blocks of 512 rows took 0.48 s where
# one block took 0.34 s), and a pass over fewer cells than that is over
# before workers would pay.
default_block_rows <- function(n_rows, n_items, n_nodes) {
  width <- max(n_items, n_nodes, 1L)
  cache <- max(256L, as.integer(2^19 %/% width))
  least <- max(512L, as.integer(2^17 %/% width))
  as.integer(min(cache, max(least, ceiling(n_rows / 64))))
}

# `n` fixed pseudo-random numbers in [0, 1), the same on every run and
# machine, from the fractional parts of a scaled sine; `step` picks the
# stream.
fixed_stream <- function(n, step) ((sin(seq_len(n) * step) * 43758.5453) %% 1)

`%||%` <- function(x, y) if (is.null(x)) y else x

# Sums over the working rows of `dat` (numbers or lists of them) on the
# caller's scale of the frequencies.
on_caller_scale <- function(x, dat) {
  if (is.list(x)) return(lapply(x, on_caller_scale, dat = dat))
  x / dat$freq_scale
}

# Sums with their squared weights' parts (`parts`, those of score_sums()
# by default) put on the caller's scale of them: once more over the
# frequencies' scale, which the whole sums already went through once.
squared_on_caller_scale <- function(sums, info, parts = c("n2", "correct2")) {
  for (k in intersect(parts, names(sums))) sums[[k]] <- on_caller_scale(sums[[k]], info)
  sums
}

# The working rows' sums of their persons' squared sampling weights
# (`freq2`) on the caller's scale, the square of the frequencies'; NULL
# without weights.
squared_weights_on_caller_scale <- function(dat) {
  if (!is.null(dat$freq2)) on_caller_scale(on_caller_scale(dat$freq2, dat), dat)
}

# The largest entry of each row of a matrix.
row_max <- function(x) x[cbind(seq_len(nrow(x)), max.col(x, ties.method = "first"))]
