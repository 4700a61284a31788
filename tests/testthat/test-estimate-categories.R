# mirt 1.48 on mirt's Science data, mirt(Science, 1, itemtype, quadpts =
# 61, theta_lim = c(-6, 6), TOL = 1e-10, SE = TRUE, technical =
# list(NCYCLES = 20000)): logLik(), coef(printSE = TRUE) in mirt's form,
# and fscores(method = "EAP", full.scores.SE = TRUE) of persons 1, 2, 100
# and 392 (patterns 4432, 3333, 3322, 3331).
science_mirt <- list(
  gpcm = list(
    loglik = -1612.681600,
    par = rbind(c(0.861143, 2.822360, 5.313184, 3.988926), c(0.839973, 1.709922, 2.577697, 0.848253),
                c(2.237353, 4.660704, 6.841670, 4.981449), c(0.720375, 2.094820, 2.893910, 1.718618)),
    se = rbind(c(0.174055, 0.588600, 0.653762, 0.622501), c(0.145279, 0.267021, 0.297355, 0.290926),
               c(0.671393, 1.174740, 1.609541, 1.256702), c(0.143226, 0.299644, 0.331967, 0.314589)),
    eap = c(0.376298, 0.048863, -0.868060, -0.413699), psd = c(0.581542, 0.573963, 0.536690, 0.557955)),
  graded = list(
    loglik = -1608.869413,
    par = rbind(c(1.040642, 4.862722, 2.639164, -1.465457), c(1.225833, 2.924000, 0.901131, -2.266430),
                c(2.300595, 5.245175, 2.218643, -1.967496), c(1.093799, 3.346884, 0.991420, -1.687531)),
    se = rbind(c(0.188194, 0.490460, 0.222466, 0.158551), c(0.181695, 0.239197, 0.142880, 0.202985),
               c(0.488168, 0.736329, 0.359970, 0.325013), c(0.183180, 0.276364, 0.140427, 0.168504)),
    eap = c(0.400705, 0.051833, -0.867105, -0.345754), psd = c(0.597392, 0.554622, 0.552195, 0.585824))
)

science_fits <- local({
  fits <- list()
  function(type) {
    if (is.null(fits[[type]])) {
      fits[[type]] <<- suppressMessages(fit_irt(science_data(), itemtype = type, tol = 1e-8,
                                                max_cycles = 5000, verbose = FALSE))
    }
    fits[[type]]
  }
})

# mirt's parameters (a1, d1..d3 of each item, rows) of a fit, and their
# standard errors by the delta method (mirt's GPCM intercepts are the
# negated cumulative sums of the thresholds).
mirt_form <- function(fit) {
  par <- t(vapply(coef(fit, form = "mirt"), function(v) v[c("a1", "d1", "d2", "d3")], numeric(4)))
  gpcm <- fit_itemtypes(fit)[1] == "gpcm"
  se <- t(vapply(rownames(fit$coefficients), function(item) {
    keys <- paste0(item, ":", c("a", "d1", "d2", "d3"))
    v <- fit$vcov[keys, keys]
    J <- diag(c(1, -1, -1, -1))
    if (gpcm) J[2:4, 2:4] <- -lower.tri(diag(3), diag = TRUE)
    sqrt(diag(J %*% v %*% t(J)))
  }, numeric(4)))
  list(par = unname(par), se = unname(se))
}

test_that("GPCM and graded fits of the Science data are mirt's", {
  for (type in names(science_mirt)) {
    ref <- science_mirt[[type]]
    fit <- science_fits(type)
    expect_true(fit$converged)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-4 / abs(ref$loglik), info = type)
    got <- mirt_form(fit)
    expect_lt(max(abs(got$par - ref$par)), 1e-4)
    expect_equal(got$se, ref$se, tolerance = 1e-3, info = type)
    eap <- predict(fit)
    rows <- match(c("4432", "3333", "3322", "3331"), rep(science_patterns, science_counts))
    expect_lt(max(abs(eap$theta[rows] - ref$eap)), 1e-4)
    expect_lt(max(abs(eap$se[rows] - ref$psd)), 1e-4)
    expect_identical(eap$id, seq_len(392))
    expect_identical(nobs(fit), 392)
    expect_identical(attr(logLik(fit), "df"), 16L)
  }
})

