// The feature-owned declarations of a manifest: [[feature]] (or the implicit
// "legacy" feature of a package without it), [[option]] with the type-specific
// part of each option and the disabled_by links checked once all options are
// known, and [[resource]]. Every key of an element is read before its checks.
#include <set>
#include <utility>

#include "mods/manifest/manifest_reader.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"

namespace CorvalithV4 {

namespace {

using OwnedIds = std::set<std::pair<std::string, std::string>>; // (feature, id) pairs seen

// The table is the only way from a manifest's type text to the enum, so a new type needs a row
// here as well as a case in the switch of read_options.
constexpr TextRow<ModOptionType> kModOptionTypes[] = {
    {"boolean", ModOptionType::boolean},
    {"choice", ModOptionType::choice},
    {"integer", ModOptionType::integer},
};

// An accepted format is stored as written, so "folder" and "directory" stay two different texts in
// the package. "file" must stay listed, since read_resources falls back to it.
constexpr const char* kResourceFormats[] = {"file", "folder", "directory"};

// The first failing check of an element, in the order the messages rank.
void check_owned_id(const ModPackage& package, const std::string& feature, const std::string& id, OwnedIds& seen,
                    const char* unknown_feature, const char* bad_id)
{
    // Looks in package.features, so read_features must have filled it before options or resources
    // are read.
    if (!find_feature(package, feature)) manifest_fail(unknown_feature);
    // Ids are unique per feature: two features may both own "speed", one feature may not own it
    // twice. A malformed id fails before the emplace and shares its message with a duplicate.
    if (!valid_mod_id(id) || !seen.emplace(feature, id).second) manifest_fail(bad_id);
}

void read_integer_option(const toml::value& element, ModOption& option)
{
    option.min = required_integer(element, "min");
    option.max = required_integer(element, "max");
    option.step = lenient_integer(element, "step", 1);
    const int64_t fallback = required_integer(element, "default");
    // The step test also guards the remainder below, which is not evaluated once in_range is
    // false, so a step of 0 never divides. With min 0, max 10 and step 4, a default of 8 passes (8
    // % 4 = 0) and 6 fails (remainder 2). The maximum itself need not lie on a step.
    const bool in_range = option.min <= option.max && option.step >= 1 && option.min <= fallback &&
                          fallback <= option.max;
    // default - min is exact in unsigned arithmetic once default >= min
    if (!in_range ||
        (static_cast<uint64_t>(fallback) - static_cast<uint64_t>(option.min)) % static_cast<uint64_t>(option.step)) {
        manifest_fail(kMsgIntegerBounds);
    }
    // Defaults of every option type are kept as text in the same field, so the number is written
    // back in decimal.
    option.default_value = std::to_string(fallback);
}

void read_boolean_option(const toml::value& element, ModOption& option)
{
    option.default_value = lenient_string(element, "default", "false");
    // The comparison is exact, so "True" or "1" is refused; the fallback "false" passes.
    if (option.default_value != "true" && option.default_value != "false") manifest_fail(kMsgBooleanDefault);
}

void read_choice_option(const toml::value& element, ModOption& option)
{
    option.default_value = required_string(element, "default");
    // Stays false for an empty choice array, so a choice option without choices is refused by the
    // same check as a default that is not listed.
    bool declared = false;
    for (const toml::value& entry : toml::find(element, "choice").as_array()) {
        ModChoice choice;
        choice.value = required_string(entry, "value");
        choice.label = required_string(entry, "label");
        // Compared before the move below empties choice.value.
        declared = declared || choice.value == option.default_value;
        option.choices.push_back(std::move(choice));
    }
    if (!declared) manifest_fail(kMsgChoiceDefault);
}

void check_disabled_by_links(const ModPackage& package)
{
    for (const ModOption& option : package.options) {
        if (option.disabled_by.empty()) continue;
        // Needs its own test, because a boolean option naming itself would pass the target check
        // below.
        if (option.disabled_by == option.id) manifest_fail(kMsgDisabledBySelf);
        // The lookup stays within the option's own feature; a boolean of the same id in another
        // feature does not count.
        const ModOption* switch_option = find_option(package, option.feature, option.disabled_by);
        if (!switch_option || switch_option->type != ModOptionType::boolean) manifest_fail(kMsgDisabledByTarget);
    }
}

} // namespace

void read_features(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    // The key's presence decides, not its content: an empty feature array takes the declared path
    // and fails with kMsgNoFeatures instead of getting the legacy feature.
    reading.feature_style = reading.root.contains("feature");
    if (!reading.feature_style) {
        ModFeature implicit;
        implicit.id = kLegacyFeatureId;
        // Copied from the package, so its name, author and description must be read before this
        // runs.
        implicit.name = package.name;
        implicit.author = package.author;
        implicit.description = package.description;
        implicit.legacy = true;
        package.features.push_back(std::move(implicit));
        return;
    }
    std::set<std::string> seen;
    for (const toml::value& element : toml::find(reading.root, "feature").as_array()) {
        ModFeature feature;
        feature.id = required_string(element, "id");
        feature.name = required_string(element, "name");
        feature.author = optional_string(element, "author");
        feature.description = optional_string(element, "description");
        feature.group = optional_string(element, "group", "General");
        feature.default_enabled = lenient_bool(element, "default_enabled", false);
        if (!valid_mod_id(feature.id) || !seen.insert(feature.id).second) manifest_fail(kMsgFeatureId);
        if (feature.name.empty()) manifest_fail(kMsgFeatureName);
        package.features.push_back(std::move(feature));
    }
    if (package.features.empty()) manifest_fail(kMsgNoFeatures);
}

void read_options(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    // A null result means there is nothing to read, and no links to check either.
    const toml::array* options = optional_array(reading.root, "option");
    if (!options) return;
    OwnedIds seen;
    for (const toml::value& element : *options) {
        ModOption option;
        option.feature = owning_feature(reading, element);
        option.id = required_string(element, "id");
        option.label = required_string(element, "label");
        option.description = optional_string(element, "description");
        option.group = optional_string(element, "group", "General");
        option.disabled_by = optional_string(element, "disabled_by");
        const std::string type = required_string(element, "type");

        check_owned_id(package, option.feature, option.id, seen, kMsgOptionFeature, kMsgOptionId);
        // The row is dereferenced right after the check, which relies on manifest_fail not
        // returning.
        const auto* row = find_text_row(kModOptionTypes, type);
        if (!row) manifest_fail(kMsgOptionType);
        option.type = row->value;

        // There is no default case: a type without a case here would be stored with no default
        // value read or checked.
        switch (option.type) {
        case ModOptionType::integer: read_integer_option(element, option); break;
        case ModOptionType::boolean: read_boolean_option(element, option); break;
        case ModOptionType::choice: read_choice_option(element, option); break;
        }
        package.options.push_back(std::move(option));
    }
    // Runs after the loop so that an option may name a switch declared further down the manifest.
    check_disabled_by_links(package);
}

void read_resources(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    if (!reading.root.contains("resource")) return;
    // Even an empty table counts as using resources.
    if (reading.format_version < 5) manifest_fail(kMsgResourceVersion);
    // Separate from the set in read_options, so a resource may share its id with an option of the
    // same feature.
    OwnedIds seen;
    for (const toml::value& element : toml::find(reading.root, "resource").as_array()) {
        ModResource resource;
        resource.feature = owning_feature(reading, element);
        resource.id = required_string(element, "id");
        resource.label = required_string(element, "label");
        resource.description = lenient_string(element, "description");
        resource.file_patterns = lenient_string(element, "file_patterns");
        resource.file_description = lenient_string(element, "file_description");
        resource.format = lenient_string(element, "format", "file");
        resource.required = lenient_bool(element, "required", false);

        check_owned_id(package, resource.feature, resource.id, seen, kMsgResourceFeature, kMsgResourceId);
        if (resource.label.empty()) manifest_fail(kMsgResourceLabel);
        bool known_format = false;
        for (const char* format : kResourceFormats) known_format = known_format || resource.format == format;
        if (!known_format) manifest_fail(kMsgResourceFormat);
        package.resources.push_back(std::move(resource));
    }
}

} // namespace CorvalithV4
