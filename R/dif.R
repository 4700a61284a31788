#' Tests of differential item functioning between groups
#'
#' Likelihood-ratio tests, item by item, of whether an item's slope and
#' threshold differ between the groups of a multiple-group fit. With
#' `scheme = "drop"`, the tests start from the model in which the tested
#' items are anchors (shared by the groups) and free one item at a time;
#' with `"add"`, they start from the model in which the tested items are
#' free and constrain one at a time, as the schemes of the same names in
#' mirt's `DIF()`. Items that `fit` frees and that are not tested stay free
#' throughout. Every refit starts from the estimates of `fit`.
#'
#' @param fit A fit from [fit_2pl()] with `group`.
#' @param items The items to test (names); `NULL` (the default) for every
#'   item that the scheme can test: with `"drop"` the items `fit` shares,
#'   with `"add"` every item, but at least one item must stay an anchor in
#'   every model.
#' @param scheme `"drop"` or `"add"`.
#' @param p_adjust The multiplicity adjustment of [stats::p.adjust()],
#'   Benjamini-Hochberg (`"BH"`) by default.
#' @return A data frame of class `"quovela_dif"`, one row per tested item:
#'   `item`, `X2` (the likelihood-ratio statistic), `df`, `p_value`,
#'   `p_adjusted`, and the item's slope and threshold in every group when
#'   it is free (`a[group]`, `nu[group]`). The attribute `"models"` holds
#'   the log-likelihood of the starting model.
#' @examples
#' g <- rep(c("A", "B"), each = 600)
#' nu <- cbind(A = c(-1, 0, 0.5, 1, 0), B = c(-1, 0, 0.5, 2, 0))
#' x <- simulate_2pl(1200, a = c(1, 1.5, 0.8, 1.2, 1), nu = nu, group = g, seed = 3)
#' fit <- fit_2pl(x, group = g, se = FALSE)
#' dif_test(fit)
#' @export
dif_test <- function(fit, items = NULL, scheme = c("drop", "add"), p_adjust = "BH") {
  call <- user_call("dif_test")
  check_fit(fit, call = call)
  gs <- fit$group_structure
  if (length(gs$levels) < 2) {
    stop_arg("`fit` has one group; DIF tests need a fit with `group`.", call = call)
  }
  if (!is.character(scheme) || !scheme[1] %in% c("drop", "add")) {
    stop_arg("`scheme` must be \"drop\" or \"add\"; got ", describe(scheme), ".", call = call)
  }
  scheme <- scheme[1]
  if (!is.character(p_adjust) || length(p_adjust) != 1 || !p_adjust %in% stats::p.adjust.methods) {
    stop_arg(sprintf("`p_adjust` must be one of %s; got %s.",
                     paste0("\"", stats::p.adjust.methods, "\"", collapse = ", "),
                     describe(p_adjust)), call = call)
  }
  all_items <- gs$items
  freed <- all_items[gs$free]
  if (is.null(items)) items <- if (scheme == "drop") setdiff(all_items, freed) else all_items
  if (!is.character(items) || length(items) == 0 || !all(items %in% all_items)) {
    stop_arg(sprintf("`items` must name items of the fit; got %s.", describe(items)), call = call)
  }
  others <- setdiff(freed, items)
  if (scheme == "add" && length(union(others, items)) == length(all_items)) {
    stop_arg(paste0("With `scheme = \"add\"` every tested item is freed in the starting model, ",
                    "which leaves no anchor items; test fewer items."), call = call)
  }

  table <- original_table(fit)
  base_free <- if (scheme == "drop") others else union(others, items)
  base <- if (setequal(base_free, freed)) fit else refit(fit, table, base_free)
  rows <- lapply(items, function(item) {
    free <- if (scheme == "drop") union(base_free, item) else setdiff(base_free, item)
    other <- refit(base, table, free)
    larger <- if (scheme == "drop") other else base
    smaller <- if (scheme == "drop") base else other
    x2 <- max(0, 2 * (larger$loglik - smaller$loglik))
    df <- n_free(larger) - n_free(smaller)
    c(list(item = item, X2 = x2, df = df, p_value = stats::pchisq(x2, df, lower.tail = FALSE)),
      item_group_parameters(larger, item))
  })
  out <- do.call(rbind, lapply(rows, as.data.frame, check.names = FALSE))
  out$p_adjusted <- stats::p.adjust(out$p_value, method = p_adjust)
  out <- out[c("item", "X2", "df", "p_value", "p_adjusted",
               setdiff(names(out), c("item", "X2", "df", "p_value", "p_adjusted")))]
  rownames(out) <- NULL
  structure(out, scheme = scheme, p_adjust = p_adjust, models = c(start = base$loglik),
            class = c("quovela_dif", "data.frame"))
}

