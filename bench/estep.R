# Benchmark of one E-step (not a test): complete data of n persons x 20
# items against adaptive data of as many answers (n persons, each their own
# 20 of 200 items), on one core, each at its fit's estimates; the two
# interleaved, so that a slow stretch of the shared machine falls on both.
# The fits' own times follow, with their numbers of E-steps: a fit's time is
# its E-steps' times their number, and its set-up.
#
#   Rscript bench/estep.R                 # n = 10^5, medians of --reps 5 runs of 10 E-steps
#   Rscript bench/estep.R --n 2e5 --reps 3

source(file.path("bench", "common.R"))
n <- as.numeric(option_value("--n", 1e5))
reps <- as.integer(option_value("--reps", 5))
n_items <- 200L
k <- 20L
estep_at <- getFromNamespace("estep_at", "quovela")

set.seed(1)
a <- stats::runif(n_items, 0.7, 1.8)
nu <- stats::runif(n_items, -1.5, 1.5)
items <- unlist(lapply(seq_len(n), function(i) sort.int(sample.int(n_items, k))), use.names = FALSE)
theta <- rep(stats::rnorm(n), each = k)
x <- as.integer(stats::runif(n * k) < getFromNamespace("item_prob", "quovela")(theta, a[items], nu[items]))
adaptive <- structure(list(persons = seq_len(n), items = sprintf("item%03d", seq_len(n_items)),
                           person_column = "person", start = c(0L, seq_len(n) * k), item = items,
                           x = x),
                      class = "quovela_long")
complete <- simulate_2pl(n, a[seq_len(k)], nu[seq_len(k)], seed = 2)
attr(complete, "theta") <- NULL

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
fit_time <- list(adaptive = numeric(reps), complete = numeric(reps))
fits <- list()
for (r in seq_len(reps)) {
  for (d in c("adaptive", "complete")) {
    fit_time[[d]][r] <- timed(fits[[d]] <- fit_2pl(get(d), se = FALSE, verbose = FALSE))
  }
}
step_time <- list(adaptive = numeric(reps), complete = numeric(reps))
for (r in seq_len(reps)) {
  for (d in c("adaptive", "complete")) {
    f <- fits[[d]]
    step_time[[d]][r] <- timed(for (i in 1:10) estep_at(f$model, f$par)) / 10
  }
}
med <- function(v) stats::median(v)
cat(sprintf("one E-step: adaptive %s x %d of %d items %.1f ms, complete %s x %d %.1f ms; ratio %.2f\n",
            format(n, big.mark = ","), k, n_items, 1000 * med(step_time$adaptive),
            format(n, big.mark = ","), k, 1000 * med(step_time$complete),
            med(step_time$adaptive) / med(step_time$complete)))
cat(sprintf("fit without SEs: adaptive %.2f s (%d E-steps), complete %.2f s (%d E-steps); ratio %.2f\n",
            med(fit_time$adaptive), fits$adaptive$estep_count, med(fit_time$complete),
            fits$complete$estep_count, med(fit_time$adaptive) / med(fit_time$complete)))
