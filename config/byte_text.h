// Names and paths are byte strings, but TOML strings are UTF-8. A byte string
// is written into a TOML basic string exactly with two private-use escapes:
//  - a byte that is not part of well-formed UTF-8 is written as U+EF00 + byte
//    (U+EF80..U+EFFF);
//  - a real character from U+EF7F..U+EFFF is written after the marker U+EF7F,
//    so that it never reads back as an escaped byte.
// Every other character is written as itself or with TOML's own escapes.
#pragma once

#include <string>

namespace CorvalithV4 {

// The quoted TOML basic string holding text's bytes.
std::string toml_quote_bytes(const std::string& text);

// The bytes of a string read from TOML that toml_quote_bytes wrote.
std::string toml_unescape_bytes(const std::string& text);

} // namespace CorvalithV4
