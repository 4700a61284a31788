#' Tests of differential item functioning between groups
#'
#' Tests, item by item, of whether an item's slope and threshold differ
#' between the groups of a multiple-group fit.
#'
#' With `test = "LR"` (the default) every test is a likelihood ratio of two
#' fits. With `scheme = "drop"`, the tests start from the model in which the
#' tested items are anchors (shared by the groups) and free one item at a
#' time; with `"add"`, they start from the model in which the tested items
#' are free and constrain one at a time, as the schemes of the same names in
#' mirt's `DIF()`. Items that `fit` frees and that are not tested stay free
#' throughout. A refit of the "drop" scheme starts from the Newton step of
#' the score test (below) from the starting model towards the model that
#' frees the item, which one pass over the persons gives for every item at
#' once; a refit of the "add" scheme starts from the estimates of the
#' starting model. The start changes how many cycles a refit takes, not
#' the maximum it reaches.
#'
#' With `test = "score"` every test is a score (Lagrange multiplier) test
#' of freeing the item, computed at the starting model of the "drop" scheme
#' without any refit: \eqn{S' I^{-1} S}{S' I^-1 S} with \eqn{S} the gradient
#' of the log-likelihood of the model with the item freed, at the estimates
#' of the model without, and \eqn{I} its observed information there. It is
#' asymptotically equivalent to the likelihood ratio, at the cost of one
#' pass over the persons for all items together.
#'
#' A 3PL item is freed with its lower asymptote: its test has 3 degrees of
#' freedom. Where the fit has a prior on the lower asymptotes, the models
#' are fitted with it (each group's copy of a freed item with its own), and
#' the likelihood ratio is that of the log-likelihoods at those estimates:
#' the log-posteriors' would count the freed item's second prior term as
#' evidence. The score test's gradient and information are those of the
#' log-posterior of the model that frees the item, its prior once on each
#' of that model's parameters.
#'
#' The likelihood-ratio tests come with effect sizes of each item's
#' difference between every focal group and the reference group, from its
#' curves in the two: Raju's (1988) signed and unsigned areas between them,
#' `SA` (\eqn{b_F - b_R}, positive where the item is harder for the focal
#' group) and `UA` (for a 3PL item with one lower asymptote \eqn{c} in both
#' groups, \eqn{1 - c} times those; with different ones the area is
#' infinite, and they are `NA`); and Meade's (2010) `SIDS` and `UIDS`, the signed and
#' unsigned differences of the expected item score (focal less reference)
#' averaged over the focal group's ability distribution \eqn{g_F},
#' \deqn{\mathrm{SIDS} = \int (P_F - P_R) g_F, \quad \mathrm{UIDS} = \int |P_F - P_R| g_F,}{SIDS =
#' int (P_F - P_R) g_F, UIDS = int |P_F - P_R| g_F,}
#' and `ESSD`, Cohen's d of these expected scores: `SIDS` over
#' \eqn{\sqrt{(s_F^2 + s_R^2) / 2}}{sqrt((s_F^2 + s_R^2) / 2)}, with
#' \eqn{s_F^2}{s_F^2} and \eqn{s_R^2}{s_R^2} the variances of \eqn{P_F}{P_F} and
#' \eqn{P_R}{P_R} over \eqn{g_F}{g_F}. Meade's and mirt's `empirical_ES()`
#' average over the focal group's sample of ability estimates; here the
#' integrals are over the focal group's estimated distribution at the
#' nodes, in the fit that gave the item's parameters in every group (the
#' refit that frees the item, in the "drop" scheme). With more than two
#' groups each is named by its focal group (`SA[B]`).
#'
#' With sampling weights ([fit_2pl()]'s `weights`, scaled to sum to the
#' persons) neither statistic is chi-square under the design: each is a
#' sum of chi-squares of one df times the eigenvalues \eqn{\lambda} of
#' \eqn{V (H - HA(A'HA)^{-1}A'H)}, with \eqn{H} the information of the
#' model that frees the item, \eqn{V} its sandwich covariance and \eqn{A}
#' the map of the model that shares it into it. Both tests take Rao and
#' Scott's (1984) second-order adjustment, the statistic over \eqn{c =
#' \sum\lambda^2 / \sum\lambda} on \eqn{(\sum\lambda)^2 /
#' \sum\lambda^2} degrees of freedom (not a whole number), from one pass
#' over the persons at the estimates of the starting model (the model that
#' frees every tested item, at the estimates of the one that shares them,
#' for `"drop"` and the score test). The information and sandwich are in
#' every item parameter, a 3PL item's c included; with a prior on c, the
#' information has it once on each parameter of the model that frees the
#' item, as the score test's has. `split` is refused under weights, with
#' an error of class `"quovela_error_weights"`.
#'
#' An item that cannot be freed (its slope and threshold are both fixed, or
#' one of the groups has no answers to it, or
#' only 0s or only 1s) cannot be tested; it gets a row with `NA` statistics
#' and the reason in `note`, and stays an anchor.
#'
#' @param fit A fit from [fit_2pl()] with `group`.
#' @param items The items to test (names or positions); `NULL` (the default) for every
#'   item that the scheme can test: with `"drop"` the items `fit` shares,
#'   with `"add"` every item but one anchor, the item that the score test
#'   finds least different between the groups (reported in the attribute
#'   `"anchor"`). Given items must leave at least one anchor.
#' @param scheme `"drop"` or `"add"`.
#' @param test `"LR"` (likelihood ratio) or `"score"` (with `scheme =
#'   "drop"` only).
#' @param workers Workers for the refits and the passes over persons:
#'   `NULL` (the default) for where the fit ran (the cluster it was given,
#'   or as many workers as it had), a whole number of workers to make for
#'   this call, or a cluster ([quovela_control()]). With at least as many refits as workers, each worker runs whole
#'   refits, one after another; with fewer, every refit runs its passes over
#'   persons on all of them. The results are the same either way.
#' @param cores Deprecated: a number of workers, now given as `workers`.
#' @param p_adjust The multiplicity adjustment of [stats::p.adjust()],
#'   Benjamini-Hochberg (`"BH"`) by default.
#' @param verbose Show progress of the likelihood-ratio refits (a bar, or
#'   on workers the time they took)?
#' @param purify Purify the anchor iteratively (likelihood-ratio tests of
#'   the "drop" scheme): the items flagged (adjusted p below `alpha`) are
#'   freed, every item is tested again against the items not flagged (an
#'   anchor item by freeing it, a flagged item by sharing it again), and
#'   this is repeated until the flagged items are the same twice (at most
#'   10 rounds). The table is that of the last round; attribute
#'   `"purification"` lists the items flagged in every round. A round that
#'   flags so many items that at most one stays shared ends the
#'   purification with a warning: the anchor left could not be tested by
#'   freeing it. Its table is kept, each item tested against the anchor of
#'   the round before.
#' @param alpha The level at which `purify` flags an item.
#' @param split Split each likelihood-ratio test of the "drop" scheme in
#'   two, each with its own refit: a test of the slopes (`X2_a`, `df_a`,
#'   `p_a`: the item freed against the item with its thresholds freed and
#'   one slope), and a test of the thresholds given one slope (`X2_nu`,
#'   `df_nu`, `p_nu`). They add up to `X2`: non-uniform and uniform DIF.
#'   In a fit with 3PL items the split is the hierarchy of Thissen,
#'   Steinberg and Wainer (1993): first the lower asymptote (`X2_c`,
#'   `df_c`, `p_c`: the item freed against the item freed with one c in
#'   all groups), then the slopes given one c (against one slope and one
#'   c), then the thresholds given both (against the item shared); a 2PL
#'   item's `X2_c` is `NA`. Each group's copy of a shared c keeps its
#'   prior, as a group's copy of any freed item does. Without a prior the
#'   three add up to `X2`; with one, each model sits at its posterior mode,
#'   each part is the difference of log-likelihoods there (at least 0), and
#'   their sum need not be `X2` exactly.
#' @return A data frame of class `"quovela_dif"`, one row per tested item:
#'   `item`, `X2` (the statistic), `df`, `p_value`, `p_adjusted`, the item's
#'   slope and threshold in every group when it is free (`a[group]`,
#'   `nu[group]`, and `c[group]` for a fit with lower asymptotes; not for the score test, which fits nothing), the effect
#'   sizes of the likelihood-ratio tests (below) and `note`
#'   (why an item could not be tested, otherwise `NA`). The attribute
#'   `"models"` holds the log-likelihood of the starting model.
#' @references
#' Meade, A. W. (2010). A taxonomy of effect size measures for the
#' differential functioning of items and scales. *Journal of Applied
#' Psychology*, 95, 728-743.
#'
#' Raju, N. S. (1988). The area between two item characteristic curves.
#' *Psychometrika*, 53, 495-502.
#'
#' Thissen, D., Steinberg, L. and Wainer, H. (1993). Detection of
#' differential item functioning using the parameters of item response
#' models. In P. W. Holland and H. Wainer (Eds.), *Differential Item
#' Functioning* (pp. 67-113). Hillsdale, NJ: Erlbaum.
#' @examples
#' g <- rep(c("A", "B"), each = 600)
#' nu <- cbind(A = c(-1, 0, 0.5, 1, 0), B = c(-1, 0, 0.5, 2, 0))
#' x <- simulate_2pl(1200, a = c(1, 1.5, 0.8, 1.2, 1), nu = nu, group = g, seed = 3)
#' fit <- fit_2pl(x, group = g, se = FALSE)
#' dif_test(fit, items = c("item2", "item4"))
#' dif_test(fit, test = "score")
#' @export
dif_test <- function(fit, items = NULL, scheme = c("drop", "add"), test = c("LR", "score"),
                     p_adjust = "BH", workers = NULL, verbose = interactive(), split = FALSE,
                     purify = FALSE, alpha = 0.05, cores = NULL) {
  call <- user_call("dif_test")
  check_fit(fit, call = call)
  check_flag(verbose, "verbose", call = call)
  workers <- check_workers(workers, call, cores)
  gs <- fit$model$groups
  if (n_groups(gs) < 2) {
    stop_arg("`fit` has one group; DIF tests need a fit with `group`.", call = call)
  }
  if (has_regression(fit$model$latent)) {
    stop_arg("DIF tests of a fit with a latent regression are not available; test the items ",
             "on the fit without `regression`.", call = call)
  }
  scheme <- check_choice(scheme, c("drop", "add"), "scheme", call)
  test <- check_choice(test, c("LR", "score"), "test", call)
  check_flag(split, "split", call = call)
  check_flag(purify, "purify", call = call)
  if (purify && (test != "LR" || scheme != "drop" || split)) {
    stop_arg("`purify = TRUE` purifies the anchor of the likelihood-ratio tests of the \"drop\" ",
             "scheme, without `split`.", call = call)
  }
  check_probability(alpha, "alpha", call)
  if (split && sampling_weighted(fit)) {
    stop_weighted("`split = TRUE`", paste0(
      "the parts' models share an item's slope across the groups, which the adjustment of the ",
      "statistics for the design does not map; test the items whole."), call)
  }
  if (split && (test != "LR" || scheme != "drop")) {
    stop_arg("`split = TRUE` splits the likelihood-ratio tests of the \"drop\" scheme; use ",
             "`test = \"LR\"` and `scheme = \"drop\"`.", call = call)
  }
  if (test == "score" && scheme == "add") {
    stop_arg(paste0("The score test frees items, as the \"drop\" scheme does; use ",
                    "`scheme = \"drop\"` with `test = \"score\"`."), call = call)
  }
  if (!is.character(p_adjust) || length(p_adjust) != 1 || !p_adjust %in% stats::p.adjust.methods) {
    stop_arg(sprintf("`p_adjust` must be one of %s; got %s.",
                     paste0("\"", stats::p.adjust.methods, "\"", collapse = ", "),
                     describe(p_adjust)), call = call)
  }
  all_items <- gs$items
  freed <- all_items[gs$free]
  given <- !is.null(items)
  if (!given) items <- if (scheme == "drop") setdiff(all_items, freed) else all_items
  items <- as_item_names(items, all_items, "items", of = "the fit", call = call)
  if (!is.character(items) || length(items) == 0 || !all(items %in% all_items)) {
    stop_arg(sprintf("`items` must name items of the fit or give their positions; got %s.",
                     describe(items)), call = call)
  }
  twice <- repeated(items)
  if (length(twice) > 0) {
    stop_arg(sprintf("`items` must name each item once; %s %s repeated.", quote_items(twice),
                     if (length(twice) > 1) "are" else "is"), call = call)
  }
  workers <- fit_workers(fit, workers)
  # Every refit runs its passes on the workers that hold the fit's persons
  # (the shards of sharded data, read once for all of them), which the
  # fit's store hands on to the refits' stores.
  with_store_session(fit$model$data, workers, function(dat) {
    fit$model$data <- dat
    problems <- freeing_problems(fit_answer_counts(fit), gs$levels, match(setdiff(items, freed), all_items))
    # An item whose slope and threshold are both fixed has nothing to free.
    est <- fit$model$item_constraints$est
    held <- setdiff(which(!est$a & !est$nu), as.integer(names(problems)))
    problems[as.character(held)] <- "its slope and threshold are fixed, so nothing is left to free"
    untestable <- all_items[as.integer(names(problems))]
    testable <- setdiff(items, untestable)
    others <- setdiff(freed, items)
    anchor <- NULL
    if (scheme == "add" && length(union(others, testable)) == length(all_items)) {
      if (given) {
        stop_arg(paste0("With `scheme = \"add\"` every tested item is freed in the starting model, ",
                        "which leaves no anchor items; test fewer items."), call = call)
      }
      # The anchor is the item whose freeing the score test finds least
      # called for.
      lm <- score_dif(fit, setdiff(testable, freed), workers)
      anchor <- lm$item[which.min(lm$X2)]
      testable <- setdiff(testable, anchor)
    }

    purification <- NULL
    if (purify) {
      pure <- purified_rows(fit, testable, others, workers, verbose, p_adjust, alpha, max_rounds = 10)
      rows <- pure$rows
      base <- pure$base
      purification <- pure$flagged
    } else {
      base_free <- if (scheme == "drop") others else union(others, testable)
      base <- if (setequal(base_free, freed)) fit else refit(fit, base_free, workers)
    }
    rows <- if (purify) rows else if (test == "score") {
      lm <- score_dif(base, testable, workers)
      lapply(seq_along(testable), function(k) {
        list(item = testable[k], X2 = lm$X2[k], df = lm$df[k],
             p_value = stats::pchisq(lm$X2[k], lm$df[k], lower.tail = FALSE))
      })
    } else {
      lr_dif(base, testable, scheme, base_free, workers, verbose, split)
    }
    rows <- lapply(rows, function(r) c(r, list(note = NA_character_)))
    for (item in intersect(items, untestable)) {
      reason <- problems[[as.character(match(item, all_items))]]
      rows[[length(rows) + 1]] <- c(list(item = item, X2 = NA_real_, df = NA_integer_,
                                         p_value = NA_real_),
                                    if (test == "LR") item_group_parameters(base, NA_character_),
                                    if (test == "LR") effect_size_columns(gs$levels, NULL),
                                    list(note = paste("cannot be freed:", reason)))
    }
    out <- do.call(rbind, lapply(rows, as.data.frame, check.names = FALSE, stringsAsFactors = FALSE))
    out <- out[order(match(out$item, items)), , drop = FALSE]
    out$p_adjusted <- stats::p.adjust(out$p_value, method = p_adjust)
    first <- c("item", "X2", "df", "p_value", "p_adjusted")
    out <- out[c(first, setdiff(names(out), c(first, "note")), "note")]
    rownames(out) <- NULL
    structure(out, scheme = scheme, test = test, p_adjust = p_adjust, anchor = anchor,
              purification = purification, models = c(start = base$loglik),
              class = c("quovela_dif", "data.frame"))
  })
}

