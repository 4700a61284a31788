# Calibration of the model-checking statistics under simulation (not a test).
#
#   Rscript bench/calibration.R [replications]     # default 300
#
# Under the model (data drawn from a 2PL with 8 items, 1000 persons): the
# rejection rates at 5% and 1% of M2 and of every item's S-X2, and the mean
# p-value. Under misspecification: how often LD X2 ranks a dependent pair
# first (item 6 copies item 2's answer for a fifth of the persons) and how
# often S-X2 ranks an item with a guessing floor first and rejects it at 5%.

source(file.path("bench", "common.R"))

reps <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(reps)) reps <- 300L
a <- c(1, 1.3, 0.8, 1.6, 1.1, 0.9, 1.4, 1.2)
nu <- c(-0.5, 0, 0.4, -0.2, 0.8, -1, 0.3, 1)
n <- 1000

draw <- function(seed, kind) {
  set.seed(seed)
  theta <- stats::rnorm(n)
  p <- stats::plogis(outer(theta, a) - rep(nu, each = n))
  if (kind == "guessing") p[, 5] <- 0.4 + 0.6 * stats::plogis(2 * theta - 1.5)
  x <- matrix(as.integer(stats::runif(length(p)) < p), n)
  if (kind == "dependent") {
    copy <- stats::runif(n) < 0.2
    x[copy, 6] <- x[copy, 2]
  }
  x
}

t0 <- proc.time()[["elapsed"]]
null <- vapply(seq_len(reps), function(r) {
  fit <- fit_2pl(draw(r, "model"), se = FALSE, verbose = FALSE)
  c(model_fit(fit)$p_value, item_fit(fit, "S_X2")$p_value)
}, numeric(1 + length(a)))
rate <- function(p, level) mean(p < level, na.rm = TRUE)
cat(sprintf("%d replications of %d x %d under the model (%.0f s)\n", reps, n, length(a),
            proc.time()[["elapsed"]] - t0))
cat(sprintf("  M2:   rejected at 5%% %.3f, at 1%% %.3f, mean p %.3f\n",
            rate(null[1, ], 0.05), rate(null[1, ], 0.01), mean(null[1, ])))
cat(sprintf("  S-X2: rejected at 5%% %.3f, at 1%% %.3f, mean p %.3f (all items)\n",
            rate(null[-1, ], 0.05), rate(null[-1, ], 0.01), mean(null[-1, ], na.rm = TRUE)))
cat(sprintf("        by item at 5%%: %s\n",
            paste(sprintf("%.3f", apply(null[-1, ], 1, rate, 0.05)), collapse = " ")))

mis_reps <- min(reps, 100L)
dep <- vapply(seq_len(mis_reps), function(r) {
  fit <- fit_2pl(draw(10000 + r, "dependent"), se = FALSE, verbose = FALSE)
  ld <- residuals(fit, type = "LD")
  top <- sort(unname(which(ld == max(ld, na.rm = TRUE), arr.ind = TRUE)[1, ]))
  c(identical(top, c(2L, 6L)), attr(ld, "p_value")[2, 6] < 0.05)
}, logical(2))
guess <- vapply(seq_len(mis_reps), function(r) {
  fit <- fit_2pl(draw(20000 + r, "guessing"), se = FALSE, verbose = FALSE)
  p <- item_fit(fit, "S_X2")$p_value
  c(which.min(p) == 5, p[5] < 0.05)
}, logical(2))
cat(sprintf("%d replications under misspecification\n", mis_reps))
cat(sprintf("  dependent pair (2, 6): ranked first by LD X2 %.2f, rejected at 5%% %.2f\n",
            mean(dep[1, ]), mean(dep[2, ])))
cat(sprintf("  guessing item 5:      ranked first by S-X2 %.2f, rejected at 5%% %.2f\n",
            mean(guess[1, ]), mean(guess[2, ])))
