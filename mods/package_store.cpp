// The package store's scan of root / "packages" / id / version and its
// read-only questions: the version in effect, whether a feature is on, and the
// values of options and resources. A version folder is stored only when its
// manifest reads and names exactly that id and version, so an installed
// package never claims a folder other than its own; any other folder with a
// manifest is left out with a note, and the rest of the store stays usable.
#include "mods/package_store.h"

#include <algorithm>

#include "mods/mod_messages.h"
#include "mods/mod_rules.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

bool fail_scan(std::string* error, const std::error_code& ec)
{
    return fail(error, kMsgCannotScan + ec.message());
}

// The sub-folders of folder (links followed), passed to visit until it
// returns false. An entry whose type cannot be read is skipped like a file; a
// folder that cannot be opened or stepped through is an error.
template <typename Visit>
bool for_each_folder(const fs::path& folder, std::string* error, Visit visit)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail_scan(error, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !visit(it->path())) return false;
    }
    if (ec) return fail_scan(error, ec);
    return true;
}

} // namespace

bool ModPackageManager::scan(std::string* error)
{
    packages.clear();
    skipped.clear();
    const fs::path packages_folder = root / "packages";
    std::error_code ec;
    if (!fs::exists(packages_folder, ec) || ec) return true;

    // By folder, whatever order the file system lists them in.
    std::vector<std::pair<fs::path, std::string>> notes;
    // Folders are followed through links, but a package is only what lies in
    // "packages": a link out of it would install whatever it points at. Such
    // a folder is left out with a note like any other it cannot take, and the
    // scan goes on; only a file system that cannot say where a path leads
    // ends it.
    enum class Place { inside, outside, unknown };
    const auto place = [&](const fs::path& folder, const fs::path& path, const char* message) {
        std::error_code inside_ec;
        if (path_inside_folder(folder, path, inside_ec)) return Place::inside;
        if (inside_ec) {
            fail_scan(error, inside_ec);
            return Place::unknown;
        }
        notes.emplace_back(path, kMsgFolderSkipped + (message + path.string()));
        return Place::outside;
    };
    const bool scanned = for_each_folder(packages_folder, error, [&](const fs::path& package_folder) {
        if (const Place where = place(packages_folder, package_folder, kMsgPackageOutside); where != Place::inside)
            return where == Place::outside;
        return for_each_folder(package_folder, error, [&](const fs::path& version_folder) {
            if (const Place where = place(packages_folder, version_folder, kMsgPackageOutside); where != Place::inside)
                return where == Place::outside;
            const fs::path manifest_path = version_folder / "manifest.toml";
            std::error_code status_ec;
            if (!fs::exists(fs::symlink_status(manifest_path, status_ec))) return true;
            if (const Place where = place(version_folder, manifest_path, kMsgManifestOutside); where != Place::inside)
                return where == Place::outside;
            ModPackage package;
            std::string unread;
            if (!read_manifest(manifest_path, package, &unread)) {
                notes.emplace_back(manifest_path, kMsgFolderSkipped + unread);
                return true;
            }
            if (package.id != package_folder.filename().string() ||
                package.version != version_folder.filename().string()) {
                notes.emplace_back(manifest_path, std::string(kMsgFolderSkipped) + kMsgPathMismatch +
                                                      manifest_path.string() + " names " + package.id + " " +
                                                      package.version);
                return true;
            }
            const std::string id = package.id;
            const std::string version = package.version;
            packages[id][version] = std::move(package);
            return true;
        });
    });
    std::sort(notes.begin(), notes.end());
    for (auto& note : notes) skipped.push_back(std::move(note.second));
    return scanned;
}

const ModSelection& ModPackageManager::selection_of(const std::string& package_id) const
{
    static const ModSelection none;
    const auto it = selections.find(package_id);
    return it == selections.end() ? none : it->second;
}

const ModPackage* ModPackageManager::selected_package(const std::string& package_id) const
{
    return find_selected(packages, package_id, selection_of(package_id));
}

bool ModPackageManager::feature_enabled(const std::string& package_id, const std::string& feature_id) const
{
    const ModPackage* version = selected_package(package_id);
    return version && package_feature_enabled(*version, selection_of(package_id), feature_id);
}

std::string ModPackageManager::feature_option_value(const std::string& package_id, const std::string& feature_id,
                                                    const std::string& option_id) const
{
    const ModPackage* version = selected_package(package_id);
    return version ? effective_option_value(*version, selection_of(package_id), feature_id, option_id) : "";
}

std::string ModPackageManager::feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                     const std::string& resource_id) const
{
    const ModPackage* version = selected_package(package_id);
    return version ? effective_resource_path(*version, selection_of(package_id), feature_id, resource_id) : "";
}

const ModPackage* find_selected(const ModInstalledMap& packages, const std::string& package_id,
                                const ModSelection& selection)
{
    const auto it = packages.find(package_id);
    if (it == packages.end() || it->second.empty()) return nullptr;
    const auto& versions = it->second;
    if (!selection.version.empty()) {
        const auto chosen = versions.find(selection.version);
        return chosen == versions.end() ? nullptr : &chosen->second;
    }
    const ModPackage* best = nullptr;
    for (const auto& [version, package] : versions) {
        if (!best || compare_semver(version, best->version) > 0) best = &package;
    }
    return best;
}

bool selection_feature_enabled(const ModSelection& selection, const ModFeature& feature)
{
    if (feature.legacy) return selection.enabled;
    const auto it = selection.features.find(feature.id);
    if (it != selection.features.end() && it->second.enabled_set) return it->second.enabled;
    return feature.default_enabled;
}

bool package_feature_enabled(const ModPackage& version, const ModSelection& selection, const std::string& feature_id)
{
    const ModFeature* feature = find_feature(version, feature_id);
    return feature && selection_feature_enabled(selection, *feature);
}

std::string effective_option_value(const ModPackage& version, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id)
{
    if (const ModFeature* feature = find_feature(version, feature_id)) {
        const std::map<std::string, std::string>* recorded = &selection.option_values;
        if (!feature->legacy) {
            const auto chosen = selection.features.find(feature_id);
            recorded = chosen == selection.features.end() ? nullptr : &chosen->second.option_values;
        }
        if (recorded) {
            if (const auto value = recorded->find(option_id); value != recorded->end()) return value->second;
        }
    }
    const ModOption* option = find_option(version, feature_id, option_id);
    return option ? option->default_value : "";
}

std::string effective_resource_path(const ModPackage& version, const ModSelection& selection,
                                    const std::string& feature_id, const std::string& resource_id)
{
    const ModFeature* feature = find_feature(version, feature_id);
    if (!feature || feature->legacy) return "";
    const auto chosen = selection.features.find(feature_id);
    if (chosen == selection.features.end()) return "";
    const auto path = chosen->second.resource_paths.find(resource_id);
    return path == chosen->second.resource_paths.end() ? "" : path->second;
}

} // namespace CorvalithV4
