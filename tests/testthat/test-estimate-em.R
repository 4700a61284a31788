# The EM loop: convergence, acceleration, ascent on every design.

test_that("reaching max_cycles warns with the largest change", {
  expect_warning(
    fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, max_cycles = 1, se = FALSE, verbose = FALSE),
    "did not converge in 1 cycles; the largest parameter change of the last cycle was [0-9.e-]+"
  )
  expect_false(fit$converged)
  expect_identical(fit$cycles, 1L)
})

test_that("plain and accelerated EM reach the same maximum, and progress is shown", {
  x <- sim_data()
  out <- capture.output(fast <- fit_2pl(x, se = FALSE, verbose = TRUE))
  expect_match(paste(out, collapse = ""), "cycle +[0-9]+ +log-likelihood -[0-9.]+ +largest change")
  # Each line is padded to cover the one before it, so a shorter one leaves
  # no remains of the longer.
  lines <- strsplit(paste(out, collapse = ""), "\r", fixed = TRUE)[[1]][-1]
  visible <- nchar(sub(" +$", "", lines))
  expect_true(all(nchar(lines[-1]) >= visible[-length(visible)]))
  plain <- fit_2pl(x, se = FALSE, accelerate = FALSE, verbose = FALSE)
  expect_lt(max(abs(coef(fast) - coef(plain))), 1e-3)
  expect_lt(fast$estep_count, plain$estep_count)
  # The pass of the standard errors reports its progress chunk by chunk.
  out <- capture.output(fit_2pl(x, verbose = TRUE))
  expect_match(paste(out, collapse = ""), "standard errors: one pass over the persons.*100%.*standard errors done")
  seen <- numeric(0)
  backend <- new_backend(fast$model$data)
  backend$progress <- function(done) seen <<- c(seen, done)
  run_pass(backend, function(block) sum(block$freq))
  expect_identical(seen, seq_along(fast$model$data$chunks) / length(fast$model$data$chunks))
})

test_that("the log-likelihood of accepted iterates never decreases", {
  x <- sim_data(2000, seed = 12)
  withr::local_seed(13)
  x[sample(length(x), 1000)] <- NA
  fits <- list(
    lsat6_fit(),
    fit_2pl(x, se = FALSE, verbose = FALSE, tol = 1e-8),
    fit_2pl(x, fixed_a = c(item1 = 2), se = FALSE, verbose = FALSE, tol = 1e-8),
    suppressWarnings(fit_2pl(x, a_bounds = c(0.1, 1.3), se = FALSE, verbose = FALSE, tol = 1e-8))
  )
  for (fit in fits) {
    tr <- fit$loglik_trace
    expect_gt(length(tr), 2)
    expect_gte(min(diff(tr)), -1e-9 * abs(tr[1]))
  }
})

test_that("items answered only by persons with no other answer get their ML thresholds", {
  m <- one_item_each()
  q <- normal_quadrature(61)
  want <- vapply(1:3, function(j) threshold_for_proportion(mean(m[, j], na.rm = TRUE), 1, q), 1)
  for (accelerate in c(TRUE, FALSE)) {
    fit <- fit_2pl(m, fixed_a = c(1, 1, 1), accelerate = accelerate, se = FALSE,
                   verbose = FALSE, tol = 1e-7)
    expect_true(fit$converged)
    expect_equal(unname(coef(fit)[, "nu"]), want, tolerance = 1e-5)
    expect_monotone_trace(fit)
  }
  # One item alone, its slope fixed.
  fit1 <- fit_2pl(lsat6[1], freq = lsat6$freq, fixed_a = 1, se = FALSE, verbose = FALSE)
  p1 <- sum(lsat6$item1 * lsat6$freq) / 1000
  expect_equal(unname(coef(fit1)[, "nu"]), threshold_for_proportion(p1, 1, q), tolerance = 1e-4)
})

test_that("a linked design with many persons on one item alone keeps every cycle an ascent", {
  x <- simulate_2pl(230, c(1, 1.2, 0.8, 1.5, 1), c(-0.5, 0, 0.3, -0.2, 0.5), seed = 8)
  x[31:230, 2:5] <- NA
  for (accelerate in c(TRUE, FALSE)) {
    fit <- suppressWarnings(fit_2pl(x, fixed_a = c(item1 = 1), accelerate = accelerate,
                                    se = FALSE, verbose = FALSE, tol = 1e-7))
    expect_monotone_trace(fit)
    # No point near the estimates is better.
    cf <- coef(fit)
    for (k in 1:5) {
      for (h in c(-0.05, 0.05)) {
        nu <- replace(cf[, "nu"], k, cf[k, "nu"] + h)
        expect_lt(loglik_at(fit, cf[, "a"], nu), fit$loglik + 1e-8)
      }
    }
  }
})

