# Plots of a fitted model.

#' Plot a fitted 2PL model
#'
#' Item characteristic curves (`"icc"`), item information curves (`"iif"`),
#' the test information with the standard error of measurement (`"tif"`),
#' or the ability distribution of every group (`"latent"`), in base
#' graphics.
#'
#' Curves are drawn at most 8 to a page (`per_panel`), each page a full
#' plot, in HCL's colour-blind-safe "Dark 3" palette; the legend sits in the
#' right margin. A test of 60 items draws 8 pages, one after another (on a
#' screen, each waits for the reader), or one of them with `page = k`; a
#' few items alone with `items =`. In a group fit a freed item has one
#' curve per group, in the item's colour with a line type per group
#' (`item4[A]` solid, `item4[B]` dashed).
#'
#' `"latent"` draws every group's prior on the nodes as a density (its
#' normal, or the estimated histogram) together with the posterior
#' distribution of the persons' abilities (the average of their posteriors
#' on the nodes), which shows where the data put the persons, also for a fit
#' of one group held at N(0, 1). A histogram is drawn with its log-linear
#' smoothing (Holland and Thayer, 1987): the log density a polynomial in
#' \eqn{\theta} of degree 2 (the normal) to 4, fitted to the histogram as
#' counts of the group's persons, of the degree with the least BIC: the data
#' decide how much of the histogram's shape is more than noise, and BIC's
#' penalty keeps the spikes that a histogram on many nodes picks up from
#' few items out of the smoothed curve.
#'
#' @references Holland, P. W. and Thayer, D. T. (1987). Notes on the use of
#'   log-linear models for fitting discrete probability distributions.
#'   ETS Research Report 87-31.
#'
#' @param x A fit from [fit_2pl()].
#' @param type What to draw.
#' @param items Items to draw (names or positions); `NULL` for all. For
#'   `"tif"`, the items whose information is summed.
#' @param theta Abilities at which to draw the curves.
#' @param per_panel For `"icc"` and `"iif"`: items per page, 8 by default.
#' @param page For `"icc"` and `"iif"`: the page to draw (a whole number),
#'   or `NULL` for all of them.
#' @param ... Further graphical parameters for [graphics::matplot()] or
#'   [graphics::plot()]; they override the defaults (`main`, `xlab`, `ylab`,
#'   `ylim`, `col`, `lwd`, and `lty` for the curves of `"icc"` and `"iif"`).
#' @return `x`, invisibly.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' plot(fit)
#' plot(fit, type = "iif", items = c("item1", "item3"))
#' plot(fit, type = "tif")
#' plot(fit, type = "latent")
#' @export
plot.quovela_2pl <- function(x, type = c("icc", "iif", "tif", "latent"), items = NULL,
                             theta = seq(-4, 4, length.out = 201), per_panel = NULL, page = NULL,
                             ...) {
  check_not_categories(x, "plot()", user_call("plot"))
  type <- match.arg(type)
  call <- user_call("plot")
  if (type == "latent") return(plot_latent(x, ...))
  if (!is.numeric(theta) || length(theta) < 2 || !all(is.finite(theta))) {
    stop_arg("`theta` must be a numeric vector of at least two finite abilities; got ",
             describe(theta), ".", call = call)
  }
  cf <- x$coefficients
  sel <- select_items(items, rownames(cf), call)
  par <- lapply(item_par(x), `[`, sel)
  # Each item's curve and information by its family.
  fams <- model_families(x$model, nrow(cf))[sel]
  p <- family_ability_prob(fams, par, theta)
  info <- items_information(fams, par, theta)
  colnames(p) <- colnames(info) <- rownames(cf)[sel]
  user <- list(...)
  if (type == "tif") return(plot_test_information(x, theta, sel, user))
  y <- if (type == "icc") p else info
  all_pages <- item_panels(length(sel), per_panel, call)
  pages <- all_pages
  if (!is.null(page)) {
    page <- check_count(page, "page", min = 1, max = length(all_pages), call = call)
    pages <- all_pages[page]
  } else if (length(pages) > 1 && grDevices::dev.interactive()) {
    # One page after another, each at the reader's pace.
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (k in pages) {
    style <- curve_styles(x, sel[k])
    labels <- colnames(y)[k]
    old <- graphics::par(mar = c(5, 4, 4, legend_margin(labels)) + 0.1)
    args <- utils::modifyList(list(
      type = "l", lty = style$lty, lwd = 2, col = style$col, xlab = expression(theta),
      ylab = if (type == "icc") "P(correct)" else "Information",
      main = paste0(if (type == "icc") "Item characteristic curves" else "Item information",
                    if (length(all_pages) > 1) sprintf(" (items %d to %d of %d)", min(k), max(k), length(sel))),
      ylim = if (type == "icc") c(0, 1) else c(0, max(y))
    ), user)
    do.call(graphics::matplot, c(list(theta, y[, k, drop = FALSE]), args))
    margin_legend(labels, args$col, args$lty, args$lwd)
    graphics::par(old)
  }
  invisible(x)
}

# The test information and the standard error of measurement 1 / sqrt(I),
# of every group's test in its colour (information solid, SE dashed, on an
# axis of its own), the legend below the plot.
plot_test_information <- function(x, theta, sel, user) {
  tinfo <- test_information(x, theta, sel)
  sem <- 1 / sqrt(tinfo)
  n_tests <- ncol(tinfo)
  old <- graphics::par(mar = c(7.5, 4, 4, 4.5) + 0.1)
  on.exit(graphics::par(old))
  args <- utils::modifyList(list(type = "l", lty = 1, lwd = 2, col = curve_colours(n_tests),
                                 xlab = expression(theta), ylab = "Test information",
                                 main = "Test information"), user)
  col <- rep_len(args$col, n_tests)
  do.call(graphics::matplot, c(list(theta, tinfo), args))
  graphics::par(new = TRUE)
  graphics::matplot(theta, sem, type = "l", lty = 2, lwd = args$lwd, col = col, axes = FALSE,
                    xlab = "", ylab = "")
  graphics::axis(4)
  graphics::mtext("Standard error", side = 4, line = 2.5)
  groups <- if (n_tests > 1) paste0(" (", colnames(tinfo), ")") else ""
  # At the foot of the device, below the axis's label.
  graphics::legend(x = graphics::grconvertX(0.5, "ndc", "user"),
                   y = graphics::grconvertY(0.01, "ndc", "user"), xjust = 0.5, yjust = 0,
                   xpd = NA, horiz = n_tests == 1, bty = "n",
                   ncol = if (n_tests > 1) 2 else 1, cex = 0.85,
                   legend = c(paste0("information", groups), paste0("standard error", groups)),
                   col = c(col, col), lty = rep(c(1, 2), each = n_tests), lwd = args$lwd)
  invisible(x)
}

# The right margin (lines) that a legend of `labels` needs beside a plot,
# in `ncol` columns.
legend_margin <- function(labels, ncol = legend_columns(labels)) {
  3 + ncol * 0.5 * max(nchar(labels), 6) + (ncol - 1) * 2
}

# Colours of n curves: up to 8, HCL's "Dark 3", whose hues differ for
# every kind of colour vision and are all dark enough to read on white.
# (One more is taken and left out, so that the first and the last hue,
# which meet on the circle, are not both used.) Beyond 8 the hues of
# "Dark 3" come so close that neighbours look alike (two teals at 10), so
# n hues evenly spaced are taken in strides of about 0.38 of the circle,
# dark and light in turn: each curve differs from the next in hue and in
# lightness, by at least 60 in CIE Lab at any n.
curve_colours <- function(n) {
  if (n <= 8) return(grDevices::hcl.colors(max(n, 1) + 1, "Dark 3")[seq_len(n)])
  stride <- round(n * 0.382)
  while (gcd(stride, n) != 1) stride <- stride + 1
  k <- seq_len(n) - 1
  grDevices::hcl(15 + 360 * (k * stride %% n) / n, c = 75, l = ifelse(k %% 2 == 0, 40, 62),
                 fixup = TRUE)
}

# The greatest common divisor of two whole numbers.
gcd <- function(a, b) if (b == 0) a else gcd(b, a %% b)

# The colour and line type of the curves of the coefficients' rows `sel`:
# a colour per item, taken in turn within each panel's items, and for the
# copies of a freed item (item[A], item[B]) the item's colour with a line
# type per group.
curve_styles <- function(fit, sel) {
  v <- fit$model$groups$virtual
  item <- v$item[sel]
  items <- unique(item)
  col <- curve_colours(length(items))[match(item, items)]
  lty <- ifelse(v$group[sel] > 0, v$group[sel], 1L)
  list(col = col, lty = lty)
}

# The curves of each panel: `per_panel` at a time (up to 8 items in one
# panel, else 6, by default), the copies of a freed item kept together.
item_panels <- function(n, per_panel, call = NULL) {
  if (is.null(per_panel)) per_panel <- 8L
  per_panel <- check_count(per_panel, "per_panel", min = 1, call = call)
  split(seq_len(n), ceiling(seq_len(n) / per_panel))
}

# A legend in the right margin of the current plot, outside the curves.
# Points are drawn where `pch` is given. Labels that would run past the
# foot of the device go in further columns.
margin_legend <- function(labels, col, lty, lwd, inset = 0.02, pch = NULL) {
  usr <- graphics::par("usr")
  ncol <- legend_columns(labels)
  do.call(graphics::legend, c(list(x = usr[2] + inset * (usr[2] - usr[1]), y = usr[4], legend = labels,
                                   col = col, lty = lty, lwd = lwd, bty = "n", cex = 0.8, xpd = NA,
                                   ncol = ncol),
                              if (!is.null(pch)) list(pch = pch)))
}

# The columns a margin legend of `labels` needs to fit between the top of
# a plot (under a top margin of `top` lines) and the foot of the device,
# a row of text at the legend's size each; at most as many as take 45% of
# the device's width.
legend_columns <- function(labels, top = 4.1, cex = 0.8) {
  ncol <- ceiling(length(labels) / legend_rows(top, cex))
  min(ncol, max_legend_columns(labels))
}

# The rows of text of a margin legend that fit below a plot's top.
legend_rows <- function(top = 4.1, cex = 0.8) {
  room <- graphics::par("din")[2] - top * graphics::par("csi")
  max(1, floor(room / (graphics::par("cin")[2] * cex)) - 1)
}

# The most columns of `labels` that a right margin of 45% of the device's
# width holds.
max_legend_columns <- function(labels) {
  width <- 0.45 * graphics::par("din")[1] / graphics::par("csi")
  max(1, floor((width - 1) / (0.5 * max(nchar(labels), 6) + 2)))
}

# The labels of a margin legend that fit the page: all of them, or as many
# as its columns hold, the last saying how many more are drawn unnamed.
legend_labels <- function(labels) {
  room <- legend_rows() * max_legend_columns(labels)
  if (length(labels) <= room) return(labels)
  c(labels[seq_len(room - 1)], sprintf("(%d more)", length(labels) - room + 1))
}

# The ability distribution of every group: a normal prior on the nodes as
# a density (weight / node spacing), solid, with the posterior distribution
# of its persons' abilities (their posteriors on the nodes averaged, with
# their frequencies), dashed; a histogram's weights as points (at the
# estimates they are the posterior distribution itself) with their
# log-linear smoothing as the line.
plot_latent <- function(x, ...) {
  nodes <- x$model$quad$nodes
  h <- diff(nodes)[1]
  prior <- t(x$latent_weights) / h
  e <- estep_at(x$model, x$par)
  n_groups <- ncol(prior)
  histogram <- x$model$latent$type == "histogram"
  second <- if (histogram) {
    vapply(seq_len(n_groups), function(g) {
      smooth_histogram(x$latent_weights[g, ], sum(e$nodes[g, ]), nodes)
    }, numeric(length(nodes))) / h
  } else t(e$nodes / rowSums(e$nodes)) / h
  cols <- curve_colours(n_groups)
  args <- utils::modifyList(list(
    type = if (histogram) "p" else "l", lty = 1, lwd = 2, pch = 20, col = cols,
    xlab = expression(theta), ylab = "Density",
    main = if (histogram) "Estimated ability distributions" else "Ability distributions",
    ylim = c(0, max(prior, second))
  ), list(...))
  groups <- rownames(x$latent_weights)
  label <- if (n_groups > 1) function(what) paste(groups, what) else function(what) what
  labels <- if (histogram) c(label("histogram"), label("smoothed")) else {
    c(label("prior"), label("posterior"))
  }
  old <- graphics::par(mar = c(5, 4, 4, legend_margin(labels)) + 0.1)
  on.exit(graphics::par(old))
  do.call(graphics::matplot, c(list(nodes, prior), args))
  graphics::matlines(nodes, second, lty = if (histogram) 1 else 2, lwd = args$lwd, col = args$col)
  col <- rep_len(args$col, n_groups)
  if (histogram) {
    margin_legend(labels, c(col, col), rep(c(NA, 1), each = n_groups), args$lwd, inset = 0,
                  pch = rep(c(args$pch, NA), each = n_groups))
  } else {
    margin_legend(labels, c(col, col), rep(c(1, 2), each = n_groups), args$lwd)
  }
  invisible(x)
}

# The log-linear smoothing of a histogram's weights `w` on the nodes
# (Holland and Thayer, 1987): log w_q a polynomial in theta_q, fitted by
# maximum likelihood to the weights as counts of `n` persons, its degree
# (2 to 4) the one of least BIC, so that the data choose how much of the
# histogram's shape is kept. Degree 2 is the normal.
smooth_histogram <- function(w, n, nodes, degrees = 2:4) {
  counts <- w * n
  z <- (nodes - mean(nodes)) / stats::sd(nodes)
  best <- NULL
  for (d in degrees) {
    basis <- stats::poly(z, d, raw = FALSE)
    m <- suppressWarnings(stats::glm.fit(cbind(1, basis), counts, family = stats::poisson()))
    p <- m$fitted.values / sum(m$fitted.values)
    aic <- -2 * sum(counts[counts > 0] * log(p[counts > 0])) + log(n) * d
    if (is.null(best) || aic < best$aic) best <- list(aic = aic, p = p)
  }
  best$p
}

# The test information at `theta` (rows) of every group's test (columns),
# from the items among the coefficients' rows `rows`. A group fit has one
# test per group: its shared items and its own copies of the freed items.
test_information <- function(fit, theta, rows = seq_len(nrow(fit$coefficients))) {
  sets <- lapply(group_item_sets(fit), intersect, rows)
  par <- item_par(fit)
  info <- items_information(model_families(fit$model, length(par$a)), par, theta)
  vapply(sets, function(k) rowSums(info[, k, drop = FALSE]), numeric(length(theta)))
}

# The rows of the coefficients that make up each group's test (the shared
# items and the group's copies of the freed items), named by group.
group_item_sets <- function(fit) {
  gs <- fit$model$groups
  stats::setNames(group_items(gs), gs$levels)
}

select_items <- function(items, names, call = NULL) {
  if (is.null(items)) return(seq_along(names))
  idx <- if (is.character(items)) match(items, names) else items
  if (!is.numeric(idx) || length(idx) == 0 || anyNA(idx) || any(idx != round(idx)) ||
      any(idx < 1 | idx > length(names))) {
    # A freed item is there as its copies, one per group.
    copies <- if (is.character(items)) names[sub("\\[.*\\]$", "", names) %in% items & grepl("\\]$", names)]
    stop_arg(sprintf(paste0("`items` must name fitted items or give their positions (whole ",
                            "numbers from 1 to %d), at least one; got %s.%s The items are %s."),
                     length(names), describe(items),
                     if (length(copies) > 0) sprintf(" A freed item has a copy per group: %s.",
                                                     quote_items(copies)) else "",
                     shown_items(names, 8)), call = call)
  }
  as.integer(idx)
}