test_that("a mixed-format test of 2PL, GPCM and graded items is one fit, mirt's", {
  # mirt 1.48 at the settings above with itemtype = c(rep("2PL", 3),
  # "gpcm", "gpcm", "graded"), on mixed_category_data().
  ref_loglik <- -2512.916857
  ref <- list(i1 = c(a1 = 1.092009, d = 0.456006), i2 = c(a1 = 0.934838, d = -0.158959),
              i3 = c(a1 = 1.657885, d = -1.025403), i4 = c(a1 = 1.408760, d1 = 1.380262, d2 = 0.275868),
              i5 = c(a1 = 0.931687, d1 = 0.955665, d2 = 0.262395),
              i6 = c(a1 = 2.095765, d1 = 2.514021, d2 = 0.388215, d3 = -2.207483))
  ref_se <- c(`i1:a` = 0.160777, `i1:nu` = 0.114846, `i4:a` = 0.187854, `i4:d1` = 0.185550,
              `i6:a` = 0.252817, `i6:d3` = 0.225072)
  fit <- fit_irt(mixed_category_data(), itemtype = mixed_category_items$types, tol = 1e-8,
                 max_cycles = 5000, verbose = FALSE)
  expect_equal(fit$loglik, ref_loglik, tolerance = 1e-4 / abs(ref_loglik))
  got <- coef(fit, form = "mirt")
  for (item in names(ref)) {
    expect_lt(max(abs(got[[item]][names(ref[[item]])] - ref[[item]])), 1e-4)
  }
  # Where mirt's parameter is the negated threshold, its SE is the threshold's.
  expect_equal(sqrt(diag(vcov(fit)))[names(ref_se)], ref_se, tolerance = 1e-3)
  expect_identical(fit_itemtypes(fit), mixed_category_items$types)
  # A parameter an item's family lacks is no number and no parameter: the
  # thresholds d_k of the 2PL items, the nu of the polytomous ones.
  expect_true(all(is.na(coef(fit)[1:3, c("d1", "d2", "d3")])))
  expect_true(all(is.na(coef(fit)[4:6, "nu"])))
  expect_true(all(is.na(vcov(fit)[c("i1:d1", "i4:nu", "i6:nu"), ])))
  expect_identical(attr(logLik(fit), "df"), 3L * 2L + 2L * 3L + 4L)
  expect_s3_class(fit, "quovela_2pl")
})

test_that("dichotomous items take the 2PL's fit; a GPCM of two categories is its 2PL", {
  x <- mixed_category_data()[, 1:3]
  two <- fit_irt(x, verbose = FALSE, tol = 1e-9)
  expect_s3_class(two, "quovela_2pl")
  expect_identical(coef(two), coef(fit_2pl(x, verbose = FALSE, tol = 1e-9)))
  for (type in c("gpcm", "graded")) {
    as_cat <- fit_irt(x, itemtype = type, verbose = FALSE, tol = 1e-9, se = FALSE)
    expect_s3_class(as_cat, "quovela_2pl")
    expect_true(scored_in_categories(as_cat))
    expect_equal(unname(as_cat$coefficients[, c("a", "d1")]), unname(coef(two)[, c("a", "nu")]),
                 tolerance = 1e-6, info = type)
    expect_equal(as_cat$loglik, two$loglik, tolerance = 1e-10, info = type)
  }
})

