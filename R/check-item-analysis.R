#' Classical item analysis
#'
#' The classical statistics of every item: its proportion correct (the
#' p-value), its point-biserial correlation with the summed score
#' (`r_total`) and with the score of the other items (`r_rest`, the
#' corrected item-total correlation), the biserial correlation with the
#' rest score, \eqn{r_{rest} \sqrt{p(1 - p)} / \phi(\Phi^{-1}(p))}, and
#' coefficient alpha of the test without the item; and alpha of the test.
#' With a key, `data` holds the options chosen, which are scored by it
#' ([score_key()]), and a distractor table is added: for every item and
#' option, the share of the persons who answered the item that chose it,
#' overall and in each of `score_groups` groups of the summed score
#' (lowest first, of equal weight as far as ties allow), and the option's
#' point-biserial correlation with the rest score. A good key is chosen
#' more often the higher the score, with a positive correlation; a
#' distractor the other way.
#'
#' Missing answers (`NA`) are not presented: each item's statistics are
#' over the persons who answered it, and a person's score is their
#' proportion correct over the items they answered (for complete data, the
#' summed score over the number of items, which leaves every correlation
#' as it is); the rest score is the same over their other answered items.
#' Alpha needs the persons to have answered the same items: with missing
#' answers it is given for every booklet (the persons who answered the
#' same set of items, at least two of them and two persons) in attribute
#' `"alpha"`, and `alpha_if_deleted` is `NA`.
#'
#' Frequencies and sampling weights weight every sum; only their ratios
#' matter. For a fit, the statistics are of its data with its frequencies
#' and weights (its items, not the copies of freed items).
#'
#' @param data A fit from [fit_2pl()], or a matrix or data frame of 0/1
#'   answers (`NA` for missing), or with `key` of the options chosen.
#' @param key Optional key of the items ([score_key()]).
#' @param freq,weights Optional frequencies and sampling weights of the
#'   rows of `data` (not with a fit, which has its own).
#' @param score_groups The number of score groups of the distractor table.
#' @return A data frame of classes `"quovela_item_analysis"` and
#'   `"quovela_table"`, one row per item: `item`, `n` (the weighted number
#'   who answered it), `p`, `r_total`, `r_rest`, `biserial` and
#'   `alpha_if_deleted`. Attribute `"alpha"` holds alpha (a number; with
#'   missing answers a table of `booklet`, `n_items`, `n` and `alpha`);
#'   with a key, attribute `"distractors"` the table of `item`, `option`,
#'   `key` (whether it is the right one), `n`, `share`, the share in every
#'   score group (`share_1`, ...) and `r_rest`.
#' @examples
#' item_analysis(lsat6[1:5], freq = lsat6$freq)
#' raw <- data.frame(q1 = c("A", "B", "A", "C", "A", "B"), q2 = c("C", "C", "D", "C", "A", "C"),
#'                   q3 = c("D", "A", "D", "D", "B", "A"))
#' item_analysis(raw, key = c("A", "C", "D"), score_groups = 2)
#' @export
item_analysis <- function(data, key = NULL, freq = NULL, weights = NULL, score_groups = 3) {
  call <- user_call("item_analysis")
  score_groups <- check_count(score_groups, "score_groups", min = 1, call = call)
  raw <- NULL
  if (inherits(data, "quovela_2pl")) {
    # Its classical statistics are of right and wrong answers: codes 0..K - 1
    # read as such would give proportions above 1.
    check_not_categories(data, "The item analysis", call)
    if (!is.null(key) || !is.null(freq) || !is.null(weights)) {
      stop_arg("A fit's item analysis takes its own data, frequencies and weights; `key`, ",
               "`freq` and `weights` go with a matrix or data frame.", call = call)
    }
    tab <- fit_item_rows(data, call)
    x <- tab$x
    w <- tab$w
  } else {
    if (!is.null(key)) {
      raw <- key_answers(data, call)
      x <- score_key(raw, key)
      raw <- raw[, colnames(x), drop = FALSE]
    } else {
      if (inherits(data, "quovela_long")) {
        stop_arg("The item analysis of long data takes their fit: `item_analysis(fit_2pl(data))`.",
                 call = call)
      }
      x <- response_matrix(data, call = call)
      if (is.null(colnames(x))) colnames(x) <- paste0("item", seq_len(ncol(x)))
    }
    n <- nrow(x)
    w <- check_freq(freq, n, call = call)
    if (!is.null(weights)) {
      if (!is.numeric(weights) || length(weights) != n || anyNA(weights) || any(weights < 0) ||
          !all(is.finite(weights))) {
        stop_arg(sprintf("`weights` must be %d non-negative finite numbers, one per row of `data`; got %s.",
                         n, describe(weights)), call = call)
      }
      w <- w * weights
    }
  }
  if (!(sum(w) > 0)) stop_arg("`data` has no row of positive weight.", call = call)
  stats <- classical_stats(x, w)
  out <- rounded_table(stats$items)
  class(out) <- c("quovela_item_analysis", class(out))
  attr(out, "alpha") <- stats$alpha
  if (!is.null(raw)) attr(out, "distractors") <- distractor_table(raw, x, w, score_groups)
  out
}

