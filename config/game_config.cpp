// game.toml loading: the project-root probe, [game] (or [program]) with the
// executable layout filled from its PS-X EXE header where the file leaves it
// out, the disc list and expectations, [netplay], the recompiler block, the
// load-acceleration probe, the widescreen tables, then the runtime block. The
// first fault ends the load, so the order of the steps in load_game_config is
// the order in which faults are reported.
#include "config/game_config.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>

#include "config/exe_header.h"
#include "config/recompiler_block.h"
#include "config/regular_file.h"
#include "config/toml_read.h"
#include "config/widescreen_block.h"

namespace CorvalithV4 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

constexpr int kProjectRootProbeFolders = 8; // the config's folder and seven ancestors
constexpr const char* kProjectRootMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
constexpr uint32_t kDefaultStackBase = 0x801FFFF0u;

toml::value parse_document(const std::filesystem::path& config_path)
{
    const std::string path_text = config_path.string();
    std::string text;
    // Only a regular file is read: a FIFO named game.toml must not hang start-up.
    if (!read_regular_file(config_path, std::numeric_limits<size_t>::max(), &text)) {
        throw std::runtime_error("toml::parse: file open error -> " + path_text); // the library's wording
    }
    // Ill-formed UTF-8 inside a literal string trips an assertion in the TOML
    // library while it formats its own message, deep nesting exhausts its
    // recursion, and integers beyond 64 bits are clamped by it without a word;
    // all three are refused here first, like any other syntax error.
    if (const std::string problem = toml_precheck(text); !problem.empty()) {
        fail(fmt::format("TOML syntax error in {}: {}", path_text, problem));
    }
    try {
        return parse_toml_text(text, path_text);
    } catch (const toml::syntax_error& e) {
        fail(fmt::format("TOML syntax error in {}: {}", path_text, e.what()));
    }
}

struct ExeLayoutKeys {
    std::optional<uint32_t> load_address, entry_pc, text_size, stack_base;
};

// Fills the executable layout from the keys, else from the header, else the
// defaults. The executable is opened only when a key is missing.
void fill_exe_layout(const ExeLayoutKeys& keys, GameConfig& config)
{
    std::optional<Corvalith::PS1ExeHeader> header;
    if (!keys.load_address || !keys.entry_pc || !keys.text_size || !keys.stack_base) {
        std::string ignored; // an unreadable header only matters if a key is missing too
        if (auto image = Corvalith::PS1ExeParser::parse_file(config.exe_path, ignored)) header = image->header;
    }

    if (keys.load_address) config.load_address = *keys.load_address;
    else if (header) config.load_address = header->load_address;
    else fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");

    if (keys.entry_pc) config.entry_pc = *keys.entry_pc;
    else if (header) config.entry_pc = header->initial_pc;
    else config.entry_pc = config.load_address;

    if (keys.text_size) config.text_size = *keys.text_size;
    else if (header) config.text_size = (header->code_size + 0xFFFu) & ~0xFFFu;
    else fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");

    if (keys.stack_base) config.stack_base = *keys.stack_base;
    else if (header && header->saved_sp != 0) config.stack_base = header->saved_sp;
    else config.stack_base = kDefaultStackBase;
}

