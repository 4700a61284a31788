#' Local dependence between pairs of items
#'
#' `type = "LD"` gives the local dependence statistic of Chen and Thissen
#' (1997) for every pair of items: the Pearson X2 of the pair's 2 x 2 table
#' of observed counts against the counts the model expects (the pair's
#' joint probabilities at the fit's nodes and prior weights, times the
#' number of persons who answered both), signed by the residual
#' correlation of the pair (observed minus expected phi coefficient), so
#' that a positive value means more agreement than the model expects. Each
#' is referred to a chi-square distribution with 1 degree of freedom.
#'
#' With sampling weights ([fit_2pl()]'s `weights`, scaled to sum to the
#' persons) the tables hold weighted counts, and each X2 is divided by its
#' design effect, which for a statistic of one degree of freedom is Rao
#' and Scott's (1981) adjustment in full: that of the mean over the
#' persons who answered both items of the products \eqn{u_i = (x_{ij} -
#' p_j)(x_{ik} - p_k)}, the linearised variance \eqn{\sum_i w_i^2 (u_i -
#' \bar u)^2} over the simple sample's \eqn{\sum_i w_i (u_i - \bar u)^2}.
#' The design effects are attribute `"design_effect"`. Q3 is a weighted
#' correlation, with no reference distribution to adjust.
#'
#' `type = "Q3"` gives Yen's (1984) Q3: the correlations of the residuals
#' \eqn{x_j - P_j(\hat\theta)} of two items at the persons' EAP estimates,
#' over the persons who answered both. Under local independence Q3 is not 0
#' but slightly negative, about \eqn{-1 / (J - 1)}; `type = "Q3_centred"`
#' subtracts the mean of all pairs' Q3 (Marais, 2013), so that the pairs
#' are judged against the test's own baseline.
#'
#' @param object A fit from [fit_2pl()].
#' @param type `"LD"`, `"Q3"` or `"Q3_centred"`.
#' @inheritParams model_fit
#' @param ... Not used.
#' @return An item-by-item matrix with the items' names and `NA` on the
#'   diagonal, and `NA` for a pair that no person answered together. For
#'   `"LD"`, its attribute `"p_value"` holds the p-values,
#'   and `"notes"` a data frame (`item1`, `item2`, `note`) of the pairs
#'   without a statistic (`NA`): no person answered both items, or the
#'   answers of those who did do not vary on one of them.
#' @references
#' Chen, W.-H. and Thissen, D. (1997). Local dependence indexes for item
#' pairs using item response theory. *Journal of Educational and Behavioral
#' Statistics*, 22, 265-289.
#'
#' Yen, W. M. (1984). Effects of local item dependence on the fit and
#' equating performance of the three-parameter logistic model. *Applied
#' Psychological Measurement*, 8, 125-145.
#'
#' Rao, J. N. K. and Scott, A. J. (1981). The analysis of categorical
#' data from complex sample surveys: chi-squared tests for goodness of fit
#' and independence in two-way tables. *Journal of the American
#' Statistical Association*, 76, 221-230.
#'
#' Marais, I. (2013). Local dependence. In K. B. Christensen, S. Kreiner and
#' M. Mesbah (Eds.), *Rasch Models in Health* (pp. 111-130). Wiley.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' residuals(fit, type = "LD")
#' residuals(fit, type = "Q3")
#' @export
residuals.quovela_2pl <- function(object, type = c("LD", "Q3", "Q3_centred"), workers = NULL,
                                  cores = NULL, ...) {
  check_not_categories(object, "residuals()", user_call("residuals"))
  call <- user_call("residuals")
  check_dots_unused(list(...), "`type` and `workers`", call = call)
  check_fit(object, "object", call = call)
  workers <- check_workers(workers, call, cores)
  type <- check_choice(type, c("LD", "Q3", "Q3_centred"), "type", call)
  items <- rownames(object$coefficients)
  if (type == "LD" && n_groups(object$model$groups) > 1) {
    # The pairs of every group, under its own distribution.
    return(by_group(object, function(f) residuals(f, type = "LD", workers = workers), identity,
                    workers))
  }
  backend <- fit_backend(object, workers)
  on.exit(stop_backend(backend), add = TRUE)
  if (type == "LD") warn_if_routed(backend, "LD X2")
  out <- if (type == "LD") ld_x2(object, backend) else q3(object, backend)
  if (type == "Q3_centred") out <- out - mean(out[upper.tri(out)], na.rm = TRUE)
  dimnames(out) <- list(items, items)
  for (a in c("p_value", "design_effect")) {
    if (!is.null(attr(out, a))) dimnames(attr(out, a)) <- list(items, items)
  }
  notes <- attr(out, "notes")
  if (!is.null(notes)) {
    notes$item1 <- items[notes$item1]
    notes$item2 <- items[notes$item2]
    attr(out, "notes") <- notes
  }
  structure(out, type = type, class = c("quovela_residuals", "matrix", "array"))
}

