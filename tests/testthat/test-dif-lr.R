# Likelihood-ratio DIF tests.

test_that("dif_test finds an item with DIF in either scheme", {
  d <- group_data(c(A = 1500, B = 1500), mean = c(0, 0.3), seed = 21, dif = 1)
  fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
  drop <- dif_test(fit)
  expect_s3_class(drop, "quovela_dif")
  expect_identical(drop$item, paste0("item", 1:8))
  expect_identical(which.min(drop$p_value), 4L)
  expect_lt(drop$p_adjusted[4], 1e-6)
  expect_identical(drop$df, rep(2L, 8))
  expect_equal(drop$p_adjusted, p.adjust(drop$p_value, "BH"))
  expect_equal(drop[["nu[B]"]][4] - drop[["nu[A]"]][4], 1, tolerance = 0.3)
  # The statistic is the likelihood ratio of the two fits.
  freed <- fit_2pl(d$x, group = d$group, free_items = "item4", se = FALSE, verbose = FALSE)
  expect_equal(drop$X2[4], 2 * (freed$loglik - fit$loglik), tolerance = 1e-6)
  add <- dif_test(fit, items = paste0("item", 2:5), scheme = "add")
  expect_identical(add$item[which.min(add$p_value)], "item4")
  expect_error(dif_test(fit, items = paste0("item", 1:8), scheme = "add"), "leaves no anchor items",
               class = "quovela_error")
  expect_error(dif_test(lsat6_fit()), "`fit` has one group", class = "quovela_error")
  expect_error(dif_test(fit, items = "item9"), "`items` must name items", class = "quovela_error")
})

test_that("without DIF the item tests hold their level", {
  p <- unlist(lapply(1:8, function(r) {
    d <- group_data(c(A = 500, B = 500), mean = c(0, 0.4), seed = 300 + r)
    fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
    dif_test(fit, items = paste0("item", 1:4))$p_value
  }))
  # 32 tests at 5%: 1.6 rejections expected.
  expect_lte(sum(p < 0.05), 6)
  expect_gt(mean(p), 0.25)
})

test_that("the score test is the gradient and information of the freed model, differenced", {
  d <- group_data(c(A = 300, B = 300), mean = c(0, 0.4), seed = 8, dif = 0.6)
  x <- d$x[, 1:5]
  fit <- fit_2pl(x, group = d$group, se = FALSE, verbose = FALSE, tol = 1e-9)
  wide <- model_with(fit$model, "item4")
  p0 <- pack_par(wide$layout, start_from(fit, wide))
  ll <- function(p) estep_at(wide, unpack_par(wide$layout, p))$loglik
  k <- length(p0)
  h <- 1e-4
  e <- function(i) replace(numeric(k), i, h)
  grad <- vapply(seq_len(k), function(i) (ll(p0 + e(i)) - ll(p0 - e(i))) / (2 * h), numeric(1))
  hess <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    hess[i, j] <- hess[j, i] <- (ll(p0 + e(i) + e(j)) - ll(p0 + e(i) - e(j)) -
                                   ll(p0 - e(i) + e(j)) + ll(p0 - e(i) - e(j))) / (4 * h^2)
  }
  score <- observed_score(wide, unpack_par(wide$layout, p0))
  expect_equal(score, grad, tolerance = 1e-5)
  lm <- score_dif(fit, c("item2", "item4"))
  expect_equal(lm$X2[2], as.vector(grad %*% solve(-hess, grad)), tolerance = 1e-4)
  expect_identical(lm$df, c(2L, 2L))
  # Beside the likelihood ratio of the two fits.
  lr <- dif_test(fit, items = c("item2", "item4"))
  expect_equal(lm$X2, lr$X2, tolerance = 0.25)
})

