# Long data written to shards, beside the same data in one process: 1,200
# persons (ids that are not their row numbers) answering booklets of 6 of
# 12 items, with a group, a person variable and a sampling weight per
# person in every row; shards of 400 persons each, in the given formats.
shard_fixture <- function(dir, formats = c("rds", "csv", "rds"), n = 1200, seed = 5) {
  withr::local_seed(seed)
  theta <- stats::rnorm(n)
  persons <- data.frame(person = sample(1e6, n), school = sample(c("north", "south"), n, TRUE),
                        ses = 0.5 * theta + stats::rnorm(n), w = stats::runif(n, 0.5, 2))
  theta <- theta + 0.4 * (persons$school == "south")
  sim <- simulate_booklets(n, a = seq(0.8, 1.6, length.out = 12), nu = seq(-1, 1, length.out = 12),
                           booklet_items = 6, theta = theta, seed = seed)
  sim$person <- persons$person[sim$person]
  rows <- merge(sim, persons, by = "person")
  part <- match(rows$person, persons$person) %% length(formats)
  files <- file.path(dir, sprintf("part%d.%s", seq_along(formats), formats))
  for (k in seq_along(formats)) {
    write_shard(rows[part == k - 1, , drop = FALSE], files[k])
  }
  list(files = files, rows = rows, persons = persons, items = levels(sim$item),
       long = long_responses(rows), part = part + 1L)
}

# Shards of the data frames `parts` in `dir`, named `name` and numbered, in
# the given formats; their paths.
write_parts <- function(parts, dir, name, formats) {
  files <- file.path(dir, sprintf("%s%d.%s", name, seq_along(parts), formats))
  for (k in seq_along(parts)) write_shard(parts[[k]], files[k])
  files
}

write_shard <- function(rows, path) {
  switch(tools::file_ext(path),
         rds = saveRDS(rows, path),
         csv = utils::write.csv(rows, path, row.names = FALSE),
         parquet = nanoparquet::write_parquet(rows, path))
}

# A socket cluster whose workers find this library.
local_psock <- function(n = 2, env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(n)
  withr::defer(parallel::stopCluster(cl), envir = env)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), .libPaths())
  cl
}
