# State images from a peer (in memory) and from a savestate slot (from disk),
# loaded into the mini host's machine with the stand-in devices.
set(state_fuzz_machine
  $<TARGET_OBJECTS:fuzz_support_pending_stubs>
  $<TARGET_OBJECTS:fuzz_support_mod_runtime_probes>
  $<TARGET_OBJECTS:fuzz_support_mini_host>)
set(state_fuzz_libs "$<LINK_GROUP:RESCAN,corvalith_state,corvalith_net,corvalith_host_frontend,corvalith_runtime>")
corvalith_add_fuzzer(fuzz_state_image SOURCES state_image_fuzz.cpp ${state_fuzz_machine} LIBS ${state_fuzz_libs}
  SEEDS fuzz/seeds/state)
corvalith_add_fuzzer(fuzz_state_file SOURCES state_file_fuzz.cpp ${state_fuzz_machine} LIBS ${state_fuzz_libs}
  SEEDS fuzz/seeds/state)
