// The selection editors: switching a legacy package or a feature, choosing a
// version, an option value or a resource's file or folder. Each change is
// applied whole or refused with one message and the selections as they were;
// a feature change is made on a copy of the package's selection, with the
// features it requires pulled in or the ones left without what they require
// switched off, and judged against the package's constraints before it
// replaces the selection. Nothing here writes state.toml: the selections reach
// the disk when the launcher commits them.
#include "mods/mod_constraints.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

const ModResource* find_resource(const ModPackage& version, const std::string& feature_id,
                                 const std::string& resource_id)
{
    for (const ModResource& resource : version.resources) {
        if (resource.feature == feature_id && resource.id == resource_id) return &resource;
    }
    return nullptr;
}

bool wants_directory(const ModResource& resource)
{
    return resource.format == "directory" || resource.format == "folder";
}

// Puts the changed copy of a package's selection in place when the
// package's constraints hold for it; else the selection stays as it was.
bool commit_feature_change(std::map<std::string, ModSelection>& selections, const ModPackage& version,
                           const std::string& package_id, const std::string& feature_id, ModSelection changed,
                           std::string* error)
{
    std::string failing_feature;
    std::string message;
    if (!package_constraints_satisfied(version, changed, &failing_feature, &message)) {
        return fail(error, package_id + "/" + (failing_feature.empty() ? feature_id : failing_feature) + ": " +
                               message);
    }
    selections[package_id] = std::move(changed);
    return true;
}

} // namespace

bool ModPackageManager::set_enabled(const std::string& package_id, bool enabled, std::string* error)
{
    if (!packages.count(package_id)) return fail(error, kMsgPackageNotInstalled);
    const ModPackage* version = selected_package(package_id);
    if (!version) return fail(error, kMsgSelectedNotInstalled);
    if (!is_legacy_package(*version)) return fail(error, kMsgEnablePerFeature);
    selections[package_id].enabled = enabled;
    return true;
}

bool ModPackageManager::select_version(const std::string& package_id, const std::string& version, std::string* error)
{
    const auto package = packages.find(package_id);
    if (package == packages.end() || !package->second.count(version)) return fail(error, kMsgVersionNotInstalled);
    selections[package_id].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string& package_id, const std::string& option_id,
                                   const std::string& value, std::string* error)
{
    const ModPackage* version = selected_package(package_id);
    if (!version) return fail(error, kMsgSelectedNotInstalled);
    if (!is_legacy_package(*version)) return fail(error, kMsgOptionNeedsFeature);
    const ModOption* option = find_option(*version, kLegacyFeatureId, option_id);
    if (!option) return fail(error, kMsgUnknownPackageOption);
    if (!valid_option_value(*option, value)) return fail(error, kMsgInvalidOptionValue);
    selections[package_id].option_values[option_id] = value;
    return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& package_id, const std::string& feature_id,
                                            bool enabled, std::string* error)
{
    const ModPackage* version = selected_package(package_id);
    const ModFeature* feature = version ? find_feature(*version, feature_id) : nullptr;
    if (!feature || feature->legacy) return fail(error, kMsgUnknownPackageFeature);
    ModSelection changed = selections[package_id];
    if (enabled) {
        std::set<std::string> visited;
        if (!apply_feature_requirements(*version, changed, feature_id, visited, error)) return false;
    }
    ModFeatureSelection& chosen = changed.features[feature_id];
    chosen.enabled = enabled;
    chosen.enabled_set = true;
    if (!enabled) cascade_unsatisfied_feature_requirements(*version, changed);
    return commit_feature_change(selections, *version, package_id, feature_id, std::move(changed), error);
}

bool ModPackageManager::set_feature_option(const std::string& package_id, const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error)
{
    const ModPackage* version = selected_package(package_id);
    const ModFeature* feature = version ? find_feature(*version, feature_id) : nullptr;
    const ModOption* option = feature ? find_option(*version, feature_id, option_id) : nullptr;
    if (!option || feature->legacy) return fail(error, kMsgUnknownFeatureOption);
    if (!valid_option_value(*option, value)) return fail(error, kMsgInvalidFeatureOptionValue);
    ModSelection changed = selections[package_id];
    changed.features[feature_id].option_values[option_id] = value;
    cascade_unsatisfied_feature_requirements(*version, changed);
    return commit_feature_change(selections, *version, package_id, feature_id, std::move(changed), error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id, const std::string& path,
                                                  std::string* error)
{
    const ModPackage* version = selected_package(package_id);
    const ModFeature* feature = version ? find_feature(*version, feature_id) : nullptr;
    const ModResource* resource = feature ? find_resource(*version, feature_id, resource_id) : nullptr;
    if (!resource || feature->legacy) return fail(error, kMsgUnknownFeatureResource);
    if (path.empty()) return fail(error, kMsgResourcePathEmpty);
    // Links are followed: the program opens what the link points at. A path
    // that cannot be looked at is neither kind.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool directory = wants_directory(*resource);
    if (ec || (directory ? !fs::is_directory(status) : !fs::is_regular_file(status))) {
        return fail(error, directory ? kMsgResourceNotDirectory : kMsgResourceNotFile);
    }
    selections[package_id].features[feature_id].resource_paths[resource_id] = path;
    return true;
}

} // namespace CorvalithV4