test_that("the score and likelihood-ratio statistics agree with and without DIF", {
  for (dif in c(0, 0.8)) {
    d <- group_data(c(A = 1500, B = 1500), mean = c(0, 0.3), seed = 40, dif = dif)
    fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
    lr <- dif_test(fit)
    score <- dif_test(fit, test = "score")
    expect_equal(score$X2, lr$X2, tolerance = 0.05, info = paste("dif", dif))
    expect_identical(score$p_value < 0.01, lr$p_value < 0.01, info = paste("dif", dif))
  }
  expect_identical(which(lr$p_adjusted < 0.01), 4L)
})

test_that("the refits of the \"drop\" scheme start from the score test's Newton step", {
  d <- group_data(c(A = 800, B = 800), mean = c(0, 0.3), seed = 12, dif = 0.8)
  fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
  starts <- refit_starts(fit, c("item2", "item4"), "drop", 1L)
  for (item in c("item2", "item4")) {
    model <- model_with(fit$model, item)
    from_fit <- start_from(fit, model)
    from_step <- start_from(fit, model, starts$par[[item]], starts$virtual)
    best <- estimate_model(model, se = FALSE, verbose = FALSE, start = from_fit)
    again <- estimate_model(model, se = FALSE, verbose = FALSE, start = from_step)
    distance <- function(p) max(abs(pack_par(model$layout, p) - pack_par(model$layout, best$par)))
    # Newton's step lands far nearer the refit's maximum than the fit does,
    # and EM goes on to the same maximum.
    expect_lt(distance(from_step), distance(from_fit) / 3)
    expect_equal(again$loglik, best$loglik, tolerance = 1e-9)
    expect_equal(coef(again), coef(best), tolerance = 1e-3)
  }
  expect_null(refit_starts(fit, "item2", "add", 1L))
})

test_that("items that cannot be freed are reported, and the defaults of both schemes run", {
  g <- rep(c("A", "B"), c(1000, 60))
  x <- simulate_2pl(1060, a = c(1, 1.5, 1.2, 0.8, 1.3, 1), nu = c(-3, -1, 0, 0.5, 1, -0.5),
                    group = g, mean = c(0, 1), var = c(1, 0.5), seed = 3)
  fit <- fit_2pl(x, group = g, se = FALSE, verbose = FALSE)
  for (test in c("LR", "score")) {
    out <- dif_test(fit, test = test)
    expect_identical(out$item, paste0("item", 1:6))
    expect_true(is.na(out$X2[1]))
    expect_match(out$note[1], "cannot be freed: only 1 among its answers in group 'B'")
    expect_false(anyNA(out$X2[-1]))
  }
  # A fixed item (a bank's) has nothing to free: it is not tested and does
  # not enter the adjustment.
  d <- group_data(c(A = 600, B = 600), seed = 21, dif = 1)
  bank <- data.frame(item = "item2", a = 1.2, nu = -0.5)
  fixed <- fit_2pl(d$x, group = d$group, fixed_items = bank, se = FALSE, verbose = FALSE)
  for (test in c("LR", "score")) {
    out <- dif_test(fixed, test = test, verbose = FALSE)
    expect_true(is.na(out$X2[2]) && is.na(out$df[2]) && is.na(out$p_adjusted[2]))
    expect_match(out$note[2], "its slope and threshold are fixed")
    expect_equal(out$p_adjusted[-2], stats::p.adjust(out$p_value[-2], "BH"))
  }
  # With every item tested under "add", the item least different anchors.
  d <- group_data(c(A = 600, B = 600), seed = 21, dif = 1)
  fit2 <- fit_2pl(d$x[, 1:5], group = d$group, se = FALSE, verbose = FALSE)
  add <- suppressWarnings(dif_test(fit2, scheme = "add"), classes = "quovela_warning_convergence")
  expect_length(attr(add, "anchor"), 1)
  expect_false(attr(add, "anchor") %in% add$item)
  expect_identical(nrow(add), 4L)
  expect_error(dif_test(fit2, items = c("item1", "item1")), "'item1' is repeated",
               class = "quovela_error")
  expect_error(dif_test(fit2, scheme = "add", test = "score"), "use `scheme = \"drop\"`",
               class = "quovela_error")
})

