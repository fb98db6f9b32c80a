// The package store of one mods folder: the installed package versions found
// under "packages" / id / version, the user's selections with the file
// "state.toml" that keeps them between runs, the manifest reader, and the
// read-only questions the rest of the mod system asks (which version is in
// effect, whether a feature is on, what an option or resource is set to), and
// the rules for the files a package brings; installing package archives and
// removing versions; the selection setters; and the resolver, which turns
// the selections into a mod plan (mod_plan.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_plan.h"

namespace CorvalithV4 {

// package id -> version text -> the package read from that version's folder.
using ModInstalledMap = std::map<std::string, std::map<std::string, ModPackage>>;

struct ModPackageManager {
    std::filesystem::path root; // the mods folder
    ModInstalledMap packages;
    std::map<std::string, ModSelection> selections; // one entry per package id touched or read
    // One note for each version folder the last scan left out although it
    // holds a manifest: "package folder skipped: " and why.
    std::vector<std::string> skipped;

    // Reads one manifest.toml into package, which is first reset to a fresh
    // record. False at the first broken rule, with error (when given) set to the
    // manifest path, ": " and the message; package is then partly filled (or
    // untouched when the file did not parse) and must be discarded. Never throws.
    static bool read_manifest(const std::filesystem::path& manifest_path, ModPackage& package,
                              std::string* error);

    // Rebuilds packages and skipped from root / "packages"; the selections
    // stay. A version folder whose manifest does not read, or names another
    // id or version than its folders, is skipped with a note in skipped and
    // the scan goes on; so is a package or version folder that a symbolic
    // link takes out of "packages", or one whose manifest a link takes out of
    // its version folder. A folder that cannot be opened or looked at fails
    // the scan.
    bool scan(std::string* error);

    // The version in effect for the id (its selection, or the newest), or null.
    const ModPackage* selected_package(const std::string& package_id) const;
    bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
    std::string feature_option_value(const std::string& package_id, const std::string& feature_id,
                                     const std::string& option_id) const;
    std::string feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                      const std::string& resource_id) const;

    // Replaces the selections with the content of root / "state.toml" (none
    // when the file does not exist). On false the selections read before the
    // fault stay, and error holds the file's path, ": " and the reason.
    bool load_state(std::string* error);

    // Writes the selections to root / "state.toml", creating root first. The
    // file is replaced whole or not at all.
    bool save_state(std::string* error) const;

    // Installs a package archive (a ZIP file with manifest.toml at its root)
    // as root / "packages" / id / version, through a staging folder named
    // root / ".staging" / "install-<decimal CRC-32 of the archive>", and
    // stores it in packages. On false nothing is installed, packages and the
    // selections are unchanged, and error says why: an archive fault, the
    // manifest's "<archive path>/manifest.toml: <message>" (its files named
    // inside the archive, not in the staging folder, which is gone), a
    // version already installed, or a staging folder left by an interrupted
    // install of the same archive.
    bool install_archive(const std::filesystem::path& archive_path, std::string* package_id, std::string* version,
                         std::string* error);

    // Deletes an installed version's folder and drops it from packages (the
    // id too when no version is left). The selections stay, except that a
    // choice of this version, while another is left, gives way to the newest
    // one left. Refused while it is the version in effect with a feature on,
    // or while an enabled package's dependency accepts this version.
    bool remove_version(const std::string& package_id, const std::string& version, std::string* error);

    // The selection setters. Each applies its change whole or returns false
    // with one message and the selections as they were, except that the
    // feature setters keep a new, default entry for the package once their
    // first checks passed. None of them writes state.toml.

    // Switches a legacy package, whose version in effect must be installed.
    bool set_enabled(const std::string& package_id, bool enabled, std::string* error);
    // Chooses an installed version by its exact text; option and feature
    // choices stay as they are.
    bool select_version(const std::string& package_id, const std::string& version, std::string* error);
    // Sets an option of a legacy package.
    bool set_option(const std::string& package_id, const std::string& option_id, const std::string& value,
                    std::string* error);
    // Switches a feature, with the features it requires when switching on, or
    // switching off those that required it; refused when the package's
    // constraints would then fail ("<package>/<feature>: <message>").
    bool set_feature_enabled(const std::string& package_id, const std::string& feature_id, bool enabled,
                             std::string* error);
    // Sets a feature's option; features whose requirements no longer hold
    // are switched off, and the constraints are judged as above.
    bool set_feature_option(const std::string& package_id, const std::string& feature_id, const std::string& option_id,
                            const std::string& value, std::string* error);
    // Chooses the file or folder (as the resource's format asks, links
    // followed) for a feature's resource; the file is not opened here.
    bool set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                   const std::string& resource_id, const std::string& path, std::string* error);

    // The selection of the id, or a default one when it has none.
    const ModSelection& selection_of(const std::string& package_id) const;

    // The mod plan of the installed versions and the selections for one game
    // image: the game id and the lower-case SHA-256 texts of its executable
    // and disc image, compared byte for byte with the packages' targets. Every
    // problem is reported inside the plan, which is ok only without a single
    // message. Changes nothing; reads the overlay payloads, the plugin
    // registry and the built-in resolvers.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                          const std::string& disc_sha256) const;
};

// The installed version that the selection chooses: its explicit version (null
// when that one is not installed), else the highest by compare_semver, the
// first in byte order winning a tie.
const ModPackage* find_selected(const ModInstalledMap& packages, const std::string& package_id,
                                const ModSelection& selection);

// Whether a feature of this version is on: the implicit feature follows the
// selection's switch, any other its explicit choice or else its default.
bool selection_feature_enabled(const ModSelection& selection, const ModFeature& feature);

// The same for a feature named by id; an id the version does not declare is never on.
bool package_feature_enabled(const ModPackage& version, const ModSelection& selection, const std::string& feature_id);

// The value an option holds: the recorded one, else the option's default, else
// empty text when the version declares no such option.
std::string effective_option_value(const ModPackage& version, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);

// The path chosen for a resource of an explicit feature, or empty text.
std::string effective_resource_path(const ModPackage& version, const ModSelection& selection,
                                    const std::string& feature_id, const std::string& resource_id);

// Reads the whole regular file, byte for byte, into out. False with error
// (when given) set to "cannot open <path>", "archive is too large" (over
// 256 MiB) or "cannot read <path>" (also for a folder, FIFO or device, which
// are never opened); out is then unchanged.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);

// Whether name may name a file inside a package folder: 1 to 512 bytes
// without a NUL byte, not beginning with '/', a backslash or a drive letter
// and ':', and without an empty, "." or ".." element once lexically
// normalised (so it cannot climb out of the folder it is joined to, or name
// the folder itself). No file access.
bool safe_archive_name(const std::string& name);

// Whether path, with every symbolic link on it followed, lies inside folder
// (itself followed): a link in a package may point within the package only.
// False with ec set when the file system could not say.
bool path_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path,
                        std::error_code& ec);

// The TOML basic string (quotes included) that reads back as exactly text.
std::string quote_toml(const std::string& text);

} // namespace CorvalithV4
