# EAP scores.

test_that("predict gives EAP and posterior SD for every row of the data", {
  fit <- lsat6_fit()
  sc <- predict(fit)
  expect_s3_class(sc, "data.frame")
  expect_identical(names(sc), c("id", "theta", "se"))
  expect_identical(sc$id, 1:32)
  expect_identical(nrow(sc), 32L)
  # Direct posterior moments of one pattern.
  cf <- coef(fit)
  q <- fit$model$quad
  x <- unlist(lsat6[20, 1:5])
  lik <- q$weights
  for (j in 1:5) {
    p <- plogis(cf[j, "a"] * q$nodes - cf[j, "nu"])
    lik <- lik * if (x[j] == 1) p else 1 - p
  }
  post <- lik / sum(lik)
  eap <- sum(post * q$nodes)
  expect_equal(sc$theta[20], eap, tolerance = 1e-12)
  expect_equal(sc$se[20], sqrt(sum(post * (q$nodes - eap)^2)), tolerance = 1e-9)
  # More correct answers, higher ability.
  expect_lt(sc$theta[1], sc$theta[32])
  expect_true(all(sc$se > 0 & sc$se < 1))
})

test_that("newdata is matched by name, missing answers ignored, empty rows get the prior", {
  fit <- lsat6_fit()
  nd <- data.frame(item5 = c(1, NA, 1), item1 = c(1, NA, 1), item2 = c(0, NA, 0),
                   item3 = c(NA, NA, 0), item4 = c(1, NA, 1))
  sc <- predict(fit, newdata = nd)
  expect_identical(nrow(sc), 3L)
  expect_equal(sc$theta[2], 0, tolerance = 1e-12)
  expect_equal(sc$se[2], 1, tolerance = 1e-5)
  # A missing answer lies between the two observed answers.
  expect_gt(sc$theta[1], sc$theta[3])
  by_position <- predict(fit, newdata = unname(as.matrix(nd[c(2, 3, 4, 5, 1)])))
  expect_equal(by_position, sc)
  # Columns that are not items, such as the frequencies, are ignored.
  expect_equal(predict(fit, newdata = lsat6), predict(fit))
  # Persons dropped from the fit for answering nothing get the prior too.
  x <- expand_patterns(as.matrix(lsat6[1:5]), lsat6$freq)[seq(1, 1000, by = 3), ]
  x[2, ] <- NA
  suppressMessages(fit2 <- fit_2pl(x, se = FALSE, verbose = FALSE))
  sc2 <- predict(fit2)
  expect_identical(nrow(sc2), nrow(x))
  expect_equal(sc2$theta[2], 0, tolerance = 1e-12)
  expect_error(predict(fit, newdata = nd[1:4]), "lacks the fitted item 'item4'",
               class = "quovela_error")
  expect_error(predict(fit, newdata = matrix(1, 2, 3)), "one column per fitted item \\(5\\); got 3",
               class = "quovela_error")
})

test_that("newdata errors name newdata, and repeated item columns are refused", {
  fit <- lsat6_fit()
  expect_error(predict(fit, newdata = matrix("1", 2, 5)), "`newdata` must be a numeric",
               class = "quovela_error")
  nd <- as.data.frame(lsat6[1:3, c(1, 1:5)])
  names(nd) <- c("item1", paste0("item", 1:5))
  expect_error(predict(fit, newdata = nd), "more than one column named 'item1'",
               class = "quovela_error")
})

test_that("MAP, ML and WLE solve their estimating equations", {
  fit <- lsat6_fit()
  cf <- coef(fit)
  x <- as.matrix(lsat6[1:5])
  for (method in c("MAP", "ML", "WLE")) {
    sc <- predict(fit, method = method)
    expect_identical(nrow(sc), 32L)
    ok <- is.finite(sc$theta)
    p <- plogis(outer(sc$theta[ok], cf[, "a"]) - rep(cf[, "nu"], each = sum(ok)))
    score <- as.vector((x[ok, ] - p) %*% cf[, "a"])
    info <- as.vector((p * (1 - p)) %*% cf[, "a"]^2)
    g <- switch(method,
                MAP = score - sc$theta[ok],
                ML = score,
                WLE = score + as.vector((p * (1 - p) * (1 - 2 * p)) %*% cf[, "a"]^3) / (2 * info))
    expect_lt(max(abs(g)), 1e-8)
    want_se <- if (method == "MAP") 1 / sqrt(info + 1) else 1 / sqrt(info)
    expect_equal(sc$se[ok], want_se, tolerance = 1e-12)
  }
  # All wrong and all right: ML is infinite without an SE; WLE stays finite.
  ml <- predict(fit, method = "ML")
  expect_identical(ml$theta[c(1, 32)], c(-Inf, Inf))
  expect_true(all(is.na(ml$se[c(1, 32)])))
  wle <- predict(fit, method = "WLE")
  expect_true(all(is.finite(wle$theta)))
  expect_lt(wle$theta[1], wle$theta[2])
  expect_lt(wle$theta[31], wle$theta[32])
})

test_that("point estimates leave missing answers out and give empty rows the prior or NA", {
  fit <- lsat6_fit()
  nd <- rbind(c(1, NA, 0, 1, NA), c(1, 1, 0, 1, 0), rep(NA, 5), c(NA, NA, 1, NA, NA))
  for (method in c("MAP", "ML", "WLE")) {
    sc <- predict(fit, newdata = nd, method = method)
    # Only the answered items count: the maximum of the criterion over
    # those items alone (WLE: the log-likelihood plus half the log of the
    # information, which is Warm's for the 2PL; MAP: plus the log prior).
    keep <- c(1, 3, 4)
    cf <- coef(fit)[keep, ]
    y <- nd[1, keep]
    criterion <- function(t) {
      p <- stats::plogis(cf[, "a"] * t - cf[, "nu"])
      ll <- sum(y * log(p) + (1 - y) * log(1 - p))
      switch(method, ML = ll, MAP = ll + stats::dnorm(t, log = TRUE),
             WLE = ll + 0.5 * log(sum(cf[, "a"]^2 * p * (1 - p))))
    }
    want <- stats::optimize(criterion, c(-6, 6), maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(sc$theta[1], want, tolerance = 1e-6)
    expect_identical(is.na(sc$theta[3]), method != "MAP")
  }
  expect_identical(unlist(predict(fit, newdata = nd, method = "MAP")[3, c("theta", "se")]),
                   c(theta = 0, se = 1))
  expect_identical(predict(fit, newdata = nd, method = "ML")$theta[4], Inf)
  expect_error(predict(fit, method = "BME"), "`method` must be one of", class = "quovela_error")
})
