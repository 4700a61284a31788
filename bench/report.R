# The calibration report of a large design (not a test).
#
#   Rscript bench/report.R [--persons 3000]
#
# 60 items in 4 booklets of 15, 10 groups of persons, one item with DIF in
# one group: the time of fit_2pl() and of calibration_report(), the time of
# each of the report's analyses, and the page's size and number of images.

source(file.path("bench", "common.R"))
n <- as.integer(option_value("--persons", "3000"))
J <- 60
G <- 10
groups <- sprintf("C%02d", seq_len(G))
g <- rep(groups, length.out = n)
nu <- matrix(seq(-1.5, 1.5, length.out = J), J, G, dimnames = list(NULL, groups))
nu[5, 3] <- nu[5, 3] + 1
x <- simulate_2pl(n, a = seq(0.7, 1.8, length.out = J), nu = nu, group = g,
                  mean = seq(-0.5, 0.5, length.out = G), seed = 4)
b <- rep_len(1:4, n)
for (k in 1:4) x[b == k, ((k - 1) * 15 + 1):(k * 15)] <- NA
fit_time <- system.time(fit <- fit_2pl(x, group = g, booklet = paste0("B", b), verbose = FALSE))
file <- tempfile(fileext = ".html")
report_time <- system.time(calibration_report(fit, file))
page <- paste(readLines(file), collapse = "\n")
cat(sprintf("%d persons, %d items, %d groups: fit %.1f s, report %.1f s; page %.0f kB, %d images\n",
            n, J, G, fit_time[["elapsed"]], report_time[["elapsed"]], file.size(file) / 1024,
            lengths(regmatches(page, gregexpr("<img", page)))))
parts <- list(model_fit = function() model_fit(fit), item_fit = function() item_fit(fit),
              mh_dif = function() mh_dif(fit), item_analysis = function() item_analysis(fit),
              reliability = function() reliability(fit))
for (k in names(parts)) {
  cat(sprintf("  %-14s %.1f s\n", k, system.time(suppressWarnings(parts[[k]]()))[["elapsed"]]))
}
