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
#   item_constraints  the constraints of the items: the box of bounds
#                     (items x (lower, upper) for `a` and `nu`), the fixed
#                     slopes (NA where estimated) and `est_a`;
#   constraints       the same for the virtual items, with the bounds of
#                     the latent means and variances (`box$mean`, `box$var`);
#   latent            the ability distributions: `type` ("normal" or
#                     "histogram"), `n_groups` and `bounds`;
#   layout            the layout of the parameter vector (par_layout());
#   quad              the quadrature nodes and weights;
#   control           the numerical settings (quovela_control()), without
#                     a cluster's connections;
#   n_rows, n_dropped the rows of the data, and those that answered nothing;
#   signature         fingerprints of the data by which anova() tells fits
#                     of the same data.

# The model of fit_2pl()'s arguments, all checked.
prepare_model <- function(data, freq, fixed_a, a_bounds, nu_bounds, quad_points, group, free_items,
                          latent, latent_bounds, control, call = NULL) {
  quad_points <- check_count(quad_points, "quad_points", min = 5, max = 1001, call = call)
  if (!is.character(latent) || !latent[1] %in% c("normal", "histogram")) {
    stop_arg("`latent` must be \"normal\" or \"histogram\"; got ", describe(latent), ".",
             call = call)
  }
  resp <- response_matrix(data, call = call)
  items <- item_names(data)
  freq <- check_freq(freq, nrow(resp), call = call)
  gs <- group_structure(group, nrow(resp), items, free_items, call)
  cons <- model_constraints(items, fixed_a, a_bounds, nu_bounds, call = call)
  if (any(cons$est_a) && length(items) < 3) {
    stop_arg(sprintf(paste0("`data` must have at least 3 items when any slope is ",
                            "estimated; got %d."), length(items)), call = call)
  }
  build_model(resp, freq, gs, cons, latent[1], latent_bounds, quad_points, control, call)
}

# The model of an item-level response matrix `resp` with frequencies `freq`,
# group structure `gs` and item constraints `cons`.
build_model <- function(resp, freq, gs, cons, latent, latent_bounds, n_nodes, control,
                        call = NULL) {
  items <- gs$items
  answered <- answered_rows(resp)
  weight <- freq * answered
  check_identified(resp, weight, items, call = call)
  check_freed_identified(resp, weight, gs, items, call)
  check_total_weight(weight, call = call)
  check_groups_counted(gs, weight, call)
  if (!all(answered)) {
    message(sprintf("Dropping %d person%s who answered no item.", sum(!answered),
                    if (sum(!answered) == 1) "" else "s"))
  }
  signature <- data_signature(resp, weight, gs)
  k <- weight_scale(weight)
  dat <- new_responses(resp, times_power_of_two(freq, k), answered, gs, n_nodes,
                       control$block_rows)
  dat$freq_scale <- 2^k
  # The model keeps the settings, not a cluster's connections.
  control["cluster"] <- list(NULL)
  structure(list(
    items = items, groups = gs, data = dat, item_constraints = cons,
    constraints = virtual_constraints(cons, gs, latent, latent_bounds),
    latent = list(type = latent, n_groups = n_groups(gs), bounds = latent_bounds),
    layout = par_layout(gs$virtual$label, gs$levels, latent, n_nodes),
    quad = normal_quadrature(n_nodes), control = control, n_rows = nrow(resp),
    n_dropped = sum(!answered), signature = signature
  ), class = "quovela_model")
}

# The model with the items `free_items` (names, or NULL) freed across its
# groups instead of those it frees; `anchored = FALSE` allows freeing all
# of them, for a model that is evaluated but not estimated.
model_with <- function(model, free_items, anchored = TRUE) {
  tab <- item_table(model)
  gs <- group_structure(tab$group, length(tab$freq), model$items,
                        if (length(free_items) > 0) free_items, anchored = anchored)
  build_model(tab$resp, tab$freq, gs, model$item_constraints, model$latent$type,
              model$latent$bounds, length(model$quad$nodes), model$control)
}

# The model's data as a table over its items (not its virtual items): the
# working rows, their frequencies on the caller's scale and their groups.
item_table <- function(model) item_level_responses(model$data, model$groups)

# The constraints of the virtual items: each takes those of its item. With
# normal ability distributions in several groups, the bounds of their
# means and variances.
virtual_constraints <- function(cons, gs, latent, latent_bounds) {
  on <- gs$virtual$item
  box <- lapply(cons$box, function(b) {
    m <- b[on, , drop = FALSE]
    rownames(m) <- gs$virtual$label
    m
  })
  if (latent == "normal" && n_groups(gs) > 1) {
    sides <- list(gs$levels[-1], c("lower", "upper"))
    box$mean <- matrix(latent_bounds$mean, n_groups(gs) - 1, 2, byrow = TRUE, dimnames = sides)
    box$var <- matrix(latent_bounds$var, n_groups(gs) - 1, 2, byrow = TRUE, dimnames = sides)
  }
  list(box = box, fixed = cons$fixed[on], est_a = cons$est_a[on])
}

# Starting values of a model: the items' from their classical statistics,
# every group's ability distribution N(0, 1).
model_start <- function(model) {
  cons <- model$constraints
  start <- start_values(model$data, cons$est_a, cons$fixed, cons$box)
  c(start, latent_start(model$latent$type, model$latent$n_groups, model$quad))
}

# Starting values for `model` from the estimates of `fit`, a fit of the same
# items: a virtual item takes the estimates of its item in its group, or of
# the item's reference-group copy where the fit freed it and the model does
# not; the ability distributions are the fit's.
start_from <- function(fit, model) {
  old <- fit$model$groups$virtual
  new <- model$groups$virtual
  at <- vapply(seq_len(nrow(new)), function(k) {
    same <- which(old$item == new$item[k])
    if (length(same) == 1) return(same)
    same[old$group[same] == max(1L, new$group[k])]
  }, integer(1))
  par <- fit$par
  start <- lapply(par[item_parameters], function(p) unname(p[at]))
  c(start, par[setdiff(names(par), item_parameters)])
}

# The prior weights of every group of a model at the parameters `par`
# (groups x nodes).
prior_weights <- function(model, par) model_prior(par, model$quad, model$latent)

# The number of free parameters of a model: the estimated parameters of
# its layout, and for a histogram every group's weights, less one each for
# their sum, and two for the reference group's mean and variance.
n_free_parameters <- function(model) {
  extra <- if (model$latent$type == "histogram") {
    as.integer(model$latent$n_groups * (length(model$quad$nodes) - 1L) - 2L)
  } else 0L
  sum(par_estimated(model$layout, model$constraints$est_a)) + extra
}

# The item parameters of a fit as a parameter set, list(a, nu), named by
# (virtual) item.
item_par <- function(fit) fit$par[item_parameters]
