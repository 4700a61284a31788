# The layout of a fit's parameter vector.
#
# Everything that handles the parameters as one vector (the EM loop and its
# acceleration, the bounds, the covariance matrix and its names, summary(),
# numerical derivatives) goes through these helpers, so that the order of
# the parameters is written down in one place: all slopes, then all
# thresholds. A parameter set in unpacked form is a list with one element
# per block (`a`, `nu`).

par_layout <- function(items) {
  n <- length(items)
  structure(list(items = items, blocks = list(a = seq_len(n), nu = n + seq_len(n)),
                 size = 2L * n),
            class = "quovela_layout")
}

# The vector of a parameter set, blocks in the layout's order.
pack_par <- function(layout, par) {
  unlist(par[names(layout$blocks)], use.names = FALSE)
}

# The parameter set of a vector.
unpack_par <- function(layout, p) lapply(layout$blocks, function(i) p[i])

# Positions of one block in the vector.
par_index <- function(layout, block) layout$blocks[[block]]

# Names of the parameters, "item:a" and "item:nu".
par_labels <- function(layout) {
  unlist(lapply(names(layout$blocks), function(b) paste0(layout$items, ":", b)),
         use.names = FALSE)
}

# TRUE for the estimated parameters: the estimated slopes and every
# threshold.
par_estimated <- function(layout, est_a) {
  pack_par(layout, list(a = est_a, nu = rep(TRUE, length(layout$items))))
}

# The lower or upper bounds of every parameter, from the box.
par_bounds <- function(layout, box, side = c("lower", "upper")) {
  side <- match.arg(side)
  pack_par(layout, lapply(box, function(b) b[, side]))
}
