# The controller and memory-card port's readers of outside input: memory-card
# files a user hands the card loader and the launcher's card summary, and the
# port's state record from a peer or a savestate, followed by guest traffic
# through the port of the mini host's machine (real runtime, stand-in devices).
corvalith_add_fuzzer(fuzz_memcard_file SOURCES devices_memcard_file_fuzz.cpp LIBS corvalith_runtime
  SEEDS fuzz/seeds/memcard_file)
corvalith_add_fuzzer(fuzz_sio_record
  SOURCES devices_sio_record_fuzz.cpp
          $<TARGET_OBJECTS:fuzz_support_pending_stubs>
          $<TARGET_OBJECTS:fuzz_support_mod_runtime_probes>
          $<TARGET_OBJECTS:fuzz_support_mini_host>
          $<TARGET_OBJECTS:fuzz_support_state_poll_probes>
  LIBS corvalith_runtime
  SEEDS fuzz/seeds/sio_record)
