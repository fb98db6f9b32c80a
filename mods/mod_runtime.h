// The mod runtime: the one package store of the run with the user's
// selection, the active plan the game runs with and the preview plan the
// launcher shows, and what the game host, the emulated machine, plugins and
// the launcher call to reach them. The host initialises it on the mods folder
// beside the executable, commits the selection on Play (or clears it for a
// netplay session, which always runs without mods) and activates the plan's
// plugins; while the game runs, the active plan patches guest memory after
// state loads and every disc sector the drive reads. The launcher reaches it
// through the mod provider table. Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/orbel_launcher.h"
#include "mods/mod_plan.h"

namespace CorvalithV4 {

// Points the store at mods_folder, scans it, reads its state.toml and
// fingerprints the executable image (an image that cannot be read only
// leaves its fingerprint empty). False with the store's or the state file's
// text: the runtime then stays inert for the run, and the provider table
// lists no package, refuses every change with "mods unavailable: " and that
// text, and reports it as a finding of the store.
bool mod_runtime_initialize(const std::filesystem::path& mods_folder, const std::string& game_id,
                            uint32_t entry_address, const std::filesystem::path& exe_image, std::string* error);

// Resolves the selection for the disc image, checks the plan against the
// stock image, builds or reuses its derived disc, saves state.toml and makes
// the plan the active one. False with the reason (a refused plan's messages
// one per line); the active plan and state.toml then stay as they were. An
// inert runtime commits nothing and succeeds.
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error);

// Drops the active and preview plans before a netplay session; the store,
// the selection and the committed disc stay, so a later commit works. Always true.
bool mod_runtime_clear_for_netplay(std::string* error);

// Stores one main_exe write into guest RAM through the guest store path and
// marks the code it overwrote as stale.
void apply_main_write(const ModResolution::Write& write);

// The launcher's mod provider table.
extern const OrbelLauncherCModProvider provider;

} // namespace CorvalithV4

extern "C" {

// After a savestate or rewind load: writes the active plan's guest-memory
// patches again, once the loaded RAM holds each guarded byte or the plan's own.
void mod_runtime_on_savestate_loaded(void);

// For the game host when it boots the game: writes the active plan's
// guest-memory patches (refused whole when a guarded byte differs) and arms
// disc-sector patching.
void mod_runtime_on_game_boot(void);

// Patches a sector the drive read, in place: raw non-zero for a whole
// 2,352-byte sector (the user data of a Mode 2 Form 1 or a Mode 1 sector is
// patched too), zero for its 2,048 user bytes. The first guard that fails
// switches disc patching off for the rest of the run.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t size);

// The active plan's plugins in plan order: activation once after a
// successful commit, the per-vblank function at every vertical blank.
void mod_runtime_activate_plugins(void);
void mod_runtime_on_vblank(void);

// For plugins: the effective value of an option of the user's selection, and
// (only while a plugin function runs) the path chosen for a resource of the
// plugin's feature. 1 when the text and its NUL fit size bytes, else 0 with
// an empty text in the buffer.
int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                         int size);
int psx_mod_current_resource_path(const char* resource_id, char* buffer, int size);

// What the built-in plugins chose, for the host to act on. The host sets the
// four g_mod_ values to -1 before activating the plugins: -1 means no plugin chose.
extern int g_mod_load_wall_multiplier;  // 0 uncapped, else 1-1,024
extern int g_mod_load_release_frames;   // frames acceleration lasts after a load
extern int g_mod_disc_speed_divisor;    // 0 instant, else 1-1,024
extern int g_mod_disc_instant_rate;     // instant reads per frame, 1-256
extern char g_bezel_path[1024];         // bezel artwork, empty when none

} // extern "C"
