# The model of a fit: everything that fit_2pl() settles before estimating,
# and that the fit keeps, so that every later analysis of the fit (scores,
# model checks, DIF tests, nested comparisons) works from the same model
# and a refit is "change the model, estimate again".
#
# A model (class "quovela_model") holds
#   items             the item names;
#   groups            the group structure (group_structure()): one level
#                     for a fit of one group;
#   data              the response data over the virtual items
#                     (new_responses());
#   item_constraints  the constraints of the items (model_constraints()):
#                     the box of bounds, the fixed values, which parameters
#                     are estimated, and the slope sets;
#   constraints       the same for the virtual items, with the bounds of
#                     the estimated latent means and variances (`box$mean`,
#                     `box$var`);
#   latent            the ability distributions (ability_model()): `type`
#                     ("normal" or "histogram"), `n_groups`, `bounds`, and
#                     the reference group's `ref_mean` and `ref_var` (NA
#                     where estimated);
#   layout            the layout of the parameter vector (par_layout());
#   free              the free parameters (free_parameters()): `index`,
#                     for every parameter of the layout the free parameter
#                     it is (0 for a fixed one), and their number `n`;
#   quad              the quadrature nodes and weights;
#   control           the numerical settings (quovela_control()), without
#                     a cluster's connections;
#   n_rows, n_dropped the rows of the data, and those that answered nothing;
#   weights           the sampling weights of the data's rows, or NULL;
#   expand_scale      whether EM expands the ability scale (expand_scale());
#   signature         fingerprints of the data by which anova() tells fits
#                     of the same data.

# The model of fit_2pl()'s arguments, all checked. `constraints` is a list
# of the arguments that constrain the items (fixed_a, a_bounds, nu_bounds,
# fixed_nu, fixed_items, equal_slopes), `args` one of those that say what
# the data are and how the persons are modelled (freq, group, weights,
# booklet, booklet_items, person_data, regression, free_items,
# quad_points, latent, the checked `latent_bounds`, and `reference`, the
# reference group's mean and variance, NA where estimated). `session`
# holds the workers that read data which never come to this process
# (with_data_session()).
#
# Wherever the persons are, the set-up is the same steps over the same
# sums, which the data's rows (setup_rows()) answer: here for data in this
# process, on the workers for sharded data. The rows give the items and
# the groups, a regression's centring, the answer counts of every item in
# every group, the total weight and the persons that count per group, from
# which the model is checked to be identified; then they build the store.
prepare_model <- function(data, args, constraints, control, session = NULL, call = NULL) {
  quad_points <- check_count(args$quad_points, "quad_points", min = 5, max = 1001, call = call)
  check_choice(args$latent, c("normal", "histogram"), "latent", call)
  regression <- args$regression
  rows <- setup_rows(data, args, session, call)
  # The items' families take each item's number of categories.
  if (isTRUE(args$categories)) constraints$item_types$K <- rows$resp$K
  gs <- setup_groups(rows, args$free_items, call)
  items <- gs$items
  parts <- items_and_abilities(items, gs, constraints, args$latent, args$latent_bounds,
                               args$reference, !is.null(regression), call)
  cons <- parts$cons
  abilities <- parts$abilities
  rows <- setup_regression(rows, regression, gs, call)
  if (!is.null(rows$regression)) abilities <- regression_abilities(abilities, rows$regression)
  counts <- setup_counts(rows, gs)
  cons <- hold_thin_asymptotes(cons, setup_item_weights(rows, counts), items)
  check_identified(counts, items, call = call)
  check_freed_identified(counts, gs, items, call)
  check_total_weight(setup_total(rows), call = call)
  check_groups_counted(gs, setup_group_sizes(rows, gs), call)
  check_groups_linked(counts, gs, cons, abilities, call)
  model <- setup_model(rows, gs, cons, abilities, normal_quadrature(quad_points), control, counts)
  note <- not_administered_note(counts$n, items, gs$levels)
  if (!is.null(note)) message(note)
  model
}

