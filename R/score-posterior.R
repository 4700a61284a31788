#' Each person's posterior or likelihood at the quadrature nodes
#'
#' The posterior distribution of every person's ability over the fit's
#' quadrature nodes, under the person's prior (their group's ability
#' distribution, or under a latent regression their own), or the
#' likelihood of their answers at every node, \eqn{L_i(\theta_q) = \prod_j
#' P_j(\theta_q)^{x_{ij}} (1 - P_j(\theta_q))^{1 - x_{ij}}} over the items
#' they answered: what TAM's `IRT.posterior()` and `IRT.likelihood()` give,
#' for analyses of one's own (a posterior mean of a function of ability,
#' a person's probability of lying above a cut score). Both come from the
#' pass over persons that the fit's E-step makes, so they are the fit's
#' own to the last digit: the posterior is the likelihood times the prior
#' weights, normalised.
#'
#' A person who answered nothing (of long or sharded data, a person of the
#' table of persons without answers; a row of `NA` of a matrix) has their
#' prior as posterior and a likelihood of 1 at every node.
#'
#' The likelihood of a long test is a very small number: with `log = TRUE`
#' its logarithm is given instead, finite wherever the posterior is not
#' zero.
#'
#' @param fit A fit from [fit_2pl()].
#' @param type `"posterior"` or `"likelihood"`.
#' @param log For `"likelihood"`: give the log-likelihood at each node?
#' @inheritParams model_fit
#' @return A matrix with a row per person (of the data's rows, in their
#'   order) and a column per node, row names the persons' ids (their text;
#'   attribute `"id"` holds them as they were given) and column names the
#'   nodes, which attribute `"nodes"` holds as numbers. A posterior's rows
#'   sum to 1.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' post <- posterior_nodes(fit)
#' # the EAP of every pattern, as predict() gives it
#' head(post %*% attr(post, "nodes"))
#' # each pattern's probability of an ability above 1
#' head(rowSums(post[, attr(post, "nodes") > 1]))
#' @export
posterior_nodes <- function(fit, type = c("posterior", "likelihood"), log = FALSE,
                            workers = NULL) {
  call <- user_call("posterior_nodes")
  check_fit(fit, call = call)
  type <- check_choice(type, c("posterior", "likelihood"), "type", call, one_of = TRUE)
  check_flag(log, "log", call = call)
  if (log && type == "posterior") {
    stop_arg("`log = TRUE` gives the log-likelihood; use it with `type = \"likelihood\"`.",
             call = call)
  }
  workers <- check_workers(workers, call)
  model <- fit$model
  quad <- model$quad
  prior <- fit_prior(fit)
  if (type == "likelihood") {
    # Under a flat prior the normalised posterior is the likelihood over
    # its sum, and the marginal log-likelihood of a row is the log of that
    # sum.
    prior <- new_prior(matrix(1, nrow(prior$weights), ncol(prior$weights)))
  }
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  # The items' families come with their parameters: a 3PL item's
  # likelihood is not the logistic curve of its a and nu.
  par <- with_families(fit$par, model$constraints$families)
  visit <- posterior_visitor(par, quad, node_values_visitor(type, log), prior,
                             backend$data_info$group_items)
  fill <- unanswered_nodes(type, log, prior_weights(model, fit$par),
                           if (type == "posterior" && has_regression(model$latent)) {
                             regression_terms(fit$par, model$latent)
                           }, quad$nodes)
  tab <- person_pass(backend, visit, model$data, fill)
  out <- as.matrix(tab[-1])
  dimnames(out) <- list(id_text(tab$id), format(quad$nodes, digits = 4, trim = TRUE))
  attr(out, "id") <- tab$id
  attr(out, "nodes") <- quad$nodes
  out
}

# A visitor of the posterior pass that gives every row's posterior or
# (under a flat prior) likelihood at each node, a vector per node.
node_values_visitor <- function(type, log) {
  force_all(type, log)
  function(block, bp) {
    post <- posterior_probs(bp)
    values <- if (type == "posterior") post else if (log) base::log(post) + bp$loglik else {
      post * exp(bp$loglik)
    }
    node_columns(values)
  }
}

# The columns of a rows x nodes matrix as a list of vectors, named by node
# number: the shape in which a pass over persons returns its values.
node_columns <- function(values) {
  stats::setNames(lapply(seq_len(ncol(values)), function(q) values[, q]),
                  paste0("node", seq_len(ncol(values))))
}

# The values of the persons who answered nothing: their prior (their
# group's weights `weights`, or under a regression their own from its
# terms `terms`) or a likelihood of 1 (log 0), as a function of the store.
unanswered_nodes <- function(type, log, weights, terms, nodes) {
  force_all(type, log, weights, terms, nodes)
  function(dat) {
    g <- dat$unanswered_group
    values <- if (type == "likelihood") {
      matrix(if (log) 0 else 1, length(g), length(nodes))
    } else if (!is.null(terms)) {
      person_priors(terms, dat$unanswered_design, g, nodes)
    } else weights[g, , drop = FALSE]
    node_columns(values)
  }
}
