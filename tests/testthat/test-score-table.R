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

test_that("booklets named by id give one table each, equal to its inferred booklet's", {
  fix <- booklet_fixture()
  x <- fix$x
  b <- fix$booklet
  g <- rep(c("A", "A", "B", "B"), 100)
  cases <- list(one = NULL, groups = g)
  for (case in names(cases)) {
    grp <- cases[[case]]
    named <- fit_2pl(x, booklet = b, group = grp, se = FALSE, verbose = FALSE)
    inferred <- fit_2pl(x, group = grp, se = FALSE, verbose = FALSE)
    by_id <- score_table(named)
    sets <- score_table(inferred)
    # Two booklets, not the five sets of items answered.
    expect_identical(unique(by_id$booklet), c("F1", "F2"), label = case)
    expect_gt(length(unique(paste(sets$group, sets$booklet))), length(unique(paste(by_id$group, by_id$booklet))))
    expect_identical(attr(by_id, "booklets"), list(F1 = sprintf("item%d", 1:6), F2 = sprintf("item%d", 3:8)),
                     label = case)
    expect_match(attr(by_id, "note"), "^3 persons answered only some of their booklet's items")
    # Each booklet's rows are those of the set of its items (found by the
    # EAP of a score of 0, which the items alone give); its observed
    # proportions those of its persons who answered all of them.
    cols <- c("score", "theta", "se", "expected", "observed")
    in_group <- function(tab, level) if (level == "") rep(TRUE, nrow(tab)) else tab$group == level
    for (form in c("F1", "F2")) {
      for (grp_level in unique(by_id$group %||% "")) {
        mine <- by_id$booklet == form & in_group(by_id, grp_level)
        zero <- by_id$theta[mine][1]
        same <- sets$booklet[sets$score == 0 & abs(sets$theta - zero) < 1e-12 & in_group(sets, grp_level)]
        expect_length(same, 1)
        theirs <- sets$booklet == same & in_group(sets, grp_level)
        expect_equal(as.data.frame(by_id)[mine, cols], as.data.frame(sets)[theirs, cols],
                     ignore_attr = TRUE, label = paste(case, form, grp_level))
      }
    }
  }
  # S-X2 names its score groups by booklet; its statistics are the same.
  fit_named <- fit_2pl(x, booklet = b, se = FALSE, verbose = FALSE)
  fit_sets <- fit_2pl(x, se = FALSE, verbose = FALSE)
  named_fit <- item_fit(fit_named)
  expect_identical(named_fit$S_X2, item_fit(fit_sets)$S_X2)
  expect_identical(unique(attr(named_fit, "groups")[["item4"]]$booklet), c("F2", "F1"))
})

test_that("the routing test compares the booklets as named", {
  x <- simulate_2pl(1200, a = rep(1.2, 8), nu = seq(-1, 1, length.out = 8), seed = 12)
  theta <- attr(x, "theta")
  attr(x, "theta") <- NULL
  # The second stage chosen by the score on the first four items.
  first <- rowSums(x[, 1:4])
  b <- ifelse(first >= 3, "hard", "easy")
  x[b == "easy", 7:8] <- NA
  x[b == "hard", 5:6] <- NA
  # Some persons skip an item of theirs: 3 sets per booklet when inferred.
  x[seq(1, 1200, 7), 1] <- NA
  fit <- fit_2pl(x, booklet = b, se = FALSE, verbose = FALSE)
  expect_warning(score_table(fit), "differ in their score on the 4 items that all of them answered",
                 class = "quovela_warning_routed")
  # The same booklets given at random are not routed; inferred, the sets
  # that skipped item 1 share only items 2 to 4.
  y <- simulate_2pl(1200, a = rep(1.2, 8), nu = seq(-1, 1, length.out = 8), seed = 13)
  y[b == "easy", 7:8] <- NA
  y[b == "hard", 5:6] <- NA
  y[seq(1, 1200, 7), 1] <- NA
  at_random <- fit_2pl(y, booklet = b, se = FALSE, verbose = FALSE)
  test <- routing_test(fit_backend(at_random))
  expect_identical(test$n_common, 4L)
  expect_gt(test$p_value, 0.001)
  expect_identical(test$df1, 1L)
  # Over the persons who answered all four: all but the 172 who skipped item 1.
  expect_identical(test$df2, 1200L - 172L - 2L)
  expect_identical(routing_test(fit_backend(fit_2pl(y, se = FALSE, verbose = FALSE)))$n_common, 3L)
})

test_that("the score table of a mixed 2PL and 3PL test is that of its patterns, by enumeration", {
  fit <- known_mixed_fit()
  tab <- score_table(fit)
  pat <- all_patterns(6)
  probs <- family_pattern_probs(fit, pat)
  total <- rowSums(pat)
  expect_equal(tab$expected, as.vector(tapply(probs, total, sum)), tolerance = 5e-4)
  # The EAP of a summed score: the posterior mean over the patterns of it.
  cf <- coef(fit)
  q <- fit$model$quad
  w <- fit$latent_weights[1, ]
  p <- sapply(1:6, function(j) cf[j, "c"] + (1 - cf[j, "c"]) * plogis(cf[j, "a"] * q$nodes - cf[j, "nu"]))
  lik <- apply(pat, 1, function(x) apply(t(t(p)^x * t(1 - p)^(1 - x)), 1, prod))
  eap <- vapply(0:6, function(k) {
    post <- w * rowSums(lik[, total == k, drop = FALSE])
    sum(post * q$nodes) / sum(post)
  }, 1)
  expect_equal(tab$theta, eap, tolerance = 5e-4)
  expect_equal(tab$observed, as.vector(table(factor(rowSums(three_pl_data(800, seed = 7)), 0:6))) / 800,
               tolerance = 5e-4)
})