# Iterative purification of the anchor: every item is tested against the
# items not flagged so far (an anchor item by freeing it, a flagged item by
# sharing it again, each from the model that frees the flagged items), the
# items whose adjusted p-value is below `alpha` are flagged, and this is
# repeated until the flagged items are the same twice (or `max_rounds`).
# A round that flags so many items that the next could not be tested
# (no item left shared, or one, which cannot be freed without freeing
# every item) ends the purification with a warning, its table kept: it
# was tested against the anchor of the round before. The rows of the last round, its starting model, and the
# flagged items of every round.
purified_rows <- function(fit, items, others, workers, verbose, p_adjust, alpha, max_rounds) {
  all_items <- fit$model$groups$items
  flagged <- character()
  history <- list()
  for (round in seq_len(max_rounds)) {
    base_free <- union(others, flagged)
    base <- if (setequal(base_free, freed_item_names(fit$model))) fit else refit(fit, base_free, workers)
    anchors <- setdiff(items, flagged)
    rows <- c(lr_dif(base, anchors, "drop", base_free, workers, verbose),
              lr_dif(base, intersect(items, flagged), "add", base_free, workers, verbose))
    rows <- rows[order(match(vapply(rows, `[[`, "", "item"), items))]
    p <- stats::p.adjust(vapply(rows, `[[`, 0, "p_value"), method = p_adjust)
    now <- vapply(rows, `[[`, "", "item")[p < alpha]
    history[[round]] <- now
    if (setequal(now, flagged)) break
    left <- setdiff(items, now)
    shared <- setdiff(all_items, union(others, now))
    if (length(shared) == 0 || (length(left) > 0 && length(shared) < 2)) {
      warn(sprintf(paste0("Purification ran out of anchor items: round %d flagged %s, which leaves ",
                          "%s shared; the table is that round's, each item tested against the ",
                          "anchor of the round before."), round,
                   if (length(left) == 0) "every item tested" else
                     sprintf("all tested items but %s", quote_items(left)),
                   if (length(shared) == 0) "no item" else quote_items(shared)),
           "quovela_warning_purification")
      break
    }
    flagged <- now
  }
  list(rows = rows, base = base, flagged = history)
}

