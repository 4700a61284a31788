# Checks of the caller's response data: the responses as an integer
# matrix, their item names, new rows to score, the frequencies, and whether
# the data identify every item (and every freed item in every group).

# The responses as an integer matrix, after checking that every value is 0,
# 1 or NA. An integer matrix is used as it is, without a copy; anything else
# is converted column by column, so that besides the result no temporary is
# as large as the data. Its dimnames are not used: see item_names().
response_matrix <- function(data, arg = "data", call = NULL) UseMethod("response_matrix")

#' @export
response_matrix.default <- function(data, arg = "data", call = NULL) {
  if (is.data.frame(data)) {
    ok <- vapply(data, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(ok)) {
      bad <- which(!ok)[1]
      stop_arg(sprintf("`%s` must have numeric, integer or logical columns; column '%s' is %s.%s",
                       arg, names(data)[bad], class(data[[bad]])[1],
                       column_hint(data, bad, arg)), call = call)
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
                              "in row %d (%d such values in that column).%s"),
                       arg, items[j], format(x[bad[1]]), bad[1], length(bad),
                       coding_hint(x, items[j])), call = call)
    }
    if (!in_place) resp[, j] <- as.integer(x)
  }
  resp
}

# What a column that is not numeric most likely is, and what to do: long
# data (a row per person, item and response), a factor of 0/1 answers,
# groups or ids.
column_hint <- function(data, j, arg) {
  x <- data[[j]]
  name <- names(data)[j]
  long <- long_shape(data)
  if (!is.null(long)) {
    return(sprintf(paste0(" It looks like long data, a row per person, item and response: give ",
                          "it to `long_responses(%s, person = \"%s\", item = \"%s\", ",
                          "response = \"%s\")` first."), arg, long[1], long[2], long[3]))
  }
  values <- unique(as.character(x[!is.na(x)]))
  if (all(values %in% c("0", "1"))) {
    return(sprintf(" Its values are 0 and 1 as %s: convert it with `as.integer(as.character(%s$%s))`.",
                   if (is.factor(x)) "factor levels" else "text", arg, name))
  }
  if (length(values) <= 10) {
    return(sprintf(paste0(" If it holds the groups of the rows, give its name as `group = \"%s\"`, ",
                          "which takes it out of the responses; otherwise drop it, or recode its ",
                          "values (%s) to 0/1."), name, quote_items(utils::head(values, 4))))
  }
  sprintf(" With %d different values it is not an item (an id?): drop the column '%s', or use it as the data's row names.",
          length(values), name)
}

# The columns (person, item, response) of a data frame that has the shape
# of long data: an id column with repeated values, a column of item names
# with repeated values, and a 0/1 column; NULL for any other.
long_shape <- function(data) {
  if (ncol(data) < 3 || nrow(data) < 2) return(NULL)
  binary <- vapply(data, function(col) {
    (is.numeric(col) || is.logical(col)) && all(col[!is.na(col)] %in% c(0, 1))
  }, logical(1))
  repeated_values <- vapply(data, function(col) anyDuplicated(col) > 0, logical(1))
  labels <- vapply(data, function(col) is.character(col) || is.factor(col), logical(1))
  keys <- which(repeated_values & !binary)
  if (!any(binary) || length(keys) < 2 || !any(labels[keys])) return(NULL)
  # The items are the fewer of the two, the persons the more.
  n_values <- vapply(data[keys], function(col) length(unique(col)), numeric(1))
  item <- names(data)[keys][which.min(n_values)]
  person <- names(data)[keys][which.max(n_values)]
  if (item == person) return(NULL)
  c(person, item, names(data)[binary][1])
}

# What a column of values other than 0/1 most likely is, and what to do:
# an item coded 1/2, an id or other non-item column, or a code for missing.
coding_hint <- function(x, name) {
  v <- x[!is.na(x)]
  values <- unique(v)
  if (length(values) <= 2 && all(values %in% c(1, 2))) {
    return(sprintf(" It looks coded 1/2: recode it to 0/1 (`x - 1`, if 2 is correct)."))
  }
  odd <- setdiff(values, c(0, 1))
  if (all(odd %in% c(-99, -9, -1, 8, 9, 99, 999))) {
    return(sprintf(" %s look%s like a code for a missing answer: set those cells to NA.",
                   paste(sort(odd), collapse = ", "), if (length(odd) == 1) "s" else ""))
  }
  if (length(values) > 10) {
    return(sprintf(" With %d different values it is not an item (an id, a score?): drop the column '%s'.",
                   length(values), name))
  }
  ""
}

# Item names: the column names, or item1, item2, ...
item_names <- function(data) UseMethod("item_names")

#' @export
item_names.default <- function(data) {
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
  if (is_column_name(freq)) {
    stop_arg(sprintf(paste0("`freq = \"%s\"` names no column of `data`; give the frequencies ",
                            "or the name of the column of `data` that holds them."), freq),
             call = call)
  }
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

# Number of answered items in each row.
answers_per_row <- function(resp) {
  n <- integer(nrow(resp))
  for (j in seq_len(ncol(resp))) n <- n + !is.na(resp[, j])
  n
}

# Every item needs answers, and both answers, among the rows of positive
# frequency: `counts` holds their answers and correct answers per item and
# group (answer_counts()).
check_identified <- function(counts, items, call = NULL) {
  n_obs <- rowSums(counts$n)
  n_correct <- rowSums(counts$correct)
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

# Every freed item needs both answers in every group that answered it (a
# group that has none has no copy of it: virtual_items()).
check_freed_identified <- function(counts, gs, items, call = NULL) {
  problems <- freeing_problems(counts, gs$levels, which(gs$free), absent_ok = TRUE)
  if (length(problems) > 0) {
    j <- as.integer(names(problems)[1])
    stop_arg(sprintf(paste0("Freed item '%s' has %s; its parameters are not identified there. ",
                            "Do not free it, or merge the group."), items[j], problems[[1]]),
             call = call)
  }
  invisible()
}

# Why items `which` (positions) cannot be freed across groups: for each item
# that has, in some group, no answers or only one of 0 and 1 among the rows
# of positive frequency (`counts`, answer_counts() over them), the reason
# ("only 1 among its answers in group 'B'"), named by the item's position.
# Empty when all can be freed. With `absent_ok`, a group without answers
# is no problem: the item is freed among the groups that took it.
freeing_problems <- function(counts, levels, which, absent_ok = FALSE) {
  out <- character()
  if (length(which) == 0) return(out)
  for (j in which) {
    for (g in seq_along(levels)) {
      n <- counts$n[j, g]
      x1 <- counts$correct[j, g]
      if (absent_ok && n == 0) next
      if (n == 0 || x1 == 0 || x1 == n) {
        out[as.character(j)] <- sprintf("%s in group '%s'", if (n == 0) {
          "no answers"
        } else sprintf("only %d among its answers", if (x1 == 0) 0L else 1L), levels[g])
        break
      }
    }
  }
  out
}

