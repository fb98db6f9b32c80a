# The mod runtime's sector hook: 10,000 sectors read through it with a plan of
# 1,000 disc patches and with an empty plan; prints what the lookup adds per
# sector against its goal.
corvalith_add_bench(bench_mod_runtime SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mod_runtime.cpp
  LIBS corvalith_mod_runtime corvalith_test_support_mods corvalith_runtime)