test_that("the estimates do not depend on the scale of the frequencies", {
  fit <- lsat6_fit()
  for (scale in c(1e-100, 1e-18, 1e-8, 1e-3, 1e6, 1e160)) {
    small <- fit_2pl(lsat6[1:5], freq = lsat6$freq * scale, verbose = FALSE)
    expect_true(small$converged)
    expect_equal(coef(small), coef(fit), tolerance = 1e-6)
    expect_equal(small$loglik, fit$loglik * scale, tolerance = 1e-8)
    expect_equal(vcov(small), vcov(fit) / scale, tolerance = 1e-5)
    expect_equal(small$n_persons, 1000 * scale)
    expect_equal(model_fit(small)$M2 / scale, model_fit(fit)$M2, tolerance = 1e-5)
  }
  expect_error(fit_2pl(lsat6[1:5], freq = lsat6$freq * 1e-305, verbose = FALSE),
               "must sum to a finite number of at least 1e-300", class = "quovela_error")
  expect_error(fit_2pl(lsat6[1:5], freq = rep(1e307, 32), verbose = FALSE),
               "must sum to a finite number", class = "quovela_error")
})

test_that("a fit stuck where the information is singular is not reported as converged", {
  x <- sim_data(500)
  # Held more than 23 logits out in the tail at every node, whatever its
  # slope, item1's probabilities all fall under the M-step's floor: its
  # information vanishes and EM cannot move it.
  nu_box <- rbind(c(60, 70), matrix(c(-40, 40), 5, 2, byrow = TRUE))
  a_box <- rbind(c(0, 5), matrix(c(-10, 10), 5, 2, byrow = TRUE))
  expect_warning(
    expect_warning(fit <- fit_2pl(x, a_bounds = a_box, nu_bounds = nu_box, se = FALSE,
                                  verbose = FALSE), "ended on a bound"),
    "information about the parameters of 'item1' is singular"
  )
  expect_false(fit$converged)
})

test_that("a fit that stops short warns with a class and keeps the message", {
  expect_warning(
    fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, max_cycles = 2, se = FALSE, verbose = FALSE),
    class = "quovela_warning_convergence"
  )
  expect_match(fit$messages, "did not converge in 2 cycles")
  out <- capture.output(print(fit))
  expect_true(any(grepl("^! EM did not converge in 2 cycles", out)))
  expect_true(any(grepl("NOT converged after 2 cycles", capture.output(print(summary(fit))))))
})

test_that("expanding the ability scale of a group fit keeps the likelihood and EM's maximum", {
  d <- group_data(c(A = 1200, B = 1200), mean = c(0, 0.6), var = c(1, 0.6), seed = 3)
  fit <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE, tol = 1e-8)
  model <- fit$model
  expect_true(model$expand_scale)
  plain <- model
  plain$expand_scale <- FALSE
  slow <- estimate_model(plain, se = FALSE, verbose = FALSE)
  expect_equal(coef(fit), coef(slow), tolerance = 1e-6)
  expect_equal(fit$loglik, slow$loglik, tolerance = 1e-10)

  # The map takes the parameters with the reference prior at the moments of
  # its posterior to the same likelihood with the reference prior fixed;
  # which way it may move depends on what the constraints leave free.
  ref_sums <- 1000 * normal_on_nodes(0.3, 1.4, model$quad$nodes)
  par <- fit$par
  moved <- expand_scale(par, list(nodes = rbind(ref_sums)), model, model$constraints$est$a)
  expanded <- model
  expanded$latent$ref_mean <- 0.3
  expanded$latent$ref_var <- 1.4
  # Equal but for the prior's tails beyond the nodes, some 1e-6 of its mass.
  expect_equal(estep_at(model, moved)$loglik, estep_at(expanded, par)$loglik, tolerance = 1e-7)
  expect_equal(moved$a, par$a * sqrt(1.4), tolerance = 1e-4)
  cases <- list(
    list(args = list(), shift = TRUE, stretch = TRUE),
    list(args = list(fixed_a = c(item1 = 1)), shift = TRUE, stretch = FALSE),
    list(args = list(fixed_nu = c(item2 = 0)), shift = FALSE, stretch = TRUE),
    list(args = list(fixed_nu = c(item2 = 0), ref_mean = 0.5), shift = FALSE, stretch = FALSE),
    list(args = list(ref_var = NA, fixed_a = c(item1 = 1)), shift = TRUE, stretch = FALSE)
  )
  for (case in cases) {
    f <- suppressWarnings(do.call(fit_2pl, c(list(d$x, group = d$group, se = FALSE, verbose = FALSE,
                                                  max_cycles = 3), case$args)))
    m <- f$model
    out <- expand_scale(f$par, list(nodes = rbind(ref_sums)), m, m$constraints$est$a)
    info <- deparse(case$args)
    expect_identical(!identical(out$a, f$par$a), case$stretch, info = info)
    expect_identical(!identical(out$nu, f$par$nu), case$shift, info = info)
  }
})

