// Game options: named values in guest RAM (a byte or halfword at a fixed
// address) that a game exposes. game_options.toml, next to game.toml, lists
// them; the values chosen for a game live in a per-game options file in the
// writable-state folder, one "name=value" line each. load_game_options reads
// the list, game_options_configure arms the runtime's option table from it and
// from the options file. Writing the values into guest RAM and writing the
// options file are not part of this area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace CorvalithV4 {

struct GameOption {
    std::string name;
    uint32_t addr = 0;
    int32_t size = 0; // 1 or 2 bytes
    uint32_t init_store_pc = 0;
    bool has_range = false; // max was given
    int64_t min = 0;
    int64_t max = 0;
};

struct GameOptions {
    std::vector<GameOption> options; // file order
};

// Reads game_options.toml. An empty path or one that names nothing gives no
// options; a file that cannot be read, a syntax error, a missing or mistyped
// key, a bad hex text, a size other than 1 or 2, a bound outside 32 bits or
// max below min raise an error, and nothing is returned.
GameOptions load_game_options(const std::filesystem::path& path);

} // namespace CorvalithV4

extern "C" {

// Arms the option table (at most 32 options; names cut to 31 characters) and
// reads the accepted values from the options file at path. mins and maxs may
// be null (no bound). Without a path or with count <= 0 the table is emptied.
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int32_t count);

} // extern "C"

// The armed option table; replaced by every game_options_configure call.
namespace game_options {

inline constexpr int kMaxOptions = 32;
inline constexpr int kNameChars = 32; // 31 characters and the terminator
inline constexpr int kPathChars = 1024;

extern int32_t g_count;
extern char g_path[kPathChars];
extern uint32_t g_addr[kMaxOptions];
extern uint8_t g_size[kMaxOptions]; // 2, or 1
extern char g_name[kMaxOptions][kNameChars];
extern int32_t g_vmin[kMaxOptions], g_vmax[kMaxOptions]; // bounds included
extern int32_t g_loaded[kMaxOptions];
extern uint8_t g_loaded_valid[kMaxOptions];
extern bool g_have_file;   // the options file supplied at least one accepted value
extern bool g_dbg_fopen;   // the options file could be opened
extern int32_t g_dbg_matched;  // accepted value lines
extern int32_t g_dbg_rejected; // value lines out of range
extern bool g_dbg_ver_bad;     // reading stopped at a format_version above 1

} // namespace game_options
