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
    sums <- intersect(c("n", "correct", "n2", "correct2"), names(b))
    for (p in same[-1]) b[sums] <- add_partials(b[sums], p[sums])
    b[sums] <- squared_on_caller_scale(on_caller_scale(b[sums], backend$data_info), backend$data_info)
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
      c(list(cols = cols[sets[[s]]]),
        score_sums(x, block$freq[rows], block$freq2[rows], factor(rowSums(x), levels = 0:k)))
    })
  }
}

# Booklets with a score to compare: at least two items answered.
scorable_booklets <- function(booklets) Filter(function(b) length(b$cols) >= 2, booklets)

# Limited-information checks with missing answers (M2, S-X2, the score
# table, LD X2) compare margins and summed scores across booklets as if the
# booklet a person answered were unrelated to the answers: missing
# completely at random given the design. A multistage test, whose second
# stage is chosen by the score on the first, is missing at random (the fit
# holds) but not completely at random, and those checks reject true
# models. Such routing shows in the data: the persons of different
# booklets differ in their score on the items that all of them answered.
# The test is a one-way analysis of variance of that score over the
# booklets, within each group; a p-value below 0.001 warns, with class
# "quovela_warning_routed".
warn_if_routed <- function(backend, what) {
  test <- routing_test(backend)
  if (is.null(test) || !(test$p_value < 0.001)) return(invisible(test))
  warn(sprintf(paste0(
    "The persons of different booklets differ in their score on the %d item%s that all of ",
    "them answered (F = %.1f on %d and %d df, p = %s): the booklets look routed on the ",
    "answers, as in a multistage test. The fit holds under such routing; %s does not: it ",
    "takes the booklets as unrelated to the answers, and rejects true models under routing."),
    test$n_common, if (test$n_common > 1) "s" else "", test$F, test$df1, test$df2,
    format.pval(test$p_value, digits = 2), what),
    "quovela_warning_routed")
  invisible(test)
}

# The analysis of variance of the score on the items every booklet holds,
# over the booklets within each group: F, its df and p-value, and the
# number of such items; NULL where there are fewer than two booklets of
# two persons or more, or no item they all hold.
routing_test <- function(backend) {
  if (!is.null(backend$data_info$booklets)) return(id_routing_test(backend$data_info$booklets))
  if (!backend$data_info$has_missing) return(NULL)
  booklets <- Filter(function(b) sum(b$n) >= 2, score_booklets(backend))
  if (length(booklets) < 2) return(NULL)
  common <- Reduce(intersect, lapply(booklets, `[[`, "cols"))
  if (length(common) == 0) return(NULL)
  parts <- do.call(rbind, unlist(collect_pass(backend, routing_visitor(common)), recursive = FALSE))
  cells <- stats::aggregate(cbind(n, s1, s2) ~ group + key, data = parts, FUN = sum)
  cells[c("n", "s1", "s2")] <- on_caller_scale(cells[c("n", "s1", "s2")], backend$data_info)
  routing_anova(cells[cells$n > 0, , drop = FALSE], length(common))
}

# The routing test of booklets named by id (booklet_structure()): the
# score on the items that every booklet holds, of the persons who
# answered all of them, over the booklets within each group.
id_routing_test <- function(bk) {
  if (length(bk$common) == 0 || length(bk$levels) < 2) return(NULL)
  on <- bk$common_complete & bk$weight > 0
  if (!any(on)) return(NULL)
  w <- bk$weight[on]
  s <- bk$common_right[on]
  key <- bk$index[on]
  group <- bk$group[on]
  cells <- stats::aggregate(cbind(n = w, s1 = w * s, s2 = w * s^2) ~ group + key,
                            data = data.frame(w = w, s = s, key = key, group = group), FUN = sum)
  # Booklets of fewer than two persons say nothing of their spread.
  routing_anova(cells[cells$n > 0, , drop = FALSE], length(bk$common))
}

