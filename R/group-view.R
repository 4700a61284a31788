# One group of a group fit as a fit of its own: the group's persons, its
# items (a freed item as the group's copy, `item[group]`), at their
# estimates, and the group's ability distribution, held. The model checks that are
# defined for one group (S-X2, infit and outfit, LD X2, the summed-score
# table, reliability) run on it group by group.

# The fit of group `g` (its position) of a group fit: its model derived
# from the fit's (derive_model()), so that it keeps the nodes, the origin
# and the regression, and evaluated at the fit's estimates.
group_view <- function(fit, g) {
  model <- fit$model
  sub <- derive_model(model, view = g, par = fit$par, checks = FALSE)
  cols <- model$data$group_items[[g]]
  par <- list(a = unname(fit$par$a[cols]), nu = unname(fit$par$nu[cols]))
  if (model$latent$type == "histogram") par$weights <- fit$latent_weights[g, , drop = FALSE]
  if (!is.null(fit$par$beta)) par$beta <- fit$par$beta
  view <- evaluated_fit(sub, par)
  view$cluster <- fit$cluster
  view
}

# The item table (item_table()) of group `g`'s rows over its columns:
# `item_of_col` gives the item of each column, `labels` their names.
view_table <- function(table, g, item_of_col, labels) {
  rows <- which(as.integer(table$group) == g)
  list(resp = view_responses(table$resp, rows, item_of_col, labels), freq = table$freq[rows],
       group = NULL, design = if (!is.null(table$design)) table$design[rows, , drop = FALSE])
}

# The rows `rows` of the item-level responses `resp` (a matrix, or long
# data) over one group's items: `item_of_col` gives the item of each of
# the group's columns, `labels` their names (a freed item's copy
# `item[group]`).
view_responses <- function(resp, rows, item_of_col, labels) {
  if (!inherits(resp, "quovela_long")) {
    out <- resp[rows, item_of_col, drop = FALSE]
    colnames(out) <- labels
    return(out)
  }
  k <- diff(resp$start)[rows]
  at <- sequence(k, from = resp$start[rows] + 1L)
  person <- rep.int(seq_along(rows), k)
  col <- match(resp$item[at], item_of_col)
  # Each person's answers in the order of the group's columns.
  o <- order(person, col, method = "radix")
  structure(list(persons = resp$persons[rows], items = labels, person_column = resp$person_column,
                 start = c(0L, cumsum(k)), item = col[o], x = resp$x[at][o]),
            class = "quovela_long")
}

# `check(fit_of_group)` for every group of a fit, the results bound by
# `combine` (a list of them, named by group) .
by_group <- function(fit, check, combine) {
  levels <- fit$model$groups$levels
  parts <- lapply(seq_along(levels), function(g) check(group_view(fit, g)))
  combine(stats::setNames(parts, levels))
}

# Tables of the groups bound by row, with the group first.
bind_group_tables <- function(parts) {
  out <- do.call(rbind, lapply(names(parts), function(g) {
    tab <- as.data.frame(parts[[g]])
    rownames(tab) <- NULL
    cbind(group = g, tab, stringsAsFactors = FALSE)
  }))
  rownames(out) <- NULL
  rounded_table(out)
}
