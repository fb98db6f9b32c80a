// Reading helpers shared by the game.toml and settings.toml readers.
#include "config/toml_read.h"

#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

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

namespace {

// Index just past the string that starts at bytes[at] (a quote or apostrophe),
// in any of the four TOML forms. A single-line string also ends at a line feed:
// the document is broken there and the library stops reading.
size_t skip_toml_string(std::string_view bytes, size_t at)
{
    const char quote = bytes[at];
    const bool escapes = quote == '"';
    if (bytes.substr(at, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
        const std::string_view close = bytes.substr(at, 3);
        for (size_t i = at + 3; i < bytes.size(); ++i) {
            if (escapes && bytes[i] == '\\') ++i;
            else if (bytes.substr(i, 3) == close) return i + 3;
        }
        return bytes.size();
    }
    for (size_t i = at + 1; i < bytes.size(); ++i) {
        if (escapes && bytes[i] == '\\') ++i;
        else if (bytes[i] == quote) return i + 1;
        else if (bytes[i] == '\n') return i;
    }
    return bytes.size();
}

} // namespace

size_t find_deep_nesting(std::string_view bytes)
{
    // One level per open array or inline table; each counts the dots of the key
    // being read in it, since every dot opens a table below that key.
    struct Level {
        bool table;  // the top level or an inline table: its entries have keys
        bool in_key; // a key is being read, not yet its value
        int dots;
    };
    std::vector<Level> levels{{true, true, 0}};
    int header_depth = 0; // tables opened by the last [header]
    int key_dots = 0;     // dots of all levels together
    bool line_blank = true;
    auto depth = [&] { return header_depth + key_dots + static_cast<int>(levels.size()) - 1; };

    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        Level& level = levels.back();
        const bool top = levels.size() == 1;
        if (c == '"' || c == '\'') {
            i = skip_toml_string(bytes, i) - 1;
            line_blank = false;
            continue;
        }
        if (c == '#') {
            while (i + 1 < bytes.size() && bytes[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            if (top) {
                level = {true, true, 0};
                key_dots = 0;
                line_blank = true;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;

        if (c == '[' && top && line_blank) { // a [table] or [[array]] header
            header_depth = 1;
            for (++i; i < bytes.size() && bytes[i] != ']' && bytes[i] != '\n'; ++i) {
                if (bytes[i] == '"' || bytes[i] == '\'') i = skip_toml_string(bytes, i) - 1;
                else if (bytes[i] == '.' && ++header_depth > kTomlMaxNesting) return i;
            }
            line_blank = false;
            if (i < bytes.size() && bytes[i] == '\n') --i; // let the line end reset the key
            continue;
        }
        line_blank = false;
        switch (c) {
        case '.':
            if (level.in_key) {
                ++level.dots;
                ++key_dots;
            }
            break;
        case '=': level.in_key = false; break;
        case ',': // the next entry of an inline table starts with a fresh key
            if (!top && level.table) {
                key_dots -= level.dots;
                level = {true, true, 0};
            }
            break;
        case '[': levels.push_back({false, false, 0}); break;
        case '{': levels.push_back({true, true, 0}); break;
        case ']':
        case '}':
            if (!top) {
                key_dots -= level.dots;
                levels.pop_back();
            }
            break;
        default: break;
        }
        if (depth() > kTomlMaxNesting) return i;
    }
    return std::string_view::npos;
}

size_t find_crowded_line(std::string_view bytes, size_t max_elements)
{
    std::vector<bool> element_next; // per open array or inline table: the next token begins an element
    size_t on_line = 0;
    bool line_blank = true;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '#') {
            while (i + 1 < bytes.size() && bytes[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            on_line = 0;
            if (element_next.empty()) line_blank = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;

        if (element_next.empty() && c == '[' && line_blank) { // a [table] or [[array]] header
            for (++i; i < bytes.size() && bytes[i] != ']' && bytes[i] != '\n'; ++i) {
                if (bytes[i] == '"' || bytes[i] == '\'') i = skip_toml_string(bytes, i) - 1;
            }
            line_blank = false;
            if (i < bytes.size() && bytes[i] == '\n') --i; // let the line end start the next line
            continue;
        }
        line_blank = false;
        if (!element_next.empty()) {
            if (c == ',') {
                element_next.back() = true;
                continue;
            }
            if (c == ']' || c == '}') {
                element_next.pop_back();
                continue;
            }
            if (element_next.back()) {
                element_next.back() = false;
                if (++on_line > max_elements) return i;
            }
        }
        if (c == '"' || c == '\'') {
            const size_t end = skip_toml_string(bytes, i);
            if (bytes.substr(i, end - i).find('\n') != std::string_view::npos) on_line = 0; // a multi-line string
            i = end - 1;
        } else if (c == '[' || c == '{') {
            element_next.push_back(true);
        }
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

namespace {

bool is_token_end(char c)
{
    switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '#': case '"': case '\'':
    case '=': case ',': case '[': case ']': case '{': case '}':
        return true;
    default:
        return false;
    }
}

// Whether a value token is an integer that TOML's 64 bits cannot hold. Tokens
// that are no integer (floats, dates, words) are not this check's business.
bool integer_out_of_range(std::string_view token)
{
    size_t p = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        p = 1;
    }
    unsigned base = 10;
    if (p == 0 && token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'o' || token[1] == 'b')) {
        base = token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2;
        p = 2;
    }
    // The library reads binary digits into a doubling signed place value,
    // which overflows at the 63rd digit whatever the digits are.
    constexpr size_t kMaxBinaryDigits = 62;
    const uint64_t limit = (base == 10 && negative) ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1;
    uint64_t value = 0;
    bool overflow = false;
    size_t digits = 0;
    for (; p < token.size(); ++p) {
        const char c = token[p];
        if (c == '_') continue;
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        ++digits;
        if (!overflow && (value > (limit - d) / base)) overflow = true;
        if (!overflow) value = value * base + d;
    }
    if (digits == 0) return false;
    return overflow || (base == 2 && digits > kMaxBinaryDigits);
}

} // namespace

size_t find_integer_beyond_64_bits(std::string_view s, size_t* length)
{
    // Only values are looked at: a key may be any run of digits. A value
    // starts after "=" and after "[" or "," inside an array; a key starts a
    // line, and after "{" or "," inside an inline table.
    enum class Expect { kKey, kValue, kNothing };
    std::vector<char> open; // '[' array, '{' inline table
    Expect expect = Expect::kKey;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        switch (c) {
        case '\n':
            if (open.empty()) expect = Expect::kKey;
            ++i;
            break;
        case '#':
            while (i < s.size() && s[i] != '\n') ++i;
            break;
        case '"': case '\'':
            i = skip_toml_string(s, i);
            if (expect == Expect::kValue) expect = Expect::kNothing;
            break;
        case '=':
            expect = Expect::kValue;
            ++i;
            break;
        case ',':
            if (!open.empty()) expect = open.back() == '{' ? Expect::kKey : Expect::kValue;
            ++i;
            break;
        case '[':
            if (open.empty() && expect == Expect::kKey) { // a [table] header: keys only
                while (i < s.size() && s[i] != '\n') ++i;
                break;
            }
            [[fallthrough]];
        case '{':
            open.push_back(c);
            expect = c == '[' ? Expect::kValue : Expect::kKey;
            ++i;
            break;
        case ']': case '}':
            if (!open.empty()) open.pop_back();
            expect = Expect::kNothing;
            ++i;
            break;
        default: {
            if (is_token_end(c)) { // blanks
                ++i;
                break;
            }
            const size_t start = i;
            while (i < s.size() && !is_token_end(s[i])) ++i;
            if (expect == Expect::kValue) {
                if (integer_out_of_range(s.substr(start, i - start))) {
                    if (length) *length = i - start;
                    return start;
                }
                expect = Expect::kNothing;
            }
            break;
        }
        }
    }
    return std::string_view::npos;
}

std::string toml_precheck(std::string_view s)
{
    if (const size_t at = find_invalid_utf8(s); at != std::string_view::npos)
        return fmt::format("invalid UTF-8 byte at {}", describe_offset(s, at));
    if (const size_t at = find_deep_nesting(s); at != std::string_view::npos)
        return fmt::format("nested deeper than {} levels at {}", kTomlMaxNesting, describe_offset(s, at));
    size_t length = 0;
    if (const size_t at = find_integer_beyond_64_bits(s, &length); at != std::string_view::npos)
        return fmt::format("integer {} at {} does not fit in 64 bits", s.substr(at, length), describe_offset(s, at));
    return {};
}

std::string syntax_error_line(const toml::syntax_error& error)
{
    std::string words = error.what();
    words = words.substr(0, words.find('\n'));
    if (words.rfind("[error] ", 0) == 0) words.erase(0, 8);
    if (const size_t colon = words.find(": "); words.rfind("toml::", 0) == 0 && colon != std::string::npos)
        words.erase(0, colon + 2);
    return fmt::format("line {}: {}", error.location().line(), words);
}

toml::value parse_toml_text(const std::string& text, const std::string& name)
{
    std::istringstream stream(text);
    return toml::parse(stream, name);
}

} // namespace CorvalithV4
