# Runs the test suite of this checkout: installs Rcpp and testthat if they
# are missing, installs the package into a private library, runs the tests
# and ends with a line "N passed, N failed" (test blocks). Exits non-zero on
# any failure.
#
# With QUOVELA_LIB set to a library that already holds the package, the
# install step is skipped (used for the run under valgrind). With
# QUOVELA_TEST_FILTER set, only the test files whose topic matches that
# regular expression run.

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
results <- as.data.frame(testthat::test_dir(
  file.path("tests", "testthat"),
  filter = if (nzchar(filter)) filter,
  package = "quovela", load_package = "installed",
  reporter = testthat::SummaryReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))
bad <- results$failed > 0 | results$error
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(!bad & !results$skipped), sum(bad), sum(results$skipped & !bad)))
quit(status = if (any(bad)) 1 else 0)
