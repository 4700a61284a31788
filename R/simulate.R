#' Simulate responses from the 2PL model
#'
#' Draws abilities from the standard normal distribution and 0/1 responses
#' with P(correct) = 1 / (1 + exp(-(a * theta - nu))).
#'
#' @param n Number of persons, a whole number from 1 to
#'   `.Machine$integer.max`.
#' @param a Slopes, one per item (names become the item names).
#' @param nu Thresholds, one per item.
#' @param seed Optional seed, a single whole number; when given, the draws
#'   are reproducible and the caller's random-number stream is left as it
#'   was.
#' @return An integer matrix with `n` rows and one column per item, named
#'   by `names(a)` or `item1`, `item2`, ...; the abilities drawn are in the
#'   attribute `"theta"`.
#' @examples
#' x <- simulate_2pl(500, a = c(1, 1.5, 0.8, 2), nu = c(-1, 0, 0.5, 1), seed = 1)
#' colMeans(x)
#' @export
simulate_2pl <- function(n, a, nu, seed = NULL) {
  call <- user_call("simulate_2pl")
  n <- check_count(n, "n", min = 1, call = call)
  if (!is.numeric(a) || length(a) == 0 || !all(is.finite(a))) {
    stop_arg("`a` must be a non-empty vector of finite slopes; got ", describe(a), ".",
             call = call)
  }
  if (!is.numeric(nu) || length(nu) != length(a) || !all(is.finite(nu))) {
    stop_arg(sprintf("`nu` must be %d finite threshold%s, one per slope in `a`; got %s.",
                     length(a), if (length(a) == 1) "" else "s", describe(nu)), call = call)
  }
  if (!is.null(seed)) {
    check_count(seed, "seed", min = -.Machine$integer.max, call = call)
    old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      get(".Random.seed", envir = globalenv(), inherits = FALSE)
    }
    on.exit(if (is.null(old)) {
      rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", old, envir = globalenv())
    })
    set.seed(seed)
  }
  theta <- stats::rnorm(n)
  p <- ability_item_prob(theta, a, nu)
  x <- matrix(as.integer(stats::runif(length(p)) < p), n, length(a))
  items <- names(a)
  colnames(x) <- if (is.null(items)) paste0("item", seq_along(a)) else items
  attr(x, "theta") <- theta
  x
}
