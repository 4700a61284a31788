# Checkpoints of a fit: EM's whole state after every cycle, written to a
# file (quovela_control(checkpoint = )), from which fit_2pl(start = file)
# goes on as if it had never stopped; after EM, with standard errors, the
# end of EM and the standard errors' pass so far (journals, below), from
# which a fit goes on without EM. A checkpoint belongs to one model of
# one set of data: the data's fingerprint, the parameter layout, the
# constraints, the ability model and the nodes are kept with it, and a
# resumed fit refuses a checkpoint of anything else. A checkpoint holds
# data alone, and is read without running anything that a file holds
# (Reading, below).

# What identifies the model of a checkpoint.
checkpoint_key <- function(model) {
  list(signature = model$signature, layout = unclass(model$layout)[c("items", "levels", "blocks", "terms")],
       constraints = model$constraints, latent = unclass(model$latent)[c("type", "ref_mean", "ref_var")],
       nodes = model$quad$nodes)
}

# Writes EM's `state` after a cycle to `path`: to a temporary file in the
# same folder first, renamed over the old checkpoint, so that a fit stopped
# while writing leaves the last whole checkpoint.
write_checkpoint <- function(path, model, state) {
  part <- tempfile(paste0(basename(path), "-"), tmpdir = dirname(path))
  # A folder that became unwritable, or a full disk, since the fit began.
  written <- tryCatch({
    saveRDS(list(quovela_checkpoint = 1L, key = checkpoint_key(model), state = state), part)
    file.rename(part, path)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!written) {
    unlink(part)
    stop_arg(sprintf("The checkpoint could not be written to '%s'.", path))
  }
  invisible(path)
}

# EM's state from the checkpoint `path` for `model`, refusing a file that is
# not a checkpoint (nothing of it used), or one of other data or another
# model.
read_checkpoint <- function(path, model, call = NULL) {
  saved <- checkpoint_contents(path)
  if (is.character(saved)) {
    held <- if (nzchar(saved)) {
      sprintf(": it holds %s, which no checkpoint holds; none of it was used", saved)
    }
    stop_arg(sprintf("`start = \"%s\"` is not a checkpoint of `quovela_control(checkpoint = )`%s.", path,
                     held %||% ""), call = call)
  }
  key <- checkpoint_key(model)
  if (!identical(saved$key$signature, key$signature)) {
    stop_arg(sprintf(paste0("The checkpoint '%s' is of other data: resume it with the data it was ",
                            "written for."), path), call = call)
  }
  if (!identical(saved$key, key)) {
    stop_arg(sprintf(paste0("The checkpoint '%s' is of another model of these data (its items, ",
                            "groups, constraints, ability model or nodes differ): resume it with the ",
                            "arguments it was written with."), path), call = call)
  }
  saved$state
}

# ---- Reading ------------------------------------------------------------------

# A checkpoint holds only data: numbers, strings, logicals, lists and
# their attributes, under the classes of EM's state. An R file may run
# code as it is read, before any of it is looked at: a reference to a
# package's namespace loads the package (and runs its hooks), and an
# object of a package's own storage type asks that package to make it;
# and a function, an environment or an object of a class with methods
# of its own would run where the fit used it. A file given as `start`
# may come from anyone, so its stream is walked first, without making any
# object of it, and refused where it holds anything but data; only then
# is it read, and its structure checked before any part of it is used.

# The classes of the objects that a checkpoint holds.
checkpoint_classes <- c("quovela_em_state", "quovela_em_done")

# The contents of the checkpoint file `path`, list(quovela_checkpoint, key,
# state); or, for a file that is not a checkpoint, what it holds that no
# checkpoint does ("a function", say), "" where it is not R data of a
# checkpoint's shape at all (or is not there).
checkpoint_contents <- function(path) {
  bytes <- if (is_one_string(path) && file.exists(path) && !dir.exists(path)) {
    # Damaged compressed data warn as they are read: not a checkpoint.
    tryCatch(file_bytes(path), error = function(e) NULL, warning = function(w) NULL)
  }
  if (is.null(bytes)) return("")
  held <- tryCatch(serial_refusal(bytes, checkpoint_classes),
                   quovela_not_data = function(e) conditionMessage(e), error = function(e) "")
  if (!is.null(held)) return(held)
  saved <- tryCatch(unserialize(bytes), error = function(e) NULL)
  if (!checkpoint_shaped(saved)) return("")
  saved
}

# The bytes of the file `path`, uncompressed (gzip, bzip2 and xz, as
# saveRDS() may write it, or none).
file_bytes <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  parts <- list()
  repeat {
    part <- readBin(con, "raw", 2^24)
    if (length(part) == 0) break
    parts[[length(parts) + 1L]] <- part
  }
  unlist(parts) %||% raw()
}

