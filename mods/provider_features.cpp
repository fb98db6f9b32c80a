// The provider table's feature view: one flat list of the features of every
// installed package's version in effect (a legacy package shows as its one
// implicit feature, whose changes go to the package-level setters), each
// with its options, choices, resources and the preview plan's diagnostics
// that name it, and the slots that switch a feature, set a feature option and
// choose a resource path. Before the first commit the preview plan is empty,
// so no feature shows a diagnostic. The diagnostics of no package and no
// feature (both ids empty) are the store's own findings.
#include <filesystem>

#include "mods/mod_rules.h"
#include "mods/provider_records.h"
#include "mods/runtime_messages.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

// The value recorded for the feature (package-level for the implicit one), else the default.
std::string feature_value(const ModPackage& version, const ModOption& option)
{
    // Has the form fill_option expects, which uses it for the option itself and for the one named
    // in its disabled_by.
    return runtime_mods().manager.feature_option_value(version.id, option.feature, option.id);
}

// The index-th entry of the feature list, with its version.
bool feature_at(int index, const ModPackage*& version, const ModFeature*& feature)
{
    // The two out parameters are written only on success, so callers start them at null.
    if (index < 0) return false;
    const ModPackageManager& manager = runtime_mods().manager;
    // Counts down through the packages: with 2 features in the first and 3 in the second, index 3
    // fails against 2, becomes 1 and picks the second feature of the second package.
    size_t remaining = static_cast<size_t>(index);
    for (const auto& entry : manager.packages) {
        const ModPackage* in_effect = manager.selected_package(entry.first);
        // provider_feature_count leaves out the same packages; the two walks must agree, or
        // indexes below the count would find nothing.
        if (!in_effect) continue;
        if (remaining < in_effect->features.size()) {
            version = in_effect;
            feature = &in_effect->features[remaining];
            return true;
        }
        // Cannot wrap below zero, since remaining is at least this size once the test above has
        // failed.
        remaining -= in_effect->features.size();
    }
    return false;
}

// Indexes of the feature's option slot refer to this filtered list, not to version.options. If the
// options belong to features a, b, a in turn, index 1 of a is the third option. The pointers lead
// into version and last no longer than it does.
std::vector<const ModOption*> provider_feature_options(const ModPackage& version, const std::string& feature_id)
{
    std::vector<const ModOption*> options;
    for (const ModOption& option : version.options)
        if (option.feature == feature_id) options.push_back(&option);
    return options;
}

// Serves the resource count, the resource getter and sent_resource alike, so all three see the
// same resources in the same order.
std::vector<const ModResource*> feature_resources(const ModPackage& version, const std::string& feature_id)
{
    std::vector<const ModResource*> resources;
    for (const ModResource& resource : version.resources)
        if (resource.feature == feature_id) resources.push_back(&resource);
    return resources;
}

// Whether the diagnostic names (package, feature) on either side; the other
// side is its counterpart.
bool diagnostic_matches(const ModResolution::Diagnostic& diagnostic, const std::string& package,
                        const std::string& feature)
{
    // Package and feature must match on the same side. A diagnostic between two features therefore
    // shows under both of them, but not under a feature that shares only the package.
    return (diagnostic.package == package && diagnostic.feature == feature) ||
           (diagnostic.other_package == package && diagnostic.other_feature == feature);
}

// Keeps the plan's order, on which the diagnostic indexes rest. The pointers lead into the
// preview, which finish_change replaces, so they must not outlive the slot.
std::vector<const ModResolution::Diagnostic*> matching_diagnostics(const std::string& package,
                                                                   const std::string& feature)
{
    std::vector<const ModResolution::Diagnostic*> found;
    for (const ModResolution::Diagnostic& diagnostic : runtime_mods().preview.diagnostics)
        if (diagnostic_matches(diagnostic, package, feature)) found.push_back(&diagnostic);
    return found;
}

// The package and feature a slot was sent (texts handed back, see
// provider_records.h): the feature among those of the package's version in
// effect.
struct SentFeature {
    // Resolved id, used for every manager call in place of the launcher's text.
    std::string package;
    const ModPackage* version = nullptr; // null when the package is not installed
    std::string feature;
};

