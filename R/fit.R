#' Fit the two-parameter logistic model
#'
#' Fits the 2PL model in slope/threshold form,
#' \deqn{P(x_{ij} = 1 \mid \theta_i) = \frac{1}{1 + \exp(-(a_j \theta_i - \nu_j))},}{P(x_ij = 1 | theta_i) = 1 / (1 + exp(-(a_j theta_i - nu_j))),}
#' with \eqn{\theta \sim N(0, 1)}, by marginal maximum likelihood with the EM
#' algorithm (Bock and Aitkin, 1981). The ability distribution is integrated
#' over `quad_points` equally spaced nodes on \eqn{[-6, 6]}
#' ([normal_quadrature()]).
#'
#' Each EM cycle runs an E-step in R, which turns the responses into
#' expected numbers of responses and of correct responses per item and node
#' (identical response patterns are collapsed first when that pays, and
#' persons are processed in blocks so that memory stays bounded), and a
#' compiled M-step that updates every item by Fisher scoring inside its box
#' of bounds. Cycles are accelerated with the squared extrapolation method
#' SQUAREM (Varadhan and Roland, 2008); an extrapolated point is kept only
#' if it does not lower the log-likelihood, so the log-likelihood of the
#' accepted iterates never decreases. The fit stops when the largest change
#' of any parameter over a cycle is below `tol`.
#'
#' Each cycle is an ascent: an item whose M-step result would lower its
#' expected complete-data log-likelihood (Fisher scoring can overshoot from a
#' point where the information is small) has its step shortened toward its
#' previous values until the value rises. This keeps the log-likelihood of
#' the accepted iterates from decreasing on every design, including items
#' answered only by persons who answered nothing else. A fit that stops where
#' an item's information is singular is reported as not converged.
#'
#' Starting values come from the classical item statistics: with \eqn{p_j}
#' the proportion correct and \eqn{r_j} the biserial item-rest correlation
#' (clamped to \eqn{[-0.9, 0.9]}), \eqn{a_j = 1.702\, r_j / \sqrt{1 - r_j^2}}
#' and \eqn{\nu_j = -\Phi^{-1}(p_j) \sqrt{1.702^2 + a_j^2}}, which match the
#' item's proportion correct under the model. Both statistics are taken over
#' the persons who answered some other item too; for an item that no such
#' person answered, \eqn{p_j} is its proportion correct over all its answers.
#'
#' Missing responses (`NA`) are ignorable: a person contributes to an item
#' only where the item was answered. Persons who answered nothing are
#' dropped from the fit (with a message); [predict()] gives them the prior.
#'
#' Standard errors come from the observed information of the marginal
#' log-likelihood, computed analytically with Louis's (1982) formula.
#'
#' @param data A matrix or data frame of 0/1 responses (numeric, integer or
#'   logical), persons in rows, items in columns, `NA` for missing. Item
#'   names are the column names, or `item1`, `item2`, ... when there are none.
#' @param freq Optional non-negative frequencies of the rows, for a table of
#'   response patterns. `NULL` (the default) counts every row once. Only
#'   their ratios matter to the estimates: the same frequencies times any
#'   positive factor give the same item parameters.
#' @param fixed_a Optional slopes to hold fixed: a numeric vector named by
#'   item (`c(item2 = 1)`), or an unnamed vector with one value per item,
#'   `NA` for the slopes to estimate.
#' @param a_bounds,nu_bounds Bounds for the slopes and the thresholds: a
#'   pair `c(lower, upper)` for all items, or a matrix with one row
#'   `(lower, upper)` per item. The defaults are wide enough not to bind on
#'   well-behaved data but keep an item whose slope runs away finite; an
#'   estimate that ends on a bound gets a warning. A slope whose lower and
#'   upper bounds are equal is fixed at that value, as with `fixed_a`.
#' @param quad_points Number of quadrature nodes, a whole number from 5 to
#'   1001.
#' @param tol Convergence tolerance on the largest parameter change of a
#'   cycle.
#' @param max_cycles Largest number of EM cycles, a whole number from 1 to
#'   10^6; reaching it gives a warning.
#' @param se Compute standard errors? `FALSE` skips them.
#' @param accelerate Use SQUAREM acceleration? `FALSE` runs plain EM.
#' @param verbose Show progress (one refreshed line per cycle)?
#' @return An object of class `"quovela_2pl"`; see [coef.quovela_2pl()],
#'   [summary.quovela_2pl()], [predict.quovela_2pl()] and
#'   [plot.quovela_2pl()]. Its elements include `coefficients` (items by
#'   `a`, `nu`), `vcov`, `loglik`, `converged`, `cycles`, `n_persons`
#'   (summed frequencies of the persons fitted), `loglik_trace` (the
#'   log-likelihood at the start of every cycle and at the end) and
#'   `quadrature`.
#' @references
#' Bock, R. D. and Aitkin, M. (1981). Marginal maximum likelihood estimation
#' of item parameters: application of an EM algorithm. *Psychometrika*,
#' 46, 443-459.
#'
#' Louis, T. A. (1982). Finding the observed information matrix when using
#' the EM algorithm. *Journal of the Royal Statistical Society B*, 44,
#' 226-233.
#'
#' Varadhan, R. and Roland, C. (2008). Simple and globally convergent methods
#' for accelerating the convergence of any EM algorithm. *Scandinavian
#' Journal of Statistics*, 35, 335-353.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' fit
#' summary(fit)
#' head(predict(fit))
#'
#' # the same model with every slope held at 1
#' fit1 <- fit_2pl(lsat6[1:5], freq = lsat6$freq, fixed_a = rep(1, 5))
#' anova(fit1, fit)
#' @export
fit_2pl <- function(data, freq = NULL, fixed_a = NULL,
                    a_bounds = c(-10, 10), nu_bounds = c(-40, 40),
                    quad_points = 61, tol = 1e-4, max_cycles = 500,
                    se = TRUE, accelerate = TRUE, verbose = interactive()) {
  quad_points <- check_count(quad_points, "quad_points", min = 5, max = 1001)
  check_positive_number(tol, "tol")
  max_cycles <- check_count(max_cycles, "max_cycles", min = 1, max = 1e6)
  check_flag(se, "se")
  check_flag(accelerate, "accelerate")
  check_flag(verbose, "verbose")

  resp <- response_matrix(data)
  items <- item_names(data)
  freq <- check_freq(freq, nrow(resp))
  n_items <- length(items)
  box <- list(
    a = bounds_matrix(a_bounds, "a_bounds", items),
    nu = bounds_matrix(nu_bounds, "nu_bounds", items)
  )
  fixed <- fixed_a_values(fixed_a, items)
  # A slope boxed into one value is a fixed slope: left free, the M-step
  # could only ever clamp it, and the fit would count it as a parameter.
  boxed <- is.na(fixed) & box$a[, 1] == box$a[, 2]
  fixed[boxed] <- box$a[boxed, 1]
  est_a <- free_slopes(fixed, items, box$a)
  if (any(est_a) && n_items < 3) {
    stop_arg(sprintf(paste0("`data` must have at least 3 items when any slope is ",
                            "estimated; got %d."), n_items))
  }

  answered <- if (anyNA(resp)) answers_per_row(resp) > 0 else rep(TRUE, nrow(resp))
  if (!all(answered)) {
    message(sprintf("Dropping %d person%s who answered no item.", sum(!answered),
                    if (sum(!answered) == 1) "" else "s"))
  }
  check_identified(resp, freq * answered, items)
  check_total_weight(freq * answered)
  dat <- estep_data(resp, freq, answered, quad_points)

  quad <- normal_quadrature(quad_points)
  start <- start_values(dat, est_a, fixed, box)
  run <- run_em(dat, start, est_a, box, quad, tol, max_cycles, accelerate, verbose)
  if (any(run$singular)) {
    warning(sprintf(paste0("The information about the parameters of %s is singular at ",
                           "the last estimates, so EM cannot move %s; the fit has not ",
                           "converged."),
                    quote_items(items[run$singular]),
                    if (sum(run$singular) > 1) "them" else "it"), call. = FALSE)
  } else if (!run$converged) {
    warning(sprintf(paste0("EM did not converge in %d cycles; the largest parameter ",
                           "change of the last cycle was %.3g (tol = %g)."),
                    max_cycles, run$change, tol), call. = FALSE)
  }
  warn_on_bounds(run$a, run$nu, est_a, box, items)

  final <- run$final
  coefs <- cbind(a = run$a, nu = run$nu)
  rownames(coefs) <- items
  vc <- if (se) {
    observed_vcov(dat, run$a, run$nu, est_a, quad, items)
  } else {
    NULL
  }
  structure(
    list(
      coefficients = coefs, vcov = vc, loglik = final$loglik,
      converged = run$converged, cycles = run$cycles, estep_count = run$estep_count,
      last_change = run$change, loglik_trace = c(run$trace, final$loglik),
      est_a = stats::setNames(est_a, items),
      bounds = box, n_persons = sum(dat$freq), n_rows = nrow(resp),
      n_dropped = sum(!answered), quadrature = quad, tol = tol,
      data = dat, call = match.call()
    ),
    class = "quovela_2pl"
  )
}

