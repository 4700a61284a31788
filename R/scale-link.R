#' Link the scales of two separate calibrations
#'
#' Two fits of forms that share items, each on the scale of its own
#' reference group, are put on one scale by the linear transformation
#' \deqn{\theta_{to} = A\, \theta_{from} + B,}{theta_to = A theta_from + B,}
#' under which an item's slope becomes \eqn{a / A} and its threshold
#' \eqn{\nu + a B / A} (its difficulty \eqn{A b + B}). The constants come
#' from the shared items by one of four methods:
#' \describe{
#'   \item{`"mean/mean"`}{\eqn{A} the ratio of the mean slopes (`from` over
#'     `to`), \eqn{B} matching the mean difficulties;}
#'   \item{`"mean/sigma"`}{\eqn{A} the ratio of the standard deviations of
#'     the difficulties (`to` over `from`), \eqn{B} matching their means;}
#'   \item{`"Haebara"`}{the constants that minimise the squared differences
#'     of the shared items' response functions, item by item, summed over
#'     the ability points `theta` with the weights `weights`;}
#'   \item{`"Stocking-Lord"`}{the same for the test characteristic curve of
#'     the shared items (the sum of their response functions).}
#' }
#' The curve criteria are minimised from three starts (the constants of
#' mean/sigma and of mean/mean, and \eqn{A = 1, B = 0}), the lowest minimum
#' kept: a shared item with a slope near 0 leaves flat regions where a
#' search from one start can stop. A search that ends off a minimum (on the
#' bound of \eqn{A}, or with a gradient far from 0) warns with class
#' `"quovela_warning_convergence"`.
#'
#' Standard errors of \eqn{A} and \eqn{B} come from the delta method: the
#' derivatives of the constants in the shared items' estimates (numerical,
#' through the criterion's minimum for Haebara and Stocking-Lord) with the
#' covariance matrices of both fits, which are independent samples.
#'
#' @param from,to Fits from [fit_2pl()] or [fit_irt()] (with standard
#'   errors, for the constants' standard errors), or tables with columns
#'   `item`, `a`, `nu` (or the other forms of [fit_irt()]'s `fixed_items`),
#'   and `c` (or `g`) for 3PL items. `from` is put on the scale of `to`.
#'   A 3PL item's curve in the criteria of Haebara and Stocking-Lord has
#'   its lower asymptote, which the change of scale leaves as it is, and
#'   the constants' standard errors carry its error too; the moment methods
#'   use the slopes and difficulties alone. A table with attribute `"vcov"`
#'   (the covariance matrix of its slopes and then its thresholds, and
#'   then its lower asymptotes where it has a column `c`, in its order of
#'   items) gives standard errors too; the rows of the lower asymptote of
#'   an item without one (`c` of `NA`) are not used.
#' @param method `"Stocking-Lord"` (the default), `"Haebara"`,
#'   `"mean/sigma"` or `"mean/mean"`.
#' @param items The shared items to link through (names); by default every
#'   item of both.
#' @param symmetric For Haebara and Stocking-Lord: add the criterion the
#'   other way, the items of `to` moved onto the scale of `from` against
#'   those of `from` over the nodes and population of `from` (Kim and Lee,
#'   2006), so that linking X to Y and Y to X give inverse constants.
#' @param theta,weights Ability points on the scale of `to` and their
#'   weights, for the Haebara and Stocking-Lord criteria; by default the
#'   quadrature nodes of `to` with the prior weights of its reference group
#'   (with a table for `to`, the N(0, 1) weights of [normal_quadrature()]).
#' @return An object of class `"quovela_link"`: a list with `A`, `B`, `se`
#'   (their standard errors, `NA` without covariance matrices), `vcov` (of
#'   `A` and `B`), `method`, `items` and `criterion` (the minimum reached).
#'   [rescale_fit()] applies it to a fit.
#' @references
#' Kim, S. and Lee, W.-C. (2006). An extension of four IRT linking methods
#' for mixed-format tests. *Journal of Educational Measurement*, 43,
#' 53-76.
#'
#' Kolen, M. J. and Brennan, R. L. (2014). *Test Equating, Scaling, and
#' Linking* (3rd ed.). Springer.
#' @examples
#' a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9)
#' nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3)
#' # Form X's sample is 0.4 higher and 1.3 times as spread as form Y's.
#' x <- simulate_2pl(2000, a, nu, mean = 0.4, var = 1.3^2, seed = 1)
#' y <- simulate_2pl(2000, a, nu, seed = 2)
#' fx <- fit_2pl(x)
#' fy <- fit_2pl(y)
#' link <- link_fits(fx, fy)
#' link
#' coef(rescale_fit(fx, link))
#' @export
link_fits <- function(from, to, method = c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean"),
                      items = NULL, theta = NULL, weights = NULL, symmetric = FALSE) {
  call <- user_call("link_fits")
  methods <- c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")
  if (!is.character(method) || !method[1] %in% methods) {
    stop_arg(sprintf("`method` must be one of %s; got %s.", paste0("\"", methods, "\"", collapse = ", "),
                     describe(method)), call = call)
  }
  method <- method[1]
  p_from <- linking_parameters(from, "from", call)
  p_to <- linking_parameters(to, "to", call)
  shared <- intersect(p_from$item, p_to$item)
  if (length(shared) == 0) {
    stop_arg(sprintf(paste0("`from` and `to` share no item: a link needs items of the same names ",
                            "in both. `from` has %s; `to` has %s."),
                     shown_items(p_from$item), shown_items(p_to$item)), call = call)
  }
  if (is.null(items)) items <- shared
  if (!is.character(items) || length(items) == 0 || !all(items %in% shared)) {
    stop_arg(sprintf("`items` must name items that `from` and `to` share (%s); got %s.",
                     if (length(shared)) quote_items(shared) else "none", describe(items)), call = call)
  }
  twice <- repeated(items)
  if (length(twice) > 0) {
    stop_arg(sprintf("`items` must name each shared item once; %s %s repeated.", quote_items(twice),
                     if (length(twice) > 1) "are" else "is"), call = call)
  }
  if (length(items) < 2) {
    stop_arg("Linking needs at least two shared items; got ", length(items), ".", call = call)
  }
  check_flag(symmetric, "symmetric", call = call)
  grid <- linking_grid(to, theta, weights, call)
  if (symmetric) grid$reverse <- linking_grid(from, NULL, NULL, call)
  at_from <- match(items, p_from$item)
  at_to <- match(items, p_to$item)
  # The shared items' parameters of both sides in one vector, gamma: all of
  # `from`'s (slopes, thresholds, and lower asymptotes where it has them),
  # then all of `to`'s. The constants are functions of gamma.
  side_from <- linking_side(p_from, at_from)
  side_to <- linking_side(p_to, at_to)
  gamma <- c(unlist(side_from$par, use.names = FALSE), unlist(side_to$par, use.names = FALSE))
  k <- length(items)
  n_from <- k * length(side_from$par)
  sides_at <- function(g) {
    list(from = linking_unpack(side_from, g[seq_len(n_from)]),
         to = linking_unpack(side_to, g[-seq_len(n_from)]))
  }
  solve_for <- function(g, start = NULL) {
    s <- sides_at(g)
    linking_constants(method, s$from, s$to, grid, start)
  }
  check_moment_link(method, list(from = side_from$par, to = side_to$par), call)
  est <- solve_for(gamma)
  if (!isTRUE(est$converged)) {
    warn(sprintf(paste0("The %s criterion's search did not reach a clear minimum (A = %.4g, B = %.4g, ",
                        "criterion %.3g); the constants may be off. Check the shared items (one with ",
                        "a slope near 0, say), or compare with `method = \"mean/sigma\"`."),
                 method, est$par[1], est$par[2], est$criterion), "quovela_warning_convergence")
  }
  v <- linking_covariance(p_from, side_from, p_to, side_to)
  vc <- matrix(NA_real_, 2, 2, dimnames = list(c("A", "B"), c("A", "B")))
  if (!is.null(v)) {
    jac <- if (method %in% c("Haebara", "Stocking-Lord")) {
      # The minimum moves with the estimates as the implicit function
      # theorem says: d(A, B) / d gamma = -H^-1 d(gradient) / d gamma, both
      # from central differences of the criterion's analytic gradient.
      grad_at <- function(ab, g) {
        s <- sides_at(g)
        linking_gradient(method, ab, s$from, s$to, grid)
      }
      diff_of <- function(f, x, i) {
        h <- 1e-6 * max(1, abs(x[i]))
        (f(replace(x, i, x[i] + h)) - f(replace(x, i, x[i] - h))) / (2 * h)
      }
      hess <- vapply(1:2, function(i) diff_of(function(ab) grad_at(ab, gamma), est$par, i), numeric(2))
      cross <- vapply(seq_along(gamma), function(i) diff_of(function(g) grad_at(est$par, g), gamma, i),
                      numeric(2))
      -solve(hess, cross)
    } else {
      vapply(seq_along(gamma), function(i) {
        h <- 1e-6 * max(1, abs(gamma[i]))
        (solve_for(replace(gamma, i, gamma[i] + h))$par -
           solve_for(replace(gamma, i, gamma[i] - h))$par) / (2 * h)
      }, numeric(2))
    }
    vc[] <- jac %*% v %*% t(jac)
  }
  # What an equating through the link needs to carry the link's error: the
  # constants' derivatives in the shared items' estimates, where those sit
  # in each fit's parameters, and the fit linked to.
  through <- if (!is.null(v)) {
    list(jacobian = jac, from_index = shared_index(p_from, side_from),
         to_index = shared_index(p_to, side_to), to_vcov = p_to$vcov, to_coef = coef(to))
  }
  shared_items <- data.frame(item = items)
  for (side in c("from", "to")) {
    par <- list(from = side_from, to = side_to)[[side]]$par
    for (p in names(par)) shared_items[[paste0(p, "_", side)]] <- par[[p]]
  }
  structure(list(A = est$par[1], B = est$par[2], se = sqrt(diag(vc)), vcov = vc, method = method,
                 items = items, criterion = est$criterion, through = through,
                 shared = shared_items),
            class = "quovela_link")
}

