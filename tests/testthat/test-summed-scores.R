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

test_that("score_table gives the EAP and posterior SD of every summed score", {
  fit <- small_fit(4)
  tab <- score_table(fit)
  expect_identical(tab$score, 0:4)
  # The posterior of a summed score is the mixture of its patterns' posteriors.
  pat <- all_patterns(4)
  q <- fit$model$quad
  cf <- coef(fit)
  joint <- t(apply(pat, 1, function(x) {
    lik <- q$weights
    for (j in 1:4) lik <- lik * plogis(cf[j, "a"] * q$nodes - cf[j, "nu"])^x[j] *
        (1 - plogis(cf[j, "a"] * q$nodes - cf[j, "nu"]))^(1 - x[j])
    lik
  }))
  by_score <- rowsum(joint, rowSums(pat))
  post <- by_score / rowSums(by_score)
  eap <- as.vector(post %*% q$nodes)
  expect_equal(tab$theta, eap, tolerance = 1e-12)
  expect_equal(tab$se, sqrt(as.vector(post %*% q$nodes^2) - eap^2), tolerance = 1e-10)
  expect_equal(sum(tab$expected), 1)
  expect_equal(tab$observed, as.vector(table(factor(rowSums(fit$model$data$resp[fit$model$data$index, ]),
                                                    levels = 0:4))) / 800)
  x <- sim_data(300)
  x[2, 3] <- NA
  expect_error(score_table(fit_2pl(x, se = FALSE, verbose = FALSE)),
               "The summed-score table needs complete data", class = "quovela_error")
})
