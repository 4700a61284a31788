# Two groups of 200 persons, 6 items: item3 harder in group B than the
# model's shared item says, answers of items 5 and 6 missing for 60
# persons of A and of item1 for 40 of B, unequal sampling weights.
rmsd_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      g <- rep(c("A", "B"), each = 200)
      x <- simulate_2pl(400, c(1, 1.4, 0.8, 1.2, 1.6, 0.9), c(-0.5, 0, 0.4, 0.8, -0.2, 0.3),
                        group = g, mean = c(0, 0.5), seed = 3)
      attr(x, "theta") <- NULL
      set.seed(4)
      right <- which(g == "B" & x[, 3] == 1)
      x[sample(right, 40), 3] <- 0
      x[1:60, 5:6] <- NA
      x[201:240, 1] <- NA
      rownames(x) <- sprintf("p%03d", 1:400)
      w <- rep(c(1, 2.5), length.out = 400)
      made <<- list(x = x, g = g, w = w, fit = fit_2pl(x, group = g, weights = w, verbose = FALSE))
    }
    made
  }
})
