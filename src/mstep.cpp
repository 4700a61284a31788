// M-step of the EM algorithm for dichotomous 2PL items in slope/threshold
// form, P = 1 / (1 + exp(-(a * theta - nu))): Fisher scoring on each item's
// expected log-likelihood, given the E-step's expected counts at the nodes.
//
// The results must be reproducible to the last bit across builds, so the
// compiler must not fuse a multiply and an add into one rounding (FMA): every
// formula below is evaluated exactly in the grouping written.
#include <Rcpp.h>

#include <cmath>

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// Probabilities are kept away from 0 and 1 so that the weights stay positive.
const double prob_floor = 1e-10;
const double prob_ceiling = 0.9999999999;
// Below this determinant (or threshold information, with a fixed slope) the
// information is taken as singular and the item is left where it is.
const double singular_below = 1e-12;
// Step halving when a step leaves the item's box.
const int step_attempts = 12;
const double step_shrink = 0.5;

// The five sums of one scoring update over the used nodes.
struct NodeSums {
  double w_sum;
  double w_theta_sum;
  double w_theta2_sum;
  double grad_a;
  double grad_nu;
};

// Read-only raw views of one call's arguments, shapes already checked.
struct ItemData {
  const double* theta;
  const double* counts;
  const double* correct;
  const int* est_a;
  const double* a_lower;
  const double* a_upper;
  const double* nu_lower;
  const double* nu_upper;
  R_xlen_t counts_nrow;
  R_xlen_t correct_nrow;
  int n_nodes;
};

// Nodes are taken in blocks: first the probabilities of a block, then the
// sums. The exponentials are then independent of one another, and the sums
// can stay in registers instead of being spilled around every call of exp().
// The arithmetic and the order of the sums are those of one pass over the
// nodes.
const int node_block = 64;

#if defined(__GNUC__)
#define QUOVELA_NOINLINE __attribute__((noinline))
#else
#define QUOVELA_NOINLINE
#endif

// Kept out of line so that only a handful of values are live across the
// calls of exp(); inlined into the item loop, every loop-invariant of the
// caller would be saved and restored around each call.
QUOVELA_NOINLINE void block_probabilities(const double* counts_j, R_xlen_t stride,
                                          const double* theta, int q0, int q1,
                                          double a, double nu, double* prob) {
  for (int q = q0; q < q1; ++q) {
    const double n = counts_j[static_cast<R_xlen_t>(q) * stride];
    // A NaN count is deliberately not skipped: it poisons the sums.
    if (n <= 0) continue;
    const double th = theta[q];
    double p = 1.0 / (1.0 + std::exp(-(th * a - nu)));
    if (p < prob_floor) {
      p = prob_floor;
    } else if (p > prob_ceiling) {
      p = prob_ceiling;
    }
    prob[q - q0] = p;
  }
}

NodeSums node_sums(const ItemData& d, int j, double a, double nu) {
  // Plain locals rather than struct members, so that they live in registers.
  double w_sum = 0.0, w_theta_sum = 0.0, w_theta2_sum = 0.0;
  double grad_a = 0.0, grad_nu = 0.0;
  double prob[node_block];
  const double* counts_j = d.counts + j;
  const double* correct_j = d.correct + j;
  const R_xlen_t counts_nrow = d.counts_nrow;
  const R_xlen_t correct_nrow = d.correct_nrow;
  const double* theta = d.theta;
  for (int q0 = 0; q0 < d.n_nodes; q0 += node_block) {
    const int q1 = (d.n_nodes - q0 < node_block) ? d.n_nodes : q0 + node_block;
    block_probabilities(counts_j, counts_nrow, theta, q0, q1, a, nu, prob);
    for (int q = q0; q < q1; ++q) {
      const double n = counts_j[static_cast<R_xlen_t>(q) * counts_nrow];
      if (n <= 0) continue;
      const double r = correct_j[static_cast<R_xlen_t>(q) * correct_nrow];
      const double th = theta[q];
      const double p = prob[q - q0];
      const double m = p * n;
      const double e = r - m;
      const double w = m * (1.0 - p);
      grad_nu = grad_nu - e;
      grad_a = grad_a + th * e;
      w_theta2_sum = w_theta2_sum + th * (w * th);
      w_theta_sum = w_theta_sum + w * th;
      w_sum = w_sum + w;
    }
  }
  const NodeSums s = {w_sum, w_theta_sum, w_theta2_sum, grad_a, grad_nu};
  return s;
}

// max(x, lo) then min(y, hi), written so that a NaN candidate passes through
// and an inverted box ends on its upper bound.
inline double clamp_to_box(double x, double lo, double hi) {
  const double y = (x < lo) ? lo : x;
  return (hi < y) ? hi : y;
}

