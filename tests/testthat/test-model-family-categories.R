# Items of the polytomous families, and one of each dichotomous family, at
# parameters away from any symmetry.
category_family_cases <- list(
  gpcm4 = list(fam = family_gpcm(4), par = list(a = c(1.3, 0.6), d1 = c(-0.5, 1), d2 = c(-0.7, 0.2),
                                                 d3 = c(1.5, -0.4))),
  gpcm2 = list(fam = family_gpcm(2), par = list(a = c(1.3, 0.6), d1 = c(-0.5, 1))),
  graded4 = list(fam = family_graded(4), par = list(a = c(0.9, 2.1), d1 = c(-2, -1), d2 = c(-0.4, 0.3),
                                                     d3 = c(1.1, 2.5))),
  graded3 = list(fam = family_graded(3), par = list(a = c(0.9, 2.1), d1 = c(-2, 0.5), d2 = c(1.1, 0.6))),
  `2PL` = list(fam = family_2pl(), par = list(a = c(1.3, 0.6), nu = c(-0.5, 1))),
  `3PL` = list(fam = family_3pl(), par = list(a = c(1.3, 0.6), nu = c(-0.5, 1), c = c(0.2, 0.1)))
)

test_that("the families' category probabilities sum to 1 and their derivatives are those of log P", {
  nodes <- c(-5, -1.3, 0, 0.7, 4)
  for (nm in names(category_family_cases)) {
    case <- category_family_cases[[nm]]
    lp <- family_category_log_prob(case$fam, case$par, nodes)
    expect_equal(apply(exp(lp), c(1, 3), sum), matrix(1, 2, length(nodes)), tolerance = 1e-12,
                 info = nm)
    g <- family_category_log_derivs(case$fam, case$par, nodes)
    for (u in family_parameters(case$fam)) {
      at <- function(h) {
        p <- case$par
        p[[u]] <- p[[u]] + h
        family_category_log_prob(case$fam, p, nodes)
      }
      numeric_g <- (at(1e-6) - at(-1e-6)) / 2e-6
      expect_equal(g[[u]], numeric_g, tolerance = 1e-6, info = paste(nm, u))
    }
  }
})

test_that("the GPCM and graded probabilities are mirt's", {
  # mirt 1.48, probtrace() of one item at theta = -2, 0, 1.5: gpcm with a1
  # = 1.3, d = (0, 0.5, 1.2, -0.3); graded with a1 = 0.9, d = (2, 0.4, -1.1).
  mirt_gpcm <- rbind(c(0.876366119, 0.10731666, 0.01605121, 0.0002660114),
                     c(0.149038928, 0.24572365, 0.49482667, 0.1104107535),
                     c(0.002304956, 0.02671063, 0.37806324, 0.5929211812))
  mirt_graded <- rbind(c(0.45016600, 0.3520179, 0.1456625, 0.05215356),
                       c(0.11920292, 0.2821094, 0.3489478, 0.24973989),
                       c(0.03389516, 0.1141520, 0.2897763, 0.56217650))
  th <- c(-2, 0, 1.5)
  gpcm <- exp(family_category_log_prob(family_gpcm(4), list(a = 1.3, d1 = -0.5, d2 = -0.7, d3 = 1.5), th))
  graded <- exp(family_category_log_prob(family_graded(4), list(a = 0.9, d1 = -2, d2 = -0.4, d3 = 1.1), th))
  expect_equal(t(gpcm[1, , ]), mirt_gpcm, tolerance = 1e-8)
  expect_equal(t(graded[1, , ]), mirt_graded, tolerance = 1e-7)
  # Their export is mirt's parameters of the same items.
  expect_equal(family_export(family_gpcm(4), list(a = 1.3, d1 = -0.5, d2 = -0.7, d3 = 1.5)),
               list(a1 = 1.3, ak0 = 0, ak1 = 1, ak2 = 2, ak3 = 3, d0 = 0, d1 = 0.5, d2 = 1.2, d3 = -0.3))
  expect_equal(family_export(family_graded(4), list(a = 0.9, d1 = -2, d2 = -0.4, d3 = 1.1)),
               list(a1 = 0.9, d1 = 2, d2 = 0.4, d3 = -1.1))
})

test_that("a GPCM or graded item of two categories is the 2PL item with nu = d1", {
  nodes <- seq(-6, 6, length.out = 13)
  two <- family_category_log_prob(family_2pl(), list(a = c(1.3, -0.4), nu = c(-0.5, 2)), nodes)
  for (fam in list(family_gpcm(2), family_graded(2))) {
    expect_equal(family_category_log_prob(fam, list(a = c(1.3, -0.4), d1 = c(-0.5, 2)), nodes), two,
                 tolerance = 1e-14, info = fam$name)
  }
})

test_that("the graded model keeps its categories' digits far out, and takes ordered thresholds only", {
  fam <- family_graded(3)
  lp <- family_category_log_prob(fam, list(a = 3, d1 = 0, d2 = 0.001), c(-6, 6))
  # P(x = 1) = P*(1) - P*(2), tiny in both tails, is finite and exact.
  expect_equal(lp[1, 2, ], log(stats::plogis(c(-18, 18)) - stats::plogis(c(-18.001, 17.999))),
               tolerance = 1e-6)
  expect_true(all(is.finite(lp)))
  expect_identical(family_feasible(fam, list(a = c(1, 1), d1 = c(-1, 1), d2 = c(1, -1))), c(TRUE, FALSE))
  expect_error(family_prob(fam, list(a = 1, d1 = 0, d2 = 1), 0), class = "quovela_error_family")
})

