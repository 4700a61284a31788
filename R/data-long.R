#' Response data in long format
#'
#' Builds response data from a data frame with one row per person, item and
#' response, the form in which learning platforms and assessments with
#' booklets or adaptive delivery keep their data. The responses are held
#' sparse: for every person the items answered and the answers, nothing for
#' the items not presented. [fit_2pl()] takes the result in place of a
#' persons x items matrix, and never makes one: every pass over the persons
#' works on blocks of them, each over the items its persons answered.
#'
#' Persons and items may be integers, factors or character strings. Persons
#' are ordered as the levels of a factor, or sorted; items likewise, unless
#' `items` gives their order. A response of `NA` counts as not presented.
#' A row without a person or an item, a repeated (person, item) pair, a
#' response other than 0, 1 or `NA`, and a person or an item left with no
#' response are refused with the rows concerned.
#'
#' @param data A data frame with one row per response.
#' @param person,item,response The names of the columns of `data` that hold
#'   the person, the item and the response (0, 1 or `NA`; numeric, integer
#'   or logical).
#' @param items Optional item names in the order the fit is to report them:
#'   every item of `data` must be among them, and each of them must have a
#'   response.
#' @param categories `TRUE` for responses scored in categories, whole
#'   numbers from 0 up, as [fit_irt()] takes them for `"gpcm"` and
#'   `"graded"` items: each item's codes are checked, and recoded to 0, 1,
#'   ... where they have gaps, when a fit takes them. Such data go to
#'   [fit_irt()]; the fits and analyses of right and wrong answers refuse
#'   them where some code is above 1.
#' @return An object of class `"quovela_long"`: a list with `persons` and
#'   `items` (the ids and names, in the fit's order), `person_column` (the
#'   name of the person column, by which a table of person variables is
#'   matched to the persons), and the responses by person (`start`, the
#'   position of each person's first response, then `item` and `x`).
#' @examples
#' long <- data.frame(person = c(1, 1, 2, 2, 3, 3, 3),
#'                    item = c("Q1", "Q2", "Q2", "Q3", "Q1", "Q2", "Q3"),
#'                    response = c(1, 0, 1, 1, 0, 0, 1))
#' x <- long_responses(long)
#' x
#' # a booklet design: every person answers 8 of 24 items
#' sim <- simulate_booklets(2000, a = rep(1.2, 24), nu = seq(-1.5, 1.5, length.out = 24),
#'                          booklet_items = 8, seed = 1)
#' head(sim)
#' fit <- fit_2pl(long_responses(sim), se = FALSE)
#' head(coef(fit))
#' @export
long_responses <- function(data, person = "person", item = "item", response = "response",
                           items = NULL, categories = FALSE) {
  call <- user_call("long_responses")
  check_flag(categories, "categories", call = call)
  checked_long(data, person, item, response, items, call = call, categories = categories)
}

# long_responses() of a data frame, its errors reported in `call`; with
# `all_items = FALSE` an item of `items` may have no response (a shard
# need not hold every item of a fit).
checked_long <- function(data, person, item, response, items, call, all_items = TRUE,
                         categories = FALSE) {
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame with one row per response; got ", describe(data), ".",
             call = call)
  }
  cols <- c(person = person, item = item, response = response)
  for (arg in names(cols)) {
    name <- cols[[arg]]
    if (!is.character(name) || length(name) != 1 || is.na(name)) {
      stop_arg(sprintf("`%s` must be the name of a column of `data`; got %s.", arg,
                       describe(name)), call = call)
    }
    if (!name %in% names(data)) {
      stop_arg(sprintf("`%s = \"%s\"` names no column of `data`; its columns are %s.", arg, name,
                       quote_items(names(data))), call = call)
    }
  }
  if (length(unique(cols)) < 3) {
    stop_arg("`person`, `item` and `response` must name three different columns; got ",
             quote_items(cols), ".", call = call)
  }
  if (nrow(data) == 0) stop_arg("`data` must have at least one row; got 0.", call = call)
  p <- id_codes(data[[person]], "person", call)
  i <- id_codes(data[[item]], "item", call, items)
  x <- if (categories) long_category_answers(data[[response]], response, call) else {
    long_answers(data[[response]], response, call)
  }
  # By person, then item: the order in which every pass reads them, and in
  # which a repeated pair sits in adjacent places.
  o <- order(p$code, i$code, method = "radix")
  pc <- p$code[o]
  ic <- i$code[o]
  check_pairs_once(pc, ic, o, p$ids, i$ids, call)
  x <- x[o]
  if (anyNA(x)) {
    given <- !is.na(x)
    check_answered(pc, given, o, p$ids, "Person", call)
    if (all_items) check_answered(ic, given, o, i$ids, "Item", call)
    ic <- ic[given]
    x <- x[given]
    pc <- pc[given]
  } else {
    check_answered(pc, TRUE, o, p$ids, "Person", call)
    if (all_items) check_answered(ic, TRUE, o, i$ids, "Item", call)
  }
  rm(o)
  n_per <- tabulate(pc, length(p$ids))
  out <- structure(list(persons = p$ids, items = id_text(i$ids), person_column = person,
                        start = c(0L, cumsum(n_per)), item = ic, x = x),
                   class = "quovela_long")
  if (categories) out$categories <- TRUE
  out
}

