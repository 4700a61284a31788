# Calibration of the true-score equating SEs after separate calibrations
# linked through anchor items (not a test): the SD of the equivalents over
# replications against the mean of their reported SEs, score by score.
#
#   Rscript bench/equating.R                 # 300 replications
#   Rscript bench/equating.R --reps 100 --cores 2
#
# Form X and form Y each have 10 items of their own and `anchors` shared
# ones; X's population is N(0.5, 1.2^2), Y's N(0, 1), 2,000 persons each.
# X is put on Y's scale by Stocking-Lord and equated to Y; the SEs carry
# the link's error. Reported per design: SE / SD at every interior score
# (the target is 0.9 to 1.1), and the same with the constants taken as
# known (rescale_fit() given A and B), which leaves the link's error out.

source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "300"))
cores <- as.integer(option_value("--cores", "4"))

one_rep <- function(r, anchors) {
  set.seed(5000 + anchors)
  a <- stats::runif(20 + anchors, 0.8, 1.8)
  nu <- stats::rnorm(20 + anchors)
  names(a) <- names(nu) <- sprintf("i%02d", seq_along(a))
  x_items <- c(seq_len(anchors), anchors + 1:10)
  y_items <- c(seq_len(anchors), anchors + 10 + 1:10)
  x <- simulate_2pl(2000, a[x_items], nu[x_items], mean = 0.5, var = 1.44, seed = r)
  y <- simulate_2pl(2000, a[y_items], nu[y_items], seed = 10000 + r)
  fx <- fit_2pl(x, verbose = FALSE)
  fy <- fit_2pl(y, verbose = FALSE)
  link <- link_fits(fx, fy)
  with_link <- equate_scores(rescale_fit(fx, link), fy)
  known <- equate_scores(rescale_fit(fx, A = link$A, B = link$B), fy)
  cbind(equivalent = with_link$equivalent, se = with_link$se, se_known = known$se)
}

for (anchors in c(2, 8)) {
  t0 <- proc.time()[["elapsed"]]
  runs <- parallel::mclapply(seq_len(reps), one_rep, anchors = anchors, mc.cores = cores)
  runs <- runs[!vapply(runs, inherits, logical(1), "try-error")]
  eq <- sapply(runs, function(r) r[, "equivalent"])
  se <- sapply(runs, function(r) r[, "se"])
  known <- sapply(runs, function(r) r[, "se_known"])
  inner <- 2:(nrow(eq) - 1)
  sd <- apply(eq[inner, ], 1, stats::sd)
  ratio <- rowMeans(se[inner, ]) / sd
  ratio_known <- rowMeans(known[inner, ]) / sd
  cat(sprintf("%d anchors, %d replications, %.0f s\n", anchors, length(runs),
              proc.time()[["elapsed"]] - t0))
  cat(sprintf("  SE / SD with the link's error: %s\n", paste(sprintf("%.2f", ratio), collapse = " ")))
  cat(sprintf("  range %.2f to %.2f\n", min(ratio), max(ratio)))
  cat(sprintf("  SE / SD, constants known:       %s\n",
              paste(sprintf("%.2f", ratio_known), collapse = " ")))
  cat(sprintf("  range %.2f to %.2f\n", min(ratio_known), max(ratio_known)))
}
