# Benchmark of sharded data (not a test): a fit whose workers read their
# parquet shards themselves, against the same data in memory.
#
#   Rscript bench/shards.R --persons 2.5e7 --items 1000 --k 20 --shards 16 --workers 8
#   Rscript bench/shards.R --persons 1e7 --compare     # also the in-memory fit of the same data
#
# Options: --dir (where the shards are written, kept for the next run),
# --no-se. Each case runs in an R process of its own, so that its memory
# figures are its own:
#   generate  writes the shards (a booklet design: items on a circle,
#             booklets of k consecutive items overlapping by half, abilities
#             N(0, 1), slopes in [0.7, 1.8], thresholds in [-1.5, 1.5]);
#   shards    fits them on a PSOCK cluster of --workers: the time, the main
#             process's peak resident size, each worker's peak, and the
#             bytes that the main process read and wrote (its sockets and
#             files, from /proc/self/io) over the fit and over one more
#             E-step alone;
#   memory    the same data as long data in this process, fitted on as
#             many forked workers: time and the main process's peak.

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
num <- function(name, default) as.numeric(option_value(name, default))
n <- num("--persons", 2.5e7)
n_items <- as.integer(num("--items", 1000))
k <- as.integer(num("--k", 20))
n_shards <- as.integer(num("--shards", 16))
n_workers <- as.integer(num("--workers", 8))
se <- !"--no-se" %in% args
dir <- option_value("--dir", file.path(tempdir(), sprintf("shards-%g-%d-%d-%d", n, n_items, k, n_shards)))
case <- option_value("--case", NULL)

# The bytes of the calls that this process sends to the workers and of
# their answers, as serialised on the way (the sockets' own reads and
# writes are not in /proc/self/io): counted on every call of the workers
# while `expr` runs.
traffic <- function(expr) {
  seen <- new.env()
  seen$sent <- seen$received <- 0
  trace("run_on_workers", where = asNamespace("quovela"), print = FALSE, exit = bquote({
    assign("sent", .(seen)$sent + length(serialize(calls, NULL)), envir = .(seen))
    assign("received", .(seen)$received + length(serialize(res, NULL)), envir = .(seen))
  }))
  on.exit(untrace("run_on_workers", where = asNamespace("quovela")))
  value <- force(expr)
  list(value = value, sent = seen$sent, received = seen$received)
}

item_parameters <- function() {
  set.seed(1)
  list(a = stats::runif(n_items, 0.7, 1.8), nu = stats::runif(n_items, -1.5, 1.5))
}

# The answers of persons `ids` (integers) to their booklets, as a data frame.
booklet_rows <- function(ids, par) {
  half <- max(1L, k %/% 2L)
  n_booklets <- ceiling(n_items / half)
  booklet <- (ids - 1L) %% n_booklets
  theta <- stats::rnorm(length(ids))
  item <- as.vector(outer(0:(k - 1L), booklet * half, `+`) %% n_items) + 1L
  th <- rep(theta, each = k)
  data.frame(person = rep(ids, each = k), item = item,
             response = as.integer(stats::runif(length(item)) < quovela:::item_prob(th, par$a[item], par$nu[item])))
}

shard_files <- function() file.path(dir, sprintf("shard%02d.parquet", seq_len(n_shards)))

generate <- function() {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  par <- item_parameters()
  per <- ceiling(n / n_shards)
  t0 <- proc.time()[["elapsed"]]
  for (s in seq_len(n_shards)) {
    if (file.exists(shard_files()[s])) next
    set.seed(100 + s)
    ids <- seq.int((s - 1) * per + 1, min(n, s * per))
    # Written in pieces bound once, so that no piece is a copy of another.
    rows <- do.call(rbind, lapply(split(ids, ceiling(seq_along(ids) / 1e6)), booklet_rows, par = par))
    nanoparquet::write_parquet(rows, shard_files()[s])
    rm(rows)
    invisible(gc())
  }
  cat(sprintf("shards written to %s in %.0f s (%s answers)\n", dir, proc.time()[["elapsed"]] - t0,
              format(n * k, big.mark = ",")))
}