#' @export
print.quovela_dif <- function(x, digits = 4, ...) {
  if (identical(attr(x, "test"), "score")) {
    cat(sprintf("Score (Lagrange multiplier) DIF tests (p-values adjusted by %s)\n",
                attr(x, "p_adjust")))
  } else {
    cat(sprintf("Likelihood-ratio DIF tests (scheme \"%s\"; p-values adjusted by %s)\n",
                attr(x, "scheme"), attr(x, "p_adjust")))
  }
  if (!is.null(attr(x, "anchor"))) {
    cat(sprintf("Anchor: %s (the item the score test finds least different)\n",
                attr(x, "anchor")))
  }
  print(format_table(as.data.frame(unclass(x), check.names = FALSE), digits), row.names = FALSE)
  invisible(x)
}

# The likelihood-ratio rows of `items` against the fit `base`, which frees
# `base_free`. With at least as many refits as workers, every worker holds
# `base` and runs whole refits, the passes of each in that worker: a pass
# over moderate data takes less than its round trip to other workers, and
# the refits keep every worker busy. With fewer refits, each runs its passes
# on all the workers.
lr_dif <- function(base, items, scheme, base_free, workers, verbose = FALSE, split = FALSE) {
  pool <- NULL
  n_workers <- worker_count(workers)
  # Whole refits on each worker need the data there, which sharded data
  # are not: their refits run their passes on all the workers.
  if (n_workers > 1 && length(items) >= n_workers && store_in_process(base$model$data)) {
    payload <- base
    payload["cluster"] <- list(NULL)
    pool <- new_pool(payload, workers)
    on.exit(close_pool(pool), add = TRUE)
  }
  if (length(items) == 0) return(list())
  design <- if (sampling_weighted(base)) lr_design(base, items, scheme, base_free, workers)
  starts <- refit_starts(base, items, scheme, workers, pool)
  tasks <- lapply(items, function(item) {
    list(item = item, scheme = scheme, base_free = base_free, split = split,
         start = if (!is.null(starts$par[[item]])) list(par = starts$par[[item]], virtual = starts$virtual))
  })
  rows <- if (!is.null(pool)) {
    progress_line(verbose, sprintf("refitting %d items on %d workers", length(items), n_workers),
                  pool_map(pool, tasks, lr_dif_task))
  } else {
    bar <- if (verbose && length(tasks) > 1) utils::txtProgressBar(max = length(tasks), style = 3)
    on.exit(if (!is.null(bar)) close(bar), add = TRUE)
    lapply(seq_along(tasks), function(k) {
      row <- lr_dif_task(base, tasks[[k]], workers)
      if (!is.null(bar)) utils::setTxtProgressBar(bar, k)
      row
    })
  }
  if (is.null(design)) return(rows)
  # Under sampling weights, Rao and Scott's adjustment of every statistic.
  lapply(rows, function(row) {
    test <- rao_scott_test(row$X2, design(row$item))
    row[c("X2", "df", "p_value")] <- test[c("x2", "df", "p_value")]
    row
  })
}

