// Inside the mod provider table (provider.cpp, provider_features.cpp): how
// its slots fill the launcher's fixed-size records and how a slot that
// changes the selection ends. Every record is cleared before it is filled,
// every text cut to its field (at capacity - 1 bytes) and terminated.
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

// The version in effect of a package id given as a C string, or null.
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
