#' Equate summed scores of two forms on one scale
#'
#' A conversion table from the summed scores of form X to their
#' equivalents on form Y, for forms whose item parameters are on one scale:
#' two fits put on one scale ([link_fits()] and [rescale_fit()]), or one fit
#' of both forms (a common-item design with groups, or a fixed-item
#' calibration).
#'
#' With `method = "true"` (IRT true-score equating), a score \eqn{x} on X
#' is the true score \eqn{T_X(\theta) = \sum_{j \in X} P_j(\theta)} of one
#' ability, whose true score on Y, \eqn{T_Y(\theta)}, is its equivalent. The
#' scores 0 and the number of X's items, which no finite ability reaches,
#' go to 0 and the number of Y's items. With 3PL items no ability has a
#' true score on X at or below the sum \eqn{c_X} of its items' lower
#' asymptotes; a score \eqn{x} there goes to \eqn{x c_Y / c_X} (Kolen and
#' Brennan, 2014, sec. 6.4), its `theta` `-Inf`. Standard errors come from the
#' delta method with the covariance matrices of the fits (one matrix when
#' both forms come from one fit). Where `x` was put on the scale of `y` by
#' [rescale_fit()] with a link from [link_fits()], they carry the link's
#' error too (Ogasawara, 2003): the constants depend on the shared items'
#' estimates in both fits, and so does every equivalent, through them and
#' directly. A rescaled fit given the constants alone (`A`, `B`) has them
#' taken as known.
#'
#' With `method = "observed"` (IRT observed-score equating), the
#' summed-score distributions of both forms in one population are
#' computed exactly, by the Lord-Wingersky recursion over that population's
#' ability distribution at the fit's quadrature nodes, and equated
#' equipercentile: a score's percentile rank on X (its discrete
#' distribution made continuous by spreading each score's probability
#' evenly over the unit interval around it) is given the score on Y with
#' the same rank, as Kolen and Brennan (2014, ch. 2) define it: so the
#' equivalents of the lowest and highest scores can lie below 0 or above
#' Y's number of items, by up to 1/2. It has no standard errors here.
#'
#' @param x A fit from [fit_2pl()] with the items of form X.
#' @param y A fit with the items of form Y, on the scale of `x`; by default
#'   `x` itself (both forms in one fit).
#' @param items_x,items_y The items of each form (names); by default all
#'   items of `x` and of `y`.
#' @param method `"true"` or `"observed"`.
#' @param group For `"observed"`: the group of `x` whose ability
#'   distribution is the population (its name or position; the reference
#'   group by default).
#' @return A data frame of class `"quovela_equating"` with columns `score`
#'   (0 to the number of X's items), `equivalent` (on Y), `se` and, for
#'   true-score equating, `theta` (the ability of the score); [plot()] draws
#'   the conversion.
#' @references
#' Lord, F. M. and Wingersky, M. S. (1984). Comparison of IRT true-score and
#' equipercentile observed-score "equatings". *Applied Psychological
#' Measurement*, 8, 453-461.
#'
#' Kolen, M. J. and Brennan, R. L. (2014). *Test Equating, Scaling, and
#' Linking* (3rd ed.). Springer.
#'
#' Ogasawara, H. (2003). Asymptotic standard errors of IRT observed-score
#' equating methods. *Psychometrika*, 68, 193-211.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' # Items 1 to 3 as form X, 3 to 5 as form Y, in one fit.
#' eq <- equate_scores(fit, items_x = paste0("item", 1:3), items_y = paste0("item", 3:5))
#' eq
#' plot(eq)
#' @export
equate_scores <- function(x, y = x, items_x = NULL, items_y = NULL, method = c("true", "observed"),
                          group = 1L) {
  call <- user_call("equate_scores")
  check_fit(x, "x", call = call)
  check_fit(y, "y", call = call)
  method <- check_choice(method, c("true", "observed"), "method", call)
  form_x <- equating_form(x, items_x, "items_x", call)
  form_y <- equating_form(y, items_y, "items_y", call)
  joint <- identical(x, y)
  out <- if (method == "true") {
    true_score_equating(form_x, form_y, if (joint) x$vcov, link_error(x, y, form_x))
  } else {
    observed_score_equating(form_x, form_y, x, group, call)
  }
  structure(out, method = method, n_items = c(x = length(form_x$par$a), y = length(form_y$par$a)),
            lower = c(x = sum(form_x$lower), y = sum(form_y$lower)),
            class = c("quovela_equating", "data.frame"))
}