# The generics of a fit's set-up over the caller's data: `rows` is what
# setup_rows() made of them (the rows in this process, or sharded data's
# workers and their sums).
setup_rows <- function(data, args, session, call = NULL) UseMethod("setup_rows")
setup_groups <- function(rows, free_items, call = NULL) UseMethod("setup_groups")
setup_regression <- function(rows, regression, gs, call = NULL) UseMethod("setup_regression")
setup_counts <- function(rows, gs) UseMethod("setup_counts")
setup_item_weights <- function(rows, counts) UseMethod("setup_item_weights")
setup_total <- function(rows) UseMethod("setup_total")
setup_group_sizes <- function(rows, gs) UseMethod("setup_group_sizes")
setup_model <- function(rows, gs, cons, latent, quad, control, counts) UseMethod("setup_model")

# The rows of data in this process (a matrix, a data frame, long data):
# the responses over the items, with the persons of a table of persons
# who have no answers; every row's frequency (`row_freq` as given, `freq`
# with the sampling weights, `freq2` their squares' sums for the
# sandwich); the group of every row as given, the booklets, the table of
# persons and the ids.
#' @export
setup_rows.default <- function(data, args, session, call = NULL) {
  freq <- args$freq
  weights <- args$weights
  booklet <- args$booklet
  group_given_by_name <- is_column_name(args$group) || is_column_name(weights) ||
    is_column_name(booklet)
  # A table of persons in the rows' order, matched by id where both carry
  # ids.
  person_data <- aligned_person_data(args$person_data, data, call)
  split <- group_column(data, args$group, person_data)
  data <- split$data
  if (is_column_name(weights)) {
    by_name <- group_column(data, weights, person_data)
    data <- by_name$data
    weights <- by_name$group
  }
  if (is_column_name(booklet)) {
    by_name <- group_column(data, booklet, person_data)
    data <- by_name$data
    booklet <- by_name$group
  }
  # Frequencies given as a column of the data, as a table of patterns
  # keeps them.
  if (is_column_name(freq) && freq %in% colnames(data)) {
    by_name <- group_column(data, freq)
    data <- by_name$data
    freq <- by_name$group
  }
  # Answers scored in categories are kept as long data of their codes.
  resp <- if (isTRUE(args$categories)) category_long(data, call) else {
    response_matrix(data, call = call)
  }
  # Where a table of persons defines the sample (long data), its persons
  # without answers are persons of the data too.
  resp <- table_persons(resp, person_data)
  items <- item_names(data)
  freq <- check_freq(freq, n_data_rows(resp), call = call)
  row_freq <- freq
  group <- person_groups(split$group, resp, person_data, call)
  weights <- check_weights(person_groups(weights, resp, person_data, call, arg = "weights"),
                           n_data_rows(resp), call)
  answered <- answered_rows(resp)
  weighted <- weighted_frequencies(freq, weights, answered)
  freq <- weighted$freq
  booklets <- booklet_structure(person_groups(booklet, resp, person_data, call, arg = "booklet"),
                                resp, items, freq, person_ids(data, resp), args$booklet_items, call)
  structure(list(resp = resp, items = items, freq = freq, freq2 = weighted$freq2,
                 row_freq = row_freq, weights = weights, answered = answered, group = group,
                 booklets = booklets, person_data = person_data,
                 group_given_by_name = group_given_by_name, person_ids = person_ids(data, resp),
                 person_key = person_key(data)),
            class = "quovela_setup_rows")
}

# The group structure of the rows, without the copies of freed items that
# a group has no answers to.
#' @export
setup_groups.quovela_setup_rows <- function(rows, free_items, call = NULL) {
  gs <- group_structure(rows$group, nrow(rows$resp), rows$items, free_items, call)
  if (any(gs$free)) gs <- without_absent_copies(gs, rows$resp, rows$freq)
  gs
}

# A latent regression's person variables, centred, and its part of the
# ability model (`regression`); a table of persons is for a regression or
# for groups given as its columns.
#' @export
setup_regression.quovela_setup_rows <- function(rows, regression, gs, call = NULL) {
  if (!is.null(regression)) {
    person_terms <- regression_design(regression, rows$person_data, rows$resp, call)
    check_regression_rank(person_terms$x, gs, call)
    design <- centred_design(person_terms, rows$freq * rows$answered, gs)
    rows$regression <- design$regression
    rows$design <- design$x
  } else if (!is.null(rows$person_data) && !rows$group_given_by_name) {
    stop_arg("`person_data` goes with `regression`, the formula of the person variables, or ",
             "with `group` given as one of its columns.", call = call)
  }
  rows
}

