# Benchmark of long-format (sparse) response data (not a test).
#
#   Rscript bench/long.R            # memory, 10^6 x 500 on 1 and 4 workers, mirt at 10^5 x 500
#   Rscript bench/long.R --huge     # also 10^7 x 1,000 with 20 responses each on 8 workers
#   Rscript bench/long.R --case NAME  # one case: memory, million, mirt, huge
#
# Every case runs in an R process of its own, so that its memory figures
# are its own. Data: a booklet design (simulate_booklets()), items on a
# circle, booklets of k consecutive items overlapping by half, slopes in
# [0.7, 1.8], thresholds in [-1.5, 1.5].
#
# Memory: the peak of R's heap in the main process during fit_2pl() beyond
# what was in use before it (the long data included there, not here),
# against the size of the response triplets as integers (12 bytes per
# response); and each worker's private memory and peak resident size at the
# end of the fit (a forked worker's resident size counts pages it shares).

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
case <- option_value("--case", NULL)

booklet_data <- function(n, n_items, k, seed) {
  set.seed(seed)
  a <- stats::runif(n_items, 0.7, 1.8)
  nu <- stats::runif(n_items, -1.5, 1.5)
  names(a) <- sprintf("item%04d", seq_len(n_items))
  list(long = simulate_booklets(n, a, nu, booklet_items = k, seed = seed + 1), a = a, nu = nu)
}

mb <- function(bytes) bytes / 2^20
heap_used_mb <- function() sum(gc()[, 2])

# Fits long data on `workers` workers, which the fit forks from this
# process. While it runs, a shell loop samples the private memory of this
# process's children (the workers: the pages they do not share with this
# process) twice a second: the largest, and the largest sum over them.
fit_long <- function(long, workers, se) {
  log <- tempfile()
  system(sprintf(paste0("(while kill -0 %d 2>/dev/null; do for p in $(ps -o pid= --ppid %d); do ",
                        "grep -h '^Private_' /proc/$p/smaps_rollup 2>/dev/null | ",
                        "awk '{s += $2} END {print s + 0}'; done | ",
                        "awk '{s += $1; if ($1 > m) m = $1} END {print m + 0, s + 0}'; ",
                        "sleep 0.5; done) > %s 2>/dev/null &"), Sys.getpid(), Sys.getpid(), log))
  before <- heap_used_mb()
  m <- measure(fit_2pl(long, se = se, verbose = FALSE, cores = workers))
  samples <- utils::read.table(log, col.names = c("max", "sum"))
  worker_mb <- if (workers > 1) cbind(private = max(samples$max) / 1024, peak = max(samples$sum) / 1024)
  list(fit = m$value, time = m$time, heap_mb = m$peak_mb - before, workers = worker_mb)
}

report <- function(label, n, long, run) {
  trip <- mb(12 * length(long$x))
  w <- run$workers
  cat(sprintf(paste0("%-34s %8.1f s  cycles %3d  heap peak %7.0f MB = %.2f x triplets (%.0f MB)",
                     "%s  main VmHWM %6.0f MB\n"),
              label, run$time, run$fit$cycles, run$heap_mb, run$heap_mb / trip, trip,
              if (is.null(w)) "" else sprintf("  workers' private memory: largest %.0f MB, all %.0f MB",
                                             w[, "private"], w[, "peak"]),
              peak_rss_mb()))
}

run_case <- function(case) {
  if (case == "memory") {
    d <- booklet_data(1e5, 500, 40, 1)
    long <- long_responses(d$long)
    rm(d)
    run <- fit_long(long, 1, se = TRUE)
    report("10^5 x 500 (40 each), SEs, 1", 1e5, long, run)
  } else if (case == "million") {
    d <- booklet_data(1e6, 500, 40, 2)
    t0 <- proc.time()[["elapsed"]]
    long <- long_responses(d$long)
    cat(sprintf("long_responses() of 4 x 10^7 rows: %.1f s\n", proc.time()[["elapsed"]] - t0))
    truth <- d[c("a", "nu")]
    rm(d)
    runs <- list()
    for (w in c(1, 4)) {
      runs[[w]] <- fit_long(long, w, se = TRUE)
      report(sprintf("10^6 x 500 (40 each), SEs, %d", w), 1e6, long, runs[[w]])
    }
    cat(sprintf("4 workers / 1: speed-up %.2f; estimates identical %s; max |a - true| %.3f\n",
                runs[[1]]$time / runs[[4]]$time,
                identical(coef(runs[[1]]$fit), coef(runs[[4]]$fit)),
                max(abs(coef(runs[[1]]$fit)[, "a"] - truth$a))))
  } else if (case == "huge") {
    d <- booklet_data(1e7, 1000, 20, 3)
    t0 <- proc.time()[["elapsed"]]
    long <- long_responses(d$long)
    cat(sprintf("long_responses() of 2 x 10^8 rows: %.1f s, main VmHWM %.0f MB\n",
                proc.time()[["elapsed"]] - t0, peak_rss_mb()))
    rm(d)
    invisible(gc())
    run <- fit_long(long, 8, se = FALSE)
    report("10^7 x 1000 (20 each), no SEs, 8", 1e7, long, run)
  } else if (case == "mirt") {
    d <- booklet_data(1e5, 500, 40, 4)
    long <- long_responses(d$long)
    dense <- matrix(NA_integer_, 1e5, 500, dimnames = list(NULL, names(d$a)))
    dense[cbind(d$long$person, as.integer(d$long$item))] <- d$long$response
    q_long <- measure(fit_2pl(long, se = FALSE, verbose = FALSE))
    q_dense <- measure(fit_2pl(dense, se = FALSE, verbose = FALSE))
    cat(sprintf("10^5 x 500 quovela long  %.1f s, dense %.1f s (logLik %.4f, %.4f)\n",
                q_long$time, q_dense$time, q_long$value$loglik, q_dense$value$loglik))
    if (requireNamespace("mirt", quietly = TRUE)) {
      m <- measure(mirt::mirt(as.data.frame(dense), 1, itemtype = "2PL", quadpts = 61,
                              theta_lim = c(-6, 6), verbose = FALSE))
      cat(sprintf("10^5 x 500 mirt (dense)  %.1f s (logLik %.4f); quovela long / mirt %.3f\n",
                  m$time, mirt::logLik(m$value), q_long$time / m$time))
    } else cat("mirt not installed\n")
  }
}

if (!is.null(case)) {
  run_case(case)
} else {
  cases <- c("memory", "million", "mirt", if ("--huge" %in% args) "huge")
  for (cs in cases) system2("Rscript", c(file.path("bench", "long.R"), "--case", cs))
}
