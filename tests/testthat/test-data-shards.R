# Sharded data: a fit whose workers read their shards equals the fit of the
# same data in one process, is identical on any number of workers, and
# refuses shards that split a person or cannot be read.

test_that("a sharded fit, its SEs, scores and checks equal those of the data in one process", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "csv", "rds"))
  shards <- shard_responses(d$files, items = d$items)
  cases <- list(
    plain = list(),
    groups = list(group = "school"),
    weights = list(group = "school", weights = "w"),
    regression = list(regression = ~ ses)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    here <- do.call(fit_2pl, c(list(d$long, person_data = if (length(args)) d$persons,
                                    verbose = FALSE, tol = 1e-10), args))
    sharded <- do.call(fit_2pl, c(list(shards, verbose = FALSE, tol = 1e-10), args))
    expect_s3_class(sharded$model$data, "quovela_shard_responses")
    expect_equal(coef(sharded), coef(here), tolerance = 1e-8, label = name)
    expect_equal(sharded$loglik, here$loglik, tolerance = 1e-10, label = name)
    expect_equal(vcov(sharded), vcov(here), tolerance = 1e-8, label = name)
    expect_equal(sharded$groups, here$groups, tolerance = 1e-8, label = name)
    eap <- predict(sharded)
    want <- predict(here)
    expect_setequal(eap$id, want$id)
    expect_equal(eap$theta, want$theta[match(eap$id, want$id)], tolerance = 1e-8, label = name)
    expect_equal(eap$se, want$se[match(eap$id, want$id)], tolerance = 1e-8, label = name)
    if (is.null(args$regression)) {
      expect_equal(model_fit(sharded)$M2, model_fit(here)$M2, tolerance = 1e-8, label = name)
    }
  }
  expect_equal(sharded$regression, here$regression, tolerance = 1e-6)
  wle <- predict(sharded, method = "WLE")
  expect_equal(wle$theta, predict(here, method = "WLE")$theta[match(wle$id, want$id)],
               tolerance = 1e-8)
})

test_that("a sharded fit is identical on one worker and on two or three, and so are its scores", {
  skip_on_cran()
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "csv"))
  shards <- shard_responses(d$files)
  one <- fit_2pl(shards, group = "school", verbose = FALSE)
  for (n in 2:3) {
    cl <- local_psock(n)
    many <- fit_2pl(shards, group = "school", workers = cl, verbose = FALSE)
    expect_identical(coef(many), coef(one))
    expect_identical(vcov(many), vcov(one))
    expect_identical(predict(many), predict(one))
    expect_identical(plausible_values(many, n = 2, seed = 3), plausible_values(one, n = 2, seed = 3))
    # Partials kept on their workers and fetched one at a time sum the same.
    withr::with_options(list(quovela.kept_partial_bytes = 0), {
      expect_identical(vcov(fit_2pl(shards, group = "school", workers = cl, verbose = FALSE)), vcov(one))
    })
    # The cluster is left without the shards.
    left <- parallel::clusterCall(cl, function() ls(quovela:::worker_store))
    expect_identical(lengths(left), rep(0L, n))
  }
  skip_if_not_installed("nanoparquet")
  parquet <- file.path(dir, "all.parquet")
  nanoparquet::write_parquet(d$rows, parquet)
  expect_equal(coef(fit_2pl(shard_responses(parquet, items = levels(factor(d$rows$item))),
                            group = "school", verbose = FALSE)),
               coef(fit_2pl(shard_responses(d$files, items = levels(factor(d$rows$item))),
                            group = "school", verbose = FALSE)), tolerance = 1e-8)
})

