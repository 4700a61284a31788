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
# 3. DIF: rejection rates of dif_test()'s likelihood-ratio and score tests
#    in data without DIF (level) and with a threshold shift of 0.5 in one
#    item (power), and how close the two statistics are.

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

# Both tests on the same replications: the p-values of every item, and
# the two statistics side by side.
dif_rates <- function(shift) {
  runs <- lapply(seq_len(reps), function(r) {
    nu_r <- cbind(nu10, nu10)
    nu_r[4, 2] <- nu10[4] + shift
    z <- simulate_2pl(2000, a10, nu_r, group = rep(c("A", "B"), each = 1000),
                      mean = c(0, 0.3), seed = 1000 + r)
    f <- fit_2pl(z, group = rep(c("A", "B"), each = 1000), se = FALSE, verbose = FALSE)
    list(LR = dif_test(f), score = dif_test(f, test = "score"))
  })
  pick <- function(test, col) vapply(runs, function(r) r[[test]][[col]], numeric(10))
  list(p = list(LR = pick("LR", "p_value"), score = pick("score", "p_value")),
       x2 = list(LR = pick("LR", "X2"), score = pick("score", "X2")))
}
report_dif <- function(label, res, dif_item = NULL) {
  for (test in c("LR", "score")) {
    p <- res$p[[test]]
    if (is.null(dif_item)) {
      cat(sprintf("%s, %-5s: rejected at 5%% %.3f, at 1%% %.3f, mean p %.3f (per item at 5%%: %s)\n",
                  label, test, mean(p < 0.05), mean(p < 0.01), mean(p),
                  paste(sprintf("%.2f", rowMeans(p < 0.05)), collapse = " ")))
    } else {
      cat(sprintf("%s, %-5s: item%d rejected at 5%% %.3f; the other items %.3f\n", label, test,
                  dif_item, mean(p[dif_item, ] < 0.05), mean(p[-dif_item, ] < 0.05)))
    }
  }
  d <- res$x2$score - res$x2$LR
  agree <- mean((res$p$LR < 0.05) == (res$p$score < 0.05))
  cat(sprintf("%s: score - LR statistic median %+.4f, 95%% of |differences| below %.3f; same decision at 5%% in %.3f\n",
              label, stats::median(d), stats::quantile(abs(d), 0.95), agree))
}
report_dif(sprintf("DIF without DIF (%d replications x 10 items)", reps), dif_rates(0))
report_dif("DIF with item4 shifted by 0.5", dif_rates(0.5), dif_item = 4)