# ---- data --------------------------------------------------------------

# The responses as an integer matrix, after checking that every value is 0,
# 1 or NA. An integer matrix is used as it is, without a copy; anything else
# is converted column by column, so that besides the result no temporary is
# as large as the data. Its dimnames are not used: see item_names().
response_matrix <- function(data, arg = "data") {
  if (is.data.frame(data)) {
    ok <- vapply(data, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(ok)) {
      bad <- which(!ok)[1]
      stop_arg(sprintf("`%s` must have numeric, integer or logical columns; column '%s' is %s.",
                       arg, names(data)[bad], class(data[[bad]])[1]))
    }
    column <- function(j) data[[j]]
  } else if (is.matrix(data) && (is.numeric(data) || is.logical(data))) {
    column <- function(j) data[, j]
  } else {
    stop_arg(sprintf("`%s` must be a numeric, integer or logical matrix or a data frame; got %s.",
                     arg, describe(data)))
  }
  n <- nrow(data)
  n_items <- ncol(data)
  if (n_items == 0 || n == 0) {
    stop_arg(sprintf("`%s` must have at least one row and one column; got %d x %d.",
                     arg, n, n_items))
  }
  items <- item_names(data)
  twice <- repeated(items)
  if (length(twice) > 0) {
    stop_arg(sprintf("`%s` must have one column per item, each with its own name; %s %s repeated.",
                     arg, quote_items(twice), if (length(twice) > 1) "are" else "is"))
  }
  in_place <- is.matrix(data) && is.integer(data)
  if (in_place) {
    # min() and max() read the matrix without making anything of its size.
    # An integer matrix that fails this has a bad value, which the loop
    # below finds and reports; it converts nothing.
    r <- suppressWarnings(c(min(data, na.rm = TRUE), max(data, na.rm = TRUE)))
    if (all(is.infinite(r)) || (r[1] >= 0 && r[2] <= 1)) return(data)
  } else {
    resp <- matrix(0L, n, n_items)
  }
  for (j in seq_len(n_items)) {
    x <- column(j)
    bad <- which(x != 0 & x != 1)
    if (length(bad) > 0) {
      stop_arg(sprintf(paste0("`%s` must hold only 0, 1 and NA; column '%s' has %s ",
                              "in row %d (%d such values in that column)."),
                       arg, items[j], format(x[bad[1]]), bad[1], length(bad)))
    }
    if (!in_place) resp[, j] <- as.integer(x)
  }
  resp
}