# The positions of the shared items' parameters of one side of a link
# (linking_side()) in the parameters of its fit (linking_parameters()), in
# the order of gamma: all slopes, all thresholds, then all lower
# asymptotes.
shared_index <- function(p, side) {
  unlist(lapply(names(side$par), function(u) par_index(p$layout, u)[side$at]), use.names = FALSE)
}

# One side of a link: the shared items' parameters (a vector per
# parameter, the lower asymptote only where the side has one), their
# positions `at` and families.
linking_side <- function(p, at) {
  params <- intersect(c("a", "nu", "c"), names(p))
  par <- lapply(p[params], `[`, at)
  # A table's item without a lower asymptote (NA) has none.
  if (!is.null(par$c)) par$c[is.na(par$c)] <- 0
  list(par = par, at = at, families = p$families[at])
}

# The parameters of a side from their part `g` of gamma, with their
# families.
linking_unpack <- function(side, g) {
  k <- length(side$at)
  out <- lapply(seq_along(side$par), function(i) g[(i - 1) * k + seq_len(k)])
  out <- stats::setNames(out, names(side$par))
  out$families <- side$families
  out
}

#' @export
print.quovela_link <- function(x, digits = 4, ...) {
  cat(sprintf("Linking by %s through %d shared items: theta_to = A theta_from + B\n",
              x$method, length(x$items)))
  tab <- cbind(estimate = c(A = x$A, B = x$B), se = x$se)
  print(round(tab, digits))
  invisible(x)
}

