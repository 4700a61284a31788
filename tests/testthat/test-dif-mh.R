# Mantel-Haenszel DIF.

mh_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      g <- rep(c("R", "F"), each = 300)
      nu <- cbind(R = c(-1, 0, 0.5, 1, 0, 0.3, -0.5, 0.8), F = c(-1, 0, 0.5, 2, 0, 0.3, -0.5, 0))
      x <- simulate_2pl(600, a = c(1, 1.5, 0.8, 1.2, 1, 1, 0.7, 1.3), nu = nu, group = g, seed = 3)
      attr(x, "theta") <- NULL
      made <<- list(x = x, g = factor(g, c("R", "F")),
                    fit = fit_2pl(x, group = factor(g, c("R", "F")), se = FALSE, verbose = FALSE))
    }
    made
  }
})

# The statistic, odds ratio and delta of item j by their definition, strata
# the score on the items `match` (and j) within the set of them answered.
mh_by_definition <- function(x, g, j, match = seq_len(ncol(x))) {
  items <- union(match, j)
  on <- !is.na(x[, j])
  s <- rowSums(x[on, items, drop = FALSE], na.rm = TRUE)
  set <- apply(!is.na(x[on, items, drop = FALSE]), 1, paste, collapse = "")
  k <- paste(set, s)
  y <- x[on, j]
  ref <- g[on] == levels(g)[1]
  num <- den <- ea <- va <- sa <- 0
  for (stratum in unique(k)) {
    in_k <- k == stratum
    a <- sum(in_k & ref & y == 1); b <- sum(in_k & ref & y == 0)
    c <- sum(in_k & !ref & y == 1); d <- sum(in_k & !ref & y == 0)
    t <- a + b + c + d
    if (t < 2) next
    num <- num + a * d / t; den <- den + b * c / t
    sa <- sa + a; ea <- ea + (a + b) * (a + c) / t
    va <- va + (a + b) * (c + d) * (a + c) * (b + d) / (t^2 * (t - 1))
  }
  c(MH = (abs(sa - ea) - 0.5)^2 / va, alpha_MH = num / den, delta = -2.35 * log(num / den))
}

test_that("Mantel-Haenszel tests equal difR's difMH(), with and without purification", {
  # difMH(as.data.frame(x), group = g, focal.name = "F") of difR 6.1.0 on
  # mh_fixture()'s data: $MH, $alphaMH and 2.35 * sqrt($varLambda); then
  # with purify = TRUE ($MH, $alphaMH; it flagged items 4 and 8 in both
  # steps of $difPur).
  difr <- data.frame(
    MH = c(1.590436, 2.308850, 1.029725, 18.37124, 0.2450853, 4.164174e-04, 0.07888594, 10.32264),
    alpha = c(1.3314283, 0.7234314, 1.2421945, 0.3447901, 0.8938432, 0.9760833, 1.0727063, 1.9165334),
    se_delta = c(0.4989099, 0.4688198, 0.4603862, 0.5803715, 0.4451853, 0.4712510, 0.4396893, 0.4631766),
    MH_pure = c(1.88177964, 2.30636369, 0.67664900, 15.64214294, 0.30318301, 0.03185559, 0.03715367,
                7.08513918),
    alpha_pure = c(1.3877772, 0.7212031, 1.2056537, 0.3680736, 0.8821773, 0.9440035, 1.0565486, 1.7288226))
  fix <- mh_fixture()
  tab <- mh_dif(fix$fit, p_adjust = "none")
  expect_s3_class(tab, "quovela_mh_dif")
  expect_identical(tab$item, colnames(fix$x))
  expect_identical(unique(tab$group), "F")
  expect_equal(tab$MH, difr$MH, tolerance = 1e-6)
  expect_equal(tab$alpha_MH, difr$alpha, tolerance = 1e-6)
  expect_equal(tab$delta, -2.35 * log(difr$alpha), tolerance = 1e-6)
  expect_equal(tab$se_delta, difr$se_delta, tolerance = 1e-6)
  expect_equal(tab$p_value, pchisq(difr$MH, 1, lower.tail = FALSE), tolerance = 1e-6)
  # ETS: item 4 large (|delta| 2.5, 1.5 se above 1), item 8 moderate
  # (|delta| above 1.5 but not significantly above 1), the rest negligible.
  expect_identical(tab$class, c("A", "A", "A", "C", "A", "A", "A", "B"))
  pure <- mh_dif(fix$fit, purify = TRUE, p_adjust = "none")
  expect_equal(pure$MH, difr$MH_pure, tolerance = 1e-6)
  expect_equal(pure$alpha_MH, difr$alpha_pure, tolerance = 1e-6)
  expect_identical(attr(pure, "purification"), list(c("item4", "item8"), c("item4", "item8")))
  # A named matching score: the studied item joins it where it is not in it.
  named <- mh_dif(fix$fit, match = 1:5, items = 6:8)
  for (j in 6:8) {
    expect_equal(unlist(named[j - 5, c("MH", "alpha_MH", "delta")]),
                 mh_by_definition(fix$x, fix$g, j, 1:5), tolerance = 1e-10, ignore_attr = TRUE)
  }
})

