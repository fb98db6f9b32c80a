// The decimal integer readers shared by the consoles' binding stores (see
// binds_consoles.h); their blanks are binds_text's. Internal to the stores.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace binds_parse {

// The decimal integer text starts with (optional sign), saturated to 32
// bits, as the hosts' readers take it; false when text does not start with
// one.
inline bool leading_int(std::string_view text, int32_t* out)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    int64_t n = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = std::min<int64_t>(n * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
    *out = static_cast<int32_t>(std::clamp<int64_t>(negative ? -n : n, INT32_MIN, INT32_MAX));
    return true;
}

// The whole text as a decimal integer (optional minus) that fits 32 bits.
inline bool whole_int(std::string_view text, int32_t* out)
{
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return false;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

} // namespace binds_parse