# The answers and correct answers of every item in every group, over the
# rows that count.
#' @export
setup_counts.quovela_setup_rows <- function(rows, gs) {
  answer_counts(rows$resp, rows$freq * rows$answered > 0, gs$index, n_groups(gs))
}

#' @export
setup_item_weights.quovela_setup_rows <- function(rows, counts) {
  # Persons, as long data and shards count them: the rows' own frequencies
  # where they count, not their sampling weights, under which a few
  # persons of large weight would pass for enough.
  answered_weight(rows$resp, counts, rows$row_freq * (rows$freq * rows$answered > 0))
}

#' @export
setup_total.quovela_setup_rows <- function(rows) sum(rows$freq * rows$answered)

#' @export
setup_group_sizes.quovela_setup_rows <- function(rows, gs) {
  tabulate(gs$index[rows$freq * rows$answered > 0], n_groups(gs))
}

# The model over the store of the rows, which keeps the rows' sampling
# weights and booklets, and their own frequencies for refits with other
# weights (replicates).
#' @export
setup_model.quovela_setup_rows <- function(rows, gs, cons, latent, quad, control, counts) {
  if (!is.null(rows$booklets)) rows$booklets$group <- gs$index
  model <- store_model(rows$resp, rows$freq, gs, cons, latent, quad, control, counts,
                       design = rows$design, collapse = is.null(rows$design),
                       person_ids = rows$person_ids, freq2 = rows$freq2,
                       person_key = rows$person_key, dropping = TRUE)
  model$weights <- rows$weights
  model$data$booklets <- rows$booklets
  model$row_freq <- rows$row_freq
  model
}

# The model of an item-level response matrix `resp` (or long data) with
# frequencies `freq`, group structure `gs`, item constraints `cons`, ability
# distributions `latent` (ability_model(); with a latent regression, its
# part `regression`), quadrature `quad` and settings `control`. `design`
# holds the person variables of a latent regression, one row per row of
# `resp`, centred as the regression says. Without `checks` the data are
# not checked to identify the model: for rows that are only evaluated at
# given parameters (scores of new rows, the views of one group); without
# `linked`, the groups are not checked to be linked to the scale (a model
# that frees every item, evaluated for the score tests).
build_model <- function(resp, freq, gs, cons, latent, quad, control, call = NULL,
                        design = NULL, checks = TRUE, collapse = is.null(design),
                        person_ids = NULL, linked = checks, freq2 = NULL, person_key = NULL) {
  items <- gs$items
  answered <- answered_rows(resp)
  weight <- freq * answered
  # The answers and correct answers of every item in every group, over the
  # rows that count.
  counts <- answer_counts(resp, weight > 0, gs$index, n_groups(gs))
  if (checks) {
    cons <- hold_thin_asymptotes(cons, answered_weight(resp, counts, weight), items)
    check_identified(counts, items, call = call)
    check_freed_identified(counts, gs, items, call)
    check_total_weight(weight, call = call)
    check_groups_counted(gs, tabulate(gs$index[weight > 0], n_groups(gs)), call)
  }
  # A model that frees every item is evaluated, never estimated.
  if (linked) check_groups_linked(counts, gs, cons, latent, call)
  store_model(resp, freq, gs, cons, latent, quad, control, counts, design, collapse, person_ids,
              freq2, person_key, dropping = checks)
}