#' Put a fit on another scale
#'
#' The fit with every parameter expressed on the scale \eqn{\theta' = A\,
#' \theta + B}: slopes \eqn{a / A}, thresholds \eqn{\nu + a B / A}, the
#' groups' means \eqn{A \mu + B} and variances \eqn{A^2 \sigma^2}, the
#' covariance matrix transformed with them (the constants taken as known),
#' and the quadrature nodes moved with the scale, so that the fit's
#' likelihood, scores and model checks are those of the same model on the
#' new scale.
#'
#' @param fit A fit from [fit_2pl()].
#' @param link A link from [link_fits()], or `NULL` to give `A` and `B`.
#' @param A,B The constants, when `link` is `NULL`; `A` positive.
#' @return A fit like `fit`, on the new scale.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' coef(rescale_fit(fit, A = 2, B = 1))   # a halved, b = 2 b + 1
#' @export
rescale_fit <- function(fit, link = NULL, A = link$A, B = link$B) {
  call <- user_call("rescale_fit")
  check_fit(fit, call = call)
  if (!is.null(link) && !inherits(link, "quovela_link")) {
    stop_arg("`link` must come from `link_fits()`; got ", describe_object(link), ".", call = call)
  }
  if (!is.numeric(A) || length(A) != 1 || !is.finite(A) || A <= 0 ||
      !is.numeric(B) || length(B) != 1 || !is.finite(B)) {
    stop_arg(sprintf("`A` must be one positive number and `B` one finite number; got %s and %s.",
                     describe(A), describe(B)), call = call)
  }
  model <- fit$model
  par <- fit$par
  out <- fit
  fams <- model_families(model, length(par$a))
  out$par <- rescaled_par(par, A, B, fams)
  out$coefficients <- do.call(cbind, out$par[layout_item_parameters(model$layout)])
  if (!is.null(fit$coefficients_latent)) {
    out$coefficients_latent <- out$par[names(fit$coefficients_latent)]
  }
  # Every part of the ability model moves with the scale: the reference
  # group's fixed moments, the origin, the bounds and the nodes (a
  # histogram's weights stay on their nodes).
  latent <- model$latent
  mom <- group_moments(par, latent)
  latent$ref_mean <- if (is.na(latent$ref_mean)) NA else A * mom$mean[1] + B
  latent$ref_var <- if (is.na(latent$ref_var)) NA else A^2 * mom$var[1]
  latent$origin <- A * latent$origin + B
  latent$bounds <- list(mean = A * latent$bounds$mean + B, var = A^2 * latent$bounds$var)
  model$latent <- latent
  model$quad$nodes <- A * model$quad$nodes + B
  sc <- model$quad$scale %||% c(0, 1)
  model$quad$scale <- c(A * sc[1] + B, A * sc[2])
  model$item_constraints <- rescaled_constraints(model$item_constraints, model, par, A, B)
  model$constraints <- virtual_constraints(model$item_constraints, model$groups, latent)
  out$model <- model
  # An equating of the rescaled fit carries the link's error: it needs the
  # link and the fit's estimates and covariance on its own scale.
  out$link <- link
  out$unscaled <- list(par = par, vcov = fit$vcov)
  if (!is.null(fit$vcov)) out$vcov <- rescaled_vcov(fit$vcov, model$layout, par, A, B, fams)
  out$groups <- group_table(out)
  if (has_regression(latent)) out$regression <- regression_table(out)
  out
}

