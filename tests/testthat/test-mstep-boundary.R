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
    list("tol", 1L, 1),
    list("max_iter", 25.9, 25L),
    list("max_iter", TRUE, 1L),
    list("max_iter", NA, 0L),
    list("max_iter", NA_real_, 0L),
    list("est_a", 0, FALSE),
    list("est_a", 1L, TRUE),
    list("counts", matrix(c(10L, 20L, 10L), 1), matrix(c(10, 20, 10), 1)),
    list("correct", matrix(c(TRUE, FALSE, TRUE), 1), matrix(c(1, 0, 1), 1)),
    list("a_start", 1L, 1),
    list("theta", c(-1L, 0L, 1L), c(-1, 0, 1))
  )
  for (s in same) {
    given <- mstep_args(max_iter = 5L)
    given[[s[[1]]]] <- s[[2]]
    expected <- mstep_args(max_iter = 5L)
    expected[[s[[1]]]] <- s[[3]]
    expect_identical(mstep(given), mstep(expected), label = paste(s[[1]], deparse(s[[2]])))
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
    list("tol", "1", "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    list("tol", c(1, 2), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list("max_iter", NULL, "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list("max_iter", "5", "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=integer]."),
    list("counts", c(10, 20, 10), "Rcpp::not_a_matrix", "Not a matrix."),
    list("counts", array(1, c(1, 3, 1)), "Rcpp::not_a_matrix", "Not a matrix."),
    list("correct", 3, "Rcpp::not_a_matrix", "Not a matrix."),
    list("counts", data.frame(a = 10, b = 20, c = 10), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=list; target=double]."),
    list("est_a", "TRUE", "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=logical]."),
    list("theta", NULL, "Rcpp::not_compatible",
         "Not compatible with requested type: [type=NULL; target=double]."),
    list("a_lower", sum, "Rcpp::not_compatible",
         "Not compatible with requested type: [type=builtin; target=double].")
  )
  for (r in refused) {
    args <- mstep_args()
    args[r[[1]]] <- list(r[[2]])
    err <- tryCatch(mstep(args), error = function(e) e)
    expect_s3_class(err, "error")
    expect_identical(class(err), c(r[[3]], "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), r[[4]])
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
