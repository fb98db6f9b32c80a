// The value rules that the manifest reader, the package store, the state file
// and the resolver share, each defined once: identifiers, SHA-256 texts and web
// addresses; semantic versions and their order; hexadecimal byte strings; value
// encodings; canonical integers and option values; content fingerprints; and
// the lookups of a feature or an option by id. None keeps state, writes files
// or prints. Option conditions are read from TOML by the manifest reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace CorvalithV4 {

// 1 to 96 bytes of a-z, 0-9, '.', '-' and '_', neither starting nor ending with
// '.': package, dependency, conflict, feature, option, resource and plugin ids.
bool valid_mod_id(const std::string& text);

// Exactly 64 lower-case hexadecimal digits.
bool valid_sha256_hex(const std::string& text);

// Begins with "https://" or "http://" (case-sensitive); the rest is not examined.
bool valid_web_url(const std::string& text);

struct SemanticVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease; // everything after the first '-'; not examined
    bool valid = false;     // when false the other members mean nothing
};

// MAJOR.MINOR.PATCH of ASCII digits (leading zeros allowed, each within the
// signed 64-bit range), optionally followed by '-' and a pre-release text.
SemanticVersion parse_semver(const std::string& text);

// Negative, 0 or positive as a is lower than, equal to or higher than b. A
// release ranks above its pre-releases; pre-release texts compare by bytes. When
// either text is not a version, the whole texts compare by bytes.
int compare_semver(const std::string& a, const std::string& b);

// Pairs of hex digits (either case) after dropping '_' and white space. False on
// an odd digit count (out untouched) or a non-digit (out holds the bytes before
// it). An empty text gives true and no bytes.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out);

// Manifest text -> enumeration, exact and case-sensitive; out is written only on a match.
bool parse_value_encoding(const std::string& text, ModValueEncoding& out);
bool parse_integer_predicate_op(const std::string& text, ModIntegerPredicateOp& out);

// Bytes an encoding writes into the guard (8 for the LUI/ORI pair, of which
// only the four immediate bytes change) and the largest value it can hold.
size_t value_encoding_width(ModValueEncoding encoding);
uint64_t value_encoding_largest(ModValueEncoding encoding);

// Writes value + addend into bytes at offset with the encoding. False, with
// bytes untouched, when the sum overflows, is negative, exceeds the encoding's
// largest value, or the encoded bytes would not fit inside bytes. The LUI/ORI
// pair gets bits 16-31 at offset and offset + 1 and bits 0-15 at offset + 4 and
// offset + 5, both little-endian; the opcode and register bytes stay as they are.
bool encode_option_value(int64_t value, int64_t addend, ModValueEncoding encoding, std::vector<uint8_t>& bytes,
                         size_t offset);

// The text is the decimal form that printing its signed 64-bit value gives: an
// optional '-', digits, no '+', blanks or leading zeros, and never "-0". out is
// written as soon as the number converts; read it only on true.
bool parse_canonical_int64(const std::string& text, int64_t& out);

// Whether the option can hold the value text: "true"/"false" for a boolean, a
// declared choice value for a choice, and for an integer a canonical integer in
// [min, max] on the grid min + k * step (with step at least 1).
bool valid_option_value(const ModOption& option, const std::string& value);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string fingerprint_text(const std::string& bytes);

// First feature with this id, or null.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);

// First option owned by this feature with this id, or null.
const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id);
const ModOption* find_option(const std::vector<ModOption>& options, const std::string& feature_id,
                             const std::string& option_id);

} // namespace CorvalithV4