# The item constraints `cons` of `model` on the scale A theta + B: a
# slope's bounds shrink with the scale (a threshold keeps its own, and a
# lower asymptote does not move with the scale), fixed values move as the
# estimates do, each item's by its family. A fixed threshold of an item
# whose slope is estimated moves with the slope's estimate in `par` (of the
# item's first copy): on the new scale it is held where the fit put it.
rescaled_constraints <- function(cons, model, par, A, B) {
  first <- match(seq_along(model$items), model$groups$virtual$item)
  fixed <- cons$fixed
  a <- ifelse(is.na(fixed$a), par$a[first], fixed$a)
  moved <- items_rescaled(cons$families %||% all_2pl_families(length(a)),
                          utils::modifyList(fixed, list(a = a)), A, B)
  cons$box$a <- cons$box$a / A
  for (p in setdiff(names(fixed), "a")) cons$fixed[[p]] <- moved[[p]]
  cons$fixed$a <- fixed$a / A
  cons
}

# A parameter set on the scale A theta + B: the items each by its family
# among `fams` (slopes a / A, thresholds nu + a B / A, a lower asymptote
# where it was), means A m + B, variances A^2 v, coefficients A beta; a
# histogram's weights as they are.
rescaled_par <- function(par, A, B, fams = model_families(par)) {
  out <- items_rescaled(fams, par, A, B)
  if (!is.null(par$mean)) out$mean <- A * par$mean + B
  if (!is.null(par$var)) out$var <- A^2 * par$var
  if (!is.null(par$beta)) out$beta <- A * par$beta
  out
}