#' @export
print.quovela_item_analysis <- function(x, digits = 3, ...) {
  alpha <- attr(x, "alpha")
  dis <- attr(x, "distractors")
  tab <- x
  attr(tab, "alpha") <- attr(tab, "distractors") <- NULL
  class(tab) <- setdiff(class(tab), "quovela_item_analysis")
  print(tab, digits = digits, ...)
  if (is.numeric(alpha)) {
    cat(sprintf("\nCoefficient alpha: %.*f\n", digits, alpha))
  } else {
    cat("\nCoefficient alpha by booklet:\n")
    print(rounded_table(alpha), digits = digits)
  }
  if (!is.null(dis)) {
    cat("\nDistractors:\n")
    print(rounded_table(dis), digits = digits)
  }
  invisible(x)
}

# A fit's data over its items: the 0/1 answers (NA missing) of its
# working rows and their weights (frequencies times sampling weights, on
# the caller's scale).
fit_item_rows <- function(fit, call = NULL) {
  if (!store_in_process(fit$model$data)) {
    stop_arg("The item analysis of a fit of sharded data is not available: it needs the ",
             "answers in this process.", call = call)
  }
  tab <- item_table(fit$model)
  x <- if (inherits(tab$resp, "quovela_long")) {
    # Booklets are kept sparse; their analysis here is over all items.
    pairs <- answered_pairs(tab$resp)
    m <- matrix(NA_integer_, length(tab$resp$persons), length(fit$model$items))
    m[cbind(pairs$row, pairs$item)] <- as.integer(pairs$x)
    m
  } else as.matrix(tab$resp)
  storage.mode(x) <- "integer"
  colnames(x) <- fit$model$items
  keep <- tab$freq > 0 & rowSums(!is.na(x)) > 0
  list(x = x[keep, , drop = FALSE], w = tab$freq[keep])
}

# The weighted correlation of x and y with weights w (NA where either has
# no spread).
weighted_cor <- function(x, y, w) {
  w <- w / sum(w)
  mx <- sum(w * x)
  my <- sum(w * y)
  vx <- sum(w * (x - mx)^2)
  vy <- sum(w * (y - my)^2)
  if (!(vx > 0) || !(vy > 0)) return(NA_real_)
  sum(w * (x - mx) * (y - my)) / sqrt(vx * vy)
}

# The persons' score (proportion correct over the answered items) and the
# number they answered.
percent_scores <- function(x) {
  o <- !is.na(x)
  k <- rowSums(o)
  list(score = rowSums(x, na.rm = TRUE) / k, right = rowSums(x, na.rm = TRUE), k = k, o = o)
}

