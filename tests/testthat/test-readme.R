# The README's examples run as written.

test_that("every R block of the README runs", {
  skip_on_cran()
  readme <- file.path(testthat::test_path(), "..", "..", "README.md")
  skip_if_not(file.exists(readme), "the README is not beside the tests")
  lines <- readLines(readme)
  starts <- which(lines == "```r")
  ends <- which(lines == "```")
  ends <- vapply(starts, function(s) ends[ends > s][1], 1L)
  expect_gt(length(starts), 5)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  env <- new.env(parent = globalenv())
  withr::local_seed(1)
  for (k in seq_along(starts)) {
    code <- lines[seq(starts[k] + 1L, ends[k] - 1L)]
    # Setting up is the reader's: the package is attached already.
    code <- code[!grepl("^library\\(quovela\\)", code)]
    ran <- tryCatch({
      utils::capture.output(suppressMessages(eval(parse(text = code), envir = env)))
      TRUE
    }, error = function(e) conditionMessage(e))
    expect_true(isTRUE(ran), label = sprintf("README block %d (line %d): %s", k, starts[k],
                                             if (isTRUE(ran)) "" else ran))
  }
})
