#' A calibration report of a fit
#'
#' Writes one self-contained HTML page of a fit, the technical report of a
#' calibration: the data (persons, items, groups, missing answers,
#' booklets), the model and its convergence, the notes and warnings of the
#' fit and of the analyses below, the item parameters with their standard
#' errors, the classical item statistics ([item_analysis()]), model fit
#' ([model_fit()]) and reliability ([reliability()]), item fit
#' ([item_fit()]) with the items flagged, the RMSD of every item in every
#' group ([rmsd()]) with those above `rmsd_flag` flagged, DIF between the groups (the
#' Mantel-Haenszel tests of [mh_dif()] with their ETS classes, and the
#' score tests of [dif_test()]), the curve of every item with its observed
#' proportions, a Wright map of every group's ability distribution beside
#' the items' thresholds ([wright_map()]), the test information, and the
#' ability distribution of every group. An analysis that cannot be made of the fit says why in its
#' place.
#'
#' The page needs nothing beyond itself: its style is inline and its
#' figures are drawn with base graphics and embedded as PNG, so that it
#' can be mailed, archived or opened offline. The observed proportions of
#' an item are the posterior expected proportions correct at the
#' quadrature nodes (the E-step's counts at the estimates: each person's
#' answer spread over the nodes by their posterior), drawn where the nodes
#' hold at least 1% of the persons, the larger the more they hold; the
#' curve is the model's. Items are flagged where S-X2's p-value, adjusted
#' for the number of items (Benjamini-Hochberg), is below `alpha`, or the
#' infit or outfit mean square is outside `mean_square`; the model where
#' RMSEA or SRMSR is above 0.05.
#'
#' @param fit A fit from [fit_2pl()].
#' @param file The file to write.
#' @param title The page's title; by default from the fit's call.
#' @param alpha The level at which items are flagged.
#' @param mean_square The range of infit and outfit mean squares within
#'   which an item is not flagged.
#' @param dif For a fit with groups: the DIF tests to include, `"MH"` (the
#'   Mantel-Haenszel tests), `"all"` (with them the score tests of
#'   [dif_test()], one pass over the persons per item and group) or
#'   `"none"`.
#' @param items_per_figure Item curves per figure.
#' @param rmsd_flag The RMSD ([rmsd()]) above which an item is flagged in a
#'   group.
#' @inheritParams model_fit
#' @return The path of the file written, invisibly.
#' @examples
#' fit <- fit_2pl(lsat6[1:5], freq = lsat6$freq)
#' page <- calibration_report(fit, tempfile(fileext = ".html"))
#' file.size(page)
#' @export
calibration_report <- function(fit, file = "calibration-report.html", title = NULL, alpha = 0.05,
                               mean_square = c(0.7, 1.3), dif = c("MH", "all", "none"), items_per_figure = 12,
                               rmsd_flag = 0.12, workers = NULL) {
  call <- user_call("calibration_report")
  check_fit(fit, call = call)
  if (!is_one_string(file)) {
    stop_arg("`file` must be the path of the file to write; got ", describe(file), ".", call = call)
  }
  if (!is.null(title) && !is_one_string(title)) {
    stop_arg("`title` must be one string; got ", describe(title), ".", call = call)
  }
  check_probability(alpha, "alpha", call)
  if (!is.numeric(mean_square) || length(mean_square) != 2 || anyNA(mean_square) ||
      !(mean_square[1] < 1 && mean_square[2] > 1)) {
    stop_arg("`mean_square` must be two numbers below and above 1; got ", describe(mean_square),
             ".", call = call)
  }
  dif <- check_choice(dif, c("MH", "all", "none"), "dif", call, one_of = TRUE)
  items_per_figure <- check_count(items_per_figure, "items_per_figure", min = 1, max = 60, call = call)
  check_positive_number(rmsd_flag, "rmsd_flag", call = call)
  workers <- check_workers(workers, call)
  title <- title %||% paste("Calibration report:", paste(deparse(fit$call), collapse = " "))
  notes <- new.env()
  notes$items <- character()
  # Every analysis in its own place: its warnings go to the notes, and an
  # error leaves a sentence saying why in place of its part.
  part <- function(what, expr) {
    withCallingHandlers(
      tryCatch(expr, error = function(e) {
        html_note(sprintf("%s is not available for this fit: %s", what, conditionMessage(e)))
      }),
      warning = function(w) {
        notes$items <- c(notes$items, sprintf("%s: %s", what, conditionMessage(w)))
        invokeRestart("muffleWarning")
      })
  }
  sections <- list(
    html_section("Data", "data", part("The data summary", report_data(fit, workers))),
    html_section("Model", "model", part("The model summary", report_model(fit))),
    html_section("Item parameters", "items", part("The item table", report_items(fit))),
    html_section("Classical item statistics", "classical",
                 part("The classical item analysis", report_classical(fit))),
    html_section("Model fit and reliability", "model-fit",
                 part("Model fit", report_model_fit(fit, workers))),
    html_section("Item fit", "item-fit",
                 part("Item fit", report_item_fit(fit, alpha, mean_square, workers))),
    html_section("Item fit by group (RMSD)", "rmsd",
                 part("RMSD item fit", report_rmsd(fit, rmsd_flag, workers))),
    if (dif != "none" && n_groups(fit$model$groups) > 1) {
      html_section("Differential item functioning", "dif",
                   part("DIF", report_dif(fit, alpha, dif == "all", workers)))
    },
    html_section("Wright map", "wright", part("The Wright map", report_wright(fit))),
    html_section("Item characteristic curves", "icc",
                 part("The item curves", report_curves(fit, items_per_figure))),
    html_section("Test information", "information", part("The test information", report_information(fit))),
    html_section("Ability distribution", "abilities", part("The ability distribution", report_abilities(fit)))
  )
  notes_section <- html_section("Notes and warnings", "notes", report_notes(fit, notes$items))
  # The notes come after the data and the model, once every analysis has
  # added its warnings.
  sections <- Filter(Negate(is.null), sections)
  page <- html_page(title, unlist(c(sections[1:2], list(notes_section), sections[-(1:2)])))
  writeLines(enc2utf8(page), file, useBytes = TRUE)
  invisible(file)
}