# The numbers of items of forms X and Y of an equating, which its rows keep
# (head(eq) and eq[eq$score > 5, ] print and plot as the equating they come
# from); for one made before it kept them, from its full table.
equating_items <- function(x) {
  attr(x, "n_items") %||% c(x = max(x$score), y = round(x$equivalent[nrow(x)]))
}

#' @export
print.quovela_equating <- function(x, digits = 3, ...) {
  cat(sprintf("IRT %s-score equating of form X (%d items) to form Y\n", attr(x, "method"),
              equating_items(x)[["x"]]))
  low <- attr(x, "lower")
  if (identical(attr(x, "method"), "true") && !is.null(low) && low[["x"]] > 0) {
    cat(sprintf(paste0("Scores up to %.3g, the sum of form X's lower asymptotes, which no ability ",
                       "reaches, are put on Y by the line through 0 and (%.3g, %.3g).\n"),
                low[["x"]], low[["x"]], low[["y"]]))
  }
  print(format_table(as.data.frame(unclass(x)), digits), row.names = FALSE)
  invisible(x)
}

#' Plot an equating
#'
#' The equivalents on form Y of the summed scores of form X, with pointwise
#' 95% bands where there are standard errors, against the line of equal
#' proportions of the two forms' maximum scores.
#'
#' @param x An equating from [equate_scores()].
#' @param ... Further graphical parameters for [graphics::plot()]; they
#'   override the defaults.
#' @return `x`, invisibly.
#' @export
plot.quovela_equating <- function(x, ...) {
  n_x <- equating_items(x)[["x"]]
  n_y <- equating_items(x)[["y"]]
  args <- utils::modifyList(list(
    type = "b", pch = 19, xlab = "Summed score on form X", ylab = "Equivalent on form Y",
    main = sprintf("IRT %s-score equating", attr(x, "method")), ylim = c(0, max(n_y, x$equivalent))
  ), list(...))
  do.call(graphics::plot, c(list(x$score, x$equivalent), args))
  if (any(!is.na(x$se))) {
    graphics::arrows(x$score, x$equivalent - 1.96 * x$se, x$score, x$equivalent + 1.96 * x$se,
                     angle = 90, code = 3, length = 0.03, col = "grey40")
  }
  graphics::abline(0, n_y / n_x, lty = 2, col = "grey50")
  invisible(x)
}

# One form of an equating: the positions of its items among the fit's
# coefficients, their parameters (a vector per parameter) and families,
# their lower asymptotes, and where the parameters sit in the fit's
# covariance matrix (all slopes, all thresholds, then the lower
# asymptotes where the fit has them).
equating_form <- function(fit, items, name, call = NULL) {
  all_items <- rownames(fit$coefficients)
  if (is.null(items)) items <- all_items
  if (!is.character(items) || length(items) == 0 || !all(items %in% all_items)) {
    stop_arg(sprintf("`%s` must name items of the fit (rows of `coef()`); got %s.", name,
                     describe(items)), call = call)
  }
  at <- match(items, all_items)
  layout <- fit$model$layout
  params <- layout_item_parameters(layout)
  par <- lapply(item_par(fit)[params], `[`, at)
  fams <- model_families(fit$model, length(all_items))[at]
  list(par = par, families = fams, lower = items_lower_asymptote(fams, par), vcov = fit$vcov,
       index = unlist(lapply(params, function(p) par_index(layout, p)[at]), use.names = FALSE),
       size = layout$size)
}

# P(1) of a form's items (columns) at abilities `theta` (rows), each by its
# family, and its derivative in theta.
form_prob <- function(form, theta) family_ability_prob(form$families, form$par, theta)

form_slope <- function(form, theta) family_ability_derivs(form$families, form$par, theta)$d1

# The derivatives of every item's P(1) at one ability `t` in the form's
# parameters, in the order of `form$index` (0 for a parameter that an
# item's family does not have).
form_gradient <- function(form, t) {
  params <- names(form$par)
  g <- by_family(form$families, form$par, function(fam, sub, k) {
    d <- family_par_derivs(fam, sub, t)$grad
    out <- vapply(params, function(p) if (is.null(d[[p]])) numeric(length(k)) else d[[p]][, 1],
                  numeric(length(k)))
    matrix(out, length(k))
  }, params = params)
  as.vector(g)
}

