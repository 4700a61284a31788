# Each person's posterior and likelihood at the nodes.

# A matrix's numbers alone.
plain <- function(m) matrix(as.vector(m), nrow(m))

# The likelihood of every row of `x` (0/1, NA not answered) at the nodes,
# by the product over its answered items (a 3PL item's with its c).
likelihood_by_product <- function(x, par, nodes) {
  g <- rep(par$c %||% 0, each = length(nodes))
  p <- g + (1 - g) * plogis(outer(nodes, par$a) - rep(par$nu, each = length(nodes)))
  plain(t(apply(x, 1, function(r) {
    on <- !is.na(r)
    apply(p, 1, function(pq) prod(pq[on]^r[on] * (1 - pq[on])^(1 - r[on])))
  })))
}

test_that("the likelihood at the nodes is the product over the answers, the posterior its share", {
  x <- simulate_2pl(300, a = c(1, 1.5, 0.8, 1.2, 1, 2), nu = c(-1, 0, 0.5, 1, 0, -0.3), seed = 7)
  x[cbind(1:60, rep(1:6, 10))] <- NA
  x[300, ] <- NA
  rownames(x) <- paste0("r", seq_len(nrow(x)))
  g <- rep(c("A", "B"), 150)
  cases <- list(
    one_group = list(fit = function() fit_2pl(x, verbose = FALSE, se = FALSE), group = rep(1, 300)),
    groups = list(fit = function() fit_2pl(x, group = g, verbose = FALSE, se = FALSE),
                  group = match(g, c("A", "B"))),
    rasch = list(fit = function() fit_rasch(x, verbose = FALSE, se = FALSE), group = rep(1, 300)),
    mixed_3pl = list(fit = function() {
      fit_irt(x, itemtype = c("2PL", "3PL", "3PL", "2PL", "3PL", "2PL"), verbose = FALSE, se = FALSE)
    }, group = rep(1, 300))
  )
  for (case in names(cases)) {
    fit <- suppressMessages(cases[[case]]$fit())
    post <- posterior_nodes(fit)
    lik <- posterior_nodes(fit, type = "likelihood")
    nodes <- attr(post, "nodes")
    expect_identical(rownames(post), rownames(x), label = case)
    expect_identical(attr(lik, "id"), rownames(x), label = case)
    expect_equal(nodes, fit$model$quad$nodes, label = case)
    by_product <- likelihood_by_product(x, as.list(as.data.frame(coef(fit))), nodes)
    expect_equal(plain(lik), by_product, tolerance = 1e-10, label = case)
    expect_equal(plain(posterior_nodes(fit, "likelihood", log = TRUE)), log(by_product),
                 tolerance = 1e-10, label = case)
    # The posterior: the likelihood times the person's group's weights,
    # normalised; the person with no answer has the prior alone.
    w <- plain(fit$latent_weights[cases[[case]]$group, , drop = FALSE])
    joint <- by_product * w
    expect_equal(plain(post), joint / rowSums(joint), tolerance = 1e-10, label = case)
    expect_equal(unname(post["r300", ]), w[300, ], label = case)
    expect_equal(as.vector(post %*% nodes), predict(fit)$theta, tolerance = 1e-10, label = case)
  }
})

test_that("long data keep the persons' ids, and a latent regression its own priors", {
  sim <- simulate_booklets(200, a = rep(1.2, 8), nu = seq(-1, 1, length.out = 8),
                           booklet_items = 4, seed = 3)
  sim$person <- sprintf("s%03d", sim$person)
  people <- data.frame(person = c(unique(sim$person), "s999"), z = c(seq(-1, 1, length.out = 200), 2))
  fit <- suppressMessages(fit_2pl(long_responses(sim), person_data = people, regression = ~ z,
                                  verbose = FALSE, se = FALSE))
  post <- posterior_nodes(fit)
  expect_identical(rownames(post), sort(people$person))
  scores <- predict(fit)
  expect_equal(as.vector(post %*% attr(post, "nodes")), scores$theta, tolerance = 1e-10)
  # The person without answers: their own prior, N(beta z + m, var).
  prior <- dnorm(attr(post, "nodes"), scores$theta[201], scores$se[201])
  expect_equal(unname(post["s999", ]), prior / sum(prior), tolerance = 1e-6)
  expect_equal(unname(posterior_nodes(fit, "likelihood")["s999", ]), rep(1, ncol(post)))
})

test_that("posterior_nodes() refuses what it cannot give", {
  fit <- lsat6_fit()
  cases <- list(
    list(args = list(type = "prior"), msg = "`type` must be"),
    list(args = list(log = TRUE), msg = "`log = TRUE` gives the log-likelihood"),
    list(args = list(log = NA), msg = "`log` must be")
  )
  for (case in cases) {
    expect_error(do.call(posterior_nodes, c(list(fit), case$args)), case$msg, class = "quovela_error")
  }
  expect_error(posterior_nodes(coef(fit)), "`fit` must be a fit from", class = "quovela_error")
})
