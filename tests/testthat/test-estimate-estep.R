# The E-step and its pass over persons, against a direct person-by-person
# computation.

# Brute force: each person's likelihood at each node, by loops.
direct_estep <- function(x, freq, a, nu, quad) {
  n_items <- ncol(x)
  counts <- correct <- matrix(0, n_items, length(quad$nodes))
  loglik <- 0
  for (b in seq_len(nrow(x))) {
    lik <- quad$weights
    for (j in seq_len(n_items)) {
      if (is.na(x[b, j])) next
      p <- 1 / (1 + exp(-(a[j] * quad$nodes - nu[j])))
      lik <- lik * if (x[b, j] == 1) p else 1 - p
    }
    loglik <- loglik + freq[b] * log(sum(lik))
    post <- freq[b] * lik / sum(lik)
    for (j in seq_len(n_items)) {
      if (is.na(x[b, j])) next
      counts[j, ] <- counts[j, ] + post
      if (x[b, j] == 1) correct[j, ] <- correct[j, ] + post
    }
  }
  list(counts = counts, correct = correct, loglik = loglik)
}

test_that("the blocked E-step matches a person-by-person computation", {
  x <- sim_data(120, seed = 2)
  withr::local_seed(4)
  x[sample(length(x), 150)] <- NA
  x[7, ] <- c(NA, NA, 1L, NA, NA, NA)
  freq <- rep(c(1, 2.5, 0.5), 40)
  a <- c(1, 0.5, 2, 1.5, 0.8, 1.1)
  nu <- c(-0.5, 0, 0.5, 1, -1, 0.2)
  quad <- normal_quadrature(21)
  want <- direct_estep(x, freq, a, nu, quad)
  for (block in c(7L, 1000L)) {
    dat <- new_responses(x, freq, n_nodes = 21, block_rows = block)
    got <- estep(serial_backend(dat), list(a = a, nu = nu), quad, new_prior(matrix(quad$weights, 1)))
    expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
    expect_equal(unname(got$counts), want$counts, tolerance = 1e-12)
    expect_equal(unname(got$correct), want$correct, tolerance = 1e-12)
  }
  # Each item's expected responses add up to the frequency of its answers.
  expect_equal(unname(rowSums(got$counts)), unname(colSums((!is.na(x)) * freq)))
  # Without missing data the shortcut for the counts gives the same.
  full <- sim_data(50, seed = 8)
  dat <- new_responses(full, n_nodes = 21)
  expect_false(dat$has_missing)
  got <- estep(serial_backend(dat), list(a = a, nu = nu), quad, new_prior(matrix(quad$weights, 1)))
  want <- direct_estep(full, rep(1, 50), a, nu, quad)
  expect_equal(unname(got$counts), want$counts, tolerance = 1e-12)
  expect_equal(unname(got$correct), want$correct, tolerance = 1e-12)
  expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
})

test_that("the pass over persons maps blocks to partials and adds them in a fixed order", {
  withr::local_seed(102)
  x <- sim_data(300, seed = 6)
  x[sample(length(x), 200)] <- NA
  dat <- new_responses(x, n_nodes = 21, block_rows = 40, collapse = FALSE)
  par <- list(a = sim_truth$a, nu = sim_truth$nu)
  quad <- normal_quadrature(21)
  parts <- posterior_collect(serial_backend(dat), par, quad, estep_block, new_prior(matrix(quad$weights, 1)))
  expect_length(parts, 8)
  # Block by block within each chunk, the chunks along their tree.
  by_chunk <- lapply(dat$chunks, function(ids) Reduce(add_partials, parts[ids]))
  expect_gt(length(by_chunk), 1)
  folded <- unit_tree_sum(length(by_chunk), function(r) if (r[1] == r[2]) by_chunk[[r[1]]], add_partials)
  expect_identical(folded, posterior_pass(serial_backend(dat), par, quad, estep_block, new_prior(matrix(quad$weights, 1))))
  # Each block's partial depends on its own rows only.
  alone <- new_responses(dat$resp[dat$blocks[[3]], ], dat$freq[dat$blocks[[3]]], n_nodes = 21,
                         collapse = FALSE)
  expect_identical(posterior_pass(serial_backend(alone), par, quad, estep_block, new_prior(matrix(quad$weights, 1))), parts[[3]])
})

