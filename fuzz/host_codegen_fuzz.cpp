// What the setup host reads from the outside while it builds: the generator's
// output, line by line as the generate and rebuild jobs read it (progress
// lines and plain lines), the release service's answer as the toolchain
// update check reads it and compares with the installed pack's version, and a
// pack's version file. The same bytes feed each.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "host/codegen_jobs.h"
#include "host/toolchain.h"
#include "host/toolchain_install.h"

namespace {

// The runner keeps at most this many characters of a line it shows.
constexpr size_t kShownMax = 479;
constexpr size_t kProgressMax = 239;

void check_progress(void*, const char* text, float)
{
    if (text && (!*text || std::strlen(text) > kProgressMax)) __builtin_trap();
}

bool tag_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The runner's line stream: line feeds end lines, carriage returns at the
    // end go, empty lines are skipped, long lines come in 16,383-byte pieces.
    CliOutputState state;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, std::min<size_t>(end - start, 16383));
        start = end + 1;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        cli_take_output_line(line.c_str(), &state, check_progress, nullptr);
        if (state.last_line.size() > kShownMax || state.last_error.size() > kShownMax) __builtin_trap();
    }
    (void)cli_progress_pct(text.c_str());

    // The release answer: a tag is always a piece of the answer.
    const std::string tag = toolchain_release_tag(text);
    if (!tag.empty() && text.find(tag) == std::string::npos) __builtin_trap();

    // An install folder name never leaves the store nor takes "latest".
    const std::string folder = toolchain_version_tag(text);
    if (folder.empty() || folder.size() > 79 || folder == "latest" || folder[0] == '.') __builtin_trap();
    for (char c : folder)
        if (!tag_character(c)) __builtin_trap();

    static const std::filesystem::path pack = fuzz_folder();
    if (FILE* f = std::fopen((pack / "vantrel-toolchain.json").c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    char version[64] = "";
    const bool has_version = read_pack_version_head(pack.c_str(), 2047, version, sizeof version);
    if (has_version && std::strlen(version) >= sizeof version) __builtin_trap();

    // The update check's order of the pack's version and the answer's tag.
    const char* installed = has_version ? version : text.c_str();
    const std::string latest = tag.empty() ? text : tag;
    if (version_cmp(installed, latest.c_str()) != -version_cmp(latest.c_str(), installed) ||
        version_cmp(latest.c_str(), latest.c_str()) != 0)
        __builtin_trap();
    return 0;
}
