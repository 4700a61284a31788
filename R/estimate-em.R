# The EM algorithm: one EM map (E-step, M-step, ascent safeguard), the
# SQUAREM loop around it, and slopes held on their bounds, for a model of
# prepare_model().

# One EM cycle of `model` from `par`, given the E-step `e` there (which also
# gives the log-likelihood there): the M-step of the items, run to
# convergence and kept an ascent item by item, and that of the groups'
# ability distributions. `est_a` is the model's, less any slope held on its
# bound.
em_map <- function(model, par, est_a, e, expand = TRUE) {
  quad <- model$quad
  latent <- model$latent
  up <- item_mstep(e, par, model, est_a)
  up <- c(up[layout_item_parameters(model$layout)], ability_mstep(latent, e, model, par))
  if (expand && isTRUE(model$expand_scale)) up <- expand_scale(up, e, model, est_a)
  list(par = up, loglik = e$loglik)
}

# Parameter expansion of the ability scale (PX-EM). With several groups EM
# creeps along one direction: the reference group's posterior drifts from
# its fixed prior, and the items and the other groups follow by a fraction
# of the way each cycle (a tenth of their distance to the maximum, in a fit
# of two groups of 5,000 x 20). The expanded EM also estimates the
# reference group's mean and variance from its posterior (its E-step `e`;
# with a latent regression, its intercept and residual variance, jointly
# with the coefficients and the other groups: reference_expansion()), (m,
# v), and maps every parameter onto the scale on which they are those of
# the reference prior on the nodes, (m_p, v_p): with theta = c + s theta',
# s = sqrt(v / v_p) and c = m - s m_p,
#
#   a' = a s,  nu' = nu - a c,  mean' = (mean - c) / s,  var' = var / s^2,
#   beta' = beta / s,
#
# which leaves the likelihood unchanged and moves along the slow direction
# at once: that fit takes 3 cycles instead of 8. Its fixed points are those
# of EM as long as every parameter it moves is free and inside its bounds:
# the location is expanded only when the reference mean is fixed and every
# threshold estimated, the scale only when the reference variance is fixed
# and every slope estimated (none held on a bound), and not at all when
# the map would leave a bound. A fit of one group, which EM does not slow
# so, is left to plain EM.
expand_scale <- function(par, e, model, est_a) {
  latent <- model$latent
  cons <- model$constraints
  m0 <- latent$ref_mean
  v0 <- latent$ref_var
  # theta = centre + s theta'. Without the shift the scale stretches about
  # 0, which holds the reference mean only where that is free or 0.
  shift <- !is.na(m0) && all(cons$est$nu)
  stretch <- !is.na(v0) && all(est_a) && all(cons$est$a) && (shift || is.na(m0) || m0 == 0)
  if (!shift && !stretch) return(par)
  x <- reference_expansion(latent, e, model, par, shift, stretch)
  s <- if (stretch) sqrt(x$post[2] / x$prior[2]) else 1
  centre <- if (shift) x$post[1] - s * x$prior[1] else 0
  if (!is.finite(s) || s <= 0 || !is.finite(centre)) return(par)
  # Near the maximum the move is left to EM: the truncation makes the
  # expanded map's fixed point differ from the maximum by some 1e-8.
  if (abs(s - 1) < expand_min_move && abs(centre) < expand_min_move) return(par)
  free <- latent_free(latent)
  out <- expanded_items(par, s, centre)
  out$mean <- ((x$mean - centre) / s)[free$mean]
  out$var <- (x$var / s^2)[free$var]
  if (!is.null(par$beta)) out$beta <- x$beta / s
  box <- cons$box
  inside <- function(x, b) is.null(b) || all(x >= b[, 1] & x <= b[, 2])
  if (!inside(out$a, box$a) || !inside(out$nu, box$nu) || !inside(out$mean, box$mean) ||
      !inside(out$var, box$var)) {
    return(par)
  }
  out
}

