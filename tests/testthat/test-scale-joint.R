# The joint link of several forms through their shared items.

# Four forms of 12 items: some items in three forms, the forms sharing 1 to
# 4 items pairwise, their samples on different scales.
joint_forms <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      a <- c(1, 1.4, 0.8, 1.2, 1.6, 0.9, 1.1, 1.3, 0.7, 1.5, 0.95, 1.25)
      nu <- c(-0.5, 0, 0.4, 0.8, -0.2, 0.3, 0.1, -0.4, 0.6, -0.1, 0.2, 0.5)
      sets <- list(1:7, c(1:3, 8:11), c(3:5, 8:9, 12), c(1, 6:7, 10:12))
      made <<- lapply(seq_along(sets), function(k) {
        x <- simulate_2pl(700, a[sets[[k]]], nu[sets[[k]]], mean = 0.25 * (k - 1), var = 1.15^(k - 1),
                          seed = 40 + k)
        attr(x, "theta") <- NULL
        colnames(x) <- sprintf("item%d", sets[[k]])
        fit <- fit_2pl(x, verbose = FALSE)
        cf <- coef(fit)
        lay <- fit$model$layout
        at <- c(lay$blocks$a, lay$blocks$nu)
        structure(data.frame(item = rownames(cf), a = unname(cf[, "a"]), nu = unname(cf[, "nu"])),
                  vcov = fit$vcov[at, at])
      })
      names(made) <<- paste0("F", seq_along(sets))
    }
    made
  }
})

constants_of <- function(x) {
  tab <- as.data.frame(x)
  rbind(A = tab$A, B = tab$B, se_A = tab$se_A, se_B = tab$se_B)
}

test_that("link_joint() equals equateMultiple's multiec() on forms with items in three forms", {
  # equateMultiple 1.2.0: the forms above as intercepts (-nu) and slopes
  # with their covariance, mods <- modIRT(coef =, var =, display = FALSE),
  # multiec(mods, base = 1, method = "mean-mean" / "mean-gmean"): A, B,
  # se.A, se.B of F2, F3, F4. Its mean-mean constants come from an
  # iterative search (they agree to about 1e-8 here), its standard errors
  # to about 1e-5 relative; mean-gmean's agree to its printed digits.
  multiec <- list(
    "mean/mean" = rbind(A = c(1.06781730679, 1.11215889404, 1.3463024244),
                        B = c(0.10459737013, 0.55103891179, 0.7018872759),
                        se_A = c(0.09626947826, 0.10292879483, 0.1260068334),
                        se_B = c(0.08666638356, 0.08930368835, 0.1019950092)),
    "mean/geometric" = rbind(A = c(1.02079239480, 1.07050897002, 1.29026121285),
                             B = c(0.10287075546, 0.53584494127, 0.67557161370),
                             se_A = c(0.09390424953, 0.09928070968, 0.11642878951),
                             se_B = c(0.08447992879, 0.08736387990, 0.09708778965)))
  tolerance <- c("mean/mean" = 5e-5, "mean/geometric" = 1e-8)
  for (m in names(multiec)) {
    got <- constants_of(link_joint(joint_forms(), method = m))
    expect_equal(got[, 1], c(A = 1, B = 0, se_A = 0, se_B = 0))
    expect_equal(got[, -1], multiec[[m]], tolerance = tolerance[[m]], info = m)
  }
})

