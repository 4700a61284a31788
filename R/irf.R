# The item response function of the 2PL, P = 1 / (1 + exp(-(a theta - nu))),
# and the item information a^2 P (1 - P), in the two orientations the
# package needs: items by nodes for the passes over persons, abilities by
# items for plots and simulation.

# P(correct) for every item (rows) at every node (columns).
item_node_prob <- function(a, nu, nodes) stats::plogis(outer(a, nodes) - nu)

# Item-by-node matrices of the model: the logit a * theta - nu, and
# log(1 - P), computed stably.
item_node_terms <- function(a, nu, nodes) {
  logit <- outer(a, nodes) - nu
  list(logit = logit, log1m = stats::plogis(logit, lower.tail = FALSE, log.p = TRUE))
}

# The logit a * theta - nu at each ability (rows) for each item (columns).
ability_item_logit <- function(theta, a, nu) outer(theta, a) - rep(nu, each = length(theta))

# P(correct) at each ability (rows) for each item (columns).
ability_item_prob <- function(theta, a, nu) stats::plogis(ability_item_logit(theta, a, nu))

# Item information from the probabilities of ability_item_prob().
ability_item_info <- function(prob, a) prob * (1 - prob) * rep(a^2, each = nrow(prob))
