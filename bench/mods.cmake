# Mod resolution: a mods folder of 20 packages, 2,000 patches and 10 overlay
# payloads of 1 MiB resolved into one plan, as the launcher's preview does
# after every change; prints the time against its goal.
corvalith_add_bench(bench_mods SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mods.cpp LIBS corvalith_mods)

# Package archives: one 64 MiB entry inflated by our inflater beside zlib's
# inflate on the same stream; prints the ratio against its goal.
corvalith_add_bench(bench_mods_inflate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mods_inflate.cpp
  LIBS corvalith_mods ZLIB::ZLIB)
