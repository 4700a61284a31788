# Calibration of M2 on designs with missing answers and on group fits (not
# a test): the rejection rates under the model at 5% and 10%.
#
#   Rscript bench/m2.R            # 400 replications of each design
#   Rscript bench/m2.R --reps 100

source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "400"))
a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9)
nu <- c(-0.5, 0, 0.5, 1, 0, -1)
designs <- list(
  "booklets: thirds without items 1-2, 5-6" = function(r) {
    x <- simulate_2pl(1500, a, nu, seed = r)
    x[1:500, 1:2] <- NA
    x[501:1000, 5:6] <- NA
    fit_2pl(x, verbose = FALSE, se = FALSE)
  },
  "10% missing at random" = function(r) {
    x <- simulate_2pl(1500, a, nu, seed = r)
    set.seed(r)
    x[sample(length(x), 0.1 * length(x))] <- NA
    fit_2pl(x, verbose = FALSE, se = FALSE)
  },
  "two groups, means 0 and 0.5" = function(r) {
    g <- rep(c("A", "B"), each = 750)
    x <- simulate_2pl(1500, a, nu, group = g, mean = c(0, 0.5), seed = r)
    fit_2pl(x, group = g, verbose = FALSE, se = FALSE)
  }
)
for (name in names(designs)) {
  p <- unlist(parallel::mclapply(seq_len(reps), function(r) model_fit(designs[[name]](r))$p_value,
                                 mc.cores = 8))
  cat(sprintf("%-42s rejection at 5%% %.3f, at 10%% %.3f (%d replications)\n", name,
              mean(p < 0.05), mean(p < 0.1), length(p)))
}
