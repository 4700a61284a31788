# S-X2, infit and outfit.

test_that("S-X2's expected proportions are P(item correct | summed score) by enumeration", {
  x <- simulate_2pl(800, seq(0.7, 1.8, length.out = 5), seq(-1, 1, length.out = 5), seed = 31)
  attr(x, "theta") <- NULL
  fit <- fit_2pl(x, verbose = FALSE, tol = 1e-8)
  pat <- all_patterns(5)
  probs <- pattern_probs(fit, pat)
  total <- rowSums(pat)
  tab <- item_fit(fit, "S_X2", min_expected = 1e-12)
  # The observed side, from the data: the persons of each inner summed
  # score and their proportion correct on the item.
  score <- rowSums(x)
  groups <- attr(tab, "groups")
  for (i in 1:5) {
    want <- vapply(1:4, function(k) sum(probs[total == k & pat[, i] == 1]) / sum(probs[total == k]), 1)
    g <- groups[[i]]
    expect_identical(g$from, 1:4)
    expect_equal(g$expected, want, tolerance = 1e-12)
    expect_equal(g$n, as.vector(table(factor(score, 1:4))))
    expect_equal(g$observed, vapply(1:4, function(k) mean(x[score == k, i]), 1))
    # The statistic from the groups, and its degrees of freedom.
    expect_equal(tab$S_X2[i], sum(g$n * (g$observed - g$expected)^2 /
                                    (g$expected * (1 - g$expected))))
    expect_identical(tab$df[i], 2L)
  }
})

test_that("S-X2 of booklets adds each booklet's score groups over its own items", {
  x <- booklet_data()
  fit <- fit_2pl(x, verbose = FALSE, tol = 1e-8)
  tab <- item_fit(fit, "S_X2", min_expected = 1e-12)
  groups <- attr(tab, "groups")
  booklets <- list(2:5, 1:4, 1:2)   # largest first
  for (i in 1:5) {
    g <- groups[[i]]
    for (b in which(vapply(booklets, function(items) i %in% items, NA))) {
      items <- booklets[[b]]
      pat <- matrix(NA, 2^length(items), 5)
      pat[, items] <- all_patterns(length(items))
      probs <- pattern_probs(fit, pat)
      total <- rowSums(pat, na.rm = TRUE)
      inner <- seq_len(length(items) - 1)
      want <- vapply(inner, function(k) sum(probs[total == k & pat[, i] %in% 1]) / sum(probs[total == k]), 1)
      expect_equal(g$expected[g$booklet == b], want, tolerance = 1e-10)
    }
    expect_equal(tab$S_X2[i], sum(g$n * (g$observed - g$expected)^2 / (g$expected * (1 - g$expected))))
    # The item's two parameters are estimated once for all its booklets.
    expect_identical(tab$df[i], nrow(g) - 2L)
  }
  # With the default minimum the three-person booklet cannot be tested; its
  # persons are left out, and the note says so.
  tab <- item_fit(fit, "S_X2")
  expect_false(3 %in% attr(tab, "groups")$item1$booklet)
  expect_match(tab$note[1:2], "^3 persons left out")
  expect_true(all(is.na(tab$note[3:5])))
  # With a set of items of their own for nearly every person (an adaptive
  # test) no booklet can be tested, and the note says why.
  y <- simulate_2pl(200, seq(0.8, 1.6, length.out = 12), seq(-1, 1, length.out = 12), seed = 4)
  withr::local_seed(4)
  y[matrix(runif(length(y)) < 0.5, nrow(y))] <- NA
  adaptive <- item_fit(fit_2pl(y, se = FALSE, verbose = FALSE), "S_X2")
  expect_true(all(is.na(adaptive$S_X2)))
  expect_match(adaptive$note, "persons left out: their booklets expect fewer than 1")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(tab, item = "item2"))
})

