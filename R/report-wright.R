#' Thurstonian thresholds of the items
#'
#' For every item the abilities at which its response function crosses
#' 1/2: for a score \eqn{k} the ability where \eqn{P(X \ge k) = 1/2}, the
#' Thurstonian threshold that TAM's `tam.threshold()` gives. A dichotomous
#' item has one, its difficulty \eqn{b = \nu / a}, the ability at which
#' \eqn{a\theta - \nu = 0}. A freed item has a row for each group's copy.
#'
#' @param fit A fit from [fit_2pl()].
#' @return A table (class `"quovela_table"`) with a row per item: `item`
#'   (a freed item's copies as `item[group]`) and `threshold_1`.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' item_thresholds(fit)
#' @export
item_thresholds <- function(fit) {
  call <- user_call("item_thresholds")
  check_fit(fit, call = call)
  check_logistic_items(fit, "item_thresholds()", call)
  loc <- item_locations(item_par(fit))
  rounded_table(data.frame(item = rownames(fit$coefficients), loc, check.names = FALSE,
                           stringsAsFactors = FALSE))
}

#' Wright map of persons and items
#'
#' The persons' ability distribution beside the items' locations on the
#' same scale, group by group: which items are too easy or too hard for
#' whom, and where the test measures no one. The items are placed at their
#' Thurstonian thresholds ([item_thresholds()]: for the 2PL and Rasch
#' items, their difficulties \eqn{b = \nu / a}). The persons are shown by
#' `ability`:
#' \describe{
#'   \item{`"density"`}{the fitted ability distribution of every group (its
#'     normal, or its histogram), at the quadrature nodes, as TAM's
#'     `IRT.WrightMap()` draws it;}
#'   \item{`"EAP"`, `"WLE"`}{the distribution of the persons' scores by that
#'     estimator ([predict()]), whose spread is smaller (EAP) or larger (WLE)
#'     than the ability distribution's.}
#' }
#'
#' @param fit A fit from [fit_2pl()].
#' @param ability `"density"`, `"EAP"` or `"WLE"`.
#' @inheritParams model_fit
#' @return An object of class `"quovela_wright"`: a list with `items` (the
#'   table of [item_thresholds()]), `ability`, `groups`, and `persons`:
#'   with `"density"` a table of `group`, `theta` and `density` (the
#'   group's weight at each node over the nodes' spacing); otherwise the
#'   scores, `id`, `group`, `theta`, `se`. `plot()` draws the map.
#' @examples
#' g <- rep(c("A", "B"), each = 500)
#' x <- simulate_2pl(1000, a = c(1, 1.2, 0.8, 1.5, 1), nu = c(-1, 0.5, -0.5, 0, 1),
#'                   group = g, mean = c(0, 0.5), seed = 1)
#' map <- wright_map(fit_2pl(x, group = g))
#' map$items
#' plot(map)
#' @export
wright_map <- function(fit, ability = c("density", "EAP", "WLE"), workers = NULL) {
  call <- user_call("wright_map")
  check_fit(fit, call = call)
  check_logistic_items(fit, "The Wright map", call)
  ability <- check_choice(ability, c("density", "EAP", "WLE"), "ability", call, one_of = TRUE)
  workers <- check_workers(workers, call)
  items <- item_thresholds(fit)
  levels <- fit$model$groups$levels
  persons <- if (ability == "density") {
    nodes <- fit$model$quad$nodes
    h <- diff(nodes)[1]
    data.frame(group = rep(levels, each = length(nodes)), theta = rep(nodes, length(levels)),
               density = as.vector(t(fit$latent_weights)) / h, stringsAsFactors = FALSE)
  } else {
    scores <- stats::predict(fit, method = ability, workers = workers)
    scores$group <- levels[scored_groups(fit, nrow(scores), call)]
    scores
  }
  structure(list(items = items, persons = persons, ability = ability, groups = levels),
            class = "quovela_wright")
}

# The group of every person that predict() scores (`n` of them, in its
# order): the store's groups of its persons, which in this process are in
# that order.
scored_groups <- function(fit, n, call = NULL) {
  levels <- fit$model$groups$levels
  if (length(levels) == 1) return(rep(1L, n))
  dat <- fit$model$data
  g <- dat$group
  # Rows of equal answers share a working row: each person's is `index`.
  # Persons who answered nothing have none; their groups are kept apart,
  # in their order.
  if (!is.null(dat$index) && length(dat$index) == n) {
    g <- g[dat$index]
    none <- which(is.na(dat$index))
    if (length(none) > 0 && length(dat$unanswered_group) == length(none)) g[none] <- dat$unanswered_group
  }
  if (!store_in_process(dat) || length(g) != n || anyNA(g)) {
    stop_arg("The persons' scores by group need the data in this process; for sharded data use ",
             "`ability = \"density\"`.", call = call)
  }
  g
}

