# Booklets named by id: checked against the answers.

test_that("booklets are taken from a vector, a column or a table of persons, for matrices and long data", {
  fix <- booklet_fixture()
  x <- fix$x
  long <- data.frame(person = rep(rownames(x), 8), item = rep(colnames(x), each = 400),
                     response = as.vector(x))
  long <- long[!is.na(long$response), ]
  people <- data.frame(person = rownames(x), form = fix$booklet)
  fits <- list(
    vector = fit_2pl(x, booklet = fix$booklet, se = FALSE, verbose = FALSE),
    column = fit_2pl(data.frame(x, form = fix$booklet), booklet = "form", se = FALSE, verbose = FALSE),
    given = fit_2pl(x, booklet = fix$booklet, booklet_items = fix$items, se = FALSE, verbose = FALSE),
    long = fit_2pl(long_responses(long), booklet = stats::setNames(fix$booklet, rownames(x)),
                   se = FALSE, verbose = FALSE),
    long_table = fit_2pl(long_responses(long), booklet = "form", person_data = people, se = FALSE,
                         verbose = FALSE))
  plain <- fit_2pl(x, se = FALSE, verbose = FALSE)
  for (k in names(fits)) {
    bk <- fits[[k]]$model$data$booklets
    expect_identical(bk$levels, c("F1", "F2"), label = k)
    expect_identical(lapply(bk$items, function(i) colnames(x)[i]), unname(fix$items), label = k)
    expect_identical(bk$given, k == "given", label = k)
    # Persons 5, 9 and 10 skipped item 3 of their booklet.
    expect_identical(which(!bk$complete), c(5L, 9L, 10L), label = k)
    expect_identical(bk$common, 3:6, label = k)
    expect_equal(bk$right, unname(rowSums(x, na.rm = TRUE)), label = k)
    # The booklets change nothing of the fit.
    expect_equal(coef(fits[[k]]), coef(plain), tolerance = 1e-10, label = k)
  }
})

test_that("a person who answered an item their booklet does not hold is named", {
  fix <- booklet_fixture()
  x <- fix$x
  # Person p002 (booklet F2) was given booklet F1's items 1 and 2 as well.
  x["p002", 1:2] <- c(1, 0)
  expect_error(fit_2pl(x, booklet = fix$booklet, booklet_items = fix$items, verbose = FALSE),
               "1 person answered items that their booklet does not hold: person p002 \\(booklet F2: 'item1', 'item2'\\)",
               class = "quovela_error_booklet")
  # Inferred, the booklet holds what 1% of its persons answered: p002's
  # two answers are hardly anyone's of F2.
  expect_warning(fit <- fit_2pl(x, booklet = fix$booklet, se = FALSE, verbose = FALSE),
                 "person p002 \\(booklet F2: 'item1', 'item2'\\)", class = "quovela_warning_booklet")
  expect_false(fit$model$data$booklets$complete[2])
  cases <- list(
    list(args = list(booklet = fix$booklet[-1]), msg = "`booklet` must give one booklet, not NA, per row of `data` \\(400\\)"),
    list(args = list(booklet = replace(fix$booklet, 3, NA)), msg = "not NA"),
    list(args = list(booklet_items = fix$items), msg = "`booklet_items` goes with `booklet`"),
    list(args = list(booklet = fix$booklet, booklet_items = fix$items[1]), msg = "it lacks 'F2'"),
    list(args = list(booklet = fix$booklet, booklet_items = list(F1 = "q", F2 = "item1")),
         msg = "booklet F1 names items that the data do not have: 'q'"),
    list(args = list(booklet = fix$booklet, booklet_items = "F1"), msg = "`booklet_items` must be a list")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, c(list(fix$x, verbose = FALSE), case$args)), case$msg,
                 class = "quovela_error")
  }
})
