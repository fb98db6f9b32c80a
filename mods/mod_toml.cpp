// Reading the mod area's TOML files (see mod_toml.h).
#include "mods/mod_toml.h"

#include <stdexcept>

#include <fmt/core.h>

#include "config/regular_file.h"
#include "config/toml_read.h"
#include "mods/mod_messages.h"

namespace CorvalithV4 {

namespace {

// Far beyond any manifest or selection file, and enough to keep the library's
// time for any file within a few seconds.
constexpr size_t kModTomlFileLimit = 1048576;
constexpr size_t kModTomlLineElements = 256;

} // namespace

toml::value read_toml_document(const std::filesystem::path& path)
{
    std::string text, error;
    if (!read_regular_file(path, kModTomlFileLimit, &text, &error)) throw std::runtime_error(error);

    // The TOML library asserts on some ill-formed UTF-8, recurses once per
    // nesting level and overflows on long binary integers, so the document is
    // checked before it reads the text; its time grows with the square of a
    // line's count of elements, so crowded lines never reach it either.
    if (const std::string why = toml_precheck(text); !why.empty()) {
        throw std::runtime_error("TOML syntax error: " + why);
    }
    if (const size_t at = find_crowded_line(text, kModTomlLineElements); at != std::string::npos) {
        throw std::runtime_error(fmt::format(kMsgCrowdedLine, kModTomlLineElements, describe_offset(text, at)));
    }
    return parse_toml_text(text, path.string());
}

std::string required_string(const toml::value& table, const char* key) { return toml::find<std::string>(table, key); }

int64_t required_integer(const toml::value& table, const char* key) { return toml::find<toml::integer>(table, key); }

bool required_bool(const toml::value& table, const char* key) { return toml::find<bool>(table, key); }

std::string optional_string(const toml::value& table, const char* key, const std::string& fallback)
{
    return table.contains(key) ? toml::find<std::string>(table, key) : fallback;
}

std::string lenient_string(const toml::value& table, const char* key, const std::string& fallback)
{
    if (!table.contains(key)) return fallback;
    const toml::value& value = toml::find(table, key);
    return value.is_string() ? value.as_string().str : fallback;
}

int64_t lenient_integer(const toml::value& table, const char* key, int64_t fallback)
{
    if (!table.contains(key)) return fallback;
    const toml::value& value = toml::find(table, key);
    return value.is_integer() ? value.as_integer() : fallback;
}

bool lenient_bool(const toml::value& table, const char* key, bool fallback)
{
    if (!table.contains(key)) return fallback;
    const toml::value& value = toml::find(table, key);
    return value.is_boolean() ? value.as_boolean() : fallback;
}

const toml::array* optional_array(const toml::value& table, const char* key)
{
    return table.contains(key) ? &toml::find(table, key).as_array() : nullptr;
}

} // namespace CorvalithV4
