# The item M-step: the only R caller of the native routine.

# One M-step for all items from the E-step's expected counts (`counts`) and
# correct responses (`correct`) at the nodes: Fisher scoring from `par`
# within the box, `est_a` choosing the slopes that move. `scale` is the
# per-item power of two from mstep_scale(). Returns list(a, nu).
mstep_items <- function(counts, correct, par, est_a, box, nodes, scale = 1,
                        max_iter = 25L, tol = 1e-9) {
  scaled <- any(scale != 1)
  em_mstep_items_cpp(
    theta = nodes,
    counts = if (scaled) counts * scale else counts,
    correct = if (scaled) correct * scale else correct,
    a_start = par$a, nu_start = par$nu, est_a = est_a,
    a_lower = box$a[, 1], a_upper = box$a[, 2],
    nu_lower = box$nu[, 1], nu_upper = box$nu[, 2],
    max_iter = max_iter, tol = tol
  )
}

# A power of two per item that brings the item's expected counts up to at
# least 1024 for the M-step. The scoring step does not depend on the scale of
# the counts, and scaling by a power of two is exact, so the step is the same
# to the last bit; what changes is only that the M-step's fixed singularity
# threshold no longer mistakes small weights for missing information.
mstep_scale <- function(weight) 2^pmax(0, ceiling(log2(1024 / weight)))

# The native routine's own limits, mirrored here: it clamps each probability
# into [1e-10, 1 - 1e-10], and leaves an item where it is when the
# determinant of its information (or, for a slope that does not move, the
# threshold's information) is below 1e-12.
mstep_prob_floor <- 1e-10
mstep_singular <- 1e-12

# TRUE for the items whose information is singular at `par` by the test
# that the M-step makes on the counts it is given, so that the M-step
# leaves them where they are.
singular_items <- function(counts, par, est_a, nodes, scale) {
  f <- item_fisher_sums(counts * scale, par, nodes, mstep_prob_floor)
  ifelse(est_a, f$w * f$w_theta2 - f$w_theta^2 < mstep_singular, f$w < mstep_singular)
}
