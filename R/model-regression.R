# Latent regression: the ability of person i is normal with mean
# x_i' beta + m_g and variance var_g, for the person variables x_i of a
# formula (without intercept: the group means m_g are the intercepts, the
# reference group's fixed at `ref_mean`, by default 0) and the mean and
# variance of the person's group g. The variables are centred at their
# mean in the reference group (centred_design()), so that m_g is group g's
# mean ability at the reference group's mean of the variables.
#
# On the nodes, person i's prior is the group's kernel
# k_g(theta) = exp(-(theta - o)^2 / (2 var_g)) / sum_q exp(-(theta_q - o)^2 / (2 var_g))
# times exp((theta - o) d_i / var_g - d_i^2 / (2 var_g)), d_i = mu_i - o and
# mu_i = x_i' beta + m_g: the discretised normal N(mu_i, var_g) with the
# normaliser of N(o, var_g). The origin o of the scale is 0, and moves with
# the scale of a rescaled fit, so that the prior moves with it exactly.
# With mu_i = o it is the discretised normal of a fit without regression,
# so a regression without covariates is that fit; and the first factor is
# the group's, the second shifts the person's weighted score by
# d_i / var_g, so the E-step is the same product as without regression.
# Since the normaliser does not depend on mu, the M-step for beta and the
# means is a weighted least-squares fit on the posterior means; for the
# variances, a one-dimensional concave maximisation given them.

# The person variables of `formula` on `person_data`, one row per row of
# `data` (or per person of long data, matched by their id column), without
# intercept, every value finite: the matrix `x`, and what it takes to make
# the same columns for other persons (`terms`, `xlevels`).
regression_design <- function(formula, person_data, data, call = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 2) {
    stop_arg("`regression` must be a one-sided formula such as `~ ses + gender`; got ",
             describe_object(formula), ".", call = call)
  }
  if (!is.data.frame(person_data)) {
    stop_arg("`person_data` must be a data frame of person variables for `regression`; got ",
             describe_object(person_data), ".", call = call)
  }
  # The rows of `person_data` that the persons take, for the messages.
  source_rows <- person_data_rows(person_data, data, call)
  person_data <- person_data[source_rows, , drop = FALSE]
  unknown <- setdiff(all.vars(formula), names(person_data))
  if (length(unknown) > 0) {
    stop_arg(sprintf("`regression` uses %s, which %s not a column of `person_data`; its columns are %s.",
                     quote_items(unknown), if (length(unknown) > 1) "are" else "is",
                     quote_items(names(person_data))), call = call)
  }
  frame <- stats::model.frame(formula, person_data, na.action = stats::na.pass)
  check_factor_levels(frame, call)
  x <- stats::model.matrix(formula, frame)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  bad <- which(!is.finite(rowSums(x)))
  if (length(bad) > 0) {
    stop_arg(sprintf("The person variables of `regression` must not be missing; %s of `person_data` %s.",
                     row_list(source_rows[bad]), if (length(bad) > 1) "have NA" else "has NA"),
             call = call)
  }
  terms <- stats::delete.response(stats::terms(frame))
  xlevels <- stats::.getXlevels(terms, frame)
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  rownames(x) <- NULL
  list(x = x, terms = terms, xlevels = xlevels)
}

# A factor of the person variables with a level that no person has would
# give a column of zeros: say which, rather than that the columns are
# collinear.
check_factor_levels <- function(frame, call = NULL) {
  for (v in names(frame)) {
    f <- frame[[v]]
    if (!is.factor(f)) next
    empty <- levels(f)[tabulate(as.integer(f), nlevels(f)) == 0]
    if (length(empty) > 0) {
      stop_arg(sprintf(paste0("The factor '%s' of `regression` has level%s %s that no person ",
                              "has; drop %s first (`droplevels()`)."), v,
                       if (length(empty) > 1) "s" else "", quote_items(empty),
                       if (length(empty) > 1) "them" else "it"), call = call)
    }
  }
  invisible()
}

