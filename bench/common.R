# Helpers shared by the benchmarks in bench/. Sourcing this file installs the
# checkout into a private library and attaches it.

source(file.path("tools", "common.R"))
ensure_packages("Rcpp")
install_checkout(".")
library(quovela)

# The value given after option `name` on the command line (`--reps 50`), or
# `default` when the option is not there.
option_value <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}

# The process's peak resident size (VmHWM, MB), NA where /proc is missing.
peak_rss_mb <- function(pid = "self") {
  s <- tryCatch(readLines(file.path("/proc", pid, "status")), error = function(e) character())
  hwm <- grep("^VmHWM:", s, value = TRUE)
  if (length(hwm) == 0) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", hwm)) / 1024
}

# Runs `expr`, returning its value with the elapsed time and the peak of R's
# memory use while it ran (MB).
measure <- function(expr) {
  invisible(gc(reset = TRUE))
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  elapsed <- proc.time()[["elapsed"]] - t0
  g <- gc()
  list(value = value, time = elapsed, peak_mb = sum(g[, ncol(g)]))
}

# A process's private memory (MB): the pages that only it maps. For a
# forked worker this is what it holds beyond the pages it shares with the
# process it was forked from, which its resident size counts too.
private_mb <- function(pid = "self") {
  s <- tryCatch(readLines(file.path("/proc", pid, "smaps_rollup")), error = function(e) character())
  priv <- grep("^Private_(Clean|Dirty):", s, value = TRUE)
  if (length(priv) == 0) return(NA_real_)
  sum(as.numeric(gsub("[^0-9]", "", priv))) / 1024
}
