# Point estimates of ability per row, each the root of an estimating
# equation in theta, solved for all rows of a block at once:
#
#   ML   sum_j a_j (x_j - P_j) = 0
#   MAP  sum_j a_j (x_j - P_j) - (theta - m) / v = 0   (a N(m, v) prior)
#   WLE  sum_j a_j (x_j - P_j) + J(theta) / (2 I(theta)) = 0   (Warm, 1989)
#
# over the answered items, with I = sum_j a_j^2 P_j Q_j the test information
# and J = sum_j a_j^3 P_j Q_j (Q_j - P_j) its derivative. Standard errors are
# 1 / sqrt(I + 1 / v) for MAP (the curvature of the log-posterior at the mode)
# and 1 / sqrt(I) for ML and WLE.

# theta and se for every row of a block by `method`; `prior_normal` holds
# every group's normal prior, (mean, var), for MAP.
point_scores_visitor <- function(par, method, prior_normal) {
  force_all(par, method, prior_normal)
  function(block) point_scores_block(block, par, method, prior_normal[block$group, ])
}

# `prior` is the block's group's normal prior, c(mean, var), for MAP.
point_scores_block <- function(block, par, method, prior = c(0, 1)) {
  block <- full_block(block)
  x <- block$x1
  o <- block_observed(block)
  eq <- function(theta, rows) estimating_equation(theta, x[rows, , drop = FALSE],
                                                  o[rows, , drop = FALSE], par, method, prior)
  n <- nrow(x)
  theta <- se <- rep(NA_real_, n)
  # Items with a slope of 0 carry no information about theta.
  informative <- o * (par$a != 0)[col(o)]
  solvable <- rowSums(informative) > 0
  if (method == "MAP") {
    theta[!solvable] <- prior[1]
    se[!solvable] <- sqrt(prior[2])
  }
  if (method == "ML") {
    # All answers in the direction of their slope: the likelihood rises
    # without end.
    up <- (x == 1) == (par$a > 0)[col(x)]
    n_up <- rowSums(informative * up)
    n_down <- rowSums(informative * !up)
    theta[solvable & n_down == 0] <- Inf
    theta[solvable & n_up == 0] <- -Inf
    solvable <- solvable & n_up > 0 & n_down > 0
  }
  rows <- which(solvable)
  if (length(rows) > 0) {
    theta[rows] <- solve_decreasing(function(th, sub) eq(th, rows[sub]), length(rows))
    info <- eq(theta[rows], rows)$info
    se[rows] <- 1 / sqrt(if (method == "MAP") info + 1 / prior[2] else info)
  }
  list(theta = theta, se = se)
}

# The estimating equation g(theta) of `method`, its derivative, and the test
# information, for rows with answers `x` (0/1) and answered indicators `o`.
estimating_equation <- function(theta, x, o, par, method, prior = c(0, 1)) {
  t <- ability_score_terms(theta, x, o, par, warm = method == "WLE")
  switch(method,
    ML = list(g = t$score, dg = -t$info, info = t$info),
    MAP = list(g = t$score - (theta - prior[1]) / prior[2], dg = -t$info - 1 / prior[2],
               info = t$info),
    WLE = list(g = t$score + t$j / (2 * t$info),
               dg = -t$info + (t$dj * t$info - t$j^2) / (2 * t$info^2), info = t$info)
  )
}

# Roots of n decreasing functions at once: eq(theta, sub) gives g and dg for
# the rows `sub` (positions in 1..n) at `theta`. Newton steps, kept inside a
# bracket that every evaluation narrows, bisecting where a step would leave
# it; the bracket starts at [-8, 8] and widens until g changes sign.
solve_decreasing <- function(eq, n, tol = 1e-11, max_iter = 200) {
  lo <- rep(-8, n)
  hi <- rep(8, n)
  for (k in 1:8) {
    low_pos <- eq(lo, seq_len(n))$g > 0
    high_neg <- eq(hi, seq_len(n))$g < 0
    if (all(low_pos & high_neg)) break
    lo[!low_pos] <- 2 * lo[!low_pos]
    hi[!high_neg] <- 2 * hi[!high_neg]
  }
  theta <- rep(0, n)
  open <- seq_len(n)
  for (iter in seq_len(max_iter)) {
    e <- eq(theta[open], open)
    done <- abs(e$g) < tol | (hi[open] - lo[open]) < 1e-13
    above <- e$g > 0
    lo[open][above] <- theta[open][above]
    hi[open][!above] <- theta[open][!above]
    step <- theta[open] - e$g / e$dg
    inside <- is.finite(step) & step > lo[open] & step < hi[open]
    step[!inside] <- (lo[open][!inside] + hi[open][!inside]) / 2
    theta[open][!done] <- step[!done]
    open <- open[!done]
    if (length(open) == 0) break
  }
  theta
}
