# One group of a group fit as a fit of its own: the group's persons, its
# items (a freed item as the group's copy, `item[group]`), at their
# estimates, and the group's ability distribution, held. The model checks that are
# defined for one group (S-X2, infit and outfit, LD X2, the summed-score
# table, reliability) run on it group by group.

# The fit of group `g` (its position) of a group fit.
group_view <- function(fit, g) {
  model <- fit$model
  gs <- model$groups
  tab <- item_table(model)
  rows <- which(as.integer(tab$group) == g)
  v <- gs$virtual
  cols <- model$data$group_items[[g]]
  items <- v$label[cols]
  resp <- view_responses(tab$resp, rows, v$item[cols], items)
  par <- list(a = unname(fit$par$a[cols]), nu = unname(fit$par$nu[cols]))
  # The parameters the fit estimated stay estimated here (at its values),
  # so that the checks count them in their degrees of freedom.
  est <- model$constraints$est
  cons <- model_constraints(items, fixed_a = ifelse(est$a[cols], NA, par$a),
                            fixed_nu = ifelse(est$nu[cols], NA, par$nu))
  mom <- if (model$latent$type == "normal") group_moments(fit$par, model$latent)
  latent <- ability_model(model$latent$type, 1L, model$latent$bounds,
                        ref_mean = if (is.null(mom)) 0 else mom$mean[g],
                        ref_var = if (is.null(mom)) 1 else mom$var[g])
  one <- group_structure(NULL, nrow(resp), items, NULL)
  sub <- suppressMessages(build_model(resp, tab$freq[rows], one, cons, latent,
                                      length(model$quad$nodes), model$control))
  if (model$latent$type == "histogram") par$weights <- fit$latent_weights[g, , drop = FALSE]
  final <- estep_at(sub, par)
  run <- list(par = par, final = final, trace = final$loglik, converged = TRUE, cycles = 0L,
              estep_count = 1L, change = 0, singular = rep(FALSE, length(items)))
  view <- suppressWarnings(new_fit(run, sub, vcov = NULL,
                                   latent_on = list(mean = logical(0), var = logical(0))))
  view$cluster <- fit$cluster
  view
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
  out
}
