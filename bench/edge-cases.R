# Inputs at the edges that once gave wrong results or crashes, run against
# the package as it is (not a test; the tests hold each on smaller data).
# Every line says what a user gets.
#
#   Rscript bench/edge-cases.R

source(file.path("bench", "common.R"))
a <- c(1, 1.5, 0.8, 1.2, 1, 0.9)
nu <- c(-1, 0, 0.5, 1, 0, -0.5)
# The value of `expr`, or its error message; its warnings' classes kept.
outcome <- function(expr) {
  warned <- character()
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, class(w)[1])
    invokeRestart("muffleWarning")
  }), error = function(e) structure(conditionMessage(e), class = "failed"))
  attr(value, "warned") <- unique(warned)
  value
}
say <- function(label, value) cat(sprintf("%-44s %s\n", label, value))

# A small group whose variance can run to 0.
g <- rep(c("A", "B"), c(1000, 5))
res <- vapply(1:40, function(s) {
  x <- simulate_2pl(1005, a = c(a, 1.1, 1.3), nu = c(nu, 0.3, -0.2), group = g, seed = s)
  f <- outcome(fit_2pl(x, group = g, verbose = FALSE))
  if (inherits(f, "failed")) return("error")
  tr <- f$loglik_trace
  if (min(diff(tr)) < -1e-9 * abs(tr[1])) return("log-likelihood fell")
  if (length(attr(f, "warned"))) paste("warned", paste(attr(f, "warned"), collapse = ", ")) else "ok"
}, "")
say("1,000 + 5 persons, 40 data sets:", paste(names(table(res)), table(res), sep = ": ", collapse = "; "))
x <- simulate_2pl(600, a, nu, seed = 1)
for (k in c(50, 100, 300)) {
  f <- outcome(fit_2pl(x, group = rep(seq_len(k), length.out = 600), verbose = FALSE, max_cycles = 50))
  say(sprintf("%d groups of %d:", k, 600 / k), if (inherits(f, "failed")) f else "fits")
}

# A group without data.
g <- rep(c("A", "B"), each = 300)
x <- simulate_2pl(600, a, nu, seed = 2)
y <- x
y[g == "B", ] <- NA
say("group B without answers:", outcome(fit_2pl(y, group = g, verbose = FALSE)))
say("group B with frequency 0:", outcome(fit_2pl(x, group = g, freq = ifelse(g == "B", 0, 1),
                                                 verbose = FALSE)))

# Frequencies on any scale.
x <- simulate_2pl(300, a = a[1:5], nu = nu[1:5], seed = 1)
unit <- fit_2pl(x, verbose = FALSE)
for (s in c(1e-18, 1e-100, 1e-295, 1e160, 1e300)) {
  f <- outcome(fit_2pl(x, freq = rep(s, 300), verbose = FALSE))
  say(sprintf("frequencies %g:", s), if (inherits(f, "failed")) f else {
    sprintf("coefficients within %.1e of unit frequencies, log-likelihood x %.15g, converged %s",
            max(abs(coef(f) - coef(unit))), f$loglik / unit$loglik / s, f$converged)
  })
}

# The outfit z of an item far more predictable than the model says.
x <- simulate_2pl(1000, a = c(4, 1, 1.2, 0.8, 1, 1.5, 0.9, 1.1),
                  nu = c(-6, 0, 0.5, -0.5, 1, 0, -1, 0.3), seed = 7)
it <- item_fit(fit_2pl(x, verbose = FALSE), "infit")
say("steep item's outfit and its z:", sprintf("%.3f, %.2f", it$outfit[1], it$z_outfit[1]))

# DIF tests where an item cannot be freed in a group.
g <- rep(c("A", "B"), c(1000, 60))
x <- simulate_2pl(1060, a = c(1, 1.5, 1.2, 0.8, 1.3, 1), nu = c(-3, -1, 0, 0.5, 1, -0.5),
                  group = g, mean = c(0, 1), var = c(1, 0.5), seed = 3)
fit <- fit_2pl(x, group = g, verbose = FALSE)
d <- outcome(dif_test(fit, verbose = FALSE))
say("dif_test() with an untestable item:", if (inherits(d, "failed")) d else {
  sprintf("%d items tested; item1: %s", sum(!is.na(d$X2)), d$note[1])
})
d <- outcome(dif_test(fit, scheme = "add", verbose = FALSE))
say("dif_test(scheme = \"add\") by default:", if (inherits(d, "failed")) d else "runs")
say("repeated items:", outcome(dif_test(fit, items = c("item2", "item2"))))

# Control objects, wherever they come from.
say("a hand-made control object:",
    outcome(fit_2pl(x, control = structure(list(tol = 1e-3), class = "quovela_control"),
                    verbose = FALSE)))
say("max_cycles = 0:", outcome(fit_2pl(x, max_cycles = 0, verbose = FALSE)))