// [game], else [program]; returns the exe (or rom) text as written.
std::string read_game_table(const toml::value& root, GameConfig& config)
{
    const std::string path_text = config.config_path.string();
    const toml::value* game = find_table(root, "game");
    if (!game) game = find_table(root, "program");
    if (!game) fail(fmt::format("{}: missing [game] (or [program]) block", path_text));
    const toml::value& g = *game;

    config.name = toml::find<std::string>(g, "name");
    config.id = find_strict<std::string>(g, "id").value_or("");
    // The id is joined into the overlay cache root and the options file's
    // path, so it must not step out of the folder it names a file in.
    if (config.id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        config.id.find("..") != std::string::npos) {
        fail(fmt::format("{}: [game] id must not contain '/', '\\', '..' or a NUL byte: it names the game's cache "
                         "and state files",
                         path_text));
    }
    config.region = find_strict<std::string>(g, "region").value_or("");
    if (const auto players = find_strict<int64_t>(g, "players")) {
        config.players = static_cast<int32_t>(static_cast<uint32_t>(*players));
    }
    std::optional<std::string> exe = find_strict<std::string>(g, "exe");
    if (!exe) exe = find_strict<std::string>(g, "rom");
    if (!exe) fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", path_text));
    config.exe_path = resolve_against(config.project_root, *exe);

    ExeLayoutKeys keys;
    keys.load_address = find_hex(g, "load_address", "game.load_address");
    keys.entry_pc = find_hex(g, "entry_pc", "game.entry_pc");
    keys.text_size = find_hex(g, "text_size", "game.text_size");
    keys.stack_base = find_hex(g, "stack_base", "game.stack_base");
    fill_exe_layout(keys, config);

    if (g.contains("discs")) {
        for (const toml::value& disc : toml::find(g, "discs").as_array()) {
            config.disc_paths.push_back(resolve_against(config.project_root, toml::get<std::string>(disc)));
        }
    } else if (const auto disc = find_strict<std::string>(g, "disc")) {
        config.disc_paths.push_back(resolve_against(config.project_root, *disc));
    }
    if (const auto crc = find_hex(g, "disc_crc", "game.disc_crc")) {
        config.disc_crc = *crc;
        config.has_disc_crc = true;
    }
    config.disc_sha1 = ascii_lower(find_strict<std::string>(g, "disc_sha1").value_or(""));
    return *exe;
}

void read_netplay_table(const toml::value& root, GameConfig& config)
{
    const toml::value* t = find_table(root, "netplay");
    if (!t) return;
    config.netplay_require_cue = find_strict<bool>(*t, "require_cue").value_or(false);
    if (const auto tracks = find_strict<int64_t>(*t, "required_tracks")) {
        config.netplay_required_tracks = static_cast<int32_t>(static_cast<uint32_t>(*tracks));
    }
    if (const auto lba = find_strict<int64_t>(*t, "required_leadout_lba")) {
        config.netplay_required_leadout_lba = static_cast<uint32_t>(*lba);
        config.netplay_has_required_leadout_lba = true;
    }
    config.netplay_required_disc_fp = ascii_lower(find_strict<std::string>(*t, "required_disc_fp").value_or(""));

    config.netplay_local_viewport = ascii_lower(find_strict<std::string>(*t, "local_viewport").value_or(""));
    const std::string& viewport = config.netplay_local_viewport;
    if (!viewport.empty() && viewport != "vertical_split") {
        fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", viewport));
    }
    config.netplay_local_viewport_aspect =
        ascii_lower(find_strict<std::string>(*t, "local_viewport_aspect").value_or(""));
    const std::string& aspect = config.netplay_local_viewport_aspect;
    if (!aspect.empty()) {
        if (aspect != "16:9" && aspect != "21:9" && aspect != "adaptive") {
            fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'",
                             aspect));
        }
        if (viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
    }
}

} // namespace

std::filesystem::path find_project_root(const std::filesystem::path& config_folder)
{
    std::filesystem::path folder = config_folder;
    for (int looked = 0; looked < kProjectRootProbeFolders; ++looked) {
        for (const char* marker : kProjectRootMarkers) {
            std::error_code ec;
            if (std::filesystem::exists(folder / marker, ec)) return folder;
        }
        const std::filesystem::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = parent;
    }
    return config_folder;
}

GameConfig load_game_config(const std::filesystem::path& path)
{
    GameConfig config;
    std::error_code ec;
    // An empty path has no absolute form; it names no file either.
    config.config_path = path.empty() ? path : std::filesystem::absolute(path, ec);
    if (ec) config.config_path = path;
    const auto type =
        path.empty() ? std::filesystem::file_type::not_found : std::filesystem::status(config.config_path, ec).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
        fail(fmt::format("game config not found: {}", config.config_path.string()));
    }
    config.project_root = find_project_root(config.config_path.parent_path());

    const toml::value root = parse_document(config.config_path);
    const std::string exe_value = read_game_table(root, config);
    read_netplay_table(root, config);
    read_recompiler_block(root, exe_value, config);
    if (const toml::value* video = find_table(root, "video")) {
        config.offer_vulkan = find_strict<bool>(*video, "offer_vulkan").value_or(false);
    }
    read_recompiler_lists(root, config);
    read_load_accel_block(root, config);
    read_widescreen_block(root, config);
    config.runtime = parse_runtime_block(root, config.project_root);
    return config;
}

} // namespace CorvalithV4
