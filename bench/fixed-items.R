# Benchmark of a fixed-item calibration (not a test).
#
#   Rscript bench/fixed-items.R [persons]     # default 100000
#
# An item bank of 200 items with known parameters; a new form of 30 bank
# items (the anchors) and 50 new items, taken by a population N(0.3, 1.2^2)
# on the bank's scale. fit_2pl() calibrates the new items with the anchors
# fixed and the population's mean and variance estimated; mirt does the
# same through its fixed-parameter calibration (anchors' parameters given
# with est = FALSE, MEAN_1 and COV_11 freed), 61 quadrature points on
# [-6, 6] for both. Reported: times, cycles, log-likelihoods, and how far
# the two calibrations are apart.

source(file.path("bench", "common.R"))
n <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(n)) n <- 100000L

set.seed(11)
bank <- data.frame(item = sprintf("bank%03d", 1:200), a = stats::runif(200, 0.6, 2),
                   nu = stats::rnorm(200))
anchors <- sort(sample(200, 30))
new_a <- stats::runif(50, 0.6, 2)
new_nu <- stats::rnorm(50)
a <- c(bank$a[anchors], new_a)
nu <- c(bank$nu[anchors], new_nu)
names(a) <- c(bank$item[anchors], sprintf("new%02d", 1:50))
x <- simulate_2pl(n, a, nu, mean = 0.3, var = 1.2^2, seed = 12)
attr(x, "theta") <- NULL
cat(sprintf("R %s; %s persons x %d items (30 anchors from a bank of 200, 50 new)\n",
            getRversion(), format(n, big.mark = ","), ncol(x)))

ours <- measure(fit_2pl(x, fixed_items = bank, ref_mean = NA, ref_var = NA, verbose = FALSE))
f <- ours$value
cat(sprintf("quovela: %.1f s, %d cycles (%d E-steps), log-likelihood %.3f, mean %.4f (SE %.4f), var %.4f (SE %.4f)\n",
            ours$time, f$cycles, f$estep_count, f$loglik, f$groups$mean, f$groups$se_mean,
            f$groups$var, f$groups$se_var))
new <- 31:80
se <- sqrt(diag(vcov(f)))
z <- c((coef(f)[new, "a"] - new_a) / se[new], (coef(f)[new, "nu"] - new_nu) / se[80 + new])
cat(sprintf("new items against the truth: max |z| %.2f, share within 2 SE %.3f\n",
            max(abs(z)), mean(abs(z) <= 2)))

if (requireNamespace("mirt", quietly = TRUE)) {
  df <- as.data.frame(x)
  sv <- mirt::mirt(df, 1, pars = "values", quadpts = 61, technical = list(theta_lim = c(-6, 6)))
  for (j in seq_len(30)) {
    it <- colnames(x)[j]
    sv$value[sv$item == it & sv$name == "a1"] <- a[j]
    sv$value[sv$item == it & sv$name == "d"] <- -nu[j]
    sv$est[sv$item == it & sv$name %in% c("a1", "d")] <- FALSE
  }
  sv$est[sv$name %in% c("MEAN_1", "COV_11")] <- TRUE
  theirs <- measure(mirt::mirt(df, 1, pars = sv, quadpts = 61, verbose = FALSE,
                               technical = list(theta_lim = c(-6, 6), NCYCLES = 2000)))
  m <- theirs$value
  cm <- mirt::coef(m, simplify = TRUE)
  gp <- cm$means
  cat(sprintf("mirt %s: %.1f s, %d cycles, log-likelihood %.3f, mean %.4f, var %.4f\n",
              utils::packageVersion("mirt"), theirs$time, mirt::extract.mirt(m, "iterations"),
              mirt::extract.mirt(m, "logLik"), cm$means[1], cm$cov[1]))
  items <- cm$items
  cat(sprintf("largest difference of the new items' slopes %.2e and thresholds %.2e; time ratio quovela / mirt %.2f\n",
              max(abs(items[new, "a1"] - coef(f)[new, "a"])),
              max(abs(-items[new, "d"] - coef(f)[new, "nu"])), ours$time / theirs$time))
}
