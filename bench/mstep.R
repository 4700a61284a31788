# Benchmark of the native M-step (not a test).
#
#   Rscript bench/mstep.R            # from the checkout; installs it privately
#
# Times one M-step on J = 1000 items at Q = 61 nodes, with one update per
# item and with 50 updates per item (tol = 0, so every item makes all 50),
# against a floor: a bare compiled loop that evaluates the same logistic once
# per node and update for the same items. Reports the ratio M-step / floor,
# the time per node-update, and the memory one call allocates with a
# 1 x 10^6 count matrix (from Rprofmem), which should not grow with the
# size of the arguments.

source(file.path("bench", "common.R"))

Rcpp::sourceCpp(code = '
#include <Rcpp.h>
#include <cmath>
// [[Rcpp::export]]
double logistic_floor(Rcpp::NumericVector theta, Rcpp::NumericVector a,
                      Rcpp::NumericVector nu, int updates) {
  const double* th = REAL(theta);
  const double* pa = REAL(a);
  const double* pn = REAL(nu);
  const int J = a.size(), Q = theta.size();
  double sum = 0.0;
  for (int j = 0; j < J; ++j) {
    for (int u = 0; u < updates; ++u) {
      // the parameters change per update, as they do in the M-step
      const double aj = pa[j] + u * 1e-9, nj = pn[j] - u * 1e-9;
      for (int q = 0; q < Q; ++q) sum += 1.0 / (1.0 + std::exp(-(th[q] * aj - nj)));
    }
  }
  return sum;
}')

set.seed(1)
J <- 1000L
Q <- 61L
theta <- seq(-6, 6, length.out = Q)
w <- stats::dnorm(theta); w <- w / sum(w)
a_true <- stats::runif(J, 0.5, 2.5)
nu_true <- stats::rnorm(J)
n_persons <- 2000
p <- 1 / (1 + exp(-(outer(a_true, theta) - nu_true)))
counts <- matrix(n_persons * w, J, Q, byrow = TRUE)
correct <- counts * p
args <- list(
  theta = theta, counts = counts, correct = correct,
  a_start = rep(1, J), nu_start = rep(0, J), est_a = rep(TRUE, J),
  a_lower = rep(0.01, J), a_upper = rep(20, J), nu_lower = rep(-30, J),
  nu_upper = rep(30, J)
)
mstep <- function(max_iter, tol) {
  do.call(quovela:::em_mstep_items_cpp, c(args, list(max_iter = max_iter, tol = tol)))
}

# Mean time of one call of `f` over `inner` calls.
time_once <- function(f, inner) {
  t0 <- proc.time()[["elapsed"]]
  for (k in seq_len(inner)) f()
  (proc.time()[["elapsed"]] - t0) / inner
}

# The M-step and the floor are timed in alternation, so that both see the
# same state of the machine; the figures are the best of `reps` rounds, the
# least disturbed by whatever else the machine is doing.
report <- function(label, updates, inner, reps = 25) {
  tol <- if (updates == 1) 1e-8 else 0
  f_m <- function() mstep(updates, tol)
  f_f <- function() logistic_floor(theta, args$a_start, args$nu_start, updates)
  f_m(); f_f()
  t <- vapply(seq_len(reps), function(i) c(time_once(f_m, inner), time_once(f_f, inner)),
              numeric(2))
  t_m <- min(t[1, ])
  t_f <- min(t[2, ])
  cat(sprintf("%-12s M-step %8.3f ms  floor %8.3f ms  ratio %.3f (median of rounds %.3f)  %.2f ns per node-update\n",
              label, 1e3 * t_m, 1e3 * t_f, t_m / t_f, stats::median(t[1, ] / t[2, ]),
              1e9 * t_m / (J * Q * updates)))
}

cat(sprintf("J = %d items, Q = %d nodes\n", J, Q))
report("1 update", 1L, inner = 200)
report("50 updates", 50L, inner = 5)

# Memory: what one call allocates, from R's allocation profiler, for a
# 1 x 10^6 count matrix and for a 1 x 100 one.
alloc_bytes <- function(Qbig) {
  th <- seq(-4, 4, length.out = Qbig)
  cn <- matrix(1, 1, Qbig)
  cr <- cn * 0.5
  f <- tempfile()
  utils::Rprofmem(f, threshold = 0)
  quovela:::em_mstep_items_cpp(th, cn, cr, 1, 0, TRUE, 0.01, 20, -30, 30, 1L, 1e-8)
  utils::Rprofmem(NULL)
  lines <- readLines(f)
  sizes <- as.numeric(sub("^([0-9]+) ?:.*", "\\1", grep("^[0-9]+ ?:", lines, value = TRUE)))
  c(bytes = sum(sizes), blocks = length(sizes))
}
for (Qm in c(100, 1e6)) {
  m <- alloc_bytes(Qm)
  cat(sprintf("allocated by one call with a 1 x %.0f count matrix: %.0f bytes in %d allocations\n",
              Qm, m[["bytes"]], as.integer(m[["blocks"]])))
}
