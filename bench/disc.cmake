# Disc reading: CHDs through the disc reader beside chdman extractcd on the
# same images, giving the same bytes, and the cue/bin; prints the ratios to
# chdman (medians of interleaved repetitions).
corvalith_add_bench(bench_disc SOURCES bench_disc.cpp LIBS corvalith_runtime)
