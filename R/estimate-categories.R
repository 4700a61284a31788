# The fit of a test with items scored in several categories (GPCM and
# graded items, with 2PL and 3PL items among them) by marginal maximum
# likelihood with EM, on one group with a normal ability distribution.
#
# The answers are kept as a sparse indicator matrix with one column per
# category of every item (K_j columns for item j) and one entry per
# answer, so that memory follows the answers, not persons x items x
# categories. The log-joint of a row at the nodes is one product of its
# indicators with the items' log P(x = k) (K rows per item), and the
# E-step's expected counts per item, category and node are one product of
# the indicators' transpose with the posterior. Rows are taken in blocks,
# so that the posterior (rows x nodes) stays bounded.

# The fit's data: the indicators `Z` of the working rows (identical rows
# collapsed), their frequencies, each caller's row's working row, and the
# column of every item's first category.
category_store <- function(resp, freq) {
  if (is.null(resp$x)) return(long_category_store(resp))
  x <- resp$x
  K <- resp$K
  answered <- rowSums(!is.na(x)) > 0
  key <- do.call(paste, c(as.data.frame(x), sep = "\r"))
  first <- match(key, key)
  keep <- which(answered & first == seq_along(first))
  row_of <- match(first, keep)
  row_of[!answered] <- NA_integer_
  f <- as.vector(rowsum(freq[answered], row_of[answered], reorder = TRUE))
  offset <- c(0L, cumsum(K))[seq_along(K)]
  w <- x[keep, , drop = FALSE]
  obs <- which(!is.na(w), arr.ind = TRUE)
  Z <- Matrix::sparseMatrix(i = obs[, 1], j = offset[obs[, 2]] + w[obs] + 1L, x = 1,
                            dims = c(length(keep), sum(K)))
  list(Z = Z, freq = f, row_of = row_of, offset = offset, K = K)
}

# The store of long data's codes (long_categories(), with the long data's
# `start` and `item`): a working row per person, each of frequency 1.
long_category_store <- function(resp) {
  n <- length(resp$start) - 1L
  offset <- c(0L, cumsum(resp$K))[seq_along(resp$K)]
  Z <- Matrix::sparseMatrix(i = rep.int(seq_len(n), diff(resp$start)),
                            j = offset[resp$item] + resp$codes_x + 1L, x = 1,
                            dims = c(n, sum(resp$K)))
  list(Z = Z, freq = rep(1, n), row_of = seq_len(n), offset = offset, K = resp$K)
}

# The log P(x = k) of every item's categories at the nodes, stacked in the
# order of the store's columns (sum K x nodes).
category_log_terms <- function(fams, par, nodes) {
  K <- vapply(fams$families, family_categories, integer(1))[fams$of]
  out <- matrix(0, sum(K), length(nodes))
  offset <- c(0L, cumsum(K))
  for (i in seq_along(fams$families)) {
    k <- which(fams$of == i)
    lp <- family_category_log_prob(fams$families[[i]], par[[i]], nodes)
    for (s in seq_along(k)) out[offset[k[s]] + seq_len(K[k[s]]), ] <- lp[s, , ]
  }
  out
}

# One E-step: the expected counts of every item's categories at the nodes
# (sum K x nodes, the store's column order), and the log-likelihood.
category_estep <- function(store, fams, par, quad, block_size = 5000L) {
  lp <- category_log_terms(fams, par, quad$nodes)
  log_w <- log(quad$weights)
  n <- nrow(store$Z)
  r <- matrix(0, ncol(store$Z), length(quad$nodes))
  loglik <- 0
  post_mean <- numeric(n)
  for (start in seq(1L, n, by = block_size)) {
    rows <- start:min(n, start + block_size - 1L)
    z <- store$Z[rows, , drop = FALSE]
    lj <- as.matrix(z %*% lp) + rep(log_w, each = length(rows))
    m <- row_max(lj)
    e <- exp(lj - m)
    total <- rowSums(e)
    f <- store$freq[rows]
    loglik <- loglik + sum(f * (m + log(total)))
    r <- r + as.matrix(Matrix::crossprod(z, e * (f / total)))
  }
  list(r = r, loglik = loglik)
}

