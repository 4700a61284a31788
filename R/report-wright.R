#' Thurstonian thresholds of the items
#'
#' For every item the ability at which its response function reaches the
#' probability `prob`: for a score \eqn{k} the ability where \eqn{P(X \ge
#' k) = } `prob`, the Thurstonian threshold that TAM's `tam.threshold()`
#' gives with `prob.lvl`. A dichotomous item has one. For a 2PL or Rasch
#' item it is \eqn{(\nu + \mathrm{logit}(p)) / a}{(nu + logit(p)) / a}, at
#' the default `prob = 0.5` its difficulty \eqn{b = \nu / a}. A 3PL item,
#' \eqn{P = c + (1 - c) / (1 + \exp(-(a\theta - \nu)))}{P = c + (1 - c) /
#' (1 + exp(-(a theta - nu)))}, reaches `prob` where its 2PL part reaches
#' \eqn{(p - c) / (1 - c)}: at `prob = 0.5` below its difficulty
#' \eqn{\nu / a}, where the guessing has lifted the curve above 1/2.
#' (TAM's `tam.threshold()` of a `tam.mml.3pl()` fit leaves the guessing
#' out and gives \eqn{\nu / a}.)
#' An item whose lower asymptote \eqn{c} is at or above `prob` is answered
#' right with at least that probability at every ability, and has no
#' threshold: `NA`, with a warning of class `"quovela_warning_threshold"`
#' that names it. A freed item has a row for each group's copy.
#'
#' @param fit A fit from [fit_2pl()] or [fit_irt()].
#' @param prob The probability of a right answer at the threshold, a number
#'   strictly between 0 and 1.
#' @return A table (class `"quovela_table"`) with a row per item: `item`
#'   (a freed item's copies as `item[group]`) and `threshold_1`.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' item_thresholds(fit)
#' # Where each item is answered right by two persons in three.
#' item_thresholds(fit, prob = 2 / 3)
#' @export
item_thresholds <- function(fit, prob = 0.5) {
  call <- user_call("item_thresholds")
  check_fit(fit, call = call)
  check_probability(prob, "prob", call)
  check_dichotomous_items(fit, "item_thresholds()", call)
  loc <- item_locations(fit_item_par(fit), prob)
  none <- rownames(fit$coefficients)[is.na(loc[, 1])]
  if (length(none) > 0) {
    many <- length(none) > 1
    warn(sprintf(paste0("%s %s %s a lower asymptote c at or above `prob` = %s: %s answered right with ",
                        "at least that probability at every ability, so %s no threshold (NA)."),
                 if (many) "Items" else "Item", shown_items(none), if (many) "have" else "has",
                 format(prob, digits = 4), if (many) "they are" else "it is",
                 if (many) "they have" else "it has"),
         "quovela_warning_threshold")
  }
  rounded_table(data.frame(item = rownames(fit$coefficients), loc, check.names = FALSE,
                           stringsAsFactors = FALSE))
}

#' Wright map of persons and items
#'
#' The persons' ability distribution beside the items' locations on the
#' same scale, group by group: which items are too easy or too hard for
#' whom, and where the test measures no one. The items are placed at their
#' Thurstonian thresholds at `prob` ([item_thresholds()]: for the 2PL and
#' Rasch items at `prob = 0.5`, their difficulties \eqn{b = \nu / a}; for
#' 3PL items the ability at which they are answered right with probability
#' `prob`, an item whose \eqn{c} is at or above it left off the map with a
#' warning). The persons are shown by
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
#' @param fit A fit from [fit_2pl()] or [fit_irt()].
#' @param ability `"density"`, `"EAP"` or `"WLE"`.
#' @inheritParams item_thresholds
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
wright_map <- function(fit, ability = c("density", "EAP", "WLE"), workers = NULL, prob = 0.5) {
  call <- user_call("wright_map")
  check_fit(fit, call = call)
  check_dichotomous_items(fit, "The Wright map", call)
  ability <- check_choice(ability, c("density", "EAP", "WLE"), "ability", call, one_of = TRUE)
  workers <- check_workers(workers, call)
  check_probability(prob, "prob", call)
  items <- item_thresholds(fit, prob)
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
