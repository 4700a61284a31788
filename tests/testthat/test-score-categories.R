# Scores of fits of items scored in categories.

test_that("MAP and ML scores are the maxima of their objective, with its curvature", {
  x <- mixed_category_data()[1:80, ]
  x[c(2, 5), 4:6] <- NA
  x[9, ] <- NA
  # Every answer in its item's lowest, and in its highest, category.
  x[11, ] <- 0
  x[12, ] <- c(1, 1, 1, 2, 2, 3)
  rownames(x) <- paste0("p", 1:80)
  fit <- suppressWarnings(suppressMessages(
    fit_irt(x, itemtype = mixed_category_items$types, verbose = FALSE, se = FALSE, max_cycles = 30)))
  # The slow way: each person's log-likelihood item by item (with the
  # prior's log density for MAP), its maximum by optimize() and its
  # curvature by central differences.
  f <- model_families(fit$model)
  by_family <- category_par_list(with_families(fit$par, f), f)
  objective <- function(i, theta, prior) {
    v <- if (prior) stats::dnorm(theta, log = TRUE) else 0
    for (j in which(!is.na(x[i, ]))) {
      p <- lapply(by_family[[f$of[j]]], `[`, match(j, which(f$of == f$of[j])))
      v <- v + family_category_log_prob(f$families[[f$of[j]]], p, theta)[1, x[i, j] + 1, 1]
    }
    v
  }
  # The persons with a finite ML estimate: answers above the bottom and
  # below the top.
  K <- fit$model$data$categories$K
  inner <- function(i) {
    a <- !is.na(x[i, ])
    any(x[i, a] > 0) && any(x[i, a] < K[a] - 1)
  }
  for (method in c("MAP", "ML")) {
    got <- predict(fit, method = method)
    expect_identical(got$id, rownames(x))
    prior <- method == "MAP"
    rows <- if (prior) c(1, 2, 5, 11, 12, 40) else utils::head(Filter(inner, c(2, 5, 1:80)), 5)
    for (i in rows) {
      mode <- stats::optimize(function(t) objective(i, t, prior), c(-6, 6), maximum = TRUE,
                              tol = 1e-10)$maximum
      h <- 1e-4
      curv <- (objective(i, mode + h, prior) - 2 * objective(i, mode, prior) +
                 objective(i, mode - h, prior)) / h^2
      expect_equal(got$theta[i], mode, tolerance = 1e-6, info = paste(method, i))
      expect_equal(got$se[i], 1 / sqrt(-curv), tolerance = 1e-5, info = paste(method, i))
    }
    # A person without answers has the prior's mode and spread, or no ML
    # estimate; answers all at the bottom or the top have ML -Inf or Inf.
    if (prior) {
      expect_identical(c(got$theta[9], got$se[9]), c(0, 1))
    } else {
      expect_identical(got$theta[c(9, 11, 12)], c(NA, -Inf, Inf))
      expect_identical(got$se[c(9, 11, 12)], rep(NA_real_, 3))
    }
  }
})

test_that("MAP and ML scores of the Science data are mirt's", {
  # mirt 1.48 at the settings of test-estimate-categories.R, fscores(method
  # = "MAP" and "ML", full.scores.SE = TRUE) of the patterns 4432, 3333,
  # 3322, 3331 (and for ML 4444 and 1111, Inf and -Inf without an SE).
  ref <- list(
    gpcm = list(MAP = list(theta = c(0.377545, 0.040486, -0.898037, -0.447444),
                           se = c(0.580032, 0.590172, 0.526612, 0.566023)),
                ML = list(theta = c(0.565148, 0.062118, -1.227229, -0.648225),
                          se = c(0.698709, 0.730824, 0.595624, 0.653691))),
    graded = list(MAP = list(theta = c(0.420725, 0.058516, -0.897127, -0.360093),
                             se = c(0.592188, 0.566824, 0.530384, 0.592020)),
                  ML = list(theta = c(0.638367, 0.086166, -1.239840, -0.547939),
                            se = c(0.706064, 0.686694, 0.616259, 0.710068))))
  rows <- match(c("4432", "3333", "3322", "3331"), rep(science_patterns, science_counts))
  extreme <- match(c("4444", "1111"), rep(science_patterns, science_counts))
  for (type in names(ref)) {
    fit <- suppressMessages(fit_irt(science_data(), itemtype = type, tol = 1e-8, max_cycles = 5000,
                                    verbose = FALSE, se = FALSE))
    for (method in names(ref[[type]])) {
      got <- predict(fit, method = method)
      expect_lt(max(abs(got$theta[rows] - ref[[type]][[method]]$theta)), 1e-4)
      expect_lt(max(abs(got$se[rows] - ref[[type]][[method]]$se)), 1e-4)
    }
    expect_identical(predict(fit, method = "ML")$theta[extreme], c(Inf, -Inf))
  }
})
