// Game option texts as a user hands them over: each input is read as
// game_options.toml (it loads or fails with a message) and as the per-game
// options file of a table armed with the options it declared, or with a fixed
// set when it declared none. Every range the loader accepts must reach the
// table's 32-bit bounds unchanged.
#include <exception>
#include <string>
#include <vector>

#include "config/game_options.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path& path = fuzz_write_input(data, size, ".options");
    CorvalithV4::GameOptions options;
    try {
        options = CorvalithV4::load_game_options(path);
    } catch (const std::exception& e) {
        if (!*e.what()) __builtin_trap();
    }
    if (options.options.empty()) {
        options.options = {{"difficulty", 0x800F0000, 1, 0, true, 0, 3}, {"volume", 0x800F0002, 2, 0, false, 0, 0}};
    }
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins, maxs;
    for (const CorvalithV4::GameOption& o : options.options) {
        addrs.push_back(o.addr);
        sizes.push_back(static_cast<uint8_t>(o.size));
        names.push_back(o.name.c_str());
        mins.push_back(o.has_range ? static_cast<int32_t>(o.min) : INT32_MIN);
        maxs.push_back(o.has_range ? static_cast<int32_t>(o.max) : INT32_MAX);
        // The loader lets through only bounds that the table holds unchanged.
        if (o.has_range && (mins.back() != o.min || maxs.back() != o.max)) __builtin_trap();
    }
    game_options_configure(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                           static_cast<int32_t>(addrs.size()));
    if (game_options::g_count > game_options::kMaxOptions) __builtin_trap();
    for (int i = 0; i < game_options::g_count; ++i) {
        if (game_options::g_loaded_valid[i] &&
            (game_options::g_loaded[i] < game_options::g_vmin[i] || game_options::g_loaded[i] > game_options::g_vmax[i])) {
            __builtin_trap();
        }
    }
    return 0;
}
