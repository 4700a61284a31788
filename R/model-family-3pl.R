# The three-parameter logistic model as an item family,
#
#   P = c + (1 - c) / (1 + exp(-(a theta - nu))),
#
# with a lower asymptote c, the chance that a person of the lowest ability
# answers right (a guess among a multiple-choice item's options). Its
# M-step is Newton's method in R (family_mstep_newton()); c has a beta
# prior by default, as operational calibrations put one on it: without
# one, c is barely identified where few persons of low ability answer,
# and runs to 0 or towards 1. The log-odds are not linear in theta, so no
# shortcut of the 2PL (score classes, the E-step's envelope, the
# information's powers of theta) is taken for its items.

# The default prior of c: Beta(5, 17), mode 0.2, the usual prior for items
# of five options.
default_c_prior <- c(5, 17)

# The 3PL family with the beta prior `c_prior` (alpha, beta) on c, or none
# (NULL). Each of alpha and beta must be at least 1, so that the prior has
# a mode in [0, 1).
family_3pl <- function(c_prior = default_c_prior) {
  new_item_family("3PL", "3pl", prior = c_prior)
}

#' @export
family_parameters.quovela_family_3pl <- function(fam) c("a", "nu", "c")

# An item of a family without a lower asymptote has c = 0.
#' @export
family_absent.quovela_family_3pl <- function(fam) c(c = 0)

#' @export
family_bounds.quovela_family_3pl <- function(fam) list(a = c(-10, 10), nu = c(-40, 40), c = c(0, 0.95))

# The logit of the 2PL part at every item (rows) and node (columns).
three_pl_logit <- function(par, nodes) outer(par$a, nodes) - par$nu

#' @export
family_node_terms.quovela_family_3pl <- function(fam, par, nodes) {
  z <- three_pl_logit(par, nodes)
  g <- par$c
  # log(1 - P) = log(1 - c) + log(1 - L), finite however far out z is;
  # log P = log(c + (1 - c) L), which for c = 0 is the 2PL's log L.
  log1m <- log1p(-g) + stats::plogis(z, lower.tail = FALSE, log.p = TRUE)
  log_p <- log(g + (1 - g) * stats::plogis(z))
  zero <- g == 0
  if (any(zero)) log_p[zero, ] <- stats::plogis(z[zero, , drop = FALSE], log.p = TRUE)
  list(logit = log_p - log1m, log1m = log1m)
}

#' @export
family_prob.quovela_family_3pl <- function(fam, par, theta) {
  l <- stats::plogis(outer(theta, par$a) - rep(par$nu, each = length(theta)))
  g <- rep(par$c, each = length(theta))
  g + (1 - g) * l
}

#' @export
family_theta_derivs.quovela_family_3pl <- function(fam, par, theta) {
  z <- outer(theta, par$a) - rep(par$nu, each = length(theta))
  l <- stats::plogis(z)
  # 1 - L as exact as L: far above the item, 1 - l rounds to 0.
  m <- stats::plogis(z, lower.tail = FALSE)
  g <- rep(par$c, each = length(theta))
  a <- rep(par$a, each = length(theta))
  w <- (1 - g) * l * m
  list(p = g + (1 - g) * l, q = (1 - g) * m, d1 = w * a, d2 = w * (1 - 2 * l) * a^2,
       d3 = w * (1 - 6 * l * m) * a^3)
}

# With L the 2PL part and w = L (1 - L): dP/da = (1 - c) w theta, dP/dnu =
# -(1 - c) w, dP/dc = 1 - L; the second derivatives in (a, nu) are those
# times (1 - 2L), and those with c are -w theta and w.
#' @export
family_par_derivs.quovela_family_3pl <- function(fam, par, nodes) {
  z <- three_pl_logit(par, nodes)
  l <- stats::plogis(z)
  # L (1 - L) with 1 - L as exact as L, however far out z is.
  w <- l * stats::plogis(z, lower.tail = FALSE)
  s <- 1 - par$c
  th <- rep(nodes, each = length(par$a))
  dz <- s * w
  dz2 <- s * w * (1 - 2 * l)
  list(grad = list(a = dz * th, nu = -dz, c = stats::plogis(z, lower.tail = FALSE)),
       hess = list(`a a` = dz2 * th^2, `a nu` = -dz2 * th, `a c` = -w * th,
                   `nu a` = -dz2 * th, `nu nu` = dz2, `nu c` = w,
                   `c a` = -w * th, `c nu` = w, `c c` = 0 * w))
}

