// Toolchain download, install, migration and repair: the launcher's
// toolchain step (is the pack ready, the note when it is not, is a newer
// release out, the install job) over the shared toolchain store that every
// game built with the framework reuses. Below them: the move of an older
// cache layout into the store, the healing of broken "latest" entries, the
// download of the newest release, the install of a pack archive and the
// activation of an installed pack.
//
// A pack is put in place by renames only, the old one deleted once it is out
// of the way; the next start settles what an install killed part way left,
// so the store always holds whole packs.
//
// The release service, curl, unzip and tar lie outside this system and run as
// child processes with argument vectors. A download is installed only when
// its SHA-256 equals the digest this build was configured with. The manager
// removes or moves aside only what it installed itself (a marker file in each
// install folder) and only inside the store: a store or a pack variable that
// names a general folder never costs the user a file.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/orbel_launcher.h"

// ---- the launcher's callbacks ----

int host_toolchain_is_ready();
const char* host_toolchain_repair_note();
int host_toolchain_update_available(char* current, size_t current_size, char* latest, size_t latest_size);
// Modes: 0 local only (repair, or install the picked archive), 1 as 0 and
// download when nothing usable is found, 2 update (download or install even
// when the current pack works).
int host_ensure_toolchain_with_progress(int mode, const char* archive, char* error, size_t error_size,
                                        OrbelLauncherCProgressFn progress, void* user);

// ---- repair, download, install ----

// Finishes or undoes an install that was killed part way (unless an install
// runs now, in this process or another): afterwards the store holds the old
// pack or the new one, whole, and no leftover of the install.
void settle_interrupted_toolchain_install();
void migrate_legacy_corvalith_toolchain();
void heal_broken_toolchain_pointers();
int host_download_and_install_toolchain(OrbelLauncherCProgressFn progress, void* user, char* error,
                                        size_t error_size);
int host_install_toolchain_from_zip(const char* archive, OrbelLauncherCProgressFn progress, void* user,
                                    char* error, size_t error_size);
int activate_installed_pack_root(const char* folder);
// The last component (trailing separators ignored) is "latest", or is "bin"
// directly under a component "latest".
int path_is_toolchain_latest_leaf(const char* path);

// The shared toolchain store: the first cache base whose path contains
// "vantrel", else the first one; "" when there is no cache base.
std::string toolchain_store_path();

// The file inside each install folder that marks it as this manager's.
inline constexpr const char* kToolchainInstallMarker = ".corvalith-installed";

// ---- what the release service answers ----

// The install folder name for a pack version: characters other than ASCII
// letters, digits, "-", "." and "_" become "_", at most 79 of them; leading
// dots become "_" too (a name of dots would leave the store); "" and
// "latest" give "offline".
std::string toolchain_version_tag(const std::string& version);
// The release tag in a release-API answer ("tag_name") or in an address
// holding "/releases/tag/<tag>"; "" when there is none.
std::string toolchain_release_tag(const std::string& answer);

// Where releases come from. Set when the program is built (CMake settings of
// the same names); CORVALITH_TOOLCHAIN_API_BASE and
// CORVALITH_TOOLCHAIN_WEB_BASE in the environment replace the two addresses
// at run time. The digest comes only from the build: without one nothing is
// downloaded. Tests point the fields at their own values.
struct ToolchainReleaseSettings {
    const char* api_base;     // the release API, e.g. "https://api.github.com"
    const char* web_base;     // the web pages and downloads, e.g. "https://github.com"
    const char* repository;   // "owner/name" of the toolchain repository
    const char* asset_name;   // the pack archive of each release
    const char* asset_sha256; // expected digest of that archive, 64 hex digits, or ""
    int stall_seconds;        // a download that receives nothing for this long fails (not a CMake setting)
};
extern ToolchainReleaseSettings g_toolchain_release;
