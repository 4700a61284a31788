# Latent regression: the ability of person i is normal with mean
# x_i' beta + m_g and variance var_g, for the person variables x_i of a
# formula (without intercept: the group means m_g are the intercepts, the
# reference group's fixed at `ref_mean`, by default 0) and the mean and
# variance of the person's group g.
#
# On the nodes, person i's prior is the group's kernel
# k_g(theta) = exp(-theta^2 / (2 var_g)) / sum_q exp(-theta_q^2 / (2 var_g))
# times exp(theta mu_i / var_g - mu_i^2 / (2 var_g)), mu_i = x_i' beta + m_g:
# the discretised normal N(mu_i, var_g) with the normaliser of N(0, var_g).
# With mu_i = 0 it is the discretised normal of a fit without regression,
# so a regression without covariates is that fit; and the first factor is
# the group's, the second shifts the person's weighted score by
# mu_i / var_g, so the E-step is the same product as without regression.
# Since the normaliser does not depend on mu, the M-step for beta and the
# means is a weighted least-squares fit on the posterior means; for the
# variances, a one-dimensional concave maximisation given them.

# The matrix of person variables of `formula` on `person_data`, one row per
# row of `data` (or per person of long data, matched by their id column),
# without intercept, every value finite.
regression_design <- function(formula, person_data, data, call = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 2) {
    stop_arg("`regression` must be a one-sided formula such as `~ ses + gender`; got ",
             describe_object(formula), ".", call = call)
  }
  if (!is.data.frame(person_data)) {
    stop_arg("`person_data` must be a data frame of person variables for `regression`; got ",
             describe_object(person_data), ".", call = call)
  }
  long <- inherits(data, "quovela_long")
  if (long) {
    id <- data$person_column
    if (!id %in% names(person_data)) {
      stop_arg(sprintf(paste0("`person_data` must have the person column '%s' of the long data, ",
                              "to match its rows to the persons; its columns are %s."),
                       id, quote_items(names(person_data))), call = call)
    }
    twice <- anyDuplicated(person_data[[id]])
    if (twice > 0) {
      stop_arg(sprintf("`person_data` must have one row per person; person %s is in rows %s.",
                       format(person_data[[id]][twice]),
                       paste(which(person_data[[id]] == person_data[[id]][twice]), collapse = ", ")),
               call = call)
    }
    at <- match(data$persons, person_data[[id]])
    if (anyNA(at)) {
      stop_arg(sprintf("`person_data` must have a row for every person; %d are missing, the first %s.",
                       sum(is.na(at)), format(data$persons[which(is.na(at))[1]])), call = call)
    }
    person_data <- person_data[at, , drop = FALSE]
  } else if (nrow(person_data) != nrow(data)) {
    stop_arg(sprintf("`person_data` must have one row per row of `data` (%d); got %d.",
                     nrow(data), nrow(person_data)), call = call)
  }
  frame <- stats::model.frame(formula, person_data, na.action = stats::na.pass)
  x <- stats::model.matrix(formula, frame)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  bad <- which(!is.finite(rowSums(x)))
  if (length(bad) > 0) {
    stop_arg(sprintf("The person variables of `regression` must not be missing; %s %s.",
                     row_list(bad), if (length(bad) > 1) "have NA" else "has NA"), call = call)
  }
  if (ncol(x) > 0 && qr(x)$rank < ncol(x)) {
    stop_arg("The person variables of `regression` are collinear; drop one of ",
             quote_items(colnames(x)), ".", call = call)
  }
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  rownames(x) <- NULL
  x
}

# The regression part of a model: the design in working-row order (rows
# that answered nothing have none), and per group its moments, sum f x x'
# (`xx`) and sum f x (`x1`), at the working frequencies.
regression_model <- function(design, dat) {
  known <- !is.na(dat$index)
  x <- matrix(0, length(dat$freq), ncol(design), dimnames = list(NULL, colnames(design)))
  x[dat$index[known], ] <- design[known, ]
  moments <- lapply(seq_len(dat$n_groups), function(g) {
    rows <- dat$group == g
    xg <- x[rows, , drop = FALSE]
    f <- dat$freq[rows]
    list(xx = crossprod(xg, xg * f), x1 = colSums(xg * f))
  })
  list(design = x, terms = colnames(design), moments = moments)
}

# What the E-step needs of the latent regression at `par`: the
# coefficients, and every group's mean and variance.
regression_terms <- function(par, latent) {
  mom <- group_moments(par, latent)
  list(beta = par$beta, mean = mom$mean, var = mom$var)
}

