# State images from a peer (in memory) and from a savestate slot (from disk),
# loaded into the mini host's machine with the stand-in devices.
set(state_fuzz_machine
  ${PROJECT_SOURCE_DIR}/tests/support/pending_stubs.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/mod_runtime_probes.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/mini_host.cpp)
set(state_fuzz_libs "$<LINK_GROUP:RESCAN,corvalith_state,corvalith_net,corvalith_host_frontend,corvalith_runtime>")
corvalith_add_fuzzer(fuzz_state_image SOURCES state_image_fuzz.cpp ${state_fuzz_machine} LIBS ${state_fuzz_libs}
  SEEDS fuzz/seeds/state)
corvalith_add_fuzzer(fuzz_state_file SOURCES state_file_fuzz.cpp ${state_fuzz_machine} LIBS ${state_fuzz_libs}
  SEEDS fuzz/seeds/state)
