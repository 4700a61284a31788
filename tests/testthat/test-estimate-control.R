# The control object and the settings given directly to fit_2pl().

test_that("quovela_control() checks its settings", {
  cases <- list(
    list(args = list(tol = 0), msg = "`tol` must be a positive number; got 0"),
    list(args = list(tol = "a"), msg = "`tol` must be a positive number"),
    list(args = list(max_cycles = 1.5), msg = "`max_cycles` must be a whole number from 1 to 1,000,000; got 1.5"),
    list(args = list(accelerate = NA), msg = "`accelerate` must be TRUE or FALSE; got NA"),
    list(args = list(block_rows = 0), msg = "`block_rows` must be a whole number from 1 to 10,000,000; got 0")
  )
  for (case in cases) {
    expect_error(do.call(quovela_control, case$args), case$msg, class = "quovela_error")
  }
  ctrl <- quovela_control(tol = 1e-6, block_rows = 100)
  expect_s3_class(ctrl, "quovela_control")
  expect_identical(ctrl$max_cycles, 500L)
  expect_identical(ctrl$block_rows, 100L)
  expect_snapshot(print(ctrl))
})

test_that("settings given to fit_2pl() directly override those of control", {
  ctrl <- quovela_control(tol = 1e-2, accelerate = FALSE)
  direct <- fit_2pl(lsat6[1:5], freq = lsat6$freq, control = ctrl, tol = 1e-6, se = FALSE,
                    verbose = FALSE)
  same <- fit_2pl(lsat6[1:5], freq = lsat6$freq, se = FALSE, verbose = FALSE,
                  control = quovela_control(tol = 1e-6, accelerate = FALSE))
  expect_identical(direct$model$control, same$model$control)
  expect_identical(coef(direct), coef(same))
  expect_identical(direct$model$control$tol, 1e-6)
  # Small blocks change only the order of the sums.
  blocked <- fit_2pl(lsat6[1:5], freq = lsat6$freq, block_rows = 3, se = FALSE, verbose = FALSE)
  expect_length(blocked$model$data$blocks, 11)   # 32 rows in blocks of 3
  expect_equal(coef(blocked), coef(lsat6_fit()), tolerance = 1e-10)
})

test_that("unknown or unnamed settings and foreign control objects are refused", {
  L <- lsat6[1:5]
  expect_snapshot(error = TRUE, fit_2pl(L, tolerance = 1e-6))
  # Every argument of fit_2pl() named, so that the last value goes to `...`.
  all_named <- c(list(data = L), formals(fit_2pl)[-c(1, length(formals(fit_2pl)))])
  all_named$latent <- "normal"
  all_named$verbose <- FALSE
  expect_snapshot(error = TRUE, do.call(fit_2pl, c(all_named, list(1e-6))))
  expect_snapshot(error = TRUE, fit_2pl(L, control = list(tol = 1e-6)))
  expect_snapshot(error = TRUE, fit_2pl(L, max_cycles = 0))
})

test_that("a control object is checked wherever it enters, also when edited or made by hand", {
  edited <- function(...) utils::modifyList(quovela_control(), list(...))
  cases <- list(
    list(control = structure(list(tol = 1e-3), class = "quovela_control"),
         msg = "`control` lacks the settings `max_cycles`, `accelerate`, `workers`"),
    list(control = edited(tol = -1), msg = "`tol` must be a positive number; got -1"),
    list(control = edited(max_cycles = 0), msg = "`max_cycles` must be a whole number from 1")
  )
  for (case in cases) {
    expect_error(fit_2pl(lsat6[1:5], freq = lsat6$freq, control = case$control, verbose = FALSE),
                 case$msg, class = "quovela_error")
  }
})
