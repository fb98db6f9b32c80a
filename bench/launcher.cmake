# Launcher: one frame of the dashboard at 1100 x 880 drawn off-screen through
# the frame loop's own path under the software OpenGL driver (goal: 8 ms or
# less), and the CPU an idle launcher window uses (goal: under 5% of one core;
# needs an X server and says so without one).
corvalith_add_bench(bench_launcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_launcher.cpp
  LIBS corvalith_launcher PkgConfig::EPOXY SDL2::SDL2 Threads::Threads)
corvalith_launcher_assets(bench_launcher)
