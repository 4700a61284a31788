# The workers of sharded data: a lost worker's shards are read by another.

test_that("a worker that dies mid-fit gives its shards to the other, which reads them", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds", "rds"), n = 2000)
  out <- r_run(function(files) {
    library(quovela)
    shards <- shard_responses(files)
    here <- fit_2pl(shards, verbose = FALSE)
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
    pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
    # The second worker dies in its tenth block, well into the fit.
    parallel::clusterCall(cl[2], function() {
      count <- local({
        n <- 0L
        function() n <<- n + 1L
      })
      trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
        if (collect && .(count)() == 10L) tools::pskill(Sys.getpid(), tools::SIGKILL)
      }))
    })
    warned <- character()
    fit <- withCallingHandlers(fit_2pl(shards, workers = cl, verbose = FALSE),
                               quovela_warning_worker = function(w) {
                                 warned <<- c(warned, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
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
