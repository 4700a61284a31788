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
  simulate_items(user_call("simulate_2pl"), n, a, nu, NULL, seed, group, mean, var)
}

#' Simulate responses from the 3PL (or 2PL) model
#'
#' Draws abilities as [simulate_2pl()] does, and 0/1 responses with
#' P(correct) = c + (1 - c) / (1 + exp(-(a * theta - nu))). With `c = 0`
#' the draws are those of `simulate_2pl()` with the same seed.
#'
#' @inheritParams simulate_2pl
#' @param c Lower asymptotes in \eqn{[0, 1)}, one per item (0 for a 2PL
#'   item) or one for all; with `group`, also a matrix like `a`.
#' @return As for [simulate_2pl()].
#' @examples
#' x <- simulate_irt(1000, a = c(1, 1.5, 0.8), nu = c(-1, 0, 1), c = c(0, 0.2, 0.25), seed = 1)
#' colMeans(x)
#' @export
simulate_irt <- function(n, a, nu, c = 0, seed = NULL, group = NULL, mean = 0, var = 1) {
  simulate_items(user_call("simulate_irt"), n, a, nu, c, seed, group, mean, var)
}

# The draws of simulate_2pl() and simulate_irt(): `c` NULL for 2PL items.
simulate_items <- function(call, n, a, nu, c, seed, group, mean, var) {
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
  if (!is.null(c)) {
    c_given <- c
    c <- group_columns(if (is.matrix(c)) c else rep_len(c, nrow(a)), n_groups, "c", call)
    if (nrow(c) != nrow(a) || any(c < 0 | c >= 1)) {
      stop_arg(sprintf("`c` must be %d lower asymptote%s in [0, 1), one per slope in `a` (or one for all); got %s.",
                       nrow(a), if (nrow(a) == 1) "" else "s", describe(c_given)), call = call)
    }
  }
  mean <- per_group(mean, n_groups, "mean", call)
  var <- per_group(var, n_groups, "var", call)
  if (any(var <= 0)) stop_arg("`var` must be positive.", call = call)
  restore <- use_seed(seed, call)
  on.exit(eval(restore))
  gi <- as.integer(g)
  theta <- mean[gi] + sqrt(var[gi]) * stats::rnorm(n)
  p <- matrix(0, n, nrow(a))
  for (k in seq_len(n_groups)) {
    rows <- which(gi == k)
    p[rows, ] <- if (is.null(c)) {
      ability_prob(theta[rows], list(a = a[, k], nu = nu[, k]))
    } else {
      family_prob(family_3pl(), list(a = a[, k], nu = nu[, k], c = c[, k]), theta[rows])
    }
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

# Sets the seed `seed` (when not NULL) and returns the call that puts the
# caller's random-number stream back as it was, for on.exit().
use_seed <- function(seed, call = NULL) {
  if (is.null(seed)) return(invisible())
  check_count(seed, "seed", min = -.Machine$integer.max, call = call)
  old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  }
  set.seed(seed)
  if (is.null(old)) {
    quote(rm(".Random.seed", envir = globalenv()))
  } else {
    bquote(assign(".Random.seed", .(old), envir = globalenv()))
  }
}

#' Simulate a booklet design in long format
#'
#' Draws responses from the 2PL model for a matrix-sampled test: the items
#' stand on a circle, booklet \eqn{b} holds `booklet_items` consecutive
#' items starting at item \eqn{(b - 1) h + 1} with \eqn{h} =
#' `booklet_items / 2`, so that every item is in two booklets and
#' neighbouring booklets share half their items; persons take the booklets
#' in turn.
#'
#' @inheritParams simulate_2pl
#' @param a,nu Slopes and thresholds, one per item (names become the item
#'   names).
#' @param booklet_items Items per booklet: an even number whose half
#'   divides the number of items.
#' @param theta Optional abilities, one per person; by default drawn from
#'   N(0, 1).
#' @return A data frame with one row per response, columns `person`
#'   (1 to `n`), `item` (a factor) and `response` (0/1 integers), sorted by
#'   person; the abilities in the attribute `"theta"`, each person's
#'   booklet in `"booklet"`.
#' @examples
#' x <- simulate_booklets(1000, a = rep(1, 12), nu = seq(-1, 1, length.out = 12),
#'                        booklet_items = 6, seed = 1)
#' head(x)
#' table(attr(x, "booklet"))
#' @export
simulate_booklets <- function(n, a, nu, booklet_items, theta = NULL, seed = NULL) {
  call <- user_call("simulate_booklets")
  n <- check_count(n, "n", min = 1, call = call)
  a <- group_columns(a, 1, "a", call)[, 1]
  nu_given <- nu
  nu <- group_columns(nu, 1, "nu", call)[, 1]
  n_items <- length(a)
  if (length(nu) != n_items) {
    stop_arg(sprintf("`nu` must be %d finite thresholds, one per slope in `a`; got %s.",
                     n_items, describe(nu_given)), call = call)
  }
  k <- check_count(booklet_items, "booklet_items", min = 2, max = n_items, call = call)
  if (k %% 2 != 0 || n_items %% (k %/% 2) != 0) {
    stop_arg(sprintf(paste0("`booklet_items` must be even, and its half must divide the number ",
                            "of items (%d); got %d."), n_items, k), call = call)
  }
  if (!is.null(theta) && (!is.numeric(theta) || length(theta) != n || !all(is.finite(theta)))) {
    stop_arg(sprintf("`theta` must be %d finite numbers, one per person; got %s.", n,
                     describe(theta)), call = call)
  }
  restore <- use_seed(seed, call)
  on.exit(eval(restore))
  if (is.null(theta)) theta <- stats::rnorm(n)
  half <- k %/% 2
  n_booklets <- n_items %/% half
  booklet <- rep_len(seq_len(n_booklets), n)
  items <- names(a)
  if (is.null(items)) items <- paste0("item", seq_len(n_items))
  # The items of booklet b, a column each.
  content <- outer(0:(k - 1), (seq_len(n_booklets) - 1) * half, `+`) %% n_items + 1L
  # Filled in slices of persons, so that no temporary of doubles is as
  # long as the responses.
  item <- response <- integer(as.double(n) * k)
  for (rows in row_blocks(n, 2^17)) {
    at <- (rows[1] - 1) * k + seq_len(length(rows) * k)
    it <- as.vector(content[, booklet[rows]])
    p <- item_prob(rep(theta[rows], each = k), a[it], nu[it])
    item[at] <- it
    response[at] <- as.integer(stats::runif(length(p)) < p)
  }
  out <- data.frame(person = rep(seq_len(n), each = k),
                    item = structure(item, levels = items, class = "factor"),
                    response = response)
  attr(out, "theta") <- theta
  attr(out, "booklet") <- booklet
  out
}
