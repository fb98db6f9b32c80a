// manifest.toml texts as a package archive brings them. A manifest that reads
// must hold what the rest of the mod system relies on.
#include "fuzz/fuzz_file.h"
#include "mods/mods.h"

using namespace CorvalithV4;

static bool holds_its_promises(const ModPackage& p)
{
    if (p.format_version < 1 || p.format_version > 5 || !valid_mod_id(p.id) || !parse_semver(p.version).valid ||
        p.name.empty() || p.targets.empty() || p.features.empty()) {
        return false;
    }
    for (const ModOption& option : p.options) {
        if (!find_feature(p, option.feature) || !valid_mod_id(option.id) ||
            !valid_option_value(option, option.default_value)) {
            return false;
        }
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
    return p.version.find('/') == std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ModPackage package;
    std::string error;
    if (ModPackageManager::read_manifest(fuzz_write_input(data, size, ".toml"), package, &error)) {
        if (!holds_its_promises(package)) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
