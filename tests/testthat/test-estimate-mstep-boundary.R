# The .Call boundary: registration, argument conversions and the errors R
# users see when an argument cannot be converted.

test_that("exactly one routine is registered, and dynamic lookup is off", {
  routines <- getDLLRegisteredRoutines("quovela")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_length(routines$.Call, 1)
  entry <- routines$.Call[[1]]
  expect_identical(entry$name, "_quovela_em_mstep_items_cpp")
  expect_identical(entry$numParameters, 12L)
  expect_false(getLoadedDLLs()[["quovela"]][["dynamicLookup"]])
})

test_that("the routine answers to its registered name and R checks the arity", {
  args <- mstep_args()
  by_name <- do.call(.Call, c(list("_quovela_em_mstep_items_cpp"), unname(args),
                              list(PACKAGE = "quovela")))
  expect_identical(by_name, mstep(args))
  for (n in c(11, 13)) {
    call_args <- c(unname(args), list(1))[seq_len(n)]
    expect_error(
      do.call(.Call, c(list("_quovela_em_mstep_items_cpp"), call_args, list(PACKAGE = "quovela"))),
      sprintf("Incorrect number of arguments (%d), expecting 12", n), fixed = TRUE
    )
  }
})

test_that("accepted argument types are coerced as R coerces them", {
  same <- list(
    list(arg = "tol", given = 1L, expected = 1),
    list(arg = "max_iter", given = 25.9, expected = 25L),
    list(arg = "max_iter", given = TRUE, expected = 1L),
    list(arg = "max_iter", given = NA, expected = 0L),
    list(arg = "max_iter", given = NA_real_, expected = 0L),
    list(arg = "est_a", given = 0, expected = FALSE),
    list(arg = "est_a", given = 1L, expected = TRUE),
    list(arg = "counts", given = matrix(c(10L, 20L, 10L), 1), expected = matrix(c(10, 20, 10), 1)),
    list(arg = "correct", given = matrix(c(TRUE, FALSE, TRUE), 1), expected = matrix(c(1, 0, 1), 1)),
    list(arg = "a_start", given = 1L, expected = 1),
    list(arg = "theta", given = c(-1L, 0L, 1L), expected = c(-1, 0, 1))
  )
  for (s in same) {
    given <- mstep_args(max_iter = 5L)
    given[[s$arg]] <- s$given
    expected <- mstep_args(max_iter = 5L)
    expected[[s$arg]] <- s$expected
    expect_identical(mstep(given), mstep(expected), label = paste(s$arg, deparse(s$given)))
  }
  # An NA slope flag stays NA and so estimates the slope.
  expect_identical(mstep(mstep_args(est_a = NA)), mstep(mstep_args(est_a = TRUE)))
  # NA and NaN tolerances reach the routine and never converge.
  expect_identical(mstep(mstep_args(tol = NA_real_, max_iter = 7L)),
                   mstep(mstep_args(tol = 0, max_iter = 7L)))
  # Zero-length vectors pass untouched.
  expect_identical(
    mstep(list(numeric(0), matrix(0, 0, 0), matrix(0, 0, 0), numeric(0), numeric(0),
               logical(0), numeric(0), numeric(0), numeric(0), numeric(0), 1L, 1e-8)),
    list(a = numeric(0), nu = numeric(0))
  )
})

test_that("unsuitable arguments are refused with the boundary's messages", {
  refused <- list(
    list(arg = "tol", value = "1", class = "Rcpp::not_compatible", msg = "Not compatible with requested type: [type=character; target=double]."),
    list(arg = "tol", value = c(1, 2), class = "Rcpp::not_compatible", msg = "Expecting a single value: [extent=2]."),
    list(arg = "max_iter", value = NULL, class = "Rcpp::not_compatible", msg = "Expecting a single value: [extent=0]."),
    list(arg = "max_iter", value = "5", class = "Rcpp::not_compatible", msg = "Not compatible with requested type: [type=character; target=integer]."),
    list(arg = "counts", value = c(10, 20, 10), class = "Rcpp::not_a_matrix", msg = "Not a matrix."),
    list(arg = "counts", value = array(1, c(1, 3, 1)), class = "Rcpp::not_a_matrix", msg = "Not a matrix."),
    list(arg = "correct", value = 3, class = "Rcpp::not_a_matrix", msg = "Not a matrix."),
    list(arg = "counts", value = data.frame(a = 10, b = 20, c = 10), class = "Rcpp::not_compatible", msg = "Not compatible with requested type: [type=list; target=double]."),
    list(arg = "est_a", value = "TRUE", class = "Rcpp::not_compatible", msg = "Not compatible with requested type: [type=character; target=logical]."),
    list(arg = "theta", value = NULL, class = "Rcpp::not_compatible", msg = "Not compatible with requested type: [type=NULL; target=double]."),
    list(arg = "a_lower", value = sum, class = "Rcpp::not_compatible", msg = "Not compatible with requested type: [type=builtin; target=double].")
  )
  for (r in refused) {
    args <- mstep_args()
    args[r$arg] <- list(r$value)
    err <- tryCatch(mstep(args), error = function(e) e)
    expect_s3_class(err, "error")
    expect_identical(class(err), c(r$class, "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), r$msg)
  }
})

test_that("the boundary's errors are raised once and leave the caller's objects alone", {
  args <- mstep_args(tol = "x")
  kept <- args
  n_errors <- 0
  res <- tryCatch(
    withCallingHandlers(mstep(args), error = function(e) n_errors <<- n_errors + 1),
    error = function(e) "caught"
  )
  expect_identical(res, "caught")
  expect_identical(n_errors, 1)
  expect_identical(args, kept)
  # A later call works normally.
  expect_identical(signif(mstep(mstep_args())$a, 8), 1.0963391)
})
