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
  list(name = "a word's product without its high half", file = "R/util-random.R",
       from = "(x * low + ((x * high) %% 65536) * 65536) %% word_modulus", to = "(x * low) %% word_modulus",
       tests = "util-random"),
  list(name = "whole-number ids hashed as R prints them", file = "R/util-random.R",
       from = "out[whole] <- sprintf(\"%.0f\", ids[whole])", to = "", tests = "util-random"),
  list(name = "a repeated id shares its stream", file = "R/util-random.R",
       from = "k2[again] <- word_mix(word_xor(k2[again], word_mul(occurrence, 2246822519)))", to = "",
       tests = "util-random"),
  list(name = "plausible values keyed by row, not by the person's id", file = "R/score-plausible.R",
       from = "streams <- person_streams(id_keys(ids), seed)",
       to = "streams <- person_streams(id_keys(seq_along(ids)), seed)", tests = "plausible"),
  list(name = "a shard's streams in the order of its persons, not of its working rows",
       file = "R/score-plausible.R",
       from = "streams <- person_streams(id_keys(dat$persons[known[order(index[known])]]), seed)",
       to = "streams <- person_streams(id_keys(dat$persons[known]), seed)", tests = "plausible"),
  list(name = "a pattern's copies drawn from one stream", file = "R/score-plausible.R",
       from = "take <- sequence(copies[rows], from = first[rows] + 1L)",
       to = "take <- rep.int(first[rows] + 1L, copies[rows])", tests = "plausible"),
  list(name = "the sets of plausible values share their numbers", file = "R/score-plausible.R",
       from = "u <- stream_uniforms(stream_rows(streams, open), set * 4096 + attempt) * total",
       to = "u <- stream_uniforms(stream_rows(streams, open), attempt) * total", tests = "plausible"),
  list(name = "a draw's uniform reused unscaled within its interval", file = "R/score-plausible.R",
       from = "v <- pmin(r * trapezoid / log_mean, 1)", to = "v <- r", tests = "plausible"),
  list(name = "every set draws the same parameters", file = "R/score-plausible.R",
       from = "normals <- stats::qnorm(stream_uniforms(seed_stream(seed, m), seq_along(first) - 1))",
       to = "normals <- stats::qnorm(stream_uniforms(seed_stream(seed, 1), seq_along(first) - 1))",
       tests = "plausible"),
  list(name = "without a seed, plausible values ignore the caller's stream", file = "R/score-plausible.R",
       from = "if (is.null(seed)) return(sample.int(.Machine$integer.max, 1))",
       to = "if (is.null(seed)) return(1L)", tests = "plausible"),
  list(name = "the table's persons without answers left out of long data", file = "R/data-long.R",
       from = "extra <- unique(ids[!is.na(ids) & is.na(match_ids(ids, persons))])", to = "extra <- ids[0]",
       tests = "shards|long"),
  list(name = "long data's persons without answers take others' working rows", file = "R/data-sparse.R",
       from = "  index[rows] <- dat$index", to = "  index[seq_along(rows)] <- dat$index",
       tests = "shards|long"),
  list(name = "a shard's persons without answers counted in its sums", file = "R/data-shards.R",
       from = "w <- (local$weight %||% rep(1, local$n)) * (responses_per_person(local$long) > 0)",
       to = "w <- local$weight %||% rep(1, local$n)", tests = "shards"),
  list(name = "a shard's persons without answers in its first group", file = "R/data-shards.R",
       from = "dat$unanswered_group <- local$group[is.na(dat$index)]",
       to = "dat$unanswered_group <- rep(1L, sum(is.na(dat$index)))", tests = "shards"),
  list(name = "rows without answers given the groups of the first rows", file = "R/model-derive.R",
       from = "dat$unanswered_group <- gs$index[is.na(dat$index)]",
       to = "dat$unanswered_group <- gs$index[seq_len(sum(is.na(dat$index)))]",
       tests = "shards|long|score-predict|groups|plausible"),
  list(name = "scores without answers all from the first group's prior", file = "R/score-predict.R",
       from = "if (is.null(terms)) return(list(theta = by_group[g, 1], se = by_group[g, 2]))",
       to = "if (is.null(terms)) return(list(theta = by_group[1 + 0 * g, 1], se = by_group[1 + 0 * g, 2]))",
       tests = "shards|score-predict|groups"),
  list(name = "plausible values without answers all from the first group's prior",
       file = "R/score-plausible.R",
       from = "} else groups[[m]][g, , drop = FALSE]", to = "} else groups[[m]][1 + 0 * g, , drop = FALSE]",
       tests = "shards|plausible"),
  list(name = "a matrix's rows take their table of persons in order despite ids", file = "R/data-person-ids.R",
       from = "if (!is.data.frame(person_data) || is.null(ids) || is.null(table_ids(person_data))) {",
       to = "if (TRUE) {", tests = "regression|plausible"),
  list(name = "a data frame's row numbers taken for ids", file = "R/data-person-ids.R",
       from = "return(if (is.character(names)) names)", to = "return(rownames(table))",
       tests = "regression|plausible"),
  list(name = "the rows of a matrix with row names matched in order", file = "R/data-person-ids.R",
       from = "if (!is.null(given_row_ids(data))) list(column = \"id\", in_order = TRUE)", to = "NULL",
       tests = "regression|plausible"),
  list(name = "replicate weights taken in their order, not by id", file = "R/score-plausible.R",
       from = "rows <- table_rows(x, pv_ids(pv), if (!is.null(key)) list(column = column, in_order = TRUE),",
       to = "rows <- table_rows(x, pv_ids(pv), NULL,", tests = "plausible"),
  list(name = "a replicate table's id column taken as a replicate", file = "R/score-plausible.R",
       from = "if (is.data.frame(x)) x <- x[setdiff(names(x), column)]", to = "", tests = "plausible"),
  list(name = "replicates with Rubin's large-sample degrees of freedom", file = "R/score-plausible.R",
       from = "df_complete <- if (!is.null(reps)) replicate_df(reps, weights) else results[[1]]$df %||% Inf",
       to = "df_complete <- results[[1]]$df %||% Inf", tests = "plausible"),
  list(name = "a replicate design's degrees of freedom as its replicates", file = "R/score-plausible.R",
       from = "replicate_df <- function(reps, weights) qr(reps - weights)$rank",
       to = "replicate_df <- function(reps, weights) ncol(reps)", tests = "plausible"),
  list(name = "the full sample of replicates without weights", file = "R/score-plausible.R",
       from = "    if (is.null(weights)) weights <- rep(1, nrow(pv))", to = "", tests = "plausible"),
  list(name = "a block of answers' log-likelihood without the persons' own prior terms",
       file = "R/estimate-estep.R",
       from = "out <- list(e_rows = e_rows, scale = 1 / total, loglik = m + log(total) - shift)",
       to = "out <- list(e_rows = e_rows, scale = 1 / total, loglik = m + log(total))",
       tests = "responses|long|regression")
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
