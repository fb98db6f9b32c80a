// A key=value file beside the game configuration, read through the lookup the
// overlay set-up worker uses (trust check, size cap, parser), and the same
// bytes as an autocompile command split into words.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_folder.h"
#include "host/overlay_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::filesystem::path config = [] {
        std::filesystem::create_directories(fuzz_folder() / "cfg");
        std::filesystem::create_directories(fuzz_folder() / "exe");
        return fuzz_folder() / "cfg";
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        FILE* f = std::fopen((config / ".corvalith.env").c_str(), "wb");
        if (!f) return 0;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    OverlayEnvSettings settings;
    std::filesystem::path folder;
    const bool found = overlay_env_lookup(config, fuzz_folder() / "exe", &settings, &folder);
    // A file that sets a key ends the search at once, with what it says.
    const OverlayEnvSettings direct = overlay_env_parse(text);
    if ((direct.has_captures || direct.has_capture_root) &&
        (!found || folder != config || settings.captures != direct.captures ||
         settings.capture_root != direct.capture_root))
        __builtin_trap();
    std::vector<std::string> words;
    overlay_split_command(text, &words);
    return 0;
}
