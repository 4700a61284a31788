# The ability distributions of the groups, at the fit's fixed nodes.
#
# "normal": every group's prior is a normal distribution discretised on the
# nodes, w_q proportional to exp(-(theta_q - mean)^2 / (2 var)). The
# reference group (the first) has the mean and the variance of the model's
# `ref_mean` and `ref_var` (by default N(0, 1)), or has them estimated
# where those are NA; the other groups have theirs estimated. The
# discretised normal is an exponential family in t(theta) = (theta,
# theta^2), so its M-step matches the prior's moments on the nodes to the
# posterior's.
#
# "histogram": every group's weights are estimated (the empirical
# histogram); the reference group's are held to the mean and variance of
# `ref_mean` and `ref_var` on the nodes (by default 0 and 1), which fixes
# the scale, or are free where those are NA.
#
# The latent parameters of a parameter set are `mean` and `var`, one for
# every group whose mean (variance) is estimated (latent_free()), or
# `weights` (groups x nodes).
#
# The ability model is a class ("quovela_abilities"; with a latent
# regression also "quovela_regression_abilities", model-regression.R), and
# the fit's steps ask it through these generics:
#
#   ability_prior(latent, par, quad)          the prior of the passes over
#                                             persons (new_prior())
#   ability_mstep(latent, e, model, par)      its M-step from an E-step
#   ability_population(latent, model, par,    every group's distribution on
#                      backend)               the nodes
#   ability_score(latent, e, model, par)      the marginal score in its
#                                             parameters (estimate-se.R)
#   ability_information(latent, model, par,   the observed information of
#                       backend)              all parameters (estimate-se.R)

ability_prior <- function(latent, par, quad) UseMethod("ability_prior")
ability_mstep <- function(latent, e, model, par) UseMethod("ability_mstep")
ability_population <- function(latent, model, par, backend) UseMethod("ability_population")
ability_score <- function(latent, e, model, par) UseMethod("ability_score")
ability_information <- function(latent, model, par, backend) UseMethod("ability_information")

# The prior of the passes over persons: the groups' weights on the nodes
# (groups x nodes), and `person`, what makes a person's own prior of them
# (the terms of a latent regression; NULL when every person of a group has
# the group's). The passes take it whole, so that no part is left behind.
new_prior <- function(weights, person = NULL) {
  structure(list(weights = weights, person = person), class = "quovela_prior")
}

# The prior of the passes over persons of a model with the latent
# parameters of `par` on the nodes of `quad` (new_prior()).
model_prior <- function(par, quad, latent) ability_prior(latent, par, quad)

# The prior weights of every group of a model at the parameters `par`
# (groups x nodes).
prior_weights <- function(model, par) model_prior(par, model$quad, model$latent)$weights

# Every row's prior mean x' beta + m_g in a block, from the person part
# of a prior (a latent regression's terms, regression_terms()).
block_prior_mean <- function(block, reg) {
  m <- reg$mean[block$group]
  if (length(reg$beta) == 0) return(rep(m, length(block$rows)))
  as.vector(block$design %*% reg$beta) + m
}

# The prior weights of every group (groups x nodes) for the latent
# parameters of `par`: the quadrature's N(0, 1) weights for the reference
# group of normal distributions. Weights that an extrapolation pushed to or
# below 0 are brought back into the simplex.
#' @export
ability_prior.default <- function(latent, par, quad) {
  if (latent$type == "histogram") {
    w <- pmax(par$weights, 1e-12)
    return(new_prior(w / rowSums(w)))
  }
  new_prior(normal_prior_weights(par, quad, latent))
}

#' @export
ability_mstep.default <- function(latent, e, model, par) {
  latent_mstep(e$nodes, model$quad, latent, current = par)
}

# Without person variables every group's distribution is its prior.
#' @export
ability_population.default <- function(latent, model, par, backend) {
  ability_prior(latent, par, model$quad)$weights
}

