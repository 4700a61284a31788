# Where the time of a fit goes, serial against parallel, per phase (not a
# test): the data's store, the workers' start and their shares of the
# data, the starting values, the E-steps, the M-steps and the standard
# errors, on 1, 4 and 8 workers, each in an R process of its own.
#
#   Rscript bench/phases.R                                  # 200,000 x 50, no SEs
#   Rscript bench/phases.R --n 1e6 --items 500 --long --se  # booklets of 40, long data
#   Rscript bench/phases.R --workers 1,2,4
#
# Each phase is timed by wrapping the function that does it; the E-steps
# include the posterior pass on the workers and the sums sent back, the
# rest of a cycle (the M-step, SQUAREM) runs in the main process.

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(option_value("--n", 2e5))
n_items <- as.integer(option_value("--items", 50))
workers <- as.integer(strsplit(option_value("--workers", "1,4,8"), ",")[[1]])
se <- "--se" %in% args
long <- "--long" %in% args
case <- option_value("--case", NULL)

phases <- c(data = "new_responses", workers = "new_backend", start = "model_start",
            estep = "estep_at", mstep = "item_mstep", se = "observed_vcov")

run_case <- function(w) {
  set.seed(1)
  a <- stats::runif(n_items, 0.5, 2)
  nu <- stats::rnorm(n_items)
  data <- if (long) {
    long_responses(simulate_booklets(n, a, nu, booklet_items = 40, seed = 2))
  } else {
    x <- simulate_2pl(n, a, nu, seed = 2)
    attr(x, "theta") <- NULL
    x
  }
  spent <- new.env()
  for (p in names(phases)) {
    spent[[p]] <- 0
    trace(phases[[p]], where = asNamespace("quovela"), print = FALSE,
          tracer = bquote(assign(.(paste0("t_", p)), proc.time()[["elapsed"]], envir = .(spent))),
          exit = bquote(assign(.(p), get(.(p), envir = .(spent)) + proc.time()[["elapsed"]] -
                                 get(.(paste0("t_", p)), envir = .(spent)), envir = .(spent))))
  }
  t0 <- proc.time()[["elapsed"]]
  fit <- fit_2pl(data, workers = w, se = se, verbose = FALSE)
  total <- proc.time()[["elapsed"]] - t0
  times <- vapply(names(phases), function(p) spent[[p]], 0)
  cat(sprintf("%d|%s|%.2f|%d\n", w, paste(sprintf("%.2f", times), collapse = "|"), total,
              fit$estep_count))
}

if (!is.null(case)) {
  run_case(as.integer(case))
} else {
  rows <- lapply(workers, function(w) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(file.path("bench", "phases.R"), args, "--case", w), stdout = TRUE)
    as.numeric(strsplit(utils::tail(out, 1), "|", fixed = TRUE)[[1]])
  })
  tab <- do.call(rbind, rows)
  colnames(tab) <- c("workers", names(phases), "total", "esteps")
  tab <- as.data.frame(tab)
  tab$speedup <- tab$total[1] / tab$total
  tab$estep_speedup <- tab$estep[1] / tab$estep
  cat(sprintf("%s x %d%s%s, time per phase (s):\n", format(n, big.mark = ","), n_items,
              if (long) " long (booklets of 40)" else "", if (se) " with SEs" else ""))
  print(tab, row.names = FALSE, digits = 3)
}