#' @export
print.quovela_long <- function(x, ...) {
  n <- length(x$x)
  cat(sprintf("Long response data: %s responses of %s persons to %s items (%.1f%% of the cells)\n",
              format_count(n), format_count(length(x$persons)), format_count(length(x$items)),
              100 * n / (length(x$persons) * length(x$items))))
  invisible(x)
}

#' @export
dim.quovela_long <- function(x) c(length(x$persons), length(x$items))

# The codes of the persons or items of the rows (integers into `ids`), and
# `ids` in the fit's order: the levels of a factor, `levels` when given,
# otherwise the sorted values. Strings are kept in UTF-8 and numbers must
# be ones that a number keeps exactly (id_text(), check_id_numbers()), so
# that the ids compare and print alike wherever they came from.
id_codes <- function(v, what, call, levels = NULL) {
  if (!(is.numeric(v) || is.character(v) || is.factor(v)) || !is.null(dim(v))) {
    stop_arg(sprintf("The %s column must hold integers, factors or strings; got %s.", what,
                     describe_object(v)), call = call)
  }
  missing <- which(is.na(v))
  if (length(missing) > 0) {
    stop_arg(sprintf("Every row needs its %s; %s %s none.", what, row_list(missing),
                     if (length(missing) > 1) "have" else "has"), call = call)
  }
  if (!is.null(levels)) {
    if (!is.character(levels) || anyNA(levels) || anyDuplicated(levels)) {
      stop_arg("`items` must be item names without repeats or NA; got ", describe(levels), ".",
               call = call)
    }
    code <- match(id_text(v), levels)
    bad <- which(is.na(code))
    if (length(bad) > 0) {
      stop_arg(sprintf("`items` must include every item of `data`; %s %s not (%s).",
                       quote_items(unique(as.character(v[bad]))[1:min(3, length(unique(v[bad])))]),
                       if (length(unique(v[bad])) > 1) "are" else "is", row_list(bad)),
               call = call)
    }
    return(list(code = code, ids = levels))
  }
  if (is.numeric(v)) {
    if (what == "person") check_id_numbers(v, what, call)
    # Numbers are matched, not turned into the strings of a factor: ids
    # 1..n are used as their own codes.
    if (is.integer(v)) {
      r <- range(v)
      # Only ids that could be 1..n are tabulated: the table is as long as
      # the largest id, which must not depend on the ids' values.
      if (r[1] == 1L && r[2] <= length(v) && all(tabulate(v, r[2]) > 0)) {
        return(list(code = v, ids = seq_len(r[2])))
      }
    }
    ids <- sort(unique(v))
    whole <- is.integer(v) || all(ids == round(ids))
    code <- if (whole && ids[1] == 1 && ids[length(ids)] == length(ids)) {
      as.integer(v)
    } else match(v, ids)
    return(list(code = code, ids = ids))
  }
  f <- if (is.factor(v)) v else factor(enc2utf8(v))
  list(code = as.integer(f), ids = enc2utf8(levels(f)))
}

# The responses as integers 0/1/NA, refusing anything else with its rows.
long_answers <- function(x, name, call) {
  if (!(is.numeric(x) || is.logical(x)) || !is.null(dim(x))) {
    stop_arg(sprintf("The response column '%s' must be numeric, integer or logical; got %s.",
                     name, describe_object(x)), call = call)
  }
  # Checked in slices, so that no temporary is as long as the data.
  bad <- integer()
  for (rows in row_blocks(length(x), 2^20)) {
    xs <- x[rows]
    hit <- which(!is.na(xs) & xs != 0 & xs != 1)
    if (length(hit) > 0) {
      bad <- c(bad, rows[hit])
      if (length(bad) >= 5) break
    }
  }
  if (length(bad) > 0) {
    stop_arg(sprintf("Responses must be 0, 1 or NA; %s %s %s.", row_list(bad),
                     if (length(bad) > 1) "have" else "has",
                     paste(format(unique(x[bad])[1:min(3, length(unique(x[bad])))]),
                           collapse = ", ")), call = call)
  }
  if (is.integer(x)) x else as.integer(x)
}