test_that("DIF tables print p-values as text, and adjust them as asked", {
  d <- group_data(c(A = 1500, B = 1500), dif = 1.2)
  fit <- fit_2pl(d$x, group = d$group, verbose = FALSE, se = FALSE)
  expect_snapshot(print(dif_test(fit, test = "score")))
  expect_snapshot(print(dif_test(fit, items = c("item1", "item4"), p_adjust = "holm")))
  score <- dif_test(fit, test = "score", p_adjust = "none")
  expect_identical(score$p_adjusted, score$p_value)
  for (method in c("bonferroni", "holm")) {
    expect_equal(dif_test(fit, test = "score", p_adjust = method)$p_adjusted,
                 stats::p.adjust(score$p_value, method), label = method)
  }
  # Bonferroni by hand: each p times the number of tests, at most 1.
  expect_equal(dif_test(fit, test = "score", p_adjust = "bonferroni")$p_adjusted,
               pmin(1, score$p_value * nrow(score)))
  for (bad in list("bh", c("BH", "holm"), 1, NA_character_)) {
    expect_error(dif_test(fit, p_adjust = bad), class = "quovela_error",
                 regexp = "`p_adjust` must be one of \"holm\", .*; got ")
  }
})

test_that("a refit whose Newton start lands far off starts nearer and reaches the fit's maximum", {
  # Item 4 differs much in a small group: the full Newton step of the score
  # test puts slopes near 9 and a variance on its bound.
  g <- rep(c("A", "B"), each = 600)
  nu <- cbind(A = c(-1, 0, 0.5, 1, 0), B = c(-1, 0, 0.5, 2, 0))
  x <- simulate_2pl(1200, a = c(1, 1.5, 0.8, 1.2, 1), nu = nu, group = g, seed = 3)
  fit <- fit_2pl(x, group = g, se = FALSE, verbose = FALSE)
  freed <- fit_2pl(x, group = g, free_items = "item4", se = FALSE, verbose = FALSE)
  expect_no_warning(dif <- dif_test(fit, items = "item4"))
  expect_equal(dif$X2, 2 * (freed$loglik - fit$loglik), tolerance = 1e-4)
})

test_that("DIF effect sizes are the areas and expected-score differences of their definitions", {
  # The areas against numerical integration, over slopes equal and not.
  grid <- seq(-40, 40, length.out = 160001)
  h <- grid[2] - grid[1]
  for (case in list(c(1, -0.5, 1.6, 0.4), c(1.2, 0.3, 1.2, 1.1), c(2, 1, 0.5, -1))) {
    p1 <- plogis(case[1] * (grid - case[2]))
    p2 <- plogis(case[3] * (grid - case[4]))
    expect_equal(unsigned_area(case[1], case[2], case[3], case[4]), sum(abs(p2 - p1)) * h,
                 tolerance = 1e-6)
    expect_equal(case[4] - case[2], sum(p1 - p2) * h, tolerance = 1e-6)
  }
  d <- group_data(c(A = 1500, B = 1500), dif = 1)
  fit <- fit_2pl(d$x, group = d$group, verbose = FALSE, se = FALSE)
  tab <- dif_test(fit, items = c("item2", "item4"), verbose = FALSE)
  row <- tab[tab$item == "item4", ]
  a_r <- row[["a[A]"]]
  a_f <- row[["a[B]"]]
  b_r <- row[["nu[A]"]] / a_r
  b_f <- row[["nu[B]"]] / a_f
  expect_equal(row$SA, b_f - b_r)
  # Integrals over the focal group's normal distribution in the refit that
  # gave the item's parameters, not in the starting model (whose focal
  # mean differs by about 0.05 here, and SIDS by 1%). This refit starts
  # elsewhere than dif_test()'s and stops within EM's tolerance of it.
  freed <- refit(fit, "item4")
  focal <- function(t) dnorm(t, freed$par$mean, sqrt(freed$par$var))
  integral <- function(f) integrate(function(t) focal(t) * f(t), -Inf, Inf, rel.tol = 1e-10)$value
  pf <- function(t) plogis(a_f * (t - b_f))
  pr <- function(t) plogis(a_r * (t - b_r))
  sids <- integral(function(t) pf(t) - pr(t))
  expect_equal(row$SIDS, sids, tolerance = 1e-5)
  expect_equal(row$UIDS, integral(function(t) abs(pf(t) - pr(t))), tolerance = 1e-5)
  expect_gt(abs(fit$par$mean - freed$par$mean), 0.02)
  # ESSD: Cohen's d of the expected scores under the two sets of
  # parameters, their variances over the focal distribution pooled.
  spread <- function(p) integral(function(t) (p(t) - integral(p))^2)
  expect_equal(row$ESSD, sids / sqrt((spread(pf) + spread(pr)) / 2), tolerance = 1e-5)
  # The "add" scheme's items are free in the starting model, which gives
  # their parameters; their ESSD was infinite over the observed scores.
  add <- dif_test(fit, items = c("item2", "item4"), scheme = "add", verbose = FALSE)
  expect_true(all(is.finite(add$ESSD)))
  expect_equal(add$ESSD[2], row$ESSD, tolerance = 0.05)
  # The item made harder for the focal group: positive signed area,
  # negative expected-score difference.
  expect_gt(row$SA, 0.5)
  expect_lt(row$SIDS, 0)
})