test_that("score groups are collapsed until every expected count reaches the minimum", {
  g <- collapse_score_groups(1:5, n = c(2, 10, 40, 10, 1), o1 = c(0, 4, 20, 8, 1),
                             e1 = c(0.2, 3, 20, 8, 0.9), min_expected = 1)
  # 1 joins 2 (0.2 + 3 correct, 1.8 + 7 incorrect); 5 is short and joins 4.
  expect_identical(g$from, c(1L, 3L, 4L))
  expect_identical(g$to, c(2L, 3L, 5L))
  expect_identical(g$n, c(12, 40, 11))
  expect_true(all(g$e1 >= 1 & g$e0 >= 1))
  # A fixed slope leaves one more degree of freedom, and so does a slope
  # shared by a set of items: it is one parameter of all of them, not one
  # of each.
  fit <- small_fit(5, fixed_a = c(item3 = 1.2))
  tab <- item_fit(fit, "S_X2")
  expect_identical(tab$df[3] - nrow(attr(tab, "groups")[[3]]), -1L)
  one_pl <- item_fit(fit_2pl(sim_data(1500), equal_slopes = TRUE, verbose = FALSE, se = FALSE),
                     "S_X2")
  expect_identical(unname(one_pl$df - vapply(attr(one_pl, "groups"), nrow, 1L)), rep(-1L, 6))
})

test_that("infit and outfit are the mean squares of the residuals at the EAP estimates", {
  withr::local_seed(104)
  fit <- lsat6_fit()
  tab <- item_fit(fit, "infit", ability = "EAP", z_spread = "model")
  x <- as.matrix(lsat6[1:5])
  f <- lsat6$freq
  theta <- predict(fit)$theta
  cf <- coef(fit)
  p <- plogis(outer(theta, cf[, "a"]) - rep(cf[, "nu"], each = 32))
  w <- p * (1 - p)
  expect_equal(tab$outfit, unname(colSums(f * (x - p)^2 / w) / 1000))
  expect_equal(tab$infit, unname(colSums(f * (x - p)^2) / colSums(f * w)))
  kurt <- w * ((1 - p)^3 + p^3)
  q_in <- sqrt(colSums(f * (kurt - w^2)) / colSums(f * w)^2)
  q_out <- sqrt(colSums(f * kurt / w^2) / 1000^2 - 1 / 1000)
  expect_equal(tab$z_infit, unname((tab$infit^(1 / 3) - 1) * 3 / q_in + q_in / 3))
  expect_equal(tab$z_outfit, unname((tab$outfit^(1 / 3) - 1) * 3 / q_out + q_out / 3))
  expect_named(tab, c("item", "outfit", "z_outfit", "infit", "z_infit"))
  # With missing answers the mean squares leave them out.
  y <- sim_data(400)
  y[sample(length(y), 100)] <- NA
  fit_m <- fit_2pl(y, se = FALSE, verbose = FALSE)
  tab_m <- item_fit(fit_m, "infit", ability = "EAP")
  p_m <- plogis(outer(predict(fit_m)$theta, coef(fit_m)[, "a"]) - rep(coef(fit_m)[, "nu"], each = 400))
  w_m <- p_m * (1 - p_m)
  seen <- !is.na(y)
  res2 <- ifelse(seen, (y - p_m)^2, 0)
  expect_equal(tab_m$infit, unname(colSums(res2) / colSums(w_m * seen)))
  expect_equal(tab_m$outfit, unname(colSums(ifelse(seen, res2 / w_m, 0)) / colSums(seen)))
  expect_error(item_fit(fit, "chi"), "`statistics` must be", class = "quovela_error")
})

test_that("S-X2 flags an item with a guessing floor", {
  withr::local_seed(78)
  n <- 6000
  theta <- rnorm(n)
  a <- c(1, 1.3, 0.8, 1.6, 1.1, 0.9, 1.4, 1.2)
  nu <- c(-0.5, 0, 0.4, -0.2, 0.8, -1, 0.3, 1)
  p <- plogis(outer(theta, a) - rep(nu, each = n))
  # Item 5: a steep, hard item that the weakest persons still get right 40%
  # of the time.
  p[, 5] <- 0.4 + 0.6 * plogis(2 * theta - 1.5)
  x <- matrix(as.integer(runif(length(p)) < p), n)
  tab <- item_fit(fit_2pl(x, se = FALSE, verbose = FALSE), "S_X2")
  expect_identical(which.min(tab$p_value), 5L)
  expect_lt(tab$p_value[5], 0.001)
})