# The traces of rao_scott_traces() for the likelihood-ratio DIF tests of
# `items` from the fit `base` (which frees `base_free`) by `scheme`, from
# one pass over the persons at the estimates of the model the tests start
# from (consistent, as the refits' would be, where there is no DIF): with
# "drop" the model that frees every item tested at the estimates of
# `base`, with "add" `base` itself. A function of the item.
lr_design <- function(base, items, scheme, base_free, workers) {
  wide <- if (scheme == "drop") model_with(base$model, union(base_free, items), anchored = FALSE) else base$model
  backend <- new_backend(wide$data, workers)
  on.exit(stop_backend(backend), add = TRUE)
  par <- if (scheme == "drop") start_from(base, wide) else base$par
  info <- observed_information(wide, par, backend)
  est <- informative_index(wide, base$latent_on_bound)[seq_len(nrow(info))] > 0
  design <- freeing_design(wide, info, est, backend, wide_prior_terms(wide, par, nrow(info)))
  function(item) {
    if (scheme == "drop") design(union(base_free, item), base_free) else design(base_free, setdiff(base_free, item))
  }
}

# One likelihood-ratio test: the refit of `base` with `task$item` freed
# ("drop") or shared ("add"), and the row of the test.
lr_dif_task <- function(base, task, workers = 1L) {
  item <- task$item
  free <- if (task$scheme == "drop") union(task$base_free, item) else setdiff(task$base_free, item)
  other <- refit(base, free, workers, task$start)
  larger <- if (task$scheme == "drop") other else base
  smaller <- if (task$scheme == "drop") base else other
  x2 <- max(0, 2 * (larger$loglik - smaller$loglik))
  df <- n_free(larger) - n_free(smaller)
  split <- if (isTRUE(task$split)) {
    # The model between the two: the item's thresholds free, its slope
    # (and its lower asymptote) one.
    free <- union(task$base_free, item)
    has_c <- "c" %in% layout_item_parameters(base$model$layout)
    guesses <- has_c && item_estimates_c(base, item)
    middle <- refit(base, free, workers, shared_slopes = item, shared_c = if (guesses) item)
    # With lower asymptotes, the model that frees the slope and the
    # threshold and keeps one c sits between the item freed and the middle.
    above <- if (guesses) refit(base, free, workers, shared_c = item)
    lr_parts(larger, middle, smaller, if (has_c) above %||% larger)
  }
  row <- c(list(item = item, X2 = x2, df = df, p_value = stats::pchisq(x2, df, lower.tail = FALSE)),
           split, item_group_parameters(larger, item))
  # The effect sizes over the ability distributions of the model that
  # gave the item's parameters in every group.
  c(row, effect_size_columns(larger$model$groups$levels, row, larger))
}

