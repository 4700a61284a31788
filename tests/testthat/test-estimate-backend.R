# Workers: the same results on any number of them, and failures that stop
# the fit without hanging or leaving processes behind.

# Workers even on small data.
local_workers_on_small_data <- function(env = parent.frame()) {
  old <- options(quovela.parallel_min_size = 0)
  withr_defer <- function() options(old)
  do.call(on.exit, list(substitute(withr_defer()), add = TRUE), envir = env)
  assign("withr_defer", withr_defer, envir = env)
}

# 3000 persons and 20 items: too many distinct patterns to collapse, so
# three blocks of rows of 1000 (`block_rows`).
wide_data <- function(seed = 17) {
  x <- simulate_2pl(3000, seq(0.6, 2, length.out = 20), seq(-1.5, 1.5, length.out = 20),
                    seed = seed)
  attr(x, "theta") <- NULL
  x
}

psock_cluster <- function(n = 2) {
  cl <- parallel::makePSOCKcluster(n)
  paths <- .libPaths()
  parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), paths)
  cl
}

test_that("fits and scores are identical on 1 and 2 forked workers and on a socket cluster", {
  withr::local_seed(101)
  skip_on_cran()
  skip_on_os("windows")
  local_workers_on_small_data()
  x <- wide_data()
  xm <- x
  xm[sample(length(xm), 0.2 * length(xm))] <- NA
  cl <- psock_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (d in list(complete = x, missing = xm)) {
    serial <- fit_2pl(d, verbose = FALSE, block_rows = 1000)
    expect_gt(length(serial$model$data$chunks), 2)
    forked <- fit_2pl(d, workers = 2, verbose = FALSE, block_rows = 1000)
    socket <- fit_2pl(d, workers = cl, verbose = FALSE, block_rows = 1000)
    # Partials kept on their workers and fetched one at a time add up the
    # same.
    fetched <- withr::with_options(list(quovela.kept_partial_bytes = 0),
                                   fit_2pl(d, workers = cl, verbose = FALSE, block_rows = 1000))
    for (other in list(forked, socket, fetched)) {
      expect_identical(coef(other), coef(serial))
      expect_identical(other$loglik_trace, serial$loglik_trace)
      expect_identical(vcov(other), vcov(serial))
    }
    expect_identical(predict(serial, workers = 2), predict(serial))
    expect_identical(predict(serial, workers = cl, method = "WLE"), predict(serial, method = "WLE"))
  }
  # The user's cluster is left running, without the fit's data.
  expect_identical(unlist(parallel::clusterCall(cl, function() 1 + 1)), c(2, 2))
  left <- parallel::clusterCall(cl, function() ls(quovela:::worker_store))
  expect_identical(lengths(left), c(0L, 0L))
})

test_that("fits, scores and DIF refits are identical on a mirai cluster, whose daemons take any call", {
  skip_on_cran()
  skip_if_not_installed("mirai")
  # In a process of its own: a process that has run mirai makes socket
  # workers, not forked ones, from then on.
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    set.seed(102)
    g <- rep(c("A", "B"), each = 1500)
    nu <- cbind(A = seq(-1, 1, length.out = 8), B = seq(-1, 1, length.out = 8) + c(0, 0, 0, 0.6, 0, 0, 0, 0))
    x <- simulate_2pl(3000, seq(0.8, 1.6, length.out = 8), nu, group = g, mean = c(0, 0.4), seed = 7)
    cl <- mirai::make_cluster(3)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), paths)
    here <- fit_2pl(x, group = g, verbose = FALSE)
    there <- fit_2pl(x, group = g, workers = cl, verbose = FALSE)
    items <- paste0("item", 1:4)
    same <- c(coef = identical(coef(there), coef(here)), vcov = identical(vcov(there), vcov(here)),
              eap = identical(predict(there), predict(here)),
              dif = identical(dif_test(there, items = items, verbose = FALSE)$X2,
                              dif_test(here, items = items, verbose = FALSE)$X2))
    left <- mirai::collect_mirai(mirai::everywhere(length(ls(asNamespace("quovela")$worker_store)),
                                                   .compute = attr(cl, "id")))
    list(same = same, left = unlist(left))
  }, args = list(paths = .libPaths()))
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
  # Every daemon forgot what it was given.
  expect_identical(out$left, rep(0L, 3))
})

test_that("small data run in the main process whatever workers says", {
  # The cycle lines that verbose also prints are kept out of the test log.
  utils::capture.output(
    expect_message(fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq, workers = 2, verbose = TRUE),
                   "too few to pay for workers; running in this process")
  )
  expect_identical(coef(fit), coef(lsat6_fit()))
  expect_identical(fit$model$control$workers, 2L)
})

