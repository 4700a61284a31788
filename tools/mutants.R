# Mutation check: applies one-line faults to copies of the package, one at
# a time, runs the test files that cover each fault against it, and reports
# the faults that no test catches (the survivors). A survivor is either
# caught by a new check, or shown to be a change that computes the same
# thing.
#
#   Rscript tools/mutants.R                 # every fault, 2 at a time
#   Rscript tools/mutants.R --only 3,7      # some of them, by number
#   Rscript tools/mutants.R --list          # the faults, numbered
#   Rscript tools/mutants.R --jobs 2 --timeout 900
#
# Each fault is a fixed string of a file of R/ and its replacement; the
# string must occur exactly once, so that a fault that no longer applies
# (the code moved) is reported rather than silently skipped. `tests` is the
# regular expression of the test topics to run (as QUOVELA_TEST_FILTER),
# with or without the layer's prefix ("plot" runs test-report-plot.R).

source(file.path("tools", "common.R"))
`%||%` <- function(x, y) if (is.null(x)) y else x
ensure_packages(c("Rcpp", "testthat"))

mutants <- list(
  list(name = "the ICC plots the information", file = "R/report-plot.R",
       from = 'y <- if (type == "icc") p else info', to = "y <- info", tests = "plot"),
  list(name = "two-fit equating drops form Y's covariance", file = "R/scale-equate.R",
       from = "          sum(dy * (fy$vcov[fy$index, fy$index] %*% dy))", to = "          0",
       tests = "equate"),
  list(name = "linked equating drops the link's part in form Y", file = "R/scale-equate.R",
       from = "grad_y[link$to_index] <- grad_y[link$to_index] + to_part", to = "", tests = "equate"),
  list(name = "M2 of a histogram counts its weights", file = "R/check-model-fit.R",
       from = "m2_free_parameters <- function(fit) fit$model$free$n",
       to = "m2_free_parameters <- function(fit) n_free(fit)", tests = "model-fit"),
  list(name = "the routing test never warns", file = "R/check-booklets.R",
       from = "if (is.null(test) || !(test$p_value < 0.001)) return(invisible(test))",
       to = "return(invisible(test))", tests = "model-fit"),
  list(name = "infit and outfit z capped by default", file = "R/check-item-fit.R",
       from = 'cap <- if (z_spread == "capped") sqrt(2) else Inf', to = "cap <- sqrt(2)",
       tests = "item-fit"),
  list(name = "S-X2 counts a shared slope per item", file = "R/check-item-fit.R",
       from = "(cons$est$a & cons$slope_set == 0)", to = "cons$est$a", tests = "item-fit|group-view"),
  list(name = "M2 df one too many", file = "R/check-model-fit.R",
       from = "df <- as.integer(n_margins - n_free)", to = "df <- as.integer(n_margins - n_free + 1)",
       tests = "model-fit"),
  list(name = "WLE bias term halved", file = "R/score-point.R",
       from = "WLE = list(g = t$score + t$j / (2 * t$info),", to = "WLE = list(g = t$score + t$j / (4 * t$info),",
       tests = "score-predict"),
  list(name = "EAP's SD as the second moment", file = "R/score-predict.R",
       from = "list(theta = m1, se = sqrt(pmax(m2 - m1^2, 0)))", to = "list(theta = m1, se = sqrt(m2))",
       tests = "score-predict"),
  list(name = "Rubin's total variance without (1 + 1/m)", file = "R/score-plausible.R",
       from = "t_var <- u_bar + (1 + 1 / m) * b", to = "t_var <- u_bar + b", tests = "plausible"),
  list(name = "mean/sigma's ratio inverted", file = "R/scale-link.R",
       from = "return(list(par = moments(stats::sd(b_to) / stats::sd(b_from)), criterion = NA,",
       to = "return(list(par = moments(stats::sd(b_from) / stats::sd(b_to)), criterion = NA,",
       tests = "link"),
  list(name = "the Haebara gradient in B loses its sign", file = "R/scale-link.R",
       from = "d_b <- -pq * rep(from$a, each = length(grid$theta)) / ab[1]",
       to = "d_b <- pq * rep(from$a, each = length(grid$theta)) / ab[1]", tests = "link"),
  list(name = "a rescaled fit's beta not moved", file = "R/scale-link.R",
       from = "if (!is.null(par$beta)) out$beta <- A * par$beta", to = "", tests = "link"),
  list(name = "a rescaled fit's covariance of beta by A^2", file = "R/scale-link.R",
       from = 'jac[cbind(at, at)] <- if (b == "var") A^2 else A', to = "jac[cbind(at, at)] <- A^2",
       tests = "link"),
  list(name = "a rescaled fit's origin left at 0", file = "R/scale-link.R",
       from = "latent$origin <- A * latent$origin + B", to = "", tests = "link"),
  list(name = "the regression's variables not centred", file = "R/model-regression.R",
       from = "x <- x - rep(centre, each = nrow(x))", to = "", tests = "regression"),
  list(name = "marginal reliability ignores the population's variance", file = "R/check-reliability.R",
       from = "sum(w * s2 * info / (s2 * info + 1))", to = "sum(w * info / (info + 1))",
       tests = "reliability"),
  list(name = "plausible values uniform within an interval", file = "R/score-plausible.R",
       from = "t <- ifelse(flat, v, log1p(v * expm1(d)) / ifelse(flat, 1, d))", to = "t <- v",
       tests = "plausible"),
  list(name = "plausible values from the fit's coarse nodes", file = "R/score-plausible.R",
       from = "fine <- seq(nodes[1], nodes[length(nodes)], length.out = 4L * (length(nodes) - 1L) + 1L)",
       to = "fine <- nodes", tests = "plausible"),
  list(name = "lz standardised by the variance", file = "R/check-person-fit.R",
       from = "lz = (l0 - e) / sqrt(v)", to = "lz = (l0 - e) / v", tests = "person-fit"),
  list(name = "LD X2 leaves out the (0, 0) cell", file = "R/check-residuals.R",
       from = "x2 <- cell(n11, p11) + cell(n10, p10) + cell(n01, p01) + cell(n00, p00)",
       to = "x2 <- cell(n11, p11) + cell(n10, p10) + cell(n01, p01)", tests = "residuals"),
  list(name = "infit's z from outfit's spread", file = "R/check-item-fit.R",
       from = "z_infit = wilson_hilferty(infit, q_in))", to = "z_infit = wilson_hilferty(infit, q_out))",
       tests = "item-fit"),
  list(name = "the threshold's rescaling loses B", file = "R/scale-link.R",
       from = "out$nu <- par$nu + par$a * B / A", to = "out$nu <- par$nu", tests = "link"),
  list(name = "WLE's J with a^2", file = "R/model-items.R",
       from = "out$j <- as.vector((pq * (1 - 2 * p)) %*% par$a^3)", to = "out$j <- as.vector((pq * (1 - 2 * p)) %*% par$a^2)",
       tests = "score-predict"),
  list(name = "a DIF item with fixed parameters tested", file = "R/dif-lr.R",
       from = 'problems[as.character(held)] <- "its slope and threshold are fixed, so nothing is left to free"',
       to = "", tests = "dif-lr"),
  list(name = "groups not linked go unchecked", file = "R/model-derive.R",
       from = "if (linked) check_groups_linked(resp, weight, gs, cons, latent, call)", to = "",
       tests = "groups"),
  list(name = "per-person results lose their ids", file = "R/data-person-ids.R",
       from = "if (is.null(ids)) ids <- seq_len(n)", to = "ids <- seq_len(n)",
       tests = "score-predict|data-long|plausible"),
  list(name = "with_plausible() pools by position", file = "R/score-plausible.R",
       from = "pool_rubin(lapply(results, function(r) r$estimate[terms]),",
       to = "pool_rubin(lapply(results, function(r) stats::setNames(r$estimate, terms)),",
       tests = "plausible"),
  list(name = "equal slopes beside a fixed parameter: columns over all parameters", file = "R/model-parameters.R",
       from = "if (2 %in% margin) m <- t(rowsum(t(m[, keep, drop = FALSE]), index[keep], reorder = TRUE))",
       to = "if (2 %in% margin) m <- t(rowsum(t(m[, if (1 %in% margin) TRUE else keep, drop = FALSE]), index[keep], reorder = TRUE))",
       tests = "constraints"),
  list(name = "the E-step's regression shift without the origin", file = "R/estimate-estep.R",
       from = "d <- block_prior_mean(block, reg) - reg$origin", to = "d <- block_prior_mean(block, reg)",
       tests = "link|regression"),
  list(name = "the test information without a^2", file = "R/model-items.R",
       from = "ability_info <- function(prob, par) prob * (1 - prob) * rep(par$a^2, each = nrow(prob))",
       to = "ability_info <- function(prob, par) prob * (1 - prob) * rep(par$a, each = nrow(prob))",
       tests = "plot|item-model|score-predict|reliability|methods"),
  list(name = "rows of a class summed without their frequencies", file = "R/estimate-estep.R",
       from = "xf <- rowsum(if (all(block$freq == 1)) block$x1 else block$x1 * block$freq, bp$class,",
       to = "xf <- rowsum(block$x1, bp$class,", tests = "estep"),
  list(name = "every class given the first row's score", file = "R/estimate-estep.R",
       from = "scores[class] <- s", to = "scores[class] <- s[1]", tests = "estep"),
  list(name = "classes under slopes that differ", file = "R/estimate-estep.R",
       from = "one_slope <- function(a) length(a) > 0 && all(a == a[1])",
       to = "one_slope <- function(a) length(a) > 0", tests = "estep"),
  list(name = "a class's log-likelihood without the row's constant", file = "R/estimate-estep.R",
       from = "loglik = (m + log(total))[class] - sn[, 2]))", to = "loglik = (m + log(total))[class]))",
       tests = "estep"),
  list(name = "a regression's information without the latent columns' item rows", file = "R/model-regression.R",
       from = "info[k, items_at] <- column[items_at]", to = "info[k, items_at] <- 0", tests = "regression"),
  list(name = "the units' tree adds its halves the other way", file = "R/estimate-backend.R",
       from = "if (is.null(right)) left else join(left, right)", to = "if (is.null(right)) left else join(right, left)",
       tests = "shards"),
  list(name = "a worker sends the sum of all units for each of its nodes", file = "R/estimate-backend.R",
       from = "value <- unit_tree_sum(n, function(r) if (r[1] == r[2]) leaf(r[1]), join, range)",
       to = "value <- unit_tree_sum(n, function(r) if (r[1] == r[2]) leaf(r[1]), join)",
       tests = "shards|backend"),
  list(name = "the answers' pair terms fill one triangle", file = "R/estimate-se.R",
       from = "    out[cbind(pk, pj)] <- v", to = "", tests = "se$|responses|long"),
  list(name = "the answers' pairs per row as k^2 / 2", file = "R/estimate-se.R",
       from = "per_row <- (k * (k + 1L)) %/% 2L", to = "per_row <- (k * k) %/% 2L", tests = "se$|responses|long"),
  list(name = "a worker's chunks of the tree taken from its first", file = "R/estimate-backend-cluster.R",
       from = "chunk <- chunks[[k - ids[1] + 1L]]", to = "chunk <- chunks[[min(k, length(chunks))]]",
       tests = "backend"),
  list(name = "without free slopes, the slopes' terms kept and the thresholds' dropped", file = "R/estimate-se.R",
       from = "} else setdiff(names(logit_gradient), \"a\")", to = "} else setdiff(names(logit_gradient), \"nu\")",
       tests = "se$|constraints|fit$"),
  list(name = "the thresholds' cross-products at the slopes' power", file = "R/estimate-se.R",
       from = "products <- unique(as.vector(outer(own, own, `+`))) + 1", to = "products <- unique(as.vector(outer(own, own, `+`))) + 2",
       tests = "se$|constraints|fit$"),
  list(name = "a block of answers counts its right answers only", file = "R/estimate-estep.R",
       from = "counts = both[2L * seq_len(n_items) - 1L, , drop = FALSE] + correct,",
       to = "counts = correct + correct,", tests = "responses|long"),
  list(name = "a block of answers without its group's prior", file = "R/estimate-estep.R",
       from = "lp[nrow(lp), ] <- terms$log_w[block$group, ]", to = "lp[nrow(lp), ] <- 0",
       tests = "responses|long"),
  list(name = "a block of answers without the persons' own prior means", file = "R/estimate-estep.R",
       from = "lj <- lj + outer(own$slope, terms$nodes)", to = "lj <- lj",
       tests = "responses|long|regression"),
  list(name = "lz* kept where the correction leaves no variance", file = "R/check-person-fit.R",
       from = "lz[!(tau > sqrt(.Machine$double.eps) * scale)] <- NA", to = "",
       tests = "person-fit"),
  list(name = "EM takes a point that fell", file = "R/estimate-em.R",
       from = "if (is.null(checked) || !em_fell(e$loglik, checked$e$loglik)) return(list(p = p, e = e))",
       to = "return(list(p = p, e = e))", tests = "estimate-em"),
  list(name = "EM's map taken unchecked", file = "R/estimate-em.R",
       from = "if (!em_fell(e_to$loglik, e$loglik)) return(list(p = to, e = e_to))",
       to = "return(list(p = to, e = e_to))", tests = "estimate-em"),
  list(name = "a regression's variance found to 1e-6 only", file = "R/model-regression.R",
       from = "if (abs(e$g) <= 1e-14 * abs(s) || hi - lo <= 1e-15 * abs(eta)) break",
       to = "if (abs(e$g) <= 1e-6 * abs(s) || hi - lo <= 1e-6 * abs(eta)) break",
       tests = "regression"),
  list(name = "the expansion leaves a regression's coefficients", file = "R/estimate-em.R",
       from = "if (!is.null(par$beta)) out$beta <- x$beta / s", to = "if (!is.null(par$beta)) out$beta <- x$beta",
       tests = "regression|estimate-em"),
  list(name = "a histogram's gains to come per window, not per cycle", file = "R/estimate-em.R",
       from = "stats::median(last) / stats::median(before))^(1 / w)",
       to = "stats::median(last) / stats::median(before))", tests = "estimate-em"),
  list(name = "a burst of gains makes a histogram fit look done", file = "R/estimate-em.R",
       from = "rho <- max(sum(last) / sum(before), stats::median(last) / stats::median(before))",
       to = "rho <- (sum(last) / sum(before))", tests = "estimate-em"),
  list(name = "the nodes stay on N(0, 1)", file = "R/estimate-fit.R",
       from = "if (!same_scale(model$quad$scale %||% c(0, 1), to)) model <- model_on_scale(model, to[1], to[2])",
       to = "", tests = "estimate-fit|checkpoint"),
  list(name = "moved nodes leave the groups' bounds", file = "R/model-quadrature.R",
       from = "latent$bounds <- list(mean = A * latent$bounds$mean + B, var = A^2 * latent$bounds$var)",
       to = "", tests = "estimate-fit"),
  list(name = "a group's analyses keep the anchors it did not take", file = "R/model-derive.R",
       from = "cols[counts$n[model$groups$virtual$item[cols], g] > 0]", to = "cols",
       tests = "model-groups"),
  list(name = "a freed item has a copy in a group that did not take it", file = "R/model-groups.R",
       from = "if (is.null(answered)) seq_along(levels) else which(answered[j, ])",
       to = "seq_along(levels)", tests = "model-groups"),
  list(name = "an equating's header counts the rows shown", file = "R/scale-equate.R",
       from = "              equating_items(x)[[\"x\"]]))", to = "              nrow(x) - 1L))",
       tests = "equate")
)

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
if ("--list" %in% args) {
  for (k in seq_along(mutants)) cat(sprintf("%2d  %s (%s)\n", k, mutants[[k]]$name, mutants[[k]]$file))
  quit(status = 0)
}
only <- option("--only", NULL)
chosen <- if (is.null(only)) seq_along(mutants) else as.integer(strsplit(only, ",")[[1]])
jobs <- as.integer(option("--jobs", "2"))
timeout <- as.integer(option("--timeout", "900"))

