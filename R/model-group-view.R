# One group of a group fit as a fit of its own: the group's persons, its
# items (a freed item as the group's copy, `item[group]`), at their
# estimates, and the group's ability distribution, held. The model checks that are
# defined for one group (S-X2, infit and outfit, LD X2, the summed-score
# table, reliability) run on it group by group.

# The fit of group `g` (its position) of a group fit: its model derived
# from the fit's (derive_model()), so that it keeps the nodes, the origin
# and the regression, and evaluated at the fit's estimates, with its passes
# on `workers` (NULL: where the fit ran).
group_view <- function(fit, g, workers = NULL) {
  part <- group_model(fit, g)
  backend <- fit_backend(fit, workers, part$model$data)
  on.exit(stop_backend(backend), add = TRUE)
  view <- evaluated_fit(part$model, part$par, backend)
  view$cluster <- fit$cluster
  view
}

# The model of group `g` of a fit and its parameters there (of the
# virtual items it took, `cols`, positions among the fit's), for a view or
# for the group's own E-step.
group_model <- function(fit, g) {
  model <- fit$model
  sub <- derive_model(model, view = g, par = fit$par, checks = FALSE)
  cols <- administered_items(model, g)
  # Every parameter of the items' families (a 3PL item's c too).
  par <- lapply(fit$par[layout_item_parameters(model$layout)], function(v) unname(v[cols]))
  if (model$latent$type == "histogram") par$weights <- fit$latent_weights[g, , drop = FALSE]
  if (!is.null(fit$par$beta)) par$beta <- fit$par$beta
  list(model = sub, par = par, cols = cols)
}

# `check(fit_of_group)` for every group of a fit, the results bound by
# `combine` (a list of them, named by group); the views' passes on
# `workers`.
by_group <- function(fit, check, combine, workers = NULL) {
  levels <- fit$model$groups$levels
  parts <- lapply(seq_along(levels), function(g) check(group_view(fit, g, workers)))
  out <- combine(stats::setNames(parts, levels))
  # Items a group did not take are left out of its part, which says so.
  counts <- fit_answer_counts(fit)
  note <- not_administered_note(counts$n, fit$model$items, levels)
  if (!is.null(note) && inherits(out, "quovela_table")) attr(out, "note") <- note
  out
}

# Tables of the groups bound by row, with the group first; a column that
# only some groups' tables have (the booklets of a group that did not take
# every item) is NA in the others'.
bind_group_tables <- function(parts) {
  tabs <- lapply(names(parts), function(g) {
    tab <- as.data.frame(parts[[g]])
    rownames(tab) <- NULL
    cbind(group = g, tab, stringsAsFactors = FALSE)
  })
  columns <- unique(unlist(lapply(tabs, names)))
  out <- do.call(rbind, lapply(tabs, function(tab) {
    tab[setdiff(columns, names(tab))] <- NA
    tab[columns]
  }))
  rownames(out) <- NULL
  rounded_table(out)
}