# Is `saved` (data alone, serial_refusal()) a checkpoint in its shape: the
# mark, the key, and EM's state after a cycle or at its end, with what
# the fit takes of them? Asked of an object without class or with one of
# checkpoint_classes, whose elements are taken without dispatch.
checkpoint_shaped <- function(saved) {
  plain <- function(x, names, class = NULL) {
    is.list(x) && identical(oldClass(x), class) && all(names %in% names(x))
  }
  em_state <- function(x) plain(x, c("par", "cycle", "trace"), "quovela_em_state")
  node <- function(x) plain(x, c("range", "value")) && is.numeric(x$range) && length(x$range) == 2
  pass <- function(x) plain(x, c("units", "nodes")) && is.list(x$nodes) && all(vapply(x$nodes, node, TRUE))
  if (!plain(saved, c("quovela_checkpoint", "key", "state")) || !identical(saved$quovela_checkpoint, 1L) ||
      !plain(saved$key, c("signature", "layout", "constraints", "latent", "nodes"))) {
    return(FALSE)
  }
  state <- saved$state
  if (identical(oldClass(state), "quovela_em_state")) return(em_state(state))
  plain(state, c("run", "em", "control", "passes"), "quovela_em_done") && plain(state$run, "par") &&
    (is.null(state$em) || em_state(state$em)) && is.list(state$passes) &&
    all(vapply(state$passes, pass, TRUE))
}

# NULL where the serialised stream `bytes` (R's binary format, as
# serialize() and saveRDS() write it) holds data alone: vectors of
# logicals, numbers, strings or raw bytes, lists and pairlists, their
# attributes, classes among `classes` alone, and R's own compact forms of
# vectors. Otherwise an error of class "quovela_not_data" that says what
# it holds instead ("a function"); any other error where the stream is
# not one that R wrote. The stream is walked item by item as unserialize()
# would read it, and nothing of it is made.
serial_refusal <- function(bytes, classes) {
  n <- length(bytes)
  pos <- 0
  take <- function(k) {
    if (!is.finite(k) || k < 0 || pos + k > n) stop("the stream ends early")
    at <- pos
    pos <<- pos + k
    bytes[at + seq_len(k)]
  }
  int <- function() readBin(take(4), "integer", size = 4, endian = "big")
  skip <- function(k) {
    if (!is.finite(k) || k < 0 || pos + k > n) stop("the stream ends early")
    pos <<- pos + k
    NULL
  }
  # A vector's length: a long one comes as -1 and two words.
  len <- function() {
    k <- int()
    if (is.na(k) || k < -1) stop("a length is not one")
    if (k >= 0) return(k)
    hi <- int()
    lo <- int()
    lo <- if (is.na(lo)) 2^31 else if (lo < 0) lo + 2^32 else lo
    hi * 2^32 + lo
  }
  refuse <- function(what) {
    stop(structure(class = c("quovela_not_data", "error", "condition"), list(message = what, call = NULL)))
  }
  symbols <- character()
  check_attributes <- function(attrs) {
    for (a in attrs$pairlist) {
      if (identical(a$tag, "class")) {
        cls <- a$value$strings
        if (is.null(cls)) refuse("an object whose class is not a name")
        bad <- setdiff(cls, classes)
        if (length(bad) > 0) refuse(sprintf("an object of class '%s'", bad[1]))
      }
    }
  }
  # One item, from its flags; the value of what the checks need: a
  # symbol's name, a string's characters, a vector of strings (where
  # `strings`), a pairlist's tags and values.
  item <- function(flags = int(), strings = FALSE) {
    if (is.na(flags) || flags < 0) stop("the flags of an item are not R's")
    type <- flags %% 256
    levels <- flags %/% 4096
    has_attr <- (flags %/% 512) %% 2 == 1
    has_tag <- (flags %/% 1024) %% 2 == 1
    # An object with the S4 bit dispatches to the methods of its class.
    if (type %in% c(10, 13, 14, 15, 16, 19, 24, 2) && (levels %/% 16) %% 2 == 1) refuse("an S4 object")
    value <- switch(as.character(type),
      "254" = return(NULL),
      "255" = {
        i <- flags %/% 256
        if (i == 0) i <- int()
        if (is.na(i) || i < 1 || i > length(symbols)) stop("a reference to nothing read")
        return(list(symbol = symbols[i]))
      },
      "1" = {
        name <- item()$chars
        if (is.null(name)) stop("a symbol without a name")
        symbols <<- c(symbols, name)
        return(list(symbol = name))
      },
      "2" = {
        entries <- list()
        repeat {
          if (has_attr) check_attributes(item())
          tag <- if (has_tag) item()$symbol
          entries[[length(entries) + 1L]] <- list(tag = tag, value = item(strings = identical(tag, "class")))
          flags <- int()
          if (is.na(flags) || flags %% 256 != 2) break
          has_attr <- (flags %/% 512) %% 2 == 1
          has_tag <- (flags %/% 1024) %% 2 == 1
        }
        # The end of the pairlist: nothing, or one more item.
        if (is.na(flags) || flags %% 256 != 254) item(flags)
        return(list(pairlist = entries))
      },
      "9" = {
        k <- int()
        if (is.na(k) || k < -1) stop("a string's length is not one")
        chars <- if (k == -1) NA_character_ else rawToChar(take(k))
        if (has_attr) item()
        return(list(chars = chars))
      },
      "10" = , "13" = skip(4 * len()),
      "14" = skip(8 * len()),
      "15" = skip(16 * len()),
      "24" = skip(len()),
      "16" = {
        k <- len()
        got <- if (strings) character(k)
        for (j in seq_len(k)) {
          ch <- item()$chars
          if (is.null(ch)) stop("a string vector holds something else")
          if (strings) got[j] <- ch
        }
        if (strings) list(strings = got)
      },
      "19" = {
        k <- len()
        for (j in seq_len(k)) item()
        NULL
      },
      "238" = {
        # R's compact and wrapped vectors; a class of another package
        # would load that package to make the object.
        info <- vapply(item()$pairlist, function(e) e$value$symbol %||% "", "")
        if (length(info) < 2 || !identical(info[2], "base") || !info[1] %in% base_altrep_classes) {
          refuse(sprintf("an object of the storage type '%s' of package '%s'", info[1], info[2]))
        }
        item()
        check_attributes(item())
        return(NULL)
      },
      refuse(refused_item(type))
    )
    if (has_attr) check_attributes(item())
    value
  }
  if (!identical(take(2), charToRaw("X\n"))) stop("not R's binary format")
  version <- int()
  if (is.na(version) || !version %in% 2:3) stop("a version of the format that R does not write")
  skip(8)
  if (version == 3) skip(len())
  item()
  if (pos != n) stop("bytes after the object")
  NULL
}

