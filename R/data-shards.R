#' Response data in shards that the workers read themselves
#'
#' Describes long-format response data split into shards, files (or other
#' sources) of whole persons, for a fit whose data never pass through the
#' main process: [fit_2pl()] sends each worker the names of its shards,
#' and the worker reads them, checks them as [long_responses()] checks long
#' data, and keeps its persons for every pass of the fit and of its later
#' analyses. The main process holds the items, the groups, the parameters
#' and sums over the persons of the size of the items times the nodes;
#' scores and plausible values come back by person id, or are written
#' beside each shard (`output =` of [predict.quovela_2pl()] and
#' [plausible_values()]).
#'
#' Each shard holds whole persons: a person found in two shards is refused
#' (found by comparing the shards' persons range by range, never all of
#' them in one process). Groups, sampling weights and the person variables
#' of a latent regression come from columns of the shards (the same value
#' in every row of a person) or from a table of persons per shard
#' (`person_shards`), named in [fit_2pl()] as for other data: `group =
#' "school"`, `weights = "w"`, `regression = ~ ses`.
#'
#' The workers are those of [fit_2pl()]'s `workers`: a number of processes
#' on this machine, or a cluster of [parallel::makeCluster()] or of
#' `mirai::make_cluster()`, also of other hosts. Every worker must reach
#' its shards by their names: on a shared file system, or on its host's own
#' disk where each host holds its shards under the same paths. With one
#' worker the shards are read into this process. On other hosts, keep the
#' connections private, with a mirai cluster over TLS or a socket cluster
#' through SSH tunnels:
#'
#' ```r
#' cl <- mirai::make_cluster(url = mirai::host_url(tls = TRUE),
#'                           remote = mirai::ssh_config(c("ssh://host1", "ssh://host2")))
#' cl <- parallel::makePSOCKcluster(c("host1", "host2"), master = "127.0.0.1", port = 11001,
#'                                  rshcmd = "ssh -R 11001:127.0.0.1:11001")
#' fit <- fit_2pl(shard_responses(files), workers = cl)
#' ```
#'
#' What crosses the network ([quovela_workers]): the shards' names and the
#' parameters go out; sums come back, with, before the fit, the shards'
#' items, groups and counts and their persons' ids range by range (for the
#' check that no person is in two shards); and per-person results only
#' when asked for, by person id, or not at all where `output =` writes them
#' beside the shards. The answers never pass through this process.
#'
#' @param shards The shards: paths of files (`.rds` holding a data frame,
#'   `.csv`, or `.parquet`, read with the package nanoparquet), or, with
#'   `reader`, anything that `reader` takes (a vector or a list with one
#'   element per shard: queries of a database, say).
#' @param person,item,response The names of the columns that hold the
#'   person, the item and the response, as in [long_responses()].
#' @param items Optional item names in the order the fit is to report them;
#'   by default the items of all shards, sorted.
#' @param reader Optional `function(shard)` that returns the rows of one
#'   shard as a data frame; `NULL` reads files by their extension. It runs
#'   on the workers, so it must carry what it needs (or load it there).
#' @param person_shards Optional tables of persons, one per shard (in the
#'   form of `shards`, read by the same reader): one row per person of the
#'   shard, with the person column, and columns for groups, weights or the
#'   variables of a regression. As `person_data` of long data
#'   ([fit_2pl()]), the tables define the sample: a person listed without
#'   answers in the shard is a person of the data, given their prior by
#'   [predict()] and [plausible_values()]; their columns must be in the
#'   table.
#' @return An object of class `"quovela_shards"`, which [fit_2pl()] takes as
#'   `data`. Nothing is read when it is made.
#' @examples
#' dir <- tempfile("shards")
#' dir.create(dir)
#' sim <- simulate_booklets(3000, a = rep(1.2, 12), nu = seq(-1, 1, length.out = 12),
#'                          booklet_items = 6, seed = 1)
#' parts <- split(sim, (sim$person - 1) %/% 1000)
#' files <- file.path(dir, sprintf("part%d.rds", seq_along(parts)))
#' for (k in seq_along(parts)) saveRDS(parts[[k]], files[k])
#' shards <- shard_responses(files)
#' fit <- fit_2pl(shards, se = FALSE)
#' head(coef(fit))
#' unlink(dir, recursive = TRUE)
#' @export
shard_responses <- function(shards, person = "person", item = "item", response = "response",
                            items = NULL, reader = NULL, person_shards = NULL) {
  call <- user_call("shard_responses")
  if (length(shards) == 0 || !(is.character(shards) || is.list(shards) || is.atomic(shards))) {
    stop_arg("`shards` must name at least one shard: paths of files, or what `reader` takes; got ",
             describe(shards), ".", call = call)
  }
  if (!is.null(reader) && !is.function(reader)) {
    stop_arg("`reader` must be a function of one shard that returns its rows, or NULL; got ",
             describe(reader), ".", call = call)
  }
  if (is.null(reader)) {
    if (!is.character(shards) || anyNA(shards)) {
      stop_arg("Without `reader`, `shards` must be paths of files; got ", describe(shards), ".",
               call = call)
    }
    kind <- shard_file_kind(shards)
    if (anyNA(kind)) {
      stop_arg(sprintf(paste0("Shard '%s' is not a file that quovela reads (.rds, .csv or ",
                              ".parquet); give a `reader` for it."), shards[is.na(kind)][1]),
               call = call)
    }
    if (any(kind == "parquet") && !requireNamespace("nanoparquet", quietly = TRUE)) {
      stop_arg("Reading .parquet shards needs the package nanoparquet; install it.", call = call)
    }
  }
  cols <- c(person = person, item = item, response = response)
  for (arg in names(cols)) {
    if (!is_one_string(cols[[arg]])) {
      stop_arg(sprintf("`%s` must be the name of a column of the shards; got %s.", arg,
                       describe(cols[[arg]])), call = call)
    }
  }
  if (length(unique(cols)) < 3) {
    stop_arg("`person`, `item` and `response` must name three different columns; got ",
             quote_items(cols), ".", call = call)
  }
  if (!is.null(items) && (!is.character(items) || anyNA(items) || anyDuplicated(items))) {
    stop_arg("`items` must be item names without repeats or NA; got ", describe(items), ".",
             call = call)
  }
  if (!is.null(person_shards) && length(person_shards) != length(shards)) {
    stop_arg(sprintf("`person_shards` must have one table of persons per shard (%d); got %d.",
                     length(shards), length(person_shards)), call = call)
  }
  structure(list(shards = as.list(shards), columns = as.list(cols), items = items,
                 reader = reader, person_shards = if (!is.null(person_shards)) as.list(person_shards)),
            class = "quovela_shards")
}

