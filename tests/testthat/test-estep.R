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
  set.seed(4)
  x[sample(length(x), 150)] <- NA
  x[7, ] <- c(NA, NA, 1L, NA, NA, NA)
  freq <- rep(c(1, 2.5, 0.5), 40)
  a <- c(1, 0.5, 2, 1.5, 0.8, 1.1)
  nu <- c(-0.5, 0, 0.5, 1, -1, 0.2)
  quad <- normal_quadrature(21)
  want <- direct_estep(x, freq, a, nu, quad)
  for (block in c(7L, 1000L)) {
    dat <- new_responses(x, freq, n_nodes = 21, block_rows = block)
    got <- estep(serial_backend(dat), list(a = a, nu = nu), quad, matrix(quad$weights, 1))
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
  got <- estep(serial_backend(dat), list(a = a, nu = nu), quad, matrix(quad$weights, 1))
  want <- direct_estep(full, rep(1, 50), a, nu, quad)
  expect_equal(unname(got$counts), want$counts, tolerance = 1e-12)
  expect_equal(unname(got$correct), want$correct, tolerance = 1e-12)
  expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
})

test_that("the pass over persons maps blocks to partials and adds them in block order", {
  x <- sim_data(300, seed = 6)
  x[sample(length(x), 200)] <- NA
  dat <- new_responses(x, n_nodes = 21, block_rows = 40, collapse = FALSE)
  par <- list(a = sim_truth$a, nu = sim_truth$nu)
  quad <- normal_quadrature(21)
  parts <- posterior_collect(serial_backend(dat), par, quad, estep_block, matrix(quad$weights, 1))
  expect_length(parts, 8)
  folded <- Reduce(add_partials, parts)
  expect_identical(folded, posterior_pass(serial_backend(dat), par, quad, estep_block, matrix(quad$weights, 1)))
  # Each block's partial depends on its own rows only.
  alone <- new_responses(dat$resp[dat$blocks[[3]], ], dat$freq[dat$blocks[[3]]], n_nodes = 21,
                         collapse = FALSE)
  expect_identical(posterior_pass(serial_backend(alone), par, quad, estep_block, matrix(quad$weights, 1)), parts[[3]])
})

test_that("the E-step of complete rows equals the item-by-node form", {
  set.seed(21)
  for (r in 1:5) {
    n_items <- sample(3:12, 1)
    a <- rnorm(n_items, 1, 0.6)
    nu <- rnorm(n_items)
    q <- normal_quadrature(sample(c(11, 31, 61), 1))
    x <- simulate_2pl(200, abs(a) + 0.1, nu, seed = r)
    x[sample(200, 60), sample(n_items, 1)] <- NA
    dat <- new_responses(x, n_nodes = length(q$nodes), collapse = FALSE)
    block <- response_block(dat, seq_len(nrow(x)))
    tm <- item_node_terms(list(a = a, nu = nu), q$nodes)
    lean <- list(a = a, nu = nu, nodes = q$nodes, log1m_sum = matrix(colSums(tm$log1m), 1))
    got <- block_log_joint(block, tm, log(q$weights), lean)
    want <- block$x1 %*% tm$logit + block$obs %*% tm$log1m + rep(log(q$weights), each = 200)
    expect_equal(got, want, tolerance = 1e-12)
    # A block without missing answers anywhere.
    full <- response_block(new_responses(x[complete.cases(x), ], n_nodes = length(q$nodes),
                                         collapse = FALSE),
                           seq_len(sum(complete.cases(x))))
    expect_null(full$obs)
    expect_equal(block_log_joint(full, tm, log(q$weights), lean),
                 full$x1 %*% tm$logit + rep(log(q$weights) + colSums(tm$log1m), each = nrow(full$x1)),
                 tolerance = 1e-12)
  }
})
