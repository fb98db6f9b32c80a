# Setup host readers. The host library reaches into the machine (overlay
# loader, card port), so every target carries the test machine's stand-ins as
# the runtime's do.
set(host_fuzz_machine
  $<TARGET_OBJECTS:fuzz_support_pending_stubs>
  $<TARGET_OBJECTS:fuzz_support_mini_host>
  $<TARGET_OBJECTS:fuzz_support_state_poll_probes>)

# The ".corvalith.env" / ".env" key=value files found in the folders around
# the game configuration and the executable, and the autocompile command
# words they and the environment give.
corvalith_add_fuzzer(fuzz_host_env SOURCES host_env_fuzz.cpp ${host_fuzz_machine}
  LIBS corvalith_host corvalith_runtime SEEDS fuzz/seeds/host_env)

# What the codegen jobs and the toolchain step read from outside: the
# generator's progress and plain output lines, the release service's answer
# and a toolchain pack's version file.
corvalith_add_fuzzer(fuzz_host_codegen SOURCES host_codegen_fuzz.cpp ${host_fuzz_machine}
  LIBS corvalith_host corvalith_runtime SEEDS fuzz/seeds/host_codegen)

# The side-car files bios.cfg, disc.cfg and rom.cfg beside the executable.
corvalith_add_fuzzer(fuzz_host_sidecar SOURCES host_sidecar_fuzz.cpp ${host_fuzz_machine}
  LIBS corvalith_host corvalith_runtime SEEDS fuzz/seeds/host_sidecar)
