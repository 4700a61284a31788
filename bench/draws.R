# The cost of plausible values drawn from each person's own stream (not a
# test).
#
#   Rscript bench/draws.R                    # 10^6 persons, 5 sets
#   Rscript bench/draws.R --persons 200000 --sets 5
#
# Times, for --persons persons with ids as text ("s0000001", ...) and
# --sets sets:
#   - the persons' keys from their ids, and their streams under a seed;
#   - the uniforms of one attempt of every set (one per person and set);
#   - plausible_values() of a 2PL fit of 20 complete items (`draw_items =
#     FALSE`, the estimates at every set), beside predict()'s EAP pass over
#     the same persons, as a ratio: the draws add a pass per set.

source(file.path("bench", "common.R"))
n <- as.integer(option_value("--persons", "1000000"))
sets <- as.integer(option_value("--sets", "5"))

ids <- sprintf("s%07d", seq_len(n))
keys <- measure(quovela:::id_keys(ids))
streams <- measure(quovela:::person_streams(keys$value, 1))
uniforms <- measure(for (m in seq_len(sets)) quovela:::stream_uniforms(streams$value, m * 4096))
cat(sprintf("%s persons: keys %.2f s, streams %.2f s, uniforms of %d sets %.2f s\n",
            format(n, big.mark = ","), keys$time, streams$time, sets, uniforms$time))

x <- simulate_2pl(n, a = seq(0.8, 1.8, length.out = 20), nu = seq(-1.5, 1.5, length.out = 20),
                  seed = 1)
attr(x, "theta") <- NULL
rownames(x) <- ids
fit <- fit_2pl(x, se = FALSE, verbose = FALSE)
eap <- measure(predict(fit))
pv <- measure(plausible_values(fit, n = sets, seed = 1, draw_items = FALSE, verbose = FALSE))
cat(sprintf("plausible_values(n = %d) %.1f s, predict() %.1f s: %.1f EAP passes\n", sets, pv$time,
            eap$time, pv$time / eap$time))
