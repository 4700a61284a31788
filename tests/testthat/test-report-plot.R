# Plots of a fit.

test_that("plots draw on a null device", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("icc", "iif", "tif")) expect_invisible(plot(fit, type = type))
  expect_invisible(plot(fit, items = c("item2", "item4")))
  expect_invisible(plot(fit, type = "iif", items = 3))
  expect_error(plot(fit, items = "item9"), "must name fitted items", class = "quovela_error")
  expect_error(plot(fit, type = "xyz"), "should be one of")
})

test_that("graphical parameters override the plot's defaults", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("icc", "iif", "tif")) {
    expect_invisible(plot(fit, type = type, main = "x", ylim = c(0, 2), col = "red", lwd = 1,
                          xlab = "ability", ylab = "y"))
  }
  expect_invisible(plot(fit, type = "icc", lty = 2))
  # The user's parameters reach the drawing call.
  for (type in c("icc", "iif", "tif")) {
    first <- matplot_calls(plot(fit, type = type, main = "x", ylim = c(0, 2), col = "red",
                                lwd = 1, xlab = "ability"))[[1]]
    expect_identical(first[c("main", "ylim", "col", "lwd", "xlab")],
                     list(main = "x", ylim = c(0, 2), col = "red", lwd = 1, xlab = "ability"))
  }
})

test_that("the curves are the items' probabilities, information and test information", {
  theta <- seq(-3, 3, length.out = 13)
  # P = c + (1 - c) L with L the 2PL part (c = 0 for a 2PL item), and the
  # information a^2 (P - c)^2 Q / ((1 - c)^2 P), which for c = 0 is the
  # 2PL's a^2 P Q.
  for (fit in list(lsat6_fit(), mixed_fit())) {
    cf <- coef(fit)
    g <- if ("c" %in% colnames(cf)) cf[, "c"] else 0 * cf[, "a"]
    curve <- function(t) {
      c_t <- rep(g, each = length(t))
      c_t + (1 - c_t) * plogis(outer(t, cf[, "a"]) - rep(cf[, "nu"], each = length(t)))
    }
    p <- curve(theta)
    c_t <- rep(g, each = 13)
    info <- rep(cf[, "a"]^2, each = 13) * (p - c_t)^2 * (1 - p) / ((1 - c_t)^2 * p)
    # The definition P'^2 / (P Q), P' by central differences.
    slope <- (curve(theta + 1e-5) - curve(theta - 1e-5)) / 2e-5
    expect_equal(info, slope^2 / (p * (1 - p)), tolerance = 1e-8)
    drawn <- function(type) {
      calls <- matplot_calls(plot(fit, type = type, theta = theta))
      do.call(cbind, lapply(calls, function(k) unname(as.matrix(k$y))))
    }
    expect_equal(drawn("icc"), unname(p))
    expect_equal(drawn("iif"), unname(info))
    # The test information and its standard error, 1 / sqrt(I).
    tif <- drawn("tif")
    expect_equal(tif[, 1], unname(rowSums(info)))
    expect_equal(tif[, 2], unname(1 / sqrt(rowSums(info))))
  }
})

test_that("plot refuses items and abilities it cannot draw", {
  fit <- lsat6_fit()
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(
    list(args = list(theta = "a"), msg = "`theta` must be a numeric vector of at least two finite"),
    list(args = list(theta = c(0, Inf)), msg = "`theta` must be"),
    list(args = list(items = integer(0)), msg = "`items` must name .* at least one; got an empty"),
    list(args = list(items = 1.5), msg = "`items` must name .*; got 1.5"),
    list(args = list(items = 6), msg = "whole numbers from 1 to 5")
  )
  for (case in cases) {
    expect_error(do.call(plot, c(list(fit), case$args)), case$msg, class = "quovela_error")
  }
})

