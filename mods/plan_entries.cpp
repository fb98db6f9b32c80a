// A package's other plan entries: the derived discs of a switched-on legacy
// package, the disc overlays with their payloads, the built-in plugins it
// asks for and the files or folders the user chose for its features. Every
// overlay payload is read whole and hashed again on each resolution, so that
// a payload changed since installation never reaches the disc.
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/plugin_registry.h"
#include "mods/resolver_phases.h"
#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

namespace {

// The feature is declared and on; an entry of an undeclared feature is skipped.
bool switched_on(const ModPlanPackage& package, const std::string& feature_id)
{
    return package_feature_enabled(package.version, package.selection, feature_id);
}

// Whether a feature of another (or the same) package is on: false unless
// that package takes part and its version declares the feature.
bool active_feature_on(const ModActiveSet& active, const ModPackageManager& store, const std::string& package_id,
                       const std::string& feature_id)
{
    const auto it = active.find(package_id);
    return it != active.end() && package_feature_enabled(*it->second, store.selection_of(package_id), feature_id);
}

// Reads an overlay's payload and checks it against what the manifest promised.
bool read_payload(const ModPlanPackage& package, const ModOverlay& overlay, std::vector<uint8_t>& payload,
                  std::vector<std::string>& messages)
{
    std::string error;
    if (!read_file(overlay.file, payload, &error)) {
        messages.push_back(feature_problem(package.version.id, overlay.feature, ": " + error));
        return false;
    }
    char digest[65];
    psx_sha256_hex(payload.data(), payload.size(), digest);
    if (payload.size() != overlay.payload_size || overlay.sha256 != digest) {
        messages.push_back(feature_problem(package.version.id, overlay.feature, kMsgOverlayChanged));
        return false;
    }
    return true;
}

} // namespace

void add_derived_discs(const ModPlanPackage& package, ModResolution& plan)
{
    if (!is_legacy_package(package.version) || !package.selection.enabled) return;
    for (const ModDerivedDisc& disc : package.version.derived_discs) {
        if (!conditions_hold(package, kLegacyFeatureId, disc.conditions)) continue;
        plan.derived_discs.push_back(
            {disc.kind, disc.patch, disc.patch_sha256, disc.output_size, disc.output_sha256, package.version.id});
    }
}

void add_overlays(const ModPlanPackage& package, const ModActiveSet& active, const ModPackageManager& store,
                  ModResolution& plan)
{
    std::vector<const ModOverlay*> overlays;
    for (const ModOverlay& overlay : package.version.overlays) {
        if (!switched_on(package, overlay.feature) || !conditions_hold(package, overlay.feature, overlay.conditions)) {
            continue;
        }
        if (overlay.has_when_feature &&
            active_feature_on(active, store, overlay.when_feature_package, overlay.when_feature_feature) !=
                overlay.when_feature_enabled) {
            continue;
        }
        overlays.push_back(&overlay);
    }
    sort_by_order(overlays);

    for (const ModOverlay* overlay : overlays) {
        std::vector<uint8_t> payload;
        if (!read_payload(package, *overlay, payload, plan.messages)) continue;
        plan.overlays.push_back({overlay->target, static_cast<uint64_t>(overlay->offset), std::move(payload),
                                 overlay->sha256, overlay->expected_sha256, package.version.id, overlay->feature});
    }
}

void add_plugins(const ModPlanPackage& package, ModResolution& plan)
{
    std::vector<const ModPlugin*> plugins;
    for (const ModPlugin& plugin : package.version.plugins) {
        if (switched_on(package, plugin.feature) && conditions_hold(package, plugin.feature, plugin.conditions)) {
            plugins.push_back(&plugin);
        }
    }
    sort_by_order(plugins);

    const auto& registry = registered_plugins();
    for (const ModPlugin* plugin : plugins) {
        const auto it = registry.find(plugin->id);
        if (it == registry.end() || (!it->second.activate && !it->second.vblank)) {
            plan.messages.push_back(
                feature_problem(package.version.id, plugin->feature, kMsgPluginUnavailable + plugin->id));
            continue;
        }
        plan.plugins.push_back({plugin->id, package.version.id, plugin->feature});
    }
}

void add_resources(const ModPlanPackage& package, ModResolution& plan)
{
    for (const ModResource& resource : package.version.resources) {
        if (!switched_on(package, resource.feature)) continue;
        // Not looked at here: the selection editor checks a path when it is chosen.
        std::string path = effective_resource_path(package.version, package.selection, resource.feature, resource.id);
        if (!path.empty()) {
            plan.resources.push_back({package.version.id, resource.feature, resource.id, std::move(path)});
        } else if (resource.required) {
            plan.messages.push_back(
                feature_problem(package.version.id, resource.feature, kMsgResourceNotSelected + resource.id));
        }
    }
}

} // namespace CorvalithV4
