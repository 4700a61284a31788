# The package's main job on its bundled data, from a fresh checkout:
# installs what is missing, installs the package into a private library,
# fits the 2PL model to the LSAT Section 6 data and prints the fit.

source(file.path("tools", "common.R"))
ensure_packages("Rcpp")
install_checkout(".")

library(quovela)
fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
print(fit)
cat("\n")
print(summary(fit))
