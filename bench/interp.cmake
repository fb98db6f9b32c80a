# The interpreter benchmark: a cross-compiled guest workload run through the
# interpreter (guest programs: tests/runtime/core/guest).
include(${PROJECT_SOURCE_DIR}/tests/runtime/core/guest/interp_guest_programs.cmake)
corvalith_interp_guest_program(interp_guest_bench_program
  ${PROJECT_SOURCE_DIR}/tests/runtime/core/guest/interp_guest_bench.c ${CMAKE_CURRENT_BINARY_DIR}/interp_guest)
corvalith_add_bench(bench_interp SOURCES bench_interp.cpp LIBS corvalith_test_support)
add_dependencies(bench_interp interp_guest_bench_program_image)
target_include_directories(bench_interp PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/interp_guest)
