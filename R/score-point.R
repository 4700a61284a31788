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

# The scores of the rows of a block that no answer informs (observed
# answers `o`): NA, or for MAP the prior's mean and SD; `solvable` marks
# the others. Items with a slope of 0 carry no information about theta.
unsolvable_scores <- function(o, par, method, prior) {
  n <- nrow(o)
  theta <- se <- rep(NA_real_, n)
  informative <- o * (par$a != 0)[col(o)]
  solvable <- rowSums(informative) > 0
  if (method == "MAP") {
    theta[!solvable] <- prior[1]
    se[!solvable] <- sqrt(prior[2])
  }
  list(theta = theta, se = se, solvable = solvable, informative = informative)
}

# `prior` is the block's group's normal prior, c(mean, var), for MAP.
point_scores_block <- function(block, par, method, prior = c(0, 1)) {
  block <- full_block(block)
  if (!is.null(par$families)) return(family_point_scores(block, par, method, prior))
  x <- block$x1
  o <- block_observed(block)
  eq <- function(theta, rows) estimating_equation(theta, x[rows, , drop = FALSE],
                                                  o[rows, , drop = FALSE], par, method, prior)
  n <- nrow(x)
  start <- unsolvable_scores(o, par, method, prior)
  theta <- start$theta
  se <- start$se
  solvable <- start$solvable
  informative <- start$informative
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
#
# With `lo`, `hi` and `start` (one each per row), the roots are sought in
# those brackets from those points, as they are given.
solve_decreasing <- function(eq, n, tol = 1e-11, max_iter = 200, lo = NULL, hi = NULL,
                             start = NULL) {
  if (is.null(lo)) {
    lo <- rep(-8, n)
    hi <- rep(8, n)
    for (k in 1:8) {
      low_pos <- eq(lo, seq_len(n))$g > 0
      high_neg <- eq(hi, seq_len(n))$g < 0
      if (all(low_pos & high_neg)) break
      lo[!low_pos] <- 2 * lo[!low_pos]
      hi[!high_neg] <- 2 * hi[!high_neg]
    }
  }
  theta <- start %||% rep(0, n)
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

# Point scores of a block of items of any dichotomous family. With h =
# P' / (P Q), the score in theta is sum_j o_j (x_j - P_j) h_j, the test
# information I = sum_j o_j P'_j h_j and Warm's J = sum_j o_j P''_j h_j
# (Warm, 1989, for the 3PL as for the 2PL). The estimating equation of a
# 3PL test need not fall in theta: the likelihood of a pattern can have
# several maxima, and its supremum can lie at -Inf (a few right answers
# that guessing explains). So each row's objective (the log-likelihood;
# with the prior for MAP; for WLE the log-likelihood plus the integral of
# J / (2 I), whose derivative is the WLE's equation) is first evaluated on
# a grid, and the root is sought in the bracket around the grid's best
# point. An ML estimate whose best is at the grid's end, still rising
# outwards, is +-Inf.
family_point_scores <- function(block, par, method, prior = c(0, 1)) {
  x <- block$x1
  o <- block_observed(block)
  if (is.null(dim(o))) o <- x * 0 + 1
  fams <- par$families
  n <- nrow(x)
  start <- unsolvable_scores(o, par, method, prior)
  theta <- start$theta
  se <- start$se
  solvable <- start$solvable
  rows <- which(solvable)
  if (length(rows) == 0) return(list(theta = theta, se = se))
  grid <- family_score_grid
  xs <- x[rows, , drop = FALSE]
  os <- o[rows, , drop = FALSE]
  gt <- family_ability_terms(fams, par, grid)
  # Right answers' residuals Q h, wrong ones' -P h: the sign of the score
  # far out, where P rounds to 1, is a right answer's.
  score <- tcrossprod(xs, gt$qh) - tcrossprod(os - xs, gt$ph)
  info <- tcrossprod(os, gt$info)
  logs <- family_item_node_terms(fams, par, grid)
  objective <- xs %*% logs$logit + os %*% logs$log1m
  g <- score
  if (method == "MAP") {
    objective <- objective - rep((grid - prior[1])^2 / (2 * prior[2]), each = length(rows))
    g <- score - rep((grid - prior[1]) / prior[2], each = length(rows))
  } else if (method == "WLE") {
    j <- tcrossprod(os, gt$j)
    g <- score + j / (2 * info)
    # The weight's log: the integral of J / (2 I) from the grid's first
    # point, by the trapezoid rule.
    half <- (g[, -1, drop = FALSE] - score[, -1, drop = FALSE] + g[, -ncol(g), drop = FALSE] -
               score[, -ncol(g), drop = FALSE]) / 2 * diff(grid)
    objective <- objective + cbind(0, t(apply(half, 1, cumsum)))
  }
  best <- max.col(objective, ties.method = "first")
  k <- length(grid)
  lo <- grid[pmax(best - 1L, 1L)]
  hi <- grid[pmin(best + 1L, k)]
  out <- rep(NA_real_, length(rows))
  if (method == "ML") {
    # Still rising at the grid's end, and as high there as anywhere: the
    # likelihood has its supremum out there. (Far above a steep item, log
    # P rounds to 0, and the grid's first best point can lie well inside.)
    top <- objective[cbind(seq_along(best), best)]
    down <- objective[, 1] >= top & g[, 1] < 0
    up <- objective[, k] >= top & g[, k] > 0
    out[down] <- -Inf
    out[up] <- Inf
  }
  open <- which(is.na(out))
  if (length(open) > 0) {
    eq <- function(th, sub) {
      r <- rows[open[sub]]
      family_estimating_equation(th, x[r, , drop = FALSE], o[r, , drop = FALSE], par, method, prior)
    }
    out[open] <- solve_decreasing(eq, length(open), lo = lo[open], hi = hi[open],
                                  start = grid[best[open]])
  }
  theta[rows] <- out
  finite <- is.finite(out)
  if (any(finite)) {
    r <- rows[finite]
    eq <- family_estimating_equation(out[finite], x[r, , drop = FALSE], o[r, , drop = FALSE], par,
                                     method, prior)
    # MAP's from the curvature of the log-posterior at the mode (which for
    # the 3PL is not the test information plus the prior's), ML's and
    # WLE's from the test information.
    se[r] <- 1 / sqrt(if (method == "MAP") -eq$dg else eq$info)
  }
  list(theta = theta, se = se)
}

# The grid on which family_point_scores() looks for each row's best point.
family_score_grid <- seq(-10, 10, by = 0.1)

# What the scores need of every item at the abilities `theta` (abilities
# x items): h = P' / (P Q), P h, Q h, the information P' h, Warm's P'' h,
# and the log-odds and log(1 - P).
family_ability_terms <- function(fams, par, theta) {
  d <- family_ability_derivs(fams, par, theta)
  p <- d$p
  h <- score_weight(d$d1, p, d$q)
  list(h = h, ph = p * h, qh = d$q * h, info = d$d1 * h, j = d$d2 * h)
}

# h = P' / (P Q), 0 where P Q has underflowed (far out, where P' has too).
score_weight <- function(d1, p, q) {
  h <- d1 / (p * q)
  h[!is.finite(h)] <- 0
  h
}

# The estimating equation g(theta) of `method` for rows `x` (0/1) answered
# where `o` is 1, each at its own theta, its derivative dg and the test
# information, for items of any dichotomous family.
family_estimating_equation <- function(theta, x, o, par, method, prior = c(0, 1)) {
  fams <- par$families
  n <- length(theta)
  # Every row at its own ability: the items' terms row by row.
  d <- family_ability_derivs(fams, par, theta)
  p <- d$p
  q <- d$q
  pq <- p * q
  h <- score_weight(d$d1, p, q)
  # d/dtheta of h, and of the information's and J's terms.
  dh <- d$d2 / pq - d$d1^2 * (q - p) / pq^2
  dh[!is.finite(dh)] <- 0
  score <- rowSums(o * (x - p) * h)
  dscore <- rowSums(o * (-d$d1 * h + (x - p) * dh))
  info <- rowSums(o * d$d1 * h)
  switch(method,
    ML = list(g = score, dg = dscore, info = info),
    MAP = list(g = score - (theta - prior[1]) / prior[2], dg = dscore - 1 / prior[2], info = info),
    WLE = {
      j <- rowSums(o * d$d2 * h)
      dj <- rowSums(o * (d$d3 * h + d$d2 * dh))
      dinfo <- rowSums(o * (d$d2 * h + d$d1 * dh))
      list(g = score + j / (2 * info), dg = dscore + (dj * info - j * dinfo) / (2 * info^2),
           info = info)
    }
  )
}
