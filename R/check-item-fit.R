#' Item fit: S-X2, infit and outfit
#'
#' One row per item. `S_X2` is the summed-score item-fit statistic of
#' Orlando and Thissen (2000): the persons are grouped by their summed score
#' k = 1, ..., J - 1, and the observed proportion correct of the item in
#' each group is set against the model's expected proportion,
#' \deqn{E_{ik} = \frac{\sum_q w_q P_i(\theta_q) S^{(-i)}_{k-1}(\theta_q)}{\sum_q w_q S_k(\theta_q)},}{E_ik = sum_q w_q P_i(theta_q) S(-i)_(k-1)(theta_q) / sum_q w_q S_k(theta_q),}
#' where \eqn{S_k} is the probability of summed score k and
#' \eqn{S^{(-i)}} the same without item i, both from the Lord-Wingersky
#' recursion at the fit's nodes and prior weights. Adjacent score groups are
#' collapsed until every expected count, correct and incorrect, is at least
#' `min_expected`; the degrees of freedom are the groups left less the
#' item's free parameters, and RMSEA is computed from the statistic as for
#' [model_fit()].
#'
#' With missing answers, summed scores are compared only among persons who
#' answered the same items (a booklet; see [score_table()]). Each booklet
#' gives the item's score groups over its own items, collapsed as above;
#' the item's S-X2 adds them over the booklets that hold it, and its
#' degrees of freedom are all these groups less the item's free parameters,
#' estimated once for all booklets. A booklet whose persons expect fewer
#' than `min_expected` correct or incorrect answers to the item in all is
#' left out, and the note says how many persons that leaves out. As for
#' M2 with missing answers, the booklet a person answered is taken to be
#' unrelated to their ability.
#'
#' For a fit of several groups each group's score groups are formed under
#' that group's ability distribution, over its own items, and an item's
#' S-X2 adds them over the groups, its parameters counted once, as they
#' were estimated once from every group; a freed item's copy (`item[B]`) is
#' tested in its own group. (Each group's statistic alone, less the item's
#' parameters, rejects too often: their estimates took only part of their
#' fit from that group.) The group-by-group table is attribute
#' `"by_group"`.
#'
#' With sampling weights ([fit_2pl()]'s `weights`, scaled to sum to the
#' persons) the counts are weighted counts in persons, and S-X2 takes Rao
#' and Scott's (1981) first-order adjustment: each score group's term is
#' its design effect times a chi-square, the design effect of its observed
#' proportion \eqn{O} being the linearised variance \eqn{\sum_i w_i^2 (x_i
#' - O)^2 / n^2} over the binomial's \eqn{O(1 - O)/n}, and the statistic is
#' divided by the mean of the item's design effects (column
#' `design_effect`; the score groups' own are in attribute `"groups"`).
#' The mean squares (infit, outfit) are weighted means and have no
#' reference distribution to adjust. Weights that are all equal are no
#' weights.
#'
#' For a fit of 3PL items, or of 2PL and 3PL items together ([fit_irt()]),
#' the expected proportions are those of each item's own model, and an
#' item's degrees of freedom lose its lower asymptote c as well where it is
#' estimated. The mean squares are each item's own model's, and the
#' persons' scores whose part their spread leaves out include those in the
#' estimated c's. A prior on c holds the estimates where the scores do not
#' sum to 0; the z values are taken from the mean squares less the part of
#' their deviation that follows the scores' sum there (without it, a true
#' model's infit z ran to -37).
#'
#' `outfit` and `infit` are the unweighted and information-weighted mean
#' squares of the item's standardised residuals. By default (`ability =
#' "posterior"`) each person's residuals are integrated over their
#' posterior at the fit's nodes,
#' \deqn{\mathrm{outfit} = \frac{1}{N} \sum_n \sum_q \pi_{nq} \frac{(x_n - P_q)^2}{W_q}, \quad
#' \mathrm{infit} = \frac{\sum_n \sum_q \pi_{nq} (x_n - P_q)^2}{\sum_n \sum_q \pi_{nq} W_q},}{outfit
#' = sum_n sum_q pi_nq (x_n - P_q)^2 / W_q / N, infit = sum_n sum_q pi_nq (x_n - P_q)^2 /
#' sum_n sum_q pi_nq W_q,}
#' with \eqn{\pi_{nq}}{pi_nq} person n's posterior weight at node q and
#' \eqn{W = PQ}. These are the mean squares of TAM's `msq.itemfit()`, and
#' the values that TAM's `tam.fit()` approximates by drawing abilities from
#' the posteriors. Under the model both have mean 1. With `ability = "EAP"`
#' the residuals are taken at the persons' EAP estimates, as mirt's
#' `itemfit()` does; the EAP's shrinkage pulls these mean squares under 1
#' for every item of a model that fits.
#'
#' `z_outfit` and `z_infit` are their Wilson-Hilferty standardised values
#' \eqn{z = (v^{1/3} - 1)(3 / q) + q / 3}{z = (v^(1/3) - 1) (3 / q) + q / 3}
#' (Wright and Masters, 1982), with \eqn{q} the standard deviation of the
#' mean square under the model. At the EAP it is Wright and Masters's,
#' \eqn{q^2 = \sum_n C_n / W_n^2 / N^2 - 1 / N}{q^2 = sum_n C_n / W_n^2 / N^2 -
#' 1 / N} for outfit and \eqn{\sum_n (C_n - W_n^2) / (\sum_n W_n)^2}{sum_n (C_n
#' - W_n^2) / (sum_n W_n)^2} for infit, with \eqn{C = PQ(P^3 + Q^3)}, as in
#' mirt. Over the posteriors the mean squares spread far less than at known
#' abilities, and less again because the item's parameters were estimated
#' from the same residuals; \eqn{q} is then the spread of the persons'
#' contributions about their mean under the model (1 for outfit, the
#' posterior mean of \eqn{W} for infit) less the part of them that the
#' persons' scores in the estimated parameters explain, which is what
#' estimating the parameters removes. (TAM standardises with the spread at
#' known abilities, which makes its z values of a true model far too
#' narrow.) Under the model these z values are about N(0, 1).
#'
#' The transform is centred on the mean square's median, below 1 by about
#' \eqn{q^2 / 3}; a mean square between that median and 1 gets a z of 0
#' rather than a positive one, so that a z never has the opposite sign to
#' the mean square's departure from 1. For an item whose probabilities run
#' near 0 or 1 the model's spread can be large, and the transform's shift
#' then swamps the mean square; by default (`z_spread = "capped"`) \eqn{q}
#' is capped at \eqn{\sqrt 2}, as Winsteps does. Missing answers are left
#' out of the mean squares, and frequencies weight the persons.
#'
#' @param fit A fit from [fit_2pl()].
#' @param statistics Which statistics to compute: `"S_X2"`, `"infit"` (the
#'   mean squares), or both (the default).
#' @param min_expected Smallest expected count in a score group, a positive
#'   number.
#' @param z_spread The spread \eqn{q} of the mean squares' z values:
#'   `"capped"` (the default, at most \eqn{\sqrt 2}) or `"model"` (as it is).
#' @param ability Where the residuals of the mean squares are taken:
#'   `"posterior"` (the default, integrated over each person's posterior) or
#'   `"EAP"` (at the persons' EAP estimates).
#' @inheritParams model_fit
#' @return A data frame of class `"quovela_item_fit"` with a row per item and
#'   columns `item`, then `S_X2`, `df`, `p_value`, `RMSEA`, `note` (why an
#'   item has no S-X2: too few score groups left after collapsing for its
#'   free parameters), with sampling weights `design_effect` (see Details),
#'   and `outfit`, `z_outfit`, `infit`, `z_infit` as asked. With S-X2 its attribute
#'   `"groups"` holds, per item, the score groups after collapsing (`from`,
#'   `to`, `n`, `observed`, `expected`, and first `group` for a group fit
#'   and `booklet` with missing answers); [plot()] draws them. For a group
#'   fit, attribute `"by_group"` holds the S-X2 of every group's items in
#'   that group alone, a row per group and item.
#' @references
#' Orlando, M. and Thissen, D. (2000). Likelihood-based item-fit indices for
#' dichotomous item response theory models. *Applied Psychological
#' Measurement*, 24, 50-64.
#'
#' Adams, R. J. and Wu, M. L. (2007). The mixed-coefficients multinomial
#' logit model: a generalized form of the Rasch model. In M. von Davier and
#' C. H. Carstensen (Eds.), *Multivariate and Mixture Distribution Rasch
#' Models* (pp. 57-76). Springer.
#'
#' Rao, J. N. K. and Scott, A. J. (1981). The analysis of categorical
#' data from complex sample surveys: chi-squared tests for goodness of fit
#' and independence in two-way tables. *Journal of the American
#' Statistical Association*, 76, 221-230.
#'
#' Wright, B. D. and Masters, G. N. (1982). *Rating Scale Analysis*. MESA
#' Press.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' item_fit(fit)
#' plot(item_fit(fit), item = "item3")
#' @export
item_fit <- function(fit, statistics = c("S_X2", "infit"), min_expected = 1, workers = NULL,
                     z_spread = c("capped", "model"), ability = c("posterior", "EAP"),
                     cores = NULL) {
  call <- user_call("item_fit")
  check_fit(fit, call = call)
  workers <- check_workers(workers, call, cores)
  z_spread <- check_choice(z_spread, c("capped", "model"), "z_spread", call)
  ability <- check_choice(ability, c("posterior", "EAP"), "ability", call)
  if (!is.character(statistics) || length(statistics) == 0 ||
      !all(statistics %in% c("S_X2", "infit"))) {
    stop_arg("`statistics` must be \"S_X2\", \"infit\" or both; got ", describe(statistics), ".",
             call = call)
  }
  check_positive_number(min_expected, "min_expected", call = call)
  items <- rownames(fit$coefficients)
  out <- data.frame(item = items, row.names = items)
  groups <- NULL
  by_group_table <- NULL
  if (n_groups(fit$model$groups) > 1 && "S_X2" %in% statistics) {
    # Each group's S-X2 under its own distribution; the item's test adds
    # them. The mean squares are those of the group fit's items.
    tabs <- by_group(fit, function(f) item_fit(f, "S_X2", min_expected, workers), identity,
                     workers)
    by_group_table <- bind_group_tables(lapply(tabs, function(t) as.data.frame(unclass(t))))
    sx2 <- grouped_s_x2(fit, tabs)
    out <- cbind(out, sx2$table)
    groups <- sx2$groups
    statistics <- setdiff(statistics, "S_X2")
  }
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  if ("S_X2" %in% statistics) {
    warn_if_routed(backend, "S-X2")
    sx2 <- s_x2(fit, min_expected, backend)
    out <- cbind(out, sx2$table)
    groups <- sx2$groups
  }
  if ("infit" %in% statistics) out <- cbind(out, mean_squares(fit, backend, z_spread, ability))
  structure(out, groups = groups, by_group = by_group_table,
            class = c("quovela_item_fit", "data.frame"))
}

