# Links along a chain of forms.

test_that("link_chain() equals equateIRT's chainec() on its est2pl and est3pl forms", {
  # equateIRT 2.5 (data est2pl, est3pl): mods <- modIRT(coef = est$coef,
  # var = est$var, display = FALSE); l <- alldirec(mods, method = m); then
  # chainec(direclist = l, pths = data.frame(V1 = "T1", ..., V5 = "T5"))
  # and pths = data.frame(V1 = "T3", V2 = "T2", V3 = "T1"): A, B and
  # their standard errors (the square roots of varAB's diagonal). On the
  # 3PL forms the curves have c, and the errors carry c's.
  chainec <- list(
    est2pl = list(
      "mean/mean" = list(T1_T5 = c(1.0438133, -0.55595111, 0.043488118, 0.037101888),
                         T3_T1 = c(0.81529516, 0.22863532, 0.025627278, 0.026667863)),
      "Haebara" = list(T1_T5 = c(1.0512797, -0.55651057, 0.043207196, 0.035018461),
                       T3_T1 = c(0.81109845, 0.23356401, 0.025404391, 0.025564492)),
      "Stocking-Lord" = list(T1_T5 = c(1.0457514, -0.55028659, 0.042919777, 0.034864118),
                             T3_T1 = c(0.81254609, 0.23115004, 0.025418046, 0.025576831))),
    est3pl = list(
      "mean/mean" = list(T1_T5 = c(1.030915563, -0.4227325098, 0.1301025687, 0.243254144),
                         T3_T1 = c(0.8872646705, 0.120729865, 0.08165470552, 0.1700604132)),
      "Haebara" = list(T1_T5 = c(1.065954802, -0.5036751864, 0.05658980003, 0.04298241883),
                       T3_T1 = c(0.8282678825, 0.2416325077, 0.03344919461, 0.02923451061)),
      "Stocking-Lord" = list(T1_T5 = c(1.049009491, -0.5043080496, 0.05600871045, 0.04283100876),
                             T3_T1 = c(0.8200766522, 0.2483958985, 0.0334979108, 0.02897035656))))
  # mean/sigma's constants too (its standard errors are link_fits()'s).
  mean_sigma <- list(est2pl = c(1.1124919, -0.60426701), est3pl = c(0.9429526348, -0.6354261021))
  skip_if_not_installed("equateIRT")
  all_forms <- list(est2pl = est2pl_tables(), est3pl = equateirt_est3pl_forms())
  for (d in names(chainec)) {
    forms <- all_forms[[d]]
    for (m in names(chainec[[d]])) {
      label <- paste(d, m)
      to_last <- link_chain(forms, method = m, base = "T5")
      expect_equal(unlist(to_last$table[1, c("A", "B", "se_A", "se_B")], use.names = FALSE),
                   chainec[[d]][[m]]$T1_T5, tolerance = 1e-6, info = label)
      expect_identical(to_last$table$steps, 4:0)
      to_first <- link_chain(forms[1:3], method = m)
      expect_equal(unlist(to_first$table[3, c("A", "B", "se_A", "se_B")], use.names = FALSE),
                   chainec[[d]][[m]]$T3_T1, tolerance = 1e-6, info = label)
    }
    ms <- link_chain(forms, method = "mean/sigma", base = 5)
    expect_equal(c(ms$table$A[1], ms$table$B[1]), mean_sigma[[d]], tolerance = 1e-6, info = d)
  }
})

chain_fits <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9, 1.1, 1.3, 0.7)
      nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3, 0.1, -0.4, 0.6)
      # Three cycles of six items, each sharing four with the next.
      sets <- list(1:6, 3:8, 4:9)
      made <<- lapply(seq_along(sets), function(k) {
        x <- simulate_2pl(800, a[sets[[k]]], nu[sets[[k]]], mean = 0.3 * (k - 1), var = 1.2^(k - 1),
                          seed = 20 + k)
        attr(x, "theta") <- NULL
        colnames(x) <- sprintf("item%d", sets[[k]])
        fit_2pl(x, verbose = FALSE)
      })
      names(made) <<- c("c2015", "c2018", "c2022")
    }
    made
  }
})

