# Execution core: guest RAM loads and stores through the bus, one device
# service step. Linked with the test support for the mini host and the
# stand-ins of the devices that are not written yet.
corvalith_add_bench(bench_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_core.cpp LIBS corvalith_test_support)
