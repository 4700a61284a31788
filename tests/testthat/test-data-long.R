# Long data: the same responses as a dense matrix with NA and as
# (person, item, response) rows, the rows shuffled and the ids strings.
long_pair <- function(n = 1200, seed = 5, group = NULL) {
  withr::local_seed(seed)
  items <- 8
  x <- simulate_2pl(n, a = seq(0.7, 1.9, length.out = items), nu = seq(-1, 1, length.out = items),
                    group = group, mean = if (is.null(group)) 0 else c(0, 0.4), seed = seed)
  # Half the persons take one of two booklets, the others a random subset
  # (adaptive delivery), so that both kinds of block are used.
  booklet <- rep(1:3, length.out = n)
  x[booklet == 1, 1:3] <- NA
  x[booklet == 2, 6:8] <- NA
  for (i in which(booklet == 3)) x[i, sample(items, sample(1:4, 1))] <- NA
  w <- which(!is.na(x), arr.ind = TRUE)
  long <- data.frame(id = sprintf("p%04d", w[, 1]), item = colnames(x)[w[, 2]], y = x[w])
  long <- long[sample(nrow(long)), ]
  list(dense = x, long = long_responses(long, person = "id", response = "y", items = colnames(x)),
       group = group)
}

test_that("long and dense forms of the same data give the same fit, SEs and scores", {
  g <- rep(c("A", "B"), length.out = 1200)
  pair <- long_pair(group = g)
  # The persons of long data are sorted by id, here the rows' order.
  cases <- list(list(), list(group = g), list(group = g, free_items = "item4"),
                list(equal_slopes = TRUE), list(fixed_a = c(item2 = 1)))
  for (args in cases) {
    fits <- lapply(list(pair$dense, pair$long), function(d) {
      do.call(fit_2pl, c(list(d, verbose = FALSE, tol = 1e-11), args))
    })
    expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = 1e-10)
    expect_equal(fits[[2]]$loglik, fits[[1]]$loglik, tolerance = 1e-12)
    expect_equal(fits[[2]]$vcov, fits[[1]]$vcov, tolerance = 1e-8)
    expect_equal(fits[[2]]$groups, fits[[1]]$groups, tolerance = 1e-8)
  }
  # The same persons: the dense rows in order, the long data's by id.
  ids <- sprintf("p%04d", seq_len(nrow(pair$dense)))
  # A latent regression: each person's own prior mean, the persons' table
  # matched to the long data by id.
  withr::local_seed(8)
  z <- rowMeans(pair$dense, na.rm = TRUE) + stats::rnorm(nrow(pair$dense), sd = 0.2)
  by_row <- fit_2pl(pair$dense, regression = ~ z, person_data = data.frame(z = z),
                    verbose = FALSE, tol = 1e-11)
  shuffled <- sample(length(z))
  by_id <- fit_2pl(pair$long, regression = ~ z, person_data = data.frame(id = ids, z = z)[shuffled, ],
                   verbose = FALSE, tol = 1e-11)
  expect_equal(coef(by_id), coef(by_row), tolerance = 1e-10)
  expect_equal(by_id$par$beta, by_row$par$beta, tolerance = 1e-10)
  # Each person's own prior enters the log-likelihood too, also in the
  # blocks of answers of rare item sets.
  expect_equal(by_id$loglik, by_row$loglik, tolerance = 1e-12)
  expect_equal(by_id$vcov, by_row$vcov, tolerance = 1e-8)
  fits <- lapply(list(pair$dense, pair$long), fit_2pl, verbose = FALSE, tol = 1e-10)
  for (method in c("EAP", "MAP", "WLE")) {
    long <- predict(fits[[2]], method = method)
    expect_identical(long$id, ids)
    expect_equal(long[-1], predict(fits[[1]], method = method)[-1], tolerance = 1e-8,
                 ignore_attr = TRUE)
  }
  expect_identical(person_fit(fits[[2]])$id, ids)
  expect_equal(person_fit(fits[[2]])[-1], person_fit(fits[[1]])[-1], tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(residuals(fits[[2]]), residuals(fits[[1]]), tolerance = 1e-8)
  # The same data: anova() takes the two fits as nested.
  one <- fit_2pl(pair$long, equal_slopes = TRUE, verbose = FALSE, tol = 1e-10)
  one_dense <- fit_2pl(pair$dense, equal_slopes = TRUE, verbose = FALSE, tol = 1e-10)
  tab <- anova(one, fits[[1]])
  expect_s3_class(tab, "anova")
  expect_equal(tab$Chisq[2], 2 * (fits[[1]]$loglik - one_dense$loglik), tolerance = 1e-6)
  expect_identical(tab$`Chi Df`[2], nrow(coef(one)) - 1L)
})