# The regression's person variables must be identified beside the groups'
# means, which are its intercepts: no column a combination of the groups'
# indicators and the other columns.
check_regression_rank <- function(x, gs, call = NULL) {
  if (ncol(x) == 0) return(invisible())
  indicators <- outer(gs$index, seq_along(gs$levels), `==`) * 1
  m <- cbind(indicators, x)
  q <- qr(m)
  if (q$rank == ncol(m)) return(invisible())
  # The pivoted QR moves the columns that add nothing to the end, in order;
  # the groups' columns come first and are independent.
  dropped <- q$pivot[seq(q$rank + 1L, ncol(m))] - ncol(indicators)
  terms <- colnames(x)[dropped[dropped > 0]]
  intercepts <- if (n_groups(gs) > 1) "the groups' means" else "the mean"
  stop_arg(sprintf(paste0("The person variables of `regression` are collinear: %s %s a ",
                          "combination of %s (the regression's intercept%s) and the other ",
                          "variables, so the coefficients are not identified. Drop %s; for a ",
                          "factor, keep the formula's intercept (`~ f`, not `~ 0 + f`), so ",
                          "that one level is the baseline."),
                   quote_items(terms), if (length(terms) > 1) "are each" else "is",
                   intercepts, if (n_groups(gs) > 1) "s" else "",
                   if (length(terms) > 1) "them" else "it"), call = call)
}

# The person variables centred at their mean over the reference group's
# persons who count (`weight` > 0), so that the reference group's mean
# ability is its mean `ref_mean` whatever the origin of the variables: a
# variable shifted by a constant leaves the coefficients and the item
# parameters as they are, and the abilities stay where the nodes are. The
# regression part of the ability model keeps the centre, the variables'
# spread (the scale of their coefficients' numerical derivatives) and what
# it takes to make the same variables for other persons.
centred_design <- function(person_terms, weight, gs) {
  x <- person_terms$x
  ref <- gs$index == 1L & weight > 0
  w <- weight[ref]
  centre <- if (ncol(x) > 0) colSums(x[ref, , drop = FALSE] * w) / sum(w) else numeric(0)
  x <- x - rep(centre, each = nrow(x))
  counted <- weight > 0
  spread <- if (ncol(x) > 0) {
    wc <- weight[counted]
    xc <- x[counted, , drop = FALSE]
    m <- colSums(xc * wc) / sum(wc)
    sqrt(colSums((xc - rep(m, each = nrow(xc)))^2 * wc) / sum(wc))
  } else numeric(0)
  list(x = x, regression = list(terms = colnames(x), centre = centre, spread = spread,
                                formula = person_terms$terms, xlevels = person_terms$xlevels))
}

# The design of the latent regression of a model in working-row order (rows
# that answered nothing have none; their rows are `unanswered`, in the
# order of the data's rows), and the regression part of the ability
# model `reg` with, per group, sum f x x' (`xx`) and sum f x (`x1`) at the
# working frequencies.
regression_model <- function(design, dat, reg) {
  known <- !is.na(dat$index)
  x <- matrix(0, length(dat$freq), ncol(design), dimnames = list(NULL, colnames(design)))
  x[dat$index[known], ] <- design[known, ]
  reg$moments <- regression_moments(x, dat)
  list(design = x, unanswered = design[!known, , drop = FALSE], regression = reg)
}

# The estimates `par` of a model whose person variables are centred at the
# fit's centre, put on the origin that the frequencies of its store `dat`
# give (the variables' weighted mean in the reference group, as
# centred_design() takes it): what a refit with other weights (a
# replicate's) estimates. The two differ only by where the scale's origin
# is, every ability by delta' beta for the shift delta of the centre, which
# moves the thresholds alone.
recentred_par <- function(par, latent, dat) {
  delta <- latent$regression$moments[[1]]$x1 / group_weights(dat)[1]
  rescaled_items(par, 1, -sum(delta * par$beta))
}

