# Response data held sparse: the working rows of long data (long_responses()).
#
# Every person is a working row (with their frequency), and the rows are
# ordered by group and then by the set of items answered, so that persons
# of one booklet sit together. A run of at least `pattern_rows` persons
# with one set of items is cut into blocks of its own: the block is dense
# over those items only, and every pass treats it as complete there (one
# product for the log-joint, no matrix of observed answers). The persons of
# rarer sets (adaptive delivery) follow, in blocks over the union of the
# items their persons answered. No block is ever as wide as all items unless
# its persons answered all of them.

# The store of long data, every person who answered a working row (persons
# are never collapsed); those who answered nothing (whom a table of persons
# adds, table_persons()) have none, as rows of NA of a matrix.
#' @export
new_responses.quovela_long <- function(resp, freq, answered = answered_rows(resp), gs, n_nodes,
                                       block_rows = NULL, collapse = TRUE) {
  # Codes checked by category (category_long()) keep their K_j rows.
  if (!is.null(resp$K)) {
    dat <- category_responses(resp, resp$K, freq, gs, n_nodes, block_rows)
    dat$start_counts <- category_totals(resp, freq, resp$K)
    return(dat)
  }
  answered_sparse_responses(right_wrong_long(resp), freq, answered, gs, n_nodes, block_rows)
}

# The sparse store of the persons of `long` who answered (`answered`, a
# flag per person), with the data rows' working rows in `index`: NA for
# those who answered nothing.
answered_sparse_responses <- function(long, freq, answered, gs, n_nodes, block_rows) {
  if (all(answered)) return(new_sparse_responses(long, freq, gs, n_nodes, block_rows))
  rows <- which(answered)
  gs$index <- gs$index[rows]
  sub <- long_persons(long, rows)
  sub$K <- long$K
  dat <- new_sparse_responses(sub, freq[rows], gs, n_nodes, block_rows)
  index <- rep(NA_integer_, length(answered))
  index[rows] <- dat$index
  dat$index <- index
  dat
}

# The response data of long data `long` with frequencies `freq` (one per
# person) and the group structure `gs`; see new_responses() for dense data.
new_sparse_responses <- function(long, freq, gs, n_nodes, block_rows = NULL,
                                 pattern_rows = common_set_rows) {
  n <- n_persons(long)
  k <- responses_per_person(long)
  j <- virtual_columns(long, gs)
  n_cols <- nrow(gs$virtual)
  key <- pattern_keys(long$start, j, n_cols)
  o <- order(gs$index, k, key[, 1], key[, 2], method = "radix")
  # Runs of one group and one set of items, in that order.
  sk <- cbind(gs$index[o], k[o], key[o, , drop = FALSE])
  new_run <- c(TRUE, rowSums(sk[-1, , drop = FALSE] != sk[-n, , drop = FALSE]) > 0)
  run <- cumsum(new_run)
  run_size <- tabulate(run)
  rare <- run_size[run] < pattern_rows
  # Within each group, the rows of common sets first, then the rare ones;
  # the order is stable, so every run stays in one piece.
  second <- order(sk[, 1], rare, method = "radix")
  o <- o[second]
  rare <- rare[second]
  set <- run[second]
  rm(sk, key, second, run)
  at <- sequence(k[o], from = long$start[o] + 1L)
  work <- list(start = c(0L, cumsum(k[o])), item = j[at], x = long$x[at])
  rm(at, j)
  group <- gs$index[o]
  index <- integer(n)
  index[o] <- seq_len(n)
  blocks <- sparse_blocks(diff(work$start), group, rare, set, n_cols, n_nodes, block_rows)
  cats <- answer_categories(long$K, gs)
  work$code <- answer_codes(work, n_cols, cats)
  g_items <- group_items(gs)
  kw <- k[o]
  complete <- kw == lengths(g_items)[group]
  out <- structure(
    list(resp = NULL, sparse = work, n_cols = n_cols, freq = freq[o], index = index,
         has_missing = TRUE, blocks = blocks, one_set = one_set_rows(work, blocks),
         chunks = chunk_blocks(length(blocks)), freq_scale = 1, group = group,
         n_groups = n_groups(gs), group_items = g_items,
         complete = complete,
         mstep_scale = mstep_scale(sparse_item_weights(work, freq[o], n_cols))),
    class = c("quovela_sparse_responses", "quovela_responses")
  )
  if (!is.null(cats)) out$categories <- cats
  out
}

