#include "config/byte_text.h"

#include "config/toml_read.h"

namespace CorvalithV4 {

namespace {

// UTF-8 of the escape range: U+EF7F is EE BD BF, U+EF80..U+EFFF are EE BE|BF xx.
constexpr unsigned kEscapeMarker = 0xEF7F;
constexpr unsigned kByteEscapeFirst = 0xEF80;
constexpr unsigned kByteEscapeLast = 0xEFFF;
constexpr unsigned kByteEscapeBase = 0xEF00;

// The code point of a three-byte UTF-8 sequence at text[i], 0 when there is none.
unsigned three_byte_code_point(const std::string& text, size_t i)
{
    // The bounds test lets callers pass an index past the end, as the look-ahead in
    // toml_unescape_bytes does; the 0 it yields lies outside the escape range.
    if (i + 2 >= text.size() || utf8_sequence_length(text, i) != 3) return 0;
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    return (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
}

bool in_escape_range(unsigned cp)
{
    return cp >= kEscapeMarker && cp <= kByteEscapeLast;
}

void escape_u(std::string& out, unsigned cp)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

} // namespace

std::string toml_quote_bytes(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            const size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                escape_u(out, kByteEscapeBase + b);
                ++i;
                continue;
            }
            const unsigned cp = length == 3 ? three_byte_code_point(text, i) : 0;
            if (in_escape_range(cp)) {
                // The marker is in the range too, so a real U+EF7F is written as the marker twice.
                escape_u(out, kEscapeMarker);
                escape_u(out, cp);
            } else {
                out.append(text, i, length);
            }
            i += length;
            continue;
        }
        switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += '\t'; break;
        default:
            if (b < 0x20 || b == 0x7F) escape_u(out, b);
            else out += static_cast<char>(b);
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string toml_unescape_bytes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned cp = three_byte_code_point(text, i);
        // Tested before the byte case: marker then U+EF80 gives back the character's three bytes,
        // whereas U+EF80 alone gives byte 0x80.
        if (cp == kEscapeMarker && in_escape_range(three_byte_code_point(text, i + 3))) {
            out.append(text, i + 3, 3); // the character itself
            i += 6;
        } else if (cp >= kByteEscapeFirst && cp <= kByteEscapeLast) {
            out.push_back(static_cast<char>(cp - kByteEscapeBase));
            i += 3;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

} // namespace CorvalithV4
