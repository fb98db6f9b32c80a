// game.toml texts as the [controller] line edit meets them after Play: any
// text is edited without a crash, and once the file has its [controller]
// table the edit settles: editing the result again changes nothing but stray
// carriage returns (each edit drops one at the end of a line).
#include <string>

#include "config/controller_switch.h"
#include "config/regular_file.h"
#include "fuzz/fuzz_file.h"

namespace {

std::string edited(const std::filesystem::path& path, bool value)
{
    if (!CorvalithV4::upsert_game_toml_controller_bool(path, "multitap_analog", value)) __builtin_trap();
    std::string text;
    if (!CorvalithV4::read_regular_file(path, 1u << 26, &text)) __builtin_trap();
    std::erase(text, '\r');
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path& path = fuzz_write_input(data, size, ".toml");
    edited(path, true);
    const std::string once = edited(path, false);
    const std::string twice = edited(path, false);
    if (once != twice) __builtin_trap();
    if (once.find("multitap_analog = false") == std::string::npos) __builtin_trap();
    return 0;
}