test_that("scores and plausible values of sharded data can be written beside each shard", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"))
  fit <- fit_2pl(shard_responses(d$files), se = FALSE, verbose = FALSE)
  files <- predict(fit, output = "eap")
  expect_identical(files$file, sub("[.]rds$", "-eap.rds", d$files))
  written <- do.call(rbind, lapply(files$file, readRDS))
  rownames(written) <- written$id
  expect_equal(written[rownames(predict(fit)), ], predict(fit), ignore_attr = TRUE)
  # A fit without SEs draws every set at the estimates, and says so.
  expect_message(pv <- plausible_values(fit, n = 2, seed = 1,
                                        output = function(shard) sub("[.]rds$", "-pv.rds", shard)),
                 "drawn at the estimates")
  expect_identical(sum(pv$persons), nrow(d$persons))
  expect_named(readRDS(pv$file[1]), c("id", "pv1", "pv2"))
  expect_error(predict(fit_2pl(d$long, se = FALSE, verbose = FALSE), output = "eap"),
               "`output` writes per-person results beside the shards", class = "quovela_error")
})

test_that("persons of the tables of persons without answers take their prior, as rows of NA do", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 600)
  withr::local_seed(12)
  # Ids among those of the persons with answers, so that they sit between them.
  extra <- data.frame(person = setdiff(seq(12345, 1e6, by = 25000), d$persons$person)[1:30],
                      school = rep(c("north", "south"), 15),
                      ses = stats::rnorm(30), w = stats::runif(30, 0.5, 2))
  persons <- rbind(d$persons, extra)
  # Each shard's table lists its persons and half of the extra ones.
  tables <- file.path(dir, c("persons1.rds", "persons2.rds"))
  for (k in 1:2) {
    own <- unique(readRDS(d$files[k])$person)
    saveRDS(rbind(d$persons[d$persons$person %in% own, ], extra[seq(k, 30, by = 2), ]), tables[k])
  }
  # The same persons as a booklet matrix with rows of NA.
  ids <- sort(persons$person)
  m <- matrix(NA_integer_, length(ids), length(d$items), dimnames = list(sprintf("%.0f", ids), d$items))
  m[cbind(match(d$rows$person, ids), match(d$rows$item, d$items))] <- d$rows$response
  by_row <- persons[match(ids, persons$person), ]
  key <- sprintf("%.0f", ids)
  # Their own prior under a regression, their group's without one.
  cases <- list(regression = list(regression = ~ ses, weights = "w"),
                groups = list(group = "school", weights = "w"))
  for (name in names(cases)) {
    args <- c(cases[[name]], verbose = FALSE, tol = 1e-10)
    expect_message(dense <- do.call(fit_2pl, c(list(m, person_data = by_row), args)),
                   "Dropping 30 persons")
    expect_message(long <- do.call(fit_2pl, c(list(d$long, person_data = persons[sample(nrow(persons)), ]),
                                              args)), "Dropping 30 persons")
    expect_message(sharded <- do.call(fit_2pl, c(list(shard_responses(d$files, items = d$items,
                                                                      person_shards = tables)), args)),
                   "Dropping 30 persons")
    # They leave the estimates as they are.
    alone <- do.call(fit_2pl, c(list(d$long, person_data = d$persons), args))
    want <- predict(dense)[key, ]
    pv_want <- unclass(plausible_values(dense, n = 2, seed = 3, verbose = FALSE))[key, ]
    if (name == "groups") {
      # Their group's ability distribution, for the scores and the draws.
      at <- match(extra$person, ids)
      g <- match(by_row$school[at], dense$groups$group)
      nodes <- dense$model$quad$nodes
      expect_equal(want$theta[at], as.vector(dense$latent_weights %*% nodes)[g], tolerance = 1e-10)
      many <- plausible_values(dense, n = 50, seed = 1, draw_items = FALSE, verbose = FALSE)
      means <- tapply(rowMeans(many[at, ]), g, mean)
      expect_lt(max(abs(means - dense$groups$mean) / sqrt(dense$groups$var / 750)), 4)
    }
    for (fit in list(long, sharded)) {
      expect_equal(coef(fit), coef(dense), tolerance = 1e-8, label = name)
      expect_equal(fit$model$signature, dense$model$signature, label = name)
      expect_equal(fit$loglik, alone$loglik, tolerance = 1e-10, label = name)
      expect_equal(fit$regression, alone$regression, tolerance = 1e-6, label = name)
      expect_identical(fit$model$n_dropped, 30L)
      eap <- predict(fit)
      rownames(eap) <- sprintf("%.0f", eap$id)
      expect_equal(eap[key, c("theta", "se")], want[c("theta", "se")], tolerance = 1e-8, label = name)
      pv <- plausible_values(fit, n = 2, seed = 3, verbose = FALSE)
      expect_equal(unclass(pv)[key, ], pv_want, tolerance = 1e-6, ignore_attr = TRUE, label = name)
      expect_equal(attr(pv, "weights"), by_row$w[match(attr(pv, "ids"), by_row$person)])
    }
  }
  # A person whom only a table lists has no rows to take a column from.
  saveRDS(extra[1, c("person", "ses")], tables[1])
  expect_error(fit_2pl(shard_responses(d$files[1], person_shards = tables[1]), group = "school",
                       verbose = FALSE),
               sprintf("person %d of its table of persons has no answer, so 'school' must be a column",
                       extra$person[1]),
               class = "quovela_error")
})

