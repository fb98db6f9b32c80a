# Widescreen: the display-list pre-pass and UI grouping over a 2,000-packet
# ordering table, once per frame. The mini game host supplies the machine.
corvalith_add_bench(bench_widescreen SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_widescreen.cpp LIBS corvalith_test_support)