test_that("the posterior of a block equals its item-by-node form, for every kind of prior", {
  # The largest term of a complete row comes from the envelope of its lines
  # in the weighted score for a normal prior, from the row itself for
  # others; rows with missing answers always take the latter.
  direct_posterior <- function(block, par, nodes, w) {
    tm <- item_node_terms(par, nodes)
    lj <- block$x1 %*% tm$logit + block_observed(block) %*% tm$log1m + rep(log(w), each = nrow(block$x1))
    list(post = exp(lj) / rowSums(exp(lj)), loglik = log(rowSums(exp(lj))))
  }
  withr::local_seed(21)
  q <- normal_quadrature(31)
  priors <- list(
    normal = q$weights,
    # Far nodes of a narrow prior have no weight at all.
    narrow = normal_on_nodes(0.5, 0.01, q$nodes),
    histogram = {w <- q$weights * (1 + 0.8 * sin(3 * q$nodes)); w / sum(w)}
  )
  for (kind in names(priors)) {
    for (missing in c(FALSE, TRUE)) {
      n_items <- sample(3:12, 1)
      par <- list(a = abs(rnorm(n_items, 1, 0.6)) + 0.1, nu = rnorm(n_items))
      x <- simulate_2pl(200, par$a, par$nu, seed = n_items)
      if (missing) x[sample(200, 60), sample(n_items, 1)] <- NA
      dat <- new_responses(x, n_nodes = length(q$nodes), collapse = FALSE)
      block <- response_block(dat, seq_len(nrow(x)))
      terms <- log_joint_terms(par, q$nodes, new_prior(matrix(priors[[kind]], 1)), dat$group_items)
      expect_identical(is.null(terms$crossings[[1]]), kind != "normal", info = kind)
      bp <- block_posterior(block, terms)
      want <- direct_posterior(block, par, q$nodes, priors[[kind]])
      expect_equal(posterior_probs(bp), want$post, tolerance = 1e-12, info = kind)
      expect_equal(bp$loglik, want$loglik, tolerance = 1e-12, info = kind)
      expect_equal(apply(bp$e, 2, max), rep(1, nrow(x)), info = kind)
    }
  }
})

test_that("under one slope, rows of equal score share a posterior and the E-step is unchanged", {
  # Complete rows with frequencies, and booklets (blocks over their own
  # items), in one block and in blocks of 7 rows (whether those share
  # depends on their scores).
  full <- sim_data(200, seed = 11)
  booklets <- full
  booklets[1:100, 5:6] <- NA
  booklets[101:200, 1:2] <- NA
  freq <- rep(c(1, 2, 0.5, 3), 50)
  quad <- normal_quadrature(21)
  prior <- new_prior(matrix(quad$weights, 1))
  nu <- c(-0.5, 0, 0.5, 1, -1, 0.2)
  cases <- list(
    list(x = full, block_rows = 1000L, shared = TRUE),
    list(x = booklets, block_rows = 1000L, shared = TRUE),
    list(x = full, block_rows = 7L, shared = NA),
    list(x = full, block_rows = 1000L, shared = TRUE, freq = rep(1, 200), collapse = FALSE))
  for (case in cases) {
    f <- case$freq %||% freq
    dat <- new_responses(case$x, f, n_nodes = 21, block_rows = case$block_rows,
                         collapse = case$collapse %||% TRUE)
    for (a in list(rep(1.3, 6), c(1, 0.5, 2, 1.5, 0.8, 1.1))) {
      par <- list(a = a, nu = nu)
      want <- direct_estep(case$x, f, a, nu, quad)
      got <- estep(serial_backend(dat), par, quad, prior)
      expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
      expect_equal(unname(got$counts), want$counts, tolerance = 1e-12)
      expect_equal(unname(got$correct), want$correct, tolerance = 1e-12)
      shared <- posterior_collect(serial_backend(dat), par, quad,
                                  takes_classes(function(block, bp) !is.null(bp$class)), prior)
      if (length(unique(a)) > 1) expect_false(any(unlist(shared)))
      if (isTRUE(case$shared) && length(unique(a)) == 1) expect_true(all(unlist(shared)))
    }
  }
})

