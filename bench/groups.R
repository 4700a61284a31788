# Benchmark and simulation study of multiple-group fits (not a test).
#
#   Rscript bench/groups.R [replications]     # default 100
#
# (The time of a two-group 100,000 x 20 fit with one freed item against the
# single-group fit is in bench/fit.R.)
#
# 1. Time of dif_test() of all 10 items on two groups of 3,000 x 10 against
#    the one fit.
# 2. Recovery: replications of two groups of 1,500 (mean 0.5, variance 0.7
#    in the second): mean bias of the latent mean and variance, their
#    average SE against the SD of the estimates, and coverage of the 95%
#    intervals.
# 3. DIF: rejection rates at 5% of dif_test() in data without DIF (level)
#    and with a threshold shift of 0.5 in one item (power).

source(file.path("bench", "common.R"))
reps <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(reps)) reps <- 100L

cat(sprintf("R %s; BLAS %s\n", getRversion(), extSoftVersion()[["BLAS"]]))

a10 <- c(1, 1.5, 0.8, 1.2, 1, 0.9, 1.3, 1.1, 0.7, 1.4)
nu10 <- c(-1, 0, 0.5, 1, 0, -0.5, 0.3, -0.2, 0.8, 0.1)
g10 <- rep(c("A", "B"), each = 3000)
y <- simulate_2pl(6000, a10, nu10, group = g10, mean = c(0, 0.3), seed = 3)
one <- measure(fit_2pl(y, group = g10, verbose = FALSE))
dif <- measure(dif_test(one$value))
cat(sprintf("2 x 3,000 x 10: fit %.3f s; dif_test of 10 items %.3f s; ratio %.1f\n",
            one$time, dif$time, dif$time / one$time))

truth <- c(mean = 0.5, var = 0.7)
est <- t(vapply(seq_len(reps), function(r) {
  z <- simulate_2pl(3000, a10, nu10, group = rep(c("A", "B"), each = 1500),
                    mean = c(0, truth[["mean"]]), var = c(1, truth[["var"]]), seed = 100 + r)
  f <- fit_2pl(z, group = rep(c("A", "B"), each = 1500), verbose = FALSE)
  unlist(f$groups[2, c("mean", "se_mean", "var", "se_var")])
}, numeric(4)))
for (k in c("mean", "var")) {
  se <- est[, paste0("se_", k)]
  cover <- mean(abs(est[, k] - truth[[k]]) <= 1.96 * se)
  cat(sprintf("recovery of %-4s (%d replications): bias %+.4f, SD %.4f, mean SE %.4f, 95%% coverage %.3f\n",
              k, reps, mean(est[, k]) - truth[[k]], stats::sd(est[, k]), mean(se), cover))
}

dif_rates <- function(shift) {
  p <- vapply(seq_len(reps), function(r) {
    nu_r <- cbind(nu10, nu10)
    nu_r[4, 2] <- nu10[4] + shift
    z <- simulate_2pl(2000, a10, nu_r, group = rep(c("A", "B"), each = 1000),
                      mean = c(0, 0.3), seed = 1000 + r)
    f <- fit_2pl(z, group = rep(c("A", "B"), each = 1000), se = FALSE, verbose = FALSE)
    dif_test(f)$p_value
  }, numeric(10))
  p
}
null <- dif_rates(0)
cat(sprintf("DIF without DIF (%d replications x 10 items): rejected at 5%% %.3f (per item %s)\n",
            reps, mean(null < 0.05), paste(sprintf("%.2f", rowMeans(null < 0.05)), collapse = " ")))
alt <- dif_rates(0.5)
cat(sprintf("DIF with item4 shifted by 0.5: item4 rejected %.3f; the other items %.3f\n",
            mean(alt[4, ] < 0.05), mean(alt[-4, ] < 0.05)))
