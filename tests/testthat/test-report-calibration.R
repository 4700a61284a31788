# The calibration report.

report_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      g <- rep(c("R", "F"), each = 300)
      nu <- cbind(R = c(-1, 0, 0.5, 1, 0, 0.3), F = c(-1, 0, 0.5, 2, 0, 0.3))
      x <- simulate_2pl(600, a = c(1, 1.5, 0.8, 1.2, 1, 1), nu = nu, group = g, seed = 3)
      fit <- fit_2pl(x, group = factor(g, c("R", "F")), verbose = FALSE)
      file <- tempfile(fileext = ".html")
      calibration_report(fit, file, title = "Report <test> & check", rmsd_flag = 0.05)
      made <<- list(fit = fit, file = file, page = paste(readLines(file, encoding = "UTF-8"), collapse = "\n"))
    }
    made
  }
})

test_that("the report is one page with every part, its tables of the fit's numbers and no asset outside it", {
  rep <- report_fixture()
  page <- rep$page
  for (id in c("data", "model", "notes", "items", "classical", "model-fit", "item-fit", "rmsd", "dif",
               "wright", "icc", "information", "abilities")) {
    expect_match(page, sprintf("<section id=\"%s\">", id), fixed = TRUE, label = id)
    expect_match(page, sprintf("<a href=\"#%s\">", id), fixed = TRUE, label = id)
  }
  for (id in c("groups", "item-parameters", "classical", "model-fit", "reliability", "item-fit", "rmsd",
               "mh-dif", "thresholds", "ability-groups")) {
    expect_match(page, sprintf("<table id=\"%s\">", id), fixed = TRUE, label = id)
  }
  # Nothing is fetched: no script, link or address, every image inline.
  expect_no_match(page, "<script|<link|https?://|src=\"(?!data:image/png;base64,)", perl = TRUE)
  images <- regmatches(page, gregexpr("<img [^>]*>", page))[[1]]
  expect_length(images, 5)
  expect_match(page, "<img alt=\"Wright map of persons and items\"", fixed = TRUE)
  expect_true(all(grepl("src=\"data:image/png;base64,iVBORw0KGgo", images)))
  # The title is escaped, and the tables carry the fit's numbers.
  expect_match(page, "<h1>Report &lt;test&gt; &amp; check</h1>", fixed = TRUE)
  items <- summary(rep$fit)$items
  expect_match(page, sprintf("<td>item4</td><td>%s</td><td>%s</td>", round(items["item4", "a"], 3),
                             round(items["item4", "se_a"], 3)), fixed = TRUE)
  mh <- mh_dif(rep$fit)
  expect_match(page, sprintf("<td>item4</td><td>%.2f <b class=\"etsC\">C</b></td>", mh$delta[4]), fixed = TRUE)
  r <- rmsd(rep$fit, flag = 0.05)
  at <- r$item == "item4"
  expect_match(page, sprintf("<tr class=\"flagged\"><td>item4</td><td>%s</td><td>%s</td><td>above 0.05 in %s</td>",
                             round(r$rmsd[at][1], 3), round(r$rmsd[at][2], 3),
                             paste(r$group[at & r$flagged], collapse = ", ")), fixed = TRUE)
})

test_that("the report says what could not be computed, and keeps the analyses' warnings", {
  x <- simulate_2pl(1200, a = rep(1.2, 8), nu = seq(-1, 1, length.out = 8), seed = 12)
  attr(x, "theta") <- NULL
  b <- ifelse(rowSums(x[, 1:4]) >= 3, "hard", "easy")
  x[b == "easy", 7:8] <- NA
  x[b == "hard", 5:6] <- NA
  fit <- fit_2pl(x, booklet = b, verbose = FALSE)
  file <- tempfile(fileext = ".html")
  expect_no_warning(calibration_report(fit, file))
  page <- paste(readLines(file), collapse = "\n")
  expect_match(page, "<li>Item fit: The persons of different booklets differ in their score", fixed = TRUE)
  expect_match(page, "<table id=\"booklets\">", fixed = TRUE)
  # A part that cannot be made says why in its place.
  three <- fit_2pl(simulate_2pl(300, a = c(1, 1.2, 1), nu = c(0, 0.5, 1), seed = 1), verbose = FALSE)
  calibration_report(three, file)
  page <- paste(readLines(file), collapse = "\n")
  expect_match(page, paste0("<p class=\"note\">Model fit is not available for this fit: M2 has no ",
                            "degrees of freedom"), fixed = TRUE)
  expect_match(page, "<section id=\"item-fit\">", fixed = TRUE)
})

test_that("base64 is RFC 4648's, and calibration_report() refuses what it cannot write", {
  cases <- list(c("", ""), c("M", "TQ=="), c("Ma", "TWE="), c("Man", "TWFu"),
                c("quovela!", "cXVvdmVsYSE="))
  for (case in cases) expect_identical(base64_encode(charToRaw(case[1])), case[2])
  expect_identical(base64_encode(as.raw(c(0, 255, 128))), "AP+A")
  fit <- lsat6_fit()
  errors <- list(
    list(args = list(file = 1), msg = "`file` must be the path"),
    list(args = list(title = c("a", "b")), msg = "`title` must be one string"),
    list(args = list(alpha = 0), msg = "`alpha` must be a number between 0 and 1"),
    list(args = list(mean_square = c(1.2, 1.5)), msg = "`mean_square` must be two numbers below and above 1"),
    list(args = list(dif = "LR"), msg = "`dif` must be one of"),
    list(args = list(items_per_figure = 0), msg = "`items_per_figure`")
  )
  for (case in errors) {
    expect_error(do.call(calibration_report, c(list(fit), case$args)), case$msg, class = "quovela_error")
  }
  expect_error(calibration_report(coef(fit)), "`fit` must be a fit from", class = "quovela_error")
})

test_that("the report opens in Chromium with every image loaded and every table there", {
  skip_without_chromium()
  rep <- report_fixture()
  seen <- page_check(rep$file)
  expect_identical(seen$images, 5L)
  expect_identical(seen$loaded, seen$images)
  expect_identical(seen$tables, lengths(regmatches(rep$page, gregexpr("<table", rep$page))))
  expect_match(seen$dom, "<h2>Differential item functioning</h2>", fixed = TRUE)
})

test_that("the report of a fit with 3PL items draws their curves and their Wright map", {
  x <- three_pl_data(600, seed = 11)
  fit <- fit_irt(x, itemtype = three_pl_types, se = FALSE, verbose = FALSE)
  theta <- c(-5, -1, 0, 2)
  cf <- coef(fit)
  by_formula <- vapply(seq_len(nrow(cf)), function(j) {
    cf[j, "c"] + (1 - cf[j, "c"]) * plogis(cf[j, "a"] * theta - cf[j, "nu"])
  }, numeric(length(theta)))
  expect_equal(item_curves(fit, theta), by_formula, tolerance = 1e-12)
  file <- tempfile(fileext = ".html")
  calibration_report(fit, file)
  page <- paste(readLines(file), collapse = "\n")
  expect_match(page, "<table id=\"model-fit\">", fixed = TRUE)
  expect_match(page, "<table id=\"rmsd\">", fixed = TRUE)
  expect_match(page, "<img alt=\"Wright map of persons and items\"", fixed = TRUE)
  expect_match(page, "<table id=\"thresholds\">", fixed = TRUE)
  expect_no_match(page, "is not available for this fit", fixed = TRUE)
  expect_match(page, "<section id=\"icc\">\n?<h2>[^<]*</h2>\n?<p>Curves:", perl = TRUE)
  expect_match(page, "<td>item2</td>", fixed = TRUE)
})
