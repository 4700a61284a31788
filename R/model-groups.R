# Several groups of persons.
#
# Items shared by the groups (the anchors) have one slope and threshold;
# each freed item has its own in every group. Inside the fit, a freed item
# becomes one "virtual" item per group, answered only by that group's
# persons, so that the E-step, the M-step and the information see nothing
# but items; the groups differ only in their ability distributions.

# The group structure of a fit: the levels (the first the reference group;
# "all" without `group`), each row's group index, which items are freed and
# the virtual items. One group is a structure with one level, whose virtual
# items are the items. A structure for estimation needs an anchor item
# (`anchored`); one only to evaluate the likelihood at given values (the
# score tests of DIF) does not. `answered` (items x groups, TRUE where the
# group has answers to the item) leaves out the copies of freed items that
# a group did not take (virtual_items()).
group_structure <- function(group, n_rows, items, free_items, call = NULL, anchored = TRUE,
                            answered = NULL) {
  given <- !is.null(group)
  g <- if (given) check_group(group, n_rows, call) else factor(rep("all", n_rows))
  if (nlevels(g) == 1L && !is.null(free_items)) {
    stop_arg(if (!given) {
      "`free_items` needs `group`: items can only differ between groups."
    } else {
      sprintf("`free_items` needs at least two groups; `group` has only '%s'.", levels(g))
    }, call = call)
  }
  free <- freed_items(free_items, items, call, anchored)
  list(levels = levels(g), index = as.integer(g), free = free, items = items,
       virtual = virtual_items(items, free, levels(g), answered))
}

# The number of groups of a group structure.
n_groups <- function(gs) length(gs$levels)

# The group of every row as a factor, its first level the reference group.
check_group <- function(group, n, call = NULL) {
  if (!(is.factor(group) || is.character(group) || is.numeric(group) || is.logical(group)) ||
      !is.null(dim(group))) {
    stop_arg("`group` must be a factor, character or integer vector with one value per row; got ",
             describe_object(group), ".", call = call)
  }
  if (length(group) != n) {
    hint <- if (is.character(group) && length(group) == 1) {
      sprintf(" If '%s' is a column of your data, pass the column itself (`group = data$%s`) and drop it from the responses.",
              group, group)
    } else ""
    stop_arg(sprintf("`group` must have one value per row of `data` (%d); got %d.%s",
                     n, length(group), hint), call = call)
  }
  if (anyNA(group)) {
    stop_arg(sprintf("`group` must not be NA; row %d is (%d such rows).", which(is.na(group))[1],
                     sum(is.na(group))), call = call)
  }
  g <- if (is.factor(group)) group else factor(group)
  empty <- levels(g)[tabulate(as.integer(g), nlevels(g)) == 0]
  if (length(empty) > 0) {
    stop_arg(sprintf("`group` has level%s %s with no rows; drop unused levels first (`droplevels()`).",
                     if (length(empty) > 1) "s" else "", quote_items(empty)), call = call)
  }
  g
}

# TRUE for the items freed across groups.
freed_items <- function(free_items, items, call = NULL, anchored = TRUE) {
  if (is.null(free_items)) return(rep(FALSE, length(items)))
  free_items <- as_item_names(free_items, items, "free_items", call = call)
  if (!is.character(free_items)) {
    stop_arg("`free_items` must be item names or positions; got ",
             describe(free_items), ".", call = call)
  }
  unknown <- setdiff(free_items, items)
  if (length(unknown) > 0) {
    stop_arg(sprintf("`free_items` names items that are not in `data`: %s.", quote_items(unknown)),
             call = call)
  }
  free <- items %in% free_items
  if (anchored && all(free)) {
    stop_arg(paste0("`free_items` frees every item, which leaves no anchor items to link the ",
                    "groups; keep at least one item shared."), call = call)
  }
  free
}

# The virtual items: each shared item once, each freed item once per group
# that answered it (all groups without `answered`, items x groups), in the
# order of the items. An item that a group did not take (one dropped in a
# country) has no parameters of that group: they could not be estimated,
# and the group's persons have nothing of it to score. `item` is the
# item's position, `group` the group's (0 for shared), `label` its name in
# coef() ("item3[B]").
virtual_items <- function(items, free, levels, answered = NULL) {
  copies <- lapply(seq_along(items), function(j) {
    if (!free[j]) return(0L)
    if (is.null(answered)) seq_along(levels) else which(answered[j, ])
  })
  item <- rep(seq_along(items), lengths(copies))
  group <- unlist(copies)
  label <- ifelse(group == 0L, items[item], sprintf("%s[%s]", items[item], levels[pmax(group, 1L)]))
  data.frame(item = item, group = as.integer(group), label = label)
}