test_that("link_joint() equals multiec() on equateIRT's est2pl forms, a cycle of five", {
  skip_if_not_installed("equateIRT")
  forms <- unname(est2pl_tables())
  # equateMultiple 1.2.0, as its multiec() examples: mods <- modIRT(coef =
  # est2pl$coef, var = est2pl$var, display = FALSE); multiec(mods, base =
  # 1, method = "mean-gmean"): A, B, se.A, se.B of T2 to T5.
  gmean <- rbind(A = c(0.83859794741, 0.84045333568, 0.83632732748, 1.02134655193),
                 B = c(0.10694605271, 0.20276691574, 0.36763709218, 0.50187734394),
                 se_A = c(0.01869513079, 0.02138252275, 0.02074619153, 0.02159103750),
                 se_B = c(0.02241024004, 0.02393834951, 0.02404354133, 0.02400062639))
  got <- link_joint(stats::setNames(forms, paste0("T", 1:5)), method = "mean/geometric")
  expect_equal(constants_of(got)[, -1], gmean, tolerance = 1e-8)
  # method = "mean-mean": the constants (its search's tolerance).
  mm <- link_joint(forms)
  expect_equal(mm$table$A[-1], c(0.84050876805, 0.84347118011, 0.83937078703, 1.02343006135),
               tolerance = 1e-6)
  expect_equal(mm$table$B[-1], c(0.10692313044, 0.20235624662, 0.36774452064, 0.50207076063),
               tolerance = 1e-6)
})

test_that("link_joint() equals multiec() on equateIRT's est3pl forms, whose c stay as they are", {
  skip_if_not_installed("equateIRT")
  # equateMultiple 1.2.0: mods <- modIRT(coef = est3pl$coef, var =
  # est3pl$var, display = FALSE); multiec(mods, base = 1, method =
  # "mean-mean" / "mean-gmean"): A, B, se.A, se.B of T2 to T5. mean-mean's
  # constants come from its iterative search (they agree to about 1e-7),
  # its standard errors to about 1e-4 relative.
  multiec <- list(
    "mean/mean" = rbind(A = c(0.920283422362, 0.902369929032, 0.876536626653, 1.001858590387),
                        B = c(-0.042244937551, 0.157095040195, 0.288670149508, 0.484531260589),
                        se_A = c(0.051562837375, 0.061275887905, 0.056236563652, 0.049267190401),
                        se_B = c(0.100629565552, 0.125750024851, 0.111167916001, 0.081463919732)),
    "mean/geometric" = rbind(A = c(0.905921014093, 0.884302661661, 0.869658910527, 0.997378506820),
                             B = c(-0.041664283203, 0.154915335967, 0.285562556179, 0.481431535546),
                             se_A = c(0.050856767407, 0.061307485455, 0.057232471405, 0.050192834017),
                             se_B = c(0.099539393376, 0.123388282281, 0.109210756413, 0.079087475481)))
  tolerance <- c("mean/mean" = 2e-4, "mean/geometric" = 1e-8)
  forms <- equateirt_est3pl_forms()
  for (m in names(multiec)) {
    got <- link_joint(forms, method = m)
    expect_equal(constants_of(got)[, -1], multiec[[m]], tolerance = tolerance[[m]], info = m)
  }
  expect_equal(link_joint(forms)$table$A[-1], multiec[["mean/mean"]]["A", ], tolerance = 1e-6)
})

