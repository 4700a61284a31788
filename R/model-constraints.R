# Constraints on the item parameters: the box of bounds of every slope and
# threshold, fixed parameters (given one by one, or whole items from a
# table or an earlier fit), slopes constrained equal, and which estimates
# ended on a bound.
#
# Each item parameter is either estimated or fixed at a value that the user
# gave (`fixed_a`, `fixed_nu`, `fixed_items`, or equal lower and upper
# bounds). Slopes may also be estimated in sets that share one value
# (`equal_slopes`). During EM an estimated slope may also be held on the
# bound it reached (estimate-em.R); that is a state of the algorithm, not of the
# model.

# The constraints of the items of a model: `box` (items x (lower, upper)
# per item parameter), `fixed` (per item parameter, the fixed values, NA
# where estimated), `est` (per item parameter, TRUE where estimated),
# `slope_set` (per item, the set of slopes it shares its slope with, 0 for
# a slope of its own) and `families`, every item's family
# (item_families(); all 2PL by default). The item parameters are those of
# the items' families together: a parameter that an item's family does
# not have (c of a 2PL item) is held at the value that makes the item its
# family's (family_absent()), and is no parameter of the fit.
model_constraints <- function(items, fixed_a = NULL, a_bounds = c(-10, 10),
                              nu_bounds = c(-40, 40), fixed_nu = NULL, fixed_items = NULL,
                              equal_slopes = NULL, call = NULL, families = NULL, fixed_c = NULL,
                              c_bounds = NULL) {
  families <- families %||% all_2pl_families(length(items))
  params <- family_union_parameters(families)
  extra <- setdiff(params, item_parameters)
  box <- list(
    a = bounds_matrix(a_bounds, "a_bounds", items, call),
    nu = bounds_matrix(nu_bounds, "nu_bounds", items, call)
  )
  fixed <- list(a = fixed_values(fixed_a, "fixed_a", items, call),
                nu = fixed_values(fixed_nu, "fixed_nu", items, call))
  given_extra <- list(c = list(fixed = fixed_c, bounds = c_bounds))
  for (p in extra) {
    owner <- family_of_parameter(families, p)
    has <- family_has_parameter(families, p)
    bounds <- given_extra[[p]]$bounds %||% family_bounds(owner)[[p]]
    box[[p]] <- bounds_matrix(bounds, paste0(p, "_bounds"), items, call)
    fixed[[p]] <- fixed_values(given_extra[[p]]$fixed, paste0("fixed_", p), items, call)
    given_other <- which(!has & !is.na(fixed[[p]]))
    if (length(given_other) > 0) {
      stop_arg(sprintf("`fixed_%s` gives %s a value, but %s no parameter %s (its family is %s).",
                       p, quote_items(items[given_other]),
                       if (length(given_other) > 1) "they have" else "it has", p,
                       quote_items(unique(family_names(families)[given_other]))), call = call)
    }
    # A threshold d_k of a polytomous family has no value that would make
    # an item of another family its family's: it is held at 0 there, which
    # no family reads (EM's arithmetic over the parameter vector wants it
    # finite), is never free, and is NA in the fit's tables
    # (lacking_as_na()).
    absent <- family_absent(owner)
    absent <- if (p %in% names(absent)) absent[[p]] else 0
    box[[p]][!has, ] <- absent
    fixed[[p]][!has] <- absent
  }
  bank <- fixed_item_values(fixed_items, items, call, families)
  for (p in params) {
    both <- which(!is.na(bank[[p]]) & !is.na(fixed[[p]]) & family_has_parameter(families, p))
    if (length(both) > 0) {
      stop_arg(sprintf("`fixed_items` and `fixed_%s` both fix %s of %s; give it once.", p,
                       parameter_words[[p]], quote_items(items[both])),
               call = call)
    }
    given <- !is.na(bank[[p]]) & family_has_parameter(families, p)
    fixed[[p]][given] <- bank[[p]][given]
    # A parameter boxed into one value is fixed: left free, the M-step could
    # only ever clamp it, and the fit would count it as a parameter.
    boxed <- which(is.na(fixed[[p]]) & box[[p]][, 1] == box[[p]][, 2])
    fixed[[p]][boxed] <- box[[p]][boxed, 1]
    check_fixed_in_box(fixed[[p]], box[[p]], p, items, call)
  }
  slope_set <- slope_sets(equal_slopes, items, call)
  both <- which(slope_set > 0 & !is.na(fixed$a))
  if (length(both) > 0) {
    stop_arg(sprintf(paste0("%s in `equal_slopes` %s a fixed slope; fix the whole set, or take ",
                            "the item out of it."), quote_items(items[both]),
                     if (length(both) > 1) "have" else "has"), call = call)
  }
  # The slopes of a set share one box: the part that all their boxes share.
  for (k in setdiff(unique(slope_set), 0L)) {
    in_set <- slope_set == k
    shared <- c(max(box$a[in_set, 1]), min(box$a[in_set, 2]))
    if (shared[1] > shared[2]) {
      stop_arg(sprintf("The slopes of %s must be equal, but their `a_bounds` have nothing in common.",
                       quote_items(items[in_set])), call = call)
    }
    box$a[in_set, ] <- rep(shared, each = sum(in_set))
  }
  # A parameter is estimated where it is not fixed and the item's family
  # has it: the threshold nu of a GPCM item of three categories, say, is
  # NA and no parameter of the fit (free, it would be counted and moved).
  est <- lapply(stats::setNames(nm = names(fixed)), function(p) {
    family_has_parameter(families, p) & is.na(fixed[[p]])
  })
  out <- list(box = box, fixed = fixed, est = est, slope_set = slope_set)
  # A model of 2PL items alone keeps the constraints it had before families.
  if (!families_have(families, "closed_form_2pl") || length(families$families) > 1) {
    out$families <- families
  }
  out
}

