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
    regression = list(regression = ~ ses),
    # The centre of the variables is their mean over the reference group.
    groups_regression = list(group = "school", regression = ~ ses)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    # With groups and a regression, EM in one process stalls at changes of
    # about 1e-9 (and warns that it did not converge), the groups' variances
    # then being equal to about 1e-8.
    stalls <- name == "groups_regression"
    here <- (if (stalls) suppressWarnings else identity)(
      do.call(fit_2pl, c(list(d$long, person_data = if (length(args)) d$persons,
                              verbose = FALSE, tol = 1e-10), args)))
    sharded <- do.call(fit_2pl, c(list(shards, verbose = FALSE, tol = 1e-10), args))
    expect_s3_class(sharded$model$data, "quovela_shard_responses")
    expect_equal(coef(sharded), coef(here), tolerance = 1e-8, label = name)
    expect_equal(sharded$loglik, here$loglik, tolerance = 1e-10, label = name)
    expect_equal(vcov(sharded), vcov(here), tolerance = 1e-8, label = name)
    expect_equal(sharded$groups, here$groups, tolerance = if (stalls) 1e-6 else 1e-8, label = name)
    eap <- predict(sharded)
    want <- predict(here)
    expect_setequal(eap$id, want$id)
    expect_equal(eap$theta, want$theta[match(eap$id, want$id)], tolerance = 1e-8, label = name)
    expect_equal(eap$se, want$se[match(eap$id, want$id)], tolerance = 1e-8, label = name)
    if (is.null(args$regression)) {
      expect_equal(model_fit(sharded)$M2, model_fit(here)$M2, tolerance = 1e-8, label = name)
    } else {
      expect_equal(sharded$regression, here$regression, tolerance = 1e-6, label = name)
    }
  }
  wle <- predict(sharded, method = "WLE")
  expect_equal(wle$theta, predict(here, method = "WLE")$theta[match(wle$id, want$id)],
               tolerance = 1e-8)
})

test_that("sharded weights of any size give the SEs and statistics of the data in one process", {
  # Weights of the size of a large assessment's (persons standing for
  # thousands of students), and equal weights, which are no weights.
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"))
  cases <- list(large = function(w) 6000 * w, equal = function(w) 0 * w + 6000)
  for (name in names(cases)) {
    rows <- d$rows
    rows$w <- cases[[name]](rows$w)
    files <- file.path(dir, paste0(name, seq_along(d$files), ".rds"))
    part <- match(rows$person, d$persons$person) %% length(files)
    for (k in seq_along(files)) saveRDS(rows[part == k - 1, , drop = FALSE], files[k])
    persons <- d$persons
    persons$w <- cases[[name]](persons$w)
    here <- fit_2pl(d$long, person_data = persons, weights = "w", verbose = FALSE, tol = 1e-10)
    sharded <- fit_2pl(shard_responses(files), weights = "w", verbose = FALSE, tol = 1e-10)
    expect_equal(vcov(sharded), vcov(here), tolerance = 1e-8, label = name)
    expect_equal(sharded$loglik, here$loglik, tolerance = 1e-10, label = name)
    expect_equal(nobs(sharded), nrow(d$persons))
    expect_equal(model_fit(sharded)[c("M2", "df")], model_fit(here)[c("M2", "df")], tolerance = 1e-8,
                 label = name)
  }
  # Equal weights: the unweighted fit, model-based SEs and all.
  expect_equal(vcov(sharded), vcov(fit_2pl(d$long, verbose = FALSE, tol = 1e-10)), tolerance = 1e-8)
  expect_null(model_fit(sharded)$rao_scott)
})

