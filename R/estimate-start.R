# Starting values from the classical item statistics (see fit_2pl()): the
# proportion correct and the biserial item-rest correlation of every item,
# turned into the slope and threshold that match them under the model,
# from one pass over the persons of `backend`.
start_values <- function(backend, cons) {
  box <- cons$box
  # Weighted sums over the working rows, block by block: over the rows that
  # have a rest score ("n", "x", ...), and over all answers ("n_all", "x_all").
  sums <- run_pass(backend, takes_answers(start_block_sums))
  # An item that only persons without any other answer answered has no rest
  # score to correlate with; its own proportion correct still places its
  # threshold, where a proportion of 0 would start it far out in the tail.
  alone <- sums[, "n"] <= 0
  sums[alone, c("n", "x")] <- sums[alone, c("n_all", "x_all")]
  n <- pmax(sums[, "n"], 1e-12)
  p <- pmin(pmax(sums[, "x"] / n, 1e-4), 1 - 1e-4)
  m_rest <- sums[, "rest"] / n
  v_rest <- pmax(sums[, "rest2"] / n - m_rest^2, 0)
  cov_xr <- sums[, "xrest"] / n - p * m_rest
  r_pb <- cov_xr / sqrt(p * (1 - p) * v_rest)
  r_pb[!is.finite(r_pb)] <- 0.3
  # Point-biserial to biserial.
  r_bis <- r_pb * sqrt(p * (1 - p)) / stats::dnorm(stats::qnorm(p))
  r_bis <- pmin(pmax(r_bis, -0.9), 0.9)
  a <- item_start_slope(r_bis)
  # A slope set starts from the mean of its items' slopes.
  sets <- cons$slope_set
  a[sets > 0] <- stats::ave(a[sets > 0], sets[sets > 0])
  a[!cons$est$a] <- cons$fixed$a[!cons$est$a]
  a <- pmin(pmax(a, box$a[, 1]), box$a[, 2])
  nu <- item_start_threshold(p, a)
  nu[!cons$est$nu] <- cons$fixed$nu[!cons$est$nu]
  nu <- pmin(pmax(nu, box$nu[, 1]), box$nu[, 2])
  if (is.null(cons$families)) return(list(a = a, nu = nu))
  family_start_values(cons, p, a, nu)
}

# The starting values of items of several families: each family's from
# the proportions correct `p` and the classical slopes and thresholds
# (family_start()), every parameter an item's family lacks at its absent
# value, and each held where it is fixed and brought into its box.
family_start_values <- function(cons, p, a, nu) {
  fams <- cons$families
  params <- names(cons$est)
  out <- lapply(stats::setNames(params, params), function(u) cons$fixed[[u]])
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    st <- family_start(fams$families[[i]], p[k], a[k], nu[k])
    for (u in names(st)) out[[u]][k] <- st[[u]]
  }
  for (u in params) {
    held <- !cons$est[[u]]
    out[[u]][held] <- cons$fixed[[u]][held]
    out[[u]] <- pmin(pmax(out[[u]], cons$box[[u]][, 1]), cons$box[[u]][, 2])
  }
  out
}

# The sums of start_values() over the rows that have a rest score ("n",
# "x", ...) and over all answers ("n_all", "x_all").
start_sum_names <- c("n", "x", "rest", "rest2", "xrest", "n_all", "x_all")

# One block's share of the sums of start_values() (items x sums). The rest
# score of an answer is the proportion correct among the row's other
# answered items. Where every row answered the same k items (those of its
# group), it is (total - x) / (k - 1), and every sum follows from two
# products of the responses with the rows' weights and totals.
start_block_sums <- function(ind) {
  if (!is.null(ind$cols)) return(all_columns(start_block_sums(over_own_columns(ind)), ind))
  if (ind$answered == "answers") return(start_answer_sums(ind))
  f <- ind$freq
  x <- ind$x1
  out <- matrix(0, ncol(x), 7, dimnames = list(NULL, start_sum_names))
  total <- rowSums(x)
  if (ind$answered != "some") {
    k <- ind$n_items
    items <- ind$group_items
    fx <- as.vector(crossprod(x[, items, drop = FALSE], cbind(f, f * total)))
    x_f <- fx[seq_along(items)]
    x_ft <- fx[length(items) + seq_along(items)]
    out[items, "n_all"] <- sum(f)
    out[items, "x_all"] <- x_f
    if (k > 1) {
      out[items, "n"] <- sum(f)
      out[items, "x"] <- x_f
      out[items, "rest"] <- (sum(f * total) - x_f) / (k - 1)
      out[items, "rest2"] <- (sum(f * total^2) - 2 * x_ft + x_f) / (k - 1)^2
      out[items, "xrest"] <- (x_ft - x_f) / (k - 1)
    }
    return(out)
  }
  obs <- ind$obs
  n_ans <- rowSums(obs)
  rest <- (total - x) / pmax(n_ans - obs, 1)
  rest[n_ans - obs <= 0] <- 0
  fo <- f * obs
  out[, "n_all"] <- colSums(fo)
  out[, "x_all"] <- colSums(fo * x)
  fo[n_ans - obs <= 0] <- 0
  out[, "n"] <- colSums(fo)
  out[, "x"] <- colSums(fo * x)
  out[, "rest"] <- colSums(fo * rest)
  out[, "rest2"] <- colSums(fo * rest^2)
  out[, "xrest"] <- colSums(fo * x * rest)
  out
}

# start_block_sums() of a block of answers (answer_block()), from products
# of its sparse answers with vectors over its rows: with k a row's answers
# and t its correct ones, an answer x has the rest score (t - x) / (k - 1),
# so that each sum over the answers of an item is a sum of x or of 1 times
# a value of the row (x^2 = x).
start_answer_sums <- function(ind) {
  ind <- answer_incidence(ind)
  f <- ind$freq
  O <- ind$O
  X <- ind$X
  total <- as.vector(crossprod(X, rep(1, nrow(X))))
  k <- as.vector(crossprod(O, rep(1, nrow(O))))
  has_rest <- k > 1
  r <- ifelse(has_rest, 1 / (k - 1), 0)
  f_rest <- f * has_rest
  by_o <- function(v) as.vector(O %*% v)
  by_x <- function(v) as.vector(X %*% v)
  out <- cbind(n = by_o(f_rest), x = by_x(f_rest),
               rest = by_o(f_rest * total * r) - by_x(f_rest * r),
               rest2 = by_o(f_rest * total^2 * r^2) - 2 * by_x(f_rest * total * r^2) +
                 by_x(f_rest * r^2),
               xrest = by_x(f_rest * (total - 1) * r),
               n_all = by_o(f), x_all = by_x(f))
  colnames(out) <- start_sum_names
  out
}
