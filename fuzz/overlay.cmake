# The shard cache's readers: `.ranges` manifests and shard file names found
# in the cache folders. The runtime needs the mini game host, the test
# doubles' call log and the state subsystem's poll probes.
corvalith_add_fuzzer(fuzz_overlay_manifest
  SOURCES overlay_fuzz.cpp
          $<TARGET_OBJECTS:fuzz_support_pending_stubs>
          $<TARGET_OBJECTS:fuzz_support_mod_runtime_probes>
          $<TARGET_OBJECTS:fuzz_support_mini_host>
          $<TARGET_OBJECTS:fuzz_support_state_poll_probes>
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/overlay)