# The gradient and Hessian of each item's expected log-posterior in (a,
# nu, c), for the M-step, in closed form: one pass over the items' nodes
# where the general route (family_log_derivs()) forms the log-derivatives
# of P(1) and of P(0) for every pair of parameters. With r the expected
# right answers at a node, o the wrong ones, A = dP/dz = (1 - c) L (1 - L)
# and z = a theta - nu, the wrong answers' part o log(1 - c) + o log(1 - L)
# has the derivatives -o L and -o L (1 - L) in z and -o / (1 - c) and
# -o / (1 - c)^2 in c: no division by a 1 - P that may round to 0.
#' @export
family_expected_derivs.quovela_family_3pl <- function(fam, par, counts, correct, nodes,
                                                      prior_weight = 1) {
  z <- three_pl_logit(par, nodes)
  l <- stats::plogis(z)
  m <- stats::plogis(z, lower.tail = FALSE)
  g <- par$c
  w <- l * m
  wrong <- counts - correct
  big_a <- (1 - g) * w
  p <- g + (1 - g) * l
  s1 <- correct / p
  t1 <- s1 / p
  # In z: the gradient, and the curvature of the right answers' log P plus
  # that of the wrong answers' log(1 - L).
  gz <- s1 * big_a - wrong * l
  hz <- s1 * big_a * (1 - 2 * l) - t1 * big_a^2 - wrong * w
  # In z and c.
  hzc <- -s1 * w - t1 * big_a * m
  th2 <- nodes^2
  wrong_c <- rowSums(wrong) / (1 - g)
  n <- length(g)
  grad <- cbind(drop(gz %*% nodes), -rowSums(gz), rowSums(s1 * m) - wrong_c)
  hess <- array(0, c(n, 3, 3))
  hess[, 1, 1] <- drop(hz %*% th2)
  hess[, 1, 2] <- hess[, 2, 1] <- -drop(hz %*% nodes)
  hess[, 2, 2] <- rowSums(hz)
  hess[, 1, 3] <- hess[, 3, 1] <- drop(hzc %*% nodes)
  hess[, 2, 3] <- hess[, 3, 2] <- -rowSums(hzc)
  hess[, 3, 3] <- -rowSums(t1 * m^2) - wrong_c / (1 - g)
  with_log_prior(fam, par, grad, hess, prior_weight)
}

# The beta prior on c: its log density (with its normalising constant, as
# mirt's log-prior has it), gradient and Hessian, per item.
#' @export
family_log_prior.quovela_family_3pl <- function(fam, par) {
  pr <- fam$prior
  if (is.null(pr)) return(NULL)
  g <- par$c
  n <- length(g)
  value <- stats::dbeta(g, pr[1], pr[2], log = TRUE)
  grad <- matrix(0, n, 3)
  hess <- array(0, c(n, 3, 3))
  grad[, 3] <- (pr[1] - 1) / g - (pr[2] - 1) / (1 - g)
  hess[, 3, 3] <- -(pr[1] - 1) / g^2 - (pr[2] - 1) / (1 - g)^2
  list(value = value, grad = grad, hess = hess)
}

# The mode of the prior on c, where an item that cannot hold its c keeps
# it; the mode of the default prior without one.
c_prior_mode <- function(fam) {
  pr <- fam$prior %||% default_c_prior
  (pr[1] - 1) / (pr[1] + pr[2] - 2)
}

# The classical start less the guessing: c at its prior's mode, and the
# threshold that gives the proportion correct p with it.
#' @export
family_start.quovela_family_3pl <- function(fam, p, a, nu) {
  g <- rep(c_prior_mode(fam), length(p))
  above <- pmin(pmax((p - g) / (1 - g), 0.02), 0.98)
  list(a = a, nu = item_start_threshold(above, a), c = g)
}

#' @export
family_export.quovela_family_3pl <- function(fam, par) {
  list(a1 = par$a, d = -par$nu, g = par$c, u = rep(1, length(par$a)))
}
