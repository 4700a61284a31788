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
  lp <- category_log_terms(object$families, object$par, quad$nodes)
  lj <- as.matrix(store$Z %*% lp) + rep(log(quad$weights), each = nrow(store$Z))
  post <- exp(lj - row_max(lj))
  post <- post / rowSums(post)
  eap <- as.vector(post %*% quad$nodes)
  psd <- sqrt(pmax(as.vector(post %*% quad$nodes^2) - eap^2, 0))
  # Persons without answers have the prior's mean and spread.
  prior_mean <- sum(quad$weights * quad$nodes)
  prior_sd <- sqrt(sum(quad$weights * quad$nodes^2) - prior_mean^2)
  row <- store$row_of
  data.frame(id = object$persons, theta = ifelse(is.na(row), prior_mean, eap[row]),
             se = ifelse(is.na(row), prior_sd, psd[row]), row.names = NULL)
}
