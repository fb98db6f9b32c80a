# Configuration readers.
corvalith_add_fuzzer(fuzz_exe_header SOURCES exe_header_fuzz.cpp LIBS corvalith_config
  SEEDS fuzz/seeds/exe_header)
corvalith_add_fuzzer(fuzz_game_toml SOURCES game_toml_fuzz.cpp LIBS corvalith_config
  SEEDS tests/config/fixtures/errors tests/config/fixtures/full_game tests/config/fixtures/widescreen_game)
corvalith_add_fuzzer(fuzz_settings_toml SOURCES settings_toml_fuzz.cpp LIBS corvalith_config
  SEEDS tests/config/fixtures/settings_full.toml fuzz/seeds/settings_toml)
# Translation tables load through the runtime's GPU backend, so the target
# carries the mini game host and the stand-ins, as the device targets do.
corvalith_add_fuzzer(fuzz_xlate_tables
  SOURCES xlate_tables_fuzz.cpp
          $<TARGET_OBJECTS:fuzz_support_pending_stubs>
          $<TARGET_OBJECTS:fuzz_support_mod_runtime_probes>
          $<TARGET_OBJECTS:fuzz_support_mini_host>
          $<TARGET_OBJECTS:fuzz_support_state_poll_probes>
  LIBS corvalith_xlate
  SEEDS tests/config/fixtures/xlate/translations)
corvalith_add_fuzzer(fuzz_game_options SOURCES game_options_fuzz.cpp LIBS corvalith_config
  SEEDS fuzz/seeds/game_options)
corvalith_add_fuzzer(fuzz_controller_switch SOURCES controller_switch_fuzz.cpp LIBS corvalith_config
  SEEDS fuzz/seeds/controller_switch tests/config/fixtures/full_game)
