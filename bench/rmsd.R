# RMSD item fit by group against TAM's IRT.RMSD() (CDM's generic; not a test; needs TAM).
#
#   Rscript bench/rmsd.R [--n 20000] [--groups 4] [--reps 3]
#
# n persons in `groups` groups of equal size, 30 items, two of them
# drifting in the last group, a tenth of the answers missing, unequal
# sampling weights. TAM is run group by group at quovela's estimates, the
# group's mean and variance and quovela's nodes (everything fixed), so
# that both compute the statistic at the same posterior. Prints the
# largest difference of RMSD and MD from TAM's, and the times side by side
# (medians of `reps` rounds): quovela's rmsd() for all groups against
# TAM's IRT.RMSD() of the groups' fitted models (their fits not timed).

source(file.path("bench", "common.R"))
if (!requireNamespace("TAM", quietly = TRUE)) stop("bench/rmsd.R compares with TAM, which is not installed")
n <- as.integer(option_value("--n", "20000"))
n_groups <- as.integer(option_value("--groups", "4"))
reps <- as.integer(option_value("--reps", "3"))
a <- seq(0.6, 2, length.out = 30)
nu <- matrix(seq(-1.5, 1.5, length.out = 30), 30, n_groups)
nu[c(5, 17), n_groups] <- nu[c(5, 17), n_groups] + c(0.8, -0.6)
g <- rep(sprintf("G%d", seq_len(n_groups)), each = n / n_groups)
x <- simulate_2pl(n, a, nu, group = g, mean = seq(0, 0.6, length.out = n_groups), seed = 1)
attr(x, "theta") <- NULL
set.seed(2)
x[matrix(runif(length(x)) < 0.1, nrow(x))] <- NA
w <- runif(n, 0.5, 3)
fit <- fit_2pl(x, group = g, weights = w, se = FALSE, verbose = FALSE)
cf <- coef(fit)
nodes <- fit$model$quad$nodes
tam_fits <- lapply(seq_len(n_groups), function(k) {
  rows <- g == fit$groups$group[k]
  TAM::tam.mml.2pl(x[rows, ], irtmodel = "2PL", pweights = w[rows],
                   B.fixed = cbind(seq_len(30), 2, 1, cf[, "a"]), xsi.fixed = cbind(seq_len(30), cf[, "nu"]),
                   beta.fixed = cbind(1, 1, fit$groups$mean[k]),
                   variance.fixed = cbind(1, 1, fit$groups$var[k]),
                   control = list(nodes = nodes, maxiter = 3, progress = FALSE))
})
ours <- rmsd(fit)
theirs <- lapply(tam_fits, CDM::IRT.RMSD)
tam_rmsd <- unlist(lapply(theirs, function(r) r$RMSD[, 2]))
tam_md <- unlist(lapply(theirs, function(r) r$MD[, 2]))
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("quovela", "TAM")))
for (r in seq_len(reps)) {
  times[r, 1] <- system.time(rmsd(fit))[["elapsed"]]
  times[r, 2] <- system.time(lapply(tam_fits, CDM::IRT.RMSD))[["elapsed"]]
}
med <- apply(times, 2, stats::median)
cat(sprintf(paste0("n = %d, %d groups: max |RMSD - TAM| = %.2g, max |MD - TAM| = %.2g; flagged %d; ",
                   "quovela %.3f s, TAM %.3f s (ratio %.2f)\n"),
            n, n_groups, max(abs(ours$rmsd - tam_rmsd)), max(abs(ours$md - tam_md)), sum(ours$flagged),
            med[1], med[2], med[1] / med[2]))
