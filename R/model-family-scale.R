# What the scale's analyses ask of an item family: the change of scale
# with its Jacobian (linking, rescale_fit()), the item's information, the
# lowest probability of a right answer (the true score that no finite
# ability goes below, for equating), and the ability at which the item
# is answered right with a given probability (its Thurstonian threshold,
# for the thresholds and the Wright map). As in R/model-family.R, `par` holds
# the parameters of the items of one family, a vector per parameter.
#
#   family_rescale_jacobian(fam, par, A, B)
#                                 d u' / d v of the items on the scale
#                                 A theta + B (family_rescale()), for
#                                 every pair of the family's parameters:
#                                 an array items x parameters x parameters
#   family_information(fam, par, theta)
#                                 the item information at abilities
#                                 (abilities x items)
#   family_lower_asymptote(fam, par)
#                                 P(1) as theta goes to -Inf, per item
#   family_ability_at(fam, par, prob)
#                                 the theta at which P(1) = prob, per
#                                 item: NA where the curve never reaches
#                                 prob (at or below a lower asymptote)

family_rescale_jacobian <- function(fam, par, A, B) UseMethod("family_rescale_jacobian")
family_information <- function(fam, par, theta) UseMethod("family_information")
family_lower_asymptote <- function(fam, par) UseMethod("family_lower_asymptote")
family_ability_at <- function(fam, par, prob) UseMethod("family_ability_at")

# The Jacobian of family_rescale.quovela_family(): a' = a / A and nu' = nu
# + a B / A; every other parameter (a lower asymptote) stays as it is.
#' @export
family_rescale_jacobian.quovela_family <- function(fam, par, A, B) {
  params <- family_parameters(fam)
  n <- length(par[[params[1]]])
  out <- array(0, c(n, length(params), length(params)), dimnames = list(NULL, params, params))
  for (p in params) out[, p, p] <- 1
  out[, "a", "a"] <- 1 / A
  out[, "nu", "a"] <- B / A
  out
}

# The information P'^2 / (P (1 - P)) of a dichotomous item, from the
# family's derivatives in theta.
#' @export
family_information.quovela_family <- function(fam, par, theta) {
  d <- family_theta_derivs(fam, par, theta)
  d$d1^2 / (d$p * (1 - d$p))
}

#' @export
family_information.quovela_family_2pl <- function(fam, par, theta) {
  ability_info(ability_prob(theta, par), par)
}

# a^2 (P - c)^2 Q / ((1 - c)^2 P), written with L, the 2PL part, as
# (1 - c) a^2 L^2 (1 - L) / P, so that neither P - c nor Q is a difference
# of nearly equal numbers far out in theta.
#' @export
family_information.quovela_family_3pl <- function(fam, par, theta) {
  z <- outer(theta, par$a) - rep(par$nu, each = length(theta))
  l <- stats::plogis(z)
  q_l <- stats::plogis(z, lower.tail = FALSE)
  g <- rep(par$c, each = length(theta))
  p <- g + (1 - g) * l
  (1 - g) * rep(par$a^2, each = length(theta)) * l^2 * q_l / p
}

#' @export
family_lower_asymptote.quovela_family <- function(fam, par) numeric(length(par$a))

#' @export
family_lower_asymptote.quovela_family_3pl <- function(fam, par) par$c

# A family without a closed form: the root of P(theta) - prob, which is
# monotone in theta for a dichotomous item. The bracket goes out far
# enough for any item inside the default box (|nu| <= 40, |a| >= 1e-2);
# a curve that does not cross prob inside it does not reach prob at all.
#' @export
family_ability_at.quovela_family <- function(fam, par, prob) {
  n <- length(par[[1]])
  vapply(seq_len(n), function(j) {
    one <- lapply(par, `[`, j)
    f <- function(theta) family_prob(fam, one, theta)[, 1] - prob
    ends <- f(c(-1e4, 1e4))
    if (!all(is.finite(ends)) || prod(sign(ends)) >= 0) return(NA_real_)
    stats::uniroot(f, c(-1e4, 1e4), f.lower = ends[1], f.upper = ends[2], tol = 1e-12)$root
  }, numeric(1))
}

# a theta - nu = logit(prob); at prob = 1/2 this is the difficulty nu / a
# to the last bit (qlogis(0.5) is 0).
#' @export
family_ability_at.quovela_family_2pl <- function(fam, par, prob) (par$nu + stats::qlogis(prob)) / par$a

# The 2PL part must reach (prob - c) / (1 - c), which it does only where
# prob lies above c: at or below it, no ability is answered right that
# rarely.
#' @export
family_ability_at.quovela_family_3pl <- function(fam, par, prob) {
  above <- prob > par$c
  l <- ifelse(above, (prob - par$c) / (1 - par$c), NA_real_)
  (par$nu + stats::qlogis(l)) / par$a
}

# ---------------------------------------------------------------------------
# The same for all items at once, whatever their families (`fams`).

# The parameters of `fams`'s items that a parameter set `par` holds.
scale_item_params <- function(fams, par) intersect(family_union_parameters(fams), names(par))

# The items of `par` on the scale A theta + B, each by its family; the
# other elements of `par` (the ability model's) as they are.
items_rescaled <- function(fams, par, A, B) {
  params <- scale_item_params(fams, par)
  moved <- by_family(fams, par, function(fam, sub, k) family_rescale(fam, sub, A, B)[params],
                     params = params)
  for (p in params) par[[p]] <- stats::setNames(moved[[p]], names(par[[p]]))
  par
}

# The Jacobian of items_rescaled() for every item: an array items x
# parameters x parameters over the parameters of `par` (d u' / d v), the
# parameters an item's family lacks left as they are (1 on the diagonal).
items_rescale_jacobian <- function(fams, par, A, B) {
  params <- scale_item_params(fams, par)
  n <- length(fams)
  out <- array(0, c(n, length(params), length(params)), dimnames = list(NULL, params, params))
  for (p in params) out[, p, p] <- 1
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    fam <- fams$families[[i]]
    own <- family_parameters(fam)
    out[k, own, own] <- family_rescale_jacobian(fam, lapply(par[own], `[`, k), A, B)
  }
  out
}

# The information of every item (columns) at abilities `theta` (rows).
items_information <- function(fams, par, theta) {
  by_family(fams, par, function(fam, sub, k) family_information(fam, sub, theta), by_row = FALSE,
            params = scale_item_params(fams, par))
}

# The ability at which every item is answered right with probability
# `prob` (NA where it never is).
items_ability_at <- function(fams, par, prob) {
  by_family(fams, par, function(fam, sub, k) family_ability_at(fam, sub, prob),
            params = scale_item_params(fams, par))
}

# The lower asymptote of every item.
items_lower_asymptote <- function(fams, par) {
  by_family(fams, par, function(fam, sub, k) family_lower_asymptote(fam, sub),
            params = scale_item_params(fams, par))
}