test_that("link_joint()'s curve methods equal multiec()'s irf and trf on est2pl and est3pl", {
  skip_if_not_installed("equateIRT")
  # equateMultiple 1.2.0: mods <- modIRT(coef = est2pl$coef (est3pl$coef),
  # var = ..., display = FALSE); multiec(mods, base = 1, method = "irf" /
  # "trf"): A, B, se.A, se.B of T2 to T5. multiec integrates over 30
  # Gauss-Hermite points of N(0, 1), the tables here over the 61 points of
  # normal_quadrature(): the integrals agree to about 1e-8.
  multiec <- list(
    est2pl = list(
      Haebara = c(0.83634718989, 0.836097273188, 0.82919158666, 1.01249361437, 0.108024496201,
                  0.209348260292, 0.371987775972, 0.497093541842, 0.0183531448411, 0.0209191465745,
                  0.0201732858724, 0.0211837306637, 0.0217695232415, 0.0230305274541, 0.0230901762719,
                  0.0235550059753),
      "Stocking-Lord" = c(0.836806049061, 0.837437646567, 0.831539459916, 1.01645660943, 0.106389019609,
                          0.205801714283, 0.368728432624, 0.494993442164, 0.018421078889, 0.0210482606611,
                          0.0202982097785, 0.021209417884, 0.0218167062149, 0.0231180778225, 0.023154241568,
                          0.0235998434377)),
    est3pl = list(
      Haebara = c(0.977331574352, 0.969228352238, 0.930142916929, 1.02991245999, -0.0388556945896,
                  0.152754861494, 0.319894104538, 0.513748545731, 0.0642057262303, 0.0811424262589,
                  0.0750384691506, 0.0616431271631, 0.0990035545785, 0.113029871746, 0.0976097759669,
                  0.0645409167134),
      "Stocking-Lord" = c(0.96308407543, 0.970851478971, 0.942498720393, 1.04200497561, -0.0218621808126,
                          0.169744033721, 0.330695486192, 0.522457788322, 0.0599804522603, 0.0777056356604,
                          0.0739202379649, 0.0615719742126, 0.0975847919564, 0.116684888643, 0.101884927901,
                          0.0687604969431)))
  forms <- list(est2pl = est2pl_tables(), est3pl = equateirt_est3pl_forms())
  for (d in names(multiec)) {
    for (m in names(multiec[[d]])) {
      got <- link_joint(forms[[d]], method = m)
      expect_identical(got$method, m)
      tab <- got$table
      expect_equal(c(tab$A[-1], tab$B[-1]), multiec[[d]][[m]][1:8], tolerance = 1e-7, info = paste(d, m))
      expect_equal(c(tab$se_A[-1], tab$se_B[-1]), multiec[[d]][[m]][9:16], tolerance = 1e-5, info = paste(d, m))
    }
  }
})

test_that("link_joint()'s curve methods minimise their criteria, computed the slow way", {
  # Every form's shared items on its own scale against synthetic items:
  # slope A_t a*_j and difficulty (b*_j - B_t) / A_t, a*_j and b*_j the
  # means over the forms of a_jt / A_t and A_t b_jt + B_t, with the form's
  # own c; over N(0, 1) at 61 points (the default for tables).
  slow <- function(forms, method, A, B) {
    th <- seq(-6, 6, length.out = 61)
    w <- dnorm(th) / sum(dnorm(th))
    all <- do.call(rbind, lapply(seq_along(forms), function(t) {
      f <- forms[[t]]
      data.frame(t = t, item = f$item, a = f$a, b = f$nu / f$a, c = if (is.null(f$c)) 0 else f$c)
    }))
    shared <- names(which(table(all$item) > 1))
    all <- all[all$item %in% shared, ]
    a_star <- tapply(all$a / A[all$t], all$item, mean)
    b_star <- tapply(A[all$t] * all$b + B[all$t], all$item, mean)
    total <- 0
    for (t in seq_along(forms)) {
      mine <- all[all$t == t, ]
      d <- sapply(seq_len(nrow(mine)), function(r) {
        p <- function(a, b) mine$c[r] + (1 - mine$c[r]) * plogis(a * (th - b))
        p(mine$a[r], mine$b[r]) - p(A[t] * a_star[[mine$item[r]]], (b_star[[mine$item[r]]] - B[t]) / A[t])
      })
      total <- total + if (method == "Haebara") sum(w * d^2) else sum(w * rowSums(d)^2)
    }
    list(value = total, a_star = a_star, b_star = b_star)
  }
  cases <- list(two_pl = joint_forms(), mixed = lapply(three_pl_forms(), fit_as_form))
  for (case in names(cases)) {
    forms <- lapply(cases[[case]], function(f) structure(f, vcov = NULL))
    k <- length(forms)
    for (m in c("Haebara", "Stocking-Lord")) {
      joint <- link_joint(forms, method = m)
      label <- paste(case, m)
      at <- function(x) slow(forms, m, c(1, x[seq_len(k - 1)]), c(0, x[k - 1 + seq_len(k - 1)]))$value
      x <- c(joint$table$A[-1], joint$table$B[-1])
      best <- optim(x, at, method = "BFGS", control = list(reltol = 1e-15, maxit = 500))
      expect_equal(best$par, x, tolerance = 1e-6, info = label)
      expect_equal(joint$to_base[[2]]$criterion, at(x), tolerance = 1e-8, info = label)
      s <- slow(forms, m, joint$table$A, joint$table$B)
      expect_equal(joint$items$a, as.vector(s$a_star[joint$items$item]), tolerance = 1e-10, info = label)
      expect_equal(joint$items$b, as.vector(s$b_star[joint$items$item]), tolerance = 1e-10, info = label)
    }
  }
})

