# Scores of the persons of a fit of items scored in categories, by person
# id: the expected a posteriori ability and its posterior standard
# deviation, from every person's answers at the fit's nodes (EAP), or the
# mode of the posterior under the fit's N(0, 1) ability distribution with
# the curvature of the log-posterior there (MAP). ML and WLE are not
# available for such a fit yet.

#' @export
predict.quovela_categories <- function(object, method = "EAP", ...) {
  call <- user_call("predict")
  # Nothing else is taken yet: `newdata` or another setting passed over in
  # silence would score the wrong persons or in the wrong way.
  if (length(list(...)) > 0) {
    stop_arg(sprintf(paste0("predict() of a fit with items scored in more than two categories takes ",
                            "`method = \"EAP\"` alone for now; got %s."),
                     paste0("`", names(list(...)) %||% "...", "`", collapse = ", ")),
             call = call, class = "quovela_error_family")
  }
  if (!(identical(method, "EAP") || identical(method, "MAP"))) {
    stop_arg(sprintf(paste0("`method` of a fit with items scored in categories must be \"EAP\" or ",
                            "\"MAP\" for now; got %s."), describe(method)), call = call,
             class = "quovela_error_family")
  }
  store <- object$store
  quad <- object$quad
  # The posterior of every working row through the common pass.
  visit <- takes_answers(function(block, bp) {
    post <- posterior_probs(bp)
    eap <- as.vector(post %*% quad$nodes)
    list(rows = block$rows, eap = eap,
         psd = sqrt(pmax(as.vector(post %*% quad$nodes^2) - eap^2, 0)))
  })
  parts <- posterior_collect(serial_backend(store), category_par_set(object$par, object$families),
                             quad, visit, new_prior(matrix(quad$weights, 1L)))
  eap <- psd <- numeric(length(store$freq))
  for (p in parts) {
    eap[p$rows] <- p$eap
    psd[p$rows] <- p$psd
  }
  # Persons without answers have the prior's mean and spread.
  prior_mean <- sum(quad$weights * quad$nodes)
  prior_sd <- sqrt(sum(quad$weights * quad$nodes^2) - prior_mean^2)
  row <- store$index
  if (method == "MAP") {
    mode <- category_map(store, object$families, object$par, eap)
    eap <- mode$theta
    psd <- mode$se
    prior_mean <- 0
    prior_sd <- 1
  }
  data.frame(id = object$persons, theta = ifelse(is.na(row), prior_mean, eap[row]),
             se = ifelse(is.na(row), prior_sd, psd[row]), row.names = NULL)
}

# The posterior modes of the store's working rows under a N(0, 1) prior,
# by Newton's method from `start` (their EAPs) with the step halved
# wherever the log-posterior would fall, and the SEs 1 / sqrt(-l''), the
# curvature of the log-posterior at the mode. The log-posterior of every
# row is concave for GPCM and 2PL items; a graded or 3PL item's need not
# be, so a step is kept only where it does not fall.
category_map <- function(store, fams, par, start, max_iter = 100L, tol = 1e-10) {
  sp <- store$sparse
  n <- length(store$freq)
  row <- rep.int(seq_len(n), diff(sp$start))
  # Every answer's value at every row's theta, family by family.
  at_answers <- function(theta, what) {
    out <- list(value = numeric(length(sp$x)), d1 = numeric(length(sp$x)), d2 = numeric(length(sp$x)))
    # Item by item: each answer's item at its person's theta, so that
    # nothing is items x categories x answers.
    for (j in seq_along(fams)) {
      hit <- which(sp$item == j)
      if (length(hit) == 0) next
      i <- fams$of[j]
      fam <- fams$families[[i]]
      sub <- lapply(par[[i]], `[`, match(j, which(fams$of == i)))
      th <- theta[row[hit]]
      cell <- cbind(1L, sp$x[hit] + 1L, seq_along(hit))
      out$value[hit] <- family_category_log_prob(fam, sub, th)[cell]
      if (what) {
        td <- family_category_theta_derivs(fam, sub, th)
        out$d1[hit] <- td$d1[cell]
        out$d2[hit] <- td$d2[cell]
      }
    }
    out
  }
  by_row <- function(v) {
    out <- numeric(n)
    s <- rowsum(v, row, reorder = TRUE)
    out[as.integer(rownames(s))] <- s[, 1]
    out
  }
  objective <- function(theta) by_row(at_answers(theta, FALSE)$value) - theta^2 / 2
  theta <- start
  open <- rep(TRUE, n)
  for (iter in seq_len(max_iter)) {
    if (!any(open)) break
    a <- at_answers(theta, TRUE)
    g <- by_row(a$d1) - theta
    h <- by_row(a$d2) - 1
    # Where the curvature is not negative, a gradient step of unit length.
    step <- ifelse(h < 0, -g / h, sign(g))
    step[!open] <- 0
    base <- objective(theta)
    t <- rep(1, n)
    for (half in 1:40) {
      cand <- theta + t * step
      up <- objective(cand) >= base - 1e-12 * pmax(1, abs(base))
      if (all(up | !open)) break
      t[!up] <- t[!up] / 2
    }
    theta <- ifelse(up, cand, theta)
    open <- open & abs(t * step) > tol
  }
  h <- by_row(at_answers(theta, TRUE)$d2) - 1
  list(theta = theta, se = 1 / sqrt(pmax(-h, 0)))
}
