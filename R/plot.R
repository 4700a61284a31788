# Plots of a fitted model.

#' Plot a fitted 2PL model
#'
#' Item characteristic curves (`"icc"`), item information curves (`"iif"`),
#' the test information with the standard error of measurement (`"tif"`),
#' or the ability distribution of every group on the nodes against the
#' standard normal (`"latent"`; for `latent = "histogram"` the estimated
#' histograms), in base graphics.
#'
#' @param x A fit from [fit_2pl()].
#' @param type What to draw.
#' @param items Items to draw (names or positions); `NULL` for all. For
#'   `"tif"`, the items whose information is summed.
#' @param theta Abilities at which to draw the curves.
#' @param ... Further graphical parameters for [graphics::matplot()] or
#'   [graphics::plot()]; they override the defaults (`main`, `xlab`, `ylab`,
#'   `ylim`, `col`, `lwd`, and `lty` for the curves of `"icc"` and `"iif"`).
#' @return `x`, invisibly.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE)
#' plot(fit)
#' plot(fit, type = "iif", items = c("item1", "item3"))
#' plot(fit, type = "tif")
#' @export
plot.quovela_2pl <- function(x, type = c("icc", "iif", "tif", "latent"), items = NULL,
                             theta = seq(-4, 4, length.out = 201), ...) {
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
  p <- ability_prob(theta, par)
  info <- ability_info(p, par)
  colnames(p) <- colnames(info) <- rownames(cf)[sel]
  cols <- grDevices::hcl.colors(max(length(sel), 2), "Dark 3")[seq_along(sel)]
  user <- list(...)
  if (type == "tif") {
    tinfo <- test_information(x, theta, sel)
    sem <- 1 / sqrt(tinfo)
    old <- graphics::par(mar = c(5, 4, 4, 4) + 0.1)
    on.exit(graphics::par(old))
    n_tests <- ncol(tinfo)
    args <- utils::modifyList(list(type = "l", lty = 1, lwd = 2, col = cols[seq_len(n_tests)],
                                   xlab = expression(theta), ylab = "Test information",
                                   main = "Test information"), user)
    do.call(graphics::matplot, c(list(theta, tinfo), args))
    graphics::par(new = TRUE)
    graphics::matplot(theta, sem, type = "l", lty = 2, lwd = args$lwd, col = "grey40",
                      axes = FALSE, xlab = "", ylab = "")
    graphics::axis(4)
    graphics::mtext("Standard error", side = 4, line = 3)
    labels <- c(if (n_tests > 1) paste("information,", colnames(tinfo)) else "information",
                "standard error")
    graphics::legend("top", legend = labels, col = c(rep_len(args$col, n_tests), "grey40"),
                     lty = c(rep(1, n_tests), 2), lwd = args$lwd, bty = "n")
  } else {
    y <- if (type == "icc") p else info
    args <- utils::modifyList(list(
      type = "l", lty = 1, lwd = 2, col = cols, xlab = expression(theta),
      ylab = if (type == "icc") "P(correct)" else "Information",
      main = if (type == "icc") "Item characteristic curves" else "Item information",
      ylim = if (type == "icc") c(0, 1) else c(0, max(y))
    ), user)
    do.call(graphics::matplot, c(list(theta, y), args))
    graphics::legend(if (type == "icc") "topleft" else "topright", legend = colnames(y),
                     col = args$col, lty = args$lty, lwd = args$lwd, bty = "n", cex = 0.8)
  }
  invisible(x)
}

# The ability distribution of every group: its weights on the nodes as a
# density (weight / node spacing), against the standard normal density.
plot_latent <- function(x, ...) {
  nodes <- x$model$quad$nodes
  dens <- t(x$latent_weights) / diff(nodes)[1]
  cols <- grDevices::hcl.colors(max(ncol(dens), 2), "Dark 3")[seq_len(ncol(dens))]
  args <- utils::modifyList(list(
    type = "l", lty = 1, lwd = 2, col = cols, xlab = expression(theta), ylab = "Density",
    main = if (x$model$latent$type == "histogram") {
      "Estimated ability distributions"
    } else "Ability distributions",
    ylim = c(0, max(dens, stats::dnorm(0)))
  ), list(...))
  do.call(graphics::matplot, c(list(nodes, dens), args))
  graphics::lines(nodes, stats::dnorm(nodes), lty = 2, col = "grey40")
  graphics::legend("topright", legend = c(rownames(x$latent_weights), "N(0, 1)"),
                   col = c(args$col, "grey40"), lty = c(rep(args$lty, length.out = ncol(dens)), 2),
                   lwd = 2, bty = "n", cex = 0.8)
  invisible(x)
}

# The test information at `theta` (rows) of every group's test (columns),
# from the items among the coefficients' rows `rows`. A group fit has one
# test per group: its shared items and its own copies of the freed items.
test_information <- function(fit, theta, rows = seq_len(nrow(fit$coefficients))) {
  sets <- lapply(group_item_sets(fit), intersect, rows)
  test_information_at(theta, item_par(fit), sets)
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
    stop_arg(sprintf(paste0("`items` must name fitted items or give their positions (whole ",
                            "numbers from 1 to %d), at least one; got %s."),
                     length(names), describe(items)), call = call)
  }
  as.integer(idx)
}
