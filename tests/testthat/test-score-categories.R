# Scores of fits of items scored in categories.

test_that("MAP scores are the modes of the log-posterior, with its curvature", {
  x <- mixed_category_data()[1:80, ]
  x[c(2, 5), 4:6] <- NA
  x[9, ] <- NA
  rownames(x) <- paste0("p", 1:80)
  fit <- suppressWarnings(suppressMessages(
    fit_irt(x, itemtype = mixed_category_items$types, verbose = FALSE, se = FALSE, max_cycles = 30)))
  got <- predict(fit, method = "MAP")
  expect_identical(got$id, rownames(x))
  # The slow way: each person's log-posterior item by item, its maximum by
  # optimize() and its curvature by central differences.
  f <- fit$families
  logpost <- function(i, theta) {
    v <- stats::dnorm(theta, log = TRUE)
    for (j in which(!is.na(x[i, ]))) {
      p <- lapply(fit$par[[f$of[j]]], `[`, match(j, which(f$of == f$of[j])))
      v <- v + family_category_log_prob(f$families[[f$of[j]]], p, theta)[1, x[i, j] + 1, 1]
    }
    v
  }
  for (i in c(1, 2, 5, 9, 40)) {
    mode <- stats::optimize(function(t) logpost(i, t), c(-6, 6), maximum = TRUE, tol = 1e-10)$maximum
    h <- 1e-4
    curv <- (logpost(i, mode + h) - 2 * logpost(i, mode) + logpost(i, mode - h)) / h^2
    expect_equal(got$theta[i], mode, tolerance = 1e-6, info = i)
    expect_equal(got$se[i], 1 / sqrt(-curv), tolerance = 1e-5, info = i)
  }
  # A person without answers has the prior's mode and spread.
  expect_identical(c(got$theta[9], got$se[9]), c(0, 1))
})

test_that("MAP scores of the Science data are mirt's", {
  # mirt 1.48 at the settings of test-estimate-categories.R, fscores(method
  # = "MAP", full.scores.SE = TRUE) of the patterns 4432, 3333, 3322, 3331.
  ref <- list(gpcm = list(map = c(0.377545, 0.040486, -0.898037, -0.447444),
                          se = c(0.580032, 0.590172, 0.526612, 0.566023)),
              graded = list(map = c(0.420725, 0.058516, -0.897127, -0.360093),
                            se = c(0.592188, 0.566824, 0.530384, 0.592020)))
  rows <- match(c("4432", "3333", "3322", "3331"), rep(science_patterns, science_counts))
  for (type in names(ref)) {
    fit <- suppressMessages(fit_irt(science_data(), itemtype = type, tol = 1e-8, max_cycles = 5000,
                                    verbose = FALSE, se = FALSE))
    got <- predict(fit, method = "MAP")[rows, ]
    expect_lt(max(abs(got$theta - ref[[type]]$map)), 1e-4)
    expect_lt(max(abs(got$se - ref[[type]]$se)), 1e-4)
  }
})