test_that("link_chain() of fits: each link composed, the errors of every form carried", {
  fits <- chain_fits()
  chain <- link_chain(fits, method = "Haebara", base = "c2015")
  expect_s3_class(chain, "quovela_link_chain")
  expect_identical(names(chain$links), c("c2018->c2015", "c2022->c2018"))
  expect_equal(unlist(chain$table[1, c("A", "B", "se_A", "se_B")], use.names = FALSE), c(1, 0, 0, 0))
  # A chain of one link is the link.
  one <- link_fits(fits$c2018, fits$c2015, method = "Haebara")
  expect_equal(chain$table$A[2], one$A)
  expect_equal(chain$table$se_A[2], one$se[["A"]])
  l2 <- chain$links[["c2022->c2018"]]
  expect_equal(chain$table$A[3], one$A * l2$A)
  expect_equal(chain$table$B[3], one$A * l2$B + one$B)
  # The fits' own covariance matrices, found by their layouts, give what
  # the same estimates as tables with their covariances give.
  tables <- link_chain(lapply(fits, fit_as_form), method = "Haebara", theta = fits$c2015$model$quad$nodes,
                       weights = fits$c2015$latent_weights[1, ])
  same_grid <- link_chain(fits, method = "Haebara", theta = fits$c2015$model$quad$nodes,
                          weights = fits$c2015$latent_weights[1, ])
  expect_equal(tables$table, same_grid$table, tolerance = 1e-8)
  # The composed link puts the last cycle on the base's scale.
  moved <- rescale_fit(fits$c2022, chain$to_base$c2022)
  expect_equal(coef(moved)[, "a"], coef(fits$c2022)[, "a"] / chain$table$A[3])
  expect_equal(moved$groups$mean, chain$table$B[3])
  expect_output(print(chain), "Chain of 2 links by Haebara to the scale of form c2015")
})

test_that("a chain's standard errors are the delta method over every form's estimates", {
  forms <- lapply(chain_fits(), fit_as_form)
  chain <- link_chain(forms, method = "mean/sigma")
  # The composed constants of the last form as a function of all the
  # forms' slopes and thresholds, differentiated numerically.
  est <- forms_estimates(forms)
  composed <- function(v) {
    moved <- forms_at(forms, v)
    tab <- link_chain(moved, method = "mean/sigma")$table
    c(tab$A[3], tab$B[3])
  }
  jac <- vapply(seq_along(est), function(i) {
    h <- 1e-5
    (composed(replace(est, i, est[i] + h)) - composed(replace(est, i, est[i] - h))) / (2 * h)
  }, numeric(2))
  v <- forms_vcov(forms)
  se <- sqrt(diag(jac %*% v %*% t(jac)))
  expect_equal(c(chain$table$se_A[3], chain$table$se_B[3]), se, tolerance = 1e-6)
  # Without the forms' covariance matrices there are no standard errors.
  bare <- lapply(forms, function(f) structure(f, vcov = NULL))
  expect_true(all(is.na(link_chain(bare, method = "mean/mean")$table$se_A[2:3])))
})

test_that("link_chain() refuses what it cannot link, saying which link", {
  fits <- chain_fits()
  expect_error(link_chain(fits[[1]]), class = "quovela_error", regexp = "`forms` must be a list of at least two")
  expect_error(link_chain(fits, base = "c2030"), class = "quovela_error",
               regexp = "`base` must be the position \\(1 to 3\\) or name")
  expect_error(link_chain(fits, base = 4), class = "quovela_error", regexp = "`base` must be")
  apart <- list(fits$c2015, data.frame(item = c("other1", "other2"), a = c(1, 1.2), nu = c(0, 0.5)))
  expect_error(link_chain(apart), class = "quovela_error", regexp = "The link form2->form1 of the chain failed: .*share no item")
  bad <- fit_as_form(fits$c2015)
  attr(bad, "vcov") <- diag(3)
  expect_error(link_fits(bad, fits$c2018), class = "quovela_error", regexp = "must be the covariance matrix .* 12 x 12")
})

test_that("a chain of mixed 2PL/3PL forms: the curves with c, the errors of a, nu and c carried", {
  fits <- three_pl_forms()
  forms <- lapply(fits, fit_as_form)
  est <- forms_estimates(forms)
  v <- forms_vcov(forms)
  grid <- list(theta = fits$c2015$model$quad$nodes, weights = fits$c2015$latent_weights[1, ])
  for (m in c("Haebara", "mean/mean")) {
    chain <- link_chain(forms, method = m, theta = grid$theta, weights = grid$weights)
    # The fits, whose 2PL items have no c, give what the tables give, whose
    # 2PL items are 3PL items with c = 0 and no error in it.
    from_fits <- link_chain(fits, method = m, theta = grid$theta, weights = grid$weights)
    expect_equal(from_fits$table, chain$table, tolerance = 1e-8, info = m)
    composed <- function(x) {
      tab <- link_chain(forms_at(forms, x), method = m, theta = grid$theta, weights = grid$weights)$table
      c(tab$A[3], tab$B[3])
    }
    # (A 2PL item's c is held at 0, without error: no column to take. The
    # step is wide enough for the criterion's search not to show in it.)
    jac <- vapply(seq_along(est), function(i) {
      if (v[i, i] == 0) return(c(0, 0))
      h <- 1e-3
      (composed(replace(est, i, est[i] + h)) - composed(replace(est, i, est[i] - h))) / (2 * h)
    }, numeric(2))
    expect_equal(c(chain$table$se_A[3], chain$table$se_B[3]), sqrt(diag(jac %*% v %*% t(jac))),
                 tolerance = 1e-5, info = m)
    # The curves move with c; the moments do not.
    is_c <- unlist(lapply(forms, function(f) rep(names(f)[-1], each = nrow(f))), use.names = FALSE) == "c"
    expect_identical(any(abs(jac[, is_c]) > 1e-6), m == "Haebara", info = m)
  }
})
