# Thresholds and the Wright map.

test_that("item_thresholds() are the items' difficulties, as TAM's tam.threshold() gives them", {
  # TAM 4.3-25: tam.threshold() of the group-A model of the RMSD test
  # (tam.mml.2pl() at coef(fit) with everything fixed), which finds the
  # abilities by bisection to about 1e-4.
  tam <- c(-0.4637146, 0.12405396, 2.1360168, 0.68106079, -0.049163818, 0.45236206)
  fit <- rmsd_fixture()$fit
  thr <- item_thresholds(fit)
  expect_s3_class(thr, "quovela_table")
  expect_identical(names(thr), c("item", "threshold_1"))
  expect_equal(thr$threshold_1, tam, tolerance = 2e-4)
  cf <- coef(fit)
  expect_equal(thr$threshold_1, unname(cf[, "nu"] / cf[, "a"]))
  # A freed item has a threshold for each group's copy, a rescaled fit
  # thresholds A b + B.
  d <- rmsd_fixture()
  freed <- fit_2pl(d$x, group = d$g, weights = d$w, free_items = "item3", verbose = FALSE)
  cf <- coef(freed)
  expect_identical(item_thresholds(freed)$item, rownames(cf))
  expect_equal(item_thresholds(freed)$threshold_1, unname(cf[, "nu"] / cf[, "a"]))
  expect_equal(item_thresholds(rescale_fit(fit, A = 2, B = -1))$threshold_1, 2 * thr$threshold_1 - 1)
  # At the default probability the 2PL's thresholds are its difficulties
  # to the last bit, as before the families placed them.
  expect_identical(item_thresholds(fit)$threshold_1, unname(coef(fit)[, "nu"] / coef(fit)[, "a"]))
})

test_that("item_thresholds() of 2PL, 3PL and mixed fits are where each curve reaches `prob`", {
  # TAM 4.3-25's tam.threshold() of a tam.mml.3pl() fit is no reference:
  # it returns nu / a whatever the guessing (checked on a 6-item 3PL fit,
  # to its bisection's 1e-4), so the reference is the root of the curve.
  fit <- mixed_fit()
  cf <- coef(fit)
  curve_root <- function(j, prob) {
    f <- function(t) cf[j, "c"] + (1 - cf[j, "c"]) * plogis(cf[j, "a"] * t - cf[j, "nu"]) - prob
    if (prob <= cf[j, "c"]) return(NA_real_)
    uniroot(f, c(-30, 30), tol = 1e-13)$root
  }
  ref2 <- rmsd_fixture()$fit
  b2 <- coef(ref2)[, "nu"] / coef(ref2)[, "a"]
  cases <- list(
    list(fit = fit, prob = 0.5, none = character()),
    list(fit = fit, prob = 0.8, none = character()),
    # item2's c is 0.206, item3's 0.165: only item2 never falls to 0.2.
    list(fit = fit, prob = 0.2, none = "item2"),
    list(fit = fit, prob = 0.12, none = c("item2", "item3", "item4", "item5")))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    if (length(case$none)) {
      expect_warning(item_thresholds(case$fit, prob = case$prob), class = "quovela_warning_threshold",
                     regexp = paste0(quovela:::quote_items(case$none), " ha(s|ve) a lower asymptote c at ",
                                     "or above `prob` = ", case$prob))
    } else {
      expect_no_warning(item_thresholds(case$fit, prob = case$prob))
    }
    got <- suppressWarnings(item_thresholds(case$fit, prob = case$prob))
    want <- vapply(seq_len(nrow(cf)), curve_root, 0, prob = case$prob)
    expect_identical(is.na(got$threshold_1), rownames(cf) %in% case$none, info = k)
    expect_equal(got$threshold_1, want, tolerance = 1e-9, info = k)
  }
  # A 3PL item's threshold lies below its difficulty, where its curve is
  # above 1/2; its 2PL items' are the 2PL's, and a 2PL fit's at other
  # probabilities are logit(prob) / a away from its difficulties.
  thr <- item_thresholds(fit)$threshold_1
  expect_true(all(thr[2:5] < cf[2:5, "nu"] / cf[2:5, "a"]))
  expect_identical(thr[c(1, 6)], unname(cf[c(1, 6), "nu"] / cf[c(1, 6), "a"]))
  expect_equal(item_thresholds(ref2, prob = 0.7)$threshold_1, unname(b2 + qlogis(0.7) / coef(ref2)[, "a"]))
  # The Wright map places the items there, and leaves an item without a
  # threshold off, with the warning.
  expect_warning(wright_map(fit, prob = 0.2), class = "quovela_warning_threshold", regexp = "'item2'")
  map <- suppressWarnings(wright_map(fit, prob = 0.2))
  expect_identical(map$items, suppressWarnings(item_thresholds(fit, prob = 0.2)))
  expect_identical(wright_map(fit)$items$threshold_1, thr)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, 600, 400)
  expect_invisible(plot(map))
  grDevices::dev.off()
  bad <- list(0, 1, -0.5, NA_real_, c(0.3, 0.6), "0.5")
  for (p in bad) {
    expect_error(item_thresholds(fit, prob = p), class = "quovela_error",
                 regexp = "`prob` must be a number between 0 and 1; got")
    expect_error(wright_map(fit, prob = p), class = "quovela_error", regexp = "`prob` must be a number")
  }
})

