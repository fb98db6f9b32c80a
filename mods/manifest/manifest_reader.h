// Internal to the manifest reader: the state of one reading and the section
// readers that read_manifest runs in order (manifest_reader.cpp holds the
// order); the key readers are mod_toml.h. Every broken rule is raised as ManifestError with its fixed text;
// the TOML library's own errors pass through unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <toml.hpp>

#include "mods/mod_package.h"
#include "mods/mod_toml.h"

namespace CorvalithV4 {

struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void manifest_fail(const std::string& message);

struct ManifestReading {
    const std::filesystem::path& manifest_path;
    const toml::value& root;
    ModPackage& package;
    int64_t format_version = 0; // as read, before it is narrowed into the record
    bool feature_style = false; // the manifest has the top-level key "feature"
};

// The owning feature of an element of a feature-owned table: its required key
// "feature" in a feature-style package, "legacy" otherwise (the key unread).
std::string owning_feature(const ManifestReading& reading, const toml::value& element);

// Reads when_option / when_value and the when table of a manifest entry into
// conditions and checks each against the options of the owning feature. The
// messages begin with context ("patch", "overlay", "plugin", "derived_disc").
void read_conditions(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature_id,
                     ModConditions& conditions, const std::string& context);

// Section readers, in reading order (manifest_header.cpp, manifest_features.cpp).
void read_header(ManifestReading& reading);
void read_targets(ManifestReading& reading);
void read_dependencies(ManifestReading& reading);
void read_conflicts(ManifestReading& reading);
void read_features(ManifestReading& reading);
void read_options(ManifestReading& reading);
void read_resources(ManifestReading& reading);

} // namespace CorvalithV4
