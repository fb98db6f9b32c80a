// read_manifest: reads one manifest.toml into a ModPackage and validates all of
// it in one pass, reading the sections in the fixed order of kManifestSections.
// The first broken rule ends the reading, so that order decides which message
// a manifest with several faults gets. Also the option conditions of patches,
// overlays, plugins and derived discs.
#include <algorithm>
#include <set>

#include "mods/manifest/manifest_reader.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

namespace {

using SectionReader = void (*)(ManifestReading&);

// Reading order: later sections check their entries against what the earlier
// ones read (features, then the options they own, and so on).
constexpr SectionReader kManifestSections[] = {
    read_header,    read_targets,     read_dependencies, read_conflicts, read_features, read_options,
    read_resources, read_constraints, read_patches,      read_overlays,  read_plugins,  read_derived_discs,
};

} // namespace

void manifest_fail(const std::string& message) { throw ManifestError(message); }

std::string owning_feature(const ManifestReading& reading, const toml::value& element)
{
    return reading.feature_style ? required_string(element, "feature") : kLegacyFeatureId;
}

void read_conditions(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature_id,
                     ModConditions& conditions, const std::string& context)
{
    const std::string when_option = optional_string(entry, "when_option");
    const std::string when_value = optional_string(entry, "when_value");
    if (when_option.empty() != when_value.empty()) manifest_fail(context + kMsgConditionPair);
    if (!when_option.empty()) conditions[when_option] = when_value;

    if (entry.contains("when")) {
        ModConditions when; // every value must be a string before any is taken
        for (const auto& [option_id, value] : toml::find(entry, "when").as_table()) {
            when[option_id] = value.as_string().str;
        }
        for (const auto& [option_id, value] : when) {
            const auto [it, inserted] = conditions.emplace(option_id, value);
            if (!inserted && it->second != value) manifest_fail(context + kMsgConditionConflict + option_id);
        }
    }
    for (const auto& [option_id, value] : conditions) {
        const ModOption* option = find_option(options, feature_id, option_id);
        if (!option) manifest_fail(context + kMsgConditionOption);
        if (!valid_option_value(*option, value)) manifest_fail(context + kMsgConditionValue);
    }
}

void mirror_first_condition(const ModConditions& conditions, std::string& when_option, std::string& when_value)
{
    when_option = conditions.empty() ? std::string() : conditions.begin()->first;
    when_value = conditions.empty() ? std::string() : conditions.begin()->second;
}

void check_known_keys(const toml::value& table, std::span<const char* const> known, const std::string& message)
{
    // The library keeps keys unordered; byte order names the same key every time.
    std::set<std::string> unknown;
    for (const auto& entry : table.as_table()) {
        const std::string& key = entry.first;
        if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) == known.end()) {
            unknown.insert(key);
        }
    }
    if (!unknown.empty()) manifest_fail(message + *unknown.begin());
}

bool ModPackageManager::read_manifest(const std::filesystem::path& manifest_path, ModPackage& package,
                                      std::string* error)
{
    try {
        const toml::value root = read_toml_document(manifest_path);
        package = ModPackage{};
        ManifestReading reading{manifest_path, root, package};
        for (const SectionReader read_section : kManifestSections) read_section(reading);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = manifest_path.string() + ": " + e.what();
        return false;
    }
}

} // namespace CorvalithV4