// The package comes first because its version supplies the candidate features. The version may be
// null even where this returns true, so callers that read from it test it themselves. The error
// may be null, as the read slots pass it.
bool sent_feature(const char* package_id, const char* feature_id, SentFeature& sent, std::string* error)
{
    if (!sent_package(package_id, sent.package, error)) return false;
    sent.version = runtime_mods().manager.selected_package(sent.package);
    const auto list = [&sent](const auto& each) {
        if (!sent.version) return;
        for (const ModFeature& feature : sent.version->features) each(feature.id);
    };
    return resolve_sent(feature_id, kSentIdBytes, list, kMsgSentFeatureAmbiguous, sent.feature, error);
}

// Needs a SentFeature already filled by sent_feature. Only that feature's resources are
// candidates, so an equal id under another feature does not interfere.
bool sent_resource(const SentFeature& sent, const char* resource_id, std::string& id, std::string* error)
{
    const auto list = [&sent](const auto& each) {
        if (!sent.version) return;
        for (const ModResource* resource : feature_resources(*sent.version, sent.feature)) each(resource->id);
    };
    return resolve_sent(resource_id, kSentIdBytes, list, kMsgSentResourceAmbiguous, id, error);
}

// The feature's implicit (legacy) entry, whose changes are the package's own.
bool is_implicit_feature(const SentFeature& sent)
{
    // Without a version the answer is false, and the change then goes to the feature-level setter,
    // which gets to report the problem.
    const ModFeature* feature = sent.version ? find_feature(*sent.version, sent.feature) : nullptr;
    return feature && feature->legacy;
}

// Checks only that the path exists and is of the right kind, following symbolic links; the
// contents are not read.
bool resource_path_valid(const std::string& path, const ModResource& resource)
{
    if (path.empty()) return false;
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters because
    // the callers are reached through C function pointers. A missing path ends as false either by
    // the code or by a status that is neither file nor folder.
    const fs::file_status status = fs::status(path, ec);
    if (ec) return false;
    // Two spellings ask for a folder; every other format text asks for a regular file.
    const bool wants_folder = resource.format == "directory" || resource.format == "folder";
    return wants_folder ? fs::is_directory(status) : fs::is_regular_file(status);
}

} // namespace

// The upper bound for the index of provider_feature_get, summed over the versions in effect.
int provider_feature_count(void*)
{
    const ModPackageManager& manager = runtime_mods().manager;
    size_t count = 0;
    for (const auto& entry : manager.packages) {
        if (const ModPackage* version = manager.selected_package(entry.first)) count += version->features.size();
    }
    return static_cast<int>(count);
}

int provider_feature_get(void*, int index, OrbelLauncherCModFeature* out)
{
    const ModPackage* version = nullptr;
    const ModFeature* feature = nullptr;
    // feature_at also refuses negative indexes, so no separate check is needed here.
    if (!out || !feature_at(index, version, feature)) return 0;
    clear_record(out);
    copy_text(out->id, feature->id);
    copy_text(out->package_id, version->id);
    copy_text(out->package_version, version->version);
    copy_text(out->package_name, version->name);
    copy_text(out->name, feature->name);
    // A feature without an author of its own shows the package's.
    copy_text(out->author, feature->author.empty() ? version->author : feature->author);
    copy_author_links(out, *version);
    copy_text(out->description, feature->description);
    copy_text(out->source_name, version->source_name);
    copy_text(out->source_url, version->source_url);
    copy_text(out->group, feature->group);
    out->enabled = runtime_mods().manager.feature_enabled(version->id, feature->id) ? 1 : 0;
    // Counts the filtered list, so it bounds the index of provider_feature_option_get for this
    // feature.
    out->option_count = static_cast<int32_t>(provider_feature_options(*version, feature->id).size());
    const std::vector<const ModResolution::Diagnostic*> diagnostics = matching_diagnostics(version->id, feature->id);
    // The record has room for one message, so the first match is shown; the full list comes from
    // the diagnostic slots.
    if (!diagnostics.empty()) {
        copy_text(out->diagnostic, diagnostics.front()->message);
        out->has_diagnostic = 1;
    }
    return 1;
}