test_that("the item-fit plot draws observed against expected proportions", {
  tab <- item_fit(lsat6_fit())
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(tab, item = "item3"))
  expect_invisible(plot(tab, item = 2, main = "x", col = "red"))
  expect_error(plot(tab, item = 9), "`items` must name", class = "quovela_error")
  expect_error(plot(item_fit(lsat6_fit(), "infit")), "has no score groups", class = "quovela_error")
})

test_that("a z never has the opposite sign to its mean square's departure from 1", {
  # Mean squares against spreads, from small to far past the cap: the
  # transform alone turns a mean square just under 1, or any under 1 once
  # q > 3, positive (an outfit of 0.045 with q = 20 gave +6.67).
  cases <- expand.grid(ms = c(0.045, 0.3, 0.8, 0.99, 0.9995, 1, 1.0005, 1.2, 3),
                       q = c(0.01, 0.05, 0.5, sqrt(2), 2.76, 20))
  z <- mean_square_z(cases$ms, cases$q)
  expect_true(all(sign(z) * sign(cases$ms - 1) >= 0))
  # Away from 1 it is Wilson-Hilferty's value.
  far <- cases$ms^(1 / 3) < 1 - cases$q^2 / 9 | cases$ms >= 1
  expect_equal(z[far], ((cases$ms^(1 / 3) - 1) * 3 / cases$q + cases$q / 3)[far])
  # An item whose probabilities run near 1 for nearly everyone: at the EAP
  # its outfit is far under 1, and its z is negative under the default
  # cap, and not positive under the model's spread (2.76 here).
  x <- simulate_2pl(1000, a = c(4, 1, 1.2, 0.8, 1, 1.5, 0.9, 1.1),
                    nu = c(-6, 0, 0.5, -0.5, 1, 0, -1, 0.3), seed = 7)
  fit <- fit_2pl(x, verbose = FALSE, se = FALSE)
  ms <- item_fit(fit, statistics = "infit", ability = "EAP")
  expect_lt(ms$outfit[1], 0.2)
  expect_lt(ms$z_outfit[1], 0)
  expect_lt(ms$z_infit[1], 0)
  model <- item_fit(fit, statistics = "infit", ability = "EAP", z_spread = "model")
  expect_identical(model$z_outfit[1], 0)
  expect_equal(model$z_outfit[-1], ms$z_outfit[-1])
  # Items more and less predictable than a common slope allows: a steep
  # item overfits (mean squares under 1, z negative) and a flat one
  # underfits. At the EAP the shrinkage pulls every mean square under 1,
  # the flat item's too, which is then merely the largest.
  y <- simulate_2pl(2000, a = c(3, 1, 1, 1, 1, 1, 0.3, 1), nu = c(0, -1, -0.5, 0, 0.5, 1, 0, 0.2),
                    seed = 9)
  rasch <- fit_2pl(y, equal_slopes = TRUE, verbose = FALSE, se = FALSE)
  for (ability in c("posterior", "EAP")) {
    tab <- item_fit(rasch, "infit", ability = ability)
    expect_true(all(c(tab$outfit[1], tab$infit[1]) < 1 & c(tab$z_outfit[1], tab$z_infit[1]) < -3),
                label = ability)
    expect_identical(c(which.max(tab$outfit), which.max(tab$infit)), c(7L, 7L), label = ability)
  }
  expect_true(all(c(tab$outfit[7], tab$infit[7]) < 1))
  tab <- item_fit(rasch, "infit")
  expect_true(all(c(tab$outfit[7], tab$infit[7]) > 1 & c(tab$z_outfit[7], tab$z_infit[7]) > 3))
  expect_error(item_fit(fit, "infit", ability = "WLE"), class = "quovela_error",
               regexp = "`ability` must be \"posterior\" or \"EAP\"; got \"WLE\"")
})

