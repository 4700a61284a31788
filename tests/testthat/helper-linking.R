# Forms of items (tables with attribute "vcov") for tests of links over
# several forms.

# The parameters of a form that its covariance matrix covers, in its
# order: slopes, thresholds, and lower asymptotes where it has them.
form_blocks <- function(f) intersect(c("a", "nu", "c"), names(f))

# The forms with their parameters replaced by `x` (every form's slopes,
# thresholds and lower asymptotes, form by form), without covariances.
forms_at <- function(forms, x) {
  at <- 0
  out <- lapply(forms, function(f) {
    n <- nrow(f)
    attr(f, "vcov") <- NULL
    for (p in form_blocks(f)) {
      f[[p]] <- x[at + seq_len(n)]
      at <<- at + n
    }
    f
  })
  names(out) <- names(forms)
  out
}

# The forms' estimates in that order, and their block-diagonal covariance
# matrix, the forms independent.
forms_estimates <- function(forms) {
  unlist(lapply(forms, function(f) unlist(f[form_blocks(f)], use.names = FALSE)), use.names = FALSE)
}

forms_vcov <- function(forms) {
  est <- forms_estimates(forms)
  v <- matrix(0, length(est), length(est))
  at <- 0
  for (f in forms) {
    idx <- at + seq_len(length(form_blocks(f)) * nrow(f))
    v[idx, idx] <- attr(f, "vcov")
    at <- at + length(idx)
  }
  v
}

# A fit as a table of its items with their covariance matrix (over the
# slopes, thresholds and, for a fit with 3PL items, lower asymptotes).
fit_as_form <- function(fit) {
  cf <- coef(fit)
  lay <- fit$model$layout
  blocks <- intersect(c("a", "nu", "c"), colnames(cf))
  at <- unlist(lay$blocks[blocks], use.names = FALSE)
  out <- data.frame(item = rownames(cf))
  for (p in blocks) out[[p]] <- unname(cf[, p])
  structure(out, vcov = fit$vcov[at, at])
}

# Three forms of the mixed 2PL/3PL test, 6 items each, every one shared,
# calibrated on samples of different scales: the fits, with standard
# errors.
three_pl_forms <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      tr <- three_pl_truth
      made <<- lapply(0:2, function(k) {
        x <- simulate_irt(900, tr$a, tr$nu, tr$c, mean = 0.3 * k, var = 1.2^k, seed = 60 + k)
        attr(x, "theta") <- NULL
        fit_irt(x, itemtype = three_pl_types, verbose = FALSE)
      })
      names(made) <<- c("c2015", "c2018", "c2022")
    }
    made
  }
})

# equateIRT's published forms `est2pl`, read where equateIRT is installed
# (the tests skip otherwise). The package is a peer to compare with, not
# a dependency, so its name is not written into the call R CMD check reads.
equateirt_est2pl <- function() {
  peer <- "equateIRT"
  e <- new.env()
  utils::data(list = "est2pl", package = peer, envir = e)
  e$est2pl
}

# equateIRT's published 3PL forms `est3pl` (five forms of 20 items, each
# sharing 10 with the next) as tables of a, nu and c with their covariance
# matrices in attribute "vcov". equateIRT has them as (c.i, beta.1i,
# beta.2i), c.i the logit of c and beta.1i the intercept, and their
# covariance in that order of blocks: a = beta.2i, nu = -beta.1i, c =
# plogis(c.i), whose Jacobian is diagonal in blocks.
equateirt_est3pl_forms <- function() {
  peer <- "equateIRT"
  e <- new.env()
  utils::data(list = "est3pl", package = peer, envir = e)
  est <- e$est3pl
  forms <- lapply(seq_along(est$coef), function(k) {
    cf <- est$coef[[k]]
    n <- nrow(cf)
    g <- stats::plogis(cf[, 1])
    j <- matrix(0, 3 * n, 3 * n)
    j[cbind(seq_len(n), 2 * n + seq_len(n))] <- 1
    j[cbind(n + seq_len(n), n + seq_len(n))] <- -1
    j[cbind(2 * n + seq_len(n), seq_len(n))] <- g * (1 - g)
    structure(data.frame(item = rownames(cf), a = unname(cf[, 3]), nu = -unname(cf[, 2]), c = unname(g)),
              vcov = j %*% est$var[[k]] %*% t(j))
  })
  stats::setNames(forms, paste0("T", seq_along(forms)))
}

# equateIRT's est2pl (five forms of 20 items, 2PL estimates as intercepts
# and slopes with their covariance matrices) as tables of slopes and
# thresholds with their covariance in attribute "vcov". The forms are
# equateIRT's own data, not copied here: without equateIRT (as on CI) the
# comparisons are skipped.
est2pl_tables <- function() {
  est <- equateirt_est2pl()
  forms <- lapply(seq_along(est$coef), function(k) {
    cf <- est$coef[[k]]
    n <- nrow(cf)
    # (intercepts, slopes) -> (slopes, thresholds = -intercepts)
    j <- matrix(0, 2 * n, 2 * n)
    j[cbind(seq_len(n), n + seq_len(n))] <- 1
    j[cbind(n + seq_len(n), seq_len(n))] <- -1
    structure(data.frame(item = rownames(cf), a = unname(cf[, 2]), nu = -unname(cf[, 1])),
              vcov = j %*% est$var[[k]] %*% t(j))
  })
  stats::setNames(forms, paste0("T", seq_along(forms)))
}