# The test of an item split in parts: its slopes (`larger` against
# `middle`, which shares the slope) and its thresholds given one slope
# (`middle` against `smaller`, which shares both). With lower asymptotes
# (`above`, the model that frees the item's slope and threshold and shares
# its c), the hierarchy of Thissen, Steinberg and Wainer's tests: c first
# (`larger` against `above`), then the slopes given one c (`above` against
# `middle`, which shares both), then the thresholds. A parameter that is
# fixed (or that the item's family lacks) leaves nothing to test in its
# part.
lr_parts <- function(larger, middle, smaller, above = NULL) {
  part <- function(big, small) {
    df <- n_free(big) - n_free(small)
    x2 <- if (df > 0) max(0, 2 * (big$loglik - small$loglik)) else NA_real_
    list(x2 = x2, df = if (df > 0) df else NA_integer_,
         p = if (df > 0) stats::pchisq(x2, df, lower.tail = FALSE) else NA_real_)
  }
  a <- part(above %||% larger, middle)
  nu <- part(middle, smaller)
  out <- list(X2_a = a$x2, df_a = a$df, p_a = a$p, X2_nu = nu$x2, df_nu = nu$df, p_nu = nu$p)
  if (is.null(above)) return(out)
  g <- part(larger, above)
  c(out, list(X2_c = g$x2, df_c = g$df, p_c = g$p))
}

