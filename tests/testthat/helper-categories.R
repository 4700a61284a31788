# Answers in categories drawn from items of the families `fams` (a list,
# one per item) with parameters `pars` (a list, one per item), for
# `n` persons of N(0, 1) ability: codes 0..K-1 by inversion of each item's
# cumulative category probabilities.
simulate_categories <- function(n, fams, pars, seed) {
  set.seed(seed)
  theta <- stats::rnorm(n)
  x <- vapply(seq_along(fams), function(j) {
    p <- exp(family_category_log_prob(fams[[j]], pars[[j]], theta))[1, , ]
    u <- stats::runif(n)
    as.integer(colSums(u > apply(p, 2, cumsum)))
  }, integer(n))
  colnames(x) <- paste0("i", seq_along(fams))
  x
}

# A mixed-format test: three 2PL items, two GPCM items of 3 categories and
# a graded item of 4, for 500 persons.
mixed_category_items <- list(
  fams = list(family_2pl(), family_2pl(), family_2pl(), family_gpcm(3), family_gpcm(3),
              family_graded(4)),
  pars = list(list(a = 1.2, nu = -0.5), list(a = 0.8, nu = 0.3), list(a = 1.6, nu = 0.9),
              list(a = 1.1, d1 = -0.8, d2 = 0.6), list(a = 0.7, d1 = 0.2, d2 = -0.3),
              list(a = 1.4, d1 = -1.2, d2 = 0, d3 = 1.3)),
  types = c("2PL", "2PL", "2PL", "gpcm", "gpcm", "graded")
)

mixed_category_data <- function() {
  simulate_categories(500, mixed_category_items$fams, mixed_category_items$pars, seed = 36)
}

# mirt's Science data (Karlheinz and Melich, 1992; in mirt 1.48): 392
# persons' answers 1..4 to four items (Comfort, Work, Future, Benefit),
# kept here as its 90 patterns (digits in item order) and their counts,
# so that the tests need no mirt.
science_patterns <- c(
  "1111", "1321", "1423", "1431", "2111", "2124", "2211", "2222", "2223", "2231", "2232", "2233",
  "2243", "2313", "2322", "2323", "2332", "2333", "2334", "2341", "2343", "2421", "2443", "2444",
  "3111", "3113", "3122", "3123", "3132", "3133", "3134", "3143", "3144", "3212", "3214", "3221",
  "3222", "3223", "3231", "3232", "3233", "3234", "3241", "3242", "3243", "3244", "3313", "3321",
  "3322", "3323", "3324", "3331", "3332", "3333", "3334", "3342", "3343", "3344", "3413", "3423",
  "3432", "3433", "3434", "3441", "3442", "3443", "3444", "4114", "4122", "4124", "4134", "4221",
  "4223", "4233", "4234", "4242", "4244", "4323", "4332", "4333", "4334", "4342", "4343", "4344",
  "4432", "4433", "4434", "4442", "4443", "4444")
science_counts <- c(
  2, 1, 1, 1, 1, 1, 1, 4, 2, 1, 1, 1, 1, 1, 2, 1, 3, 3, 2, 1, 2, 1, 2, 1, 1, 2, 2, 4, 5, 5, 3, 1,
  1, 1, 1, 1, 10, 7, 1, 16, 22, 5, 1, 1, 3, 2, 2, 1, 13, 10, 2, 5, 23, 52, 8, 7, 13, 12, 1, 1, 2,
  4, 4, 1, 1, 6, 3, 1, 1, 2, 1, 1, 3, 8, 2, 1, 1, 1, 2, 21, 3, 2, 5, 8, 1, 2, 3, 2, 6, 12)

# The patterns `p` as a matrix of codes 1..4.
science_matrix <- function(p) {
  x <- t(vapply(strsplit(p, ""), as.numeric, numeric(4)))
  dim(x) <- c(length(p), 4)
  colnames(x) <- c("Comfort", "Work", "Future", "Benefit")
  x
}

science_data <- function() science_matrix(rep(science_patterns, science_counts))

# A store of the checked codes `resp` (response_categories()) with
# frequencies `freq`, its E-step, and the parameters by family back from
# one vector (flatten_category_par()): Louis's information checked
# against the numerical Hessian on the store alone.
category_store <- function(resp, freq, n_nodes) {
  items <- names(resp$K)
  long <- if (is.null(resp$x)) {
    structure(list(persons = seq_len(length(resp$start) - 1L), items = items, person_column = NULL,
                   start = resp$start, item = resp$item, x = as.integer(resp$codes_x)),
              class = "quovela_long")
  } else matrix_long(resp$x, items)
  gs <- group_structure(NULL, n_persons(long), items, NULL)
  dat <- category_responses(long, resp$K, freq, gs, n_nodes)
  dat$persons <- NULL
  dat$start_counts <- category_totals(long, freq, resp$K)
  dat
}

# The E-step of the store at the parameters `par` (a list by family).
category_estep <- function(store, fams, par, quad) {
  estep(serial_backend(store), category_par_set(par, fams), quad,
        new_prior(matrix(quad$weights, 1L)))
}

unflatten_category_par <- function(v, par) {
  at <- 0
  lapply(par, function(p) {
    lapply(p, function(u) {
      out <- v[at + seq_along(u)]
      at <<- at + length(u)
      out
    })
  })
}