test_that("a sharded fit of 2PL and 3PL items equals the data in one process, on any workers", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "csv", "rds"))
  shards <- shard_responses(d$files, items = d$items)
  types <- ifelse(d$items %in% paste0("item", seq(2, 12, 2)), "3PL", "2PL")
  cases <- list(plain = list(), groups = list(group = "school"), regression = list(regression = ~ ses))
  for (name in names(cases)) {
    args <- c(list(itemtype = types, verbose = FALSE, tol = 1e-10), cases[[name]])
    here <- do.call(fit_irt, c(list(d$long, person_data = if (name != "plain") d$persons), args))
    sharded <- do.call(fit_irt, c(list(shards), args))
    expect_equal(coef(sharded), coef(here), tolerance = 1e-8, label = name)
    expect_equal(sharded$logpost, here$logpost, tolerance = 1e-10, label = name)
    expect_equal(vcov(sharded), vcov(here), tolerance = 1e-8, label = name)
    eap <- predict(sharded)
    want <- predict(here)
    expect_equal(eap$theta, want$theta[match(eap$id, want$id)], tolerance = 1e-8, label = name)
  }
  skip_on_cran()
  cl <- local_psock(2)
  many <- do.call(fit_irt, c(list(shards, workers = cl), args))
  expect_identical(coef(many), coef(sharded))
  expect_identical(vcov(many), vcov(sharded))
  expect_identical(predict(many), predict(sharded))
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
    pid <- unlist(parallel::clusterCall(cl, Sys.getpid))
    # Both workers die once the first checkpoint is written: one that is
    # lost alone gives its shards to the other.
    parallel::clusterCall(cl, function(path) {
      trace("fold_blocks", where = asNamespace("quovela"), print = FALSE, tracer = bquote({
        if (collect && file.exists(.(path))) tools::pskill(Sys.getpid(), tools::SIGKILL)
      }))
    }, path)
    err <- tryCatch(suppressWarnings(fit_2pl(shards, workers = cl, checkpoint = path, verbose = FALSE),
                                     classes = "quovela_warning_worker"),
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
  expect_match(out$message, sprintf("^Worker [12] of 2 \\(process (%s) on [^,]+, holding shards .*part[34].rds.*\\) failed: the process died",
                                    paste(out$pid, collapse = "|")))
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

test_that("a person column of another kind in one shard is taken as one kind, or refused naming both", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("csv", "csv", "rds"))
  formats <- c("csv", "csv", "rds")
  parts <- split(d$rows, d$part)
  north <- lapply(parts, function(p) p$school == "north")
  grades <- list(
    # Text in one csv shard ("2b" makes it text), numbers in the other (a
    # csv reader's integers) and in the rds shard (doubles).
    text_and_numbers = list(values = list(c("1", "2b"), c(1, 2), c(1, 2)), groups = c("1", "2", "2b")),
    # Numbers in every shard: 100000L of a csv reader and 1e5 of an rds file
    # are one group.
    numbers = list(values = list(c(100000L, 200000L), c(100000L, 200000L), c(1e5, 2e5)),
                   groups = c("1e+05", "2e+05"))
  )
  for (name in names(grades)) {
    case <- grades[[name]]
    grade <- parts
    for (k in 1:3) grade[[k]]$grade <- ifelse(north[[k]], case$values[[k]][1], case$values[[k]][2])
    files <- write_parts(grade, dir, name, formats)
    sharded <- fit_2pl(shard_responses(files, items = d$items), group = "grade", weights = "w",
                       se = FALSE, verbose = FALSE, tol = 1e-10)
    rows <- do.call(rbind, lapply(files, function(f) {
      if (grepl("csv$", f)) utils::read.csv(f) else readRDS(f)
    }))
    here <- fit_2pl(long_responses(rows, items = d$items), group = "grade", weights = "w",
                    person_data = unique(rows[c("person", "grade", "w")]), se = FALSE, verbose = FALSE,
                    tol = 1e-10)
    expect_identical(sharded$groups$group, case$groups, label = name)
    expect_identical(sharded$groups$n, here$groups$n, label = name)
    expect_equal(sharded$n_persons, here$n_persons, tolerance = 1e-12, label = name)
    expect_equal(sharded$loglik, here$loglik, tolerance = 1e-10, label = name)
    expect_equal(coef(sharded), coef(here), tolerance = 1e-8, label = name)
  }
  # Weights and the variables of a regression are not taken as text.
  refused <- list(
    weights = list(column = "w", value = "n/a", args = list(weights = "w"),
                   msg = "the column 'w' is text in shard '.*w2.csv' \\(\"n/a\"\\) but numbers in shard '.*w1.csv'"),
    variable = list(column = "ses", value = ".", args = list(regression = ~ ses),
                    msg = "'ses' of `regression` is numbers in shard '.*ses1.csv' and text in shard '.*ses2.csv'")
  )
  for (name in names(refused)) {
    case <- refused[[name]]
    odd <- parts
    odd[[2]][[case$column]][odd[[2]]$person == odd[[2]]$person[3]] <- case$value
    files <- write_parts(odd, dir, case$column, formats)
    expect_error(do.call(fit_2pl, c(list(shard_responses(files), verbose = FALSE), case$args)),
                 case$msg, class = "quovela_error", label = name)
  }
})