test_that("the split of a DIF test adds up: slopes, then thresholds given one slope", {
  d <- group_data(c(A = 1200, B = 1200), dif = 0.8)
  fit <- fit_2pl(d$x, group = d$group, verbose = FALSE, se = FALSE, tol = 1e-7)
  tab <- dif_test(fit, items = c("item2", "item4"), split = TRUE, verbose = FALSE)
  expect_equal(tab$X2_a + tab$X2_nu, tab$X2, tolerance = 1e-5)
  expect_identical(tab$df_a + tab$df_nu, tab$df)
  # The middle model by hand: item4's thresholds free, one slope for both.
  middle <- refit(fit, "item4", shared_slopes = "item4")
  a <- coef(middle)[c("item4[A]", "item4[B]"), "a"]
  expect_equal(unname(a[1]), unname(a[2]))
  expect_equal(tab$X2_nu[2], 2 * (middle$loglik - fit$loglik), tolerance = 1e-6)
  # The threshold difference is what was simulated.
  expect_lt(tab$p_nu[2], 1e-6)
  expect_error(dif_test(fit, split = TRUE, test = "score"), "splits the likelihood-ratio tests",
               class = "quovela_error")
})

test_that("purification tests every item against the anchor items not flagged", {
  # Items 4 and 7 differ; with them in the anchor, item10 looks off too.
  g <- rep(c("A", "B"), each = 1000)
  a <- c(1, 1.5, 0.8, 1.2, 1, 0.9, 1.1, 1.3, 0.7, 1.4)
  nu_a <- c(-1, 0, 0.5, 1, 0, -0.5, 0.3, -0.2, 0.8, 0.1)
  nu_b <- replace(nu_a, c(4, 7), nu_a[c(4, 7)] + c(0.9, 0.7))
  x <- simulate_2pl(2000, a = a, nu = cbind(A = nu_a, B = nu_b), group = g, mean = c(0, 0.3),
                    seed = 11)
  fit <- fit_2pl(x, group = g, verbose = FALSE, se = FALSE)
  pure <- dif_test(fit, purify = TRUE, verbose = FALSE)
  rounds <- attr(pure, "purification")
  expect_setequal(rounds[[1]], c("item4", "item7", "item10"))
  expect_setequal(rounds[[length(rounds)]], c("item4", "item7"))
  # The last round: an anchor item freed, a flagged item shared again, from
  # the model that frees the flagged ones.
  base <- refit(fit, c("item4", "item7"))
  free2 <- refit(fit, c("item4", "item7", "item2"))
  expect_equal(pure$X2[2], 2 * (free2$loglik - base$loglik), tolerance = 1e-6)
  share4 <- refit(fit, "item7")
  expect_equal(pure$X2[4], 2 * (base$loglik - share4$loglik), tolerance = 1e-6)
  expect_error(dif_test(fit, purify = TRUE, test = "score"), "purifies the anchor",
               class = "quovela_error")
})

