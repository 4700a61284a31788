#' Reliability of the ability scores
#'
#' The marginal reliability, by default (`marginal = "average"`) the
#' expected ratio of true-score variance to observed-score variance over
#' the ability distribution \eqn{g} of the population, with variance
#' \eqn{\sigma^2},
#' \deqn{\bar\rho = \int \frac{\sigma^2 I(\theta)}{\sigma^2 I(\theta) + 1} g(\theta)\, d\theta,}{rho = integral of s2 I(theta) / (s2 I(theta) + 1) over g,}
#' where \eqn{1 / (I + 1 / \sigma^2)} is the error variance of an ability
#' estimate at \eqn{\theta}, with \eqn{I} the test information of all
#' items, computed at the fit's quadrature nodes and the population's
#' weights there (for N(0, 1), \eqn{I / (I + 1)}); like the ratio itself,
#' it does not change with the scale of the abilities: a Rasch fit and the
#' same model with one common slope give the same value. With `marginal =
#' "ratio"` it is instead the ratio of Green, Bock, Humphreys, Linn and
#' Reckase (1984), \eqn{\sigma^2 / (\sigma^2 + \int g(\theta) / I(\theta)\,
#' d\theta)}{s2 / (s2 + integral of g / I)}, the population's variance
#' against the mean error variance of the maximum-likelihood estimates
#' (mirt's `marginal_rxx()` takes this form); it is lower, and much lower
#' where the information is small somewhere in the population. And the
#' empirical reliability of the EAP scores of the persons fitted,
#' \eqn{var(EAP) / (var(EAP) + mean(posterior variance))}, frequencies as
#' weights. And the reliability of the WLE scores (`predict(fit, method =
#' "WLE")`), as TAM's `WLErel()` computes it: one less the mean squared
#' standard error over the variance of the estimates,
#' \eqn{1 - \overline{se^2} / var(WLE)}{1 - mean(se^2) / var(WLE)}, the
#' variance with the unbiased divisor (\eqn{N - 1} for \eqn{N} persons;
#' under sampling weights \eqn{w}, \eqn{(\sum w)^2 - \sum w^2} over
#' \eqn{\sum w}), so that it depends on the weights' ratios alone. Persons
#' whose answers carry no information have no WLE and are left out. Unlike
#' the other two it can be negative, where the errors are larger than the
#' spread of the estimates (a short test).
#'
#' @param fit A fit from [fit_2pl()].
#' @param marginal The form of the marginal reliability: `"average"` or
#'   `"ratio"`.
#' @inheritParams model_fit
#' @return A named numeric vector, `marginal`, `empirical` and `WLE`; for a
#'   fit of several groups a matrix with a row for each group.
#' @references
#' Green, B. F., Bock, R. D., Humphreys, L. G., Linn, R. L. and Reckase,
#' M. D. (1984). Technical guidelines for assessing computerized adaptive
#' tests. *Journal of Educational Measurement*, 21, 347-360.
#' @examples
#' reliability(fit_2pl(lsat6[1:5], freq = lsat6$freq))
#' @export
reliability <- function(fit, workers = NULL, marginal = c("average", "ratio"), cores = NULL) {
  call <- user_call("reliability")
  check_fit(fit, call = call)
  workers <- check_workers(workers, call, cores)
  marginal <- check_choice(marginal, c("average", "ratio"), "marginal", call)
  if (n_groups(fit$model$groups) > 1) {
    return(by_group(fit, function(f) reliability(f, workers, marginal), function(p) do.call(rbind, p),
                    workers))
  }
  quad <- fit$model$quad
  par <- fit_item_par(fit)
  info <- items_node_information(par, quad$nodes)
  w <- population_weights(fit)
  # The population's variance, for the error variance 1 / (I + 1 / s2) of
  # an estimate against it: a group's, a regression's mixture or a
  # histogram's may be far from 1.
  s2 <- latent_moments(rbind(w), quad$nodes)$var
  marginal <- if (marginal == "average") {
    sum(w * s2 * info / (s2 * info + 1))
  } else {
    s2 / (s2 + sum(w / info))
  }
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  # The frequencies' sums of the EAP scores, their squares and the
  # posterior variances, in one pass.
  s <- posterior_pass(backend, par, quad, eap_sums_visitor(quad$nodes), fit_prior(fit))
  mean_eap <- s[2] / s[1]
  var_eap <- s[3] / s[1] - mean_eap^2
  empirical <- var_eap / (var_eap + s[4] / s[1])
  c(marginal = marginal, empirical = empirical, WLE = wle_reliability(fit, backend))
}

# The reliability of the WLE scores of the persons of `backend` (see
# reliability()), from the estimates of predict()'s own estimator, one
# pass over the working rows with their frequencies.
wle_reliability <- function(fit, backend) {
  info <- backend$data_info
  s <- run_pass(backend, wle_sums_visitor(fit_item_par(fit)))
  # On the caller's scale of the weights, so that a count is a person.
  w <- s[1] / info$freq_scale
  w2 <- s[5] / info$freq_scale^if (isTRUE(info$weighted)) 2 else 1
  if (!(w^2 > w2)) return(NA_real_)
  mean_wle <- s[2] / s[1]
  var_wle <- (s[3] / s[1] - mean_wle^2) * w^2 / (w^2 - w2)
  1 - (s[4] / s[1]) / var_wle
}

# A block's sums of f, f WLE, f WLE^2, f se^2 and of the persons' squared
# weights over its rows that have a WLE: made apart from the fit, so that
# a worker is sent the items' parameters only.
wle_sums_visitor <- function(par) {
  force(par)
  function(block) {
    sc <- point_scores_block(block, par, "WLE")
    ok <- !is.na(sc$theta)
    f <- block$freq[ok]
    # The squared weights of the persons of each row: their count where
    # they are counts.
    f2 <- if (is.null(block$freq2)) f else block$freq2[ok]
    c(sum(f), sum(f * sc$theta[ok]), sum(f * sc$theta[ok]^2), sum(f * sc$se[ok]^2), sum(f2))
  }
}

# A block's sums of f, f EAP, f EAP^2 and f Var(theta | x) over its rows.
eap_sums_visitor <- function(th) {
  eap <- eap_visitor(th)
  function(block, bp) {
    sc <- eap(block, bp)
    f <- block$freq
    c(sum(f), sum(f * sc$theta), sum(f * sc$theta^2), sum(f * sc$se^2))
  }
}