#' @export
print.quovela_item_fit <- function(x, digits = 4, ...) {
  tab <- as.data.frame(unclass(x), row.names = x$item)[-1]
  print(format_table(tab, digits))
  invisible(x)
}

#' Observed and expected proportions correct by summed score
#'
#' Draws, for one item, the observed proportion correct in each summed-score
#' group of [item_fit()] (points) against the model's expected proportion
#' (line), with a pointwise 95% band for the observed proportion under the
#' model, so that a misfitting item can be seen and not only read off a
#' p-value.
#'
#' @param x An item fit from [item_fit()] with S-X2.
#' @param item The item to draw: a name or a position.
#' @param ... Further graphical parameters for [graphics::plot()]; they
#'   override the defaults (`main`, `xlab`, `ylab`, `ylim`, `col`, `pch`).
#' @return `x`, invisibly.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' plot(item_fit(fit), item = 1)
#' @export
plot.quovela_item_fit <- function(x, item = 1, ...) {
  call <- user_call("plot")
  groups <- attr(x, "groups")
  if (is.null(groups)) {
    stop_arg("`x` has no score groups; compute it with `item_fit(fit, statistics = \"S_X2\")`.",
             call = call)
  }
  if (length(item) != 1) {
    stop_arg("`item` must name one item or give its position; got ", describe(item), ".",
             call = call)
  }
  j <- select_items(item, names(groups), call)
  g <- groups[[j]]
  main <- sprintf("%s: S-X2 = %.2f, df = %d, p = %s", names(groups)[j], x$S_X2[j], x$df[j],
                  format.pval(x$p_value[j], digits = 3))
  series <- score_group_series(g)
  if (!is.null(series)) return(invisible(plot_series_groups(x, g, series, main, ...)))
  # Each score group at its place in order, labelled with its scores: a
  # collapsed group ("1-2") is one point, not one at 1.5.
  score <- seq_len(nrow(g))
  half <- 1.96 * sqrt(g$expected * (1 - g$expected) / g$n)
  args <- utils::modifyList(list(
    xlab = "Summed score", ylab = "Proportion correct", ylim = c(0, 1), pch = 19,
    col = "black", main = main, xaxt = "n"
  ), list(...))
  do.call(graphics::plot, c(list(score, g$observed), args))
  graphics::axis(1, at = score, labels = score_group_labels(g))
  graphics::polygon(c(score, rev(score)), c(pmax(g$expected - half, 0), rev(pmin(g$expected + half, 1))),
                    col = grDevices::adjustcolor("grey60", 0.3), border = NA)
  graphics::lines(score, g$expected, lwd = 2, col = "grey30")
  graphics::points(score, g$observed, pch = args$pch, col = args$col)
  graphics::legend("topleft", legend = c("observed", "expected", "95% band"), bty = "n",
                   pch = c(args$pch, NA, 15), lty = c(NA, 1, NA), lwd = c(NA, 2, NA),
                   col = c(args$col, "grey30", grDevices::adjustcolor("grey60", 0.3)))
  invisible(x)
}

