# Small fixtures of 3PL and mixed tests.

three_pl_truth <- list(a = c(1.0, 1.5, 0.8, 2.0, 1.2, 1.0),
                       nu = c(-1, 0, 0.5, 1, 0, 0.3),
                       c = c(0, 0.2, 0.2, 0.15, 0.25, 0))
three_pl_types <- c("2PL", "3PL", "3PL", "3PL", "3PL", "2PL")

three_pl_data <- function(n = 1500, seed = 1, missing = 0) {
  x <- simulate_irt(n, three_pl_truth$a, three_pl_truth$nu, three_pl_truth$c, seed = seed)
  attr(x, "theta") <- NULL
  if (missing > 0) {
    set.seed(seed + 100)
    x[sample(length(x), round(missing * length(x)))] <- NA
  }
  x
}

# A mixed fit of the fixture, made once.
mixed_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- fit_irt(three_pl_data(), itemtype = three_pl_types, verbose = FALSE,
                                      tol = 1e-8)
    fit
  }
})

# The Hessian of the log-posterior (log-likelihood plus the items' log
# prior) of a fit's model at its estimates, by central differences over
# its free parameters.
log_posterior_hessian <- function(fit, h = 1e-4) {
  model <- fit$model
  layout <- model$layout
  p0 <- pack_par(layout, fit$par)
  free <- which(model$free$index > 0)
  f <- function(p) estep_at(model, unpack_par(layout, p))$objective
  k <- length(free)
  H <- matrix(0, k, k)
  for (i in seq_len(k)) for (j in i:k) {
    ei <- replace(numeric(length(p0)), free[i], h)
    ej <- replace(numeric(length(p0)), free[j], h)
    H[i, j] <- H[j, i] <-
      (f(p0 + ei + ej) - f(p0 + ei - ej) - f(p0 - ei + ej) + f(p0 - ei - ej)) / (4 * h^2)
  }
  H
}

# mirt's SAT12 (600 persons, 32 items) scored by its key as mirt's
# examples score it, key2binary(SAT12, key = c(1,4,5,2,3,1,2,1,3,1,2,4,2,
# 1,5,3,4,4,1,4,3,3,4,1,3,5,1,3,1,5,4,5)), its 8s (no answer) wrong: a
# row of 0s and 1s per person.
sat12_scored <- function() {
  rows <- readLines(test_path("sat12-scored.txt"))
  x <- do.call(rbind, lapply(strsplit(rows, ""), as.integer))
  colnames(x) <- sprintf("Item.%d", seq_len(ncol(x)))
  x
}
