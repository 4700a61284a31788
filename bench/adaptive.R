# Benchmark of adaptive data (not a test): every person answers their own
# random 20 of 200 items, against a complete fit with as many answers
# (n persons x 20 items), on one core.
#
#   Rscript bench/adaptive.R --n 1e5            # fits without SEs, medians of --reps 3
#   Rscript bench/adaptive.R --n 2e6 --se --reps 1
#
# Memory: the peak of R's heap during the adaptive fit beyond what was in
# use before it, against the answers as triplets of integers (12 bytes
# each).

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(option_value("--n", 1e5))
reps <- as.integer(option_value("--reps", 3))
se <- "--se" %in% args
n_items <- 200L
k <- 20L

set.seed(1)
a <- stats::runif(n_items, 0.7, 1.8)
nu <- stats::runif(n_items, -1.5, 1.5)

# Long data of n persons with k random items each, made directly in the
# form of long_responses() (by person, then item).
adaptive_long <- function(n) {
  items <- unlist(lapply(seq_len(n), function(i) sort.int(sample.int(n_items, k))), use.names = FALSE)
  theta <- rep(stats::rnorm(n), each = k)
  x <- as.integer(stats::runif(n * k) < quovela:::item_prob(theta, a[items], nu[items]))
  structure(list(persons = seq_len(n), items = sprintf("item%03d", seq_len(n_items)),
                 person_column = "person", start = c(0L, seq_len(n) * k), item = items, x = x),
            class = "quovela_long")
}

long <- adaptive_long(n)
complete <- simulate_2pl(n, a[seq_len(k)], nu[seq_len(k)], seed = 2)
attr(complete, "theta") <- NULL

time_fit <- function(data) {
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- fit_2pl(data, se = se, verbose = FALSE)
    times[r] <- proc.time()[["elapsed"]] - t0
  }
  list(time = stats::median(times), fit = fit)
}

# Interleaved, so that a slow stretch of the shared machine falls on both.
before <- sum(gc(reset = TRUE)[, 2])
ad <- time_fit(long)
peak <- sum(gc()[, 6]) - before
co <- time_fit(complete)
cat(sprintf(paste0("adaptive: %s persons x %d items, %d answers each: fit%s %.1f s (%d cycles, ",
                   "%d E-steps); complete %s x %d: %.1f s (%d cycles); ratio %.2f\n"),
            format(n, big.mark = ","), n_items, k, if (se) " with SEs" else "", ad$time, ad$fit$cycles,
            ad$fit$estep_count, format(n, big.mark = ","), k, co$time, co$fit$cycles, ad$time / co$time))
cat(sprintf("memory of the adaptive fit beyond the data: %.0f MB, %.2f times the triplets (%.0f MB)\n",
            peak, peak / (12 * n * k / 2^20), 12 * n * k / 2^20))
