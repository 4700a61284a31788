# Persons keep their ids. Every per-person result carries the id of its
# person, so that it can be joined to other tables of persons by id rather
# than by position: the ids of long data (long_responses()), or for a
# matrix or data frame its row names (a data frame's automatic row names,
# and a matrix without row names, give the row numbers).

# The ids of the rows of the caller's `data` (`resp`, its responses).
person_ids <- function(data, resp = data) {
  if (inherits(data, "quovela_long")) return(data$persons)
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
# matched to them by id: a vector named by person id, or the name of a
# column of `person_data` (matched by the long data's person column); an
# unnamed vector is taken in the order of the long data's persons.
person_groups <- function(x, resp, person_data = NULL, call = NULL, arg = "group") {
  if (is.null(x) || !inherits(resp, "quovela_long")) return(x)
  if (is_column_name(x) && n_persons(resp) != 1) {
    if (!is.data.frame(person_data) || !x %in% names(person_data)) {
      stop_arg(sprintf(paste0("`%s = \"%s\"` names a column of `person_data`, the table of ",
                              "persons; %s."), arg, x,
                       if (!is.data.frame(person_data)) "give `person_data`" else {
                         sprintf("its columns are %s", quote_items(names(person_data)))
                       }), call = call)
    }
    at <- person_rows(person_data, resp, "person_data", call)
    g <- person_data[[x]][at]
    if (anyNA(g)) {
      bad <- at[is.na(g)]
      stop_arg(sprintf("`%s` must not be NA; %s of `person_data` %s.", arg, row_list(bad),
                       if (length(bad) > 1) "have NA" else "has NA"), call = call)
    }
    return(g)
  }
  if (!is.null(names(x))) {
    at <- match_ids(resp$persons, names(x))
    if (anyNA(at) || anyDuplicated(names(x))) {
      stop_arg(sprintf(paste0("`%s` is named by person id, so it must name every person of ",
                              "the long data once; %s."), arg,
                       if (anyDuplicated(names(x))) {
                         sprintf("person %s is named twice", names(x)[anyDuplicated(names(x))])
                       } else {
                         sprintf("%d are missing, the first %s", sum(is.na(at)),
                                 format(resp$persons[which(is.na(at))[1]]))
                       }), call = call)
    }
    return(unname(x[at]))
  }
  x
}

# `group` given as the name of a column of a matrix or data frame `data`
# (taken out of the responses), or of `person_data` (one row per row of
# `data`): the groups themselves, and the data without that column.
group_column <- function(data, group, person_data = NULL) {
  out <- list(data = data, group = group)
  if (!is_column_name(group) || inherits(data, "quovela_long")) return(out)
  if (group %in% colnames(data)) {
    out$group <- if (is.data.frame(data)) data[[group]] else data[, group]
    out$data <- data[, colnames(data) != group, drop = FALSE]
  } else if (is.data.frame(person_data) && group %in% names(person_data) &&
             nrow(person_data) == NROW(data)) {
    out$group <- person_data[[group]]
  }
  out
}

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
n_data_rows <- function(resp) if (inherits(resp, "quovela_long")) n_persons(resp) else nrow(resp)
