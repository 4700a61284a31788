# RMSD item fit by group.

test_that("rmsd() equals TAM's IRT.RMSD at the fit's estimates and nodes", {
  # TAM 4.3-25: per group, tam.mml.2pl() of the group's persons with their
  # pweights, B.fixed and xsi.fixed at coef(fit), beta.fixed and
  # variance.fixed at fit$groups' mean and var, control = list(nodes =
  # fit$model$quad$nodes); then CDM::IRT.RMSD(). Run by bench/rmsd.R's
  # method on rmsd_fixture().
  tam <- list(
    A = list(rmsd = c(0.013548344, 0.0084117074, 0.10017871, 0.016565692, 0.038042672, 0.062597497),
             md = c(-0.0067453813, 0.0017425187, 0.067823094, -0.014851393, 0.036133723, -0.036400188)),
    B = list(rmsd = c(0.027421456, 0.0032868153, 0.079576171, 0.015837145, 0.028059043, 0.033584961),
             md = c(0.0085594369, -0.0017426523, -0.067823073, 0.014851317, -0.025259092, 0.025924479)))
  r <- rmsd(rmsd_fixture()$fit)
  expect_s3_class(r, "quovela_rmsd")
  expect_identical(r$item, rep(sprintf("item%d", 1:6), 2))
  expect_identical(r$group, rep(c("A", "B"), each = 6))
  for (g in c("A", "B")) {
    expect_equal(r$rmsd[r$group == g], tam[[g]]$rmsd, tolerance = 1e-6)
    expect_equal(r$md[r$group == g], tam[[g]]$md, tolerance = 1e-6)
  }
})

# The statistic from each person's posterior at the nodes and the answers,
# the slow way: in group `g`, the weighted posterior sums of the persons who
# answered item j and of their right answers, over the group's posterior.
rmsd_by_definition <- function(fit, x, w, group, g) {
  post <- posterior_nodes(fit)
  nodes <- attr(post, "nodes")
  cf <- coef(fit)
  rows <- group == g
  f <- colSums(w[rows] * post[rows, ]) / sum(w[rows])
  vapply(seq_len(ncol(x)), function(j) {
    on <- rows & !is.na(x[, j])
    n_q <- colSums(w[on] * post[on, , drop = FALSE])
    r_q <- colSums(w[on] * x[on, j] * post[on, , drop = FALSE])
    floor <- if ("c" %in% colnames(cf)) cf[j, "c"] else 0
    p <- floor + (1 - floor) * plogis(cf[j, "a"] * nodes - cf[j, "nu"])
    d <- ifelse(n_q > 0, r_q / n_q - p, 0)
    c(rmsd = sqrt(sum(f * d^2)), md = sum(f * d), n = sum(w[on]))
  }, numeric(3))
}

test_that("rmsd() is its definition over the posterior, with missing answers and weights", {
  d <- rmsd_fixture()
  # The weights are scaled to the persons: 200 in each group.
  w <- d$w * 400 / sum(d$w)
  ses <- data.frame(ses = rep(c(-1, 0, 1, 0.5), 100), row.names = rownames(d$x))
  cases <- list(
    "normal" = d$fit,
    # The definition holds at any estimates: a histogram's EM, slow to
    # converge, is checked where it stopped.
    "histogram" = suppressWarnings(fit_2pl(d$x, group = d$g, weights = d$w, latent = "histogram",
                                           verbose = FALSE)),
    "latent regression" = fit_2pl(d$x, group = d$g, weights = d$w, regression = ~ses,
                                  person_data = ses, verbose = FALSE))
  for (k in names(cases)) {
    r <- rmsd(cases[[k]])
    for (g in c("A", "B")) {
      slow <- rmsd_by_definition(cases[[k]], d$x, w, d$g, g)
      expect_equal(r$rmsd[r$group == g], slow["rmsd", ], tolerance = 1e-10, info = k)
      expect_equal(r$md[r$group == g], slow["md", ], tolerance = 1e-10, info = k)
      expect_equal(r$n[r$group == g], slow["n", ], tolerance = 1e-10, info = k)
    }
  }
})

