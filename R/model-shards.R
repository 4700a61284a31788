# The model of sharded data (shard_responses()), set up (prepare_model())
# by passes over the shards on the workers of the session: the items and
# the groups' levels that the shards hold, the checks of the data, the
# fingerprint, the scale of the frequencies and a regression's centring
# come from sums that every shard returns; the workers then build their
# stores, and the model keeps what the model of other data keeps, less
# everything per person.

# The rows of sharded data on the workers of `session`: the parts of the
# shards that every worker needs to read them as the fit's (`global`,
# shard_globals()), each shard's sums (shard_sums()) and their total,
# with the persons checked to be each in one shard.
#' @export
setup_rows.quovela_shards <- function(data, args, session, call = NULL) {
  if (!is.null(args$booklet)) {
    stop_arg("Booklets by id of sharded data are not available; the score tables of a sharded ",
             "fit take the persons who answered the same items as a booklet.", call = call)
  }
  if (!is.null(args$freq)) {
    stop_arg("Sharded data count every person once; give sampling weights as `weights = \"<column>\"`, not `freq`.",
             call = call)
  }
  if (!is.null(args$person_data)) {
    stop_arg("The person variables of sharded data come from their columns or from `person_shards` of `shard_responses()`, not from `person_data`.",
             call = call)
  }
  group <- args$group
  weights <- args$weights
  regression <- args$regression
  for (arg in c("group", "weights")) {
    value <- if (arg == "group") group else weights
    if (!is.null(value) && !is_one_string(value)) {
      stop_arg(sprintf("`%s` of sharded data must name a column of the shards or of their tables of persons; got %s.",
                       arg, describe(value)), call = call)
    }
  }
  if (!is.null(regression) && (!inherits(regression, "formula") || length(regression) != 2)) {
    stop_arg("`regression` must be a one-sided formula such as `~ ses + gender`; got ",
             describe_object(regression), ".", call = call)
  }
  formula_vars <- if (!is.null(regression)) all.vars(regression)
  person_cols <- unique(c(group, weights, formula_vars))
  scans <- session_call(session, worker_shard_scan, NULL, person_cols, group)
  global <- shard_globals(data, scans, group, weights, regression, call)
  sums <- session_call(session, worker_shard_sums, global)
  # Every later read of a shard, in this fit or in an analysis of it, is
  # checked against what this one read.
  global$fingerprints <- lapply(sums, `[[`, "fingerprint")
  check_persons_once(session, scans, global, call)
  structure(list(shards = data, session = session, global = global, sums = sums,
                 total = combine_shard_sums(sums)),
            class = "quovela_shard_rows")
}

# The groups of the shards' levels, without the copies of freed items that
# a group has no answers to.
#' @export
setup_groups.quovela_shard_rows <- function(rows, free_items, call = NULL) {
  levels <- rows$global$levels %||% "all"
  gs <- group_structure(factor(levels, levels = levels), length(levels), rows$global$items,
                        free_items, call, answered = rows$total$counts$n > 0)
  gs$index <- NULL
  gs
}

#' @export
setup_regression.quovela_shard_rows <- function(rows, regression, gs, call = NULL) {
  if (!is.null(regression)) {
    rows$regression <- shard_regression(rows$session, rows$global, rows$sums, rows$total, gs, call)
  }
  rows
}

#' @export
setup_counts.quovela_shard_rows <- function(rows, gs) rows$total$counts

# Every person of sharded data is a row of their own: the persons who
# answered each item.
#' @export
setup_item_weights.quovela_shard_rows <- function(rows, counts) rowSums(counts$n)

#' @export
setup_total.quovela_shard_rows <- function(rows) rows$total$total

#' @export
setup_group_sizes.quovela_shard_rows <- function(rows, gs) rows$total$counted