test_that("the mean squares over the posteriors are their integrals at the nodes", {
  cases <- list(
    lsat6 = list(fit = lsat6_fit(), x = as.matrix(lsat6[1:5]), freq = lsat6$freq, group = NULL),
    fixed_slope = local({
      fit <- small_fit(5, n = 400, fixed_a = c(item3 = 1.2))
      x <- simulate_2pl(400, seq(0.7, 1.8, length.out = 5), seq(-1, 1, length.out = 5), seed = 31)
      list(fit = fit, x = x, freq = rep(1, 400), group = NULL)
    }),
    equal_slopes = local({
      y <- sim_data(400, seed = 8)
      list(fit = fit_2pl(y, equal_slopes = TRUE, se = FALSE, verbose = FALSE), x = y,
           freq = rep(1, 400), group = NULL)
    }),
    missing = local({
      y <- sim_data(300, seed = 3)
      y[withr::with_seed(3, sample(length(y), 200))] <- NA
      list(fit = fit_2pl(y, se = FALSE, verbose = FALSE), x = y, freq = rep(1, 300), group = NULL)
    }),
    groups = local({
      d <- group_data(c(A = 250, B = 250), seed = 6)
      list(fit = fit_2pl(d$x[, 1:5], group = d$group, free_items = "item2", se = FALSE,
                         verbose = FALSE),
           x = d$x[, 1:5], freq = rep(1, 500), group = match(d$group, c("A", "B")))
    }))
  for (name in names(cases)) {
    k <- cases[[name]]
    slow <- slow_mean_squares(k$fit, k$x, k$freq, k$group)
    tab <- item_fit(k$fit, "infit", z_spread = "model")
    expect_equal(tab$outfit, slow$outfit, tolerance = 1e-10, label = name)
    expect_equal(tab$infit, slow$infit, tolerance = 1e-10, label = name)
    # The spreads from the persons' contributions less their regression
    # on the scores, taken by numerical derivatives of each person's
    # log-likelihood in the estimated parameters.
    expect_equal(tab$z_outfit, mean_square_z(slow$outfit, slow$q_out), tolerance = 1e-5,
                 label = name)
    expect_equal(tab$z_infit, mean_square_z(slow$infit, slow$q_in), tolerance = 1e-5, label = name)
  }
})

test_that("the mean squares over the posteriors equal TAM's at the same parameters and nodes", {
  # TAM 4.3.25: msq.itemfit() of tam.mml.2pl() with every item held at this
  # fit's estimates (xsi.fixed = nu, B.fixed = a) on its 61 nodes.
  fit <- fit_2pl(sim_data(500, seed = 1), verbose = FALSE, se = FALSE)
  tab <- item_fit(fit, "infit")
  expect_equal(tab$outfit, c(0.988065667757, 0.994994774817, 1.00318585888, 0.994698988296,
                             0.996705032395, 1.00186074851), tolerance = 1e-9)
  expect_equal(tab$infit, c(1.00362964542, 1.00090785956, 0.999357584648, 1.00122710941,
                            1.00072569286, 0.999477956707), tolerance = 1e-9)
})

test_that("under the model the z values over the posteriors are about N(0, 1)", {
  # A small version of bench/item-fit-calibration.R.
  z <- unlist(lapply(1:15, function(r) {
    fit <- fit_2pl(sim_data(1000, seed = 500 + r), se = FALSE, verbose = FALSE)
    tab <- item_fit(fit, "infit")
    c(tab$z_outfit, tab$z_infit)
  }))
  expect_lt(abs(mean(z)), 0.25)
  expect_gt(sd(z), 0.75)
  expect_lt(sd(z), 1.3)
})

test_that("S-X2 with no degrees of freedom left is NA with the reason", {
  fit <- fit_2pl(lsat6[1:3], freq = lsat6$freq, verbose = FALSE, se = FALSE)
  sx2 <- item_fit(fit, statistics = "S_X2")
  expect_true(all(is.na(sx2$S_X2) & is.na(sx2$df) & is.na(sx2$p_value)))
  expect_match(sx2$note, "score groups? after collapsing for 2 free parameters")
})