# Item names: the column names, or item1, item2, ...
item_names <- function(data) {
  items <- colnames(data)
  if (is.null(items)) paste0("item", seq_len(ncol(data))) else items
}

check_freq <- function(freq, n) {
  if (is.null(freq)) return(rep(1, n))
  if (!is.numeric(freq) || length(freq) != n) {
    stop_arg(sprintf("`freq` must be a numeric vector with one value per row of `data` (%d); got %s.",
                     n, describe(freq)))
  }
  if (anyNA(freq) || any(freq < 0) || any(!is.finite(freq))) {
    bad <- which(is.na(freq) | freq < 0 | !is.finite(freq))
    stop_arg(sprintf("`freq` must be non-negative and not missing; row %d has %s (%d such rows).",
                     bad[1], format(freq[bad[1]]), length(bad)))
  }
  as.double(freq)
}

# Weights that small leave nothing to estimate from in double precision (the
# posterior weights of the E-step would underflow); any other scale is
# handled by the M-step's rescaling (mstep_scale()).
check_total_weight <- function(weight) {
  total <- sum(weight)
  if (!is.finite(total) || total < 1e-100) {
    stop_arg(sprintf(paste0("`freq` of the answered rows must sum to a finite number of ",
                            "at least 1e-100; got %s. Rescale the frequencies: only ",
                            "their ratios matter."), format(total)))
  }
  invisible()
}

