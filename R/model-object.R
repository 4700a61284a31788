# The model object from its parts, whatever holds its data (the caller's
# matrix or long data, or shards on workers): its free parameters, the
# constraints of its virtual items, and the check that its scale is set.

# The model object from its parts, whatever holds the data: the group
# structure, the response store `dat`, the item constraints, the ability
# model (with a regression's moments), the quadrature and the settings;
# the number of the data's rows and of those dropped, the data's
# fingerprint and the answer counts of every item in every group.
assemble_model <- function(gs, dat, cons, latent, quad, control, n_rows, n_dropped, signature,
                           counts) {
  # The model keeps the settings, not a cluster's connections (the fit
  # keeps the cluster).
  if (inherits(control$workers, "cluster")) control$workers <- 1L
  # A checkpoint is the fit's that was asked for one, not its refits'.
  control["checkpoint"] <- list(NULL)
  latent$n_groups <- n_groups(gs)
  free <- latent_free(latent)
  vcons <- virtual_constraints(cons, gs, latent)
  layout <- par_layout(gs$virtual$label, gs$levels, latent$type, length(quad$nodes), free$mean,
                       free$var, terms = latent$regression$terms %||% character(),
                       item_pars = names(cons$est))
  structure(list(
    items = gs$items, groups = gs, data = dat, item_constraints = cons, constraints = vcons,
    latent = latent, layout = layout, free = free_parameters(layout, vcons),
    quad = quad, control = control, n_rows = n_rows,
    n_dropped = n_dropped, signature = signature, answer_counts = counts,
    expand_scale = latent$type == "normal" && latent$n_groups > 1
  ), class = "quovela_model")
}

# The item constraints of `items` (model_constraints() of the list
# `constraints` of fit_2pl()'s arguments) and the ability model of the
# groups of `gs` (`latent`, `latent_bounds`, the reference group's mean and
# variance), checked to set the scale; `regression` says whether a latent
# regression is asked for, which needs normal abilities.
items_and_abilities <- function(items, gs, constraints, latent, latent_bounds, reference,
                                regression = FALSE, call = NULL) {
  types <- constraints$item_types
  constraints$item_types <- NULL
  if (!is.null(types)) constraints <- typed_constraints(constraints, types, items, call)
  # The call is passed quoted: do.call() would evaluate it.
  cons <- do.call(model_constraints, c(list(items), constraints, list(call = call)), quote = TRUE)
  if (!is.null(cons$families)) check_family_constraints(cons, items, call)
  if (any(cons$est$a & cons$slope_set == 0) && length(items) < 3) {
    stop_arg(sprintf(paste0("`data` must have at least 3 items when any slope is ",
                            "estimated on its own; got %d."), length(items)), call = call)
  }
  abilities <- ability_model(latent[1], n_groups(gs), latent_bounds, reference$mean, reference$var)
  check_scale_identified(cons, abilities, call)
  if (regression && abilities$type != "normal") {
    stop_arg("A latent regression needs normal abilities; got `latent = \"histogram\"`.", call = call)
  }
  list(cons = cons, abilities = abilities)
}

# The arguments of model_constraints() of fit_irt()'s item types `types`
# (itemtype, c_prior, fixed_c, c_bounds): the items' families, and the
# slopes of the Rasch items held at 1.
typed_constraints <- function(constraints, types, items, call = NULL) {
  fams <- itemtype_families(types$itemtype, items, types$c_prior, call, types$K)
  if (any(fams$rasch)) {
    fixed <- fixed_values(constraints$fixed_a, "fixed_a", items, call)
    both <- fams$rasch & !is.na(fixed) & fixed != 1
    if (any(both)) {
      stop_arg(sprintf("`fixed_a` gives %s a slope other than 1, but `itemtype` makes %s Rasch items.",
                       quote_items(items[both]), if (sum(both) > 1) "them" else "it"), call = call)
    }
    fixed[fams$rasch] <- 1
    constraints$fixed_a <- fixed
  }
  fams <- fams$families
  if (!any(family_has_parameter(fams, "c"))) {
    given <- c(fixed_c = !is.null(types$fixed_c), c_bounds = !is.null(types$c_bounds))
    if (any(given)) {
      stop_arg(sprintf("`%s` is for 3PL items; `itemtype` makes none.", names(given)[given][1]),
               call = call)
    }
  }
  # A 3PL item with its c held at 0 is a 2PL item, and is fitted as one
  # (by the native M-step), so that it gives the 2PL's estimates exactly.
  if (!is.null(types$fixed_c)) {
    c0 <- fixed_values(types$fixed_c, "fixed_c", items, call)
    as_2pl <- which(!is.na(c0) & c0 == 0 & family_has_parameter(fams, "c"))
    if (length(as_2pl) > 0) {
      fams <- families_with(fams, as_2pl, family_2pl())
      c0[as_2pl] <- NA
      types$fixed_c <- c0
    }
  }
  constraints$families <- fams
  constraints$fixed_c <- types$fixed_c
  constraints$c_bounds <- types$c_bounds
  constraints
}