#' @export
print.quovela_shards <- function(x, ...) {
  cat(sprintf("Response data in %s shard%s (columns %s), read by the workers of a fit\n",
              format_count(length(x$shards)), if (length(x$shards) > 1) "s" else "",
              paste(unlist(x$columns), collapse = ", ")))
  invisible(x)
}

# The kind of each shard file by its extension: "rds", "csv", "parquet", or
# NA for one quovela does not read.
shard_file_kind <- function(paths) {
  ext <- tolower(sub("^.*[.]([^.]+)$", "\\1", paths))
  c(rds = "rds", csv = "csv", parquet = "parquet")[ext]
}

# The name of shard `k` of `shards` in messages: its path, or its position
# and what the reader was given.
shard_name <- function(shards, k) {
  s <- shards$shards[[k]]
  if (is.character(s) && length(s) == 1) s else sprintf("#%d (%s)", k, describe(s))
}

# The file beside shard `k` to which per-person results go: `output(shard)`
# for a function, otherwise the shard's path with its extension replaced
# by "-<output>.rds".
shard_output <- function(shards, k, output) {
  if (is.function(output)) return(output(shards$shards[[k]]))
  location <- shards$shards[[k]]
  if (!is.null(shards$reader) || !is.character(location)) {
    stop_shard(sprintf("`output` for shards that a reader reads must be a function of the shard that gives the path to write; shard '%s' is no file.",
                       shard_name(shards, k)))
  }
  paste0(sub("[.][^.]*$", "", location), "-", output, ".rds")
}

