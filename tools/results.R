# Saves, or compares against saved, the results of a fixed set of fits:
# coefficients, log-likelihood traces, covariance matrices, scores by every
# method, the groups' table, the model checks and DIF tests. Used to show
# that a change of the code leaves every result identical(), or by how much
# (the largest relative difference of each part that differs).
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

quiet <- function(expr) suppressMessages(suppressWarnings(expr))
# A result, or the message of the error that refused it.
attempt <- function(expr) tryCatch(quiet(expr), error = function(e) conditionMessage(e))

# A per-person table's numbers: without the persons' ids, which the tests
# check on their own.
numbers_only <- function(x) {
  if (!is.data.frame(x) || !"id" %in% names(x)) return(x)
  cls <- class(x)
  x <- as.data.frame(unclass(x))[setdiff(names(x), "id")]
  rownames(x) <- NULL
  class(x) <- cls
  x
}

fit_results <- function(fit) {
  scores <- lapply(c(EAP = "EAP", MAP = "MAP", ML = "ML", WLE = "WLE"),
                   function(m) numbers_only(attempt(predict(fit, method = m))))
  list(coef = coef(fit), loglik = fit$loglik, trace = fit$loglik_trace,
       cycles = fit$cycles, converged = fit$converged, vcov = fit$vcov,
       groups = fit$groups, latent_weights = fit$latent_weights, scores = scores,
       model_fit = attempt(unclass(model_fit(fit))),
       item_fit = attempt(as.data.frame(item_fit(fit))),
       infit = attempt(as.data.frame(item_fit(fit, statistics = "infit"))),
       ld = attempt(residuals(fit, type = "LD")), q3 = attempt(residuals(fit, type = "Q3")),
       person_fit = numbers_only(attempt(person_fit(fit))), score_table = attempt(score_table(fit)),
       reliability = attempt(reliability(fit)))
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
  g <- rep(c("A", "B"), each = 1500)
  nu_g <- cbind(A = nu, B = replace(nu, 4, nu[4] + 0.8))
  xg <- simulate_2pl(3000, a, nu_g, group = g, mean = c(0, 0.4), var = c(1, 0.7), seed = 4)
  attributes(xg)[c("theta", "group")] <- NULL
  xgm <- xg
  set.seed(10)
  xgm[sample(length(xgm), 0.2 * length(xgm))] <- NA
  g3 <- rep(c("A", "B", "C"), each = 1000)
  fq <- lsat6$freq
  L <- lsat6[1:5]
  # Long data: booklets, and adaptive delivery (rare item sets).
  ab <- seq(0.7, 1.9, length.out = 24)
  nub <- seq(-1.2, 1.2, length.out = 24)
  books <- simulate_booklets(3000, ab, nub, booklet_items = 8, seed = 21)
  set.seed(22)
  theta <- rnorm(2000)
  ad <- do.call(rbind, lapply(seq_len(2000), function(i) {
    j <- sort(sample(24, 6))
    data.frame(person = i, item = paste0("item", j),
               response = as.integer(runif(6) < plogis(ab[j] * theta[i] - nub[j])))
  }))
  persons <- data.frame(person = seq_len(2000), z = theta + rnorm(2000),
                        w = runif(2000, 0.5, 2))
  list(
    lsat6 = quiet(fit_2pl(L, freq = fq, verbose = FALSE)),
    lsat6_plain = quiet(fit_2pl(L, freq = fq, accelerate = FALSE, verbose = FALSE)),
    lsat6_half = quiet(fit_2pl(L, freq = fq / 2, verbose = FALSE)),
    lsat6_rasch = quiet(fit_2pl(L, freq = fq, fixed_a = rep(0.755, 5), verbose = FALSE)),
    lsat6_hist = quiet(fit_2pl(L, freq = fq, latent = "histogram", verbose = FALSE)),
    sim = quiet(fit_2pl(x, verbose = FALSE)),
    sim_missing = quiet(fit_2pl(xm, verbose = FALSE)),
    sim_missing_fixed = quiet(fit_2pl(xm, fixed_a = c(item3 = 1.4), verbose = FALSE)),
    sim_bounds = quiet(fit_2pl(x, a_bounds = c(0.1, 1.5), verbose = FALSE)),
    sim_big = quiet(fit_2pl(big, verbose = FALSE)),
    groups = quiet(fit_2pl(xg, group = g, verbose = FALSE)),
    groups_free = quiet(fit_2pl(xg, group = g, free_items = "item4", verbose = FALSE)),
    groups_missing_free = quiet(fit_2pl(xgm, group = g, free_items = c("item2", "item4"),
                                        verbose = FALSE)),
    groups_hist = quiet(fit_2pl(xg, group = g, latent = "histogram", verbose = FALSE)),
    groups_three = quiet(fit_2pl(xgm, group = g3, verbose = FALSE)),
    long_booklets = quiet(fit_2pl(long_responses(books), verbose = FALSE)),
    long_adaptive = quiet(fit_2pl(long_responses(ad), verbose = FALSE)),
    regression = quiet(fit_2pl(long_responses(ad), regression = ~ z, person_data = persons,
                               verbose = FALSE)),
    weighted = quiet(fit_2pl(long_responses(ad), weights = "w", person_data = persons,
                             verbose = FALSE))
  )
}

fits <- cases()
res <- lapply(fits, fit_results)
res$dif_drop <- list(table = attempt(as.data.frame(dif_test(fits$groups))))
res$dif_add <- list(table = attempt(as.data.frame(dif_test(fits$groups, items = paste0("item", 2:6),
                                                           scheme = "add"))))
res$dif_missing <- list(table = attempt(as.data.frame(dif_test(fits$groups_three,
                                                               items = c("item1", "item4")))))
if (args[1] == "save") {
  saveRDS(res, args[2])
  cat(sprintf("saved the results of %d cases to %s\n", length(res), args[2]))
} else {
  old <- readRDS(args[2])
  # The largest relative difference of the numbers in a part.
  numbers <- function(x) {
    if (is.list(x)) return(unlist(lapply(unname(x), numbers)))
    if (is.numeric(x) || is.logical(x)) as.numeric(x)
  }
  rel_diff <- function(a, b) {
    # A message where a number was, or the other way round.
    if (is.character(a) != is.character(b)) return(NaN)
    a <- numbers(a)
    b <- numbers(b)
    if (length(a) != length(b)) return(Inf)
    max(abs(a - b) / pmax(1, abs(b)), 0, na.rm = TRUE)
  }
  same <- vapply(names(old), function(k) {
    if (is.null(res[[k]])) {
      cat(sprintf("%-20s is missing\n", k))
      return(FALSE)
    }
    parts <- vapply(names(old[[k]]), function(p) identical(old[[k]][[p]], res[[k]][[p]]), TRUE)
    if (!all(parts)) {
      diffs <- vapply(names(parts)[!parts], function(p) rel_diff(res[[k]][[p]], old[[k]][[p]]), 0)
      cat(sprintf("%-20s differs in: %s\n", k,
                  paste(sprintf("%s (%.1e)", names(diffs), diffs), collapse = ", ")))
    }
    all(parts)
  }, TRUE)
  cat(sprintf("%d of %d cases identical()\n", sum(same), length(same)))
  quit(status = if (all(same)) 0 else 1)
}