#' @export
print.quovela_residuals <- function(x, digits = 3, alpha = 0.05, ...) {
  type <- attr(x, "type")
  cat(switch(type,
    LD = "Local dependence X2 of every pair (signed by the residual correlation):\n",
    Q3 = "Yen's Q3 of every pair:\n",
    Q3_centred = "Yen's Q3 of every pair, less their mean:\n"
  ))
  print(round(matrix(unclass(x), nrow(x), dimnames = dimnames(x)), digits), na.print = "")
  p <- attr(x, "p_value")
  if (!is.null(p)) {
    hit <- which(upper.tri(p) & !is.na(p) & p < alpha, arr.ind = TRUE)
    if (nrow(hit) == 0) {
      cat(sprintf("No pair with p < %g.\n", alpha))
    } else {
      cat(sprintf("Pairs with p < %g: %s\n", alpha, paste(sprintf(
        "%s-%s (p %s)", rownames(p)[hit[, 1]], colnames(p)[hit[, 2]],
        sub("^< ", "< ", p_text(p[hit], 4))), collapse = ", ")))
    }
  }
  notes <- attr(x, "notes")
  if (!is.null(notes) && nrow(notes) > 0) {
    cat(sprintf("No statistic for %s: %s.\n", paste(notes$item1, notes$item2, sep = "-"),
                notes$note), sep = "")
  }
  invisible(x)
}

# Chen and Thissen's signed LD X2 of every pair, from the pairwise tables.
ld_x2 <- function(fit, backend) {
  quad <- fit$model$quad
  prob <- items_node_prob(fit_item_par(fit), quad$nodes)
  model <- model_margins(prob, population_weights(fit), item_pairs(nrow(prob)))
  # Observed counts of the pairs, over the persons who answered both.
  sums <- squared_on_caller_scale(on_caller_scale(run_pass(backend, pair_count_block), backend$data_info),
                                  backend$data_info, c("n2", "n11_2", "n1_2"))
  n11 <- sums$n11
  n10 <- sums$n1_ - n11
  n01 <- t(sums$n1_) - n11
  n00 <- sums$n - n11 - n10 - n01
  p1 <- model$pi1
  p11 <- model$pi2
  p10 <- p1 - p11
  p01 <- rep(p1, each = length(p1)) - p11
  p00 <- 1 - p10 - p01 - p11
  cell <- function(o, p) (o - sums$n * p)^2 / (sums$n * p)
  x2 <- cell(n11, p11) + cell(n10, p10) + cell(n01, p01) + cell(n00, p00)
  deff <- if (!is.null(sums$n2)) pair_design_effects(sums)
  if (!is.null(deff)) x2 <- x2 / deff
  phi <- function(a, b, c, d) (a * d - b * c) / sqrt((a + b) * (c + d) * (a + c) * (b + d))
  sign_r <- sign(phi(n11, n10, n01, n00) - phi(p11, p10, p01, p00))
  # A pair that nobody answered both of, or whose answers by those who did
  # do not vary on one of the items, has no correlation to compare.
  none <- sums$n <= 0
  flat <- !none & (pmin(n11 + n10, n01 + n00) <= 0 | pmin(n11 + n01, n10 + n00) <= 0)
  x2[none | flat] <- NA
  sign_r[none | flat] <- NA
  diag(x2) <- NA
  p <- stats::pchisq(x2, 1, lower.tail = FALSE)
  pairs <- which(upper.tri(x2) & (none | flat), arr.ind = TRUE)
  notes <- data.frame(item1 = pairs[, 1], item2 = pairs[, 2],
                      note = ifelse(none[pairs], "no persons answered both items",
                                    "the answers of those who answered both do not vary on one item"))
  if (!is.null(deff)) {
    deff[none | flat] <- NA
    diag(deff) <- NA
  }
  structure(sign_r * x2, p_value = p, notes = notes, design_effect = deff)
}