# Every group needs rows that count (answered something, with a positive
# frequency): without any, its ability distribution is not identified.
# `counted` is the number of such rows in each group.
check_groups_counted <- function(gs, counted, call = NULL) {
  empty <- gs$levels[counted == 0]
  if (length(empty) > 0) {
    stop_arg(sprintf(paste0("Group%s %s %s no rows that count (every row has frequency 0 or ",
                            "answered nothing), so %s ability distribution is not ",
                            "identified. Remove %s rows and drop the level (`droplevels()`)."),
                     if (length(empty) > 1) "s" else "", quote_items(empty),
                     if (length(empty) > 1) "have" else "has",
                     if (length(empty) > 1) "their" else "its",
                     if (length(empty) > 1) "their" else "its"), call = call)
  }
  invisible()
}

# Per group, the virtual items its persons can answer.
group_items <- function(gs) {
  lapply(seq_along(gs$levels), function(g) which(gs$virtual$group %in% c(0L, g)))
}

# Every group whose mean or variance is estimated must be tied to what sets
# the scale: to the reference group (where its mean and variance are held)
# through items that both answer with one slope and threshold, or to items
# whose parameters are fixed. A group that answers none of the other
# groups' anchor items has a mean that only its own items' thresholds
# place: a fit would converge to any value, with a huge standard error.
# The check finds the groups not tied so, for the mean (through shared
# items and fixed thresholds) and for the variance (also through a slope
# set that items of several groups share, and fixed slopes), from the
# answers of every item in every group (`counts`, answer_counts()).
check_groups_linked <- function(counts, gs, cons, latent, call = NULL) {
  n_g <- n_groups(gs)
  free_mean <- c(is.na(latent$ref_mean), rep(TRUE, n_g - 1L))
  free_var <- c(is.na(latent$ref_var), rep(TRUE, n_g - 1L))
  if (!any(free_mean | free_var)) return(invisible())
  answered <- counts$n > 0
  anchors <- which(!gs$free)
  # Groups 1..n_g and the scale, n_g + 1, joined by what ties them.
  not_tied <- function(fixed, held, sets = integer()) {
    ties <- c(lapply(anchors, function(j) which(answered[j, ])),
              lapply(unique(sets[sets > 0]), function(k) {
                which(colSums(answered[sets == k, , drop = FALSE]) > 0)
              }),
              lapply(which(!is.na(fixed)), function(j) c(which(answered[j, ]), n_g + 1L)),
              if (held) list(c(1L, n_g + 1L)))
    label <- connected_labels(n_g + 1L, ties)
    label[seq_len(n_g)] != label[n_g + 1L]
  }
  bad_mean <- free_mean & not_tied(cons$fixed$nu, !is.na(latent$ref_mean))
  bad_var <- free_var & not_tied(cons$fixed$a, !is.na(latent$ref_var), cons$slope_set)
  bad <- bad_mean | bad_var
  if (!any(bad)) return(invisible())
  groups <- gs$levels[bad]
  what <- if (any(bad_mean)) "mean" else "variance"
  stop_arg(sprintf(paste0(
    "Group%s %s %s not linked to the scale: %s answer%s no anchor item (one slope and ",
    "threshold for all groups) that the reference group '%s' or a linked group answers, nor ",
    "an item with a fixed %s, so %s ability distribution's %s is not identified. Give the ",
    "groups shared anchor items, or fix items of a bank (`fixed_items`)."),
    if (length(groups) > 1) "s" else "", quote_items(groups),
    if (length(groups) > 1) "are" else "is", if (length(groups) > 1) "they" else "it",
    if (length(groups) > 1) "" else "s", gs$levels[1],
    if (what == "mean") "threshold" else "slope",
    if (length(groups) > 1) "their" else "its", what), call = call)
}

# The connected components of 1..n under the ties (a list of vectors, each
# joining its members): every member of a component gets the component's
# smallest member as its label.
connected_labels <- function(n, ties) {
  label <- seq_len(n)
  ties <- Filter(function(m) length(m) > 1, ties)
  repeat {
    before <- label
    for (m in ties) label[m] <- min(label[m])
    if (identical(label, before)) return(label)
  }
}

# The number of answers (`n`) and of correct answers (`correct`) to every
# item in every group (items x groups), over the rows `counted` (a logical
# per row); `group` is every row's group index. For a response matrix or
# long data.
answer_counts <- function(resp, counted, group, n_groups) UseMethod("answer_counts")

#' @export
answer_counts.default <- function(resp, counted, group, n_groups) {
  n <- correct <- matrix(0, ncol(resp), n_groups)
  for (g in seq_len(n_groups)) {
    rows <- counted & group == g
    for (j in seq_len(ncol(resp))) {
      x <- resp[rows, j]
      n[j, g] <- sum(!is.na(x))
      correct[j, g] <- sum(x, na.rm = TRUE)
    }
  }
  list(n = n, correct = correct)
}

# The items that group `g` of `model` answered (positions among the virtual
# items): those it can answer (a freed item's copy of its own, every
# anchor), less the anchors it has no answers to, which were not
# administered there.
administered_items <- function(model, g) {
  cols <- model$data$group_items[[g]]
  counts <- model$answer_counts
  if (is.null(counts)) return(cols)
  cols[counts$n[model$groups$virtual$item[cols], g] > 0]
}
