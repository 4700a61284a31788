# EM's ascent and convergence on 200 random small designs of groups (not a
# test; the tests hold the hardest seeds): two or three groups of 4 to 800
# persons, 4 to 8 items, normal abilities or histograms, at times an item
# freed across the groups (random_design() of the tests' helpers). For
# every design it prints whether the log-likelihood of the accepted
# iterates ever fell beyond rounding (1e-12 of its size), whether the fit
# converged, and, with `--gap`, how far below its maximum (a refit from it
# at tol 1e-9) a fit that says it converged stopped.
#
#   Rscript bench/em-ascent.R [--seeds 1:200] [--gap]

source(file.path("bench", "common.R"))
source(file.path("tests", "testthat", "helper-fit.R"))
seeds <- eval(parse(text = option_value("--seeds", "1:200")))
gap <- "--gap" %in% commandArgs(trailingOnly = TRUE)
quiet <- function(expr) suppressMessages(suppressWarnings(expr))
rows <- lapply(seeds, function(s) {
  d <- random_design(s)
  args <- list(d$x, group = d$group, latent = d$latent, free_items = d$free_items, se = FALSE,
               verbose = FALSE)
  fit <- tryCatch(quiet(do.call(fit_2pl, args)), error = function(e) conditionMessage(e))
  row <- data.frame(seed = s, sizes = paste(d$sizes, collapse = "/"), latent = d$latent,
                    fall = NA_real_, cycles = NA_integer_, converged = NA, gap = NA_real_,
                    refused = "")
  if (is.character(fit)) {
    row$refused <- substr(fit, 1, 50)
    return(row)
  }
  tr <- fit$loglik_trace
  row$fall <- max(0, -diff(tr)) / abs(tr[1])
  row$cycles <- fit$cycles
  row$converged <- fit$converged
  if (gap && fit$converged) {
    best <- quiet(do.call(fit_2pl, c(args, list(start = fit, tol = 1e-9, max_cycles = 5000))))
    row$gap <- best$loglik - fit$loglik
  }
  row
})
res <- do.call(rbind, rows)
fitted <- res$refused == ""
cat(sprintf("%d designs: %d refused (a freed item or an item without both answers in a group)\n",
            nrow(res), sum(!fitted)))
cat(sprintf("falls beyond 1e-12 of the log-likelihood: %d; beyond 1e-9: %d\n",
            sum(res$fall > 1e-12, na.rm = TRUE), sum(res$fall > 1e-9, na.rm = TRUE)))
for (type in c("normal", "histogram")) {
  r <- res[fitted & res$latent == type, ]
  if (nrow(r) == 0) next
  cat(sprintf("%-9s %3d fits: %3d converged, cycles median %g, max %g", type, nrow(r),
              sum(r$converged), stats::median(r$cycles), max(r$cycles)))
  if (gap && any(r$converged)) {
    cat(sprintf("; gap to the maximum of converged fits: max %.1e", max(r$gap, na.rm = TRUE)))
  }
  cat("\n")
}
worst <- res[fitted & (res$fall > 1e-12 | (!is.na(res$gap) & res$gap > 1e-3)), ]
if (nrow(worst) > 0) print(worst)