int provider_feature_option_get(void*, const char* package_id, const char* feature_id, int index,
                                OrbelLauncherCModOption* out)
{
    SentFeature sent;
    // Evaluated from left to right: the null checks keep sent_feature from seeing a null text, and
    // sent.version is filled only by that call.
    if (!package_id || !feature_id || index < 0 || !out || !sent_feature(package_id, feature_id, sent, nullptr) ||
        !sent.version)
        return 0;
    const std::vector<const ModOption*> options = provider_feature_options(*sent.version, sent.feature);
    if (static_cast<size_t>(index) >= options.size()) return 0;
    fill_option(out, *sent.version, *options[static_cast<size_t>(index)], feature_value);
    return 1;
}

int provider_feature_choice_get(void*, const char* package_id, const char* feature_id, const char* option_id,
                                int index, OrbelLauncherCModChoice* out)
{
    SentFeature sent;
    std::string id;
    if (!package_id || !feature_id || !option_id || index < 0 || !out ||
        !sent_feature(package_id, feature_id, sent, nullptr) ||
        !sent_option(sent.version, &sent.feature, option_id, id, nullptr))
        return 0;
    // sent_option has settled the id, but the option may still not be found in the version, so
    // null is tested before its choices are read.
    const ModOption* option = sent.version ? find_option(*sent.version, sent.feature, id) : nullptr;
    if (!option || static_cast<size_t>(index) >= option->choices.size()) return 0;
    clear_record(out);
    copy_text(out->value, option->choices[static_cast<size_t>(index)].value);
    copy_text(out->label, option->choices[static_cast<size_t>(index)].label);
    return 1;
}

// Any nonzero value switches on. All failures after the null and store checks leave through
// finish_change, so provider_error can explain them.
int provider_feature_enable(void*, const char* package_id, const char* feature_id, int enabled)
{
    if (!package_id || !feature_id) return 0;
    if (store_refuses_changes()) return 0;
    ModPackageManager& manager = runtime_mods().manager;
    SentFeature sent;
    std::string error;
    if (!sent_feature(package_id, feature_id, sent, &error)) return finish_change(false, error);
    // The implicit feature stands for the whole package, so its switch goes to set_enabled; a
    // declared feature is switched alone.
    const bool ok = is_implicit_feature(sent)
                        ? manager.set_enabled(sent.package, enabled != 0, &error)
                        : manager.set_feature_enabled(sent.package, sent.feature, enabled != 0, &error);
    return finish_change(ok, error);
}

int provider_feature_set_option(void*, const char* package_id, const char* feature_id, const char* option_id,
                                const char* value)
{
    if (!package_id || !feature_id || !option_id || !value) return 0;
    if (store_refuses_changes()) return 0;
    ModPackageManager& manager = runtime_mods().manager;
    SentFeature sent;
    std::string option, named, error;
    // Feature, option and value are resolved in this order because each lookup is limited by the
    // result before it. The first failure leaves its error and nothing has been changed yet.
    if (!sent_feature(package_id, feature_id, sent, &error) ||
        !sent_option(sent.version, &sent.feature, option_id, option, &error) ||
        !sent_value(sent.version ? find_option(*sent.version, sent.feature, option) : nullptr, value, named, &error))
        return finish_change(false, error);
    // Uses the resolved texts, not the ones sent, and chooses between package and feature setter
    // as provider_feature_enable does.
    const bool ok = is_implicit_feature(sent) ? manager.set_option(sent.package, option, named, &error)
                                              : manager.set_feature_option(sent.package, sent.feature, option, named,
                                                                           &error);
    return finish_change(ok, error);
}

int provider_diagnostic_count(void*, const char* package_id, const char* feature_id)
{
    if (!package_id || !feature_id) return 0;
    // Only both ids empty selects the store's findings; with just one empty the ordinary lookup
    // below runs.
    if (!package_id[0] && !feature_id[0]) return static_cast<int>(store_findings().size());
    SentFeature sent;
    if (!sent_feature(package_id, feature_id, sent, nullptr)) return 0;
    // The preview is matched by the two ids alone, so the version is not needed here.
    return static_cast<int>(matching_diagnostics(sent.package, sent.feature).size());
}