# The words for a parameter in messages.
parameter_words <- list(a = "the slope", nu = "the threshold", c = "the lower asymptote c")

# Whether the family of each item has the parameter `p`.
family_has_parameter <- function(families, p) {
  vapply(families$families, function(f) p %in% family_parameters(f), logical(1))[families$of]
}

# The first family of `families` that has the parameter `p`.
family_of_parameter <- function(families, p) {
  Find(function(f) p %in% family_parameters(f), families$families)
}

# The constraints of a group's view over the virtual items `cols` (their
# names `items`) at the parameters `par`: the parameters the fit estimated
# stay estimated (at its values), the others fixed there, each item of its
# family.
view_constraints <- function(model, items, cols, par) {
  est <- model$constraints$est
  fams <- model$constraints$families
  # A parameter that an item's family lacks (a 2PL item's c) is no value
  # to fix.
  has <- function(p) {
    if (is.null(fams)) return(rep(TRUE, length(cols)))
    vapply(fams$of[cols], function(i) p %in% family_parameters(fams$families[[i]]), NA)
  }
  fixed <- function(p) if (!is.null(est[[p]])) ifelse(est[[p]][cols] | !has(p), NA, par[[p]][cols])
  model_constraints(items, fixed_a = fixed("a"), fixed_nu = fixed("nu"),
                    families = if (!is.null(fams)) fams[cols], fixed_c = fixed("c"))
}

