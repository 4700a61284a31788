# Benchmark of fit_2pl() (not a test).
#
#   Rscript bench/fit.R                      # 10,000 x 50 and 100,000 x 20
#   Rscript bench/fit.R --large              # also 10^6 x 50 (minutes, ~2 GB)
#   Rscript bench/fit.R --workers 1,2,4,8    # each case on these numbers of workers
#   Rscript bench/fit.R --baseline LIB       # also the fit of the quovela installed in LIB
#
# For each simulated data set and number of workers: time, cycles,
# log-likelihood, the speed-up over 1 worker, whether the estimates are
# identical() to those of 1 worker, the time of one E-step alone, the peak
# of R's memory in the main process (gc()'s "max used", the data included,
# reset before the fit) and, for the largest worker, its private memory at
# the end of the fit (the pages it does not share with the main process; a
# forked worker's resident size also counts the main process's pages that
# it maps) and its peak resident size (VmHWM). With --baseline, the same
# data are fitted by another installed version in a separate R process, for
# the speed-up over it and its main-process peak. Then a two-group 100,000 x
# 20 fit with one freed item against the single-group fit of the same data.
# When the package mirt is installed, mirt::mirt(data, 1, itemtype = "2PL")
# is timed too (up to 10^5 persons).

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
have_mirt <- requireNamespace("mirt", quietly = TRUE)
large <- "--large" %in% args
workers <- as.integer(strsplit(option_value("--workers", "1"), ",")[[1]])
baseline <- option_value("--baseline", NA)

# The largest worker's peak resident size, read just before the fit's
# workers stop.
worker_peak <- new.env()
trace("stop_backend", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
  pids <- backend$workers$pid
  if (length(pids) > 0) {
    assign("hwm", max(vapply(pids, peak_rss_mb, numeric(1))), envir = .(worker_peak))
    assign("private", max(vapply(pids, private_mb, numeric(1))), envir = .(worker_peak))
  }
}))

simulate_case <- function(n, n_items, seed) {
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
  x
}

# Seconds per E-step at the fit's estimates, on `cores` workers.
estep_time <- function(fit, cores, reps = 3) {
  ns <- asNamespace("quovela")
  backend <- ns$new_backend(fit$model$data, cores)
  on.exit(ns$stop_backend(backend))
  t0 <- proc.time()[["elapsed"]]
  for (r in seq_len(reps)) ns$estep_at(fit$model, fit$par, backend)
  (proc.time()[["elapsed"]] - t0) / reps
}

baseline_time <- function(x) {
  file <- tempfile(fileext = ".rds")
  saveRDS(x, file)
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf('library(quovela, lib.loc = "%s")', baseline),
               sprintf('x <- readRDS("%s")', file),
               'invisible(gc(reset = TRUE))',
               't <- system.time(f <- fit_2pl(x, verbose = FALSE))[["elapsed"]]',
               'g <- gc()',
               'cat(t, sprintf("%.4f", f$loglik), sum(g[, ncol(g)]), "\\n")'), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(strsplit(tail(out, 1), " ")[[1]])
}

run_case <- function(n, n_items, seed) {
  x <- simulate_case(n, n_items, seed)
  cat(sprintf("\n%d x %d, data %.1f MB\n", n, n_items, as.numeric(utils::object.size(x)) / 2^20))
  cat("workers   time (s)  speed-up  cycles  logLik            identical  E-step (s)  main peak MB  worker private / peak MB\n")
  first <- NULL
  for (k in workers) {
    rm(list = ls(worker_peak), envir = worker_peak)
    q <- measure(fit_2pl(x, cores = k, verbose = FALSE))
    fit <- q$value
    if (is.null(first)) first <- list(fit = fit, time = q$time)
    same <- identical(coef(fit), coef(first$fit)) && identical(fit$vcov, first$fit$vcov) &&
      identical(fit$loglik_trace, first$fit$loglik_trace)
    cat(sprintf("%7d  %9.2f  %8.2f  %6d  %.4f  %9s  %10.3f  %12.1f  %24s\n", k, q$time,
                first$time / q$time, fit$cycles, fit$loglik, same, estep_time(fit, k), q$peak_mb,
                if (exists("hwm", envir = worker_peak)) {
                  sprintf("%.1f / %.1f", worker_peak$private, worker_peak$hwm)
                } else "-"))
  }
  if (!is.na(baseline)) {
    b <- baseline_time(x)
    cat(sprintf("baseline (%s): %.2f s, logLik %.4f, main peak %.1f MB; 1 worker is %.2f times as fast\n",
                baseline, b[1], b[2], b[3], b[1] / first$time))
  }
  if (have_mirt && n <= 1e5) {
    m <- measure(mirt::mirt(as.data.frame(x), 1, itemtype = "2PL", verbose = FALSE))
    cat(sprintf("mirt: %.2f s, logLik %.4f; quovela / mirt %.3f\n", m$time,
                mirt::extract.mirt(m$value, "logLik"), first$time / m$time))
  }
}

cat(sprintf("R %s; BLAS %s; %d cores\n", getRversion(), extSoftVersion()[["BLAS"]],
            parallel::detectCores()))
if (!have_mirt) cat("mirt is not installed: no comparison\n")
# Two groups of 50,000 (the second 0.4 higher, variance 0.8) with item3's
# threshold 0.5 higher in the second, fitted with item3 freed, against the
# fit of the same data as one group.
two_groups <- function() {
  set.seed(1)
  a <- stats::runif(20, 0.5, 2)
  nu <- stats::rnorm(20)
  g <- rep(c("A", "B"), each = 50000)
  nu_g <- cbind(nu, nu)
  nu_g[3, 2] <- nu[3] + 0.5
  x <- simulate_2pl(100000, a, nu_g, group = g, mean = c(0, 0.4), var = c(1, 0.8), seed = 2)
  one <- measure(fit_2pl(x, verbose = FALSE))
  two <- measure(fit_2pl(x, group = g, free_items = "item3", verbose = FALSE))
  cat(sprintf(paste0("\n100,000 x 20 in two groups: as one group %.2f s (%d cycles); two groups, ",
                     "item3 freed %.2f s (%d cycles); ratio %.2f, per cycle %.2f\n"),
              one$time, one$value$cycles, two$time, two$value$cycles, two$time / one$time,
              (two$time / two$value$cycles) / (one$time / one$value$cycles)))
}

run_case(10000, 50, 1)
run_case(100000, 20, 2)
two_groups()
if (large) run_case(1e6, 50, 3)
cat(sprintf("\nprocess peak resident size %.0f MB\n", peak_rss_mb()))
