# The 2PL as an item family: P = 1 / (1 + exp(-(a theta - nu))). Its
# methods are the closed forms of R/model-items.R, and its M-step is the
# native routine's (item_mstep()), so that a fit of 2PL items is the same
# to the last bit whether or not it knows of families. The Rasch model is
# the 2PL with its slopes held at 1.

family_2pl <- function() {
  new_item_family("2PL", "2pl",
                  flags = list(logit_linear = TRUE, sum_sufficient = TRUE, closed_form_2pl = TRUE))
}

#' @export
family_parameters.quovela_family_2pl <- function(fam) c("a", "nu")

#' @export
family_bounds.quovela_family_2pl <- function(fam) list(a = c(-10, 10), nu = c(-40, 40))

#' @export
family_node_terms.quovela_family_2pl <- function(fam, par, nodes) item_node_terms(par, nodes)

# P at abilities (abilities x items).
#' @export
family_prob.quovela_family_2pl <- function(fam, par, theta) ability_prob(theta, par)

#' @export
family_theta_derivs.quovela_family_2pl <- function(fam, par, theta) {
  z <- ability_logit(theta, par)
  p <- stats::plogis(z)
  q <- stats::plogis(z, lower.tail = FALSE)
  w <- p * q
  a <- rep(par$a, each = length(theta))
  list(p = p, q = q, d1 = w * a, d2 = w * (1 - 2 * p) * a^2, d3 = w * (1 - 6 * w) * a^3)
}

# dP / d(a, nu) = P Q (theta, -1), and the second derivatives P Q (1 - 2P)
# times the products of those.
#' @export
family_par_derivs.quovela_family_2pl <- function(fam, par, nodes) {
  p <- item_node_prob(par, nodes)
  w <- p * (1 - p)
  w2 <- w * (1 - 2 * p)
  th <- rep(nodes, each = nrow(p))
  list(grad = list(a = w * th, nu = -w),
       hess = list(`a a` = w2 * th^2, `a nu` = -w2 * th, `nu a` = -w2 * th, `nu nu` = w2))
}

#' @export
family_export.quovela_family_2pl <- function(fam, par) {
  list(a1 = par$a, d = -par$nu, g = rep(0, length(par$a)), u = rep(1, length(par$a)))
}