test_that("shards' ids are compared in one text form: numbers and strings, large numbers, non-ASCII", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("csv", "csv", "rds"), n = 600)
  formats <- c("csv", "csv", "rds")
  k <- match(d$rows$person, d$persons$person)
  # The ids of each row's person, as each shard holds them, and their text.
  cases <- list(
    # Numbers in the rds shard ("1e+05" to as.character()), text in the csv ones.
    numbers_and_text = list(ids = function(part) {
      if (part == 3) 1e5 * k else ifelse(k %% 2 == 0, sprintf("%d00000", k), paste0("p", k))
    }, text = ifelse(k %% 2 == 0 | d$part == 3, sprintf("%d00000", k), paste0("p", k))),
    # A csv reader makes doubles of these, which as.character() cuts to 15 digits.
    sixteen_digits = list(ids = function(part) if (part == 3) 1e15 + k else sprintf("1%015d", k),
                          text = sprintf("1%015d", k)),
    up_to_2_53 = list(ids = function(part) 2^53 - 600 + k, text = sprintf("%.0f", 2^53 - 600 + k)),
    non_ascii = list(ids = function(part) paste0("Zo\u00eb-", k), text = paste0("Zo\u00eb-", k))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    parts <- lapply(1:3, function(p) {
      rows <- d$rows[d$part == p, ]
      rows$person <- case$ids(p)[d$part == p]
      rows
    })
    files <- write_parts(parts, dir, name, formats)
    sharded <- fit_2pl(shard_responses(files, items = d$items), se = FALSE, verbose = FALSE,
                       tol = 1e-10)
    rows <- d$rows
    rows$person <- case$text
    here <- fit_2pl(long_responses(rows), se = FALSE, verbose = FALSE, tol = 1e-10)
    expect_equal(sharded$n_persons, 600, label = name)
    expect_equal(sharded$loglik, here$loglik, tolerance = 1e-10, label = name)
    eap <- predict(sharded)
    want <- predict(here)
    expect_setequal(rownames(eap), rownames(want))
    expect_equal(eap$theta, want[rownames(eap), "theta"], tolerance = 1e-8, label = name)
    expect_setequal(rownames(person_fit(sharded)), rownames(want))
    pv <- suppressMessages(plausible_values(sharded, n = 1, seed = 1, verbose = FALSE))
    expect_setequal(rownames(pv), rownames(want))
    # The same persons in a fourth shard are found in two shards.
    twice <- c(files, file.path(dir, paste0(name, "-again.csv")))
    write_shard(rows[k %in% k[d$part == 3][1:2], ], twice[4])
    expect_error(fit_2pl(shard_responses(twice, items = d$items), verbose = FALSE),
                 "Person .* is in shard '.*[.]rds' and in shard '.*-again.csv'", class = "quovela_error",
                 label = name)
  }
  rows <- d$rows[d$part == 1, ]
  rows$person <- sprintf("%.0f", 2^53 + 2 * k[d$part == 1])
  too_large <- file.path(dir, "too-large.csv")
  write_shard(rows, too_large)
  expect_error(fit_2pl(shard_responses(too_large), verbose = FALSE),
               "Shard '.*too-large.csv': Numeric person ids must be whole numbers of at most 2\\^53",
               class = "quovela_error")
})

