// The recompiler block of game.toml. The code generator reads the same keys
// with its own reader; this side validates them so a faulty block stops the
// load with a precise message, and keeps the members that shape compiled code.
#include "config/recompiler_block.h"

#include <set>
#include <stdexcept>

#include <fmt/core.h>

#include "config/toml_read.h"

namespace CorvalithV4 {

namespace {

// Checks the [recompiler] table, its patch entries and the function lists, and writes the results
// straight into the caller's GameConfig. read_recompiler_block needs config_path and project_root
// filled in beforehand, since the first goes into its messages and the second anchors the paths.
// read_recompiler_lists relies on the table that the first call has proved present. Errors leave
// as std::runtime_error, and members assigned before one keep their new values.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Guest segments alias one RAM location: KUSEG, KSEG0 and KSEG1 differ only in
// the top three bits.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;

void read_patches(const toml::value& recompiler, const std::string& path_text, std::vector<RecompilerPatch>& out)
{
    // Patches are optional. The early return matters because toml::find throws on a missing key.
    if (!recompiler.contains("patch")) return;
    std::set<std::string> ids;
    std::set<uint32_t> physical;
    for (const toml::value& entry : toml::find(recompiler, "patch").as_array()) {
        RecompilerPatch patch;
        patch.id = toml::find<std::string>(entry, "id");
        patch.address = static_cast<uint32_t>(
            parse_hex(toml::find<std::string>(entry, "address"), "recompiler.patch.address"));
        patch.expected = static_cast<uint32_t>(
            parse_hex(toml::find<std::string>(entry, "expected"), "recompiler.patch.expected"));
        patch.replacement = static_cast<uint32_t>(
            parse_hex(toml::find<std::string>(entry, "replacement"), "recompiler.patch.replacement"));
        if (const auto note = find_strict<std::string>(entry, "note")) patch.note = *note;

        if (patch.id.empty()) fail("recompiler.patch.id must not be empty");
        // MIPS instructions are four bytes wide, so 0x80010004 passes and 0x80010006 (remainder 2)
        // is refused.
        if (patch.address % 4 != 0) {
            fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path_text,
                             patch.id, patch.address));
        }
        if (!ids.insert(patch.id).second) {
            fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path_text, patch.id));
        }
        // 0x80010000 and 0xA0010000 both mask to 0x00010000, so the second of them is refused. The
        // mask serves the comparison alone: the stored patch keeps the address as written.
        if (!physical.insert(patch.address & kPhysicalMask).second) {
            fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} "
                             "(KUSEG/KSEG aliases are one site)",
                             path_text, patch.address & kPhysicalMask));
        }
        out.push_back(std::move(patch));
    }
}

bool ends_with_ci(const std::string& text, const char* suffix)
{
    // suffix must be four lower-case characters and text at least four long. With three, size() -
    // 4 would wrap around and substr would throw.
    return ascii_lower(text.substr(text.size() - 4)) == suffix;
}

} // namespace

std::string default_out_stem(const std::string& exe_value)
{
    const std::string name = std::filesystem::path(exe_value).filename().string();
    // The length test has to come first, because it guards the subtraction in ends_with_ci.
    // "disc/Main.EXE" gives "Main", while "MAIN.EXE.1" comes back whole.
    if (name.size() > 3 && (ends_with_ci(name, ".bin") || ends_with_ci(name, ".exe"))) {
        return name.substr(0, name.size() - 4);
    }
    return name;
}

void read_recompiler_block(const toml::value& root, const std::string& exe_value, GameConfig& config)
{
    const std::string path_text = config.config_path.string();
    const toml::value* t = find_table(root, "recompiler");
    if (!t) fail(fmt::format("{}: missing [recompiler] block", path_text));

    const auto seeds = find_strict<std::string>(*t, "seeds");
    if (!seeds) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path_text));
    config.seeds_path = resolve_against(config.project_root, *seeds);
    // An absent optional path leaves the member as the caller passed it in, whereas out_dir and
    // strict below are overwritten with their defaults.
    if (const auto v = find_strict<std::string>(*t, "bios_thunks")) {
        config.bios_thunks_path = resolve_against(config.project_root, *v);
    }
    if (const auto v = find_strict<std::string>(*t, "bios_config")) {
        config.bios_config_path = resolve_against(config.project_root, *v);
    }
    config.out_dir = resolve_against(config.project_root, find_strict<std::string>(*t, "out_dir").value_or("generated"));
    config.strict = find_strict<bool>(*t, "strict").value_or(true);
    // The two words are matched case and all: "Reachable" is refused.
    if (const auto v = find_strict<std::string>(*t, "discovery")) {
        if (*v != "whole-image" && *v != "reachable") {
            fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path_text));
        }
        config.discovery = *v;
    }
    // A written out_stem is taken verbatim; only the derived one loses its extension.
    if (const auto v = find_strict<std::string>(*t, "out_stem")) {
        config.out_stem = *v;
    } else {
        config.out_stem = default_out_stem(exe_value);
    }
    read_patches(*t, path_text, config.patches);
}

void read_recompiler_lists(const toml::value& root, GameConfig& config)
{
    if (const toml::value* shards = find_table(root, "data_shards")) {
        config.data_shard_funcs = find_hex_list(*shards, "funcs", "data_shards.funcs");
    }
    // toml::find throws instead of returning null, so this must run after read_recompiler_block
    // has accepted the table.
    const toml::value& t = toml::find(root, "recompiler");
    config.mod_function_entry_funcs =
        find_hex_list(t, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    config.hot_funcs = find_hex_list(t, "hot_funcs", "recompiler.hot_funcs");
    config.load_charge_batch = find_strict<bool>(t, "load_charge_batch").value_or(false);
    config.load_charge_batch_funcs =
        find_hex_list(t, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    // Batching switched on without a list of its own covers the hot functions, so hot_funcs has to
    // be read before this point. A list given in the file wins, and with the switch off the list
    // stays as read.
    if (config.load_charge_batch && config.load_charge_batch_funcs.empty()) {
        config.load_charge_batch_funcs = config.hot_funcs;
    }
}

} // namespace CorvalithV4