#' @export
print.quovela_dif <- function(x, digits = 4, ...) {
  cat(sprintf("Likelihood-ratio DIF tests (scheme \"%s\"; p-values adjusted by %s)\n",
              attr(x, "scheme"), attr(x, "p_adjust")))
  tab <- as.data.frame(unclass(x), check.names = FALSE)
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], round, digits)
  print(tab, row.names = FALSE)
  invisible(x)
}

# The fit's data as a table over its items (not its virtual items): the
# working rows, their frequencies and groups.
original_table <- function(fit) {
  gs <- fit$group_structure
  v <- gs$virtual
  dat <- fit$data
  resp <- matrix(NA_integer_, nrow(dat$resp), length(gs$items), dimnames = list(NULL, gs$items))
  for (k in seq_len(nrow(v))) {
    rows <- if (v$group[k] == 0) seq_len(nrow(resp)) else which(dat$group == v$group[k])
    resp[rows, v$item[k]] <- dat$resp[rows, k]
  }
  list(resp = resp, freq = on_caller_scale(dat$freq, dat),
       group = factor(gs$levels[dat$group], levels = gs$levels))
}

# `fit` refitted to `table` with the items `free` freed, starting from its
# estimates.
refit <- function(fit, table, free) {
  first <- item_rows(fit)
  slopes <- item_slopes(fit)
  fixed <- ifelse(slopes$est, NA_real_, slopes$a)
  prepared <- prepare_fit(table$resp, table$freq, fixed, fit$bounds$a[first, , drop = FALSE],
                          fit$bounds$nu[first, , drop = FALSE], length(fit$quadrature$nodes),
                          table$group, if (length(free) > 0) free, fit$latent, fit$control)
  estimate_fit(prepared, se = FALSE, verbose = FALSE, start = start_from(fit, prepared))
}

# Starting values for a prepared fit from the estimates of another fit of
# the same items: a virtual item takes the estimates of its item in its
# group, or of the item's reference-group copy where the other fit freed
# it and this one does not.
start_from <- function(fit, prepared) {
  old <- fit$group_structure$virtual
  new <- prepared$gs$virtual
  at <- vapply(seq_len(nrow(new)), function(k) {
    same <- which(old$item == new$item[k])
    if (length(same) == 1) return(same)
    same[old$group[same] == max(1L, new$group[k])]
  }, integer(1))
  cf <- fit$coefficients
  start <- list(a = unname(cf[at, "a"]), nu = unname(cf[at, "nu"]))
  par <- fit_par(fit)
  c(start, par[setdiff(names(par), c("a", "nu"))])
}

# The slope and threshold of `item` in every group, when `fit` frees it
# (NA otherwise), named "a[group]" and "nu[group]".
item_group_parameters <- function(fit, item) {
  gs <- fit$group_structure
  v <- gs$virtual
  j <- match(item, gs$items)
  rows <- which(v$item == j & v$group > 0)
  out <- list()
  for (g in seq_along(gs$levels)) {
    r <- rows[v$group[rows] == g]
    out[[sprintf("a[%s]", gs$levels[g])]] <- if (length(r)) unname(fit$coefficients[r, "a"]) else NA
    out[[sprintf("nu[%s]", gs$levels[g])]] <- if (length(r)) unname(fit$coefficients[r, "nu"]) else NA
  }
  out
}