test_that("the E-step by score class equals the row-by-row one for groups that skip items", {
  # Group B never saw item 1: its blocks answer their group's items only.
  d <- group_data(c(A = 400, B = 400))
  d$x[d$group == "B", 1] <- NA
  fit <- fit_rasch(d$x, group = d$group, se = FALSE, verbose = FALSE)
  model <- fit$model
  backend <- serial_backend(model$data)
  prior <- model_prior(fit$par, model$quad, model$latent)
  by_class <- posterior_pass(backend, fit$par, model$quad, takes_classes(takes_answers(estep_block)), prior)
  by_row <- posterior_pass(backend, fit$par, model$quad, takes_answers(estep_block), prior)
  expect_equal(by_class, by_row, tolerance = 1e-12)
  shared <- posterior_collect(backend, fit$par, model$quad,
                              takes_classes(function(block, bp) c(block$answered, !is.null(bp$class))), prior)
  expect_true(any(vapply(shared, function(s) s[1] == "group" && s[2] == "TRUE", logical(1))))
})

test_that("the E-step of answers in categories is its definition, item by category by node", {
  # Two 2PL items, a GPCM item of 3 categories and a graded item of 4;
  # answers missing, a person without any, and frequencies.
  fams <- item_families(list(family_2pl(), family_gpcm(3), family_graded(4)), c(1L, 2L, 1L, 3L))
  par <- with_families(list(a = c(1.2, 0.9, 0.8, 1.4), nu = c(-0.5, NA, 0.4, NA),
                            d1 = c(NA, -0.6, NA, -1.1), d2 = c(NA, 0.5, NA, 0.2),
                            d3 = c(NA, NA, NA, 1.5)), fams)
  x <- rbind(c(0, 2, 1, 3), c(1, NA, 0, 0), c(NA, 1, NA, 2), c(NA, NA, NA, NA), c(1, 0, 1, 1),
             c(0, 2, NA, 3))
  freq <- c(1, 2, 1, 3, 0.5, 1)
  K <- c(2L, 3L, 2L, 4L)
  names(K) <- colnames(x) <- paste0("i", 1:4)
  quad <- normal_quadrature(21)
  gs <- group_structure(NULL, nrow(x), colnames(x), NULL)
  dat <- category_responses(matrix_long(x, colnames(x)), K, freq, gs, length(quad$nodes),
                            block_rows = 2L)
  e <- estep(serial_backend(dat), par, quad, new_prior(matrix(quad$weights, 1L)))
  # The slow way: every person's likelihood at every node, item by item.
  lp <- category_log_terms(fams, par, quad$nodes)
  offset <- c(0L, cumsum(K))
  lik <- t(vapply(seq_len(nrow(x)), function(i) {
    l <- quad$weights
    for (j in which(!is.na(x[i, ]))) l <- l * exp(lp[offset[j] + x[i, j] + 1L, ])
    l
  }, numeric(length(quad$nodes))))
  post <- lik / rowSums(lik)
  want <- matrix(0, sum(K), length(quad$nodes))
  for (i in which(rowSums(!is.na(x)) > 0)) {
    for (j in which(!is.na(x[i, ]))) {
      want[offset[j] + x[i, j] + 1L, ] <- want[offset[j] + x[i, j] + 1L, ] + freq[i] * post[i, ]
    }
  }
  answered <- rowSums(!is.na(x)) > 0
  expect_equal(e$categories, want, tolerance = 1e-12)
  expect_equal(e$loglik, sum((freq * log(rowSums(lik)))[answered]), tolerance = 1e-12)
  expect_equal(e$counts, rowsum(want, rep(1:4, K), reorder = FALSE), tolerance = 1e-12,
               ignore_attr = TRUE)
  # Right answers are those of the items of two categories alone.
  expect_equal(e$correct[c(1, 3), ], want[offset[c(1, 3)] + 2L, ], tolerance = 1e-12)
  expect_true(all(is.na(e$correct[c(2, 4), ])))
  # The store holds one entry per answer and one per person in its blocks'
  # matrices of K_j rows per item, however the rows are blocked.
  blocks <- lapply(dat$blocks, function(r) response_block(dat, r, answers = TRUE))
  expect_true(all(vapply(blocks, function(b) nrow(b$Z), 1) == sum(K) + 1))
  expect_equal(sum(vapply(blocks, function(b) length(b$Z@x), 1)), sum(!is.na(x)) + sum(answered))
  # A pass that reads right answers would count codes as numbers right.
  expect_error(response_block(dat, dat$blocks[[1]]), class = "quovela_error_family")
})
