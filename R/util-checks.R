# Argument checks shared by the exported functions. Every failure is an
# error of class "quovela_error" whose message names the argument, says
# what it must be and what it got.

stop_arg <- function(..., call = NULL, class = NULL) {
  msg <- paste0(...)
  stop(structure(class = c(class, "quovela_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# Refuses `what` of a fit with sampling weights, with the reason `why`:
# an error of class "quovela_error_weights" (and "quovela_error").
stop_weighted <- function(what, why, call = NULL) {
  stop(structure(class = c("quovela_error_weights", "quovela_error", "error", "condition"),
                 list(message = paste0(what, " of a fit with sampling weights is not available: ", why),
                      call = call)))
}

# The call that an argument error is reported in: the user's function, by
# name, so that the message reads "Error in fit_2pl() : ...".
user_call <- function(name) as.call(list(as.name(name)))

# A warning of class `class` (and "quovela_warning"), so that callers can
# catch or muffle one kind.
warn <- function(message, class) {
  warning(structure(class = c(class, "quovela_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# A short description of a value for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame with %d columns", ncol(x)))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  # A factor is stored as integers, which is not what its user sees.
  if (is.factor(x)) {
    return(sprintf("a factor of length %d (levels %s%s)", length(x),
                   quote_items(utils::head(levels(x), 3)), if (nlevels(x) > 3) ", ..." else ""))
  }
  if (length(x) == 0) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) == 1) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x))
  }
  with_article(sprintf("%s vector of length %d", typeof(x), length(x)))
}

with_article <- function(x) paste(if (grepl("^[aeiou]", x)) "an" else "a", x)

# A whole number in [min, max], returned as an integer. Infinite and
# fractional values are refused like any other out-of-range value, so that
# nothing downstream ever sizes an allocation from an unchecked count.
check_count <- function(x, name, min = 0, max = .Machine$integer.max, call = NULL) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x != round(x) ||
      x < min || x > max) {
    stop_arg(sprintf("`%s` must be a whole number from %s to %s; got %s.",
                     name, format_count(min), format_count(max), describe(x)), call = call)
  }
  invisible(as.integer(x))
}

format_count <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")

check_positive_number <- function(x, name, call = NULL) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0) {
    stop_arg(sprintf("`%s` must be a positive number; got %s.", name, describe(x)), call = call)
  }
  invisible(x)
}

# A probability strictly between 0 and 1 (a level, an alpha, a threshold's
# probability), one number.
check_probability <- function(x, name, call = NULL) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !(x > 0 && x < 1)) {
    stop_arg(sprintf("`%s` must be a number between 0 and 1; got %s.", name, describe(x)), call = call)
  }
  invisible(x)
}

# The first element of `x` if it is one of `choices` (as a default vector
# of choices is given), or an error that lists them.
check_choice <- function(x, choices, name, call = NULL, one_of = FALSE) {
  if (!is.character(x) || !x[1] %in% choices) {
    listed <- paste0("\"", choices, "\"")
    text <- paste(paste(listed[-length(listed)], collapse = ", "), "or", listed[length(listed)])
    stop_arg(sprintf("`%s` must be %s%s; got %s.", name, if (one_of) "one of " else "", text,
                     describe(x)), call = call)
  }
  x[1]
}

check_flag <- function(x, name, call = NULL) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop_arg(sprintf("`%s` must be TRUE or FALSE; got %s.", name, describe(x)), call = call)
  }
  invisible(x)
}

# Names that occur more than once, each once.
repeated <- function(x) unique(x[duplicated(x)])

# A description of an object that may have a class.
describe_object <- function(x) {
  if (is.object(x)) sprintf("an object of class \"%s\"", class(x)[1]) else describe(x)
}

# A fit from fit_2pl() with its response data, for the statistics computed
# from a fit.
check_fit <- function(fit, arg = "fit", call = NULL) {
  if (!inherits(fit, "quovela_2pl")) {
    stop_arg(sprintf("`%s` must be a fit from `fit_2pl()`; got %s.", arg, describe_object(fit)),
             call = call)
  }
  if (!inherits(fit$model, "quovela_model") ||
      !is_response_store(fit$model$data)) {
    stop_arg(sprintf(paste0("`%s` keeps no model and response data (its element `model` is %s); ",
                            "refit it with `fit_2pl()`."), arg, describe_object(fit$model)),
             call = call)
  }
  # The analyses read answers as right or wrong; a fit of answers kept by
  # category is refused by name rather than read so.
  if (scored_in_categories(fit)) {
    stop_arg(sprintf(paste0("`%s` has items scored in more than two categories (%s), for which ",
                            "this is not available yet."), arg,
                     quote_items(unique(family_names(fit$model$constraints$families)))), call = call,
             class = "quovela_error_family")
  }
  invisible(fit)
}

# Items given by position (whole numbers, as plot() takes them) turned into
# their names among `items`; any other value is returned as it is, for the
# caller's own checks. `of` says whose items they are, for the message.
as_item_names <- function(x, items, arg, of = "`data`", call = NULL) {
  if (!is.numeric(x) || length(x) == 0 || anyNA(x) || any(x != round(x))) return(x)
  bad <- x[x < 1 | x > length(items)]
  if (length(bad) > 0) {
    stop_arg(sprintf("`%s` positions must be 1 to %d (the items of %s); got %s.", arg,
                     length(items), of, paste(bad, collapse = ", ")), call = call)
  }
  items[x]
}

quote_items <- function(x) paste0("'", x, "'", collapse = ", ")

# Is `x` one string (not NA)?
is_one_string <- function(x) is.character(x) && length(x) == 1 && !is.na(x)

# Is `x` one column name, as `group = "school"` gives one?
is_column_name <- function(x) is_one_string(x)

# "rows 3, 8 and 12" (at most five named).
row_list <- function(rows) {
  shown <- rows[seq_len(min(5, length(rows)))]
  more <- if (length(rows) > 5) sprintf(" and %d more", length(rows) - 5) else ""
  sprintf("row%s %s%s", if (length(rows) > 1) "s" else "", paste(shown, collapse = ", "), more)
}

# Whether the fit's answers are kept by category (category_long()).
scored_in_categories <- function(fit) !is.null(fit$model$data$categories)