# The model of build_model() over the store of `resp`, whose answer counts
# `counts` are checked; `dropping` says that the rows that answered
# nothing leave the estimation, with a message.
store_model <- function(resp, freq, gs, cons, latent, quad, control, counts, design = NULL,
                        collapse = is.null(design), person_ids = NULL, freq2 = NULL,
                        person_key = NULL, dropping = FALSE) {
  answered <- answered_rows(resp)
  weight <- freq * answered
  if (dropping && !all(answered)) {
    message(sprintf(paste0("Dropping %d person%s who answered no item from the estimation; ",
                           "scores and plausible values give them their prior."), sum(!answered),
                    if (sum(!answered) == 1) "" else "s"))
  }
  signature <- data_signature(resp, weight, gs)
  k <- if (any(weight > 0)) weight_scale(weight) else 0L
  n_nodes <- length(quad$nodes)
  # Persons with their own prior are not collapsed into patterns.
  dat <- new_responses(resp, times_power_of_two(freq, k), answered, gs, n_nodes,
                       control$block_rows, collapse = collapse)
  dat$freq_scale <- 2^k
  dat$persons <- person_ids
  # The groups of the rows without a working row, whose prior their scores
  # and plausible values take.
  dat$unanswered_group <- gs$index[is.na(dat$index)]
  # How tables of persons are matched to the rows (person_key()).
  dat$person_key <- person_key
  # With sampling weights, every working row's sum of the squared weights of
  # its persons, for the sandwich estimator of the standard errors; on the
  # square of the frequencies' scale.
  if (!is.null(freq2)) dat$freq2 <- working_sums(times_power_of_two(freq2 * answered, 2L * k), dat)
  if (!is.null(latent$regression)) {
    reg <- regression_model(design, dat, latent$regression)
    dat$design <- reg$design
    dat$unanswered_design <- reg$unanswered
    latent$regression <- reg$regression
  }
  assemble_model(gs, dat, cons, latent, quad, control, n_rows = n_data_rows(resp),
                 n_dropped = sum(!answered), signature = signature, counts = counts)
}

# The fewest persons (summed frequencies over the groups) that a 3PL item
# needs to estimate its lower asymptote.
c_min_answers <- 50

# The persons who answered every item: the summed weights `weight` of the
# rows of a matrix that answered it, or the counts of answer_counts() of
# long data (a row per person).
answered_weight <- function(resp, counts, weight) {
  if (is.matrix(resp) || is.data.frame(resp)) return(colSums((!is.na(resp)) * weight))
  rowSums(counts$n)
}

# The constraints `cons` with the lower asymptote of every 3PL item that
# fewer than c_min_answers persons answered (`n`, one per item) held at
# its prior's mode, with a warning that names the items: c is
# then placed by the prior alone (or, without one, not at all, and runs
# to 0 or towards 1), and a fit that estimated it would report a number
# that the data do not hold.
hold_thin_asymptotes <- function(cons, n, items) {
  fams <- cons$families
  if (is.null(fams) || is.null(cons$est$c)) return(cons)
  thin <- which(cons$est$c & n < c_min_answers)
  if (length(thin) == 0) return(cons)
  mode <- vapply(fams$families, function(f) {
    if ("c" %in% family_parameters(f)) c_prior_mode(f) else NA_real_
  }, 0)[fams$of]
  cons$fixed$c[thin] <- mode[thin]
  cons$est$c[thin] <- FALSE
  warn(sprintf(paste0("%s %s answered by fewer than %d persons, too few to estimate %s lower ",
                      "asymptote c: it is held at %s, the mode of its prior."),
               quote_items(items[thin]), if (length(thin) > 1) "are" else "is", c_min_answers,
               if (length(thin) > 1) "their" else "its",
               paste(unique(format(mode[thin])), collapse = ", ")), "quovela_warning_family")
  cons
}

# The rows' frequencies `freq` with the sampling weights `weights` (NULL for
# none) of the rows `answered`, and with unequal weights the rows' sums of
# their persons' squared weights (`freq2`, for the sandwich). The weights
# are scaled to sum to the number of persons they weight (the frequencies
# of the answered rows with a positive weight), as TAM and mirt scale
# them: the log-likelihood is then in persons' units, and nothing that is
# computed from the frequencies (the information criteria, nobs(), the
# counts that the model checks compare) depends on the weights' scale.
# Weights that are all equal carry no design and leave the unweighted fit
# itself, model-based standard errors and all; a weight of 0 still drops
# its rows.
weighted_frequencies <- function(freq, weights, answered) {
  if (is.null(weights)) return(list(freq = freq))
  counted <- freq * answered > 0 & weights > 0
  w <- weights[counted]
  if (length(w) == 0 || all(w == w[1])) return(list(freq = freq * (weights > 0)))
  # Relative to the largest weight, so that no sum leaves the doubles.
  top <- max(w)
  w <- (weights / top) * (sum(freq[counted]) / sum(freq[counted] * (w / top)))
  list(freq = freq * w, freq2 = freq * w^2)
}

