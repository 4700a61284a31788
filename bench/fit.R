# Benchmark of fit_2pl() (not a test).
#
#   Rscript bench/fit.R            # 10,000 x 50 and 100,000 x 20
#   Rscript bench/fit.R --large    # also 10^6 x 50 (a few minutes, ~2 GB)
#
# For each simulated data set: time, cycles, log-likelihood and peak memory
# of fit_2pl() at its defaults, and, when the package mirt is installed,
# the same for mirt::mirt(data, 1, itemtype = "2PL") at its defaults in the
# same process, with the time ratio quovela / mirt.
#
# Peak memory is R's own "max used" from gc() (cells and vectors together,
# the data included), reset before each fit, and the process's peak
# resident size (VmHWM) at the end.

source(file.path("tools", "common.R"))
source(file.path("bench", "common.R"))
ensure_packages("Rcpp")
install_checkout(".")
library(quovela)
have_mirt <- requireNamespace("mirt", quietly = TRUE)
large <- "--large" %in% commandArgs(trailingOnly = TRUE)

run_case <- function(n, n_items, seed) {
  set.seed(seed)
  a <- stats::runif(n_items, 0.5, 2.5)
  nu <- stats::rnorm(n_items)
  # Drawn in chunks, so that the drawing itself leaves no large temporaries
  # behind to inflate R's heap before the fit is measured.
  x <- matrix(0L, n, n_items, dimnames = list(NULL, paste0("item", seq_len(n_items))))
  for (start in seq(1, n, by = 50000)) {
    rows <- start:min(n, start + 49999)
    x[rows, ] <- simulate_2pl(length(rows), a, nu)
  }
  data_mb <- as.numeric(utils::object.size(x)) / 2^20
  q <- measure(fit_2pl(x, verbose = FALSE))
  fit <- q$value
  cat(sprintf("%8d x %-3d  data %7.1f MB | quovela %8.2f s  %3d cycles (%d E-steps)  logLik %.4f  R peak %7.1f MB  converged %s\n",
              n, n_items, data_mb, q$time, fit$cycles, fit$estep_count, fit$loglik,
              q$peak_mb, fit$converged))
  if (have_mirt && n <= 1e5) {
    m <- measure(mirt::mirt(as.data.frame(x), 1, itemtype = "2PL", verbose = FALSE))
    ll_m <- mirt::extract.mirt(m$value, "logLik")
    cat(sprintf("%21s | mirt    %8.2f s  %3d cycles               logLik %.4f  R peak %7.1f MB\n",
                "", m$time, mirt::extract.mirt(m$value, "iterations"), ll_m, m$peak_mb))
    cat(sprintf("%21s | time ratio quovela / mirt %.3f; logLik quovela - mirt %.2e\n",
                "", q$time / m$time, fit$loglik - ll_m))
  }
  invisible(fit)
}

cat(sprintf("R %s; BLAS %s\n", getRversion(), extSoftVersion()[["BLAS"]]))
if (!have_mirt) cat("mirt is not installed: no comparison\n")
run_case(10000, 50, 1)
run_case(100000, 20, 2)
if (large) run_case(1e6, 50, 3)
cat(sprintf("process peak resident size %.0f MB\n", peak_rss_mb()))
