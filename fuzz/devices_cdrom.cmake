# The CD-ROM drive's state record as state files and netplay peers hand it
# over, with the drive then run on it. Links the mini game host and the test
# doubles' call log from the test support.
corvalith_add_fuzzer(fuzz_devices_cdrom
  SOURCES devices_cdrom_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/pending_stubs.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mod_runtime_probes.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mini_host.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/state_poll_probes.cpp
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/devices_cdrom)