# Per group, sum f x x' (`xx`) and sum f x (`x1`) of the design `x` of the
# working rows of `dat` at their frequencies: what the regression's M-step
# takes of the persons, made again wherever the frequencies change (a
# replicate's weights).
regression_moments <- function(x, dat) {
  lapply(seq_len(dat$n_groups), function(g) {
    rows <- dat$group == g
    xg <- x[rows, , drop = FALSE]
    f <- dat$freq[rows]
    list(xx = crossprod(xg, xg * f), x1 = colSums(xg * f))
  })
}

# The ability model `latent` with the latent regression `reg`
# (centred_design()): its methods below give the passes, the M-step, the
# SEs and the scores each person's own prior.
regression_abilities <- function(latent, reg) {
  latent$regression <- reg
  class(latent) <- unique(c("quovela_regression_abilities", class(latent)))
  latent
}

# The groups' kernels on the nodes, with the regression's terms as the
# persons' part of the prior.
#' @export
ability_prior.quovela_regression_abilities <- function(latent, par, quad) {
  reg <- regression_terms(par, latent)
  w <- do.call(rbind, lapply(reg$var, normal_on_nodes, mean = reg$origin, nodes = quad$nodes))
  new_prior(w, person = reg)
}

#' @export
ability_mstep.quovela_regression_abilities <- function(latent, e, model, par) {
  regression_mstep(e, model, par)
}

#' @export
ability_population.quovela_regression_abilities <- function(latent, model, par, backend) {
  regression_population(model, par, backend)
}

# What the E-step needs of the latent regression at `par`: the
# coefficients, and every group's mean and variance.
regression_terms <- function(par, latent) {
  mom <- group_moments(par, latent)
  list(beta = par$beta, mean = mom$mean, var = mom$var, origin = latent$origin)
}

# The M-step of the latent regression from the E-step `e` (its node sums
# and, per group, sum f E[theta] x, `reg_xt`): coordinate ascent between
# the weighted least-squares fit of beta and the free means given the
# variances and the best variance of every free group given them, each an
# exact maximum, so every step rises.
regression_mstep <- function(e, model, current) {
  latent <- model$latent
  reg <- model$latent$regression
  nodes <- model$quad$nodes
  n_groups <- latent$n_groups
  free <- latent_free(latent)
  mom <- group_moments(current, latent)
  mean <- mom$mean
  var <- mom$var
  beta <- current$beta
  p <- length(beta)
  n_g <- rowSums(e$nodes)
  t1 <- as.vector(e$nodes %*% nodes)
  t2 <- as.vector(e$nodes %*% nodes^2)
  fm <- which(free$mean)
  for (iter in 1:100) {
    old <- c(beta, mean, var)
    # Normal equations in (beta, free means).
    k <- p + length(fm)
    h <- matrix(0, k, k)
    r <- numeric(k)
    for (g in seq_len(n_groups)) {
      mo <- reg$moments[[g]]
      at <- match(g, fm)
      zz <- matrix(0, k, k)
      zt <- numeric(k)
      if (p > 0) {
        zz[seq_len(p), seq_len(p)] <- mo$xx
        zt[seq_len(p)] <- e$reg_xt[g, ]
      }
      if (is.na(at)) {
        # A fixed mean: its part of every residual is known.
        if (p > 0) zt[seq_len(p)] <- zt[seq_len(p)] - mean[g] * mo$x1
      } else {
        j <- p + at
        if (p > 0) zz[seq_len(p), j] <- zz[j, seq_len(p)] <- mo$x1
        zz[j, j] <- n_g[g]
        zt[j] <- t1[g]
      }
      h <- h + zz / var[g]
      r <- r + zt / var[g]
    }
    if (k > 0) {
      u <- solve(h, r)
      beta <- u[seq_len(p)]
      mean[fm] <- u[p + seq_along(fm)]
    }
    for (g in which(free$var)) {
      s <- residual_squares(g, beta, mean[g], t1, t2, e$reg_xt, reg$moments, n_g)
      var[g] <- regression_variance(s, n_g[g], nodes - latent$origin, latent$bounds$var, var[g])
    }
    if (max(abs(c(beta, mean, var) - old)) < 1e-12) break
  }
  list(mean = mean[free$mean], var = var[free$var], beta = beta)
}

