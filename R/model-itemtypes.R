# Which family each item has: the item types that fit_irt() takes (mirt's
# names), a model's families (2PL items where a model has none), and the
# refusal of an analysis written for the 2PL alone.

# The item families that an itemtype names.
itemtype_names <- c("2PL", "3PL", "Rasch", "gpcm", "graded")

# The item types of items scored in more than two categories, whose data
# are kept by category (category_long()).
category_itemtypes <- c("gpcm", "graded")

# The families of `items` from `itemtype` (one name for all, one per item,
# or family objects), with which items are Rasch items (slopes held at 1).
itemtype_families <- function(itemtype, items, c_prior = NULL, call = NULL, K = NULL) {
  n <- length(items)
  # Answers scored in categories: every item's family takes its K.
  if (!is.null(K)) {
    return(list(families = category_families(itemtype, K, c_prior, call), rasch = rep(FALSE, n)))
  }
  allowed <- paste0("\"", itemtype_names, "\"", collapse = ", ")
  if (inherits(itemtype, "quovela_family")) itemtype <- list(itemtype)
  is_family <- is.list(itemtype) && length(itemtype) > 0 &&
    all(vapply(itemtype, inherits, logical(1), "quovela_family"))
  if (!is_family && (!is.character(itemtype) || anyNA(itemtype) || length(itemtype) == 0)) {
    stop_arg(sprintf("`itemtype` must be one of %s, one for all items or one per item (%d); got %s.",
                     allowed, n, describe(itemtype)), call = call,
             class = "quovela_error_itemtype")
  }
  if (!length(itemtype) %in% c(1L, n)) {
    stop_arg(sprintf("`itemtype` must give one item type for all items or one per item (%d); got %d.",
                     n, length(itemtype)), call = call, class = "quovela_error_itemtype")
  }
  if (is_family) {
    fams <- if (length(itemtype) == 1) rep(itemtype, n) else itemtype
    keys <- vapply(fams, function(f) paste(deparse(unclass(f)), collapse = ""), "")
    first <- match(keys, keys)
    used <- unique(first)
    return(list(families = item_families(fams[used], match(first, used)), rasch = rep(FALSE, n)))
  }
  types <- rep_len(itemtype, n)
  unknown <- setdiff(unique(types), itemtype_names)
  if (length(unknown) > 0) {
    stop_arg(sprintf("`itemtype` must name item types among %s; got %s.", allowed,
                     quote_items(unknown)), call = call, class = "quovela_error_itemtype")
  }
  # Items scored in categories have their numbers of categories `K` from
  # the data (category_long()); none may pass here as a 2PL item.
  if (any(types %in% category_itemtypes)) stop("items scored in categories reached the 2PL's fit")
  kind <- ifelse(types == "3PL", "3PL", "2PL")
  used <- intersect(c("2PL", "3PL"), kind)
  make <- list(`2PL` = function() family_2pl(), `3PL` = function() family_3pl(c_prior))
  fams <- lapply(used, function(u) make[[u]]())
  list(families = item_families(fams, match(kind, used)), rasch = types == "Rasch")
}

# Every item a 2PL item.
all_2pl_families <- function(n) item_families(list(family_2pl()), rep(1L, n))

# The item families of a model (its constraints'), or of a parameter set
# that carries them (`par$families`); 2PL items where none are given.
model_families <- function(x, n = NULL) {
  fams <- if (inherits(x, "quovela_model")) x$constraints$families else x$families
  fams %||% all_2pl_families(n %||% length(x$a))
}

# Whether a model (or a parameter set) has items of families other than
# the 2PL's.
has_other_families <- function(x) !families_have(model_families(x), "closed_form_2pl")

# Refuses a fit with items of other families than the 2PL's for an
# analysis written for the 2PL alone, saying why: a number computed there
# from the 2PL's closed forms would be wrong, not approximate.
check_family_2pl <- function(fit, what, call = NULL) {
  fams <- model_families(fit$model)
  if (families_have(fams, "closed_form_2pl")) return(invisible())
  other <- unique(family_names(fams)[!vapply(fams$families, family_flag, logical(1),
                                             "closed_form_2pl")[fams$of]])
  stop_arg(sprintf(paste0("%s is computed for 2PL items only; this fit has %s items, for which ",
                          "it is not available yet."), what, quote_items(other)),
           call = call, class = "quovela_error_family")
}

# The families of the items from `itemtype` (one for all or one per item)
# and their numbers of categories `K`.
category_families <- function(itemtype, K, c_prior, call) {
  n <- length(K)
  allowed <- c("2PL", "3PL", category_itemtypes)
  if (!is.character(itemtype) || anyNA(itemtype) || !length(itemtype) %in% c(1L, n)) {
    stop_arg(sprintf(paste0("`itemtype` of a test scored in categories must be %s, one for all ",
                            "items or one per item (%d); got %s."),
                     paste0("\"", allowed, "\"", collapse = ", "), n, describe(itemtype)),
             call = call, class = "quovela_error_itemtype")
  }
  types <- rep_len(itemtype, n)
  if ("Rasch" %in% types) {
    stop_arg("Rasch items in a test scored in categories are not available yet; use \"2PL\".",
             call = call, class = "quovela_error_family")
  }
  unknown <- setdiff(types, allowed)
  if (length(unknown) > 0) {
    stop_arg(sprintf("`itemtype` must name item types among %s; got %s.",
                     paste0("\"", allowed, "\"", collapse = ", "), quote_items(unknown)),
             call = call, class = "quovela_error_itemtype")
  }
  binary <- types %in% c("2PL", "3PL") & K > 2
  if (any(binary)) {
    stop_arg(sprintf(paste0("%s and %s items take two categories; %s have more (%s): make them ",
                            "\"gpcm\" or \"graded\" items."), "2PL", "3PL",
                     quote_items(names(K)[binary]), paste(K[binary], collapse = ", ")),
             call = call, class = "quovela_error_itemtype")
  }
  key <- ifelse(types %in% category_itemtypes, paste(types, K), types)
  used <- unique(key)
  make <- function(u) {
    parts <- strsplit(u, " ")[[1]]
    switch(parts[1], `2PL` = family_2pl(), `3PL` = family_3pl(c_prior),
           gpcm = family_gpcm(as.integer(parts[2])), graded = family_graded(as.integer(parts[2])))
  }
  item_families(lapply(used, make), match(key, used))
}
