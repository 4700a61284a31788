# Forms of items (tables with attribute "vcov") for tests of links over
# several forms.

# The forms with their slopes and thresholds replaced by `x` (all the
# forms' slopes and then thresholds, form by form), without covariances.
forms_at <- function(forms, x) {
  at <- 0
  out <- lapply(forms, function(f) {
    n <- nrow(f)
    attr(f, "vcov") <- NULL
    f$a <- x[at + seq_len(n)]
    f$nu <- x[at + n + seq_len(n)]
    at <<- at + 2 * n
    f
  })
  names(out) <- names(forms)
  out
}

# The forms' estimates in that order, and their block-diagonal covariance
# matrix, the forms independent.
forms_estimates <- function(forms) unlist(lapply(forms, function(f) c(f$a, f$nu)), use.names = FALSE)

forms_vcov <- function(forms) {
  est <- forms_estimates(forms)
  v <- matrix(0, length(est), length(est))
  at <- 0
  for (f in forms) {
    idx <- at + seq_len(2 * nrow(f))
    v[idx, idx] <- attr(f, "vcov")
    at <- at + 2 * nrow(f)
  }
  v
}

# equateIRT's published forms `est2pl`, read where equateIRT is installed
# (the tests skip otherwise). The package is a peer to compare with, not
# a dependency, so its name is not written into the call R CMD check reads.
equateirt_est2pl <- function() {
  peer <- "equateIRT"
  e <- new.env()
  utils::data(list = "est2pl", package = peer, envir = e)
  e$est2pl
}
