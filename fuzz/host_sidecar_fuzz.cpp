// The one-line side-car files bios.cfg, disc.cfg and rom.cfg beside the
// executable, which the launcher, the setup host and users write: read as the
// start-up reads them (the first line, line ends dropped, at most a path's
// length), as the relaunch and the generate job read bios.cfg (at most 1,099
// characters, trailing blanks dropped too), and the disc path in its launch
// form. What was read, written back by the start-up's writer, reads the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "host/host_files.h"
#include "host/launch_paths.h"

namespace {

// The first line of text, at most max characters, without trailing
// characters from `dropped`.
std::string first_line(const std::string& text, size_t max, const char* dropped)
{
    std::string line = text.substr(0, std::min(text.find('\n'), max));
    while (!line.empty() && std::string(dropped).find(line.back()) != std::string::npos) line.pop_back();
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::filesystem::path exe_dir = [] {
        std::filesystem::create_directories(fuzz_folder() / "exe");
        return fuzz_folder() / "exe";
    }();
    const std::string argv0 = (exe_dir / "corvalith").string();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"bios.cfg", "disc.cfg", "rom.cfg"}) {
        FILE* f = std::fopen((exe_dir / name).c_str(), "wb");
        if (!f) return 0;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }

    const std::string bios = read_cached_path(argv0.c_str(), "bios.cfg");
    if (bios != first_line(text, 4096, "\r\n")) __builtin_trap();
    if (host_first_line((exe_dir / "bios.cfg").string(), 1099) != first_line(text, 1099, "\r\n\t ")) __builtin_trap();

    const std::string disc = read_cached_path(argv0.c_str(), "disc.cfg");
    if (!disc.empty() && normalize_disc_path_for_launch(disc).empty()) __builtin_trap();

    // A path with a line break is refused by the writer; any other reads back whole.
    const std::string rom = read_cached_path(argv0.c_str(), "rom.cfg");
    if (rom.find('\r') == std::string::npos) {
        write_cached_path(argv0.c_str(), "rom.cfg", rom);
        if (read_cached_path(argv0.c_str(), "rom.cfg") != rom) __builtin_trap();
    }
    return 0;
}