# The classical statistics of the 0/1 answers `x` with weights `w`: the
# item table, and alpha (a number, or a table by booklet).
classical_stats <- function(x, w) {
  ps <- percent_scores(x)
  complete <- all(ps$o)
  items <- lapply(seq_len(ncol(x)), function(j) {
    on <- ps$o[, j] & w > 0
    y <- x[on, j]
    wj <- w[on]
    p <- sum(wj * y) / sum(wj)
    total <- ps$score[on]
    rest_k <- ps$k[on] - 1
    has_rest <- rest_k > 0
    rest <- (ps$right[on] - y)[has_rest] / rest_k[has_rest]
    r_rest <- weighted_cor(y[has_rest], rest, wj[has_rest])
    biserial <- if (p > 0 && p < 1) r_rest * sqrt(p * (1 - p)) / stats::dnorm(stats::qnorm(p)) else NA_real_
    data.frame(item = colnames(x)[j], n = sum(wj), p = p, r_total = weighted_cor(y, total, wj),
               r_rest = r_rest, biserial = biserial,
               alpha_if_deleted = if (complete) coefficient_alpha(x[, -j, drop = FALSE], w) else NA_real_,
               stringsAsFactors = FALSE)
  })
  items <- do.call(rbind, items)
  alpha <- if (complete) coefficient_alpha(x, w) else booklet_alpha(x, w, ps$o)
  list(items = items, alpha = alpha)
}

# Coefficient alpha of the complete 0/1 answers `x` with weights `w`:
# k / (k - 1) (1 - sum of the items' variances / the summed score's).
coefficient_alpha <- function(x, w) {
  k <- ncol(x)
  if (k < 2) return(NA_real_)
  w <- w / sum(w)
  item_var <- colSums(w * x^2) - colSums(w * x)^2
  s <- rowSums(x)
  total_var <- sum(w * s^2) - sum(w * s)^2
  if (!(total_var > 0)) return(NA_real_)
  k / (k - 1) * (1 - sum(item_var) / total_var)
}

# Alpha of every booklet (the rows that answered the same set of items) of
# at least two items and two rows, largest first.
booklet_alpha <- function(x, w, o) {
  key <- do.call(paste0, lapply(seq_len(ncol(o)), function(j) as.integer(o[, j])))
  sets <- split(seq_len(nrow(x)), key)
  tabs <- lapply(sets, function(rows) {
    cols <- which(o[rows[1], ])
    data.frame(items = paste(colnames(x)[cols], collapse = " "), n_items = length(cols),
               n = sum(w[rows]),
               alpha = if (length(cols) >= 2 && length(rows) >= 2) {
                 coefficient_alpha(x[rows, cols, drop = FALSE], w[rows])
               } else NA_real_, stringsAsFactors = FALSE)
  })
  tab <- do.call(rbind, tabs)
  tab <- tab[order(-tab$n, tab$items), , drop = FALSE]
  tab <- tab[tab$n_items >= 2, , drop = FALSE]
  out <- data.frame(booklet = seq_len(nrow(tab)), tab, row.names = NULL)
  out
}

# The distractor table of the options chosen `raw` (scored `x`, weights
# `w`) in `groups` score groups of equal weight.
distractor_table <- function(raw, x, w, groups) {
  ps <- percent_scores(x)
  band <- score_bands(ps$score, w, groups)
  key <- attr(x, "key")
  rows <- list()
  for (j in seq_len(ncol(x))) {
    on <- ps$o[, j] & w > 0
    opts <- sort(unique(raw[on, j]))
    rest_k <- ps$k[on] - 1
    has_rest <- rest_k > 0
    rest <- (ps$right[on] - x[on, j])[has_rest] / rest_k[has_rest]
    for (opt in opts) {
      chose <- raw[on, j] == opt
      by_band <- vapply(seq_len(groups), function(b) {
        in_b <- band[on] == b
        if (any(in_b)) sum(w[on][in_b & chose]) / sum(w[on][in_b]) else NA_real_
      }, 1)
      rows[[length(rows) + 1]] <- data.frame(
        item = colnames(x)[j], option = opt, key = identical(opt, unname(key[j])),
        n = sum(w[on][chose]), share = sum(w[on][chose]) / sum(w[on]),
        t(stats::setNames(by_band, paste0("share_", seq_len(groups)))),
        r_rest = weighted_cor(as.numeric(chose[has_rest]), rest, w[on][has_rest]),
        stringsAsFactors = FALSE, check.names = FALSE)
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The score group (1 lowest .. `groups`) of every person: their score's
# middle place in the weighted distribution of the scores, so that tied
# scores share a group.
score_bands <- function(score, w, groups) {
  values <- sort(unique(score))
  at <- match(score, values)
  mass <- as.vector(tapply(w, factor(at, seq_along(values)), sum, default = 0))
  middle <- (cumsum(mass) - mass / 2) / sum(mass)
  pmin(floor(middle * groups) + 1, groups)[at]
}
