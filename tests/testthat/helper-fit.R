# Shared fits and data for the model-level tests. Fitting is cheap, but the
# same few fits are reused across files.

lsat6_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- fit_2pl(lsat6[1:5], freq = lsat6$freq, verbose = FALSE)
    fit
  }
})

# 1500 persons, 6 items with known parameters.
sim_truth <- list(a = c(0.8, 1.2, 1.6, 1.0, 2.0, 0.6), nu = c(-1, -0.5, 0, 0.4, 0.8, 1.2))
sim_data <- function(n = 1500, seed = 42) {
  x <- simulate_2pl(n, sim_truth$a, sim_truth$nu, seed = seed)
  attr(x, "theta") <- NULL
  x
}

# The pattern table expanded to one row per person.
expand_patterns <- function(tab, freq) tab[rep(seq_len(nrow(tab)), freq), , drop = FALSE]

# Marginal log-likelihood at arbitrary parameters, for numerical derivatives.
loglik_at <- function(fit, a, nu) estep_at(fit$model, list(a = a, nu = nu))$loglik

numeric_hessian <- function(fit, h = 1e-4) {
  p0 <- pack_par(fit$model$layout, list(a = coef(fit)[, "a"], nu = coef(fit)[, "nu"]))
  ll <- function(p) {
    par <- unpack_par(fit$model$layout, p)
    loglik_at(fit, par$a, par$nu)
  }
  k <- length(p0)
  H <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    ei <- replace(numeric(k), i, h)
    ej <- replace(numeric(k), j, h)
    H[i, j] <- H[j, i] <-
      (ll(p0 + ei + ej) - ll(p0 + ei - ej) - ll(p0 - ei + ej) + ll(p0 - ei - ej)) / (4 * h^2)
  }
  H
}

# The one-item-per-person design: each third of 900 persons answers one of
# three items, nothing else.
one_item_each <- function() {
  x <- simulate_2pl(900, c(1, 1, 1), c(-1, 0, 1), seed = 5)
  m <- matrix(NA_integer_, 900, 3, dimnames = list(NULL, colnames(x)))
  g <- rep(1:3, each = 300)
  for (k in 1:3) m[g == k, k] <- x[g == k, k]
  m
}

# The threshold, slope held at `a`, at which the model's marginal
# proportion correct under the quadrature prior equals `p`.
threshold_for_proportion <- function(p, a, quad) {
  stats::uniroot(function(nu) sum(quad$weights * plogis(a * quad$nodes - nu)) - p,
                 c(-20, 20), tol = 1e-12)$root
}

expect_monotone_trace <- function(fit) {
  tr <- fit$loglik_trace
  expect_gte(min(diff(tr)), -1e-9 * abs(tr[1]))
}

# Two or three groups with known ability distributions; `dif` shifts item
# 4's threshold in the second group.
group_truth <- list(a = c(0.8, 1.2, 1.6, 1.0, 2.0, 0.6, 1.3, 0.9),
                    nu = c(-1, -0.5, 0, 0.4, 0.8, 1.2, -0.2, 0.3))
group_data <- function(sizes = c(A = 1500, B = 1500), mean = c(0, 0.5), var = c(1, 0.7),
                       seed = 5, dif = 0) {
  g <- rep(names(sizes), sizes)
  nu <- matrix(group_truth$nu, length(group_truth$nu), length(sizes))
  nu[4, 2] <- nu[4, 2] + dif
  x <- simulate_2pl(sum(sizes), group_truth$a, nu, group = g, mean = mean, var = var, seed = seed)
  attr(x, "theta") <- NULL
  attr(x, "group") <- NULL
  list(x = x, group = g)
}

# The marginal log-likelihood of a fit at a parameter vector in its layout.
loglik_at_vector <- function(fit, p) estep_at(fit$model, unpack_par(fit$model$layout, p))$loglik

# The Hessian of the marginal log-likelihood in every parameter of a fit's
# layout, by central second differences at its estimates.
layout_hessian <- function(fit, h = 1e-4) {
  p0 <- pack_par(fit$model$layout, fit$par)
  k <- length(p0)
  hess <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    ei <- replace(numeric(k), i, h)
    ej <- replace(numeric(k), j, h)
    hess[i, j] <- hess[j, i] <- (loglik_at_vector(fit, p0 + ei + ej) -
      loglik_at_vector(fit, p0 + ei - ej) - loglik_at_vector(fit, p0 - ei + ej) +
      loglik_at_vector(fit, p0 - ei - ej)) / (4 * h^2)
  }
  hess
}

