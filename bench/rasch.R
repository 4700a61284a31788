# The Rasch model on wide ability scales (not a test): fit_rasch() against
# the 1PL on N(0, 1) (the same model, the slope the SD) and TAM's tam.mml()
# on a grid wide enough for the scale, on simulated tests of 2,000 persons
# and 20 items whose ability has SD 1, 2.1 and 3.
#
#   Rscript bench/rasch.R

source(file.path("bench", "common.R"))
tam <- requireNamespace("TAM", quietly = TRUE)
for (sigma in c(1, 2.1, 3)) {
  x <- simulate_2pl(2000, rep(1, 20), seq(-2, 2, length.out = 20) * sigma, var = sigma^2, seed = 3)
  attr(x, "theta") <- NULL
  rasch <- fit_rasch(x, verbose = FALSE)
  one <- fit_2pl(x, equal_slopes = TRUE, verbose = FALSE)
  cat(sprintf(paste0("SD %.1f: Rasch variance %.5f (%d cycles), 1PL slope^2 %.5f; log-likelihoods ",
                     "%.4f and %.4f (differ by %.1e); thresholds differ by at most %.1e\n"),
              sigma, rasch$groups$var[1], rasch$cycles, unname(one$par$a[1])^2, rasch$loglik,
              one$loglik, rasch$loglik - one$loglik,
              max(abs(coef(rasch)[, "nu"] - coef(one)[, "nu"]))))
  if (tam) {
    nodes <- seq(-6, 6, length.out = 61) * sigma * 1.2
    m <- TAM::tam.mml(x, control = list(nodes = nodes, progress = FALSE, conv = 1e-7,
                                        deviance.conv = 1e-9))
    cat(sprintf("        TAM variance %.5f, log-likelihood %.4f; its thresholds differ by at most %.1e\n",
                m$variance[1], -m$deviance / 2, max(abs(m$xsi$xsi - coef(rasch)[, "nu"]))))
  }
}