test_that("purification that flags all items but one keeps that anchor and says so", {
  # Items 2-4 differ, in both directions; the first round flags them all
  # (item 1 with them under BH), and the next could only test item 1 by
  # freeing every item.
  g <- rep(c("A", "B"), each = 500)
  nu_a <- c(0, -0.5, 0.5, 0.2)
  x <- simulate_2pl(1000, a = c(1, 1.2, 0.9, 1.1), group = g, seed = 2,
                    nu = cbind(A = nu_a, B = nu_a + c(0, 0.9, 0.9, -0.9)))
  fit <- fit_2pl(x, group = g, verbose = FALSE, se = FALSE)
  expect_warning(pure <- dif_test(fit, purify = TRUE, verbose = FALSE),
                 class = "quovela_warning_purification",
                 regexp = "round 1 flagged all tested items but 'item1', which leaves 'item1' shared")
  rounds <- attr(pure, "purification")
  expect_length(rounds, 1)
  expect_setequal(rounds[[1]], c("item2", "item3", "item4"))
  # The table is the first round's: every item freed against the rest.
  expect_equal(pure, suppressWarnings(dif_test(fit, verbose = FALSE)), ignore_attr = TRUE)
})

test_that("DIF tests of a weighted fit take Rao and Scott's adjustment at their starting model", {
  d <- group_data(sizes = c(A = 400, B = 400), dif = 0.8)
  withr::local_seed(4)
  w <- stats::rexp(800)
  fit_w <- function(...) fit_2pl(d$x, group = d$group, weights = w, verbose = FALSE, tol = 1e-9, ...)
  all_free <- fit_w(free_items = c("item2", "item4"))
  # The "add" scheme starts from the model that frees the items: each test
  # is anova()'s of the item shared against it, at its estimates.
  add <- dif_test(all_free, items = c("item2", "item4"), scheme = "add", verbose = FALSE)
  for (item in c("item2", "item4")) {
    shared <- fit_w(free_items = setdiff(c("item2", "item4"), item))
    tab <- anova(shared, all_free)
    expect_equal(add$X2[add$item == item], tab$Chisq[2], tolerance = 1e-5, label = item)
    expect_equal(add$df[add$item == item], tab[["Chi Df"]][2], tolerance = 1e-8, label = item)
  }
  # "drop" and the score test start from the fit that shares them; the
  # adjustment there estimates that at the model that frees the item, with
  # the noise of exponential weights over 800 persons (20% here, 3% with
  # 4,000).
  plain <- fit_w()
  drop <- dif_test(plain, items = c("item2", "item4"), verbose = FALSE)
  score <- dif_test(plain, items = c("item2", "item4"), test = "score")
  for (item in c("item2", "item4")) {
    tab <- anova(plain, fit_w(free_items = item))
    x2 <- 2 * diff(tab$logLik)
    expect_equal(drop$df[drop$item == item], score$df[score$item == item])
    expect_equal(drop$X2[drop$item == item] / x2, tab$Chisq[2] / x2, tolerance = 0.25, label = item)
    expect_equal(drop$df[drop$item == item], tab[["Chi Df"]][2], tolerance = 0.1, label = item)
  }
  expect_lt(drop$p_value[2], drop$p_value[1])
  # The score test takes the same adjustment as "drop", at the same point.
  as_freq <- fit_2pl(d$x, group = d$group, freq = w * 800 / sum(w), verbose = FALSE, tol = 1e-9)
  drop_freq <- dif_test(as_freq, items = c("item2", "item4"), verbose = FALSE)
  score_freq <- dif_test(as_freq, items = c("item2", "item4"), test = "score")
  expect_equal(score$X2 / score_freq$X2, drop$X2 / drop_freq$X2, tolerance = 1e-6)
  expect_equal(score$df, drop$df)
  expect_error(dif_test(plain, split = TRUE, verbose = FALSE), "parts' models share an item's slope",
               class = "quovela_error_weights")
})

