# The summed-score distribution and the score table.

test_that("the Lord-Wingersky recursion gives the enumerated score distribution", {
  fit <- small_fit(5)
  pat <- all_patterns(5)
  probs <- pattern_probs(fit, pat)
  total <- rowSums(pat)
  q <- fit$model$quad
  s <- summed_score_probs(item_node_prob(list(a = coef(fit)[, "a"], nu = coef(fit)[, "nu"]), q$nodes))
  expect_equal(as.vector(s %*% q$weights), as.vector(tapply(probs, total, sum)), tolerance = 1e-12)
  expect_equal(colSums(s), rep(1, length(q$nodes)))
})

# The EAP and posterior SD of every summed score over `items`, from the
# posterior of each score written out as the mixture of its patterns'.
enumerated_score_posterior <- function(fit, items) {
  pat <- all_patterns(length(items))
  q <- fit$model$quad
  cf <- coef(fit)[items, , drop = FALSE]
  joint <- t(apply(pat, 1, function(x) {
    lik <- q$weights
    for (j in seq_along(items)) {
      p <- plogis(cf[j, "a"] * q$nodes - cf[j, "nu"])
      lik <- lik * p^x[j] * (1 - p)^(1 - x[j])
    }
    lik
  }))
  by_score <- rowsum(joint, rowSums(pat))
  post <- by_score / rowSums(by_score)
  eap <- as.vector(post %*% q$nodes)
  list(theta = eap, se = sqrt(as.vector(post %*% q$nodes^2) - eap^2))
}

test_that("score_table gives the EAP and posterior SD of every summed score", {
  fit <- small_fit(4)
  tab <- score_table(fit)
  expect_identical(tab$score, 0:4)
  want <- enumerated_score_posterior(fit, 1:4)
  expect_equal(tab$theta, want$theta, tolerance = 1e-12)
  expect_equal(tab$se, want$se, tolerance = 1e-10)
  expect_equal(sum(tab$expected), 1)
  expect_equal(tab$observed, as.vector(table(factor(rowSums(fit$model$data$resp[fit$model$data$index, ]),
                                                    levels = 0:4))) / 800)
})

test_that("with missing answers the score table is given booklet by booklet", {
  x <- booklet_data()
  fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
  tab <- score_table(fit)
  # Largest booklet first; the three persons who answered items 1 and 2
  # form the third.
  expect_identical(attr(tab, "booklets"), list(paste0("item", 2:5), paste0("item", 1:4),
                                               paste0("item", 1:2)))
  expect_identical(tab$booklet, rep(1:3, c(5, 5, 3)))
  for (b in 1:3) {
    items <- match(attr(tab, "booklets")[[b]], colnames(x))
    rows <- tab$booklet == b
    want <- enumerated_score_posterior(fit, items)
    expect_equal(tab$theta[rows], want$theta, tolerance = 1e-12)
    expect_equal(tab$se[rows], want$se, tolerance = 1e-10)
    expect_equal(sum(tab$expected[rows]), 1)
    answered <- rowSums(!is.na(x)) == length(items) & !is.na(rowSums(x[, items]))
    score <- factor(rowSums(x[answered, items]), levels = 0:length(items))
    expect_equal(tab$observed[rows], as.vector(table(score)) / sum(answered))
  }
})
