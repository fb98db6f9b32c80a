// Inside the mod runtime (mod_runtime.h): its one state record, the image
// fingerprint, the stock-image checks and derived-disc cache of the commit,
// and the sector indexes that make the per-sector hook one lookup. Shared by
// the runtime's own files and its tests; nothing else includes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_plan.h"
#include "mods/package_store.h"
#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

// Sector number -> positions in the active plan's writes or overlays, in plan
// order. A disc_raw sector is 2,352 bytes, a disc_user sector 2,048.
using SectorIndex = std::map<uint32_t, std::vector<size_t>>;

inline constexpr uint64_t kRawSectorBytes = 2352;
inline constexpr uint64_t kUserSectorBytes = 2048;
// Where a Mode 2 Form 1 sector keeps its user data, and a Mode 1 sector.
inline constexpr uint64_t kForm1UserOffset = 24;
inline constexpr uint64_t kMode1UserOffset = 16;

struct RuntimeMods {
    ModPackageManager manager;
    ModResolution active;  // replaced only by a successful commit
    ModResolution preview; // what the launcher shows; every commit and change replaces it
    // The four indexes describe active and nothing else.
    SectorIndex raw_write_index;
    SectorIndex user_write_index;
    SectorIndex raw_overlay_index;
    SectorIndex user_overlay_index;
    std::string game_id;
    std::string last_error; // of the last runtime or provider operation that failed
    // Why the store could not start (its scan or state file failed); while
    // set, the store lists nothing and refuses every change with it.
    std::string unavailable;
    std::string exe_sha256; // empty when the executable could not be read
    std::string disc_sha256; // always of disc_path
    std::filesystem::path disc_path; // given to the last commit; empty before it
    std::filesystem::path derived_disc_path; // the cache file of the active plan, or empty
    uint32_t entry_address = 0; // kept for the game host; nothing here reads it
    bool initialized = false;
    bool main_plan_applied = false; // the active plan's main_exe writes are in guest RAM
    bool disc_plan_armed = false;   // the game host lets disc sectors be patched
    bool disc_patching_disabled = false; // a disc guard failed; off for the rest of the run
    const ModResolution::Plugin* current_plugin = nullptr; // while a plugin function runs
};

// The one instance, created on first use by whichever entry point runs first.
RuntimeMods& runtime_mods();

// The empty plan (not ok, nothing in it) that stands for no plan.
inline ModResolution empty_plan() { return ModResolution{}; }

// SHA-256 of an image as 64 lower-case hex digits: of every raw sector for a
// CHD, else of the data file the path resolves to (for a cue sheet its first
// data track's file). An empty path gives an empty text. On false out is
// empty and error (when given) names the image.
bool sha256_file(const std::filesystem::path& image, std::string& out, std::string* error);

// The finished digest as 64 lower-case hex digits.
std::string sha256_digest_text(psx_sha256_ctx& ctx);

// SHA-256 of a plain regular file's bytes (a patch or a derived disc).
bool sha256_plain_file(const std::filesystem::path& path, std::string& out, std::string* error);

// The file that holds the stock image's bytes: the first FILE of a cue
// sheet, else the disc path itself. Empty with error set on failure.
std::filesystem::path raw_image_path(const std::filesystem::path& disc_path, std::string& error);

// Checks every overlay that names the SHA-256 of the stock bytes it covers
// against the image, read by sector as the drive reads it (from track 1's
// INDEX 01, through every file of a cue sheet); false with the first
// failure's text.
bool verify_stock_overlay_ranges(const ModResolution& plan, const std::filesystem::path& disc_path,
                                 std::string& error);

// The plan's derived disc in the cache under mods_folder / "cache", built
// with the trusted xdelta3 decoder unless a file of the right size is there.
// The stock image file must be a regular file; a decoder output larger than
// promised is cut one byte past the promise and refused; decoder outputs of
// builders that are gone are removed before a build.
bool prepare_derived_disc(const ModResolution& plan, const std::filesystem::path& mods_folder,
                          const std::filesystem::path& disc_path, std::filesystem::path& cache_file,
                          std::string& error);

// Whether path is a regular file (links followed) of the disc's output size.
bool valid_cached_disc(const std::filesystem::path& path, const ModResolution::DerivedDisc& disc);

// Runs decoder -f -n -d -s source patch output as a child process (the
// decoder by its exact path, no search) and waits for it; true only for exit
// status 0. The child cannot make a file longer than output_limit bytes (a
// write past it kills it) and is killed when this process dies.
bool run_xdelta_decode(const std::filesystem::path& decoder, const std::filesystem::path& source,
                       const std::filesystem::path& patch, const std::filesystem::path& output, uint64_t output_limit,
                       std::string& error);

// Rebuilds the four sector indexes from the active plan.
void build_sector_indexes(RuntimeMods& mods);

} // namespace CorvalithV4