test_that("rescaling moves every threshold with the scale, as a theta - d must", {
  theta <- c(-1, 0.4, 2)
  A <- 1.7
  B <- -0.6
  for (fam in list(family_gpcm(4), family_graded(4))) {
    par <- category_family_cases[[paste0(fam$name, "4")]]$par
    moved <- family_rescale(fam, par, A, B)
    expect_equal(family_category_log_prob(fam, moved, A * theta + B),
                 family_category_log_prob(fam, par, theta), tolerance = 1e-12, info = fam$name)
  }
})

test_that("the categories' M-step finds the maximum of the expected log-likelihood", {
  nodes <- seq(-4, 4, length.out = 21)
  w <- stats::dnorm(nodes) * 500
  for (nm in c("gpcm4", "graded4", "2PL")) {
    case <- category_family_cases[[nm]]
    fam <- case$fam
    # Expected counts that are those of the true parameters: their maximum.
    r <- exp(family_category_log_prob(fam, case$par, nodes)) * rep(w, each = 2 * family_categories(fam))
    start <- lapply(case$par, function(v) v * 0.5 + 0.1)
    if (nm == "graded4") start[c("d1", "d2", "d3")] <- list(c(-1, -1), c(0, 0), c(1, 1))
    box <- category_box(fam, 2)
    est <- lapply(case$par, function(v) rep(TRUE, length(v)))
    got <- family_mstep_categories(fam, r, start, est, box, nodes)
    expect_equal(got[names(case$par)], case$par, tolerance = 1e-7, info = nm)
  }
  # A parameter that is not free stays where it is.
  case <- category_family_cases$gpcm4
  est <- lapply(case$par, function(v) rep(TRUE, 2))
  est$a <- c(FALSE, TRUE)
  r <- exp(family_category_log_prob(case$fam, case$par, nodes)) * rep(w, each = 8)
  start <- utils::modifyList(case$par, list(a = c(1, 0.6)))
  got <- family_mstep_categories(case$fam, r, start, est, category_box(case$fam, 2), nodes)
  expect_identical(got$a[1], 1)
  expect_equal(got$a[2], 0.6, tolerance = 1e-6)
})

test_that("the Hessians of log P(x = k) are the differences of their gradients", {
  nodes <- c(-3.5, -1, 0, 0.7, 2.9)
  cases <- list(
    list(fam = family_gpcm(4), par = list(a = c(0.9, 1.6), d1 = c(-1, 0.4), d2 = c(0.3, -0.2),
                                           d3 = c(1.1, 0.8))),
    list(fam = family_graded(4), par = list(a = c(1.2, 0.6), d1 = c(-1.4, -0.5), d2 = c(0, 0.2),
                                             d3 = c(1.3, 2))),
    list(fam = family_graded(2), par = list(a = 1.1, d1 = 0.3)),
    list(fam = family_2pl(), par = list(a = c(1.3, 0.7), nu = c(-0.4, 1))),
    list(fam = family_3pl(c(5, 17)), par = list(a = c(1.3, 0.7), nu = c(-0.4, 1), c = c(0.2, 0.1)))
  )
  for (case in cases) {
    fam <- case$fam
    h <- family_category_log_hessian(fam, case$par, nodes)
    for (v in family_parameters(fam)) {
      step <- 1e-6
      moved <- function(d) {
        p <- case$par
        p[[v]] <- p[[v]] + d
        family_category_log_derivs(fam, p, nodes)
      }
      up <- moved(step)
      down <- moved(-step)
      for (u in family_parameters(fam)) {
        expect_equal(h[[paste(u, v)]], (up[[u]] - down[[u]]) / (2 * step), tolerance = 1e-6,
                     info = paste(fam$name, u, v))
      }
    }
  }
})

test_that("the derivatives of log P(x = k) in theta are its differences", {
  theta <- c(-3.2, -0.4, 0, 1.1, 2.6)
  cases <- list(
    list(fam = family_gpcm(4), par = list(a = c(0.9, 1.6), d1 = c(-1, 0.4), d2 = c(0.3, -0.2),
                                           d3 = c(1.1, 0.8))),
    list(fam = family_graded(4), par = list(a = c(1.2, 0.6), d1 = c(-1.4, -0.5), d2 = c(0, 0.2),
                                             d3 = c(1.3, 2))),
    list(fam = family_graded(3), par = list(a = 0.8, d1 = -0.2, d2 = 0.9)),
    list(fam = family_2pl(), par = list(a = c(1.3, 0.7), nu = c(-0.4, 1))),
    list(fam = family_3pl(NULL), par = list(a = c(1.3, 0.7), nu = c(-0.4, 1), c = c(0.2, 0.1)))
  )
  h <- 1e-5
  for (case in cases) {
    td <- family_category_theta_derivs(case$fam, case$par, theta)
    lp <- function(t) family_category_log_prob(case$fam, case$par, t)
    expect_equal(td$d1, (lp(theta + h) - lp(theta - h)) / (2 * h), tolerance = 1e-7, info = case$fam$name)
    d1 <- function(t) family_category_theta_derivs(case$fam, case$par, t)$d1
    expect_equal(td$d2, (d1(theta + h) - d1(theta - h)) / (2 * h), tolerance = 1e-6, info = case$fam$name)
  }
})
