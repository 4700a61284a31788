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
