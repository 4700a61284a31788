# A small store of long data with blocks of every kind: two booklets of
# common sets (dense over their items) and rare sets (blocks of answers),
# in blocks small enough that a set spans several.
sparse_fixture <- function(n = 300, seed = 11) {
  withr::local_seed(seed)
  items <- 8
  x <- simulate_2pl(n, a = seq(0.7, 1.9, length.out = items), nu = seq(-1, 1, length.out = items),
                    seed = seed)
  booklet <- rep(1:3, length.out = n)
  x[booklet == 1, 1:3] <- NA
  x[booklet == 2, 6:8] <- NA
  for (i in which(booklet == 3)) x[i, sample(items, sample(1:4, 1))] <- NA
  w <- which(!is.na(x), arr.ind = TRUE)
  long <- long_responses(data.frame(id = w[, 1], item = colnames(x)[w[, 2]], y = x[w]),
                         person = "id", response = "y", items = colnames(x))
  fit_2pl(long, se = FALSE, verbose = FALSE, block_rows = 17)$model$data
}

# A block of answers as the answers give it: each row's items and answers
# in order, read from the store's own records of them.
gathered_answers <- function(dat, rows) {
  sp <- dat$sparse
  at <- unlist(lapply(rows, function(r) seq_len(sp$start[r + 1] - sp$start[r]) + sp$start[r]))
  list(j = sp$item[at], x = as.double(sp$x[at]),
       ends = c(1L, cumsum(diff(sp$start)[rows]) + 1L))
}

test_that("blocks of answers made from the store's codes are those of its answers", {
  dat <- sparse_fixture()
  # A chunk that starts within the store, as a worker holds it.
  blocks <- dat$blocks[4:9]
  first <- blocks[[1]][1] - 1L
  chunk <- responses_rows(dat, unlist(blocks), lapply(blocks, function(b) b - first))
  kinds <- character()
  for (store in list(dat, chunk)) {
    for (rows in store$blocks) {
      block <- response_block(store, rows, answers = TRUE)
      kinds <- c(kinds, block$answered)
      sets <- unique(lapply(rows, function(r) store$sparse$item[seq(store$sparse$start[r] + 1,
                                                                  store$sparse$start[r + 1])]))
      # Dense over its items exactly where its rows answered one set.
      expect_identical(block$answered == "group", length(sets) == 1)
      if (block$answered != "answers") next
      want <- gathered_answers(store, rows)
      got <- answer_incidence(block)
      expect_identical(got[c("j", "x", "ends")], want)
      expect_identical(block$Z, answer_block(block, want$j, want$x, want$ends, block$group_items)$Z)
    }
  }
  expect_true(all(c("group", "answers") %in% kinds))
})

test_that("a store made without the answers' codes gives the same blocks", {
  dat <- sparse_fixture()
  old <- dat
  old$sparse$code <- NULL
  old$one_set <- NULL
  for (rows in dat$blocks) {
    for (answers in c(FALSE, TRUE)) {
      new_block <- response_block(dat, rows, answers)
      old_block <- response_block(old, rows, answers)
      if (!is.null(new_block$Z)) new_block <- answer_incidence(new_block)
      if (!is.null(old_block$Z)) old_block <- answer_incidence(old_block)
      expect_identical(new_block[sort(names(new_block))], old_block[sort(names(old_block))])
    }
  }
})