# Number of answered items in each row.
answers_per_row <- function(resp) {
  n <- integer(nrow(resp))
  for (j in seq_len(ncol(resp))) n <- n + !is.na(resp[, j])
  n
}

# Every item needs answers, and both answers, among the rows of positive
# frequency.
check_identified <- function(resp, freq, items) {
  counted <- freq > 0
  n_obs <- n_correct <- numeric(ncol(resp))
  for (j in seq_len(ncol(resp))) {
    x <- resp[counted, j]
    n_obs[j] <- sum(!is.na(x))
    n_correct[j] <- sum(x, na.rm = TRUE)
  }
  none <- which(n_obs == 0)
  if (length(none) > 0) {
    stop_arg(sprintf("Item%s %s %s no responses; %s parameters are not identified.",
                     if (length(none) > 1) "s" else "", quote_items(items[none]),
                     if (length(none) > 1) "have" else "has",
                     if (length(none) > 1) "their" else "its"))
  }
  one <- which(n_correct == 0 | n_correct == n_obs)
  if (length(one) > 0) {
    value <- ifelse(n_correct[one] == 0, "0", "1")
    stop_arg(sprintf(paste0("Every item needs both 0 and 1 among its responses; %s ",
                            "(only %s); the parameters are not identified."),
                     paste(sprintf("'%s' has only %s", items[one], value), collapse = ", "),
                     paste(sprintf("%d response%s", n_obs[one],
                                   ifelse(n_obs[one] == 1, "", "s")), collapse = ", ")))
  }
  invisible()
}

quote_items <- function(x) paste0("'", x, "'", collapse = ", ")

# What the E-step works on: the answered rows, collapsed into unique
# patterns with summed frequencies where that shrinks the data, the row
# blocks, and the map from the caller's rows to the working rows.
estep_data <- function(resp, freq, answered, n_nodes) {
  keep <- which(answered & freq > 0)
  work <- if (length(keep) == nrow(resp)) resp else resp[keep, , drop = FALSE]
  wfreq <- freq[keep]
  index <- rep(NA_integer_, nrow(resp))
  index[keep] <- seq_along(keep)
  pat <- collapse_patterns(work)
  if (!is.null(pat)) {
    index[keep] <- pat$index
    wfreq <- as.vector(rowsum(wfreq, pat$index, reorder = TRUE))
    work <- work[pat$first, , drop = FALSE]
  }
  # Rows answered but given weight 0 are scored like any other row.
  zero <- which(answered & freq == 0)
  if (length(zero) > 0) {
    index[zero] <- nrow(work) + seq_along(zero)
    work <- rbind(work, resp[zero, , drop = FALSE])
    wfreq <- c(wfreq, rep(0, length(zero)))
  }
  blocks <- row_blocks(nrow(work), estep_block_rows(ncol(work), n_nodes))
  list(
    resp = work, freq = wfreq, index = index, has_missing = anyNA(work), blocks = blocks,
    mstep_scale = mstep_scale(item_weights(work, wfreq, blocks))
  )
}

# Summed frequency of the answers to each item.
item_weights <- function(resp, freq, blocks) {
  w <- numeric(ncol(resp))
  for (rows in blocks) w <- w + colSums((!is.na(resp[rows, , drop = FALSE])) * freq[rows])
  w
}

# A power of two per item that brings the item's expected counts up to at
# least 1024 for the M-step. The scoring step does not depend on the scale of
# the counts, and scaling by a power of two is exact, so the step is the same
# to the last bit; what changes is only that the M-step's fixed singularity
# threshold no longer mistakes small weights for missing information.
mstep_scale <- function(weight) 2^pmax(0, ceiling(log2(1024 / weight)))

# Unique response patterns (NA counting as a value of its own) when there
# are markedly fewer of them than rows; NULL otherwise. Patterns are keyed
# by their base-3 code, exact in double precision for up to 33 items.
collapse_patterns <- function(resp, pays = 0.8) {
  n_items <- ncol(resp)
  if (n_items > 33 || nrow(resp) < 2) return(NULL)
  powers <- 3^(seq_len(n_items) - 1)
  key <- numeric(nrow(resp))
  for (rows in row_blocks(nrow(resp), 2^20 %/% n_items + 1)) {
    code <- resp[rows, , drop = FALSE]
    code[is.na(code)] <- 2L
    key[rows] <- as.vector(code %*% powers)
  }
  first <- which(!duplicated(key))
  if (length(first) > pays * nrow(resp)) return(NULL)
  index <- match(key, key[first])
  list(first = first, index = index)
}

