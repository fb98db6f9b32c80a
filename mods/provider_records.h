// Inside the mod provider table (provider.cpp, provider_features.cpp): how
// its slots fill the launcher's fixed-size records, how they take back the
// texts of those records, and how a slot that changes the selection ends.
// Every record is cleared before it is filled, every text cut to its field
// (at capacity - 1 bytes) and terminated.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/orbel_launcher.h"
#include "mods/runtime_state.h"

namespace CorvalithV4 {

template <size_t N>
void copy_text(char (&field)[N], const std::string& text)
{
    std::snprintf(field, N, "%s", text.c_str());
}

template <typename Record>
void clear_record(Record* out)
{
    std::memset(out, 0, sizeof *out);
}

// The package's author links in manifest order, at most the record's eight.
template <typename Record>
void copy_author_links(Record* out, const ModPackage& package)
{
    constexpr size_t capacity = sizeof out->author_links / sizeof out->author_links[0];
    size_t count = 0;
    for (; count < package.author_links.size() && count < capacity; ++count) {
        copy_text(out->author_links[count].label, package.author_links[count].name);
        copy_text(out->author_links[count].url, package.author_links[count].url);
    }
    out->author_link_count = static_cast<int32_t>(count);
}

// An option's value by the rule of the slot that shows it.
using OptionValueRule = std::string (*)(const ModPackage& version, const ModOption& option);

// Whether the boolean option that disables this one (same feature) holds "true".
bool option_is_disabled(const ModPackage& version, const ModOption& option, OptionValueRule value_of);

// Fills the option record; value and disabled by the slot's rule.
void fill_option(OrbelLauncherCModOption* out, const ModPackage& version, const ModOption& option,
                 OptionValueRule value_of);

// The end of every slot that changed the selection: on failure the store's
// message becomes the last error text; on success the preview plan is
// resolved again (against the committed disc, or left empty before any
// commit) and the last error text emptied. The slot's result.
int finish_change(bool ok, const std::string& error);

// While the store could not start, every changing slot is refused at once:
// true after the last error text became "mods unavailable: " and the reason.
bool store_refuses_changes();

// What the store says about itself, shown apart from any package: why it
// could not start, then the version folders its scan left out.
std::vector<std::string> store_findings();

// ---- texts handed back ----
// The launcher hands ids, versions and choice values back as its records
// carried them, cut to their fields, while a manifest may hold longer ones
// (ids of 96 bytes, versions and choice values of any length). So a text as
// long as its field carries names the one listed text it begins, itself
// included; any other text names itself only, and an unknown one goes on to
// the store's own message. A cut text that begins two listed texts could name
// either: the slot is refused with one of these messages and the text.
inline constexpr const char kMsgSentPackageAmbiguous[] =
    "more than one installed package begins with the shortened id: ";
inline constexpr const char kMsgSentVersionAmbiguous[] =
    "more than one installed version begins with the shortened version: ";
inline constexpr const char kMsgSentFeatureAmbiguous[] = "more than one feature begins with the shortened id: ";
inline constexpr const char kMsgSentOptionAmbiguous[] = "more than one option begins with the shortened id: ";
inline constexpr const char kMsgSentResourceAmbiguous[] = "more than one resource begins with the shortened id: ";
inline constexpr const char kMsgSentChoiceAmbiguous[] = "more than one choice begins with the shortened value: ";

// The bytes each kind of field carries.
inline constexpr size_t kSentIdBytes = sizeof(OrbelLauncherCModPackage::id) - 1;
inline constexpr size_t kSentVersionBytes = sizeof(OrbelLauncherCModPackage::version) - 1;
inline constexpr size_t kSentValueBytes = sizeof(OrbelLauncherCModChoice::value) - 1;
static_assert(sizeof(OrbelLauncherCModFeature::package_id) - 1 == kSentIdBytes &&
              sizeof(OrbelLauncherCModFeature::id) - 1 == kSentIdBytes &&
              sizeof(OrbelLauncherCModOption::id) - 1 == kSentIdBytes &&
              sizeof(OrbelLauncherCModResource::id) - 1 == kSentIdBytes &&
              sizeof(OrbelLauncherCModVersion::version) - 1 == kSentVersionBytes &&
              sizeof(OrbelLauncherCModOption::value) - 1 == kSentValueBytes);

// named becomes the listed text that sent names, else sent; list(each)
// calls each(text) for every listed text, and only for a text that fills its
// field. False when sent is ambiguous, with error (when given) set to the
// message and sent.
template <typename List>
bool resolve_sent(const char* sent, size_t carried, const List& list, const char* ambiguous, std::string& named,
                  std::string* error)
{
    named = sent;
    if (named.size() != carried) return true;
    std::string match;
    bool found = false;
    bool twice = false;
    list([&](const std::string& text) {
        if (!text.starts_with(named) || (found && text == match)) return;
        twice = found;
        found = true;
        match = text;
    });
    if (twice) {
        if (error) *error = ambiguous + named;
        return false;
    }
    if (found) named = match;
    return true;
}

// Among the installed package ids.
bool sent_package(const char* sent, std::string& id, std::string* error);
// Among the installed versions of the package.
bool sent_version(const std::string& package_id, const char* sent, std::string& version, std::string* error);
// Among the options of the version (of the feature, when one is given); a
// null version leaves the text as sent.
bool sent_option(const ModPackage* version, const std::string* feature_id, const char* sent, std::string& id,
                 std::string* error);
// Among the option's choices when it is a choice option; any other value as sent.
bool sent_value(const ModOption* option, const char* sent, std::string& value, std::string* error);

// The version in effect of the package a slot was sent, or null (none
// installed, or the id is ambiguous).
const ModPackage* version_in_effect(const char* package_id);

// The feature, diagnostic and resource slots (provider_features.cpp).
int provider_feature_count(void* context);
int provider_feature_get(void* context, int index, OrbelLauncherCModFeature* out);
int provider_feature_option_get(void* context, const char* package_id, const char* feature_id, int index,
                                OrbelLauncherCModOption* out);
int provider_feature_choice_get(void* context, const char* package_id, const char* feature_id,
                                const char* option_id, int index, OrbelLauncherCModChoice* out);
int provider_feature_enable(void* context, const char* package_id, const char* feature_id, int enabled);
int provider_feature_set_option(void* context, const char* package_id, const char* feature_id,
                                const char* option_id, const char* value);
int provider_diagnostic_count(void* context, const char* package_id, const char* feature_id);
int provider_diagnostic_get(void* context, const char* package_id, const char* feature_id, int index,
                            OrbelLauncherCModDiagnostic* out);
int provider_feature_resource_count(void* context, const char* package_id, const char* feature_id);
int provider_feature_resource_get(void* context, const char* package_id, const char* feature_id, int index,
                                  OrbelLauncherCModResource* out);
int provider_feature_resource_set_path(void* context, const char* package_id, const char* feature_id,
                                       const char* resource_id, const char* path);

} // namespace CorvalithV4
