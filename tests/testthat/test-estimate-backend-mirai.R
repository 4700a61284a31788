# Mirai clusters over the network: daemons that dial in over TLS give the
# fit of one process, and a listener that takes daemons from the network
# unencrypted is warned of once.

test_that("listeners that take daemons from the network unencrypted are told from the others", {
  cases <- data.frame(stringsAsFactors = FALSE, url = c(
    "tcp://10.75.32.70:5555", "tcp://node1.example.org:5555", "tcp://0.0.0.0:0", "tcp://*:5555",
    "ws://10.75.32.70:5555/daemons", "tcp://[2001:db8::7]:5555", "TCP://10.0.0.1:1",
    "tls+tcp://10.75.32.70:5555", "wss://10.75.32.70:5555/daemons", "tcp://127.0.0.1:5555",
    "tcp://127.8.0.2:5555", "tcp://localhost:5555", "ws://localhost/x", "tcp://[::1]:5555",
    "tcp://[::ffff:127.0.0.1]:5555", "abstract://a1b2c3", "ipc:///tmp/mirai-1"
  ), insecure = c(rep(TRUE, 7), rep(FALSE, 10)))
  for (i in seq_len(nrow(cases))) {
    expect_identical(insecure_listener(cases$url[i]), cases$insecure[i], label = cases$url[i])
  }
  expect_false(insecure_listener(NULL))
})

test_that("an unencrypted listener on the network is warned of once a session, with how to turn TLS on", {
  old <- network_said$insecure
  withr::defer(network_said$insecure <- old)
  network_said$insecure <- NULL
  expect_no_warning(warn_insecure_listener("tls+tcp://10.75.32.70:5555"))
  expect_warning(warn_insecure_listener("tcp://10.75.32.70:5555"),
                 paste0("^The mirai cluster listens for its daemons at tcp://10[.]75[.]32[.]70:5555 without ",
                        "TLS: anyone who reaches that address can dial in .*",
                        "`mirai::make_cluster\\(url = mirai::host_url\\(tls = TRUE\\), remote = [.][.][.]\\)`.*",
                        "`remote = mirai::ssh_config\\([.][.][.], tunnel = TRUE\\)`"),
                 class = "quovela_warning_insecure")
  expect_no_warning(warn_insecure_listener("tcp://10.75.32.71:5555"))
})

test_that("a fit on daemons that dial in over TLS is the fit of one process, and warns of nothing", {
  skip_on_cran()
  skip_if_not_installed("mirai")
  # In a process of its own: a process that has run mirai makes socket
  # workers, not forked ones, from then on.
  out <- r_run(function(paths) {
    .libPaths(paths)
    library(quovela)
    options(quovela.parallel_min_size = 0)
    x <- simulate_2pl(3000, seq(0.6, 2, length.out = 12), seq(-1.5, 1.5, length.out = 12), seed = 8)
    rownames(x) <- sprintf("p%04d", seq_len(nrow(x)))
    # Blocks of 250 rows, in chunks enough for both daemons.
    here <- fit_2pl(x, verbose = FALSE, block_rows = 250)
    stopifnot(length(here$model$data$chunks) >= 2)
    # Daemons of this host dial in as those of other hosts would, each
    # with the certificate that mirai made for the cluster. The cluster
    # prints the commands that would start them elsewhere.
    clusters <- list()
    for (url in c(tls = "tls+tcp://127.0.0.1:0", tcp = "tcp://127.0.0.1:0")) {
      utils::capture.output(cl <- mirai::make_cluster(2, url = url))
      mirai::launch_local(2, .compute = attr(cl, "id"))
      deadline <- proc.time()[["elapsed"]] + 120
      while (mirai::status(attr(cl, "id"))$connections < 2) {
        if (proc.time()[["elapsed"]] > deadline) stop("the daemons did not dial in")
        Sys.sleep(0.05)
      }
      mirai::collect_mirai(mirai::everywhere(.libPaths(c(p, .libPaths())), p = paths,
                                             .compute = attr(cl, "id")))
      clusters[[length(clusters) + 1L]] <- cl
    }
    names(clusters) <- c("tls", "tcp")
    on.exit(for (cl in clusters) parallel::stopCluster(cl))
    insecure <- character()
    count <- function(expr) {
      withCallingHandlers(expr, quovela_warning_insecure = function(w) {
        insecure <<- c(insecure, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    }
    there <- count(fit_2pl(x, workers = clusters$tls, verbose = FALSE, block_rows = 250))
    # Every daemon folded blocks of the fit's passes.
    folded <- mirai::collect_mirai(mirai::everywhere(exists(".blocks_folded", envir = asNamespace("quovela")$worker_store),
                                                     .compute = attr(clusters$tls, "id")))
    same <- c(coef = identical(coef(there), coef(here)), vcov = identical(vcov(there), vcov(here)),
              trace = identical(there$loglik_trace, here$loglik_trace),
              eap = identical(predict(there), predict(here)))
    # A listener without TLS on the loopback is reached from this host
    # alone. Seen as if on another host's address, it is warned of, once.
    count(predict(there, workers = clusters$tcp))
    on_loopback <- length(insecure)
    assignInNamespace("loopback_host", function(host) FALSE, "quovela")
    count(predict(there, workers = clusters$tls))
    count(predict(there, workers = clusters$tcp))
    count(predict(there, workers = clusters$tcp))
    list(same = same, folded = unlist(folded), listeners = vapply(clusters, quovela:::mirai_listener, ""), on_loopback = on_loopback,
         insecure = insecure)
  }, args = list(paths = .libPaths()), timeout = 300)
  expect_true(all(out$same), label = paste(names(out$same)[!out$same], collapse = ", "))
  expect_identical(out$folded, c(TRUE, TRUE))
  expect_match(out$listeners[["tls"]], "^tls[+]tcp://127[.]0[.]0[.]1:[0-9]+$")
  expect_match(out$listeners[["tcp"]], "^tcp://127[.]0[.]0[.]1:[0-9]+$")
  expect_identical(out$on_loopback, 0L)
  expect_length(out$insecure, 1)
  expect_match(out$insecure, sprintf("^The mirai cluster listens for its daemons at %s without TLS",
                                     gsub(".", "[.]", out$listeners[["tcp"]], fixed = TRUE)))
})