# The data: persons, items, groups, missing answers and booklets.
report_data <- function(fit, workers) {
  model <- fit$model
  counts <- fit_answer_counts(fit)
  gs <- model$groups
  info <- store_info(model$data)
  n_persons <- fit$n_persons
  answered <- sum(counts$n)
  facts <- c(
    "Persons fitted" = format_count(n_persons),
    "Items" = format_count(length(model$items)),
    "Groups" = if (n_groups(gs) > 1) paste(length(gs$levels), "groups") else "one",
    "Sampling weights" = if (isTRUE(info$weighted)) "yes (sums scaled to the persons)" else "none",
    "Answers missing" = if (info$has_missing) "some (not presented: left out of each person's likelihood)" else "none"
  )
  named <- info$booklets
  if (!is.null(named)) {
    facts["Booklets"] <- sprintf("%d, named by id%s", length(named$levels),
                                 if (named$given) ", their items given" else "")
  } else if (info$has_missing) {
    backend <- fit_backend(fit, workers)
    on.exit(stop_backend(backend), add = TRUE)
    facts["Booklets"] <- sprintf("%d sets of items answered", length(score_booklets(backend)))
  }
  out <- html_facts(facts)
  if (n_groups(gs) > 1 && !is.null(fit$groups)) {
    out <- c(out, "<h3>Groups</h3>", html_table(fit$groups, "groups"))
  }
  if (!is.null(named)) {
    tab <- data.frame(booklet = named$levels, items = lengths(named$items),
                      persons = as.vector(tapply(named$weight, factor(named$index, seq_along(named$levels)), sum)),
                      complete = as.vector(tapply(named$weight * named$complete,
                                                  factor(named$index, seq_along(named$levels)), sum)))
    out <- c(out, "<h3>Booklets</h3>", html_table(tab, "booklets"))
  }
  # Answers per item and group.
  n <- counts$n
  dimnames(n) <- list(model$items, gs$levels)
  tab <- data.frame(item = model$items, n, check.names = FALSE)
  out <- c(out, "<details><summary>Answers per item", if (n_groups(gs) > 1) " and group", "</summary>",
           html_table(tab, "answers"), "</details>")
  out
}

