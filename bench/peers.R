# quovela against mirt, side by side in one run (not a test).
#
#   Rscript bench/peers.R                  # every row, median of 3 runs each
#   Rscript bench/peers.R --reps 5         # median of 5
#   Rscript bench/peers.R --only fit,dif   # some rows: fit, groups, dif, se, checks, workers
#   Rscript bench/peers.R --large          # also 10^6 x 50 on 1 and 4 workers
#
# Every task runs on one core at the defaults of both packages, the two
# packages interleaved run by run, on data simulated from the 2PL without
# missing answers; a row gives the median times, their ratio and what the
# two fits reached (log-likelihood, or the largest difference of the
# statistics). The machine may be shared and noisy: the ratio of times
# measured side by side holds where an absolute time does not. mirt
# installs with ../shared/peers/install.sh.
#
# Rows:
#   fit 10,000 x 50 and 100,000 x 20 without SEs: fit_2pl(se = FALSE)
#     against mirt(itemtype = "2PL", SE = FALSE);
#   2 groups x 5,000 x 20 without SEs: fit_2pl(group =) against
#     multipleGroup() with the items shared and the second group's mean and
#     variance free, and against fit_2pl() of the same data as one group;
#   DIF of 20 items by the "drop" scheme: dif_test() (likelihood ratio) on
#     that fit against DIF(scheme = "drop", which.par = c("a1", "d")), the
#     score test against one fit, and the likelihood ratio on 4 workers
#     against 1;
#   fit 10,000 x 30 with SEs, and on its fit M2, S-X2, LD X2, WLE and EAP
#     scores and lz: model_fit(), item_fit(), residuals(type = "LD"),
#     predict(), person_fit() against M2(), itemfit(), residuals(),
#     fscores() and personfit() (mirt's WLE scores take minutes: one run).

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(option_value("--reps", "3"))
rows <- strsplit(option_value("--only", "fit,groups,dif,se,checks,workers"), ",")[[1]]
large <- "--large" %in% args
have_mirt <- requireNamespace("mirt", quietly = TRUE)
if (!have_mirt) cat("mirt is not installed (../shared/peers/install.sh): quovela's times only\n")
cat(sprintf("R %s; BLAS %s; %d cores; quovela %s%s; median of %d runs\n", getRversion(),
            extSoftVersion()[["BLAS"]], parallel::detectCores(), utils::packageVersion("quovela"),
            if (have_mirt) sprintf("; mirt %s", utils::packageVersion("mirt")) else "", reps))

quiet <- function(expr) suppressMessages(suppressWarnings(expr))
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- quiet(force(expr))
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}

# Runs each of the named tasks `reps` times, interleaved; the median time
# of each and the value of its last run.
side_by_side <- function(..., runs = reps) {
  tasks <- list(...)
  tasks <- tasks[!vapply(tasks, is.null, logical(1))]
  times <- matrix(NA_real_, runs, length(tasks), dimnames = list(NULL, names(tasks)))
  values <- list()
  for (r in seq_len(runs)) {
    for (k in names(tasks)) {
      invisible(gc())
      m <- elapsed(tasks[[k]]())
      times[r, k] <- m$time
      values[[k]] <- m$value
    }
  }
  list(time = apply(times, 2, stats::median), value = values)
}

table_rows <- list()
report <- function(task, quovela, mirt = NA, agreement = "") {
  ratio <- quovela / mirt
  table_rows[[length(table_rows) + 1]] <<- data.frame(
    task = task, quovela = sprintf("%.2f s", quovela),
    mirt = if (is.na(mirt)) "-" else sprintf("%.2f s", mirt),
    ratio = if (is.na(ratio)) "-" else sprintf("%.2f", ratio), agreement = agreement
  )
  cat(sprintf("%-44s quovela %7.2f s   mirt %7s   ratio %5s   %s\n", task, quovela,
              if (is.na(mirt)) "-" else sprintf("%.2f s", mirt),
              if (is.na(ratio)) "-" else sprintf("%.2f", ratio), agreement))
}
loglik_gap <- function(q, m) sprintf("logLik quovela - mirt %+.4f", q$loglik - mirt::extract.mirt(m, "logLik"))