# The scores of every score group: "3", or "1-2" for a collapsed group.
score_group_labels <- function(g) ifelse(g$from == g$to, g$from, paste0(g$from, "-", g$to))

# Which booklet or group each score group of an item comes from, as a
# label ("booklet 2", "group B", "B, booklet 2"); NULL for one set of them.
score_group_series <- function(g) {
  booklet <- if (!is.null(g$booklet) && !all(is.na(g$booklet))) {
    ifelse(is.na(g$booklet), "", paste("booklet", g$booklet))
  }
  group <- if (!is.null(g$group)) g$group
  if (is.null(booklet) && is.null(group)) return(NULL)
  if (is.null(booklet)) return(paste("group", group))
  if (is.null(group)) return(booklet)
  ifelse(booklet == "", group, paste(group, booklet, sep = ", "))
}

# The score groups of an item from several booklets or groups (`series`):
# a colour each, observed proportions as points, expected as lines, the
# legend in the margin.
plot_series_groups <- function(x, g, series, main, ...) {
  labels <- unique(series)
  col <- curve_colours(length(labels))
  old <- graphics::par(mar = c(5.1, 4.1, 4.1, 8.1))
  on.exit(graphics::par(old))
  score <- (g$from + g$to) / 2
  args <- utils::modifyList(list(xlab = "Summed score", ylab = "Proportion correct",
                                 ylim = c(0, 1), pch = 19, main = main, xaxt = "n",
                                 col = col[match(series, labels)]), list(...))
  do.call(graphics::plot, c(list(score, g$observed), args))
  # Whole scores on the axis; a collapsed group ("1-2") spans its scores.
  ticks <- unique(round(pretty(range(g$from, g$to))))
  graphics::axis(1, at = ticks[ticks == round(ticks)])
  wide <- g$to > g$from
  if (any(wide)) {
    graphics::segments(g$from[wide], g$observed[wide], g$to[wide], g$observed[wide],
                       col = args$col[wide], lwd = 1.5)
  }
  for (k in seq_along(labels)) {
    on <- series == labels[k]
    graphics::lines(score[on], g$expected[on], lwd = 2, col = col[k])
  }
  margin_legend(labels, col = col, lty = 1, lwd = 2)
  x
}

