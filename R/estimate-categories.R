# The fit of a test with items scored in several categories (GPCM and
# graded items, with 2PL and 3PL items among them) by marginal maximum
# likelihood with EM, on one group with a normal ability distribution.
#
# Its data are the common store of long data with the answers kept by
# category (category_responses()): a block's answers are a sparse matrix
# with K_j rows for item j and one entry per answer, so that memory
# follows the answers. The E-step is the common one (estep(), whose
# log-joint asks the families for log P(x = k) and whose sums are the
# expected counts per item, category and node), and so is the M-step's
# dispatch to the families (item_mstep()).

# The fit's store from the checked codes `resp` (response_categories() of
# a matrix, or long data's) with frequencies `freq`.
category_store <- function(resp, freq, n_nodes) {
  items <- names(resp$K)
  long <- if (is.null(resp$x)) {
    structure(list(persons = seq_len(length(resp$start) - 1L), items = items, person_column = NULL,
                   start = resp$start, item = resp$item, x = as.integer(resp$codes_x)),
              class = "quovela_long")
  } else matrix_long(resp$x, items)
  gs <- group_structure(NULL, n_persons(long), items, NULL)
  dat <- category_responses(long, resp$K, freq, gs, n_nodes)
  dat$persons <- NULL
  dat$start_counts <- category_totals(long, freq, resp$K)
  dat
}

