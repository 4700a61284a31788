# Random numbers that are a function of a seed, a key and a counter alone,
# never of the state of a process's generator: the plausible values of a
# person must be the same whichever worker draws them (a forked process, a
# socket worker, a mirai daemon that runs L'Ecuyer-CMRG), whichever store
# holds the person and whichever block they sit in.
#
# Each person's key is a hash of their id as text in one form (two 32-bit
# words from its UTF-8 bytes); with the seed it gives the person a pair of
# words (a, b), and the t-th number of their stream is made from the hashes
# of a + t G1 and b + t G2 (a Weyl sequence hashed, as SplitMix does), 27
# and 26 of their bits. Two persons share a stream only if both their words
# agree.
#
# The words are held in doubles, whole numbers in [0, 2^32), where every
# step is exact: products are taken in 16-bit halves, so that none passes
# 2^53, and exclusive or on the low 31 bits, which as.integer() holds
# without loss (its one value out of range, -2^31, is NA), with the top bit
# carried as a number. Quotients and remainders are by powers of two, where
# floor() of the quotient is exact, and two or three times faster than %/%
# and %%.

word_modulus <- 4294967296
word_top <- 2147483648

# x modulo and x over a power of two m, for whole numbers x from 0.
mod_pow2 <- function(x, m) x - floor(x / m) * m
div_pow2 <- function(x, m) floor(x / m)

# x * c modulo 2^32, for words x and a word c.
word_mul <- function(x, c) {
  high <- c %/% 65536
  low <- c %% 65536
  mod_pow2(x * low + mod_pow2(x * high, 65536) * 65536, word_modulus)
}

# x XOR (x >> s) for words x and a shift s from 1: the shifted word has no
# top bit, so the top bit of x passes unchanged.
word_xorshift <- function(x, s) {
  low <- mod_pow2(x, word_top)
  x - low + bitwXor(as.integer(low), as.integer(div_pow2(x, 2^s)))
}

# x XOR y for words x and y.
word_xor <- function(x, y) {
  tx <- x >= word_top
  ty <- y >= word_top
  bitwXor(as.integer(x - tx * word_top), as.integer(y - ty * word_top)) + (tx != ty) * word_top
}

# A bijective hash of words with strong avalanche: Chris Wellons's
# "lowbias32" (shifts 16, 15, 16 and two odd multipliers).
word_mix <- function(x) {
  x <- word_mul(word_xorshift(x, 16), 2146121005)
  x <- word_mul(word_xorshift(x, 15), 2221713035)
  word_xorshift(x, 16)
}

# The one text form of ids: the text by which a person's id is hashed, in
# which ids of different types (a number in one file, a string in another)
# are compared, and which names them in row names and messages; the same
# for the same person in a matrix's row names, long data and shards. Whole
# numbers are written in full, without an exponent (as.character(1e5) is
# "1e+05", and as.character() keeps 15 digits, so that 1e15 + 1 and 1e15 +
# 2 would both be "1e+15"), factors by their labels, strings in UTF-8
# (which radix ordering needs, and in which strings read from files in
# different encodings compare equal). Other numbers (a fraction, or beyond
# 2^53) keep as.character()'s form: person ids refuse them where they enter
# (check_id_numbers()).
id_text <- function(ids) {
  if (is.factor(ids)) ids <- as.character(ids)
  if (is.numeric(ids)) {
    whole <- is.finite(ids) & ids == round(ids) & abs(ids) <= 2^53
    out <- as.character(ids)
    # Adding 0 turns -0 into 0, which match() takes as the same number.
    out[whole] <- sprintf("%.0f", ids[whole] + 0)
    return(out)
  }
  enc2utf8(as.character(ids))
}

# Every person's key: two words (a matrix with a row per id) from the
# UTF-8 bytes of their id's text, by FNV-1a forward and, from another
# start, backward, each then mixed. An id given more than once (the row
# names of a matrix may repeat) keys its later rows by their occurrence
# too, so that no two rows share a stream.
id_keys <- function(ids) {
  text <- id_text(ids)
  n <- length(text)
  len <- nchar(text, type = "bytes")
  bytes <- as.integer(charToRaw(paste(text, collapse = "")))
  start <- c(0, cumsum(len))[seq_len(n)]
  top <- if (n > 0) max(len) else 0L
  # FNV-1a over the bytes of every id at once, position by position (from
  # its end `backward`): exclusive or of a byte in the low 8 bits, then a
  # product with the FNV prime 2^24 + 403, whose first term takes the low 8
  # bits alone.
  fnv <- function(h, backward) {
    for (p in seq_len(top)) {
      all_on <- all(len >= p)
      on <- if (all_on) seq_len(n) else which(len >= p)
      at <- if (backward) start[on] + len[on] - p + 1 else start[on] + p
      hb <- if (all_on) h else h[on]
      low <- mod_pow2(hb, 256)
      b <- bitwXor(as.integer(low), bytes[at])
      next_h <- mod_pow2(b * 16777216 + (hb - low + b) * 403, word_modulus)
      if (all_on) h <- next_h else h[on] <- next_h
    }
    h
  }
  forward <- fnv(rep(2166136261, n), FALSE)
  backward <- fnv(rep(3314489979, n), TRUE)
  k1 <- word_mix(word_xor(forward, len %% word_modulus))
  k2 <- word_mix(word_xor(word_mix(backward), 2654435769))
  if (anyDuplicated(text)) {
    again <- which(duplicated(text))
    occurrence <- stats::ave(seq_along(text), text, FUN = seq_along)[again]
    k2[again] <- word_mix(word_xor(k2[again], word_mul(occurrence, 2246822519)))
  }
  cbind(k1, k2)
}

# The two words of a seed (a whole number, negative ones taken modulo
# 2^32), and of the stream `which` (a whole number) of that seed: 0 for the
# persons, others for draws that belong to no person.
seed_words <- function(seed, which = 0) {
  s <- word_mix(word_xor(seed %% word_modulus, word_mul(which, 2654435769)))
  c(word_mix(word_xor(s, 1013904223)), word_mix(word_xor(s, 3141592653)))
}

# The streams of persons with keys `keys` (id_keys()) under `seed`: their
# words (a, b).
person_streams <- function(keys, seed) {
  s <- seed_words(seed)
  a <- word_mix(word_xor(word_mix(word_xor(keys[, 1], s[1])), keys[, 2]))
  b <- word_mix(word_xor(word_mix(word_xor(keys[, 2], s[2])), keys[, 1]))
  list(a = a, b = b)
}

# One stream that belongs to no person: stream `which` of `seed`.
seed_stream <- function(seed, which) {
  s <- seed_words(seed, which)
  list(a = s[1], b = s[2])
}

# The rows `rows` of the streams `streams`.
stream_rows <- function(streams, rows) list(a = streams$a[rows], b = streams$b[rows])

# Number `t` (whole, from 0; one for all, or one per stream) of every
# stream of `streams`: a uniform in (0, 1) of 53 bits, never 0 or 1.
stream_uniforms <- function(streams, t) {
  x <- word_mix(mod_pow2(streams$a + word_mul(t, 2654435769), word_modulus))
  y <- word_mix(mod_pow2(streams$b + word_mul(t, 2246822519), word_modulus))
  (div_pow2(x, 32) * 67108864 + div_pow2(y, 64) + 0.5) / 9007199254740992
}