test_that("fits scored in categories take frequencies, ids, and answers missing", {
  fit <- science_fits("graded")
  by_pattern <- suppressMessages(fit_irt(science_matrix(science_patterns), itemtype = "graded",
                                         freq = science_counts, tol = 1e-8, max_cycles = 5000,
                                         verbose = FALSE, se = FALSE))
  expect_equal(by_pattern$coefficients, fit$coefficients, tolerance = 1e-7)
  expect_equal(by_pattern$loglik, fit$loglik, tolerance = 1e-10)
  x <- mixed_category_data()[1:200, ]
  x[cbind(1:60, rep(1:6, 10))] <- NA
  x[61, ] <- NA
  rownames(x) <- paste0("p", 1:200)
  expect_message(fit <- fit_irt(x, itemtype = mixed_category_items$types, verbose = FALSE, se = FALSE),
                 "Dropping 1 person who answered no item")
  eap <- predict(fit)
  expect_identical(eap$id, rownames(x))
  # A data frame's automatic row names are no ids: its rows are numbered.
  df_fit <- suppressWarnings(suppressMessages(
    fit_irt(as.data.frame(unname(x)), itemtype = mixed_category_items$types, verbose = FALSE,
            se = FALSE, max_cycles = 2)))
  expect_identical(predict(df_fit)$id, 1:200)
  expect_equal(eap$theta[61], 0, tolerance = 1e-12)
  # The log-likelihood at the estimates is the sum over persons of the
  # integral of their answers' probabilities, computed the slow way.
  quad <- normal_quadrature(61)
  fams <- mixed_category_items$fams
  slow <- sum(vapply(setdiff(1:200, 61), function(i) {
    lik <- quad$weights
    f <- model_families(fit$model)
    by_family <- category_par_list(with_families(fit$par, f), f)
    for (j in which(!is.na(x[i, ]))) {
      p <- by_family[[f$of[j]]]
      s <- match(j, which(f$of == f$of[j]))
      lp <- family_category_log_prob(f$families[[f$of[j]]], lapply(p, `[`, s), quad$nodes)
      lik <- lik * exp(lp[1, x[i, j] + 1, ])
    }
    log(sum(lik))
  }, numeric(1)))
  expect_equal(fit$loglik, slow, tolerance = 1e-10)
})

test_that("what a fit scored in categories cannot do yet is refused, by class", {
  fit <- science_fits("gpcm")
  refusals <- list(
    function() item_fit(fit), function() person_fit(fit), function() score_table(fit),
    function() plausible_values(fit), function() model_fit(fit), function() reliability(fit),
    function() rescale_fit(fit, A = 1, B = 0), function() dif_test(fit),
    function() residuals(fit), function() summary(fit), function() plot(fit),
    function() fitted(fit), function() anova(fit), function() confint(fit),
    function() as.data.frame(fit), function() export_parameters(fit, "mirt"),
    function() wright_map(fit), function() rmsd(fit),
    function() link_fits(fit, fit), function() link_joint(list(a = fit, b = fit)),
    function() fit_2pl(science_data()[, 1:2] > 2, fixed_items = fit, verbose = FALSE),
    function() predict(fit, method = "WLE"), function() predict(fit, newdata = science_data()[1:3, ]),
    function() fit_irt(science_data(), itemtype = "gpcm", group = rep(1:2, 196), free_items = "Work",
                       verbose = FALSE),
    function() fit_irt(science_data(), itemtype = "Rasch", verbose = FALSE),
    function() item_analysis(fit), function() fitted(fit), function() df.residual(fit),
    function() fit_irt(science_data(), itemtype = "gpcm", workers = 2, verbose = FALSE)
  )
  for (i in seq_along(refusals)) {
    expect_error(suppressMessages(refusals[[i]]()), class = "quovela_error_family", info = i)
  }
  expect_error(suppressMessages(fit_irt(science_data(), itemtype = "2PL", verbose = FALSE)),
               class = "quovela_error_itemtype", regexp = "'Comfort', 'Work', 'Future', 'Benefit' have more")
  expect_error(suppressMessages(fit_irt(science_data(), itemtype = c("gpcm", "graded"), verbose = FALSE)),
               class = "quovela_error_itemtype", regexp = "one per item \\(4\\)")
})

test_that("print() shows the estimates with their standard errors", {
  out <- capture.output(print(science_fits("graded")))
  expect_match(out[1], "4 items \\(4 graded\\), 392 persons")
  expect_match(out[2], "log-likelihood -1608.8694, 16 parameters, converged")
  expect_true(any(grepl("Future +2.3006 \\(0.4882\\)", out)))
})

