# The item family seam: a family defined here, outside the package's
# files, with only its probabilities and their derivatives in its
# parameters, fits through fit_irt(), and the rest (E-step, M-step,
# standard errors, scores) comes from the seam.

# The 2PL on the normal-ogive scale, P = 1 / (1 + exp(-D (a theta - nu)))
# with D = 1.702: not logit-linear in the package's sense, so it takes
# none of the 2PL's shortcuts, and its fit is the 2PL's with a and nu
# divided by D.
scaled_2pl_family <- function(D = 1.702) {
  methods <- list(
    family_parameters = function(fam) c("a", "nu"),
    family_bounds = function(fam) list(a = c(-10, 10), nu = c(-40, 40)),
    family_prob = function(fam, par, theta) {
      stats::plogis(fam$D * (outer(theta, par$a) - rep(par$nu, each = length(theta))))
    },
    family_par_derivs = function(fam, par, nodes) {
      p <- stats::plogis(fam$D * (outer(par$a, nodes) - par$nu))
      w <- fam$D * p * (1 - p)
      w2 <- fam$D * w * (1 - 2 * p)
      th <- rep(nodes, each = length(par$a))
      list(grad = list(a = w * th, nu = -w),
           hess = list(`a a` = w2 * th^2, `a nu` = -w2 * th, `nu a` = -w2 * th, `nu nu` = w2))
    }
  )
  for (m in names(methods)) {
    registerS3method(m, "quovela_family_scaled2pl", methods[[m]], envir = asNamespace("quovela"))
  }
  new_item_family("2PL (D = 1.702)", "scaled2pl", D = D)
}

test_that("a family defined outside the package fits through fit_irt() as its model says", {
  D <- 1.702
  fam <- scaled_2pl_family(D)
  x <- sim_data()
  # (At some seeds one person's two wrong answers give Warm's criterion two
  # maxima, and the 2PL's closed form takes the lower one: the family's
  # search of the grid takes the higher.)
  withr::local_seed(1)
  x[sample(length(x), 900)] <- NA
  ref <- fit_2pl(x, verbose = FALSE, tol = 1e-10)
  fit <- fit_irt(x, itemtype = fam, verbose = FALSE, tol = 1e-10)
  expect_true(fit$converged)
  expect_equal(coef(fit) * D, coef(ref), tolerance = 1e-7)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  expect_equal(sqrt(diag(vcov(fit))) * D, sqrt(diag(vcov(ref))), tolerance = 1e-6)
  for (m in c("EAP", "MAP", "ML", "WLE")) {
    expect_equal(predict(fit, method = m), predict(ref, method = m), tolerance = 1e-6, label = m)
  }
  # Mixed with 2PL items, one family per item.
  types <- c(list(family_2pl(), family_2pl()), rep(list(fam), 4))
  mixed <- fit_irt(x, itemtype = types, verbose = FALSE, tol = 1e-10)
  expect_equal(coef(mixed)[1:2, ], coef(ref)[1:2, ], tolerance = 1e-6)
  expect_equal(coef(mixed)[3:6, ] * D, coef(ref)[3:6, ], tolerance = 1e-6)
  expect_equal(mixed$loglik, ref$loglik, tolerance = 1e-10)
  # The checks that ask the family give the 2PL's numbers: the same model,
  # the same statistics. The analyses written for the 2PL alone know it is
  # not one.
  m2 <- c("M2", "df", "p_value", "RMSEA", "SRMSR")
  expect_equal(unclass(model_fit(fit, verbose = FALSE))[m2], unclass(model_fit(ref, verbose = FALSE))[m2],
               tolerance = 1e-6)
  expect_equal(rmsd(fit)$rmsd, rmsd(ref)$rmsd, tolerance = 1e-6)
  # The thresholds come from the family's curve alone (its root of P =
  # 1/2, at a theta = nu): the 2PL's difficulties, on this family's scale.
  expect_equal(item_thresholds(fit)$threshold_1, item_thresholds(ref)$threshold_1, tolerance = 1e-6)
  expect_equal(item_thresholds(mixed, prob = 0.7)$threshold_1, item_thresholds(ref, prob = 0.7)$threshold_1,
               tolerance = 1e-6)
  expect_error(export_parameters(fit, "mirt"), class = "quovela_error_family")
})