test_that("item fit prints as a table, with tiny p-values as text", {
  expect_snapshot(print(item_fit(lsat6_fit())))
  d <- group_data(c(A = 1500, B = 1500), dif = 1.5)
  expect_snapshot(print(item_fit(fit_2pl(d$x, se = FALSE, verbose = FALSE), "S_X2"), digits = 2))
})

test_that("S-X2 under sampling weights is divided by the mean design effect of its score groups", {
  case <- weighted_case()
  x <- case$x
  w <- case$w * 600 / sum(case$w)
  fit <- fit_2pl(x, weights = case$w, verbose = FALSE, tol = 1e-9)
  tab <- item_fit(fit, "S_X2")
  as_freq <- item_fit(fit_2pl(x, freq = w, verbose = FALSE, tol = 1e-9), "S_X2")
  expect_equal(tab$S_X2 * tab$design_effect, as_freq$S_X2, tolerance = 1e-6)
  expect_null(as_freq$design_effect)
  # Each score group's design effect from its persons: the linearised
  # variance of its proportion correct over the binomial's.
  score <- rowSums(x)
  for (j in 1:6) {
    g <- attr(tab, "groups")[[j]]
    deff <- vapply(seq_len(nrow(g)), function(r) {
      in_g <- score >= g$from[r] & score <= g$to[r]
      y <- x[in_g, j]
      n <- sum(w[in_g])
      o <- sum(w[in_g] * y) / n
      (sum(w[in_g]^2 * (y - o)^2) / n^2) / (o * (1 - o) / n)
    }, 0)
    expect_equal(g$design_effect, deff, tolerance = 1e-10)
    expect_equal(tab$design_effect[j], mean(deff), tolerance = 1e-10)
  }
  # With booklets, each booklet's groups as their own.
  gaps <- item_fit(fit_2pl(case$booklets, weights = case$w, verbose = FALSE, tol = 1e-9), "S_X2")
  gaps_freq <- item_fit(fit_2pl(case$booklets, freq = w, verbose = FALSE, tol = 1e-9), "S_X2")
  expect_equal(gaps$S_X2 * gaps$design_effect, gaps_freq$S_X2, tolerance = 1e-6)
  expect_true(all(gaps$design_effect > 1 & gaps$design_effect < 3))
  # A group fit's score groups are each group's, with their design effects.
  d <- group_data(sizes = c(A = 300, B = 300))
  grouped <- item_fit(fit_2pl(d$x[, 1:6], group = d$group, weights = case$w, verbose = FALSE, tol = 1e-9),
                      "S_X2")
  grouped_freq <- item_fit(fit_2pl(d$x[, 1:6], group = d$group, freq = w, verbose = FALSE, tol = 1e-9),
                           "S_X2")
  expect_equal(grouped$S_X2 * grouped$design_effect, grouped_freq$S_X2, tolerance = 1e-6)
  expect_true(all(grouped$design_effect > 1.3))
})

test_that("a weighted score group that all answered right has no design effect, however its sums round", {
  # The weights of those correct and of all are summed in different
  # orders: dense and long data of the same persons round the proportion
  # of such a group to 1 or just short of it, where the design effect was
  # 0 and moved the item's mean.
  g <- data.frame(n = c(15.8662092624356763, 10), o1 = c(15.8662092624356763 * (1 - 1e-16), 4),
                  n2 = c(20, 12), o2 = c(20, 5))
  expect_identical(is.na(score_group_design_effects(g)), c(TRUE, FALSE))
  x <- three_pl_data(1000, seed = 6, missing = 0.25)
  x <- x[rowSums(!is.na(x)) > 0, ]
  rownames(x) <- sprintf("p%04d", seq_len(nrow(x)))
  wt <- stats::setNames(rep(c(0.5, 1, 2), length.out = nrow(x)), rownames(x))
  at <- which(!is.na(x), arr.ind = TRUE)
  long <- long_responses(data.frame(id = rownames(x)[at[, 1]], item = colnames(x)[at[, 2]], y = x[at]),
                         person = "id", response = "y", items = colnames(x))
  dense <- item_fit(fit_2pl(x, weights = wt, verbose = FALSE, tol = 1e-10, se = FALSE), "S_X2")
  from_long <- item_fit(fit_2pl(long, weights = wt, verbose = FALSE, tol = 1e-10, se = FALSE), "S_X2")
  expect_equal(from_long$S_X2, dense$S_X2, tolerance = 1e-8)
  expect_equal(from_long$design_effect, dense$design_effect, tolerance = 1e-8)
})