test_that("a group fit's test information is that of each group's own items", {
  d <- group_data(c(A = 500, B = 500), seed = 4, dif = 1)
  fit <- fit_2pl(d$x, group = d$group, free_items = "item4", se = FALSE, verbose = FALSE)
  theta <- c(-1, 0.3, 2)
  info <- test_information(fit, theta)
  expect_identical(colnames(info), c("A", "B"))
  cf <- coef(fit)
  by_hand <- function(rows) {
    vapply(theta, function(t) {
      p <- plogis(cf[rows, "a"] * t - cf[rows, "nu"])
      sum(cf[rows, "a"]^2 * p * (1 - p))
    }, numeric(1))
  }
  shared <- setdiff(rownames(cf), c("item4[A]", "item4[B]"))
  expect_equal(info[, "A"], by_hand(c(shared, "item4[A]")))
  expect_equal(info[, "B"], by_hand(c(shared, "item4[B]")))
  expect_match(capture.output(print(fit))[3], "8 items")
  expect_identical(summary(fit)$n_items, 8L)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, type = "tif"))
})

test_that("many items go a few to a panel, freed items per group in one colour", {
  x <- simulate_2pl(600, a = seq(0.6, 2, length.out = 20), nu = seq(-1.5, 1.5, length.out = 20),
                    seed = 2)
  fit <- fit_2pl(x, verbose = FALSE, se = FALSE)
  # Pages of 8 items.
  expect_identical(lengths(item_panels(20, NULL)), c(`1` = 8L, `2` = 8L, `3` = 4L))
  expect_length(item_panels(8, NULL), 1)
  # Neighbours in a panel never share a colour.
  cols <- curve_styles(fit, 1:20)$col
  for (k in item_panels(20, NULL)) expect_false(anyDuplicated(cols[k]) > 0)
  g <- rep(c("A", "B"), 300)
  fg <- fit_2pl(x, group = g, free_items = "item4", verbose = FALSE, se = FALSE)
  style <- curve_styles(fg, seq_len(nrow(coef(fg))))
  freed <- grep("^item4\\[", rownames(coef(fg)))
  expect_identical(style$col[freed[1]], style$col[freed[2]])
  expect_identical(style$lty[freed], 1:2)
  pdf(NULL)
  on.exit(dev.off())
  for (args in list(list(fit), list(fit, per_panel = 1, items = 1:3), list(fit, type = "iif"),
                    list(fg, type = "latent"), list(fit, type = "latent"), list(fg, type = "tif"))) {
    expect_invisible(do.call(plot, args))
  }
  expect_error(plot(fit, per_panel = 0), class = "quovela_error", regexp = "per_panel")
})

test_that("the smoothing of a histogram keeps a normal and the histogram's plot draws it", {
  nodes <- seq(-6, 6, length.out = 61)
  w <- normal_on_nodes(0.3, 0.8, nodes)
  expect_equal(smooth_histogram(w, 1000, nodes), w, tolerance = 1e-6)
  # Spikes of a few nodes are noise at 500 persons: the smoothing is near
  # the normal the spikes sit on.
  spiky <- w * (1 + 0.6 * (seq_along(nodes) %% 3 == 0))
  spiky <- spiky / sum(spiky)
  expect_lt(max(abs(smooth_histogram(spiky, 500, nodes) - w)), 0.01)
  d <- group_data(c(A = 400, B = 400))
  fit <- fit_2pl(d$x, group = d$group, latent = "histogram", verbose = FALSE, se = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, type = "latent"))
})

