# Helpers shared by the scripts in tools/: make sure the packages a script
# needs are there, and install this checkout into a private library so that
# nothing in the user's own library changes.

ensure_packages <- function(pkgs) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) == 0) return(invisible())
  repos <- getOption("repos")
  if (is.null(repos) || !nzchar(repos["CRAN"]) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1)
  }
  lib <- .libPaths()[1]
  if (file.access(lib, 2) != 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing ", paste(missing, collapse = ", "), " into ", lib)
  utils::install.packages(missing, lib = lib, quiet = TRUE)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
  invisible()
}

# Installs the package from the checkout at `path` into `lib` (made if
# needed) and puts `lib` first on the library path.
install_checkout <- function(path = ".", lib = file.path(tempdir(), "quovela-lib")) {
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  r <- file.path(R.home("bin"), "R")
  out <- system2(r, c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(lib)),
                      shQuote(normalizePath(path))), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) {
    writeLines(out)
    stop("installing the package failed")
  }
  .libPaths(c(lib, .libPaths()))
  invisible(lib)
}