test_that("3PL items with their prior fit by category as fit_irt() fits them", {
  x <- three_pl_data(600, seed = 8)
  types <- c("3PL", "3PL", rep("2PL", 4))
  # Frequencies of 10^4 each are brought to the doubles' middle by a power
  # of two, which the prior's curvature must follow into the information.
  for (f in c(1, 1e4)) {
    freq <- rep(f, nrow(x))
    ref <- fit_irt(x, itemtype = types, freq = freq, verbose = FALSE, tol = 1e-9)
    # A GPCM item of two categories is a 2PL item, and takes the fit by category.
    cat_fit <- fit_irt(x, itemtype = replace(types, 6, "gpcm"), freq = freq, verbose = FALSE,
                       tol = 1e-9)
    expect_true(scored_in_categories(cat_fit))
    expect_identical(cat_fit$model$data$freq_scale == 1, f == 1)
    cf <- cat_fit$coefficients
    threshold <- ifelse(is.na(cf[, "nu"]), cf[, "d1"], cf[, "nu"])
    expect_equal(unname(cbind(cf[, "a"], threshold, cf[, "c"])),
                 unname(coef(ref)[, c("a", "nu", "c")]), tolerance = 1e-5, info = f)
    expect_equal(cat_fit$logpost, ref$logpost, tolerance = 1e-9, info = f)
    items <- rownames(cf)
    free <- c(paste0(items, ":a"), paste0(items[1:5], ":nu"), paste0(items[6], ":d1"),
              paste0(items[1:2], ":c"))
    se <- sqrt(diag(cat_fit$vcov))[free]
    ref_se <- sqrt(diag(ref$vcov))[sub(":d1$", ":nu", free)]
    expect_equal(unname(se), unname(ref_se), tolerance = 1e-4, info = f)
  }
})

test_that("sampling weights: a sandwich, the 2PL's where a fit by category reduces to it", {
  x <- three_pl_data(400, seed = 3)[, 1:5]
  w <- rep(c(0.5, 1, 2.5, 4), length.out = nrow(x))
  ref <- fit_irt(x, weights = w, verbose = FALSE, tol = 1e-9)
  fit <- fit_irt(x, itemtype = c(rep("2PL", 4), "gpcm"), weights = w, verbose = FALSE, tol = 1e-9)
  expect_true(scored_in_categories(fit) && sampling_weighted(fit))
  cf <- coef(fit)
  expect_equal(unname(cbind(cf[, "a"], ifelse(is.na(cf[, "nu"]), cf[, "d1"], cf[, "nu"]))),
               unname(coef(ref)[, c("a", "nu")]), tolerance = 1e-6)
  free <- c(paste0(rownames(cf), ":a"), paste0(rownames(cf)[1:4], ":nu"), "item5:d1")
  expect_equal(unname(sqrt(diag(vcov(fit)))[free]),
               unname(sqrt(diag(vcov(ref)))[sub(":d1$", ":nu", free)]), tolerance = 1e-5)
  # Persons count once, whatever the weights' scale; equal weights are no
  # design at all.
  expect_identical(nobs(fit), 400)
  big <- fit_irt(x, itemtype = c(rep("2PL", 4), "gpcm"), weights = 1e3 * w, verbose = FALSE,
                 tol = 1e-9)
  expect_equal(coef(big), coef(fit), tolerance = 1e-10)
  expect_equal(vcov(big), vcov(fit), tolerance = 1e-8)
  plain <- fit_irt(x, itemtype = c(rep("2PL", 4), "gpcm"), verbose = FALSE, se = FALSE)
  equal <- fit_irt(x, itemtype = c(rep("2PL", 4), "gpcm"), weights = rep(3, 400), verbose = FALSE,
                   se = FALSE)
  expect_identical(coef(equal), coef(plain))
})

