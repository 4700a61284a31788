library(testthat)
library(quovela)

test_check("quovela")
