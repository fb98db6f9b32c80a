// game.toml as a user hands it to the configuration loader: any file either
// loads or fails with a message; nothing else may escape.
#include "config/game_config.h"
#include "fuzz/fuzz_file.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const CorvalithV4::GameConfig config = CorvalithV4::load_game_config(fuzz_write_input(data, size, ".toml"));
        if (config.name.empty() && config.config_path.empty()) __builtin_trap();
    } catch (const std::exception& e) {
        if (!*e.what()) __builtin_trap(); // every failure carries a message
    }
    return 0;
}
