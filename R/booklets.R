# Booklets: the persons of data with missing answers grouped by the set of
# items they answered. A summed score is comparable only between persons
# who answered the same items, so the summed-score statistics of such data
# (S-X2, the score table) are computed booklet by booklet, each over its
# own items, under the population's ability distribution. That treats the
# set of items a person was given as unrelated to their ability (booklets
# rotated at random, or missing at random), as M2 with missing answers
# does.

# The booklets of the backend's data: a list, largest first (ties by their
# items), of the columns answered (`cols`), the weighted number of persons
# with each summed score 0..k over them (`n`) and with each score and each
# of the k items correct (`correct`, (k + 1) x k), on the caller's scale of
# the frequencies.
score_booklets <- function(backend) {
  parts <- unlist(collect_pass(backend, booklet_count_visitor()), recursive = FALSE)
  keys <- vapply(parts, function(p) paste(p$cols, collapse = ","), "")
  booklets <- lapply(split(parts, factor(keys, unique(keys))), function(same) {
    b <- same[[1]]
    for (p in same[-1]) {
      b$n <- b$n + p$n
      b$correct <- b$correct + p$correct
    }
    b$n <- on_caller_scale(b$n, backend$data_info)
    b$correct <- on_caller_scale(b$correct, backend$data_info)
    b
  })
  persons <- vapply(booklets, function(b) sum(b$n), 0)
  unname(booklets[order(-persons, names(booklets))])
}

# A block's share of score_booklets(): one entry per set of columns that
# its rows answered.
booklet_count_visitor <- function() {
  function(block) {
    cols <- block$cols %||% seq_len(ncol(block$x1))
    obs <- block$obs
    if (is.null(obs)) {
      sets <- list(rep(TRUE, length(cols)))
      row_set <- rep(1L, length(block$rows))
    } else {
      answered <- obs > 0
      key <- do.call(paste0, lapply(seq_len(ncol(answered)), function(c) as.integer(answered[, c])))
      first <- which(!duplicated(key))
      sets <- lapply(first, function(r) answered[r, ])
      row_set <- match(key, key[first])
    }
    lapply(seq_along(sets), function(s) {
      rows <- which(row_set == s)
      x <- block$x1[rows, sets[[s]], drop = FALSE]
      k <- ncol(x)
      score <- factor(rowSums(x), levels = 0:k)
      f <- block$freq[rows]
      list(cols = cols[sets[[s]]], n = as.vector(tapply(f, score, sum, default = 0)),
           correct = fill_groups(rowsum(x * f, score, reorder = TRUE), score))
    })
  }
}

# Booklets with a score to compare: at least two items answered.
scorable_booklets <- function(booklets) Filter(function(b) length(b$cols) >= 2, booklets)