test_that("the families of a test's items keep their order and follow subsets", {
  fams <- itemtype_families(c("2PL", "3PL", "Rasch", "3PL"), paste0("i", 1:4))
  expect_identical(family_names(fams$families), c("2PL", "3PL", "2PL", "3PL"))
  expect_identical(fams$rasch, c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(family_union_parameters(fams$families), c("a", "nu", "c"))
  sub <- fams$families[c(2, 4)]
  expect_identical(family_names(sub), c("3PL", "3PL"))
  expect_identical(family_union_parameters(sub), c("a", "nu", "c"))
  expect_identical(family_has_parameter(fams$families, "c"), c(FALSE, TRUE, FALSE, TRUE))
  # by_family() puts every family's rows back in the items' order.
  par <- list(a = c(1, 2, 3, 4), nu = c(0, 0.5, -0.5, 1), c = c(0, 0.2, 0, 0.1))
  p <- family_item_node_prob(fams$families, par, c(-1, 0, 1))
  for (j in 1:4) {
    expect_equal(p[j, ], par$c[j] + (1 - par$c[j]) * plogis(par$a[j] * c(-1, 0, 1) - par$nu[j]))
  }
})

test_that("the M-step's Newton directions solve each item's system in its free parameters", {
  # The definition, item by item: solve() on the free block, and where that
  # fails or does not point uphill, the gradient over the diagonal.
  by_item <- function(h, g, f) {
    t(vapply(seq_len(nrow(g)), function(r) {
      d <- numeric(ncol(g))
      fr <- f[r, ]
      if (!any(fr)) return(d)
      hf <- matrix(h[r, fr, fr], sum(fr))
      x <- tryCatch(solve(hf, g[r, fr]), error = function(e) NULL)
      if (is.null(x) || sum(x * g[r, fr]) <= 0) x <- g[r, fr] / pmax(abs(diag(hf)), 1e-8)
      d[fr] <- x
      d
    }, numeric(ncol(g))))
  }
  pd <- matrix(c(4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2), 3)
  cases <- list(
    list(name = "positive definite", h = pd, g = c(1, -2, 0.5), f = c(TRUE, TRUE, TRUE)),
    # The fixed parameter's row and column must not enter the free block.
    list(name = "one held", h = pd, g = c(1, -2, 0.5), f = c(TRUE, FALSE, TRUE)),
    list(name = "none free", h = pd, g = c(1, -2, 0.5), f = c(FALSE, FALSE, FALSE)),
    # A held parameter's infinite curvature and gradient stay out of it.
    list(name = "one held, infinite", h = replace(pd, c(3, 7, 9), Inf), g = c(1, -2, Inf),
         f = c(TRUE, TRUE, FALSE)),
    # Not the curvature of a maximum: solve()'s direction, uphill here.
    list(name = "indefinite, uphill", h = diag(c(2, -1, 1)), g = c(1, -0.1, 1), f = c(TRUE, TRUE, TRUE)),
    # Its solve() points downhill: the gradient step.
    list(name = "indefinite, downhill", h = diag(c(2, -1, 1)), g = c(0.1, 2, 0.1), f = c(TRUE, TRUE, TRUE)),
    list(name = "singular", h = matrix(1, 3, 3), g = c(1, 2, 3), f = c(TRUE, TRUE, TRUE))
  )
  h <- aperm(simplify2array(lapply(cases, `[[`, "h")), c(3, 1, 2))
  g <- do.call(rbind, lapply(cases, `[[`, "g"))
  f <- do.call(rbind, lapply(cases, `[[`, "f"))
  got <- newton_directions(h, g, f)
  want <- by_item(h, g, f)
  for (i in seq_along(cases)) expect_equal(got[i, ], want[i, ], tolerance = 1e-12, label = cases[[i]]$name)
})