test_that("`cores` and `cluster`, the earlier names of `workers`, still work, with a message", {
  withr::local_seed(3)
  local_workers_on_small_data()
  rm(list = ls(quovela:::deprecation_said), envir = quovela:::deprecation_said)
  x <- wide_data()
  expect_message(old <- fit_2pl(x, cores = 2, se = FALSE, verbose = FALSE),
                 "`cores` is deprecated: give `workers = <number>` instead", class = "quovela_deprecated")
  expect_identical(old$model$control$workers, 2L)
  expect_identical(coef(old), coef(fit_2pl(x, workers = 2, se = FALSE, verbose = FALSE)))
  # Said once a session.
  expect_no_message(predict(old, cores = 2), class = "quovela_deprecated")
  expect_message(quovela_control(cluster = structure(list(), class = "cluster")),
                 "`cluster` is deprecated: give `workers = <cluster>`", class = "quovela_deprecated")
})

test_that("the number of workers and the cluster are checked", {
  cases <- list(
    list(args = list(cores = 0), msg = "`cores` must be a whole number from 1 to"),
    list(args = list(cores = 1.5), msg = "`cores` must be a whole number .*; got 1.5"),
    list(args = list(cores = "2"), msg = "`cores` must be a whole number"),
    list(args = list(cluster = "localhost"), msg = "`cluster` must be a cluster from `parallel::makeCluster\\(\\)`, or NULL; got \"localhost\""),
    list(args = list(workers = 0), msg = "`workers` must be a number of worker processes .*; got 0"),
    list(args = list(workers = Inf), msg = "`workers` must be a number of worker processes .*; got Inf"),
    list(args = list(workers = NA_real_), msg = "`workers` must be a number of worker processes .*; got NA"),
    list(args = list(workers = "localhost"), msg = "`workers` must be .* or a cluster from `parallel::makeCluster\\(\\)` or `mirai::make_cluster\\(\\)`; got \"localhost\"")
  )
  for (case in cases) {
    expect_error(do.call(quovela_control, case$args), case$msg, class = "quovela_error")
    expect_error(do.call(fit_2pl, c(list(lsat6[1:5], freq = lsat6$freq), case$args)), case$msg,
                 class = "quovela_error")
  }
  expect_error(predict(lsat6_fit(), cores = -1), "`cores` must be", class = "quovela_error")
  expect_error(item_fit(lsat6_fit(), workers = 1.5), "`workers` must be", class = "quovela_error")
  # However many are asked for, and by either name, the cap names `workers`.
  for (args in list(list(workers = 1e9), list(workers = 1e12), list(cores = 1e9))) {
    expect_message(do.call(fit_2pl, c(list(lsat6[1:5], freq = lsat6$freq, verbose = FALSE), args)),
                   "^`workers` = [0-9]+ is more than the [0-9]+ cores of this machine; using [0-9]+")
  }
})

test_that("a user's cluster whose workers cannot load quovela is refused, saying how to mend it", {
  skip_on_cran()
  skip_on_os("windows")
  local_workers_on_small_data()
  # Workers with R's default libraries only: the tests run quovela from a
  # library of their own.
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  found <- parallel::clusterCall(cl, function() requireNamespace("quovela", quietly = TRUE))[[1]]
  skip_if(found, "the workers find quovela in their default libraries")
  expect_error(fit_2pl(wide_data(), workers = cl, verbose = FALSE),
               "quovela cannot be loaded on workers 1, 2 of the 2 of `cluster`.*clusterCall\\(cl, function\\(p\\) .libPaths\\(p\\), .libPaths\\(\\)\\)",
               class = "quovela_worker_error")
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  expect_s3_class(fit_2pl(wide_data(), workers = cl, verbose = FALSE, se = FALSE), "quovela_2pl")
})

