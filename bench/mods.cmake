# Mod resolution: a mods folder of 20 packages, 2,000 patches and 10 overlay
# payloads of 1 MiB resolved into one plan, as the launcher's preview does
# after every change; prints the time against its goal.
corvalith_add_bench(bench_mods SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mods.cpp LIBS corvalith_mods)