int provider_diagnostic_get(void*, const char* package_id, const char* feature_id, int index,
                            OrbelLauncherCModDiagnostic* out)
{
    if (!package_id || !feature_id || index < 0 || !out) return 0;
    if (!package_id[0] && !feature_id[0]) {
        // The list is built again for each index, so it must not change between the count and the
        // last get if the indexes are to fit.
        const std::vector<std::string> findings = store_findings();
        if (static_cast<size_t>(index) >= findings.size()) return 0;
        clear_record(out);
        out->severity = 2;
        copy_text(out->message, findings[static_cast<size_t>(index)]);
        return 1;
    }
    SentFeature sent;
    if (!sent_feature(package_id, feature_id, sent, nullptr)) return 0;
    const std::vector<const ModResolution::Diagnostic*> diagnostics = matching_diagnostics(sent.package, sent.feature);
    if (static_cast<size_t>(index) >= diagnostics.size()) return 0;
    const ModResolution::Diagnostic& diagnostic = *diagnostics[static_cast<size_t>(index)];
    // The record shows the side that was not asked about. For a diagnostic between A/x and B/y,
    // asking for A/x gives B/y as the other, and asking for B/y makes own false and gives A/x.
    const bool own = diagnostic.package == sent.package && diagnostic.feature == sent.feature;
    clear_record(out);
    out->severity = 2;
    copy_text(out->resource, diagnostic.resource);
    copy_text(out->message, diagnostic.message);
    copy_text(out->other_package, own ? diagnostic.other_package : diagnostic.package);
    copy_text(out->other_feature, own ? diagnostic.other_feature : diagnostic.feature);
    return 1;
}

// Refused arguments, an unresolved feature and a feature without resources all give 0.
int provider_feature_resource_count(void*, const char* package_id, const char* feature_id)
{
    SentFeature sent;
    if (!package_id || !feature_id || !sent_feature(package_id, feature_id, sent, nullptr) || !sent.version) return 0;
    return static_cast<int>(feature_resources(*sent.version, sent.feature).size());
}

int provider_feature_resource_get(void*, const char* package_id, const char* feature_id, int index,
                                  OrbelLauncherCModResource* out)
{
    SentFeature sent;
    if (!package_id || !feature_id || index < 0 || !out || !sent_feature(package_id, feature_id, sent, nullptr) ||
        !sent.version)
        return 0;
    const std::vector<const ModResource*> resources = feature_resources(*sent.version, sent.feature);
    if (static_cast<size_t>(index) >= resources.size()) return 0;
    const ModResource& resource = *resources[static_cast<size_t>(index)];
    // The path comes from the manager's selection, while the texts and rules around it come from
    // the package's version.
    const std::string path = runtime_mods().manager.feature_resource_path(sent.package, sent.feature, resource.id);
    // Tested anew on each call, so a file moved or deleted since it was chosen shows at the next
    // listing.
    const bool valid = resource_path_valid(path, resource);
    clear_record(out);
    copy_text(out->id, resource.id);
    copy_text(out->label, resource.label);
    copy_text(out->description, resource.description);
    copy_text(out->path, path);
    // An empty path means nothing was chosen. Missing covers any chosen path that fails the test,
    // including an existing folder where a file is wanted.
    copy_text(out->status, path.empty() ? kResourceNotSelected : valid ? kResourceSelected : kResourceMissing);
    copy_text(out->file_patterns, resource.file_patterns);
    copy_text(out->file_description, resource.file_description);
    out->required = resource.required ? 1 : 0;
    out->path_valid = valid ? 1 : 0;
    copy_text(out->format, resource.format);
    return 1;
}

// The path is passed on as sent, without the check for existence and kind; that result appears
// when provider_feature_resource_get is next called.
int provider_feature_resource_set_path(void*, const char* package_id, const char* feature_id,
                                       const char* resource_id, const char* path)
{
    if (!package_id || !feature_id || !resource_id || !path) return 0;
    if (store_refuses_changes()) return 0;
    SentFeature sent;
    std::string resource, error;
    ModPackageManager& manager = runtime_mods().manager;
    // The resource is searched within the feature just resolved, so the order of the chain is
    // fixed; error holds the message of the step that stopped it.
    const bool ok = sent_feature(package_id, feature_id, sent, &error) &&
                    sent_resource(sent, resource_id, resource, &error) &&
                    manager.set_feature_resource_path(sent.package, sent.feature, resource, path, &error);
    return finish_change(ok, error);
}

} // namespace CorvalithV4
