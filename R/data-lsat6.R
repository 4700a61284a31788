#' LSAT Section 6 responses
#'
#' Responses of 1000 examinees to the five items of Section 6 of the Law
#' School Admission Test, as a table of the 32 response patterns with their
#' frequencies. A classic test case for the 2PL: its maximum marginal
#' log-likelihood under the 2PL with a standard normal ability distribution
#' is -2466.653.
#'
#' @format A data frame with 32 rows and 6 columns:
#' \describe{
#'   \item{item1, item2, item3, item4, item5}{0/1 responses (integer).}
#'   \item{freq}{Number of examinees with the pattern.}
#' }
#' @source Bock, R. D. and Lieberman, M. (1970). Fitting a response model
#'   for n dichotomously scored items. *Psychometrika*, 35, 179-197.
#' @examples
#' sum(lsat6$freq)
#' fit_2pl(lsat6[1:5], freq = lsat6$freq)
"lsat6"
