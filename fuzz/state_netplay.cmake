# The rollback engine's handling of a peer's messages: datagrams through a
# running session into the frame commits, the wire reconciliation and the
# rollback pump, with the engine bound over the mini host's machine. It uses
# the machine files and libraries that state.cmake (read before it) lists.
corvalith_add_fuzzer(fuzz_netplay_rb_pump SOURCES netplay_rb_pump_fuzz.cpp ${state_fuzz_machine}
  LIBS ${state_fuzz_libs} SEEDS fuzz/seeds/netplay_rb_pump)
