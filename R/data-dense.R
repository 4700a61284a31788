# The dense store: responses kept as an integer matrix (persons or
# patterns in rows, NA for missing) with a frequency per row, and the
# methods of a response matrix as the caller's data (the long form's are in
# data-long.R). A matrix of booklets is handed to the sparse store instead.

# The response data of a fit, or of rows to score.
#
# `resp` is an integer response matrix over the items (response_matrix()),
# `freq` the frequency of each of its rows, `answered` which rows answered
# anything, and `gs` the group structure (group_structure()): the responses
# are kept over its virtual items, each group's rows collapsed and cut into
# blocks of their own, so that every block holds one group, and the groups
# put one after the other. Rows that answered nothing are left out (index
# NA); rows of frequency 0 are kept apart, uncollapsed, so that they can be
# scored. With `collapse = FALSE` every row is a working row of its own.
#' @export
new_responses.default <- function(resp, freq = rep(1, nrow(resp)),
                                  answered = rep(TRUE, nrow(resp)),
                                  gs = group_structure(NULL, nrow(resp), item_names(resp), NULL),
                                  n_nodes, block_rows = NULL, collapse = TRUE) {
  # A matrix of booklets (many answers missing) is kept as its long form,
  # whose passes cost in proportion to the answers rather than to the
  # cells; rows that answered nothing, or of frequency 0, keep the matrix.
  if (sparse_pays(resp, freq, answered)) {
    return(new_sparse_responses(matrix_long(resp, gs$items), freq, gs, n_nodes, block_rows))
  }
  resp <- virtual_responses(resp, gs)
  parts <- lapply(seq_len(n_groups(gs)), function(g) {
    group_working_rows(resp, freq, answered, which(gs$index == g), collapse)
  })
  index <- rep(NA_integer_, nrow(resp))
  offset <- 0L
  for (p in parts) {
    index[p$rows] <- p$index + offset
    offset <- offset + nrow(p$work)
  }
  sizes <- vapply(parts, function(p) nrow(p$work), integer(1))
  # One part is used as it is: binding it would copy the data.
  work <- if (length(parts) == 1) parts[[1]]$work else do.call(rbind, lapply(parts, `[[`, "work"))
  if (is.null(block_rows)) block_rows <- default_block_rows(nrow(work), ncol(work), n_nodes)
  ends <- cumsum(sizes)
  blocks <- unlist(lapply(seq_along(parts), function(g) {
    lapply(row_blocks(sizes[g], block_rows), function(b) b + (ends[g] - sizes[g]))
  }), recursive = FALSE)
  responses_object(work, unlist(lapply(parts, `[[`, "freq")), index, blocks,
                   group = rep(seq_along(parts), sizes), n_groups = length(parts),
                   group_items = group_items(gs))
}

# The working rows of the data's rows `rows` (one group): identical
# patterns collapsed where that pays, rows of frequency 0 after them; with
# their frequencies and, for each of `rows`, its working row among them (NA
# for a row that answered nothing).
group_working_rows <- function(resp, freq, answered, rows, collapse) {
  # All rows are used in place, without a copy.
  whole <- length(rows) == nrow(resp)
  keep <- rows[answered[rows] & freq[rows] > 0]
  work <- if (whole && length(keep) == nrow(resp)) resp else resp[keep, , drop = FALSE]
  wfreq <- freq[keep]
  index <- rep(NA_integer_, length(rows))
  kept <- match(keep, rows)
  index[kept] <- seq_along(keep)
  pat <- if (collapse) collapse_patterns(work)
  if (!is.null(pat)) {
    index[kept] <- pat$index
    wfreq <- as.vector(rowsum(wfreq, pat$index, reorder = TRUE))
    work <- work[pat$first, , drop = FALSE]
  }
  # Rows answered but given weight 0 are scored like any other row.
  zero <- rows[answered[rows] & freq[rows] == 0]
  if (length(zero) > 0) {
    index[match(zero, rows)] <- nrow(work) + seq_along(zero)
    work <- rbind(work, resp[zero, , drop = FALSE])
    wfreq <- c(wfreq, rep(0, length(zero)))
  }
  list(rows = rows, work = work, freq = wfreq, index = index)
}

# The response data object from its working rows, their frequencies, the
# map from the data's rows, the blocks, and the groups: each row's group,
# their number and the items each can answer.
responses_object <- function(resp, freq, index, blocks, group, n_groups, group_items) {
  structure(
    list(resp = resp, freq = freq, index = index, has_missing = anyNA(resp), blocks = blocks,
         chunks = chunk_blocks(length(blocks)), freq_scale = 1, group = group,
         n_groups = n_groups, group_items = group_items,
         complete = complete_rows(resp, blocks, group, group_items),
         mstep_scale = mstep_scale(item_weights(resp, freq, blocks))),
    class = c("quovela_dense_responses", "quovela_responses")
  )
}