test_that("the joint curve methods' standard errors are the delta method over a, nu and c", {
  forms <- lapply(three_pl_forms(), fit_as_form)
  est <- forms_estimates(forms)
  v <- forms_vcov(forms)
  for (m in c("Haebara", "Stocking-Lord")) {
    joint <- link_joint(forms, method = m, base = "c2018")
    constants <- function(x) {
      tab <- link_joint(forms_at(forms, x), method = m, base = "c2018")$table
      c(tab$A, tab$B)
    }
    # (A 2PL item's c, held at 0 without error, has no column to take; the
    # step is wide enough for the search not to show in it.)
    jac <- vapply(seq_along(est), function(i) {
      if (v[i, i] == 0) return(numeric(6))
      h <- 1e-3
      (constants(replace(est, i, est[i] + h)) - constants(replace(est, i, est[i] - h))) / (2 * h)
    }, numeric(6))
    expect_equal(unname(joint$vcov), jac %*% v %*% t(jac), tolerance = 1e-4, info = m)
    # The curves move with c.
    is_c <- unlist(lapply(forms, function(f) rep(names(f)[-1], each = nrow(f))), use.names = FALSE) == "c"
    expect_true(any(abs(jac[, is_c]) > 1e-4), info = m)
  }
})

test_that("link_joint()'s standard errors are the delta method over every form's estimates", {
  # Forms of 2PL items, and forms of a mixed 2PL/3PL test whose covariance
  # matrices cover c too, which the moments do not move with.
  cases <- list(two_pl = list(forms = joint_forms(), base = "F2"),
                mixed = list(forms = lapply(three_pl_forms(), fit_as_form), base = "c2018"))
  for (case in names(cases)) {
    forms <- cases[[case]]$forms
    base <- cases[[case]]$base
    k <- length(forms)
    est <- forms_estimates(forms)
    v <- forms_vcov(forms)
    for (m in c("mean/mean", "mean/geometric")) {
      joint <- link_joint(forms, method = m, base = base)
      # Every constant as a function of all the forms' parameters,
      # differentiated numerically (a 2PL item's c, held at 0 without
      # error, has no column to take).
      constants <- function(x) {
        moved <- forms_at(forms, x)
        tab <- link_joint(moved, method = m, base = base)$table
        c(tab$A, tab$B)
      }
      jac <- vapply(seq_along(est), function(i) {
        if (v[i, i] == 0) return(numeric(2 * k))
        h <- 1e-5
        (constants(replace(est, i, est[i] + h)) - constants(replace(est, i, est[i] - h))) / (2 * h)
      }, numeric(2 * k))
      label <- paste(case, m)
      expect_equal(unname(joint$vcov), jac %*% v %*% t(jac), tolerance = 1e-6, info = label)
      expect_equal(joint$table$se_B[c(1, 3)], sqrt(diag(jac %*% v %*% t(jac)))[k + c(1, 3)],
                   tolerance = 1e-6, info = label)
      expect_identical(joint$table$se_A[match(base, names(forms))], 0)
    }
  }
  # Without the forms' covariance matrices there are no standard errors.
  bare <- lapply(joint_forms(), function(f) structure(f, vcov = NULL))
  expect_true(all(is.na(link_joint(bare)$table$se_A)))
})