# The response column of long data scored in categories: numbers, kept as
# they are (each item's codes are checked and recoded by the fit that
# takes them, long_categories()).
long_category_answers <- function(x, name, call) {
  if (!(is.numeric(x) || is.logical(x)) || !is.null(dim(x))) {
    stop_arg(sprintf("The response column '%s' must hold numeric category codes; got %s.",
                     name, describe_object(x)), call = call, class = "quovela_error_categories")
  }
  as.numeric(x)
}

# Refuses a (person, item) pair given in more than one row, naming the rows
# of the first such pair: which answer counts would be a silent choice.
# `pc` and `ic` are the codes sorted by person and item, `o` their rows.
check_pairs_once <- function(pc, ic, o, pids, iids, call) {
  n <- length(pc)
  if (n < 2) return(invisible())
  # Compared in slices, so that no temporary is as long as the data.
  same <- integer()
  for (rows in row_blocks(n - 1L, 2^20)) {
    hit <- which(pc[rows + 1L] == pc[rows] & ic[rows + 1L] == ic[rows])
    same <- c(same, rows[hit])
  }
  if (length(same) == 0) return(invisible())
  first <- same[1]
  at <- first + 0:1
  while (at[length(at)] < n && pc[at[length(at)] + 1L] == pc[first] &&
         ic[at[length(at)] + 1L] == ic[first]) at <- c(at, at[length(at)] + 1L)
  stop_arg(sprintf(paste0("Each person may answer an item once; rows %s give person %s and item ",
                          "'%s' (%d repeated row%s in all)."),
                   paste(sort(o[at]), collapse = ", "), id_text(pids[pc[first]]),
                   iids[ic[first]], length(same), if (length(same) > 1) "s" else ""),
           call = call)
}

# Refuses persons or items (codes `code` into `ids`, of the rows `o`) none
# of whose rows has a response, naming them and their rows.
check_answered <- function(code, given, o, ids, what, call) {
  n_given <- tabulate(if (isTRUE(given)) code else code[given], length(ids))
  none <- which(n_given == 0)
  if (length(none) == 0) return(invisible())
  first <- none[1]
  rows <- sort(o[code == first])
  id <- if (is.character(ids)) paste0("'", ids[first], "'") else id_text(ids[first])
  why <- if (length(rows) == 0) {
    paste0("it is a level of the column or of `items` but in no row of `data` (a subset of ",
           "the data keeps its factor levels: drop the unused ones with `droplevels()`)")
  } else sprintf("its %s NA; drop %s", row_list(rows), if (length(rows) > 1) "them" else "it")
  stop_arg(sprintf("%s %s has no response: %s%s.", what, id, why,
                   if (length(none) > 1) sprintf(" (%d %ss without a response in all)",
                                                 length(none), tolower(what)) else ""),
           call = call)
}

# The number of persons of long data.
n_persons <- function(x) length(x$persons)

# The number of responses of each person of long data.
responses_per_person <- function(x) diff(x$start)

# The responses of the consecutive persons `rows` of data kept by person
# (`start`, each person's first position less one): their positions `at`,
# and `ends`, each person's end in c(0, cumsum(v)) for a vector `v` over
# them, so that person_sums() gives every person's sum of `v` (and
# ends - 1 is their `start` among themselves).
person_slice <- function(start, rows) {
  first <- start[rows[1]]
  list(at = (first + 1L):start[rows[length(rows)] + 1L],
       ends = start[c(rows[1], rows + 1L)] - first + 1L)
}

# Every person's sum of `v` (a value per response of a slice) as a
# difference of running sums.
person_sums <- function(v, ends) diff(c(0, cumsum(v))[ends])

# The methods of long data as the caller's data (see data-responses.R).

# Long data are checked when they are made, and stay sparse.
#' @export
response_matrix.quovela_long <- function(data, arg = "data", call = NULL) data

#' @export
item_names.quovela_long <- function(data) data$items

#' @export
person_ids.quovela_long <- function(data, resp = data) resp$persons

#' @export
n_data_rows.quovela_long <- function(resp) n_persons(resp)

# Long data's persons have responses, except those that a table of persons
# adds (table_persons()).
#' @export
answered_rows.quovela_long <- function(resp) responses_per_person(resp) > 0

# A table of persons defines the sample of long data: its persons who have
# no response are added, without responses, so that scores and plausible
# values are given for every person it lists. They keep the order of the
# persons where the long data's are sorted, and follow them otherwise (a
# factor's levels).
#' @export
table_persons.quovela_long <- function(resp, person_data) {
  column <- resp$person_column
  if (!is.data.frame(person_data) || !column %in% names(person_data)) return(resp)
  ids <- person_data[[column]]
  if (is.factor(ids)) ids <- as.character(ids)
  persons <- resp$persons
  extra <- unique(ids[!is.na(ids) & is.na(match_ids(ids, persons))])
  if (length(extra) == 0) return(resp)
  if (is.numeric(persons) != is.numeric(extra)) {
    persons <- id_text(persons)
    extra <- id_text(extra)
  }
  all <- c(persons, extra)
  if (!is.unsorted(persons)) all <- sort(all)
  k <- integer(length(all))
  k[match(persons, all)] <- responses_per_person(resp)
  resp$persons <- all
  resp$start <- c(0L, cumsum(k))
  resp
}

