# Several groups: recovery, identity with one group, monotone EM, standard
# errors, scores and refusals.

test_that("two and three groups recover their means, variances and items", {
  cases <- list(
    list(sizes = c(A = 2000, B = 2000), mean = c(0, 0.6), var = c(1, 0.6)),
    list(sizes = c(A = 1500, B = 1500, C = 1500), mean = c(0, 0.5, -0.4), var = c(1, 0.7, 1.5))
  )
  for (case in cases) {
    d <- group_data(case$sizes, case$mean, case$var, seed = 11)
    fit <- fit_2pl(d$x, group = d$group, verbose = FALSE, tol = 1e-6)
    expect_true(fit$converged)
    tab <- fit$groups
    expect_identical(tab$group, names(case$sizes))
    expect_equal(tab$n, unname(case$sizes) + 0)
    z_mean <- (tab$mean - case$mean)[-1] / tab$se_mean[-1]
    z_var <- (tab$var - case$var)[-1] / tab$se_var[-1]
    expect_lt(max(abs(c(z_mean, z_var))), 4)
    se <- matrix(sqrt(diag(vcov(fit)))[seq_len(16)], ncol = 2)
    z_items <- (coef(fit) - cbind(group_truth$a, group_truth$nu)) / se
    expect_lt(max(abs(z_items)), 4)
    expect_identical(rownames(vcov(fit))[17:length(diag(vcov(fit)))],
                     c(paste0(names(case$sizes)[-1], ":mean"), paste0(names(case$sizes)[-1], ":var")))
    expect_identical(attr(logLik(fit), "df"), 16L + 2L * (length(case$sizes) - 1L))
  }
})

test_that("one group, a constant group or a one-level factor is the single-group fit", {
  withr::local_seed(103)
  x <- sim_data(1000, seed = 8)
  x[sample(length(x), 300)] <- NA
  plain <- fit_2pl(x, verbose = FALSE)
  for (g in list(rep("all", 1000), factor(rep(1, 1000)))) {
    one <- fit_2pl(x, group = g, verbose = FALSE)
    expect_identical(coef(one), coef(plain))
    expect_identical(one$loglik_trace, plain$loglik_trace)
    expect_identical(vcov(one), vcov(plain))
    expect_identical(predict(one), predict(plain))
    expect_null(one$groups)
  }
})

test_that("the log-likelihood never decreases in multi-group and histogram fits", {
  d <- group_data(c(A = 800, B = 800, C = 800), c(0, 0.5, -0.5), c(1, 0.6, 1.4), seed = 3, dif = 1)
  withr::local_seed(3)
  d$x[sample(length(d$x), 1500)] <- NA
  fits <- list(
    fit_2pl(d$x, group = d$group, free_items = "item4", se = FALSE, verbose = FALSE, tol = 1e-7),
    fit_2pl(d$x, group = d$group, latent = "histogram", se = FALSE, verbose = FALSE),
    suppressWarnings(fit_2pl(d$x, latent = "histogram", se = FALSE, verbose = FALSE,
                             accelerate = FALSE, max_cycles = 200),
                     classes = "quovela_warning_convergence")
  )
  for (fit in fits) expect_monotone_trace(fit)
  # Newton's steps and the expanded scale do not pull the iterate to and
  # fro near the maximum (they did, for 500 cycles, on most such data).
  expect_true(fits[[1]]$converged)
  expect_lt(fits[[1]]$cycles, 30)
  # Nor plain EM's steps (it ran 3,000 cycles without converging).
  plain <- fit_2pl(d$x, group = d$group, free_items = "item4", se = FALSE, verbose = FALSE,
                   tol = 1e-7, accelerate = FALSE, max_cycles = 1000)
  expect_true(plain$converged)
  expect_monotone_trace(plain)
  # The reference histogram keeps mean 0 and variance 1 on the nodes, to
  # the 1e-8 to which its M-step holds a histogram that meets them.
  w <- fits[[2]]$latent_weights[1, ]
  nodes <- fits[[2]]$model$quad$nodes
  expect_equal(c(sum(w), sum(w * nodes), sum(w * nodes^2)), c(1, 0, 1), tolerance = 1e-8)
  expect_identical(rownames(fits[[2]]$latent_weights), c("A", "B", "C"))
})