# What the expanded EM estimates of the ability model `latent` from the
# E-step `e`, given the M-step's latent parameters in `par`: the reference
# group's mean and variance as its posterior puts them (`post`), and as the
# reference prior has them on the nodes (`prior`), with every group's mean
# and variance (`mean`, `var`) and the coefficients (`beta`) that go with
# them. `shift` and `stretch` say which of the reference group's two the
# expansion frees.
reference_expansion <- function(latent, e, model, par, shift, stretch) {
  UseMethod("reference_expansion")
}

# Without person variables the groups' estimates stand as the M-step gave
# them, and the reference group's posterior moments are set against those
# of its prior on the nodes, which the range of the nodes truncates a
# little.
#' @export
reference_expansion.default <- function(latent, e, model, par, shift, stretch) {
  nodes <- model$quad$nodes
  mom <- group_moments(par, latent)
  moments <- function(w) {
    mean <- sum(w * nodes) / sum(w)
    c(mean, sum(w * nodes^2) / sum(w) - mean^2)
  }
  list(post = moments(e$nodes[1, ]), prior = moments(normal_on_nodes(mom$mean[1], mom$var[1], nodes)),
       mean = mom$mean, var = mom$var)
}

# With a latent regression the reference group's intercept and residual
# variance are estimated jointly with the coefficients and the other
# groups' (regression_mstep() with them freed), from the M-step's values;
# the regression's variance already maximises over the prior on the nodes.
#' @export
reference_expansion.quovela_regression_abilities <- function(latent, e, model, par, shift,
                                                             stretch) {
  mom <- group_moments(par, latent)
  freed <- model
  if (shift) freed$latent$ref_mean <- NA_real_
  if (stretch) freed$latent$ref_var <- NA_real_
  free <- latent_free(freed$latent)
  current <- list(mean = mom$mean[free$mean], var = mom$var[free$var], beta = par$beta)
  fit <- regression_mstep(e, freed, current)
  est <- group_moments(fit, freed$latent)
  list(post = c(est$mean[1], est$var[1]), prior = c(mom$mean[1], mom$var[1]), mean = est$mean,
       var = est$var, beta = fit$beta)
}

# The smallest move of the scale (|s - 1| or the shift) that the expansion
# makes.
expand_min_move <- 1e-6

# The largest change of a cycle below which EM no longer expands the scale.
expand_until <- 1e-4

# The E-step of `model` at `par`, with the groups' priors that its latent
# parameters give.
#
# With a prior on item parameters (the 3PL's on c), EM ascends the
# log-posterior: `objective` is the log-likelihood plus the log prior (on
# the store's scale), which the ascent checks compare; without one it is
# the log-likelihood itself.
estep_at <- function(model, par, backend = serial_backend(model$data)) {
  fams <- model$constraints$families
  e <- estep(backend, with_families(par, fams), model$quad, model_prior(par, model$quad, model$latent))
  e$objective <- if (is.null(fams)) e$loglik else {
    e$loglik + model$data$freq_scale * total_log_prior(fams, par)
  }
  e
}