# The one-way analysis of variance of routing_test() from its cells (group,
# key: the booklet; n, s1, s2: the weighted persons and their sums of the
# score and its square).
routing_anova <- function(cells, n_common) {
  if (nrow(cells) < 2) return(NULL)
  mean_b <- cells$s1 / cells$n
  group_mean <- tapply(cells$s1, cells$group, sum) / tapply(cells$n, cells$group, sum)
  between <- sum(cells$n * (mean_b - group_mean[as.character(cells$group)])^2)
  within <- sum(cells$s2 - cells$n * mean_b^2)
  df1 <- nrow(cells) - length(group_mean)
  df2 <- sum(cells$n) - nrow(cells)
  if (df1 < 1 || df2 < 1 || !(within > 0)) return(NULL)
  f <- (between / df1) / (within / df2)
  list(F = f, df1 = as.integer(df1), df2 = as.integer(round(df2)),
       p_value = stats::pf(f, df1, df2, lower.tail = FALSE), n_common = n_common)
}

# A block's share of routing_test(): for every booklet (the set of columns
# its rows answered) in the block's group, the weighted number of persons
# and the sums of their score on the columns `common`, and of its square.
routing_visitor <- function(common) {
  force(common)
  function(block) {
    cols <- block$cols %||% seq_len(ncol(block$x1))
    answered <- (block_observed(block) > 0) * 1
    # The set of columns answered, by two exact sums of fixed whole numbers
    # per column: the same key for the same set in any block.
    h <- floor(cbind(fixed_stream(max(cols), 31.917), fixed_stream(max(cols), 47.113))[cols, , drop = FALSE] * 2^21)
    k <- answered %*% h
    key <- paste(k[, 1], k[, 2])
    s <- rowSums(block$x1[, match(common, cols), drop = FALSE])
    f <- block$freq
    sums <- rowsum(cbind(n = f, s1 = f * s, s2 = f * s^2), key, reorder = FALSE)
    list(data.frame(group = block$group, key = rownames(sums), sums, row.names = NULL))
  }
}

# The sums by summed score (`score`, a factor) of the frequencies `f` and of
# the answers `x` times them (`n`, `correct`); with the rows' squared
# weights `f2`, the same of them (`n2`, `correct2`), from which S-X2 takes
# the design effect of each score group's proportions.
score_sums <- function(x, f, f2, score) {
  out <- list(n = as.vector(tapply(f, score, sum, default = 0)),
              correct = fill_groups(rowsum(x * f, score, reorder = TRUE), score))
  if (!is.null(f2)) {
    out$n2 <- as.vector(tapply(f2, score, sum, default = 0))
    out$correct2 <- fill_groups(rowsum(x * f2, score, reorder = TRUE), score)
  }
  out
}

# rowsum() drops the levels that a block lacks; put them back as zero rows.
fill_groups <- function(sums, group) {
  full <- matrix(0, nlevels(group), ncol(sums))
  full[match(rownames(sums), levels(group)), ] <- sums
  full
}

# The names of the booklets of score_booklets() (sets of columns answered):
# where the caller named the persons' booklets (`bk`, booklet_structure()),
# the booklet or booklets whose items the set is ("B2", "B2/B5"), or
# "other k" for a set that is no booklet's whole (persons who skipped
# items of theirs); otherwise their numbers. `item_of` maps the columns
# (virtual items) to the items.
answered_set_labels <- function(booklets, bk, item_of) {
  if (is.null(bk)) return(seq_along(booklets))
  sets <- vapply(bk$items, function(i) paste(sort(i), collapse = ","), "")
  other <- 0L
  vapply(booklets, function(b) {
    items <- paste(sort(unique(item_of[b$cols])), collapse = ",")
    named <- bk$levels[sets == items]
    if (length(named) > 0) return(paste(named, collapse = "/"))
    other <<- other + 1L
    paste("other", other)
  }, "")
}
