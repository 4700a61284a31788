#' Mantel-Haenszel tests of differential item functioning
#'
#' The Mantel-Haenszel (1959) test of each item between the reference group
#' of a multiple-group fit and every other group, the persons matched on
#' their summed score (Holland and Thayer, 1988), with the common odds
#' ratio, its ETS delta and the ETS classes of the size of the difference:
#' the observed-score screen of testing programs, needing no model of the
#' items (the fit only gives the data and the groups).
#'
#' In the score group \eqn{k} of the persons who answered the item, let
#' \eqn{A_k} and \eqn{B_k} be the reference group's right and wrong
#' answers, \eqn{C_k} and \eqn{D_k} the focal group's, and \eqn{T_k} their
#' total. The statistic (with the continuity correction, as difR's
#' `difMH()` by default) is
#' \deqn{\chi^2_{MH} = \frac{(|\sum_k A_k - \sum_k E A_k| - 1/2)^2}{\sum_k Var A_k},}{MH = (|sum A - sum E(A)| - 1/2)^2 / sum Var(A),}
#' \eqn{E A_k = n_{Rk} m_{1k} / T_k} and \eqn{Var A_k = n_{Rk} n_{Fk}
#' m_{1k} m_{0k} / (T_k^2 (T_k - 1))}, on one degree of freedom; the common
#' odds ratio \eqn{\alpha_{MH} = \sum_k (A_k D_k / T_k) / \sum_k (B_k C_k /
#' T_k)}, above 1 where the item favours the reference group; and the ETS
#' delta \eqn{\Delta_{MH} = -2.35 \ln \alpha_{MH}}, negative where the item
#' is harder for the focal group than for reference persons of the same
#' score, with the standard error of Robins, Breslow and Greenland (1986).
#' The ETS classes (Zwick, 2012): `"A"` (negligible) where
#' \eqn{|\Delta_{MH}| < 1} or the test is not significant at 0.05; `"C"`
#' (large) where \eqn{|\Delta_{MH}| \ge 1.5} and significantly above 1 (a
#' one-sided test at 0.05 of \eqn{(|\Delta| - 1) / se}); `"B"` (moderate)
#' otherwise. (difR's `difMH()` classes by \eqn{|\Delta|} alone.)
#'
#' The matching score is by default the summed score of all items, the
#' studied item among them; `match` names the items of another. With
#' missing answers (booklets), persons are matched within the set of
#' matching items they answered: a score group is a score on one booklet's
#' items. An item that a group did not take (a cell of no answers) leaves
#' the matching score, which would otherwise set that group apart. With `purify`, the items flagged (adjusted p-value below `alpha`,
#' in any focal group) leave the matching score and every item is tested
#' again, each on the score of the items not flagged and itself, until the
#' flagged items are the same twice (at most 10 rounds), as difR's
#' `difMH(purify = TRUE)` does.
#'
#' The counts are those of the fit's frequencies; under sampling weights
#' the statistic is not chi-square, and the tests are refused with an
#' error of class `"quovela_error_weights"`.
#'
#' @param fit A fit from [fit_2pl()] with `group` (or [fit_rasch()]).
#' @param items The items to test (names or positions); `NULL` for all.
#' @param match The items whose summed score matches the persons (names or
#'   positions); `NULL` for all items.
#' @param purify Purify the matching score iteratively?
#' @param alpha The level at which an item is flagged in purification.
#' @param correct Apply the continuity correction?
#' @inheritParams dif_test
#' @return A data frame of classes `"quovela_mh_dif"` and
#'   `"quovela_table"`, one row per item and focal group: `item`, `group`
#'   (the focal group), `MH` (the statistic), `p_value`, `p_adjusted`,
#'   `alpha_MH`, `delta`, `se_delta`, `class` and `note` (why an item could
#'   not be tested). Attribute `"purification"` lists the items flagged in
#'   every round.
#' @references
#' Holland, P. W. and Thayer, D. T. (1988). Differential item performance
#' and the Mantel-Haenszel procedure. In H. Wainer and H. I. Braun (Eds.),
#' *Test Validity* (pp. 129-145). Erlbaum.
#'
#' Robins, J., Breslow, N. and Greenland, S. (1986). Estimators of the
#' Mantel-Haenszel variance consistent in both sparse data and large-strata
#' limiting models. *Biometrics*, 42, 311-323.
#'
#' Zwick, R. (2012). A review of ETS differential item functioning
#' assessment procedures. ETS Research Report RR-12-08.
#' @examples
#' g <- rep(c("R", "F"), each = 600)
#' nu <- cbind(R = c(-1, 0, 0.5, 1, 0, 0.3), F = c(-1, 0, 0.5, 2, 0, 0.3))
#' x <- simulate_2pl(1200, a = c(1, 1.5, 0.8, 1.2, 1, 1), nu = nu, group = g, seed = 3)
#' fit <- fit_2pl(x, group = factor(g, c("R", "F")), se = FALSE)
#' mh_dif(fit)
#' @export
mh_dif <- function(fit, items = NULL, match = NULL, purify = FALSE, alpha = 0.05, correct = TRUE,
                   p_adjust = "BH", workers = NULL) {
  call <- user_call("mh_dif")
  check_fit(fit, call = call)
  gs <- fit$model$groups
  if (n_groups(gs) < 2) {
    stop_arg("`fit` has one group; Mantel-Haenszel tests need a fit with `group`.", call = call)
  }
  if (sampling_weighted(fit)) {
    stop_weighted("Mantel-Haenszel DIF", paste0(
      "its statistic takes the weighted counts for counts of persons, which they are not; ",
      "test the items by dif_test(), whose statistics are adjusted for the design."), call)
  }
  all_items <- gs$items
  items <- check_mh_items(items %||% all_items, all_items, "items", call)
  match <- check_mh_items(match %||% all_items, all_items, "match", call)
  check_flag(purify, "purify", call = call)
  check_flag(correct, "correct", call = call)
  check_probability(alpha, "alpha", call)
  if (!is.character(p_adjust) || length(p_adjust) != 1 || !p_adjust %in% stats::p.adjust.methods) {
    stop_arg(sprintf("`p_adjust` must be one of %s; got %s.",
                     paste0("\"", stats::p.adjust.methods, "\"", collapse = ", "),
                     describe(p_adjust)), call = call)
  }
  workers <- check_workers(workers, call)
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  studied <- match(items, all_items)
  # An item a group did not take would set its persons apart from every
  # other group's in the matching: it leaves the matching score.
  taken <- rowSums(fit_answer_counts(fit)$n > 0) == n_groups(gs)
  match <- intersect(match, all_items[taken])
  if (length(match) == 0) {
    stop_arg("`match` names no item that every group took: there is no score to match on.",
             call = call)
  }
  anchor <- match(match, all_items)
  rounds <- list()
  repeat {
    counts <- mh_counts(backend, gs, studied, anchor)
    tab <- mh_table(counts, studied, all_items, gs$levels, correct, p_adjust)
    if (!purify) break
    flagged <- unique(tab$item[!is.na(tab$p_adjusted) & tab$p_adjusted < alpha])
    rounds[[length(rounds) + 1]] <- flagged
    seen <- length(rounds) > 1 && setequal(flagged, rounds[[length(rounds) - 1]])
    kept <- setdiff(match(match, all_items), match(flagged, all_items))
    if (seen || length(rounds) >= 10 || length(kept) == 0) {
      if (!seen && length(rounds) >= 10) {
        warn("The purification of the matching score did not settle in 10 rounds; the table is of the last.",
             "quovela_warning_purification")
      }
      break
    }
    anchor <- kept
  }
  out <- rounded_table(tab)
  class(out) <- c("quovela_mh_dif", class(out))
  if (purify) attr(out, "purification") <- rounds
  out
}

