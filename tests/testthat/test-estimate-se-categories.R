# Louis's information of items scored in categories against its
# definition: minus the Hessian of the marginal log-posterior, by central
# differences, at parameters that are not the estimates (the identity
# holds at any point, and a fault that vanished at the maximum would hide
# there).

test_that("Louis's information of a mixed test is minus the numerical Hessian", {
  fams_list <- list(family_2pl(), family_3pl(c(5, 17)), family_gpcm(3), family_graded(4),
                    family_gpcm(4))
  pars <- list(list(a = 1.1, nu = -0.3), list(a = 1.4, nu = 0.5, c = 0.2),
               list(a = 0.9, d1 = -0.7, d2 = 0.4), list(a = 1.3, d1 = -1, d2 = 0.1, d3 = 1.2),
               list(a = 0.8, d1 = 0.3, d2 = -0.5, d3 = 0.9))
  x <- simulate_categories(150, fams_list, pars, seed = 7)
  x[c(3, 10, 11), 2] <- NA
  x[20, ] <- NA
  resp <- suppressMessages(response_categories(x))
  fams <- item_families(fams_list, seq_along(fams_list))
  quad <- normal_quadrature(21)
  store <- category_store(resp, c(rep(1, 149), 2), length(quad$nodes))
  # Away from any estimate: the parameters that drew the data, moved.
  at <- lapply(pars, function(p) lapply(p, function(v) v * 1.05 + 0.02))
  logpost <- function(v) {
    p <- unflatten_category_par(v, at)
    prior <- sum(unlist(lapply(seq_along(fams_list), function(i) {
      family_log_prior(fams_list[[i]], p[[i]])$value
    })))
    category_estep(store, fams, p, quad)$loglik + prior
  }
  v <- flatten_category_par(at)
  h <- 1e-3
  num <- matrix(0, length(v), length(v))
  for (i in seq_along(v)) {
    for (j in seq_len(i)) {
      e_i <- h * (seq_along(v) == i)
      e_j <- h * (seq_along(v) == j)
      num[i, j] <- num[j, i] <- -(logpost(v + e_i + e_j) - logpost(v + e_i - e_j) -
                                    logpost(v - e_i + e_j) + logpost(v - e_i - e_j)) / (4 * h^2)
    }
  }
  info <- category_information(store, fams, at, quad, category_estep(store, fams, at, quad),
                               category_par_set(at, fams))
  expect_equal(info, num, tolerance = 1e-5)
  # Not by a symmetric accident: the items' cross terms are there.
  expect_gt(max(abs(info[1, -(1:2)])), 1e-3)
})
