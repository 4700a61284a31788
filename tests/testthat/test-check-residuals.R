# Local dependence: LD X2 and Q3.

test_that("LD X2 is the signed Pearson X2 of each pair's 2 x 2 table", {
  fit <- small_fit(4)
  ld <- residuals(fit, type = "LD")
  expect_identical(dimnames(ld), list(paste0("item", 1:4), paste0("item", 1:4)))
  expect_true(all(is.na(diag(ld))))
  expect_equal(ld, t(ld))
  # The pair (1, 3) by hand.
  x <- fit$model$data$resp[fit$model$data$index, ]
  obs <- table(factor(x[, 1], 0:1), factor(x[, 3], 0:1))
  pat <- all_patterns(4)
  probs <- pattern_probs(fit, pat)
  expected <- 800 * tapply(probs, list(pat[, 1], pat[, 3]), sum)
  x2 <- sum((obs - expected)^2 / expected)
  phi <- function(t) (t[2, 2] * t[1, 1] - t[2, 1] * t[1, 2]) / sqrt(prod(rowSums(t), colSums(t)))
  expect_equal(ld[1, 3], sign(phi(obs) - phi(expected)) * x2, tolerance = 1e-10)
  expect_equal(attr(ld, "p_value")[1, 3], pchisq(x2, 1, lower.tail = FALSE), tolerance = 1e-10)
})

test_that("Q3 correlates the residuals at the EAP estimates, pairwise over answers", {
  withr::local_seed(108)
  x <- sim_data(600, seed = 9)
  x[sample(length(x), 400)] <- NA
  fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
  q3 <- residuals(fit, type = "Q3")
  theta <- predict(fit)$theta
  cf <- coef(fit)
  d <- x - plogis(outer(theta, cf[, "a"]) - rep(cf[, "nu"], each = nrow(x)))
  want <- cor(d, use = "pairwise.complete.obs")
  diag(want) <- NA
  expect_equal(matrix(q3, nrow(q3)), unname(want), tolerance = 1e-10)
  # Centred: less the mean of the pairs' Q3.
  centred <- residuals(fit, type = "Q3_centred")
  expect_equal(matrix(centred, nrow(centred)), unname(want - mean(want[upper.tri(want)])), tolerance = 1e-10)
  expect_error(residuals(fit, type = "raw"), "`type` must be \"LD\", \"Q3\" or \"Q3_centred\"",
               class = "quovela_error")
})

test_that("LD X2 finds a locally dependent pair", {
  withr::local_seed(5)
  n <- 3000
  theta <- rnorm(n)
  a <- c(1, 1.3, 0.8, 1.6, 1.1, 0.9, 1.4)
  nu <- c(-0.5, 0, 0.4, -0.2, 0.8, -1, 0.3)
  x <- matrix(as.integer(runif(n * 7) < plogis(outer(theta, a) - rep(nu, each = n))), n)
  # Item 6 copies item 2's answer for a third of the persons.
  copy <- runif(n) < 1 / 3
  x[copy, 6] <- x[copy, 2]
  fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
  ld <- residuals(fit, type = "LD")
  expect_identical(sort(unname(which(ld == max(ld, na.rm = TRUE), arr.ind = TRUE)[1, ])), c(2L, 6L))
  expect_lt(attr(ld, "p_value")[2, 6], 1e-6)
})

test_that("a pair without variance among those who answered both gets NA with the reason", {
  x <- sim_data(600, seed = 3)
  x[x[, 1] == 0, 6] <- NA   # item6 answered only by those who got item1 right
  fit <- fit_2pl(x, verbose = FALSE, se = FALSE)
  # Missing by the answers to item1: routed, and said so.
  expect_warning(ld <- residuals(fit, type = "LD"), class = "quovela_warning_routed")
  expect_true(is.na(ld["item1", "item6"]) && is.na(attr(ld, "p_value")["item1", "item6"]))
  expect_false(anyNA(ld["item2", c("item3", "item6")]))
  notes <- attr(ld, "notes")
  expect_identical(unlist(notes[1, c("item1", "item2")], use.names = FALSE), c("item1", "item6"))
  expect_match(notes$note, "do not vary on one item")
})

test_that("residual matrices print rounded, with the pairs that reach alpha named", {
  fit <- lsat6_fit()
  expect_snapshot(print(residuals(fit, type = "LD")))
  expect_snapshot(print(residuals(fit, type = "LD"), alpha = 0.5))
  expect_snapshot(print(residuals(fit, type = "Q3"), digits = 2))
})

test_that("LD X2 under sampling weights is divided by the design effect of the pair's covariance", {
  case <- weighted_case()
  w <- case$w * 600 / sum(case$w)
  for (name in c("x", "booklets")) {
    x <- case[[name]]
    ld <- residuals(fit_2pl(x, weights = case$w, verbose = FALSE, tol = 1e-9), type = "LD")
    as_freq <- residuals(fit_2pl(x, freq = w, verbose = FALSE, tol = 1e-9), type = "LD")
    deff <- attr(ld, "design_effect")
    expect_equal(unclass(ld) * deff, unclass(as_freq), tolerance = 1e-6, ignore_attr = TRUE,
                 label = name)
    expect_equal(attr(ld, "p_value"), pchisq(abs(unclass(ld)), 1, lower.tail = FALSE),
                 ignore_attr = TRUE)
    # By hand: the mean over the pair's persons of the products of their
    # centred answers, its variance with the squared weights over the
    # simple sample's.
    for (jk in list(c(1, 2), c(2, 5), c(3, 6))) {
      both <- !is.na(x[, jk[1]]) & !is.na(x[, jk[2]])
      f <- w[both]
      y <- x[both, jk]
      centred <- sweep(y, 2, colSums(y * f) / sum(f))
      u <- centred[, 1] * centred[, 2]
      u <- u - sum(f * u) / sum(f)
      expect_equal(deff[jk[1], jk[2]], sum(f^2 * u^2) / sum(f * u^2), tolerance = 1e-10, label = name)
    }
  }
  expect_null(attr(as_freq, "design_effect"))
})

test_that("Q3 of items never answered together is NA", {
  x <- sim_data(600)
  x[1:300, 1] <- NA
  x[301:600, 2] <- NA
  q3 <- residuals(fit_2pl(x, se = FALSE, verbose = FALSE), type = "Q3")
  expect_true(is.na(q3[1, 2]) && !is.nan(q3[1, 2]))
  expect_true(is.na(q3[2, 1]) && !is.nan(q3[2, 1]))
  expect_false(anyNA(q3[upper.tri(q3)][-1]))
})

test_that("LD X2 and Q3 of a mixed 2PL and 3PL test equal mirt's at the same parameters", {
  # mirt 1.48, residuals(mod, type = "LD") and residuals(mod, type = "Q3"),
  # quadpts = 61, theta_lim = c(-6, 6), of the model held at the truth: the
  # X2 of the pairs (1,2), (1,6), (3,5), (5,6), signed by mirt's residual
  # correlations (-, -, -, +), and their Q3.
  fit <- known_mixed_fit()
  ld <- residuals(fit, type = "LD")
  q3 <- residuals(fit, type = "Q3")
  pairs <- rbind(c(1, 2), c(1, 6), c(3, 5), c(5, 6))
  expect_equal(ld[pairs], c(-4.943573, -9.022341, -3.879884, 7.633030), tolerance = 1e-6)
  expect_equal(q3[pairs], c(-0.17183409, -0.16916556, -0.08841656, -0.04516050), tolerance = 1e-6)
  expect_equal(unclass(ld)[upper.tri(ld)], t(unclass(ld))[upper.tri(ld)])
})