# The ability distributions of a model: their `type`, the
# number of groups, the `bounds` of the means and variances, the
# reference group's mean and variance (NA where estimated), and the origin
# of the scale (0; a rescaled fit moves it with the nodes). With a latent
# regression the ability model also holds its part `regression`
# (centred_design(), regression_model()).
ability_model <- function(type, n_groups, bounds, ref_mean = 0, ref_var = 1) {
  structure(list(type = type, n_groups = n_groups, bounds = bounds, ref_mean = ref_mean,
                 ref_var = ref_var, origin = 0),
            class = "quovela_abilities")
}

# The ability model of group `g` alone, held at its distribution under the
# parameters `par`: a normal's mean and variance (with a latent regression,
# its intercept and residual variance), or a histogram's moments; every
# other part of the ability model kept.
group_ability_model <- function(latent, par, g, nodes) {
  mom <- if (latent$type == "normal") {
    m <- group_moments(par, latent)
    list(mean = m$mean[g], var = m$var[g])
  } else {
    latent_moments(par$weights[g, , drop = FALSE], nodes)
  }
  latent$n_groups <- 1L
  latent$ref_mean <- mom$mean
  latent$ref_var <- mom$var
  latent
}

# Which groups have their mean and which their variance estimated, as
# parameters of the normal distribution (none for histograms).
latent_free <- function(latent) {
  others <- rep(latent$type == "normal", latent$n_groups - 1L)
  list(mean = c(latent$type == "normal" && is.na(latent$ref_mean), others),
       var = c(latent$type == "normal" && is.na(latent$ref_var), others))
}

# The mean and the variance of every group's normal distribution: the
# estimates of `par` where they are estimated, the reference group's fixed
# values where not.
group_moments <- function(par, latent) {
  free <- latent_free(latent)
  mean <- c(latent$ref_mean, rep(0, latent$n_groups - 1L))
  var <- c(latent$ref_var, rep(1, latent$n_groups - 1L))
  mean[free$mean] <- par$mean
  var[free$var] <- par$var
  list(mean = mean, var = var)
}

# The normal prior weights of every group (groups x nodes) at the latent
# parameters of `par`. A group held at N(0, 1) has the quadrature's own
# weights.
normal_prior_weights <- function(par, quad, latent) {
  free <- latent_free(latent)
  mom <- group_moments(par, latent)
  w <- matrix(quad$weights, latent$n_groups, length(quad$nodes), byrow = TRUE)
  for (g in seq_len(latent$n_groups)) {
    standard <- !free$mean[g] && !free$var[g] && mom$mean[g] == 0 && mom$var[g] == 1
    if (!standard) w[g, ] <- normal_on_nodes(mom$mean[g], mom$var[g], quad$nodes)
  }
  w
}

# A normal distribution discretised on the nodes, summing to 1.
normal_on_nodes <- function(mean, var, nodes) {
  l <- -(nodes - mean)^2 / (2 * var)
  w <- exp(l - max(l))
  w / sum(w)
}

# Starting latent parameters: every group N(0, 1).
latent_start <- function(latent, quad) {
  if (latent$type == "histogram") {
    return(list(weights = matrix(quad$weights, latent$n_groups, length(quad$nodes), byrow = TRUE)))
  }
  free <- latent_free(latent)
  list(mean = rep(0, sum(free$mean)), var = rep(1, sum(free$var)))
}