simulate_case <- function(n, n_items, seed) {
  set.seed(seed)
  x <- simulate_2pl(n, stats::runif(n_items, 0.5, 2.5), stats::rnorm(n_items), seed = seed)
  colnames(x) <- paste0("item", seq_len(n_items))
  x
}

if ("fit" %in% rows) {
  for (case in list(c(1e4, 50), c(1e5, 20))) {
    x <- simulate_case(case[1], case[2], 1)
    r <- side_by_side(
      quovela = function() fit_2pl(x, se = FALSE, verbose = FALSE),
      mirt = if (have_mirt) function() mirt::mirt(as.data.frame(x), 1, itemtype = "2PL", SE = FALSE,
                                                  verbose = FALSE)
    )
    report(sprintf("fit %s x %d, no SEs", format(case[1], big.mark = ",", scientific = FALSE), case[2]), r$time[["quovela"]],
           if (have_mirt) r$time[["mirt"]] else NA,
           if (have_mirt) loglik_gap(r$value$quovela, r$value$mirt) else "")
  }
}

# Two groups of 5,000, the second 0.3 higher with variance 0.8; item 5's
# threshold 0.5 higher in the second (DIF).
a20 <- seq(0.6, 2, length.out = 20)
nu20 <- cbind(A = seq(-1.5, 1.5, length.out = 20), B = seq(-1.5, 1.5, length.out = 20))
nu20[5, "B"] <- nu20[5, "B"] + 0.5
g <- rep(c("A", "B"), each = 5000)
xg <- simulate_2pl(10000, a20, nu20, group = g, mean = c(0, 0.3), var = c(1, 0.8), seed = 1)
mirt_groups <- function() {
  mirt::multipleGroup(as.data.frame(xg), 1, group = g, itemtype = "2PL", SE = FALSE, verbose = FALSE,
                      invariance = c("slopes", "intercepts", "free_means", "free_var"))
}
if (any(c("groups", "dif") %in% rows)) {
  r <- side_by_side(
    quovela = function() fit_2pl(xg, group = g, se = FALSE, verbose = FALSE),
    one_group = function() fit_2pl(xg, se = FALSE, verbose = FALSE),
    mirt = if (have_mirt) mirt_groups
  )
  group_fit <- r$value$quovela
  one_fit <- r$time[["quovela"]]
  if ("groups" %in% rows) {
    report("2 groups x 5,000 x 20, no SEs", r$time[["quovela"]], if (have_mirt) r$time[["mirt"]] else NA,
           sprintf("%s; %d cycles", if (have_mirt) loglik_gap(group_fit, r$value$mirt) else "",
                   group_fit$cycles))
    report("  the same data as one group", r$time[["one_group"]], NA,
           sprintf("two groups / one group %.2f; %d cycles", r$time[["quovela"]] / r$time[["one_group"]],
                   r$value$one_group$cycles))
  }
}

if ("dif" %in% rows) {
  mirt_base <- if (have_mirt) quiet(mirt_groups())
  r <- side_by_side(
    quovela = function() dif_test(group_fit, workers = 1),
    mirt = if (have_mirt) function() {
      mirt::DIF(mirt_base, which.par = c("a1", "d"), scheme = "drop", verbose = FALSE)
    }
  )
  lr <- r$value$quovela
  agree <- ""
  if (have_mirt) {
    m_x2 <- r$value$mirt$X2
    agree <- sprintf("largest |X2 quovela - mirt| %.3f", max(abs(lr$X2 - m_x2)))
  }
  report("DIF LR, \"drop\", 20 items, 1 core", r$time[["quovela"]], if (have_mirt) r$time[["mirt"]] else NA,
         agree)
  s <- side_by_side(score = function() dif_test(group_fit, test = "score", workers = 1))
  report("DIF score test, 20 items", s$time[["score"]], NA,
         sprintf("%.2f fits of the groups; largest |X2 score - LR| %.3f (items without DIF)",
                 s$time[["score"]] / one_fit, max(abs(s$value$score$X2 - lr$X2)[-5])))
  if ("workers" %in% rows) {
    w <- side_by_side(four = function() dif_test(group_fit, workers = 4))
    report("DIF LR, 20 items, 4 workers", w$time[["four"]], NA,
           sprintf("%.2f times as fast as 1 core; X2 identical %s", r$time[["quovela"]] / w$time[["four"]],
                   identical(w$value$four$X2, lr$X2)))
  }
}

