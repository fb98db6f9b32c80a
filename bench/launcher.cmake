# Launcher: one frame of the dashboard at 1100 x 880 drawn off-screen through
# the frame loop's own path under the software OpenGL driver (goal: 8 ms or
# less), the same frames in the real window with its swap, and the CPU an idle
# launcher window uses, without and with a pad attached (goal: under 5% of one
# core). The window parts need an X server and say so without one.
corvalith_add_bench(bench_launcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_launcher.cpp
  LIBS corvalith_launcher PkgConfig::EPOXY SDL2::SDL2 Threads::Threads)
corvalith_launcher_assets(bench_launcher)
