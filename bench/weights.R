# Coverage of the 95% intervals under informative sampling with sampling
# weights (not a test): the sandwich's standard errors against those that
# take the weights as frequencies.
#
#   Rscript bench/weights.R                  # 200 replications
#   Rscript bench/weights.R --reps 50 --cores 2
#
# Each replication draws a population of 20,000 with abilities N(0, 1) and
# samples about 2,000 of them, each independently with a probability rising
# with ability (high ability five times as likely as low), so that an
# unweighted fit is biased; the weights are the inverse probabilities,
# scaled to sum to the sample size. Ten items; three of them, with their true parameters, fix the
# scale, so that the population's mean and variance are estimated too.
# Reported: the share of replications whose 95% interval covers the true
# value, over the free items' slopes and thresholds and over the
# population's mean and variance, for the sandwich (fit_2pl(weights =))
# and for the weights as frequencies (fit_2pl(freq =)).

source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "200"))
cores <- as.integer(option_value("--cores", "4"))
a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9, 1.1, 1.3, 0.7, 1.5)
nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3, 0.1, -0.4, 0.6, 0.2)
names(a) <- names(nu) <- paste0("item", 1:10)
bank <- data.frame(item = names(a)[1:3], a = a[1:3], nu = nu[1:3])

one_rep <- function(r) {
  set.seed(r)
  theta <- stats::rnorm(20000)
  # Poisson sampling: each person in with probability pi, weight 1 / pi.
  prob <- 0.2 + 0.8 * stats::plogis(2 * theta)
  pi <- 2000 * prob / sum(prob)
  take <- which(stats::runif(20000) < pi)
  w <- 1 / pi[take]
  w <- w * length(take) / sum(w)
  th <- theta[take]
  n <- length(take)
  p <- stats::plogis(outer(th, a) - rep(nu, each = n))
  x <- matrix(as.integer(stats::runif(length(p)) < p), n, dimnames = list(NULL, names(a)))
  cover <- function(fit) {
    est <- c(coef(fit)[4:10, "a"], coef(fit)[4:10, "nu"], fit$par$mean, fit$par$var)
    se <- sqrt(diag(vcov(fit)))[c(4:10, 14:20, 21, 22)]
    # The population's own mean and variance, of which the sample is one.
    truth <- c(a[4:10], nu[4:10], mean(theta), mean((theta - mean(theta))^2))
    ok <- abs(est - truth) <= 1.96 * se
    c(items = mean(ok[1:14]), mean = ok[15], var = ok[16])
  }
  quiet <- function(e) suppressMessages(suppressWarnings(e))
  sandwich <- quiet(fit_2pl(x, weights = w, fixed_items = bank, ref_mean = NA, ref_var = NA,
                            verbose = FALSE))
  as_freq <- quiet(fit_2pl(x, freq = w, fixed_items = bank, ref_mean = NA, ref_var = NA,
                           verbose = FALSE))
  rbind(sandwich = cover(sandwich), frequencies = cover(as_freq))
}

t0 <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seq_len(reps), one_rep, mc.cores = cores)
runs <- runs[!vapply(runs, inherits, logical(1), "try-error")]
res <- Reduce(`+`, runs) / length(runs)
cat(sprintf("%d replications, %.0f s; coverage of the 95%% intervals\n", length(runs),
            proc.time()[["elapsed"]] - t0))
print(round(res, 3))
