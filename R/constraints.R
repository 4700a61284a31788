# Constraints on the item parameters: the box of bounds of every slope and
# threshold, fixed slopes, and which estimates ended on a bound.
#
# A slope is either estimated (`est_a` TRUE) or fixed at a value that the
# user gave (`fixed_a`, or equal lower and upper bounds). During EM an
# estimated slope may also be held on the bound it reached (em.R); that is
# a state of the algorithm, not of the model.

# The constraints of a model: the box (items x (lower, upper) for `a` and
# for `nu`), the values of the fixed slopes (NA where estimated) and
# `est_a`.
model_constraints <- function(items, fixed_a, a_bounds, nu_bounds, call = NULL) {
  box <- list(
    a = bounds_matrix(a_bounds, "a_bounds", items, call),
    nu = bounds_matrix(nu_bounds, "nu_bounds", items, call)
  )
  fixed <- fixed_a_values(fixed_a, items, call)
  # A slope boxed into one value is a fixed slope: left free, the M-step
  # could only ever clamp it, and the fit would count it as a parameter.
  boxed <- is.na(fixed) & box$a[, 1] == box$a[, 2]
  fixed[boxed] <- box$a[boxed, 1]
  est_a <- estimated_slopes(fixed, items, box$a, call)
  list(box = box, fixed = fixed, est_a = est_a)
}

# Bounds as an items x 2 matrix (lower, upper).
bounds_matrix <- function(bounds, name, items, call = NULL) {
  n <- length(items)
  if (is.numeric(bounds) && is.null(dim(bounds)) && length(bounds) == 2) {
    bounds <- matrix(bounds, n, 2, byrow = TRUE)
  }
  if (!is.numeric(bounds) || !is.matrix(bounds) || !identical(dim(bounds), c(n, 2L))) {
    stop_arg(sprintf("`%s` must be a pair c(lower, upper) or a %d x 2 matrix (one row per item); got %s.",
                     name, n, if (is.matrix(bounds)) {
                       sprintf("a %d x %d matrix", nrow(bounds), ncol(bounds))
                     } else describe(bounds)), call = call)
  }
  if (anyNA(bounds)) stop_arg(sprintf("`%s` must not contain NA.", name), call = call)
  inverted <- which(bounds[, 1] > bounds[, 2])
  if (length(inverted) > 0) {
    stop_arg(sprintf("`%s` has a lower bound above its upper bound for %s (%s > %s).",
                     name, quote_items(items[inverted[1]]), format(bounds[inverted[1], 1]),
                     format(bounds[inverted[1], 2])), call = call)
  }
  dimnames(bounds) <- list(items, c("lower", "upper"))
  bounds
}

# Fixed slope values per item, NA where the slope is estimated.
fixed_a_values <- function(fixed_a, items, call = NULL) {
  values <- rep(NA_real_, length(items))
  if (is.null(fixed_a)) return(values)
  if (!is.numeric(fixed_a) && !all(is.na(fixed_a))) {
    stop_arg("`fixed_a` must be a numeric vector; got ", describe(fixed_a), ".", call = call)
  }
  if (!is.null(names(fixed_a))) {
    twice <- repeated(names(fixed_a))
    if (length(twice) > 0) {
      stop_arg(sprintf("`fixed_a` must name each item at most once; %s %s repeated.",
                       quote_items(twice), if (length(twice) > 1) "are" else "is"), call = call)
    }
    unknown <- setdiff(names(fixed_a), items)
    if (length(unknown) > 0 || any(names(fixed_a) == "")) {
      stop_arg(sprintf("`fixed_a` names items that are not in `data`: %s.",
                       quote_items(if (length(unknown)) unknown else "")), call = call)
    }
    values[match(names(fixed_a), items)] <- fixed_a
  } else if (length(fixed_a) == length(items)) {
    values <- as.double(fixed_a)
  } else {
    stop_arg(sprintf(paste0("`fixed_a` must be named by item, or have one value per ",
                            "item (%d, NA for estimated slopes); got %s."),
                     length(items), describe(fixed_a)), call = call)
  }
  if (any(!is.finite(values[!is.na(values)]))) {
    stop_arg("`fixed_a` must hold finite slopes.", call = call)
  }
  values
}

# TRUE for the items whose slope is estimated, given the fixed values (NA
# where estimated); fixed values must lie in their bounds.
estimated_slopes <- function(values, items, a_box, call = NULL) {
  est <- is.na(values)
  if (any(!est)) {
    out <- which(!est & (values < a_box[, 1] | values > a_box[, 2]))
    if (length(out) > 0) {
      j <- out[1]
      stop_arg(sprintf("`fixed_a` for item '%s' is %s, outside its bounds [%s, %s] in `a_bounds`.",
                       items[j], format(values[j]), format(a_box[j, 1]), format(a_box[j, 2])),
               call = call)
    }
  }
  est
}

# Is x within rounding of the finite bound b?
near_bound <- function(x, b) is.finite(b) & abs(x - b) <= 1e-6 * pmax(1, abs(b))

# Which estimates ended on a bound of their box: an items x (a, nu) logical
# matrix. Fixed slopes and infinite bounds never count.
estimates_on_bounds <- function(par, est_a, box, items) {
  near <- near_bound
  on_a <- est_a & (near(par$a, box$a[, 1]) | near(par$a, box$a[, 2]))
  on_nu <- near(par$nu, box$nu[, 1]) | near(par$nu, box$nu[, 2])
  on <- cbind(a = on_a, nu = on_nu)
  rownames(on) <- items
  on
}

# The warning for estimates on a bound; its message, or NULL for none.
bound_message <- function(on_bound) {
  hit <- on_bound[, "a"] | on_bound[, "nu"]
  if (!any(hit)) return(NULL)
  sprintf(paste0("The estimates of %s ended on a bound (%s); such an item is barely ",
                 "identified by the data. Check it, or widen `a_bounds` / `nu_bounds`."),
          quote_items(rownames(on_bound)[hit]),
          paste(ifelse(on_bound[hit, "a"], "slope", "threshold"), collapse = ", "))
}

# Which latent means and variances ended on a bound: a matrix with a row per
# group after the first with normal abilities (none for one group or for
# histograms) and columns (mean, var).
latent_on_bounds <- function(par, box, groups) {
  on_side <- function(x, b) near_bound(x, b[, 1]) | near_bound(x, b[, 2])
  means <- "mean" %in% names(box)
  on <- cbind(mean = if (means) on_side(par$mean, box$mean) else logical(0),
              var = if (means) on_side(par$var, box$var) else logical(0))
  rownames(on) <- if (means) groups
  on
}

# The warning for ability distributions on a bound; NULL for none.
latent_bound_message <- function(on) {
  hit <- on[, "mean"] | on[, "var"]
  if (!any(hit)) return(NULL)
  what <- ifelse(on[hit, "mean"] & on[hit, "var"], "mean and variance",
                 ifelse(on[hit, "mean"], "mean", "variance"))
  sprintf(paste0("The ability distribution%s of group%s %s ended on a bound (%s): the data ",
                 "of such a group say little about where its abilities lie. Check the group ",
                 "(its size, its answers), or change `mean_bounds` / `var_bounds`."),
          if (sum(hit) > 1) "s" else "", if (sum(hit) > 1) "s" else "",
          quote_items(rownames(on)[hit]), paste(what, collapse = ", "))
}
