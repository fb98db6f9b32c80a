// The mod provider table: the one table of C functions through which the
// launcher lists, installs, removes, switches and configures mod packages and
// commits the selection on Play. Its slots translate between C strings and
// fixed-size records on the launcher's side and the runtime's package store
// on this side; a null argument or a negative index is refused at once with
// nothing changed. Package-level slots are here; the feature, diagnostic and
// resource slots are provider_features.cpp. Everything runs on the
// launcher's thread, the main thread.
#include "mods/mod_rules.h"
#include "mods/mod_runtime.h"
#include "mods/provider_records.h"
#include "mods/runtime_messages.h"

namespace CorvalithV4 {

namespace {

// The package-level value recorded in the selection, else the default.
std::string selected_value(const ModPackage& version, const ModOption& option)
{
    // An option counts as recorded once its id is a key of the map, even with an empty text; the
    // default stands in only for a missing key.
    const std::map<std::string, std::string>& values = runtime_mods().manager.selection_of(version.id).option_values;
    const auto it = values.find(option.id);
    return it == values.end() ? option.default_value : it->second;
}

// One enabled feature is enough. provider_package_get and provider_version_get take the answer
// both as "enabled" and as "not removable", so a package without features is never enabled and is
// reported as removable.
bool package_has_enabled_feature(const ModPackage& version)
{
    const ModPackageManager& manager = runtime_mods().manager;
    for (const ModFeature& feature : version.features)
        if (manager.feature_enabled(version.id, feature.id)) return true;
    return false;
}

// The index is a position in the map's own order, reached by walking from the start, so it holds
// only until a package is added or removed. The pointer leads into the map itself: use it within
// the slot and do not keep it across an install, removal or scan.
const ModInstalledMap::value_type* installed_entry(int index)
{
    const ModInstalledMap& packages = runtime_mods().manager.packages;
    if (index < 0 || static_cast<size_t>(index) >= packages.size()) return nullptr;
    return &*std::next(packages.begin(), index);
}

// Counts packages, not their versions; it bounds the index of provider_package_get. As in the
// other slots, the unnamed first parameter is unused, since the state comes from runtime_mods().
int provider_package_count(void*)
{
    return static_cast<int>(runtime_mods().manager.packages.size());
}

// Goes from index to map entry to that package's version in effect. A package without one yields 0
// although provider_package_count counts it, so a 0 inside the range does not mark the end of the
// list.
int provider_package_get(void*, int index, OrbelLauncherCModPackage* out)
{
    const ModInstalledMap::value_type* entry = installed_entry(index);
    if (!entry || !out) return 0;
    const ModPackage* version = runtime_mods().manager.selected_package(entry->first);
    if (!version) return 0;
    // Cleared only when nothing can refuse any more, so a call that returns 0 leaves the
    // launcher's record as it was.
    clear_record(out);
    copy_text(out->id, version->id);
    copy_text(out->version, version->version);
    copy_text(out->name, version->name);
    copy_text(out->author, version->author);
    copy_author_links(out, *version);
    copy_text(out->description, version->description);
    copy_text(out->license, version->license);
    copy_text(out->source_name, version->source_name);
    copy_text(out->source_url, version->source_url);
    out->enabled = package_has_enabled_feature(*version) ? 1 : 0;
    // Counts the options of all features together, which is the list that provider_option_get
    // indexes.
    out->option_count = static_cast<int32_t>(version->options.size());
    // With two of five features on, enabled is 1 and removable is 0; removable turns 1 only when
    // the last feature is off.
    out->removable = out->enabled ? 0 : 1;
    return 1;
}

int provider_option_get(void*, const char* package_id, int index, OrbelLauncherCModOption* out)
{
    if (!package_id || index < 0 || !out) return 0;
    const ModPackage* version = version_in_effect(package_id);
    if (!version || static_cast<size_t>(index) >= version->options.size()) return 0;
    // The value rule is the only thing that differs from provider_feature_option_get, which hands
    // feature_value to the same fill_option.
    fill_option(out, *version, version->options[static_cast<size_t>(index)], selected_value);
    return 1;
}

// The option is looked up in the whole version, without regard to its feature, and the first one
// with the resolved id answers. Read slots pass null for the error, so a failed lookup leaves
// last_error alone.
int provider_choice_get(void*, const char* package_id, const char* option_id, int index, OrbelLauncherCModChoice* out)
{
    if (!package_id || !option_id || index < 0 || !out) return 0;
    const ModPackage* version = version_in_effect(package_id);
    std::string id;
    if (!version || !sent_option(version, nullptr, option_id, id, nullptr)) return 0;
    for (const ModOption& option : version->options) {
        if (option.id != id) continue;
        // With three choices the indexes 0 to 2 are answered and 3 gives 0, which is how a caller
        // without the count finds the end.
        if (static_cast<size_t>(index) >= option.choices.size()) return 0;
        clear_record(out);
        copy_text(out->value, option.choices[static_cast<size_t>(index)].value);
        copy_text(out->label, option.choices[static_cast<size_t>(index)].label);
        return 1;
    }
    return 0;
}

// An id that cannot be resolved and a package that is not installed both give 0.
int provider_version_count(void*, const char* package_id)
{
    std::string id;
    if (!package_id || !sent_package(package_id, id, nullptr)) return 0;
    const ModInstalledMap& packages = runtime_mods().manager.packages;
    const auto it = packages.find(id);
    return it == packages.end() ? 0 : static_cast<int>(it->second.size());
}

int provider_version_get(void*, const char* package_id, int index, OrbelLauncherCModVersion* out)
{
    std::string id;
    if (!package_id || index < 0 || !out || !sent_package(package_id, id, nullptr)) return 0;
    const ModInstalledMap& packages = runtime_mods().manager.packages;
    const auto it = packages.find(id);
    // Byte order of version texts, not semantic order: 1.10.0 before 1.9.0.
    if (it == packages.end() || static_cast<size_t>(index) >= it->second.size()) return 0;
    // With 1.9.0 and 1.10.0 installed, 1.9.0 in effect and one of its features on, index 0 gives
    // 1.10.0 with removable 1, and index 1 gives 1.9.0 with selected 1 and removable 0.
    const ModPackage& listed = std::next(it->second.begin(), index)->second;
    clear_record(out);
    copy_text(out->version, listed.version);
    const ModPackage* in_effect = runtime_mods().manager.selected_package(id);
    if (in_effect && in_effect->version == listed.version) {
        out->selected = 1;
        out->removable = package_has_enabled_feature(*in_effect) ? 0 : 1;
    } else {
        // Features are asked only of the version in effect, so any other version is reported as
        // removable whatever is switched on.
        out->removable = 1;
    }
    return 1;
}

int provider_install(void*, const char* archive_path)
{
    if (!archive_path) return 0;
    // The refusal has already put its message into last_error. The null check above does not, so
    // after it provider_error still gives the text of an earlier call.
    if (store_refuses_changes()) return 0;
    ModPackageManager& manager = runtime_mods().manager;
    std::string id, version, error;
    // The launcher sends only a path; the id and version come back from the install and name what
    // is selected at the end.
    if (!manager.install_archive(archive_path, &id, &version, &error)) return finish_change(false, error);
    // The scan also takes in what changed in the folder by hand. When it
    // fails (a package folder that cannot be opened), the installed map stays
    // as the install left it rather than half rebuilt.
    const ModInstalledMap installed = manager.packages;
    // A failure here returns 0 without undoing the install: the restored map is the one taken
    // after it, but select_version is not reached and the preview stays the old one.
    if (!manager.scan(&error)) {
        manager.packages = installed;
        return finish_change(false, error);
    }
    // finish_change takes the error by reference, so it reads the text after select_version has
    // written it, in whatever order the two arguments are evaluated.
    return finish_change(manager.select_version(id, version, &error), error);
}

int provider_remove(void*, const char* package_id, const char* version)
{
    if (!package_id || !version) return 0;
    if (store_refuses_changes()) return 0;
    std::string id, named, error;
    // The order matters: the version text is looked up among the versions of the resolved package.
    // The chain stops at the first failing step, so the error is that step's.
    const bool ok = sent_package(package_id, id, &error) && sent_version(id, version, named, &error) &&
                    runtime_mods().manager.remove_version(id, named, &error);
    return finish_change(ok, error);
}

// Any nonzero value switches on, so -1 counts as 1 does.
int provider_enable(void*, const char* package_id, int enabled)
{
    if (!package_id) return 0;
    if (store_refuses_changes()) return 0;
    std::string id, error;
    const bool ok =
        sent_package(package_id, id, &error) && runtime_mods().manager.set_enabled(id, enabled != 0, &error);
    return finish_change(ok, error);
}

int provider_select(void*, const char* package_id, const char* version)
{
    if (!package_id || !version) return 0;
    if (store_refuses_changes()) return 0;
    std::string id, named, error;
    // The same chain as in provider_remove, ending in the switch of the version in effect.
    const bool ok = sent_package(package_id, id, &error) && sent_version(id, version, named, &error) &&
                    runtime_mods().manager.select_version(id, named, &error);
    return finish_change(ok, error);
}

int provider_set_option(void*, const char* package_id, const char* option_id, const char* value)
{
    if (!package_id || !option_id || !value) return 0;
    if (store_refuses_changes()) return 0;
    ModPackageManager& manager = runtime_mods().manager;
    std::string id, option_named, value_named, error;
    if (!sent_package(package_id, id, &error)) return finish_change(false, error);
    const ModPackage* version = manager.selected_package(id);
    // Each step needs the one before: the value can be matched to the choices only when the option
    // is known. A null version passes through, since sent_option then lists nothing and the value
    // step gets a null option.
    const bool ok = sent_option(version, nullptr, option_id, option_named, &error) &&
                    sent_value(version ? find_option(*version, kLegacyFeatureId, option_named) : nullptr, value,
                               value_named, &error) &&
                    manager.set_option(id, option_named, value_named, &error);
    return finish_change(ok, error);
}

// Does not go through finish_change: the message is stored here and this slot does not itself
// rebuild the preview. A null path is passed on as an empty text.
int provider_commit(void*, const char* disc_path)
{
    std::string error;
    const bool ok = mod_runtime_commit(disc_path ? disc_path : "", &error);
    runtime_mods().last_error = ok ? std::string() : error;
    return ok ? 1 : 0;
}

// The pointer leads into last_error and dies when that string next changes, so the caller has to
// read or copy it before calling another slot that sets or clears the message.
const char* provider_error(void*)
{
    return runtime_mods().last_error.c_str();
}

// Ignores the disc path and cannot report failure; it drops any earlier message as a successful
// commit does.
int provider_commit_netplay(void*, const char*)
{
    mod_runtime_clear_for_netplay(nullptr);
    runtime_mods().last_error.clear();
    return 1;
}

} // namespace

// Later lookups use the id handed out here, not the text as sent. The list function offers the
// candidates one by one through a callback, so no list of ids is built.
bool sent_package(const char* sent, std::string& id, std::string* error)
{
    const auto list = [](const auto& each) {
        for (const auto& entry : runtime_mods().manager.packages) each(entry.first);
    };
    return resolve_sent(sent, kSentIdBytes, list, kMsgSentPackageAmbiguous, id, error);
}

// Expects an id already resolved by sent_package; for a package that is not installed no candidate
// is offered.
bool sent_version(const std::string& package_id, const char* sent, std::string& version, std::string* error)
{
    const auto list = [&package_id](const auto& each) {
        const ModInstalledMap& packages = runtime_mods().manager.packages;
        const auto it = packages.find(package_id);
        if (it == packages.end()) return;
        for (const auto& entry : it->second) each(entry.first);
    };
    return resolve_sent(sent, kSentVersionBytes, list, kMsgSentVersionAmbiguous, version, error);
}

// A null feature_id offers the options of every feature, as the package-level slots need;
// otherwise only that feature's options compete.
bool sent_option(const ModPackage* version, const std::string* feature_id, const char* sent, std::string& id,
                 std::string* error)
{
    const auto list = [version, feature_id](const auto& each) {
        if (!version) return;
        for (const ModOption& option : version->options)
            if (!feature_id || option.feature == *feature_id) each(option.id);
    };
    return resolve_sent(sent, kSentIdBytes, list, kMsgSentOptionAmbiguous, id, error);
}

// Only a choice option has candidates. For a boolean, a number or a null option the list is empty
// and resolve_sent has just the text itself.
bool sent_value(const ModOption* option, const char* sent, std::string& value, std::string* error)
{
    const auto list = [option](const auto& each) {
        if (!option || option->type != ModOptionType::choice) return;
        for (const ModChoice& choice : option->choices) each(choice.value);
    };
    return resolve_sent(sent, kSentValueBytes, list, kMsgSentChoiceAmbiguous, value, error);
}

// Null covers both an id that cannot be resolved and a package without a version in effect;
// callers answer 0 to either.
const ModPackage* version_in_effect(const char* package_id)
{
    std::string id;
    return sent_package(package_id, id, nullptr) ? runtime_mods().manager.selected_package(id) : nullptr;
}

// disabled_by names another option of the same feature. Only the exact text "true" disables: if a
// is disabled by b, then b at "true" greys a out, while "false" or a missing b does not. The value
// comes from value_of, so it follows the caller's view.
bool option_is_disabled(const ModPackage& version, const ModOption& option, OptionValueRule value_of)
{
    if (option.disabled_by.empty()) return false;
    for (const ModOption& other : version.options) {
        if (other.feature == option.feature && other.id == option.disabled_by) return value_of(version, other) == "true";
    }
    return false;
}

void fill_option(OrbelLauncherCModOption* out, const ModPackage& version, const ModOption& option,
                 OptionValueRule value_of)
{
    clear_record(out);
    copy_text(out->id, option.id);
    copy_text(out->label, option.label);
    copy_text(out->description, option.description);
    copy_text(out->group, option.group);
    copy_text(out->value, value_of(version, option));
    copy_text(out->default_value, option.default_value);
    // The record's codes are 0 for boolean, 1 for choice and 2 for every other type, so a new
    // option type would show as 2 until it gets its own case.
    out->kind = option.type == ModOptionType::boolean ? 0 : option.type == ModOptionType::choice ? 1 : 2;
    out->min = option.min;
    out->max = option.max;
    out->step = option.step;
    out->choice_count = static_cast<int32_t>(option.choices.size());
    out->disabled = option_is_disabled(version, option, value_of) ? 1 : 0;
}

// Change slots call this after their null checks and before resolving anything. finish_change
// serves here only to store the message; its result is always 0 and is dropped.
bool store_refuses_changes()
{
    const RuntimeMods& mods = runtime_mods();
    if (mods.unavailable.empty()) return false;
    finish_change(false, kMsgModsUnavailable + mods.unavailable);
    return true;
}

// Built anew on each call, with the store's own failure first and the skipped entries after it.
// Count and get both rely on this order for their indexes.
std::vector<std::string> store_findings()
{
    const RuntimeMods& mods = runtime_mods();
    std::vector<std::string> findings;
    if (!mods.unavailable.empty()) findings.push_back(kMsgModsUnavailable + mods.unavailable);
    findings.insert(findings.end(), mods.manager.skipped.begin(), mods.manager.skipped.end());
    return findings;
}

// The common end of the change slots. Success resolves the plan again, so that the diagnostics
// shown next fit the new selection; failure keeps the old preview and only stores the message.
int finish_change(bool ok, const std::string& error)
{
    RuntimeMods& mods = runtime_mods();
    if (!ok) {
        mods.last_error = error;
        return 0;
    }
    // Before the first commit there is no disc to resolve against.
    mods.preview = mods.disc_path.empty() ? empty_plan()
                                          : mods.manager.resolve(mods.game_id, mods.exe_sha256, mods.disc_sha256);
    mods.last_error.clear();
    return 1;
}

// Filled by position, so the order must be that of the struct's members. Several slots share a
// signature, such as provider_remove and provider_select, and swapping those would still compile.
const OrbelLauncherCModProvider provider = {
    nullptr,
    provider_package_count,
    provider_package_get,
    provider_option_get,
    provider_choice_get,
    provider_version_count,
    provider_version_get,
    provider_install,
    provider_remove,
    provider_enable,
    provider_select,
    provider_set_option,
    provider_commit,
    provider_error,
    provider_feature_count,
    provider_feature_get,
    provider_feature_option_get,
    provider_feature_choice_get,
    provider_feature_enable,
    provider_feature_set_option,
    provider_diagnostic_count,
    provider_diagnostic_get,
    nullptr, // package_extension: the launcher's ".corvmod"
    nullptr, // package_file_label: the launcher's own
    provider_commit_netplay,
    provider_feature_resource_count,
    provider_feature_resource_get,
    provider_feature_resource_set_path,
};

} // namespace CorvalithV4