# EM of `model` from `start` (a parameter set), accelerated with SQUAREM
# unless its setting `accelerate` is FALSE, its E-steps run on `backend`.
# Returns the estimates, the convergence facts, the log-likelihood at every
# accepted iterate and the E-step at the estimates. `resume` is the state
# of an EM stopped after a cycle (a checkpoint's), from which this one goes
# on; with `checkpoint`, the state after every cycle is written there, as
# that of the model `key` (the one that the fit was asked for, whose nodes
# em_on_reference_scale() may have moved), with the cycles and E-steps of
# the runs before this one, `earlier`.
#
# No accepted iterate has a lower log-likelihood than the one before it,
# beyond rounding (em_fell()), whatever kind of step made it. EM's own map
# is an ascent only where every part of the M-step is one and the scale's
# expansion is exact, which the nodes' grid and a tiny group can each break
# (by 1e-7, or by whole units where an extrapolated histogram left the
# simplex), so every map is checked (step_up()), and the point that an
# extrapolation gives is checked when the next cycle evaluates it: one that
# fell is dropped for the last checked point.
run_em <- function(model, start, verbose, backend, resume = NULL, checkpoint = NULL, key = model,
                   earlier = c(0L, 0L)) {
  control <- model$control
  layout <- model$layout
  est_a <- model$constraints$est$a
  box <- model$constraints$box
  quad <- model$quad
  limits <- parameter_limits(model)
  lower <- limits$lower
  upper <- limits$upper
  # An estimated slope that reaches a bound is held there (as if fixed)
  # while the rest converges: left to move, its Fisher step keeps pointing
  # out of the box and the step halving lets the threshold creep. At
  # convergence it is let go again if the likelihood pulls it back into the
  # box.
  held <- rep(FALSE, length(est_a))
  expand <- TRUE
  # The E-steps at the last points evaluated, so that no point is evaluated
  # twice; a start that comes with its E-step (attribute "estep") has it
  # taken from there.
  known <- list()
  remember <- function(p, e) {
    known <<- c(list(list(p = p, e = e)), known)[seq_len(min(3L, length(known) + 1L))]
  }
  if (!is.null(attr(start, "estep"))) remember(pack_par(layout, start), attr(start, "estep"))
  estep_count <- 0L
  e_of <- function(p) {
    for (k in known) if (identical(k$p, p)) return(k$e)
    e <- estep_at(model, unpack_par(layout, p), backend)
    estep_count <<- estep_count + 1L
    remember(p, e)
    e
  }
  # EM's map from `p`, whose E-step is `e`.
  map_from <- function(p, e) {
    pack_par(layout, em_map(model, unpack_par(layout, p), est_a & !held, e, expand)$par)
  }
  # One checked EM step from `p` (E-step `e`): the map's point when that
  # does not fall; else the map without the scale's expansion, and failing
  # that the point halfway back, and so on, down to `p` itself, which is
  # then as good as EM gets along this map. The point with its E-step.
  step_up <- function(p, e) {
    to <- map_from(p, e)
    e_to <- e_of(to)
    if (!em_fell(e_to$objective, e$objective)) return(list(p = to, e = e_to))
    if (expand && isTRUE(model$expand_scale)) {
      expand <<- FALSE
      return(step_up(p, e))
    }
    for (k in seq_len(em_halvings)) {
      mid <- p + (to - p) / 2^k
      e_mid <- e_of(mid)
      if (!em_fell(e_mid$objective, e$objective)) return(list(p = mid, e = e_mid))
    }
    list(p = p, e = e)
  }
  reaches_bound <- function(a) est_a & (a <= box$a[, 1] | a >= box$a[, 2])

  max_cycles <- control$max_cycles
  # Newton steps join in where EM is slow (see newton_step()): not in plain
  # EM, and not for histograms, whose weights have no information here;
  # nor for answers kept by category, whose score has no pass of its own
  # yet (SQUAREM still accelerates their EM).
  newton <- control$accelerate && model$latent$type == "normal" && !has_regression(model$latent) &&
    is.null(model$data$categories)
  # A histogram's weights creep to their maximum: its fit converges only
  # once the log-likelihood has little left to gain too (em_gain_left()).
  creeps <- model$latent$type == "histogram"
  par <- pack_par(layout, start)
  step_max <- 1
  change <- Inf
  loglik <- -Inf
  converged <- FALSE
  cycle <- 0L
  # Log-likelihood at each accepted iterate, the start of each cycle.
  trace <- numeric(max_cycles)
  started <- proc.time()[["elapsed"]]
  on_workers_before <- backend$clock$spent %||% 0
  changes <- numeric(0)
  shown <- 0L
  # The last checked point (and its E-step), which the point after it
  # must not fall below.
  checked <- NULL
  # Everything the next cycle depends on, as a checkpoint keeps it.
  state_names <- c("par", "checked", "step_max", "held", "expand", "cycle", "estep_count", "change",
                   "loglik", "changes")
  if (!is.null(resume)) {
    for (k in intersect(state_names, names(resume))) assign(k, resume[[k]])
    trace <- numeric(max(max_cycles, cycle))
    trace[seq_len(cycle)] <- resume$trace
    # Plain EM's next point is the last checked one, evaluated already.
    if (!is.null(checked)) remember(checked$p, checked$e)
  }
  # The point `p` with its E-step, or the last checked point where `p`
  # fell below it (with the scale's expansion and the extrapolation's
  # reach taken back, whichever made it).
  accept <- function(p) {
    e <- e_of(p)
    if (is.null(checked) || !em_fell(e$objective, checked$e$objective)) return(list(p = p, e = e))
    expand <<- FALSE
    step_max <<- 1
    checked
  }
  while (cycle < max_cycles) {
    cycle <- cycle + 1L
    now <- accept(par)
    par <- now$p
    e0 <- now$e
    if (newton && cycle > newton_after) {
      # Newton's steps go to the maximum itself; the expanded map's fixed
      # point lies a little off it on the grid of nodes (the moved scale
      # puts the groups' priors between the nodes), and the two would pull
      # the iterate to and fro.
      expand <- FALSE
      step <- newton_step(model, par, held, lower, upper, backend, e0)
      estep_count <- estep_count + step$esteps
      par <- step$par
      e0 <- step$e
      remember(par, e0)
    }
    trace[cycle] <- e0$objective
    up <- step_up(par, e0)
    next_par <- up$p
    loglik <- up$e$objective
    checked <- up
    # Where no step along the map rises, EM stays: this is as far as it goes.
    if (control$accelerate && !identical(up$p, par)) {
      p2 <- map_from(up$p, up$e)
      r <- up$p - par
      v <- p2 - up$p - r
      alpha <- sqrt(sum(r^2) / sum(v^2))
      next_par <- p2
      if (is.finite(alpha) && alpha > 1) {
        alpha <- min(alpha, step_max)
        # Extrapolate, keep the box, then stabilise with one more EM cycle.
        ext <- pmin(pmax(par + 2 * alpha * r + alpha^2 * v, lower), upper)
        e_ext <- e_of(ext)
        if (is.finite(e_ext$objective) && e_ext$objective >= up$e$objective) {
          next_par <- map_from(ext, e_ext)
          loglik <- e_ext$objective
          if (alpha == step_max) step_max <- 4 * step_max
        } else {
          step_max <- max(1, step_max / 4)
        }
      }
    }
    change <- max(abs(next_par - par))
    # Near the maximum the expanded map's fixed point, a little off it on
    # the grid of nodes, would hold plain EM too in a cycle of small moves
    # (changes of 1e-6 to 1e-5 for good, the log-likelihood no longer
    # rising): EM finishes alone.
    if (change < expand_until || (cycle > 1 && trace[cycle] <= trace[cycle - 1])) expand <- FALSE
    par <- next_par
    newly <- reaches_bound(unpack_par(layout, par)$a) & !held
    held <- held | newly
    if (verbose) {
      changes <- c(changes, change)
      spent <- proc.time()[["elapsed"]] - started
      line <- sprintf("cycle %4d  log-likelihood %.4f  largest change %.2e (tol %.0e)  %s%s%s",
                      cycle, loglik, change, control$tol, format_seconds(spent),
                      workers_share(backend, spent, on_workers_before),
                      time_left(changes, control$tol, spent / cycle, max_cycles - cycle))
      # A shorter line than the last one is padded over its remains.
      cat("\r", line, strrep(" ", max(0L, shown - nchar(line))), sep = "")
      shown <- nchar(line)
      utils::flush.console()
    }
    if (change < control$tol && !any(newly) &&
        (!creeps || em_gain_left(trace[seq_len(cycle)]) < em_gain_tol * model$data$freq_scale)) {
      now <- accept(par)
      par <- now$p
      final <- now$e
      released <- held & slope_pulls_inward(final, unpack_par(layout, par), box, quad, model)
      if (!any(released)) {
        converged <- TRUE
        break
      }
      held <- held & !released
    }
    if (!is.null(checkpoint)) {
      state <- mget(state_names)
      state$trace <- trace[seq_len(cycle)]
      state$nodes_scale <- model$quad$scale
      state$earlier <- earlier
      write_checkpoint(checkpoint, key, structure(state, class = "quovela_em_state"))
    }
  }
  if (verbose) cat("\n")
  if (!converged) {
    now <- accept(par)
    par <- now$p
    final <- now$e
  }
  est <- unpack_par(layout, par)
  # Parameters that EM could not move because their information is singular
  # have not converged, however small the last change.
  singular <- singular_items(final$counts, est, list(a = est_a & !held, nu = model$constraints$est$nu),
                             quad$nodes, model$data$mstep_scale)
  # The test is the native M-step's, of 2PL items.
  fams <- model$constraints$families
  if (!is.null(fams)) {
    singular <- singular & vapply(fams$families, family_flag, logical(1), "closed_form_2pl")[fams$of]
  }
  # Where the rule also asks the log-likelihood, what it still had to gain
  # says why a fit whose parameters had settled did not converge.
  gain_left <- if (creeps && !converged) em_gain_left(trace[seq_len(cycle)]) / model$data$freq_scale
  list(par = est, converged = converged && !any(singular), singular = singular,
       cycles = cycle, change = change, gain_left = gain_left, estep_count = estep_count,
       trace = trace[seq_len(cycle)], final = final)
}