#' @export
print.quovela_wright <- function(x, digits = 3, ...) {
  cat(sprintf("Wright map of %d items and %s%s\n", nrow(x$items),
              if (x$ability == "density") "the fitted ability distribution" else paste("the persons'", x$ability),
              if (length(x$groups) > 1) sprintf(" of %d groups", length(x$groups)) else ""))
  print(x$items, digits = digits, ...)
  invisible(x)
}

#' @describeIn wright_map The map: a panel per group of its persons'
#'   distribution (a histogram of the scores, or the density) on a vertical
#'   ability axis, and beside it the items at their thresholds, labelled,
#'   their labels set in as many columns as it takes for them not to
#'   overlap.
#' @param x A Wright map.
#' @param ... Not used.
#' @export
plot.quovela_wright <- function(x, ...) {
  loc <- as.matrix(x$items[grep("^threshold_", names(x$items))])
  at <- loc[, 1]
  theta <- if (x$ability == "density") x$persons$theta[x$persons$density > 1e-3 * max(x$persons$density)] else {
    x$persons$theta[is.finite(x$persons$theta)]
  }
  ylim <- range(c(at, theta), na.rm = TRUE)
  ylim <- ylim + c(-0.05, 0.05) * diff(ylim)
  groups <- x$groups
  n_groups <- length(groups)
  cols <- curve_colours(n_groups)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(seq_len(n_groups + 1), 1), widths = c(rep(1, n_groups), max(1.5, n_groups / 2)))
  for (g in seq_len(n_groups)) {
    graphics::par(mar = c(4, if (g == 1) 4 else 0.5, 3, 0.5))
    mine <- x$persons[x$persons$group == groups[g], ]
    if (x$ability == "density") {
      graphics::plot(mine$density, mine$theta, type = "n", ylim = ylim, xlim = c(max(x$persons$density), 0),
                     yaxt = if (g == 1) "s" else "n", xlab = "Density",
                     ylab = if (g == 1) expression(theta) else "", main = groups[g], cex.main = 0.9)
      graphics::polygon(c(0, mine$density, 0), c(mine$theta[1], mine$theta, mine$theta[nrow(mine)]),
                        col = grDevices::adjustcolor(cols[g], 0.5), border = cols[g])
    } else {
      h <- graphics::hist(mine$theta[is.finite(mine$theta)], breaks = seq(ylim[1], ylim[2], length.out = 31),
                          plot = FALSE)
      graphics::plot(NA, ylim = ylim, xlim = c(max(h$counts, 1), 0), yaxt = if (g == 1) "s" else "n",
                     xlab = "Persons", ylab = if (g == 1) expression(theta) else "",
                     main = groups[g], cex.main = 0.9)
      graphics::rect(h$counts, h$breaks[-length(h$breaks)], 0, h$breaks[-1],
                     col = grDevices::adjustcolor(cols[g], 0.5), border = cols[g])
    }
  }
  # The items: a tick at each threshold, the labels in columns far enough
  # apart in theta not to overlap.
  graphics::par(mar = c(4, 0.5, 3, 1))
  graphics::plot(NA, xlim = c(0, 1), ylim = ylim, xaxt = "n", yaxt = "n", xlab = "", ylab = "",
                 main = "Items", cex.main = 0.9)
  graphics::axis(4)
  cex <- if (length(at) > 40) 0.6 else 0.75
  gap <- 1.1 * graphics::strheight("M", cex = cex)
  column <- label_columns(at, gap)
  n_col <- max(column, 1)
  xpos <- 0.06 + (column - 1) / n_col * 0.92
  ok <- is.finite(at)
  graphics::segments(0, at[ok], 0.04, at[ok], col = "grey30")
  graphics::segments(0.04, at[ok], xpos[ok], at[ok], col = "grey85")
  graphics::text(xpos[ok], at[ok], x$items$item[ok], adj = c(0, 0.5), cex = cex)
  invisible(x)
}

# The column of each label at heights `y` so that labels in one column are
# at least `gap` apart: in order of height, each to the first column whose
# last label is far enough below.
label_columns <- function(y, gap) {
  out <- rep(NA_integer_, length(y))
  last <- numeric()
  for (i in order(y)) {
    if (!is.finite(y[i])) next
    free <- which(y[i] - last >= gap)
    k <- if (length(free)) free[1] else length(last) + 1L
    last[k] <- y[i]
    out[i] <- k
  }
  out
}
