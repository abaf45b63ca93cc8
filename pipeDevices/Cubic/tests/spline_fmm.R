# Reference values of the Cubic tests: each input line is "xs;ys;ts" (comma-separated
# numbers); each output line the values of R's fmm spline through (xs, ys) at ts.
args <- commandArgs(trailingOnly = TRUE)
for (line in readLines(args[1])) {
  parts <- strsplit(line, ";", fixed = TRUE)[[1]]
  nums <- lapply(parts, function(p) as.numeric(strsplit(p, ",", fixed = TRUE)[[1]]))
  f <- splinefun(nums[[1]], nums[[2]], method = "fmm")
  cat(paste(sprintf("%.17g", f(nums[[3]])), collapse = " "), "\n", sep = "")
}