if (any(c("se", "checks") %in% rows)) {
  x30 <- simulate_case(1e4, 30, 3)
  r <- side_by_side(
    quovela = function() fit_2pl(x30, verbose = FALSE),
    mirt = if (have_mirt) function() mirt::mirt(as.data.frame(x30), 1, itemtype = "2PL", SE = TRUE,
                                                verbose = FALSE)
  )
  fit30 <- r$value$quovela
  m30 <- r$value$mirt
  if ("se" %in% rows) {
    agree <- if (have_mirt) {
      se_m <- sapply(mirt::coef(m30, printSE = TRUE)[seq_len(30)], function(p) p["SE", "a1"])
      sprintf("%s; largest |SE(a) quovela - mirt| %.4f", loglik_gap(fit30, m30),
              max(abs(sqrt(diag(fit30$vcov))[paste0(colnames(x30), ":a")] - se_m)))
    } else ""
    report("fit 10,000 x 30 with SEs", r$time[["quovela"]], if (have_mirt) r$time[["mirt"]] else NA, agree)
  }
  if ("checks" %in% rows) {
    checks <- list(
      M2 = list(function() model_fit(fit30), function() mirt::M2(m30)),
      # itemfit()'s default is S-X2 alone; item_fit()'s adds infit and outfit.
      `S-X2` = list(function() item_fit(fit30, "S_X2"), function() mirt::itemfit(m30)),
      `S-X2, infit and outfit` = list(function() item_fit(fit30),
                                      function() mirt::itemfit(m30, fit_stats = c("S_X2", "infit"))),
      `LD X2` = list(function() residuals(fit30, type = "LD"),
                     function() mirt::residuals(m30, type = "LD", verbose = FALSE)),
      WLE = list(function() predict(fit30, method = "WLE"), function() mirt::fscores(m30, method = "WLE")),
      EAP = list(function() predict(fit30, method = "EAP"), function() mirt::fscores(m30, method = "EAP")),
      # personfit() gives Zh (lz at the EAP) with the persons' infit and
      # outfit; person_fit()'s lz* needs the WLE beside.
      lz = list(function() person_fit(fit30, lz_star = FALSE), function() mirt::personfit(m30)),
      `lz and lz*` = list(function() person_fit(fit30), function() mirt::personfit(m30))
    )
    for (k in names(checks)) {
      # mirt's WLE scores take minutes: one run.
      r <- side_by_side(quovela = checks[[k]][[1]], mirt = if (have_mirt) checks[[k]][[2]],
                        runs = if (k == "WLE") 1L else reps)
      report(sprintf("%s on the fit of 10,000 x 30", k), r$time[["quovela"]],
             if (have_mirt) r$time[["mirt"]] else NA)
    }
  }
}

if (large && "workers" %in% rows) {
  x <- simulate_case(1e6, 50, 4)
  r <- side_by_side(one = function() fit_2pl(x, se = FALSE, verbose = FALSE, cores = 1),
                    four = function() fit_2pl(x, se = FALSE, verbose = FALSE, cores = 4))
  report("fit 10^6 x 50 on 4 workers", r$time[["four"]], NA,
         sprintf("1 worker %.2f s; speed-up %.2f; identical %s", r$time[["one"]],
                 r$time[["one"]] / r$time[["four"]],
                 identical(coef(r$value$one), coef(r$value$four))))
}

# The table again, in markdown.
cat("\n| task | quovela | mirt | ratio | agreement |\n|---|---|---|---|---|\n")
for (r in table_rows) cat(sprintf("| %s | %s | %s | %s | %s |\n", r$task, r$quovela, r$mirt, r$ratio, r$agreement))