# Five groups in a chain of test forms: group k answers a window of `width`
# items, consecutive windows share `overlap`; the items that only the first
# group answers have known values (`fixed`).
five_group_chain <- function(sizes, seed, width = 16, overlap = 6) {
  withr::local_seed(seed)
  step <- width - overlap
  n_items <- step * 4 + width
  a <- stats::runif(n_items, 0.8, 1.8)
  nu <- stats::rnorm(n_items, 0, 0.7)
  names(a) <- names(nu) <- sprintf("i%02d", seq_len(n_items))
  means <- c(0.2, -0.4, 0.5, 1.0, -0.6)
  sds <- c(1, 0.8, 1.3, 0.9, 1.1)
  g <- rep(LETTERS[1:5], sizes)
  x <- simulate_2pl(sum(sizes), a, nu, group = g, mean = means, var = sds^2, seed = seed)
  attributes(x)[c("theta", "group")] <- NULL
  for (k in 1:5) x[g == LETTERS[k], -(step * (k - 1) + seq_len(width))] <- NA
  fixed <- seq_len(step)
  list(x = x, group = g, a = a, nu = nu, means = means, sds = sds, fixed = fixed,
       bank = data.frame(item = names(a)[fixed], a = a[fixed], nu = nu[fixed]))
}

# Outfit and infit over the persons' posteriors the slow way, from the
# answers `x` (NA missing), frequencies `freq` and groups `group` (1, 2,
# ..., NULL for one) of a fit of the 2PL: the mean squares as integrals at
# the nodes, and their spreads from every person's contributions less
# their least-squares regression on the person's scores, the scores by
# central differences of each person's log-likelihood in the parameters
# the fit estimated (slopes, thresholds, and the latent moments of the
# groups after the first).
slow_mean_squares <- function(fit, x, freq, group = NULL) {
  nodes <- fit$model$quad$nodes
  if (is.null(group)) group <- rep(1L, nrow(x))
  cf <- coef(fit)
  n_groups <- max(group)
  lat <- fit$par[c("mean", "var")]
  # Columns of `x` in each group for the fit's virtual items.
  vitems <- rownames(cf)
  col_of <- function(g) {
    base <- sub("\\[.*\\]$", "", vitems)
    in_group <- !grepl("\\[", vitems) | grepl(sprintf("\\[%s\\]$", c("A", "B")[g]), vitems)
    ifelse(in_group, match(base, colnames(x)), NA)
  }
  person_ll <- function(a, nu, mean, var, post = FALSE) {
    out <- matrix(0, nrow(x), length(nodes))
    for (g in seq_len(n_groups)) {
      rows <- which(group == g)
      w <- if (g == 1) fit$latent_weights[1, ] else {
        l <- -(nodes - mean[g])^2 / (2 * var[g])
        exp(l - max(l)) / sum(exp(l - max(l)))
      }
      cols <- col_of(g)
      lp <- matrix(log(w), length(rows), length(nodes), byrow = TRUE)
      for (j in which(!is.na(cols))) {
        xj <- x[rows, cols[j]]
        p <- plogis(a[j] * nodes - nu[j])
        seen <- !is.na(xj)
        lp[seen, ] <- lp[seen, ] + outer(xj[seen], log(p)) + outer(1 - xj[seen], log(1 - p))
      }
      out[rows, ] <- lp
    }
    m <- apply(out, 1, max)
    if (post) return(exp(out - m) / rowSums(exp(out - m)))
    m + log(rowSums(exp(out - m)))
  }
  mean0 <- c(0, if (n_groups > 1) lat$mean)
  var0 <- c(1, if (n_groups > 1) lat$var)
  theta0 <- c(cf[, "a"], cf[, "nu"], mean0[-1], var0[-1])
  k <- nrow(cf)
  ll_at <- function(th) {
    person_ll(th[1:k], th[k + 1:k], c(0, th[2 * k + seq_len(n_groups - 1)]),
              c(1, th[2 * k + n_groups - 1 + seq_len(n_groups - 1)]))
  }
  h <- 1e-5
  scores <- vapply(seq_along(theta0), function(i) {
    e <- replace(numeric(length(theta0)), i, h)
    (ll_at(theta0 + e) - ll_at(theta0 - e)) / (2 * h)
  }, numeric(nrow(x)))
  # The estimated parameters: a fixed slope has no score, a set of equal
  # slopes one, the sum of its items'.
  cons <- fit$model$constraints
  sets <- ifelse(cons$slope_set > 0, -cons$slope_set, seq_len(k))
  slope_map <- outer(sets, unique(sets[cons$est$a]), `==`) * cons$est$a
  scores <- cbind(scores[, 1:k] %*% slope_map, scores[, k + which(cons$est$nu)],
                  scores[, -(1:(2 * k)), drop = FALSE])
  post <- person_ll(cf[, "a"], cf[, "nu"], mean0, var0, post = TRUE)
  res <- lapply(seq_len(k), function(j) {
    xj <- vapply(seq_len(nrow(x)), function(n) {
      col <- col_of(group[n])[j]
      if (is.na(col)) NA else x[n, col]
    }, 0)
    seen <- !is.na(xj)
    p <- plogis(cf[j, "a"] * nodes - cf[j, "nu"])
    w <- p * (1 - p)
    r2 <- outer(ifelse(seen, xj, 0), p, "-")^2
    g <- rowSums(post * sweep(r2, 2, w, "/"))
    r <- rowSums(post * r2)
    e_w <- as.vector(post %*% w)
    f <- freq * seen
    # The regression is over every person, those who did not answer the
    # item contributing nothing.
    spread <- function(d) {
      d <- ifelse(seen, d, 0)
      sd <- crossprod(scores, freq * d)
      sqrt(sum(freq * d^2) - sum(sd * qr.solve(crossprod(scores, freq * scores), sd)))
    }
    c(outfit = sum(f * g) / sum(f), infit = sum(f * r) / sum(f * e_w),
      q_out = spread(g - 1) / sum(f), q_in = spread(r - e_w) / sum(f * e_w))
  })
  res <- do.call(rbind, res)
  list(outfit = unname(res[, "outfit"]), infit = unname(res[, "infit"]),
       q_out = unname(res[, "q_out"]), q_in = unname(res[, "q_in"]))
}

