# Headless Chromium for the tests of pages: the browser on PATH (Debian's
# package `chromium`), or the one QUOVELA_CHROMIUM names; "" where there is
# none.
chromium_path <- function() {
  given <- Sys.getenv("QUOVELA_CHROMIUM")
  if (nzchar(given)) return(given)
  for (name in c("chromium", "chromium-browser", "google-chrome")) {
    path <- Sys.which(name)
    if (nzchar(path)) return(unname(path))
  }
  ""
}

skip_without_chromium <- function() {
  if (!nzchar(chromium_path())) skip("headless Chromium is not on PATH")
}

# The DOM of the page `file` after it loaded, from headless Chromium, with a
# script of the test's own appended to a copy of the page: it adds an
# element `#page-check` saying how many images the page has, how many of
# them loaded (complete, with a width), and how many tables there are.
page_check <- function(file) {
  copy <- tempfile(fileext = ".html")
  on.exit(unlink(copy), add = TRUE)
  page <- readLines(file, encoding = "UTF-8", warn = FALSE)
  script <- paste0(
    "<script>window.addEventListener('load', function () {",
    "var imgs = document.images, ok = 0;",
    "for (var i = 0; i < imgs.length; i++) if (imgs[i].complete && imgs[i].naturalWidth > 0) ok++;",
    "var p = document.createElement('pre'); p.id = 'page-check';",
    "p.textContent = 'images=' + imgs.length + ' loaded=' + ok + ' tables=' + ",
    "document.querySelectorAll('table').length;",
    "document.body.appendChild(p); });</script>")
  page <- sub("</body>", paste0(script, "</body>"), page, fixed = TRUE)
  writeLines(page, copy, useBytes = TRUE)
  profile <- tempfile("chromium-profile")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  args <- c("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            paste0("--user-data-dir=", profile),
            # Chromium's sandbox refuses to start as root; users are not.
            if (identical(unname(Sys.info()[["effective_user"]]), "root")) "--no-sandbox",
            "--virtual-time-budget=10000", "--dump-dom", paste0("file://", normalizePath(copy)))
  out <- suppressWarnings(system2("timeout", c("120", shQuote(chromium_path()), args),
                                  stdout = TRUE, stderr = FALSE))
  dom <- paste(out, collapse = "\n")
  check <- regmatches(dom, regexpr("images=[0-9]+ loaded=[0-9]+ tables=[0-9]+", dom))
  numbers <- if (length(check) == 1) as.integer(regmatches(check, gregexpr("[0-9]+", check))[[1]])
  list(dom = dom, images = numbers[1], loaded = numbers[2], tables = numbers[3])
}
