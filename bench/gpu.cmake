# Software rasteriser: a game-like frame (flat, Gouraud and textured triangles
# and sprites at 320 x 240) at internal scale 1 and 2.
corvalith_add_bench(bench_gpu SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_gpu.cpp LIBS corvalith_runtime)
