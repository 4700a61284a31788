# Checkpoints: a fit stopped after some cycles and resumed from its
# checkpoint is the fit that never stopped; a checkpoint of anything else
# is refused.

stopped_and_resumed <- function(args, cycles = 3, se = FALSE) {
  path <- withr::local_tempfile(fileext = ".rds")
  stopped <- suppressWarnings(do.call(fit_2pl, c(args, list(max_cycles = cycles, checkpoint = path,
                                                             se = se))))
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
  for (name in c(names(cases), "ended with standard errors")) {
    # A fit stopped by its `max_cycles` that went on to its standard errors
    # has written the end of its EM: a fit with more cycles goes on with EM.
    se <- name == "ended with standard errors"
    args <- if (se) cases$plain else cases[[name]]
    whole <- do.call(fit_2pl, args)
    resumed <- stopped_and_resumed(args, se = se)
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
         msg = "`checkpoint` must be the path of a file in a folder that exists"),
    list(args = list(x, checkpoint = tempdir()), msg = "`checkpoint` must be the path of a file; '.*' is a folder")
  )
  # A folder that exists but cannot be written, refused before the first
  # cycle and named: one without write permission, or where this process
  # writes anyway (as root), one of the system's.
  locked <- withr::local_tempdir()
  Sys.chmod(locked, "0555")
  withr::defer(Sys.chmod(locked, "0755"))
  if (folder_writable(locked)) locked <- if (folder_writable("/proc") || !dir.exists("/proc")) NULL else "/proc"
  if (!is.null(locked)) {
    cases <- c(cases, list(list(args = list(x, checkpoint = file.path(locked, "c.rds")),
                                msg = sprintf("`checkpoint` cannot be written to '%s': this process cannot create files in the folder '%s'",
                                              file.path(locked, "c.rds"), locked))))
  }
  for (case in cases) {
    expect_error(do.call(fit_2pl, c(case$args, verbose = FALSE)), case$msg, class = "quovela_error")
  }
})

