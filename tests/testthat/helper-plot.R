# The calls a plot makes to graphics::matplot(): its x, y and the other
# arguments of each, recorded through a trace, so that a test can check
# what is drawn and that the user's graphical parameters reach it.
matplot_calls <- function(expr) {
  seen <- new.env()
  seen$calls <- list()
  suppressMessages(trace(graphics::matplot, print = FALSE, where = asNamespace("graphics"),
        tracer = bquote(assign("calls", c(get("calls", envir = .(seen)), list(c(
          mget(c("x", "y", "type", "lty", "lwd", "col", "xlab", "ylab", "ylim")), list(...)))),
          envir = .(seen)))))
  on.exit(suppressMessages(untrace(graphics::matplot, where = asNamespace("graphics"))), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  seen$calls
}

# What a plot's calls of graphics function `fun` (a name) drew, on a null
# PDF device of `width` x `height` inches: each call's arguments `args`,
# and for legend() the box it takes (measured by legend() itself, not
# drawing), in the device's coordinates (0 to 1).
graphics_calls <- function(fun, args, expr, width = 7, height = 7) {
  seen <- new.env()
  seen$calls <- list()
  seen$inside <- FALSE
  ns <- asNamespace("graphics")
  suppressMessages(trace(fun, print = FALSE, where = ns, tracer = bquote({
    if (!get("inside", envir = .(seen))) {
      got <- mget(.(args))
      if (.(fun) == "legend") {
        assign("inside", TRUE, envir = .(seen))
        r <- graphics::legend(x = x, y = y, legend = legend, ncol = ncol, cex = cex, plot = FALSE)$rect
        assign("inside", FALSE, envir = .(seen))
        got$box <- c(left = graphics::grconvertX(r$left, "user", "ndc"),
                     right = graphics::grconvertX(r$left + r$w, "user", "ndc"),
                     top = graphics::grconvertY(r$top, "user", "ndc"),
                     bottom = graphics::grconvertY(r$top - r$h, "user", "ndc"))
      }
      assign("calls", c(get("calls", envir = .(seen)), list(got)), envir = .(seen))
    }
  })))
  on.exit(suppressMessages(untrace(fun, where = ns)), add = TRUE)
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  seen$calls
}
