# The package's files as a graph: which file's functions call which other
# file's. Prints the pairs of files that call each other (two-way pairs),
# and with --edges every file's calls out. Names defined in two files are
# listed first.
#
#   Rscript tools/layers.R            # the two-way pairs and their count
#   Rscript tools/layers.R --edges    # and each file's calls out
files <- list.files("R", "[.]R$", full.names = TRUE)
defs <- list()
for (f in files) {
  env <- new.env()
  exprs <- parse(f, keep.source = FALSE)
  for (e in exprs) {
    if (is.call(e) && (identical(e[[1]], as.name("<-")) || identical(e[[1]], as.name("="))) &&
        is.name(e[[2]]) && is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      name <- as.character(e[[2]])
      # R keeps the definition of the file it sources last, silently.
      if (!is.null(defs[[name]])) cat("defined twice:", name, "in", defs[[name]]$file, "and", basename(f), "\n")
      defs[[name]] <- list(file = basename(f), body = e[[3]])
    }
  }
}
owner <- vapply(defs, `[[`, "", "file")
edges <- unique(do.call(rbind, lapply(names(defs), function(fn) {
  used <- intersect(all.names(defs[[fn]]$body), names(defs))
  to <- unique(owner[used])
  to <- setdiff(to, defs[[fn]]$file)
  if (length(to)) data.frame(from = defs[[fn]]$file, to = to) else NULL
})))
key <- paste(edges$from, edges$to)
back <- paste(edges$to, edges$from) %in% key
pairs <- unique(t(apply(edges[back, ], 1, sort)))
if ("--edges" %in% commandArgs(TRUE)) {
  for (f in sort(unique(edges$from))) cat(f, "->", paste(sort(edges$to[edges$from == f]), collapse = ", "), "\n")
  cat("\n")
}
if (length(pairs)) for (i in seq_len(nrow(pairs))) cat("two-way:", pairs[i, 1], "<->", pairs[i, 2], "\n")
cat(nrow(pairs), "two-way pairs among", length(files), "files\n")
if ("--why" %in% commandArgs(TRUE) && length(pairs)) {
  for (i in seq_len(nrow(pairs))) {
    for (dir in list(pairs[i, ], rev(pairs[i, ]))) {
      calls <- unlist(lapply(names(defs)[owner == dir[1]], function(fn) {
        used <- intersect(all.names(defs[[fn]]$body), names(defs)[owner == dir[2]])
        if (length(used)) paste0(fn, "(", paste(used, collapse = " "), ")")
      }))
      cat(dir[1], "->", dir[2], ":", paste(calls, collapse = "; "), "\n")
    }
  }
}
