# Item families, side by side in one run (not a test).
#
#   Rscript bench/families.R                  # every row, median of 3 runs each
#   Rscript bench/families.R --reps 5         # median of 5
#   Rscript bench/families.R --only 3pl       # some rows: 3pl, 2pl, gpcm, graded
#   Rscript bench/families.R --base main      # the 2PL rows against this git revision
#
# Rows:
#   3pl  a 3PL fit of 10,000 x 50 (every item 3PL, Beta(5, 17) on c),
#        fit_irt(itemtype = "3PL") against mirt(itemtype = "3PL") with the
#        same prior on g (parprior "expbeta", as mirt estimates logit g),
#        at 61 nodes on [-6, 6] and the same tolerance 1e-4 on the largest
#        parameter change, without and with standard errors (Louis's for
#        quovela, mirt's SE.type = "Oakes"); and against TAM's
#        tam.mml.3pl() with the same Beta(5, 17) on its guessing
#        parameters (guess.prior), the variance held at 1, at the same
#        nodes (control$nodes) and tolerance 1e-4 (control$conv); TAM
#        reports its SEs in either case, so the call is timed once, side
#        by side with the fits without SEs, and both rows compare with it;
#   2pl  fit_2pl() of 10,000 x 50 without and with SEs, and fit_rasch() of
#        10,000 x 50, on this checkout against the revision `--base`
#        (installed from `git archive` into a library of its own), each run
#        in a fresh R process, the two interleaved run by run.
#   gpcm, graded  fits of 10,000 x 30 items of four categories,
#        fit_irt(itemtype = "gpcm" / "graded") against mirt's, at 61 nodes
#        on [-6, 6] and the tolerance 1e-4, without standard errors.
#
# Every task runs on one core. The machine may be shared and noisy: the
# ratio of times measured side by side holds where an absolute time does
# not.

source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(option_value("--reps", "3"))
rows <- strsplit(option_value("--only", "3pl,2pl,gpcm,graded"), ",")[[1]]
base <- option_value("--base", "main")
have_mirt <- requireNamespace("mirt", quietly = TRUE)
have_tam <- requireNamespace("TAM", quietly = TRUE)
cat(sprintf("R %s; %d cores; quovela %s%s%s; median of %d runs\n", getRversion(),
            parallel::detectCores(), utils::packageVersion("quovela"),
            if (have_mirt) sprintf("; mirt %s", utils::packageVersion("mirt")) else "",
            if (have_tam) sprintf("; TAM %s", utils::packageVersion("TAM")) else "", reps))

quiet <- function(expr) suppressMessages(suppressWarnings(expr))
timed <- function(f) {
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  value <- quiet(f())
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}
# Runs the named tasks `reps` times, interleaved; the median time of each
# and the value of its last run.
side_by_side <- function(tasks) {
  tasks <- tasks[!vapply(tasks, is.null, logical(1))]
  times <- matrix(NA_real_, reps, length(tasks), dimnames = list(NULL, names(tasks)))
  values <- list()
  for (r in seq_len(reps)) for (k in names(tasks)) {
    m <- timed(tasks[[k]])
    times[r, k] <- m$time
    values[[k]] <- m$value
  }
  list(time = apply(times, 2, stats::median), value = values)
}
line <- function(task, t1, t2, l1, l2, agreement) {
  cat(sprintf("%-34s %s %7.2f s   %s %7.2f s   ratio %5.2f   %s\n", task, l1, t1, l2, t2, t1 / t2,
              agreement))
}

if ("3pl" %in% rows) {
  set.seed(1)
  n_items <- 50
  a <- stats::runif(n_items, 0.8, 2)
  nu <- stats::rnorm(n_items)
  g <- stats::runif(n_items, 0.1, 0.25)
  x <- simulate_irt(10000, a, nu, g, seed = 1)
  attr(x, "theta") <- NULL
  colnames(x) <- paste0("item", seq_len(n_items))
  xd <- as.data.frame(x)
  prior <- if (have_mirt) {
    sv <- mirt::mirt(xd, 1, "3PL", pars = "values")
    lapply(sv$parnum[sv$name == "g"], function(k) c(k, "expbeta", 5, 17))
  }
  for (se in c(FALSE, TRUE)) {
    r <- side_by_side(list(
      quovela = function() fit_irt(x, itemtype = "3PL", se = se, verbose = FALSE, tol = 1e-4),
      mirt = if (have_mirt) function() {
        mirt::mirt(xd, 1, "3PL", quadpts = 61, theta_lim = c(-6, 6), TOL = 1e-4, parprior = prior,
                   SE = se, SE.type = "Oakes", verbose = FALSE)
      },
      TAM = if (have_tam && !se) function() {
        TAM::tam.mml.3pl(xd, gammaslope.des = "2PL", est.guess = seq_len(n_items),
                         guess = rep(0.2, n_items), guess.prior = matrix(c(5, 17), n_items, 2, byrow = TRUE),
                         max.guess = 0.95, est.variance = FALSE, verbose = FALSE,
                         control = list(nodes = seq(-6, 6, length.out = 61), conv = 1e-4, maxiter = 5000))
      }
    ))
    q <- r$value$quovela
    task <- sprintf("3PL 10,000 x 50, %s", if (se) "with SEs" else "no SEs")
    if (have_tam) {
      if (!se) tam <- list(time = r$time[["TAM"]], value = r$value$TAM)
      tm <- tam$value
      line(task, r$time[["quovela"]], tam$time, "quovela", " TAM",
           sprintf("log-lik quovela - TAM %+.4f; largest |c - guess| %.1e; iterations %d",
                   q$loglik + tm$deviance / 2, max(abs(coef(q)[, "c"] - tm$item$guess)), tm$iter))
    }
    if (!have_mirt) {
      cat(sprintf("%-34s quovela %7.2f s\n", task, r$time[["quovela"]]))
      next
    }
    m <- r$value$mirt
    cf <- mirt::coef(m, simplify = TRUE)$items
    agreement <- sprintf("log-posterior quovela - mirt %+.4f; largest |c - g| %.1e; cycles %d / %d",
                         q$logpost - (mirt::extract.mirt(m, "logLik") + m@Fit$logPrior),
                         max(abs(coef(q)[, "c"] - cf[, "g"])), q$cycles,
                         mirt::extract.mirt(m, "iterations"))
    line(task, r$time[["quovela"]], r$time[["mirt"]], "quovela", "mirt", agreement)
  }
}

