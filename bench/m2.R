# Calibration of M2 and S-X2 on designs with missing answers and on group
# fits (not a test): the rejection rates under the model at 5% and 10% (for
# S-X2 over every item of every replication).
#
#   Rscript bench/m2.R            # 400 replications of each design
#   Rscript bench/m2.R --reps 100
#   Rscript bench/m2.R --reps 100 --design histogram   # the designs whose name has it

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
  },
  # The histogram's weights are taken as known: df = margins less the
  # items' parameters (105 - 28 = 77).
  "histogram, 14 items" = function(r) {
    x <- simulate_2pl(2000, rep(a, length.out = 14), rep(nu, length.out = 14), seed = r)
    fit_2pl(x, latent = "histogram", verbose = FALSE, se = FALSE)
  }
)
only <- option_value("--design", NULL)
if (!is.null(only)) designs <- designs[grepl(only, names(designs), fixed = TRUE)]
for (name in names(designs)) {
  p <- parallel::mclapply(seq_len(reps), function(r) {
    fit <- designs[[name]](r)
    list(m2 = model_fit(fit)$p_value, sx2 = item_fit(fit, "S_X2")$p_value)
  }, mc.cores = as.integer(option_value("--cores", "8")))
  m2 <- vapply(p, `[[`, 0, "m2")
  sx2 <- unlist(lapply(p, `[[`, "sx2"))
  cat(sprintf("%-42s M2 rejection at 5%% %.3f, at 10%% %.3f; S-X2 %.3f, %.3f (%d replications)\n",
              name, mean(m2 < 0.05), mean(m2 < 0.1), mean(sx2 < 0.05, na.rm = TRUE),
              mean(sx2 < 0.1, na.rm = TRUE), length(m2)))
}