# The responses over the virtual items: a freed item's answers go to the
# column of the person's group, NA in the others. Without freed items they
# are the responses themselves, not a copy.
virtual_responses <- function(resp, gs) {
  if (!any(gs$free)) return(resp)
  v <- gs$virtual
  out <- matrix(NA_integer_, nrow(resp), nrow(v), dimnames = list(NULL, v$label))
  for (k in seq_len(nrow(v))) {
    x <- resp[, v$item[k]]
    if (v$group[k] > 0) x[gs$index != v$group[k]] <- NA_integer_
    out[, k] <- x
  }
  out
}

# A fingerprint of weighted response data, the same for the same rows and
# weights in any order (a table of patterns and the persons it counts
# alike): for a few fixed pseudo-random directions r, the weighted sums of
# cos(x r), with a missing answer coded 2. With groups (`gs`), a second
# fingerprint also codes each row's group.
data_signature <- function(resp, weight, gs) UseMethod("data_signature")

# The pseudo-random directions of the fingerprint over `n_items` items
# (with one more for the group), from a stream of their own, always the
# same.
signature_directions <- function(n_items) {
  matrix(fixed_stream(4 * (n_items + 1), 12.9898) * 2 * pi, n_items + 1, 4)
}

#' @export
data_signature.default <- function(resp, weight, gs) {
  dirs <- signature_directions(length(gs$items))
  data <- grouped <- numeric(4)
  grouped_data <- n_groups(gs) > 1
  # Blocks small enough to add nothing to the memory that a fit needs anyway.
  for (rows in row_blocks(nrow(resp), 2^13)) {
    x <- resp[rows, , drop = FALSE]
    x[is.na(x)] <- 2L
    proj <- x %*% dirs[-1, , drop = FALSE]
    data <- data + colSums(cos(proj) * weight[rows])
    if (grouped_data) {
      proj <- proj + outer(gs$index[rows], dirs[1, ])
      grouped <- grouped + colSums(cos(proj) * weight[rows])
    }
  }
  list(data = data, groups = if (grouped_data) grouped)
}

# Unique response patterns (NA counting as a value of its own) when there
# are markedly fewer of them than rows; NULL otherwise. Patterns are keyed
# by their base-3 code, exact in double precision for up to 33 items.
collapse_patterns <- function(resp, pays = 0.8) {
  n_items <- ncol(resp)
  if (n_items > 33 || nrow(resp) < 2) return(NULL)
  powers <- 3^(seq_len(n_items) - 1)
  key <- numeric(nrow(resp))
  for (rows in row_blocks(nrow(resp), 2^20 %/% n_items + 1)) {
    code <- resp[rows, , drop = FALSE]
    code[is.na(code)] <- 2L
    key[rows] <- as.vector(code %*% powers)
  }
  first <- which(!duplicated(key))
  if (length(first) > pays * nrow(resp)) return(NULL)
  index <- match(key, key[first])
  list(first = first, index = index)
}

# Summed frequency of the answers to each item.
item_weights <- function(resp, freq, blocks) {
  w <- numeric(ncol(resp))
  for (rows in blocks) w <- w + colSums((!is.na(resp[rows, , drop = FALSE])) * freq[rows])
  w
}

# One block of working rows, as the passes over persons see it: its rows
# (in the data it was taken from; `offset` plus them in the whole data),
# their frequencies, the 0/1 indicators `x1` of correct answers and `obs` of
# observed ones (NULL when nothing is missing anywhere), its group, the
# number of groups, the items its group can answer (`group_items`) and
# how much its rows answered: "all" (nothing is missing anywhere in the
# data), "group" (every row answered every item of its group, which lets
# the passes treat the block as complete) or "some".
#' @export
response_block.quovela_responses <- function(dat, rows, answers = FALSE) {
  xb <- dat$resp[rows, , drop = FALSE]
  # Every block holds the rows of one group.
  g <- dat$group[rows[1]]
  items_g <- dat$group_items[[g]]
  answered <- if (!dat$has_missing) "all" else if (block_complete(dat, rows, xb, items_g)) "group" else "some"
  obs <- NULL
  if (answered == "group") {
    # The answers missing are those of the items outside the group.
    obs <- matrix(0, nrow(xb), ncol(xb))
    obs[, items_g] <- 1
    if (length(items_g) < ncol(xb)) xb[, -items_g] <- 0L
  } else if (answered == "some") {
    obs <- !is.na(xb)
    storage.mode(obs) <- "double"
    xb[is.na(xb)] <- 0L
  }
  storage.mode(xb) <- "double"
  list(rows = rows, freq = dat$freq[rows], freq2 = dat$freq2[rows], x1 = xb, obs = obs, group = g,
       n_groups = dat$n_groups, n_items = length(items_g), group_items = items_g,
       answered = answered, design = if (!is.null(dat$design)) dat$design[rows, , drop = FALSE],
       offset = dat$row_offset %||% 0L)
}