test_that("Mantel-Haenszel tests match within booklets, over any store and freed items", {
  fix <- mh_fixture()
  x <- fix$x
  # Two booklets sharing items 3 to 6.
  x[seq(1, 600, 2), 1:2] <- NA
  x[seq(2, 600, 2), 7:8] <- NA
  rownames(x) <- sprintf("p%03d", 1:600)
  fit <- fit_2pl(x, group = fix$g, se = FALSE, verbose = FALSE)
  tab <- mh_dif(fit)
  by_def <- t(vapply(1:8, function(j) mh_by_definition(x, fix$g, j), numeric(3)))
  expect_equal(as.matrix(tab[c("MH", "alpha_MH", "delta")]), by_def, tolerance = 1e-10,
               ignore_attr = TRUE)
  long <- data.frame(person = rep(rownames(x), 8), item = rep(colnames(x), each = 600),
                     response = as.vector(x))
  long <- long[!is.na(long$response), ]
  g_long <- stats::setNames(as.character(fix$g), rownames(x))
  fit_long <- fit_2pl(long_responses(long), group = factor(g_long, c("R", "F")), se = FALSE,
                      verbose = FALSE)
  expect_equal(mh_dif(fit_long)[c("MH", "delta")], tab[c("MH", "delta")], tolerance = 1e-10)
  # The fit's freed items do not change the data.
  freed <- fit_2pl(x, group = fix$g, free_items = "item4", se = FALSE, verbose = FALSE)
  expect_equal(mh_dif(freed)[c("MH", "delta")], tab[c("MH", "delta")], tolerance = 1e-10)
})

test_that("an item a group did not answer is not tested, and mh_dif() refuses what it cannot test", {
  fix <- mh_fixture()
  x <- fix$x
  x[fix$g == "F", "item2"] <- NA
  g3 <- factor(rep(c("R", "F", "G"), 200), c("R", "F", "G"))
  fit <- suppressMessages(fit_2pl(x, group = fix$g, se = FALSE, verbose = FALSE))
  tab <- mh_dif(fit)
  expect_true(is.na(tab$MH[2]) && is.na(tab$class[2]))
  expect_match(tab$note[2], "group F did not answer it")
  expect_false(anyNA(tab$MH[-2]))
  # Each focal group against the reference.
  three <- mh_dif(fit_2pl(fix$x, group = g3, se = FALSE, verbose = FALSE), items = 1:2)
  expect_identical(three$group, c("F", "F", "G", "G"))
  one <- fit_2pl(fix$x, se = FALSE, verbose = FALSE)
  w <- rep(c(1, 3), 300)
  weighted <- fit_2pl(fix$x, group = fix$g, weights = w, se = FALSE, verbose = FALSE)
  expect_error(mh_dif(one), "`fit` has one group", class = "quovela_error")
  expect_error(mh_dif(weighted), "sampling weights", class = "quovela_error_weights")
  cases <- list(
    list(args = list(items = "item9"), msg = "`items` must name items of the fit"),
    list(args = list(items = c(1, 1)), msg = "each once"),
    list(args = list(match = 12), msg = "`match` positions must be 1 to 8"),
    list(args = list(alpha = 2), msg = "`alpha` must be a number between 0 and 1"),
    list(args = list(purify = "yes"), msg = "`purify` must be TRUE or FALSE"),
    list(args = list(p_adjust = "x"), msg = "`p_adjust` must be one of")
  )
  for (case in cases) {
    expect_error(do.call(mh_dif, c(list(fix$fit), case$args)), case$msg, class = "quovela_error")
  }
})
