# What the model and person checks (item fit, M2, residuals, person fit,
# reliability, the score table) ask of a fit's items, whatever their
# families. Each helper takes a parameter set that carries its items'
# families (fit_item_par()) and asks the families; a parameter set without
# them is one of 2PL items, and gets the 2PL's closed forms, so that the
# checks of a 2PL fit are what they were to the last bit.

# The item parameters of a fit, with the families of its items where it
# has them (a fit with items of other families than the 2PL's).
fit_item_par <- function(fit) with_families(item_par(fit), fit$model$constraints$families)

# P(1) of every item (rows) at every node (columns).
items_node_prob <- function(par, nodes) {
  if (is.null(par$families)) return(item_node_prob(par, nodes))
  family_item_node_prob(par$families, par, nodes)
}

# P(1) at each ability (rows) for each item (columns).
items_ability_prob <- function(theta, par) {
  if (is.null(par$families)) return(ability_prob(theta, par))
  family_ability_prob(par$families, par, theta)
}

# P, log P and log(1 - P) at each ability (rows) for each item (columns),
# the logs from the families' node terms, finite however far out.
items_ability_log_prob <- function(theta, par) {
  if (is.null(par$families)) return(ability_log_prob(theta, par))
  tm <- by_family(par$families, par, function(fam, sub, k) {
    t <- family_node_terms(fam, sub, theta)
    list(logit = t(t$logit), log1m = t(t$log1m))
  }, by_row = FALSE)
  log_p <- tm$logit + tm$log1m
  list(p = exp(log_p), log_p = log_p, log_q = tm$log1m)
}

# What the scoring and person-fit terms need of every item at abilities
# `theta` (abilities x items): P, its derivatives P' and P'' in theta, the
# log-odds, and h = P' / (P Q), the weight of an answer's residual in the
# score of theta. For the 2PL h is the slope and the log-odds are linear.
items_ability_terms <- function(theta, par) {
  if (is.null(par$families)) {
    p <- ability_prob(theta, par)
    a <- rep(par$a, each = length(theta))
    d1 <- p * (1 - p) * a
    return(list(p = p, d1 = d1, d2 = d1 * (1 - 2 * p) * a, logit = ability_logit(theta, par),
                h = a + 0 * p))
  }
  d <- family_ability_derivs(par$families, par, theta)
  lp <- items_ability_log_prob(theta, par)
  h <- d$d1 / (d$p * d$q)
  # Far out, where P Q has underflowed, P' has too and the answer says
  # nothing of theta.
  h[!is.finite(h)] <- 0
  list(p = d$p, d1 = d$d1, d2 = d$d2, logit = lp$log_p - lp$log_q, h = h)
}

# The test information sum_j P'_j^2 / (P_j Q_j) at every node.
items_node_information <- function(par, nodes) {
  if (is.null(par$families)) return(node_test_information(par, nodes))
  d <- items_ability_terms(nodes, par)
  rowSums(d$d1 * d$h)
}

# The derivatives of every item's P(1) at the nodes (items x nodes) in each
# of the item parameters `params`, from the families' derivatives: 0 in a
# parameter that an item's family does not have (a 2PL item's c).
items_prob_gradient <- function(par, nodes, params = setdiff(names(par), "families")) {
  if (is.null(par$families)) return(item_prob_gradient(item_node_prob(par, nodes), nodes))
  fams <- par$families
  n <- length(fams$of)
  out <- stats::setNames(lapply(params, function(u) matrix(0, n, length(nodes))), params)
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    d <- family_par_derivs(fams$families[[i]], lapply(par[params], `[`, k), nodes)$grad
    for (u in intersect(names(d), params)) out[[u]][k, ] <- d[[u]]
  }
  out
}

# Each item's own free parameters, which an item-level test loses degrees
# of freedom for: every parameter the fit estimates for the item alone
# (its threshold, its c), and its slope unless it is fixed or shared with
# other items in a set of equal slopes.
item_own_free_counts <- function(cons) {
  own <- setdiff(names(cons$est), "a")
  n <- as.integer(cons$est$a & cons$slope_set == 0)
  for (u in own) n <- n + as.integer(cons$est[[u]])
  n
}

# The value of every item parameter that some family of `fams` (item
# families, or NULL) has and another lacks, in an item that lacks it (the
# 2PL's c = 0): a named vector.
families_absent_values <- function(...) {
  vals <- unlist(lapply(list(...), function(fams) {
    if (is.null(fams)) return(NULL)
    unlist(lapply(fams$families, family_absent))
  }))
  vals[!duplicated(names(vals))]
}

# The estimated flags and fixed values of the item parameter `p` in the
# item constraints `cons`, an item whose family lacks it holding it at
# `absent`.
constraint_of <- function(cons, p, absent) {
  n <- length(cons$est[[1]])
  list(est = cons$est[[p]] %||% rep(FALSE, n), fixed = cons$fixed[[p]] %||% rep(unname(absent[p]), n))
}

# Whether the items of a fit carry a prior on their parameters (a 3PL's on
# c): its log-likelihood is then that at its posterior mode.
fit_has_item_prior <- function(fit) {
  fams <- fit$model$constraints$families
  !is.null(fams) && any(vapply(fams$families, has_prior, logical(1)))
}
