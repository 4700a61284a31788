# Runs the test suite of this checkout: installs Rcpp and testthat if they
# are missing, installs the package into a private library, runs the tests
# and ends with a line "N passed, N failed" (test blocks). Exits non-zero on
# any failure.
#
# With QUOVELA_LIB set to a library that already holds the package, the
# install step is skipped (used for the run under valgrind). With
# QUOVELA_TEST_FILTER set, only the test files whose topic matches that
# regular expression run. QUOVELA_TEST_FILE_SECONDS (default 600, 0 for
# none) bounds the elapsed time of each file.

source(file.path("tools", "common.R"))
ensure_packages(c("Rcpp", "testthat"))

lib <- Sys.getenv("QUOVELA_LIB")
if (nzchar(lib)) {
  .libPaths(c(lib, .libPaths()))
} else {
  install_checkout(".")
}

# Not a CRAN check: tests that skip on CRAN run here.
Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("QUOVELA_TEST_FILTER")
# Each file runs under an elapsed-time limit, so that a fault that makes a
# loop run on fails the file it is in, and the run names that file, where
# one limit on the whole run would only say that it hung. 0 means no limit
# (the run under valgrind, 20 to 50 times slower).
limit <- as.numeric(Sys.getenv("QUOVELA_TEST_FILE_SECONDS", "600"))
dir <- file.path("tests", "testthat")
files <- list.files(dir, "^test-.*[.][rR]$")
topics <- sub("^test-?", "", sub("[.][rR]$", "", files))
if (nzchar(filter)) files <- files[grepl(filter, topics)]
results <- list()
over <- character()
for (file in files) {
  started <- proc.time()[["elapsed"]]
  if (limit > 0) setTimeLimit(elapsed = limit, transient = FALSE)
  res <- tryCatch(
    as.data.frame(testthat::test_file(
      file.path(dir, file), package = "quovela", load_package = "installed",
      reporter = testthat::SummaryReporter$new(show_praise = FALSE), stop_on_failure = FALSE
    )),
    error = function(e) {
      data.frame(file = file, test = conditionMessage(e), failed = 1L, skipped = FALSE, error = TRUE)
    }
  )
  setTimeLimit()
  spent <- proc.time()[["elapsed"]] - started
  if (limit > 0 && spent >= limit) {
    over <- c(over, sprintf("%s ran over its limit of %g s", file, limit))
    res <- rbind(res[c("file", "test", "failed", "skipped", "error")],
                 data.frame(file = file, test = "time limit", failed = 1L, skipped = FALSE, error = TRUE))
  }
  results[[file]] <- res[c("file", "test", "failed", "skipped", "error")]
}
results <- do.call(rbind, c(list(data.frame(file = character(), test = character(), failed = integer(),
                                             skipped = logical(), error = logical())), results))
if (length(files) == 0) cat("no test file matches the filter\n")
if (length(over)) cat(paste0(over, "\n"), sep = "")
bad <- results$failed > 0 | results$error
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(!bad & !results$skipped), sum(bad), sum(results$skipped & !bad)))
quit(status = if (any(bad)) 1 else 0)
