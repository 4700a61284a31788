# The item model: the 2PL in slope/threshold form,
#
#   P_j(theta) = 1 / (1 + exp(-(a_j theta - nu_j))),
#
# and everything the package computes from it: the probabilities and their
# logs, the information, the derivatives in theta and in the item
# parameters, the expected complete-data log-likelihood of the EM, and the
# starting values that match an item's classical statistics. Every other
# file asks this one; an item parameter set is a list with one element per
# parameter (`a`, `nu`), each with one value per item.

# The item parameters, in the order of the parameter vector.
item_parameters <- c("a", "nu")

# The logit a theta - nu is linear in the item parameters; its gradient in
# them is a power of theta with a sign: d/da = theta, d/dnu = -1. The
# scores of the standard errors, the Jacobian of the margins and the
# information are built from these.
logit_gradient <- list(a = c(power = 1, sign = 1), nu = c(power = 0, sign = -1))

# theta^power for a power of the logit's gradient; the power 0 is the
# number 1 and the power 1 theta itself, so that no product with them
# rounds differently from the plain expression.
gradient_power <- function(theta, power) {
  if (power == 0) 1 else if (power == 1) theta else theta^power
}

# The item parameters on the ability scale A theta + B: the items give the
# same probabilities at A theta + B as before at theta, a' = a / A and
# nu' = nu + a B / A. Other elements of `par` are left as they are.
rescaled_items <- function(par, A, B) {
  par$nu <- par$nu + par$a * B / A
  par$a <- par$a / A
  par
}

# The same move written from the other side, as the expanded EM takes it:
# abilities theta = centre + s theta', items a' = a s and nu' = nu - a
# centre on theta'.
expanded_items <- function(par, s, centre) {
  par$nu <- par$nu - par$a * centre
  par$a <- par$a * s
  par
}

# The Jacobian of rescaled_items() for one item, by (a, nu) rows and
# columns: d a' / d a = 1 / A, d nu' / d a = B / A, d nu' / d nu = 1.
rescaled_items_jacobian <- function(A, B) {
  matrix(c(1 / A, B / A, 0, 1), 2, 2, dimnames = list(item_parameters, item_parameters))
}

# The logit's linear form in theta, for the E-step's products: its slope
# and its constant (items x 2), logit = slope theta - constant.
logit_line <- function(par) cbind(par$a, par$nu)

# The derivative of the logit in theta of every item at abilities `theta`
# (abilities x items).
ability_logit_slope <- function(theta, par) matrix(par$a, length(theta), length(par$a), byrow = TRUE)

# The derivative of P(correct) in theta of every item (abilities x items),
# from the probabilities of ability_prob().
ability_prob_slope <- function(prob, par) prob * (1 - prob) * rep(par$a, each = nrow(prob))

# The derivatives of P(correct) of every item in its parameters at one
# ability `theta`, from its probabilities `p` there: all slopes, then all
# thresholds.
prob_parameter_gradient <- function(theta, p) {
  pq <- p * (1 - p)
  unlist(lapply(logit_gradient, function(g) {
    d <- pq * gradient_power(theta, g[["power"]])
    if (g[["sign"]] < 0) -d else d
  }), use.names = FALSE)
}

# P(correct) of items with slopes `a` and thresholds `nu` at abilities
# `theta` (vectors of one length, or recycled).
item_prob <- function(theta, a, nu) stats::plogis(a * theta - nu)

# The logit a theta - nu of every item (rows) at every node (columns).
item_node_logit <- function(par, nodes) outer(par$a, nodes) - par$nu

# P(correct) of every item (rows) at every node (columns).
item_node_prob <- function(par, nodes) stats::plogis(item_node_logit(par, nodes))

# The item-by-node logits and log(1 - P), computed stably: log P is their
# sum, so that the correct answers contribute the logit and every answer
# log(1 - P).
item_node_terms <- function(par, nodes) {
  logit <- item_node_logit(par, nodes)
  list(logit = logit, log1m = stats::plogis(logit, lower.tail = FALSE, log.p = TRUE))
}

# The logit at each ability (rows) for each item (columns).
ability_logit <- function(theta, par) outer(theta, par$a) - rep(par$nu, each = length(theta))

# P(correct) at each ability (rows) for each item (columns).
ability_prob <- function(theta, par) stats::plogis(ability_logit(theta, par))

# P, log P and log(1 - P) at each ability (rows) for each item (columns),
# the logs finite however far out the logit is.
ability_log_prob <- function(theta, par) {
  logit <- ability_logit(theta, par)
  list(p = stats::plogis(logit), log_p = stats::plogis(logit, log.p = TRUE),
       log_q = stats::plogis(logit, lower.tail = FALSE, log.p = TRUE))
}

