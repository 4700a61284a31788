# Responses scored in categories: an item with K categories is answered
# with the codes 0, 1, ..., K - 1 (K = 2 is a right or wrong answer). The
# codes are checked here once, for the fits with polytomous items: every
# item's observed codes are whole numbers from 0 up, recoded to 0..K - 1
# in their order where they have gaps or do not start at 0 (with a message
# that says how), and an item answered in one category alone is refused,
# as its parameters could only run to a bound.

# The category codes of the items of `x` (a matrix or data frame, persons
# in rows): `x`, an integer matrix of the codes 0..K_j - 1 (NA missing)
# with the item names as column names, `K`, each item's number of
# categories, and `codes`, each item's observed codes as the caller gave
# them, so that category k of item j is the caller's code codes[[j]][k + 1].
response_categories <- function(x, arg = "data", call = NULL) {
  if (is.data.frame(x)) {
    factors <- names(x)[vapply(x, is.factor, logical(1))]
    if (length(factors) > 0) {
      stop_arg(sprintf(paste0("`%s` must hold category codes as numbers 0, 1, 2, ...; the items %s ",
                              "are factors, whose codes are not their labels: convert them with ",
                              "as.integer(as.character()) or score them first."),
                       arg, quote_items(factors)), call = call, class = "quovela_error_categories")
    }
    kinds <- vapply(x, function(v) is.numeric(v) || is.logical(v), logical(1))
    if (!all(kinds)) {
      stop_arg(sprintf("`%s` must hold numeric category codes; the items %s are not numeric.",
                       arg, quote_items(names(x)[!kinds])), call = call,
               class = "quovela_error_categories")
    }
    x <- as.matrix(x)
  }
  if (is.factor(x) || !is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop_arg(sprintf("`%s` must be a numeric matrix or data frame of category codes; got %s.",
                     arg, describe_object(x)), call = call, class = "quovela_error_categories")
  }
  items <- colnames(x) %||% paste0("item", seq_len(ncol(x)))
  storage.mode(x) <- "double"
  given <- which(!is.na(x))
  codes <- category_codes_by_item(x[given], col(x)[given], items, arg, call)
  out <- matrix(NA_integer_, nrow(x), ncol(x), dimnames = list(rownames(x), items))
  out[given] <- codes$x
  list(x = out, K = codes$K, codes = codes$codes)
}

# The category codes `v` (numbers, none missing) of the items `item`
# (positions among the names `items`), checked and recoded item by item:
# `x`, the codes 0..K_j - 1, and each item's `K` and observed `codes`.
category_codes_by_item <- function(v, item, items, arg, call) {
  n_items <- length(items)
  bad_values <- function(test, what) {
    hit <- which(test(v))
    if (length(hit) == 0) return(invisible())
    bad <- sort(unique(item[hit]))
    shown <- vapply(bad[seq_len(min(3, length(bad)))], function(j) {
      w <- unique(v[hit[item[hit] == j]])
      sprintf("%s (%s)", items[j], paste(format(utils::head(sort(w), 3)), collapse = ", "))
    }, "")
    stop_arg(sprintf("`%s` must hold category codes that are whole numbers from 0 up; %s: %s%s.",
                     arg, what, paste(shown, collapse = "; "), if (length(bad) > 3) "; ..." else ""),
             call = call, class = "quovela_error_categories")
  }
  bad_values(function(w) !is.finite(w), "items with infinite codes")
  bad_values(function(w) w != round(w), "items with codes that are not whole numbers")
  bad_values(function(w) w < 0, "items with negative codes")
  codes <- lapply(split(v, factor(item, seq_len(n_items))), function(w) sort(unique(w)))
  K <- lengths(codes)
  one <- which(K < 2)
  if (length(one) > 0) {
    what <- vapply(one, function(j) {
      if (K[j] == 0) sprintf("%s (no answers)", items[j]) else sprintf("%s (all %s)", items[j], codes[[j]])
    }, "")
    stop_arg(sprintf(paste0("Every item must be answered in at least two categories to be fitted; ",
                            "%s: drop %s."), paste(what, collapse = ", "),
                     if (length(one) == 1) "it" else "them"),
             call = call, class = "quovela_error_categories")
  }
  out <- integer(length(v))
  recoded <- character(0)
  for (j in seq_len(n_items)) {
    at <- which(item == j)
    out[at] <- match(v[at], codes[[j]]) - 1L
    if (!identical(codes[[j]], as.numeric(seq_len(K[j]) - 1L))) {
      recoded <- c(recoded, sprintf("%s: %s as %s", items[j], paste(codes[[j]], collapse = ", "),
                                    paste(seq_len(K[j]) - 1L, collapse = ", ")))
    }
  }
  if (length(recoded) > 0) {
    message(sprintf(paste0("Category codes recoded to 0, 1, ... in their order, as items' codes ",
                           "must be (%d item%s): %s."), length(recoded),
                    if (length(recoded) == 1) "" else "s", paste(recoded, collapse = "; ")))
  }
  names(K) <- names(codes) <- items
  list(x = out, K = K, codes = codes)
}

# The category codes of long data read with `categories = TRUE`
# (long_responses()): the codes of every answer, 0..K_j - 1, with each
# item's K and observed codes, as response_categories() gives them.
long_categories <- function(long, call = NULL) {
  category_codes_by_item(as.numeric(long$x), long$item, long$items, "response", call)
}

# Whether the matrix or data frame `x` holds codes other than 0 and 1 (NA
# aside): then some item has more than two categories, or codes that a
# fit of right and wrong answers does not take.
has_category_codes <- function(x) {
  if (is.data.frame(x)) {
    if (any(vapply(x, function(v) !(is.numeric(v) || is.logical(v)), logical(1)))) return(FALSE)
    x <- as.matrix(x)
  }
  is.matrix(x) && (is.numeric(x) || is.logical(x)) && any(!is.na(x) & x != 0 & x != 1)
}

# The caller's data (a matrix or data frame of category codes, or long
# data read with `categories = TRUE`) as long data of the codes 0..K_j - 1
# (the codes checked and recoded by category_codes_by_item()), with each
# item's number of categories `K` and its observed codes `codes`: the
# rows' order and the persons are the caller's, so that ids, frequencies
# and answered rows follow the data's generics as for right and wrong
# answers.
category_long <- function(data, call = NULL) {
  if (inherits(data, "quovela_long")) {
    codes <- long_categories(data, call)
    data$x <- codes$x
    data$categories <- NULL
    data$K <- codes$K
    data$codes <- codes$codes
    return(data)
  }
  resp <- response_categories(data, call = call)
  long <- matrix_long(resp$x, names(resp$K))
  long$K <- resp$K
  long$codes <- resp$codes
  long
}
