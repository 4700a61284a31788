# An R function run in a fresh Rscript, started through the shell. Not
# through callr: processx's SIGCHLD handler, once installed in this process,
# no longer passes on what parallel needs to reap the forked workers of
# later tests, which then stay behind as zombies (and parallel says so as
# R exits). The child inherits this process's library paths; its function
# runs in the global environment, as a callr job's does, where the
# functions of process_helpers() are too.
r_job <- function(fun, args = list()) {
  dir <- tempfile("rjob-")
  dir.create(dir)
  files <- file.path(dir, c(job = "job.rds", out = "out.rds", pid = "pid", log = "log"))
  names(files) <- c("job", "out", "pid", "log")
  environment(fun) <- globalenv()
  saveRDS(list(fun = fun, args = args, paths = .libPaths(), helpers = process_helpers()), files[["job"]])
  code <- sprintf(paste0(
    "writeLines(as.character(Sys.getpid()), %s); file.rename(%s, %s); ",
    "job <- readRDS(%s); .libPaths(job$paths); list2env(job$helpers, globalenv()); ",
    "res <- tryCatch(list(value = do.call(job$fun, job$args)), error = function(e) list(error = e)); ",
    # Written aside and renamed, so that the result appears whole.
    "saveRDS(res, %s); file.rename(%s, %s)"
  ), deparse(paste0(files[["pid"]], ".part")), deparse(paste0(files[["pid"]], ".part")),
  deparse(files[["pid"]]), deparse(files[["job"]]), deparse(paste0(files[["out"]], ".part")),
  deparse(paste0(files[["out"]], ".part")), deparse(files[["out"]]))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), wait = FALSE,
          stdout = files[["log"]], stderr = files[["log"]])
  deadline <- Sys.time() + 60
  while (!file.exists(files[["pid"]]) && Sys.time() < deadline) Sys.sleep(0.02)
  pid <- as.integer(readLines(files[["pid"]]))
  alive <- function() !file.exists(files[["out"]]) && isTRUE(tools::pskill(pid, 0L))
  list(
    pid = pid,
    is_alive = alive,
    interrupt = function() tools::pskill(pid, tools::SIGINT),
    kill = function() if (alive()) tools::pskill(pid, tools::SIGKILL),
    # Waits for the job to end, up to `timeout` seconds; FALSE if it has not.
    wait = function(timeout) {
      deadline <- Sys.time() + timeout
      while (alive() && Sys.time() < deadline) Sys.sleep(0.05)
      !alive()
    },
    result = function() {
      if (!file.exists(files[["out"]])) {
        stop("the job ended without a result: ", paste(readLines(files[["log"]]), collapse = "\n"))
      }
      res <- readRDS(files[["out"]])
      if (!is.null(res$error)) stop(res$error)
      res$value
    }
  )
}

# Runs `fun` in a fresh R process and returns its value; a job that takes
# longer than `timeout` seconds is killed and fails the test.
r_run <- function(fun, args = list(), timeout = 300) {
  job <- r_job(fun, args)
  on.exit(job$kill(), add = TRUE)
  if (!job$wait(timeout)) stop(sprintf("the job ran over its %d s", timeout))
  job$result()
}

# Functions for the processes of r_job(), and for the workers they start
# (sent with clusterCall() or everywhere()): each of the global
# environment, so that it travels alone.
process_helpers <- function() {
  helpers <- list(
    # A socket cluster of `n` workers that find the libraries of `paths`.
    psock_workers = function(n, paths = .libPaths()) {
      cl <- parallel::makePSOCKcluster(n)
      parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), paths)
      cl
    },
    # Makes this process (a worker, or one whose forked workers inherit
    # it) send itself `signal` in the `n`-th block that it folds for a pass
    # of workers (fold_blocks() with `collect`): only the process whose id
    # is in the file `marked`, where that is given; only the first process
    # to get there, which writes its id to `once`/pid, where that folder is
    # given; and counting only once the file `after` exists, where given.
    signal_in_block = function(n, signal = tools::SIGKILL, marked = NULL, once = NULL, after = NULL) {
      count <- local({
        k <- 0L
        function() k <<- k + 1L
      })
      trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
        if (collect && (is.null(.(after)) || file.exists(.(after))) &&
            (is.null(.(marked)) || (file.exists(.(marked)) &&
                                    identical(readLines(.(marked)), as.character(Sys.getpid())))) &&
            .(count)() == .(n) && (is.null(.(once)) || dir.create(.(once), showWarnings = FALSE))) {
          if (!is.null(.(once))) writeLines(as.character(Sys.getpid()), file.path(.(once), "pid"))
          tools::pskill(Sys.getpid(), .(signal))
        }
      }))
      invisible()
    },
    # The value of `expr`, and the messages of the warnings of lost workers
    # that it gave (class "quovela_warning_worker"), muffled.
    with_worker_warnings = function(expr) {
      warned <- character()
      value <- withCallingHandlers(expr, quovela_warning_worker = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      list(value = value, warned = warned)
    }
  )
  lapply(helpers, function(f) {
    environment(f) <- globalenv()
    f
  })
}