# 600 persons of 6 items with unequal sampling weights (exponential: a
# design effect near 2), and the same answers with about a fifth missing
# at random (`booklets`).
weighted_case <- local({
  case <- NULL
  function() {
    if (is.null(case)) {
      x <- sim_data(600, seed = 11)
      withr::with_seed(12, {
        w <- stats::rexp(600)
        gaps <- x
        gaps[matrix(stats::runif(length(x)) < 0.2, nrow(x))] <- NA
      })
      case <<- list(x = x, w = w, booklets = gaps)
    }
    case
  }
})

# A random small design of groups, for EM's ascent on every design: two or
# three groups of 4 to 800 persons, 4 to 8 items, normal abilities or
# histograms, at times an item freed across the groups (bench/em-ascent.R
# sweeps 200 of them).
random_design <- function(seed) {
  withr::local_seed(seed)
  k <- sample(2:3, 1)
  sizes <- sample(c(4, 5, 10, 30, 100, 300, 800), k, replace = TRUE)
  n_items <- sample(4:8, 1)
  a <- stats::runif(n_items, 0.6, 2)
  nu <- stats::rnorm(n_items)
  g <- rep(LETTERS[seq_len(k)], sizes)
  mean <- c(0, stats::rnorm(k - 1, 0, 0.7))
  var <- c(1, stats::runif(k - 1, 0.5, 1.5))
  latent <- sample(c("normal", "histogram"), 1, prob = c(0.7, 0.3))
  free <- if (stats::runif(1) < 0.3) "item2"
  x <- simulate_2pl(sum(sizes), a, nu, group = g, mean = mean, var = var, seed = seed)
  attributes(x)[c("theta", "group")] <- NULL
  list(x = x, group = g, latent = latent, free_items = free, sizes = sizes)
}

# Skips a test that runs many fits of the package's R code and nothing of
# the native routine that the other tests do not, in the run under
# valgrind's memcheck (.ci/run), 20 to 50 times slower.
skip_under_memcheck <- function() {
  testthat::skip_if(identical(Sys.getenv("QUOVELA_MEMCHECK"), "true"), "under memcheck")
}

# Every row's marginal log-likelihood under `model` at the parameter vector
# `p` of its layout, each item under its own family's curve.
row_logliks <- function(model, p) {
  par <- with_families(unpack_par(model$layout, p), model$constraints$families)
  ll <- unlist(posterior_collect(serial_backend(model$data), par, model$quad,
                                 function(block, bp) bp$loglik, model_prior(par, model$quad, model$latent)))
  ll[model$data$index]
}