# Whether the fit estimates the lower asymptote of `item` (of its copy in
# any group).
item_estimates_c <- function(fit, item) {
  v <- fit$model$groups$virtual
  est <- fit$model$constraints$est$c
  !is.null(est) && any(est[v$item == match(item, fit$model$groups$items)])
}

# `fit` refitted with the items `free` freed, starting from its estimates
# (or from the Newton step `start` where that rises), its passes over
# persons on `workers` (a number of them, or a cluster).
refit <- function(fit, free, workers = 1L, start = NULL, shared_slopes = NULL, shared_c = NULL) {
  model <- derive_model(fit$model, free = free, shared_slopes = shared_slopes, shared_c = shared_c)
  plain <- start_from(fit, model)
  first <- if (is.null(start)) plain else {
    newton <- start_from(fit, model, start$par, start$virtual)
    # The fit's log-likelihood is the refit's at the fit's own values.
    at_plain <- fit$loglik * fit$model$data$freq_scale
    function(backend) ascending_start(model, plain, newton, backend, at_plain)
  }
  estimate_model(model, se = FALSE, verbose = FALSE, start = first, workers = workers)
}

# The Newton start `newton` of a refit where it is better than the fit's
# own values `plain` (whose log-likelihood is `at_plain`, computed here
# when not given), or as much of the step toward it as is (halved up to
# four times), or else `plain`. Where an item differs much between the
# groups, a full Newton step from the constrained fit can land far off, on
# a bound, where EM would not find its way back. The start chosen carries
# its E-step (attribute "estep"), which EM's first cycle takes rather than
# repeating it.
ascending_start <- function(model, plain, newton, backend = serial_backend(model$data),
                            at_plain = NULL) {
  layout <- model$layout
  limits <- parameter_limits(model)
  p0 <- pack_par(layout, plain)
  step <- pack_par(layout, newton) - p0
  base <- at_plain %||% estep_at(model, plain, backend)$loglik
  for (t in 2^-(0:4)) {
    cand <- unpack_par(layout, pmin(pmax(p0 + t * step, limits$lower), limits$upper))
    e <- estep_at(model, cand, backend)
    if (is.finite(e$loglik) && e$loglik > base) return(structure(cand, estep = e))
  }
  plain
}

