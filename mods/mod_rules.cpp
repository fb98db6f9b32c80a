// The shared value rules of the mod system (see mod_rules.h). Enumeration texts
// and encoding sizes live in constant tables next to the functions that read them.
#include "mods/mod_rules.h"

#include <charconv>
#include <string_view>

#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

namespace {

// width is the span an encoding covers in the patched bytes, largest the highest sum it accepts.
// For mips_lui_ori_u32 the span is 8, two instruction words, although just four of those bytes are
// stored.
struct EncodingRow {
    const char* text;
    ModValueEncoding value;
    size_t width;
    uint64_t largest;
};

// Rows are found by their value or text, never by index, so their order is free. An enumerator
// without a row could not be parsed and would be refused by encode_option_value.
constexpr EncodingRow kModValueEncodings[] = {
    {"u8", ModValueEncoding::u8, 1, 0xFFu},
    {"u16le", ModValueEncoding::u16le, 2, 0xFFFFu},
    {"u32le", ModValueEncoding::u32le, 4, 0xFFFFFFFFu},
    {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32, 8, 0xFFFFFFFFu},
};

struct PredicateRow {
    const char* text;
    ModIntegerPredicateOp value;
};

constexpr PredicateRow kModIntegerPredicateOps[] = {
    {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne}, {"lt", ModIntegerPredicateOp::lt},
    {"le", ModIntegerPredicateOp::le}, {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
};

// Null for a value that has no row, such as a stray integer cast to the enum; the callers turn
// that into 0 or false.
const EncodingRow* encoding_row(ModValueEncoding encoding)
{
    for (const EncodingRow& row : kModValueEncodings) {
        if (row.value == encoding) return &row;
    }
    return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as a non-negative signed 64-bit value.
bool parse_digit_run(std::string_view run, int64_t& out)
{
    // Refusing an empty run is what makes "1..2" an invalid version.
    if (run.empty()) return false;
    uint64_t value = 0;
    for (char c : run) {
        if (!is_digit(c)) return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so value can never pass INT64_MAX. With value at
        // 922337203685477580, a digit 7 still fits and gives exactly INT64_MAX, while a digit 8
        // lowers the limit to 922337203685477579 and is refused.
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = static_cast<int64_t>(value);
    return true;
}

int sign_of_byte_order(const std::string& a, const std::string& b)
{
    const int c = a.compare(b); // char_traits<char> compares bytes as unsigned
    return (c > 0) - (c < 0);
}

// Compares instead of subtracting, since a - b could overflow for distant values.
int sign_of(int64_t a, int64_t b) { return (a > b) - (a < b); }

} // namespace

// Accepts 1 to 96 bytes. The rule on the outer dots also refuses "." and ".." as ids.
bool valid_mod_id(const std::string& text)
{
    if (text.empty() || text.size() > 96) return false;
    if (text.front() == '.' || text.back() == '.') return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
}

// Upper-case digits are refused, so a digest has a single accepted spelling. Empty text fails too:
// where a hash is optional, the caller has to test for empty first.
bool valid_sha256_hex(const std::string& text)
{
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Looks at the scheme prefix alone, case-sensitively; the rest of the text is not examined.
bool valid_web_url(const std::string& text)
{
    return text.starts_with("https://") || text.starts_with("http://");
}

// Splits at the first dash, so "1.2.3-rc-1" gives the core 1.2.3 and the prerelease "rc-1". An
// early return can leave some numbers already filled in, so valid must be tested before they are
// used.
SemanticVersion parse_semver(const std::string& text)
{
    SemanticVersion version;
    const size_t dash = text.find('-');
    // Without a dash the count is npos and the view covers the whole text.
    const std::string_view core = std::string_view(text).substr(0, dash);
    if (dash != std::string::npos) version.prerelease = text.substr(dash + 1);

    int64_t* const parts[] = {&version.major, &version.minor, &version.patch};
    size_t start = 0;
    for (size_t k = 0; k < 3; ++k) {
        const size_t dot = core.find('.', start);
        const bool last = k == 2;
        // the third run must end the core; the first two must end at a dot
        if (last != (dot == std::string_view::npos)) return version;
        const std::string_view run = core.substr(start, last ? std::string_view::npos : dot - start);
        if (!parse_digit_run(run, *parts[k])) return version;
        // After the third run dot is npos and this wraps to 0, which is harmless because the loop
        // ends there.
        start = dot + 1;
    }
    version.valid = true;
    return version;
}

// Numbers decide first, so "1.10.0" ranks above "1.9.0", which byte order would reverse. Byte
// order takes over when either text is not a full version.
int compare_semver(const std::string& a, const std::string& b)
{
    const SemanticVersion va = parse_semver(a);
    const SemanticVersion vb = parse_semver(b);
    if (!va.valid || !vb.valid) return sign_of_byte_order(a, b);
    if (const int c = sign_of(va.major, vb.major)) return c;
    if (const int c = sign_of(va.minor, vb.minor)) return c;
    if (const int c = sign_of(va.patch, vb.patch)) return c;
    // A release ranks above its own prereleases: "1.0.0" against "1.0.0-rc" gives 1 - 0 = 1, and
    // two releases give 0.
    if (va.prerelease.empty() || vb.prerelease.empty()) {
        return static_cast<int>(va.prerelease.empty()) - static_cast<int>(vb.prerelease.empty());
    }
    return sign_of_byte_order(va.prerelease, vb.prerelease);
}

// Separators are dropped before digits are paired, so "3_C 00" reads as the bytes 3C 00. Empty
// text succeeds with no bytes. After a bad digit out holds the bytes read so far, so use it only
// on true.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out)
{
    std::string digits;
    for (char c : text) {
        if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return false;
    out.clear();
    auto nibble = [](char c) -> int {
        if (is_digit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = nibble(digits[i]);
        const int lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// The match is exact and case-sensitive; out keeps its old value on false.
bool parse_value_encoding(const std::string& text, ModValueEncoding& out)
{
    for (const EncodingRow& row : kModValueEncodings) {
        if (text == row.text) {
            out = row.value;
            return true;
        }
    }
    return false;
}

bool parse_integer_predicate_op(const std::string& text, ModIntegerPredicateOp& out)
{
    for (const PredicateRow& row : kModIntegerPredicateOps) {
        if (text == row.text) {
            out = row.value;
            return true;
        }
    }
    return false;
}

size_t value_encoding_width(ModValueEncoding encoding)
{
    const EncodingRow* row = encoding_row(encoding);
    return row ? row->width : 0;
}

uint64_t value_encoding_largest(ModValueEncoding encoding)
{
    const EncodingRow* row = encoding_row(encoding);
    return row ? row->largest : 0;
}

// Writes into bytes that the caller has already sized; nothing is appended. Every check comes
// before the first store, so false leaves bytes unchanged.
bool encode_option_value(int64_t value, int64_t addend, ModValueEncoding encoding, std::vector<uint8_t>& bytes,
                         size_t offset)
{
    const EncodingRow* row = encoding_row(encoding);
    int64_t sum = 0;
    if (!row || __builtin_add_overflow(value, addend, &sum)) return false;
    // The range applies to the sum, not to the option value: for u8, -1 with addend 1 is stored as
    // 0, while 255 with addend 1 is refused.
    if (sum < 0 || static_cast<uint64_t>(sum) > row->largest) return false;
    // offset is compared first because the unsigned subtraction would wrap if it lay past the end.
    if (offset > bytes.size() || bytes.size() - offset < row->width) return false;

    // No bits are lost here, as no row's largest exceeds 0xFFFFFFFF.
    const auto v = static_cast<uint32_t>(sum);
    // Replaces the two immediates and keeps bytes 2, 3, 6 and 7, which hold opcodes and registers,
    // so both instructions must already be in the buffer. 0x80123456 stores 12 80 at offset 0 and
    // 56 34 at offset 4. ORI zero-extends its immediate, so the upper half needs no carry
    // correction.
    if (encoding == ModValueEncoding::mips_lui_ori_u32) {
        bytes[offset + 0] = static_cast<uint8_t>(v >> 16); // LUI immediate, little-endian
        bytes[offset + 1] = static_cast<uint8_t>(v >> 24);
        bytes[offset + 4] = static_cast<uint8_t>(v);       // ORI immediate, little-endian
        bytes[offset + 5] = static_cast<uint8_t>(v >> 8);
        return true;
    }
    for (size_t k = 0; k < row->width; ++k) bytes[offset + k] = static_cast<uint8_t>(v >> (8 * k));
    return true;
}

bool parse_canonical_int64(const std::string& text, int64_t& out)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || end != last) return false;
    // The round trip refuses second spellings such as "007" and "-0", which from_chars accepts.
    // out has been overwritten by then, even when the result is false.
    return std::to_string(out) == text;
}

bool valid_option_value(const ModOption& option, const std::string& value)
{
    switch (option.type) {
    case ModOptionType::boolean: return value == "true" || value == "false";
    case ModOptionType::choice:
        for (const ModChoice& choice : option.choices) {
            if (choice.value == value) return true;
        }
        return false;
    // Integer options leave the switch here and are checked below.
    default: break;
    }
    int64_t v = 0;
    if (!parse_canonical_int64(value, v)) return false;
    // Refusing a step of zero or less also protects the modulo below from dividing by zero.
    if (v < option.min || v > option.max || option.step <= 0) return false;
    // v - min can need all 64 unsigned bits; it is exact since v >= min
    const uint64_t distance = static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min);
    // Steps count from min, not from zero: with min 5 and step 10, 15 is valid (distance 10) and
    // 20 is not (distance 15).
    return distance % static_cast<uint64_t>(option.step) == 0;
}

std::string fingerprint_text(const std::string& bytes)
{
    // Room for 64 hex digits and the terminator that the conversion to std::string relies on.
    char hex[65];
    psx_sha256_hex(bytes.data(), bytes.size(), hex);
    return hex;
}

// The result points into package.features, so it is valid only while that vector is neither
// changed nor destroyed.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id)
{
    for (const ModFeature& feature : package.features) {
        if (feature.id == feature_id) return &feature;
    }
    return nullptr;
}

const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id)
{
    return find_option(package.options, feature_id, option_id);
}

// Both ids must match, since two features may use the same option id. The result points into the
// given vector and dangles once that reallocates.
const ModOption* find_option(const std::vector<ModOption>& options, const std::string& feature_id,
                             const std::string& option_id)
{
    for (const ModOption& option : options) {
        if (option.feature == feature_id && option.id == option_id) return &option;
    }
    return nullptr;
}

} // namespace CorvalithV4
