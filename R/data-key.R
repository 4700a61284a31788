#' Score multiple-choice answers by a key
#'
#' Turns the options that persons chose (letters, numbers, any codes) into
#' right (1) and wrong (0) answers by the key of each item, as mirt's
#' `key2binary()` does: an answer is right where it equals the item's key.
#' A missing answer (`NA`) stays `NA`, not presented or not answered
#' alike, as every analysis of the package takes it; score omitted items
#' as wrong beforehand where a test's rules say so.
#'
#' @param data A matrix or data frame of chosen options, persons in rows,
#'   items in columns.
#' @param key The right option of every item: a vector named by item (every
#'   column of `data` must be named in it), or unnamed with one entry per
#'   column, in their order. A key of `NA` leaves its item's column out (an
#'   item dropped from scoring).
#' @return An integer matrix of 0, 1 and `NA`, with the row names of
#'   `data` (the persons' ids) and its column names, attribute `"key"` the
#'   key of its items.
#' @examples
#' raw <- data.frame(q1 = c("A", "B", "A"), q2 = c("C", "C", NA), q3 = c("D", "A", "D"))
#' score_key(raw, c(q1 = "A", q2 = "C", q3 = "B"))
#' @export
score_key <- function(data, key) {
  call <- user_call("score_key")
  raw <- key_answers(data, call)
  key <- check_key(key, colnames(raw), call)
  keep <- !is.na(key)
  raw <- raw[, keep, drop = FALSE]
  key <- key[keep]
  out <- matrix(as.integer(raw == rep(key, each = nrow(raw))), nrow(raw),
                dimnames = dimnames(raw))
  attr(out, "key") <- key
  out
}

# The chosen options of `data` as a character matrix, with its row and
# column names (items named item1, item2, ... where it has none).
key_answers <- function(data, call = NULL) {
  if (!(is.data.frame(data) || is.matrix(data)) || nrow(data) == 0 || ncol(data) == 0) {
    stop_arg("`data` must be a matrix or data frame of chosen options, persons in rows and ",
             "items in columns; got ", describe(data), ".", call = call)
  }
  if (is.data.frame(data)) {
    ok <- vapply(data, function(col) is.atomic(col) && is.null(dim(col)), logical(1))
    if (!all(ok)) {
      stop_arg(sprintf("`data` must have columns of options; column '%s' is %s.",
                       names(data)[which(!ok)[1]], class(data[[which(!ok)[1]]])[1]), call = call)
    }
    raw <- vapply(data, function(col) as.character(col), character(nrow(data)))
    if (!is.matrix(raw)) raw <- matrix(raw, nrow(data))
    dimnames(raw) <- list(if (.row_names_info(data) > 0) rownames(data), names(data))
  } else {
    raw <- matrix(as.character(data), nrow(data), dimnames = dimnames(data))
  }
  if (is.null(colnames(raw))) colnames(raw) <- paste0("item", seq_len(ncol(raw)))
  raw
}

# The key of the items `items`: a named vector matched by item, or one
# entry per item in their order, as character.
check_key <- function(key, items, call = NULL) {
  if (!is.atomic(key) || !is.null(dim(key)) || length(key) == 0 || is.list(key)) {
    stop_arg("`key` must be a vector of the right option of every item; got ", describe(key), ".",
             call = call)
  }
  if (!is.null(names(key))) {
    missing <- setdiff(items, names(key))
    if (length(missing) > 0) {
      stop_arg(sprintf("`key` must name every item of `data`; it lacks %s.",
                       shown_items(missing, 5)), call = call)
    }
    key <- key[items]
  } else if (length(key) != length(items)) {
    stop_arg(sprintf("`key` must have one entry per item of `data` (%d), or be named by item; got %d.",
                     length(items), length(key)), call = call)
  }
  if (all(is.na(key))) stop_arg("`key` must give the right option of at least one item; all are NA.",
                               call = call)
  stats::setNames(as.character(key), items)
}
