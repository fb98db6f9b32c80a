// The NES game host's optional 3D camera keys: twelve SDL scancodes (0
// unbound) kept in the [camera] section of the NES binding file, which the
// game host also reads. The launcher edits that section one line at a time,
// so every other line of the file stays as the user or the host left it.
#pragma once

constexpr int kNesCameraKeys = 12;

// The keys of the [camera] lines, in camera order.
extern const char* const kNesCameraKeyName[kNesCameraKeys];
extern const int kNesCameraDefaults[kNesCameraKeys];

// Loads the camera keys from the file at path: defaults for keys the file
// does not name, and those keys' lines are added to its [camera] section. A
// missing or unreadable file is left alone and the defaults stay.
void nes_camera_binds_load(const char* path);
int nes_camera_binds_loaded();
void nes_camera_binds_unload();
// The key of camera index 0..11; 0 out of range.
int nes_camera_key(int index);
// Stores the key of index 0..11 and writes its line; out of range does nothing.
void nes_camera_binds_set(const char* path, int index, int scancode);
// Restores the defaults and writes all twelve lines.
void oui_nes_camera_bind_reset(const char* path);
