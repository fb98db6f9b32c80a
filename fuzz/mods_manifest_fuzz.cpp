// manifest.toml texts as a package archive brings them, read in a package
// folder that holds the fixture packages' payloads and patch assets so that
// overlays and derived discs can read through. A manifest that reads must hold
// what the rest of the mod system relies on, and resolves, with every feature
// switched on, into a plan that keeps the plan's promises.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "mods/mods.h"

using namespace CorvalithV4;
namespace fs = std::filesystem;

namespace {

// One package folder per process, filled once from the fixtures.
const fs::path& package_folder()
{
    // The lambda runs on the first call only. Later inputs get the same path back and replace just
    // manifest.toml, so the fixture copy is paid for once per process.
    static const fs::path folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps fuzzers running side by side from writing each other's manifest.
        const fs::path dir =
            fs::path((tmp && *tmp) ? tmp : "/tmp") / ("corvalith_fuzz_mods_" + std::to_string(getpid()));
        const fs::path fixtures = fs::path(CORVALITH_SOURCE_DIR) / "tests/mods/fixtures/mods/packages";
        fs::create_directories(dir);
        // Both fixtures go into the same folder. Without overwrite_existing a path they share, or
        // a file left by an earlier process with the same id, would make the copy throw.
        const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
        fs::copy(fixtures / "widescreen/1.2.0", dir, options);
        fs::copy(fixtures / "hud/1.0.0", dir, options);
        // The atexit handler must be a plain function and can't capture dir, so the path sits in a
        // static. It is constructed before the handler is registered, hence destroyed after the
        // handler has run.
        static std::string remove_at_exit;
        remove_at_exit = dir.string();
        std::atexit([] {
            // The error_code overload keeps a failed removal from throwing during exit, which
            // would terminate the process.
            std::error_code ec;
            fs::remove_all(remove_at_exit, ec);
        });
        return dir;
    }();
    return folder;
}

bool options_hold(const ModPackage& p)
{
    for (const ModOption& option : p.options) {
        if (!find_feature(p, option.feature) || !valid_mod_id(option.id) ||
            !valid_option_value(option, option.default_value)) {
            return false;
        }
        // The switch is looked up within the option's own feature, has to be boolean, and may not
        // be the option itself.
        if (!option.disabled_by.empty()) {
            const ModOption* switch_option = find_option(p, option.feature, option.disabled_by);
            if (!switch_option || switch_option->type != ModOptionType::boolean || option.disabled_by == option.id) {
                return false;
            }
        }
    }
    for (const ModResource& resource : p.resources) {
        if (!find_feature(p, resource.feature) || !valid_mod_id(resource.id) || resource.label.empty()) return false;
    }
    return true;
}

bool constraints_hold(const ModPackage& p)
{
    for (const ModConstraint& c : p.constraints) {
        if (!find_feature(p, c.feature)) return false;
        if (c.kind == ModConstraintKind::requires_feature) {
            // A required option and its value come as a pair: both empty or both given.
            if (!find_feature(p, c.requires_feature) || c.requires_option.empty() != c.requires_value.empty()) {
                return false;
            }
            continue;
        }
        // An id with no matching option reads as an empty string. Constraints are tested against
        // the package's defaults, so untouched settings must already satisfy them.
        const auto default_of = [&](const std::string& id) {
            const ModOption* option = find_option(p, c.feature, id);
            return option ? option->default_value : std::string();
        };
        if (c.options.size() < 2 || !constraint_satisfied(p, c, default_of, nullptr)) return false;
    }
    return true;
}

// Every byte a patch writes lies in its guard, and its place is one the runtime can index.
bool patches_hold(const ModPackage& p)
{
    for (const ModPatch& patch : p.patches) {
        const uint64_t length = patch.expected.size();
        if (length == 0 || patch.address < 0 || !find_feature(p, patch.feature)) return false;
        const auto address = static_cast<uint64_t>(patch.address);
        if (patch.target == ModPatchTarget::main_exe) {
            // The end is exclusive: 4 bytes at 0xFFFFFFFC end exactly at the bound and pass, 5
            // bytes fail.
            if (address + length > 0x100000000ull) return false;
        } else {
            // A write may not cross a sector. With 2048-byte sectors, address 4090 is sector 1,
            // offset 2042, so 6 bytes fit and 7 don't. The sector index must also fit in 32 bits.
            const uint64_t sector = patch.target == ModPatchTarget::disc_raw ? 2352 : 2048;
            if (address % sector + length > sector || address / sector > 0xFFFFFFFFull) return false;
        }
        // Only a patch with literal bytes alone must match the guard's length; fields and option
        // values are measured separately below.
        if (patch.fields.empty() && patch.replace_from_option.empty() && patch.replace.size() != length) return false;
        for (const ModPatchField& field : patch.fields) {
            // Literal bytes count as they are, otherwise the encoding sets the width. The offset
            // is compared with length first, so the subtraction can't wrap: in a 4-byte guard,
            // width 2 at offset 3 exceeds the 1 byte left.
            const uint64_t width = field.replace.empty() ? value_encoding_width(field.encoding) : field.replace.size();
            if (field.offset < 0 || static_cast<uint64_t>(field.offset) > length ||
                width > length - static_cast<uint64_t>(field.offset)) {
                return false;
            }
        }
        if (!patch.replace_from_option.empty()) {
            const uint64_t width = value_encoding_width(patch.replace_from_encoding);
            if (patch.replace_from_offset < 0 || static_cast<uint64_t>(patch.replace_from_offset) > length ||
                width > length - static_cast<uint64_t>(patch.replace_from_offset)) {
                return false;
            }
        }
    }
    return true;
}