test_that("DIF tests of long data are those of the dense form", {
  g <- rep(c("A", "B"), length.out = 1200)
  pair <- long_pair(group = g)
  tests <- lapply(list(pair$dense, pair$long), function(d) {
    fit <- fit_2pl(d, group = g, verbose = FALSE, tol = 1e-9)
    list(lr = dif_test(fit, items = c("item2", "item5")), score = dif_test(fit, test = "score"))
  })
  expect_equal(tests[[2]], tests[[1]], tolerance = 1e-6)
})

test_that("long data fit on workers as they do here", {
  skip_on_cran()
  pair <- long_pair()
  old <- options(quovela.parallel_min_size = 0)
  on.exit(options(old), add = TRUE)
  # Blocks of 300 rows, so that each worker has some.
  here <- fit_2pl(pair$long, verbose = FALSE, block_rows = 300)
  expect_gt(length(here$model$data$blocks), 2)
  there <- fit_2pl(pair$long, verbose = FALSE, workers = 2, block_rows = 300)
  expect_identical(coef(there), coef(here))
  expect_identical(there$vcov, here$vcov)
})

test_that("long data are refused with the rows that are wrong", {
  ok <- data.frame(person = c(1, 1, 2, 2), item = c("a", "b", "a", "b"), response = c(1, 0, 0, 1))
  bad <- function(col, value, rows) {
    d <- ok
    d[[col]][rows] <- value
    d
  }
  cases <- list(
    list(ok[c(1:4, 2), ], "rows 2, 5 give person 1 and item 'b'"),
    list(bad("response", 2, 3), "Responses must be 0, 1 or NA; row 3 has 2"),
    list(bad("response", NA, 3:4), "Person 2 has no response: its rows 3, 4 NA"),
    list(bad("response", NA, c(2, 4)), "Item 'b' has no response: its rows 2, 4 NA"),
    list(bad("person", NA, 4), "Every row needs its person; row 4 has none"),
    list(bad("item", NA, 1:2), "Every row needs its item; rows 1, 2 have none")
  )
  for (case in cases) {
    expect_error(long_responses(case[[1]]), class = "quovela_error", regexp = case[[2]], fixed = TRUE)
  }
  expect_error(long_responses(ok, item = "question"), class = "quovela_error",
               regexp = "`item = \"question\"` names no column of `data`")
  expect_error(long_responses(ok, items = c("a", "b", "c")), class = "quovela_error",
               regexp = "Item 'c' has no response: it is a level")
  expect_error(long_responses(ok, items = "a"), class = "quovela_error",
               regexp = "`items` must include every item of `data`; 'b' is not")
  expect_error(fit_2pl(long_responses(ok), group = c("A", "B", "A")), class = "quovela_error",
               regexp = "one value per")
})

test_that("long data keep no persons x items matrix", {
  pair <- long_pair(n = 600)
  fit <- fit_2pl(pair$long, verbose = FALSE, se = FALSE)
  dat <- fit$model$data
  expect_null(dat$resp)
  # Blocks are as wide as the items their persons answered: the booklets'
  # 5 items, the union of the adaptive rows' items.
  widths <- vapply(dat$blocks, function(rows) length(response_block(dat, rows)$cols), 1)
  expect_true(all(widths[1:2] == 5))
  expect_identical(sum(lengths(dat$blocks)), 600L)
  # Each item's summed answers, whether or not every slice of rows has it.
  withr::local_options(quovela.sparse_share = 2)
  dense <- fit_2pl(pair$dense, verbose = FALSE, se = FALSE)$model$data
  expect_false(is.null(dense$resp))
  expect_identical(sparse_item_weights(dat$sparse, dat$freq, 8, slice = 7),
                   unname(item_weights(dense$resp, dense$freq, dense$blocks)))
})

