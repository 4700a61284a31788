# Plots of the results of analyses: score tables, DIF tests and links.

#' Plot a score table, a DIF test or a link
#'
#' `plot()` of a [score_table()] draws the EAP of every summed score with
#' a band of plus and minus one posterior SD, a line per group or booklet.
#' `plot()` of a [dif_test()] draws one statistic per item (`what`: the
#' likelihood-ratio or score statistic `"X2"`, or an effect size such as
#' `"SA"` or `"SIDS"`), the items whose adjusted p-value is below `alpha`
#' marked in colour and named; an item that could not be tested has its
#' slot marked "not tested" and the reason below the plot. `plot()` of a [link_fits()] draws the shared
#' items' difficulties on the two scales, those of `from` moved by the link
#' (\eqn{A b + B}) against those of `to`, with the line of equality: an
#' item far from the line is a shared item that does not link well.
#'
#' @param x A score table, a DIF test or a link.
#' @param what For a DIF test: the column to draw.
#' @param alpha For a DIF test: the level of the adjusted p-values at which
#'   an item is marked.
#' @param ... Further graphical parameters for [graphics::plot()]; they
#'   override the defaults.
#' @return `x`, invisibly.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' plot(score_table(fit))
#' @name plot-results
NULL

#' @rdname plot-results
#' @export
plot.quovela_score_table <- function(x, ...) {
  tab <- as.data.frame(unclass(x))
  series <- if (!is.null(tab$group)) {
    if (!is.null(tab$booklet)) paste(tab$group, "booklet", tab$booklet) else tab$group
  } else if (!is.null(tab$booklet)) paste("booklet", tab$booklet) else rep("", nrow(tab))
  labels <- unique(series)
  col <- curve_colours(length(labels))
  shown <- legend_labels(labels)
  args <- utils::modifyList(list(
    xlab = "Summed score", ylab = expression("EAP of " * theta %+-% " posterior SD"),
    main = "Ability by summed score", pch = 19, col = col[match(series, labels)],
    ylim = range(tab$theta - tab$se, tab$theta + tab$se), xaxt = "n"
  ), list(...))
  # Many booklets take the legend into further columns, so that it stays
  # on the page.
  old <- graphics::par(mar = c(5, 4, 4, if (length(labels) > 1) legend_margin(shown) else 2) + 0.1)
  on.exit(graphics::par(old))
  do.call(graphics::plot, c(list(tab$score, tab$theta), args))
  graphics::axis(1, at = sort(unique(tab$score)))
  for (k in seq_along(labels)) {
    on <- series == labels[k]
    graphics::arrows(tab$score[on], tab$theta[on] - tab$se[on], tab$score[on],
                     tab$theta[on] + tab$se[on], angle = 90, code = 3, length = 0.03, col = col[k])
    graphics::lines(tab$score[on], tab$theta[on], col = col[k])
  }
  if (length(labels) > 1) {
    margin_legend(shown, c(col[seq_len(length(shown) - 1)],
                           if (length(shown) < length(labels)) NA else col[length(shown)]), 1, 1)
  }
  invisible(x)
}

#' @rdname plot-results
#' @export
plot.quovela_dif <- function(x, what = "X2", alpha = 0.05, ...) {
  call <- user_call("plot")
  tab <- as.data.frame(unclass(x), check.names = FALSE)
  numeric_cols <- names(tab)[vapply(tab, is.numeric, logical(1))]
  if (!is.character(what) || length(what) != 1 || !what %in% numeric_cols) {
    stop_arg(sprintf("`what` must be a column of the DIF test (%s); got %s.",
                     quote_items(numeric_cols), describe(what)), call = call)
  }
  flagged <- !is.na(tab$p_adjusted) & tab$p_adjusted < alpha
  k <- seq_len(nrow(tab))
  reasons <- untested_reasons(tab, what)
  args <- utils::modifyList(list(
    type = "h", lwd = 6, lend = 1, xaxt = "n", xlab = "", ylab = what,
    main = sprintf("DIF by item (marked: adjusted p < %g)", alpha),
    col = ifelse(flagged, curve_colours(1), "grey70"),
    ylim = range(0, tab[[what]], na.rm = TRUE)
  ), list(...))
  old <- graphics::par(mar = c(7 + length(reasons$lines), 4, 4, 2) + 0.1)
  on.exit(graphics::par(old))
  do.call(graphics::plot, c(list(k, tab[[what]]), args))
  graphics::abline(h = 0, col = "grey50")
  graphics::axis(1, at = k, labels = tab$item, las = 2, cex.axis = if (nrow(tab) > 30) 0.6 else 0.8)
  if (length(reasons$slots) > 0) {
    # An untested item's empty slot says so, and the foot says why, as the
    # table's note does.
    usr <- graphics::par("usr")
    graphics::text(reasons$slots, usr[3] + 0.02 * (usr[4] - usr[3]), "not tested", srt = 90,
                   adj = c(0, 0.5), cex = 0.7, col = "grey40")
    graphics::mtext(reasons$lines, side = 1, line = 6 + seq_along(reasons$lines), adj = 0,
                    cex = 0.7, col = "grey30")
  }
  if (what == "X2" && !is.null(tab$df)) {
    # The statistic's critical value at alpha, unadjusted, for scale.
    crit <- stats::qchisq(1 - alpha, stats::median(tab$df, na.rm = TRUE))
    graphics::abline(h = crit, lty = 2, col = "grey40")
  }
  invisible(x)
}

# The slots of the items of a DIF table without the statistic `what`, and
# the lines that say why: one per reason (the table's note), naming its
# items; at most 4, the rest counted.
untested_reasons <- function(tab, what) {
  slots <- which(is.na(tab[[what]]))
  if (length(slots) == 0) return(list(slots = integer(), lines = character()))
  why <- if (is.null(tab$note)) rep(NA_character_, nrow(tab)) else tab$note
  why[is.na(why)] <- "no statistic"
  by_reason <- split(tab$item[slots], factor(why[slots], unique(why[slots])))
  lines <- vapply(names(by_reason), function(r) {
    sprintf("Not tested (%s): %s", r, shown_items(by_reason[[r]], 6))
  }, "", USE.NAMES = FALSE)
  if (length(lines) > 4) lines <- c(lines[1:3], sprintf("and %d reasons more", length(lines) - 3))
  list(slots = slots, lines = lines)
}

#' @rdname plot-results
#' @export
plot.quovela_link <- function(x, ...) {
  s <- x$shared
  b_from <- x$A * item_difficulty(list(a = s$a_from, nu = s$nu_from)) + x$B
  b_to <- item_difficulty(list(a = s$a_to, nu = s$nu_to))
  lim <- range(b_from, b_to)
  args <- utils::modifyList(list(
    xlab = "Difficulty on the scale of `to`", ylab = "Difficulty of `from`, linked",
    main = sprintf("Shared items linked by %s: A = %.3f, B = %.3f", x$method, x$A, x$B),
    pch = 19, col = curve_colours(1), xlim = lim, ylim = lim, asp = 1
  ), list(...))
  do.call(graphics::plot, c(list(b_to, b_from), args))
  graphics::abline(0, 1, lty = 2, col = "grey40")
  graphics::text(b_to, b_from, s$item, pos = 4, cex = 0.75, col = "grey30", xpd = TRUE)
  invisible(x)
}
