// The PlayStation gamepad store: which gamepad control drives each of the 24
// pad inputs, as one shared mapping and one profile per pad GUID (16 at most:
// display name, whether the user named it, stick deadzone, mapping), kept in
// input.ini beside keybinds.ini. The launcher owns the sections [gamepads],
// [mapping] and [mapping.<guid>]; every other section and the comments
// outside them belong to the game host and survive a rewrite. Every
// operation first loads the store from the path it is given, unless it is
// already loaded from that path (null means "input.ini"). The operations
// that change a profile answer 1 when the change is in the file and 0 when
// it is not (every slot holds another pad, or the file could not be read or
// written); the loaded store keeps the change either way.
#pragma once

constexpr int kPsxPadProfiles = 16;

void psx_pad_binds_ensure_init(const char* path);
// Forgets the loaded store, so the next operation reads the file again.
void psx_pad_binds_unload();

// Kind 1: SDL gamepad button code; kind 2: SDL axis code, sign giving the
// direction; any other kind clears the entry. Creates the GUID's profile.
int oui_psx_pad_binds_set(const char* path, const char* guid, int button, int kind, int code, int sign);
// The profile (created when needed) gets the default sources.
int oui_psx_pad_binds_reset(const char* path, const char* guid);
// Creates the profile when needed; keeps a name the user gave; a deadzone
// below 0 is left as it is.
int oui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone);
// The source shown for a button: the profile's, else the shared mapping's,
// else the default.
void oui_psx_pad_binds_label(const char* path, const char* guid, int button, char* out, int size);
// The index-th remembered profile in slot order; 0 when there is none.
int oui_psx_pad_binds_known_at(const char* path, int index, char* guid_out, int guid_size, char* name_out,
                               int name_size);

struct PsxPadProfileInfo {
    char name[64];
    int name_custom;
    int deadzone;
};
// The GUID's profile into out; 0 when it has none.
int psx_pad_binds_profile(const char* path, const char* guid, PsxPadProfileInfo* out);
// Creates the GUID's profile when needed and sets its name (unless null),
// name_custom and deadzone (capped at 100; below 0 keeps it); rewrites the
// file.
int psx_pad_binds_store_profile(const char* path, const char* guid, const char* name, int name_custom, int deadzone);
// Clears the GUID's profile, when it has one, and rewrites the file.
int psx_pad_binds_forget(const char* path, const char* guid);
int psx_pad_binds_known_count(const char* path);
