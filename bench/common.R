# Helpers shared by the benchmarks in bench/.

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