test_that("groups: a fit by category is the 2PL's where it reduces to it, latent SEs too", {
  x <- three_pl_data(600, seed = 5)[, 1:5]
  g <- rep(c("A", "B", "C"), each = 200)
  # Group B answers items of other parameters: its scale differs.
  x[201:400, ] <- simulate_2pl(200, a = c(1, 1.5, 0.8, 2, 1.2), nu = c(-1, 0, 0.5, 1, 0), mean = 0.6,
                               var = 1.5, seed = 9)
  # A person of group B without answers has B's prior.
  x[250, ] <- NA
  w <- rep(c(1, 3), length.out = 600)
  for (weights in list(NULL, w)) {
    ref <- suppressMessages(fit_irt(x, group = g, weights = weights, verbose = FALSE, tol = 1e-9))
    fit <- suppressMessages(fit_irt(x, itemtype = c(rep("2PL", 4), "gpcm"), group = g,
                                    weights = weights, verbose = FALSE, tol = 1e-9))
    expect_true(scored_in_categories(fit))
    cf <- coef(fit)
    expect_equal(unname(cbind(cf[, "a"], ifelse(is.na(cf[, "nu"]), cf[, "d1"], cf[, "nu"]))),
                 unname(coef(ref)[, c("a", "nu")]), tolerance = 1e-6)
    expect_equal(fit$groups, ref$groups, tolerance = 1e-5)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
    free <- c(paste0(rownames(cf), ":a"), paste0(rownames(cf)[1:4], ":nu"), "item5:d1",
              "B:mean", "C:mean", "B:var", "C:var")
    expect_equal(unname(sqrt(diag(vcov(fit)))[free]),
                 unname(sqrt(diag(vcov(ref)))[sub(":d1$", ":nu", free)]), tolerance = 1e-5)
    # Each group's persons are scored under its own distribution.
    for (method in c("EAP", "ML")) {
      expect_equal(as.list(predict(fit, method = method)), as.list(predict(ref, method = method)),
                   tolerance = 1e-5, info = method)
    }
  }
  prior_b <- latent_moments(fit$latent_weights, fit$model$quad$nodes)
  expect_equal(predict(fit)[250, c("theta", "se")],
               data.frame(theta = prior_b$mean[2], se = sqrt(prior_b$var[2]), row.names = 250L))
  expect_error(predict(fit, method = "MAP"), class = "quovela_error_family", regexp = "groups")
})

test_that("long data scored in categories fit as the matrix of the same answers", {
  x <- mixed_category_data()[1:300, ]
  x[cbind(1:90, rep(1:6, 15))] <- NA
  # Codes 1..K on the graded item, recoded as in the matrix.
  x[, 6] <- x[, 6] + 1
  rownames(x) <- sprintf("p%03d", 1:300)
  given <- which(!is.na(x), arr.ind = TRUE)
  long_df <- data.frame(person = rownames(x)[given[, 1]], item = colnames(x)[given[, 2]],
                        response = x[given])
  long <- long_responses(long_df[nrow(long_df):1, ], items = colnames(x), categories = TRUE)
  dense <- suppressMessages(fit_irt(x, itemtype = mixed_category_items$types, verbose = FALSE,
                                    tol = 1e-9))
  expect_message(from_long <- fit_irt(long, itemtype = mixed_category_items$types, verbose = FALSE,
                                      tol = 1e-9), "i6: 1, 2, 3, 4 as 0, 1, 2, 3")
  expect_equal(from_long$coefficients, dense$coefficients, tolerance = 1e-10)
  expect_equal(from_long$loglik, dense$loglik, tolerance = 1e-12)
  expect_equal(from_long$vcov, dense$vcov, tolerance = 1e-8)
  expect_identical(predict(from_long)$id, rownames(x))
  expect_equal(predict(from_long)$theta, predict(dense)$theta, tolerance = 1e-10)
  # Long data of 0/1 read as categories still fit as right and wrong answers;
  # codes above 1 are refused there.
  binary <- long_responses(long_df[long_df$item %in% c("i1", "i2", "i3"), ], categories = TRUE)
  plain <- long_responses(long_df[long_df$item %in% c("i1", "i2", "i3"), ])
  expect_identical(coef(fit_2pl(binary, verbose = FALSE)), coef(fit_2pl(plain, verbose = FALSE)))
  expect_error(fit_2pl(long, verbose = FALSE), class = "quovela_error_family", regexp = "above 1")
  bad <- long_df
  bad$response[bad$item == "i4"][1:2] <- c(0.5, -1)
  expect_error(fit_irt(long_responses(bad, categories = TRUE), itemtype = mixed_category_items$types,
                       verbose = FALSE),
               class = "quovela_error_categories", regexp = "i4 \\(0.5\\)")
  expect_error(long_responses(transform(long_df, response = as.character(response)), categories = TRUE),
               class = "quovela_error_categories")
})