# The moment methods need shared items that differ: in difficulty on both
# sides for mean/sigma (a ratio of their SDs), in mean slope for
# mean/mean; and positive constants.
check_moment_link <- function(method, sides, call = NULL) {
  if (method == "mean/sigma") {
    sds <- vapply(sides, function(p) stats::sd(item_difficulty(p)), numeric(1))
    bad <- names(sds)[!(is.finite(sds) & sds > 0)]
    if (length(bad) > 0) {
      stop_arg(sprintf(paste0("`method = \"mean/sigma\"` divides by the SD of the shared items' ",
                              "difficulties, which is 0 (or not finite) in `%s`: the items have ",
                              "equal difficulties there. Link with another method or through ",
                              "other items."), bad[1]), call = call)
    }
  }
  if (method == "mean/mean") {
    means <- vapply(sides, function(p) mean(p$a), numeric(1))
    if (!all(is.finite(means) & means > 0)) {
      stop_arg(paste0("`method = \"mean/mean\"` needs shared items whose mean slope is positive ",
                      "in `from` and in `to`; link with another method."), call = call)
    }
  }
  invisible()
}

# The parameters of one side of a link: item, a, nu (and c where it has
# lower asymptotes), the items' families, and the covariance matrix of the
# fit (NULL for a table or a fit without one). A table's items with a
# lower asymptote are 3PL items (without a prior: their values are given),
# the others 2PL items.
linking_parameters <- function(x, name, call = NULL) {
  tab <- as.list(item_parameter_table(x, name, call))
  if (inherits(x, "quovela_2pl")) {
    tab$vcov <- x$vcov
    tab$layout <- x$model$layout
    tab$families <- model_families(x$model, length(tab$item))
  } else {
    n <- length(tab$item)
    tab$families <- if (is.null(tab$c)) {
      all_2pl_families(n)
    } else {
      families_with(all_2pl_families(n), which(!is.na(tab$c)), family_3pl(NULL))
    }
    if (!is.null(attr(x, "vcov"))) {
      # A published form: its covariance matrix over the slopes, then the
      # thresholds (and then the lower asymptotes, for a table with them),
      # in the table's order of items.
      k <- length(tab$item)
      v <- attr(x, "vcov")
      blocks <- c("a", "nu", if (!is.null(tab$c)) "c")
      size <- length(blocks) * k
      if (!is.null(tab$c) && is.matrix(v) && identical(dim(v), c(size, size))) {
        # The rows of the lower asymptote of an item without one are not
        # used (its curve has no c): NA there is no missing covariance.
        unused <- 2L * k + which(is.na(tab$c))
        v[unused, ] <- 0
        v[, unused] <- 0
      }
      if (!is.matrix(v) || !is.numeric(v) || !identical(dim(v), c(size, size)) || anyNA(v)) {
        stop_arg(sprintf(paste0("The attribute \"vcov\" of `%s` must be the covariance matrix of its ",
                                "items' slopes and then thresholds%s, %d x %d without NA; got %s."),
                         name, if (!is.null(tab$c)) " and then lower asymptotes" else "", size, size,
                         describe_object(v)), call = call)
      }
      tab$vcov <- unname(v)
      tab$layout <- list(blocks = stats::setNames(lapply(seq_along(blocks) - 1, function(b) b * k + seq_len(k)),
                                                  blocks))
    }
  }
  tab
}