# Bounds as an items x 2 matrix (lower, upper).
bounds_matrix <- function(bounds, name, items, call = NULL) {
  n <- length(items)
  if (is.numeric(bounds) && is.null(dim(bounds)) && length(bounds) == 2) {
    bounds <- matrix(bounds, n, 2, byrow = TRUE)
  }
  if (!is.numeric(bounds) || !is.matrix(bounds) || !identical(dim(bounds), c(n, 2L))) {
    stop_arg(sprintf("`%s` must be a pair c(lower, upper) or a %d x 2 matrix (one row per item); got %s.",
                     name, n, if (is.matrix(bounds)) {
                       sprintf("a %d x %d matrix", nrow(bounds), ncol(bounds))
                     } else describe(bounds)), call = call)
  }
  if (anyNA(bounds)) stop_arg(sprintf("`%s` must not contain NA.", name), call = call)
  inverted <- which(bounds[, 1] > bounds[, 2])
  if (length(inverted) > 0) {
    stop_arg(sprintf("`%s` has a lower bound above its upper bound for %s (%s > %s).",
                     name, quote_items(items[inverted[1]]), format(bounds[inverted[1], 1]),
                     format(bounds[inverted[1], 2])), call = call)
  }
  dimnames(bounds) <- list(items, c("lower", "upper"))
  bounds
}

# Fixed values of one item parameter per item, NA where it is estimated: a
# vector named by item, an unnamed vector with one value per item (NA for
# the estimated ones), or one value for every item.
fixed_values <- function(x, name, items, call = NULL) {
  values <- rep(NA_real_, length(items))
  if (is.null(x)) return(values)
  if (!is.numeric(x) && !all(is.na(x))) {
    stop_arg(sprintf("`%s` must be a numeric vector; got %s.", name, describe(x)), call = call)
  }
  if (!is.null(names(x))) {
    twice <- repeated(names(x))
    if (length(twice) > 0) {
      stop_arg(sprintf("`%s` must name each item at most once; %s %s repeated.", name,
                       quote_items(twice), if (length(twice) > 1) "are" else "is"), call = call)
    }
    unknown <- setdiff(names(x), items)
    if (length(unknown) > 0 || any(names(x) == "")) {
      stop_arg(sprintf("`%s` names items that are not in `data`: %s.", name,
                       quote_items(if (length(unknown)) unknown else "")), call = call)
    }
    values[match(names(x), items)] <- x
  } else if (length(x) == length(items)) {
    values <- as.double(x)
  } else if (length(x) == 1) {
    values <- rep(as.double(x), length(items))
  } else {
    stop_arg(sprintf(paste0("`%s` must be named by item, or have one value per item (%d, NA ",
                            "for estimated ones) or one for all; got %s."),
                     name, length(items), describe(x)), call = call)
  }
  if (any(!is.finite(values[!is.na(values)]))) {
    stop_arg(sprintf("`%s` must hold finite values.", name), call = call)
  }
  values
}

# Fixed values must lie in their bounds.
check_fixed_in_box <- function(values, box, p, items, call = NULL) {
  out <- which(!is.na(values) & (values < box[, 1] | values > box[, 2]))
  if (length(out) > 0) {
    j <- out[1]
    stop_arg(sprintf("The fixed %s of item '%s' is %s, outside its bounds [%s, %s] in `%s_bounds`.",
                     switch(p, a = "slope", nu = "threshold", p), items[j], format(values[j]),
                     format(box[j, 1]), format(box[j, 2]), p), call = call)
  }
  invisible()
}