# The store of long data scored in categories (codes 0..K_j - 1 in `x`,
# each item's number of categories `K`), as new_responses() makes that of
# right and wrong answers: persons who answered nothing have no working
# row. Every block of it is a block of answers whose matrix has K_j rows
# for item j (answer_categories()).
category_responses <- function(long, K, freq, gs, n_nodes, block_rows = NULL) {
  long$K <- K
  answered_sparse_responses(long, freq, responses_per_person(long) > 0, gs, n_nodes, block_rows)
}

# Where the answers to each column sit among the rows of a block of
# answers when items are scored in categories (`K`, each item's number of
# categories; NULL for right and wrong answers, whose rows are 2j - 1 and
# 2j): `K` and `offset` of every column (virtual item), its category k at
# row offset + k + 1, and `rows`, all columns' categories together.
answer_categories <- function(K, gs) {
  if (is.null(K)) return(NULL)
  K_cols <- as.integer(K[gs$virtual$item %||% seq_along(K)])
  list(K = K_cols, offset = c(0L, cumsum(K_cols))[seq_along(K_cols)], rows = sum(K_cols))
}

#' @export
response_size.quovela_sparse_responses <- function(dat) {
  c(rows = length(dat$freq), items = dat$n_cols)
}

# A sparse store's passes read its answers only.
#' @export
pass_size.quovela_sparse_responses <- function(dat) length(dat$sparse$x)

# The column (virtual item) of every response of long data: a freed item's
# answers go to the column of the person's group.
virtual_columns <- function(long, gs) {
  if (!any(gs$free)) return(long$item)
  v <- gs$virtual
  map <- matrix(0L, length(gs$items), n_groups(gs))
  for (r in seq_len(nrow(v))) {
    if (v$group[r] == 0) map[v$item[r], ] <- r else map[v$item[r], v$group[r]] <- r
  }
  map[cbind(long$item, rep.int(gs$index, responses_per_person(long)))]
}

# Persons that a set of items needs to be blocked over its own items;
# rarer sets are blocked over the union of theirs.
common_set_rows <- 64L

# Two fixed pseudo-random whole numbers below 2^21 for each of `n_cols`
# columns (columns x 2), whose sums over a set of columns key the set.
column_hashes <- function(n_cols) matrix(floor(fixed_stream(2 * n_cols, 78.233) * 2^21), n_cols, 2)

# Two keys of the set of columns each person answered: sums of fixed
# pseudo-random whole numbers below 2^21, one per column, so that the sums
# are exact in double precision and equal sets have equal keys. Unequal
# sets with equal keys are possible but harmless: blocks are checked
# exactly before they are treated as one set. Computed in slices of
# persons, so that no temporary is as long as the responses.
pattern_keys <- function(start, j, n_cols) {
  h <- column_hashes(n_cols)
  n <- length(start) - 1L
  key <- matrix(0, n, 2)
  for (rows in row_blocks(n, 2^18)) {
    sl <- person_slice(start, rows)
    for (c in 1:2) key[rows, c] <- person_sums(h[j[sl$at], c], sl$ends)
  }
  key
}

# Row blocks of the sparse working rows: each set of items common to at
# least `pattern_rows` persons of a group (`set`, the run of every row) cut
# into blocks of at most about 2^19 cells of rows x items or rows x nodes;
# the rare rows of each group in blocks of their own, sized for the union
# of their items. `k` is every row's number of answers.
sparse_blocks <- function(k, group, rare, set, n_cols, n_nodes, block_rows) {
  n <- length(group)
  brk <- c(TRUE, group[-1] != group[-n] | rare[-1] != rare[-n] |
             (!rare[-1] & set[-1] != set[-n]))
  seg_start <- which(brk)
  seg_end <- c(seg_start[-1] - 1L, n)
  out <- lapply(seq_along(seg_start), function(s) {
    first <- seg_start[s]
    width <- if (rare[first]) min(n_cols, 4L * max(k[first:seg_end[s]])) else k[first]
    size <- block_rows %||% default_block_rows(n, width, n_nodes)
    lapply(row_blocks(seg_end[s] - first + 1L, size), function(b) b + (first - 1L))
  })
  unlist(out, recursive = FALSE)
}