test_that("the time left is estimated from the fall of the changes, within the cycles left", {
  cases <- list(
    list(changes = c(1e-2, 1e-3), cycles_left = Inf, want = ", about 1.0 s left"),
    # A change that barely falls: no more than the cycles that may still run.
    list(changes = c(2.51e-5, 2.50e-5), cycles_left = 40, want = ", about 20 s left"),
    list(changes = c(1e-3, 2e-3), cycles_left = Inf, want = ""),
    list(changes = 1e-3, cycles_left = Inf, want = ""),
    list(changes = c(1e-3, 1e-6), cycles_left = Inf, want = "")
  )
  for (case in cases) {
    expect_identical(time_left(case$changes, tol = 1e-5, per_cycle = 0.5, case$cycles_left), case$want)
  }
})

test_that("the log-likelihood never falls, also where the expanded scale is off the grid", {
  # A group of 4 beside one of 800: moving the scale puts the small group's
  # prior between the nodes, which once lowered the log-likelihood by 7e-8.
  g <- rep(c("A", "B"), c(800, 4))
  x <- simulate_2pl(804, a = c(1, 1.2, 0.8, 1.1, 1.4, 0.9), nu = c(-0.5, 0, 0.4, 0.8, -0.2, 0.3),
                    group = g, mean = c(0, 0.5), seed = 60)
  fit <- suppressWarnings(fit_2pl(x, group = g, verbose = FALSE, se = FALSE))
  tr <- fit$loglik_trace
  expect_gte(min(diff(tr)), -1e-12 * abs(tr[1]))
})

test_that("no accepted iterate falls, on the random designs where some once did", {
  skip_under_memcheck()
  # A histogram extrapolated out of the simplex and mapped back fell by
  # whole units (83, 157); an expanded scale's last step, never checked,
  # by 1e-7 (168, whose fit then stopped 0.6 below its maximum).
  for (seed in c(83, 157, 168)) {
    d <- random_design(seed)
    fit <- suppressWarnings(fit_2pl(d$x, group = d$group, latent = d$latent,
                                    free_items = d$free_items, se = FALSE, verbose = FALSE))
    tr <- fit$loglik_trace
    expect_gte(min(diff(tr)), -1e-12 * abs(tr[1]), label = paste("seed", seed))
  }
})

test_that("a histogram fit says it converged only within 1e-3 of its maximum", {
  # The gains to come, projected from the trace: never less than those of
  # gains that shrink geometrically, none where the last are at rounding,
  # and unknown (Inf) where they do not shrink or are too few to tell.
  geometric <- cumsum(c(-1000, 0.9^(1:80)))
  left <- em_gain_left(geometric)
  truth <- sum(0.9^(81:2000))
  expect_gte(left, truth)
  expect_lt(left, 10 * truth)
  # A burst of SQUAREM's in the window before the last does not make gains
  # that barely shrink look done.
  burst <- cumsum(c(-30, 1e-4 * 0.995^(1:80) * replace(rep(1, 80), 40, 1000)))
  expect_gt(em_gain_left(burst), 1e-3)
  cases <- list(
    list(trace = cumsum(c(-1000, rep(1e-3, 80))), want = Inf),
    list(trace = cumsum(c(-1000, 0.9^(1:45))), want = Inf),
    list(trace = cumsum(c(-1000, 0.5^(1:40) * 1e-3, rep(1e-15, 10))), want = 0)
  )
  for (case in cases) expect_identical(em_gain_left(case$trace), case$want)
  # At the default tolerance the largest change of a cycle fell below it
  # 0.19 below the maximum: now the fit goes on until the log-likelihood
  # has little left to gain, or says it did not converge.
  args <- list(lsat6[1:5], freq = lsat6$freq, latent = "histogram", se = FALSE, verbose = FALSE)
  fit <- suppressWarnings(do.call(fit_2pl, args))
  if (fit$converged) {
    best <- suppressWarnings(do.call(fit_2pl, c(args, start = list(fit), tol = 1e-9,
                                                max_cycles = 5000)))
    expect_lt(best$loglik - fit$loglik, 1e-3)
  } else {
    expect_match(fit$messages, "did not converge in 500 cycles.*raise `max_cycles`")
  }
  # A fit whose parameters settled while its log-likelihood still rose says
  # so, and how much it had left to gain, not only that its change was small.
  settled <- list(c(30, "and its gains had not slowed enough to show how much it had left"),
                  c(100, "with about [0-9.e-]+ left to gain at the rate of its last cycles [(]1e-04 or less"))
  for (case in settled) {
    fit <- suppressWarnings(do.call(fit_2pl, c(args, tol = 1, max_cycles = as.integer(case[1]))))
    expect_false(fit$converged)
    expect_match(fit$messages, paste0(
      "^EM did not converge in ", case[1], " cycles; the largest parameter change of the last cycle was ",
      "[0-9.e-]+ [(]tol = 1[)], but the log-likelihood was still rising, ", case[2]))
  }
})