// Updates item j in place in (a, nu) until it converges, hits the cap or
// meets singular information.
void update_item(const ItemData& d, int j, int max_iter, double tol,
                 double& a_out, double& nu_out) {
  double a = a_out;
  double nu = nu_out;
  const bool slope_free = d.est_a[j] != 0;  // TRUE and NA both estimate
  const double a_lo = d.a_lower[j];
  const double a_hi = d.a_upper[j];
  const double nu_lo = d.nu_lower[j];
  const double nu_hi = d.nu_upper[j];

  int iter = 0;
  while (max_iter > 0) {
    const NodeSums s = node_sums(d, j, a, nu);

    double delta_a;
    double delta_nu;
    if (slope_free) {
      const double det = s.w_sum * s.w_theta2_sum - s.w_theta_sum * s.w_theta_sum;
      if (det < singular_below) break;
      delta_a = (s.w_sum * s.grad_a + s.w_theta_sum * s.grad_nu) / det;
      delta_nu = (s.grad_nu * s.w_theta2_sum + s.grad_a * s.w_theta_sum) / det;
    } else {
      if (s.w_sum < singular_below) break;
      delta_a = 0.0;
      delta_nu = s.grad_nu / s.w_sum;
    }

    // Halve the step until it stays in the box; the last, shortest candidate
    // is taken even if it does not, and the clamp below brings it in.
    double step = 1.0;
    double a_cand = a;
    double nu_cand = nu;
    for (int attempt = 1; attempt <= step_attempts; ++attempt) {
      a_cand = a + step * delta_a;
      nu_cand = nu + step * delta_nu;
      if (a_lo <= a_cand && a_cand <= a_hi && nu_lo <= nu_cand && nu_cand <= nu_hi) {
        break;
      }
      step = step * step_shrink;
    }

    const double a_new = clamp_to_box(a_cand, a_lo, a_hi);
    const double nu_new = clamp_to_box(nu_cand, nu_lo, nu_hi);
    const double change_a = std::fabs(a_new - a);
    const double change_nu = std::fabs(nu_new - nu);
    const double change = (change_nu > change_a) ? change_nu : change_a;
    a = a_new;
    nu = nu_new;

    if (tol > change) break;
    iter = iter + 1;
    if (iter == max_iter) break;
  }

  a_out = a;
  nu_out = nu;
}

void check_length(const char* name, R_xlen_t len, int n_items) {
  if (len < n_items) {
    Rcpp::stop("`%s` has %d element%s, but there %s %d item%s.", name,
               static_cast<long long>(len), len == 1 ? "" : "s",
               n_items == 1 ? "is" : "are", n_items, n_items == 1 ? "" : "s");
  }
}

void check_matrix(const char* name, const Rcpp::NumericMatrix& x, int n_items,
                  int n_nodes) {
  if (x.nrow() < n_items) {
    Rcpp::stop("`%s` has %d row%s, but there %s %d item%s.", name, x.nrow(),
               x.nrow() == 1 ? "" : "s", n_items == 1 ? "is" : "are", n_items,
               n_items == 1 ? "" : "s");
  }
  if (x.ncol() < n_nodes) {
    Rcpp::stop("`%s` has %d column%s, but there %s %d node%s in `theta`.", name,
               x.ncol(), x.ncol() == 1 ? "" : "s", n_nodes == 1 ? "is" : "are",
               n_nodes, n_nodes == 1 ? "" : "s");
  }
}

}  // namespace

// One EM M-step for all items; returns list(a = , nu = ) built from deep
// copies of `a_start` and `nu_start` (attributes such as names included).
// [[Rcpp::export]]
Rcpp::List em_mstep_items_cpp(Rcpp::NumericVector theta, Rcpp::NumericMatrix counts,
                              Rcpp::NumericMatrix correct, Rcpp::NumericVector a_start,
                              Rcpp::NumericVector nu_start, Rcpp::LogicalVector est_a,
                              Rcpp::NumericVector a_lower, Rcpp::NumericVector a_upper,
                              Rcpp::NumericVector nu_lower, Rcpp::NumericVector nu_upper,
                              int max_iter, double tol) {
  const int n_items = static_cast<int>(a_start.size());
  const int n_nodes = static_cast<int>(theta.size());

  // Every shape is settled here, before any item is touched, so that the
  // loops below can read raw storage without bounds tests.
  check_length("nu_start", nu_start.size(), n_items);
  check_length("est_a", est_a.size(), n_items);
  check_length("a_lower", a_lower.size(), n_items);
  check_length("a_upper", a_upper.size(), n_items);
  check_length("nu_lower", nu_lower.size(), n_items);
  check_length("nu_upper", nu_upper.size(), n_items);
  if (n_items > 0 && n_nodes > 0) {
    check_matrix("counts", counts, n_items, n_nodes);
    check_matrix("correct", correct, n_items, n_nodes);
  }

  Rcpp::NumericVector a_out = Rcpp::clone(a_start);
  Rcpp::NumericVector nu_out = Rcpp::clone(nu_start);

  const ItemData d = {REAL(theta),    REAL(counts),   REAL(correct),  LOGICAL(est_a),
                      REAL(a_lower),  REAL(a_upper),  REAL(nu_lower), REAL(nu_upper),
                      counts.nrow(),  correct.nrow(), n_nodes};
  double* a_ptr = REAL(a_out);
  double* nu_ptr = REAL(nu_out);
  for (int j = 0; j < n_items; ++j) {
    update_item(d, j, max_iter, tol, a_ptr[j], nu_ptr[j]);
  }

  return Rcpp::List::create(Rcpp::Named("a") = a_out, Rcpp::Named("nu") = nu_out);
}