# The long data of the persons `rows` alone.
long_persons <- function(long, rows) {
  k <- responses_per_person(long)[rows]
  at <- sequence(k, from = long$start[rows] + 1L)
  structure(list(persons = long$persons[rows], items = long$items,
                 person_column = long$person_column, start = c(0L, cumsum(k)),
                 item = long$item[at], x = long$x[at]),
            class = "quovela_long")
}

# Groups or weights of long data matched to its persons by id: a vector
# named by person id, or the name of a column of `person_data` (matched by
# the long data's person column); an unnamed vector is taken in the order
# of the long data's persons.
#' @export
person_groups.quovela_long <- function(x, resp, person_data = NULL, call = NULL, arg = "group") {
  if (is.null(x)) return(x)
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
    # Missing weights are refused by the one check of weights
    # (check_weights()), as those of every other kind of data are.
    if (anyNA(g) && arg != "weights") {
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
                                 id_text(resp$persons[which(is.na(at))[1]]))
                       }), call = call)
    }
    return(unname(x[at]))
  }
  x
}

#' @export
group_column.quovela_long <- function(data, group, person_data = NULL) {
  list(data = data, group = group)
}

#' @export
person_data_rows.quovela_long <- function(person_data, data, call = NULL) {
  person_rows(person_data, data, "person_data", call)
}

#' @export
person_key.quovela_long <- function(data) list(column = data$person_column, in_order = FALSE)

#' @export
aligned_person_data.quovela_long <- function(person_data, data, call = NULL) person_data

#' @export
answer_counts.quovela_long <- function(resp, counted, group, n_groups) {
  n_items <- length(resp$items)
  if (n_groups == 1 && all(counted)) {
    return(list(n = matrix(tabulate(resp$item, n_items), n_items),
                correct = matrix(tabulate(resp$item[resp$x == 1L], n_items), n_items)))
  }
  k <- responses_per_person(resp)
  keep <- rep.int(counted, k)
  code <- (rep.int(group, k)[keep] - 1L) * n_items + resp$item[keep]
  size <- n_items * n_groups
  list(n = matrix(tabulate(code, size), n_items),
       correct = matrix(tabulate(code[resp$x[keep] == 1L], size), n_items))
}

#' @export
view_responses.quovela_long <- function(resp, rows, item_of_col, labels) {
  k <- diff(resp$start)[rows]
  at <- sequence(k, from = resp$start[rows] + 1L)
  person <- rep.int(seq_along(rows), k)
  col <- match(resp$item[at], item_of_col)
  # Each person's answers in the order of the group's columns.
  o <- order(person, col, method = "radix")
  structure(list(persons = resp$persons[rows], items = labels, person_column = resp$person_column,
                 start = c(0L, cumsum(k)), item = col[o], x = resp$x[at][o]),
            class = "quovela_long")
}

# The fingerprint of long data: each person's projection is that of the
# dense row, a missing answer coded 2, built from the sum over all items
# plus the answered items' differences.
#' @export
data_signature.quovela_long <- function(resp, weight, gs) {
  long <- resp
  dirs <- signature_directions(length(gs$items))
  data <- grouped <- numeric(4)
  grouped_data <- length(gs$levels) > 1
  for (rows in row_blocks(n_persons(long), 2^16)) {
    proj <- person_projections(long, rows, dirs)
    data <- data + colSums(cos(proj) * weight[rows])
    if (grouped_data) {
      proj <- proj + outer(gs$index[rows], dirs[1, ])
      grouped <- grouped + colSums(cos(proj) * weight[rows])
    }
  }
  list(data = data, groups = if (grouped_data) grouped)
}

# The projections of the answers of the persons `rows` of long data on the
# directions `dirs` of signature_directions() (a row per person, one
# column per direction).
person_projections <- function(long, rows, dirs) {
  r <- dirs[-1, , drop = FALSE]
  sl <- person_slice(long$start, rows)
  xd <- long$x[sl$at] - 2
  it <- long$item[sl$at]
  proj <- vapply(1:4, function(c) person_sums(r[it, c] * xd, sl$ends), numeric(length(rows)))
  matrix(proj, length(rows), 4) + rep(2 * colSums(r), each = length(rows))
}
