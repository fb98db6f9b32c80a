// The shared value rules as tables: ids, hashes and web addresses; semantic
// versions and their order; hex byte strings; enumeration texts; value
// encodings; canonical integers and option values; option conditions; and
// content fingerprints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/toml_read.h"
#include "mods/manifest/manifest_reader.h"
#include "mods/mods.h"

namespace {

using namespace CorvalithV4;

TEST(ModsRules, identifier_hash_and_web_address_predicates)
{
    struct Case {
        bool (*rule)(const std::string&);
        std::string text;
        bool valid;
    };
    // The hash rows vary one thing at a time: 16 digits put before substr(16), which leaves 48,
    // make 64 again, while dropping or adding a character gives 63 or 65.
    const std::string hash(64, 'a');
    const Case cases[] = {
        {valid_mod_id, "a", true},
        {valid_mod_id, "-a_", true},
        {valid_mod_id, "a..b", true},
        {valid_mod_id, std::string(96, 'x'), true},
        {valid_mod_id, std::string(97, 'x'), false},
        {valid_mod_id, "", false},
        {valid_mod_id, ".a", false},
        {valid_mod_id, "a.", false},
        {valid_mod_id, "aB", false},
        {valid_mod_id, "a b", false},
        {valid_mod_id, "a/b", false},
        {valid_mod_id, "caf\xc3\xa9", false},
        {valid_sha256_hex, hash, true},
        {valid_sha256_hex, "0123456789abcdef" + hash.substr(16), true},
        {valid_sha256_hex, "A" + hash.substr(1), false},
        {valid_sha256_hex, hash.substr(1), false},
        {valid_sha256_hex, hash + "a", false},
        {valid_sha256_hex, "g" + hash.substr(1), false},
        {valid_web_url, "https://", true},
        {valid_web_url, "http://example.invalid", true},
        {valid_web_url, "HTTPS://example.invalid", false},
        {valid_web_url, "https:/example.invalid", false},
        {valid_web_url, "ftp://example.invalid", false},
        {valid_web_url, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rule(c.text), c.valid) << "'" << c.text << "'";
}

// Leading zeros are dropped, so 01.2.3 reads as 1.2.3. Everything after the first dash is kept as
// one text, so rc+build and a-b/c stay whole, while +build without a dash makes the version
// invalid.
TEST(ModsRules, semantic_versions_parse_into_three_numbers_and_a_prerelease_text)
{
    struct Case {
        const char* text;
        bool valid;
        int64_t major, minor, patch;
        const char* prerelease;
    };
    // Overflow is judged by value, not by digit count: a long run of zeros before a 1 is accepted,
    // but one more than INT64_MAX makes the whole version invalid instead of wrapping.
    const Case cases[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"0.0.0", true, 0, 0, 0, ""},
        {"01.2.3", true, 1, 2, 3, ""},
        {"10.20.30-beta.2", true, 10, 20, 30, "beta.2"},
        {"1.2.3-", true, 1, 2, 3, ""},
        {"1.0.0-rc+build", true, 1, 0, 0, "rc+build"},
        {"1.0.0-a-b/c", true, 1, 0, 0, "a-b/c"},
        {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
        {"00000000000000000000001.0.0", true, 1, 0, 0, ""},
        {"9223372036854775808.0.0", false, 0, 0, 0, ""},
        {"99999999999999999999.0.0", false, 0, 0, 0, ""},
        {"1.2.3.", false, 0, 0, 0, ""},
        {"1.2.3.4", false, 0, 0, 0, ""},
        {"1.2", false, 0, 0, 0, ""},
        {" 1.2.3", false, 0, 0, 0, ""},
        {"1..3", false, 0, 0, 0, ""},
        {"1.+2.3", false, 0, 0, 0, ""},
        {"1.0.0+build", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SemanticVersion v = parse_semver(c.text);
        EXPECT_EQ(v.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
        EXPECT_EQ(v.prerelease, c.prerelease);
    }
}

// When both sides parse, the numbers compare as numbers; when either does not, the whole texts
// compare as bytes. Hence 1.10.0 is above 1.9.0 but below 1.9.0x, where the byte '1' meets '9'.
TEST(ModsRules, versions_order_numerically_with_releases_above_their_prereleases)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"2.0.0-alpha", "1.9.9", 1},
        {"1.0.0-rc.10", "1.0.0-rc.9", -1}, // pre-releases compare as bytes
        {"1.0.0-beta", "1.0.0-rc", -1},
        {"1.2.3-", "1.2.3", 0},
        {"01.2.3", "1.2.3", 0},
        {"1.0.0", "abc", -1}, // an invalid side compares the whole texts as bytes
        {"abc", "abd", -1},
        {"1.10.0", "1.9.0x", -1},
        {"1.0.0", "1.0.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int ab = compare_semver(c.a, c.b);
        const int ba = compare_semver(c.b, c.a);
        // Only the sign is fixed, so any positive result is reduced to 1 and any negative one to
        // -1; swapping the sides must flip it.
        EXPECT_EQ((ab > 0) - (ab < 0), c.sign);
        EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
    }
}

// The digit count is checked before out is changed, and the digits are then read in pairs.
// Separators are not counted, so blanks and underscores alone succeed with no bytes.
TEST(ModsRules, hex_byte_strings_drop_separators_and_refuse_odd_or_foreign_digits)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes; // what out holds afterwards
    };
    // This byte shows how far a failed parse got. For "abc" it is still there; for "12 0g" it is
    // gone and 0x12 is stored; for "0x12" it is gone and nothing is stored, because the first pair
    // already holds the x.
    const std::vector<uint8_t> untouched = {0x55};
    const Case cases[] = {
        {"DE_AD be ef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0a\t0B\n0c\v0d\f0e\r0F", true, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        {"", true, {}},
        {" _ ", true, {}},
        {"abc", false, untouched},    // odd count: out not touched
        {"12 0g", false, {0x12}},     // bad digit: the bytes before it stay
        {"0x12", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out = untouched;
        EXPECT_EQ(parse_hex_bytes(c.text, out), c.ok);
        EXPECT_EQ(out, c.bytes);
    }
}

// A caller can set a default and parse over it: a text that does not match returns false and
// leaves the default as it was.
TEST(ModsRules, enumeration_texts_match_exactly_and_write_only_on_a_match)
{
    const std::pair<const char*, ModValueEncoding> encodings[] = {
        {"u8", ModValueEncoding::u8},
        {"u16le", ModValueEncoding::u16le},
        {"u32le", ModValueEncoding::u32le},
        {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32},
    };
    for (const auto& [text, value] : encodings) {
        ModValueEncoding out = ModValueEncoding::u32le;
        EXPECT_TRUE(parse_value_encoding(text, out)) << text;
        EXPECT_EQ(out, value) << text;
    }
    const std::pair<const char*, ModIntegerPredicateOp> ops[] = {
        {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne}, {"lt", ModIntegerPredicateOp::lt},
        {"le", ModIntegerPredicateOp::le}, {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
    };
    for (const auto& [text, value] : ops) {
        ModIntegerPredicateOp out = ModIntegerPredicateOp::ge;
        EXPECT_TRUE(parse_integer_predicate_op(text, out)) << text;
        EXPECT_EQ(out, value) << text;
    }
    for (const char* text : {"U8", "u16", "u8 ", "", "mips"}) {
        ModValueEncoding out = ModValueEncoding::u16le;
        EXPECT_FALSE(parse_value_encoding(text, out)) << text;
        EXPECT_EQ(out, ModValueEncoding::u16le);
    }
    for (const char* text : {"EQ", "==", "", "gte"}) {
        ModIntegerPredicateOp out = ModIntegerPredicateOp::lt;
        EXPECT_FALSE(parse_integer_predicate_op(text, out)) << text;
        EXPECT_EQ(out, ModIntegerPredicateOp::lt);
    }
}

// The value goes over a copy of the guard, so bytes that the encoding does not touch keep their
// old content. In the failing rows the copy still equals the guard: no part of a value is left
// behind.
TEST(ModsRules, option_values_encode_into_a_copy_of_the_guard)
{
    struct Case {
        const char* name;
        int64_t value, addend;
        ModValueEncoding encoding;
        std::vector<uint8_t> guard;
        size_t offset;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    using E = ModValueEncoding;
    // Two little-endian MIPS words, LUI t0, 0 (0x3C080000) and ORI t0, t0, 0 (0x35080000). For
    // 0x12345678 the upper half goes into bytes 0 and 1 as 34 12, the lower half into bytes 4 and
    // 5 as 78 56. ORI extends its immediate with zeros, so the upper half needs no correction.
    const std::vector<uint8_t> lui_ori = {0x00, 0x00, 0x08, 0x3C, 0x00, 0x00, 0x08, 0x35};
    // In numbers: 258 is 0x0102, stored low byte first as 02 01; 2 - 3 gives -1, which u8 refuses;
    // INT64_MAX + 1 has to be caught as an overflow of the sum itself; two bytes at offset 1 need
    // a guard of three, and it has two.
    const Case cases[] = {
        {"LUI/ORI pair keeps opcode and registers", 0x12345678, 0, E::mips_lui_ori_u32, lui_ori, 0, true,
         {0x34, 0x12, 0x08, 0x3C, 0x78, 0x56, 0x08, 0x35}},
        {"0x12345678 does not fit u16le", 0x12345678, 0, E::u16le, {0, 0}, 0, false, {0, 0}},
        {"300 does not fit u8", 300, 0, E::u8, {0}, 0, false, {0}},
        {"258 as u16le", 258, 0, E::u16le, {0xAA, 0xAA}, 0, true, {0x02, 0x01}},
        {"u32le at an offset", 0x01020304, 0, E::u32le, {9, 9, 9, 9, 9, 9}, 2, true, {9, 9, 4, 3, 2, 1}},
        {"the addend is added first", 254, 1, E::u8, {0}, 0, true, {0xFF}},
        {"a negative sum", 2, -3, E::u8, {7}, 0, false, {7}},
        {"an overflowing sum", INT64_MAX, 1, E::u32le, {0, 0, 0, 0}, 0, false, {0, 0, 0, 0}},
        {"u32le largest value", 0xFFFFFFFF, 0, E::u32le, {0, 0, 0, 0}, 0, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"bytes past the end of the guard", 1, 0, E::u16le, {0, 0}, 1, false, {0, 0}},
        {"LUI/ORI pair needs eight bytes", 1, 0, E::mips_lui_ori_u32, {0, 0, 0, 0, 0, 0, 0}, 0, false,
         {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.guard;
        EXPECT_EQ(encode_option_value(c.value, c.addend, c.encoding, bytes, c.offset), c.ok);
        EXPECT_EQ(bytes, c.bytes);
    }
    EXPECT_EQ(value_encoding_width(E::mips_lui_ori_u32), 8u);
    EXPECT_EQ(value_encoding_largest(E::u16le), 65535u);
}

// Each number has exactly one accepted text, so equal values have equal strings: 05, +5 and -0
// would print as 5, 5 and 0 and are refused. A number above the 64-bit range is refused, not
// clamped.
TEST(ModsRules, canonical_integers_are_the_text_printing_gives)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"17", true, 17},
        {"-5", true, -5},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"+5", false, 0},
        {"05", false, 0},
        {"-0", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"", false, 0},
        {"5x", false, 0},
    };
    for (const Case& c : cases) {
        int64_t value = 0;
        EXPECT_EQ(parse_canonical_int64(c.text, value), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ModsRules, an_option_accepts_exactly_the_values_it_can_hold)
{
    ModOption boolean;
    boolean.type = ModOptionType::boolean;
    ModOption choice;
    choice.type = ModOptionType::choice;
    // Each choice is a value and its label, and only the value is accepted: "a" passes, its label
    // "A" does not. The empty text is valid only because a choice has it as its value.
    choice.choices = {{"a", "A"}, {"", "empty"}};
    ModOption no_choices;
    no_choices.type = ModOptionType::choice;
    ModOption grid;
    grid.type = ModOptionType::integer;
    // Steps count from min, so the valid values are -10, -5, 0, 5 and 10. 3 is refused because 3 +
    // 10 = 13 is no multiple of 5; 15 is on a step, 25 from min, but above max.
    grid.min = -10;
    grid.max = 10;
    grid.step = 5;
    ModOption wide = grid; // the difference to min needs all 64 unsigned bits
    wide.min = INT64_MIN;
    wide.max = INT64_MAX;
    wide.step = 3;
    ModOption bad_step = grid;
    // A zero step must be refused before a remainder is taken, since dividing by zero is
    // undefined. The value 0 lies within min and max, so only the step can refuse it.
    bad_step.step = 0;

    struct Case {
        const ModOption* option;
        const char* value;
        bool valid;
    };
    const Case cases[] = {
        {&boolean, "true", true},   {&boolean, "false", true},   {&boolean, "True", false},
        {&boolean, "1", false},     {&choice, "a", true},        {&choice, "", true},
        {&choice, "A", false},      {&no_choices, "", false},    {&grid, "-10", true},
        {&grid, "-5", true},        {&grid, "0", true},          {&grid, "10", true},
        {&grid, "5 ", false},       {&grid, "+5", false},        {&grid, "05", false},
        {&grid, "-0", false},       {&grid, "3", false},         {&grid, "15", false},
        {&wide, "9223372036854775807", true},  // 2^64 - 1 is a multiple of 3
        {&wide, "9223372036854775806", false}, // 2^64 - 2 is not
        {&bad_step, "0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_option_value(*c.option, c.value), c.valid)
            << "type " << static_cast<int>(c.option->type) << " value '" << c.value << "'";
    }
}

// Conditions of a manifest entry, read from TOML against an integer option a
// (1 to 3) and a choice option b (value x) of the feature "f".
class ModsConditions : public ::testing::Test {
protected:
    // Returns the text of a ManifestError, or an empty string when the conditions were accepted.
    // Exceptions of other types pass through to the calling test.
    std::string read(const std::string& entry_text, ModConditions& conditions)
    {
        // Parsed outside the try block, so a mistake in a row's TOML text cannot pass for a
        // condition message.
        const toml::value entry = CorvalithV4::parse_toml_text(entry_text, "entry.toml");
        try {
            read_conditions(entry, options_, "f", conditions, "patch");
        } catch (const ManifestError& e) {
            return e.what();
        }
        return "";
    }

    std::vector<ModOption> options_ = [] {
        ModOption a;
        a.feature = "f";
        a.id = "a";
        a.type = ModOptionType::integer;
        a.min = 1;
        a.max = 3;
        ModOption b;
        b.feature = "f";
        b.id = "b";
        b.type = ModOptionType::choice;
        b.choices = {{"x", "X"}};
        // The id c exists only in feature g, so a condition of f that names it must be reported as
        // unknown, although x would be a valid value for it.
        ModOption elsewhere = b; // same id in another feature: never consulted
        elsewhere.feature = "g";
        elsewhere.id = "c";
        return std::vector<ModOption>{a, b, elsewhere};
    }();
};

// The two spellings may name the same option as long as they agree: a = 1 is given twice here and
// ends up in the map once.
TEST_F(ModsConditions, when_option_and_the_when_table_merge_into_one_map)
{
    ModConditions conditions;
    EXPECT_EQ(read("when_option = \"a\"\nwhen_value = \"1\"\nwhen = {a = \"1\", b = \"x\"}\n", conditions), "");
    EXPECT_EQ(conditions, (ModConditions{{"a", "1"}, {"b", "x"}}));

    ModConditions none;
    EXPECT_EQ(read("other = 1\n", none), "");
    EXPECT_TRUE(none.empty());
}

TEST_F(ModsConditions, each_broken_condition_gives_its_message)
{
    struct Case {
        const char* entry;
        const char* message;
    };
    // 1 and 2 are both valid for a, so the first row can fail only on the conflict. A when_value
    // without when_option, or an empty when_value, counts as half a pair. 4 is above the maximum
    // of 3; 01 is in range but not canonical.
    const Case cases[] = {
        {"when_option = \"a\"\nwhen_value = \"1\"\nwhen = {a = \"2\"}\n", "patch has conflicting conditions for a"},
        {"when_value = \"1\"\nwhen = {a = \"1\"}\n", "patch condition requires both when_option and when_value"},
        {"when_option = \"a\"\nwhen_value = \"\"\n", "patch condition requires both when_option and when_value"},
        {"when = {c = \"x\"}\n", "patch references unknown option"},
        {"when = {a = \"4\", b = \"x\"}\n", "patch condition has invalid option value"},
        {"when = {a = \"01\"}\n", "patch condition has invalid option value"},
        {"when = {b = \"y\", zz = \"1\"}\n", "patch condition has invalid option value"}, // b checked before zz
    };
    for (const Case& c : cases) {
        ModConditions conditions;
        EXPECT_EQ(read(c.entry, conditions), c.message) << c.entry;
    }
}

// A wrong TOML type does not become a ManifestError: the library's own type_error comes out of
// read_conditions, so its callers have to expect both.
TEST_F(ModsConditions, values_of_another_type_are_the_libraries_errors)
{
    for (const char* entry : {"when_option = 1\nwhen_value = \"1\"\n", "when = \"a\"\n", "when = {a = 1}\n"}) {
        ModConditions conditions;
        EXPECT_THROW(read(entry, conditions), toml::type_error) << entry;
    }
}

// The digests are written out, so a change of algorithm or letter case shows. Case matters because
// valid_sha256_hex refuses capitals.
TEST(ModsRules, fingerprints_are_lower_case_sha256_hex_with_leading_zeros_kept)
{
    EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 0x01 inside the digest keeps its leading zero digit
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // the text is hashed whole, an embedded NUL included
    EXPECT_NE(fingerprint_text(std::string("a\0b", 3)), fingerprint_text("a"));
}

TEST(ModsRules, lookups_find_the_first_match_by_exact_id)
{
    ModPackage package;
    ModFeature first, second;
    first.id = second.id = "f";
    first.name = "first";
    package.features = {first, second};
    // All three options get the id o. in_g is put first in the list, so a lookup that ignored the
    // feature would return it for f.
    ModOption in_f, in_g, again;
    in_f.feature = "f";
    in_f.id = again.id = in_g.id = "o";
    in_g.feature = "g";
    again.feature = "f";
    again.label = "again";
    package.options = {in_g, in_f, again};

    EXPECT_EQ(find_feature(package, "f")->name, "first");
    EXPECT_EQ(find_feature(package, "F"), nullptr);
    // Addresses are compared: the result must point into the package itself, at index 1 and not at
    // the duplicate at index 2.
    EXPECT_EQ(find_option(package, "f", "o"), &package.options[1]);
    EXPECT_EQ(find_option(package, "g", "o"), &package.options[0]);
    EXPECT_EQ(find_option(package, "h", "o"), nullptr);
}

} // namespace