test_that("a worker made for the fit that dies or hangs is replaced, the fit goes on, and no worker is left", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # In a separate R process with a time limit, so that a hang fails the test.
  out <- r_run(function() {
    library(quovela)
    options(quovela.parallel_min_size = 0)
    x <- simulate_2pl(20000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    here <- fit_2pl(x, verbose = FALSE)
    lapply(c(died = tools::SIGKILL, hung = tools::SIGSTOP), function(signal) {
      seen <- new.env()
      seen$pids <- integer()
      marked <- tempfile()
      # Every process of the fit's workers, those that take a lost one's
      # place too; the second of the first set is marked.
      trace("worker_identities", where = asNamespace("quovela"), print = FALSE,
            exit = bquote({
              assign("pids", c(get("pids", envir = .(seen)), returnValue()$pid), envir = .(seen))
              if (!file.exists(.(marked))) writeLines(as.character(returnValue()$pid[2]), .(marked))
            }))
      # The forked workers inherit this: the marked worker signals itself
      # in its second block of a pass, once the fit is under way.
      signal_in_block(2L, signal, marked = marked)
      on.exit({
        untrace("fold_blocks", where = asNamespace("quovela"))
        untrace("worker_identities", where = asNamespace("quovela"))
      })
      got <- with_worker_warnings(fit_2pl(x, workers = 2, worker_timeout = 3, verbose = FALSE))
      fit <- got$value
      alive <- function() vapply(seen$pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1))
      # Gone, however long the machine takes to reap them.
      deadline <- Sys.time() + 60
      while (any(alive()) && Sys.time() < deadline) Sys.sleep(0.05)
      list(same = c(coef = identical(coef(fit), coef(here)), vcov = identical(vcov(fit), vcov(here)),
                    trace = identical(fit$loglik_trace, here$loglik_trace)),
           warned = got$warned, messages = fit$messages, printed = utils::capture.output(print(fit)),
           marked = as.integer(readLines(marked)), pids = seen$pids, alive = alive())
    })
  }, timeout = 300)
  cause <- c(died = "the process died", hung = "it gave no answer within 3 s \\(`worker_timeout`\\)")
  for (case in names(out)) {
    got <- out[[case]]
    expect_true(all(got$same), label = paste(case, names(got$same)[!got$same]))
    expect_length(got$warned, 1)
    expect_match(got$warned, sprintf(paste0("^Worker 2 of 2 \\(process %d on %s, holding working rows [0-9]+ to [0-9]+ of [0-9]+\\) ",
                                            "was lost: %s\\. A new worker took its place, and the work went on"),
                                     got$marked, Sys.info()[["nodename"]], cause[[case]]))
    # The fit notes the loss, and shows it.
    expect_identical(got$messages, got$warned)
    expect_true(any(grepl("was lost", got$printed)))
    # A replacement was made, and every process is gone: the hung one too.
    expect_length(got$pids, 3)
    expect_false(any(got$alive), label = case)
  }
})

test_that("an error on a worker stops the fit and leaves the user's cluster usable", {
  skip_on_cran()
  skip_on_os("windows")
  local_workers_on_small_data()
  cl <- psock_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Make the E-step fail on the second worker only.
  parallel::clusterCall(cl[2], function() {
    ns <- asNamespace("quovela")
    unlockBinding("block_posterior", ns)
    assign("block_posterior", function(block, terms, ...) stop("no memory left"), envir = ns)
  })
  expect_error(fit_2pl(wide_data(), workers = cl, verbose = FALSE),
               "^Worker 2 of 2 .* failed: no memory left", class = "quovela_worker_error")
  expect_identical(unlist(parallel::clusterCall(cl, function() 3)), c(3, 3))
  # Both workers answered, so both forgot the fit's data.
  left <- parallel::clusterCall(cl, function() ls(quovela:::worker_store))
  expect_identical(lengths(left), c(0L, 0L))
})

test_that("an interrupted fit leaves a user's cluster in step for its next use", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  busy <- tempfile()
  proc <- r_job(function(paths, busy) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    cl <- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), paths)
    # The first worker says when it is in the middle of a pass, slowed so
    # that the interrupt lands while the workers still owe their answers.
    # (The function a pass sends runs fold_blocks() from the worker's own
    # namespace.)
    parallel::clusterCall(cl[1], function(busy) {
      trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
        writeLines("pass", .(busy))
        Sys.sleep(1)
      }))
    }, busy)
    x <- simulate_2pl(20000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    got <- suppressMessages(
      tryCatch(fit_2pl(x, workers = cl, tol = 1e-300, max_cycles = 1e6, accelerate = FALSE,
                       verbose = FALSE), interrupt = function(cond) "interrupted"))
    parallel::clusterCall(cl[1], function() untrace("fold_blocks", where = asNamespace("quovela")))
    small <- x[1:5000, ]
    list(got = got, pids = parallel::clusterCall(cl, Sys.getpid),
         same = identical(coef(fit_2pl(small, workers = cl, verbose = FALSE)),
                          coef(fit_2pl(small, verbose = FALSE))),
         left = parallel::clusterCall(cl, function() ls(quovela:::worker_store)))
  }, args = list(paths = .libPaths(), busy = busy))
  on.exit(proc$kill(), add = TRUE)
  # Interrupt once a worker is in a pass, and wait for the process to end,
  # with generous bounds for a loaded machine.
  deadline <- Sys.time() + 240
  while (!file.exists(busy) && proc$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  proc$interrupt()
  proc$wait(as.numeric(difftime(deadline, Sys.time(), units = "secs")))
  out <- proc$result()
  expect_identical(out$got, "interrupted")
  pids <- unlist(out$pids)
  expect_length(pids, 2)
  expect_true(all(pids > 0 & pids != proc$pid))
  expect_true(out$same)
  expect_identical(lengths(out$left), c(0L, 0L))
})

