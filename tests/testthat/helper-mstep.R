# Shared fixtures for the native M-step.

# One item answered at three nodes; every case in test-estimate-mstep.R starts here
# and overrides what it needs.
mstep_args <- function(...) {
  args <- list(
    theta = c(-1, 0, 1),
    counts = matrix(c(10, 20, 10), 1),
    correct = matrix(c(3, 10, 8), 1),
    a_start = 1, nu_start = 0, est_a = TRUE,
    a_lower = 0.01, a_upper = 10, nu_lower = -10, nu_upper = 10,
    max_iter = 1L, tol = 1e-8
  )
  overrides <- list(...)
  args[names(overrides)] <- overrides
  args
}

mstep <- function(args) do.call(em_mstep_items_cpp, args)

# A plain scalar transcription of the scoring update, kept deliberately naive
# (one R operation per step, nodes in order) so that the compiled routine can
# be compared with it bit for bit.
mstep_reference <- function(theta, counts, correct, a_start, nu_start, est_a,
                            a_lower, a_upper, nu_lower, nu_upper, max_iter,
                            tol) {
  a_out <- as.double(a_start)
  nu_out <- as.double(nu_start)
  for (j in seq_along(a_out)) {
    a <- a_out[j]
    nu <- nu_out[j]
    iter <- 0L
    while (max_iter > 0) {
      w_sum <- 0; w_theta_sum <- 0; w_theta2_sum <- 0; grad_a <- 0; grad_nu <- 0
      for (q in seq_along(theta)) {
        n <- counts[j, q]
        if (isTRUE(n <= 0)) next
        r <- correct[j, q]
        th <- theta[q]
        p <- 1 / (1 + exp(-(th * a - nu)))
        if (isTRUE(p < 1e-10)) {
          p <- 1e-10
        } else if (isTRUE(p > 0.9999999999)) {
          p <- 0.9999999999
        }
        m <- p * n
        e <- r - m
        w <- m * (1 - p)
        grad_nu <- grad_nu - e
        grad_a <- grad_a + th * e
        w_theta2_sum <- w_theta2_sum + th * (w * th)
        w_theta_sum <- w_theta_sum + w * th
        w_sum <- w_sum + w
      }
      if (isFALSE(est_a[j])) {
        if (isTRUE(w_sum < 1e-12)) break
        da <- 0
        dnu <- grad_nu / w_sum
      } else {
        det <- w_sum * w_theta2_sum - w_theta_sum * w_theta_sum
        if (isTRUE(det < 1e-12)) break
        da <- (w_sum * grad_a + w_theta_sum * grad_nu) / det
        dnu <- (grad_nu * w_theta2_sum + grad_a * w_theta_sum) / det
      }
      s <- 1
      for (attempt in 1:12) {
        ac <- a + s * da
        nc <- nu + s * dnu
        if (isTRUE(a_lower[j] <= ac && ac <= a_upper[j] &&
                   nu_lower[j] <= nc && nc <= nu_upper[j])) break
        s <- s * 0.5
      }
      lo_max <- function(x, lo) if (isTRUE(x < lo)) lo else x
      hi_min <- function(y, hi) if (isTRUE(hi < y)) hi else y
      a_new <- hi_min(lo_max(ac, a_lower[j]), a_upper[j])
      nu_new <- hi_min(lo_max(nc, nu_lower[j]), nu_upper[j])
      change <- if (isTRUE(abs(nu_new - nu) > abs(a_new - a))) {
        abs(nu_new - nu)
      } else {
        abs(a_new - a)
      }
      a <- a_new
      nu <- nu_new
      if (isTRUE(tol > change)) break
      iter <- iter + 1L
      if (iter == max_iter) break
    }
    a_out[j] <- a
    nu_out[j] <- nu
  }
  list(a = a_out, nu = nu_out)
}

# Equal to the last bit, with any NaN equal to any NaN.
expect_same_bits <- function(object, expected) {
  same <- (is.na(object) & is.na(expected)) |
    (!is.na(object) & !is.na(expected) & object == expected)
  expect(
    length(object) == length(expected) && all(same),
    sprintf("values differ at %s", paste(head(which(!same)), collapse = ", "))
  )
  invisible(object)
}