test_that("analyses after a fit refuse a shard that changed since the fit, naming it", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "csv", "rds"), n = 600)
  shards <- shard_responses(d$files, items = d$items)
  fit <- fit_2pl(shards, group = "school", weights = "w", regression = ~ ses, verbose = FALSE)
  plain <- fit_2pl(shards, group = "school", verbose = FALSE)
  before <- predict(fit)
  part <- d$rows[d$part == 2, ]
  ids <- unique(part$person)
  first <- part$person == ids[1]
  changes <- list(
    answer = function(p) within(p, response[1] <- 1L - response[1]),
    # The same persons' data under each other's ids.
    ids_swapped = function(p) within(p, person <- ifelse(first, ids[2], ifelse(person == ids[2], ids[1], person))),
    group = function(p) within(p, school[first] <- setdiff(c("north", "south"), school[first][1])),
    weight = function(p) within(p, w[first] <- w[first] * 1.01),
    variable = function(p) within(p, ses[first] <- ses[first] + 0.1),
    person_dropped = function(p) p[!first, ],
    person_added = function(p) rbind(p, within(p[first, ], person <- max(d$rows$person) + 1L))
  )
  changed <- "Shard '.*part2.csv' has changed since the fit"
  for (name in names(changes)) {
    write_shard(changes[[name]](part), d$files[2])
    expect_error(predict(fit), changed, class = "quovela_shard_changed", label = name)
  }
  # Every analysis that reads the shards again.
  passes <- list(
    person_fit = function() person_fit(fit),
    plausible_values = function() plausible_values(fit, n = 1, verbose = FALSE),
    item_fit = function() item_fit(fit),
    residuals = function() residuals(fit),
    reliability = function() reliability(fit),
    score_table = function() score_table(fit),
    fitted = function() fitted(fit),
    model_fit = function() model_fit(plain, verbose = FALSE),
    dif_test = function() dif_test(plain, items = d$items[1], verbose = FALSE)
  )
  for (name in names(passes)) {
    expect_error(passes[[name]](), changed, class = "quovela_shard_changed", label = name)
  }
  # The shard as the fit read it is taken again.
  write_shard(part, d$files[2])
  expect_identical(predict(fit), before)
})

test_that("a person in two shards is found at either end of a shard's ids and of the ranges compared", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds", "rds"), n = 300)
  for (text in c(FALSE, TRUE)) {
    rows <- d$rows
    # As strings the ids sort in another order than as numbers.
    if (text) rows$person <- paste0("id", rows$person)
    files <- write_parts(split(rows, d$part), dir, if (text) "text" else "number", rep("rds", 3))
    ends <- unlist(lapply(split(rows$person, d$part), function(p) range_keys(unique(p))))
    for (id in unique(ends)) {
      again <- file.path(dir, "again.rds")
      saveRDS(rows[rows$person == id, ], again)
      # One range of ids for all shards, and ranges of a few ids each, whose
      # ends are the shards' ends.
      for (range_persons in c(2^20, 1)) {
        withr::with_options(list(quovela.id_range_persons = range_persons), {
          expect_error(fit_2pl(shard_responses(c(files, again)), verbose = FALSE),
                       sprintf("Person %s is in shard '.*%s[1-3].rds' and in shard '.*again.rds'", id,
                               if (text) "text" else "number"),
                       class = "quovela_error", label = sprintf("%s (%s)", id, range_persons))
        })
      }
    }
  }
})

test_that("the replicate variance of sharded data is that of the data in one process", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "csv", "rds"), n = 600)
  sharded <- fit_2pl(shard_responses(d$files, items = d$items), group = "school", weights = "w",
                     se = FALSE, verbose = FALSE, tol = 1e-10)
  here <- fit_2pl(d$long, group = "school", weights = "w", person_data = d$persons, se = FALSE,
                  verbose = FALSE, tol = 1e-10)
  # Replicate weights of each person by id, in each fit's order of persons.
  withr::local_seed(2)
  reps <- matrix(stats::runif(600 * 3, 0, 2), 600, dimnames = list(d$persons$person, NULL))
  by_id <- function(fit) reps[as.character(predict(fit)$id), ]
  rv <- replicate_vcov(sharded, by_id(sharded), type = "BRR")
  expect_equal(rv$vcov, replicate_vcov(here, by_id(here), type = "BRR")$vcov, tolerance = 1e-8)
  # The workers forget the shards when the replicates end.
  expect_identical(ls(quovela:::worker_store), character())
})

