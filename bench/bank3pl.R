# A simulated 3PL bank in booklets: recovery and coverage over
# replications, and the time of a fit against mirt's (not a test).
#
#   Rscript bench/bank3pl.R                     # 5 replications, mirt timed on the first
#   Rscript bench/bank3pl.R --reps 10 --persons 20000
#   Rscript bench/bank3pl.R --no-mirt           # recovery alone
#
# The bank: 60 items in six blocks of 10 (A to F), four booklets of three
# blocks each (ABC, CDE, EFA, BDF), so that every block is in two booklets
# and every booklet is linked to every other; 20,000 persons, a quarter in
# each booklet, their booklet given through `booklet =`. The items' a are
# drawn from U(0.8, 2), their b = nu / a from N(0, 1) and their c from
# U(0.1, 0.25), once; every replication draws new persons and answers.
# Each fit is fit_irt(itemtype = "3PL") with the default Beta(5, 17) on c,
# 61 nodes on [-6, 6], tolerance 1e-4 and Louis's SEs.
#
# Reported: for a, b and c the bias and RMSE over items and replications,
# and for a, nu and c the share of the SEs' 95% intervals that hold the
# true value (b's SE by the delta method from the covariance of a and nu).
# mirt is fitted to the first replication's answers, with the items not in
# a person's booklet missing, at the same nodes, tolerance and prior
# (parprior "expbeta" on g, as mirt estimates logit g), without and with
# SEs (SE.type = "Oakes"), side by side with quovela.

source(file.path("bench", "common.R"))
reps <- as.integer(option_value("--reps", "5"))
n <- as.integer(option_value("--persons", "20000"))
use_mirt <- !"--no-mirt" %in% commandArgs(TRUE) && requireNamespace("mirt", quietly = TRUE)

set.seed(35)
n_items <- 60
truth <- data.frame(item = sprintf("i%02d", seq_len(n_items)), a = stats::runif(n_items, 0.8, 2),
                    b = stats::rnorm(n_items), c = stats::runif(n_items, 0.1, 0.25))
truth$nu <- truth$a * truth$b
blocks <- split(seq_len(n_items), rep(LETTERS[1:6], each = 10))
design <- list(B1 = c("A", "B", "C"), B2 = c("C", "D", "E"), B3 = c("E", "F", "A"),
               B4 = c("B", "D", "F"))
booklet_items <- lapply(design, function(bl) unlist(blocks[bl], use.names = FALSE))

# One replication's answers: every person answers the items of their
# booklet, the others are missing.
bank_answers <- function(seed) {
  x <- simulate_irt(n, truth$a, truth$nu, truth$c, seed = seed)
  attr(x, "theta") <- NULL
  colnames(x) <- truth$item
  booklet <- rep(names(design), length.out = n)
  for (k in names(design)) x[booklet == k, -booklet_items[[k]]] <- NA
  list(x = x, booklet = booklet)
}

fit_bank <- function(d, se = TRUE) {
  fit_irt(d$x, itemtype = "3PL", booklet = d$booklet, se = se, verbose = FALSE, tol = 1e-4)
}

cat(sprintf("R %s; quovela %s%s; %d persons x %d items in %d booklets of 30; %d replications\n",
            getRversion(), utils::packageVersion("quovela"),
            if (use_mirt) sprintf("; mirt %s", utils::packageVersion("mirt")) else "", n, n_items,
            length(design), reps))

rows <- list()
for (r in seq_len(reps)) {
  d <- bank_answers(r)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(fit_bank(d))
  took <- proc.time()[["elapsed"]] - t0
  cf <- coef(fit)
  v <- vcov(fit)
  se <- function(p) sqrt(diag(v)[paste0(truth$item, ":", p)])
  cov_a_nu <- v[cbind(paste0(truth$item, ":a"), paste0(truth$item, ":nu"))]
  b <- cf[, "nu"] / cf[, "a"]
  # d b = d nu / a - nu d a / a^2.
  se_b <- sqrt(se("nu")^2 / cf[, "a"]^2 + cf[, "nu"]^2 * se("a")^2 / cf[, "a"]^4 -
                 2 * cf[, "nu"] * cov_a_nu / cf[, "a"]^3)
  rows[[r]] <- data.frame(rep = r, item = truth$item, a = cf[, "a"], b = b, c = cf[, "c"],
                          nu = cf[, "nu"], se_a = se("a"), se_b = se_b, se_c = se("c"),
                          se_nu = se("nu"), converged = fit$converged, time = took)
  cat(sprintf("replication %d: %s in %d cycles, %.1f s\n", r,
              if (fit$converged) "converged" else "NOT converged", fit$cycles, took))
}
est <- do.call(rbind, rows)
tr <- truth[match(est$item, truth$item), ]
cat("\nRecovery over items and replications:\n")
recovery <- do.call(rbind, lapply(c("a", "b", "c", "nu"), function(p) {
  err <- est[[p]] - tr[[p]]
  inside <- abs(err) <= stats::qnorm(0.975) * est[[paste0("se_", p)]]
  data.frame(parameter = p, bias = mean(err), rmse = sqrt(mean(err^2)),
             coverage_95 = mean(inside), mean_se = mean(est[[paste0("se_", p)]]),
             sd_error = stats::sd(err))
}))
print(recovery, digits = 3, row.names = FALSE)
cat(sprintf("(coverage from %d intervals per parameter; its own binomial SE about %.3f)\n",
            nrow(est), sqrt(0.95 * 0.05 / nrow(est))))

if (use_mirt) {
  d <- bank_answers(1)
  xd <- as.data.frame(d$x)
  sv <- mirt::mirt(xd, 1, "3PL", pars = "values")
  prior <- lapply(sv$parnum[sv$name == "g"], function(k) c(k, "expbeta", 5, 17))
  timed <- function(f) {
    invisible(gc())
    t0 <- proc.time()[["elapsed"]]
    value <- suppressMessages(suppressWarnings(f()))
    list(value = value, time = proc.time()[["elapsed"]] - t0)
  }
  cat("\nTime of one fit of replication 1, side by side:\n")
  for (se in c(FALSE, TRUE)) {
    q <- timed(function() fit_bank(d, se = se))
    m <- timed(function() {
      mirt::mirt(xd, 1, "3PL", quadpts = 61, theta_lim = c(-6, 6), TOL = 1e-4, parprior = prior,
                 SE = se, SE.type = "Oakes", verbose = FALSE)
    })
    cf <- mirt::coef(m$value, simplify = TRUE)$items
    lp_mirt <- mirt::extract.mirt(m$value, "logLik") + m$value@Fit$logPrior
    cat(sprintf("%-10s quovela %7.2f s   mirt %7.2f s   ratio %5.2f   log-posterior quovela - mirt %+.4f; largest |c - g| %.1e\n",
                if (se) "with SEs" else "no SEs", q$time, m$time, q$time / m$time,
                q$value$logpost - lp_mirt, max(abs(coef(q$value)[, "c"] - cf[, "g"]))))
  }
}