# Whether a fit has sampling weights that are not all equal (equal
# weights give the unweighted fit, weighted_frequencies()).
sampling_weighted <- function(fit) isTRUE(store_info(fit$model$data)$weighted)

# The sums over the working rows of `dat` of `v`, a value per row of the
# data (rows that answered nothing have no working row).
working_sums <- function(v, dat) {
  known <- !is.na(dat$index)
  out <- numeric(length(dat$freq))
  s <- rowsum(v[known], dat$index[known], reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

# "Not administered (no answers) in group 'B': 'item3'; ..." for the items
# that a group of several has no answers to (`n`, items x groups), or NULL:
# the note of the fit and of its analyses by group.
not_administered_note <- function(n, items, levels) {
  if (length(levels) < 2) return(NULL)
  absent <- lapply(seq_along(levels), function(g) items[n[, g] == 0])
  has <- lengths(absent) > 0
  if (!any(has)) return(NULL)
  # A design of blocks leaves many items out of each group: the first few.
  listed <- vapply(absent[has], function(a) {
    if (length(a) <= 4) return(quote_items(a))
    sprintf("%s and %d more", quote_items(a[1:3]), length(a) - 3L)
  }, "")
  paste0("Not administered (no answers) in ",
         paste(sprintf("group '%s': %s", levels[has], listed), collapse = "; "),
         ". The items' parameters come from the groups that took them, and each group's ",
         "analyses leave out what it did not take.")
}

# The group structure `gs` of the rows `resp` (frequencies `freq`) without
# the copies of freed items that a group has no answers to, over the rows
# that count.
without_absent_copies <- function(gs, resp, freq) {
  counted <- freq * answered_rows(resp) > 0
  counts <- answer_counts(resp, counted, gs$index, n_groups(gs))
  gs$virtual <- virtual_items(gs$items, gs$free, gs$levels, counts$n > 0)
  gs
}

# A model derived from `model`: the same items with their constraints, the
# same ability model (its nodes and its origin, moved with the scale of a
# rescaled fit, and its latent regression with the regression's centring),
# the same settings, over other rows or other freed items. This is the one
# way in which later analyses change a model (a refit with other freed
# items, the view of one group, new rows to score), so that no part of the
# model is lost on the way.
#
# `table` holds the rows (item_table(): `resp` over the items, `freq`,
# `group`, a factor over the model's groups, and `design`, the person
# variables of a regression), by default (NULL) the model's own persons,
# which its store derives the model over (derive_store_model()).
# `free` names the items freed across the groups. `view` is a group's
# position: the model of that group alone at the parameters `par` (its
# items those the group answers, a freed item as the group's copy, and its
# ability distribution held at the group's).
derive_model <- function(model, table = NULL, free = freed_item_names(model),
                         anchored = TRUE, view = NULL, par = NULL, checks = TRUE,
                         collapse = NULL, person_ids = NULL, shared_slopes = NULL,
                         shared_c = NULL) {
  cons <- model$item_constraints
  # Freed items whose copies keep one slope: each a slope set of its own
  # (one already in a set keeps it), so that only their thresholds differ.
  alone <- match(shared_slopes, model$items)
  alone <- alone[cons$slope_set[alone] == 0]
  cons$slope_set[alone] <- max(cons$slope_set) + seq_along(alone)
  # Likewise freed items whose copies keep one lower asymptote: each a set
  # of its own, its copies' c one free parameter.
  if (length(shared_c) > 0) {
    sets <- cons$c_set %||% integer(length(model$items))
    alone <- match(shared_c, model$items)
    alone <- alone[sets[alone] == 0]
    sets[alone] <- max(0L, sets) + seq_along(alone)
    cons$c_set <- sets
  }
  if (is.null(table)) {
    return(derive_store_model(model$data, model, cons, free, anchored, view, par, checks, collapse,
                              person_ids))
  }
  derive_table_model(model, table, cons, free, anchored, view, par, checks, collapse, person_ids)
}

# derive_model() over the model's own persons, as its store `dat` holds
# them: the persons of a store in this process come out as an item table;
# those of sharded data stay on the workers, which build the derived
# model's stores from them.
derive_store_model <- function(dat, model, cons, free, anchored, view, par, checks, collapse,
                               person_ids) {
  UseMethod("derive_store_model")
}

#' @export
derive_store_model.default <- function(dat, model, cons, free, anchored, view, par, checks,
                                       collapse, person_ids) {
  derive_table_model(model, item_table(model), cons, free, anchored, view, par, checks, collapse,
                     person_ids)
}

# derive_model() over the rows of the item table `table`, with the item
# constraints `cons` (their slope sets settled).
derive_table_model <- function(model, table, cons, free, anchored, view, par, checks, collapse,
                               person_ids) {
  latent <- model$latent
  if (is.null(view) && setequal(free, freed_item_names(model))) {
    # The model's own groups and freed items, over other rows (a group may
    # have none of them).
    gs <- model$groups
    gs$index <- as.integer(table$group)
  } else if (is.null(view)) {
    gs <- group_structure(table$group, n_data_rows(table$resp), model$items,
                          if (length(free) > 0) free, anchored = anchored)
    if (any(gs$free)) gs <- without_absent_copies(gs, table$resp, table$freq)
  } else {
    v <- model$groups$virtual
    cols <- administered_items(model, view)
    items <- v$label[cols]
    table <- view_table(table, view, v$item[cols], items)
    gs <- group_structure(NULL, n_data_rows(table$resp), items, NULL)
    # The parameters the fit estimated stay estimated here (at its values),
    # so that the checks count them in their degrees of freedom.
    cons <- view_constraints(model, items, cols, par)
    latent <- group_ability_model(latent, par, view, model$quad$nodes)
  }
  build_model(table$resp, table$freq, gs, cons, latent, model$quad, model$control,
              design = table$design, checks = checks,
              collapse = collapse %||% is.null(latent$regression), person_ids = person_ids,
              linked = checks && anchored, freq2 = table$freq2)
}

# The model with the items `free_items` (names, or NULL) freed across its
# groups instead of those it frees; `anchored = FALSE` allows freeing all
# of them, for a model that is evaluated but not estimated.
model_with <- function(model, free_items, anchored = TRUE) {
  derive_model(model, free = free_items, anchored = anchored)
}

# The names of the items that a model frees across its groups.
freed_item_names <- function(model) model$items[model$groups$free]

# The answers and correct answers of every item in every group of a fit's
# model, over the rows that count (answer_counts()); from its data for a
# fit made before the model kept them.
fit_answer_counts <- function(fit) {
  model <- fit$model
  if (!is.null(model$answer_counts)) return(model$answer_counts)
  table <- item_table(model)
  answer_counts(table$resp, table$freq > 0, as.integer(table$group), n_groups(model$groups))
}

# The model's data as a table over its items (not its virtual items): the
# working rows, their frequencies on the caller's scale (and with sampling
# weights their sums of squared weights, `freq2`), their groups, and the
# person variables of a latent regression.
item_table <- function(model) {
  tab <- item_level_responses(model$data, model$groups)
  tab$design <- model$data$design
  tab
}

# Starting values of a model: the items' from their classical statistics,
# in a pass over the persons of `backend`, every group's ability
# distribution N(0, 1).
model_start <- function(model, backend = serial_backend(model$data)) {
  items <- if (!is.null(model$data$categories)) category_start_values(model) else {
    start_values(backend, model$constraints)
  }
  own <- c(items, latent_start(model$latent, model$quad))
  if (length(model$layout$terms) > 0) own$beta <- rep(0, length(model$layout$terms))
  own
}

# Starting values for `model` from the estimates of `fit`, a fit of the same
# items: a virtual item takes the estimates of its item in its group, or of
# the item's reference-group copy where the fit freed it and the model does
# not; the ability distributions are the fit's. Or the same from another
# parameter set `par` of the same items and groups, over the virtual items
# `virtual`.
start_from <- function(fit, model, par = fit$par, virtual = fit$model$groups$virtual) {
  old <- virtual
  new <- model$groups$virtual
  at <- vapply(seq_len(nrow(new)), function(k) {
    same <- which(old$item == new$item[k])
    if (length(same) == 1) return(same)
    same[old$group[same] == max(1L, new$group[k])]
  }, integer(1))
  params <- layout_item_parameters(model$layout)
  start <- lapply(par[params], function(p) unname(p[at]))
  c(start, par[setdiff(names(par), c(params, "families"))])
}

# The item parameters of a fit as a parameter set, list(a, nu), named by
# (virtual) item.
item_par <- function(fit) fit$par[layout_item_parameters(fit$model$layout)]

# The starting values of a fit of `model`: the model's own (model_start())
# with those that `start` gives put over them. `start` is NULL, a fit from
# fit_2pl() (of these data or others, matched by item name; a fit of the
# same model also gives its latent parameters) or a table with columns
# `item`, `a` and `nu`. Fixed parameters keep their values, the slopes of a
# set start from the mean of theirs, and every value is brought into its box.
# `start` is checked here; the result is a function of the backend, on
# whose persons the model's own values are computed.
given_start <- function(model, start, call = NULL) {
  if (is.null(start)) return(function(backend) model_start(model, backend))
  # A checkpoint's state, which EM goes on from.
  if (is_one_string(start)) return(read_checkpoint(start, model, call))
  same_model <- inherits(start, "quovela_2pl") &&
    identical(start$model$layout[c("items", "levels", "blocks")],
              model$layout[c("items", "levels", "blocks")])
  if (same_model) {
    values <- start$par
  } else {
    tab <- item_parameter_table(start, "start", call)
    v <- model$groups$virtual
    # A virtual item takes its own row (item[group]) where the table has
    # one, else its item's.
    at <- match(v$label, tab$item)
    at[is.na(at)] <- match(model$items[v$item[is.na(at)]], tab$item)
    if (all(is.na(at))) {
      stop_arg("`start` gives none of the items of `data`; its items must be named as in `data`.",
               call = call)
    }
    params <- layout_item_parameters(model$layout)
    values <- lapply(stats::setNames(params, params), function(p) tab[[p]][at])
  }
  force(model)
  function(backend) {
    own <- model_start(model, backend)
    cons <- model$constraints
    params <- layout_item_parameters(model$layout)
    for (p in params) {
      given <- values[[p]]
      if (is.null(given)) next
      use <- !is.na(given) & cons$est[[p]]
      own[[p]][use] <- given[use]
      if (p == "a") {
        sets <- cons$slope_set
        own$a[sets > 0] <- stats::ave(own$a[sets > 0], sets[sets > 0])
      }
      own[[p]] <- pmin(pmax(own[[p]], cons$box[[p]][, 1]), cons$box[[p]][, 2])
    }
    latent <- setdiff(names(model$layout$blocks), params)
    if (same_model) own[latent] <- start$par[latent]
    own
  }
}

# The item table (item_table()) of group `g`'s rows over its columns:
# `item_of_col` gives the item of each column, `labels` their names.
view_table <- function(table, g, item_of_col, labels) {
  rows <- which(as.integer(table$group) == g)
  list(resp = view_responses(table$resp, rows, item_of_col, labels), freq = table$freq[rows],
       freq2 = table$freq2[rows], group = NULL,
       design = if (!is.null(table$design)) table$design[rows, , drop = FALSE])
}

# The rows `rows` of the item-level responses `resp` (a matrix, or long
# data) over one group's items: `item_of_col` gives the item of each of
# the group's columns, `labels` their names (a freed item's copy
# `item[group]`).
view_responses <- function(resp, rows, item_of_col, labels) UseMethod("view_responses")

#' @export
view_responses.default <- function(resp, rows, item_of_col, labels) {
  out <- resp[rows, item_of_col, drop = FALSE]
  colnames(out) <- labels
  out
}
