# The latent regression against TAM and mirt on the same data (not a test).
#
#   Rscript bench/regression.R
#
# 3,000 persons, 10 items, theta = 0.5 z + 0.3 [sex = m] + N(0, 0.8^2).
# Comparable settings: 61 nodes on [-6, 6] for all three; the regression's
# intercept fixed at 0 and its residual variance at 1 (the defaults of
# quovela, of TAM's tam.mml.2pl() with Y, and of mirt with covdata and
# formula); tight convergence. TAM's prior is the normal density at the
# nodes, as quovela's; mirt normalises every person's prior on the nodes,
# which moves its log-likelihood by the persons' prior mass outside
# [-6, 6]: the log-likelihood at quovela's estimates with mirt's
# normalisation is printed for that comparison.

source(file.path("bench", "common.R"))
set.seed(11)
n <- 3000
items <- 10
pd <- data.frame(z = stats::rnorm(n), sex = factor(sample(c("f", "m"), n, TRUE)))
theta <- 0.5 * pd$z + 0.3 * (pd$sex == "m") + stats::rnorm(n, sd = 0.8)
a <- stats::runif(items, 0.8, 1.8)
nu <- stats::rnorm(items)
p <- stats::plogis(outer(theta, a) - rep(nu, each = n))
x <- matrix(as.integer(stats::runif(n * items) < p), n, items,
            dimnames = list(NULL, paste0("i", seq_len(items))))

t0 <- proc.time()[["elapsed"]]
fit <- fit_2pl(x, regression = ~ z + sex, person_data = pd, verbose = FALSE, tol = 1e-9)
cat(sprintf("quovela  logLik %.5f  beta %s  (%.2f s)\n", fit$loglik,
            paste(sprintf("%.6f", fit$par$beta), collapse = " "), proc.time()[["elapsed"]] - t0))

nodes <- fit$model$quad$nodes
mu <- as.vector(stats::model.matrix(~ z + sex, pd)[, -1] %*% fit$par$beta)
pr <- stats::plogis(outer(nodes, coef(fit)[, "a"]) - rep(coef(fit)[, "nu"], each = length(nodes)))
lik <- exp(log(pr) %*% t(x) + log(1 - pr) %*% t(1 - x))
w <- exp(-outer(nodes, mu, `-`)^2 / 2)
cat(sprintf("quovela's estimates, every prior normalised on the nodes: logLik %.5f\n",
            sum(log(colSums(lik * w) / colSums(w)))))

if (requireNamespace("TAM", quietly = TRUE)) {
  y <- stats::model.matrix(~ z + sex, pd)[, -1]
  t0 <- proc.time()[["elapsed"]]
  tm <- TAM::tam.mml.2pl(x, Y = y, control = list(nodes = nodes, progress = FALSE, conv = 1e-8,
                                                   deviance.conv = 1e-10, maxiter = 2000))
  cat(sprintf("TAM      logLik %.5f  beta %s  (%.2f s); |logLik diff| %.1e, max |beta diff| %.1e\n",
              -tm$deviance / 2, paste(sprintf("%.6f", tm$beta[-1, 1]), collapse = " "),
              proc.time()[["elapsed"]] - t0, abs(-tm$deviance / 2 - fit$loglik),
              max(abs(tm$beta[-1, 1] - fit$par$beta))))
}
if (requireNamespace("mirt", quietly = TRUE)) {
  t0 <- proc.time()[["elapsed"]]
  m <- mirt::mirt(x, 1, itemtype = "2PL", covdata = pd, formula = ~ z + sex, quadpts = 61,
                  theta_lim = c(-6, 6), TOL = 1e-7, verbose = FALSE)
  b <- mirt::coef(m, simplify = TRUE)$lr.betas[-1, 1]
  cat(sprintf("mirt     logLik %.5f  beta %s  (%.2f s); max |beta diff| %.1e\n",
              mirt::logLik(m), paste(sprintf("%.6f", b), collapse = " "),
              proc.time()[["elapsed"]] - t0, max(abs(b - fit$par$beta))))
}