# The model, its estimation and convergence.
report_model <- function(fit) {
  s <- summary(fit)
  html_facts(c(
    "Model" = s$model_name,
    "Ability distribution" = if (fit$model$latent$type == "histogram") "empirical histogram" else "normal",
    "Quadrature nodes" = as.character(length(fit$model$quad$nodes)),
    "Log-likelihood" = format(round(s$loglik, 2), nsmall = 2),
    "Free parameters" = as.character(s$df),
    "AIC / BIC" = sprintf("%.2f / %.2f", s$aic, s$bic),
    "EM" = sprintf("%s after %d cycles", if (s$converged) "converged" else "did not converge", s$cycles),
    "Call" = paste(deparse(fit$call), collapse = " ")
  ))
}

# The notes and warnings of the fit and of the report's analyses.
report_notes <- function(fit, analyses) {
  counts <- fit_answer_counts(fit)
  administered <- not_administered_note(counts$n, fit$model$items, fit$model$groups$levels)
  all <- c(fit$messages, administered, analyses)
  if (length(all) == 0) return("<p>None: the fit converged with no estimate on a bound.</p>")
  c("<ul class=\"notes\">", paste0("<li>", html_escape(all), "</li>"), "</ul>")
}

# The item parameters with their standard errors.
report_items <- function(fit) {
  items <- summary(fit)$items
  html_table(data.frame(item = rownames(items), items, check.names = FALSE), "item-parameters")
}

# The classical item statistics and alpha.
report_classical <- function(fit) {
  tab <- item_analysis(fit)
  alpha <- attr(tab, "alpha")
  c(html_table(tab, "classical"),
    if (is.numeric(alpha)) sprintf("<p>Coefficient alpha: %.3f</p>", alpha) else {
      c("<h3>Coefficient alpha by booklet</h3>",
        html_table(alpha[setdiff(names(alpha), "items")], "alpha"))
    })
}

# M2 with RMSEA and SRMSR, flagged above 0.05, and the reliabilities.
report_model_fit <- function(fit, workers) {
  mf <- as.data.frame(model_fit(fit, workers = workers))
  flag <- c(if (isTRUE(mf$RMSEA[1] > 0.05)) "RMSEA above 0.05", if (isTRUE(mf$SRMSR[1] > 0.05)) "SRMSR above 0.05")
  mf$flag <- if (length(flag) > 0) paste(flag, collapse = "; ") else ""
  rel <- reliability(fit, workers = workers)
  rel <- if (is.matrix(rel)) data.frame(group = rownames(rel), rel, check.names = FALSE) else {
    data.frame(t(rel), check.names = FALSE)
  }
  c(html_table(mf, "model-fit", flag = "flag"), "<h3>Reliability</h3>", html_table(rel, "reliability"))
}

# S-X2, infit and outfit of every item, the items flagged.
report_item_fit <- function(fit, alpha, mean_square, workers) {
  tab <- as.data.frame(item_fit(fit, workers = workers))
  p <- if (!is.null(tab$p_value)) stats::p.adjust(tab$p_value, "BH") else rep(NA_real_, nrow(tab))
  tab$p_adjusted <- p
  out_of <- function(v) !is.null(v) & !is.na(v) & (v < mean_square[1] | v > mean_square[2])
  why <- cbind(ifelse(!is.na(p) & p < alpha, "S-X2", ""),
               ifelse(out_of(tab$infit), "infit", ""), ifelse(out_of(tab$outfit), "outfit", ""))
  tab$flag <- apply(why, 1, function(r) paste(r[r != ""], collapse = ", "))
  tab <- tab[c("item", intersect(c("S_X2", "df", "p_value", "p_adjusted", "RMSEA", "outfit", "infit",
                                   "flag", "note"), names(tab)))]
  c(sprintf("<p>%d of %d items flagged (S-X2 adjusted p below %g, or a mean square outside %g to %g).</p>",
            sum(tab$flag != ""), nrow(tab), alpha, mean_square[1], mean_square[2]),
    html_table(tab, "item-fit", flag = "flag"))
}

