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
  if (is.null(newdata)) {
    resp <- object$data$resp
    index <- object$data$index
  } else {
    resp <- newdata_matrix(newdata, items)
    index <- seq_len(nrow(resp))
  }
  scores <- eap_scores(resp, object$coefficients[, "a"], object$coefficients[, "nu"],
                       object$quadrature)
  prior_mean <- sum(object$quadrature$weights * object$quadrature$nodes)
  prior_sd <- sqrt(sum(object$quadrature$weights * (object$quadrature$nodes - prior_mean)^2))
  out <- data.frame(theta = rep(prior_mean, length(index)), se = rep(prior_sd, length(index)))
  known <- !is.na(index)
  out$theta[known] <- scores$theta[index[known]]
  out$se[known] <- scores$se[index[known]]
  out
}

# EAP and posterior SD for every row of an integer response matrix; rows
# with no answers come out at the prior.
eap_scores <- function(resp, a, nu, quad) {
  th <- quad$nodes
  dat <- list(resp = resp, has_missing = anyNA(resp),
              blocks = row_blocks(nrow(resp), estep_block_rows(ncol(resp), length(th))))
  theta <- se <- numeric(nrow(resp))
  for_each_block(dat, a, nu, quad, function(rows, ind, bp) {
    m1 <- as.vector(bp$post %*% th)
    m2 <- as.vector(bp$post %*% th^2)
    theta[rows] <<- m1
    se[rows] <<- sqrt(pmax(m2 - m1^2, 0))
  })
  list(theta = theta, se = se)
}

# New responses as an integer matrix over the fit's items, in the fit's
# order. Columns are matched by name where there are names (other columns,
# such as frequencies, are ignored), otherwise by position.
newdata_matrix <- function(newdata, items) {
  given <- colnames(newdata)
  if (!is.null(given)) {
    twice <- intersect(repeated(given), items)
    if (length(twice) > 0) {
      stop_arg(sprintf("`newdata` has more than one column named %s; each item must have one.",
                       quote_items(twice)))
    }
    missing_items <- setdiff(items, given)
    if (length(missing_items) > 0) {
      stop_arg(sprintf("`newdata` lacks the fitted item%s %s.",
                       if (length(missing_items) > 1) "s" else "", quote_items(missing_items)))
    }
    newdata <- newdata[, match(items, given), drop = FALSE]
  } else if (NCOL(newdata) != length(items)) {
    stop_arg(sprintf("`newdata` must have one column per fitted item (%d); got %d.",
                     length(items), NCOL(newdata)))
  }
  response_matrix(newdata, "newdata")
}
