# Devices: the MDEC decoding a 320 x 240 24-bit frame delivered by DMA, and
# the decoder alone. Linked with the test support for the mini host and the
# test doubles.
corvalith_add_bench(bench_devices SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_devices.cpp LIBS corvalith_test_support)
