# Where the items sit on the ability scale, and which items the analyses
# built on a single location per item can take. Every analysis that needs
# an item's location (the Wright map, the thresholds, their plots) asks
# item_locations(); a family of items with more than one threshold per item
# adds its own here.

# The Thurstonian thresholds of the items of a parameter set `par` (with
# the families of its items, model_families()): for every item (a row) and
# every score k above 0 (a column), the ability at which P(X >= k) =
# `prob`, as each item's family places it. A dichotomous item has one;
# for a 2PL item at prob = 1/2 it is its difficulty b = nu / a. An item
# whose curve never reaches `prob` (a 3PL item's at or below its c) has NA.
item_locations <- function(par, prob = 0.5) {
  out <- matrix(items_ability_at(model_families(par), par, prob), ncol = 1)
  colnames(out) <- "threshold_1"
  out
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
