# A booklet design given as a matrix with missing answers, as mirt and TAM
# users give it, against the same data in long form, and against TAM at its
# default nodes where TAM is installed. quovela keeps such a matrix as its
# long form (a matrix store forced with options(quovela.sparse_share = 2)
# for comparison). Runs interleaved; medians of the elapsed times.
#
#   Rscript bench/booklets.R --reps 3            # and the five-group bands (--no-bands skips them)
source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "3"))
set.seed(1)
n <- 20000
a <- runif(60, 0.8, 1.8)
nu <- rnorm(60)
x <- simulate_2pl(n, a, nu, seed = 2)
attr(x, "theta") <- NULL
booklet <- rep(1:3, length.out = n)
sets <- list(1:30, 16:45, 31:60)
for (b in 1:3) x[booklet == b, setdiff(1:60, sets[[b]])] <- NA
long <- data.frame(person = rep(seq_len(n), 60), item = factor(rep(colnames(x), each = n), colnames(x)),
                   response = as.vector(x))
long <- long_responses(long[!is.na(long$response), ])
runs <- list(
  matrix = function() fit_2pl(x, se = FALSE, verbose = FALSE),
  matrix_store = function() withr::with_options(list(quovela.sparse_share = 2),
                                                fit_2pl(x, se = FALSE, verbose = FALSE)),
  long = function() fit_2pl(long, se = FALSE, verbose = FALSE)
)
if (requireNamespace("TAM", quietly = TRUE)) {
  runs$TAM <- function() TAM::tam.mml.2pl(as.data.frame(x), verbose = FALSE)
}
times <- matrix(NA, reps, length(runs), dimnames = list(NULL, names(runs)))
for (r in seq_len(reps)) for (k in names(runs)) times[r, k] <- system.time(runs[[k]]())[["elapsed"]]
med <- apply(times, 2, stats::median)
cat(sprintf("20,000 x 60 in 3 booklets of 30, %d runs each (median s):\n", reps))
print(round(med, 2))
cat("ratio to the matrix store:\n")
print(round(med / med[["matrix_store"]], 2))

# Five groups of 6,560 persons on bands of 30 of 100 items (each band 17
# items on from the last), the matrix against its long form; the matrix
# store is left out here (229 s where the long form took 14 s).
if (!"--no-bands" %in% commandArgs(TRUE)) {
  set.seed(2)
  a <- runif(100, 0.8, 1.8)
  nu <- rnorm(100)
  g <- rep(paste0("g", 1:5), each = 6560)
  starts <- c(1, 18, 35, 52, 71)
  xb <- simulate_2pl(length(g), a, nu, group = g, mean = seq(-0.5, 0.5, length.out = 5), seed = 3)
  attr(xb, "theta") <- NULL
  attr(xb, "group") <- NULL
  for (k in 1:5) xb[g == paste0("g", k), -(starts[k]:(starts[k] + 29))] <- NA
  keep <- !is.na(xb)
  longb <- data.frame(person = row(xb)[keep], item = factor(colnames(xb)[col(xb)[keep]], colnames(xb)),
                      response = xb[keep])
  longb <- long_responses(longb)
  gb <- g[longb$persons]
  tb <- matrix(NA, reps, 2, dimnames = list(NULL, c("matrix", "long")))
  for (r in seq_len(reps)) {
    tb[r, "matrix"] <- system.time(fm <- fit_2pl(xb, group = g, se = FALSE, verbose = FALSE))[["elapsed"]]
    tb[r, "long"] <- system.time(fl <- fit_2pl(longb, group = gb, se = FALSE, verbose = FALSE))[["elapsed"]]
  }
  cat(sprintf("\nfive groups, 32,800 x 100 in bands of 30, %d runs each (median s):\n", reps))
  print(round(apply(tb, 2, stats::median), 2))
  cat(sprintf("matrix / long: %.2f; largest difference of the estimates %.1e\n",
              stats::median(tb[, "matrix"]) / stats::median(tb[, "long"]), max(abs(coef(fm) - coef(fl)))))
}