# The model over the workers' stores of their shards, which they build
# for it, and the sums of those stores.
#' @export
setup_model.quovela_shard_rows <- function(rows, gs, cons, latent, quad, control, counts) {
  global <- rows$global
  sums <- rows$sums
  # Weights scaled to the persons have a mean of 1, which needs no scale of
  # the frequencies (weight_scale()), nor do persons counted once.
  offsets <- stats::setNames(as.list(c(0L, cumsum(vapply(sums, `[[`, 0, "n_persons")))[seq_along(sums)]),
                             seq_along(sums))
  plan <- list(key = worker_key(), gs = gs, k = 0L, n_nodes = length(quad$nodes),
               weighting = if (!is.null(global$weights)) shard_weighting(sums),
               block_rows = control$block_rows, regression = rows$regression, offsets = offsets)
  built <- session_call(rows$session, worker_shard_build, global, plan)
  store_sums <- built_sums(built)
  if (store_sums$n_unanswered > 0) {
    message(sprintf(paste0("Dropping %d person%s of the tables of persons who answered no item ",
                           "from the estimation; scores and plausible values give them their prior."),
                    store_sums$n_unanswered, if (store_sums$n_unanswered == 1) "" else "s"))
  }
  if (!is.null(rows$regression)) {
    latent$regression$moments <- Reduce(add_partials, lapply(built, `[[`, "moments"))
    plan$regression <- latent$regression
  }
  dat <- new_shard_store(rows$shards, global, plan, store_sums, rows$session)
  assemble_model(gs, dat, cons, latent, quad, control,
                 n_rows = store_sums$n_persons, n_dropped = as.integer(store_sums$n_unanswered),
                 signature = scaled_signature(rows$total, plan$weighting, !is.null(global$weights)),
                 counts = counts)
}

# The shards' fingerprint (a sum over the persons, in proportion to their
# weights) at the weights as the fit scales them (shard_weighting(); weights
# all equal are 1), which data in one process take: the shards read raw
# weights before the scale is known.
scaled_signature <- function(total, weighting, weighted) {
  scale <- if (!weighted || total$top == 0) 1 else if (is.null(weighting)) {
    1 / total$top
  } else weighting$factor / weighting$top
  lapply(total$signature, function(s) if (!is.null(s)) s * scale)
}

# The sums of the shards' stores (shard_store_sums(), one per shard) that
# the model keeps.
built_sums <- function(built) {
  summed <- c("item_weight", "item_group_weight", "group_weight", "group_rows", "group_answers")
  counted <- c("n_rows", "n_answers", "n_persons", "n_unanswered")
  c(lapply(stats::setNames(counted, counted), function(s) sum(vapply(built, `[[`, 0, s))),
    lapply(stats::setNames(summed, summed), function(s) Reduce(`+`, lapply(built, `[[`, s))))
}

# The model of sharded data `model` with the persons' weights `weights` (a
# vector per shard, named by its number) in place of their sampling
# weights: the workers of `session` build its stores, from whose sums come
# the model's, and a regression's moments. The M-step's scale stays the
# model's, as a replicate of data in one process keeps it.
reweighted_shard_model <- function(model, weights, session) {
  old <- model$data
  plan <- derived_plan(old$plan, old$plan$gs)
  plan$weights <- weights
  built <- session_call(session, worker_shard_build, old$global, plan)
  dat <- new_shard_store(old$shards, old$global, plan, built_sums(built), session)
  dat$mstep_scale <- old$mstep_scale
  model$data <- dat
  if (!is.null(model$latent$regression)) {
    model$latent$regression$moments <- Reduce(add_partials, lapply(built, `[[`, "moments"))
  }
  model
}