# The M-step of the latent distributions of `latent` (ability_model()) from
# the posterior weight of every node in every group (`node_sums`, groups x
# nodes). A normal group's estimated mean and variance are the best within
# the bounds; `current` holds the latent parameters before the step (a
# parameter set).
latent_mstep <- function(node_sums, quad, latent, current) {
  if (latent$type == "histogram") {
    w <- node_sums / rowSums(node_sums)
    w[1, ] <- reference_histogram(node_sums[1, ], quad$nodes, latent, current$weights[1, ])
    return(list(weights = w))
  }
  free <- latent_free(latent)
  now <- group_moments(current, latent)
  both <- free$mean & free$var
  fit <- normal_mstep(node_sums[both, , drop = FALSE], quad$nodes, latent$bounds,
                      cbind(now$mean[both], now$var[both]))
  mean <- now$mean
  var <- now$var
  mean[both] <- fit$mean
  var[both] <- fit$var
  # A group with one of the two held: the best along the other.
  for (g in which(xor(free$mean, free$var))) {
    best <- normal_along(node_sums[g, ], quad$nodes, latent$bounds, now$mean[g], now$var[g],
                         free = if (free$mean[g]) "mean" else "var")
    mean[g] <- best[1]
    var[g] <- best[2]
  }
  list(mean = mean[free$mean], var = var[free$var])
}

# The discretised normal that maximises sum_q n_q log w_q with its mean (or
# its variance) held at `mean` (`var`) and the other, `free`, within its
# bounds: in the natural parameters that is a straight segment, and the
# objective is concave along it. The current point is kept when nothing on
# the segment is better.
normal_along <- function(n, nodes, bounds, mean, var, free = c("mean", "var")) {
  target <- c(sum(n * nodes), sum(n * nodes^2)) / sum(n)
  to_eta <- function(m, v) c(m / v, -1 / (2 * v))
  ends <- if (free == "mean") {
    list(to_eta(bounds$mean[1], var), to_eta(bounds$mean[2], var))
  } else {
    list(to_eta(mean, bounds$var[1]), to_eta(mean, bounds$var[2]))
  }
  best <- concave_segment_max(ends[[1]], ends[[2]], target, nodes)
  objective <- function(eta) sum(target * eta) - log_normaliser(eta, nodes)
  now <- to_eta(mean, var)
  if (objective(now) > objective(best)) best <- now
  m <- -best[1] / (2 * best[2])
  v <- -1 / (2 * best[2])
  if (free == "mean") c(min(max(m, bounds$mean[1]), bounds$mean[2]), var) else {
    c(mean, min(max(v, bounds$var[1]), bounds$var[2]))
  }
}

# Where the mean and the variance of a group's normal ability distribution
# may go. A small group can have all its posterior weight near one node, so
# that its variance runs to 0 (or its mean far out) as EM goes on; held on a
# bound, the fit stays finite and says so.
default_latent_bounds <- function() list(mean = c(-4, 4), var = c(0.01, 9))

# For every row of `n` (groups x nodes), the discretised normal with mean
# and variance in `bounds` that maximises sum_q n_q log w_q. Without bounds
# it is the one whose first two moments on the nodes are those of n. In the
# natural parameters eta of exp(eta1 theta + eta2 theta^2) the problem is
# concave, and the box of (mean, var) is a convex quadrilateral whose sides
# are straight lines: the maximum is the unconstrained one when that lies in
# the box, otherwise the best of the maxima along the four sides. `current`
# (a row (mean, var) per group; NA for none) is kept where nothing found is
# better, so that the step never lowers the objective.
normal_mstep <- function(n, nodes, bounds = default_latent_bounds(),
                         current = matrix(NA_real_, NROW(n), 2)) {
  n <- matrix(n, ncol = length(nodes))
  mb <- bounds$mean
  vb <- bounds$var
  inside <- function(m, v) !is.na(m) && m >= mb[1] && m <= mb[2] && v >= vb[1] && v <= vb[2]
  out <- list(mean = numeric(nrow(n)), var = numeric(nrow(n)))
  for (g in seq_len(nrow(n))) {
    target <- c(sum(n[g, ] * nodes), sum(n[g, ] * nodes^2)) / sum(n[g, ])
    best <- normal_moment_match(target, nodes, var_range = vb * c(0.5, 2))
    if (!inside(best[1], best[2])) {
      now <- current[g, ]
      best <- bounded_normal(target, nodes, mb, vb, if (inside(now[1], now[2])) now)
    }
    out$mean[g] <- best[1]
    out$var[g] <- best[2]
  }
  out
}

