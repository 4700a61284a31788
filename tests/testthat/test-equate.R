# Equating summed scores.

test_that("equating a form with itself is the identity", {
  fit <- lsat6_fit()
  for (method in c("true", "observed")) {
    eq <- equate_scores(fit, method = method)
    expect_equal(eq$equivalent, 0:5, tolerance = 1e-8, label = method)
  }
  expect_equal(equate_scores(fit)$se[2:5], rep(0, 4), tolerance = 1e-8)
})

test_that("true-score equating maps through the ability of each score, with delta-method SEs", {
  fit <- lsat6_fit()
  x_items <- paste0("item", 1:3)
  y_items <- paste0("item", 3:5)
  eq <- equate_scores(fit, items_x = x_items, items_y = y_items)
  cf <- coef(fit)
  true_score <- function(items, t, cf) sum(plogis(cf[items, "a"] * t - cf[items, "nu"]))
  for (k in 2:3) {
    expect_equal(true_score(x_items, eq$theta[k], cf), eq$score[k], tolerance = 1e-8)
    expect_equal(true_score(y_items, eq$theta[k], cf), eq$equivalent[k], tolerance = 1e-8)
  }
  # The delta method against differences of the equating in the parameters.
  equivalent <- function(p) {
    cf2 <- cbind(a = p[1:5], nu = p[6:10])
    rownames(cf2) <- rownames(cf)
    t <- stats::uniroot(function(t) true_score(x_items, t, cf2) - 2, c(-10, 10), tol = 1e-13)$root
    true_score(y_items, t, cf2)
  }
  p0 <- as.vector(cf)
  grad <- vapply(1:10, function(i) {
    h <- 1e-6
    (equivalent(replace(p0, i, p0[i] + h)) - equivalent(replace(p0, i, p0[i] - h))) / (2 * h)
  }, numeric(1))
  expect_equal(eq$se[3], sqrt(sum(grad * (vcov(fit) %*% grad))), tolerance = 1e-5)
})

test_that("observed-score equating is equipercentile on the model's score distributions", {
  fit <- lsat6_fit()
  x_items <- paste0("item", 1:3)
  y_items <- paste0("item", 3:5)
  eq <- equate_scores(fit, items_x = x_items, items_y = y_items, method = "observed")
  # Score distributions by enumerating every pattern of each form.
  dist <- function(items) {
    patterns <- all_patterns(3)
    colnames(patterns) <- items
    probs <- pattern_probs(fit, patterns = {
      full <- matrix(NA, nrow(patterns), 5, dimnames = list(NULL, rownames(coef(fit))))
      full[, items] <- patterns
      full
    })
    as.vector(tapply(probs, rowSums(patterns), sum))
  }
  px <- dist(x_items)
  py <- dist(y_items)
  rank <- cumsum(px) - px / 2
  cum <- c(0, cumsum(py))
  for (k in 2:3) {
    s <- findInterval(rank[k], cum)
    want <- (s - 1.5) + (rank[k] - cum[s]) / py[s]
    expect_equal(eq$equivalent[k], want, tolerance = 1e-10)
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(eq))
})
