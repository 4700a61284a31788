# Persons keep their ids. Every per-person result carries the id of its
# person, so that it can be joined to other tables of persons by id rather
# than by position: the ids of long data (long_responses()), or for a
# matrix or data frame its row names (a data frame's automatic row names,
# and a matrix without row names, give the row numbers).

# The ids of the rows of the caller's `data` (`resp`, its responses).
person_ids <- function(data, resp = data) UseMethod("person_ids")

#' @export
person_ids.default <- function(data, resp = data) given_row_ids(data) %||% seq_len(n_data_rows(resp))

# The ids that the rows of a matrix or data frame carry: their row names,
# or NULL for a matrix without them and a data frame's automatic ones.
given_row_ids <- function(data) {
  # Automatic row names are stored as a negative count.
  if (is.data.frame(data)) return(if (.row_names_info(data) >= 0) rownames(data))
  rownames(data)
}

# How tables of persons are matched to the rows of the caller's `data`: by
# the column `column` of a table, or where it lacks one (`in_order`) taken
# in the rows' order. Long data's persons are matched by its person
# column, which a table must have; the rows of a matrix or data frame with
# row names by a column `id` (the column of every per-person result) or
# the table's own row names, and a table without ids is taken in order;
# rows without ids take every table in order (NULL).
person_key <- function(data) UseMethod("person_key")

#' @export
person_key.default <- function(data) {
  if (!is.null(given_row_ids(data))) list(column = "id", in_order = TRUE)
}

# A per-person result as a data frame: the column `id` first, then the
# columns of the list `values`; the ids are the row names too (in their
# text form, id_text()) where they are unique.
person_table <- function(values, ids) {
  n <- length(values[[1]])
  if (is.null(ids)) ids <- seq_len(n)
  out <- data.frame(id = ids, values, check.names = FALSE, stringsAsFactors = FALSE)
  text <- id_text(ids)
  rownames(out) <- if (anyDuplicated(text) == 0) text else NULL
  out
}

# Numeric person ids (`x`, of the column `what`), checked to be kept
# exactly: whole numbers of at most 2^53 in size, the range in which a
# double holds every whole number. A fraction would be shown and matched
# by a rounded form, and larger numbers are themselves already rounded
# (the ids 2^53 + 1 and 2^53 are one double), so persons would merge.
check_id_numbers <- function(x, what = "person", call = NULL) {
  if (is.integer(x)) return(invisible(x))
  bad <- which(!is.na(x) & !(is.finite(x) & x == round(x) & abs(x) <= 2^53))
  if (length(bad) > 0) {
    stop_arg(sprintf(paste0("Numeric %s ids must be whole numbers of at most 2^53 (%s) in size, ",
                            "which a number keeps exactly; %s %s not (%s): give the ids as ",
                            "character strings instead."), what, format_count(2^53), row_list(bad),
                     if (length(bad) > 1) "are" else "is",
                     paste(vapply(x[bad[seq_len(min(3, length(bad)))]], function(v) {
                       if (is.finite(v) && v == round(v)) sprintf("%.0f", v) else format(v)
                     }, ""), collapse = ", ")),
             call = call)
  }
  invisible(x)
}

# A value per row of the responses `resp` as fit_2pl() takes it (`arg`,
# the groups or the weights): `x` itself for a matrix or data frame. For
# long data, whose persons are in the order of long_responses(), `x` is
# matched to them by id (see data-long.R).
person_groups <- function(x, resp, person_data = NULL, call = NULL, arg = "group") {
  UseMethod("person_groups", resp)
}

#' @export
person_groups.default <- function(x, resp, person_data = NULL, call = NULL, arg = "group") x

# `group` given as the name of a column of a matrix or data frame `data`
# (taken out of the responses), or of `person_data` (one row per row of
# `data`): the groups themselves, and the data without that column. Long
# data keep their groups in `person_data`, matched by id.
group_column <- function(data, group, person_data = NULL) UseMethod("group_column")