# The best (mean, var) on the sides of the box, or `current` when that is
# better, for one group's target moments.
bounded_normal <- function(target, nodes, mb, vb, current = NULL) {
  objective <- function(eta) sum(target * eta) - log_normaliser(eta, nodes)
  to_eta <- function(m, v) c(m / v, -1 / (2 * v))
  # The sides: the variance on a bound with the mean free, and the mean on a
  # bound with 1 / var free; eta is linear along each.
  sides <- list(
    list(from = to_eta(mb[1], vb[1]), to = to_eta(mb[2], vb[1])),
    list(from = to_eta(mb[1], vb[2]), to = to_eta(mb[2], vb[2])),
    list(from = to_eta(mb[1], vb[1]), to = to_eta(mb[1], vb[2])),
    list(from = to_eta(mb[2], vb[1]), to = to_eta(mb[2], vb[2]))
  )
  cands <- lapply(sides, function(side) concave_segment_max(side$from, side$to, target, nodes))
  if (!is.null(current)) cands <- c(cands, list(to_eta(current[1], current[2])))
  best <- cands[[which.max(vapply(cands, objective, numeric(1)))]]
  # The sides lie on the box's edges; rounding must not leave it.
  c(min(max(-best[1] / (2 * best[2]), mb[1]), mb[2]),
    min(max(-1 / (2 * best[2]), vb[1]), vb[2]))
}

# The unconstrained maximiser (mean, var) for the target moments: Newton
# steps in eta from the moments themselves, halving a step that would lower
# the objective or leave eta2 < 0. NA where there is none to find (no spread
# on the nodes, or a posterior flatter than any normal), where the steps
# fail or stall away from the maximum, or where they take the variance out
# of `var_range`: a posterior that concentrates on a node or two has its
# maximiser at a variance near 0, a flat one near infinity, and the steps
# would chase either for ever.
normal_moment_match <- function(target, nodes, max_iter = 50, var_range = c(0, Inf)) {
  none <- c(NA_real_, NA_real_)
  v0 <- target[2] - target[1]^2
  if (!is.finite(v0) || v0 <= 0) return(none)
  eta <- c(target[1] / v0, -1 / (2 * v0))
  t2 <- cbind(nodes, nodes^2)
  objective <- function(eta) sum(target * eta) - log_normaliser(eta, nodes)
  scale <- max(1, abs(target))
  for (iter in seq_len(max_iter)) {
    w <- exp_family_weights(eta, nodes)
    m <- colSums(w * t2)
    grad <- target - m
    if (max(abs(grad)) < 1e-13 * scale) break
    cov <- crossprod(t2 * w, t2) - tcrossprod(m)
    step <- tryCatch(solve(cov, grad), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) return(none)
    f0 <- objective(eta)
    s <- 1
    repeat {
      cand <- eta + s * step
      if ((cand[2] < 0 && isTRUE(objective(cand) >= f0)) || s < 1e-10) break
      s <- s / 2
    }
    if (s < 1e-10) break
    eta <- cand
    v <- -1 / (2 * eta[2])
    if (v < var_range[1] || v > var_range[2]) return(none)
  }
  # Steps that rounding alone keeps from rising end at the maximum, but not
  # steps that stall away from it.
  grad <- target - colSums(exp_family_weights(eta, nodes) * t2)
  if (max(abs(grad)) >= 1e-7 * scale) return(none)
  c(-eta[1] / (2 * eta[2]), -1 / (2 * eta[2]))
}