# S-X2 of every item: the statistics, and the score groups after collapsing.
# With missing answers each booklet (the persons who answered the same
# items) gives the item's score groups over its own items; the item's
# statistic sums them over the booklets that hold it, and its degrees of
# freedom are all those groups less the item's free parameters, which were
# estimated once for every booklet.
s_x2 <- function(fit, min_expected, backend) {
  prob <- items_node_prob(fit_item_par(fit), fit$model$quad$nodes)
  n_items <- nrow(prob)
  w <- population_weights(fit)
  complete <- !backend$data_info$has_missing
  booklets <- if (complete) {
    counts <- observed_score_counts(backend)
    list(c(list(cols = seq_len(n_items)), counts))
  } else {
    scorable_booklets(score_booklets(backend))
  }
  # With booklets named by id, a set of items answered is named by the
  # booklet whose items it is.
  labels <- answered_set_labels(booklets, if (!complete) backend$data_info$booklets,
                                fit$model$groups$virtual$item)
  n_free_item <- item_free_counts(fit)
  parts <- vector("list", n_items)
  left_out <- numeric(n_items)
  for (b in seq_along(booklets)) {
    bk <- booklets[[b]]
    for (g in booklet_score_groups(prob[bk$cols, , drop = FALSE], w, bk, min_expected,
                                            drop_short = !complete)) {
      i <- bk$cols[g$item]
      if (is.null(g$groups)) {
        left_out[i] <- left_out[i] + sum(bk$n)
      } else {
        parts[[i]] <- c(parts[[i]], list(cbind(booklet = labels[[b]], g$groups)))
      }
    }
  }
  rows <- lapply(seq_len(n_items), function(i) {
    g <- if (length(parts[[i]]) > 0) do.call(rbind, parts[[i]])
    note <- if (left_out[i] > 0) {
      sprintf("%s persons left out: their booklets expect fewer than %s correct or incorrect",
              format(signif(left_out[i], 6)), format(min_expected))
    }
    s_x2_row(g, n_free_item[i], if (complete) fit$n_persons else sum(g$n), note,
             keep = if (complete) setdiff(names(g), "booklet") else names(g))
  })
  s_x2_table(rows, rownames(fit$coefficients))
}

# Each item's own free parameters, which its S-X2 loses degrees of freedom
# for (item_own_free_counts()).
item_free_counts <- function(fit) item_own_free_counts(fit$model$constraints)

