# The GTE: RTPT and NCDT on varied inputs, with precise geometry off and on.
# The mini host supplies the clock the command latencies charge.
corvalith_add_bench(bench_gte SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_gte.cpp LIBS corvalith_test_support)