test_that("rmsd() does not move with the weights' scale, the ability scale or the data's form", {
  d <- rmsd_fixture()
  base <- rmsd(d$fit)
  long <- data.frame(id = rep(rownames(d$x), 6), item = rep(colnames(d$x), each = 400),
                     x = as.vector(d$x))
  long <- long[!is.na(long$x), ]
  long <- long[order(long$id), ]
  cases <- list(
    "weights times 7" = function() fit_2pl(d$x, group = d$g, weights = 7 * d$w, verbose = FALSE),
    "rescaled" = function() rescale_fit(d$fit, A = 1.7, B = -0.4),
    "long data" = function() {
      fit_2pl(long_responses(long, person = "id", item = "item", response = "x"),
              group = d$g, weights = d$w, verbose = FALSE)
    })
  for (k in names(cases)) {
    r <- rmsd(cases[[k]]())
    expect_equal(r$rmsd, base$rmsd, tolerance = 1e-6, info = k)
    expect_equal(r$md, base$md, tolerance = 1e-6, info = k)
    expect_equal(r$n, base$n, tolerance = 1e-8, info = k)
  }
})

test_that("rmsd() flags above the cut, compares a freed item with its group's copy, leaves out what a group did not take", {
  d <- rmsd_fixture()
  r <- rmsd(d$fit, flag = 0.05)
  expect_identical(r$flagged, !is.na(r$rmsd) & r$rmsd > 0.05)
  expect_identical(sum(r$flagged), 3L)
  expect_identical(attr(r, "flag"), 0.05)
  expect_output(print(r), "flagged above 0.05: 3 of 12")
  freed <- rmsd(fit_2pl(d$x, group = d$g, weights = d$w, free_items = "item3", verbose = FALSE))
  expect_lt(freed$rmsd[freed$item == "item3" & freed$group == "B"], 0.03)
  x <- d$x
  x[d$g == "B", "item6"] <- NA
  expect_message(absent_fit <- fit_2pl(x, group = d$g, weights = d$w, verbose = FALSE), "Not administered")
  absent <- rmsd(absent_fit)
  at <- absent$item == "item6" & absent$group == "B"
  expect_true(is.na(absent$rmsd[at]) && is.na(absent$md[at]) && !absent$flagged[at])
  expect_identical(absent$n[at], 0)
  expect_match(attr(absent, "note"), "group 'B': 'item6'")
  expect_false(anyNA(absent$rmsd[!at]))
})

test_that("rmsd() of one group, and its checks", {
  fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, verbose = FALSE)
  r <- rmsd(fit)
  expect_identical(nrow(r), 5L)
  expect_equal(r$n, rep(1000, 5))
  expect_true(all(r$rmsd >= 0 & r$rmsd < 0.05))
  expect_equal(names(as.data.frame(r)), c("item", "group", "n", "rmsd", "md", "flagged"))
  expect_error(rmsd(lsat6), class = "quovela_error", regexp = "`fit` must be a fit")
  expect_error(rmsd(fit, flag = -1), class = "quovela_error", regexp = "`flag` must be a positive number")
  # A mixed 2PL/3PL fit of two groups: each item's own curve.
  x <- three_pl_data(1200, seed = 5)
  g <- rep(c("A", "B"), 600)
  mixed <- fit_irt(x, itemtype = three_pl_types, group = g, se = FALSE, verbose = FALSE)
  r <- rmsd(mixed)
  for (grp in c("A", "B")) {
    slow <- rmsd_by_definition(mixed, x, rep(1, nrow(x)), g, grp)
    expect_equal(r$rmsd[r$group == grp], slow["rmsd", ], tolerance = 1e-8, ignore_attr = TRUE)
    expect_equal(r$md[r$group == grp], slow["md", ], tolerance = 1e-8, ignore_attr = TRUE)
  }
})