test_that("standard errors of a two-group fit with a freed item match a numerical Hessian", {
  d <- group_data(c(A = 1200, B = 1200), dif = 0.8)
  fit <- fit_2pl(d$x, group = d$group, free_items = "item4", verbose = FALSE, tol = 1e-9)
  expect_identical(rownames(coef(fit))[4:5], c("item4[A]", "item4[B]"))
  hess <- layout_hessian(fit)
  se_num <- sqrt(diag(solve(-hess)))
  expect_lt(max(abs(sqrt(diag(vcov(fit))) / se_num - 1)), 1e-3)
})

test_that("scores use each row's group prior, and new rows need their group", {
  d <- group_data(c(A = 600, B = 600), mean = c(0, 1), var = c(1, 0.5), seed = 2)
  fit <- fit_2pl(d$x, group = d$group, verbose = FALSE)
  sc <- predict(fit)
  # The EAP of row 700 (group B) from its posterior under B's prior.
  q <- fit$model$quad
  w <- fit$latent_weights["B", ]
  cf <- coef(fit)
  lik <- w
  for (j in 1:8) {
    p <- plogis(cf[j, "a"] * q$nodes - cf[j, "nu"])
    lik <- lik * if (d$x[700, j] == 1) p else 1 - p
  }
  expect_equal(sc$theta[700], sum(lik * q$nodes) / sum(lik), tolerance = 1e-10)
  nd <- predict(fit, newdata = d$x[c(700, 1), ], group = c("B", "A"))
  expect_equal(nd$theta, sc$theta[c(700, 1)], tolerance = 1e-12)
  # MAP under B's normal prior solves its estimating equation.
  map <- predict(fit, newdata = d$x[700, , drop = FALSE], group = "B", method = "MAP")
  p <- plogis(cf[, "a"] * map$theta - cf[, "nu"])
  tab <- fit$groups
  expect_lt(abs(sum(cf[, "a"] * (d$x[700, ] - p)) - (map$theta - tab$mean[2]) / tab$var[2]), 1e-8)
  cases <- list(
    list(args = list(newdata = d$x[1:2, ]), msg = "`group` is needed with `newdata`"),
    list(args = list(newdata = d$x[1:2, ], group = c("A", "Z")), msg = "groups that the fit does not: 'Z'"),
    list(args = list(group = "A"), msg = "`group` goes with `newdata`")
  )
  for (case in cases) {
    expect_error(do.call(predict, c(list(fit), case$args)), case$msg, class = "quovela_error")
  }
  expect_error(predict(lsat6_fit(), newdata = lsat6[1:2, ], group = c("a", "b")),
               "`group` applies to fits with groups", class = "quovela_error")
})

test_that("groups and freed items are checked before any fitting", {
  d <- group_data(c(A = 300, B = 300))
  constant_in_b <- d$x
  constant_in_b[d$group == "B", 3] <- 1L
  cases <- list(
    list(args = list(group = d$group[-1]), msg = "`group` must have one value per row of `data` \\(600\\); got 599"),
    list(args = list(group = replace(d$group, 5, NA)), msg = "`group` must not be NA; row 5 is"),
    list(args = list(group = factor(d$group, levels = c("A", "B", "C"))), msg = "level 'C' with no rows"),
    list(args = list(group = d$group, free_items = "item9"), msg = "`free_items` names items that are not in `data`: 'item9'"),
    list(args = list(group = d$group, free_items = paste0("item", 1:8)), msg = "frees every item, which leaves no anchor"),
    list(args = list(group = d$group, free_items = paste0("item", 1:8), latent = "histogram"),
         msg = "leaves no anchor"),
    list(args = list(free_items = "item1"), msg = "`free_items` needs `group`"),
    list(args = list(group = d$group, latent = "kernel"), msg = "`latent` must be \"normal\" or \"histogram\"")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, c(list(d$x, verbose = FALSE), case$args)), case$msg,
                 class = "quovela_error")
  }
  expect_error(fit_2pl(constant_in_b, group = d$group, free_items = "item3", verbose = FALSE),
               "Freed item 'item3' has only 1 among its answers in group 'B'", class = "quovela_error")
})

