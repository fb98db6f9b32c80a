// The last two sections of a manifest: [[plugin]] requests of a feature-style
// package for built-in plugins by id (whether such a plugin exists is the
// resolver's question), and the [[derived_disc]] tables of a legacy package,
// each a VCDIFF patch asset of the package that turns the stock disc image
// into a new one. The asset must be there; its hash is checked when it is used.
#include "mods/manifest/manifest_reader.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

void check_patch_asset(const ModPackage& package, const std::string& name, const ModDerivedDisc& disc)
{
    std::error_code ec;
    if (!path_inside_folder(package.directory, disc.patch, ec)) {
        manifest_fail(ec ? ec.message() : kMsgDerivedOutside + name);
    }
    const fs::file_status status = fs::status(disc.patch, ec); // follows links
    if (status.type() == fs::file_type::not_found) manifest_fail(kMsgDerivedMissing + name);
    if (ec) manifest_fail(ec.message());
    if (status.type() != fs::file_type::regular) manifest_fail(kMsgDerivedMissing + name);
}

} // namespace

void read_plugins(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    if (!reading.root.contains("plugin")) return;
    if (!reading.feature_style) manifest_fail(kMsgPluginOwnership);
    if (reading.format_version <= 4) manifest_fail(kMsgPluginVersion);
    int64_t index = 0;
    for (const toml::value& element : toml::find(reading.root, "plugin").as_array()) {
        ModPlugin plugin;
        plugin.feature = required_string(element, "feature");
        if (!find_feature(package, plugin.feature)) manifest_fail(kMsgPluginFeature);
        plugin.id = required_string(element, "id");
        if (!valid_mod_id(plugin.id)) manifest_fail(kMsgPluginId);
        plugin.order = lenient_integer(element, "order", index);
        read_conditions(element, package.options, plugin.feature, plugin.conditions, "plugin");
        package.plugins.push_back(std::move(plugin));
        ++index;
    }
}

void read_derived_discs(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    if (!reading.root.contains("derived_disc")) return;
    if (reading.feature_style) manifest_fail(kMsgDerivedOwnership);
    for (const toml::value& element : toml::find(reading.root, "derived_disc").as_array()) {
        ModDerivedDisc disc;
        disc.kind = lenient_string(element, "kind", disc.kind);
        const std::string name = required_string(element, "patch");
        disc.patch_sha256 = required_string(element, "patch_sha256");
        disc.output_size = required_integer(element, "output_size");
        disc.output_sha256 = required_string(element, "output_sha256");

        if (disc.kind != "vcdiff") manifest_fail(kMsgDerivedKind);
        if (!safe_archive_name(name)) manifest_fail(kMsgDerivedPath);
        if (!valid_sha256_hex(disc.patch_sha256) || !valid_sha256_hex(disc.output_sha256)) {
            manifest_fail(kMsgDerivedHash);
        }
        if (disc.output_size <= 0) manifest_fail(kMsgDerivedSize);
        read_conditions(element, package.options, kLegacyFeatureId, disc.conditions, "derived_disc");
        mirror_first_condition(disc.conditions, disc.when_option, disc.when_value);
        disc.patch = (package.directory / name).string();
        check_patch_asset(package, name, disc);
        package.derived_discs.push_back(std::move(disc));
    }
}

} // namespace CorvalithV4
