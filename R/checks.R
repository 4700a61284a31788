# Argument checks shared by the exported functions. Every failure is an
# error of class "quovela_error" whose message names the argument, says
# what it must be and what it got.

stop_arg <- function(..., call = NULL) {
  msg <- paste0(...)
  stop(structure(class = c("quovela_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# A short description of a value for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame with %d columns", ncol(x)))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (length(x) == 0) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) == 1) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x))
  }
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

check_count <- function(x, name, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) || x < min) {
    stop_arg(sprintf("`%s` must be a whole number of at least %s; got %s.",
                     name, format(min), describe(x)))
  }
  invisible(as.integer(x))
}

check_positive_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0) {
    stop_arg(sprintf("`%s` must be a positive number; got %s.", name, describe(x)))
  }
  invisible(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop_arg(sprintf("`%s` must be TRUE or FALSE; got %s.", name, describe(x)))
  }
  invisible(x)
}
