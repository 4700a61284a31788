# Mantel-Haenszel DIF against difR's difMH() (not a test; needs difR).
#
#   Rscript bench/dif-mh.R [--n 20000] [--reps 3]
#
# Two groups of n / 2 persons, 30 items, three of them with DIF in the
# focal group; without and with purification. Prints the largest
# difference of the statistics and odds ratios from difR's, and the two
# times side by side (medians of `reps` rounds, taken in turn) as a ratio.

source(file.path("bench", "common.R"))
if (!requireNamespace("difR", quietly = TRUE)) stop("bench/dif-mh.R compares with difR, which is not installed")
n <- as.integer(option_value("--n", "20000"))
reps <- as.integer(option_value("--reps", "3"))
a <- seq(0.6, 2, length.out = 30)
nu <- cbind(R = seq(-1.5, 1.5, length.out = 30), F = seq(-1.5, 1.5, length.out = 30))
nu[c(4, 11, 23), "F"] <- nu[c(4, 11, 23), "F"] + c(0.6, -0.4, 0.8)
g <- factor(rep(c("R", "F"), each = n / 2), c("R", "F"))
x <- simulate_2pl(n, a, nu, group = as.character(g), mean = c(0, -0.3), seed = 1)
attr(x, "theta") <- NULL
fit <- fit_2pl(x, group = g, se = FALSE, verbose = FALSE)
df <- as.data.frame(x)
for (purify in c(FALSE, TRUE)) {
  ours <- mh_dif(fit, purify = purify, p_adjust = "none")
  theirs <- difR::difMH(df, group = as.character(g), focal.name = "F", purify = purify)
  times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("quovela", "difR")))
  for (r in seq_len(reps)) {
    times[r, 1] <- system.time(mh_dif(fit, purify = purify, p_adjust = "none"))[["elapsed"]]
    times[r, 2] <- system.time(difR::difMH(df, group = as.character(g), focal.name = "F",
                                           purify = purify))[["elapsed"]]
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf(paste0("purify = %s: max |MH - difR| = %.2g, max |alpha - difR| = %.2g; ",
                     "quovela %.3f s, difR %.3f s (ratio %.2f)\n"),
              purify, max(abs(ours$MH - theirs$MH)), max(abs(ours$alpha_MH - theirs$alphaMH)),
              med[1], med[2], med[1] / med[2]))
}