# The row of every answer in the matrix of a block of answers
# (answer_block()), 2j - 2 for a wrong answer to column j and 2j - 1 for a
# right one (counted from 0, as the matrix keeps its rows), each row's
# answers followed by the row of the prior, 2 n_cols: the sparse structure
# of every block of answers, made once with the store, so that a pass takes
# a block's as one run of it rather than gathering its answers again. Row
# r's entries run from start[r] + r to start[r + 1] + r (counted from 1).
answer_codes <- function(sp, n_cols, cats = NULL) {
  n <- length(sp$start) - 1L
  code <- integer(length(sp$x) + n)
  prior_at <- sp$start[-1] + seq_len(n)
  if (!is.null(cats)) {
    # Items scored in categories: category k of column j at its offset + k.
    code[prior_at] <- cats$rows
    code[-prior_at] <- cats$offset[sp$item] + as.integer(sp$x)
    return(code)
  }
  code[prior_at] <- 2L * as.integer(n_cols)
  code[-prior_at] <- 2L * sp$item + as.integer(sp$x) - 2L
  code
}

# For every working row, whether the rows of its block (`blocks`) answered
# one set of items in one order: such a block is dense over those items.
# Decided once with the store, exactly (the keys that order the rows may
# collide), rather than at every pass.
one_set_rows <- function(sp, blocks) {
  out <- logical(length(sp$start) - 1L)
  for (rows in blocks) out[rows] <- block_one_set(sp, rows)
  out
}

# Whether the rows `rows` of the sparse working rows `sp` answered one set
# of items in one order.
block_one_set <- function(sp, rows) {
  sl <- person_slice(sp$start, rows)
  k <- diff(sl$ends)
  if (!all(k == k[1])) return(FALSE)
  # Rows of rare sets mostly differ in their first item already.
  first_items <- sp$item[sp$start[rows] + 1L]
  if (k[1] > 0 && !all(first_items == first_items[1])) return(FALSE)
  jm <- matrix(sp$item[sl$at], k[1])
  all(jm == jm[, 1])
}

# Summed frequency of the answers in each column.
sparse_item_weights <- function(sp, freq, n_cols, slice = 2^18) {
  # Equal frequencies (persons counted once): counts of answers.
  if (length(freq) > 0 && all(freq == freq[1])) return(freq[1] * tabulate(sp$item, n_cols))
  w <- numeric(n_cols)
  n <- length(freq)
  for (rows in row_blocks(n, slice)) {
    sl <- person_slice(sp$start, rows)
    f <- rep.int(freq[rows], diff(sl$ends))
    # rowsum() keeps the columns that occur in the slice only.
    s <- rowsum(f, sp$item[sl$at], reorder = TRUE)
    cols <- as.integer(rownames(s))
    w[cols] <- w[cols] + s[, 1]
  }
  w
}

# One block of sparse working rows as the passes see it (response_block()).
# A block whose rows answered one set of items is dense over those items
# (`cols`), complete there ("group" with every local item); any other block
# is dense over the union of its rows' items, with its observed answers,
# or, for a pass that takes them (`answers`), its answers themselves
# (answer_block()).
#' @export
response_block.quovela_sparse_responses <- function(dat, rows, answers = FALSE) {
  sp <- dat$sparse
  g <- dat$group[rows[1]]
  n <- length(rows)
  # A store made by an older version keeps neither the blocks' sets nor
  # the answers' codes.
  one_set <- if (!is.null(dat$one_set)) dat$one_set[rows[1]] else block_one_set(sp, rows)
  coded <- answers && !one_set && !is.null(sp$code)
  cats <- dat$categories
  if (!is.null(cats)) {
    # Answers in categories have no matrix of right answers: a pass that
    # reads one would count category codes as numbers right.
    if (!answers) {
      stop_arg("This analysis reads answers as right or wrong; it is not available for items ",
               "scored in more than two categories yet.", class = "quovela_error_family")
    }
    coded <- TRUE
  }
  if (!coded) {
    sl <- person_slice(sp$start, rows)
    j <- sp$item[sl$at]
    x <- sp$x[sl$at]
    k <- diff(sl$ends)
  }
  block <- list(rows = rows, freq = dat$freq[rows], freq2 = dat$freq2[rows], group = g, n_groups = dat$n_groups,
                width = dat$n_cols,
                design = if (!is.null(dat$design)) dat$design[rows, , drop = FALSE],
                offset = dat$row_offset %||% 0L)
  if (one_set && !coded) {
    block$cols <- j[seq_len(k[1])]
    block$x1 <- matrix(as.double(x), n, k[1], byrow = TRUE)
    block$obs <- NULL
    block$group_items <- seq_len(k[1])
    block$n_items <- k[1]
    block$answered <- "group"
    return(block)
  }
  if (coded) return(coded_answer_block(block, sp, rows, dat$group_items[[g]], cats))
  if (answers) return(answer_block(block, j, x, sl$ends, dat$group_items[[g]]))
  cols <- sort(unique(j))
  local <- match(j, cols)
  cell <- cbind(rep.int(seq_len(n), k), local)
  x1 <- obs <- matrix(0, n, length(cols))
  x1[cell] <- x
  obs[cell] <- 1
  block$cols <- cols
  block$x1 <- x1
  block$obs <- obs
  block$group_items <- which(cols %in% dat$group_items[[g]])
  block$n_items <- length(dat$group_items[[g]])
  block$answered <- "some"
  block
}

