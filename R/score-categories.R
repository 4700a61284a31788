# Scores of the persons of a fit of items scored in categories: the
# expected a posteriori ability and its posterior standard deviation,
# from every person's answers at the fit's nodes, by person id. The other
# scores (MAP, ML, WLE) are not available for such a fit yet.

#' @export
predict.quovela_categories <- function(object, method = "EAP", ...) {
  call <- user_call("predict")
  # Nothing else is taken yet: `newdata` or another setting passed over in
  # silence would score the wrong persons or in the wrong way.
  if (length(list(...)) > 0) {
    stop_arg(sprintf(paste0("predict() of a fit with items scored in more than two categories takes ",
                            "`method = \"EAP\"` alone for now; got %s."),
                     paste0("`", names(list(...)) %||% "...", "`", collapse = ", ")),
             call = call, class = "quovela_error_family")
  }
  if (!identical(method, "EAP")) {
    stop_arg(sprintf(paste0("`method` of a fit with items scored in categories must be \"EAP\" for ",
                            "now; got %s."), describe(method)), call = call,
             class = "quovela_error_family")
  }
  store <- object$store
  quad <- object$quad
  # The posterior of every working row through the common pass.
  visit <- takes_answers(function(block, bp) {
    post <- posterior_probs(bp)
    eap <- as.vector(post %*% quad$nodes)
    list(rows = block$rows, eap = eap,
         psd = sqrt(pmax(as.vector(post %*% quad$nodes^2) - eap^2, 0)))
  })
  parts <- posterior_collect(serial_backend(store), category_par_set(object$par, object$families),
                             quad, visit, new_prior(matrix(quad$weights, 1L)))
  eap <- psd <- numeric(length(store$freq))
  for (p in parts) {
    eap[p$rows] <- p$eap
    psd[p$rows] <- p$psd
  }
  # Persons without answers have the prior's mean and spread.
  prior_mean <- sum(quad$weights * quad$nodes)
  prior_sd <- sqrt(sum(quad$weights * quad$nodes^2) - prior_mean^2)
  row <- store$index
  data.frame(id = object$persons, theta = ifelse(is.na(row), prior_mean, eap[row]),
             se = ifelse(is.na(row), prior_sd, psd[row]), row.names = NULL)
}
