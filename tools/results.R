# Saves, or compares against saved, the results of a fixed set of fits:
# coefficients, log-likelihood traces, covariance matrices and scores. Used
# to show that a change of the code leaves every result identical(), or by
# how much (the largest relative difference of each part that differs).
#
#   Rscript tools/results.R save FILE      # on the code before the change
#   Rscript tools/results.R compare FILE   # on the code after it

source(file.path("tools", "common.R"))
ensure_packages("Rcpp")
install_checkout(".")
library(quovela)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2 || !args[1] %in% c("save", "compare")) {
  stop("usage: Rscript tools/results.R save|compare FILE")
}

fit_results <- function(fit) {
  list(coef = coef(fit), loglik = fit$loglik, trace = fit$loglik_trace,
       cycles = fit$cycles, converged = fit$converged, vcov = fit$vcov,
       scores = predict(fit))
}

cases <- function() {
  a <- c(0.8, 1.2, 1.6, 1.0, 2.0, 0.6)
  nu <- c(-1, -0.5, 0, 0.4, 0.8, 1.2)
  x <- simulate_2pl(3000, a, nu, seed = 3)
  attr(x, "theta") <- NULL
  set.seed(9)
  xm <- x
  xm[sample(length(xm), 0.25 * length(xm))] <- NA
  big <- simulate_2pl(5000, seq(0.5, 2.5, length.out = 20), seq(-1.5, 1.5, length.out = 20),
                      seed = 11)
  attr(big, "theta") <- NULL
  fq <- lsat6$freq
  L <- lsat6[1:5]
  q <- function(expr) suppressMessages(suppressWarnings(expr))
  list(
    lsat6 = q(fit_2pl(L, freq = fq, verbose = FALSE)),
    lsat6_plain = q(fit_2pl(L, freq = fq, accelerate = FALSE, verbose = FALSE)),
    lsat6_half = q(fit_2pl(L, freq = fq / 2, verbose = FALSE)),
    lsat6_rasch = q(fit_2pl(L, freq = fq, fixed_a = rep(0.755, 5), verbose = FALSE)),
    sim = q(fit_2pl(x, verbose = FALSE)),
    sim_missing = q(fit_2pl(xm, verbose = FALSE)),
    sim_missing_fixed = q(fit_2pl(xm, fixed_a = c(item3 = 1.4), verbose = FALSE)),
    sim_bounds = q(fit_2pl(x, a_bounds = c(0.1, 1.5), verbose = FALSE)),
    sim_big = q(fit_2pl(big, verbose = FALSE))
  )
}

res <- lapply(cases(), fit_results)
if (args[1] == "save") {
  saveRDS(res, args[2])
  cat(sprintf("saved the results of %d fits to %s\n", length(res), args[2]))
} else {
  old <- readRDS(args[2])
  # The largest relative difference of the numbers in a part.
  rel_diff <- function(a, b) {
    a <- unlist(a)
    b <- unlist(b)
    if (length(a) != length(b)) return(Inf)
    max(abs(a - b) / pmax(1, abs(b)), 0, na.rm = TRUE)
  }
  same <- vapply(names(old), function(k) {
    parts <- vapply(names(old[[k]]), function(p) identical(old[[k]][[p]], res[[k]][[p]]), TRUE)
    if (!all(parts)) {
      diffs <- vapply(names(parts)[!parts], function(p) rel_diff(res[[k]][[p]], old[[k]][[p]]), 0)
      cat(sprintf("%-18s differs in: %s\n", k,
                  paste(sprintf("%s (%.1e)", names(diffs), diffs), collapse = ", ")))
    }
    all(parts)
  }, TRUE)
  cat(sprintf("%d of %d fits identical()\n", sum(same), length(same)))
  quit(status = if (all(same)) 0 else 1)
}
