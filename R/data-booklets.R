# Booklets by id: the booklet (form) that each person was given, named by
# the caller, with the items each booklet holds, checked against the
# answers. Without them a booklet is inferred as the persons who answered
# the same items (check-booklets.R), so that a person who skipped an item
# of their booklet starts a booklet of their own: PISA's 8 booklets with
# their omitted and not-reached items make some 30 such sets. With them,
# the score tables and the routing test are by the booklets as printed.
#
# What a fit keeps of them, one entry per row of the caller's data (a
# person of long data): `index` (the booklet, into `levels`), `weight`
# (the row's frequency times its sampling weight, as the fit counts it),
# `complete` (whether the person answered every item of their booklet and
# no other), `right` (their number right, over all they answered), and
# over the items that every booklet holds (`common`) `common_right` and
# `common_complete`; and per booklet its items (`items`, positions) and
# whether they were given (`given`) or inferred.

# The booklets of the rows of `resp` (a response matrix or long data, the
# items `items`) from `booklet`, one id per row (NULL for none), with the
# booklets' items `booklet_items` (NULL to infer them), the rows' weights
# `weight` and ids `ids` (for messages). A person who answered an item
# that their booklet does not hold is refused where the booklets' items
# were given, and named in a warning (class "quovela_warning_booklet")
# where they were inferred.
booklet_structure <- function(booklet, resp, items, weight, ids, booklet_items = NULL, call = NULL) {
  if (is.null(booklet)) {
    if (!is.null(booklet_items)) {
      stop_arg("`booklet_items` goes with `booklet`, the booklet of every person.", call = call)
    }
    return(NULL)
  }
  n <- n_data_rows(resp)
  if (!(is.atomic(booklet) && is.null(dim(booklet))) || length(booklet) != n || anyNA(booklet)) {
    stop_arg(sprintf("`booklet` must give one booklet, not NA, per %s (%d); got %s.",
                     if (inherits(resp, "quovela_long")) "person of the long data" else "row of `data`",
                     n, describe(booklet)), call = call)
  }
  b <- if (is.factor(booklet)) droplevels(booklet) else factor(id_text(booklet))
  levels <- levels(b)
  index <- as.integer(b)
  pairs <- answered_pairs(resp)
  persons <- tabulate(index, length(levels))
  held <- if (is.null(booklet_items)) {
    # An item a booklet holds is one that at least 1% of its persons
    # answered: a person filed under the wrong booklet answers items that
    # hardly anyone else of it did.
    counts <- matrix(tabulate((pairs$item - 1L) * length(levels) + index[pairs$row],
                              length(levels) * length(items)), length(levels))
    counts >= pmax(1, 0.01 * persons)
  } else given_booklet_items(booklet_items, levels, items, call)
  stray <- !held[cbind(index[pairs$row], pairs$item)]
  if (any(stray)) {
    stray_answers(lapply(pairs, `[`, stray), index, levels, items, ids, !is.null(booklet_items), call)
  }
  n_held <- rowSums(held)
  in_booklet <- tabulate(pairs$row[!stray], n)
  strays <- tabulate(pairs$row[stray], n)
  has_persons <- which(persons > 0 & n_held > 0)
  common <- if (length(has_persons) > 0) which(colSums(!held[has_persons, , drop = FALSE]) == 0) else integer()
  on_common <- pairs$item %in% common
  list(levels = levels, index = index, weight = weight,
       items = lapply(seq_along(levels), function(k) which(held[k, ])),
       given = !is.null(booklet_items),
       complete = in_booklet == n_held[index] & strays == 0 & n_held[index] > 0,
       right = as.vector(rowsum_by(pairs$x, pairs$row, n)),
       common = common,
       common_right = as.vector(rowsum_by(pairs$x * on_common, pairs$row, n)),
       common_complete = tabulate(pairs$row[on_common], n) == length(common))
}

# Sums of `x` by `row` for rows 1..n (0 for a row without any).
rowsum_by <- function(x, row, n) {
  out <- numeric(n)
  s <- rowsum(as.numeric(x), row, reorder = TRUE)
  out[as.integer(rownames(s))] <- s
  out
}

# Every answer of a response matrix or long data: its row (person), item
# and answer.
answered_pairs <- function(resp) {
  if (inherits(resp, "quovela_long")) {
    return(list(row = rep.int(seq_along(resp$persons), diff(resp$start)), item = resp$item,
                x = resp$x))
  }
  at <- which(!is.na(resp))
  list(row = (at - 1L) %% nrow(resp) + 1L, item = (at - 1L) %/% nrow(resp) + 1L, x = resp[at])
}

# The booklets x items matrix of the items each booklet holds, from
# `booklet_items`: a list named by booklet of item names, or a data frame
# with columns `booklet` and `item`.
given_booklet_items <- function(booklet_items, levels, items, call = NULL) {
  if (is.data.frame(booklet_items) && all(c("booklet", "item") %in% names(booklet_items))) {
    booklet_items <- split(as.character(booklet_items$item), id_text(booklet_items$booklet))
  }
  if (!is.list(booklet_items) || is.null(names(booklet_items))) {
    stop_arg("`booklet_items` must be a list of item names named by booklet, or a data frame ",
             "with columns `booklet` and `item`; got ", describe(booklet_items), ".", call = call)
  }
  missing <- setdiff(levels, names(booklet_items))
  if (length(missing) > 0) {
    stop_arg(sprintf("`booklet_items` must give the items of every booklet; it lacks %s.",
                     shown_items(missing, 5)), call = call)
  }
  held <- matrix(FALSE, length(levels), length(items))
  for (k in seq_along(levels)) {
    named <- as.character(booklet_items[[levels[k]]])
    unknown <- setdiff(named, items)
    if (length(unknown) > 0) {
      stop_arg(sprintf("`booklet_items` of booklet %s names items that the data do not have: %s.",
                       levels[k], shown_items(unknown, 5)), call = call)
    }
    held[k, match(named, items)] <- TRUE
  }
  held
}

# Refuses or warns of the answers `stray` (pairs of row and item) that the
# persons' booklets do not hold, naming the first few persons.
stray_answers <- function(stray, index, levels, items, ids, given, call = NULL) {
  rows <- unique(stray$row)
  shown <- utils::head(rows, 3)
  who <- vapply(shown, function(r) {
    sprintf("%s (booklet %s: %s)", if (is.null(ids)) paste("row", r) else paste("person", id_text(ids[r])),
            levels[index[r]], shown_items(items[stray$item[stray$row == r]], 3))
  }, "")
  more <- if (length(rows) > 3) sprintf(" and %d more", length(rows) - 3) else ""
  text <- sprintf("%d person%s answered items that their booklet does not hold: %s%s.",
                  length(rows), if (length(rows) > 1) "s" else "", paste(who, collapse = "; "), more)
  if (given) {
    stop(structure(class = c("quovela_error_booklet", "quovela_error", "error", "condition"),
                   list(message = paste(text, "Check their booklets, or the booklets' items."),
                        call = call)))
  }
  warn(paste(text, paste0("(A booklet holds the items that at least 1% of its persons answered; ",
                          "give `booklet_items` to state them.) Their answers are fitted; the ",
                          "score tables leave them out of their booklet's observed scores.")),
       "quovela_warning_booklet")
}
