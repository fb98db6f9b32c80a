// The [[overlay]] tables of a manifest: disc ranges that a payload file of the
// package replaces whole. Each payload is read and hashed while the manifest
// is read and must match its stated SHA-256; only its length is kept. A
// package with overlays must name the exact disc of every target, since the
// payloads were cut for one disc image.
#include <limits>

#include "mods/manifest/manifest_reader.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"
#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

namespace {

constexpr TextRow<ModPatchTarget> kOverlayTargets[] = {
    {"disc_raw", ModPatchTarget::disc_raw},
    {"disc_user", ModPatchTarget::disc_user},
};

constexpr const char* kWhenFeatureKeys[] = {"package", "feature", "enabled"};

// Reads the payload, checks it against the stated hash and keeps its length.
void check_payload(const ModPackage& package, const std::string& name, ModOverlay& overlay)
{
    std::error_code ec;
    if (!path_inside_folder(package.directory, overlay.file, ec)) {
        manifest_fail(ec ? kMsgCannotOpen + overlay.file : kMsgOverlayOutside + name);
    }
    std::vector<uint8_t> payload;
    std::string error;
    if (!read_file(overlay.file, payload, &error)) manifest_fail(error);
    if (payload.empty()) manifest_fail(kMsgOverlayEmpty);
    char digest[65];
    psx_sha256_hex(payload.data(), payload.size(), digest);
    if (overlay.sha256 != digest) manifest_fail(kMsgOverlayChecksum);
    overlay.payload_size = payload.size();
    // The offset is a signed 64-bit disc position, so its end must be one too.
    if (overlay.payload_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - overlay.offset)) {
        manifest_fail(kMsgOverlayRange);
    }
}

void read_when_feature(const ManifestReading& reading, const toml::value& element, ModOverlay& overlay)
{
    if (reading.format_version <= 3) manifest_fail(kMsgWhenFeatureVersion);
    const toml::value& table = toml::find(element, "when_feature");
    check_known_keys(table, kWhenFeatureKeys, kMsgWhenFeatureKey);
    overlay.has_when_feature = true;
    overlay.when_feature_package = required_string(table, "package");
    overlay.when_feature_feature = required_string(table, "feature");
    overlay.when_feature_enabled = required_bool(table, "enabled");
    // The package need not be installed, nor declare the feature.
    if (!valid_mod_id(overlay.when_feature_package) || !valid_mod_id(overlay.when_feature_feature)) {
        manifest_fail(kMsgWhenFeatureId);
    }
}

} // namespace

void read_overlays(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    if (!reading.root.contains("overlay")) return;
    // Even an empty table needs declared features to own its entries.
    if (!reading.feature_style) manifest_fail(kMsgOverlayOwnership);
    int64_t index = 0;
    for (const toml::value& element : toml::find(reading.root, "overlay").as_array()) {
        ModOverlay overlay;
        overlay.feature = required_string(element, "feature");
        if (!find_feature(package, overlay.feature)) manifest_fail(kMsgOverlayFeature);

        const auto* target = find_text_row(kOverlayTargets, required_string(element, "target"));
        if (!target) manifest_fail(kMsgOverlayTarget);
        overlay.target = target->value;
        overlay.offset = required_integer(element, "offset");
        if (overlay.offset < 0) manifest_fail(kMsgOverlayOffset);

        const std::string name = required_string(element, "file");
        if (!safe_archive_name(name)) manifest_fail(kMsgOverlayPath);
        overlay.file = (package.directory / name).string();
        overlay.sha256 = required_string(element, "sha256");
        overlay.expected_sha256 = optional_string(element, "expected_sha256");
        if (!valid_sha256_hex(overlay.sha256)) manifest_fail(kMsgOverlayHash);
        if (!overlay.expected_sha256.empty() && !valid_sha256_hex(overlay.expected_sha256)) {
            manifest_fail(kMsgOverlayHash);
        }
        check_payload(package, name, overlay);

        overlay.order = lenient_integer(element, "order", index);
        read_conditions(element, package.options, overlay.feature, overlay.conditions, "overlay");
        if (element.contains("when_feature")) read_when_feature(reading, element, overlay);
        package.overlays.push_back(std::move(overlay));
        ++index;
    }
    if (package.overlays.empty()) return;
    for (const ModTarget& target : package.targets) {
        if (!valid_sha256_hex(target.disc_sha256)) manifest_fail(kMsgOverlayDiscHash);
    }
}

} // namespace CorvalithV4
