# Mod packages: package archives and the manifest.toml files inside them come
# from anywhere, and mods/state.toml is a file users edit by hand.

# The fixture manifests share one file name, which would leave only one of them
# in the corpus; copies named after their packages keep both (the feature-style
# one uses every table a manifest can hold).
set(mods_manifest_seeds ${PROJECT_BINARY_DIR}/fuzz_seeds/mods_manifest)
foreach(package widescreen hud)
  file(GLOB manifest ${PROJECT_SOURCE_DIR}/tests/mods/fixtures/mods/packages/${package}/*/manifest.toml)
  configure_file(${manifest} ${mods_manifest_seeds}/${package}.toml COPYONLY)
endforeach()
corvalith_add_fuzzer(fuzz_mods_manifest SOURCES mods_manifest_fuzz.cpp LIBS corvalith_mods
  SEEDS ${mods_manifest_seeds})
corvalith_add_fuzzer(fuzz_mods_state SOURCES mods_state_fuzz.cpp LIBS corvalith_mods
  SEEDS tests/mods/fixtures/state)
corvalith_add_fuzzer(fuzz_mods_archive SOURCES mods_archive_fuzz.cpp LIBS corvalith_mods ZLIB::ZLIB
  SEEDS fuzz/seeds/mods_archive)
