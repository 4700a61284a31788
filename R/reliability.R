#' Reliability of the ability scores
#'
#' The marginal reliability, the expected ratio of true-score variance to
#' observed-score variance over the prior,
#' \deqn{\bar\rho = \int \frac{I(\theta)}{I(\theta) + 1} \phi(\theta)\, d\theta,}{rho = integral of I(theta) / (I(theta) + 1) over the prior,}
#' with \eqn{I} the test information of all items, computed at the fit's
#' quadrature nodes and prior weights; and the empirical reliability of the
#' EAP scores of the persons fitted, \eqn{var(EAP) / (var(EAP) +
#' mean(posterior variance))}, frequencies as weights.
#'
#' @param fit A fit from [fit_2pl()].
#' @inheritParams model_fit
#' @return A named numeric vector: `marginal` and `empirical`.
#' @examples
#' reliability(fit_2pl(lsat6[1:5], freq = lsat6$freq))
#' @export
reliability <- function(fit, cores = NULL) {
  call <- user_call("reliability")
  check_fit(fit, call = call)
  cores <- check_cores(cores, call)
  if (n_groups(fit$model$groups) > 1) {
    return(by_group(fit, function(f) reliability(f, cores), function(p) do.call(rbind, p)))
  }
  quad <- fit$model$quad
  par <- item_par(fit)
  info <- node_test_information(par, quad$nodes)
  marginal <- sum(population_weights(fit) * info / (info + 1))
  dat <- fit$model$data
  backend <- fit_backend(fit, cores)
  on.exit(stop_backend(backend), add = TRUE)
  sc <- eap_scores(backend, par, quad, fit_prior(fit))
  f <- dat$freq / sum(dat$freq)
  mean_eap <- sum(f * sc$theta)
  var_eap <- sum(f * (sc$theta - mean_eap)^2)
  empirical <- var_eap / (var_eap + sum(f * sc$se^2))
  c(marginal = marginal, empirical = empirical)
}
