# The descriptions of wrong values in argument errors.

test_that("an argument error describes the value it got as its user sees it", {
  cases <- list(
    # A factor is stored as integers.
    factor = list(value = factor(rep(c("a", "b"), 16)), got = "got a factor of length 32 \\(levels 'a', 'b'\\)"),
    many_levels = list(value = factor(rep(letters[1:8], 4)),
                       got = "got a factor of length 32 \\(levels 'a', 'b', 'c', \\.\\.\\.\\)"),
    text = list(value = rep("1", 32), got = "got a character vector of length 32")
  )
  for (name in names(cases)) {
    expect_error(fit_2pl(lsat6[1:5], freq = lsat6$freq, weights = cases[[name]]$value, verbose = FALSE),
                 paste0("`weights` must be .*; ", cases[[name]]$got, "[.]"), class = "quovela_error",
                 label = name)
  }
})