# What the log-likelihood still has to gain, projected from its `trace` at
# the start of every cycle so far: where EM creeps (the weights of a
# histogram), the largest change of a cycle falls below any tolerance long
# before the log-likelihood stops rising, and a histogram fit stopped there
# 0.2 to 0.3 below its maximum. The gains of the last quarter of the cycles
# (at least `window`) against those of the quarter before give the rate
# rho per cycle at which they shrink, and the gains to come are their
# geometric sum, the last quarter's mean gain times rho / (1 - rho); Inf
# where they do not shrink or there are not two windows yet, 0 where the
# last are down at rounding. SQUAREM's gains come in bursts, and a
# histogram's shrink more slowly than geometrically: over windows of 10
# cycles a fit that still had 0.008 to gain looked done, and with one burst
# in the window before, one of 9 persons that had 0.07 to gain.
em_gain_left <- function(trace, window = 25L) {
  n <- length(trace)
  gains <- pmax(diff(trace), 0)
  if (n > 1 && sum(utils::tail(gains, window)) <= 1e-11 * abs(trace[n])) return(0)
  w <- max(window, length(gains) %/% 4L)
  if (length(gains) < 2 * w) return(Inf)
  last <- gains[length(gains) - seq_len(w) + 1L]
  before <- gains[length(gains) - w - seq_len(w) + 1L]
  # A burst in the window before (an extrapolation that jumped) makes the
  # sums' ratio small: the medians', which a burst does not move, count too.
  rho <- max(sum(last) / sum(before), stats::median(last) / stats::median(before))^(1 / w)
  last <- sum(last)
  if (!is.finite(rho) || rho >= 1) return(Inf)
  last / w * rho / (1 - rho)
}