test_that("the memory of long data does not depend on the values of the ids", {
  # Student numbers: 1 beside nine- and ten-digit ids.
  ids <- c(1L, 2L, 3L, 123456789L, 2000000000L)
  d <- data.frame(person = rep(ids, each = 3), item = rep(c("a", "b", "c"), 5),
                  response = c(1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0))
  gc(reset = TRUE)
  before <- gc()[2, 6]
  long <- long_responses(d)
  expect_lt(gc()[2, 6] - before, 20)
  expect_identical(long$persons, ids)
  expect_identical(long$start, seq(0L, 15L, by = 3L))
})

test_that("the groups of long data are matched to the persons by id", {
  withr::local_seed(109)
  g <- rep(c("A", "B"), length.out = 1200)
  pair <- long_pair(group = g)
  persons <- data.frame(id = sprintf("p%04d", seq_along(g)), school = g)[sample(1200), ]
  by_position <- fit_2pl(pair$long, group = g, verbose = FALSE, se = FALSE)
  by_column <- fit_2pl(pair$long, group = "school", person_data = persons, verbose = FALSE,
                       se = FALSE)
  by_name <- fit_2pl(pair$long, group = stats::setNames(persons$school, persons$id),
                     verbose = FALSE, se = FALSE)
  for (f in list(by_column, by_name)) expect_identical(coef(f), coef(by_position))
  # Simulated at 0.4; a group misassigned by position would be near 0.
  expect_lt(abs(by_column$groups$mean[2] - 0.4), 0.2)
  expect_error(fit_2pl(pair$long, group = "school", verbose = FALSE),
               "`group = \"school\"` names a column of `person_data`", class = "quovela_error")
  expect_error(fit_2pl(pair$long, group = stats::setNames(g[-1], persons$id[-1]), verbose = FALSE),
               "must name every person of the long data once", class = "quovela_error")
})

test_that("person ids are kept exactly, and numbers and strings name a person alike", {
  sim <- simulate_booklets(60, a = seq(0.8, 1.6, length.out = 6), nu = seq(-1, 1, length.out = 6),
                           booklet_items = 4, seed = 3)
  p <- seq_len(60)
  g <- rep(c("A", "B"), length.out = 60)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(data.frame(person = paste0("Zo\u00eb-", p)), csv, row.names = FALSE,
                   fileEncoding = "UTF-8")
  # The ids of persons 1 to 60, and their text.
  cases <- list(
    # as.character() gives all of these "1e+15".
    sixteen_digits = list(ids = 1e15 + p, text = sprintf("1%015d", p)),
    up_to_2_53 = list(ids = 2^53 - 60 + p, text = sprintf("%.0f", 2^53 - 60 + p)),
    # as.character(1e5) is "1e+05".
    round_numbers = list(ids = 1e5 * p, text = sprintf("%d00000", p)),
    # Strings read from a file in the native encoding, which a radix sort refuses.
    non_ascii = list(ids = utils::read.csv(csv, encoding = "unknown")$person,
                     text = enc2utf8(paste0("Zo\u00eb-", p)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    rows <- sim
    rows$person <- case$ids[sim$person]
    long <- long_responses(rows)
    fit <- suppressWarnings(fit_2pl(long, group = stats::setNames(g, case$text), se = FALSE,
                                    verbose = FALSE))
    want <- case$text[match(long$persons, case$ids)]
    eap <- predict(fit)
    expect_identical(rownames(eap), want, label = name)
    expect_identical(eap$id, long$persons, label = name)
    expect_identical(rownames(person_fit(fit)), want, label = name)
    pv <- suppressMessages(plausible_values(fit, n = 2, seed = 1, verbose = FALSE))
    expect_identical(rownames(pv), want, label = name)
    expect_identical(names(fitted(fit)), want, label = name)
    # The groups named by the ids' text found every person's group.
    expect_identical(fit$groups$n, c(30, 30), label = name)
    # A matrix whose row names are the same ids names its persons alike.
    dense <- matrix(NA_integer_, 60, 6, dimnames = list(case$text, levels(sim$item)))
    dense[cbind(sim$person, as.integer(sim$item))] <- sim$response
    dense_fit <- suppressWarnings(fit_2pl(dense, se = FALSE, verbose = FALSE))
    expect_identical(sort(rownames(predict(dense_fit))), sort(want), label = name)
  }
  for (bad in list(1e5 + 0.5, 2^53 + 2, Inf)) {
    rows <- sim
    rows$person[rows$person == 7] <- bad
    expect_error(long_responses(rows), "whole numbers of at most 2\\^53 .*give the ids as character strings",
                 class = "quovela_error")
  }
})