# The score of the marginal log-likelihood in the latent regression's
# parameters, in the layout's order (the free means, the free variances,
# beta), from the E-step `e` at `par`.
#' @export
ability_score.quovela_regression_abilities <- function(latent, e, model, par) {
  reg <- latent$regression
  nodes <- model$quad$nodes
  free <- latent_free(latent)
  mom <- group_moments(par, latent)
  beta <- par$beta
  n_g <- rowSums(e$nodes)
  t1 <- as.vector(e$nodes %*% nodes)
  t2 <- as.vector(e$nodes %*% nodes^2)
  d_mean <- d_var <- numeric(latent$n_groups)
  d_beta <- numeric(length(beta))
  for (g in seq_len(latent$n_groups)) {
    mo <- reg$moments[[g]]
    v <- mom$var[g]
    m <- mom$mean[g]
    # sum f (E[theta] - mu) over the group, and times x.
    r1 <- t1[g] - m * n_g[g] - if (length(beta) > 0) sum(beta * mo$x1) else 0
    d_mean[g] <- r1 / v
    if (length(beta) > 0) d_beta <- d_beta + (e$reg_xt[g, ] - mo$xx %*% beta - m * mo$x1) / v
    s <- residual_squares(g, beta, m, t1, t2, e$reg_xt, reg$moments, n_g)
    k2 <- sum(normal_on_nodes(latent$origin, v, nodes) * (nodes - latent$origin)^2)
    d_var[g] <- (s - n_g[g] * k2) / (2 * v^2)
  }
  c(d_mean[free$mean], d_var[free$var], as.vector(d_beta))
}

# The observed information of every parameter of a model with a latent
# regression (layout order): the items' block by Louis's identity, as
# without a regression (each person's posterior under their own prior),
# and the columns of the latent parameters (means, variances,
# coefficients) by central differences of the analytic score, their block
# made symmetric; with sampling weights, the meat of the sandwich as its
# attribute "meat". There are few latent parameters: a handful of passes
# where differences of every column would take two per parameter.
#' @export
ability_information.quovela_regression_abilities <- function(latent, model, par, backend) {
  layout <- model$layout
  p0 <- pack_par(layout, par)
  items_at <- unlist(lapply(layout_item_parameters(layout), par_index, layout = layout))
  latent_at <- setdiff(seq_len(layout$size), items_at)
  score <- function(p) observed_score(model, unpack_par(layout, p), backend)
  info <- matrix(0, layout$size, layout$size)
  info[items_at, items_at] <- observed_information(model, par, backend, latent_part = FALSE)
  # Each step is small against its parameter's scale: a coefficient's scale
  # is one residual SD per SD of its variable, whatever the variable's unit.
  scale <- rep(1, layout$size)
  reg <- model$latent$regression
  if (length(reg$spread) > 0) {
    scale[par_index(layout, "beta")] <- 1 / pmax(reg$spread, .Machine$double.xmin)
  }
  for (k in intersect(latent_at, which(model$free$index > 0))) {
    h <- 1e-5 * max(scale[k], abs(p0[k]))
    up <- down <- p0
    up[k] <- p0[k] + h
    down[k] <- p0[k] - h
    column <- -(score(up) - score(down)) / (2 * h)
    info[, k] <- column
    info[k, items_at] <- column[items_at]
  }
  info[latent_at, latent_at] <- (info[latent_at, latent_at] + t(info[latent_at, latent_at])) / 2
  if (store_info(model$data)$weighted) attr(info, "meat") <- regression_meat(model, par, backend)
  info
}