test_that("print, summary and the latent plot show the groups", {
  d <- group_data(c(A = 500, B = 500), seed = 4)
  fit <- fit_2pl(d$x, group = d$group, free_items = "item2", verbose = FALSE)
  out <- capture.output(print(fit))
  expect_true(any(grepl("^Groups \\(the first is the reference, N\\(0, 1\\)\\):", out)))
  expect_true(any(grepl("^item2\\[B\\]", out)))
  expect_true(any(grepl("se_mean", capture.output(print(summary(fit))))))
  expect_identical(model_fit(fit)$groups, c("A", "B"))
  expect_identical(unique(attr(item_fit(fit), "by_group")$group), c("A", "B"))
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, type = "latent"))
  expect_invisible(plot(fit_2pl(d$x, group = d$group, latent = "histogram", verbose = FALSE),
                        type = "latent", main = "x"))
})

test_that("a group whose variance runs to 0 stops on its bound, warned of, with EM rising", {
  a <- c(1, 1.5, 0.8, 1.2, 1, 0.9, 1.1, 1.3)
  nu <- c(-1, 0, 0.5, 1, 0, -0.5, 0.3, -0.2)
  g <- rep(c("A", "B"), c(1000, 5))
  x <- simulate_2pl(1005, a, nu, group = g, seed = 23)
  expect_warning(fit <- fit_2pl(x, group = g, verbose = FALSE),
                 "ability distribution of group 'B' ended on a bound \\(variance\\)",
                 class = "quovela_warning_bound")
  expect_true(fit$converged)
  expect_identical(fit$groups$var[2], 0.01)
  expect_true(is.na(fit$groups$se_var[2]))
  expect_false(is.na(fit$groups$se_mean[2]))
  expect_identical(c(fit$latent_on_bound$mean[["B"]], fit$latent_on_bound$var[["B"]]), c(FALSE, TRUE))
  expect_monotone_trace(fit)
  # Many groups of a few rows each: every distribution stays in its box.
  x <- simulate_2pl(120, a[1:6], nu[1:6], seed = 1)
  many <- suppressWarnings(fit_2pl(x, group = rep(1:30, length.out = 120), verbose = FALSE,
                                   se = FALSE, max_cycles = 30))
  expect_true(all(many$groups$var >= 0.01 & many$groups$var <= 9))
  expect_true(all(abs(many$groups$mean) <= 4))
  expect_monotone_trace(many)
})

test_that("a group with no rows that count is refused, naming it", {
  d <- group_data(c(A = 300, B = 300))
  empty_b <- d$x
  empty_b[d$group == "B", ] <- NA
  for (g in list(d$group, factor(d$group, levels = c("B", "A")))) {
    expect_error(suppressMessages(fit_2pl(empty_b, group = g, verbose = FALSE)),
                 "Group 'B' has no rows that count", class = "quovela_error")
    expect_error(fit_2pl(d$x, group = g, freq = ifelse(d$group == "B", 0, 1), verbose = FALSE),
                 "Group 'B' has no rows that count", class = "quovela_error")
  }
  expect_error(fit_2pl(d$x, group = d$group, var_bounds = c(0, 1), verbose = FALSE),
               "`var_bounds` must be two finite numbers", class = "quovela_error")
  expect_error(fit_2pl(d$x, group = d$group, mean_bounds = 1, verbose = FALSE),
               "`mean_bounds` must be two finite numbers", class = "quovela_error")
})