test_that("wright_map() shows each group's fitted distribution or its persons' scores, by id", {
  d <- rmsd_fixture()
  fit <- d$fit
  dens <- wright_map(fit)
  expect_s3_class(dens, "quovela_wright")
  nodes <- fit$model$quad$nodes
  for (g in 1:2) {
    mine <- dens$persons[dens$persons$group == c("A", "B")[g], ]
    expect_equal(mine$theta, nodes)
    expect_equal(mine$density * diff(nodes)[1], unname(fit$latent_weights[g, ]))
  }
  expect_identical(dens$items, item_thresholds(fit))
  for (ability in c("EAP", "WLE")) {
    map <- wright_map(fit, ability)
    scores <- predict(fit, method = ability)
    expect_identical(map$persons$id, rownames(d$x))
    expect_identical(map$persons$theta, scores$theta)
    expect_identical(map$persons$group, d$g)
  }
  # Persons who answered nothing keep their group (and its prior mean).
  x <- d$x
  x[c(3, 250), ] <- NA
  empty <- suppressMessages(fit_2pl(x, group = d$g, verbose = FALSE))
  map <- wright_map(empty, "EAP")
  expect_identical(map$persons$group, d$g)
  expect_equal(map$persons$theta[250], empty$groups$mean[2], tolerance = 1e-6)
  # Long data, whose persons come in the order of their ids, get their own
  # groups: each group's scores are those of the group's view.
  long <- data.frame(id = rep(rev(rownames(d$x)), 6), item = rep(colnames(d$x), each = 400),
                     x = as.vector(d$x[rev(rownames(d$x)), ]))
  long <- long[!is.na(long$x), ]
  lfit <- fit_2pl(long_responses(long, person = "id", item = "item", response = "x"), group = d$g,
                  verbose = FALSE)
  map <- wright_map(lfit, "WLE")
  for (g in 1:2) {
    view <- quovela:::group_view(lfit, g)
    expect_equal(sort(map$persons$theta[map$persons$group == c("A", "B")[g]]),
                 sort(predict(view, method = "WLE")$theta))
  }
  expect_output(print(dens), "Wright map of 6 items and the fitted ability distribution of 2 groups")
  expect_error(wright_map(fit, "MAP"), class = "quovela_error", regexp = "`ability` must be one of")
})

test_that("the Wright map draws 60 items with labels that do not overlap", {
  cases <- list(
    "apart" = c(-1, 0, 1),
    "tied" = c(0.5, 0.5, 0.5, 0.5),
    "crowded" = seq(-0.2, 0.2, length.out = 30),
    "with NA" = c(0, NA, 0.01, 2))
  for (k in names(cases)) {
    y <- cases[[k]]
    col <- quovela:::label_columns(y, 0.1)
    expect_identical(is.na(col), is.na(y), info = k)
    for (c in unique(col[!is.na(col)])) {
      expect_true(all(diff(sort(y[which(col == c)])) >= 0.1), info = k)
    }
    # As few columns as it takes: a new one only when every other is too close.
    expect_lte(max(col, na.rm = TRUE), max(table(round(y / 0.1))) + 1, label = k)
  }
  g <- rep(c("A", "B"), each = 300)
  x <- simulate_2pl(600, a = rep(1, 60), nu = seq(-2, 2, length.out = 60), group = g, seed = 5)
  fit <- fit_2pl(x, group = g, fixed_a = 1, verbose = FALSE, se = FALSE)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, 1000, 640)
  expect_invisible(plot(wright_map(fit, "EAP")))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
})