fit_shards <- function() {
  options(socketOptions = "no-delay")
  cl <- parallel::makePSOCKcluster(n_workers, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  shards <- shard_responses(shard_files())
  gc()
  t0 <- proc.time()[["elapsed"]]
  whole <- traffic(fit_2pl(shards, workers = cl, se = se, verbose = FALSE))
  fit <- whole$value
  elapsed <- proc.time()[["elapsed"]] - t0
  main_peak <- peak_rss_mb()
  workers <- unlist(parallel::clusterCall(cl, function() {
    s <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", s, value = TRUE))) / 1024
  }))
  # One more E-step alone (after one that reads the shards again): the
  # bytes of its visitor out and of its sums back.
  model <- fit$model
  backend <- quovela:::new_backend(model$data, cl)
  quovela:::estep_at(model, fit$par, backend)
  t1 <- proc.time()[["elapsed"]]
  one <- traffic(quovela:::estep_at(model, fit$par, backend))
  one_time <- proc.time()[["elapsed"]] - t1
  quovela:::stop_backend(backend)
  cat(sprintf(paste0("shards: %s persons x %d items, %d answers each, %d shards on %d workers: ",
                     "fit%s %.0f s (%d cycles, %d E-steps), converged %s\n"),
              format(n, big.mark = ","), n_items, k, n_shards, n_workers, if (se) " and SEs" else "",
              elapsed, fit$cycles, fit$estep_count, fit$converged))
  cat(sprintf("main process: peak resident %.0f MB; sent %.1f MB, received %.1f MB over the fit\n",
              main_peak, whole$sent / 2^20, whole$received / 2^20))
  cat(sprintf("one E-step: %.1f s; sent %.2f MB, received %.2f MB (%d workers, %d shards)\n",
              one_time, one$sent / 2^20, one$received / 2^20, n_workers, n_shards))
  cat(sprintf("workers' peak resident (MB): %s\n", paste(round(workers), collapse = ", ")))
}

fit_memory <- function() {
  # The same answers, read from the shards into one long data set, made as
  # long_responses() makes it (by person, then item) without the copies
  # of one data frame of all the rows.
  parts <- lapply(shard_files(), function(f) {
    rows <- nanoparquet::read_parquet(f)
    o <- order(rows$person, rows$item, method = "radix")
    list(person = rows$person[o], item = rows$item[o], x = rows$response[o])
  })
  person <- unlist(lapply(parts, `[[`, "person"))
  per <- tabulate(person, max(person))
  long <- structure(list(persons = seq_along(per), items = as.character(seq_len(n_items)),
                         person_column = "person", start = c(0L, cumsum(per)),
                         item = unlist(lapply(parts, `[[`, "item")),
                         x = unlist(lapply(parts, `[[`, "x"))),
                    class = "quovela_long")
  rm(parts, person)
  invisible(gc())
  before <- peak_rss_mb()
  t0 <- proc.time()[["elapsed"]]
  fit <- fit_2pl(long, workers = n_workers, se = se, verbose = FALSE)
  elapsed <- proc.time()[["elapsed"]] - t0
  cat(sprintf(paste0("in memory: the same data as long data on %d forked workers: fit%s %.0f s ",
                     "(%d cycles); main process peak resident %.0f MB (%.0f MB before the fit, ",
                     "the data read in)\n"), n_workers, if (se) " and SEs" else "", elapsed, fit$cycles,
              peak_rss_mb(), before))
}

if (is.null(case)) {
  script <- file.path("bench", "shards.R")
  pass <- args
  run_case <- function(name) {
    status <- system2(file.path(R.home("bin"), "Rscript"), c(script, pass, "--dir", dir, "--case", name))
    if (status != 0) stop("case ", name, " failed")
  }
  run_case("generate")
  run_case("shards")
  if ("--compare" %in% args) run_case("memory")
} else {
  switch(case, generate = generate(), shards = fit_shards(), memory = fit_memory())
}