# The maximiser of the concave objective sum(target * eta) - log Z(eta) on
# the segment from `from` to `to` in eta: the root of its derivative along
# the segment, which decreases, by Newton steps kept inside a shrinking
# bracket.
concave_segment_max <- function(from, to, target, nodes, max_iter = 100) {
  d <- to - from
  t2 <- cbind(nodes, nodes^2)
  slope <- function(s) {
    w <- exp_family_weights(from + s * d, nodes)
    m <- colSums(w * t2)
    list(g = sum(d * (target - m)), h = -sum(d * ((crossprod(t2 * w, t2) - tcrossprod(m)) %*% d)))
  }
  if (slope(0)$g <= 0) return(from)
  if (slope(1)$g >= 0) return(to)
  lo <- 0
  hi <- 1
  s <- 0.5
  for (iter in seq_len(max_iter)) {
    e <- slope(s)
    if (e$g > 0) lo <- s else hi <- s
    if (hi - lo < 1e-13 || abs(e$g) < 1e-13 * max(1, abs(target))) break
    step <- s - e$g / e$h
    s <- if (is.finite(step) && step > lo && step < hi) step else (lo + hi) / 2
  }
  from + s * d
}

exp_family_weights <- function(eta, nodes) {
  l <- eta[1] * nodes + eta[2] * nodes^2
  w <- exp(l - max(l))
  w / sum(w)
}

log_normaliser <- function(eta, nodes) {
  l <- eta[1] * nodes + eta[2] * nodes^2
  max(l) + log(sum(exp(l - max(l))))
}

# The reference group's histogram from its posterior node sums `n`: free
# (the sums normalised) when its mean and variance are estimated, otherwise
# held to them (held_histogram()); its variance can be held only with its
# mean, which keeps the constraints linear in the weights.
reference_histogram <- function(n, nodes, latent, current = NULL) {
  if (is.na(latent$ref_mean)) return(n / sum(n))
  if (is.na(latent$ref_var)) {
    return(held_histogram(n, nodes, cbind(1, nodes), c(1, latent$ref_mean), current = current))
  }
  held_histogram(n, nodes, current = current,
                 target = c(1, latent$ref_mean, latent$ref_var + latent$ref_mean^2))
}

# The histogram on the nodes that maximises sum_q n_q log w_q with the
# moments sum_q w_q basis_q equal to `target`, by default mean 0 and
# variance 1: w_q = n_q / (basis_q' lambda), the multipliers found by Newton
# steps on the convex dual, min -sum n log h + target' lambda. A small
# reference group can have its posterior weight on a few nodes, where the
# dual's curvature is singular and the best histogram lies on the edge of
# the simplex; the steps are then ridged, and `current` (weights that meet
# the constraints) is kept when the result is not a better histogram that
# meets them.
held_histogram <- function(n, nodes, basis = cbind(1, nodes, nodes^2), target = c(1, 0, 1),
                           max_iter = 100, current = NULL) {
  n <- n / sum(n)
  lambda <- c(1, rep(0, ncol(basis) - 1))
  dual <- function(l) {
    h <- as.vector(basis %*% l)
    if (!all(is.finite(h)) || any(h[n > 0] <= 0)) return(Inf)
    # + target' l, term by term and leaving out the zero targets.
    value <- -sum(n[n > 0] * log(h[n > 0]))
    for (k in which(target != 0)) value <- value + target[k] * l[k]
    # Far out in the multipliers the terms can overflow: no better there.
    if (is.finite(value)) value else Inf
  }
  for (iter in seq_len(max_iter)) {
    h <- as.vector(basis %*% lambda)
    grad <- target - colSums(basis * (n / h))
    if (max(abs(grad)) < 1e-13) break
    hess <- crossprod(basis * (n / h^2), basis)
    step <- tryCatch(-solve(hess, grad), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) {
      ridge <- 1e-10 * max(diag(hess)) * diag(ncol(basis))
      step <- tryCatch(-solve(hess + ridge, grad), error = function(e) -grad)
    }
    if (!all(is.finite(step))) break
    f0 <- dual(lambda)
    s <- 1
    while (dual(lambda + s * step) > f0 && s > 1e-12) s <- s / 2
    lambda <- lambda + s * step
  }
  w <- n / as.vector(basis %*% lambda)
  w <- w / sum(w)
  meets <- function(v) {
    all(is.finite(v)) && all(v >= 0) && max(abs(colSums(basis * v) - target)) < 1e-8
  }
  ll <- function(v) sum(n[n > 0] * log(v[n > 0]))
  # Where the multipliers did not settle (a reference group of a person or
  # two, whose posterior leaves the moments to far nodes of almost no
  # weight) the result need not meet the moments: the histogram is then
  # one that does, the better of `current` and the normal weights tilted
  # onto the moments.
  candidates <- list(w, current, if (!meets(w)) tilted_histogram(nodes, basis, target))
  candidates <- Filter(meets, Filter(Negate(is.null), candidates))
  if (length(candidates) == 0) return(w)
  values <- vapply(candidates, ll, numeric(1))
  candidates[[which.max(values)]]
}