#' @export
group_column.default <- function(data, group, person_data = NULL) {
  out <- list(data = data, group = group)
  if (!is_column_name(group)) return(out)
  if (group %in% colnames(data)) {
    out$group <- if (is.data.frame(data)) data[[group]] else data[, group]
    out$data <- data[, colnames(data) != group, drop = FALSE]
  } else if (is.data.frame(person_data) && group %in% names(person_data) &&
             nrow(person_data) == NROW(data)) {
    out$group <- person_data[[group]]
  }
  out
}

# The rows of `person_data`, a table of persons, that the rows of the
# caller's `data` take: one row each, in order; for long data matched by
# id.
person_data_rows <- function(person_data, data, call = NULL) UseMethod("person_data_rows", data)

#' @export
person_data_rows.default <- function(person_data, data, call = NULL) {
  if (nrow(person_data) != nrow(data)) {
    stop_arg(sprintf("`person_data` must have one row per row of `data` (%d); got %d.",
                     nrow(data), nrow(person_data)), call = call)
  }
  seq_len(nrow(data))
}

# The responses `resp` with the persons of the table of persons
# `person_data` that they lack, where that table defines the sample (long
# data); the responses as they are otherwise.
table_persons <- function(resp, person_data) UseMethod("table_persons")

#' @export
table_persons.default <- function(resp, person_data) resp

# Sampling weights, checked: NULL, or a finite non-negative number per row
# of `data` (`n` of them). The weights of the persons of a shard, from its
# column `column`, are checked here too, each named by its person's id
# (`ids`), so that weights wherever they are meet one rule in one message.
check_weights <- function(weights, n, call = NULL, ids = NULL, column = NULL) {
  if (is.null(weights)) return(NULL)
  # A column of NA alone (as a csv reader gives an empty one) is missing
  # weights, not weights of the wrong kind.
  numbers <- is.numeric(weights) || (is.logical(weights) && all(is.na(weights)))
  if (!numbers || length(weights) != n || anyNA(weights) || any(!is.finite(weights)) ||
      any(weights < 0)) {
    bad <- if (numbers && length(weights) == n) {
      which(is.na(weights) | !is.finite(weights) | weights < 0)[1]
    }
    per <- if (is.null(column)) {
      sprintf("row of `data` (%d), or the name of a column that holds them", n)
    } else sprintf("person (the column '%s')", column)
    got <- if (is.null(bad)) describe(weights) else {
      sprintf("%s %s", format(weights[bad]),
              if (is.null(ids)) sprintf("in row %d", bad) else sprintf("for person %s", id_text(ids[bad])))
    }
    stop_arg(sprintf("`weights` must be a finite, non-negative sampling weight per %s; got %s.",
                     per, got), call = call)
  }
  as.double(weights)
}

# The number of rows of item-level responses: a matrix's rows, or the
# persons of long data.
n_data_rows <- function(resp) UseMethod("n_data_rows")

#' @export
n_data_rows.default <- function(resp) nrow(resp)

# The rows of a table of persons (`table`, named `arg` in messages) that
# the persons of long data `long` take, matched by the long data's person
# column; every person must have exactly one.
person_rows <- function(table, long, arg, call = NULL) {
  id <- long$person_column
  if (!id %in% names(table)) {
    stop_arg(sprintf(paste0("`%s` must have the person column '%s' of the long data, ",
                            "to match its rows to the persons; its columns are %s."),
                     arg, id, quote_items(names(table))), call = call)
  }
  id_rows(table[[id]], long$persons, arg, call)
}

# The ids that a table of persons (a data frame or a matrix) carries: its
# column `column`, otherwise its row names where they are ids, a matrix's
# or a data frame's given as text (not the numbers of its rows, also those
# that subsetting it leaves); NULL for a table without ids.
table_ids <- function(table, column = "id") {
  if (is.data.frame(table)) {
    if (column %in% names(table)) return(table[[column]])
    names <- attr(table, "row.names")
    return(if (is.character(names)) names)
  }
  rownames(table)
}

