# The response data model.
#
# A fit works on a response store: the working rows of its data (identical
# patterns collapsed where that pays), their frequencies, their groups, the
# map from the caller's rows to the working rows, the persons' ids, and the
# row blocks. All work over persons is done block by block, so that
# temporaries stay bounded whatever the number of persons, and every pass
# reaches the data through these generics only:
#
#   response_block(dat, rows, answers) one block of working rows, as the
#                                      passes see it (with `answers`, a
#                                      block of rare item sets as its
#                                      answers, answer_block())
#   responses_rows(dat, rows, blocks)  the store of some working rows, with
#                                      blocks relative to them: what a
#                                      worker holds
#   item_level_responses(dat, gs)      the working rows over the items, for
#                                      a model derived with other groups
#                                      or freed items
#   response_size(dat)                 the number of working rows and of
#                                      columns
#   pass_size(dat)                     the cells a pass reads, which says
#                                      whether workers pay
#   store_persons(dat)                 the ids of the caller's rows
#   store_info(dat)                    what the passes need to know of it
#   group_weights(dat), total_weight(dat)  every group's summed
#                                      frequencies, and all of them
#   store_in_process(dat)              whether the rows are in this process
#   is_response_store(x)               whether `x` is a store at all
#
# The analyses ask the store, not its class, where its persons are:
# choose_backend() (where its passes run), with_store_session() (the
# workers that hold them, for a series of refits), derive_store_model()
# (a model derived over them) and draw_plausible() have a method for each
# kind of store.
#
# Three stores implement them: the dense store of this file (an integer
# matrix, NA for missing), the sparse store of long data (data-sparse.R),
# which a matrix of booklets becomes too, and which keeps answers scored
# in categories (category_responses(): every block a block of answers
# with K_j rows for item j), and the store of sharded data, whose persons
# stay on the workers (data-shards.R). The caller's
# data come as a matrix, a data frame or long data (long_responses()):
# new_responses() makes the store of each, and the generics of the input
# (response_matrix(), item_names(), person_ids(), n_data_rows(),
# answered_rows(), answer_counts(), data_signature(), view_responses())
# have a method for long data in data-long.R.

new_responses <- function(resp, ...) UseMethod("new_responses")
response_block <- function(dat, rows, answers = FALSE) UseMethod("response_block")
responses_rows <- function(dat, rows, blocks) UseMethod("responses_rows")
item_level_responses <- function(dat, gs) UseMethod("item_level_responses")
response_size <- function(dat) UseMethod("response_size")
pass_size <- function(dat) UseMethod("pass_size")
store_info <- function(dat) UseMethod("store_info")
group_weights <- function(dat) UseMethod("group_weights")
total_weight <- function(dat) UseMethod("total_weight")
store_in_process <- function(dat) UseMethod("store_in_process")
is_response_store <- function(x) UseMethod("is_response_store")

# Whether `x` is a response store, which each store says of itself (a fit
# saved by an old version, or edited by hand, may hold something else).
#' @export
is_response_store.default <- function(x) FALSE

#' @export
is_response_store.quovela_responses <- function(x) TRUE

# Whether the store's rows are in this process, so that a copy of them can
# go to a worker with a fit.
#' @export
store_in_process.default <- function(dat) TRUE

#' @export
total_weight.default <- function(dat) sum(dat$freq)

# The items each group answers, whether any answer is missing, the numbers
# of working rows and columns, the scale of the frequencies, whether the
# rows carry sampling weights, and the persons' booklets where the caller
# named them (booklet_structure()).
#' @export
store_info.default <- function(dat) {
  size <- response_size(dat)
  list(group_items = dat$group_items, has_missing = dat$has_missing,
       n_rows = size[["rows"]], n_items = size[["items"]], freq_scale = dat$freq_scale,
       weighted = !is.null(dat$freq2), booklets = dat$booklets)
}

# Every group's summed frequencies over the working rows (NA for a group
# without any), on the store's scale.
#' @export
group_weights.default <- function(dat) {
  as.vector(tapply(dat$freq, factor(dat$group, seq_len(dat$n_groups)), sum))
}

# The ids of the rows of the caller's data, from which every per-person
# result takes them: those the store was given (person_ids()), or the row
# numbers. Tables of persons are matched to long data by its person column
# (`dat$person_column`).
store_persons <- function(dat) dat$persons %||% seq_along(dat$index)

# The power of two by which a fit multiplies the frequencies, so that the
# mean weight of the rows that count lies in [2^-10, 2^10]: 1 for any
# ordinary data. Only the ratios of the frequencies enter the estimates,
# but the steps of a fit have thresholds (in the starting values, the
# ascent test, the M-step's singularity test) that are absolute, so
# frequencies of 1e-18 or 1e160 must not reach them as they are. Scaling
# by a power of two is exact, and the fit reports its log-likelihood, the
# covariance matrix and every count on the caller's scale (`freq_scale` of
# the response data).
weight_scale <- function(weight) {
  counted <- weight[weight > 0]
  top <- max(counted)
  log2_mean <- log2(top) + log2(sum(counted / top)) - log2(length(counted))
  if (abs(log2_mean) <= 10) return(0L)
  # Within the range of the doubles even for frequencies near the smallest.
  as.integer(min(max(-round(log2_mean), -1000), 1000))
}

# x times 2^k, in two steps so that a huge or tiny x reaches its product
# without passing out of the doubles on the way.
times_power_of_two <- function(x, k) {
  half <- k %/% 2L
  x * 2^half * 2^(k - half)
}

# The 0/1 matrix of a block's observed answers, all ones when nothing is
# missing anywhere or the block is complete over its columns.
block_observed <- function(block) if (is.null(block$obs)) 1 + 0 * block$x1 else block$obs

# The weights of a block's answers in its sums: 1 when nothing is missing
# anywhere (or in the block's columns), otherwise the 0/1 matrix of observed
# answers.
answer_weights <- function(block) if (is.null(block$obs)) 1 else block$obs

# What the store of working rows `rows` keeps of every store: their
# frequencies, groups, completeness and person variables, the groups'
# items, the blocks `blocks` and the rows' offset in the whole store, in
# a store of the class of `dat`.
row_parts <- function(dat, rows, blocks) {
  structure(list(freq = dat$freq[rows], freq2 = dat$freq2[rows], has_missing = dat$has_missing,
                 blocks = blocks, complete = dat$complete[rows], group = dat$group[rows],
                 n_groups = dat$n_groups, group_items = dat$group_items,
                 design = if (!is.null(dat$design)) dat$design[rows, , drop = FALSE],
                 row_offset = (dat$row_offset %||% 0L) + rows[1] - 1L),
            class = class(dat))
}
