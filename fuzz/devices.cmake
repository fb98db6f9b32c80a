# Device state sections (DMA, SPU, MDEC) as state files and netplay peers hand
# them over. The runtime needs the stand-ins of the parts not written yet and
# the mini game host, compiled in from the test support.
corvalith_add_fuzzer(fuzz_device_state
  SOURCES device_state_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/pending_stubs.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mini_host.cpp
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/device_state)