# The S-X2 test of one item from its collapsed score groups `g` (columns
# `from`, `to`, `n`, `o1`, `e1`, `o0`, `e0`, and any that say where a group
# comes from, such as `booklet` or `group`; NULL for none) and its number of
# free parameters, with RMSEA for `n` persons; `note` says why persons were
# left out. The groups are kept as proportions, with the columns `keep`
# besides them.
s_x2_row <- function(g, n_free, n, note = NULL, keep = names(g)) {
  n_groups <- if (is.null(g)) 0L else nrow(g)
  df <- n_groups - n_free
  if (n_groups > 0 && is.null(g$design_effect) && !is.null(g$n2)) {
    g$design_effect <- score_group_design_effects(g)
  }
  weighted <- !is.null(g$design_effect)
  test <- if (df > 0) {
    stat <- sum((g$o1 - g$e1)^2 / g$e1 + (g$o0 - g$e0)^2 / g$e0)
    # Rao and Scott's first-order adjustment for sampling weights: each
    # group's term is its design effect times a chi-square, and the sum is
    # divided by their mean.
    deff <- if (weighted) mean(g$design_effect, na.rm = TRUE)
    if (weighted) stat <- stat / (if (is.finite(deff)) deff else 1)
    list(S_X2 = stat, df = df, p_value = stats::pchisq(stat, df, lower.tail = FALSE),
         RMSEA = rmsea(stat, df, n), note = NA_character_, design_effect = deff)
  } else {
    # Too few score groups are left to test the item's parameters.
    list(S_X2 = NA_real_, df = NA_integer_, p_value = NA_real_, RMSEA = NA_real_,
         design_effect = if (weighted) NA_real_,
         note = sprintf(paste0("%d score group%s after collapsing for %d free parameter%s; lower ",
                               "`min_expected` or add persons"), n_groups,
                        if (n_groups == 1) "" else "s", n_free, if (n_free == 1) "" else "s"))
  }
  # Why persons were left out says more than that no groups were left.
  if (!is.null(note) && (is.na(test$note) || n_groups == 0)) test$note <- note
  where <- setdiff(intersect(keep, names(g)),
                   c("from", "to", "n", "o1", "e1", "o0", "e0", "n2", "o2", "design_effect"))
  if (!is.null(g$booklet) && all(is.na(g$booklet))) where <- setdiff(where, "booklet")
  test$groups <- if (n_groups == 0) {
    data.frame(from = integer(0), to = integer(0), n = numeric(0), observed = numeric(0),
               expected = numeric(0))
  } else {
    tab <- cbind(g[where], data.frame(from = g$from, to = g$to, n = g$n, observed = g$o1 / g$n,
                                      expected = g$e1 / g$n))
    if (weighted) tab$design_effect <- g$design_effect
    tab
  }
  test
}

# The rows of s_x2_row() as S-X2's table and its groups, named by `items`.
s_x2_table <- function(rows, items) {
  tab <- data.frame(S_X2 = vapply(rows, `[[`, 0, "S_X2"), df = vapply(rows, `[[`, 0L, "df"),
                    p_value = vapply(rows, `[[`, 0, "p_value"), RMSEA = vapply(rows, `[[`, 0, "RMSEA"),
                    note = vapply(rows, `[[`, "", "note"))
  if (any(vapply(rows, function(r) !is.null(r$design_effect), logical(1)))) {
    tab$design_effect <- vapply(rows, function(r) r$design_effect %||% NA_real_, 0)
  }
  list(table = tab, groups = stats::setNames(lapply(rows, `[[`, "groups"), items))
}

# S-X2 of a group fit from the score groups of each group (`tabs`, the
# item_fit() of every group's view, named by group): an item shared by the
# groups adds its score groups over them, its parameters counted once, as
# they were estimated once from all groups; a freed item's copy has the
# groups of its own group.
grouped_s_x2 <- function(fit, tabs) {
  items <- rownames(fit$coefficients)
  n_free_item <- item_free_counts(fit)
  rows <- lapply(seq_along(items), function(i) {
    holding <- Filter(function(grp) items[i] %in% names(attr(tabs[[grp]], "groups")), names(tabs))
    parts <- lapply(holding, function(grp) {
      g <- attr(tabs[[grp]], "groups")[[items[i]]]
      if (nrow(g) == 0) return(NULL)
      o1 <- g$observed * g$n
      e1 <- g$expected * g$n
      # A group without missing answers has one booklet, NA here.
      cbind(group = grp, booklet = if (is.null(g$booklet)) NA_integer_ else g$booklet,
            g[intersect(c("from", "to", "n", "design_effect"), names(g))], o1 = o1, e1 = e1,
            o0 = g$n - o1, e0 = g$n - e1, stringsAsFactors = FALSE)
    })
    notes <- vapply(holding, function(grp) {
      t <- tabs[[grp]]
      note <- t$note[match(items[i], t$item)]
      if (is.na(note) || !grepl("left out", note)) NA_character_ else sprintf("group %s: %s", grp, note)
    }, "")
    notes <- notes[!is.na(notes)]
    s_x2_row(do.call(rbind, parts), n_free_item[i],
             sum(fit$groups$n[match(holding, fit$groups$group)]),
             if (length(notes)) paste(notes, collapse = "; "))
  })
  s_x2_table(rows, items)
}

# The collapsed score groups of every item of one booklet (`bk`, its items'
# probabilities `prob`), scores 1..k-1 of its k items: a list with each
# item's position in the booklet (`item`) and its groups, NULL where even
# all the booklet's persons expect fewer than `min_expected` correct or
# incorrect answers and `drop_short` (a booklet among several) is TRUE.
booklet_score_groups <- function(prob, w, bk, min_expected, drop_short) {
  k <- nrow(prob)
  inner <- seq_len(k - 1)
  score_prob <- as.vector(summed_score_probs(prob) %*% w)   # scores 0..k
  n <- bk$n[inner + 1]
  lapply(seq_len(k), function(i) {
    rest <- summed_score_probs(prob[-i, , drop = FALSE])
    expected <- as.vector(rest[inner, , drop = FALSE] %*% (w * prob[i, ])) / score_prob[inner + 1]
    e1 <- n * expected
    short <- drop_short && (sum(e1) < min_expected || sum(n - e1) < min_expected)
    list(item = i, groups = if (!short) {
      groups <- collapse_score_groups(inner, n, bk$correct[inner + 1, i], e1, min_expected)
      # With sampling weights, the same groups' sums of squared weights.
      if (!is.null(bk$n2)) {
        id <- score_group_of(inner, groups)
        groups$n2 <- as.vector(tapply(bk$n2[inner + 1], id, sum))
        groups$o2 <- as.vector(tapply(bk$correct2[inner + 1, i], id, sum))
      }
      groups
    })
  })
}