# A block's weighted counts of the persons who answered each pair, and of
# their correct answers; with sampling weights the same sums of the
# squared weights (`n2`, `n11_2`, `n1_2`).
pair_count_block <- function(block) {
  block <- full_block(block)
  o <- block_observed(block)
  counts <- function(f) {
    xf <- block$x1 * f
    list(transpose_times(o * f, o), transpose_times(xf, block$x1), transpose_times(xf, o))
  }
  out <- stats::setNames(counts(block$freq), c("n", "n11", "n1_"))
  if (!is.null(block$freq2)) out[c("n2", "n11_2", "n1_2")] <- counts(block$freq2)
  out
}

# The design effect of every pair's LD X2 under sampling weights: the
# statistic has one degree of freedom, the pair's covariance less the
# model's, so it is the design effect of the mean of the persons' products
# u = (x_j - p_j)(x_k - p_k), over those who answered both, the linearised
# variance sum_i w_i^2 (u_i - u)^2 over the simple sample's sum_i w_i (u_i
# - u)^2 (the weights scaled to sum to the persons; 1 for equal weights).
# Both sums expand into the pair's counts, as x^2 = x for answers of 0/1.
pair_design_effects <- function(sums) {
  pj <- sums$n1_ / sums$n
  pk <- t(sums$n1_) / sums$n
  spread <- function(n, n11, nj, nk, centre) {
    # sum f u and sum f u^2 from the sums of f, f x_j x_k, f x_j and f x_k.
    s1 <- n11 - pk * nj - pj * nk + pj * pk * n
    s2 <- (1 - 2 * pj) * (1 - 2 * pk) * n11 + (1 - 2 * pj) * pk^2 * nj +
      pj^2 * (1 - 2 * pk) * nk + pj^2 * pk^2 * n
    if (is.null(centre)) centre <- s1 / n
    list(centre = centre, sq = s2 - 2 * centre * s1 + centre^2 * n)
  }
  simple <- spread(sums$n, sums$n11, sums$n1_, t(sums$n1_), NULL)
  design <- spread(sums$n2, sums$n11_2, sums$n1_2, t(sums$n1_2), simple$centre)
  design$sq / simple$sq
}

# Yen's Q3: pairwise correlations of the residuals at the EAP estimates.
q3 <- function(fit, backend) {
  par <- fit_item_par(fit)
  quad <- fit$model$quad
  sums <- posterior_pass(backend, par, quad, q3_visitor(par, quad$nodes), fit_prior(fit))
  # Means and variances over the persons who answered both items of a pair.
  m_j <- sums$d / sums$n
  v_j <- sums$dd / sums$n - m_j^2
  cov <- sums$dk / sums$n - m_j * t(m_j)
  r <- cov / sqrt(v_j * t(v_j))
  # Items that nobody answered together, or whose residuals do not vary
  # over those who did, have no correlation.
  r[!(sums$n > 0 & v_j * t(v_j) > 0)] <- NA_real_
  diag(r) <- NA
  r
}

# A block's sums for Q3: the residuals at the EAP estimates, their squares
# and cross-products, over the persons who answered each pair.
q3_visitor <- function(par, th) {
  force_all(par, th)
  function(block, bp) {
    block <- full_block(block)
    o <- block_observed(block)
    d <- (block$x1 - items_ability_prob(as.vector(posterior_probs(bp) %*% th), par)) * o
    of <- o * block$freq
    list(n = transpose_times(of, o), d = transpose_times(d * block$freq, o),
         dd = transpose_times(d^2 * block$freq, o), dk = transpose_times(d * block$freq, d))
  }
}