# The RMSD of every item in every group (a column each), the items above
# the cut in any group flagged.
report_rmsd <- function(fit, flag, workers) {
  r <- rmsd(fit, flag = flag, workers = workers)
  groups <- unique(r$group)
  wide <- data.frame(item = unique(r$item), stringsAsFactors = FALSE)
  for (g in groups) wide[[g]] <- r$rmsd[r$group == g]
  over <- tapply(r$flagged, factor(r$item, wide$item), any)
  where <- tapply(ifelse(r$flagged, r$group, NA), factor(r$item, wide$item),
                  function(v) paste(v[!is.na(v)], collapse = ", "))
  wide$flag <- ifelse(over, paste0("above ", flag, if (length(groups) > 1) paste0(" in ", where)), "")
  c(sprintf(paste0("<p>Root mean squared deviation of each item's observed response function ",
                   "from the model's over the group's posterior ability distribution; %d of %d ",
                   "items above %g in %s.</p>"),
            sum(over), length(over), flag, if (length(groups) > 1) "some group" else "the sample"),
    html_table(wide, "rmsd", flag = "flag"),
    if (!is.null(attr(r, "note"))) html_note(attr(r, "note")))
}

# The Wright map of the groups' fitted ability distributions and the
# items' thresholds, and the thresholds as a table.
report_wright <- function(fit) {
  map <- wright_map(fit)
  c("<p>Each group's fitted ability distribution beside the items' thresholds (the ability at ",
    "which an item's probability of a right answer is 1/2) on the same scale.</p>",
    html_image(function() plot(map), 1000, 640, "Wright map of persons and items"),
    "<details><summary>Thresholds</summary>", html_table(map$items, "thresholds"), "</details>")
}

# Mantel-Haenszel tests with their ETS classes, an item by focal group,
# drawn as every item's deltas; with `score`, the score tests of freeing
# each item.
report_dif <- function(fit, alpha, score, workers) {
  out <- character()
  mh <- tryCatch(mh_dif(fit, workers = workers), quovela_error = function(e) e)
  if (inherits(mh, "error")) {
    out <- c(out, html_note(paste("Mantel-Haenszel:", conditionMessage(mh))))
  } else {
    cell <- ifelse(is.na(mh$delta), "not tested", sprintf("%.2f %s", mh$delta, mh$class))
    wide <- stats::reshape(data.frame(item = mh$item, group = mh$group, cell = cell),
                           idvar = "item", timevar = "group", direction = "wide")
    names(wide) <- sub("^cell[.]", "", names(wide))
    classes <- table(factor(mh$class, c("A", "B", "C")))
    out <- c(out, sprintf(paste0("<p>Mantel-Haenszel delta of each item against the reference group ",
                                 "%s (negative: harder for the focal group), with its ETS class: ",
                                 "%d A, %d B, %d C.</p>"), html_escape(fit$model$groups$levels[1]),
                          classes[["A"]], classes[["B"]], classes[["C"]]),
             html_table(wide, "mh-dif", classes = TRUE),
             html_image(function() plot_mh_deltas(mh), 1000, 440, "Mantel-Haenszel deltas by item"))
  }
  if (!score) return(out)
  tests <- dif_test(fit, test = "score", workers = workers, verbose = FALSE)
  c(out, "<h3>Score tests of freeing each item</h3>",
    html_table(as.data.frame(unclass(tests), check.names = FALSE), "dif-score"),
    html_image(function() plot(tests, alpha = alpha), 1000, 420, "DIF score tests by item"))
}

# The Mantel-Haenszel deltas of every item (a column) in every focal
# group (a point each), the bands of the ETS classes shaded.
plot_mh_deltas <- function(mh) {
  items <- unique(mh$item)
  groups <- unique(mh$group)
  k <- match(mh$item, items)
  col <- curve_colours(length(groups))[match(mh$group, groups)]
  lim <- range(c(-2, 2, mh$delta[is.finite(mh$delta)]))
  graphics::par(mar = c(6, 4, 2, legend_margin(groups, 1)) + 0.1)
  graphics::plot(k, mh$delta, type = "n", xaxt = "n", xlab = "", ylab = "MH delta", ylim = lim,
                 xlim = c(0.5, length(items) + 0.5), main = "Mantel-Haenszel delta by item")
  usr <- graphics::par("usr")
  graphics::rect(usr[1], -1.5, usr[2], 1.5, col = "grey95", border = NA)
  graphics::rect(usr[1], -1, usr[2], 1, col = "grey88", border = NA)
  graphics::abline(h = 0, col = "grey50")
  graphics::points(k, mh$delta, pch = ifelse(mh$class %in% c("B", "C"), 19, 1), col = col)
  graphics::axis(1, at = seq_along(items), labels = items, las = 2,
                 cex.axis = if (length(items) > 30) 0.55 else 0.8)
  graphics::box()
  if (length(groups) > 1) margin_legend(groups, curve_colours(length(groups)), NA, 1, pch = 19)
}