test_that("a user's cluster that lost a worker is refused; one that loses a worker gives its rows to the others", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    x <- simulate_2pl(20000, seq(0.5, 2, length.out = 20), seq(-1, 1, length.out = 20), seed = 3)
    here <- fit_2pl(x, verbose = FALSE)
    catch <- function(expr) tryCatch(expr, error = function(e) list(class = class(e), message = conditionMessage(e)))
    half <- psock_workers(2, paths)
    parallel::stopCluster(half[2])
    stopped <- catch(fit_2pl(x, workers = half, verbose = FALSE))
    cl <- psock_workers(3, paths)
    pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
    # The second worker kills itself in its second block of a pass, once
    # it holds its share of the persons.
    parallel::clusterCall(cl[2], signal_in_block, 2L)
    got <- with_worker_warnings(fit_2pl(x, workers = cl, verbose = FALSE))
    fit <- got$value
    warned <- got$warned
    # The fit's later analyses run on the workers that remain.
    later <- identical(predict(fit), predict(here))
    list(stopped = stopped, pid = pid, warned = warned, lost = fit$lost_workers, later = later,
         same = c(coef = identical(coef(fit), coef(here)), vcov = identical(vcov(fit), vcov(here))),
         left = parallel::clusterCall(cl[c(1, 3)], function() ls(quovela:::worker_store)))
  }, args = list(paths = .libPaths()), timeout = 300)
  expect_true("quovela_worker_error" %in% out$stopped$class)
  expect_match(out$stopped$message, "^Worker 2 of the 2 of `cluster` cannot be reached")
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
  expect_length(out$warned, 1)
  # parallel's message for a write to the dead worker ("ignoring SIGPIPE
  # signal") is not the cause given.
  expect_match(out$warned,
               sprintf("^Worker 2 of 3 \\(process %d on [^,]+, holding working rows [0-9]+ to [0-9]+ of [0-9]+\\) was lost: the process died\\. Its work went to worker 1, and the work went on", out$pid))
  expect_identical(out$lost, 2L)
  expect_true(out$later)
  expect_identical(lengths(out$left), c(0L, 0L))
})

test_that("a fit given a cluster runs its later passes and DIF refits there, and leaves it running", {
  skip_on_cran()
  skip_on_os("windows")
  local_workers_on_small_data()
  cl <- psock_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Every worker counts the blocks it folds, in passes and in refits.
  parallel::clusterCall(cl, function() {
    ns <- asNamespace("quovela")
    seen <- new.env()
    seen$n <- 0L
    assign("quovela_seen", seen, envir = globalenv())
    original <- get("fold_blocks", envir = ns)
    unlockBinding("fold_blocks", ns)
    assign("fold_blocks", function(...) {
      seen$n <- seen$n + 1L
      original(...)
    }, envir = ns)
    invisible()
  })
  count <- function() unlist(parallel::clusterCall(cl, function() get("quovela_seen", globalenv())$n))
  d <- group_data(c(A = 1500, B = 1500), seed = 5, dif = 0.8)
  fit <- fit_2pl(d$x, group = d$group, workers = cl, se = FALSE, verbose = FALSE)
  expect_identical(fit$cluster, cl)
  after_fit <- count()
  expect_true(all(after_fit > 0))
  fits <- item_fit(fit, statistics = "infit")
  after_item_fit <- count()
  expect_true(all(after_item_fit > after_fit))
  dif <- dif_test(fit, items = c("item2", "item4"))
  expect_true(all(count() > after_item_fit))
  # The same results as without workers.
  here <- fit_2pl(d$x, group = d$group, se = FALSE, verbose = FALSE)
  expect_identical(coef(fit), coef(here))
  expect_identical(fits, item_fit(here, statistics = "infit", workers = 1))
  expect_identical(dif[c("X2", "p_value")], dif_test(here, items = c("item2", "item4"))[c("X2", "p_value")])
  expect_identical(unlist(parallel::clusterCall(cl, function() 1 + 1)), c(2, 2))
  left <- parallel::clusterCall(cl, function() ls(quovela:::worker_store))
  expect_identical(lengths(left), c(0L, 0L))
})