test_that("every plot draws at 5, 20 and 60 items, long tests a page at a time", {
  skip_if_not(capabilities("png"), "no png device")
  g <- rep(c("A", "B"), each = 600)
  for (n_items in c(5, 20, 60)) {
    withr::local_seed(n_items)
    nu <- stats::rnorm(n_items)
    x <- simulate_2pl(1200, stats::runif(n_items, 0.7, 1.8), cbind(A = nu, B = replace(nu, 2, nu[2] + 1)),
                      group = g, mean = c(0, 0.4), seed = n_items)
    attributes(x)[c("theta", "group")] <- NULL
    one <- fit_2pl(x[g == "A", ], verbose = FALSE)
    grouped <- fit_2pl(x, group = g, free_items = "item2", verbose = FALSE)
    other <- fit_2pl(x[g == "B", ], verbose = FALSE, se = FALSE)
    draws <- list(
      icc = function() plot(one, type = "icc"),
      iif = function() plot(grouped, type = "iif", page = 1),
      tif = function() plot(grouped, type = "tif"),
      latent = function() plot(grouped, type = "latent"),
      item_fit = function() plot(item_fit(grouped, "S_X2"), item = "item2[B]"),
      score_table = function() plot(score_table(one)),
      dif = function() plot(dif_test(fit_2pl(x, group = g, verbose = FALSE, se = FALSE), test = "score")),
      link = function() plot(link_fits(one, other))
    )
    for (kind in names(draws)) {
      file <- tempfile(fileext = ".png")
      grDevices::png(file, 800, 600)
      drawn <- tryCatch({
        draws[[kind]]()
        TRUE
      }, error = function(e) conditionMessage(e), finally = grDevices::dev.off())
      expect_true(isTRUE(drawn), label = sprintf("%s at %d items: %s", kind, n_items, drawn))
      expect_gt(file.size(file), 1000)
    }
    # All items a page of at most 8 at a time.
    calls <- matplot_calls(plot(one, type = "icc"))
    expect_length(calls, ceiling(n_items / 8))
    expect_true(all(vapply(calls, function(k) ncol(as.matrix(k$y)) <= 8, logical(1))))
  }
  # A freed item in an item-fit plot is named by its copies.
  expect_error(plot(item_fit(grouped, "S_X2"), item = "item2"), "'item2\\[A\\]', 'item2\\[B\\]'",
               class = "quovela_error")
})

test_that("neighbouring curves differ in colour at any number of curves", {
  lab <- function(cols) grDevices::convertColor(t(grDevices::col2rgb(cols)) / 255, from = "sRGB", to = "Lab")
  for (n in c(2, 8, 9, 10, 12, 17, 24, 40)) {
    cols <- curve_colours(n)
    expect_length(unique(cols), n)
    # CIE Lab distance of each curve's colour from the next one's: at 10
    # curves "Dark 3" gave two teals 29 apart.
    expect_gt(min(sqrt(rowSums(diff(lab(cols))^2))), if (n <= 8) 30 else 60)
  }
})

test_that("a score table's legend stays on the page with many booklets", {
  x <- simulate_2pl(1500, a = rep(1, 7), nu = seq(-1, 1, length.out = 7), seed = 2)
  set.seed(1)
  x[matrix(runif(length(x)) < 0.3, nrow(x))] <- NA
  fit <- suppressMessages(fit_2pl(x, se = FALSE, verbose = FALSE))
  tab <- suppressWarnings(score_table(fit))
  n_booklets <- length(unique(tab$booklet))
  expect_gt(n_booklets, 100)
  for (size in list(c(7, 7), c(5, 4), c(10, 6))) {
    drawn <- graphics_calls("legend", "legend", plot(tab), width = size[1], height = size[2])
    box <- drawn[[1]]$box
    expect_length(box, 4)
    expect_true(all(box >= 0 & box <= 1), label = paste(size, collapse = " x "))
    shown <- drawn[[1]]$legend
    # The booklets the legend cannot hold are counted.
    if (length(shown) < n_booklets) {
      expect_identical(shown[length(shown)], sprintf("(%d more)", n_booklets - length(shown) + 1))
    }
  }
  small <- suppressWarnings(score_table(suppressMessages(fit_2pl(x[, 1:3], se = FALSE, verbose = FALSE))))
  few <- graphics_calls("legend", "legend", plot(small))
  expect_identical(few[[1]]$legend, unique(paste("booklet", small$booklet)))
})

test_that("an item that DIF could not test says why in its slot", {
  g <- rep(c("A", "B"), 750)
  y <- simulate_2pl(1500, a = rep(1, 7), nu = seq(-1, 1, length.out = 7), seed = 3)
  y[g == "B", 3] <- NA
  fit <- suppressMessages(fit_2pl(y, group = g, se = FALSE, verbose = FALSE))
  dif <- dif_test(fit, test = "score")
  slots <- graphics_calls("text.default", c("x", "labels"), plot(dif))
  expect_identical(slots[[1]]$labels, "not tested")
  expect_identical(slots[[1]]$x, 3L)
  why <- graphics_calls("mtext", "text", plot(dif))
  expect_match(why[[1]]$text, "Not tested (cannot be freed: no answers in group 'B'): 'item3'", fixed = TRUE)
  # A table whose every item was tested has nothing to say.
  expect_length(graphics_calls("mtext", "text", plot(dif_test(fit, test = "score", items = 1:2))), 0)
})