# A copy of the checkout, built once: the copies of the faults take its
# compiled objects, so that each install only byte-compiles the R code.
work <- file.path(tempdir(), "mutants")
dir.create(work, showWarnings = FALSE)
files <- system2("git", c("ls-files"), stdout = TRUE)
copy_tree <- function(from, to, files) {
  for (f in files) {
    dir.create(file.path(to, dirname(f)), recursive = TRUE, showWarnings = FALSE)
    file.copy(file.path(from, f), file.path(to, f), overwrite = TRUE, copy.date = TRUE)
  }
}
base <- file.path(work, "base")
copy_tree(".", base, files)
base_lib <- file.path(work, "base-lib")
dir.create(base_lib, showWarnings = FALSE)
r <- file.path(R.home("bin"), "R")
status <- system2(r, c("CMD", "INSTALL", "--no-multiarch", "--no-test-load", paste0("--library=", base_lib), base),
                  stdout = FALSE, stderr = FALSE)
if (status != 0) stop("the unchanged package does not install")
built <- list.files(file.path(base, "src"), pattern = "[.](o|so)$")

run_mutant <- function(k) {
  m <- mutants[[k]]
  dir <- file.path(work, sprintf("m%02d", k))
  unlink(dir, recursive = TRUE)
  copy_tree(base, dir, c(files, file.path("src", built)))
  path <- file.path(dir, m$file)
  code <- readLines(path)
  hits <- grep(m$from, code, fixed = TRUE)
  if (length(hits) != 1) return(list(k = k, result = sprintf("not applied (%d matches)", length(hits))))
  code[hits] <- sub(m$from, m$to, code[hits], fixed = TRUE)
  writeLines(code, path)
  lib <- file.path(dir, "lib")
  dir.create(lib)
  if (system2(r, c("CMD", "INSTALL", "--no-multiarch", "--no-test-load", paste0("--library=", lib), dir),
              stdout = FALSE, stderr = FALSE) != 0) {
    return(list(k = k, result = "killed (does not install)"))
  }
  log <- file.path(dir, "tests.log")
  env <- c(paste0("QUOVELA_LIB=", shQuote(lib)),
           # A topic named with or without its layer's prefix.
           paste0("QUOVELA_TEST_FILTER=", shQuote(sprintf("^([a-z]+-)?(%s)$", m$tests))))
  status <- system(sprintf("cd %s && %s timeout %d %s tools/test.R > %s 2>&1",
                           shQuote(dir), paste(env, collapse = " "), timeout,
                           shQuote(file.path(R.home("bin"), "Rscript")), shQuote(log)))
  summary <- if (file.exists(log)) grep("^[0-9]+ passed, [0-9]+ failed", readLines(log), value = TRUE)
  result <- if (status == 124) {
    "killed (timed out)"
  } else if (length(summary) == 0) {
    "killed (the tests did not finish)"
  } else if (status == 0) "SURVIVED" else "killed"
  list(k = k, result = result, summary = if (length(summary)) summary[length(summary)] else "")
}

t0 <- proc.time()[["elapsed"]]
results <- parallel::mclapply(chosen, run_mutant, mc.cores = jobs, mc.preschedule = FALSE)
for (res in results) {
  if (inherits(res, "try-error")) {
    cat("error:", as.character(res), "\n")
    next
  }
  cat(sprintf("%2d  %-70s %s  %s\n", res$k, mutants[[res$k]]$name, res$result, res$summary %||% ""))
}
failed <- vapply(results, inherits, logical(1), "try-error")
survived <- vapply(results, function(r) !inherits(r, "try-error") && !startsWith(r$result, "killed"),
                   logical(1))
cat(sprintf("%d faults, %d survived or did not apply, %d could not be run, %.0f s\n",
            length(results), sum(survived), sum(failed), proc.time()[["elapsed"]] - t0))
quit(status = if (any(survived | failed)) 1 else 0)