# The parts of the sharded data that every worker needs to read its shards
# as the fit's (from the shards' scans): the items in the fit's order,
# whether the persons' ids are taken as text (where they are not numbers
# in every shard), the groups' levels (and their values, where they are
# numbers in every shard), the columns of the groups and the weights, and
# a regression's formula with the levels of its factors. A person column
# must be of one kind in every shard: a group column that is numbers in
# one shard and text in another is taken as text in all of them, as the
# shards' rows bound together would be; weights, and the variables of a
# regression (a number, or the level of a factor), are refused, naming
# both shards.
shard_globals <- function(shards, scans, group, weights, regression, call = NULL) {
  seen <- unique(unlist(lapply(scans, `[[`, "items")))
  items <- shards$items
  if (is.null(items)) {
    # Factors keep their levels' order, as they would bound together in one
    # data frame; other items are sorted.
    items <- if (all(vapply(scans, `[[`, TRUE, "item_factor"))) seen else levels(factor(seen))
  } else if (length(setdiff(seen, items)) > 0) {
    stop_arg(sprintf("`items` of `shard_responses()` must include every item of the shards; %s %s not.",
                     quote_items(utils::head(setdiff(seen, items), 3)),
                     if (length(setdiff(seen, items)) > 1) "are" else "is"), call = call)
  }
  kinds <- function(v) vapply(scans, function(s) s$kinds[[v]], "")
  text_levels <- function(v) unique(unlist(lapply(scans, function(s) s$levels[[v]])))
  # The first shard of each of two kinds, for messages.
  first_of <- function(k, kind) shard_name(shards, which(k == kind)[1])
  global <- list(items = items, group = group, weights = weights,
                 text_ids = !all(vapply(scans, `[[`, TRUE, "numeric_ids")))
  if (!is.null(group)) {
    k <- kinds(group)
    if (any(k == "text")) {
      numbers <- unlist(lapply(scans[k == "number"], `[[`, "group_values"))
      global$levels <- levels(factor(unique(c(text_levels(group), id_text(numbers)))))
    } else {
      global$group_values <- sort(unique(as.numeric(unlist(lapply(scans, `[[`, "group_values")))))
      global$levels <- as.character(global$group_values)
    }
  }
  if (!is.null(weights)) {
    k <- kinds(weights)
    if (any(k == "text")) {
      # A value that is not a number says why better than one that looks like one.
      shown <- text_levels(weights)
      odd <- shown[!is.na(shown) & is.na(suppressWarnings(as.numeric(shown)))]
      stop_arg(sprintf("Sampling weights must be numbers; the column '%s' is %s (%s)%s.", weights,
                       sprintf("text in shard '%s'", first_of(k, "text")),
                       paste0("\"", if (length(odd)) odd[1] else shown[1], "\"", collapse = ""),
                       if (any(k == "number")) sprintf(" but numbers in shard '%s'", first_of(k, "number")) else ""),
               call = call)
    }
  }
  if (!is.null(regression)) {
    vars <- all.vars(regression)
    for (v in vars) {
      k <- kinds(v)
      if (any(k == "text") && any(k == "number")) {
        stop_arg(sprintf(paste0("The person variable '%s' of `regression` is numbers in shard '%s' ",
                                "and text in shard '%s': it must be numbers in every shard, or text ",
                                "(the levels of a factor) in every shard."),
                         v, first_of(k, "number"), first_of(k, "text")), call = call)
      }
    }
    global$formula <- stats::delete.response(stats::terms(regression))
    xlevels <- Filter(Negate(is.null), lapply(stats::setNames(vars, vars), function(v) {
      if (any(kinds(v) == "text")) levels(factor(text_levels(v)))
    }))
    global$xlevels <- if (length(xlevels) > 0) xlevels
  }
  global
}

# The shards' sums of shard_sums() added up: the answer counts, the persons
# that count per group, the total weight, the fingerprint, and the largest
# weight.
combine_shard_sums <- function(sums) {
  list(counts = Reduce(add_partials, lapply(sums, `[[`, "counts")),
       counted = Reduce(`+`, lapply(sums, `[[`, "counted")),
       total = sum(vapply(sums, `[[`, 0, "total")),
       top = max(vapply(sums, `[[`, 0, "top")),
       signature = Reduce(add_partials, lapply(sums, `[[`, "signature")))
}

# How a sharded fit scales its sampling weights (weighted_frequencies()):
# by the largest (`top`) and then by `factor`, so that they sum to the
# persons with a positive weight; NULL for weights that are all equal,
# which are no weights.
shard_weighting <- function(sums) {
  counted <- Filter(function(s) s$top > 0, sums)
  if (length(counted) == 0) return(NULL)
  tops <- vapply(counted, `[[`, 0, "top")
  top <- max(tops)
  if (min(vapply(counted, `[[`, 0, "bottom")) == top) return(NULL)
  relative <- sum(vapply(counted, function(s) s$relative * (s$top / top), 0))
  list(top = top, factor = sum(vapply(counted, `[[`, 0, "n_counted")) / relative)
}

