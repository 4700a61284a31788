# A booklet design named by id, shared by the tests of booklets and of the
# score tables.

# 400 persons, 8 items in two booklets sharing items 3 to 6, a few answers
# of each booklet omitted.
booklet_fixture <- function() {
  x <- simulate_2pl(400, a = seq(0.8, 1.6, length.out = 8), nu = seq(-1, 1, length.out = 8), seed = 11)
  attr(x, "theta") <- NULL
  b <- rep(c("F1", "F2"), 200)
  x[b == "F1", 7:8] <- NA
  x[b == "F2", 1:2] <- NA
  x[c(5, 9, 10), 3] <- NA
  rownames(x) <- sprintf("p%03d", 1:400)
  list(x = x, booklet = b, items = list(F1 = sprintf("item%d", 1:6), F2 = sprintf("item%d", 3:8)))
}