test_that("sampling weights meet one rule with one message, in one process and in shards", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "csv"), n = 300)
  person <- d$persons$person[d$part[match(d$persons$person, d$rows$person)] == 2][1]
  in_memory <- "`weights` must be a finite, non-negative sampling weight per row of `data` \\(300\\), or the name of a column that holds them; got %s in row %d[.]"
  in_shard <- "Shard '.*shard2.csv': `weights` must be a finite, non-negative sampling weight per person \\(the column 'w'\\); got %s for person %s[.]"
  cases <- list(negative = list(value = -1, shown = "-1"), missing = list(value = NA, shown = "NA"),
                infinite = list(value = Inf, shown = "Inf"))
  for (name in names(cases)) {
    case <- cases[[name]]
    rows <- d$rows
    rows$w[rows$person == person] <- case$value
    persons <- d$persons
    at <- match(person, persons$person)
    persons$w[at] <- case$value
    files <- file.path(dir, c("shard1.rds", "shard2.csv"))
    write_shard(rows[d$part == 1, ], files[1])
    write_shard(rows[d$part == 2, ], files[2])
    expect_error(fit_2pl(shard_responses(files), weights = "w", verbose = FALSE),
                 sprintf(in_shard, case$shown, person), class = "quovela_shard_error", label = name)
    # Long data take the weights of the table of persons in its rows' order.
    expect_error(fit_2pl(d$long, person_data = persons, weights = "w", verbose = FALSE),
                 sprintf(in_memory, case$shown, match(person, d$long$persons)),
                 class = "quovela_error", label = name)
  }
  # A weight column of no values at all is missing weights, not text.
  rows <- d$rows
  rows$w[d$part == 2] <- NA
  files <- file.path(dir, c("empty1.rds", "empty2.csv"))
  write_shard(rows[d$part == 1, ], files[1])
  write_shard(rows[d$part == 2, ], files[2])
  expect_error(fit_2pl(shard_responses(files), weights = "w", verbose = FALSE),
               "Shard '.*empty2.csv': `weights` must be .* per person \\(the column 'w'\\); got NA for person",
               class = "quovela_shard_error")
  # Weights of 0 leave a group no one that counts, wherever the persons are.
  rows$w <- ifelse(rows$school == "north", 0, 1)
  persons <- unique(rows[c("person", "school", "w")])
  files <- file.path(dir, c("zero1.rds", "zero2.rds"))
  for (k in 1:2) write_shard(rows[d$part == k, ], files[k])
  fits <- list(here = function() fit_2pl(d$long, person_data = persons, group = "school", weights = "w",
                                         verbose = FALSE),
               sharded = function() fit_2pl(shard_responses(files), group = "school", weights = "w",
                                            verbose = FALSE))
  for (name in names(fits)) {
    expect_error(fits[[name]](), "Group 'north' has no rows that count", class = "quovela_error",
                 label = name)
  }
})

test_that("a sharded fit holds thin lower asymptotes and names the items a group did not take, as one process does", {
  dir <- withr::local_tempdir()
  d <- shard_fixture(dir, c("rds", "rds"), n = 600)
  took_12 <- unique(d$rows$person[d$rows$item == "item12"])
  cases <- list(
    thin = list(keep = d$rows$item != "item12" | d$rows$person %in% took_12[1:30],
                args = list(itemtype = ifelse(d$items == "item12", "3PL", "2PL")),
                warning = "'item12' is answered by fewer than 50 persons"),
    absent = list(keep = !(d$rows$item == "item1" & d$rows$school == "north"),
                  args = list(group = "school"),
                  message = "Not administered \\(no answers\\) in group 'north': 'item1'[.]")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    rows <- d$rows[case$keep, ]
    part <- d$part[case$keep]
    files <- file.path(dir, sprintf("%s%d.rds", name, 1:2))
    for (k in 1:2) write_shard(rows[part == k, ], files[k])
    args <- c(case$args, list(se = FALSE, verbose = FALSE, tol = 1e-10))
    fits <- list(
      here = function() {
        persons <- if (!is.null(case$args$group)) d$persons[c("person", "school")]
        do.call(fit_irt, c(list(long_responses(rows, items = d$items), person_data = persons), args))
      },
      sharded = function() do.call(fit_irt, c(list(shard_responses(files, items = d$items)), args))
    )
    out <- lapply(fits, function(fit) {
      if (!is.null(case$warning)) {
        expect_warning(got <- fit(), case$warning, class = "quovela_warning_family", label = name)
      } else {
        expect_message(got <- fit(), case$message, label = name)
      }
      got
    })
    expect_equal(coef(out$sharded), coef(out$here), tolerance = 1e-8, label = name)
    expect_equal(out$sharded$loglik, out$here$loglik, tolerance = 1e-10, label = name)
    if (name == "thin") expect_equal(coef(out$sharded)["item12", "c"], 0.2)
  }
})
