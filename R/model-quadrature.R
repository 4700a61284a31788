# Quadrature over the ability distribution.

#' Normal quadrature nodes and weights
#'
#' Equally spaced nodes on \eqn{[-6, 6]} with weights proportional to the
#' standard normal density, normalised to sum to one. These are the nodes at
#' which [fit_2pl()] integrates over the ability distribution. A range far
#' out in a tail, where the density itself underflows, gets the weights of
#' the normal density truncated to the range, computed on the log scale.
#'
#' @param n Number of nodes, a whole number from 5 to 100,000.
#' @param range Length-2 numeric vector: the lowest and the highest node.
#' @return A list with numeric vectors `nodes` and `weights`, each of length `n`.
#' @examples
#' q <- normal_quadrature(21)
#' sum(q$weights)
#' sum(q$nodes * q$weights)   # the mean of the discretised prior, 0
#' @export
normal_quadrature <- function(n = 61, range = c(-6, 6)) {
  call <- user_call("normal_quadrature")
  n <- check_count(n, "n", min = 5, max = 1e5, call = call)
  if (!is.numeric(range) || length(range) != 2 || anyNA(range) ||
      !all(is.finite(range)) || range[1] >= range[2]) {
    stop_arg("`range` must be two finite numbers, the lower below the upper; got ",
             describe(range), ".", call = call)
  }
  nodes <- seq(range[1], range[2], length.out = n)
  weights <- stats::dnorm(nodes)
  if (!(max(weights) > 1e-250)) {
    log_w <- stats::dnorm(nodes, log = TRUE)
    weights <- exp(log_w - max(log_w))
  }
  list(nodes = nodes, weights = weights / sum(weights))
}

# The model `model` on the nodes centre + s z, for the standard nodes z of
# its quadrature (normal_quadrature(), over [-6, 6]; the nodes of a model
# remember the scale they were moved to, `quad$scale`): its parameters as
# they are, and with the nodes the origin of the ability model and the
# bounds of the groups' means and variances, which are set against the
# reference scale. The quadrature's weights, the N(0, 1) weights on z, are
# those of N(centre, s^2) on the moved nodes.
model_on_scale <- function(model, centre, s) {
  # Always moved from the standard nodes (and origin and bounds) that the
  # first move kept, so that the nodes of a scale are the same to the last
  # bit however EM came to it: a fit resumed from a checkpoint, which keeps
  # the scale alone, makes them again.
  standard <- model$quad$standard %||%
    list(nodes = model$quad$nodes, origin = model$latent$origin, bounds = model$latent$bounds)
  model$quad$standard <- standard
  model$quad$nodes <- s * standard$nodes + centre
  model$quad$scale <- c(centre, s)
  latent <- model$latent
  latent$origin <- s * standard$origin + centre
  latent$bounds <- list(mean = s * standard$bounds$mean + centre, var = s^2 * standard$bounds$var)
  model$latent <- latent
  model$constraints <- virtual_constraints(model$item_constraints, model$groups, latent)
  model
}
