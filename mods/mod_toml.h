// Internal to the mod area: how its TOML files (manifests, state.toml) are
// read. A document is refused before the TOML library sees it when it is not
// a regular file of at most 1 MiB, its bytes are not UTF-8, it nests deeper
// than the library can safely recurse or one line holds more than 256
// elements of arrays and inline tables. The key readers give the three kinds
// of keys their behaviour, letting the library's own errors (missing key,
// wrong type) through where a key is strict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <toml.hpp>

namespace CorvalithV4 {

// The parsed file. Throws with the reason (the library's text for syntax errors).
toml::value read_toml_document(const std::filesystem::path& path);

// Required: a missing key or another type fails with the library's error.
std::string required_string(const toml::value& table, const char* key);
int64_t required_integer(const toml::value& table, const char* key);
bool required_bool(const toml::value& table, const char* key);

// Optional: the default when absent; another type fails with the library's error.
std::string optional_string(const toml::value& table, const char* key, const std::string& fallback = "");

// Lenient: the default when absent or of another type.
std::string lenient_string(const toml::value& table, const char* key, const std::string& fallback = "");
int64_t lenient_integer(const toml::value& table, const char* key, int64_t fallback);
bool lenient_bool(const toml::value& table, const char* key, bool fallback);

// The elements of an array-valued key, or null when the key is absent;
// another type is the library's error.
const toml::array* optional_array(const toml::value& table, const char* key);

} // namespace CorvalithV4
