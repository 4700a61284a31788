# Calibration of the infit and outfit z values under the model (not a test).
#
#   Rscript bench/item-fit-calibration.R [--reps 200] [--n 3000]
#
# Data drawn from a 2PL with 12 items, fitted by it, `--reps` times. For
# the mean squares over the persons' posteriors (the default) and at the
# EAP, the mean and SD of z_outfit and z_infit over all items and
# replications, the rates of |z| > 1.96, and the range of the mean
# squares. Under the model the posterior form's z values should be about
# N(0, 1); the EAP's shrinkage pulls the mean squares under 1.

source(file.path("bench", "common.R"))

reps <- as.integer(option_value("--reps", "200"))
n <- as.integer(option_value("--n", "3000"))
a <- c(0.7, 0.9, 1.1, 1.3, 1.5, 1.7, 0.8, 1.0, 1.2, 1.4, 1.6, 2.0)
nu <- c(-1.5, -1, -0.6, -0.3, 0, 0.2, 0.4, 0.7, 1, 1.3, -0.1, 0.5)

t0 <- proc.time()[["elapsed"]]
runs <- lapply(seq_len(reps), function(r) {
  x <- simulate_2pl(n, a, nu, seed = 1000 + r)
  attr(x, "theta") <- NULL
  fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
  list(posterior = as.data.frame(item_fit(fit, "infit")),
       EAP = as.data.frame(item_fit(fit, "infit", ability = "EAP")))
})
cat(sprintf("%d replications of %d x %d from a 2PL, fitted by it (%.0f s)\n", reps, n,
            length(a), proc.time()[["elapsed"]] - t0))
for (form in c("posterior", "EAP")) {
  tab <- do.call(rbind, lapply(runs, `[[`, form))
  cat(sprintf("%s:\n", form))
  for (s in c("outfit", "infit")) {
    z <- tab[[paste0("z_", s)]]
    cat(sprintf("  %-6s mean square %.3f to %.3f; z mean %6.3f, SD %.3f, |z| > 1.96 in %.3f\n",
                s, min(tab[[s]]), max(tab[[s]]), mean(z), stats::sd(z), mean(abs(z) > 1.96)))
  }
}
