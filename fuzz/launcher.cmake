# Launcher readers: the game file a user picks (sized, and hashed when it is a
# cartridge image with its copier or iNES header skipped).
corvalith_add_fuzzer(fuzz_launcher_game_file SOURCES launcher_game_file_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_game_file)
# The scripted mode's script (LNG_SCRIPT): split, decoded and run against a
# model without a window.
corvalith_add_fuzzer(fuzz_launcher_script SOURCES launcher_script_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_script)
# ROM patch files (IPS, IPS32, BPS) applied to a source image, BPS checksums
# optionally made right so the actions are reached.
corvalith_add_fuzzer(fuzz_launcher_rom_patch SOURCES launcher_rom_patch_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_rom_patch)
# The binding files shared with the game host: keybinds.ini, input.ini and
# config.ini's hotkeys with the line editor.
corvalith_add_fuzzer(fuzz_launcher_binds SOURCES launcher_binds_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_binds)
# The other consoles' binding files: the generic keybinds.ini, the SNES
# [GamepadMap], input.cfg, the NES keybinds.ini, the Genesis and Game Boy
# lines, each read and then changed once.
corvalith_add_fuzzer(fuzz_launcher_console_binds SOURCES launcher_console_binds_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_console_binds)
# The network settings file (lobby URL, advertised address and port), read
# into a model and saved back.
corvalith_add_fuzzer(fuzz_launcher_network_settings SOURCES launcher_network_settings_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_network_settings)
# The cartridge password: its text file, and its record inside the battery
# save, read and written back.
corvalith_add_fuzzer(fuzz_launcher_password SOURCES launcher_password_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_password)
# The file dialog's answer to the pickers, from a stand-in zenity.
corvalith_add_fuzzer(fuzz_launcher_pickers SOURCES launcher_pickers_fuzz.cpp LIBS corvalith_launcher
  SEEDS fuzz/seeds/launcher_pickers)