# A block of rows of rare item sets as its answers: `Z`, the sparse matrix
# of its answers, one column per row and two rows per item (row 2j - 1 for
# a wrong answer to item j, row 2j for a right one), and a last row of ones
# that stands for the prior, so that one product with the items' log
# probabilities (and the log prior weights) on the nodes gives the rows'
# log-joints, and one product of its transpose with the posterior gives the
# wrong and right answers' sums and the node sums at once. `j` and `x` are
# the rows' answers in order (items and 0 or 1), `ends` where each row's end
# in them (person_slice()). Its passes cost in proportion to its answers,
# where a block dense over the union of its rows' items costs its rows
# times that union, most of the items. answer_incidence() adds the matrices
# of answered and correct items that the other passes read.
answer_block <- function(block, j, x, ends, group_items) {
  n <- length(ends) - 1L
  p <- ends - 1L + 0:n
  prior_at <- p[-1]
  i <- integer(length(j) + n)
  i[prior_at] <- 2L * block$width
  # Items run in order within a row, so the rows of each column do too.
  i[-prior_at] <- 2L * j + x - 2L
  block$Z <- sparse_ones(i, p, 2L * block$width + 1L, n)
  block$j <- j
  block$x <- x
  block$ends <- ends
  block$group_items <- group_items
  block$n_items <- length(group_items)
  block$answered <- "answers"
  block
}

# answer_block() of the rows `rows` of the sparse working rows `sp`, from
# the answers' codes (answer_codes()): its matrix's rows are one run of
# them, its column starts those of the rows less one per row before.
coded_answer_block <- function(block, sp, rows, group_items, cats = NULL) {
  n <- length(rows)
  first <- sp$start[rows[1]]
  ends <- sp$start[c(rows[1], rows + 1L)] - first
  p <- ends + 0:n
  block$Z <- sparse_ones(sp$code[(first + rows[1]):(sp$start[rows[n] + 1L] + rows[n])], p,
                         if (is.null(cats)) 2L * block$width + 1L else cats$rows + 1L, n)
  # With items scored in categories, where each column's rows sit.
  block$categories <- cats
  block$group_items <- group_items
  block$n_items <- length(group_items)
  block$answered <- "answers"
  block
}

# A block of answers (answer_block()) with `O`, the columns x rows sparse
# matrix of its answers (1 where the row answered the column), and `X`,
# that of its correct answers alone (half as many entries, for the
# products that only they enter); `x` holds the answers in the order of
# O's entries.
answer_incidence <- function(block) {
  if (is.null(block$j)) block <- answers_from_codes(block)
  n <- length(block$ends) - 1L
  block$x <- as.double(block$x)
  right <- block$x == 1
  per_row <- diff(c(0L, cumsum(right))[block$ends])
  block$O <- sparse_columns(block$j, block$ends - 1L, block$width, n)
  block$X <- sparse_columns(block$j[right], c(0L, cumsum(per_row)), block$width, n)
  block
}

# A block of answers made from the answers' codes (coded_answer_block())
# with the items `j`, answers `x` and row ends `ends` of answer_block(),
# read back from its matrix: only the passes that need them pay for them.
answers_from_codes <- function(block) {
  z <- block$Z
  n <- ncol(z)
  code <- z@i[-z@p[-1]]
  cats <- block$categories
  if (is.null(cats)) {
    block$j <- code %/% 2L + 1L
    block$x <- code %% 2L
  } else {
    block$j <- findInterval(code, cats$offset)
    block$x <- code - cats$offset[block$j]
  }
  block$ends <- z@p - 0:n + 1L
  block
}

# The `n_rows` x `n_cols` sparse matrix (dgCMatrix) of ones at the rows `j`
# of each column, column k's between positions p[k] + 1 and p[k + 1].
sparse_columns <- function(j, p, n_rows, n_cols) sparse_ones(as.integer(j - 1L), p, n_rows, n_cols)

