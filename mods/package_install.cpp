// Installing a package archive into the store and removing an installed
// version. An archive is checked whole, then extracted into a staging folder
// of its own under root / ".staging", its manifest read there, and the folder
// renamed into packages / id / version: a failed install leaves no version
// behind, and the installed map and the selections change only on success.
// A removal is refused while the version is switched on or an enabled
// package depends on it.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "mods/mod_constraints.h"
#include "mods/mod_messages.h"
#include "mods/package_archive.h"
#include "mods/package_store.h"
#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

bool fail_system(std::string* error, const char* message, const std::error_code& ec)
{
    return fail(error, message + ec.message());
}

// Removes the staging folder, with what was extracted into it, unless the
// install succeeded and the folder became the version folder.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    ~StagingFolder()
    {
        std::error_code ec;
        if (!published_) fs::remove_all(path_, ec);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const fs::path& path() const { return path_; }
    void published() { published_ = true; }

private:
    fs::path path_;
    bool published_ = false;
};

// 0 when the whole file is written, else the system's error number.
int write_whole_file(const fs::path& path, std::span<const uint8_t> bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Extracts the entries in directory order; a later file of the same name
// replaces an earlier one.
bool extract_entries(std::span<const uint8_t> archive, const std::vector<ZipEntry>& entries, const fs::path& staging,
                     std::string* error)
{
    for (const ZipEntry& entry : entries) {
        const fs::path destination = staging / entry.name;
        std::error_code ec;
        if (entry.directory) {
            fs::create_directories(destination, ec);
            if (ec) return fail_system(error, kMsgArchiveDirectory, ec);
            continue;
        }
        ZipEntryData data;
        if (!read_zip_entry(archive, entry, data, error)) return false;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fail_system(error, kMsgArchiveParent, ec);
        // The system's reason follows the name: a full disk must say so.
        if (const int err = write_whole_file(destination, data.bytes); err != 0) {
            return fail(error, kMsgArchiveExtract + entry.name + ": " + std::strerror(err));
        }
    }
    return true;
}

// The manifest read in the staging folder named its files there.
void move_package_files(ModPackage& package, const fs::path& from, const fs::path& to)
{
    const auto moved = [&](const std::string& file) {
        const fs::path relative = fs::path(file).lexically_relative(from);
        return relative.empty() ? file : (to / relative).string();
    };
    for (ModOverlay& overlay : package.overlays) overlay.file = moved(overlay.file);
    for (ModDerivedDisc& disc : package.derived_discs) disc.patch = moved(disc.patch);
    package.directory = to;
}

// Whether a version folder lies inside root / "packages" once every link on
// its way is followed: a version text or a linked package folder must not
// let an install or a removal reach elsewhere.
// A file system that cannot say gives failure_message and its reason.
bool inside_packages(const fs::path& root, const fs::path& folder, const char* failure_message, std::string* error)
{
    std::error_code ec;
    if (path_inside_folder(root / "packages", folder, ec)) return true;
    return ec ? fail_system(error, failure_message, ec) : fail(error, kMsgPackageOutside + folder.string());
}

// The staging folder is gone once the install fails: the reader's message
// (which names the manifest, its payloads and, in a TOML syntax error, the
// manifest again) names the files inside the archive the user picked.
void name_the_archive(std::string& message, const fs::path& staging, const fs::path& archive)
{
    const std::string from = staging.string();
    const std::string to = archive.string();
    for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
        message.replace(at, from.size(), to);
}

bool has_enabled_feature(const ModPackage& version, const ModSelection& selection)
{
    for (const ModFeature& feature : version.features) {
        if (selection_feature_enabled(selection, feature)) return true;
    }
    return false;
}

} // namespace

bool ModPackageManager::install_archive(const fs::path& archive_path, std::string* package_id, std::string* version,
                                        std::string* error)
{
    std::vector<uint8_t> archive;
    if (!read_file(archive_path, archive, error)) return false;
    std::vector<ZipEntry> entries;
    if (!read_zip_directory(archive, entries, error)) return false;
    const bool has_manifest = std::any_of(entries.begin(), entries.end(), [](const ZipEntry& entry) {
        return !entry.directory && entry.name == "manifest.toml";
    });
    if (!has_manifest) return fail(error, kMsgNoRootManifest);

    std::error_code ec;
    const fs::path staging_root = root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec) return fail_system(error, kMsgStagingRoot, ec);
    // Named by the archive's content: a folder left by an interrupted install
    // of the same archive is the user's to look at, never silently reused.
    const uint32_t archive_crc = psx_crc32(archive.data(), archive.size());
    const fs::path staging_path = staging_root / ("install-" + std::to_string(archive_crc));
    if (fs::exists(fs::symlink_status(staging_path, ec))) return fail(error, kMsgStagingExists + staging_path.string());
    if (!fs::create_directory(staging_path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        return fail_system(error, kMsgStagingCreate, ec);
    }
    StagingFolder staging(staging_path);

    if (!extract_entries(archive, entries, staging.path(), error)) return false;
    ModPackage package;
    if (!read_manifest(staging.path() / "manifest.toml", package, error)) {
        if (error) name_the_archive(*error, staging.path(), archive_path);
        return false;
    }

    const fs::path destination = root / "packages" / package.id / package.version;
    if (fs::exists(fs::symlink_status(destination, ec))) return fail(error, kMsgAlreadyInstalled);
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail_system(error, kMsgPackageDirectory, ec);
    if (!inside_packages(root, destination, kMsgPublish, error)) return false;
    fs::rename(staging.path(), destination, ec);
    if (ec) return fail_system(error, kMsgPublish, ec);
    staging.published();

    move_package_files(package, staging.path(), destination);
    if (package_id) *package_id = package.id;
    if (version) *version = package.version;
    const std::string id = package.id;
    const std::string version_text = package.version;
    packages[id][version_text] = std::move(package);
    return true;
}

bool ModPackageManager::remove_version(const std::string& package_id, const std::string& version, std::string* error)
{
    const ModPackage* in_effect = selected_package(package_id);
    if (in_effect && in_effect->version == version && has_enabled_feature(*in_effect, selection_of(package_id))) {
        return fail(error, kMsgRemoveActive);
    }
    // Whether another installed version would also meet a dependent's
    // requirement does not count: the user removes this one on purpose.
    for (const auto& [other_id, versions] : packages) {
        if (other_id == package_id) continue;
        const ModPackage* dependent = selected_package(other_id);
        if (!dependent || !has_enabled_feature(*dependent, selection_of(other_id))) continue;
        for (const ModRequirement& dependency : dependent->dependencies) {
            if (dependency.id == package_id && version_satisfies(version, dependency.version)) {
                return fail(error, kMsgRemoveRequired + other_id);
            }
        }
    }
    const auto package = packages.find(package_id);
    if (package == packages.end() || !package->second.count(version)) return fail(error, kMsgVersionNotInstalled);
    const fs::path folder = package->second.at(version).directory;
    if (!inside_packages(root, folder, kMsgCannotRemove, error)) return false;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail_system(error, kMsgCannotRemove, ec);
    package->second.erase(version);
    if (package->second.empty()) {
        packages.erase(package);
        return true;
    }
    // A choice of a version that is gone would hide the package and fail
    // every Play; the newest left takes its place, with the other choices kept.
    const auto selection = selections.find(package_id);
    if (selection != selections.end() && selection->second.version == version) selection->second.version.clear();
    return true;
}

} // namespace CorvalithV4
