# The workers of sharded data: a lost worker's shards are read by another,
# and results written beside the shards are not written twice.

test_that("a worker that dies mid-fit gives its shards to the other, which reads them", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds", "rds"), n = 2000)
  out <- r_run(function(files) {
    library(quovela)
    shards <- shard_responses(files)
    here <- fit_2pl(shards, verbose = FALSE)
    cl <- psock_workers(2)
    on.exit(parallel::stopCluster(cl))
    pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
    # The second worker dies in its tenth block, well into the fit.
    parallel::clusterCall(cl[2], signal_in_block, 10L)
    got <- with_worker_warnings(fit_2pl(shards, workers = cl, verbose = FALSE))
    fit <- got$value
    warned <- got$warned
    list(pid = pid, warned = warned,
         same = c(coef = identical(coef(fit), coef(here)), vcov = identical(vcov(fit), vcov(here)),
                  eap = identical(predict(fit), predict(here))))
  }, args = list(files = d$files), timeout = 300)
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
  expect_length(out$warned, 1)
  expect_match(out$warned, sprintf(paste0("^Worker 2 of 2 \\(process %d on [^,]+, holding shards .*part3.rds, ",
                                          ".*part4.rds\\) was lost: the process died\\. Its work went to worker 1"),
                                   out$pid))
})

test_that("scores written beside the shards are kept where the same call wrote them, and redone otherwise", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds"), n = 600)
  fit <- fit_2pl(shard_responses(d$files), se = FALSE, verbose = FALSE)
  # The shards whose scores are computed (a block folded for a table of
  # persons), and a failure in the second one while `fail` is set.
  seen <- new.env()
  seen$shards <- integer()
  seen$fail <- TRUE
  trace("worker_shard_persons", where = asNamespace("quovela"), print = FALSE,
        tracer = bquote(assign("ids", ids, envir = .(seen))))
  trace("ensure_store", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
    if (!is.null(get0("ids", envir = .(seen)))) {
      assign("shards", c(get("shards", envir = .(seen)), k), envir = .(seen))
      if (get("fail", envir = .(seen)) && k == 2L) stop("the disk is full")
    }
  }))
  withr::defer({
    untrace("ensure_store", where = asNamespace("quovela"))
    untrace("worker_shard_persons", where = asNamespace("quovela"))
  })
  expect_error(predict(fit, output = "eap"), "the disk is full")
  expect_identical(file.exists(sub("[.]rds$", "-eap.rds", d$files)), c(TRUE, FALSE, FALSE))
  seen$fail <- FALSE
  seen$shards <- integer()
  files <- predict(fit, output = "eap")
  # The first shard's scores stay as they were written.
  expect_identical(seen$shards, 2:3)
  expect_identical(sum(files$persons), nrow(d$persons))
  written <- do.call(rbind, lapply(files$file, readRDS))
  rownames(written) <- written$id
  expect_equal(written[rownames(predict(fit)), ], predict(fit), ignore_attr = TRUE)
  # Scores of another kind, or of another fit, are written again.
  seen$shards <- integer()
  predict(fit, output = "eap", method = "WLE")
  expect_identical(seen$shards, 1:3)
  other <- fit_2pl(shard_responses(d$files), se = FALSE, verbose = FALSE, quad_points = 31)
  seen$shards <- integer()
  files <- predict(other, output = "eap")
  expect_identical(seen$shards, 1:3)
  written <- do.call(rbind, lapply(files$file, readRDS))
  rownames(written) <- written$id
  expect_equal(written[rownames(predict(other)), ], predict(other), ignore_attr = TRUE)
})

test_that("a fit's session is handed to its refits' stores, and ends with what opened it", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds"), n = 600)
  opened <- new.env()
  opened$n <- 0L
  suppressMessages(trace("shard_session", where = asNamespace("quovela"), print = FALSE,
                         tracer = bquote(assign("n", get("n", .(opened)) + 1L, envir = .(opened)))))
  on.exit(suppressMessages(untrace("shard_session", where = asNamespace("quovela"))), add = TRUE)
  fit <- fit_2pl(shard_responses(d$files), group = "school", verbose = FALSE)
  expect_identical(opened$n, 1L)
  # The session ends with the fit: its store keeps none.
  expect_null(fit$model$data$session)
  # Every pass of every refit on the one session that the test opens.
  opened$n <- 0L
  dif <- dif_test(fit, items = d$items[1:2], verbose = FALSE)
  expect_identical(opened$n, 1L)
  expect_identical(nrow(dif), 2L)
  # A store that carries a session ended since opens one of its own.
  session <- shard_session(fit$model$data$shards, 1L)
  close_session(session)
  ended <- fit
  ended$model$data$session <- session
  opened$n <- 0L
  expect_identical(predict(ended), predict(fit))
  expect_identical(opened$n, 2L)
})