# A block's sums for the mean squares of every item and for their spreads,
# over the persons' posteriors (`ability` "posterior") or at their EAP
# estimates ("EAP"). `scores` (score_columns()) says which parameters the
# fit estimated.
mean_square_visitor <- function(par, nodes, ability, scores = NULL) {
  force_all(par, nodes, ability, scores)
  if (ability == "posterior" && !is.null(par$families)) return(family_mean_square_visitor(par, nodes, scores))
  if (ability == "posterior") {
    # A person's squared standardised residual over their posterior, g, is
    # a product of the posterior with (1 - P)/P at the nodes for a right
    # answer and P/(1 - P) for a wrong one; so are their squared residual,
    # r, with (1 - P)^2 and P^2, its weight, PQ, and the person's scores
    # in the parameters, with P, P theta, theta and theta^2. One product
    # of the block's posteriors gives them all.
    logit <- item_node_logit(par, nodes)
    p <- stats::plogis(logit)
    q <- stats::plogis(logit, lower.tail = FALSE)
    terms <- cbind(t(rbind(exp(-logit), exp(logit), q^2, p^2, p * q, p, p * rep(nodes, each = nrow(p)))),
                   nodes, nodes^2)
    n_items <- nrow(p)
    # Under the model a person's g has mean 1 and r that of PQ, at every
    # value of the parameters. Their deviations, less what the estimates
    # of the parameters take up of them (their regression on the persons'
    # scores), give the spreads of the mean squares: the posteriors and
    # the estimates make these far narrower than at known abilities.
    return(function(block, bp) {
      posterior_square_sums(block, bp, terms, n_items, 7 * n_items, function(x1, o, part, th, group) {
        parameter_scores(scores, x1, o, part(6), part(7), th, group)
      })
    })
  }
  function(block, bp) {
    block <- full_block(block)
    p <- items_ability_prob(as.vector(posterior_probs(bp) %*% nodes), par)
    o <- answer_weights(block)
    fo <- o * block$freq
    w <- p * (1 - p)
    r2 <- (block$x1 - p)^2
    kurt <- w * ((1 - p)^3 + p^3)            # E (x - P)^4
    list(n = colSums(fo + 0 * p), z2 = colSums(fo * r2 / w), r2 = colSums(fo * r2),
         w = colSums(fo * w), kurt_w2 = colSums(fo * kurt / w^2),
         kurt_minus = colSums(fo * (kurt - w^2)))
  }
}

# mean_square_visitor() over the posteriors for items of any dichotomous
# family: the same sums from the families' P at the nodes, and the
# persons' scores in every estimated item parameter u from the weight of
# an answer's residual in it, h_u = (dP/du) / (P Q), as x E[h_u] - E[P h_u]
# (for the 2PL's slope and threshold, theta and -1).
family_mean_square_visitor <- function(par, nodes, scores) {
  p <- items_node_prob(par, nodes)
  q <- 1 - p
  pq <- p * q
  grad <- items_prob_gradient(par, nodes)
  h <- lapply(grad, function(d) {
    out <- d / pq
    # Far out, where P Q has underflowed, an answer says nothing of u.
    out[!is.finite(out)] <- 0
    out
  })
  n_items <- nrow(p)
  params <- names(h)
  terms <- cbind(t(rbind(q / p, p / q, q^2, p^2, pq)),
                 do.call(cbind, lapply(h, function(m) t(rbind(m, p * m)))), nodes, nodes^2)
  width <- 5 + 2 * length(params)
  function(block, bp) {
    posterior_square_sums(block, bp, terms, n_items, width * n_items, function(x1, o, part, th, group) {
      item_scores <- stats::setNames(lapply(seq_along(params), function(i) {
        o * (x1 * part(4 + 2 * i) - part(5 + 2 * i))
      }), params)
      family_parameter_scores(scores, item_scores, th, group)
    }, score_sum = TRUE)
  }
}