# The sandwich written out: the persons' scores and the Hessian of the
# weighted log-posterior (the log-likelihood plus the items' log prior,
# where their family has one) by central differences, in the free
# parameters. With a prior, `w` must be on the fit's scale (summing to the
# persons), against which the prior counts once.
numeric_sandwich <- function(fit, unweighted, w, h = 1e-4) {
  model <- unweighted$model
  fams <- model_families(model)
  index <- fit$model$free$index
  free <- which(index > 0 & !duplicated(index))
  p0 <- pack_par(model$layout, fit$par)
  at <- function(q) {
    p <- p0
    p[index > 0] <- q[index[index > 0]]
    p
  }
  q0 <- p0[free]
  scores <- vapply(seq_along(q0), function(k) {
    e <- replace(numeric(length(q0)), k, h)
    (row_logliks(model, at(q0 + e)) - row_logliks(model, at(q0 - e))) / (2 * h)
  }, numeric(nrow(unweighted$model$data$resp %||% matrix(0, length(w)))))
  ll <- function(q) {
    p <- at(q)
    sum(w * row_logliks(model, p)) + total_log_prior(fams, unpack_par(model$layout, p))
  }
  k <- length(q0)
  hess <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    ei <- replace(numeric(k), i, h)
    ej <- replace(numeric(k), j, h)
    hess[i, j] <- hess[j, i] <- (ll(q0 + ei + ej) - ll(q0 + ei - ej) - ll(q0 - ei + ej) +
                                   ll(q0 - ei - ej)) / (4 * h^2)
  }
  bread <- solve(-hess)
  v <- bread %*% crossprod(scores * w) %*% bread
  v[index[index > 0], index[index > 0]]
}

# Rao and Scott's eigenvalues written out for the test of a smaller model
# nested in `model` at its parameters `par`: the persons' scores of the
# answers `x` (groups `group`, sampling weights `w` on the fit's scale,
# summing to the persons) by central differences, the information as minus
# the Hessian of the weighted log-posterior by second differences, and the
# map of the smaller model's free parameters (`small_labels`, as in
# vcov()) into the model's by label, a freed item's copies "item[g]" taking
# the smaller model's "item". The eigenvalues of V (H - H A (A'HA)^-1 A'H).
numeric_rao_scott <- function(model, par, x, group, w, small_labels, h = 1e-4) {
  n <- nrow(x)
  one <- derive_model(model, list(resp = x, freq = rep(1, n), group = factor(group)),
                      checks = FALSE, collapse = FALSE)
  index <- model$free$index
  free <- which(index > 0 & !duplicated(index))
  p0 <- pack_par(model$layout, par)
  at <- function(q) {
    p <- p0
    p[index > 0] <- q[index[index > 0]]
    p
  }
  q0 <- p0[free]
  k <- length(q0)
  scores <- vapply(seq_len(k), function(i) {
    e <- replace(numeric(k), i, h)
    (row_logliks(one, at(q0 + e)) - row_logliks(one, at(q0 - e))) / (2 * h)
  }, numeric(n))
  lp <- function(q) {
    p <- at(q)
    sum(w * row_logliks(one, p)) + total_log_prior(model_families(model), unpack_par(model$layout, p))
  }
  info <- matrix(0, k, k)
  for (i in 1:k) for (j in i:k) {
    ei <- replace(numeric(k), i, h)
    ej <- replace(numeric(k), j, h)
    info[i, j] <- info[j, i] <- -(lp(q0 + ei + ej) - lp(q0 + ei - ej) - lp(q0 - ei + ej) +
                                    lp(q0 - ei - ej)) / (4 * h^2)
  }
  a <- outer(sub("\\[[^]]*\\]", "", par_labels(model$layout)[free]), small_labels, `==`) * 1
  v <- solve(info, t(solve(info, crossprod(scores * w))))
  m <- info - info %*% a %*% solve(crossprod(a, info %*% a), crossprod(a, info))
  Re(eigen(v %*% m, only.values = TRUE)$values)
}

# The mixed fixture's items but item4 (whose slope five items cannot hold
# in a small sample), in two groups of `n / 2`, with sampling weights.
weighted_mixed_case <- function(n = 1000) {
  x <- three_pl_data(n, seed = 3)[, c(1, 2, 3, 5, 6)]
  w <- withr::with_seed(5, stats::runif(n, 0.3, 3))
  list(x = x, types = three_pl_types[c(1, 2, 3, 5, 6)], group = rep(c("A", "B"), each = n / 2),
       w = w, w_fit = w * n / sum(w))
}
