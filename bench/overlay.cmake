# Overlay dispatch: a hit on a valid shard (goal: under 200 ns), a repeated
# miss, and the verification of a 16-range candidate after one of its pages
# was written; and the start-up scan of a 100,000-function manifest (goal:
# under 0.2 s). Runs the test shard (tests/runtime/core/overlay/overlay_shards) through
# the mini host.
include(${PROJECT_SOURCE_DIR}/tests/runtime/core/overlay/overlay_shards/overlay_shards.cmake)
corvalith_add_bench(bench_overlay SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_overlay.cpp LIBS corvalith_test_support)
corvalith_use_overlay_shards(bench_overlay)