# The meat of the sandwich of a regression fit with sampling weights:
# sum_i w_i^2 s_i s_i' over the persons' scores s_i of the marginal
# log-likelihood in every parameter of the layout, from their posteriors:
# the items' (posterior_item_scores() for 2PL items; for other families
# o g0 + x (g1 - g0) at the nodes, from the families' derivatives of log
# P(0) and log P(1), family_score_terms()), and with r_i = E[theta_i] -
# mu_i, r_i / var_g for the mean of their group, (E[(theta_i - mu_i)^2] -
# k2_g) / (2 var_g^2) for its variance (k2_g the kernel's second moment
# about the origin), and r_i x_i / var_g for beta.
regression_meat <- function(model, par, backend) {
  layout <- model$layout
  latent <- model$latent
  free <- latent_free(latent)
  nodes <- model$quad$nodes
  reg <- regression_terms(par, latent)
  k2 <- vapply(reg$var, function(v) sum(normal_on_nodes(reg$origin, v, nodes) * (nodes - reg$origin)^2),
               numeric(1))
  mean_at <- cumsum(free$mean)
  var_at <- cumsum(free$var)
  item_params <- layout_item_parameters(layout)
  # The 2PL's closed forms where every item is a 2PL item, so that its
  # numbers stay those they were; the families' own terms otherwise, and
  # the posterior under every item's own curve.
  other <- has_other_families(model)
  item_terms <- if (other) family_score_terms(model_families(model), par, nodes, item_params)
  if (other) par <- with_families(par, model$constraints$families)
  blocks <- c(item_params, "mean", "var", "beta")
  at <- lapply(blocks, function(b) if (b %in% names(layout$blocks)) par_index(layout, b))
  visit <- regression_meat_visitor(par, nodes, reg, k2, layout$size, free, mean_at, var_at,
                                   stats::setNames(at, blocks), item_terms)
  posterior_pass(backend, par, model$quad, visit, model_prior(par, model$quad, latent))
}

regression_meat_visitor <- function(par, nodes, reg, k2, size, free, mean_at, var_at, at,
                                    item_terms = NULL) {
  force_all(par, nodes, reg, k2, size, free, mean_at, var_at, at, item_terms)
  function(block, bp) {
    block <- full_block(block)
    post <- posterior_probs(bp)
    g <- block$group
    s <- matrix(0, nrow(post), size)
    if (is.null(item_terms)) {
      s[, c(at$a, at$nu)] <- posterior_item_scores(block, post, nodes, t(item_node_prob(par, nodes)))
    } else {
      x <- block$x1
      o <- if (is.null(block$obs)) matrix(1, nrow(x), ncol(x)) else block_observed(block)
      for (u in names(item_terms$g0)) {
        s[, at[[u]]] <- o * tcrossprod(post, item_terms$g0[[u]]) + x * tcrossprod(post, item_terms$d[[u]])
      }
    }
    e1 <- as.vector(post %*% nodes)
    e2 <- as.vector(post %*% nodes^2)
    mu <- block_prior_mean(block, reg)
    v <- reg$var[g]
    r <- e1 - mu
    if (free$mean[g]) s[, at$mean[mean_at[g]]] <- r / v
    if (free$var[g]) s[, at$var[var_at[g]]] <- (e2 - 2 * mu * e1 + mu^2 - k2[g]) / (2 * v^2)
    if (length(at$beta) > 0) s[, at$beta] <- r * block$design / v
    transpose_times(s, s * block$freq2)
  }
}

# sum f E[(theta - x' beta - m)^2] over group g, from the E-step's sums.
residual_squares <- function(g, beta, m, t1, t2, xt, moments, n_g) {
  s <- t2[g] - 2 * m * t1[g] + m^2 * n_g[g]
  if (length(beta) > 0) {
    mo <- moments[[g]]
    s <- s - 2 * sum(beta * xt[g, ]) + sum(beta * (mo$xx %*% beta)) + 2 * m * sum(beta * mo$x1)
  }
  s
}