# Two groups answering the mixed 2PL/3PL fixture, item3's threshold
# higher in group B.
three_pl_groups <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      x <- three_pl_data(2000, seed = 3)
      g <- rep(c("A", "B"), each = 1000)
      fit <<- fit_irt(x, itemtype = three_pl_types, group = g, verbose = FALSE, tol = 1e-8)
    }
    fit
  }
})

test_that("DIF tests of 3PL items free their lower asymptotes as well", {
  fit <- three_pl_groups()
  tab <- dif_test(fit, items = c("item1", "item3"), verbose = FALSE)
  # The 2PL item frees a and nu, the 3PL item a, nu and c.
  expect_identical(tab$df, c(2L, 3L))
  freed <- fit_irt(three_pl_data(2000, seed = 3), itemtype = three_pl_types,
                   group = rep(c("A", "B"), each = 1000), free_items = "item3", verbose = FALSE,
                   tol = 1e-8)
  # The statistic is the log-likelihood's (not the log-posterior's, which
  # gains a prior term for the second copy of c) ratio.
  expect_equal(tab$X2[2], 2 * (freed$loglik - fit$loglik), tolerance = 1e-5)
  cf <- coef(freed)
  expect_equal(unlist(tab[2, c("c[A]", "c[B]")]), cf[c("item3[A]", "item3[B]"), "c"],
               tolerance = 1e-5, ignore_attr = TRUE)
  expect_identical(unlist(tab[1, c("c[A]", "c[B]")]), c(0, 0), ignore_attr = TRUE)
  # The expected-score differences over group B's distribution through the
  # 3PL curves; the areas between curves of different asymptotes are
  # infinite.
  q <- fit$model$quad$nodes
  w <- freed$latent_weights["B", ]
  curve <- function(k) cf[k, "c"] + (1 - cf[k, "c"]) * plogis(cf[k, "a"] * q - cf[k, "nu"])
  d <- curve("item3[B]") - curve("item3[A]")
  expect_equal(tab$SIDS[2], sum(w * d), tolerance = 1e-5)
  expect_equal(tab$UIDS[2], sum(w * abs(d)), tolerance = 1e-5)
  expect_true(is.na(tab$SA[2]) && is.na(tab$UA[2]))
})

