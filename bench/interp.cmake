# The interpreter benchmark: cross-compiled guest programs run through the
# interpreter (guest programs: tests/runtime/core/guest): the workload, and
# the compute program of the game host's road in its two layouts (its data in
# pages of its own, or right after its code).
include(${PROJECT_SOURCE_DIR}/tests/runtime/core/guest/interp_guest_programs.cmake)
corvalith_interp_guest_program(interp_guest_bench_program
  ${PROJECT_SOURCE_DIR}/tests/runtime/core/guest/interp_guest_bench.c ${CMAKE_CURRENT_BINARY_DIR}/interp_guest)
corvalith_interp_guest_program(interp_compute_guest_program
  ${CMAKE_CURRENT_SOURCE_DIR}/interp_compute_guest.c ${CMAKE_CURRENT_BINARY_DIR}/interp_guest)
corvalith_interp_guest_program(interp_compute_shared_guest_program
  ${CMAKE_CURRENT_SOURCE_DIR}/interp_compute_guest.c ${CMAKE_CURRENT_BINARY_DIR}/interp_guest -DCOMPUTE_DATA_ALIGN=4)
corvalith_add_bench(bench_interp SOURCES bench_interp.cpp LIBS corvalith_test_support)
add_dependencies(bench_interp interp_guest_bench_program_image interp_compute_guest_program_image
  interp_compute_shared_guest_program_image)
target_include_directories(bench_interp PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/interp_guest)
