# Where the items sit on the ability scale, and which items the analyses
# built on a single location per item can take. Every analysis that needs
# an item's location (the Wright map, the thresholds, their plots) asks
# item_locations(); a family of items with more than one threshold per item
# adds its own here.

# The Thurstonian thresholds of the items of a parameter set `par`: for
# every item (a row) and every score k above 0 (a column), the ability at
# which P(X >= k) = 1/2. A dichotomous logistic item has one, its
# difficulty b = nu / a (where a theta - nu = 0).
item_locations <- function(par) {
  out <- matrix(item_difficulty(par), ncol = 1)
  colnames(out) <- "threshold_1"
  out
}

# Refuses an analysis `what` of a fit whose items are not all logistic
# items with a slope and a threshold (the 2PL and the Rasch model), the
# ones it is built for: an error of class "quovela_error_family" (and
# "quovela_error").
check_logistic_items <- function(fit, what, call = NULL) {
  # Items with a slope and a threshold alone need not be 2PL items (a
  # family of its own may scale them): the family says.
  if (!is.null(fit$model)) check_family_2pl(fit, what, call)
  extra <- setdiff(colnames(fit$coefficients), item_parameters)
  if (length(extra) == 0) return(invisible(fit))
  msg <- sprintf(paste0("%s is built for items with a slope and a threshold (the 2PL and the ",
                        "Rasch model); this fit's items also have %s."),
                 what, paste0("`", extra, "`", collapse = ", "))
  stop(structure(class = c("quovela_error_family", "quovela_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# Refuses an analysis `what` of a fit with items answered in more than two
# categories, whose observed response function is not one proportion per
# node: an error of class "quovela_error_family".
check_dichotomous_items <- function(fit, what, call = NULL) {
  fams <- model_families(fit$model)
  k <- vapply(fams$families, family_categories, 1L)[fams$of]
  if (all(k == 2L)) return(invisible(fit))
  stop_arg(sprintf("%s is computed for items of two categories; %s have more.", what,
                   quote_items(fit$model$items[k > 2L])), call = call, class = "quovela_error_family")
}