test_that("S-X2's RMSEA counts every person fitted, those of extreme scores too", {
  # Four easy items: a third of the persons answer all of them, and their
  # score is in no score group.
  withr::local_seed(21)
  n <- 3000
  theta <- stats::rnorm(n)
  p <- stats::plogis(outer(theta, c(1, 1.4, 0.8, 1.2)) - rep(c(-1.5, -1, -1.2, -0.8), each = n))
  p[, 2] <- 0.5 + 0.5 * stats::plogis(2 * theta - 0.5)
  x <- matrix(as.integer(stats::runif(length(p)) < p), n)
  tab <- item_fit(fit_2pl(x, se = FALSE, verbose = FALSE), "S_X2")
  in_groups <- sum(attr(tab, "groups")[[2]]$n)
  expect_lt(in_groups, 0.8 * n)
  expect_gt(tab$S_X2[2], 2 * tab$df[2])
  expect_equal(tab$RMSEA, sqrt(pmax(tab$S_X2 - tab$df, 0) / (tab$df * (n - 1))))
})

test_that("S-X2 of 3PL and mixed fits equals mirt's, its degrees of freedom counting c", {
  # mirt 1.48, itemfit(mod, "S_X2", quadpts = 61, theta_lim = c(-6, 6)) of
  # the same model (itemtype three_pl_types) at the same parameters: held
  # at the truth (known_mixed_fit(), every parameter fixed, so df = groups),
  # and at mixed_fit()'s estimates with a1, d and the 3PL items' g free.
  cases <- list(
    known = list(fit = known_mixed_fit(), df = rep(5L, 6),
                 s_x2 = c(4.424905, 1.290289, 0.244430, 11.321526, 9.780797, 5.453735)),
    estimated = list(fit = mixed_fit(), df = c(3L, 2L, 2L, 2L, 2L, 3L),
                     s_x2 = c(1.4111701, 0.5415284, 1.7031169, 4.7374226, 1.3378788, 8.3786685))
  )
  for (case in names(cases)) {
    tab <- item_fit(cases[[case]]$fit, "S_X2")
    expect_equal(tab$S_X2, cases[[case]]$s_x2, tolerance = 1e-6, label = case)
    expect_identical(tab$df, cases[[case]]$df, label = case)
  }
  # Each score group's expected proportion is P(item correct | summed
  # score) of the 3PL model, by enumeration over the patterns.
  fit <- known_mixed_fit()
  pat <- all_patterns(6)
  probs <- family_pattern_probs(fit, pat)
  total <- rowSums(pat)
  g <- attr(item_fit(fit, "S_X2", min_expected = 1e-12), "groups")
  for (i in c(1, 4)) {
    want <- vapply(1:5, function(k) sum(probs[total == k & pat[, i] == 1]) / sum(probs[total == k]), 1)
    expect_equal(g[[i]]$expected, want, tolerance = 1e-10)
  }
})

