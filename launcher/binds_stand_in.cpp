// Stand-in for the binding facade and its stores (keybinds.ini, input.ini,
// config.ini [KeyMap] and the other consoles' files), which are not written
// yet: every operation of launcher_binds.h accepts its call and changes
// nothing, so the launcher runs with the labels the model starts with.
// Delete this file when the binding facade lands; it defines nothing else.
#include "launcher/launcher_binds.h"

void launcher_binds_load(LauncherModel*, const char*, const char*) {}
void launcher_binds_set_button(LauncherModel*, int, int, int) {}
void launcher_binds_set_button_slot(LauncherModel*, int, int, int, int) {}
void launcher_binds_set_field(LauncherModel*, int, int, int, int, int) {}
void launcher_binds_set_pad_button(LauncherModel*, int, int, int, int, int) {}
void launcher_binds_set_hotkey(LauncherModel*, int, int, int) {}
void launcher_binds_set_camera(LauncherModel*, int, int) {}
void launcher_binds_sync_psx_pad_sources(LauncherModel*, const LauncherPadInfo*, int) {}
void launcher_binds_prepare_psx_launch(LauncherModel*, const LauncherPadInfo*, int) {}
