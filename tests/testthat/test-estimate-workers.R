# Lost workers: the work goes on without them, with the results it would
# have had; and the time limits of this process are not a worker's fault.

test_that("a pool's tasks of a worker that dies run on another, in the order of the inputs", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  out <- r_run(function() {
    library(quovela)
    marker <- tempfile()
    pool <- quovela:::worker_pool(list(base = 10, marker = marker), 2)
    on.exit(quovela:::close_pool(pool))
    # The first worker to take the third task dies with it, once.
    task <- function(payload, input) {
      if (input == 3 && dir.create(payload$marker, showWarnings = FALSE)) {
        writeLines(as.character(Sys.getpid()), file.path(payload$marker, "pid"))
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
      payload$base + input
    }
    environment(task) <- globalenv()
    got <- with_worker_warnings(quovela:::pool_map(pool, as.list(1:6), task))
    again <- quovela:::pool_map(pool, as.list(7:8), task)
    list(res = unlist(got$value), again = unlist(again), warned = got$warned,
         pid = as.integer(readLines(file.path(marker, "pid"))))
  }, timeout = 120)
  expect_identical(out$res, as.numeric(11:16))
  expect_identical(out$again, c(17, 18))
  expect_length(out$warned, 1)
  expect_match(out$warned, sprintf(paste0("^Worker [12] of 2 \\(process %d on [^,]+, running tasks\\) was lost: ",
                                          "the process died\\. A new worker took its place"), out$pid))
})

test_that("a time limit that falls during a fit on a user's cluster is this process's: the cluster stays in step", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    cl <- psock_workers(2, paths)
    # The workers' passes are slowed, so that the limit falls while they
    # still owe their answers.
    parallel::clusterCall(cl, function() {
      trace("fold_blocks", where = asNamespace("quovela"), print = FALSE,
            tracer = quote(if (collect) Sys.sleep(0.1)))
    })
    # The limit is set as the fit's second E-step begins, and falls in its
    # pass.
    n <- 0L
    trace("estep_at", where = asNamespace("quovela"), print = FALSE, tracer = function() {
      n <<- n + 1L
      if (n == 2L) setTimeLimit(elapsed = 0.3, transient = TRUE)
    })
    x <- simulate_2pl(20000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    err <- tryCatch(suppressMessages(fit_2pl(x, workers = cl, verbose = FALSE)), error = function(e) e)
    setTimeLimit()
    untrace("estep_at", where = asNamespace("quovela"))
    parallel::clusterCall(cl, function() untrace("fold_blocks", where = asNamespace("quovela")))
    small <- x[1:5000, ]
    list(class = class(err), message = conditionMessage(err), esteps = n,
         same = identical(coef(fit_2pl(small, workers = cl, verbose = FALSE)),
                          coef(fit_2pl(small, verbose = FALSE))),
         left = parallel::clusterCall(cl, function() ls(quovela:::worker_store)))
  }, args = list(paths = .libPaths()), timeout = 300)
  expect_false("quovela_worker_error" %in% out$class)
  expect_identical(out$message, "reached elapsed time limit")
  expect_identical(out$esteps, 2L)
  expect_true(out$same)
  expect_identical(lengths(out$left), c(0L, 0L))
})

test_that("a mirai daemon that dies mid-fit is named, and its share goes to the daemons that remain", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("mirai")
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    x <- simulate_2pl(20000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    here <- fit_2pl(x, verbose = FALSE)
    cl <- mirai::make_cluster(3)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), paths)
    # The first daemon to fold its tenth block dies there, once.
    marker <- tempfile()
    mirai::collect_mirai(mirai::everywhere(signal_in_block(10L, once = m), signal_in_block = signal_in_block,
                                           m = marker, .compute = attr(cl, "id")))
    got <- with_worker_warnings(fit_2pl(x, workers = cl, verbose = FALSE))
    fit <- got$value
    warned <- got$warned
    list(pid = as.integer(readLines(file.path(marker, "pid"))), warned = warned, messages = fit$messages,
         same = c(coef = identical(coef(fit), coef(here)), vcov = identical(vcov(fit), vcov(here)),
                  eap = identical(predict(fit), predict(here))))
  }, args = list(paths = .libPaths()), timeout = 300)
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
  expect_length(out$warned, 1)
  expect_match(out$warned, sprintf(paste0("^A daemon of the mirai cluster \\(process %d on %s\\), running the share ",
                                          "holding working rows [0-9]+ to [0-9]+ of [0-9]+, was lost: the process ",
                                          "died\\. Its work went to the daemons that remain"),
                                   out$pid, Sys.info()[["nodename"]]))
  expect_identical(out$messages, out$warned)
})

test_that("a worker lost while it keeps a partial of a pass: the partial is made again where its rows went", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    # Every partial stays on its worker until the pass's sum fetches it;
    # the second worker's 5 of 11 chunks fill two nodes of the tree, so
    # that it keeps two partials of every pass.
    options(quovela.parallel_min_size = 0, quovela.kept_partial_bytes = 0)
    x <- simulate_2pl(20000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    here <- fit_2pl(x, verbose = FALSE, block_rows = 1500)
    stopifnot(length(here$model$data$chunks) == 11L)
    # The first time the fit asks the second worker for a partial it kept,
    # the worker is killed, and the fit goes on once it is gone.
    assign("killed", FALSE, envir = globalenv())
    trace("dispatch", where = asNamespace("quovela"), print = FALSE, tracer = quote({
      if (!get("killed", envir = globalenv()) && identical(which, 2L) &&
          identical(calls[[1]]$fun, quovela:::worker_take_kept)) {
        assign("killed", TRUE, envir = globalenv())
        pid <- workers$state$ids$pid[2]
        tools::pskill(pid, tools::SIGKILL)
        while (!quovela:::process_gone(pid)) Sys.sleep(0.02)
      }
    }))
    cl <- psock_workers(2, paths)
    fits <- list()
    fits$cluster <- fit_2pl(x, workers = cl, verbose = FALSE, block_rows = 1500)
    assign("killed", FALSE, envir = globalenv())
    fits$made <- fit_2pl(x, workers = 2, verbose = FALSE, block_rows = 1500)
    # A mixed 2PL/3PL fit, whose 3PL M-step runs here between the workers'
    # passes, loses its worker the same way.
    types <- rep(c("3PL", "2PL"), c(5, 15))
    mixed <- fit_irt(x, itemtype = types, verbose = FALSE, block_rows = 1500)
    assign("killed", FALSE, envir = globalenv())
    fits$mixed <- fit_irt(x, itemtype = types, workers = 2, verbose = FALSE, block_rows = 1500)
    refs <- list(cluster = here, made = here, mixed = mixed)
    Map(function(fit, ref) {
      c(coef = identical(coef(fit), coef(ref)), vcov = identical(vcov(fit), vcov(ref)),
        lost = sum(grepl("^Worker 2 of 2 .* was lost: the process died", fit$messages)) == 1)
    }, fits, refs[names(fits)])
  }, args = list(paths = .libPaths()), timeout = 300)
  for (case in names(out)) {
    expect_true(all(out[[case]]), label = paste(case, names(out[[case]])[!out[[case]]]))
  }
})