# The item parameters that `fixed_items` fixes (NA for the others), per
# parameter of the items' `families`: a table of an item bank
# (item_parameter_table(); its items not in the data are passed over, an
# NA leaves that parameter free), or a fit from fit_2pl() or fit_irt(),
# whose items are matched by name. A bank that matches no item of the data
# would fix nothing without a word: it is refused; one that matches some
# says which. A bank's item with a lower asymptote is a 3PL item, and one
# without none: fixed as an item of another family, it is refused.
fixed_item_values <- function(fixed_items, items, call = NULL, families = NULL) {
  families <- families %||% all_2pl_families(length(items))
  params <- family_union_parameters(families)
  none <- lapply(stats::setNames(params, params), function(p) rep(NA_real_, length(items)))
  if (is.null(fixed_items)) return(none)
  tab <- item_parameter_table(fixed_items, "fixed_items", call)
  at <- match(items, tab$item)
  matched <- items[!is.na(at)]
  unmatched <- setdiff(tab$item, items)
  if (length(matched) == 0) {
    by_case <- intersect(tolower(tab$item), tolower(items))
    stop_arg(sprintf(paste0("`fixed_items` fixes none of the items of `data`: its items (%s) ",
                            "are matched by name to the data's (%s), and none is the same%s."),
                     shown_items(tab$item), shown_items(items),
                     if (length(by_case) > 0) {
                       "; some differ only by upper and lower case, which counts"
                     } else ""), call = call)
  }
  if (length(unmatched) > 0) {
    message(sprintf("`fixed_items`: fixing %d item%s of `data` (%s); %d of its items %s not in `data` (%s).",
                    length(matched), if (length(matched) > 1) "s" else "", shown_items(matched),
                    length(unmatched), if (length(unmatched) > 1) "are" else "is",
                    shown_items(unmatched)))
  }
  out <- list(a = tab$a[at], nu = tab$nu[at])
  bank_c <- if (!is.null(tab$c)) tab$c[at] else rep(NA_real_, length(items))
  has_c <- family_has_parameter(families, "c")
  # A 2PL item of the bank has c = 0, as mirt's tables write it.
  guessing <- which(!has_c & !is.na(bank_c) & bank_c != 0)
  if (length(guessing) > 0) {
    stop_arg(sprintf(paste0("`fixed_items` gives %s a lower asymptote c (%s), but %s fitted as %s; ",
                            "fit %s as 3PL (`itemtype`), or give a bank of %s items."),
                     quote_items(items[guessing]), format(bank_c[guessing[1]]),
                     if (length(guessing) > 1) "they are" else "it is",
                     quote_items(unique(family_names(families)[guessing])),
                     if (length(guessing) > 1) "them" else "it",
                     quote_items(unique(family_names(families)[guessing]))), call = call)
  }
  # A bank without c for an item fitted as 3PL is a bank of 2PL items; one
  # that has c, NA for the item, leaves its c free, as an NA does for a or
  # nu.
  bare <- if (is.null(tab$c)) which(has_c & (!is.na(out$a) | !is.na(out$nu))) else integer(0)
  if (length(bare) > 0) {
    stop_arg(sprintf(paste0("`fixed_items` fixes %s without a lower asymptote c, but %s fitted as ",
                            "3PL; give the bank's `c` (or `g`) for %s, or fit %s as 2PL."),
                     quote_items(items[bare]), if (length(bare) > 1) "they are" else "it is",
                     if (length(bare) > 1) "them" else "it",
                     if (length(bare) > 1) "them" else "it"), call = call)
  }
  if ("c" %in% params) out$c <- ifelse(has_c, bank_c, NA_real_)
  out[params]
}

# Item names for a message: the first few, and how many more.
shown_items <- function(x, k = 5) {
  out <- quote_items(utils::head(x, k))
  if (length(x) > k) out <- sprintf("%s and %d more", out, length(x) - k)
  out
}