# The ability points and weights of the curve criteria.
linking_grid <- function(to, theta, weights, call = NULL) {
  if (is.null(theta)) {
    if (inherits(to, "quovela_2pl")) {
      return(list(theta = to$model$quad$nodes, weights = population_weights(to)))
    }
    q <- normal_quadrature()
    return(list(theta = q$nodes, weights = q$weights))
  }
  if (is.null(weights)) weights <- rep(1, length(theta))
  if (!is.numeric(theta) || !is.numeric(weights) || length(theta) != length(weights) ||
      length(theta) < 2 || any(!is.finite(c(theta, weights))) || any(weights < 0)) {
    stop_arg("`theta` and `weights` must be finite numbers of one length (at least 2), the weights ",
             "not negative; got ", describe(theta), " and ", describe(weights), ".", call = call)
  }
  list(theta = theta, weights = weights / sum(weights))
}

# The covariance matrix of gamma, the shared items' parameters of both
# sides: the two fits' blocks, the fits independent. NULL when either side
# has none.
linking_covariance <- function(p_from, side_from, p_to, side_to) {
  if (is.null(p_from$vcov) || is.null(p_to$vcov)) return(NULL)
  block <- function(p, side) {
    idx <- shared_index(p, side)
    p$vcov[idx, idx]
  }
  v_from <- block(p_from, side_from)
  v_to <- block(p_to, side_to)
  n <- nrow(v_from)
  m <- nrow(v_to)
  out <- matrix(0, n + m, n + m)
  out[seq_len(n), seq_len(n)] <- v_from
  out[n + seq_len(m), n + seq_len(m)] <- v_to
  out
}

# The constants (A, B) by `method` from the shared items' parameters on
# both scales; `start` a starting point for the curve criteria.
linking_constants <- function(method, from, to, grid, start = NULL) {
  b_from <- item_difficulty(from)
  b_to <- item_difficulty(to)
  moments <- function(A) c(A, mean(b_to) - A * mean(b_from))
  if (method == "mean/mean") {
    return(list(par = moments(mean(from$a) / mean(to$a)), criterion = NA, converged = TRUE))
  }
  if (method == "mean/sigma") {
    return(list(par = moments(stats::sd(b_to) / stats::sd(b_from)), criterion = NA,
                converged = TRUE))
  }
  loss <- function(ab) linking_loss(method, ab, from, to, grid)
  grad <- function(ab) linking_gradient(method, ab, from, to, grid)
  # The criteria have flat regions far from their minimum (a shared item
  # with a slope near 0 makes A -> 0 nearly as good as any): the search
  # starts from each of the moment methods' constants and the identity,
  # and the lowest minimum it reaches is kept.
  starts <- if (is.null(start)) {
    list(moments(stats::sd(b_to) / stats::sd(b_from)), moments(mean(from$a) / mean(to$a)), c(1, 0))
  } else list(start)
  starts <- Filter(function(s) all(is.finite(s)) && s[1] > 0, starts)
  if (length(starts) == 0) starts <- list(c(1, 0))
  best <- NULL
  for (s in starts) {
    opt <- stats::optim(s, loss, grad, method = "L-BFGS-B", lower = c(1e-6, -Inf),
                        control = list(factr = 10, pgtol = 0, maxit = 1000))
    if (is.null(best) || opt$value < best$value) best <- opt
  }
  list(par = best$par, criterion = best$value, converged = linking_converged(best, grad))
}

# Whether the search for the curve criteria's minimum `opt` (optim()) ended
# at a minimum: it says it converged (or that its line search could not
# improve on a point, 52, which at this tolerance is machine precision),
# the slope constant is off its lower bound, and the gradient there is
# small against the criterion's scale.
linking_converged <- function(opt, grad) {
  g <- grad(opt$par)
  opt$convergence %in% c(0L, 52L) && opt$par[1] > 1e-5 && all(is.finite(g)) &&
    max(abs(g) * pmax(1, abs(opt$par))) <= 1e-4 * max(opt$value, 1e-8)^0.5
}