test_that("estimates on a bound of their box are named; parameters an item lacks never are", {
  fams <- category_families(c("gpcm", "2PL", "gpcm"), c(a = 3L, b = 2L, c = 3L), NULL, NULL)
  cons <- model_constraints(c("a", "b", "c"), families = fams)
  # The 2PL item's d1, d2 and the GPCM items' nu are held, at a value no
  # family reads, inside boxes of one point that they sit on.
  expect_identical(cons$est$nu, c(FALSE, TRUE, FALSE))
  expect_identical(cons$est$d2, c(TRUE, FALSE, TRUE))
  par <- list(a = c(10, 1, 1), nu = c(0, 0, 0), d1 = c(0, 0, -40), d2 = c(1, 0, 2))
  on <- estimates_on_bounds(par, cons$est, cons$box, c("a", "b", "c"))
  expect_identical(on[, "a"], c(a = TRUE, b = FALSE, c = FALSE))
  expect_identical(on[, "d1"], c(a = FALSE, b = FALSE, c = TRUE))
  expect_identical(sum(on), 2L)
  expect_match(bound_message(on), "'a', 'c' ended on a bound \\(slope, threshold d1\\)")
  expect_match(bound_message(on), "widen `a_bounds` / `nu_bounds`\\.")
  par$a[1] <- 9.9
  par$d1[3] <- -39
  expect_null(bound_message(estimates_on_bounds(par, cons$est, cons$box, c("a", "b", "c"))))
})

test_that("every public analysis of a small mixed fit works or refuses it by class", {
  x <- mixed_category_data()[1:150, ]
  rownames(x) <- paste0("p", 1:150)
  fit <- suppressWarnings(fit_irt(x, itemtype = mixed_category_items$types, verbose = FALSE,
                                  max_cycles = 50))
  out_file <- tempfile(fileext = ".html")
  walk <- list(
    coef = function() coef(fit), coef_mirt = function() coef(fit, form = "mirt"),
    vcov = function() vcov(fit), logLik = function() logLik(fit), nobs = function() nobs(fit),
    AIC = function() AIC(fit), BIC = function() BIC(fit), print = function() capture.output(print(fit)),
    eap = function() predict(fit), map = function() predict(fit, method = "MAP"),
    ml = function() predict(fit, method = "ML"), wle = function() predict(fit, method = "WLE"),
    posterior = function() posterior_nodes(fit), pv = function() plausible_values(fit),
    item_fit = function() item_fit(fit), rmsd = function() rmsd(fit),
    model_fit = function() model_fit(fit), residuals = function() residuals(fit),
    person_fit = function() person_fit(fit), score_table = function() score_table(fit),
    reliability = function() reliability(fit), dif = function() dif_test(fit),
    mh = function() mh_dif(fit), thresholds = function() item_thresholds(fit),
    rescale = function() rescale_fit(fit, A = 2, B = 1), link = function() link_fits(fit, fit),
    chain = function() link_chain(list(fit, fit)), joint = function() link_joint(list(a = fit, b = fit)),
    equate = function() equate_scores(fit, fit), replicates = function() replicate_vcov(fit, matrix(1, 150, 4)),
    export = function() export_parameters(fit, "mirt"), as_df = function() as.data.frame(fit),
    summary = function() summary(fit), plot = function() plot(fit), wright = function() wright_map(fit),
    report = function() calibration_report(fit, file = out_file),
    bank = function() fit_irt(x[, 1:3], fixed_items = fit, verbose = FALSE),
    item_analysis = function() item_analysis(fit), deviance = function() deviance(fit),
    fitted = function() fitted(fit), confint = function() confint(fit),
    df_residual = function() df.residual(fit), anova = function() anova(fit, fit)
  )
  for (name in names(walk)) {
    got <- tryCatch(suppressWarnings(suppressMessages(walk[[name]]())), error = function(e) e)
    if (inherits(got, "error")) {
      expect_s3_class(got, "quovela_error_family")
      if (!inherits(got, "quovela_error_family")) message(name, ": ", conditionMessage(got))
    } else {
      succeed()
    }
  }
  # What works is right: EAPs by id (their values are mirt's on Science),
  # the information criteria from the parameters of the items' own
  # families (3 x 2 + 2 x 3 + 4).
  expect_identical(predict(fit)$id, rownames(x))
  expect_equal(deviance(fit), -2 * fit$loglik)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * 16)
  expect_equal(BIC(fit), -2 * fit$loglik + log(150) * 16)
})