test_that("a person in two shards, and shards that cannot be read, are refused, naming them", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 300)
  twice <- file.path(dir, "twice.rds")
  saveRDS(d$rows[d$rows$person == d$rows$person[1], ], twice)
  no_item <- file.path(dir, "no_item.rds")
  saveRDS(d$rows[, setdiff(names(d$rows), "item")], no_item)
  bad_answer <- file.path(dir, "bad.csv")
  bad <- d$rows
  bad$response[3] <- 2
  utils::write.csv(bad, bad_answer, row.names = FALSE)
  not_frame <- file.path(dir, "list.rds")
  saveRDS(list(1, 2), not_frame)
  broken <- file.path(dir, "broken.rds")
  writeLines("not an rds file", broken)
  cases <- list(
    list(files = c(d$files, twice), msg = "Person [0-9]+ is in shard '.*part[12].rds' and in shard '.*twice.rds'"),
    list(files = c(d$files, file.path(dir, "gone.rds")), msg = "Shard '.*gone.rds' could not be read: no such file"),
    list(files = c(d$files[1], no_item), msg = "Shard '.*no_item.rds' has no column 'item'"),
    list(files = bad_answer, msg = "Shard '.*bad.csv': Responses must be 0, 1 or NA"),
    list(files = not_frame, msg = "Shard '.*list.rds' must hold a data frame"),
    list(files = broken, msg = "Shard '.*broken.rds' could not be read")
  )
  for (case in cases) {
    expect_error(fit_2pl(shard_responses(case$files), verbose = FALSE), case$msg,
                 class = "quovela_error")
  }
  expect_error(shard_responses(file.path(dir, "a.txt")), "is not a file that quovela reads",
               class = "quovela_error")
  expect_error(fit_2pl(shard_responses(d$files), freq = rep(1, 10)), "count every person once",
               class = "quovela_error")
  # A person's group must be the same in all their rows.
  mixed <- d$rows
  mixed$school[mixed$person == mixed$person[1]][1] <- "east"
  saveRDS(mixed, file.path(dir, "mixed.rds"))
  expect_error(fit_2pl(shard_responses(file.path(dir, "mixed.rds")), group = "school", verbose = FALSE),
               "has more than one value of 'school'", class = "quovela_error")
})

test_that("DIF tests and the checks of each group of sharded data are those of the data in one process", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds"))
  here <- fit_2pl(d$long, group = "school", person_data = d$persons, se = FALSE, verbose = FALSE,
                  tol = 1e-10)
  sharded <- fit_2pl(shard_responses(d$files, items = d$items), group = "school", se = FALSE,
                     verbose = FALSE, tol = 1e-10)
  items <- d$items[1:3]
  for (test in c("LR", "score")) {
    expect_equal(dif_test(sharded, items = items, test = test, verbose = FALSE)$X2,
                 dif_test(here, items = items, test = test, verbose = FALSE)$X2, tolerance = 1e-6)
  }
  # The checks that run group by group, on each group's view.
  expect_equal(item_fit(sharded)$S_X2, item_fit(here)$S_X2, tolerance = 1e-6)
  expect_equal(residuals(sharded, type = "LD"), residuals(here, type = "LD"), tolerance = 1e-6)
  expect_equal(score_table(sharded), score_table(here), tolerance = 1e-6)
  expect_equal(reliability(sharded), reliability(here), tolerance = 1e-6)
})

