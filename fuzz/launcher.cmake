# Launcher readers: the game file a user picks (sized, and hashed when it is a
# cartridge image with its copier or iNES header skipped).
corvalith_add_fuzzer(fuzz_launcher_game_file SOURCES launcher_game_file_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_game_file)
