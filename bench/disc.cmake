# Disc reading: every sector of a CHD and of its cue/bin through the disc
# reader, beside chdman extractcd on the same CHD; prints the ratio to it.
corvalith_add_bench(bench_disc SOURCES bench_disc.cpp LIBS corvalith_runtime)