# `output` of an analysis of sharded data, checked: NULL (the results come
# back), a name that the results' files take beside the shards, or a
# function of a shard that gives the path of its file.
check_output <- function(output, call = NULL) {
  if (is.null(output) || is.function(output)) return(output)
  if (!is_one_string(output) || !grepl("^[A-Za-z0-9_.-]+$", output)) {
    stop_arg(sprintf(paste0("`output` must be a name for the results' files beside the shards ",
                            "(letters, digits, '.', '_' and '-'), a function of a shard that gives ",
                            "the path of its file, or NULL; got %s."), describe(output)), call = call)
  }
  output
}

# ---- On the workers ----------------------------------------------------------

# The rows of shard `k` (of the person tables with `person`) as a data
# frame, or an error that names the shard.
read_shard <- function(shards, k, person = FALSE) {
  location <- if (person) shards$person_shards[[k]] else shards$shards[[k]]
  what <- if (person) "The table of persons of shard" else "Shard"
  name <- shard_name(shards, k)
  rows <- tryCatch({
    if (!is.null(shards$reader)) {
      shards$reader(location)
    } else {
      if (!file.exists(location)) stop("no such file", call. = FALSE)
      switch(shard_file_kind(location),
             rds = readRDS(location),
             csv = utils::read.csv(location, stringsAsFactors = FALSE),
             parquet = nanoparquet::read_parquet(location))
    }
  }, error = function(e) {
    stop_shard(sprintf("%s '%s' could not be read: %s.", what, name,
                       sub("[.]$", "", conditionMessage(e))))
  })
  if (!is.data.frame(rows)) {
    stop_shard(sprintf("%s '%s' must hold a data frame of rows; it holds %s.", what, name,
                       describe_object(rows)))
  }
  as.data.frame(rows, stringsAsFactors = FALSE)
}