# The expected counts of the items `k` as items x K x nodes.
category_counts <- function(r, store, k, K) {
  out <- array(0, c(length(k), K, ncol(r)))
  for (s in seq_along(k)) out[s, , ] <- r[store$offset[k[s]] + seq_len(K), , drop = FALSE]
  out
}

# The parameters of the items `k` of a family, each at its start, from
# the proportions of their categories.
category_start <- function(fam, store, k) {
  K <- family_categories(fam)
  counts <- Matrix::colSums(store$Z * store$freq)
  prop <- t(vapply(k, function(j) {
    v <- counts[store$offset[j] + seq_len(K)]
    v / sum(v)
  }, numeric(K)))
  dim(prop) <- c(length(k), K)
  start <- family_start_categories(fam, prop)
  start[family_parameters(fam)]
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
  par <- lapply(seq_along(fams$families), function(i) {
    category_start(fams$families[[i]], store, which(fams$of == i))
  })
  boxes <- lapply(seq_along(fams$families), function(i) {
    category_box(fams$families[[i]], sum(fams$of == i))
  })
  trace <- numeric(0)
  converged <- FALSE
  change <- Inf
  for (cycle in seq_len(max_cycles)) {
    es <- category_estep(store, fams, par, quad)
    trace <- c(trace, es$loglik)
    old <- flatten_category_par(par)
    par <- lapply(seq_along(fams$families), function(i) {
      fam <- fams$families[[i]]
      k <- which(fams$of == i)
      r <- category_counts(es$r, store, k, family_categories(fam))
      est <- lapply(par[[i]], function(u) rep(TRUE, length(u)))
      family_mstep_categories(fam, r, par[[i]], est, boxes[[i]], quad$nodes)[family_parameters(fam)]
    })
    change <- max(abs(flatten_category_par(par) - old))
    if (verbose) cat(sprintf("\rcycle %d: log-likelihood %.6f, change %.2e", cycle, es$loglik, change))
    if (change < tol) {
      converged <- TRUE
      break
    }
  }
  if (verbose) cat("\n")
  final <- category_estep(store, fams, par, quad)
  list(par = par, loglik = final$loglik, r = final$r, trace = c(trace, final$loglik),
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

# The score of the marginal log-likelihood in every parameter (Fisher's
# identity: the expected complete-data score at the E-step's counts).
category_score <- function(store, fams, par, quad) {
  es <- category_estep(store, fams, par, quad)
  unlist(lapply(seq_along(fams$families), function(i) {
    fam <- fams$families[[i]]
    k <- which(fams$of == i)
    r <- category_counts(es$r, store, k, family_categories(fam))
    g <- family_category_log_derivs(fam, par[[i]], quad$nodes)
    out <- vapply(family_parameters(fam), function(u) sum_by_item(r * g[[u]]), numeric(length(k)))
    dim(out) <- c(length(k), length(family_parameters(fam)))
    # The 3PL's prior on c: the information is that of the log-posterior.
    lp <- family_log_prior(fam, par[[i]])
    if (!is.null(lp)) out <- out + lp$grad
    as.vector(out)
  }))
}

# The covariance of the estimates: the inverse of the observed information,
# the central differences of the analytic score (two E-steps per
# parameter). An estimate on a bound of its box has none.
category_vcov <- function(store, fams, par, quad, boxes) {
  v <- flatten_category_par(par)
  h <- 1e-5 * pmax(1, abs(v))
  info <- matrix(0, length(v), length(v))
  for (i in seq_along(v)) {
    up <- down <- v
    up[i] <- v[i] + h[i]
    down[i] <- v[i] - h[i]
    info[, i] <- -(category_score(store, fams, unflatten_category_par(up, par), quad) -
                     category_score(store, fams, unflatten_category_par(down, par), quad)) / (2 * h[i])
  }
  info <- (info + t(info)) / 2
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
  store <- category_store(resp, freq)
  dropped <- sum(is.na(store$row_of))
  if (dropped > 0) message(sprintf("%d rows with no answer left out of the fit.", dropped))
  quad <- normal_quadrature(quad_points)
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
                 n_persons = sum(freq[!is.na(store$row_of)]), n_par = length(names_se),
                 itemtype = family_names(fams), categories = resp$K, codes = resp$codes,
                 par = run$par, families = fams, quad = quad, store = store,
                 persons = persons, call = call),
            class = "quovela_categories")
}