test_that("groups that share no item with the reference group are not identified and refused", {
  g <- rep(c("A", "B", "C"), each = 400)
  x <- simulate_2pl(1200, a = rep(c(1, 1.3, 0.8, 1.1), 2), nu = rep(c(-0.5, 0, 0.4, 0.8), 2),
                    group = g, mean = c(0, 0.4, -0.3), seed = 8)
  chained <- x
  # A and B answer items 1-4 and C items 5-8: C is linked to nothing.
  x[g != "C", 5:8] <- NA
  x[g == "C", 1:4] <- NA
  w <- which(!is.na(x), arr.ind = TRUE)
  long <- long_responses(data.frame(person = w[, 1], item = colnames(x)[w[, 2]], response = x[w]))
  for (data in list(x, long)) {
    expect_error(fit_2pl(data, group = g, verbose = FALSE), class = "quovela_error",
                 "Group 'C' is not linked to the scale.*reference group 'A'")
  }
  # A fixed item of C's sets its scale.
  bank <- data.frame(item = c("item5", "item6"), a = c(1, 1.3), nu = c(-0.5, 0))
  fit <- suppressMessages(fit_2pl(x, group = g, fixed_items = bank, verbose = FALSE, se = FALSE))
  expect_true(fit$converged)
  # With item 4 answered by C too, the chain links them all.
  chained[g != "C", 5:8] <- NA
  chained[g == "C", 1:3] <- NA
  expect_true(fit_2pl(chained, group = g, verbose = FALSE, se = FALSE)$converged)
  expect_identical(connected_labels(5L, list(c(1L, 3L), c(3L, 4L), 2L)), c(1L, 2L, 1L, 1L, 5L))
})

test_that("an item that a group did not take is left out of that group, with a note", {
  g <- rep(c("A", "B", "C"), each = 300)
  nu <- cbind(A = group_truth$nu[1:6], B = replace(group_truth$nu[1:6], 3, 0.9), C = group_truth$nu[1:6])
  x <- simulate_2pl(900, group_truth$a[1:6], nu, group = g, mean = c(0, 0.5, -0.3), seed = 9)
  attributes(x)[c("theta", "group")] <- NULL
  x[g == "C", "item3"] <- NA
  # Freed, it has a copy in each group that took it: the fit is that of its
  # answers in A and in B as two items of their own. (Its copy in C could
  # not be estimated, and stopped the fit.)
  expect_message(fit <- fit_2pl(x, group = g, free_items = "item3", se = FALSE, verbose = FALSE),
                 "Not administered \\(no answers\\) in group 'C': 'item3'")
  split <- cbind(x[, -3], item3A = ifelse(g == "A", x[, 3], NA), item3B = ifelse(g == "B", x[, 3], NA))
  two <- suppressMessages(fit_2pl(split, group = g, se = FALSE, verbose = FALSE))
  expect_identical(rownames(coef(fit)), c("item1", "item2", "item3[A]", "item3[B]", paste0("item", 4:6)))
  expect_equal(fit$loglik, two$loglik, tolerance = 1e-8)
  expect_equal(unname(coef(fit)[c("item3[A]", "item3[B]"), ]),
               unname(coef(two)[c("item3A", "item3B"), ]), tolerance = 1e-4)
  # As an anchor it takes its parameters from A and B; C's analyses leave
  # it out: its score table runs over the 5 items it took (the groups'
  # tables did not bind), its LD table has no row of it.
  anchor <- suppressMessages(fit_2pl(x, group = g, se = FALSE, verbose = FALSE))
  tab <- score_table(anchor)
  expect_identical(tab$score[tab$group == "C"], 0:5)
  expect_match(paste(capture.output(print(tab)), collapse = " "), "Not administered")
  expect_false("item3" %in% rownames(residuals(anchor, type = "LD")$C))
  views <- lapply(list(fit, anchor), function(f) group_view(f, 3))
  for (v in views) expect_identical(rownames(coef(v)), paste0("item", c(1, 2, 4, 5, 6)))
  expect_equal(coef(views[[1]]), coef(two)[paste0("item", c(1, 2, 4, 5, 6)), ], tolerance = 1e-4)
})
