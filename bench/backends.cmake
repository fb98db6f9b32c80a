# Hardware backends: the CPU side of uploads (conversion of the whole VRAM in
# both backends' formulas against a memcpy of the same bytes, and a frame of
# queued rectangles with its staging). No graphics card is used.
corvalith_add_bench(bench_backends SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_backends.cpp LIBS corvalith_test_support)