# The derivatives of the sum of a form's lower asymptotes in its
# parameters, in the order of `form$index`: each item's asymptote depends
# on its own parameters alone, so one central difference per parameter
# moves all items at once.
form_lower_gradient <- function(form) {
  h <- 1e-6
  unlist(lapply(names(form$par), function(p) {
    at <- function(d) {
      par <- form$par
      par[[p]] <- par[[p]] + d
      items_lower_asymptote(form$families, par)
    }
    (at(h) - at(-h)) / (2 * h)
  }), use.names = FALSE)
}

# What an equating of `x`, put on the scale of `y` through a link
# (link_fits(), rescale_fit()), needs to carry the link's error; NULL for
# any other `x`. The equivalents depend on the constants (A, B), which
# depend on the shared items' estimates in both fits: through them, on X's
# estimates (`vcov_x`, on X's own scale; `index_x` of its items in the
# form) and on those of the fit linked to, which is `y` itself
# (`same_to`) or a fit independent of it.
link_error <- function(x, y, form_x) {
  through <- x$link$through
  if (is.null(through) || is.null(x$unscaled$vcov)) return(NULL)
  list(A = x$link$A, B = x$link$B, a = x$link$A * form_x$par$a, jacobian = through$jacobian,
       from_index = through$from_index, to_index = through$to_index, vcov_x = x$unscaled$vcov,
       to_vcov = through$to_vcov,
       same_to = identical(coef(y), through$to_coef) && identical(y$vcov, through$to_vcov))
}

# True-score equating with delta-method standard errors; `joint` the
# covariance matrix of one fit holding both forms (NULL for two fits),
# `link` what carries the error of the link that put X on Y's scale
# (link_error(); NULL where the scale is taken as known).
true_score_equating <- function(fx, fy, joint = NULL, link = NULL) {
  n_x <- length(fx$par$a)
  n_y <- length(fy$par$a)
  # No ability has a true score on X at or below the sum of its items'
  # lower asymptotes; the scores there are put on Y by the line from 0 to
  # the sums of the asymptotes of both forms (Kolen and Brennan, 2014,
  # sec. 6.4).
  low_x <- sum(fx$lower)
  low_y <- sum(fy$lower)
  inner <- seq_len(n_x - 1)
  below <- inner[inner <= low_x]
  inner <- setdiff(inner, below)
  theta <- vapply(inner, function(s) true_score_ability(fx, s), numeric(1))
  equivalent <- c(0, below * low_y / low_x,
                  vapply(theta, function(t) sum(form_prob(fy, t)), numeric(1)), n_y)
  se <- rep(NA_real_, n_x + 1)
  if (!is.null(fx$vcov) && !is.null(fy$vcov)) {
    # The equivalents below X's asymptotes depend on the asymptotes alone.
    grad_low_x <- if (length(below)) form_lower_gradient(fx)
    grad_low_y <- if (length(below)) form_lower_gradient(fy)
    se_of <- function(g_x, dy) {
      if (!is.null(link)) {
        v <- linked_variance(g_x, dy, link, fx, fy)
      } else if (is.null(joint)) {
        v <- sum(g_x * (fx$vcov[fx$index, fx$index] %*% g_x)) +
          sum(dy * (fy$vcov[fy$index, fy$index] %*% dy))
      } else {
        g <- numeric(fx$size)
        g[fx$index] <- g[fx$index] + g_x
        g[fy$index] <- g[fy$index] + dy
        v <- sum(g * (joint %*% g))
      }
      sqrt(max(v, 0))
    }
    se[below + 1] <- vapply(below, function(s) {
      se_of(-s * low_y / low_x^2 * grad_low_x, s / low_x * grad_low_y)
    }, numeric(1))
    se[inner + 1] <- vapply(seq_along(theta), function(k) {
      t <- theta[k]
      slope_x <- sum(form_slope(fx, t))
      slope_y <- sum(form_slope(fy, t))
      # d T / d (a, nu, ...) of each form at theta, and dtheta through
      # T_X = x.
      dx <- form_gradient(fx, t)
      dy <- form_gradient(fy, t)
      se_of(-slope_y / slope_x * dx, dy)
    }, numeric(1))
  }
  data.frame(score = 0:n_x, equivalent = equivalent, se = se,
             theta = c(-Inf, rep(-Inf, length(below)), theta, Inf))
}