# The variance that maximises -s / (2 v) - n log sum_q exp(-theta_q^2 / (2 v))
# within `bounds`: with eta = -1 / (2 v) that is s eta - n log sum_q
# exp(eta theta_q^2), concave in eta, whose derivative s - n E_eta[theta^2]
# falls; Newton steps kept inside a shrinking bracket find its root to the
# last bits. (A search over the value itself, such as optimize(), stops
# some 1e-8 off, where the objective is flat to rounding; EM's map then
# jitters by that much and its extrapolation never settles.) The current
# variance `now` is kept if the result is no higher.
regression_variance <- function(s, n, nodes, bounds, now) {
  q2 <- nodes^2
  objective <- function(v) {
    l <- -q2 / (2 * v)
    top <- max(l)
    -s / (2 * v) - n * (top + log(sum(exp(l - top))))
  }
  slope <- function(eta) {
    l <- eta * q2
    w <- exp(l - max(l))
    w <- w / sum(w)
    m <- sum(w * q2)
    list(g = s - n * m, h = -n * sum(w * (q2 - m)^2))
  }
  lo <- -1 / (2 * bounds[1])
  hi <- -1 / (2 * bounds[2])
  eta <- if (slope(lo)$g <= 0) lo else if (slope(hi)$g >= 0) hi else {
    eta <- min(max(-1 / (2 * now), lo), hi)
    for (iter in 1:100) {
      e <- slope(eta)
      if (e$g > 0) lo <- eta else hi <- eta
      if (abs(e$g) <= 1e-14 * abs(s) || hi - lo <= 1e-15 * abs(eta)) break
      step <- eta - e$g / e$h
      eta <- if (is.finite(step) && step > lo && step < hi) step else (lo + hi) / 2
    }
    eta
  }
  best <- min(max(-1 / (2 * eta), bounds[1]), bounds[2])
  if (objective(best) >= objective(now)) best else now
}

# The ability distribution of every group on the nodes (groups x nodes):
# the persons' priors averaged over the group, with their frequencies, in
# a pass over the persons of `backend`.
regression_population <- function(model, par, backend = serial_backend(model$data)) {
  out <- run_pass(backend, population_visitor(regression_terms(par, model$latent),
                                              model$quad$nodes))
  out / rowSums(out)
}

# A block's share of the groups' populations: its persons' priors summed
# with their frequencies, in its group's row.
population_visitor <- function(reg, nodes) {
  force_all(reg, nodes)
  function(block) {
    out <- matrix(0, block$n_groups, length(nodes))
    w <- person_priors(reg, block$design, rep(block$group, length(block$rows)), nodes)
    out[block$group, ] <- colSums(w * block$freq)
    out
  }
}

# The priors of persons with the (centred) person variables `x` in groups
# `g` on the nodes, under the regression's terms `reg` (regression_terms()):
# each the discretised N(x' beta + m_g, var_g), a row per person.
person_priors <- function(reg, x, g, nodes) {
  mu <- reg$mean[g] + if (length(reg$beta) > 0) as.vector(x %*% reg$beta) else 0
  l <- -outer(mu, nodes, `-`)^2 / (2 * reg$var[g])
  w <- exp(l - row_max(l))
  w / rowSums(w)
}

