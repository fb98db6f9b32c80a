// mods/state.toml: the user's selections between runs. The reader takes the
// file through the TOML library after the same byte checks as every other TOML
// file; the writer produces the text itself in a fixed layout and replaces the
// file atomically. quote_toml escapes every byte a TOML basic string may not
// hold, so that whatever a selection carries (a value with a tab or an escape
// character) the file reads back; resource paths, file names, keep every byte
// even where they are not UTF-8 (config/byte_text.h).
#include <stdexcept>

#include <fmt/core.h>

#include "config/atomic_file.h"
#include "config/byte_text.h"
#include "config/toml_read.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/mod_toml.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

constexpr char kStateFileName[] = "state.toml";

[[noreturn]] void state_fail(const char* message) { throw std::runtime_error(message); }

// A values table: option id -> scalar as its value text.
std::map<std::string, std::string> read_values(const toml::value& table, const char* key, const char* not_scalar)
{
    std::map<std::string, std::string> values;
    if (!table.contains(key)) return values;
    for (const auto& [option_id, value] : toml::find(table, key).as_table()) {
        if (value.is_boolean()) values[option_id] = value.as_boolean() ? "true" : "false";
        else if (value.is_integer()) values[option_id] = std::to_string(value.as_integer());
        else if (value.is_string()) values[option_id] = value.as_string().str;
        else state_fail(not_scalar);
    }
    return values;
}

void read_packages(const toml::value& root, std::map<std::string, ModSelection>& selections)
{
    const toml::array* tables = optional_array(root, "package");
    if (!tables) return;
    for (const toml::value& table : *tables) {
        const std::string id = required_string(table, "id");
        // ids follow the manifest's id rule: the file names nothing a manifest could not
        if (!valid_mod_id(id)) state_fail(kMsgStatePackageId);
        ModSelection selection;
        selection.enabled = lenient_bool(table, "enabled", false);
        selection.version = lenient_string(table, "version");
        selection.option_values = read_values(table, "values", kMsgStateValues);
        selections[id] = std::move(selection);
    }
}

void read_features(const toml::value& root, std::map<std::string, ModSelection>& selections)
{
    const toml::array* tables = optional_array(root, "feature");
    if (!tables) return;
    for (const toml::value& table : *tables) {
        const std::string package_id = required_string(table, "package_id");
        const std::string id = required_string(table, "id");
        if (!valid_mod_id(package_id) || !valid_mod_id(id)) {
            state_fail(kMsgStateFeatureIdentity);
        }
        ModFeatureSelection feature;
        feature.enabled = required_bool(table, "enabled");
        feature.enabled_set = true;
        feature.option_values = read_values(table, "values", kMsgStateFeatureValues);
        if (table.contains("resources")) {
            for (const auto& [resource_id, path] : toml::find(table, "resources").as_table()) {
                if (!valid_mod_id(resource_id)) state_fail(kMsgStateResourceId);
                if (!path.is_string()) state_fail(kMsgStateResourcePath);
                feature.resource_paths[resource_id] = toml_unescape_bytes(path.as_string().str);
            }
        }
        selections[package_id].features[id] = std::move(feature);
    }
}

// A key stays bare only when TOML reads it back as the same single key.
std::string toml_key(const std::string& key)
{
    bool bare = !key.empty();
    for (char c : key) {
        bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_');
    }
    return bare ? key : quote_toml(key);
}

// Resource paths are file names, byte strings: written with the escapes
// that keep every byte (other values are text).
void write_values(std::string& out, const char* header, const std::map<std::string, std::string>& values,
                  std::string (*quote)(const std::string&) = quote_toml)
{
    if (values.empty()) return;
    out += header;
    out += '\n';
    for (const auto& [key, value] : values) out += toml_key(key) + " = " + quote(value) + "\n";
}

std::string state_text(const ModPackageManager& store)
{
    std::string out = "format_version = 2\n";
    for (const auto& [id, selection] : store.selections) {
        out += "\n[[package]]\nid = " + quote_toml(id) + "\n";
        if (!selection.version.empty()) out += "version = " + quote_toml(selection.version) + "\n";
        // A package whose selected version is not installed now (removed, or
        // skipped by this scan) keeps the switch and values it was read with:
        // they are the user's, and it may come back. Only a legacy package
        // has them; a feature package's live in its feature tables.
        const ModPackage* version = find_selected(store.packages, id, selection);
        const bool keeps_switch = version ? is_legacy_package(*version)
                                          : selection.enabled || !selection.option_values.empty();
        if (keeps_switch) {
            out += selection.enabled ? "enabled = true\n" : "enabled = false\n";
            write_values(out, "[package.values]", selection.option_values);
        }
    }
    for (const auto& [id, selection] : store.selections) {
        const ModPackage* version = find_selected(store.packages, id, selection);
        for (const auto& [feature_id, feature] : selection.features) {
            // An untouched feature is written with the state it has now, its default.
            bool enabled = feature.enabled;
            if (!feature.enabled_set && version) {
                if (const ModFeature* declared = find_feature(*version, feature_id)) {
                    enabled = declared->default_enabled;
                }
            }
            out += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(feature_id) + "\n";
            out += enabled ? "enabled = true\n" : "enabled = false\n";
            write_values(out, "[feature.values]", feature.option_values);
            write_values(out, "[feature.resources]", feature.resource_paths, toml_quote_bytes);
        }
    }
    return out;
}

} // namespace

bool ModPackageManager::load_state(std::string* error)
{
    selections.clear();
    const fs::path path = root / kStateFileName;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    try {
        const toml::value document = read_toml_document(path);
        const int64_t format_version = required_integer(document, "format_version");
        if (format_version != 1 && format_version != 2) state_fail(kMsgStateFormat);
        read_packages(document, selections);
        if (format_version == 2) read_features(document, selections);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path.string() + ": " + e.what();
        return false;
    }
}

bool ModPackageManager::save_state(std::string* error) const
{
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        if (error) *error = kMsgCannotCreateMods + ec.message();
        return false;
    }
    return write_file_atomic(root / kStateFileName, state_text(*this), error);
}

std::string quote_toml(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            // Not UTF-8: no TOML string can hold the byte, so it reads back as U+FFFD.
            out += "\\uFFFD";
            ++i;
            continue;
        }
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
        else if ((c < 0x20 && c != '\t') || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.append(text, i, length);
        i += length;
    }
    out += '"';
    return out;
}

} // namespace CorvalithV4
