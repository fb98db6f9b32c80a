# Execution core: guest RAM loads and stores through the bus, one device
# service step. Linked with the test support for the mini host and its
# test doubles.
corvalith_add_bench(bench_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_core.cpp LIBS corvalith_test_support)