test_that("the split of a 3PL item's DIF test: c, then slopes given one c, then thresholds", {
  x <- three_pl_data(2000, seed = 3)
  g <- rep(c("A", "B"), each = 1000)
  # Without a prior each model maximises its likelihood, so the parts are
  # at least 0 and add up to the whole.
  fit <- fit_irt(x, itemtype = three_pl_types, group = g, c_prior = NULL, verbose = FALSE,
                 se = FALSE, tol = 1e-8)
  tab <- dif_test(fit, items = c("item1", "item3"), split = TRUE, verbose = FALSE)
  expect_equal(tab$X2_c[2] + tab$X2_a[2] + tab$X2_nu[2], tab$X2[2], tolerance = 1e-5)
  expect_identical(c(tab$df_c[2], tab$df_a[2], tab$df_nu[2]), c(1L, 1L, 1L))
  # mirt 1.48: multipleGroup(x, 1, group = g, itemtype = three_pl_types,
  # invariance = c(the other items, "free_means", "free_var"), quadpts = 61,
  # TOL = 1e-7, technical = list(theta_lim = c(-6, 6))), item3's g (and
  # a1) held equal across the groups by `constrain`: twice the differences
  # of its log-likelihoods (-7735.53701110 freed, -7735.54135986 one g,
  # -7735.57429188 one g and one a1, -7736.70870818 shared).
  expect_equal(unlist(tab[2, c("X2_c", "X2_a", "X2_nu")]), c(0.008697517, 0.065864036, 2.268832606),
               tolerance = 1e-5, ignore_attr = TRUE)
  # A 2PL item has no c to test; its parts are the 2PL's.
  expect_true(is.na(tab$X2_c[1]) && is.na(tab$df_c[1]))
  expect_equal(tab$X2_a[1] + tab$X2_nu[1], tab$X2[1], tolerance = 1e-5)
  # The models between, by hand: item3 freed with one c, and with one c
  # and one slope. Each is a stationary point of its log-posterior (its
  # log-likelihood without a prior) in its free parameters, a shared value
  # one parameter, by central differences; with and without the prior.
  prior <- fit_irt(x, itemtype = three_pl_types, group = g, verbose = FALSE, se = FALSE, tol = 1e-8)
  for (base in list(fit, prior)) {
    above <- refit(base, "item3", shared_c = "item3")
    middle <- refit(base, "item3", shared_slopes = "item3", shared_c = "item3")
    for (m in list(above, middle)) {
      cf <- coef(m)[c("item3[A]", "item3[B]"), ]
      expect_equal(unname(cf[1, "c"]), unname(cf[2, "c"]))
      model <- m$model
      index <- model$free$index
      p0 <- pack_par(model$layout, m$par)
      free <- which(index > 0 & !duplicated(index))
      grad <- vapply(seq_along(free), function(k) {
        at <- function(h) {
          p <- p0
          p[index == index[free[k]]] <- p0[free[k]] + h
          estep_at(model, unpack_par(model$layout, p))$objective
        }
        (at(1e-5) - at(-1e-5)) / 2e-5
      }, numeric(1))
      expect_lt(max(abs(grad)), 0.05)
    }
    expect_equal(unname(coef(middle)["item3[A]", "a"]), unname(coef(middle)["item3[B]", "a"]))
  }
  expect_equal(tab$X2_nu[2], 2 * (refit(fit, "item3", shared_slopes = "item3", shared_c = "item3")$loglik -
                                    fit$loglik), tolerance = 1e-4)
  # With the prior the models sit at their posterior modes: a part is a
  # difference of log-likelihoods there, at least 0, and the parts need
  # not add up to the whole.
  with_prior <- dif_test(prior, items = "item3", split = TRUE, verbose = FALSE)
  expect_true(all(unlist(with_prior[c("X2_c", "X2_a", "X2_nu")]) >= 0))
  expect_identical(unlist(with_prior[c("df_c", "df_a", "df_nu")]), c(df_c = 1L, df_a = 1L, df_nu = 1L))
})

test_that("weighted DIF tests of 3PL items take Rao and Scott's adjustment in a, nu and c", {
  # 3000 persons: in 1000 (below) the information of item3's test is not
  # positive definite.
  d <- weighted_mixed_case(3000)
  fit_w <- function(...) fit_irt(d$x, itemtype = d$types, group = d$group, weights = d$w,
                                 verbose = FALSE, tol = 1e-8, se = FALSE, ...)
  fit <- fit_w()
  # item2 is a 3PL item that the tests of the others free in their
  # starting model and share in the model they test: its prior on c counts
  # once there, not once per group.
  items <- c("item1", "item2", "item3")
  drop <- dif_test(fit, items = items, verbose = FALSE)
  score <- dif_test(fit, items = items, test = "score")
  small <- par_labels(fit$model$layout)[fit$model$free$index > 0]
  for (item in c("item1", "item3")) {
    big <- derive_model(fit$model, free = item)
    lambda <- numeric_rao_scott(big, start_from(fit, big), d$x, d$group, d$w_fit, small)
    df <- sum(lambda)^2 / sum(lambda^2)
    expect_equal(drop$df[drop$item == item], df, tolerance = 1e-4, label = item)
    expect_equal(score$df[score$item == item], df, tolerance = 1e-4, label = item)
    x2 <- 2 * (fit_w(free_items = item)$loglik - fit$loglik)
    expect_equal(drop$X2[drop$item == item], x2 * sum(lambda) / sum(lambda^2), tolerance = 1e-4,
                 label = item)
  }
})