test_that("a checkpoint is read as data alone: nothing planted in one runs, and the file is refused", {
  x <- sim_data()
  path <- withr::local_tempfile(fileext = ".rds")
  suppressWarnings(fit_2pl(x, max_cycles = 2, checkpoint = path, se = FALSE, verbose = FALSE))
  saved <- readRDS(path)
  # Methods of a class of this test, in the global environment, where the
  # package's own calls would find them: any use of an object of the class
  # (print, format, `$`, `[[`, length) counts.
  called <- new.env()
  trap <- function(x, ...) {
    called$n <- called$n + 1L
    NextMethod()
  }
  methods <- paste0(c("print", "format", "$", "[[", "length"), ".quovela_trap")
  for (m in methods) assign(m, trap, envir = globalenv())
  withr::defer(rm(list = methods, envir = globalenv()))
  # A planted function leaves this file behind if it ever runs.
  marker <- withr::local_tempfile()
  with_state <- function(..., class = oldClass(saved$state)) {
    s <- saved
    for (k in names(list(...))) s$state[[k]] <- list(...)[[k]]
    class(s$state) <- class
    s
  }
  with_key <- function(...) {
    s <- saved
    s$key <- c(s$key, list(...))
    s
  }
  # Reading an R file may load a package, hooks and all, before any of it
  # is looked at: for a reference to the package's namespace, or for an
  # object of the package's own storage type. Both are planted here under
  # the name of a package that this process has not loaded, renamed in the
  # stream (`from`, the first string after `after`).
  unloaded <- Find(function(p) !isNamespaceLoaded(p) && nzchar(system.file(package = p)),
                   c("splines", "stats4", "tcltk"))
  renamed <- function(value, from, after = from) {
    bytes <- serialize(value, NULL)
    string <- function(s) c(writeBin(nchar(s), raw(), size = 4, endian = "big"), charToRaw(s))
    find <- function(pattern, start = 1L) {
      at <- which(bytes == pattern[1])
      at <- at[at >= start]
      at[vapply(at, function(i) identical(bytes[i - 1L + seq_along(pattern)], pattern), TRUE)][1]
    }
    pattern <- string(from)
    at <- find(pattern, find(string(after)))
    c(bytes[seq_len(at - 1L)], string(unloaded), bytes[-seq_len(at - 1L + length(pattern))])
  }
  cases <- list(
    list(name = "a function", value = with_state(trap = function(...) file.create(marker)),
         msg = ": it holds a function, which no checkpoint holds; none of it was used\\.$"),
    list(name = "a state of a class with methods", value = with_state(class = c("quovela_em_state", "quovela_trap")),
         msg = ": it holds an object of class 'quovela_trap', "),
    list(name = "parameters of a class with methods",
         value = with_state(par = structure(saved$state$par, class = "quovela_trap")),
         msg = ": it holds an object of class 'quovela_trap', "),
    list(name = "an environment", value = with_key(env = new.env()), msg = ": it holds an environment, "),
    list(name = "a formula", value = with_key(f = y ~ x), msg = ": it holds code, "),
    list(name = "an S4 object", value = with_key(m = Matrix::Diagonal(2)), msg = ": it holds an S4 object, "),
    # Data, but not of a checkpoint's shape, or not whole.
    list(name = "no state", value = saved[c("quovela_checkpoint", "key")], msg = "\\.$"),
    list(name = "a state without its parameters", value = with_state(par = NULL), msg = "\\.$"),
    list(name = "a truncated file", bytes = utils::head(serialize(saved, NULL), -100), msg = "\\.$"),
    list(name = "damaged compressed data", file = local({
      b <- readBin(path, "raw", file.size(path))
      b[60:120] <- as.raw(0)
      b
    }), msg = "\\.$")
  )
  if (!is.null(unloaded)) {
    cases <- c(cases, list(
      list(name = "a namespace", bytes = renamed(with_key(ns = asNamespace("methods")), "methods"),
           msg = ": it holds a reference to a package, "),
      # R's compact vector 1:10, said to be of the package's storage type.
      list(name = "a package's storage type", bytes = renamed(with_key(seq = 1:10), "base", "compact_intseq"),
           msg = sprintf(": it holds an object of the storage type 'compact_intseq' of package '%s', ",
                         unloaded))
    ))
  }
  called$n <- 0L
  for (case in cases) {
    planted <- withr::local_tempfile(fileext = ".rds")
    if (!is.null(case$file)) {
      writeBin(case$file, planted)
    } else if (!is.null(case$bytes)) {
      con <- gzfile(planted, "wb")
      writeBin(case$bytes, con)
      close(con)
    } else {
      saveRDS(case$value, planted)
    }
    # Refused with one error, and no warning of what was read.
    expect_no_warning(expect_error(fit_2pl(x, start = planted, verbose = FALSE),
                                   paste0("^`start = \"", planted, "\"` is not a checkpoint of ",
                                          "`quovela_control\\(checkpoint = \\)`", case$msg),
                                   class = "quovela_error", label = case$name))
    expect_identical(called$n, 0L, label = case$name)
    expect_false(file.exists(marker), label = case$name)
  }
  if (!is.null(unloaded)) expect_false(isNamespaceLoaded(unloaded))
  # The checkpoint itself is data alone, and resumes.
  expect_identical(coef(fit_2pl(x, start = path, verbose = FALSE)), coef(fit_2pl(x, verbose = FALSE)))
})

test_that("a fit stopped in its standard errors' pass resumes without EM and without the rows done", {
  skip_on_cran()
  skip_on_os("windows")
  withr::local_options(quovela.parallel_min_size = 0, quovela.journal_seconds = 0)
  x <- simulate_2pl(6000, seq(0.6, 2, length.out = 20), seq(-1.5, 1.5, length.out = 20), seed = 17)
  whole <- fit_2pl(x, verbose = FALSE, block_rows = 500)
  n_chunks <- length(whole$model$data$chunks)
  expect_gt(n_chunks, 4)
  cl <- local_psock(2)
  flag <- withr::local_tempfile()
  # The blocks folded in the standard errors' pass (with the flag there),
  # here and on the workers; the third of them here, and every one of the
  # second worker, fails while `fail` is set. A worker's error stops the
  # fit: it is not a lost worker.
  counting <- function(fail, flag) {
    assign("quovela_folds", 0L, envir = globalenv())
    trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
      if (file.exists(.(flag))) {
        n <- get("quovela_folds", envir = globalenv()) + 1L
        assign("quovela_folds", n, envir = globalenv())
        role <- get0("quovela_role", globalenv(), ifnotfound = "main")
        if (.(fail) && (role == "second" || (role == "main" && n == 3L))) stop("out of memory")
      }
    }))
    invisible()
  }
  environment(counting) <- globalenv()
  parallel::clusterApply(cl, c("first", "second"), function(role) {
    assign("quovela_role", role, envir = globalenv())
  })
  trace("observed_information", where = asNamespace("quovela"), print = FALSE,
        tracer = bquote(file.create(.(flag))), exit = bquote(unlink(.(flag))))
  withr::defer({
    untrace("observed_information", where = asNamespace("quovela"))
    untrace("fold_blocks", where = asNamespace("quovela"))
  })
  folds <- function() {
    get("quovela_folds", envir = globalenv()) + sum(unlist(parallel::clusterCall(cl, get, "quovela_folds")))
  }
  for (workers in list(here = 1L, cluster = cl)) {
    path <- withr::local_tempfile(fileext = ".rds")
    counting(TRUE, flag)
    parallel::clusterCall(cl, counting, TRUE, flag)
    expect_error(fit_2pl(x, verbose = FALSE, block_rows = 500, workers = workers, checkpoint = path),
                 "out of memory")
    unlink(flag)
    done <- readRDS(path)$state
    expect_s3_class(done, "quovela_em_done")
    counting(FALSE, flag)
    parallel::clusterCall(cl, counting, FALSE, flag)
    em <- 0L
    trace("run_em", where = asNamespace("quovela"), print = FALSE, tracer = function() em <<- em + 1L)
    resumed <- fit_2pl(x, verbose = FALSE, block_rows = 500, workers = workers, start = path)
    untrace("run_em", where = asNamespace("quovela"))
    expect_identical(em, 0L)
    expect_identical(coef(resumed), coef(whole))
    expect_identical(vcov(resumed), vcov(whole))
    expect_identical(resumed$loglik_trace, whole$loglik_trace)
    expect_identical(c(resumed$cycles, resumed$estep_count), c(whole$cycles, whole$estep_count))
    # Here two chunks were done; on the workers, the first worker's share.
    expect_lt(folds(), n_chunks)
    expect_gt(folds(), 0L)
  }
})

