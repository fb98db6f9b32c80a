# Software rasteriser: a game-like frame (flat, Gouraud and textured triangles
# and sprites at 320 x 240) at internal scale 1 and 2; and the GP0 road, the
# same kind of frame as command words through the front end beside the
# backend-only frame. The mini game host supplies what the front end reads of
# the host.
corvalith_add_bench(bench_gpu SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_gpu.cpp LIBS corvalith_test_support)
