# Benchmark of the model-checking statistics (not a test).
#
#   Rscript bench/diagnostics.R
#
# For 10,000 x 50 and 100,000 x 20 complete simulated data: the time of the
# fit and of model_fit(), item_fit() and residuals(type = "LD") on it, each
# with the peak of R's memory use while it ran (gc()'s "max used", the data
# and the fit included).

source(file.path("bench", "common.R"))

run_case <- function(n, n_items, seed) {
  set.seed(seed)
  x <- simulate_2pl(n, stats::runif(n_items, 0.5, 2.5), stats::rnorm(n_items))
  attr(x, "theta") <- NULL
  f <- measure(fit_2pl(x, verbose = FALSE))
  fit <- f$value
  cat(sprintf("%7d x %-3d fit                 %6.2f s   R peak %7.1f MB\n", n, n_items,
              f$time, f$peak_mb))
  for (what in c("model_fit", "item_fit", "residuals LD")) {
    m <- switch(what,
                model_fit = measure(model_fit(fit)),
                item_fit = measure(item_fit(fit)),
                `residuals LD` = measure(residuals(fit, type = "LD")))
    cat(sprintf("%11s %-20s %6.2f s   R peak %7.1f MB   time / fit %.2f\n", "", what, m$time,
                m$peak_mb, m$time / f$time))
  }
}

cat(sprintf("R %s; BLAS %s\n", getRversion(), extSoftVersion()[["BLAS"]]))
run_case(10000, 50, 1)
run_case(100000, 20, 2)