test_that("a Rasch fit stopped in its standard errors' pass resumes on the nodes EM moved to", {
  # EM moves the nodes onto the estimated scale; the checkpoint keeps that
  # scale, and the resumed fit's nodes and covariance must be the whole
  # fit's to the last bit.
  withr::local_options(quovela.journal_seconds = 0)
  x <- simulate_2pl(4000, rep(1, 15), seq(-2, 2, length.out = 15), var = 2.1^2, seed = 3)
  whole <- fit_rasch(x, verbose = FALSE, block_rows = 500)
  expect_gt(max(whole$model$quad$nodes), 10)
  path <- withr::local_tempfile(fileext = ".rds")
  flag <- withr::local_tempfile()
  folds <- new.env()
  folds$n <- 0L
  trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
    if (file.exists(.(flag)) && assign("n", get("n", .(folds)) + 1L, .(folds)) == 3L) {
      stop("out of memory")
    }
  }))
  trace("observed_information", where = asNamespace("quovela"), print = FALSE,
        tracer = bquote(file.create(.(flag))), exit = bquote(unlink(.(flag))))
  withr::defer({
    untrace("observed_information", where = asNamespace("quovela"))
    untrace("fold_blocks", where = asNamespace("quovela"))
  })
  expect_error(fit_rasch(x, verbose = FALSE, block_rows = 500, checkpoint = path), "out of memory")
  folds$n <- -Inf
  resumed <- fit_rasch(x, verbose = FALSE, block_rows = 500, start = path)
  expect_identical(resumed$model$quad$nodes, whole$model$quad$nodes)
  expect_identical(vcov(resumed), vcov(whole))
  expect_identical(coef(resumed), coef(whole))
})

test_that("a fit that loses every worker says how to resume, and the resumed fit is the whole one", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    path <- tempfile(fileext = ".rds")
    x <- simulate_2pl(8000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    whole <- fit_2pl(x, verbose = FALSE)
    # Every worker of a user's cluster, which the fit cannot replace, kills
    # itself once a checkpoint is there.
    cl <- psock_workers(2, paths)
    parallel::clusterCall(cl, signal_in_block, 1L, after = path)
    err <- tryCatch(suppressWarnings(fit_2pl(x, workers = cl, checkpoint = path, verbose = FALSE),
                                     classes = "quovela_warning_worker"),
                    error = function(e) e)
    resumed <- fit_2pl(x, workers = 2, start = path, verbose = FALSE)
    list(class = class(err), message = conditionMessage(err), path = path,
         same = c(coef = identical(coef(resumed), coef(whole)), vcov = identical(vcov(resumed), vcov(whole)),
                  trace = identical(resumed$loglik_trace, whole$loglik_trace)))
  }, args = list(paths = .libPaths()), timeout = 300)
  expect_true("quovela_worker_error" %in% out$class)
  expect_match(out$message, paste0("^Worker [12] of 2 \\(process [0-9]+ on [^,]+, holding working rows [^)]*\\) ",
                                   "failed: the process died\\. No worker of the 2 remains to take over its work\\. ",
                                   "The cluster has lost a worker"))
  expect_match(out$message, sprintf("resume with `fit_2pl\\(<the same data and model>, start = \"%s\"\\)`",
                                    out$path), fixed = FALSE)
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
})