# Item parameters given as a table or as a fit, checked: a data frame with
# columns `item`, `a` and `nu`, one row per item. A table may give the
# items in a column `item` or as its row names, and the parameters as
# slope and threshold (`a`, `nu`), slope and difficulty (`a`, `b`, with
# nu = a b), or in mirt's slope-intercept form (`a1`, `d`, with nu = -d);
# a lower asymptote as `c` (or mirt's `g`). A fit's table has `c` where
# the fit has it.
item_parameter_table <- function(x, name, call = NULL) {
  # A fit of items scored in categories has no table of slopes and
  # thresholds that a link or a bank could take yet.
  if (inherits(x, "quovela_2pl") && scored_in_categories(x)) check_fit(x, name, call)
  if (inherits(x, "quovela_2pl")) {
    gs <- x$model$groups
    if (any(gs$free)) {
      stop_arg(sprintf(paste0("`%s` is a fit that frees %s across groups, so %s no single slope ",
                              "and threshold; give a table (item, a, nu) instead."), name,
                       quote_items(gs$items[gs$free]), if (sum(gs$free) > 1) "they have" else "it has"),
               call = call)
    }
    cf <- coef(x)
    out <- data.frame(item = rownames(cf), a = unname(cf[, "a"]), nu = unname(cf[, "nu"]))
    if ("c" %in% colnames(cf)) out$c <- unname(cf[, "c"])
    return(out)
  }
  forms <- paste0("a data frame with the items in a column `item` (or as row names) and their ",
                  "parameters as `a` and `nu` (slope and threshold), `a` and `b` (slope and ",
                  "difficulty) or `a1` and `d` (mirt's slope and intercept), and `c` (or `g`) ",
                  "for a lower asymptote")
  if (!is.data.frame(x)) {
    stop_arg(sprintf("`%s` must be a fit from `fit_2pl()` or %s; got %s.", name, forms,
                     describe_object(x)), call = call)
  }
  item <- if ("item" %in% names(x)) x$item else if (.row_names_info(x) > 0) rownames(x)
  numbers <- function(col) {
    v <- x[[col]]
    # A column of NA alone reads as logical: nothing given.
    if (is.logical(v) && all(is.na(v))) v <- as.double(v)
    if (!is.numeric(v) || any(!is.finite(v[!is.na(v)]))) {
      stop_arg(sprintf("`%s` must have finite numbers (or NA) in its column `%s`; got %s.", name,
                       col, describe(v)), call = call)
    }
    as.double(v)
  }
  has <- function(cols) all(cols %in% names(x))
  par <- if (has(c("a", "nu"))) {
    list(a = numbers("a"), nu = numbers("nu"))
  } else if (has(c("a", "b"))) {
    a <- numbers("a")
    list(a = a, nu = a * numbers("b"))
  } else if (has(c("a1", "d"))) {
    list(a = numbers("a1"), nu = -numbers("d"))
  }
  if (is.null(item) || is.null(par)) {
    stop_arg(sprintf("`%s` must be a fit from `fit_2pl()` or %s; got a data frame with columns %s.",
                     name, forms, quote_items(names(x))), call = call)
  }
  if (has("c") && has("g")) {
    stop_arg(sprintf("`%s` must give the lower asymptote once, as `c` or as `g`; it has both.", name),
             call = call)
  }
  guess <- if (has("c")) "c" else if (has("g")) "g"
  item <- as.character(item)
  twice <- repeated(item)
  if (length(twice) > 0) {
    stop_arg(sprintf("`%s` must have one row per item; %s %s repeated.", name, quote_items(twice),
                     if (length(twice) > 1) "are" else "is"), call = call)
  }
  out <- data.frame(item = item, a = par$a, nu = par$nu)
  if (!is.null(guess)) {
    g <- numbers(guess)
    if (any(g[!is.na(g)] < 0 | g[!is.na(g)] >= 1)) {
      stop_arg(sprintf("`%s` must have lower asymptotes in [0, 1) in its column `%s`.", name, guess),
               call = call)
    }
    out$c <- g
  }
  out
}

# The slope set of every item: 0 for a slope of its own, k for the k-th set
# of `equal_slopes` (TRUE: all items one set; a character vector: one set;
# a list of character vectors: a set each).
slope_sets <- function(equal_slopes, items, call = NULL) {
  sets <- integer(length(items))
  if (is.null(equal_slopes) || identical(equal_slopes, FALSE)) return(sets)
  if (isTRUE(equal_slopes)) return(rep(1L, length(items)))
  if (!is.list(equal_slopes)) equal_slopes <- list(equal_slopes)
  equal_slopes <- lapply(equal_slopes, as_item_names, items, "equal_slopes", call = call)
  if (!all(vapply(equal_slopes, is.character, logical(1)))) {
    stop_arg("`equal_slopes` must be TRUE, item names or positions, or a list of them; got ",
             describe(equal_slopes), ".", call = call)
  }
  for (k in seq_along(equal_slopes)) {
    set <- equal_slopes[[k]]
    unknown <- setdiff(set, items)
    if (length(unknown) > 0) {
      stop_arg(sprintf("`equal_slopes` names items that are not in `data`: %s.", quote_items(unknown)),
               call = call)
    }
    twice <- items[items %in% set & sets > 0]
    if (length(twice) > 0) {
      stop_arg(sprintf("`equal_slopes` puts %s in more than one set.", quote_items(twice)), call = call)
    }
    sets[items %in% set] <- k
  }
  sets
}