# The rows of a table of persons (`table`, named `arg`) that the rows of
# data with the ids `ids` take, as the key `key` (person_key()) says: by
# id, every row's id in the table once (rows of the table that no row
# takes are passed over); or where the rows carry no ids (`key` NULL), or
# the table none and the key allows it, the table's rows in order, one per
# row of `what` (the data's name in messages).
table_rows <- function(table, ids, key, arg, what, call = NULL) {
  keys <- if (!is.null(key)) {
    if (key$in_order) table_ids(table, key$column) else if (is.data.frame(table)) table[[key$column]]
  }
  if (!is.null(keys)) return(id_rows(keys, ids, arg, call))
  if (!is.null(key) && !key$in_order) {
    stop_arg(sprintf(paste0("`%s` must have the person column '%s', to match its rows to the ",
                            "persons; its columns are %s."),
                     arg, key$column, quote_items(colnames(table))), call = call)
  }
  if (NROW(table) != length(ids)) {
    stop_arg(sprintf("`%s` must have one row per row of `%s` (%d), in their order%s; got %d.", arg,
                     what, length(ids), if (is.null(key)) "" else ", or a column `id` to match them by",
                     NROW(table)), call = call)
  }
  seq_len(length(ids))
}

# The rows of a table of persons (`arg`) whose ids `keys` the persons
# with ids `ids` take: every person must have exactly one.
id_rows <- function(keys, ids, arg, call = NULL) {
  if (is.factor(keys)) keys <- as.character(keys)
  twice <- anyDuplicated(keys)
  if (twice > 0) {
    stop_arg(sprintf("`%s` must have one row per person; person %s is in rows %s.", arg,
                     id_text(keys[twice]), paste(which(keys == keys[twice]), collapse = ", ")),
             call = call)
  }
  at <- match_ids(ids, keys)
  if (anyNA(at)) {
    stop_arg(sprintf("`%s` must have a row for every person; %d are missing, the first %s.", arg,
                     sum(is.na(at)), id_text(ids[which(is.na(at))[1]])), call = call)
  }
  at
}

# A table of values per person (`x`, named `arg`: a matrix or data frame,
# such as replicate weights) in the order of the persons with ids `ids`,
# matched by id as a table of persons is (table_rows(); `key` as
# person_key() gives it, its column taken out of a data frame), or as it
# is where either side carries no ids.
table_by_ids <- function(x, ids, key, arg, what, call = NULL) {
  if (!is.matrix(x) && !is.data.frame(x)) return(x)
  column <- key$column %||% "id"
  rows <- table_rows(x, ids, if (!is.null(key)) list(column = column, in_order = TRUE), arg, what,
                     call)
  if (is.data.frame(x)) x <- x[setdiff(names(x), column)]
  x[rows, , drop = FALSE]
}

# The rows of `person_data`, a table of persons, in the order of the rows
# of the caller's `data`, matched by id where both carry ids (person_key());
# long data match it themselves (person_rows()).
aligned_person_data <- function(person_data, data, call = NULL) {
  UseMethod("aligned_person_data", data)
}

#' @export
aligned_person_data.default <- function(person_data, data, call = NULL) {
  ids <- given_row_ids(data)
  if (!is.data.frame(person_data) || is.null(ids) || is.null(table_ids(person_data))) {
    return(person_data)
  }
  person_data[table_rows(person_data, ids, person_key(data), "person_data", "data", call), ,
              drop = FALSE]
}

# match() of person ids that may be numbers on one side and strings on the
# other (ids read from different files): by their text form, id_text().
match_ids <- function(x, table) {
  if (is.numeric(x) && is.numeric(table)) return(match(x, table))
  match(id_text(x), id_text(table))
}
