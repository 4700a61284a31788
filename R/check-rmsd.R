#' RMSD item fit by group
#'
#' The root mean squared deviation of every item in every group: the
#' distance between the item's observed response function in the group and
#' the model's, over the group's ability distribution, the statistic that
#' large assessments (PISA, PIAAC, TIMSS) use to check an item's fit across
#' countries. At every quadrature node \eqn{\theta_q} the observed
#' proportion correct of item \eqn{j} in group \eqn{g} is
#' \deqn{\hat P_{jg}(\theta_q) = \frac{\sum_i w_i\, x_{ij}\, h_i(\theta_q)}{
#'   \sum_i w_i\, h_i(\theta_q)},}{P.hat(q) = sum_i w_i x_ij h_i(q) / sum_i w_i h_i(q),}
#' summed over the group's persons who answered the item, with
#' \eqn{h_i} a person's posterior over the nodes at the fit's estimates and
#' \eqn{w_i} their frequency (times their sampling weight); the denominator
#' is the expected number of them at the node, \eqn{N_{jg}(\theta_q)}. Then
#' \deqn{\mathrm{RMSD}_{jg} = \sqrt{\sum_q f_g(\theta_q) \big(\hat P_{jg}(
#'   \theta_q) - P_j(\theta_q)\big)^2},}{RMSD = sqrt(sum_q f(q) (P.hat(q) - P(q))^2),}
#' the weights \eqn{f_g} the group's posterior distribution of ability (the
#' expected share of all its persons at each node), as TAM's `IRT.RMSD()`
#' computes it. `md` is the mean deviation \eqn{\sum_q f_g(\theta_q)(\hat
#' P_{jg} - P_j)}: positive where the group does better on the item than
#' the model says. Where a node holds none of the item's answers it adds
#' nothing. A freed item is compared with the group's own copy of it.
#'
#' Missing answers are not presented: a person counts for the items they
#' answered. The RMSD does not depend on the scale of the weights. It has
#' no reference distribution: items are flagged where it exceeds `flag`
#' (0.12 is the operational cut of PISA and PIAAC; 0.08 or 0.10 are
#' stricter ones in use). An item a group did not take has `NA` there.
#'
#' @param fit A fit from [fit_2pl()].
#' @param flag The RMSD above which an item is flagged in a group.
#' @inheritParams model_fit
#' @return A table (classes `"quovela_rmsd"`, `"quovela_table"`) with a row
#'   per item and group: `item`, `group`, `n` (the weighted number of the
#'   group's persons who answered it), `rmsd`, `md` and `flagged`;
#'   attribute `"flag"` holds the cut. `as.data.frame()` gives it as a data
#'   frame.
#' @references
#' OECD (2017). *PISA 2015 Technical Report*, chapter 9. OECD Publishing.
#'
#' Robitzsch, A., Kiefer, T. and Wu, M. (2024). *TAM: Test Analysis
#' Modules*. R package (`IRT.RMSD()`).
#' @examples
#' x <- simulate_2pl(1000, a = c(1, 1.2, 0.8, 1.5, 1), nu = c(0, 0.5, -0.5, 0, 1),
#'                   group = rep(c("A", "B"), each = 500), mean = c(0, 0.3), seed = 1)
#' fit <- fit_2pl(x, group = rep(c("A", "B"), each = 500))
#' rmsd(fit)
#' @export
rmsd <- function(fit, flag = 0.12, workers = NULL) {
  call <- user_call("rmsd")
  check_fit(fit, call = call)
  check_positive_number(flag, "flag", call = call)
  workers <- check_workers(workers, call)
  check_dichotomous_items(fit, "RMSD item fit", call)
  model <- fit$model
  levels <- model$groups$levels
  n <- fit_answer_counts(fit)$n
  parts <- lapply(seq_along(levels), function(g) {
    part <- group_model(fit, g)
    backend <- fit_backend(fit, workers, part$model$data)
    on.exit(stop_backend(backend), add = TRUE)
    e <- estep_at(part$model, part$par, backend)
    items <- model$groups$virtual$item[part$cols]
    dev <- node_deviations(e, with_families(part$par, part$model$constraints$families),
                           part$model$quad$nodes)
    answered <- on_caller_scale(rowSums(e$counts), part$model$data)
    data.frame(item = model$items[items], group = levels[g], n = answered,
               rmsd = dev$rmsd, md = dev$md, stringsAsFactors = FALSE)
  })
  tab <- do.call(rbind, parts)
  # Every item in every group, in the fit's order of items, an item a group
  # did not take kept as NA.
  full <- expand.grid(item = model$items, group = levels, stringsAsFactors = FALSE)
  at <- match(paste(full$item, full$group), paste(tab$item, tab$group))
  full$n <- ifelse(is.na(at), 0, tab$n[at])
  full$rmsd <- tab$rmsd[at]
  full$md <- tab$md[at]
  full$flagged <- !is.na(full$rmsd) & full$rmsd > flag
  out <- structure(full, class = c("quovela_rmsd", "quovela_table", "data.frame"), flag = flag)
  attr(out, "note") <- not_administered_note(n, model$items, levels)
  out
}

# The deviations of the observed response functions (the E-step's `e` of
# one group, expected right answers over expected persons at every node)
# from the model's (each item's family's, where `par` carries them), over
# the group's posterior distribution of ability: their root mean square
# and their mean, item by item.
node_deviations <- function(e, par, nodes) {
  model_p <- t(items_ability_prob(nodes, par))
  counts <- e$counts
  f <- e$nodes[1, ] / sum(e$nodes[1, ])
  # A node at which no one answered the item has no observed proportion
  # (0/0): it adds nothing.
  d <- ifelse(counts > 0, e$correct / counts - model_p, 0)
  rmsd <- sqrt(as.vector(d^2 %*% f))
  md <- as.vector(d %*% f)
  no_one <- !(rowSums(counts) > 0)
  rmsd[no_one] <- NA
  md[no_one] <- NA
  list(rmsd = rmsd, md = md)
}

#' @export
print.quovela_rmsd <- function(x, digits = 3, ...) {
  flag <- attr(x, "flag")
  groups <- unique(x$group)
  cat(sprintf("RMSD item fit%s; flagged above %g: %d of %d\n",
              if (length(groups) > 1) sprintf(" by group (%d groups)", length(groups)) else "",
              flag, sum(x$flagged), sum(!is.na(x$rmsd))))
  if (length(groups) > 1) {
    wide <- stats::reshape(data.frame(item = x$item, group = x$group, rmsd = x$rmsd),
                           idvar = "item", timevar = "group", direction = "wide")
    names(wide) <- sub("^rmsd[.]", "", names(wide))
    rownames(wide) <- NULL
    print(format_table(wide, digits), ...)
  } else {
    tab <- as.data.frame(unclass(x))[c("item", "n", "rmsd", "md", "flagged")]
    print(format_table(tab, digits), ...)
  }
  note <- attr(x, "note")
  if (!is.null(note)) cat(strwrap(note), sep = "\n")
  invisible(x)
}

#' @export
as.data.frame.quovela_rmsd <- function(x, ...) {
  out <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(out, "flag") <- NULL
  attr(out, "note") <- NULL
  out
}
