# Starting values from the classical item statistics (see fit_2pl()): the
# proportion correct and the biserial item-rest correlation of every item,
# turned into the slope and threshold that match them under the model.
start_values <- function(dat, cons) {
  box <- cons$box
  n_items <- response_size(dat)[["items"]]
  # Weighted sums over the working rows, block by block: over the rows that
  # have a rest score ("n", "x", ...), and over all answers ("n_all", "x_all").
  sums <- matrix(0, n_items, 7, dimnames = list(NULL, c("n", "x", "rest", "rest2", "xrest",
                                                        "n_all", "x_all")))
  for (rows in dat$blocks) {
    ind <- response_block(dat, rows)
    obs <- block_observed(ind)
    total <- rowSums(ind$x1)
    n_ans <- rowSums(obs)
    # Proportion correct among the other answered items.
    rest <- (total - ind$x1) / pmax(n_ans - obs, 1)
    rest[n_ans - obs <= 0] <- 0
    f <- dat$freq[rows] * obs
    sums[, "n_all"] <- sums[, "n_all"] + colSums(f)
    sums[, "x_all"] <- sums[, "x_all"] + colSums(f * ind$x1)
    f[n_ans - obs <= 0] <- 0
    sums[, "n"] <- sums[, "n"] + colSums(f)
    sums[, "x"] <- sums[, "x"] + colSums(f * ind$x1)
    sums[, "rest"] <- sums[, "rest"] + colSums(f * rest)
    sums[, "rest2"] <- sums[, "rest2"] + colSums(f * rest^2)
    sums[, "xrest"] <- sums[, "xrest"] + colSums(f * ind$x1 * rest)
  }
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
  list(a = a, nu = nu)
}
