// The running game's hotkeys, kept in the [KeyMap] section of the game
// host's config.ini, and the line editor that changes one key line of one
// section of such a shared file while leaving every other line as it was.
#pragma once

#include "launcher/model/launcher_model.h"

// Config keys of [KeyMap], the names the hotkeys panel shows, and the labels
// shown until config.ini says otherwise, in hotkey order.
extern const char* const kHotkeyKey[kLauncherHotkeys];
extern const char* const kHotkeyNames[kLauncherHotkeys];
extern const char* const kHotkeyDefaults[kLauncherHotkeys];

// Sets "key = value" in section: every active line of the key in every
// section of the name (the readers take the last one); without one, the
// first section's first line of the key commented out with "#", else a new
// line after its last line, else a new section at the end. A null
// value writes an empty one. A file that exists but cannot be read is left
// alone. The section's name is matched ignoring case, or exactly for files
// whose readers compare it exactly. 1 when the file holds the line; 0 when
// it could not be read or written (the file is then as it was).
int launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value,
                          bool exact_section = false);
// Several lines of one section, each set as above, in one replacement of the
// file: a change of several lines is written whole or not at all.
struct IniKeyValue {
    const char* key;
    const char* value;
};
int launcher_ini_kv_write_lines(const char* path, const char* section, const IniKeyValue* entries, int count,
                                bool exact_section = false);
// The 16 labels from config.ini's [KeyMap], defaults where it has no line.
void launcher_hotkeys_read(const char* config_path, char (*labels)[kLauncherLabelSize]);
// The [KeyMap] value of an SDL key code with SDL's modifier mask
// ("Ctrl+Alt+Shift+" prefixes in this order); empty for key 0 or a key SDL
// has no name for.
void launcher_hotkey_value(int key, int modifiers, char* out, size_t size);
