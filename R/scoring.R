#' Ability estimates from a fitted 2PL model
#'
#' Ability estimates and their standard errors for every row of the data or
#' of `newdata`, by one of four estimators:
#' \describe{
#'   \item{`"EAP"`}{(the default) the posterior mean and standard deviation
#'     at the fit's quadrature nodes with its standard-normal prior;}
#'   \item{`"MAP"`}{the posterior mode under the standard-normal prior, with
#'     the standard error \eqn{1/\sqrt{I(\hat	heta) + 1}} from the curvature
#'     of the log-posterior at the mode;}
#'   \item{`"ML"`}{the maximum-likelihood estimate, with
#'     \eqn{1/\sqrt{I(\hat	heta)}}. A row whose answers all point the way of
#'     their slopes (every answered item right, for positive slopes) has no
#'     finite maximum: its estimate is `Inf` (or `-Inf`) and its standard
#'     error `NA`;}
#'   \item{`"WLE"`}{Warm's (1989) weighted likelihood estimate, the root of
#'     the likelihood equation with the bias correction \eqn{J(	heta) /
#'     (2 I(	heta))}, finite for every row, with \eqn{1/\sqrt{I(\hat	heta)}}.}
#' }
#' \eqn{I} is the test information of the row's answered items. Missing
#' responses are left out of each row's likelihood. A row that answered
#' nothing gets the prior (mean and standard deviation for EAP, mode 0 and
#' standard error 1 for MAP), and `NA` for ML and WLE.
#'
#' @param object A fit from [fit_2pl()].
#' @param newdata Optional responses to score, a matrix or data frame with
#'   the fit's items as columns (matched by name when it has column names,
#'   other columns being ignored; otherwise by position). `NULL` scores the
#'   rows of the data that were fitted.
#' @param method The estimator: `"EAP"`, `"MAP"`, `"ML"` or `"WLE"`.
#' @param cores,cluster Workers for the scores, as in [quovela_control()]:
#'   a number of local workers to make for this call, or a cluster of
#'   [parallel::makeCluster()] to use. The scores are the same on any number
#'   of workers.
#' @param ... Not used.
#' @return A data frame with one row per row of the data (or of `newdata`)
#'   and columns `theta` (the estimate) and `se` (its standard error, the
#'   posterior SD for EAP).
#' @references
#' Warm, T. A. (1989). Weighted likelihood estimation of ability in item
#' response theory. *Psychometrika*, 54, 427-450.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' cbind(lsat6, predict(fit))
#' predict(fit, newdata = rbind(c(1, 1, 0, NA, 1), rep(NA, 5)))
#' cbind(lsat6[1:5], WLE = predict(fit, method = "WLE")$theta,
#'       ML = predict(fit, method = "ML")$theta)
#' @export
predict.quovela_2pl <- function(object, newdata = NULL, method = c("EAP", "MAP", "ML", "WLE"),
                                cores = getOption("quovela.cores", 1L), cluster = NULL, ...) {
  call <- user_call("predict")
  cores <- check_count(cores, "cores", min = 1, call = call)
  check_cluster(cluster, call)
  if (!is.character(method) || length(method) < 1 ||
      !method[1] %in% c("EAP", "MAP", "ML", "WLE")) {
    stop_arg("`method` must be one of \"EAP\", \"MAP\", \"ML\" or \"WLE\"; got ",
             describe(method), ".", call = call)
  }
  method <- method[1]
  items <- rownames(object$coefficients)
  quad <- object$quadrature
  if (is.null(newdata)) {
    dat <- object$data
  } else {
    resp <- newdata_matrix(newdata, items, call = call)
    dat <- new_responses(resp, n_nodes = length(quad$nodes), collapse = FALSE)
  }
  par <- coef_par(object)
  backend <- new_backend(dat, usable_cores(cores), cluster)
  on.exit(stop_backend(backend), add = TRUE)
  if (method == "EAP") {
    scores <- eap_scores(dat, par, quad, backend)
    prior_mean <- sum(quad$weights * quad$nodes)
    fill <- c(prior_mean, sqrt(sum(quad$weights * (quad$nodes - prior_mean)^2)))
  } else {
    scores <- point_scores(dat, par, method, backend)
    fill <- if (method == "MAP") c(0, 1) else c(NA_real_, NA_real_)
  }
  index <- dat$index
  out <- data.frame(theta = rep(fill[1], length(index)), se = rep(fill[2], length(index)))
  known <- !is.na(index)
  out$theta[known] <- scores$theta[index[known]]
  out$se[known] <- scores$se[index[known]]
  out
}

# EAP and posterior SD for every working row of the response data `dat`.
eap_scores <- function(dat, par, quad, backend = NULL) {
  parts <- posterior_pass(dat, par, quad, eap_visitor(quad$nodes), reduce = NULL,
                          backend = backend)
  list(theta = unlist(lapply(parts, `[[`, "theta")), se = unlist(lapply(parts, `[[`, "se")))
}

eap_visitor <- function(th) {
  force(th)
  function(block, bp) {
    m1 <- as.vector(bp$post %*% th)
    m2 <- as.vector(bp$post %*% th^2)
    list(theta = m1, se = sqrt(pmax(m2 - m1^2, 0)))
  }
}

# The item parameters of a fit as a parameter set, list(a, nu).
coef_par <- function(fit) {
  cf <- fit$coefficients
  list(a = cf[, "a"], nu = cf[, "nu"])
}