# The Haebara or Stocking-Lord criterion at (A, B) = `ab`, and its gradient:
# the shared items' response functions on the scale of `to` against those
# of `from` moved there, P*(theta) = P(a (theta - B) / A - nu), squared
# differences item by item (Haebara) or of their sums (Stocking-Lord),
# weighted over the grid.
# With `grid$reverse` (the symmetric criteria of Kim and Lee, 2006) the same
# is added the other way: the items of `to` moved onto the scale of
# `from`, P'(theta) = P_to(A theta + B), against those of `from`, over the
# grid of `from`.
linking_loss <- function(method, ab, from, to, grid) {
  d <- side_prob(grid$theta, moved_items(from, ab)) - side_prob(grid$theta, to)
  out <- curve_loss(method, d, grid$weights)
  rev <- grid$reverse
  if (!is.null(rev)) {
    d_rev <- side_prob(ab[1] * rev$theta + ab[2], to) - side_prob(rev$theta, from)
    out <- out + curve_loss(method, d_rev, rev$weights)
  }
  out
}

linking_gradient <- function(method, ab, from, to, grid) {
  moved <- moved_items(from, ab)
  p_star <- side_prob(grid$theta, moved)
  d <- p_star - side_prob(grid$theta, to)
  # P*(theta) = P_from((theta - B) / A): dP* / dA and dP* / dB at every
  # point and item from the slope of P_from in its ability.
  slope <- side_prob_slope(grid$theta, moved)
  d_a <- -slope * (grid$theta - ab[2]) / ab[1]
  d_b <- -slope
  out <- curve_gradient(method, d, d_a, d_b, grid$weights)
  rev <- grid$reverse
  if (!is.null(rev)) {
    p_rev <- side_prob(ab[1] * rev$theta + ab[2], to)
    d_rev <- p_rev - side_prob(rev$theta, from)
    slope_rev <- side_prob_slope(ab[1] * rev$theta + ab[2], to)
    out <- out + curve_gradient(method, d_rev, slope_rev * rev$theta, slope_rev, rev$weights)
  }
  out
}

# The criterion of differences `d` (points x items) with the points'
# weights: Haebara's item by item, Stocking-Lord's of the sums.
curve_loss <- function(method, d, weights) {
  if (method == "Haebara") sum(weights * d^2) else sum(weights * rowSums(d)^2)
}

# Its gradient in (A, B), from the differences' derivatives `d_a`, `d_b`.
curve_gradient <- function(method, d, d_a, d_b, weights) {
  if (method == "Haebara") return(c(2 * sum(weights * d * d_a), 2 * sum(weights * d * d_b)))
  diff_sum <- rowSums(d)
  c(2 * sum(weights * diff_sum * rowSums(d_a)), 2 * sum(weights * diff_sum * rowSums(d_b)))
}

# The items of `from` on the scale A theta + B, each by its family.
moved_items <- function(from, ab) {
  out <- items_rescaled(model_families(from), from, ab[1], ab[2])
  out$families <- from$families
  out
}

# P(1) at the abilities `theta` (rows) of the items of a side (columns),
# each by its family; and its derivative in theta.
side_prob <- function(theta, side) family_ability_prob(model_families(side), side, theta)

side_prob_slope <- function(theta, side) family_ability_derivs(model_families(side), side, theta)$d1

# The covariance matrix of a layout's parameters under the transformation
# to the scale A theta + B (the constants known): per item the Jacobian of
# its family's change of scale (items_rescale_jacobian()); means A mu + B,
# variances A^2 sigma^2, coefficients A beta.
rescaled_vcov <- function(v, layout, par, A, B, fams = model_families(par)) {
  n <- layout$size
  jac <- diag(n)
  params <- layout_item_parameters(layout)
  item_jac <- items_rescale_jacobian(fams, par[params], A, B)
  for (p in params) {
    for (q in params) {
      jac[cbind(par_index(layout, p), par_index(layout, q))] <- item_jac[, p, q]
    }
  }
  for (b in intersect(c("mean", "var", "beta"), names(layout$blocks))) {
    at <- par_index(layout, b)
    jac[cbind(at, at)] <- if (b == "var") A^2 else A
  }
  # Parameters without a variance (a histogram's weights, a mean or
  # variance on its bound) stay NA; the Jacobian does not mix them in.
  ok <- !is.na(diag(v))
  out <- v
  out[ok, ok] <- jac[ok, ok, drop = FALSE] %*% v[ok, ok, drop = FALSE] %*% t(jac[ok, ok, drop = FALSE])
  out
}