test_that("two forms give link_fits()'s mean/mean; a chain gives link_chain()'s", {
  forms <- joint_forms()
  two <- link_joint(forms[c("F2", "F1")], base = "F1")
  one <- link_fits(forms$F2, forms$F1, method = "mean/mean")
  expect_equal(c(two$table$A[1], two$table$B[1]), c(one$A, one$B), tolerance = 1e-10)
  expect_equal(unname(two$table$se_A[1]), unname(one$se[["A"]]), tolerance = 1e-6)
  expect_equal(unname(two$table$se_B[1]), unname(one$se[["B"]]), tolerance = 1e-6)
  # F3 -> F2 -> F1 through the items only neighbours share: no cycle, so
  # every pair's link is met exactly, as the chain composes them.
  path <- list(F1 = forms$F1[forms$F1$item %in% sprintf("item%d", c(1:2, 6:7)), ],
               F2 = forms$F2, F3 = forms$F3[forms$F3$item != "item3", ])
  path <- lapply(path, function(f) structure(f, vcov = NULL))
  chain <- link_chain(path, method = "mean/mean")
  joint <- link_joint(path)
  expect_equal(joint$table$A, chain$table$A, tolerance = 1e-10)
  expect_equal(joint$table$B, chain$table$B, tolerance = 1e-10)
})

test_that("link_joint()'s links put the forms on the base's scale", {
  forms <- joint_forms()
  joint <- link_joint(forms, method = "mean/geometric")
  expect_s3_class(joint, "quovela_link_chain")
  expect_identical(joint$table$shared, c(7L, 7L, 6L, 6L))
  expect_identical(joint$items$forms[joint$items$item %in% c("item1", "item3")], c(3L, 3L))
  # Each form's slopes over A are the items' common slopes, up to the
  # least squares' residuals, which average out on the log scale.
  f3 <- forms$F3[forms$F3$item %in% joint$items$item, ]
  star <- joint$items$a[match(f3$item, joint$items$item)]
  expect_equal(mean(log(f3$a / joint$table$A[3])), mean(log(star)), tolerance = 1e-10)
  fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
  moved <- rescale_fit(fit, joint$to_base$F4)
  expect_equal(coef(moved)[, "a"], coef(fit)[, "a"] / joint$table$A[4])
  expect_output(print(joint), "Joint link by mean/geometric of 4 forms through 12 shared items to the scale of form F1")
})

test_that("link_joint() refuses forms it cannot link, saying which", {
  forms <- joint_forms()
  expect_error(link_joint(forms[[1]]), class = "quovela_error", regexp = "`forms` must be a list of at least two")
  expect_error(link_joint(forms, method = "irf"), class = "quovela_error", regexp = "`method` must be one of")
  expect_error(link_joint(forms, theta = c(-1, 0, 1)), class = "quovela_error",
               regexp = "`theta` and `weights` are the ability points of the curve criteria; `method = \"mean/mean\"`")
  expect_error(link_joint(forms, method = "Haebara", theta = c(0, NA)), class = "quovela_error",
               regexp = "`theta` and `weights` must be finite numbers")
  expect_error(link_joint(forms, base = 5), class = "quovela_error", regexp = "`base` must be the position \\(1 to 4\\)")
  alone <- data.frame(item = c("x1", "x2"), a = c(1, 1.2), nu = c(0, 0.5))
  expect_error(link_joint(c(forms, list(G = alone))), class = "quovela_error",
               regexp = "Form 'G' shares no item with any other form")
  apart <- list(F1 = forms$F1, F2 = forms$F2, X = alone, Y = transform(alone, a = a * 1.1))
  expect_error(link_joint(apart), class = "quovela_error",
               regexp = "Forms 'X', 'Y' are not joined to the base 'F1'")
  expect_error(link_joint(apart, base = "Y"), class = "quovela_error",
               regexp = "Forms 'F1', 'F2' are not joined to the base 'Y'")
  thin <- list(F1 = forms$F1, F2 = forms$F2, Z = structure(forms$F3[forms$F3$item %in% c("item4", "item12"), ], vcov = NULL))
  expect_error(link_joint(thin), class = "quovela_error", regexp = "form 'Z' has one")
  negative <- forms
  negative$F4$a[1] <- -0.2
  expect_error(link_joint(negative, method = "mean/geometric"), class = "quovela_error",
               regexp = "slopes, which must be positive")
})
