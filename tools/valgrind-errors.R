# Reads a valgrind memcheck log and fails when any error record has the
# package's code on its stack (a regular expression matching its shared
# object or source files). Usage: Rscript valgrind-errors.R LOG PATTERN
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines(args[1])
body <- sub("^==[0-9]+== ?", "", lines)
# Records are separated by blank valgrind lines.
record <- cumsum(body == "")
records <- split(body, record)
kinds <- "^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination overlap)"
ours <- Filter(function(r) {
  r <- r[r != ""]
  length(r) > 0 && grepl(kinds, r[1]) && any(grepl(args[2], r))
}, records)
summary_line <- grep("ERROR SUMMARY", body, value = TRUE)
cat("valgrind:", if (length(summary_line)) tail(summary_line, 1) else "no summary", "\n")
if (length(ours) > 0) {
  cat(sprintf("%d error record(s) in %s:\n", length(ours), args[2]))
  for (r in ours) cat(r, sep = "\n")
  quit(status = 1)
}
if (!length(summary_line)) quit(status = 1)
cat("no errors in", args[2], "\n")