# Where the refits of the likelihood-ratio tests start. Each refit of the
# "drop" scheme starts from the Newton step of the score test, which the
# pass over persons of the score test gives for every item at once: EM
# then needs a cycle or two instead of several from the fit's estimates.
# (A list as score_dif()'s attribute "starts"; NULL for the "add" scheme,
# whose refits start from the fit.) The pass runs on the workers of `pool`
# when there is one.
refit_starts <- function(base, items, scheme, workers, pool = NULL) {
  if (scheme != "drop") return(NULL)
  attr(score_dif(base, items, workers, starts = TRUE, pool = pool), "starts")
}

# The parameters of `item` in every group (slope, threshold, and the
# lower asymptote where the fit has them), when `fit` frees it (NA
# otherwise), named "a[group]", "nu[group]" and "c[group]".
item_group_parameters <- function(fit, item) {
  gs <- fit$model$groups
  v <- gs$virtual
  j <- match(item, gs$items)
  rows <- if (is.na(j)) integer(0) else which(v$item == j & v$group > 0)
  params <- colnames(fit$coefficients)
  out <- list()
  for (g in seq_along(gs$levels)) {
    r <- rows[v$group[rows] == g]
    for (p in params) {
      out[[sprintf("%s[%s]", p, gs$levels[g])]] <- if (length(r)) unname(fit$coefficients[r, p]) else NA
    }
  }
  out
}

