# Configuration readers.
corvalith_add_fuzzer(fuzz_exe_header SOURCES exe_header_fuzz.cpp LIBS corvalith_config
  SEEDS fuzz/seeds/exe_header)
corvalith_add_fuzzer(fuzz_game_toml SOURCES game_toml_fuzz.cpp LIBS corvalith_config
  SEEDS tests/config/fixtures/errors tests/config/fixtures/full_game)
corvalith_add_fuzzer(fuzz_settings_toml SOURCES settings_toml_fuzz.cpp LIBS corvalith_config
  SEEDS tests/config/fixtures/settings_full.toml fuzz/seeds/settings_toml)