# Items of the fit given by name or position, each once.
check_mh_items <- function(x, all_items, arg, call) {
  x <- as_item_names(x, all_items, arg, of = "the fit", call = call)
  if (!is.character(x) || length(x) == 0 || !all(x %in% all_items) || anyDuplicated(x)) {
    stop_arg(sprintf("`%s` must name items of the fit, each once, or give their positions; got %s.",
                     arg, describe(x)), call = call)
  }
  x
}

# The counts of the persons who answered each item of `studied` and of
# those who answered it right, by group and score group of the matching
# score (the items `anchor` and the item itself), over the backend's data:
# a data frame of item, group, stratum, n and right.
mh_counts <- function(backend, gs, studied, anchor) {
  parts <- unlist(collect_pass(backend, mh_count_visitor(gs$virtual$item, length(gs$items),
                                                         studied, anchor)),
                  recursive = FALSE)
  all <- do.call(rbind, parts)
  key <- paste(all$item, all$group, all$stratum, sep = "\r")
  sums <- rowsum(cbind(n = all$n, right = all$right), key, reorder = FALSE)
  first <- !duplicated(key)
  cbind(all[first, c("item", "group", "stratum")], on_caller_scale(as.data.frame(sums), backend$data_info))
}

# A block's share of mh_counts(). The columns of a block are the fit's
# virtual items (a freed item has one per group), `item_of` their items;
# the answers are taken back to the items.
mh_count_visitor <- function(item_of, n_items, studied, anchor) {
  force_all(item_of, n_items, studied, anchor)
  function(block) {
    block <- full_block(block)
    map <- matrix(0, length(item_of), n_items)
    map[cbind(seq_along(item_of), item_of)] <- 1
    x <- block$x1 %*% map
    o <- block_observed(block) %*% map
    f <- block$freq
    s <- as.vector(x[, anchor, drop = FALSE] %*% rep(1, length(anchor)))
    # Persons are matched within the set of matching items they answered.
    set <- if (all(o[, anchor] == 1)) rep("", nrow(x)) else {
      do.call(paste0, lapply(anchor, function(j) o[, j]))
    }
    lapply(studied, function(j) {
      on <- o[, j] == 1
      if (!any(on)) return(NULL)
      score <- s[on] + if (j %in% anchor) 0 else x[on, j]
      stratum <- paste(set[on], score)
      sums <- rowsum(cbind(n = f[on], right = f[on] * x[on, j]), stratum, reorder = FALSE)
      data.frame(item = j, group = block$group, stratum = rownames(sums), n = sums[, "n"],
                 right = sums[, "right"], row.names = NULL, stringsAsFactors = FALSE)
    })
  }
}

