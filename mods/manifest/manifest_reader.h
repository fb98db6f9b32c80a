// Internal to the manifest reader: the state of one reading, the helpers its
// sections share and the section readers that read_manifest runs in order
// (manifest_reader.cpp holds the order); the key readers are mod_toml.h. Every
// broken rule is raised as ManifestError with its fixed text; the TOML
// library's own errors pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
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

// One row of a table that maps a manifest's exact text to a value.
template <typename Value>
struct TextRow {
    const char* text;
    Value value;
};

// The row whose text equals text byte for byte, or null.
template <typename Value, size_t N>
const TextRow<Value>* find_text_row(const TextRow<Value> (&rows)[N], const std::string& text)
{
    for (const TextRow<Value>& row : rows) {
        if (text == row.text) return &row;
    }
    return nullptr;
}

// Sets when_option and when_value to the first (smallest id) entry of
// conditions, or empties both.
void mirror_first_condition(const ModConditions& conditions, std::string& when_option, std::string& when_value);

// A sub-table whose keys are a closed set: the table must be a table (the
// library's error otherwise), and the first other key in byte order fails with
// message followed by that key.
void check_known_keys(const toml::value& table, std::span<const char* const> known, const std::string& message);

// Section readers, in reading order (manifest_header.cpp, manifest_features.cpp,
// manifest_constraints.cpp, manifest_patches.cpp, manifest_overlays.cpp,
// manifest_plugins.cpp).
void read_header(ManifestReading& reading);
void read_targets(ManifestReading& reading);
void read_dependencies(ManifestReading& reading);
void read_conflicts(ManifestReading& reading);
void read_features(ManifestReading& reading);
void read_options(ManifestReading& reading);
void read_resources(ManifestReading& reading);
void read_constraints(ManifestReading& reading);
void read_patches(ManifestReading& reading);
void read_overlays(ManifestReading& reading);
void read_plugins(ManifestReading& reading);
void read_derived_discs(ManifestReading& reading);

} // namespace CorvalithV4