# log P and log(1 - P) of one item (slope `a`, threshold `nu`) at abilities
# `theta` of any shape, finite however far out the logit is.
item_log_prob <- function(theta, a, nu) {
  logit <- a * theta - nu
  list(log_p = stats::plogis(logit, log.p = TRUE),
       log_q = stats::plogis(logit, lower.tail = FALSE, log.p = TRUE))
}

# Item information a^2 P (1 - P) from the probabilities of ability_prob().
ability_info <- function(prob, par) prob * (1 - prob) * rep(par$a^2, each = nrow(prob))

# The test information sum_j a_j^2 P_j (1 - P_j) at every node.
node_test_information <- function(par, nodes) {
  prob <- item_node_prob(par, nodes)
  as.vector(par$a^2 %*% (prob * (1 - prob)))
}

# What the estimating equations of ability need at `theta`, one value per
# row of answers `x` (0/1) answered where `o` is 1: the score in theta
# sum_j a_j (x_j - P_j) and the test information I = sum_j a_j^2 P_j Q_j;
# with `warm`, also Warm's J = sum_j a_j^3 P_j Q_j (Q_j - P_j) and its
# derivative in theta.
ability_score_terms <- function(theta, x, o, par, warm = FALSE) {
  p <- ability_prob(theta, par)
  pq <- p * (1 - p) * o
  out <- list(score = as.vector(((x - p) * o) %*% par$a), info = as.vector(pq %*% par$a^2))
  if (warm) {
    out$j <- as.vector((pq * (1 - 2 * p)) %*% par$a^3)
    out$dj <- as.vector((pq * (1 - 6 * p * (1 - p))) %*% par$a^4)
  }
  out
}

# The derivatives of every item's probabilities at the nodes (items x nodes)
# in each item parameter: P (1 - P) times the logit's gradient.
item_prob_gradient <- function(prob, nodes) {
  pq <- prob * (1 - prob)
  lapply(logit_gradient, function(g) {
    d <- if (g[["power"]] == 0) pq else pq * rep(gradient_power(nodes, g[["power"]]), each = nrow(pq))
    if (g[["sign"]] < 0) -d else d
  })
}

# Each item's expected complete-data log-likelihood at `par`, given the
# E-step's expected counts and correct counts at the nodes: sum over nodes
# of r log P + (n - r) log(1 - P).
item_expected_loglik <- function(e, par, nodes) {
  tm <- item_node_terms(par, nodes)
  rowSums(e$correct * tm$logit + e$counts * tm$log1m)
}

# The gradient of the expected complete-data log-likelihood (and of the
# marginal one, at the E-step's point) in every item parameter: the
# residuals r - n P at the nodes times the logit's gradient.
item_expected_gradient <- function(e, par, nodes) {
  resid <- e$correct - e$counts * item_node_prob(par, nodes)
  lapply(logit_gradient, function(g) {
    s <- if (g[["power"]] == 0) rowSums(resid) else as.vector(resid %*% gradient_power(nodes, g[["power"]]))
    if (g[["sign"]] < 0) -s else s
  })
}

# The Fisher scoring sums of every item at the nodes, for weights `counts`
# and probabilities clamped into [floor, 1 - floor]: w = n P (1 - P) summed
# with theta^0, theta^1 and theta^2.
item_fisher_sums <- function(counts, par, nodes, floor) {
  p <- pmin(pmax(item_node_prob(par, nodes), floor), 1 - floor)
  w <- counts * p * (1 - p)
  list(w = rowSums(w), w_theta = as.vector(w %*% nodes), w_theta2 = as.vector(w %*% nodes^2))
}

# The difficulty b = nu / a of every item, the ability at which P = 1/2,
# and its variance by the delta method, from the variances of a and nu and
# their covariance: the gradient of b is (-nu / a^2, 1 / a).
item_difficulty <- function(par) par$nu / par$a
difficulty_variance <- function(par, var_a, var_nu, cov_a_nu) {
  a <- par$a
  nu <- par$nu
  (nu / a^2)^2 * var_a + var_nu / a^2 - 2 * nu / a^3 * cov_a_nu
}

# Starting values from an item's classical statistics: the slope and the
# threshold whose normal-ogive counterparts give the biserial correlation
# `r` with the rest score and the proportion correct `p` (the logistic
# scale factor 1.702 turning one into the other).
item_start_slope <- function(r) 1.702 * r / sqrt(1 - r^2)
item_start_threshold <- function(p, a) -stats::qnorm(p) * sqrt(1.702^2 + a^2)