# Whether every row of a block answered every item of its group: from the
# data's record of complete rows, or from the block's responses `xb` for
# data that keep none (made by an older version).
block_complete <- function(dat, rows, xb, items_g) {
  if (is.null(dat$complete)) return(all(rowSums(!is.na(xb)) == length(items_g)))
  all(dat$complete[rows])
}

# For every working row, whether it answered every item of its group (NULL
# when nothing is missing anywhere), block by block.
complete_rows <- function(resp, blocks, group, group_items) {
  if (!anyNA(resp)) return(NULL)
  complete <- logical(nrow(resp))
  for (rows in blocks) {
    n_answered <- rowSums(!is.na(resp[rows, , drop = FALSE]))
    complete[rows] <- n_answered == lengths(group_items)[group[rows]]
  }
  complete
}

# The number of working rows and of columns (virtual items) of the data.
#' @export
response_size.quovela_responses <- function(dat) c(rows = nrow(dat$resp), items = ncol(dat$resp))

# A dense store's passes read every cell, missing or not.
#' @export
pass_size.quovela_responses <- function(dat) as.double(nrow(dat$resp)) * ncol(dat$resp)

# The data of working rows `rows` as a store of their own, with the row
# blocks `blocks` relative to them: what a worker holds.
#' @export
responses_rows.quovela_responses <- function(dat, rows, blocks) {
  out <- row_parts(dat, rows, blocks)
  out$resp <- dat$resp[rows, , drop = FALSE]
  out
}

# The working rows of the data as responses over the items of the group
# structure `gs` (not its virtual items), with their frequencies on the
# caller's scale and their groups: the table that a model with other freed
# items is built from.
#' @export
item_level_responses.quovela_responses <- function(dat, gs) {
  v <- gs$virtual
  resp <- matrix(NA_integer_, nrow(dat$resp), length(gs$items), dimnames = list(NULL, gs$items))
  for (k in seq_len(nrow(v))) {
    rows <- if (v$group[k] == 0) seq_len(nrow(resp)) else which(dat$group == v$group[k])
    resp[rows, v$item[k]] <- dat$resp[rows, k]
  }
  list(resp = resp, freq = on_caller_scale(dat$freq, dat),
       group = factor(gs$levels[dat$group], levels = gs$levels),
       freq2 = squared_weights_on_caller_scale(dat))
}

# TRUE for the rows of an item-level response matrix that answered
# anything.
answered_rows <- function(resp) UseMethod("answered_rows")

#' @export
answered_rows.default <- function(resp) {
  if (anyNA(resp)) answers_per_row(resp) > 0 else rep(TRUE, nrow(resp))
}

# Whether a response matrix is better kept in long form: a design of
# booklets, at least `quovela.sparse_share` (by default 0.3) of its cells
# missing and at least 80% of its rows in sets of items that
# `common_set_rows` persons or more share (the long store's blocks are
# dense over a common set; rare sets are blocked over their union, which
# costs what the matrix does), with every row a person with answers and a
# frequency. Measured on 20,000
# x 60 in three booklets of 30: a third of the matrix's time; with answers
# missing at random, no gain.
sparse_pays <- function(resp, freq, answered) {
  share <- getOption("quovela.sparse_share", 0.3)
  if (!is.matrix(resp) || nrow(resp) == 0 || !all(answered) || !all(freq > 0) || !anyNA(resp)) {
    return(FALSE)
  }
  # The sets of answered items by a key of each row's set (equal sets,
  # equal keys; unequal sets with equal keys only make this a guess), and
  # the answers, in slices of rows: no temporary as large as the matrix.
  h <- column_hashes(ncol(resp))[, 1]
  key <- numeric(nrow(resp))
  n_answers <- 0
  for (rows in row_blocks(nrow(resp), 2^16)) {
    seen <- !is.na(resp[rows, , drop = FALSE])
    key[rows] <- seen %*% h
    n_answers <- n_answers + sum(seen)
  }
  if (1 - n_answers / length(resp) < share) return(FALSE)
  size <- tabulate(match(key, unique(key)))
  sum(size[size >= common_set_rows]) >= 0.8 * nrow(resp)
}

# The answers of a response matrix as the long store holds them: by row
# (person), then column (item), without the missing ones.
matrix_long <- function(resp, items) {
  n_items <- ncol(resp)
  # In slices of rows, so that the transposed copy is of a slice only.
  parts <- lapply(row_blocks(nrow(resp), 2^16), function(rows) {
    tx <- t(resp[rows, , drop = FALSE])
    at <- which(!is.na(tx))
    list(item = as.integer((at - 1) %% n_items) + 1L, x = as.integer(tx[at]),
         per_row = tabulate(as.integer((at - 1) %/% n_items) + 1L, length(rows)))
  })
  structure(list(persons = seq_len(nrow(resp)), items = items, person_column = NULL,
                 start = c(0L, cumsum(unlist(lapply(parts, `[[`, "per_row")))),
                 item = unlist(lapply(parts, `[[`, "item")), x = unlist(lapply(parts, `[[`, "x"))),
            class = "quovela_long")
}
