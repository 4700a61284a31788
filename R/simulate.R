#' Simulate responses from the 2PL model
#'
#' Draws abilities from a normal distribution (by default the standard
#' normal; with groups, each group's) and 0/1 responses with
#' P(correct) = 1 / (1 + exp(-(a * theta - nu))).
#'
#' @param n Number of persons, a whole number from 1 to
#'   `.Machine$integer.max`.
#' @param a Slopes, one per item (names become the item names); with
#'   `group`, also a matrix with one column per group, for items whose
#'   parameters differ between groups.
#' @param nu Thresholds, one per item, or with `group` a matrix like `a`.
#' @param group Optional group of every person, a vector of length `n`
#'   (factor, character or integer); its levels order the columns of `a`
#'   and `nu` and the elements of `mean` and `var`.
#' @param mean,var Means and variances of the groups' ability
#'   distributions, one per level of `group` (or one for all).
#' @param seed Optional seed, a single whole number; when given, the draws
#'   are reproducible and the caller's random-number stream is left as it
#'   was.
#' @return An integer matrix with `n` rows and one column per item, named
#'   by `names(a)` (or the row names of a matrix `a`) or `item1`, `item2`,
#'   ...; the abilities drawn are in the attribute `"theta"`, and the groups
#'   in `"group"`.
#' @examples
#' x <- simulate_2pl(500, a = c(1, 1.5, 0.8, 2), nu = c(-1, 0, 0.5, 1), seed = 1)
#' colMeans(x)
#'
#' # two groups, the second 0.5 higher and less spread; item 4 harder there
#' g <- rep(c("A", "B"), each = 500)
#' nu <- cbind(A = c(-1, 0, 0.5, 1), B = c(-1, 0, 0.5, 2))
#' y <- simulate_2pl(1000, a = c(1, 1.5, 0.8, 2), nu = nu, group = g,
#'                   mean = c(0, 0.5), var = c(1, 0.6), seed = 2)
#' @export
simulate_2pl <- function(n, a, nu, seed = NULL, group = NULL, mean = 0, var = 1) {
  call <- user_call("simulate_2pl")
  n <- check_count(n, "n", min = 1, call = call)
  grouped <- !is.null(group)
  g <- if (grouped) check_group(group, n, call) else factor(rep("all", n))
  n_groups <- nlevels(g)
  by_group <- is.matrix(a) || is.matrix(nu)
  if (by_group && !grouped) {
    stop_arg("`a` and `nu` can have a column per group only with `group`.", call = call)
  }
  a <- group_columns(a, n_groups, "a", call)
  nu_given <- nu
  nu <- group_columns(nu, n_groups, "nu", call)
  if (nrow(nu) != nrow(a)) {
    stop_arg(sprintf("`nu` must be %d finite threshold%s, one per slope in `a`; got %s.",
                     nrow(a), if (nrow(a) == 1) "" else "s", describe(nu_given)), call = call)
  }
  mean <- per_group(mean, n_groups, "mean", call)
  var <- per_group(var, n_groups, "var", call)
  if (any(var <= 0)) stop_arg("`var` must be positive.", call = call)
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
  gi <- as.integer(g)
  theta <- mean[gi] + sqrt(var[gi]) * stats::rnorm(n)
  p <- matrix(0, n, nrow(a))
  for (k in seq_len(n_groups)) {
    rows <- which(gi == k)
    p[rows, ] <- ability_prob(theta[rows], list(a = a[, k], nu = nu[, k]))
  }
  x <- matrix(as.integer(stats::runif(length(p)) < p), n, nrow(a))
  items <- rownames(a)
  colnames(x) <- if (is.null(items)) paste0("item", seq_len(nrow(a))) else items
  attr(x, "theta") <- theta
  if (grouped) attr(x, "group") <- g
  x
}

# Item parameters as an items x groups matrix: a vector is the same in
# every group.
group_columns <- function(x, n_groups, name, call = NULL) {
  ok <- is.numeric(x) && length(x) > 0 && all(is.finite(x)) &&
    (!is.matrix(x) || ncol(x) == n_groups)
  if (!ok) {
    stop_arg(sprintf("`%s` must be finite numbers, one per item%s; got %s.", name,
                     if (n_groups > 1) sprintf(" (or a matrix with %d columns, one per group)", n_groups) else "",
                     if (is.matrix(x)) sprintf("a %d x %d matrix", nrow(x), ncol(x)) else describe(x)),
             call = call)
  }
  if (is.matrix(x)) return(x)
  m <- matrix(x, length(x), n_groups)
  rownames(m) <- names(x)
  m
}

per_group <- function(x, n_groups, name, call = NULL) {
  if (!is.numeric(x) || !(length(x) %in% c(1L, n_groups)) || !all(is.finite(x))) {
    stop_arg(sprintf("`%s` must be %s finite number%s; got %s.", name,
                     if (n_groups > 1) sprintf("1 or %d", n_groups) else "1",
                     if (n_groups > 1) "s" else "", describe(x)), call = call)
  }
  rep_len(as.double(x), n_groups)
}
