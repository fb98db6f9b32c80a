// Reading helpers shared by the game.toml and settings.toml readers.
#include "config/toml_read.h"

#include <stdexcept>

#include <fmt/core.h>

namespace CorvalithV4 {

uint64_t parse_hex(const std::string& text, const std::string& field)
{
    try {
        size_t used = 0;
        return std::stoull(text, &used, 16);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, e.what()));
    }
}

std::string ascii_lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

const toml::value* find_table(const toml::value& parent, const std::string& key)
{
    if (!parent.contains(key)) return nullptr;
    const toml::value& value = toml::find(parent, key);
    value.as_table(); // the library's type error names the key's place in the file
    return &value;
}

std::optional<uint32_t> find_hex(const toml::value& table, const std::string& key, const std::string& field)
{
    const auto text = find_strict<std::string>(table, key);
    if (!text) return std::nullopt;
    return static_cast<uint32_t>(parse_hex(*text, field));
}

std::vector<uint32_t> find_hex_list(const toml::value& table, const std::string& key, const std::string& field)
{
    std::vector<uint32_t> out;
    if (!table.contains(key)) return out;
    for (const toml::value& element : toml::find(table, key).as_array()) {
        out.push_back(static_cast<uint32_t>(parse_hex(toml::get<std::string>(element), field)));
    }
    return out;
}

std::filesystem::path resolve_against(const std::filesystem::path& root, const std::string& value)
{
    return std::filesystem::absolute(root / value);
}

size_t utf8_sequence_length(std::string_view bytes, size_t at)
{
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 == 0xE0) { length = 3; lo = 0xA0; }  // no overlong forms
    else if (b0 >= 0xE1 && b0 <= 0xEC) length = 3;
    else if (b0 == 0xED) { length = 3; hi = 0x9F; }  // no surrogates
    else if (b0 >= 0xEE && b0 <= 0xEF) length = 3;
    else if (b0 == 0xF0) { length = 4; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) length = 4;
    else if (b0 == 0xF4) { length = 4; hi = 0x8F; }  // nothing above U+10FFFF
    else return 0;
    if (at + length > bytes.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return length;
}

size_t find_invalid_utf8(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

std::string describe_offset(std::string_view bytes, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

} // namespace CorvalithV4
