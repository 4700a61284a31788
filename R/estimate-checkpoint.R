# Checkpoints of a fit: EM's whole state after every cycle, written to a
# file (quovela_control(checkpoint = )), from which fit_2pl(start = file)
# goes on as if it had never stopped; after EM, with standard errors, the
# end of EM and the standard errors' pass so far (journals, below), from
# which a fit goes on without EM. A checkpoint belongs to one model of
# one set of data: the data's fingerprint, the parameter layout, the
# constraints, the ability model and the nodes are kept with it, and a
# resumed fit refuses a checkpoint of anything else.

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
# not a checkpoint, or one of other data or another model.
read_checkpoint <- function(path, model, call = NULL) {
  saved <- if (file.exists(path)) tryCatch(readRDS(path), error = function(e) NULL)
  if (!is.list(saved) || !identical(saved$quovela_checkpoint, 1L)) {
    stop_arg(sprintf("`start = \"%s\"` is not a checkpoint of `quovela_control(checkpoint = )`.", path),
             call = call)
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
  last <- if (!is.null(path) && file.exists(path)) tryCatch(readRDS(path)$state, error = function(e) NULL)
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