test_that("sharded fits run on mirai daemons, and resume after a killed worker", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds", "rds"), n = 4000)
  # In processes of their own: one that has run mirai makes socket workers
  # from then on, and one whose worker dies.
  out <- r_run(function(files, has_mirai) {
    library(quovela)
    shards <- shard_responses(files)
    here <- fit_2pl(shards, verbose = FALSE)
    path <- tempfile(fileext = ".rds")
    cl <- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
    pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
    # The second worker dies once the first checkpoint is written.
    parallel::clusterCall(cl[2], function(path) {
      trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
        if (collect && file.exists(.(path))) tools::pskill(Sys.getpid(), tools::SIGKILL)
      }))
    }, path)
    err <- tryCatch(fit_2pl(shards, workers = cl, checkpoint = path, verbose = FALSE),
                    error = function(e) e)
    # The node of the dead worker cannot be told to stop.
    try(parallel::stopCluster(cl[1]), silent = TRUE)
    cl <- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
    resumed <- fit_2pl(shards, workers = cl, start = path, verbose = FALSE)
    parallel::stopCluster(cl)
    same_mirai <- NA
    if (has_mirai) {
      mc <- mirai::make_cluster(3)
      parallel::clusterCall(mc, function(p) invisible(.libPaths(p)), .libPaths())
      on_mirai <- fit_2pl(shards, workers = mc, verbose = FALSE)
      same_mirai <- identical(coef(on_mirai), coef(here)) && identical(vcov(on_mirai), vcov(here)) &&
        identical(predict(on_mirai, workers = mc), predict(here))
      parallel::stopCluster(mc)
    }
    list(class = class(err), message = conditionMessage(err), pid = pid, path = path,
         same = identical(coef(resumed), coef(here)) && identical(vcov(resumed), vcov(here)),
         same_mirai = same_mirai)
  }, args = list(files = d$files, has_mirai = requireNamespace("mirai", quietly = TRUE)))
  expect_true("quovela_worker_error" %in% out$class)
  expect_match(out$message, sprintf("^Worker 2 of 2 \\(process %d on [^,]+, holding shards .*part3.rds, .*part4.rds\\) failed",
                                    out$pid))
  expect_match(out$message, "resume with `fit_2pl\\(<the same data and model>, start = ", fixed = FALSE)
  expect_true(out$same)
  if (!is.na(out$same_mirai)) expect_true(out$same_mirai)
})

test_that("the shards' partials are added in one order however the workers hold them", {
  # Partials as strings, so that the order of the additions shows.
  join <- function(a, b) paste0("(", a, "+", b, ")")
  for (n in c(1L, 3L, 5L, 8L, 13L)) {
    totals <- lapply(unique(pmin(n, c(1L, 2L, 3L, 4L, 7L))), function(w) {
      nodes <- unlist(lapply(parallel::splitIndices(n, w), function(ids) {
        lapply(unit_tree_nodes(ids, n), function(r) {
          list(key = paste(r, collapse = "-"),
               value = unit_tree_sum(n, function(q) if (q[1] == q[2]) as.character(q[1]), join, r))
        })
      }), recursive = FALSE)
      keys <- vapply(nodes, `[[`, "", "key")
      unit_tree_sum(n, function(r) {
        i <- match(paste(r, collapse = "-"), keys)
        if (!is.na(i)) nodes[[i]]$value
      }, join)
    })
    expect_identical(unique(unlist(totals)), totals[[1]])
    # Every shard once, in shard order.
    expect_identical(regmatches(totals[[1]], gregexpr("[0-9]+", totals[[1]]))[[1]],
                     as.character(seq_len(n)))
  }
  expect_identical(unit_tree_sum(5L, function(q) if (q[1] == q[2]) as.character(q[1]), join),
                   "(((1+2)+(3+4))+5)")
})
