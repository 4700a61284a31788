# Classical item analysis and distractors.

# Twelve persons' options on four items, one answer missing.
mc_fixture <- function() {
  data.frame(q1 = c("A", "B", "A", "C", "A", "B", "A", "A", "D", "A", "C", "A"),
             q2 = c("C", "C", "D", "C", "A", "C", NA, "C", "B", "C", "C", "D"),
             q3 = c("D", "A", "D", "D", "B", "A", "D", "C", "D", "D", "A", "D"),
             q4 = c("B", "B", "A", "B", "B", "C", "B", "B", "A", "B", "B", "D"),
             row.names = sprintf("s%02d", 1:12))
}
mc_key <- c(q1 = "A", q2 = "C", q3 = "D", q4 = "B")

test_that("the item statistics equal mirt's itemstats(), from data or their fit", {
  # itemstats(expand.table(LSAT6)) of mirt 1.48: alpha 0.2949971922,
  # $itemstats' cor_if_rm and alpha_if_rm; cor(x, rowSums(x)) for r_total.
  mirt_rest <- c(0.1128327, 0.1531781, 0.1727789, 0.1444281, 0.1215964)
  mirt_alpha_if <- c(0.2753562, 0.2375839, 0.2167995, 0.2459327, 0.2662944)
  r_total <- c(0.3620104372, 0.5667720954, 0.6184397536, 0.5344183262, 0.4353664279)
  x <- as.matrix(lsat6[1:5])
  f <- lsat6$freq
  cases <- list(patterns = function() item_analysis(lsat6[1:5], freq = f),
                persons = function() item_analysis(expand_patterns(x, f)),
                weights = function() item_analysis(lsat6[1:5], weights = f * 7.5),
                fit = function() item_analysis(lsat6_fit()))
  for (case in names(cases)) {
    tab <- cases[[case]]()
    expect_s3_class(tab, "quovela_item_analysis")
    expect_identical(tab$item, colnames(x), label = case)
    expect_equal(attr(tab, "alpha"), 0.2949971922, tolerance = 1e-9, label = case)
    expect_equal(tab$r_rest, mirt_rest, tolerance = 1e-6, label = case)
    expect_equal(tab$alpha_if_deleted, mirt_alpha_if, tolerance = 1e-6, label = case)
    expect_equal(tab$r_total, r_total, tolerance = 1e-9, label = case)
    expect_equal(tab$p, unname(colSums(x * f) / sum(f)), label = case)
    p <- tab$p
    expect_equal(tab$biserial, tab$r_rest * sqrt(p * (1 - p)) / dnorm(qnorm(p)), label = case)
  }
  expect_equal(item_analysis(lsat6[1:5], freq = f)$n, rep(1000, 5))
})

test_that("a key scores the options, and the distractors equal TAM's tam.ctt()", {
  raw <- mc_fixture()
  x <- score_key(raw, mc_key)
  # mirt 1.48's key2binary(raw, key), row by row.
  mirt <- rbind(c(1, 1, 1, 1), c(0, 1, 0, 1), c(1, 0, 1, 0), c(0, 1, 1, 1), c(1, 0, 0, 1),
                c(0, 1, 0, 0), c(1, NA, 1, 1), c(1, 1, 0, 1), c(0, 0, 1, 0), c(1, 1, 1, 1),
                c(0, 1, 0, 1), c(1, 0, 1, 0))
  expect_equal(unname(x), mirt, ignore_attr = TRUE)
  expect_identical(dimnames(x), dimnames(as.matrix(raw)))
  expect_identical(score_key(raw, unname(mc_key)), x)
  expect_identical(colnames(score_key(raw, c(mc_key[1:3], q4 = NA))), c("q1", "q2", "q3"))
  tab <- item_analysis(raw, key = mc_key, score_groups = 2)
  dis <- attr(tab, "distractors")
  expect_identical(dis$option, rep(c("A", "B", "C", "D"), 4))
  expect_identical(dis$key, unname(dis$option == mc_key[dis$item]))
  # tam.ctt() of TAM 4.3-25 of each item's options, its `wlescore` the
  # persons' proportion correct on the other items: RelFreq and rpb.WLE.
  tam_share <- c(0.583333333, 0.166666667, 0.166666667, 0.083333333,
                 0.090909091, 0.090909091, 0.636363636, 0.181818182,
                 0.25, 0.083333333, 0.083333333, 0.583333333,
                 0.166666667, 0.666666667, 0.083333333, 0.083333333)
  tam_r <- c(0.11438580, -0.21616885, 0.30263639, -0.32063022,
             0.1, -0.266666667, -0.019920477, 0.149071198,
             -0.151329982, 0.026343168, 0.342461190, -0.073841470,
             -0.186500962, 0.294883912, -0.314347307, 0.062869461)
  expect_equal(dis$share, tam_share, tolerance = 1e-8)
  expect_equal(dis$r_rest, tam_r, tolerance = 1e-7)
  expect_equal(dis$n, c(7, 2, 2, 1, 1, 1, 7, 2, 3, 1, 1, 7, 2, 8, 1, 1))
  # The shares by score group: the persons in the lower and the upper half
  # of the proportion correct, ties together.
  score <- rowMeans(x, na.rm = TRUE)
  upper <- score > median(score)
  q1 <- dis[dis$item == "q1", ]
  expect_equal(q1$share_2, as.vector(table(factor(raw$q1[upper], c("A", "B", "C", "D")))) / sum(upper))
})