# R's own compact and wrapped forms of vectors, which R writes as they are
# and makes again without any package.
base_altrep_classes <- c("compact_intseq", "compact_realseq", "deferred_string", "wrap_logical",
                         "wrap_integer", "wrap_real", "wrap_complex", "wrap_raw", "wrap_string",
                         "wrap_list")

# What an item of R's serialised type `type`, which is not data, is.
refused_item <- function(type) {
  switch(as.character(type),
    "3" = , "7" = , "8" = "a function",
    "4" = , "253" = , "242" = , "241" = "an environment",
    "249" = , "250" = , "248" = "a reference to a package",
    "5" = "a promise",
    "6" = , "17" = , "20" = , "21" = , "239" = , "240" = , "244" = , "245" = , "246" = "code",
    "22" = "an external pointer",
    "23" = "a weak reference",
    "25" = "an S4 object",
    "247" = "a reference to an object outside the file",
    "something that is not data"
  )
}

# A checkpoint setting, checked: NULL, or the path of a file in a folder
# that exists and that this process can write to. The folder is tried
# here, before the first cycle, where a fit would otherwise find out after
# its first cycle, with nothing but R's "cannot open the connection".
check_checkpoint <- function(path, call = NULL) {
  if (is.null(path)) return(NULL)
  if (!is_one_string(path) || !dir.exists(dirname(path))) {
    stop_arg(sprintf(paste0("`checkpoint` must be the path of a file in a folder that exists, or ",
                            "NULL; got %s."), describe(path)), call = call)
  }
  if (dir.exists(path)) {
    stop_arg(sprintf("`checkpoint` must be the path of a file; '%s' is a folder.", path), call = call)
  }
  if (!folder_writable(dirname(path))) {
    stop_arg(sprintf(paste0("`checkpoint` cannot be written to '%s': this process cannot create ",
                            "files in the folder '%s'."), path, dirname(path)), call = call)
  }
  path
}

# Can this process create a file in `dir`? Tried with a file of its own,
# removed at once: the permission bits do not tell (a process of root
# writes where they say it may not, a read-only file system refuses all).
folder_writable <- function(dir) {
  probe <- tempfile(".quovela-probe-", tmpdir = dir)
  made <- suppressWarnings(file.create(probe))
  if (made) unlink(probe)
  made
}

# A worker's error of a fit that keeps a checkpoint at `path`, with how to
# resume: after its last whole cycle of EM, or, in the standard errors'
# pass (`phase` "se"), from the end of EM with the pass as far as it came.
resumable_error <- function(e, path, phase = "em") {
  if (is.null(path) || !file.exists(path)) return(e)
  kept <- if (phase == "se") {
    "The end of EM and the standard errors' pass as far as it came are"
  } else "The fit's state after its last whole cycle is"
  e$message <- sprintf(paste0("%s %s in '%s': resume with ",
                              "`fit_2pl(<the same data and model>, start = \"%s\")`."),
                       conditionMessage(e), kept, path, path)
  e
}