for (type in intersect(c("gpcm", "graded"), rows)) {
  set.seed(2)
  n_items <- 30
  a <- stats::runif(n_items, 0.7, 2)
  d <- t(apply(matrix(stats::rnorm(3 * n_items), n_items), 1, sort))
  theta <- stats::rnorm(10000)
  ns <- asNamespace("quovela")
  fam <- if (type == "gpcm") ns$family_gpcm(4) else ns$family_graded(4)
  p <- exp(ns$family_category_log_prob(fam, list(a = a, d1 = d[, 1], d2 = d[, 2], d3 = d[, 3]), theta))
  x <- vapply(seq_len(n_items), function(j) {
    as.integer(colSums(stats::runif(10000) > apply(p[j, , ], 2, cumsum)))
  }, integer(10000))
  colnames(x) <- paste0("item", seq_len(n_items))
  xd <- as.data.frame(x)
  r <- side_by_side(list(
    quovela = function() fit_irt(x, itemtype = type, se = FALSE, verbose = FALSE, tol = 1e-4),
    mirt = if (have_mirt) function() {
      mirt::mirt(xd, 1, type, quadpts = 61, theta_lim = c(-6, 6), TOL = 1e-4, SE = FALSE,
                 verbose = FALSE)
    }
  ))
  q <- r$value$quovela
  task <- sprintf("%s 10,000 x 30 (K = 4), no SEs", type)
  if (!have_mirt) {
    cat(sprintf("%-34s quovela %7.2f s\n", task, r$time[["quovela"]]))
    next
  }
  m <- r$value$mirt
  agreement <- sprintf("log-likelihood quovela - mirt %+.4f; cycles %d / %d",
                       q$loglik - mirt::extract.mirt(m, "logLik"), q$cycles,
                       mirt::extract.mirt(m, "iterations"))
  line(task, r$time[["quovela"]], r$time[["mirt"]], "quovela", "mirt", agreement)
}

if ("2pl" %in% rows) {
  # The revision `base`, installed into a library of its own.
  src <- file.path(tempdir(), "base-src")
  base_lib <- file.path(tempdir(), "base-lib")
  dir.create(src)
  dir.create(base_lib)
  status <- system(sprintf("git archive %s | tar -x -C %s", shQuote(base), shQuote(src)))
  if (status != 0) stop("could not export revision ", base)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(base_lib)), shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop("installing revision ", base, " failed")
  this_lib <- .libPaths()[1]
  # Each fit in a fresh R process on the library given, so that neither
  # version warms the other's caches; the time is the fit's alone.
  child <- function(lib, expr) {
    script <- tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
                 "suppressMessages(library(quovela))",
                 "x <- simulate_2pl(10000, seq(0.5, 2.5, length.out = 50), seq(-2, 2, length.out = 50), seed = 1)",
                 "t0 <- proc.time()[['elapsed']]",
                 sprintf("fit <- suppressWarnings(%s)", expr),
                 "cat(proc.time()[['elapsed']] - t0, fit$loglik, '\\n')"), script)
    v <- as.numeric(strsplit(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE), " ")[[1]])
    list(time = v[1], loglik = v[2])
  }
  cases <- c("fit_2pl, no SEs" = "fit_2pl(x, se = FALSE, verbose = FALSE)",
             "fit_2pl, with SEs" = "fit_2pl(x, verbose = FALSE)",
             "fit_rasch, with SEs" = "fit_rasch(x, verbose = FALSE)")
  for (k in names(cases)) {
    times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("branch", "base")))
    ll <- c(branch = NA, base = NA)
    for (r in seq_len(reps)) {
      b <- child(this_lib, cases[[k]])
      m <- child(base_lib, cases[[k]])
      times[r, ] <- c(b$time, m$time)
      ll[] <- c(b$loglik, m$loglik)
    }
    med <- apply(times, 2, stats::median)
    line(paste(k, "10,000 x 50"), med[["branch"]], med[["base"]], "branch", base,
         sprintf("logLik branch - %s %+.1e", base, ll[["branch"]] - ll[["base"]]))
  }
}
