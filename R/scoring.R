#' Ability estimates from a fitted 2PL model
#'
#' Expected a posteriori (EAP) estimates of ability and their posterior
#' standard deviations, at the fit's quadrature nodes with its
#' standard-normal prior. Missing responses are ignored; a person who
#' answered nothing gets the prior mean and standard deviation.
#'
#' @param object A fit from [fit_2pl()].
#' @param newdata Optional responses to score, a matrix or data frame with
#'   the fit's items as columns (matched by name when it has column names,
#'   other columns being ignored; otherwise by position). `NULL` scores the rows of the data that were
#'   fitted.
#' @param ... Not used.
#' @return A data frame with one row per row of the data (or of `newdata`)
#'   and columns `theta` (EAP estimate) and `se` (posterior SD).
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' cbind(lsat6, predict(fit))
#' predict(fit, newdata = rbind(c(1, 1, 0, NA, 1), rep(NA, 5)))
#' @export
predict.quovela_2pl <- function(object, newdata = NULL, ...) {
  items <- rownames(object$coefficients)
  quad <- object$quadrature
  if (is.null(newdata)) {
    dat <- object$data
  } else {
    resp <- newdata_matrix(newdata, items, call = user_call("predict"))
    dat <- new_responses(resp, n_nodes = length(quad$nodes), collapse = FALSE)
  }
  scores <- eap_scores(dat, coef_par(object), quad)
  prior_mean <- sum(quad$weights * quad$nodes)
  prior_sd <- sqrt(sum(quad$weights * (quad$nodes - prior_mean)^2))
  index <- dat$index
  out <- data.frame(theta = rep(prior_mean, length(index)), se = rep(prior_sd, length(index)))
  known <- !is.na(index)
  out$theta[known] <- scores$theta[index[known]]
  out$se[known] <- scores$se[index[known]]
  out
}

# EAP and posterior SD for every working row of the response data `dat`.
eap_scores <- function(dat, par, quad) {
  th <- quad$nodes
  parts <- posterior_pass(dat, par, quad, function(block, bp) {
    m1 <- as.vector(bp$post %*% th)
    m2 <- as.vector(bp$post %*% th^2)
    list(theta = m1, se = sqrt(pmax(m2 - m1^2, 0)))
  }, reduce = NULL)
  list(theta = unlist(lapply(parts, `[[`, "theta")), se = unlist(lapply(parts, `[[`, "se")))
}

# The item parameters of a fit as a parameter set, list(a, nu).
coef_par <- function(fit) {
  cf <- fit$coefficients
  list(a = cf[, "a"], nu = cf[, "nu"])
}
