# Checkpoints of a fit: EM's whole state after every cycle, written to a
# file (quovela_control(checkpoint = )), from which fit_2pl(start = file)
# goes on as if it had never stopped. A checkpoint belongs to one model of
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
# resume after its last whole cycle.
resumable_error <- function(e, path) {
  if (is.null(path) || !file.exists(path)) return(e)
  e$message <- sprintf(paste0("%s The fit's state after its last whole cycle is in '%s': resume ",
                              "with `fit_2pl(<the same data and model>, start = \"%s\")`."),
                       conditionMessage(e), path, path)
  e
}
