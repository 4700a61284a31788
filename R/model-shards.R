# The model of sharded data (shard_responses()), set up by passes over the
# shards on the workers of `session` (shard_session()): the items and the
# groups' levels that the shards hold, the checks of the data, the
# fingerprint, the scale of the frequencies and a regression's centring
# come from sums that every shard returns; the workers then build their
# stores, and the model keeps what prepare_model() keeps of other data,
# less everything per person.

# The model of fit_2pl()'s arguments for the sharded data `shards`, all
# checked, on the workers of `session`.
prepare_shard_model <- function(shards, session, freq, constraints, quad_points, group, free_items,
                                latent, latent_bounds, reference, control, call = NULL,
                                regression = NULL, person_data = NULL, weights = NULL) {
  quad_points <- check_count(quad_points, "quad_points", min = 5, max = 1001, call = call)
  check_choice(latent, c("normal", "histogram"), "latent", call)
  if (!is.null(freq)) {
    stop_arg("Sharded data count every person once; give sampling weights as `weights = \"<column>\"`, not `freq`.",
             call = call)
  }
  if (!is.null(person_data)) {
    stop_arg("The person variables of sharded data come from their columns or from `person_shards` of `shard_responses()`, not from `person_data`.",
             call = call)
  }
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
  global <- shard_globals(shards, scans, group, weights, regression, call)
  sums <- session_call(session, worker_shard_sums, global)
  check_persons_once(session, scans, global, call)
  items <- global$items
  total <- combine_shard_sums(sums)
  gs <- group_structure(factor(global$levels %||% "all", levels = global$levels %||% "all"),
                        length(global$levels %||% "all"), items, free_items, call,
                        answered = total$counts$n > 0)
  gs$index <- NULL
  parts <- items_and_abilities(items, gs, constraints, latent, latent_bounds, reference,
                               !is.null(regression), call)
  cons <- parts$cons
  abilities <- parts$abilities
  check_identified(total$counts, items, call = call)
  check_freed_identified(total$counts, gs, items, call)
  if (!is.finite(total$total) || total$total < 1e-300) check_total_weight(total$total, call = call)
  check_groups_counted(gs, total$counted, call)
  check_groups_linked(total$counts, gs, cons, abilities, call)
  reg <- NULL
  if (!is.null(regression)) {
    reg <- shard_regression(session, global, sums, total, gs, call)
    abilities <- regression_abilities(abilities, reg)
  }
  k <- if (total$top > 0) shard_weight_scale(sums) else 0L
  offsets <- stats::setNames(as.list(c(0L, cumsum(vapply(sums, `[[`, 0, "n_persons")))[seq_along(sums)]),
                             seq_along(sums))
  plan <- list(key = worker_key(), gs = gs, k = k, n_nodes = quad_points,
               block_rows = control$block_rows, regression = reg, offsets = offsets)
  built <- session_call(session, worker_shard_build, global, plan)
  summed <- c("item_weight", "item_group_weight", "group_weight", "group_rows", "group_answers")
  store_sums <- c(list(n_rows = sum(vapply(built, `[[`, 0, "n_rows")),
                       n_answers = sum(vapply(built, `[[`, 0, "n_answers"))),
                  lapply(stats::setNames(summed, summed), function(s) Reduce(`+`, lapply(built, `[[`, s))))
  if (!is.null(reg)) {
    abilities$regression$moments <- Reduce(add_partials, lapply(built, `[[`, "moments"))
    plan$regression <- abilities$regression
  }
  dat <- new_shard_store(shards, global, plan, store_sums)
  assemble_model(gs, dat, cons, abilities, normal_quadrature(quad_points), control,
                 n_rows = store_sums$n_rows, n_dropped = 0L, signature = total$signature,
                 counts = total$counts)
}

# The parts of the sharded data that every worker needs to read its shards
# as the fit's (from the shards' scans): the items in the fit's order, the
# groups' levels, the columns of the groups and the weights, and a
# regression's formula with the levels of its factors.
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
  values_of <- function(v) {
    numeric <- vapply(scans, function(s) s$numeric[[v]], logical(1))
    if (all(numeric)) return(NULL)
    levels(factor(unique(unlist(lapply(scans, function(s) s$levels[[v]])))))
  }
  global <- list(items = items, group = group, weights = weights)
  if (!is.null(group)) {
    numeric <- vapply(scans, function(s) s$numeric[[group]], logical(1))
    global$levels <- if (all(numeric)) {
      as.character(sort(unique(as.numeric(unlist(lapply(scans, `[[`, "group_values"))))))
    } else values_of(group)
  }
  if (!is.null(regression)) {
    vars <- all.vars(regression)
    global$formula <- stats::delete.response(stats::terms(regression))
    xlevels <- Filter(Negate(is.null), lapply(stats::setNames(vars, vars), values_of))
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

# The power of two by which a sharded fit scales its frequencies
# (weight_scale()), from the shards' largest weights and their sums
# relative to them.
shard_weight_scale <- function(sums) {
  tops <- vapply(sums, `[[`, 0, "top")
  top <- max(tops)
  relative <- sum(vapply(sums, function(s) s$relative * (s$top / top), 0))
  n <- sum(vapply(sums, `[[`, 0, "n_counted"))
  log2_mean <- log2(top) + log2(relative) - log2(n)
  if (abs(log2_mean) <= 10) return(0L)
  as.integer(min(max(-round(log2_mean), -1000), 1000))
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
  numeric <- all(vapply(scans, `[[`, TRUE, "numeric_ids"))
  as_key <- function(v) if (numeric) as.numeric(v) else as.character(v)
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
  n_ranges <- max(1L, ceiling(n / 2^20))
  pooled <- sort(as_key(unlist(lapply(scans[overlapping], `[[`, "id_sample"))), method = "radix")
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
                              "in one shard, with all their answers."), format(id),
                       shard_name(shards, in_shards[1]), shard_name(shards, in_shards[2])),
               call = call)
    }
  }
  invisible()
}

# A model derived from the model of sharded data (derive_model()) with the
# item constraints `cons` and the items `free` freed across its groups, or
# the view of group `view` at the parameters `par`: the same persons on the
# same workers, whose stores are built anew for it.
derive_shard_model <- function(model, cons, free, anchored, view, checks, par = NULL) {
  old <- model$data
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
  dat <- new_shard_store(old$shards, old$global, derived_plan(old$plan, gs), sums)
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
  est <- model$constraints$est
  cons <- model_constraints(items, fixed_a = ifelse(est$a[cols], NA, par$a[cols]),
                            fixed_nu = ifelse(est$nu[cols], NA, par$nu[cols]))
  latent <- group_ability_model(model$latent, par, g, model$quad$nodes)
  plan <- derived_plan(old$plan, gs, list(group = g, item_of_col = v$item[cols], labels = items))
  weight <- old$item_group_weight[v$item[cols], g]
  sums <- list(n_rows = old$group_rows[g], n_answers = old$group_answers[g],
               group_weight = old$group_weight[g], item_weight = weight,
               item_group_weight = matrix(weight, ncol = 1), group_rows = old$group_rows[g],
               group_answers = old$group_answers[g])
  dat <- new_shard_store(old$shards, old$global, plan, sums)
  counts <- lapply(model$answer_counts, function(m) m[v$item[cols], g, drop = FALSE])
  assemble_model(gs, dat, cons, latent, model$quad, model$control, n_rows = old$group_rows[g],
                 n_dropped = 0L, signature = model$signature, counts = counts)
}