# The settings of EM that its result depends on: an end of EM from a
# checkpoint is taken for a fit with the same ones alone; a fit with
# others (more cycles, say) goes on from EM's last cycle.
em_settings <- function(control) unclass(control)[c("tol", "max_cycles", "accelerate", "block_rows")]

# From `start` of a fit of `model`, the end of EM of a checkpoint
# (class "quovela_em_done"): list(run, state, em), the run and the whole
# state where the fit takes them, and EM's state after its last cycle that
# was written (or NULL) for a fit that runs EM again. NULL for any other
# start.
resumed_em <- function(start, model) {
  if (!inherits(start, "quovela_em_done")) return(NULL)
  if (identical(start$control, em_settings(model$control))) {
    return(list(run = start$run, state = start, em = start$em))
  }
  list(run = NULL, state = NULL, em = start$em)
}

# The end of EM as a checkpoint keeps it: the run (run_em()) of `model`,
# the EM state of the checkpoint at `path` after EM's last written cycle,
# the settings of EM, and the passes that follow (none yet); or the state
# that `done` (resumed_em()) took up, with its passes.
em_done_state <- function(run, model, path, done = NULL) {
  if (!is.null(done$state)) return(done$state)
  saved <- if (!is.null(path)) checkpoint_contents(path)
  last <- if (is.list(saved)) saved$state
  em <- if (inherits(last, "quovela_em_state")) last else if (inherits(last, "quovela_em_done")) last$em
  # The run without its model, which holds the data: the scale of the nodes
  # it ended on is enough to make that model again (estimate_model()).
  run$nodes_scale <- model$quad$scale
  run$model <- NULL
  structure(list(run = run, em = em, control = em_settings(model$control), passes = list()),
            class = "quovela_em_done")
}

# ---- Journals ------------------------------------------------------------------

# A journal keeps the partials of the passes of a fit's last phase (the
# standard errors, after EM) in its checkpoint as they come, beside the
# end of EM (`state`, class "quovela_em_done"), so that a fit stopped in
# that phase resumes without EM and without the units already done. The
# passes of the phase are taken in order, the same on every run; a pass's
# partials are kept as nodes of the tree over its units (unit_tree_nodes()),
# siblings joined as the pass itself joins them, so that the sum of a
# resumed pass is the pass's to the last bit.
new_journal <- function(path, model, state) {
  journal <- new.env(parent = emptyenv())
  journal$path <- path
  journal$model <- model
  journal$state <- state
  journal$count <- 0L
  journal$written <- -Inf
  journal
}

# The next pass of a journal, over units `units` (backend_units()):
# list(index, known, skip): its place among the journal's passes, the nodes
# the journal holds for it and the units they cover. Nodes of other units
# (the chunks cut otherwise, another number of shards) are dropped.
journal_pass <- function(journal, units) {
  journal$count <- journal$count + 1L
  i <- journal$count
  passes <- journal$state$passes
  saved <- if (length(passes) >= i) passes[[i]]
  if (is.null(saved) || !identical(saved$units, units)) {
    saved <- list(units = units, nodes = list())
    journal$state$passes[[i]] <- saved
  }
  n <- length(units)
  covered <- unlist(lapply(saved$nodes, function(node) seq(node$range[1], min(node$range[2], n))))
  list(index = i, known = saved$nodes, skip = as.integer(covered))
}

# The nodes that a journal holds for its pass `i`.
journal_nodes <- function(journal, i) journal$state$passes[[i]]$nodes

# Sets the nodes of a journal's pass `i`, and writes the checkpoint (at most
# every journal_seconds()).
journal_record <- function(journal, i, nodes) {
  journal$state$passes[[i]]$nodes <- nodes
  journal_write(journal)
}

# Writes a journal's checkpoint, unless it was written less than
# journal_seconds() ago (or `force`), or it has none (a fit that resumes
# without a checkpoint of its own).
journal_write <- function(journal, force = FALSE) {
  if (is.null(journal$path)) return(invisible())
  now <- proc.time()[["elapsed"]]
  if (!force && now - journal$written < journal_seconds()) return(invisible())
  write_checkpoint(journal$path, journal$model, journal$state)
  journal$written <- proc.time()[["elapsed"]]
  invisible()
}

# Seconds between two writes of a journal: a pass of many small units
# would otherwise spend its time writing. The option is for tests.
journal_seconds <- function() getOption("quovela.journal_seconds", 10)

# The MD5 sum of `x` serialised: what identifies the inputs of results
# that are kept in files.
object_md5 <- function(x) {
  file <- tempfile("quovela-md5-")
  on.exit(unlink(file))
  writeBin(serialize(x, NULL, version = 3), file)
  unname(tools::md5sum(file))
}