# The groups' kernels on the nodes (groups x nodes): each group's
# discretised N(0, var_g), with the regression's terms attached for the
# passes over persons (attribute "regression").
regression_prior <- function(par, quad, latent) {
  reg <- regression_terms(par, latent)
  w <- do.call(rbind, lapply(reg$var, normal_on_nodes, mean = 0, nodes = quad$nodes))
  attr(w, "regression") <- reg
  w
}

# Every row's prior mean x' beta + m_g in a block.
block_prior_mean <- function(block, reg) {
  m <- reg$mean[block$group]
  if (length(reg$beta) == 0) return(rep(m, length(block$rows)))
  as.vector(block$design %*% reg$beta) + m
}

# The M-step of the latent regression from the E-step `e` (its node sums
# and, per group, sum f E[theta] x, `reg_xt`): coordinate ascent between
# the weighted least-squares fit of beta and the free means given the
# variances and the best variance of every free group given them, each an
# exact maximum, so every step rises.
regression_mstep <- function(e, model, current) {
  latent <- model$latent
  reg <- model$regression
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
      var[g] <- regression_variance(s, n_g[g], nodes, latent$bounds$var, var[g])
    }
    if (max(abs(c(beta, mean, var) - old)) < 1e-12) break
  }
  list(mean = mean[free$mean], var = var[free$var], beta = beta)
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
# within `bounds`: concave in -1 / (2 v), so one-dimensional search finds
# it; the current variance `now` is kept if the search ends no higher.
regression_variance <- function(s, n, nodes, bounds, now) {
  q2 <- nodes^2
  objective <- function(v) {
    l <- -q2 / (2 * v)
    top <- max(l)
    -s / (2 * v) - n * (top + log(sum(exp(l - top))))
  }
  # The search runs in log variance, where the objective is smooth and
  # unimodal over the whole range.
  best <- exp(stats::optimize(function(lv) objective(exp(lv)), log(bounds), maximum = TRUE,
                              tol = 1e-12)$maximum)
  if (objective(best) >= objective(now)) best else now
}

# The score of the marginal log-likelihood in the latent regression's
# parameters, in the layout's order (the free means, the free variances,
# beta), from the E-step `e` at `par`.
regression_score <- function(e, model, par) {
  latent <- model$latent
  reg <- model$regression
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
    k2 <- sum(normal_on_nodes(0, v, nodes) * nodes^2)
    d_var[g] <- (s - n_g[g] * k2) / (2 * v^2)
  }
  c(d_mean[free$mean], d_var[free$var], as.vector(d_beta))
}

# The observed information of every parameter of a model with a latent
# regression (layout order): central differences of the analytic score,
# column by column, made symmetric.
regression_information <- function(model, par, backend) {
  layout <- model$layout
  p0 <- pack_par(layout, par)
  score <- function(p) observed_score(model, unpack_par(layout, p), backend)
  info <- matrix(0, layout$size, layout$size)
  for (k in which(model$free$index > 0)) {
    h <- 1e-5 * max(1, abs(p0[k]))
    up <- down <- p0
    up[k] <- p0[k] + h
    down[k] <- p0[k] - h
    info[, k] <- -(score(up) - score(down)) / (2 * h)
  }
  (info + t(info)) / 2
}

# The ability distribution of every group on the nodes (groups x nodes):
# the persons' priors averaged over the group, with their frequencies.
regression_population <- function(model, par) {
  dat <- model$data
  reg <- regression_terms(par, model$latent)
  nodes <- model$quad$nodes
  out <- matrix(0, model$latent$n_groups, length(nodes))
  x <- dat$design
  for (rows in row_blocks(length(dat$freq), 2^14)) {
    g <- dat$group[rows]
    mu <- reg$mean[g] + if (length(reg$beta) > 0) as.vector(x[rows, , drop = FALSE] %*% reg$beta) else 0
    v <- reg$var[g]
    w <- exp(-outer(mu, nodes, `-`)^2 / (2 * v))
    w <- w / rowSums(w)
    out <- out + group_sums(w * dat$freq[rows], g, nrow(out))
  }
  out / rowSums(out)
}

# The column sums of `x` by group `g` (groups 1..n_groups), all groups.
group_sums <- function(x, g, n_groups) {
  out <- matrix(0, n_groups, ncol(x))
  s <- rowsum(x, g, reorder = TRUE)
  out[as.integer(rownames(s)), ] <- s
  out
}

# The regression table of a fit: term, estimate, standard error.
regression_table <- function(fit) {
  layout <- fit$model$layout
  at <- par_index(layout, "beta")
  se <- if (is.null(fit$vcov)) NA_real_ else sqrt(pmax(diag(fit$vcov)[at], 0))
  est <- fit$par$beta
  data.frame(term = layout$terms, estimate = est, se = se, z = est / se,
             p = 2 * stats::pnorm(-abs(est / se)), row.names = NULL)
}
