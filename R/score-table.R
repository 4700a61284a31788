#' Scores by summed score
#'
#' The EAP ability estimate and posterior standard deviation of every
#' summed score 0 to J of a test, from the distribution of the summed score
#' at the fit's quadrature nodes (the Lord-Wingersky recursion) and its
#' prior: the table that a score report prints.
#'
#' With missing answers a summed score means something only among persons
#' who answered the same items, so the table is given booklet by booklet:
#' the persons who answered the same set of items form a booklet, and each
#' booklet's scores 0 to k run over its own k items. The booklets are
#' numbered from the largest; attribute `"booklets"` lists each one's
#' items. The expected proportions are under the population's ability
#' distribution, which takes the set of items a person answered to be
#' unrelated to their ability (booklets given at random). An adaptive test,
#' where nearly every person has a set of their own, is better scored
#' person by person with [predict()].
#'
#' Where the fit was given each person's booklet ([fit_2pl()]'s
#' `booklet`), the table is by those booklets instead, each over the items
#' it holds (in a fit with groups, for every group that took it, under its
#' ability distribution), and column `booklet` holds their names. The
#' observed proportions are of the booklet's persons who answered just its
#' items; those who skipped some of them have scores over other items, and
#' the table's note counts them.
#'
#' @param fit A fit from [fit_2pl()].
#' @inheritParams model_fit
#' @return A data frame with one row per summed score and columns `score`,
#'   `theta` (EAP), `se` (posterior SD), `expected` (the model's proportion
#'   of persons with that score) and `observed` (the proportion in the data,
#'   frequencies as weights). With missing answers, columns `booklet` and
#'   `n_items` come first.
#' @references
#' Lord, F. M. and Wingersky, M. S. (1984). Comparison of IRT true-score and
#' equipercentile observed-score "equatings". *Applied Psychological
#' Measurement*, 8, 453-461.
#' @examples
#' score_table(fit_2pl(lsat6[1:5], freq = lsat6$freq))
#' @export
score_table <- function(fit, workers = NULL, cores = NULL) {
  call <- user_call("score_table")
  check_fit(fit, call = call)
  workers <- check_workers(workers, call, cores)
  named <- store_info(fit$model$data)$booklets
  if (!is.null(named)) {
    backend <- fit_backend(fit, workers)
    on.exit(stop_backend(backend), add = TRUE)
    warn_if_routed(backend, "the score table")
    return(score_table_class(id_booklet_score_table(fit, named)))
  }
  if (n_groups(fit$model$groups) > 1) {
    return(score_table_class(by_group(fit, function(f) score_table(f, workers), bind_group_tables,
                                      workers)))
  }
  nodes <- fit$model$quad$nodes
  prob <- items_node_prob(fit_item_par(fit), nodes)
  w <- population_weights(fit)
  backend <- fit_backend(fit, workers)
  on.exit(stop_backend(backend), add = TRUE)
  if (!fit$model$data$has_missing) {
    counts <- observed_score_counts(backend)
    return(score_table_class(rounded_table(booklet_score_table(prob, w, nodes, counts$n))))
  }
  warn_if_routed(backend, "the score table")
  booklets <- Filter(function(b) length(b$cols) >= 1 && sum(b$n) > 0, score_booklets(backend))
  items <- rownames(fit$coefficients)
  tabs <- lapply(seq_along(booklets), function(b) {
    bk <- booklets[[b]]
    cbind(booklet = b, n_items = length(bk$cols),
          booklet_score_table(prob[bk$cols, , drop = FALSE], w, nodes, bk$n))
  })
  score_table_class(structure(rounded_table(do.call(rbind, tabs)),
                              booklets = lapply(booklets, function(b) items[b$cols])))
}

# A score table as a table of its own class, which plot() draws.
score_table_class <- function(x) {
  class(x) <- c("quovela_score_table", class(x))
  x
}

# The score table of one set of items (`prob`, items x nodes) under the
# prior weights `w` at `nodes`, beside the weighted number of persons with
# each score, `n`.
booklet_score_table <- function(prob, w, nodes, n) {
  s <- summed_score_probs(prob)
  joint <- s * rep(w, each = nrow(s))
  marginal <- rowSums(joint)
  theta <- as.vector(joint %*% nodes) / marginal
  m2 <- as.vector(joint %*% nodes^2) / marginal
  data.frame(score = seq_len(nrow(s)) - 1L, theta = theta, se = sqrt(pmax(m2 - theta^2, 0)),
             expected = marginal, observed = n / sum(n))
}