# The table of the tests of the items `studied` between the reference
# group (the first level) and each other, from mh_counts().
mh_table <- function(counts, studied, all_items, levels, correct, p_adjust) {
  rows <- list()
  for (g in seq_along(levels)[-1]) {
    for (j in studied) {
      ref <- counts[counts$item == j & counts$group == 1, , drop = FALSE]
      foc <- counts[counts$item == j & counts$group == g, , drop = FALSE]
      note <- if (nrow(ref) == 0 || sum(ref$n) == 0) {
        sprintf("group %s did not answer it", levels[1])
      } else if (nrow(foc) == 0 || sum(foc$n) == 0) sprintf("group %s did not answer it", levels[g])
      res <- if (is.null(note)) mh_statistics(ref, foc, correct)
      if (!is.null(res) && !is.null(res$note)) note <- res$note
      if (!is.null(note)) res <- list(MH = NA_real_, alpha_MH = NA_real_, delta = NA_real_,
                                      se_delta = NA_real_)
      rows[[length(rows) + 1]] <- data.frame(item = all_items[j], group = levels[g], MH = res$MH,
                                             alpha_MH = res$alpha_MH, delta = res$delta,
                                             se_delta = res$se_delta, note = note %||% NA_character_,
                                             stringsAsFactors = FALSE)
    }
  }
  tab <- do.call(rbind, rows)
  tab$p_value <- stats::pchisq(tab$MH, 1, lower.tail = FALSE)
  tab$p_adjusted <- stats::p.adjust(tab$p_value, p_adjust)
  tab$class <- ets_class(tab$delta, tab$se_delta, tab$p_value)
  tab <- tab[c("item", "group", "MH", "p_value", "p_adjusted", "alpha_MH", "delta", "se_delta",
               "class", "note")]
  rownames(tab) <- NULL
  tab
}

# The Mantel-Haenszel statistic, common odds ratio and delta with its
# standard error, from the counts of one item in the reference and focal
# group by stratum; with `note` where no score group holds both groups'
# persons, or no answer differs.
mh_statistics <- function(ref, foc, correct) {
  strata <- intersect(ref$stratum, foc$stratum)
  r <- ref[match(strata, ref$stratum), ]
  f <- foc[match(strata, foc$stratum), ]
  a <- r$right
  b <- r$n - r$right
  c <- f$right
  d <- f$n - f$right
  t <- r$n + f$n
  m1 <- a + c
  m0 <- b + d
  keep <- t > 1
  a <- a[keep]; b <- b[keep]; c <- c[keep]; d <- d[keep]; t <- t[keep]; m1 <- m1[keep]; m0 <- m0[keep]
  nr <- a + b
  nf <- c + d
  v <- sum(nr * nf * m1 * m0 / (t^2 * (t - 1)))
  if (length(t) == 0 || !(v > 0)) {
    return(list(note = "no score group holds both groups' persons with answers that differ"))
  }
  dev <- abs(sum(a) - sum(nr * m1 / t))
  mh <- (if (correct) pmax(dev - 0.5, 0) else dev)^2 / v
  R <- a * d / t
  S <- b * c / t
  P <- (a + d) / t
  Q <- (b + c) / t
  alpha <- sum(R) / sum(S)
  var_log <- sum(P * R) / (2 * sum(R)^2) + sum(P * S + Q * R) / (2 * sum(R) * sum(S)) +
    sum(Q * S) / (2 * sum(S)^2)
  list(MH = mh, alpha_MH = alpha, delta = -2.35 * log(alpha), se_delta = 2.35 * sqrt(var_log))
}

# The ETS classes of deltas with standard errors and MH p-values.
ets_class <- function(delta, se, p) {
  size <- abs(delta)
  large <- size >= 1.5 & (size - 1) / se > stats::qnorm(0.95)
  out <- ifelse(size < 1 | p >= 0.05, "A", ifelse(large, "C", "B"))
  out[is.na(delta)] <- NA_character_
  out
}
