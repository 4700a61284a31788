# Calibration of the latent regression and plausible values (not a test).
#
#   Rscript bench/plausible.R            # 200 replications
#   Rscript bench/plausible.R --reps 50
#
# Each replication simulates 2,000 persons with a background variable z
# and a group indicator w, theta = 0.5 z + 0.4 w + e with e ~ N(0, 1) (the
# fit's scale: intercept 0, residual variance 1), and 20 items in a booklet
# design in long format (each person answers 10). It then estimates the
# population regression of theta on z and w four ways:
#   - EAP scores of the fit without regression, regressed on z and w
#     (attenuated: the scores shrink toward the mean);
#   - 10 plausible values under the fit with the latent regression, every
#     set drawn at the estimates (`draw_items = FALSE`), the regression
#     fitted to each set and pooled by Rubin's rules;
#   - the same by default: every set draws the parameters (items, beta and
#     the variances) from their covariance matrix first;
#   - the latent regression's own estimate and SE.
# Reported: the mean estimate of the coefficient of z (true 0.5) and of w
# (0.4), and the share of replications whose 95% interval covers the true
# value. Replications run on the cores given by --cores (default 4).

source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "200"))
cores <- as.integer(option_value("--cores", "4"))
beta <- c(z = 0.5, w = 0.4)

one_rep <- function(r) {
  set.seed(1000 + r)
  n <- 2000
  pd <- data.frame(person = seq_len(n), z = stats::rnorm(n), w = stats::rbinom(n, 1, 0.5))
  theta <- beta[["z"]] * pd$z + beta[["w"]] * pd$w + stats::rnorm(n)
  a <- stats::runif(20, 0.8, 1.8)
  nu <- stats::runif(20, -1, 1)
  long <- long_responses(simulate_booklets(n, a, nu, booklet_items = 10, theta = theta,
                                           seed = r))
  plain <- fit_2pl(long, verbose = FALSE, se = FALSE)
  reg <- fit_2pl(long, regression = ~ z + w, person_data = pd, verbose = FALSE)
  eap <- predict(plain)$theta
  ols <- summary(stats::lm(eap ~ z + w, data = pd))$coefficients[c("z", "w"), 1:2]
  pooled <- function(pv) {
    res <- with_plausible(pv, function(th, data) stats::lm(th ~ z + w, data = data),
                          person_data = pd)
    res[match(c("z", "w"), res$term), c("estimate", "se", "df")]
  }
  pv <- pooled(plausible_values(reg, n = 10, seed = r, draw_items = FALSE))
  pv_items <- pooled(plausible_values(reg, n = 10, seed = r))
  rt <- reg$regression[1:2, ]
  cover <- function(est, se, df = Inf) abs(est - beta) <= stats::qt(0.975, df) * se
  rbind(
    eap = c(ols[, 1], cover(ols[, 1], ols[, 2], n - 3)),
    pv_held = c(pv$estimate, cover(pv$estimate, pv$se, pv$df)),
    pv_default = c(pv_items$estimate, cover(pv_items$estimate, pv_items$se, pv_items$df)),
    regression = c(rt$estimate, cover(rt$estimate, rt$se))
  )
}

t0 <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seq_len(reps), one_rep, mc.cores = cores)
failed <- vapply(runs, inherits, logical(1), "try-error")
runs <- runs[!failed]
res <- Reduce(`+`, runs) / length(runs)
colnames(res) <- c("mean est z", "mean est w", "cover z", "cover w")
cat(sprintf("%d replications (%d failed), %.0f s; true z = %.1f, w = %.1f\n", length(runs),
            sum(failed), proc.time()[["elapsed"]] - t0, beta[["z"]], beta[["w"]]))
print(round(res, 3))
