# A test with items scored in several categories (GPCM and graded items,
# with 2PL and 3PL items among them) is fitted by the common pipeline:
# fit_irt() -> prepare_model() -> estimate_model(). Its store keeps the
# answers by category (category_responses()): a block's answers are a
# sparse matrix with K_j rows for item j and one entry per answer, so that
# memory follows the answers. The E-step is the common one (estep(), whose
# log-joint asks the families for log P(x = k)), and so is the M-step's
# dispatch to the families (item_mstep()). What this file adds are the
# pieces that read the store by category: the starting values from each
# item's category proportions, the parameters by family for Louis's
# information (category_information()), and which settings of fit_irt()
# such a fit takes so far.

# The parameters of the families' items (a list by family of their own
# parameters) as the parameter set of all items (a vector per parameter
# of any family, with the families): a parameter an item's family lacks
# is NA there, or the value that makes the item its family's (c = 0).
category_par_set <- function(par, fams) {
  n <- length(fams)
  params <- family_union_parameters(fams)
  out <- lapply(stats::setNames(params, params), function(u) {
    absent <- unlist(lapply(fams$families, function(f) {
      a <- family_absent(f)
      if (u %in% names(a)) a[[u]]
    }))
    rep(if (length(absent) > 0) absent[1] else NA_real_, n)
  })
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    for (u in names(par[[i]])) out[[u]][k] <- par[[i]][[u]]
  }
  with_families(out, fams)
}

# The parameter set of all items back as a list by family.
category_par_list <- function(set, fams) {
  lapply(seq_along(fams$families), function(i) {
    k <- which(fams$of == i)
    lapply(set[family_parameters(fams$families[[i]])], `[`, k)
  })
}

# The parameters as one vector (by family, by parameter, by item).
flatten_category_par <- function(par) unlist(lapply(par, function(p) unlist(p, use.names = FALSE)))

# Whether fit_irt() takes the categories' fit: some item is a GPCM or
# graded item, or the data hold codes beyond 0 and 1. A test of right and
# wrong answers alone takes the fit of fit_2pl(), as it did before.
takes_category_fit <- function(data, itemtype) {
  (is.character(itemtype) && any(itemtype %in% category_itemtypes)) ||
    inherits(data, "quovela_long") && isTRUE(data$categories) && any(data$x > 1) ||
    (!inherits(data, c("quovela_long", "quovela_shards")) && has_category_codes(data))
}

# fit_irt()'s settings that a fit with items scored in categories takes
# so far: `given` names the arguments the call set, `dots` the control
# settings given directly. Freed items, a latent regression,
# booklets, banks and the other settings of the common fit are refused by
# class rather than passed over: each needs its own part by category (the
# answer counts of every group, the latent part of the information, ...)
# before its numbers can be trusted.
check_category_arguments <- function(data, given, dots, control, call) {
  takes <- c("data", "itemtype", "freq", "weights", "group", "c_prior", "quad_points", "se", "verbose",
             "control")
  other <- setdiff(given, c(takes, names(dots), ""))
  if (length(other) > 0) {
    stop_arg(sprintf(paste0("A fit with items scored in more than two categories takes no %s yet; ",
                            "its groups have normal ability distributions, and every item parameter ",
                            "is free and common to the groups."), paste0("`", other, "`", collapse = ", ")),
             call = call, class = "quovela_error_family")
  }
  workers <- dots$workers %||% control$workers
  if (inherits(workers, "cluster") || (!is.null(workers) && !identical(as.integer(workers), 1L))) {
    stop_arg("A fit with items scored in more than two categories runs on one core for now; ",
             "drop `workers`.", call = call, class = "quovela_error_family")
  }
  long <- inherits(data, "quovela_long")
  if (inherits(data, "quovela_shards") || (long && !isTRUE(data$categories))) {
    stop_arg("A fit with items scored in more than two categories takes a matrix or data frame ",
             "of category codes, or long data read with `long_responses(categories = TRUE)`; ",
             "sharded data are not available for it yet.",
             call = call, class = "quovela_error_family")
  }
  invisible()
}

# The starting values of a model of items scored in categories: every
# item's from the proportions of its categories (family_start_categories(),
# which a dichotomous family has too), every parameter an item's family
# lacks at its absent value (c = 0, or 0 for a value no family reads), each held where it is fixed and
# brought into its box.
category_start_values <- function(model) {
  cons <- model$constraints
  fams <- cons$families
  dat <- model$data
  K <- dat$categories$K
  offset <- c(0L, cumsum(K))
  params <- names(cons$est)
  out <- lapply(stats::setNames(params, params), function(u) cons$fixed[[u]])
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    Ki <- family_categories(fam)
    prop <- t(vapply(k, function(j) {
      v <- dat$start_counts[offset[j] + seq_len(Ki)]
      v / sum(v)
    }, numeric(Ki)))
    dim(prop) <- c(length(k), Ki)
    st <- family_start_categories(fam, prop)
    for (u in family_parameters(fam)) out[[u]][k] <- st[[u]]
  }
  for (u in params) {
    held <- !cons$est[[u]]
    out[[u]][held] <- cons$fixed[[u]][held]
    # The threshold nu of a polytomous item: a value no family reads.
    out[[u]][is.na(out[[u]]) & !family_has_parameter(fams, u)] <- 0
    out[[u]] <- pmin(pmax(out[[u]], cons$box[[u]][, 1]), cons$box[[u]][, 2])
  }
  out
}

# The observed information of a model of items scored in categories at
# `par` (its parameter set) in the layout's order: Louis's identity by
# category (category_information()), its rows mapped from the parameters
# by family to the layout's (every parameter an item's family lacks is no
# free parameter, and gets no row of its own), with the groups' means and
# variances where they are estimated.
category_observed_information <- function(model, par, backend) {
  fams <- model$constraints$families
  layout <- model$layout
  params <- layout_item_parameters(layout)
  set <- with_families(par[params], fams)
  plist <- category_par_list(set, fams)
  persons <- model_prior(par, model$quad, model$latent)
  es <- estep(backend, set, model$quad, persons)
  info <- category_information(model$data, fams, plist, model$quad, es, set,
                               prior_scale = model$data$freq_scale, persons = persons,
                               latent = model$latent, mom = group_moments(par, model$latent))
  # Where each parameter by family, by parameter, by item sits in the
  # layout, and then the groups' estimated means and variances.
  at <- unlist(lapply(seq_along(fams$families), function(i) {
    k <- which(fams$of == i)
    unlist(lapply(family_parameters(fams$families[[i]]), function(u) par_index(layout, u)[k]))
  }))
  at <- c(at, par_index(layout, "mean"), par_index(layout, "var"))
  n <- layout$size - length(par_index(layout, "weights"))
  out <- matrix(0, n, n)
  out[at, at] <- info
  meat <- attr(info, "meat")
  if (!is.null(meat)) {
    attr(out, "meat") <- matrix(0, n, n)
    attr(out, "meat")[at, at] <- meat
  }
  out
}
