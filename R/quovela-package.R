#' quovela: two-parameter logistic item response models
#'
#' Fits the two-parameter logistic (2PL) model in slope/threshold form,
#' \eqn{P(x_j = 1 \mid \theta) = 1 / (1 + \exp(-(a_j \theta - \nu_j)))},
#' by marginal maximum likelihood with the EM algorithm. The M-step for the
#' item parameters is compiled code; everything else is R.
#'
#' @keywords internal
#' @useDynLib quovela, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom methods new
#' @importClassesFrom Matrix dgCMatrix
#' @importMethodsFrom Matrix %*% crossprod tcrossprod t
#' @importFrom stats coef vcov logLik nobs predict anova residuals
"_PACKAGE"