# The regression part of the ability model of sharded data: its terms,
# the variables' centre (their weighted mean over the reference group's
# persons) and spread (over all persons that count, from a second pass),
# checked to be identified beside the groups' means; the levels and the
# formula that make the same columns for other persons.
shard_regression <- function(session, global, sums, total, gs, call = NULL) {
  x_ref <- Reduce(`+`, lapply(sums, `[[`, "x_ref"))
  w_ref <- sum(vapply(sums, `[[`, 0, "w_ref"))
  x_all <- Reduce(`+`, lapply(sums, `[[`, "x_all"))
  w_all <- sum(vapply(sums, `[[`, 0, "w_all"))
  gram <- Reduce(`+`, lapply(sums, `[[`, "gram"))
  terms <- names(x_all) %||% colnames(gram)[-seq_len(n_groups(gs))]
  q <- qr(gram)
  if (q$rank < ncol(gram)) {
    dropped <- q$pivot[seq(q$rank + 1L, ncol(gram))] - n_groups(gs)
    stop_arg(sprintf(paste0("The person variables of `regression` are collinear: %s %s a ",
                            "combination of the groups' means and the other variables, so the ",
                            "coefficients are not identified. Drop %s."),
                     quote_items(terms[dropped[dropped > 0]]),
                     if (sum(dropped > 0) > 1) "are each" else "is",
                     if (sum(dropped > 0) > 1) "them" else "it"), call = call)
  }
  centre <- x_ref / w_ref
  m <- x_all / w_all
  squares <- Reduce(`+`, session_call(session, worker_shard_spread, global, m))
  list(terms = terms, centre = centre, spread = sqrt(squares / w_all),
       formula = global$formula, xlevels = global$xlevels)
}

# A person must be in one shard only. The shards whose ranges of ids
# overlap are compared range by range: their ids are cut into ranges by
# values taken from the shards' samples, and one range of all those shards
# at a time comes here, so that no more than a share of the ids is ever in
# this process.
check_persons_once <- function(session, scans, global, call = NULL) {
  shards <- session$shards
  numeric <- !global$text_ids
  as_key <- function(v) if (numeric) as.numeric(v) else id_text(v)
  ranges <- lapply(scans, function(s) if (length(s$id_range)) as_key(s$id_range))
  # As strings, a numeric shard's range is that of its ids' strings.
  if (!numeric) {
    ranges <- lapply(seq_along(scans), function(k) {
      if (scans[[k]]$numeric_ids) scans[[k]]$id_range_chr else ranges[[k]]
    })
  }
  has <- which(lengths(ranges) > 0)
  o <- has[order_keys(unlist(lapply(ranges[has], `[`, 1)))]
  overlapping <- integer()
  for (i in seq_along(o)[-1]) {
    k <- o[i]
    before <- o[seq_len(i - 1)]
    # Every earlier shard whose range reaches into this one's.
    reach <- before[!vapply(before, function(j) key_less(ranges[[j]][2], ranges[[k]][1]), TRUE)]
    if (length(reach) > 0) overlapping <- union(overlapping, c(reach, k))
  }
  if (length(overlapping) == 0) return(invisible())
  overlapping <- sort(overlapping)
  n <- sum(vapply(scans[overlapping], `[[`, 0, "n_persons"))
  n_ranges <- max(1L, ceiling(n / id_range_persons()))
  pooled <- sort(unlist(lapply(scans[overlapping], function(s) as_key(s$id_sample))), method = "radix")
  cuts <- unique(pooled[unique(round(seq(1, length(pooled), length.out = n_ranges + 1))[-c(1, n_ranges + 1)])])
  for (r in seq_len(length(cuts) + 1L)) {
    slices <- session_call(session, worker_shard_id_range, global, overlapping, cuts, r, numeric)
    shard_of <- rep(seq_along(slices), lengths(slices))
    ids <- unlist(slices)
    twice <- duplicated(ids)
    if (any(twice)) {
      id <- ids[which(twice)[1]]
      in_shards <- unique(shard_of[ids == id])
      stop_arg(sprintf(paste0("Person %s is in shard '%s' and in shard '%s': every person must be ",
                              "in one shard, with all their answers."), id_text(id),
                       shard_name(shards, in_shards[1]), shard_name(shards, in_shards[2])),
               call = call)
    }
  }
  invisible()
}

