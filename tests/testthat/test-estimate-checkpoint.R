# Checkpoints: a fit stopped after some cycles and resumed from its
# checkpoint is the fit that never stopped; a checkpoint of anything else
# is refused.

stopped_and_resumed <- function(args, cycles = 3) {
  path <- withr::local_tempfile(fileext = ".rds")
  stopped <- suppressWarnings(do.call(fit_2pl, c(args, list(max_cycles = cycles, checkpoint = path,
                                                             se = FALSE))))
  expect_false(stopped$converged)
  expect_true(file.exists(path))
  # No temporary file is left beside it.
  expect_identical(list.files(dirname(path), paste0("^", basename(path), "-")), character(0))
  do.call(fit_2pl, c(args, list(start = path)))
}

test_that("a fit resumed from its checkpoint is the fit that never stopped", {
  d <- group_data(c(A = 1000, B = 800), seed = 11)
  cases <- list(
    plain = list(sim_data(), verbose = FALSE),
    unaccelerated = list(sim_data(), verbose = FALSE, accelerate = FALSE, tol = 1e-6),
    groups = list(d$x, group = d$group, verbose = FALSE),
    # Stopped on the first nodes, resumed there, then run on nodes moved
    # onto the estimated scale.
    rasch = list(simulate_2pl(600, rep(1, 8), seq(-3, 3, length.out = 8), var = 4, seed = 2),
                 fixed_a = 1, ref_var = NA, verbose = FALSE)
  )
  for (name in names(cases)) {
    whole <- do.call(fit_2pl, cases[[name]])
    resumed <- stopped_and_resumed(cases[[name]])
    expect_identical(coef(resumed), coef(whole), label = name)
    expect_identical(vcov(resumed), vcov(whole), label = name)
    expect_identical(resumed$loglik_trace, whole$loglik_trace, label = name)
    expect_identical(c(resumed$cycles, resumed$estep_count), c(whole$cycles, whole$estep_count),
                     label = name)
  }
})

test_that("a checkpoint of other data, of another model, or no checkpoint at all is refused", {
  x <- sim_data()
  path <- withr::local_tempfile(fileext = ".rds")
  suppressWarnings(fit_2pl(x, max_cycles = 2, checkpoint = path, se = FALSE, verbose = FALSE))
  other <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(a = 1), other)
  cases <- list(
    list(args = list(x[-1, ], start = path), msg = "is of other data"),
    list(args = list(x, start = path, fixed_a = c(item1 = 1)), msg = "is of another model of these data"),
    list(args = list(x, start = path, quad_points = 41), msg = "is of another model"),
    list(args = list(x, start = other), msg = "is not a checkpoint"),
    list(args = list(x, start = file.path(tempdir(), "no-such-file.rds")), msg = "is not a checkpoint"),
    list(args = list(x, checkpoint = file.path(tempdir(), "no-such-folder", "c.rds")),
         msg = "`checkpoint` must be the path of a file in a folder that exists")
  )
  for (case in cases) {
    expect_error(do.call(fit_2pl, c(case$args, verbose = FALSE)), case$msg, class = "quovela_error")
  }
})

test_that("a fit whose worker dies says how to resume, and the resumed fit is the whole one", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  out <- r_run(function() {
    library(quovela)
    options(quovela.parallel_min_size = 0)
    path <- tempfile(fileext = ".rds")
    x <- simulate_2pl(8000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    whole <- fit_2pl(x, verbose = FALSE)
    # The second worker of the fit kills itself once a checkpoint is there.
    marked <- tempfile()
    trace("worker_identities", where = asNamespace("quovela"), print = FALSE,
          exit = bquote(writeLines(as.character(returnValue()$pid[2]), .(marked))))
    trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
      if (collect && file.exists(.(path)) && file.exists(.(marked)) &&
          readLines(.(marked)) == as.character(Sys.getpid())) {
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
    }))
    err <- tryCatch(fit_2pl(x, workers = 2, checkpoint = path, verbose = FALSE),
                    error = function(e) e)
    untrace("fold_blocks", where = asNamespace("quovela"))
    untrace("worker_identities", where = asNamespace("quovela"))
    resumed <- fit_2pl(x, workers = 2, start = path, verbose = FALSE)
    list(class = class(err), message = conditionMessage(err), path = path,
         same = c(coef = identical(coef(resumed), coef(whole)), vcov = identical(vcov(resumed), vcov(whole)),
                  trace = identical(resumed$loglik_trace, whole$loglik_trace)))
  }, timeout = 300)
  expect_true("quovela_worker_error" %in% out$class)
  expect_match(out$message, "^Worker 2 of 2 \\(process [0-9]+ on [^,]+, holding working rows")
  expect_match(out$message, sprintf("resume with `fit_2pl\\(<the same data and model>, start = \"%s\"\\)`",
                                    out$path), fixed = FALSE)
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
})