# An error about a shard, of class "quovela_shard_error".
stop_shard <- function(message) {
  stop(structure(class = c("quovela_shard_error", "quovela_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# What the main process needs of shard `k` before the fit is set up, from
# its rows: its items, the kind of each of the person columns `person_cols`
# (groups, weights, the variables of a regression: column_kind()), the
# values of those that are text (their levels), the values of the group
# column `group`, its number of persons, and its persons' ids: the smallest
# and largest, and a sample of them in order, from which the main process
# cuts the ids into ranges. Text is in its one form (id_text()).
shard_scan <- function(shards, k, person_cols, group = NULL) {
  rows <- read_shard(shards, k)
  cols <- shards$columns
  name <- shard_name(shards, k)
  missing <- setdiff(unlist(cols), names(rows))
  if (length(missing) > 0) {
    stop_shard(sprintf("Shard '%s' has no column %s; its columns are %s.", name,
                       quote_items(missing), quote_items(names(rows))))
  }
  table <- if (!is.null(shards$person_shards)) read_shard(shards, k, person = TRUE)
  found <- function(v) {
    if (!is.null(table) && v %in% names(table)) return(table[[v]])
    if (v %in% names(rows)) return(rows[[v]])
    stop_shard(sprintf("Shard '%s' has no column '%s'%s.", name, v,
                       if (!is.null(table)) " in its rows or its table of persons" else ""))
  }
  values <- lapply(stats::setNames(person_cols, person_cols), found)
  ids <- rows[[cols$person]]
  if (!is.numeric(ids)) ids <- id_text(ids)
  id_set <- sort(unique(ids[!is.na(ids)]), method = "radix")
  item_col <- rows[[cols$item]]
  list(items = if (is.factor(item_col)) id_text(levels(item_col)) else unique(id_text(item_col)),
       item_factor = is.factor(item_col),
       kinds = vapply(values, column_kind, ""),
       levels = lapply(values, function(v) if (!is.numeric(v)) unique(id_text(v))),
       group_values = if (!is.null(group)) unique(values[[group]]),
       n_persons = length(id_set), numeric_ids = is.numeric(ids),
       id_range = if (length(id_set)) id_set[c(1, length(id_set))],
       id_range_chr = if (length(id_set) && is.numeric(ids)) {
         range_keys(id_text(id_set))
       },
       id_sample = id_set[unique(round(seq(1, length(id_set), length.out = min(64, length(id_set)))))])
}

# What a column of a shard holds, as binding the shards' rows together
# would see it: "number", "text" (strings, factors, logical values), or
# "none" for a column of NA alone (as a csv reader gives an empty column),
# which takes the kind of the other shards.
column_kind <- function(v) {
  if (all(is.na(v))) return("none")
  if (is.numeric(v)) "number" else "text"
}

# The persons of shard `k` as the fit keeps them on a worker: its long data
# over the fit's items (checked as long_responses() checks them), with the
# persons of its table of persons who have no answer (table_persons()), and
# per person the codes of their group, their weight and their person
# variables (`global` says which columns, their levels and the formula),
# each the same in all of a person's rows.
shard_local <- function(shards, k, global) {
  rows <- read_shard(shards, k)
  cols <- shards$columns
  name <- shard_name(shards, k)
  long <- tryCatch({
    # Where the shards' ids are not all numbers, every id is taken in its
    # text form, so that 100000 in one shard is the person "100000" of
    # another.
    if (isTRUE(global$text_ids)) {
      ids <- rows[[cols$person]]
      if (is.numeric(ids)) check_id_numbers(ids)
      rows[[cols$person]] <- id_text(ids)
    }
    checked_long(rows, cols$person, cols$item, cols$response, global$items, call = NULL,
                 all_items = FALSE)
  }, quovela_error = function(e) {
    stop_shard(sprintf("Shard '%s': %s", name, conditionMessage(e)))
  })
  table <- if (!is.null(shards$person_shards)) read_shard(shards, k, person = TRUE)
  if (!is.null(table)) long <- table_persons(long, table)
  # The person of every row, and the first row of every person.
  pid <- match_ids(rows[[cols$person]], long$persons)
  lead_row <- match(seq_along(long$persons), pid)
  per_person <- function(v) {
    if (!is.null(table) && v %in% names(table)) {
      return(table[[v]][person_rows(table, long, sprintf("the table of persons of shard '%s'", name))])
    }
    if (anyNA(lead_row)) {
      stop_shard(sprintf(paste0("Shard '%s': person %s of its table of persons has no answer, so ",
                                "'%s' must be a column of the table."),
                         name, format(long$persons[which(is.na(lead_row))[1]]), v))
    }
    x <- rows[[v]]
    lead <- x[lead_row]
    same <- (x == lead[pid]) %in% TRUE | (is.na(x) & is.na(lead[pid]))
    if (!all(same)) {
      stop_shard(sprintf(paste0("Shard '%s': person %s has more than one value of '%s'; a person's ",
                                "column must be the same in all their rows."),
                         name, id_text(long$persons[pid[which(!same)[1]]]), v))
    }
    lead
  }
  out <- list(long = long, n = n_persons(long), shard = k, persons = long$persons)
  out$group <- if (is.null(global$group)) rep(1L, out$n) else {
    g <- per_person(global$group)
    if (anyNA(g)) {
      stop_shard(sprintf("Shard '%s': the group '%s' of person %s is NA.", name, global$group,
                         id_text(long$persons[which(is.na(g))[1]])))
    }
    # Numbers as numbers (1e5 and 100000L are one group), text in its one
    # form.
    code <- if (!is.null(global$group_values)) {
      match(as.numeric(g), global$group_values)
    } else match(id_text(g), global$levels)
    if (anyNA(code)) {
      # A person without a group would drop out of every sum.
      stop_shard(sprintf("Shard '%s': the group %s of person %s is none of the groups of the shards (%s).",
                         name, id_text(g[which(is.na(code))[1]]),
                         id_text(long$persons[which(is.na(code))[1]]), quote_items(global$levels)))
    }
    code
  }
  if (!is.null(global$weights)) {
    w <- per_person(global$weights)
    out$weight <- tryCatch(check_weights(w, length(w), ids = long$persons, column = global$weights),
                           quovela_error = function(e) {
                             stop_shard(sprintf("Shard '%s': %s", name, conditionMessage(e)))
                           })
  }
  if (!is.null(global$formula)) {
    vars <- all.vars(global$formula)
    frame <- as.data.frame(lapply(stats::setNames(vars, vars), per_person), stringsAsFactors = FALSE)
    frame <- stats::model.frame(global$formula, frame, xlev = global$xlevels,
                                na.action = stats::na.pass)
    x <- stats::model.matrix(global$formula, frame, xlev = global$xlevels)
    x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
    bad <- which(!is.finite(rowSums(x)))
    if (length(bad) > 0) {
      stop_shard(sprintf("Shard '%s': the person variables of `regression` must not be missing; person %s has NA.",
                         name, id_text(long$persons[bad[1]])))
    }
    attr(x, "assign") <- NULL
    attr(x, "contrasts") <- NULL
    rownames(x) <- NULL
    out$x <- x
  }
  # A shard read again after the fit read it (by a later analysis, or by a
  # worker that took over its slot) must be the one the fit read: its
  # results would otherwise belong to other data, with nothing to show it.
  if (!is.null(global$fingerprints)) check_fingerprint(out, global, name)
  out
}

# The fingerprint of one shard's persons (`local`, shard_local()): their
# number and their answers' number, and for a few fixed pseudo-random
# directions the sum over the persons of cos() of an angle made of their
# answers (as data_signature() projects them), id, group, weight (relative
# to the shard's largest) and person variables. A person's angle holds all
# of these at once, so that answers or variables moved to another person
# show as well as changed ones. Computed where the shard is read, from
# what is read anyway.
shard_fingerprint <- function(local, global) {
  long <- local$long
  dirs <- signature_directions(length(global$items))
  extra <- matrix(fixed_stream(4 * (3 + NCOL(local$x)), 78.233) * 2 * pi, ncol = 4)
  id <- id_numbers(local$persons)
  w <- local$weight
  if (!is.null(w)) w <- if (max(w) > 0) w / max(w) else w
  sums <- numeric(4)
  for (rows in row_blocks(local$n, 2^16)) {
    angle <- person_projections(long, rows, dirs) + outer(id[rows], extra[1, ]) +
      outer(local$group[rows], extra[2, ])
    if (!is.null(w)) angle <- angle + outer(64 * w[rows], extra[3, ])
    if (!is.null(local$x)) {
      angle <- angle + local$x[rows, , drop = FALSE] %*% extra[-(1:3), , drop = FALSE]
    }
    sums <- sums + colSums(cos(angle))
  }
  list(n_persons = local$n, n_answers = length(long$x), sums = sums)
}

# A number for each id, the same on every host: for numbers, their two
# halves of 26 bits (exact for whole numbers up to 2^53) in two
# directions; for strings, the sum of their bytes, each times a weight of
# its position.
id_numbers <- function(ids) {
  if (is.numeric(ids)) {
    high <- ids %/% 2^26
    return((ids - high * 2^26) * 0.0071 + high * 0.0113)
  }
  ids <- id_text(ids)
  n_bytes <- nchar(ids, type = "bytes")
  bytes <- as.integer(charToRaw(paste(ids, collapse = "")))
  start <- c(0L, cumsum(n_bytes))[seq_along(ids)]
  weight <- 0.5 + fixed_stream(max(0L, n_bytes), 39.346)
  out <- numeric(length(ids))
  for (p in seq_len(max(0L, n_bytes))) {
    has <- which(n_bytes >= p)
    out[has] <- out[has] + bytes[start[has] + p] * weight[p]
  }
  out
}

# Refuses shard `local` (named `name`) where it is not the one whose
# fingerprint the fit recorded in `global`.
check_fingerprint <- function(local, global, name) {
  was <- global$fingerprints[[local$shard]]
  now <- shard_fingerprint(local, global)
  what <- if (now$n_persons != was$n_persons) {
    sprintf("it holds %s persons, where the fit read %s", format_count(now$n_persons),
            format_count(was$n_persons))
  } else if (now$n_answers != was$n_answers) {
    sprintf("it holds %s answers, where the fit read %s", format_count(now$n_answers),
            format_count(was$n_answers))
  } else if (!isTRUE(all(abs(now$sums - was$sums) <= 1e-9 * max(1, now$n_persons)))) {
    "its persons' answers, ids, groups, weights or person variables differ from those the fit read"
  }
  if (is.null(what)) return(invisible())
  stop(structure(class = c("quovela_shard_changed", "quovela_shard_error", "quovela_error",
                           "error", "condition"),
                 list(message = sprintf(paste0("Shard '%s' has changed since the fit: %s. Fit the ",
                                               "shards as they are now, or restore the shard the ",
                                               "fit read."), name, what),
                      call = NULL)))
}

# The sums over the persons of one shard (`local`, shard_local()) that set
# up a fit: the answers and correct answers of every item in every group
# and the persons that count (a positive weight) per group, the weights'
# largest and smallest values, their sum relative to the largest and their
# number (to scale them to the persons, shard_weighting()), the data's
# fingerprint and the shard's own (shard_fingerprint()), and for a
# regression the weighted sums of its person variables over the reference
# group and over all persons that count, with their cross-products beside
# the groups' indicators (for the check of their rank).
shard_sums <- function(local, global) {
  levels <- global$levels %||% "all"
  n_g <- length(levels)
  # Persons without answers count in no sum, as rows of NA of a matrix.
  w <- (local$weight %||% rep(1, local$n)) * (responses_per_person(local$long) > 0)
  counted <- w > 0
  top <- if (any(counted)) max(w[counted]) else 0
  gs <- list(levels = levels, index = local$group, items = global$items)
  out <- list(counts = answer_counts(local$long, counted, local$group, n_g),
              counted = tabulate(local$group[counted], n_g),
              top = top, bottom = if (top > 0) min(w[counted]) else 0,
              relative = if (top > 0) sum(w[counted] / top) else 0, n_counted = sum(counted),
              total = sum(w), signature = data_signature(local$long, w, gs),
              fingerprint = shard_fingerprint(local, global),
              n_persons = local$n, n_answers = length(local$long$x))
  if (!is.null(local$x)) {
    x <- local$x
    ref <- local$group == 1L & counted
    out$x_ref <- colSums(x[ref, , drop = FALSE] * w[ref])
    out$w_ref <- sum(w[ref])
    out$x_all <- colSums(x[counted, , drop = FALSE] * w[counted])
    out$w_all <- sum(w[counted])
    z <- cbind(outer(local$group, seq_len(n_g), `==`) * 1, x)
    out$gram <- crossprod(z)
  }
  out
}

# The store of one shard's persons (`local`) for the model `plan`: the
# sparse store of its long data with the groups, frequencies (the weights
# scaled as the fit scales them, shard_weighting(), or a replicate's
# weights of the plan), squared weights and centred person
# variables of the model, its persons' ids and weights (on the caller's
# scale), and the groups and person variables of those who answered
# nothing.
shard_store <- function(local, plan) {
  if (!is.null(plan$view)) local <- view_local(local, plan$view)
  gs <- plan$gs
  gs$index <- local$group
  # A replicate's weights, where the plan has them, in place of the
  # sampling weights.
  weighting <- plan$weighting
  w <- plan$weights[[as.character(local$shard)]]
  if (is.null(w)) {
    w <- if (is.null(local$weight)) rep(1, local$n) else if (is.null(weighting)) {
      (local$weight > 0) * 1
    } else (local$weight / weighting$top) * weighting$factor
  }
  dat <- new_responses(local$long, times_power_of_two(w, plan$k), gs = gs, n_nodes = plan$n_nodes,
                       block_rows = plan$block_rows)
  dat$freq_scale <- 2^plan$k
  dat$persons <- local$long$persons
  dat$person_weight <- local$weight
  dat$unanswered_group <- local$group[is.na(dat$index)]
  # What makes the long form again from the store (long_from_store()).
  dat$items <- gs$items
  dat$column_item <- gs$virtual$item
  if (!is.null(weighting) || !is.null(plan$weights)) {
    dat$freq2 <- working_sums(times_power_of_two(w^2, 2L * plan$k), dat)
  }
  if (!is.null(plan$regression)) {
    x <- local$x - rep(plan$regression$centre, each = nrow(local$x))
    reg <- regression_model(x, dat, plan$regression)
    dat$design <- reg$design
    dat$unanswered_design <- reg$unanswered
    dat$moments <- reg$regression$moments
  }
  dat
}

# The long form of a shard's persons from a store of all of them
# (shard_store()), in the order of the long data it was made from: each
# person's answers, their columns turned back into items.
long_from_store <- function(dat) {
  sp <- dat$sparse
  rows <- dat$index
  # Persons without a working row have no answers.
  known <- !is.na(rows)
  k <- from <- integer(length(rows))
  k[known] <- diff(sp$start)[rows[known]]
  from[known] <- sp$start[rows[known]] + 1L
  at <- sequence(k, from = from)
  structure(list(persons = dat$persons, items = dat$items, person_column = NULL,
                 start = c(0L, cumsum(k)), item = dat$column_item[sp$item[at]], x = sp$x[at]),
            class = "quovela_long")
}

# The persons of one group of a shard (`view$group`) over the group's
# columns (`view$item_of_col`, the item of each, `view$labels` their names),
# as shard_local() gives a shard's persons: what the view of one group of a
# sharded fit is built from.
view_local <- function(local, view) {
  rows <- which(local$group == view$group)
  out <- list(long = view_responses(local$long, rows, view$item_of_col, view$labels),
              n = length(rows), shard = local$shard, group = rep(1L, length(rows)),
              persons = local$persons[rows])
  if (!is.null(local$weight)) out$weight <- local$weight[rows]
  if (!is.null(local$x)) out$x <- local$x[rows, , drop = FALSE]
  out
}

# The sums of one shard's store that the model of a sharded fit keeps: the
# summed frequencies of every column (for the M-step's scale), of every
# item in every group (for the columns of a model with other freed items)
# and of every group, the working rows and answers, the persons and those
# of them without answers, and a regression's moments of the person
# variables in every group.
shard_store_sums <- function(dat, plan) {
  k <- diff(dat$sparse$start)
  n_items <- length(plan$gs$items)
  code <- (rep.int(dat$group, k) - 1L) * n_items + dat$column_item[dat$sparse$item]
  item_group <- matrix(as.vector(tapply(rep.int(dat$freq, k),
                                         factor(code, seq_len(n_items * dat$n_groups)), sum)),
                       n_items)
  item_group[is.na(item_group)] <- 0
  list(item_weight = sparse_item_weights(dat$sparse, dat$freq, dat$n_cols),
       item_group_weight = item_group,
       group_weight = vapply(seq_len(dat$n_groups), function(g) sum(dat$freq[dat$group == g]), 0),
       group_rows = tabulate(dat$group, dat$n_groups),
       group_answers = vapply(seq_len(dat$n_groups), function(g) sum(k[dat$group == g]), 0),
       n_rows = length(dat$freq), n_answers = length(dat$sparse$x), n_persons = length(dat$index),
       n_unanswered = sum(is.na(dat$index)), moments = dat$moments)
}

# Ids in order: numbers as numbers, strings in the C locale's order, which
# is the same on every host whatever its locale.
order_keys <- function(x) order(x, method = "radix")

# Is id `a` before id `b` (in the order of order_keys())?
key_less <- function(a, b) {
  if (is.numeric(a)) return(a < b)
  a != b && order(c(a, b), method = "radix")[1] == 1L
}

# The smallest and largest of ids `x`.
range_keys <- function(x) {
  s <- sort(x, method = "radix")
  s[c(1, length(s))]
}

# The range of every id of `keys` among the ranges that the sorted `cuts`
# mark: 1 below the first cut, r + 1 from cut r on.
key_range <- function(keys, cuts) {
  if (length(cuts) == 0) return(rep(1L, length(keys)))
  if (is.numeric(keys)) return(findInterval(keys, cuts) + 1L)
  # The cuts go before equal keys in the stable order of both together.
  o <- order(c(cuts, keys), method = "radix")
  is_cut <- o <= length(cuts)
  out <- integer(length(keys))
  out[o[!is_cut] - length(cuts)] <- cumsum(is_cut)[!is_cut] + 1L
  out
}

# ---- The store of a sharded fit in the main process --------------------------

# What the main process keeps of a sharded fit's data: the shards and how
# to read them (`shards`, `global`), how the workers build their stores
# (`plan`), and sums over the persons: their number, the answers, the
# groups' summed frequencies and the M-step's scale of every column. It
# keeps nothing per person: reading a per-person part is an error, not a
# silent empty value. A store built while a session is open (the fit's, a
# refit's) carries it (`session`), for its backends (choose_backend()).
new_shard_store <- function(shards, global, plan, sums, session = NULL) {
  dat <- structure(list(shards = shards, global = global, plan = plan, n_rows = sums$n_rows,
                 n_answers = sums$n_answers, n_cols = nrow(plan$gs$virtual),
                 group_items = group_items(plan$gs), n_groups = n_groups(plan$gs),
                 has_missing = TRUE, freq_scale = 2^plan$k, mstep_scale = mstep_scale(sums$item_weight),
                 group_weight = sums$group_weight, item_group_weight = sums$item_group_weight,
                 group_rows = sums$group_rows, group_answers = sums$group_answers,
                 weighted = !is.null(plan$weighting),
                 # Tables of persons are matched to shards by their person column.
                 person_key = list(column = shards$columns$person, in_order = FALSE)),
            class = "quovela_shard_responses")
  dat$session <- session
  dat
}

# The parts of a store that hold something per person or per working row,
# which a sharded store keeps on its workers only.
per_person_parts <- c("freq", "freq2", "index", "persons", "group", "resp", "sparse", "blocks",
                      "chunks", "design", "complete", "unanswered_design", "unanswered_group",
                      "person_weight", "row_offset")

#' @export
`$.quovela_shard_responses` <- function(x, name) {
  if (name %in% per_person_parts) {
    stop(sprintf(paste0("The persons of sharded data are on the workers: this process has no `%s` ",
                        "of them."), name), call. = FALSE)
  }
  .subset2(x, name)
}

#' @export
response_size.quovela_shard_responses <- function(dat) c(rows = dat$n_rows, items = dat$n_cols)

#' @export
store_info.quovela_shard_responses <- function(dat) {
  list(group_items = dat$group_items, has_missing = TRUE, n_rows = dat$n_rows, n_items = dat$n_cols,
       freq_scale = dat$freq_scale, weighted = dat$weighted)
}

#' @export
group_weights.quovela_shard_responses <- function(dat) dat$group_weight

#' @export
total_weight.quovela_shard_responses <- function(dat) sum(dat$group_weight)

#' @export
store_in_process.quovela_shard_responses <- function(dat) FALSE

#' @export
is_response_store.quovela_shard_responses <- function(x) TRUE

#' @export
pass_size.quovela_shard_responses <- function(dat) dat$n_answers
