# The response data model.
#
# Responses are kept as an integer matrix (persons or patterns in rows, NA
# for missing) with a frequency per row. new_responses() builds what every
# pass over persons works on: the working rows (identical patterns collapsed
# where that pays), their frequencies, the map from the caller's rows to the
# working rows, and the row blocks. All work over persons is done block by
# block, so that temporaries stay bounded whatever the number of persons.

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
new_responses <- function(resp, freq = rep(1, nrow(resp)), answered = rep(TRUE, nrow(resp)),
                          gs = group_structure(NULL, nrow(resp), item_names(resp), NULL),
                          n_nodes, block_rows = NULL, collapse = TRUE) {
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
# map from the data's rows and the blocks; `...` adds the groups' fields.
responses_object <- function(resp, freq, index, blocks, ...) {
  structure(
    list(resp = resp, freq = freq, index = index, has_missing = anyNA(resp), blocks = blocks,
         chunks = chunk_blocks(length(blocks)), freq_scale = 1, ...,
         mstep_scale = mstep_scale(item_weights(resp, freq, blocks))),
    class = "quovela_responses"
  )
}

# The responses as an integer matrix, after checking that every value is 0,
# 1 or NA. An integer matrix is used as it is, without a copy; anything else
# is converted column by column, so that besides the result no temporary is
# as large as the data. Its dimnames are not used: see item_names().
response_matrix <- function(data, arg = "data", call = NULL) {
  if (is.data.frame(data)) {
    ok <- vapply(data, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(ok)) {
      bad <- which(!ok)[1]
      stop_arg(sprintf("`%s` must have numeric, integer or logical columns; column '%s' is %s.",
                       arg, names(data)[bad], class(data[[bad]])[1]), call = call)
    }
    column <- function(j) data[[j]]
  } else if (is.matrix(data) && (is.numeric(data) || is.logical(data))) {
    column <- function(j) data[, j]
  } else {
    stop_arg(sprintf("`%s` must be a numeric, integer or logical matrix or a data frame; got %s.",
                     arg, describe(data)), call = call)
  }
  n <- nrow(data)
  n_items <- ncol(data)
  if (n_items == 0 || n == 0) {
    stop_arg(sprintf("`%s` must have at least one row and one column; got %d x %d.",
                     arg, n, n_items), call = call)
  }
  items <- item_names(data)
  twice <- repeated(items)
  if (length(twice) > 0) {
    stop_arg(sprintf("`%s` must have one column per item, each with its own name; %s %s repeated.",
                     arg, quote_items(twice), if (length(twice) > 1) "are" else "is"),
             call = call)
  }
  in_place <- is.matrix(data) && is.integer(data)
  if (in_place) {
    # min() and max() read the matrix without making anything of its size.
    # An integer matrix that fails this has a bad value, which the loop
    # below finds and reports; it converts nothing.
    r <- suppressWarnings(c(min(data, na.rm = TRUE), max(data, na.rm = TRUE)))
    if (all(is.infinite(r)) || (r[1] >= 0 && r[2] <= 1)) return(data)
  } else {
    resp <- matrix(0L, n, n_items)
  }
  for (j in seq_len(n_items)) {
    x <- column(j)
    bad <- which(x != 0 & x != 1)
    if (length(bad) > 0) {
      stop_arg(sprintf(paste0("`%s` must hold only 0, 1 and NA; column '%s' has %s ",
                              "in row %d (%d such values in that column)."),
                       arg, items[j], format(x[bad[1]]), bad[1], length(bad)), call = call)
    }
    if (!in_place) resp[, j] <- as.integer(x)
  }
  resp
}

# Item names: the column names, or item1, item2, ...
item_names <- function(data) {
  items <- colnames(data)
  if (is.null(items)) paste0("item", seq_len(ncol(data))) else items
}

# New responses as an integer matrix over the fit's items, in the fit's
# order. Columns are matched by name where there are names (other columns,
# such as frequencies, are ignored), otherwise by position.
newdata_matrix <- function(newdata, items, call = NULL) {
  given <- colnames(newdata)
  if (!is.null(given)) {
    twice <- intersect(repeated(given), items)
    if (length(twice) > 0) {
      stop_arg(sprintf("`newdata` has more than one column named %s; each item must have one.",
                       quote_items(twice)), call = call)
    }
    missing_items <- setdiff(items, given)
    if (length(missing_items) > 0) {
      stop_arg(sprintf("`newdata` lacks the fitted item%s %s.",
                       if (length(missing_items) > 1) "s" else "", quote_items(missing_items)),
               call = call)
    }
    newdata <- newdata[, match(items, given), drop = FALSE]
  } else if (NCOL(newdata) != length(items)) {
    stop_arg(sprintf("`newdata` must have one column per fitted item (%d); got %d.",
                     length(items), NCOL(newdata)), call = call)
  }
  response_matrix(newdata, "newdata", call = call)
}

check_freq <- function(freq, n, call = NULL) {
  if (is.null(freq)) return(rep(1, n))
  if (!is.numeric(freq) || length(freq) != n) {
    stop_arg(sprintf("`freq` must be a numeric vector with one value per row of `data` (%d); got %s.",
                     n, describe(freq)), call = call)
  }
  if (anyNA(freq) || any(freq < 0) || any(!is.finite(freq))) {
    bad <- which(is.na(freq) | freq < 0 | !is.finite(freq))
    stop_arg(sprintf("`freq` must be non-negative and not missing; row %d has %s (%d such rows).",
                     bad[1], format(freq[bad[1]]), length(bad)), call = call)
  }
  as.double(freq)
}

# The frequencies of the answered rows must add up to a finite number, which
# is the scale of the log-likelihood and of the information; below 1e-300
# they leave nothing to report it in.
check_total_weight <- function(weight, call = NULL) {
  total <- sum(weight)
  if (!is.finite(total) || total < 1e-300) {
    stop_arg(sprintf(paste0("`freq` of the answered rows must sum to a finite number of ",
                            "at least 1e-300; got %s. Rescale the frequencies: only ",
                            "their ratios matter."), format(total)), call = call)
  }
  invisible()
}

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

# Sums over the working rows of `dat` (numbers or lists of them) on the
# caller's scale of the frequencies.
on_caller_scale <- function(x, dat) {
  if (is.list(x)) return(lapply(x, on_caller_scale, dat = dat))
  x / dat$freq_scale
}

# Number of answered items in each row.
answers_per_row <- function(resp) {
  n <- integer(nrow(resp))
  for (j in seq_len(ncol(resp))) n <- n + !is.na(resp[, j])
  n
}

# Every item needs answers, and both answers, among the rows of positive
# frequency.
check_identified <- function(resp, freq, items, call = NULL) {
  counted <- freq > 0
  n_obs <- n_correct <- numeric(ncol(resp))
  for (j in seq_len(ncol(resp))) {
    x <- resp[counted, j]
    n_obs[j] <- sum(!is.na(x))
    n_correct[j] <- sum(x, na.rm = TRUE)
  }
  none <- which(n_obs == 0)
  if (length(none) > 0) {
    stop_arg(sprintf("Item%s %s %s no responses; %s parameters are not identified.",
                     if (length(none) > 1) "s" else "", quote_items(items[none]),
                     if (length(none) > 1) "have" else "has",
                     if (length(none) > 1) "their" else "its"), call = call)
  }
  one <- which(n_correct == 0 | n_correct == n_obs)
  if (length(one) > 0) {
    value <- ifelse(n_correct[one] == 0, "0", "1")
    stop_arg(sprintf(paste0("Every item needs both 0 and 1 among its responses; %s ",
                            "(only %s); the parameters are not identified."),
                     paste(sprintf("'%s' has only %s", items[one], value), collapse = ", "),
                     paste(sprintf("%d response%s", n_obs[one],
                                   ifelse(n_obs[one] == 1, "", "s")), collapse = ", ")),
             call = call)
  }
  invisible()
}

quote_items <- function(x) paste0("'", x, "'", collapse = ", ")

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

# Rows per block: at most about 2^19 doubles (4 MB) for the widest
# person-by-node or person-by-item temporary, small enough to stay in cache
# between the matrix products that use it; and, for data of fewer than 64
# such blocks, a 64th of the rows but at least 512, so that the chunks of a
# pass are enough, and even enough, to keep several workers busy.
default_block_rows <- function(n_rows, n_items, n_nodes) {
  cache <- max(256L, as.integer(2^19 %/% max(n_items, n_nodes, 1L)))
  as.integer(min(cache, max(512L, ceiling(n_rows / 64))))
}

# Splits 1..n into consecutive blocks of at most `size`.
row_blocks <- function(n, size) {
  if (n == 0) return(list())
  starts <- seq(1L, n, by = size)
  lapply(starts, function(s) s:min(n, s + size - 1L))
}

# One block of working rows, as the passes over persons see it: its rows,
# their frequencies, the 0/1 indicators `x1` of correct answers and `obs` of
# observed ones (NULL when nothing is missing anywhere), its group, the
# number of groups, the items its group can answer (`group_items`) and
# how much its rows answered: "all" (nothing is missing anywhere in the
# data), "group" (every row answered every item of its group, which lets
# the passes treat the block as complete) or "some".
response_block <- function(dat, rows) {
  xb <- dat$resp[rows, , drop = FALSE]
  if (dat$has_missing) {
    obs <- !is.na(xb)
    storage.mode(obs) <- "double"
    xb[is.na(xb)] <- 0L
  } else {
    obs <- NULL
  }
  storage.mode(xb) <- "double"
  # Every block holds the rows of one group.
  g <- dat$group[rows[1]]
  items_g <- dat$group_items[[g]]
  answered <- if (!dat$has_missing) "all" else if (all(rowSums(obs) == length(items_g))) "group" else "some"
  list(rows = rows, freq = dat$freq[rows], x1 = xb, obs = obs, group = g,
       n_groups = dat$n_groups, n_items = length(items_g), group_items = items_g,
       answered = answered)
}

# The 0/1 matrix of a block's observed answers, all ones when nothing is
# missing anywhere.
block_observed <- function(block) if (block$answered == "all") 1 + 0 * block$x1 else block$obs

# The weights of a block's answers in its sums: 1 when nothing is missing
# anywhere, otherwise the 0/1 matrix of observed answers.
answer_weights <- function(block) if (block$answered == "all") 1 else block$obs

# Consecutive blocks grouped into at most `max_chunks` chunks of nearly
# equal size: the units that the passes fold, and that a backend hands out.
# They depend on the number of blocks only.
chunk_blocks <- function(n_blocks, max_chunks = 64L) {
  if (n_blocks == 0) return(list())
  parallel::splitIndices(n_blocks, min(n_blocks, max_chunks))
}
