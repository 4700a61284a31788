# Round trip of export_parameters(fit, "mirt") through mirt (not a test):
# the table must have the columns and rows of mirt's own parameter table,
# and mirt, given it with every parameter held (`est = FALSE`), must return
# the fit's estimates and its log-likelihood.
#
#   Rscript bench/mirt-pars.R

source(file.path("bench", "common.R"))
if (!requireNamespace("mirt", quietly = TRUE)) stop("this check needs mirt")
x <- simulate_2pl(3000, a = c(1, 1.5, 0.8, 1.2, 1.6, 0.9), nu = c(-1, 0, 0.5, 1, 0, -0.5), seed = 2)
fit <- fit_2pl(x, verbose = FALSE, tol = 1e-8)
tab <- export_parameters(fit, "mirt")
theirs <- mirt::mirt(as.data.frame(x), 1, itemtype = "2PL", pars = "values")
cat("same columns:", identical(names(tab), names(theirs)), "\n")
cat("same rows (item, name):", identical(paste(tab$item, tab$name), paste(theirs$item, theirs$name)),
    "\n")
held <- tab
held$est <- FALSE
m <- mirt::mirt(as.data.frame(x), 1, itemtype = "2PL", pars = held, quadpts = 61,
                theta_lim = c(-6, 6), verbose = FALSE)
cf <- mirt::coef(m, simplify = TRUE)$items
cat(sprintf("largest |a1 - a| %.2e, |d + nu| %.2e; logLik mirt %.4f, quovela %.4f\n",
            max(abs(cf[, "a1"] - coef(fit)[, "a"])), max(abs(cf[, "d"] + coef(fit)[, "nu"])),
            mirt::logLik(m), fit$loglik))
free <- mirt::mirt(as.data.frame(x), 1, itemtype = "2PL", pars = tab, quadpts = 61,
                   theta_lim = c(-6, 6), verbose = FALSE)
cat(sprintf("started from the table, mirt moves the slopes by at most %.2e\n",
            max(abs(mirt::coef(free, simplify = TRUE)$items[, "a1"] - coef(fit)[, "a"]))))