# The curve of every item with its observed proportions at the nodes, a
# figure of `per_figure` items at a time.
report_curves <- function(fit, per_figure) {
  e <- estep_at(fit$model, fit$par)
  nodes <- fit$model$quad$nodes
  labels <- rownames(fit$coefficients)
  theta <- seq(-4, 4, length.out = 121)
  p <- item_curves(fit, theta)
  shown <- e$counts >= 0.01 * fit$n_persons * (fit$model$data$freq_scale %||% 1)
  figures <- split(seq_along(labels), ceiling(seq_along(labels) / per_figure))
  c("<p>Curves: the model's probability of a right answer. Points: the observed proportions at the ",
    "quadrature nodes (each person's answer spread over the nodes by their posterior), where the ",
    "nodes hold at least 1% of the persons, the larger the more they hold.</p>",
    vapply(figures, function(k) {
      rows <- ceiling(length(k) / 4)
      html_image(function() {
        graphics::par(mfrow = c(rows, min(4, length(k))), mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
        for (j in k) {
          graphics::plot(theta, p[, j], type = "l", lwd = 2, ylim = c(0, 1), col = curve_colours(1),
                         xlab = expression(theta), ylab = "P(right)", main = labels[j], cex.main = 0.95)
          on <- shown[j, ]
          if (any(on)) {
            size <- e$counts[j, on] / max(e$counts[j, on])
            graphics::points(nodes[on], e$correct[j, on] / e$counts[j, on], pch = 19,
                             cex = 0.4 + size, col = grDevices::adjustcolor("grey20", 0.6))
          }
        }
      }, 1000, 230 * rows, sprintf("Item curves of %s to %s", labels[k[1]], labels[k[length(k)]]))
    }, ""))
}

# P(right) of every item (columns) of a fit at abilities `theta` (rows),
# each by its family's curve.
item_curves <- function(fit, theta) {
  family_ability_prob(model_families(fit$model), item_par(fit), theta)
}

# The test information and its standard error.
report_information <- function(fit) {
  html_image(function() plot(fit, type = "tif"), 800, 480, "Test information")
}

# Every group's ability distribution, drawn and as a table.
report_abilities <- function(fit) {
  c(html_image(function() plot(fit, type = "latent"), 900, 480, "Ability distributions"),
    if (!is.null(fit$groups)) html_table(fit$groups, "ability-groups"))
}

# --- HTML ---

html_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

html_note <- function(text) sprintf("<p class=\"note\">%s</p>", html_escape(text))

html_section <- function(heading, id, body) {
  c(sprintf("<section id=\"%s\"><h2>%s</h2>", id, html_escape(heading)), body, "</section>")
}

# A list of facts as a table of two columns.
html_facts <- function(facts) {
  c("<table class=\"facts\">",
    sprintf("<tr><th>%s</th><td>%s</td></tr>", html_escape(names(facts)), html_escape(facts)),
    "</table>")
}

# A data frame as an HTML table, its numbers as the package prints them; a
# row whose column `flag` is not empty is marked, and with `classes` the
# cells ending in an ETS class B or C.
html_table <- function(tab, id, flag = NULL, classes = FALSE) {
  tab <- as.data.frame(unclass(tab), stringsAsFactors = FALSE, check.names = FALSE)
  shown <- format_table(tab, 3)
  cells <- vapply(shown, function(v) {
    v <- as.character(v)
    v[is.na(v)] <- ""
    html_escape(v)
  }, character(nrow(shown)))
  if (!is.matrix(cells)) cells <- matrix(cells, nrow(shown))
  if (classes) cells[] <- sub("^(.*) ([BC])$", "\\1 <b class=\"ets\\2\">\\2</b>", cells)
  marked <- if (!is.null(flag) && !is.null(tab[[flag]])) !is.na(tab[[flag]]) & tab[[flag]] != "" else {
    rep(FALSE, nrow(tab))
  }
  body <- vapply(seq_len(nrow(cells)), function(r) {
    sprintf("<tr%s>%s</tr>", if (marked[r]) " class=\"flagged\"" else "",
            paste0("<td>", cells[r, ], "</td>", collapse = ""))
  }, "")
  c(sprintf("<div class=\"scroll\"><table id=\"%s\">", id),
    paste0("<thead><tr>", paste0("<th>", html_escape(names(shown)), "</th>", collapse = ""), "</tr></thead>"),
    "<tbody>", body, "</tbody></table></div>")
}

# A figure drawn by draw() as a PNG of `width` x `height` pixels, embedded
# in the page.
html_image <- function(draw, width, height, alt) {
  path <- tempfile(fileext = ".png")
  on.exit(unlink(path), add = TRUE)
  grDevices::png(path, width = width, height = height, res = 96,
                 type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
  ok <- FALSE
  on.exit(if (!ok) grDevices::dev.off(), add = TRUE)
  draw()
  grDevices::dev.off()
  ok <- TRUE
  bytes <- readBin(path, "raw", file.size(path))
  sprintf("<figure><img alt=\"%s\" width=\"%d\" height=\"%d\" src=\"data:image/png;base64,%s\"></figure>",
          html_escape(alt), width, height, base64_encode(bytes))
}

# Bytes as base64 text (RFC 4648).
base64_encode <- function(bytes) {
  if (length(bytes) == 0) return("")
  alphabet <- c(LETTERS, letters, 0:9, "+", "/")
  pad <- (3 - length(bytes) %% 3) %% 3
  b <- matrix(c(as.integer(bytes), integer(pad)), 3)
  v <- b[1, ] * 65536 + b[2, ] * 256 + b[3, ]
  out <- alphabet[rbind(v %/% 262144, (v %/% 4096) %% 64, (v %/% 64) %% 64, v %% 64) + 1]
  if (pad > 0) out[length(out) - seq_len(pad) + 1] <- "="
  paste(out, collapse = "")
}

html_page <- function(title, body) {
  style <- paste(
    "body{font-family:Helvetica,Arial,sans-serif;margin:2em auto;max-width:1100px;color:#222;padding:0 1em}",
    "h1{font-size:1.5em}h2{border-bottom:1px solid #ccc;padding-bottom:.2em;margin-top:2em}",
    "table{border-collapse:collapse;font-size:.85em;margin:.5em 0}",
    "th,td{border-bottom:1px solid #e4e4e4;padding:.2em .6em;text-align:right;white-space:nowrap}",
    "th{background:#f3f3f3;position:sticky;top:0}td:first-child,th:first-child{text-align:left}",
    "table.facts th{text-align:left;background:none}table.facts td{text-align:left;white-space:normal}",
    "tr.flagged td{background:#fde8e0}.etsB{color:#a15c00}.etsC{color:#b00020}",
    ".scroll{max-height:40em;overflow:auto}.note{color:#7a4b00}img{max-width:100%;height:auto}",
    "figure{margin:1em 0}nav a{margin-right:1em}",
    sep = "\n")
  # A link to every section there is.
  nav <- regmatches(body, regexpr("(?<=^<section id=\")[^\"]+", body, perl = TRUE))
  c("<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
    sprintf("<title>%s</title>", html_escape(title)), "<style>", style, "</style></head><body>",
    sprintf("<h1>%s</h1>", html_escape(title)),
    sprintf("<p>Written by quovela %s on %s.</p>", utils::packageVersion("quovela"),
            format(Sys.time(), "%Y-%m-%d %H:%M")),
    paste0("<nav>", paste0(sprintf("<a href=\"#%s\">%s</a>", nav, nav), collapse = ""), "</nav>"),
    body, "</body></html>")
}
