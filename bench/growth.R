# How the cost of a fit grows (not a test): the time of a fit without SEs on
# one core against the persons N, the items J and, for adaptive data, the
# answers, with the exponent of each growth (the slope of log time on log
# size). A fit's cycles vary with the data, so the time per E-step is
# given beside the fit's time and its exponent is the one that says how a
# pass grows.
#
#   Rscript bench/growth.R                 # N 1e4..1e6 at J = 20; J 20..500 at N = 1e4; adaptive 1e4..1e6
#   Rscript bench/growth.R --only N,J
#
# Data: the 2PL without missing answers (slopes in [0.7, 1.8], thresholds
# in [-1.5, 1.5]); adaptive data are N persons who answer their own random
# 20 of 200 items each.

source(file.path("bench", "common.R"))
rows <- strsplit(option_value("--only", "N,J,adaptive"), ",")[[1]]

item_parameters <- function(n_items) {
  set.seed(1)
  list(a = stats::runif(n_items, 0.7, 1.8), nu = stats::runif(n_items, -1.5, 1.5))
}

complete_data <- function(n, n_items) {
  par <- item_parameters(n_items)
  x <- simulate_2pl(n, par$a, par$nu, seed = 2)
  attr(x, "theta") <- NULL
  x
}

adaptive_data <- function(n, n_items = 200L, k = 20L) {
  par <- item_parameters(n_items)
  set.seed(3)
  items <- unlist(lapply(seq_len(n), function(i) sort.int(sample.int(n_items, k))), use.names = FALSE)
  theta <- rep(stats::rnorm(n), each = k)
  x <- as.integer(stats::runif(n * k) < quovela:::item_prob(theta, par$a[items], par$nu[items]))
  structure(list(persons = seq_len(n), items = sprintf("item%03d", seq_len(n_items)),
                 person_column = "person", start = c(0L, seq_len(n) * k), item = items, x = x),
            class = "quovela_long")
}

time_fit <- function(data) {
  t0 <- proc.time()[["elapsed"]]
  fit <- fit_2pl(data, se = FALSE, verbose = FALSE)
  elapsed <- proc.time()[["elapsed"]] - t0
  c(time = elapsed, esteps = fit$estep_count, per_estep = elapsed / fit$estep_count)
}

growth <- function(label, sizes, make) {
  res <- t(vapply(sizes, function(s) {
    data <- make(s)
    out <- time_fit(data)
    rm(data)
    invisible(gc())
    out
  }, numeric(3)))
  for (i in seq_along(sizes)) {
    cat(sprintf("%-9s %9s: fit %7.2f s, %3d E-steps, %8.4f s per E-step\n", label,
                format(sizes[i], big.mark = ",", scientific = FALSE), res[i, "time"],
                as.integer(res[i, "esteps"]), res[i, "per_estep"]))
  }
  slope <- function(y) unname(stats::coef(stats::lm(log(y) ~ log(sizes)))[2])
  cat(sprintf("%-9s exponent: fit %.2f, per E-step %.2f\n\n", label, slope(res[, "time"]),
              slope(res[, "per_estep"])))
}

cat(sprintf("R %s; BLAS %s; quovela %s; one core, fits without SEs\n", getRversion(),
            extSoftVersion()[["BLAS"]], utils::packageVersion("quovela")))
if ("N" %in% rows) growth("N (J 20)", c(1e4, 3e4, 1e5, 3e5, 1e6), function(n) complete_data(n, 20))
if ("J" %in% rows) growth("J (N 1e4)", c(20, 50, 100, 200, 500), function(j) complete_data(1e4, j))
if ("adaptive" %in% rows) {
  growth("answers", c(1e4, 3e4, 1e5, 3e5, 1e6) * 20, function(a) adaptive_data(a / 20))
}
