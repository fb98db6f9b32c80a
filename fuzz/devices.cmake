# Device state sections (DMA, SPU, MDEC) as state files and netplay peers hand
# them over. The runtime needs the mini game host, the test doubles' call log
# and the state subsystem's poll probes, linked in from the test support.
corvalith_add_fuzzer(fuzz_device_state
  SOURCES device_state_fuzz.cpp
          $<TARGET_OBJECTS:fuzz_support_pending_stubs>
          $<TARGET_OBJECTS:fuzz_support_mod_runtime_probes>
          $<TARGET_OBJECTS:fuzz_support_mini_host>
          $<TARGET_OBJECTS:fuzz_support_state_poll_probes>
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/device_state)