# A block's sums for the mean squares over the posteriors: the posterior
# means of the visitor's `terms` (items' columns of (1 - P)/P, P/(1 - P),
# (1 - P)^2, P^2, PQ and the rest, then theta and theta^2 after column
# `at_theta`), the persons' residual terms, their deviations, and their
# cross-products with the persons' scores, which `person_scores(x1, o,
# part, th, group)` makes; with `score_sum`, the scores' sum too.
posterior_square_sums <- function(block, bp, terms, n_items, at_theta, person_scores, score_sum = FALSE) {
  block <- full_block(block)
  at <- posterior_probs(bp) %*% terms
  part <- function(k) at[, (k - 1) * n_items + seq_len(n_items), drop = FALSE]
  x1 <- block$x1
  o <- answer_weights(block) + 0 * x1
  f <- block$freq
  # The persons' squared standardised residuals, squared residuals and
  # their weights over their posteriors.
  g <- x1 * part(1) + (1 - x1) * part(2)
  r <- x1 * part(3) + (1 - x1) * part(4)
  w <- part(5)
  dev <- cbind(o * (g - 1), o * (r - w))
  th <- at[, at_theta + 1:2, drop = FALSE]
  s <- person_scores(x1, o, part, th, block$group)
  out <- list(n = colSums(o * f), z2 = colSums(o * f * g), r2 = colSums(o * f * r),
              w = colSums(o * f * w), dev2 = colSums(f * dev^2), dev_s = crossprod(s, f * dev),
              s2 = crossprod(s, f * s))
  if (score_sum) out$s_sum <- colSums(f * s)
  out
}

# Adjacent score groups merged from the lowest score up until both expected
# counts (correct `e1`, incorrect) of the merged group reach `min_expected`;
# a short remainder at the top joins the group below it.
collapse_score_groups <- function(score, n, o1, e1, min_expected) {
  e0 <- n - e1
  id <- integer(length(score))
  g <- 1L
  acc1 <- acc0 <- 0
  for (k in seq_along(score)) {
    id[k] <- g
    acc1 <- acc1 + e1[k]
    acc0 <- acc0 + e0[k]
    if (acc1 >= min_expected && acc0 >= min_expected) {
      g <- g + 1L
      acc1 <- acc0 <- 0
    }
  }
  short <- id == g
  if (any(short) && g > 1L) id[short] <- g - 1L
  sum_by <- function(v) as.vector(tapply(v, id, sum))
  data.frame(from = as.vector(tapply(score, id, min)), to = as.vector(tapply(score, id, max)),
             n = sum_by(n), o1 = sum_by(o1), e1 = sum_by(e1), o0 = sum_by(n - o1),
             e0 = sum_by(e0))
}

# The collapsed score group (its row in `groups`, collapse_score_groups())
# of every score of `score`.
score_group_of <- function(score, groups) findInterval(score, groups$from)

# The design effect of every score group's proportion correct under
# sampling weights, from the group's sums of squared weights (`n2`, and
# `o2` of those correct): the linearised variance sum_i w_i^2 (x_i - O)^2 /
# n^2 of the observed proportion O over the binomial's O (1 - O) / n, which
# is 1 for equal weights; NA where O is 0 or 1. The weights of those
# correct and of all are summed in different orders, so a group that all
# answered right can have O a rounding short of 1, where the ratio is
# rounding over rounding: O within 1e-12 of 0 or 1 is taken as 0 or 1.
score_group_design_effects <- function(g) {
  o <- g$o1 / g$n
  spread <- g$o2 * (1 - 2 * o) + o^2 * g$n2
  ifelse(o > 1e-12 & o < 1 - 1e-12, spread / (g$n * o * (1 - o)), NA_real_)
}

# Outfit and infit mean squares of every item, over the persons'
# posteriors or at their EAP estimates (`ability`), with their z values;
# `z_spread` "capped" holds the mean squares' spread to sqrt(2).
mean_squares <- function(fit, backend, z_spread = "capped", ability = "posterior") {
  par <- fit_item_par(fit)
  quad <- fit$model$quad
  visit <- mean_square_visitor(par, quad$nodes, ability, score_columns(fit))
  sums <- posterior_pass(backend, par, quad, visit, fit_prior(fit))
  sums <- on_caller_scale(sums, backend$data_info)
  outfit <- sums$z2 / sums$n
  infit <- sums$r2 / sums$w
  # The model's spread of a mean square. An item whose probabilities run
  # near 0 or 1 has a very long-tailed outfit, whose spread can be far
  # above 1; the cap at sqrt(2) keeps the transform's shift from
  # swamping its mean square.
  cap <- if (z_spread == "capped") sqrt(2) else Inf
  if (ability == "posterior") {
    n_items <- length(outfit)
    spread <- sqrt(pmax(sums$dev2 - colSums(sums$dev_s * least_squares(sums$s2, sums$dev_s)), 0))
    q_out <- spread[seq_len(n_items)] / sums$n
    q_in <- spread[n_items + seq_len(n_items)] / sums$w
    if (!is.null(sums$s_sum)) {
      # Where a prior holds the estimates (the 3PL's c), the scores' sum at
      # them is the prior's pull, not 0, and the part of the deviations
      # that follows the scores is that much off 1: the z values are taken
      # from the mean squares less it.
      pull <- colSums(least_squares(sums$s2, sums$dev_s) * sums$s_sum)
      outfit_z <- mean_square_z(outfit - pull[seq_len(n_items)] / sums$n, pmin(q_out, cap))
      infit_z <- mean_square_z(infit - pull[n_items + seq_len(n_items)] / sums$w, pmin(q_in, cap))
      return(data.frame(outfit = outfit, z_outfit = outfit_z, infit = infit, z_infit = infit_z))
    }
  } else {
    q_out <- sqrt(pmax(sums$kurt_w2 / sums$n^2 - 1 / sums$n, 0))
    q_in <- sqrt(pmax(sums$kurt_minus / sums$w^2, 0))
  }
  q_out <- pmin(q_out, cap)
  q_in <- pmin(q_in, cap)
  data.frame(outfit = outfit, z_outfit = mean_square_z(outfit, q_out), infit = infit,
             z_infit = mean_square_z(infit, q_in))
}

