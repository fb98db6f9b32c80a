// The package header of a manifest (the top-level keys with the author links
// and their checks), then [[target]], [[dependency]] and conflicts. Author
// links and the source address are checked as they are read, before the
// header checks, so their messages win over a bad format_version.
#include <set>

#include "mods/manifest/manifest_reader.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"

namespace CorvalithV4 {

namespace {

// Appends one entry per table in file order. With no author_link key it returns early and the
// package's list stays as it was. The set lives only for this call and serves to spot repeated
// names.
void read_author_links(ManifestReading& reading)
{
    const toml::array* links = optional_array(reading.root, "author_link");
    if (!links) return;
    std::set<std::string> names;
    for (const toml::value& element : *links) {
        ModAuthorLink link;
        link.name = required_string(element, "name");
        link.url = required_string(element, "url");
        // The empty test comes first, so an empty name never enters the set. insert reports false
        // for a name already present: a second link named "Home" fails, while "home" passes
        // because the comparison is exact.
        if (link.name.empty() || !names.insert(link.name).second) manifest_fail(kMsgAuthorLinkName);
        if (!valid_web_url(link.url)) manifest_fail(kMsgAuthorLinkUrl);
        reading.package.author_links.push_back(std::move(link));
    }
}

// The version becomes a folder name under the package's id.
bool safe_version_folder(const std::string& version)
{
    // The explicit length 3 keeps the zero byte in the search set; without it the string would end
    // after the backslash. "1.0/2" is refused because find_first_of stops at the slash.
    return version.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

} // namespace

// Fills the package first and tests most values afterwards, so the order of the tests decides
// which message a manifest with several mistakes gets. It must run before the overlay, patch and
// derived disc readers, which rely on the format version or package directory set here.
void read_header(ManifestReading& reading)
{
    const toml::value& root = reading.root;
    ModPackage& package = reading.package;

    // Kept wide until the range test: 4294967297 narrowed to 32 bits first would become 1 and
    // pass.
    reading.format_version = required_integer(root, "format_version");
    package.id = required_string(root, "id");
    package.version = required_string(root, "version");
    package.name = required_string(root, "name");
    package.author = optional_string(root, "author");
    read_author_links(reading);

    package.description = optional_string(root, "description");
    package.license = optional_string(root, "license");
    package.source_name = optional_string(root, "source_name");
    package.source_url = optional_string(root, "source_url");
    // An empty address skips both the check and the default label, so a source_name given alone is
    // kept as written.
    if (!package.source_url.empty()) {
        if (!valid_web_url(package.source_url)) manifest_fail(kMsgSourceUrl);
        if (package.source_name.empty()) package.source_name = "Project page";
    }

    package.resolver = optional_string(root, "resolver", "declarative");
    package.save_compatibility = optional_string(root, "save_compatibility", "shared");
    package.directory = reading.manifest_path.parent_path();

    // The range is checked on the integer as written, before it is narrowed.
    if (reading.format_version < 1 || reading.format_version > 5) manifest_fail(kMsgFormatVersion);
    package.format_version = static_cast<int32_t>(reading.format_version);
    if (!valid_mod_id(package.id)) manifest_fail(kMsgPackageId);
    if (!parse_semver(package.version).valid) manifest_fail(kMsgSemver);
    if (!safe_version_folder(package.version)) manifest_fail(kMsgVersionFolder);
    if (package.name.empty()) manifest_fail(kMsgNameEmpty);
    // Only the prefix is compared; whatever follows "builtin:" is not examined here.
    if (package.resolver != "declarative" && !package.resolver.starts_with("builtin:")) manifest_fail(kMsgResolver);
    if (package.save_compatibility != "shared" && package.save_compatibility != "isolated") {
        manifest_fail(kMsgSaveCompatibility);
    }
}

// Must run before read_overlays, which goes through these targets and requires a well-formed disc
// hash on each. Here both hashes are stored as written.
void read_targets(ManifestReading& reading)
{
    if (const toml::array* targets = optional_array(reading.root, "target")) {
        for (const toml::value& element : *targets) {
            ModTarget target;
            target.game_id = required_string(element, "game_id");
            target.exe_sha256 = optional_string(element, "exe_sha256");
            target.disc_sha256 = optional_string(element, "disc_sha256");
            if (target.game_id.empty()) manifest_fail(kMsgTargetGameId);
            reading.package.targets.push_back(std::move(target));
        }
    }
    // Testing the filled list covers a missing key and an empty array alike.
    if (reading.package.targets.empty()) manifest_fail(kMsgNoTargets);
}

void read_dependencies(ManifestReading& reading)
{
    const toml::array* dependencies = optional_array(reading.root, "dependency");
    if (!dependencies) return;
    for (const toml::value& element : *dependencies) {
        ModRequirement requirement;
        requirement.id = required_string(element, "id");
        // Without a version the requirement becomes "*"; the text is stored without being parsed
        // here.
        requirement.version = optional_string(element, "version", "*");
        if (!valid_mod_id(requirement.id)) manifest_fail(kMsgDependencyId);
        reading.package.dependencies.push_back(std::move(requirement));
    }
}

void read_conflicts(ManifestReading& reading)
{
    if (!reading.root.contains("conflicts")) return;
    // Conflicts are plain strings, not tables, so the array is converted in one step, and a
    // non-string element makes toml::find throw before any id is checked.
    reading.package.conflicts = toml::find<std::vector<std::string>>(reading.root, "conflicts");
    for (const std::string& id : reading.package.conflicts) {
        if (!valid_mod_id(id)) manifest_fail(kMsgConflictId);
    }
}

} // namespace CorvalithV4