# P(summed score = k | node q) for k = 0..J (rows) at every node (columns),
# by the Lord-Wingersky recursion over the items of `prob` (items x nodes).
summed_score_probs <- function(prob) {
  n_items <- nrow(prob)
  s <- matrix(0, n_items + 1, ncol(prob))
  s[1, ] <- 1
  for (j in seq_len(n_items)) {
    p <- prob[j, ]
    k <- seq_len(j)
    # Scores 1..j gain from one below; score 0 only stays.
    s[k + 1, ] <- s[k + 1, , drop = FALSE] * rep(1 - p, each = j) +
      s[k, , drop = FALSE] * rep(p, each = j)
    s[1, ] <- s[1, ] * (1 - p)
  }
  s
}

# The weighted number of persons with each summed score 0..J (`n`), and
# with each score and each item correct (`correct`, scores x items), in
# complete data (of `backend`); with sampling weights also the same sums
# of the squared weights (`n2`, `correct2`, score_sums()).
observed_score_counts <- function(backend) {
  n_items <- backend$data_info$n_items
  zero <- list(n = numeric(n_items + 1), correct = matrix(0, n_items + 1, n_items))
  init <- if (isTRUE(backend$data_info$weighted)) c(zero, stats::setNames(zero, c("n2", "correct2"))) else zero
  sums <- run_pass(backend, score_count_visitor(n_items), init = init)
  squared_on_caller_scale(on_caller_scale(sums, backend$data_info), backend$data_info)
}

score_count_visitor <- function(n_items) {
  force(n_items)
  function(block) {
    block <- full_block(block)
    score_sums(block$x1, block$freq, block$freq2, factor(rowSums(block$x1), levels = 0:n_items))
  }
}

# The score table of the booklets named by id (booklet_structure() `bk`)
# of a fit: for every group and booklet, the table over the booklet's
# items under the group's ability distribution, the observed proportions
# those of its persons who answered just the booklet's items.
id_booklet_score_table <- function(fit, bk) {
  nodes <- fit$model$quad$nodes
  gs <- fit$model$groups
  v <- gs$virtual
  prob <- items_node_prob(fit_item_par(fit), nodes)
  items <- fit$model$items
  several <- n_groups(gs) > 1
  tabs <- list()
  partial <- numeric(length(bk$levels))
  for (g in seq_len(n_groups(gs))) {
    for (b in seq_along(bk$levels)) {
      mine <- bk$index == b & bk$group == g & bk$weight > 0
      held <- bk$items[[b]]
      if (!any(mine) || length(held) == 0) next
      cols <- vapply(held, function(j) {
        k <- which(v$item == j & v$group %in% c(0L, g))
        if (length(k) == 0) NA_integer_ else k[1]
      }, 1L)
      if (anyNA(cols)) next
      done <- mine & bk$complete
      partial[b] <- partial[b] + sum(bk$weight[mine & !bk$complete])
      n <- as.vector(tapply(bk$weight[done], factor(bk$right[done], 0:length(held)), sum, default = 0))
      tab <- booklet_score_table(prob[cols, , drop = FALSE], fit$latent_weights[g, ], nodes, n)
      if (!(sum(n) > 0)) tab$observed <- NA_real_
      head <- data.frame(booklet = bk$levels[b], n_items = length(held), stringsAsFactors = FALSE)
      if (several) head <- cbind(group = gs$levels[g], head, stringsAsFactors = FALSE)
      tabs[[length(tabs) + 1]] <- cbind(head, tab)
    }
  }
  out <- do.call(rbind, tabs)
  rownames(out) <- NULL
  out <- structure(rounded_table(out),
                   booklets = stats::setNames(lapply(bk$items, function(i) items[i]), bk$levels))
  if (any(partial > 0)) {
    attr(out, "note") <- sprintf(paste0(
      "%s persons answered only some of their booklet's items, or others too (%s): their summed ",
      "scores are over other items, and they are left out of the observed proportions; ",
      "predict() scores them."), format(signif(sum(partial), 6)),
      paste(sprintf("%s in booklet %s", format(signif(partial[partial > 0], 6)),
                    bk$levels[partial > 0]), collapse = ", "))
  }
  out
}
