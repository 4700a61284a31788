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

# Is `x` one column name, as `group = "school"` gives one?
is_column_name <- function(x) is.character(x) && length(x) == 1 && !is.na(x)

# The group of every row of the responses `resp` as fit_2pl() takes it:
# `group` itself for a matrix or data frame. For long data, whose persons
# are in the order of long_responses(), `group` is matched to them by id: a
# vector named by person id, or the name of a column of `person_data`
# (matched by the long data's person column); an unnamed vector is taken in
# the order of the long data's persons.
person_groups <- function(group, resp, person_data = NULL, call = NULL) {
  if (is.null(group) || !inherits(resp, "quovela_long")) return(group)
  if (is_column_name(group) && n_persons(resp) != 1) {
    if (!is.data.frame(person_data) || !group %in% names(person_data)) {
      stop_arg(sprintf(paste0("`group = \"%s\"` names a column of `person_data`, the table of ",
                              "persons; %s."), group,
                       if (!is.data.frame(person_data)) "give `person_data`" else {
                         sprintf("its columns are %s", quote_items(names(person_data)))
                       }), call = call)
    }
    at <- person_rows(person_data, resp, "person_data", call)
    g <- person_data[[group]][at]
    if (anyNA(g)) {
      bad <- at[is.na(g)]
      stop_arg(sprintf("`group` must not be NA; %s of `person_data` %s.", row_list(bad),
                       if (length(bad) > 1) "have NA" else "has NA"), call = call)
    }
    return(g)
  }
  if (!is.null(names(group))) {
    at <- match_ids(resp$persons, names(group))
    if (anyNA(at) || anyDuplicated(names(group))) {
      stop_arg(sprintf(paste0("`group` is named by person id, so it must name every person of ",
                              "the long data once; %s."),
                       if (anyDuplicated(names(group))) {
                         sprintf("person %s is named twice", names(group)[anyDuplicated(names(group))])
                       } else {
                         sprintf("%d are missing, the first %s", sum(is.na(at)),
                                 format(resp$persons[which(is.na(at))[1]]))
                       }), call = call)
    }
    return(unname(group[at]))
  }
  group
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