# The N(0, 1) weights on the nodes tilted, w_q proportional to
# phi(theta_q) exp(basis_q' l) (the basis without its constant), until
# their moments are `target`: an exponential family, whose dual is smooth
# and convex, so that Newton steps reach the moments whenever the target
# lies inside the nodes' range.
tilted_histogram <- function(nodes, basis, target, max_iter = 100) {
  b <- basis[, -1, drop = FALSE]
  t <- target[-1]
  log_p <- -nodes^2 / 2
  l <- numeric(ncol(b))
  weights <- function(l) {
    e <- log_p + as.vector(b %*% l)
    w <- exp(e - max(e))
    w / sum(w)
  }
  for (iter in seq_len(max_iter)) {
    w <- weights(l)
    grad <- colSums(b * w) - t
    if (max(abs(grad)) < 1e-14) break
    centred <- b - rep(colSums(b * w), each = nrow(b))
    hess <- crossprod(centred * w, centred)
    step <- tryCatch(-solve(hess, grad), error = function(e) -grad)
    l <- l + step
  }
  weights(l)
}

# Moments of every group's distribution on the nodes: mean and variance.
latent_moments <- function(weights, nodes) {
  m <- apply(weights, 1, function(w) sum(w * nodes))
  v <- vapply(seq_along(m), function(g) sum(weights[g, ] * (nodes - m[g])^2), numeric(1))
  list(mean = unname(m), var = v)
}

# The reference group's mean and variance, checked: each a number, or NA to
# estimate it.
check_reference <- function(ref_mean, ref_var, call = NULL) {
  ok <- function(x) length(x) == 1 && (is.na(x) || (is.numeric(x) && is.finite(x)))
  if (!ok(ref_mean)) {
    stop_arg("`ref_mean` must be one finite number, or NA to estimate it; got ", describe(ref_mean),
             ".", call = call)
  }
  if (!ok(ref_var) || (!is.na(ref_var) && ref_var <= 0)) {
    stop_arg("`ref_var` must be one positive number, or NA to estimate it; got ", describe(ref_var),
             ".", call = call)
  }
  list(mean = as.double(ref_mean), var = as.double(ref_var))
}

# The bounds of the groups' means and variances, checked.
check_latent_bounds <- function(mean_bounds, var_bounds, call = NULL) {
  ok_pair <- function(x) is.numeric(x) && length(x) == 2 && all(is.finite(x)) && x[1] < x[2]
  if (!ok_pair(mean_bounds)) {
    stop_arg("`mean_bounds` must be two finite numbers c(lower, upper), the lower below the ",
             "upper; got ", describe(mean_bounds), ".", call = call)
  }
  if (!ok_pair(var_bounds) || var_bounds[1] <= 0) {
    stop_arg("`var_bounds` must be two finite numbers c(lower, upper), 0 < lower < upper; got ",
             describe(var_bounds), ".", call = call)
  }
  list(mean = as.double(mean_bounds), var = as.double(var_bounds))
}

# Does the ability model hold a latent regression?
has_regression <- function(latent) !is.null(latent$regression)