# The Wilson-Hilferty z of mean squares `ms` with spreads `q`. The
# transform is centred on the median of a mean square, which lies below
# its mean of 1 by about q^2 / 3; a mean square between the two would get
# a z of the opposite sign to its departure from 1, and gets 0 instead.
mean_square_z <- function(ms, q) {
  z <- (ms^(1 / 3) - 1) * (3 / q) + q / 3
  ifelse(ms < 1 & z > 0, 0, z)
}

# Which parameters a fit estimated, as the columns of the persons' scores
# in parameter_scores(): a 0/1 map from every item's slope to the estimated
# slopes (a set of equal slopes is one), the items whose thresholds are
# estimated, and the groups whose normal mean and variance are, with
# those moments.
score_columns <- function(fit) {
  cons <- fit$model$constraints
  sets <- ifelse(cons$slope_set > 0, -cons$slope_set, seq_along(cons$slope_set))
  own <- unique(sets[cons$est$a])
  slope_map <- outer(sets, own, `==`) * 1
  latent <- fit$model$latent
  free <- if (latent$type == "normal") latent_free(latent) else list(mean = FALSE, var = FALSE)
  others <- setdiff(names(cons$est), c("a", "nu"))
  list(slopes = slope_map, nu = which(cons$est$nu), moments = group_moments(fit$par, latent),
       mean = which(free$mean), var = which(free$var),
       others = stats::setNames(lapply(others, function(u) which(cons$est[[u]])), others))
}

# The scores of a block's persons (rows) in the estimated parameters
# (`cols`, score_columns()), from their answers `x1`, observed `o`, and
# posterior means of every item's P and P theta and of theta and theta^2
# (`th`, two columns), the block in group `group`. The parametrisation
# does not matter here, only the scores' span: the slope's is
# x (E theta) - E(P theta) and the threshold's P - x, over the answers
# given, and a group's mean and variance have E theta - mean and
# E (theta - mean)^2 - var for its persons.
parameter_scores <- function(cols, x1, o, e_p, e_ptheta, th, group) {
  slope <- o * (x1 * th[, 1] - e_ptheta)
  out <- cbind(slope %*% cols$slopes, (o * (e_p - x1))[, cols$nu, drop = FALSE])
  cbind(out, moment_scores(cols, th, group))
}

# parameter_scores() from the persons' scores in each item parameter of
# every item (`item_scores`, a list of rows x items matrices by parameter):
# the estimated slopes' (summed over a set of equal slopes), thresholds'
# and other parameters' columns, and the groups' moments'.
family_parameter_scores <- function(cols, item_scores, th, group) {
  out <- cbind(item_scores$a %*% cols$slopes, item_scores$nu[, cols$nu, drop = FALSE],
               do.call(cbind, lapply(names(cols$others), function(u) {
                 item_scores[[u]][, cols$others[[u]], drop = FALSE]
               })))
  cbind(out, moment_scores(cols, th, group))
}

# The scores of a block's persons in group `group` in the estimated means
# and variances of the groups (`cols`, score_columns()): E theta - mean
# and E (theta - mean)^2 - var for the persons' own group, 0 for others.
moment_scores <- function(cols, th, group) {
  m <- cols$moments
  latent <- function(gs, f) {
    vapply(gs, function(k) if (k == group) f(k) else numeric(nrow(th)), numeric(nrow(th)))
  }
  cbind(latent(cols$mean, function(k) th[, 1] - m$mean[k]),
        latent(cols$var, function(k) th[, 2] - 2 * m$mean[k] * th[, 1] + m$mean[k]^2 - m$var[k]))
}

# The least-squares coefficients of `b` on a design whose cross-products
# are `a` (a' a, square), columns of `b` at once; a design that does not
# have full rank gets the coefficients of its span (a minimum-norm
# solution).
least_squares <- function(a, b) {
  if (length(a) == 0) return(matrix(0, 0, ncol(b)))
  e <- eigen(a, symmetric = TRUE)
  keep <- e$values > max(e$values) * 1e-10
  v <- e$vectors[, keep, drop = FALSE]
  v %*% (crossprod(v, b) / e$values[keep])
}
