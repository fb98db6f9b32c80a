// Reading helpers shared by the configuration readers: the hex rule for guest
// addresses, strict key access that lets the TOML library's own type errors
// through, path resolution against the project root, and the byte-level checks
// done before a document reaches the TOML library (the mod readers use those too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

namespace CorvalithV4 {

// Hexadecimal TOML string as the standard unsigned conversion reads it (blanks,
// sign, optional 0x, stops at the first non-hex character). Callers keep the
// low 32 bits. Throws "config field '<field>': expected hex string, ..." when
// there is no digit or the value does not fit in 64 bits.
uint64_t parse_hex(const std::string& text, const std::string& field);

std::string ascii_lower(std::string text);

// Sub-table of parent, nullptr when the key is absent; a key bound to another
// type fails with the library's type error.
const toml::value* find_table(const toml::value& parent, const std::string& key);

// Value of key read strictly as T, nothing when absent.
template <typename T>
std::optional<T> find_strict(const toml::value& table, const std::string& key)
{
    if (!table.contains(key)) return std::nullopt;
    return toml::find<T>(table, key);
}

// Hex string at key (low 32 bits), nothing when absent.
std::optional<uint32_t> find_hex(const toml::value& table, const std::string& key, const std::string& field);

// Array of hex strings at key, in file order; empty when absent.
std::vector<uint32_t> find_hex_list(const toml::value& table, const std::string& key, const std::string& field);

// value joined to root (an absolute value replaces it), made absolute.
std::filesystem::path resolve_against(const std::filesystem::path& root, const std::string& value);

// Length of the well-formed UTF-8 sequence that starts at bytes[at], 0 when
// the byte there does not start one.
size_t utf8_sequence_length(std::string_view bytes, size_t at);

// Byte offset of the first byte that does not belong to well-formed UTF-8, or
// npos. TOML documents are UTF-8; the library mishandles some ill-formed input.
size_t find_invalid_utf8(std::string_view bytes);

// Deepest nesting a document may have: arrays, inline tables, table headers and
// dotted keys counted together along one path. Real files stay below 8.
constexpr int kTomlMaxNesting = 64;

// Byte offset at which the document first nests deeper than kTomlMaxNesting, or
// npos. The TOML library recurses once per level (and is quadratic in the parts
// of one dotted key), so a hostile file could exhaust the stack.
size_t find_deep_nesting(std::string_view bytes);

// Byte offset of the first element beyond max_elements begun on one line, or
// npos; the elements are those of arrays and inline tables (an inline table's
// are its keys). The library copies a value's whole line more than once while
// it reads the value, so its time grows with the square of a crowded line.
size_t find_crowded_line(std::string_view bytes, size_t max_elements);

// 1-based line and column of a byte offset, for messages.
std::string describe_offset(std::string_view bytes, size_t offset);

// Byte offset of the first integer value that 64 bits cannot hold, or npos;
// *length (when given) is the length of its text. TOML calls such a value an
// error; the library would clamp it, or overflow on a long binary one.
size_t find_integer_beyond_64_bits(std::string_view bytes, size_t* length = nullptr);

// Checks a document before it reaches the TOML library and returns what is
// wrong with it, or "" when the library may parse it: ill-formed UTF-8,
// nesting deeper than kTomlMaxNesting and integers beyond 64 bits. The text
// reads like "invalid UTF-8 byte at line 3, column 11".
std::string toml_precheck(std::string_view bytes);

// A syntax error of the TOML library on one line, as "line 3: <its words>":
// the library's own text names its function and spans several lines.
std::string syntax_error_line(const toml::syntax_error& error);

// The document as the TOML library reads it, its syntax errors passing
// through; name is what the library's messages call it. Every reader parses
// here: the library's parser is a template that takes seconds to compile in
// each file that calls it.
toml::value parse_toml_text(const std::string& text, const std::string& name);

} // namespace CorvalithV4
