# The counter-based generator: exact 32-bit arithmetic in doubles, keys of
# ids that agree across the forms an id takes, and uniforms that look
# independent across persons, counters and seeds.

# 32-bit words the slow way: products from 8-bit limbs, exclusive or bit
# by bit.
slow_mul <- function(x, c) {
  limbs <- function(v) sapply(0:3, function(i) (v %/% 256^i) %% 256)
  xl <- matrix(limbs(x), ncol = 4)
  cl <- limbs(c)
  total <- 0
  for (i in 0:3) for (j in 0:(3 - i)) total <- total + xl[, i + 1] * cl[j + 1] * 256^(i + j)
  total %% 2^32
}
slow_xor <- function(x, y) {
  out <- 0
  for (k in 0:31) out <- out + ((x %/% 2^k + y %/% 2^k) %% 2) * 2^k
  out
}
slow_mix <- function(x) {
  x <- slow_mul(slow_xor(x, x %/% 2^16), 2146121005)
  x <- slow_mul(slow_xor(x, x %/% 2^15), 2221713035)
  slow_xor(x, x %/% 2^16)
}

test_that("the words' arithmetic is exact", {
  withr::local_seed(1)
  edge <- c(0, 1, 2^16 - 1, 2^16, 2^31 - 1, 2^31, 2^32 - 1)
  x <- c(edge, floor(stats::runif(300) * 2^32))
  y <- c(rev(edge), floor(stats::runif(300) * 2^32))
  expect_identical(word_xor(x, y), slow_xor(x, y))
  for (c in c(1, 16777619, 2654435769, 2^32 - 1)) {
    expect_identical(word_mul(x, c), slow_mul(x, c))
  }
  for (s in c(1, 15, 16, 31)) expect_identical(word_xorshift(x, s), slow_xor(x, x %/% 2^s))
  expect_identical(word_mix(x), slow_mix(x))
  # A bijection: no two of many words mix to one.
  expect_false(anyDuplicated(word_mix(c(0:1e5, 2^32 - 1 - 0:1e5))) > 0)
})

test_that("a person's key is that of their id in every form it takes", {
  same <- list(
    list(17L, 17, "17", factor("17")),
    list(1e5, 100000L, "100000"),
    list(2^53, "9007199254740992"),
    # -0 matches 0 as an id (match() takes them as one number).
    list(0, -0, 0L, "0"),
    list("\u00e9l\u00e8ve", iconv("\u00e9l\u00e8ve", "UTF-8", "latin1"))
  )
  for (forms in same) {
    keys <- lapply(forms, id_keys)
    for (k in keys[-1]) expect_identical(k, keys[[1]], label = format(forms[[1]]))
  }
  ids <- c(sprintf("s%05d", 1:20000), 1:20000, "", "a", "ab", "ba")
  keys <- id_keys(ids)
  expect_identical(dim(keys), c(length(ids), 2L))
  # Distinct ids, distinct keys; a repeated id keys its later rows apart.
  expect_false(anyDuplicated(paste(keys[, 1], keys[, 2])) > 0)
  twice <- id_keys(c("a", "b", "a", "a"))
  expect_identical(twice[2, ], id_keys("b")[1, ])
  expect_identical(twice[1, ], id_keys("a")[1, ])
  expect_false(anyDuplicated(paste(twice[, 1], twice[, 2])) > 0)
})

test_that("the streams' uniforms look independent across persons, counters and seeds", {
  n <- 20000
  s <- person_streams(id_keys(seq_len(n)), 7)
  u0 <- stream_uniforms(s, 0)
  u1 <- stream_uniforms(s, 1)
  expect_true(all(u0 > 0 & u0 < 1))
  expect_gt(stats::ks.test(u0, "punif")$p.value, 1e-4)
  # Neighbouring ids, neighbouring counters and another seed.
  limit <- 4 / sqrt(n)
  expect_lt(abs(stats::cor(u0[-1], u0[-n])), limit)
  expect_lt(abs(stats::cor(u0, u1)), limit)
  other <- stream_uniforms(person_streams(id_keys(seq_len(n)), 8), 0)
  expect_lt(abs(stats::cor(u0, other)), limit)
  # One stream along its counters, and the pairs of its numbers.
  one <- stream_uniforms(stream_rows(s, 1), 0:(n - 1))
  expect_gt(stats::ks.test(one, "punif")$p.value, 1e-4)
  cells <- table(factor(floor(one[-1] * 10) * 10 + floor(one[-n] * 10), 0:99))
  expect_gt(stats::chisq.test(cells)$p.value, 1e-4)
  # A stream's numbers are those of its rows wherever they sit, and a
  # negative seed is a seed.
  expect_identical(stream_uniforms(stream_rows(s, c(5, 2)), 3), stream_uniforms(s, 3)[c(5, 2)])
  expect_true(all(is.finite(stream_uniforms(person_streams(id_keys(1:3), -5), 0))))
  expect_false(identical(seed_stream(7, 1), seed_stream(7, 2)))
})
