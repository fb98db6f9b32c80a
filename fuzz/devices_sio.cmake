# The controller and memory-card port's readers of outside input: memory-card
# files a user hands the card loader and the launcher's card summary, and the
# port's state record from a peer or a savestate, followed by guest traffic
# through the port of the mini host's machine (real runtime, stand-in devices).
corvalith_add_fuzzer(fuzz_memcard_file SOURCES devices_memcard_file_fuzz.cpp LIBS corvalith_runtime
  SEEDS fuzz/seeds/memcard_file)
corvalith_add_fuzzer(fuzz_sio_record
  SOURCES devices_sio_record_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/pending_stubs.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mod_runtime_probes.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/mini_host.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/state_poll_probes.cpp
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/sio_record)