test_that("the mean squares of a mixed fit are their definitions over the posteriors, c's scores in their spread", {
  fit <- mixed_fit()
  x <- three_pl_data()
  cf <- coef(fit)
  q <- fit$model$quad
  est <- fit$model$constraints$est
  prob_at <- function(a, nu, c) {
    floor <- rep(c, each = length(q$nodes))
    floor + (1 - floor) * plogis(outer(q$nodes, a) - rep(nu, each = length(q$nodes)))
  }
  p <- prob_at(cf[, "a"], cf[, "nu"], cf[, "c"])                    # nodes x items
  post <- posterior_nodes(fit)
  o <- !is.na(x)
  x0 <- ifelse(o, x, 0)
  # Each person's squared standardised residual, squared residual and
  # its weight over their posterior.
  g <- x0 * (post %*% ((1 - p) / p)) + (1 - x0) * (post %*% (p / (1 - p)))
  r <- x0 * (post %*% (1 - p)^2) + (1 - x0) * (post %*% p^2)
  w <- post %*% (p * (1 - p))
  outfit <- colSums(o * g) / colSums(o)
  infit <- colSums(o * r) / colSums(o * w)
  # A person's scores in the parameters are the derivatives of the log of
  # their pattern's marginal probability (Fisher's identity), here by
  # central differences over every estimated a, nu and c.
  person_loglik <- function(a, nu, c) {
    pp <- prob_at(a, nu, c)
    log(exp(x0 %*% t(log(pp)) + (o - x0) %*% t(log(1 - pp))) %*% fit$latent_weights[1, ])
  }
  theta0 <- list(a = cf[, "a"], nu = cf[, "nu"], c = cf[, "c"])
  scores <- do.call(cbind, lapply(names(theta0), function(u) {
    vapply(which(est[[u]]), function(j) {
      step <- function(h) {
        th <- theta0
        th[[u]][j] <- th[[u]][j] + h
        do.call(person_loglik, th)
      }
      (step(1e-5) - step(-1e-5)) / 2e-5
    }, numeric(nrow(x)))
  }))
  expect_identical(ncol(scores), 6L + 6L + 4L)
  spread <- function(dev) {
    sqrt(sum(dev^2) - sum(dev * (scores %*% solve(crossprod(scores), crossprod(scores, dev)))))
  }
  q_out <- vapply(1:6, function(j) spread(o[, j] * (g[, j] - 1)), 1) / colSums(o)
  q_in <- vapply(1:6, function(j) spread(o[, j] * (r[, j] - w[, j])), 1) / colSums(o * w)
  # The prior on c holds the scores' sum at the estimates off 0; the part
  # of each deviation that follows the scores is off by as much.
  pull <- function(dev) sum(solve(crossprod(scores), crossprod(scores, dev)) * colSums(scores))
  pull_out <- vapply(1:6, function(j) pull(o[, j] * (g[, j] - 1)), 1) / colSums(o)
  pull_in <- vapply(1:6, function(j) pull(o[, j] * (r[, j] - w[, j])), 1) / colSums(o * w)
  tab <- item_fit(fit, "infit")
  expect_equal(tab$outfit, unname(outfit), tolerance = 1e-10)
  expect_equal(tab$infit, unname(infit), tolerance = 1e-10)
  expect_equal(tab$z_outfit, unname(mean_square_z(outfit - pull_out, pmin(q_out, sqrt(2)))), tolerance = 1e-6)
  expect_equal(tab$z_infit, unname(mean_square_z(infit - pull_in, pmin(q_in, sqrt(2)))), tolerance = 1e-6)
  # Without it, the z of a true model's infit ran to -37 here.
  expect_lt(max(abs(c(tab$z_outfit, tab$z_infit))), 3.5)
  # The general path gives a 2PL fit's own numbers, through its family.
  two <- lsat6_fit()
  general <- mean_square_visitor(with_families(item_par(two), all_2pl_families(5)), two$model$quad$nodes,
                                 "posterior", score_columns(two))
  closed <- mean_square_visitor(item_par(two), two$model$quad$nodes, "posterior", score_columns(two))
  backend <- fit_backend(two)
  on_both <- lapply(list(general, closed), function(v) {
    posterior_pass(backend, item_par(two), two$model$quad, v, fit_prior(two))
  })
  expect_equal(on_both[[1]][names(on_both[[2]])], on_both[[2]], tolerance = 1e-10, ignore_attr = TRUE)
})