# The same from the rows counted from 0, `i`, as the matrix keeps them.
sparse_ones <- function(i, p, n_rows, n_cols) {
  # From a kept empty matrix: new() takes longer than the slots.
  m <- empty_sparse_matrix()
  m@Dim <- c(as.integer(n_rows), as.integer(n_cols))
  m@p <- as.integer(p)
  m@i <- as.integer(i)
  m@x <- rep(1, length(i))
  m
}

# An empty dgCMatrix, made once per process.
empty_sparse_matrix <- function() {
  if (is.null(sparse_template$m)) sparse_template$m <- methods::new("dgCMatrix")
  sparse_template$m
}
sparse_template <- new.env(parent = emptyenv())

# The sparse matrix `m` with the values `values` at its entries, in their
# order.
sparse_values <- function(m, values) {
  m@x <- as.double(values)
  m
}

# Marks `visit` as a visitor that takes blocks of rare item sets as their
# answers (answer_block()).
takes_answers <- function(visit) {
  attr(visit, "answers") <- TRUE
  visit
}

# A block over all columns: what the passes that work item by item over the
# whole test read. Blocks of dense data are already so.
full_block <- function(block) {
  if (is.null(block$cols)) return(block)
  n <- length(block$rows)
  x1 <- obs <- matrix(0, n, block$width)
  x1[, block$cols] <- block$x1
  obs[, block$cols] <- if (is.null(block$obs)) 1 else block$obs
  block$x1 <- x1
  block$obs <- obs
  block$group_items <- block$cols[block$group_items]
  block$answered <- "some"
  block$cols <- NULL
  block
}

# A block over some columns as a block of its own, its columns taken for
# all there are: for the passes that compute a block's sums over its
# columns and put them in place after (all_columns()).
over_own_columns <- function(block) {
  block$cols <- NULL
  block
}

# The working rows over the items: long data (every working row a person),
# with their frequencies and groups.
#' @export
item_level_responses.quovela_sparse_responses <- function(dat, gs) {
  sp <- dat$sparse
  n <- length(dat$freq)
  k <- diff(sp$start)
  item <- gs$virtual$item[sp$item]
  o <- order(rep.int(seq_len(n), k), item, method = "radix")
  long <- structure(list(persons = seq_len(n), items = gs$items, person_column = "person",
                         start = sp$start, item = item[o], x = sp$x[o]),
                    class = "quovela_long")
  list(resp = long, freq = on_caller_scale(dat$freq, dat),
       group = factor(gs$levels[dat$group], levels = gs$levels),
       freq2 = squared_weights_on_caller_scale(dat))
}

# The rows `rows` of sparse working rows, with the row blocks `blocks`
# relative to them: what a worker holds.
#' @export
responses_rows.quovela_sparse_responses <- function(dat, rows, blocks) {
  sp <- dat$sparse
  sl <- person_slice(sp$start, rows)
  out <- row_parts(dat, rows, blocks)
  out$sparse <- list(start = sl$ends - 1L, item = sp$item[sl$at], x = sp$x[sl$at])
  if (!is.null(sp$code)) {
    first <- sp$start[rows[1]] + rows[1]
    out$sparse$code <- sp$code[first:(sp$start[rows[length(rows)] + 1L] + rows[length(rows)])]
  }
  out$one_set <- dat$one_set[rows]
  out$n_cols <- dat$n_cols
  out$categories <- dat$categories
  out
}

# Long data read as categories (long_responses(categories = TRUE)) as the
# 0/1 answers that a fit of right and wrong answers takes: refused where
# some code is not 0 or 1, as its items need fit_irt()'s GPCM or graded
# items.
right_wrong_long <- function(resp) {
  if (!isTRUE(resp$categories)) return(resp)
  if (any(resp$x != 0 & resp$x != 1)) {
    stop_arg("These long data hold category codes above 1; fit them with fit_irt() and ",
             "`itemtype = \"gpcm\"` or `\"graded\"`.", class = "quovela_error_family")
  }
  resp$x <- as.integer(resp$x)
  resp$categories <- NULL
  resp
}

# The summed frequencies of every item's categories (K_j entries for item
# j, in order): the starting values' proportions.
category_totals <- function(long, freq, K) {
  out <- numeric(sum(K))
  if (length(long$x) == 0) return(out)
  w <- rep.int(freq, diff(long$start))
  s <- rowsum(w, c(0L, cumsum(K))[long$item] + long$x + 1L, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}
