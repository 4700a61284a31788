# Arguments of any R type, length and shape: every call either returns the
# two result vectors or raises one ordinary R error, and never touches the
# caller's objects.

robust_values <- function() {
  num <- function(n) {
    x <- stats::rnorm(n, sd = 2)
    x[stats::runif(n) < 0.2] <- sample(c(NA, NaN, Inf, -Inf, 0, -1), 1)
    x
  }
  mat <- function() {
    d <- sample(0:3, 2, replace = TRUE)
    matrix(abs(num(prod(d))) * 10, d[1], d[2])
  }
  list(
    NULL, "a", c("1", "2"), list(1, 2), data.frame(x = 1:2), 1i, c(1 + 2i, 3i),
    as.raw(1:3), sum, function(x) x, globalenv(), factor(c("a", "b")),
    NA, TRUE, c(TRUE, FALSE, NA), 2L, 0:3, NA_integer_, .Machine$integer.max,
    num(0), num(1), num(2), num(4), 3e10, -Inf, NaN,
    mat(), mat(), matrix(1:6, 2), array(1, c(1, 2, 2)), matrix(c(TRUE, NA), 1)
  )
}

# Coercion warnings that R itself gives for accepted types.
coercion_warning <- "imaginary parts discarded|NAs introduced by coercion"

test_that("random arguments return two double vectors or raise one R error", {
  # 3000 calls: long for CRAN, run by the README's test command and CI.
  skip_on_cran()
  withr::local_seed(4242)
  pool <- robust_values()
  outcomes <- c(value = 0, error = 0)
  problems <- character()
  for (i in 1:3000) {
    # Mostly well-formed calls with one to three arguments swapped for
    # arbitrary objects, so that both the numerics and the refusals run.
    args <- mstep_args(
      counts = matrix(10, 2, 3), correct = matrix(4, 2, 3),
      a_start = c(1, 0.5), nu_start = c(0, 1), est_a = c(TRUE, FALSE),
      a_lower = c(0.01, 0.01), a_upper = c(10, 10), nu_lower = c(-10, -10),
      nu_upper = c(10, 10), max_iter = 5L
    )
    for (k in sample.int(12, sample(1:3, 1))) {
      args[k] <- list(pool[[sample.int(length(pool), 1)]])
    }
    # An iteration cap in the billions on counts the M-step cannot settle
    # would run for hours, so a fault would hang the suite instead of
    # failing it; caps beyond an int still go through to be refused.
    cap <- args$max_iter
    if (is.numeric(cap) && length(cap) == 1 && isTRUE(cap > 50 && cap <= .Machine$integer.max)) {
      args$max_iter <- 50L
    }
    before <- serialize(args, NULL)
    errors <- 0
    warnings <- character()
    res <- tryCatch(
      withCallingHandlers(
        mstep(args),
        error = function(e) errors <<- errors + 1,
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        }
      ),
      error = function(e) e
    )
    what <- if (inherits(res, "error")) "error" else "value"
    outcomes[what] <- outcomes[what] + 1
    ok <- if (what == "error") {
      errors == 1
    } else {
      is.list(res) && identical(names(res), c("a", "nu")) &&
        is.double(res$a) && is.double(res$nu)
    }
    ok <- ok && all(grepl(coercion_warning, warnings)) &&
      identical(serialize(args, NULL), before)
    if (!ok) problems <- c(problems, paste(i, what, paste(warnings, collapse = "; ")))
  }
  expect_identical(problems, character())
  # Both outcomes must be well represented for the test to mean anything.
  expect_gt(min(outcomes), 500)
})

test_that("the largest iteration cap is taken, and a converging M-step stops at its tolerance", {
  args <- mstep_args(max_iter = .Machine$integer.max, tol = 1e-10)
  expect_identical(mstep(args), mstep(modifyList(args, list(max_iter = 500L))))
})
