# Configuration readers.
corvalith_add_fuzzer(fuzz_exe_header SOURCES exe_header_fuzz.cpp LIBS corvalith_config
  SEEDS fuzz/seeds/exe_header)
