#' Numerical settings of a fit
#'
#' The settings of [fit_2pl()] that steer the algorithm rather than describe
#' the model or the data, checked once and passed as `control =`. Each can
#' also be given to [fit_2pl()] directly, as in `fit_2pl(x, tol = 1e-6)`;
#' a setting given so overrides the same setting in `control`.
#'
#' @param tol Convergence tolerance: the fit stops when the largest change
#'   of any parameter over a cycle is below it. A positive number.
#' @param max_cycles Largest number of EM cycles, a whole number from 1 to
#'   10^6; reaching it gives a warning of class
#'   `"quovela_warning_convergence"`.
#' @param accelerate Use SQUAREM acceleration? `FALSE` runs plain EM.
#' @param block_rows Rows of the response data per block of the passes over
#'   persons, a whole number from 1 to 10^7, or `NULL` (the default) for a
#'   size that keeps every temporary of a block near 4 MB. Smaller blocks use
#'   less memory; the results depend on the block size only in the last
#'   bits of the sums.
#' @return An object of class `"quovela_control"`: a list of the settings.
#' @examples
#' quovela_control(tol = 1e-6)
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq,
#'                control = quovela_control(tol = 1e-6, accelerate = FALSE))
#' fit$cycles
#' @export
quovela_control <- function(tol = 1e-4, max_cycles = 500, accelerate = TRUE, block_rows = NULL) {
  new_control(tol, max_cycles, accelerate, block_rows, call = user_call("quovela_control"))
}

new_control <- function(tol, max_cycles, accelerate, block_rows, call) {
  check_positive_number(tol, "tol", call = call)
  max_cycles <- check_count(max_cycles, "max_cycles", min = 1, max = 1e6, call = call)
  check_flag(accelerate, "accelerate", call = call)
  if (!is.null(block_rows)) {
    block_rows <- check_count(block_rows, "block_rows", min = 1, max = 1e7, call = call)
  }
  structure(list(tol = tol, max_cycles = max_cycles, accelerate = accelerate,
                 block_rows = block_rows),
            class = "quovela_control")
}

#' @export
print.quovela_control <- function(x, ...) {
  cat("Settings of a quovela fit\n")
  shown <- vapply(unclass(x), function(v) if (is.null(v)) "automatic" else format(v),
                  character(1))
  print(noquote(shown))
  invisible(x)
}

# The control object of a fit: `control` with the settings given directly
# to fit_2pl() (its `...`) put over it, all checked again.
fit_control <- function(control, settings, call = NULL) {
  if (!inherits(control, "quovela_control")) {
    stop_arg("`control` must come from `quovela_control()`; got ", describe(control), ".",
             call = call)
  }
  if (length(settings) > 0) {
    given <- names(settings)
    if (is.null(given) || any(given == "")) {
      stop_arg("Settings passed through `...` must be named, as in `tol = 1e-6`.", call = call)
    }
    unknown <- setdiff(given, names(formals(quovela_control)))
    if (length(unknown) > 0) {
      stop_arg(sprintf(paste0("%s %s not an argument of `fit_2pl()` nor a setting of ",
                              "`quovela_control()` (%s)."),
                       paste0("`", unknown, "`", collapse = ", "),
                       if (length(unknown) > 1) "are" else "is",
                       paste(names(formals(quovela_control)), collapse = ", ")), call = call)
    }
    s <- utils::modifyList(unclass(control), settings)
    control <- new_control(s$tol, s$max_cycles, s$accelerate, s$block_rows, call = call)
  }
  control
}