# The regression table of a fit: term, estimate, standard error.
regression_table <- function(fit) {
  model <- fit$model
  layout <- model$layout
  latent <- model$latent
  reg <- latent$regression
  levels <- model$groups$levels
  n_groups <- length(levels)
  beta_at <- par_index(layout, "beta")
  est <- fit$par$beta
  vc <- fit$vcov
  se <- if (is.null(vc)) rep(NA_real_, length(est)) else sqrt(pmax(diag(vc)[beta_at], 0))
  # Each group's intercept, its mean at the variables' value 0: the group's
  # mean at their centre less centre' beta; and its residual variance.
  mom <- group_moments(fit$par, latent)
  free <- latent_free(latent)
  label <- function(k, g) if (n_groups > 1) sprintf("%s[%s]", k, levels[g]) else k
  term <- reg$terms
  for (g in seq_len(n_groups)) {
    grad <- numeric(layout$size)
    grad[beta_at] <- -reg$centre
    if (free$mean[g]) grad[par_index(layout, "mean")[sum(free$mean[seq_len(g)])]] <- 1
    v <- if (is.null(vc)) NA_real_ else quadratic_form(grad, vc)
    est <- c(est, mom$mean[g] - sum(reg$centre * fit$par$beta))
    se <- c(se, sqrt(max(v, 0)))
    term <- c(term, label("(Intercept)", g))
  }
  for (g in seq_len(n_groups)) {
    se_v <- if (is.null(vc) || !free$var[g]) NA_real_ else {
      sqrt(max(diag(vc)[par_index(layout, "var")[sum(free$var[seq_len(g)])]], 0))
    }
    est <- c(est, mom$var[g])
    se <- c(se, se_v)
    term <- c(term, label("residual variance", g))
  }
  z <- est / se
  is_var <- grepl("^residual variance", term)
  z[is_var] <- NA_real_
  out <- rounded_table(data.frame(term = term, estimate = est, se = se, z = z,
                                  p = 2 * stats::pnorm(-abs(z)), row.names = NULL))
  # What the intercepts are, and where the scale's origin is: the variables
  # are centred, and the reference group's mean at their centre is the
  # origin, which the intercept at their value 0 is not.
  attr(out, "origin") <- regression_origin_note(reg, mom$mean[1], latent$ref_mean, levels[1],
                                                n_groups)
  out
}

# The lines under the regression table that say what its intercepts are and
# on which origin the items' thresholds stand: the reference group's mean
# ability `ref_at_centre` at its mean of the variables (`reg$centre`).
regression_origin_note <- function(reg, ref_at_centre, ref_mean, ref_level, n_groups) {
  centre <- if (length(reg$terms) > 0) {
    sprintf(" (%s)", paste(sprintf("%s = %s", reg$terms, format(signif(reg$centre, 4))),
                           collapse = ", "))
  } else ""
  sprintf(paste0("(Intercept)%s: the mean ability at the variables' value 0. The variables are ",
                 "centred at their mean in %s%s, where its mean ability is %s%s: the origin of ",
                 "the scale, on which the items' thresholds stand."),
          if (n_groups > 1) "[g]" else "",
          if (n_groups > 1) sprintf("the reference group '%s'", ref_level) else "the sample",
          centre, format(signif(ref_at_centre, 4)),
          if (is.na(ref_mean)) " (estimated)" else " (`ref_mean`)")
}

# The centred person variables of new persons (`person_data`, one row per
# row of the `n` rows to score) for the regression part `reg` of a model:
# the fit's columns, factor levels and centre.
new_design <- function(reg, person_data, n, call = NULL) {
  if (!is.data.frame(person_data) || nrow(person_data) != n) {
    stop_arg(sprintf("`person_data` must be a data frame with one row per row of `newdata` (%d); got %s.",
                     n, describe_object(person_data)), call = call)
  }
  frame <- tryCatch(stats::model.frame(reg$formula, person_data, xlev = reg$xlevels,
                                       na.action = stats::na.pass),
                    error = function(e) {
                      stop_arg("`person_data` must have the person variables of the fit's ",
                               "regression (", paste(all.vars(reg$formula), collapse = ", "),
                               ") with the fit's factor levels: ", conditionMessage(e),
                               call = call)
                    })
  x <- stats::model.matrix(reg$formula, frame, xlev = reg$xlevels)
  x <- x[, reg$terms, drop = FALSE]
  bad <- which(!is.finite(rowSums(x)))
  if (length(bad) > 0) {
    stop_arg(sprintf("The person variables of `person_data` must not be missing; %s %s.",
                     row_list(bad), if (length(bad) > 1) "have NA" else "has NA"), call = call)
  }
  x <- x - rep(reg$centre, each = nrow(x))
  dimnames(x) <- list(NULL, reg$terms)
  x
}

