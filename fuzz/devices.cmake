# Device state sections (DMA, SPU, MDEC) as state files and netplay peers hand
# them over. The runtime needs the mini game host, the test doubles' call log
# and the state subsystem's poll probes, compiled in from the test support.
corvalith_add_fuzzer(fuzz_device_state
  SOURCES device_state_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/pending_stubs.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mod_runtime_probes.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mini_host.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/state_poll_probes.cpp
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/device_state)