# ---- bounds and fixed slopes --------------------------------------------

# Bounds as an items x 2 matrix (lower, upper).
bounds_matrix <- function(bounds, name, items) {
  n <- length(items)
  if (is.numeric(bounds) && is.null(dim(bounds)) && length(bounds) == 2) {
    bounds <- matrix(bounds, n, 2, byrow = TRUE)
  }
  if (!is.numeric(bounds) || !is.matrix(bounds) || !identical(dim(bounds), c(n, 2L))) {
    stop_arg(sprintf("`%s` must be a pair c(lower, upper) or a %d x 2 matrix (one row per item); got %s.",
                     name, n, if (is.matrix(bounds)) {
                       sprintf("a %d x %d matrix", nrow(bounds), ncol(bounds))
                     } else describe(bounds)))
  }
  if (anyNA(bounds)) stop_arg(sprintf("`%s` must not contain NA.", name))
  inverted <- which(bounds[, 1] > bounds[, 2])
  if (length(inverted) > 0) {
    stop_arg(sprintf("`%s` has a lower bound above its upper bound for %s (%s > %s).",
                     name, quote_items(items[inverted[1]]), format(bounds[inverted[1], 1]),
                     format(bounds[inverted[1], 2])))
  }
  dimnames(bounds) <- list(items, c("lower", "upper"))
  bounds
}

# TRUE for the items whose slope is estimated, given the fixed values (NA
# for free); fixed values must lie in their bounds.
free_slopes <- function(values, items, a_box) {
  est <- is.na(values)
  if (any(!est)) {
    out <- which(!est & (values < a_box[, 1] | values > a_box[, 2]))
    if (length(out) > 0) {
      j <- out[1]
      stop_arg(sprintf("`fixed_a` for item '%s' is %s, outside its bounds [%s, %s] in `a_bounds`.",
                       items[j], format(values[j]), format(a_box[j, 1]), format(a_box[j, 2])))
    }
  }
  est
}

# Fixed slope values per item, NA where the slope is estimated.
fixed_a_values <- function(fixed_a, items) {
  values <- rep(NA_real_, length(items))
  if (is.null(fixed_a)) return(values)
  if (!is.numeric(fixed_a) && !all(is.na(fixed_a))) {
    stop_arg("`fixed_a` must be a numeric vector; got ", describe(fixed_a), ".")
  }
  if (!is.null(names(fixed_a))) {
    twice <- repeated(names(fixed_a))
    if (length(twice) > 0) {
      stop_arg(sprintf("`fixed_a` must name each item at most once; %s %s repeated.",
                       quote_items(twice), if (length(twice) > 1) "are" else "is"))
    }
    unknown <- setdiff(names(fixed_a), items)
    if (length(unknown) > 0 || any(names(fixed_a) == "")) {
      stop_arg(sprintf("`fixed_a` names items that are not in `data`: %s.",
                       quote_items(if (length(unknown)) unknown else "")))
    }
    values[match(names(fixed_a), items)] <- fixed_a
  } else if (length(fixed_a) == length(items)) {
    values <- as.double(fixed_a)
  } else {
    stop_arg(sprintf(paste0("`fixed_a` must be named by item, or have one value per ",
                            "item (%d, NA for free slopes); got %s."),
                     length(items), describe(fixed_a)))
  }
  if (any(!is.finite(values[!is.na(values)]))) {
    stop_arg("`fixed_a` must hold finite slopes.")
  }
  values
}

# ---- starting values ----------------------------------------------------

