# quovela against TAM at equal nodes, side by side in one run (not a test):
# TAM's default 21 nodes on [-6, 6] and 61, with quovela at the same nodes
# (`quad_points`). Each case runs both packages interleaved, `--reps` times;
# a row gives the median times, their ratio, and the log-likelihoods the
# two fits reached. TAM installs with ../shared/peers/install.sh.
#
#   Rscript bench/tam.R --reps 3
#
# Cases: the 2PL of 10,000 x 30 (tam.mml.2pl), the Rasch model of the same
# data (tam.mml), a latent regression on one person variable (Y =), five
# plausible values of the regression fit (tam.pv), and 20,000 x 60 in
# three booklets of 30 given as a matrix with missing answers.
source(file.path("bench", "common.R"))
if (!requireNamespace("TAM", quietly = TRUE)) stop("TAM is not installed (../shared/peers/install.sh)")
reps <- as.integer(option_value("--reps", "3"))
quiet <- function(expr) suppressMessages(suppressWarnings(utils::capture.output(v <- expr)))
set.seed(1)
a <- runif(30, 0.8, 1.8)
nu <- rnorm(30)
x <- simulate_2pl(10000, a, nu, seed = 2)
z <- attr(x, "theta") + rnorm(10000)
attr(x, "theta") <- NULL
pd <- data.frame(z = z)
xb <- simulate_2pl(20000, runif(60, 0.8, 1.8), rnorm(60), seed = 3)
attr(xb, "theta") <- NULL
booklet <- rep(1:3, length.out = 20000)
sets <- list(1:30, 16:45, 31:60)
for (b in 1:3) xb[booklet == b, setdiff(1:60, sets[[b]])] <- NA

tam_ll <- function(m) m$ic$deviance / -2
cases <- function(q) {
  nodes <- seq(-6, 6, length.out = q)
  ctl <- list(nodes = nodes, progress = FALSE)
  fit_lr <- fit_2pl(x, regression = ~ z, person_data = pd, quad_points = q, verbose = FALSE)
  tam_lr <- NULL
  list(
    "2PL 10,000 x 30" = list(
      q = function() fit_2pl(x, quad_points = q, verbose = FALSE)$loglik,
      t = function() tam_ll(TAM::tam.mml.2pl(x, control = ctl, verbose = FALSE))),
    "Rasch 10,000 x 30" = list(
      q = function() fit_rasch(x, quad_points = q, verbose = FALSE)$loglik,
      t = function() tam_ll(TAM::tam.mml(x, control = ctl, verbose = FALSE))),
    "latent regression" = list(
      q = function() fit_2pl(x, regression = ~ z, person_data = pd, quad_points = q, verbose = FALSE)$loglik,
      t = function() {
        tam_lr <<- TAM::tam.mml.2pl(x, Y = pd, control = ctl, verbose = FALSE)
        tam_ll(tam_lr)
      }),
    "5 plausible values" = list(
      q = function() {
        plausible_values(fit_lr, n = 5, seed = 1)
        NA
      },
      t = function() {
        TAM::tam.pv(tam_lr, nplausible = 5)
        NA
      }),
    "booklets 20,000 x 60" = list(
      q = function() fit_2pl(xb, quad_points = q, verbose = FALSE)$loglik,
      t = function() tam_ll(TAM::tam.mml.2pl(xb, control = ctl, verbose = FALSE)))
  )
}
cat(sprintf("TAM %s, quovela %s; median of %d runs, elapsed s, one core each\n",
            utils::packageVersion("TAM"), utils::packageVersion("quovela"), reps))
for (q in c(21, 61)) {
  cs <- cases(q)
  for (name in names(cs)) {
    tq <- tt <- numeric(reps)
    for (r in seq_len(reps)) {
      tq[r] <- system.time(quiet(lq <- cs[[name]]$q()))[["elapsed"]]
      tt[r] <- system.time(quiet(lt <- cs[[name]]$t()))[["elapsed"]]
    }
    cat(sprintf("%2d nodes  %-22s quovela %6.2f  TAM %6.2f  ratio %.2f  log-lik %s / %s\n", q, name,
                stats::median(tq), stats::median(tt), stats::median(tq) / stats::median(tt),
                format(round(lq, 2), nsmall = 2), format(round(lt, 2), nsmall = 2)))
  }
}
