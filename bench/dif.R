# Benchmark of dif_test() on workers (not a test).
#
#   Rscript bench/dif.R [workers] [--reps R]   # default 1,2,4; 5 rounds
#
# Likelihood-ratio DIF tests of 20 items on two groups of 5,000 x 20, on one
# worker and on several: the refits run whole on a pool of workers (each
# worker one refit at a time, its passes in that worker), and, for the
# comparison, one refit after another with the passes of each spread over
# the workers. The score test of the same items is timed beside them. The
# machine may be shared: the worker counts are timed in turn, round after
# round, and each count's median is reported.

source(file.path("bench", "common.R"))
arg <- commandArgs(trailingOnly = TRUE)[1]
workers <- if (is.na(arg) || startsWith(arg, "--")) c(1L, 2L, 4L) else as.integer(strsplit(arg, ",")[[1]])
reps <- as.integer(option_value("--reps", "5"))

cat(sprintf("R %s; BLAS %s; %d cores\n", getRversion(), extSoftVersion()[["BLAS"]],
            parallel::detectCores()))
a <- seq(0.6, 2, length.out = 20)
nu <- cbind(A = seq(-1.5, 1.5, length.out = 20), B = seq(-1.5, 1.5, length.out = 20))
nu[5, "B"] <- nu[5, "B"] + 0.5
g <- rep(c("A", "B"), each = 5000)
x <- simulate_2pl(10000, a, nu, group = g, mean = c(0, 0.3), var = c(1, 0.8), seed = 1)
fit <- fit_2pl(x, group = g, se = FALSE, verbose = FALSE)
one_fit <- measure(fit_2pl(x, group = g, se = FALSE, verbose = FALSE))$time
cat(sprintf("2 x 5,000 x 20: one fit %.2f s\n", one_fit))

ns <- asNamespace("quovela")
spread <- function(n) {
  # One refit after another, each on all `n` workers (the passes spread).
  base <- fit
  tasks <- lapply(fit$model$items, function(item) list(item = item, scheme = "drop", base_free = NULL))
  old <- options(quovela.parallel_min_size = 0)
  on.exit(options(old))
  lapply(tasks, function(t) ns$lr_dif_task(base, t, list(n = n, cluster = NULL)))
}
times <- matrix(NA_real_, reps, length(workers))
results <- vector("list", length(workers))
for (r in seq_len(reps)) {
  for (k in seq_along(workers)) {
    pooled <- measure(dif_test(fit, cores = workers[k], verbose = FALSE))
    times[r, k] <- pooled$time
    results[[k]] <- pooled$value
  }
}
med <- apply(times, 2, stats::median)
for (k in seq_along(workers)) {
  n <- workers[k]
  line <- sprintf(paste0("dif_test, 20 items, %d worker%s: median %.2f s of %d (%.2f fits; ",
                         "speed-up %.2f; identical %s)"),
                  n, if (n > 1) "s" else "", med[k], reps, med[k] / one_fit, med[1] / med[k],
                  identical(results[[k]]$X2, results[[1]]$X2))
  if (n > 1) {
    s <- measure(spread(n))
    line <- sprintf("%s; passes spread instead: %.2f s", line, s$time)
  }
  cat(line, "\n")
}
score <- measure(dif_test(fit, test = "score"))
cat(sprintf("score test of the same 20 items: %.2f s (%.2f fits)\n", score$time,
            score$time / one_fit))
