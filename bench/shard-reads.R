# Benchmark (not a test): what checking a shard against the fingerprint
# that its fit recorded adds to reading it. Every pass after a fit reads
# its shards again and computes their fingerprint from what it read;
# the target is that this costs a small share of the read itself.
#
#   Rscript bench/shard-reads.R --persons 2e5 --k 20 --reps 3
#
# Prints, for a csv and an rds shard of --persons persons answering --k of
# 50 items each (with a group, a weight and a person variable), the
# median seconds of reading the shard into a worker's persons
# (shard_local() without a fingerprint to check), of computing its
# fingerprint, and their ratio, with numeric and with text ids.

source(file.path("bench", "common.R"))
n <- as.numeric(option_value("--persons", 2e5))
k <- as.integer(option_value("--k", 20))
reps <- as.integer(option_value("--reps", 3))
q <- asNamespace("quovela")

set.seed(1)
items <- sprintf("item%02d", 1:50)
persons <- rep(seq_len(n), each = k)
rows <- data.frame(person = persons,
                   item = items[as.vector(replicate(n, sample(50, k)))],
                   response = stats::rbinom(n * k, 1, 0.6))
rows$school <- c("north", "south")[(persons %% 2) + 1]
rows$w <- stats::runif(n, 0.5, 2)[persons]
rows$ses <- stats::rnorm(n)[persons]
dir <- tempfile("shard-reads")
dir.create(dir)
global <- list(items = items, group = "school", weights = "w", levels = c("north", "south"),
               formula = stats::delete.response(stats::terms(~ ses)), text_ids = FALSE)
median_time <- function(f) stats::median(replicate(reps, system.time(f())[["elapsed"]]))
out <- NULL
for (ids in c("numeric", "text")) {
  if (ids == "text") {
    rows$person <- sprintf("P-%08d", persons)
    global$text_ids <- TRUE
  }
  for (kind in c("csv", "rds")) {
    path <- file.path(dir, paste0("shard.", kind))
    if (kind == "csv") utils::write.csv(rows, path, row.names = FALSE) else saveRDS(rows, path)
    shards <- shard_responses(path, items = items)
    local <- q$shard_local(shards, 1L, global)
    read <- median_time(function() q$shard_local(shards, 1L, global))
    check <- median_time(function() q$shard_fingerprint(local, global))
    out <- rbind(out, data.frame(ids = ids, shard = kind, read_s = read, fingerprint_s = check,
                                 ratio = check / read))
  }
}
print(out, digits = 3)
unlink(dir, recursive = TRUE)