start_values <- function(dat, est_a, fixed, box) {
  n_items <- ncol(dat$resp)
  # Weighted sums over the working rows, block by block: over the rows that
  # have a rest score ("n", "x", ...), and over all answers ("n_all", "x_all").
  sums <- matrix(0, n_items, 7, dimnames = list(NULL, c("n", "x", "rest", "rest2", "xrest",
                                                        "n_all", "x_all")))
  for (rows in dat$blocks) {
    ind <- block_indicators(dat$resp, rows, dat$has_missing)
    obs <- if (is.null(ind$obs)) 1 + 0 * ind$x1 else ind$obs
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
  a <- 1.702 * r_bis / sqrt(1 - r_bis^2)
  a[!est_a] <- fixed[!est_a]
  a <- pmin(pmax(a, box$a[, 1]), box$a[, 2])
  nu <- -stats::qnorm(p) * sqrt(1.702^2 + a^2)
  nu <- pmin(pmax(nu, box$nu[, 1]), box$nu[, 2])
  list(a = a, nu = nu)
}

# ---- the EM loop --------------------------------------------------------

# One EM cycle from (a, nu): the E-step there (which also gives the
# log-likelihood there) and the compiled M-step, run to convergence.
em_map <- function(dat, a, nu, est_a, box, quad) {
  e <- estep(dat, a, nu, quad)
  s <- dat$mstep_scale
  scaled <- any(s != 1)
  m <- em_mstep_items_cpp(quad$nodes, if (scaled) e$counts * s else e$counts,
                          if (scaled) e$correct * s else e$correct, a, nu, est_a,
                          box$a[, 1], box$a[, 2], box$nu[, 1], box$nu[, 2],
                          max_iter = 25L, tol = 1e-9)
  up <- ascend_items(e, list(a = a, nu = nu), m, quad$nodes)
  list(a = up$a, nu = up$nu, loglik = e$loglik)
}

# Each item's expected complete-data log-likelihood at (a, nu), given the
# E-step's counts: sum over nodes of r log P + (n - r) log(1 - P).
item_expected_loglik <- function(e, a, nu, nodes) {
  tm <- item_node_terms(a, nu, nodes)
  rowSums(e$correct * tm$logit + e$counts * tm$log1m)
}

# Keeps the M-step an ascent for every item. Fisher scoring from a point of
# little information can overshoot far past the maximum; an item whose
# expected log-likelihood fell is moved back along its step, halving it, to
# the first point that is at least as good as where it started (or to the
# start itself). The box is convex, so every such point lies in it. A fall
# within rounding of the value is not a fall: items that rose are left
# exactly as the M-step gave them.
ascend_items <- function(e, old, new, nodes, halvings = 40) {
  q_old <- item_expected_loglik(e, old$a, old$nu, nodes)
  q_new <- item_expected_loglik(e, new$a, new$nu, nodes)
  fell <- which(!(q_new >= q_old - 1e-12 * pmax(1, abs(q_old))))
  if (length(fell) == 0) return(new)
  sub <- list(counts = e$counts[fell, , drop = FALSE], correct = e$correct[fell, , drop = FALSE])
  da <- new$a[fell] - old$a[fell]
  dnu <- new$nu[fell] - old$nu[fell]
  t <- rep(1, length(fell))
  open <- rep(TRUE, length(fell))
  for (k in seq_len(halvings)) {
    t[open] <- t[open] / 2
    q <- item_expected_loglik(sub, old$a[fell] + t * da, old$nu[fell] + t * dnu, nodes)
    open <- open & !(q >= q_old[fell])
    if (!any(open)) break
  }
  t[open] <- 0
  new$a[fell] <- old$a[fell] + t * da
  new$nu[fell] <- old$nu[fell] + t * dnu
  new
}

# TRUE for the items whose M-step information is singular at (a, nu), so
# that the M-step leaves them where they are: the test it makes, on the
# counts it is given.
singular_items <- function(e, a, nu, est_a, nodes, scale) {
  p <- pmin(pmax(item_node_prob(a, nu, nodes), 1e-10), 1 - 1e-10)
  w <- e$counts * scale * p * (1 - p)
  w_sum <- rowSums(w)
  w_th <- as.vector(w %*% nodes)
  w_th2 <- as.vector(w %*% nodes^2)
  ifelse(est_a, w_sum * w_th2 - w_th^2 < 1e-12, w_sum < 1e-12)
}

run_em <- function(dat, start, est_a, box, quad, tol, max_cycles, accelerate, verbose) {
  n_items <- length(start$a)
  split_par <- function(p) list(a = p[seq_len(n_items)], nu = p[n_items + seq_len(n_items)])
  lower <- c(box$a[, 1], box$nu[, 1])
  upper <- c(box$a[, 2], box$nu[, 2])
  # A free slope that reaches a bound is held there (as if fixed) while the
  # rest converges: left free, its Fisher step keeps pointing out of the box
  # and the step halving lets the threshold creep. At convergence it is let
  # go again if the likelihood pulls it back into the box.
  pinned <- rep(FALSE, n_items)
  map <- function(p) {
    s <- split_par(p)
    m <- em_map(dat, s$a, s$nu, est_a & !pinned, box, quad)
    list(par = c(m$a, m$nu), loglik = m$loglik)
  }
  on_bound <- function(a) est_a & (a <= box$a[, 1] | a >= box$a[, 2])

  par <- c(start$a, start$nu)
  step_max <- 1
  estep_count <- 0L
  change <- Inf
  loglik <- -Inf
  converged <- FALSE
  cycle <- 0L
  # Log-likelihood at each accepted iterate, the start of each cycle.
  trace <- numeric(max_cycles)
  while (cycle < max_cycles) {
    cycle <- cycle + 1L
    m1 <- map(par)
    estep_count <- estep_count + 1L
    trace[cycle] <- m1$loglik
    next_par <- m1$par
    loglik <- m1$loglik
    if (accelerate) {
      m2 <- map(m1$par)
      estep_count <- estep_count + 1L
      r <- m1$par - par
      v <- m2$par - m1$par - r
      alpha <- sqrt(sum(r^2) / sum(v^2))
      next_par <- m2$par
      if (is.finite(alpha) && alpha > 1) {
        alpha <- min(alpha, step_max)
        # Extrapolate, keep the box, then stabilise with one more EM cycle.
        ext <- pmin(pmax(par + 2 * alpha * r + alpha^2 * v, lower), upper)
        m3 <- map(ext)
        estep_count <- estep_count + 1L
        if (is.finite(m3$loglik) && m3$loglik >= m2$loglik) {
          next_par <- m3$par
          loglik <- m3$loglik
          if (alpha == step_max) step_max <- 4 * step_max
        } else {
          step_max <- max(1, step_max / 4)
        }
      }
      loglik <- max(loglik, m2$loglik)
    }
    change <- max(abs(next_par - par))
    par <- next_par
    newly <- on_bound(split_par(par)$a) & !pinned
    pinned <- pinned | newly
    if (verbose) {
      cat(sprintf("\rcycle %4d  log-likelihood %.4f  largest change %.2e   ",
                  cycle, loglik, change))
      utils::flush.console()
    }
    if (change < tol && !any(newly)) {
      s <- split_par(par)
      final <- estep(dat, s$a, s$nu, quad)
      released <- pinned & slope_pulls_inward(final, s, box, quad)
      if (!any(released)) {
        converged <- TRUE
        break
      }
      pinned <- pinned & !released
    }
  }
  if (verbose) cat("\n")
  s <- split_par(par)
  if (!converged) final <- estep(dat, s$a, s$nu, quad)
  # Parameters that EM could not move because their information is singular
  # have not converged, however small the last change.
  singular <- singular_items(final, s$a, s$nu, est_a & !pinned, quad$nodes, dat$mstep_scale)
  list(a = s$a, nu = s$nu, converged = converged && !any(singular), singular = singular,
       cycles = cycle, change = change, estep_count = estep_count,
       trace = trace[seq_len(cycle)], final = final)
}

# TRUE for the items whose log-likelihood gradient in the slope points back
# into the box from the bound the slope sits on, given the E-step `e` at
# the parameters `par`.
slope_pulls_inward <- function(e, par, box, quad) {
  p <- item_node_prob(par$a, par$nu, quad$nodes)
  grad_a <- as.vector((e$correct - e$counts * p) %*% quad$nodes)
  (par$a >= box$a[, 2] & grad_a < 0) | (par$a <= box$a[, 1] & grad_a > 0)
}

# Free estimates that end on a bound of their box.
warn_on_bounds <- function(a, nu, est_a, box, items) {
  near <- function(x, b) is.finite(b) & abs(x - b) <= 1e-6 * pmax(1, abs(b))
  on_a <- est_a & (near(a, box$a[, 1]) | near(a, box$a[, 2]))
  on_nu <- near(nu, box$nu[, 1]) | near(nu, box$nu[, 2])
  hit <- on_a | on_nu
  if (any(hit)) {
    warning(sprintf(paste0("The estimates of %s ended on a bound (%s); such an item ",
                           "is barely identified by the data. Check it, or widen ",
                           "`a_bounds` / `nu_bounds`."),
                    quote_items(items[hit]),
                    paste(ifelse(on_a[hit], "slope", "threshold"), collapse = ", ")),
            call. = FALSE)
  }
  invisible(hit)
}