test_that("with missing answers alpha is by booklet, each item's statistics over its persons", {
  x <- simulate_2pl(400, a = c(1, 1.5, 0.8, 1.2, 1, 2), nu = c(-1, 0, 0.5, 1, 0, -0.3), seed = 4)
  attr(x, "theta") <- NULL
  x[1:200, 1:2] <- NA
  x[201:400, 5:6] <- NA
  tab <- item_analysis(x)
  alpha <- attr(tab, "alpha")
  expect_identical(alpha$n_items, c(4L, 4L))
  by_def <- function(m) {
    k <- ncol(m)
    k / (k - 1) * (1 - sum(apply(m, 2, var)) / var(rowSums(m)))
  }
  expect_equal(sort(alpha$alpha), sort(c(by_def(x[1:200, 3:6]), by_def(x[201:400, 1:4]))))
  expect_true(all(is.na(tab$alpha_if_deleted)))
  score <- rowMeans(x, na.rm = TRUE)
  on <- !is.na(x[, 1])
  expect_equal(tab$r_total[1], cor(x[on, 1], score[on]))
  rest <- rowMeans(x[on, -1], na.rm = TRUE)
  expect_equal(tab$r_rest[1], cor(x[on, 1], rest))
  expect_equal(tab$n, colSums(!is.na(x)), ignore_attr = TRUE)
  # A fit of the same answers as long data, kept sparse, gives the same.
  rownames(x) <- sprintf("p%03d", 1:400)
  long <- data.frame(person = rep(rownames(x), 6), item = rep(colnames(x), each = 400),
                     response = as.vector(x))
  fit <- fit_2pl(long_responses(long[!is.na(long$response), ]), se = FALSE, verbose = FALSE)
  expect_equal(item_analysis(fit), tab, ignore_attr = TRUE)
  expect_equal(attr(item_analysis(fit), "alpha"), alpha)
})

test_that("item_analysis() and score_key() refuse what they cannot read", {
  raw <- mc_fixture()
  cases <- list(
    list(f = score_key, args = list(raw, c("A", "C")), msg = "one entry per item of `data` \\(4\\)"),
    list(f = score_key, args = list(raw, c(q1 = "A")), msg = "`key` must name every item"),
    list(f = score_key, args = list(raw, list("A")), msg = "`key` must be a vector"),
    list(f = score_key, args = list(raw, rep(NA, 4)), msg = "at least one item"),
    list(f = score_key, args = list(1:3, "A"), msg = "`data` must be a matrix or data frame"),
    list(f = item_analysis, args = list(lsat6[1:5], weights = -1), msg = "`weights` must be 32"),
    list(f = item_analysis, args = list(lsat6[1:5], score_groups = 0), msg = "`score_groups`"),
    list(f = item_analysis, args = list(lsat6_fit(), freq = 1), msg = "takes its own data"),
    list(f = item_analysis, args = list(raw), msg = "numeric, integer or logical columns")
  )
  for (case in cases) expect_error(do.call(case$f, case$args), case$msg, class = "quovela_error")
})
