# Persons keep their ids. Every per-person result carries the id of its
# person, so that it can be joined to other tables of persons by id rather
# than by position: the ids of long data (long_responses()), or for a
# matrix or data frame its row names (a data frame's automatic row names,
# and a matrix without row names, give the row numbers).

# The ids of the rows of the caller's `data` (`resp`, its responses).
person_ids <- function(data, resp = data) UseMethod("person_ids")

#' @export
person_ids.default <- function(data, resp = data) {
  n <- n_data_rows(resp)
  if (is.data.frame(data)) {
    # Automatic row names are stored as a negative count.
    if (.row_names_info(data) < 0) return(seq_len(n))
    return(rownames(data))
  }
  rownames(data) %||% seq_len(n)
}

# A per-person result as a data frame: the column `id` first, then the
# columns of the list `values`; the ids are the row names too where they
# are unique.
person_table <- function(values, ids) {
  n <- length(values[[1]])
  if (is.null(ids)) ids <- seq_len(n)
  out <- data.frame(id = ids, values, check.names = FALSE, stringsAsFactors = FALSE)
  rownames(out) <- if (anyDuplicated(ids) == 0) as.character(ids) else NULL
  out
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

# The name of the column by which tables of persons are matched to the
# persons: the person column of long data, none for a matrix.
person_column <- function(resp) UseMethod("person_column")

#' @export
person_column.default <- function(resp) NULL

# Sampling weights, checked: NULL, or a finite non-negative number per row.
check_weights <- function(weights, n, call = NULL) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != n || anyNA(weights) ||
      any(!is.finite(weights)) || any(weights < 0)) {
    bad <- if (is.numeric(weights) && length(weights) == n) {
      which(is.na(weights) | !is.finite(weights) | weights < 0)[1]
    }
    stop_arg(sprintf(paste0("`weights` must be a finite, non-negative sampling weight per row of ",
                            "`data` (%d), or the name of a column that holds them; got %s."), n,
                     if (!is.null(bad)) sprintf("%s in row %d", format(weights[bad]), bad) else {
                       describe(weights)
                     }), call = call)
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
  twice <- anyDuplicated(table[[id]])
  if (twice > 0) {
    stop_arg(sprintf("`%s` must have one row per person; person %s is in rows %s.", arg,
                     format(table[[id]][twice]),
                     paste(which(table[[id]] == table[[id]][twice]), collapse = ", ")),
             call = call)
  }
  at <- match_ids(long$persons, table[[id]])
  if (anyNA(at)) {
    stop_arg(sprintf("`%s` must have a row for every person; %d are missing, the first %s.", arg,
                     sum(is.na(at)), format(long$persons[which(is.na(at))[1]])), call = call)
  }
  at
}

# match() of person ids that may be numbers on one side and strings on the
# other (ids read from different files).
match_ids <- function(x, table) {
  if (is.factor(x)) x <- as.character(x)
  if (is.factor(table)) table <- as.character(table)
  if (is.numeric(x) != is.numeric(table)) return(match(as.character(x), as.character(table)))
  match(x, table)
}