test_that("a weighted DIF test whose information is not positive definite is NA, not a statistic", {
  # In 1000 persons the log-posterior of the model that frees item3 (a 3PL
  # item) is not concave at the estimates that share it: its eigenvalues
  # are about 1.32, 1.12 and -0.50, whose sum and squares would give a
  # chi-square on 1.16 df.
  d <- weighted_mixed_case()
  fit <- fit_irt(d$x, itemtype = d$types, group = d$group, weights = d$w, verbose = FALSE,
                 tol = 1e-8, se = FALSE)
  small <- par_labels(fit$model$layout)[fit$model$free$index > 0]
  big <- derive_model(fit$model, free = "item3")
  lambda <- numeric_rao_scott(big, start_from(fit, big), d$x, d$group, d$w_fit, small)
  expect_lt(min(lambda), -0.1)
  for (test in c("LR", "score")) {
    # One warning, for the one test: the refits' Newton starts take no
    # adjusted statistics, so they warn of none.
    warned <- list()
    tab <- withCallingHandlers(
      dif_test(fit, items = c("item1", "item3"), test = test, verbose = FALSE),
      warning = function(w) {
        warned[[length(warned) + 1]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_length(warned, 1)
    expect_s3_class(warned[[1]], "quovela_warning_design")
    expect_match(conditionMessage(warned[[1]]), "not positive definite")
    expect_identical(unlist(tab[2, c("X2", "df", "p_value")], use.names = FALSE), rep(NA_real_, 3),
                     label = test)
    # The 2PL item beside it keeps its adjusted statistic.
    expect_true(is.finite(tab$X2[1]) && tab$df[1] > 1, label = test)
  }
})

test_that("the score test of a 3PL item is S' I^-1 S of the model that frees it", {
  fit <- three_pl_groups()
  tab <- dif_test(fit, items = c("item1", "item3"), test = "score", verbose = FALSE)
  expect_identical(tab$df, c(2L, 3L))
  # Its Newton steps (the refits' starts) are I^-1 S of that model too.
  starts <- attr(score_dif(fit, tab$item, starts = TRUE), "starts")
  for (k in 1:2) {
    model <- derive_model(fit$model, free = tab$item[k])
    layout <- model$layout
    p0 <- pack_par(layout, start_from(fit, model))
    free <- which(model$free$index > 0)
    f <- function(p) estep_at(model, unpack_par(layout, p))$objective
    h <- 1e-4
    e <- function(i) replace(numeric(length(p0)), free[i], h)
    grad <- vapply(seq_along(free), function(i) (f(p0 + e(i)) - f(p0 - e(i))) / (2 * h), 1)
    hess <- matrix(0, length(free), length(free))
    for (i in seq_along(free)) for (j in i:length(free)) {
      hess[i, j] <- hess[j, i] <- (f(p0 + e(i) + e(j)) - f(p0 + e(i) - e(j)) -
                                     f(p0 - e(i) + e(j)) + f(p0 - e(i) - e(j))) / (4 * h^2)
    }
    expect_equal(tab$X2[k], sum(grad * solve(-hess, grad)), tolerance = 1e-4, label = tab$item[k])
    newton <- p0
    newton[free] <- p0[free] + solve(-hess, grad)
    step <- start_from(fit, model, starts$par[[tab$item[k]]], starts$virtual)
    expect_equal(pack_par(layout, step)[free] - p0[free], newton[free] - p0[free], tolerance = 2e-3,
                 label = tab$item[k])
  }
})