# The summed frequencies of every item's categories (K_j entries for item
# j, in order): the starting values' proportions.
category_totals <- function(long, freq, K) {
  out <- numeric(sum(K))
  if (length(long$x) == 0) return(out)
  w <- rep.int(freq, diff(long$start))
  s <- rowsum(w, c(0L, cumsum(K))[long$item] + long$x + 1L, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

# The parameters of the items `k` of a family, each at its start, from
# the proportions of their categories.
category_start <- function(fam, store, k) {
  K <- family_categories(fam)
  offset <- c(0L, cumsum(item_categories(store$families)))
  prop <- t(vapply(k, function(j) {
    v <- store$start_counts[offset[j] + seq_len(K)]
    v / sum(v)
  }, numeric(K)))
  dim(prop) <- c(length(k), K)
  start <- family_start_categories(fam, prop)
  start[family_parameters(fam)]
}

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

# What the common M-step (item_mstep()) reads of a model, for every
# parameter of the families `fams` free in its box `boxes` (by family).
category_mstep_model <- function(store, fams, quad, boxes) {
  n <- length(fams)
  params <- family_union_parameters(fams)
  est <- lapply(stats::setNames(params, params), function(u) family_has_parameter(fams, u))
  box <- lapply(stats::setNames(params, params), function(u) matrix(NA_real_, n, 2))
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    for (u in names(boxes[[i]])) box[[u]][k, ] <- boxes[[i]][[u]]
  }
  fixed <- lapply(est, function(e) rep(NA_real_, n))
  list(constraints = list(families = fams, est = est, box = box, fixed = fixed,
                          slope_set = integer(n)),
       quad = quad, data = store)
}

# The E-step of the store at the parameters `par` (a list by family).
category_estep <- function(store, fams, par, quad) {
  estep(serial_backend(store), category_par_set(par, fams), quad,
        new_prior(matrix(quad$weights, 1L)))
}

# The parameters as one vector (by family, by parameter, by item), and back.
flatten_category_par <- function(par) unlist(lapply(par, function(p) unlist(p, use.names = FALSE)))

unflatten_category_par <- function(v, par) {
  at <- 0
  lapply(par, function(p) {
    lapply(p, function(u) {
      out <- v[at + seq_along(u)]
      at <<- at + length(u)
      out
    })
  })
}

# EM for the store `store` with the item families `fams`.
run_category_em <- function(store, fams, quad, tol, max_cycles, verbose = FALSE) {
  store$families <- fams
  par <- lapply(seq_along(fams$families), function(i) {
    category_start(fams$families[[i]], store, which(fams$of == i))
  })
  boxes <- lapply(seq_along(fams$families), function(i) {
    category_box(fams$families[[i]], sum(fams$of == i))
  })
  model <- category_mstep_model(store, fams, quad, boxes)
  est_a <- model$constraints$est$a
  trace <- numeric(0)
  converged <- FALSE
  change <- Inf
  for (cycle in seq_len(max_cycles)) {
    es <- category_estep(store, fams, par, quad)
    trace <- c(trace, es$loglik)
    old <- flatten_category_par(par)
    set <- category_par_set(par, fams)
    moved <- item_mstep(es, set, model, est_a)
    par <- category_par_list(moved, fams)
    change <- max(abs(flatten_category_par(par) - old))
    if (verbose) cat(sprintf("\rcycle %d: log-likelihood %.6f, change %.2e", cycle, es$loglik, change))
    if (change < tol) {
      converged <- TRUE
      break
    }
  }
  if (verbose) cat("\n")
  final <- category_estep(store, fams, par, quad)
  list(par = par, loglik = final$loglik, trace = c(trace, final$loglik),
       converged = converged, cycles = cycle, last_change = change, boxes = boxes)
}

# The message that names the estimates on a bound of their box (they have
# no standard error), or NULL where none is.
category_bound_message <- function(par, boxes, fams, items) {
  on <- unlist(lapply(seq_along(par), function(i) {
    k <- which(fams$of == i)
    unlist(lapply(names(par[[i]]), function(u) {
      v <- par[[i]][[u]]
      hit <- v <= boxes[[i]][[u]][, 1] | v >= boxes[[i]][[u]][, 2]
      if (any(hit)) sprintf("%s of %s", u, items[k[hit]])
    }))
  }))
  if (length(on) == 0) return(NULL)
  sprintf(paste0("Estimates on a bound of their box, which get no standard error: %s. An item ",
                 "whose slope or thresholds run to a bound is barely identified by the data ",
                 "(a category nearly empty, or answers that follow another item's)."),
          paste(on, collapse = ", "))
}

# The covariance of the estimates: the inverse of the observed information
# by Louis's identity (category_information()). An estimate on a bound of
# its box has none.
category_vcov <- function(store, fams, par, quad, boxes) {
  v <- flatten_category_par(par)
  info <- category_information(store, fams, par, quad, category_estep(store, fams, par, quad),
                               category_par_set(par, fams))
  lower <- flatten_category_par(lapply(boxes, function(b) lapply(b, function(m) m[, 1])))
  upper <- flatten_category_par(lapply(boxes, function(b) lapply(b, function(m) m[, 2])))
  inside <- v > lower & v < upper
  out <- matrix(NA_real_, length(v), length(v))
  inv <- tryCatch(solve(info[inside, inside, drop = FALSE]), error = function(e) NULL)
  if (!is.null(inv)) out[inside, inside] <- inv
  out
}

# Whether fit_irt() takes the categories' fit: some item is a GPCM or
# graded item, or the data hold codes beyond 0 and 1. A test of right and
# wrong answers alone takes the fit of fit_2pl(), as it did before.
takes_category_fit <- function(data, itemtype) {
  (is.character(itemtype) && any(itemtype %in% category_itemtypes)) ||
    inherits(data, "quovela_long") && isTRUE(data$categories) && any(data$x > 1) ||
    (!inherits(data, c("quovela_long", "quovela_shards")) && has_category_codes(data))
}

# fit_irt() of a test with items scored in categories. `given` names the
# arguments of fit_irt() the call set, of which this fit takes `data`,
# `itemtype`, `freq`, `c_prior`, `quad_points`, `se`, `verbose` and the
# control settings; any other is refused, as not available for such a
# test yet.
fit_category_items <- function(data, itemtype, freq, c_prior, quad_points, se, verbose, control,
                               dots, given, call, fit_call) {
  takes <- c("data", "itemtype", "freq", "c_prior", "quad_points", "se", "verbose", "control")
  other <- setdiff(given, c(takes, names(dots), ""))
  if (length(other) > 0) {
    stop_arg(sprintf(paste0("A fit with items scored in more than two categories takes no %s yet; ",
                            "it is one group with a normal ability distribution, every parameter ",
                            "free."), paste0("`", other, "`", collapse = ", ")),
             call = call, class = "quovela_error_family")
  }
  long <- inherits(data, "quovela_long")
  if (inherits(data, "quovela_shards") || (long && !isTRUE(data$categories))) {
    stop_arg("A fit with items scored in more than two categories takes a matrix or data frame ",
             "of category codes, or long data read with `long_responses(categories = TRUE)`; ",
             "sharded data are not available for it yet.",
             call = call, class = "quovela_error_family")
  }
  if (long && !is.null(freq)) {
    stop_arg("`freq` is for the rows of a matrix or data frame; long data's persons count once.",
             call = call, class = "quovela_error_family")
  }
  check_flag(se, "se", call = call)
  check_flag(verbose, "verbose", call = call)
  control <- fit_control(control, dots, call = call)
  quad_points <- check_count(quad_points, "quad_points", min = 5, max = 1001, call = call)
  resp <- if (long) {
    codes <- long_categories(data, call)
    list(K = codes$K, codes = codes$codes, codes_x = codes$x, start = data$start, item = data$item)
  } else response_categories(data, call = call)
  n <- if (long) length(data$persons) else nrow(resp$x)
  freq <- if (is.null(freq)) rep(1, n) else {
    if (!is.numeric(freq) || length(freq) != n || anyNA(freq) || any(!is.finite(freq)) || any(freq < 0)) {
      stop_arg(sprintf("`freq` must be %d non-negative finite numbers, one per row of `data`; got %s.",
                       n, describe(freq)), call = call)
    }
    as.numeric(freq)
  }
  fams <- category_families(itemtype, resp$K, c_prior, call)
  quad <- normal_quadrature(quad_points)
  store <- category_store(resp, freq, length(quad$nodes))
  dropped <- sum(is.na(store$index))
  if (dropped > 0) message(sprintf("%d rows with no answer left out of the fit.", dropped))
  run <- run_category_em(store, fams, quad, control$tol, control$max_cycles, verbose)
  messages <- character(0)
  if (!run$converged) {
    messages <- sprintf(paste0("EM did not converge in %d cycles; the largest parameter change of ",
                               "the last cycle was %.3g (tol = %g)."),
                        run$cycles, run$last_change, control$tol)
    warn(messages, "quovela_warning_convergence")
  }
  bound <- category_bound_message(run$par, run$boxes, fams, names(resp$K))
  if (!is.null(bound)) {
    messages <- c(messages, bound)
    warn(bound, "quovela_warning_bound")
  }
  vcov <- if (se) category_vcov(store, fams, run$par, quad, run$boxes)
  persons <- if (long) data$persons else person_ids(data)
  new_category_fit(run, resp, store, fams, quad, vcov, freq, messages, persons, fit_call)
}

# The families of the items from `itemtype` (one for all or one per item)
# and their numbers of categories `K`.
category_families <- function(itemtype, K, c_prior, call) {
  n <- length(K)
  allowed <- c("2PL", "3PL", category_itemtypes)
  if (!is.character(itemtype) || anyNA(itemtype) || !length(itemtype) %in% c(1L, n)) {
    stop_arg(sprintf(paste0("`itemtype` of a test scored in categories must be %s, one for all ",
                            "items or one per item (%d); got %s."),
                     paste0("\"", allowed, "\"", collapse = ", "), n, describe(itemtype)),
             call = call, class = "quovela_error_itemtype")
  }
  types <- rep_len(itemtype, n)
  if ("Rasch" %in% types) {
    stop_arg("Rasch items in a test scored in categories are not available yet; use \"2PL\".",
             call = call, class = "quovela_error_family")
  }
  unknown <- setdiff(types, allowed)
  if (length(unknown) > 0) {
    stop_arg(sprintf("`itemtype` must name item types among %s; got %s.",
                     paste0("\"", allowed, "\"", collapse = ", "), quote_items(unknown)),
             call = call, class = "quovela_error_itemtype")
  }
  binary <- types %in% c("2PL", "3PL") & K > 2
  if (any(binary)) {
    stop_arg(sprintf(paste0("%s and %s items take two categories; %s have more (%s): make them ",
                            "\"gpcm\" or \"graded\" items."), "2PL", "3PL",
                     quote_items(names(K)[binary]), paste(K[binary], collapse = ", ")),
             call = call, class = "quovela_error_itemtype")
  }
  key <- ifelse(types %in% category_itemtypes, paste(types, K), types)
  used <- unique(key)
  make <- function(u) {
    parts <- strsplit(u, " ")[[1]]
    switch(parts[1], `2PL` = family_2pl(), `3PL` = family_3pl(c_prior),
           gpcm = family_gpcm(as.integer(parts[2])), graded = family_graded(as.integer(parts[2])))
  }
  item_families(lapply(used, make), match(key, used))
}

# The fit's object: class "quovela_categories", `persons` the ids of the
# caller's rows (person_ids()).
new_category_fit <- function(run, resp, store, fams, quad, vcov, freq, messages, persons, call) {
  items <- names(resp$K)
  Kmax <- max(resp$K)
  has_c <- any(vapply(fams$families, function(f) "c" %in% family_parameters(f), logical(1)))
  cols <- c("a", if (has_c) "c", threshold_names(Kmax))
  coefs <- matrix(NA_real_, length(items), length(cols), dimnames = list(items, cols))
  # An item without a lower asymptote has c = 0, as in fit_2pl()'s table;
  # a threshold beyond an item's categories is NA.
  if (has_c) coefs[, "c"] <- 0
  names_se <- character(0)
  for (i in seq_along(fams$families)) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    p <- run$par[[i]]
    for (u in family_parameters(fam)) {
      # An item of two categories has its threshold nu as d1.
      col <- if (u == "nu") "d1" else u
      coefs[k, col] <- p[[u]]
      names_se <- c(names_se, sprintf("%s:%s", items[k], col))
    }
  }
  if (!is.null(vcov)) dimnames(vcov) <- list(names_se, names_se)
  structure(list(coefficients = coefs, vcov = vcov, loglik = run$loglik,
                 logpost = run$loglik + sum(vapply(seq_along(fams$families), function(i) {
                   lp <- family_log_prior(fams$families[[i]], run$par[[i]])
                   if (is.null(lp)) 0 else sum(lp$value)
                 }, numeric(1))),
                 loglik_trace = run$trace, converged = run$converged, cycles = run$cycles,
                 last_change = run$last_change, messages = messages,
                 n_persons = sum(freq[!is.na(store$index)]), n_par = length(names_se),
                 itemtype = family_names(fams), categories = resp$K, codes = resp$codes,
                 par = run$par, families = fams, quad = quad, store = store,
                 persons = persons, call = call),
            class = "quovela_categories")
}