# The log-likelihood that a fit which says it converged may still be below
# its maximum, as em_gain_left() projects it, in units of the caller's
# frequencies.
em_gain_tol <- 1e-4

# Did the log-likelihood fall from `before` to `after`, by more than the
# rounding of its sums over persons?
em_fell <- function(after, before) {
  !isTRUE(after >= before - 1e-12 * abs(before))
}

# The halvings of a map's step that step_up() tries before it stays put.
em_halvings <- 12L

# ", 85% on workers": the share of EM's time so far, `spent`, that its
# passes took on the workers (their time on the backend's clock less
# `before`, what it held when EM began); "" for a fit in this process.
workers_share <- function(backend, spent, before = 0) {
  if (is.null(backend$clock) || spent <= 0) return("")
  sprintf(", %.0f%% on workers", 100 * min(1, (backend$clock$spent - before) / spent))
}

# "about 12 s left" for EM from the largest changes of its cycles so far:
# the changes fall about geometrically near the maximum, so the cycles left
# follow from the last ratio, and at most `cycles_left` run; nothing until
# there are two falling changes.
time_left <- function(changes, tol, per_cycle, cycles_left = Inf) {
  n <- length(changes)
  if (n < 2 || changes[n] <= tol) return("")
  rate <- changes[n] / changes[n - 1]
  if (!is.finite(rate) || rate >= 1 || rate <= 0) return("")
  cycles <- min(ceiling(log(tol / changes[n]) / log(rate)), cycles_left)
  sprintf(", about %s left", format_seconds(cycles * per_cycle))
}

