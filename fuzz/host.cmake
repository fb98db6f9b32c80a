# Setup host readers: the ".corvalith.env" / ".env" key=value files found in
# the folders around the game configuration and the executable, and the
# autocompile command words they and the environment give.
corvalith_add_fuzzer(fuzz_host_env SOURCES host_env_fuzz.cpp LIBS corvalith_host
  SEEDS fuzz/seeds/host_env)
