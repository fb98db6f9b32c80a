# The shard cache's readers: `.ranges` manifests and shard file names found
# in the cache folders. The runtime needs the mini game host, the test
# doubles' call log and the state subsystem's poll probes.
corvalith_add_fuzzer(fuzz_overlay_manifest
  SOURCES overlay_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/pending_stubs.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mod_runtime_probes.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mini_host.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/state_poll_probes.cpp
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/overlay)