# Constraints that items of families other than the 2PL's cannot take:
# equal slopes. The M-step steps a shared slope of 3PL items with their
# other parameters in turn (item_mstep()), but it is checked only for the
# copies of one freed item (the split of a DIF test), not for sets that
# users make across items.
check_family_constraints <- function(cons, items, call = NULL) {
  other <- !vapply(cons$families$families, inherits, logical(1), "quovela_family_2pl")[cons$families$of]
  in_set <- other & cons$slope_set > 0
  if (any(in_set)) {
    stop_arg(sprintf("`equal_slopes` is for 2PL items; %s %s of item type %s.",
                     quote_items(items[in_set]), if (sum(in_set) > 1) "are" else "is",
                     quote_items(unique(family_names(cons$families)[in_set]))), call = call)
  }
  invisible()
}

# The scale of the abilities needs an origin and a unit: the reference
# group's mean and variance, unless they are estimated, when fixed item
# parameters must set them.
check_scale_identified <- function(cons, latent, call = NULL) {
  if (is.na(latent$ref_mean) && all(cons$est$nu)) {
    stop_arg(paste0("`ref_mean = NA` estimates the reference group's mean, which leaves the ",
                    "origin of the scale to fixed thresholds; none is fixed. Fix some with ",
                    "`fixed_nu` or `fixed_items`, or keep `ref_mean` a number."), call = call)
  }
  if (is.na(latent$ref_var) && all(cons$est$a)) {
    stop_arg(paste0("`ref_var = NA` estimates the reference group's variance, which leaves the ",
                    "unit of the scale to fixed slopes; none is fixed. Fix some with `fixed_a` ",
                    "or `fixed_items` (for the Rasch model, `fixed_a = 1`), or keep `ref_var` a ",
                    "number."), call = call)
  }
  if (latent$type == "histogram" && is.na(latent$ref_mean) && !is.na(latent$ref_var)) {
    stop_arg(paste0("A histogram's variance can be held only with its mean: with ",
                    "`latent = \"histogram\"` and `ref_mean = NA`, set `ref_var = NA` too."),
             call = call)
  }
  invisible()
}

# The free parameters of a layout under the constraints `cons` of its
# virtual items: for every parameter, the free parameter it is, numbered in
# the layout's order (the slopes of a set are one free parameter, at the
# place of the set's first slope), 0 for a fixed one; and their number.
# The weights of a histogram are left out (0): they have no standard errors.
free_parameters <- function(layout, cons) {
  key <- character(layout$size)
  for (p in names(cons$est)) {
    at <- par_index(layout, p)
    own <- paste0(p, ":", seq_along(at))
    if (p == "a") own[cons$slope_set > 0] <- paste0("a-set:", cons$slope_set[cons$slope_set > 0])
    if (p == "c" && !is.null(cons$c_set)) own[cons$c_set > 0] <- paste0("c-set:", cons$c_set[cons$c_set > 0])
    own[!cons$est[[p]]] <- ""
    key[at] <- own
  }
  for (b in intersect(c("mean", "var", "beta"), names(layout$blocks))) {
    at <- par_index(layout, b)
    key[at] <- paste0(b, ":", seq_along(at))
  }
  index <- match(key, unique(key[key != ""]))
  index[key == ""] <- 0L
  list(index = as.integer(index), n = length(unique(key[key != ""])))
}

# The constraints of the virtual items: each takes those of its item (a
# freed item's copies keep its fixed values and its slope set). The bounds
# of the estimated latent means and variances, a row per group.
virtual_constraints <- function(cons, gs, latent) {
  on <- gs$virtual$item
  box <- lapply(cons$box, function(b) {
    m <- b[on, , drop = FALSE]
    rownames(m) <- gs$virtual$label
    m
  })
  free <- latent_free(latent)
  for (b in c("mean", "var")) {
    if (any(free[[b]])) {
      box[[b]] <- matrix(latent$bounds[[b]], sum(free[[b]]), 2, byrow = TRUE,
                         dimnames = list(gs$levels[free[[b]]], c("lower", "upper")))
    }
  }
  out <- list(box = box, fixed = lapply(cons$fixed, `[`, on), est = lapply(cons$est, `[`, on),
              slope_set = cons$slope_set[on])
  # The copies of an item whose lower asymptote is shared share it.
  if (!is.null(cons$c_set)) out$c_set <- cons$c_set[on]
  # A freed item's copies are of its family.
  if (!is.null(cons$families)) out$families <- cons$families[on]
  out
}
