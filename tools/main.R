# The package's main job on its bundled example, from a fresh checkout:
# installs what is missing, installs the package into a private library and
# runs one M-step for three items from expected counts at five nodes.

source(file.path("tools", "common.R"))
ensure_packages("Rcpp")
install_checkout(".")

theta <- c(-2, -1, 0, 1, 2)
counts <- rbind(c(5, 24, 40, 24, 5), c(5, 24, 40, 24, 5), c(5, 24, 40, 24, 5))
correct <- rbind(c(1, 6, 20, 17, 4.5), c(0.5, 4, 16, 18, 4.8), c(2, 10, 25, 19, 4.2))
res <- quovela:::em_mstep_items_cpp(
  theta, counts, correct,
  a_start = c(item1 = 1, item2 = 1, item3 = 1), nu_start = c(0, 0, 0),
  est_a = c(TRUE, TRUE, FALSE),
  a_lower = rep(0.01, 3), a_upper = rep(10, 3), nu_lower = rep(-10, 3), nu_upper = rep(10, 3),
  max_iter = 50L, tol = 1e-8
)
print(data.frame(a = res$a, nu = res$nu))
