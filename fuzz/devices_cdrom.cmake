# The CD-ROM drive's state record as state files and netplay peers hand it
# over, with the drive then run on it. Links the mini game host and the test
# doubles' call log from the test support.
corvalith_add_fuzzer(fuzz_devices_cdrom
  SOURCES devices_cdrom_fuzz.cpp
          $<TARGET_OBJECTS:fuzz_support_pending_stubs>
          $<TARGET_OBJECTS:fuzz_support_mod_runtime_probes>
          $<TARGET_OBJECTS:fuzz_support_mini_host>
          $<TARGET_OBJECTS:fuzz_support_state_poll_probes>
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/devices_cdrom)