# The value of `expr`, with a line "what ... done (3.2 s)" around it when
# `show`.
progress_line <- function(show, what, expr) {
  if (!show) return(expr)
  cat(what, "... ")
  utils::flush.console()
  started <- proc.time()[["elapsed"]]
  value <- expr
  cat(sprintf("done (%s)\n", format_seconds(proc.time()[["elapsed"]] - started)))
  value
}

# Seconds as "0.4 s", "12 s" or "3 min 5 s".
format_seconds <- function(s) {
  if (s < 10) return(sprintf("%.1f s", s))
  if (s < 60) return(sprintf("%.0f s", s))
  sprintf("%d min %d s", as.integer(s %/% 60), as.integer(round(s %% 60)))
}

# The lower and upper limits of every parameter of `model`'s parameter
# vector: the box of the items, the bounds of the latent means and
# variances.
parameter_limits <- function(model) {
  layout <- model$layout
  box <- model$constraints$box
  lower <- par_bounds(layout, box, "lower")
  upper <- par_bounds(layout, box, "upper")
  latent_at <- c(par_index(layout, "mean"), par_index(layout, "var"))
  lower[latent_at] <- c(box$mean[, 1], box$var[, 1])
  upper[latent_at] <- c(box$mean[, 2], box$var[, 2])
  list(lower = lower, upper = upper)
}

# Cycles after which EM is slow enough for Newton steps to pay: a fit that
# converges sooner (most fits of one group) is plain accelerated EM.
newton_after <- 10L

# A Newton-Raphson step on the marginal log-likelihood from the parameter
# vector `p`, whose E-step is `e`, in the free parameters (slopes held on a
# bound held too), with the analytic gradient and observed information,
# kept inside [lower, upper] and halved until the log-likelihood rises.
# Where EM creeps (groups linked through a chain of a few items, say), a
# few such steps reach the maximum that EM would take hundreds of cycles
# to; near it they converge quadratically. Returns `par` (`p` itself when
# no step rose or the information is not positive definite), its E-step
# `e` and the passes over the persons spent.
newton_step <- function(model, p, held, lower, upper, backend, e) {
  layout <- model$layout
  par <- unpack_par(layout, p)
  index <- model$free$index
  index[par_index(layout, "a")[held]] <- 0L
  index[index > 0] <- match(index[index > 0], sort(unique(index[index > 0])))
  score <- observed_score(model, par, backend, e)
  info <- observed_information(model, par, backend)
  spent <- 2L
  stay <- list(par = p, e = e, esteps = spent)
  r <- tryCatch(chol(to_free(info, index)), error = function(err) NULL)
  if (is.null(r)) return(stay)
  g <- to_free(matrix(score, ncol = 1), index, 1)
  delta <- backsolve(r, backsolve(r, g, transpose = TRUE))
  full <- numeric(length(p))
  full[index > 0] <- delta[index[index > 0]]
  s <- 1
  for (k in 1:6) {
    cand <- pmin(pmax(p + s * full, lower), upper)
    spent <- spent + 1L
    e_cand <- estep_at(model, unpack_par(layout, cand), backend)
    if (isTRUE(e_cand$objective > e$objective)) return(list(par = cand, e = e_cand, esteps = spent))
    s <- s / 2
  }
  stay$esteps <- spent
  stay
}

# TRUE for the items whose log-likelihood gradient in the slope points back
# into the box from the bound the slope sits on, given the E-step `e` at
# the parameters `par`.
slope_pulls_inward <- function(e, par, box, quad, model = NULL) {
  grad_a <- if (is.null(model$constraints$families)) {
    item_expected_gradient(e, par, quad$nodes)$a
  } else family_items_score(model, par, e)[seq_along(par$a)]
  (par$a >= box$a[, 2] & grad_a < 0) | (par$a <= box$a[, 1] & grad_a > 0)
}
