test_that("category codes are kept from 0 up, and recoded with a message where they are not", {
  x <- cbind(i1 = c(0, 1, 2, 2, NA), i2 = c(1, 2, 4, 4, 1), i3 = c(0, 1, 1, 0, 0))
  expect_message(r <- response_categories(x), "1 item\\): i2: 1, 2, 4 as 0, 1, 2\\.")
  expect_identical(unname(r$x[, "i2"]), c(0L, 1L, 2L, 2L, 0L))
  expect_identical(unname(r$x[, "i1"]), c(0L, 1L, 2L, 2L, NA))
  expect_identical(r$K, c(i1 = 3L, i2 = 3L, i3 = 2L))
  expect_identical(r$codes$i2, c(1, 2, 4))
  # Codes 0..K-1 already: no message, and logical answers are 0/1.
  expect_silent(r2 <- response_categories(cbind(a = c(TRUE, FALSE, TRUE), b = c(0, 2, 1))))
  expect_identical(unname(r2$x[, "a"]), c(1L, 0L, 1L))
  expect_identical(colnames(response_categories(unname(x[, c(1, 3)]))$x), c("item1", "item2"))
})

test_that("codes that are not categories are refused by item, with their values", {
  cases <- list(
    list(x = data.frame(i1 = c(0, 1), i2 = c(0.5, 1)), re = "not whole numbers: i2 \\(0.5\\)"),
    list(x = data.frame(i1 = c(0, -1, 1), i2 = c(0, 1, 1)), re = "negative codes: i1 \\(-1\\)"),
    list(x = data.frame(i1 = c(0, 1), i2 = c(Inf, 1)), re = "infinite codes: i2"),
    list(x = data.frame(i1 = factor(c("lo", "hi")), i2 = c(0, 1)), re = "'i1' are factors"),
    list(x = data.frame(i1 = c("0", "1"), i2 = c(0, 1)), re = "'i1' are not numeric"),
    list(x = factor(1:3), re = "got an object of class \"factor\""),
    list(x = cbind(i1 = c(0, 1, 2), i2 = c(2, 2, 2), i3 = c(NA, NA, NA)),
         re = "i2 \\(all 2\\), i3 \\(no answers\\): drop them")
  )
  for (case in cases) {
    expect_error(response_categories(case$x), class = "quovela_error_categories", regexp = case$re)
  }
})

test_that("data hold category codes when some code is neither 0 nor 1", {
  expect_false(has_category_codes(cbind(c(0, 1, NA), c(1, 1, 0))))
  expect_true(has_category_codes(cbind(c(0, 1, NA), c(2, 1, 0))))
  expect_true(has_category_codes(data.frame(a = c(0, 1), b = c(1, 3))))
  expect_false(has_category_codes(data.frame(a = c("0", "2"))))
})