# The ability whose true score on the items of the form `form` is `s`,
# strictly between the sum of their lower asymptotes and the number of
# items: the true score rises with theta for positive slopes, so the root
# is bracketed and found by bisection with Newton steps.
true_score_ability <- function(form, s) {
  par <- form$par
  if (any(par$a <= 0)) {
    stop_arg("True-score equating needs positive slopes; the form has a slope of ",
             format(min(par$a)), ".")
  }
  f <- function(t) sum(form_prob(form, t)) - s
  lo <- -1
  hi <- 1
  while (f(lo) > 0) lo <- 2 * lo
  while (f(hi) < 0) hi <- 2 * hi
  stats::uniroot(f, c(lo, hi), tol = 1e-12)$root
}

# Observed-score equating in the population of group `group` of `fit`.
observed_score_equating <- function(fx, fy, fit, group, call = NULL) {
  levels <- fit$model$groups$levels
  g <- if (is.character(group)) match(group, levels) else group
  if (length(g) != 1 || is.na(g) || g < 1 || g > length(levels) || g != round(g)) {
    stop_arg(sprintf("`group` must name one group of `x` (%s) or give its position; got %s.",
                     quote_items(levels), describe(group)), call = call)
  }
  nodes <- fit$model$quad$nodes
  w <- fit$latent_weights[g, ]
  dist <- function(form) {
    as.vector(summed_score_probs(family_item_node_prob(form$families, form$par, nodes)) %*% w)
  }
  px <- dist(fx)
  py <- dist(fy)
  rank <- cumsum(px) - px / 2
  data.frame(score = seq_along(px) - 1L, equivalent = percentile_inverse(rank, py),
             se = NA_real_)
}

# The score on a form with score distribution `p` (scores 0 ... length - 1)
# at each percentile rank in `rank` (0 to 1), the distribution made
# continuous with each score's probability spread evenly over [s - 1/2,
# s + 1/2] (Kolen and Brennan's continuization): the result lies in
# [-1/2, max + 1/2].
percentile_inverse <- function(rank, p) {
  cum <- c(0, cumsum(p))
  edges <- seq(-0.5, length(p) - 0.5, by = 1)
  stats::approx(cum, edges, xout = rank, ties = "ordered")$y
}

# The delta-method variance of an equivalent whose gradients are `g_x` in
# form X's rescaled (a, nu, and c where X has it) and `dy` in form Y's,
# with X put on Y's scale by the link `link` (link_error()): a' = a / A and
# nu' = nu + a B / A, c' = c, and (A, B) functions of the shared items'
# estimates of both fits. The two fits are independent samples.
linked_variance <- function(g_x, dy, link, fx, fy) {
  k <- length(link$a)
  g_a <- g_x[seq_len(k)]
  g_nu <- g_x[k + seq_len(k)]
  A <- link$A
  B <- link$B
  # In X's own estimates, and in the constants.
  own <- c(g_a / A + g_nu * B / A, g_nu, g_x[-seq_len(2 * k)])
  d_ab <- c(sum(-(g_a + g_nu * B) * link$a / A^2), sum(g_nu * link$a / A))
  through <- as.vector(d_ab %*% link$jacobian)
  n_shared <- length(link$from_index)
  grad_x <- numeric(nrow(link$vcov_x))
  grad_x[fx$index] <- own
  grad_x[link$from_index] <- grad_x[link$from_index] + through[seq_len(n_shared)]
  to_part <- through[n_shared + seq_len(n_shared)]
  v <- quadratic_form(grad_x, link$vcov_x)
  if (link$same_to) {
    grad_y <- numeric(nrow(fy$vcov))
    grad_y[fy$index] <- dy
    grad_y[link$to_index] <- grad_y[link$to_index] + to_part
    v + quadratic_form(grad_y, fy$vcov)
  } else {
    v + sum(dy * (fy$vcov[fy$index, fy$index] %*% dy)) +
      sum(to_part * (link$to_vcov[link$to_index, link$to_index] %*% to_part))
  }
}

# g' V g over the entries where g is not 0 (V may hold NA elsewhere: a
# histogram's weights).
quadratic_form <- function(g, v) {
  at <- which(g != 0)
  sum(g[at] * (v[at, at, drop = FALSE] %*% g[at]))
}
