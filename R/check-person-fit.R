#' Person fit: the standardised log-likelihood lz, and Snijders's lz*
#'
#' The statistic \eqn{l_z} of Drasgow, Levine and Williams (1985) for every
#' row of the data: the log-likelihood of the row's answers at its EAP
#' estimate, \eqn{l_0 = \sum_j x_j \log P_j + (1 - x_j) \log(1 - P_j)},
#' standardised by its expectation \eqn{\sum_j P_j \log P_j + (1 - P_j)
#' \log(1 - P_j)} and variance \eqn{\sum_j P_j (1 - P_j) \log^2(P_j / (1 -
#' P_j))} under the model. Large negative values flag aberrant response
#' patterns. Its null distribution is N(0, 1) only at the true ability; at
#' an estimate its variance is smaller.
#'
#' \eqn{l_z^*} (Snijders, 2001) corrects for the estimated ability. At the
#' row's weighted likelihood estimate \eqn{\hat\theta} (Warm's, finite for
#' every row), with the logits \eqn{w_j = a_j \theta - \nu_j}, \eqn{r_j =
#' a_j}, \eqn{P'_j = a_j P_j (1 - P_j)} and the estimator's bias term
#' \eqn{r_0 = J / (2 I)},
#' \deqn{l_z^* = \frac{\sum_j (x_j - P_j) w_j + c\, r_0}{\sqrt{\sum_j (w_j -
#' c\, r_j)^2 P_j (1 - P_j)}}, \quad c = \frac{\sum_j P'_j w_j}{\sum_j P'_j
#' r_j},}{lz* = (sum (x - P) w + c r0) / sqrt(sum (w - c r)^2 P (1 - P)), c = sum P' w / sum P' r,}
#' asymptotically N(0, 1) for a person who fits. For a 3PL item, whose
#' log-odds are not linear in \eqn{\theta}, \eqn{w_j} is its log-odds
#' \eqn{\log(P_j / (1 - P_j))}, \eqn{r_j = P'_j / (P_j (1 - P_j))} their
#' derivative, and Warm's \eqn{J = \sum_j P'_j P''_j / (P_j (1 - P_j))}.
#' Missing answers are left
#' out of both.
#'
#' @param fit A fit from [fit_2pl()].
#' @inheritParams model_fit
#' @param lz_star Whether to compute \eqn{l_z^*} too. Its weighted likelihood
#'   estimates take most of the time; `FALSE` gives `lz` alone.
#' @return A data frame with one row per row of the data, in the order of
#'   [predict()], and columns `id` (the person's id, as in [predict()]),
#'   `theta` (the EAP estimate), `l0`, `lz` and `lz_star` (with `lz_star =
#'   TRUE`). Rows that answered nothing have `NA`, and so has the `lz_star`
#'   of a row whose items' logits at its estimate are in proportion to their
#'   slopes (one item answered, say), where the correction leaves no
#'   variance.
#' @references
#' Drasgow, F., Levine, M. V. and Williams, E. A. (1985). Appropriateness
#' measurement with polychotomous item response models and standardized
#' indices. *British Journal of Mathematical and Statistical Psychology*, 38,
#' 67-86.
#'
#' Snijders, T. A. B. (2001). Asymptotic null distribution of person fit
#' statistics with estimated person parameter. *Psychometrika*, 66,
#' 331-342.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' cbind(lsat6, person_fit(fit))
#' @export
person_fit <- function(fit, workers = NULL, cores = NULL, lz_star = TRUE) {
  call <- user_call("person_fit")
  check_fit(fit, call = call)
  workers <- check_workers(workers, call, cores)
  check_flag(lz_star, "lz_star", call)
  par <- fit_item_par(fit)
  quad <- fit$model$quad
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  visit <- posterior_visitor(par, quad, person_fit_visitor(par, quad$nodes, lz_star), fit_prior(fit),
                             backend$data_info$group_items)
  rounded_table(person_pass(backend, visit, fit$model$data))
}

# A block's lz: the log-likelihood of each row's answers at its EAP
# estimate, with its expectation and variance under the model; and with
# `lz_star`, Snijders's lz* at the rows' WLE.
person_fit_visitor <- function(par, th, lz_star = TRUE) {
  force_all(par, th, lz_star)
  function(block, bp) {
    block <- full_block(block)
    theta <- as.vector(posterior_probs(bp) %*% th)
    lp <- items_ability_log_prob(theta, par)
    p <- lp$p
    log_p <- lp$log_p
    log_q <- lp$log_q
    o <- answer_weights(block)
    l0 <- rowSums(o * (block$x1 * log_p + (1 - block$x1) * log_q))
    e <- rowSums(o * (p * log_p + (1 - p) * log_q))
    v <- rowSums(o * p * (1 - p) * (log_p - log_q)^2)
    out <- list(theta = theta, l0 = l0, lz = (l0 - e) / sqrt(v))
    if (!lz_star) return(out)
    wle <- point_scores_block(block, par, "WLE")$theta
    out$lz_star <- snijders_lz(wle, block$x1, block_observed(block), par)
    out
  }
}

# Snijders's lz* of rows with answers `x` (answered where `o` is 1) at
# their weighted likelihood estimates `theta` (NA for rows without any).
snijders_lz <- function(theta, x, o, par) {
  out <- rep(NA_real_, length(theta))
  ok <- which(is.finite(theta))
  if (length(ok) == 0) return(out)
  x <- x[ok, , drop = FALSE]
  o <- o[ok, , drop = FALSE]
  th <- theta[ok]
  t <- snijders_terms(th, x, o, par)
  p <- t$p
  pq <- p * (1 - p) * o
  w <- t$w
  r <- t$r
  c_n <- rowSums(t$d_p * w) / rowSums(t$d_p * r)
  r_0 <- t$j / (2 * t$info)
  tau <- sqrt(rowSums((w - c_n * r)^2 * pq))
  lz <- (rowSums((x - p) * o * w) + c_n * r_0) / tau
  # Where the logits of a row's items are in proportion to their slopes (one
  # item answered, or items alike), the corrected variance is zero and lz*
  # has no value; what the arithmetic leaves of it is rounding, not a
  # statistic.
  scale <- sqrt(rowSums((w^2 + (c_n * r)^2) * pq))
  lz[!(tau > sqrt(.Machine$double.eps) * scale)] <- NA
  out[ok] <- lz
  out
}

# What lz* needs of the items at each row's estimate `theta`: P, the
# log-odds w, their weights r = P' / (P Q) in the score of theta, P' on the
# answered items (`d_p`), and Warm's J = sum P' P'' / (P Q) and the
# information I = sum P' r over them, whose ratio J / (2 I) is the WLE's
# bias term r_0. For the 2PL, whose log-odds are linear, r is the slope.
snijders_terms <- function(theta, x, o, par) {
  if (is.null(par$families)) {
    p <- ability_prob(theta, par)
    terms <- ability_score_terms(theta, x, o, par, warm = TRUE)
    return(list(p = p, w = ability_logit(theta, par), r = ability_logit_slope(theta, par),
                d_p = ability_prob_slope(p, par) * o, j = terms$j, info = terms$info))
  }
  at <- items_ability_terms(theta, par)
  d_p <- at$d1 * o
  list(p = at$p, w = at$logit, r = at$h, d_p = d_p, j = rowSums(o * at$h * at$d2),
       info = rowSums(d_p * at$h))
}
