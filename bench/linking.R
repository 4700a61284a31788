# Linking of separate calibrations (not a test).
#
#   Rscript bench/linking.R [replications]     # default 500
#
# 1. Coverage: two forms share 10 of their 15 items; form X is taken by a
#    population 0.4 higher and 1.3 times as spread as form Y's, so that,
#    calibrated alone, theta_Y = 1.3 theta_X + 0.4. Over the replications:
#    the bias of A and B, their SD against the mean delta-method SE, and
#    the coverage of the 95% intervals, by every method.
# 2. The Haebara and Stocking-Lord constants against TAM::tam.linking() on
#    the same pair of calibrations (TAM's estimates, TAM's grid and
#    weights), when TAM is installed.

source(file.path("bench", "common.R"))
reps <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(reps)) reps <- 500L

methods <- c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")
forms <- function(seed, n = 2000) {
  set.seed(seed)
  a <- stats::runif(20, 0.7, 1.8)
  nu <- stats::rnorm(20)
  x <- simulate_2pl(n, a[1:15], nu[1:15], mean = 0.4, var = 1.3^2, seed = seed + 1)
  y <- simulate_2pl(n, a[c(1:10, 16:20)], nu[c(1:10, 16:20)], seed = seed + 2)
  colnames(x) <- sprintf("i%02d", 1:15)
  colnames(y) <- sprintf("i%02d", c(1:10, 16:20))
  list(x = x, y = y)
}
t0 <- proc.time()[["elapsed"]]
est <- lapply(seq_len(reps), function(r) {
  d <- forms(1000 + r)
  fx <- fit_2pl(d$x, verbose = FALSE)
  fy <- fit_2pl(d$y, verbose = FALSE)
  t(vapply(methods, function(m) {
    l <- link_fits(fx, fy, method = m)
    c(l$A, l$B, l$se)
  }, numeric(4)))
})
cat(sprintf("%d replications of two forms of 2,000 x 15 (10 shared) in %.0f s\n", reps,
            proc.time()[["elapsed"]] - t0))
cat(sprintf("%-14s %8s %8s %8s %8s %8s %8s %8s %8s\n", "method", "bias A", "SD A", "SE A",
            "cover A", "bias B", "SD B", "SE B", "cover B"))
for (m in methods) {
  e <- t(vapply(est, function(x) x[m, ], numeric(4)))
  cover <- function(k, truth) mean(abs(e[, k] - truth) <= 1.96 * e[, k + 2])
  cat(sprintf("%-14s %+8.4f %8.4f %8.4f %8.3f %+8.4f %8.4f %8.4f %8.3f\n", m,
              mean(e[, 1]) - 1.3, stats::sd(e[, 1]), mean(e[, 3]), cover(1, 1.3),
              mean(e[, 2]) - 0.4, stats::sd(e[, 2]), mean(e[, 4]), cover(2, 0.4)))
}

if (requireNamespace("TAM", quietly = TRUE)) {
  d <- forms(7, n = 3000)
  nodes <- seq(-6, 6, length.out = 61)
  tam_fit <- function(x) {
    TAM::tam.mml.2pl(x, verbose = FALSE, control = list(nodes = nodes, conv = 1e-8))
  }
  tx <- tam_fit(d$x)
  ty <- tam_fit(d$y)
  # TAM's logit is B theta + AXsi: a = B, nu = -AXsi.
  tab <- function(t) data.frame(item = colnames(t$resp), a = t$B[, 2, 1], nu = -t$AXsi[, 2])
  fx <- fit_2pl(d$x, verbose = FALSE, tol = 1e-8)
  fy <- fit_2pl(d$y, verbose = FALSE, tol = 1e-8)
  cat(sprintf("\nTAM %s: item estimates of both forms agree with fit_2pl()'s to %.1e\n",
              utils::packageVersion("TAM"),
              max(abs(as.matrix(rbind(tab(tx), tab(ty))[, c("a", "nu")]) - rbind(coef(fx), coef(fy))))))
  grid <- seq(-6, 6, length.out = 101)
  for (type in c("SL", "Hae")) {
    m <- if (type == "SL") "Stocking-Lord" else "Haebara"
    tl <- utils::capture.output(lk <- TAM::tam.linking(list(ty, tx), type = type, verbose = FALSE))
    tam_ab <- unlist(lk$trafo_persons[2, c("a", "b")])
    same_grid <- link_fits(tab(tx), tab(ty), method = m, theta = grid,
                           weights = stats::dnorm(grid, sd = 2))
    ours <- link_fits(fx, fy, method = m)
    cat(sprintf("%-14s TAM A %.6f B %.6f | ours on TAM's grid A %.6f B %.6f | ours (nodes of Y, N(0, 1) weights) A %.6f B %.6f\n",
                m, tam_ab[1], tam_ab[2], same_grid$A, same_grid$B, ours$A, ours$B))
  }
}