# The effect sizes of a row (NULL: all NA) for every focal group, from the
# item's slopes and thresholds in the row ("a[group]", "nu[group]") and
# the focal group's ability distribution in `fit`, the model that gave
# them:
#   SA, UA  Raju's (1988) signed and unsigned areas between the focal and
#           the reference group's curves, b_F - b_R and the integral of
#           |P_F - P_R| over all abilities;
#   SIDS, UIDS, ESSD  Meade's (2010) signed and unsigned differences of
#           the expected item scores over the focal group's ability
#           distribution, and SIDS over the pooled SD of the expected
#           scores under the two groups' parameters.
# Named plainly for two groups, with "[group]" for more.
effect_size_columns <- function(levels, row, fit = NULL) {
  names_of <- function(k, g) if (length(levels) == 2) k else sprintf("%s[%s]", k, levels[g])
  out <- list()
  # The item's family, of which its copies in every group are.
  fam <- if (!is.null(row) && !is.null(fit)) {
    fams <- model_families(fit$model, nrow(fit$coefficients))
    fams$families[[fams$of[match(row$item, fit$model$groups$items[fit$model$groups$virtual$item])]]]
  }
  params <- if (!is.null(fit)) colnames(fit$coefficients)
  in_group <- function(g) {
    stats::setNames(lapply(params, function(p) row[[sprintf("%s[%s]", p, levels[g])]]), params)
  }
  for (g in seq_along(levels)[-1]) {
    es <- if (!is.null(row) && is.finite(row[[sprintf("a[%s]", levels[g])]] %||% NA)) {
      item_effect_sizes(in_group(1), in_group(g), fit$model$quad$nodes, fit$latent_weights[g, ], fam)
    } else c(SA = NA_real_, UA = NA_real_, SIDS = NA_real_, UIDS = NA_real_, ESSD = NA_real_)
    for (k in names(es)) out[[names_of(k, g)]] <- unname(es[[k]])
  }
  out
}

# SA, UA, SIDS, UIDS and ESSD of an item of family `fam` with parameters
# `ref` in the reference and `focal` in the focal group (lists with a, nu
# and whatever else the family has), the focal group's weights `w` on the
# nodes. The curves are the family's. Raju's areas are those of the
# curves above their lower asymptote: with the same asymptote c in both
# groups the curves are (1 - c) times 2PL curves, and so are the areas;
# with different asymptotes the area between the curves is infinite, and
# SA and UA are NA.
item_effect_sizes <- function(ref, focal, nodes, w, fam = family_2pl()) {
  b_r <- ref$nu / ref$a
  b_f <- focal$nu / focal$a
  pr <- family_prob(fam, ref, nodes)[, 1]
  pf <- family_prob(fam, focal, nodes)[, 1]
  sids <- sum(w * (pf - pr))
  # Cohen's d of the focal group's expected scores under the two sets of
  # parameters: each SD over the focal distribution, pooled.
  spread <- function(p) sum(w * (p - sum(w * p))^2)
  pooled <- sqrt((spread(pf) + spread(pr)) / 2)
  low_r <- family_lower_asymptote(fam, ref)
  low_f <- family_lower_asymptote(fam, focal)
  above <- if (low_r == low_f) 1 - low_r else NA_real_
  c(SA = above * (b_f - b_r), UA = above * unsigned_area(ref$a, b_r, focal$a, b_f), SIDS = sids,
    UIDS = sum(w * abs(pf - pr)), ESSD = sids / pooled)
}

# The area between two 2PL curves with slopes a1, a2 (positive) and
# difficulties b1, b2 over all abilities (Raju, 1988): |b2 - b1| for equal
# slopes, otherwise
# |2 (a2 - a1) / (a1 a2) log(1 + exp(a1 a2 (b2 - b1) / (a2 - a1))) - (b2 - b1)|.
unsigned_area <- function(a1, b1, a2, b2) {
  if (a1 <= 0 || a2 <= 0) return(NA_real_)
  if (abs(a2 - a1) < 1e-12 * max(a1, a2)) return(abs(b2 - b1))
  k <- a1 * a2 * (b2 - b1) / (a2 - a1)
  # log(1 + exp(k)) without overflow.
  soft <- if (k > 0) k + log1p(exp(-k)) else log1p(exp(k))
  abs(2 * (a2 - a1) / (a1 * a2) * soft - (b2 - b1))
}