# Is x within rounding of the finite bound b?
near_bound <- function(x, b) is.finite(b) & abs(x - b) <= 1e-6 * pmax(1, abs(b))

# Which estimates ended on a bound of their box: an items x parameters
# logical matrix. Fixed parameters and infinite bounds never count.
estimates_on_bounds <- function(par, est, box, items) {
  params <- names(est)
  on <- do.call(cbind, lapply(stats::setNames(params, params), function(p) {
    est[[p]] & (near_bound(par[[p]], box[[p]][, 1]) | near_bound(par[[p]], box[[p]][, 2]))
  }))
  rownames(on) <- items
  on
}

# The warning for estimates on a bound; its message, or NULL for none.
bound_message <- function(on_bound) {
  hit <- rowSums(on_bound) > 0
  if (!any(hit)) return(NULL)
  words <- c(a = "slope", nu = "threshold", c = "lower asymptote c")
  # A category threshold d_k is named as itself; it has no bounds argument.
  params <- colnames(on_bound)
  words <- ifelse(params %in% names(words), words[params], paste("threshold", params))
  names(words) <- params
  which_one <- apply(on_bound[hit, , drop = FALSE], 1, function(r) {
    paste(words[params[r]], collapse = " and ")
  })
  args <- paste0("`", intersect(params, c("a", "nu", "c")), "_bounds`", collapse = " / ")
  sprintf(paste0("The estimates of %s ended on a bound (%s); such an item is barely ",
                 "identified by the data. Check it, or widen %s."),
          quote_items(rownames(on_bound)[hit]), paste(which_one, collapse = ", "), args)
}

# Which estimated latent means and variances ended on a bound: a list of
# `mean` and `var`, a logical per estimated mean (variance), named by
# group.
latent_on_bounds <- function(par, box) {
  on <- function(b) {
    if (is.null(box[[b]])) return(logical(0))
    stats::setNames(near_bound(par[[b]], box[[b]][, 1]) | near_bound(par[[b]], box[[b]][, 2]),
                    rownames(box[[b]]))
  }
  list(mean = on("mean"), var = on("var"))
}

# The warning for ability distributions on a bound; NULL for none.
latent_bound_message <- function(on) {
  groups <- unique(c(names(on$mean)[on$mean], names(on$var)[on$var]))
  if (length(groups) == 0) return(NULL)
  what <- vapply(groups, function(g) {
    m <- isTRUE(on$mean[g])
    v <- isTRUE(on$var[g])
    if (m && v) "mean and variance" else if (m) "mean" else "variance"
  }, character(1))
  sprintf(paste0("The ability distribution%s of group%s %s ended on a bound (%s): the data ",
                 "of such a group say little about where its abilities lie. Check the group ",
                 "(its size, its answers), or change `mean_bounds` / `var_bounds`."),
          if (length(groups) > 1) "s" else "", if (length(groups) > 1) "s" else "",
          quote_items(groups), paste(what, collapse = ", "))
}

# The item parameters `par` (a vector per parameter) with NA where an
# item's family lacks the parameter and has no value for it that makes
# the item its family's (the threshold nu of a GPCM item of three
# categories, the d_k of a 2PL item): those are held at a value that no
# family reads while EM runs, and a table must not show them as numbers.
# The 2PL's c = 0 stays, as fit_2pl()'s tables have it.
lacking_as_na <- function(par, fams) {
  if (is.null(fams)) return(par)
  absent <- families_absent_values(fams)
  for (u in setdiff(names(par), names(absent))) {
    par[[u]][!family_has_parameter(fams, u)] <- NA_real_
  }
  par
}
