# Mod packages: manifest.toml files come inside archives from anywhere, and
# mods/state.toml is a file users edit by hand.
corvalith_add_fuzzer(fuzz_mods_manifest SOURCES mods_manifest_fuzz.cpp LIBS corvalith_mods
  SEEDS tests/mods/fixtures/mods)
corvalith_add_fuzzer(fuzz_mods_state SOURCES mods_state_fuzz.cpp LIBS corvalith_mods
  SEEDS tests/mods/fixtures/state)
