# The level of the model checks under sampling weights (not a test): how
# often each rejects a true model at 5%, with Rao and Scott's adjustment
# (fit_2pl(weights =)) and with the weights taken as frequencies of the
# same total (fit_2pl(freq =)), which treats the weighted sample as a
# simple one.
#
#   Rscript bench/weights-tests.R                 # 200 replications
#   Rscript bench/weights-tests.R --reps 50 --cores 2
#
# Each replication draws 2,000 persons in two groups of 1,000 (the second
# with mean 0.3), eight items with equal slopes (so that the test of equal
# slopes against the 2PL holds too) and no DIF, and gives them weights
# that vary over strata of ability (1 to 6, a design effect near 1.5) and
# over clusters of 20 persons that share a random factor (lognormal,
# sdlog 0.5), as a two-stage sample's would. Reported: the rejection
# rates at 5% of M2, S-X2 (over the items), LD X2 (over the pairs), the
# likelihood-ratio test of equal slopes (anova), and the likelihood-ratio
# and score DIF tests (over the items), and the mean M2 over its df.

source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "200"))
cores <- as.integer(option_value("--cores", "4"))
a <- rep(1.2, 8)
nu <- c(-1, -0.6, -0.2, 0, 0.2, 0.5, 0.8, 1.2)

one_rep <- function(r) {
  set.seed(r)
  g <- rep(c("A", "B"), each = 1000)
  theta <- stats::rnorm(2000, ifelse(g == "B", 0.3, 0))
  p <- stats::plogis(outer(theta, a) - rep(nu, each = 2000))
  x <- matrix(as.integer(stats::runif(length(p)) < p), 2000,
              dimnames = list(NULL, paste0("item", 1:8)))
  stratum <- cut(theta + stats::rnorm(2000, 0, 0.5), c(-Inf, -1, 0, 1, Inf), labels = FALSE)
  cluster <- rep(stats::rlnorm(100, 0, 0.5), each = 20)[sample(2000)]
  w <- c(6, 3, 1.5, 1)[stratum] * cluster
  quiet <- function(e) suppressMessages(suppressWarnings(e))
  rates <- function(fits) {
    ld <- residuals(fits$one)
    c(M2 = model_fit(fits$one)$p_value < 0.05,
      M2_ratio = model_fit(fits$one)$M2 / model_fit(fits$one)$df,
      S_X2 = mean(item_fit(fits$one, "S_X2")$p_value < 0.05, na.rm = TRUE),
      LD = mean(attr(ld, "p_value")[upper.tri(ld)] < 0.05),
      anova = anova(fits$equal, fits$one)[2, "Pr(>Chisq)"] < 0.05,
      DIF_LR = mean(dif_test(fits$groups, verbose = FALSE)$p_value < 0.05),
      DIF_score = mean(dif_test(fits$groups, test = "score")$p_value < 0.05))
  }
  weighted <- quiet(list(one = fit_2pl(x, weights = w, se = FALSE, verbose = FALSE),
                         equal = fit_2pl(x, weights = w, equal_slopes = TRUE, se = FALSE, verbose = FALSE),
                         groups = fit_2pl(x, group = g, weights = w, se = FALSE, verbose = FALSE)))
  f <- w * 2000 / sum(w)
  as_freq <- quiet(list(one = fit_2pl(x, freq = f, se = FALSE, verbose = FALSE),
                        equal = fit_2pl(x, freq = f, equal_slopes = TRUE, se = FALSE, verbose = FALSE),
                        groups = fit_2pl(x, group = g, freq = f, se = FALSE, verbose = FALSE)))
  rbind(rao_scott = quiet(rates(weighted)), frequencies = quiet(rates(as_freq)))
}

t0 <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seq_len(reps), one_rep, mc.cores = cores)
runs <- runs[!vapply(runs, inherits, logical(1), "try-error")]
res <- Reduce(`+`, runs) / length(runs)
cat(sprintf("%d replications, %.0f s; rejection rates of true models at 5%%\n", length(runs),
            proc.time()[["elapsed"]] - t0))
print(round(res, 3))