# About how many persons' ids come to this process at once to be checked
# for persons in two shards (the option lets tests cut small data into
# ranges).
id_range_persons <- function() getOption("quovela.id_range_persons", 2^20)

# A model derived from the model of sharded data (derive_model()) with the
# item constraints `cons` and the items `free` freed across its groups, or
# the view of group `view` at the parameters `par`: the same persons on the
# same workers, whose stores are built anew for it.
#' @export
derive_store_model.quovela_shard_responses <- function(dat, model, cons, free, anchored, view, par,
                                                       checks, collapse, person_ids) {
  old <- dat
  if (!is.null(view)) return(shard_view_model(model, view, par))
  gs <- group_structure(factor(model$groups$levels, levels = model$groups$levels),
                        n_groups(model$groups), model$items, if (length(free) > 0) free,
                        anchored = anchored, answered = model$answer_counts$n > 0)
  gs$index <- NULL
  counts <- model$answer_counts
  if (checks) check_freed_identified(counts, gs, model$items)
  if (checks && anchored) check_groups_linked(counts, gs, cons, model$latent)
  sums <- list(n_rows = old$n_rows, n_answers = old$n_answers, group_weight = old$group_weight,
               item_group_weight = old$item_group_weight,
               item_weight = column_weights(old$item_group_weight, gs),
               group_rows = old$group_rows, group_answers = old$group_answers)
  dat <- new_shard_store(old$shards, old$global, derived_plan(old$plan, gs), sums, old$session)
  assemble_model(gs, dat, cons, model$latent, model$quad, model$control, n_rows = model$n_rows,
                 n_dropped = model$n_dropped, signature = model$signature, counts = counts)
}

# The summed frequencies of the answers in every column (virtual item) of
# the group structure `gs`, from those of every item in every group (items
# x groups).
column_weights <- function(item_group, gs) {
  v <- gs$virtual
  vapply(seq_len(nrow(v)), function(k) {
    if (v$group[k] == 0) sum(item_group[v$item[k], ]) else item_group[v$item[k], v$group[k]]
  }, numeric(1))
}

# The plan of the stores of a model derived from one whose plan is `plan`:
# its own key, under which the workers keep them, its groups and items
# `gs`, and the `view` of one group where it is one.
derived_plan <- function(plan, gs, view = NULL) {
  plan$key <- worker_key()
  plan$gs <- gs
  plan$view <- view
  plan
}

# The model of group `g` of a sharded fit alone, at the parameters `par`
# (derive_model()'s view): the group's persons over its columns (a freed
# item as the group's copy), its items held at the fit's values where the
# fit held them, its ability distribution held at the group's; the workers
# build its stores from the group's persons of each shard.
shard_view_model <- function(model, g, par) {
  old <- model$data
  v <- model$groups$virtual
  cols <- administered_items(model, g)
  items <- v$label[cols]
  gs <- group_structure(NULL, 1L, items, NULL)
  gs$index <- NULL
  cons <- view_constraints(model, items, cols, par)
  latent <- group_ability_model(model$latent, par, g, model$quad$nodes)
  plan <- derived_plan(old$plan, gs, list(group = g, item_of_col = v$item[cols], labels = items))
  weight <- old$item_group_weight[v$item[cols], g]
  sums <- list(n_rows = old$group_rows[g], n_answers = old$group_answers[g],
               group_weight = old$group_weight[g], item_weight = weight,
               item_group_weight = matrix(weight, ncol = 1), group_rows = old$group_rows[g],
               group_answers = old$group_answers[g])
  dat <- new_shard_store(old$shards, old$global, plan, sums, old$session)
  counts <- lapply(model$answer_counts, function(m) m[v$item[cols], g, drop = FALSE])
  assemble_model(gs, dat, cons, latent, model$quad, model$control, n_rows = old$group_rows[g],
                 n_dropped = 0L, signature = model$signature, counts = counts)
}
