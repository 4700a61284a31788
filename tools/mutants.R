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
  list(name = "infit and outfit z never capped", file = "R/check-item-fit.R",
       from = 'cap <- if (z_spread == "capped") sqrt(2) else Inf', to = "cap <- Inf",
       tests = "item-fit"),
  list(name = "a mean square's z may take the wrong sign", file = "R/check-item-fit.R",
       from = "ifelse(ms < 1 & z > 0, 0, z)", to = "z", tests = "item-fit"),
  list(name = "posterior outfit takes a wrong answer's term for a right one", file = "R/check-item-fit.R",
       from = "g <- x1 * part(1) + (1 - x1) * part(2)", to = "g <- x1 * part(1) + (1 - x1) * part(1)",
       tests = "item-fit"),
  list(name = "posterior mean squares' spread not reduced by the estimates", file = "R/check-item-fit.R",
       from = "sums$dev2 - colSums(sums$dev_s * least_squares(sums$s2, sums$dev_s))", to = "sums$dev2",
       tests = "item-fit"),
  list(name = "slope scores without the ability", file = "R/check-item-fit.R",
       from = "slope <- o * (x1 * th[, 1] - e_ptheta)", to = "slope <- o * (x1 - e_ptheta)",
       tests = "item-fit"),
  list(name = "a fixed slope keeps its score", file = "R/check-item-fit.R",
       from = "own <- unique(sets[cons$est$a])", to = "own <- unique(sets)", tests = "item-fit"),
  list(name = "a group's variance score not centred on its mean", file = "R/check-item-fit.R",
       from = "th[, 2] - 2 * m$mean[k] * th[, 1] + m$mean[k]^2 - m$var[k]", to = "th[, 2] - m$var[k]",
       tests = "item-fit"),
  list(name = "posterior infit's weights from the wrong term", file = "R/check-item-fit.R",
       from = "w <- part(5)", to = "w <- part(4)", tests = "item-fit"),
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
       from = "d_b <- -slope",
       to = "d_b <- slope", tests = "link"),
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
       from = "z_infit = mean_square_z(infit, q_in))", to = "z_infit = mean_square_z(infit, q_out))",
       tests = "item-fit"),
  list(name = "the threshold's rescaling loses B", file = "R/model-items.R",
       from = "par$nu <- par$nu + par$a * B / A", to = "par$nu <- par$nu", tests = "link"),
  list(name = "WLE's J with a^2", file = "R/model-items.R",
       from = "out$j <- as.vector((pq * (1 - 2 * p)) %*% par$a^3)", to = "out$j <- as.vector((pq * (1 - 2 * p)) %*% par$a^2)",
       tests = "score-predict"),
  list(name = "DIF effect sizes over the starting model's focal distribution", file = "R/dif-lr.R",
       from = "c(row, effect_size_columns(larger$model$groups$levels, row, larger))",
       to = "c(row, effect_size_columns(larger$model$groups$levels, row, base))", tests = "dif-lr"),
  list(name = "ESSD over the focal parameters' SD alone", file = "R/dif-lr.R",
       from = "pooled <- sqrt((spread(pf) + spread(pr)) / 2)", to = "pooled <- sqrt(spread(pf))",
       tests = "dif-lr"),
  list(name = "purification frees its last anchor", file = "R/dif-lr.R",
       from = "if (length(shared) == 0 || (length(left) > 0 && length(shared) < 2)) {",
       to = "if (length(shared) == 0) {", tests = "dif-lr"),
  list(name = "a DIF item with fixed parameters tested", file = "R/dif-lr.R",
       from = 'problems[as.character(held)] <- "its slope and threshold are fixed, so nothing is left to free"',
       to = "", tests = "dif-lr"),
  list(name = "groups not linked go unchecked", file = "R/model-derive.R",
       from = "if (linked) check_groups_linked(counts, gs, cons, latent, call)", to = "",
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
       from = "chunk <- chunks[[k - first + 1L]]", to = "chunk <- chunks[[min(k, length(chunks))]]",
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
  list(name = "a sharded regression centred over all persons", file = "R/data-shards.R",
       from = "ref <- local$group == 1L & counted", to = "ref <- counted", tests = "shards"),
  list(name = "the last range of the shards' ids not compared", file = "R/model-shards.R",
       from = "for (r in seq_len(length(cuts) + 1L)) {", to = "for (r in seq_len(max(1L, length(cuts)))) {",
       tests = "shards"),
  list(name = "a shard's ids reach another's only past its first", file = "R/model-shards.R",
       from = "key_less(ranges[[j]][2], ranges[[k]][1])", to = "!key_less(ranges[[k]][1], ranges[[j]][2])",
       tests = "shards"),
  list(name = "ids of two types matched by as.character()", file = "R/data-person-ids.R",
       from = "match(id_text(x), id_text(table))", to = "match(as.character(x), as.character(table))",
       tests = "data-long|shards"),
  list(name = "whole numbers as ids in as.character()'s form", file = "R/data-person-ids.R",
       from = "out[whole] <- sprintf(\"%.0f\", x[whole] + 0)", to = "", tests = "data-long|shards"),
  list(name = "ids' strings left in the native encoding", file = "R/data-person-ids.R",
       from = "if (is.character(x)) return(enc2utf8(x))", to = "if (is.character(x)) return(x)",
       tests = "data-long|shards"),
  list(name = "numeric person ids not checked", file = "R/data-long.R",
       from = "if (what == \"person\") check_id_numbers(v, what, call)", to = "", tests = "data-long|shards"),
  list(name = "a group of numbers in one shard left out of the levels", file = "R/model-shards.R",
       from = "global$levels <- levels(factor(unique(c(text_levels(group), id_text(numbers)))))",
       to = "global$levels <- levels(factor(text_levels(group)))", tests = "shards"),
  list(name = "numeric groups of shards matched as text", file = "R/data-shards.R",
       from = "match(as.numeric(g), global$group_values)", to = "match(as.character(g), global$levels)",
       tests = "shards"),
  list(name = "a shard read again not checked", file = "R/data-shards.R",
       from = "if (!is.null(global$fingerprints)) check_fingerprint(out, global, name)", to = "",
       tests = "shards"),
  list(name = "a shard's fingerprint without the ids", file = "R/data-shards.R",
       from = "angle <- person_projections(long, rows, dirs) + outer(id[rows], extra[1, ]) +",
       to = "angle <- person_projections(long, rows, dirs) +", tests = "shards"),
  list(name = "a shard's fingerprint without the weights", file = "R/data-shards.R",
       from = "if (!is.null(w)) angle <- angle + outer(64 * w[rows], extra[3, ])", to = "",
       tests = "shards"),
  list(name = "a shard's fingerprint without the person variables", file = "R/data-shards.R",
       from = "angle <- angle + local$x[rows, , drop = FALSE] %*% extra[-(1:3), , drop = FALSE]",
       to = "angle <- angle", tests = "shards"),
  list(name = "a shard's fingerprint without the groups", file = "R/data-shards.R",
       from = "      outer(local$group[rows], extra[2, ])", to = "      0", tests = "shards"),
  list(name = "a sharded replicate refit with the sampling weights", file = "R/data-shards.R",
       from = "w <- plan$weights[[as.character(local$shard)]]", to = "w <- NULL", tests = "shards"),
  list(name = "a sharded replicate's weights one shard off", file = "R/estimate-replicates.R",
       from = "shard_of <- findInterval(seq_len(nrow(weights)) - 1L, starts)",
       to = "shard_of <- findInterval(seq_len(nrow(weights)), starts)", tests = "shards"),
  list(name = "sampling weights taken at their own scale", file = "R/model-derive.R",
       from = "w <- (weights / top) * (sum(freq[counted]) / sum(freq[counted] * (w / top)))",
       to = "w <- weights", tests = "model-derive"),
  list(name = "equal weights kept as weights", file = "R/model-derive.R",
       from = "if (length(w) == 0 || all(w == w[1])) return", to = "if (length(w) == 0) return",
       tests = "model-derive"),
  list(name = "the sandwich's squared weights not squared", file = "R/model-derive.R",
       from = "list(freq = freq * w, freq2 = freq * w^2)", to = "list(freq = freq * w, freq2 = freq * w)",
       tests = "model-derive|estimate-se"),
  list(name = "a group's view without the squared weights", file = "R/model-derive.R",
       from = "freq2 = table$freq2[rows], group = NULL,", to = "freq2 = NULL, group = NULL,",
       tests = "item-fit"),
  list(name = "sharded weights not over the largest", file = "R/data-shards.R",
       from = "} else (local$weight / weighting$top) * weighting$factor",
       to = "} else local$weight * weighting$factor", tests = "data-shards"),
  list(name = "sharded weights not scaled to the persons", file = "R/model-shards.R",
       from = "list(top = top, factor = sum(vapply(counted, `[[`, 0, \"n_counted\")) / relative)",
       to = "list(top = top, factor = 1 / relative)", tests = "data-shards"),
  list(name = "sharded equal weights kept as weights", file = "R/model-shards.R",
       from = "if (min(vapply(counted, `[[`, 0, \"bottom\")) == top) return(NULL)", to = "",
       tests = "data-shards"),
  list(name = "weighted M2's eigenvalues outside the tested space", file = "R/check-model-fit.R",
       from = "design = c(sum(diag(z_design)) - sum(diag(qaq)), sum(pap^2))",
       to = "design = c(sum(diag(z_design)), sum(pap^2))", tests = "model-fit"),
  list(name = "weighted M2's design covariance not centred", file = "R/check-margins.R",
       from = "    sums$oo * tcrossprod(p)", to = "    0", tests = "model-fit"),
  list(name = "weighted M2's complete rows' sums by the wrong margin", file = "R/check-margins.R",
       from = "xo = matrix(colSums(xf), k, k)", to = "xo = t(matrix(colSums(xf), k, k))",
       tests = "model-fit"),
  list(name = "weighted M2's design covariance per margin, not per person", file = "R/check-model-fit.R",
       from = "omega <- if (!is.null(design)) n * margin_design_covariance(",
       to = "omega <- if (!is.null(design)) margin_design_covariance(", tests = "model-fit"),
  list(name = "S-X2's design effect not centred", file = "R/check-item-fit.R",
       from = "spread <- g$o2 * (1 - 2 * o) + o^2 * g$n2", to = "spread <- g$o2 + o^2 * g$n2",
       tests = "item-fit"),
  list(name = "S-X2 not adjusted for the design", file = "R/check-item-fit.R",
       from = "if (weighted) stat <- stat / (if (is.finite(deff)) deff else 1)", to = "",
       tests = "item-fit"),
  list(name = "S-X2's collapsed groups take the weights for their squares", file = "R/check-item-fit.R",
       from = "groups$o2 <- as.vector(tapply(bk$correct2[inner + 1, i], id, sum))",
       to = "groups$o2 <- as.vector(tapply(bk$correct[inner + 1, i], id, sum))", tests = "item-fit"),
  list(name = "S-X2's RMSEA over the persons of its score groups", file = "R/check-item-fit.R",
       from = "if (complete) fit$n_persons else sum(g$n)", to = "sum(g$n)", tests = "item-fit"),
  list(name = "LD X2's design spread about its own centre", file = "R/check-residuals.R",
       from = "t(sums$n1_2), simple$centre)", to = "t(sums$n1_2), NULL)", tests = "residuals"),
  list(name = "LD X2's squared weights on the frequencies' scale", file = "R/check-residuals.R",
       from = "backend$data_info, c(\"n2\", \"n11_2\", \"n1_2\"))",
       to = "backend$data_info, character())", tests = "model-derive"),
  list(name = "Q3 of pairs never answered together kept", file = "R/check-residuals.R",
       from = "r[!(sums$n > 0 & v_j * t(v_j) > 0)] <- NA_real_", to = "", tests = "residuals"),
  list(name = "the Rao-Scott matrix without the smaller model's part", file = "R/check-anova.R",
       from = "m <- h - ha %*% solve(crossprod(a, ha), t(ha))", to = "m <- h", tests = "anova"),
  list(name = "a nested fit's freed item not mapped to its own copy", file = "R/check-anova.R",
       from = "own <- same[v_s$group[same] == v_l$group[k] & v_l$group[k] > 0]", to = "own <- integer(0)",
       tests = "dif-lr"),
  list(name = "the add scheme's design as the drop scheme's", file = "R/dif-lr.R",
       from = "else design(base_free, setdiff(base_free, item))", to = "else design(union(base_free, item), base_free)",
       tests = "dif-lr"),
  list(name = "the weighted DIF score test not adjusted", file = "R/dif-score.R",
       from = "      row$X2 <- test$x2", to = "", tests = "dif-lr"),
  list(name = "replicate frequencies without the rows' frequencies", file = "R/estimate-replicates.R",
       from = "f <- working_sums(model$row_freq * (w / max(w)), dat)", to = "f <- working_sums(w / max(w), dat)",
       tests = "replicates"),
  list(name = "the print of a weighted fit without its units", file = "R/report-methods.R",
       from = "if (sampling_weighted(x)) cat(weights_note(x$n_persons), \"\\n\", sep = \"\")", to = "",
       tests = "model-derive"),
  list(name = "a replicate keeps the regression's sums of the fit's weights", file = "R/estimate-replicates.R",
       from = "model$latent$regression$moments <- regression_moments(model$data$design, model$data)",
       to = "NULL", tests = "replicates"),
  list(name = "a replicate of a regression left on the fit's origin", file = "R/estimate-replicates.R",
       from = "if (!is.null(model$latent$regression)) par <- recentred_par(par, model$latent, model$data)",
       to = "", tests = "replicates"),
  list(name = "a sharded replicate of a regression left on the fit's origin", file = "R/estimate-replicates.R",
       from = "par <- recentred_par(par, replicate$latent, replicate$data)", to = "", tests = "replicates"),
  list(name = "a sharded replicate's weights at their own scale", file = "R/estimate-replicates.R",
       from = "w <- w * (total_weight(dat) / sum(w))", to = "w <- weights[, r]", tests = "replicates|shards"),
  list(name = "`workers = Inf` taken for a number of workers", file = "R/estimate-control.R",
       from = "if (!is.numeric(workers) || length(workers) != 1 || !is.finite(workers) ||",
       to = "if (!is.numeric(workers) || length(workers) != 1 || is.na(workers) ||", tests = "backend"),
  list(name = "an unwritable checkpoint folder let through", file = "R/estimate-checkpoint.R",
       from = "if (!folder_writable(dirname(path))) {", to = "if (FALSE) {", tests = "checkpoint"),
  list(name = "a worker that takes over a slot is not given its rows", file = "R/estimate-workers.R",
       from = "      placement$give(s, w)", to = "      NULL", tests = "backend|workers"),
  list(name = "a worker's error taken for its answer", file = "R/estimate-workers.R",
       from = "    stop_on_failure(workers, got, holder)", to = "", tests = "backend"),
  list(name = "no new worker in the place of a lost one", file = "R/estimate-workers.R",
       from = "replaced <- isTRUE(workers$owned) && state$replaced < n && replace_worker(workers, w)",
       to = "replaced <- FALSE", tests = "backend"),
  list(name = "a kept partial fetched from the worker that took a lost one's place", file = "R/estimate-backend.R",
       from = "if (w %in% state$in_step && state$incarnation[w] == ran_on[[2]]) {",
       to = "if (w %in% state$in_step) {", tests = "workers"),
  list(name = "the fit's later analyses on its cluster's lost workers", file = "R/estimate-where.R",
       from = "workers <- cluster_subset(cl, setdiff(seq_along(cl), fit$lost_workers))",
       to = "workers <- cl", tests = "backend"),
  list(name = "a lost worker not noted in the fit", file = "R/estimate-fit.R",
       from = "messages <- c(messages, backend_losses(backend))", to = "", tests = "backend"),
  list(name = "a journal's known nodes skip every unit after them", file = "R/estimate-checkpoint.R",
       from = "seq(node$range[1], min(node$range[2], n))", to = "seq(node$range[1], n)",
       tests = "checkpoint"),
  list(name = "the end of EM taken up whatever the settings", file = "R/estimate-checkpoint.R",
       from = "if (identical(start$control, em_settings(model$control))) {", to = "if (TRUE) {",
       tests = "checkpoint"),
  list(name = "results beside the shards kept whoever wrote them", file = "R/estimate-backend-shards.R",
       from = "!identical(attr(table, \"quovela_stamp\"), stamp)", to = "FALSE", tests = "backend-shards"),
  list(name = "the stamp of results beside the shards leaves out the visitor", file = "R/estimate-backend-shards.R",
       from = "object_md5(list(visit, backend$plan", to = "object_md5(list(NULL, backend$plan",
       tests = "backend-shards")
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
