// Game options: game_options.toml read strictly into descriptors, and the
// option table armed from them and the per-game options file. The options file
// is read as simple lines ("name=value", "#" comments); its key is taken
// exactly as written, so "name = 5" names the option "name " and matches
// nothing. Values out of an option's range are counted and dropped.
#include "config/game_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>
#include <toml.hpp>
#include <unistd.h>

#include "config/regular_file.h"
#include "config/toml_read.h"

namespace game_options {

int32_t g_count = 0;
char g_path[kPathChars];
uint32_t g_addr[kMaxOptions];
uint8_t g_size[kMaxOptions];
char g_name[kMaxOptions][kNameChars];
int32_t g_vmin[kMaxOptions], g_vmax[kMaxOptions];
int32_t g_loaded[kMaxOptions];
uint8_t g_loaded_valid[kMaxOptions];
bool g_have_file = false;
bool g_dbg_fopen = false;
int32_t g_dbg_matched = 0;
int32_t g_dbg_rejected = 0;
bool g_dbg_ver_bad = false;

namespace {

constexpr int kLinePiece = 256; // lines are read in pieces of at most 255 characters
constexpr long long kNewestFormat = 1;
constexpr const char* kFormatKey = "format_version";

// Copies text into a fixed field, cut to fit with its terminator.
template <size_t N>
void copy_cut(char (&field)[N], const char* text)
{
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

int find_option(const char* name)
{
    for (int i = 0; i < g_count; ++i) {
        if (std::strcmp(g_name[i], name) == 0) return i;
    }
    return -1;
}

// Reads the options file; returns the number of accepted value lines, or -1
// when a format_version newer than this reader stopped it.
int read_options_file(FILE* f)
{
    int accepted = 0;
    char line[kLinePiece];
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const long long value = std::strtoll(eq + 1, nullptr, 0);
        if (std::strcmp(line, kFormatKey) == 0) {
            if (value > kNewestFormat) return -1;
            continue;
        }
        const int i = find_option(line);
        if (i < 0) continue;
        if (value < g_vmin[i] || value > g_vmax[i]) {
            ++g_dbg_rejected;
            continue;
        }
        g_loaded[i] = static_cast<int32_t>(value);
        g_loaded_valid[i] = 1;
        ++accepted;
    }
    return accepted;
}

} // namespace

} // namespace game_options

namespace CorvalithV4 {

GameOptions load_game_options(const std::filesystem::path& path)
{
    GameOptions out;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec) || ec) return out;

    std::string text, error;
    if (!read_regular_file(path, std::numeric_limits<size_t>::max(), &text, &error)) throw std::runtime_error(error);
    if (const std::string why = toml_precheck(text); !why.empty()) {
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", path.string(), why));
    }
    const toml::value doc = parse_toml_text(text, path.string());
    if (!doc.contains("option")) return out;

    for (const toml::value& entry : toml::find(doc, "option").as_array()) {
        GameOption o;
        o.name = toml::find<std::string>(entry, "name");
        o.addr = static_cast<uint32_t>(
            parse_hex(toml::find<std::string>(entry, "addr"), fmt::format("game_options [[option]] '{}' addr", o.name)));
        o.size = static_cast<int32_t>(static_cast<uint32_t>(toml::find<int64_t>(entry, "size")));
        if (o.size != 1 && o.size != 2) {
            throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, o.size));
        }
        if (entry.contains("init_store_pc")) {
            o.init_store_pc = static_cast<uint32_t>(parse_hex(toml::find<std::string>(entry, "init_store_pc"),
                                                              fmt::format("game_options '{}' init_store_pc", o.name)));
        }
        if (entry.contains("max")) {
            o.max = toml::find<int64_t>(entry, "max");
            o.min = entry.contains("min") ? toml::find<int64_t>(entry, "min") : 0;
            // The option table holds its bounds in 32 bits: a wider one would
            // wrap there and refuse every saved value.
            for (const auto& [bound, value] : {std::pair{"max", o.max}, std::pair{"min", o.min}}) {
                if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
                    throw std::runtime_error(fmt::format("game_options '{}' {} ({}) is outside {}..{}", o.name, bound,
                                                         value, std::numeric_limits<int32_t>::min(),
                                                         std::numeric_limits<int32_t>::max()));
                }
            }
            if (o.max < o.min) {
                throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
            }
            o.has_range = true;
        }
        out.options.push_back(std::move(o));
    }
    return out;
}

} // namespace CorvalithV4

extern "C" void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                                       const char* const* names, const int32_t* mins, const int32_t* maxs,
                                       int32_t count)
{
    using namespace game_options;
    g_count = 0;
    if (!path || count <= 0 || !addrs || !sizes || !names) return;

    copy_cut(g_path, path);
    const int n = count < kMaxOptions ? count : kMaxOptions;
    for (int i = 0; i < n; ++i) {
        g_addr[i] = addrs[i];
        g_size[i] = sizes[i] == 2 ? 2 : 1;
        copy_cut(g_name[i], names[i] ? names[i] : "");
        g_vmin[i] = mins ? mins[i] : std::numeric_limits<int32_t>::min();
        g_vmax[i] = maxs ? maxs[i] : std::numeric_limits<int32_t>::max();
        g_loaded_valid[i] = 0;
    }
    g_count = n;
    g_have_file = false;
    g_dbg_fopen = false;
    g_dbg_matched = 0;
    g_dbg_rejected = 0;
    g_dbg_ver_bad = false;

    // A FIFO or device in the file's place is not waited on: no values then.
    const int fd = CorvalithV4::open_regular_file(path);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return;
    }
    g_dbg_fopen = true;
    const int accepted = read_options_file(f);
    std::fclose(f);
    if (accepted < 0) {
        g_dbg_ver_bad = true;
        return;
    }
    g_dbg_matched = accepted;
    g_have_file = accepted > 0;
}
