#' Person fit: the standardised log-likelihood lz
#'
#' The statistic \eqn{l_z} of Drasgow, Levine and Williams (1985) for every
#' row of the data: the log-likelihood of the row's answers at its EAP
#' estimate, \eqn{l_0 = \sum_j x_j \log P_j + (1 - x_j) \log(1 - P_j)},
#' standardised by its expectation \eqn{\sum_j P_j \log P_j + (1 - P_j)
#' \log(1 - P_j)} and variance \eqn{\sum_j P_j (1 - P_j) \log^2(P_j / (1 -
#' P_j))} under the model. Large negative values flag aberrant response
#' patterns. Missing answers are left out.
#'
#' @param fit A fit from [fit_2pl()].
#' @inheritParams model_fit
#' @return A data frame with one row per row of the data, in the order of
#'   [predict()], and columns `id` (the person's id, as in [predict()]),
#'   `theta` (the EAP estimate), `l0` and `lz`. Rows that answered nothing
#'   have `NA`.
#' @references
#' Drasgow, F., Levine, M. V. and Williams, E. A. (1985). Appropriateness
#' measurement with polychotomous item response models and standardized
#' indices. *British Journal of Mathematical and Statistical Psychology*, 38,
#' 67-86.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' cbind(lsat6, person_fit(fit))
#' @export
person_fit <- function(fit, cores = NULL) {
  call <- user_call("person_fit")
  check_fit(fit, call = call)
  cores <- check_cores(cores, call)
  par <- item_par(fit)
  quad <- fit$model$quad
  backend <- fit_backend(fit, cores)
  on.exit(stop_backend(backend), add = TRUE)
  parts <- posterior_collect(backend, par, quad, person_fit_visitor(par, quad$nodes), fit_prior(fit))
  rows <- lapply(c(theta = "theta", l0 = "l0", lz = "lz"),
                 function(k) unlist(lapply(parts, `[[`, k)))
  rounded_table(person_table(by_data_row(rows, fit$model$data$index), fit$model$persons))
}

# A block's lz: the log-likelihood of each row's answers at its EAP
# estimate, with its expectation and variance under the model.
person_fit_visitor <- function(par, th) {
  force_all(par, th)
  function(block, bp) {
    block <- full_block(block)
    theta <- as.vector(posterior_probs(bp) %*% th)
    lp <- ability_log_prob(theta, par)
    p <- lp$p
    log_p <- lp$log_p
    log_q <- lp$log_q
    o <- answer_weights(block)
    l0 <- rowSums(o * (block$x1 * log_p + (1 - block$x1) * log_q))
    e <- rowSums(o * (p * log_p + (1 - p) * log_q))
    v <- rowSums(o * p * (1 - p) * (log_p - log_q)^2)
    list(theta = theta, l0 = l0, lz = (l0 - e) / sqrt(v))
  }
}

# Values per working row (a list of vectors) spread to the rows of the data
# through `index` (NA for rows that were not fitted): a list of vectors.
by_data_row <- function(values, index, fill = NA_real_) {
  known <- !is.na(index)
  out <- lapply(values, function(v) {
    x <- rep(fill, length(index))
    x[known] <- v[index[known]]
    x
  })
  out
}