bool disc_changes_hold(const ModPackage& p)
{
    for (const ModOverlay& overlay : p.overlays) {
        // A negative offset is rejected before INT64_MAX - offset is computed, so that can't
        // overflow, and the overlay's end stays within a signed 64-bit offset.
        if (overlay.payload_size == 0 || overlay.offset < 0 || !valid_sha256_hex(overlay.sha256) ||
            overlay.payload_size > static_cast<uint64_t>(INT64_MAX - overlay.offset)) {
            return false;
        }
    }
    // Overlays oblige every target to name its disc by hash; without overlays the hash is not
    // checked here.
    if (!p.overlays.empty()) {
        for (const ModTarget& target : p.targets) {
            if (!valid_sha256_hex(target.disc_sha256)) return false;
        }
    }
    for (const ModPlugin& plugin : p.plugins) {
        if (!find_feature(p, plugin.feature) || !valid_mod_id(plugin.id)) return false;
    }
    for (const ModDerivedDisc& disc : p.derived_discs) {
        if (disc.kind != "vcdiff" || disc.output_size <= 0 || !valid_sha256_hex(disc.patch_sha256) ||
            !valid_sha256_hex(disc.output_sha256)) {
            return false;
        }
    }
    return true;
}

bool holds_its_promises(const ModPackage& p)
{
    // The check for empty targets also protects resolves_soundly, which takes targets.front() and
    // is called only after this function has returned true.
    if (p.format_version < 1 || p.format_version > 5 || !valid_mod_id(p.id) || !parse_semver(p.version).valid ||
        p.name.empty() || p.targets.empty() || p.features.empty() || p.version.find('/') != std::string::npos) {
        return false;
    }
    return options_hold(p) && constraints_hold(p) && patches_hold(p) && disc_changes_hold(p);
}

// The package alone in a store, everything switched on, for its first target.
bool resolves_soundly(const ModPackage& p)
{
    ModPackageManager store;
    store.packages[p.id][p.version] = p;
    ModSelection& selection = store.selections[p.id];
    selection.enabled = true;
    for (const ModFeature& feature : p.features) {
        selection.features[feature.id].enabled = true;
        selection.features[feature.id].enabled_set = true;
    }
    const ModTarget& target = p.targets.front();
    const ModResolution plan = store.resolve(target.game_id, target.exe_sha256, target.disc_sha256);
    // Three signs must agree: ok, no messages, and a well-formed fingerprint. A refusal therefore
    // carries at least one message and no valid fingerprint.
    if (plan.ok != plan.messages.empty() || plan.ok != valid_sha256_hex(plan.fingerprint)) return false;
    if (!plan.ok) return plan.packages.empty() && plan.writes.empty() && plan.overlays.empty() && plan.plugins.empty();
    if (plan.derived_discs.size() > 1) return false;
    for (const ModResolution::Write& write : plan.writes) {
        if (write.expected.empty()) return false;
        if (write.fields.empty() && write.replacement.size() != write.expected.size()) return false;
        // Fields must be in ascending order without overlap, though they may touch. In an 8-byte
        // guard, 4 bytes at 0 followed by 2 at 4 pass; the second at 3 fails because end is
        // already 4.
        uint64_t end = 0;
        for (const ModResolution::Write::Field& field : write.fields) {
            if (field.bytes.empty() || field.offset < end || field.offset + field.bytes.size() > write.expected.size()) {
                return false;
            }
            end = field.offset + field.bytes.size();
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path manifest = package_folder() / "manifest.toml";
    FILE* f = std::fopen(manifest.c_str(), "wb");
    if (!f) std::abort();
    // An empty input leaves an empty manifest. A short write aborts, since the reader would
    // otherwise judge a text other than the input.
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    // Closing flushes the text to disk before read_manifest opens the path.
    std::fclose(f);

    ModPackage package;
    std::string error;
    if (ModPackageManager::read_manifest(manifest, package, &error)) {
        // The order matters: resolving assumes a package that has passed the first check.
        if (!holds_its_promises(package) || !resolves_soundly(package)) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
