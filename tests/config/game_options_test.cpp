// Game options: game_options.toml read into descriptors with its error texts,
// and the option table armed from descriptors and the per-game options file
// (value syntax, exact keys, ranges, the format number, the 32-option and
// 31-character limits).
#include <climits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/game_options.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::GameOptions;
using CorvalithV4::load_game_options;
using config_test::TempDir;
using config_test::write_file;
namespace go = game_options;

// Gives both outcomes of a load as one string, so a case can compare error text directly and still
// spot a load that raised nothing. Each call gets its own TempDir, which keeps one case's file
// from reaching the next.
std::string load_error(const std::string& text)
{
    TempDir dir;
    write_file(dir / "game_options.toml", text);
    try {
        load_game_options(dir / "game_options.toml");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(loaded)";
}

TEST(ConfigGameOptions, reads_every_descriptor_in_file_order)
{
    TempDir dir;
    // The addresses are written both with and without 0x, and both are read as hex. The third size
    // is 2^32 + 2, so the low 32 bits leave 2, which passes the rule that a size is 1 or 2.
    write_file(dir / "game_options.toml", R"([[option]]
name = "difficulty"
addr = "800F0000"
size = 1
max = 10

[[option]]
name = "volume"
addr = "0x800F0002"
size = 2
init_store_pc = "80012340"
min = 5

[[option]]
name = "speed"
addr = "800F0004"
size = 4294967298   # low 32 bits: 2
min = -3
max = 3
)");
    const GameOptions o = load_game_options(dir / "game_options.toml");
    // Fatal on purpose: with fewer than three entries the indexing below would read past the end
    // of the vector.
    ASSERT_EQ(o.options.size(), 3u);
    EXPECT_EQ(o.options[0].name, "difficulty");
    EXPECT_EQ(o.options[0].addr, 0x800F0000u);
    EXPECT_EQ(o.options[0].size, 1);
    EXPECT_TRUE(o.options[0].has_range);
    EXPECT_EQ(o.options[0].min, 0) << "max alone allows 0..max";
    EXPECT_EQ(o.options[0].max, 10);
    EXPECT_EQ(o.options[1].init_store_pc, 0x80012340u);
    EXPECT_FALSE(o.options[1].has_range) << "min without max is no range";
    // The file says min = 5, but without a max the bound is dropped and the member keeps 0.
    EXPECT_EQ(o.options[1].min, 0);
    EXPECT_EQ(o.options[2].size, 2);
    EXPECT_EQ(o.options[2].min, -3);
}

TEST(ConfigGameOptions, absent_files_give_no_options_and_bad_ones_raise_their_message)
{
    TempDir dir;
    // Neither path leads to a file, and that is an ordinary result with no options, not an error.
    EXPECT_TRUE(load_game_options("").options.empty());
    EXPECT_TRUE(load_game_options(dir / "missing.toml").options.empty());
    EXPECT_EQ(load_error("[other]\nx = 1\n"), "(loaded)");

    // A complete descriptor without bounds. It ends in a newline, so keys appended by a case land
    // in this same [[option]] table.
    const std::string one = "[[option]]\nname = \"fog\"\naddr = \"800F0000\"\nsize = 1\n";
    // Some cases break two rules to pin the order of checks. With addr "zz" and size 3, the
    // address is reported, so it is read before the size is judged. With max -4294967296 and min
    // -4294967297, max is named first; their low 32 bits would be 0 and -1, a range that looks
    // valid, so the check has to see the full 64-bit numbers.
    const struct {
        std::string text;
        std::string message; // the message, or a part of the library's own
        bool whole;
    } cases[] = {
        {one + "max = 1\nmin = 2\n", "game_options 'fog' max (1) < min (2)", true},
        // The runtime keeps bounds in 32 bits: a wider one once became INT_MIN
        // there and refused every saved value.
        {one + "max = 2147483648\n", "game_options 'fog' max (2147483648) is outside -2147483648..2147483647", true},
        {one + "max = 0\nmin = -2147483649\n", "game_options 'fog' min (-2147483649) is outside -2147483648..2147483647",
         true},
        {one + "max = -4294967296\nmin = -4294967297\n",
         "game_options 'fog' max (-4294967296) is outside -2147483648..2147483647", true},
        {"[[option]]\nname = \"fog\"\naddr = \"800F0000\"\nsize = 3\n", "game_options [[option]] 'fog' size must be 1 or 2: 3",
         true},
        {"[[option]]\nname = \"fog\"\naddr = \"zz\"\nsize = 3\n",
         "config field 'game_options [[option]] 'fog' addr': expected hex string, got 'zz' (stoull)", true},
        {one + "init_store_pc = \"q\"\n",
         "config field 'game_options 'fog' init_store_pc': expected hex string, got 'q' (stoull)", true},
        {"[[option]]\naddr = \"800F0000\"\nsize = 1\n", "name", false},
        {one + "max = \"10\"\n", "bad_cast to integer", false},
        {"option = 3\n", "bad_cast to array", false},
        {"option = [1]\n", "bad_cast to table", false},
        {"[[option]\n", "", false}, // a syntax error raises too
    };
    for (const auto& c : cases) {
        const std::string message = load_error(c.text);
        // Checked apart from the message, because a partial match can be too loose to notice that
        // the text loaded without an error.
        EXPECT_NE(message, "(loaded)") << c.text;
        if (c.whole) EXPECT_EQ(message, c.message) << c.text;
        else EXPECT_THAT(message, testing::HasSubstr(c.message)) << c.text;
    }
    EXPECT_EQ(load_error(one + "max = 2147483647\nmin = -2147483648\n"), "(loaded)") << "the extremes themselves";
}

// The option table lives in globals of the game_options namespace, so it is reset on both sides of
// each test to keep one test's counters and flags out of the next.
class GameOptionsTable : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clears the count, flags and counters but not the per-option arrays. Old entries in those are
    // replaced when game_options_configure arms the table again.
    static void reset()
    {
        go::g_count = 0;
        go::g_have_file = go::g_dbg_fopen = go::g_dbg_ver_bad = false;
        go::g_dbg_matched = go::g_dbg_rejected = 0;
    }

    // Arms the options named, each a byte at 0x800F0000 + index, range
    // [lo, hi] (or none), from an options file holding `lines`.
    void arm(const std::vector<std::string>& names, const std::string& lines, int32_t lo = INT_MIN,
             int32_t hi = INT_MAX, bool ranged = true)
    {
        // Each call rewrites the same path, so a test can arm several times and only the latest
        // lines count.
        write_file(dir_ / "game.options", lines);
        std::vector<uint32_t> addrs;
        std::vector<uint8_t> sizes;
        std::vector<const char*> name_ptrs;
        for (size_t i = 0; i < names.size(); ++i) {
            addrs.push_back(0x800F0000u + static_cast<uint32_t>(i));
            // Even indexes pass 7 and odd ones 2, so index 0 ends up with size 1 and index 1 with
            // size 2.
            sizes.push_back(i % 2 ? 2 : 7); // anything but 2 arms one byte
            name_ptrs.push_back(names[i].c_str());
        }
        const std::vector<int32_t> mins(names.size(), lo), maxs(names.size(), hi);
        // The vectors and the temporary path die when this helper returns, yet the tests read
        // g_addr and g_path afterwards, so the table has to hold its own copies. Null bounds stand
        // for no range.
        game_options_configure((dir_ / "game.options").c_str(), addrs.data(), sizes.data(), name_ptrs.data(),
                               ranged ? mins.data() : nullptr, ranged ? maxs.data() : nullptr,
                               static_cast<int32_t>(names.size()));
    }

    // An empty optional keeps "no value loaded" apart from a loaded 0, which text=abc also
    // produces.
    static std::optional<int32_t> value(int i)
    {
        return go::g_loaded_valid[i] ? std::optional<int32_t>(go::g_loaded[i]) : std::nullopt;
    }

    TempDir dir_;
};

TEST_F(GameOptionsTable, values_are_read_like_c_integers_and_keys_taken_exactly)
{
    arm({"hex", "octal", "text", "blank", "later", "gone"},
        "# comment = 1\nhex=0x10\noctal=010\ntext=abc\nblank = 5\nlater=1\nlater=-2\nunknown=3\nno equals sign\n"
        "\r\n=4\n");
    EXPECT_EQ(go::g_count, 6);
    EXPECT_EQ(value(0), 16);
    EXPECT_EQ(value(1), 8);
    EXPECT_EQ(value(2), 0) << "no digits read as 0";
    EXPECT_EQ(value(3), std::nullopt) << "\"blank \" is another name";
    EXPECT_EQ(value(4), -2) << "a later line replaces the value";
    EXPECT_EQ(value(5), std::nullopt);
    // Counts hex, octal, text and both lines for later. The comment, "blank ", unknown, the line
    // without an equals sign, the bare line and the empty key add nothing.
    EXPECT_EQ(go::g_dbg_matched, 5) << "the replaced line counts too";
    EXPECT_TRUE(go::g_have_file);
    EXPECT_TRUE(go::g_dbg_fopen);
    EXPECT_EQ(go::g_size[0], 1);
    EXPECT_EQ(go::g_size[1], 2);
    EXPECT_EQ(go::g_addr[5], 0x800F0005u);
    EXPECT_STREQ(go::g_path, (dir_ / "game.options").c_str());
}

TEST_F(GameOptionsTable, values_outside_the_range_are_counted_and_dropped)
{
    // Both bounds are inclusive: -1 and 11 are refused, while 10 and 0 are kept. A refused line
    // does not block its key, so the second line for a still sets 0.
    arm({"a", "b", "c"}, "a=-1\nb=11\nc=10\na=0\n", 0, 10);
    EXPECT_EQ(value(0), 0);
    EXPECT_EQ(value(1), std::nullopt);
    EXPECT_EQ(value(2), 10);
    EXPECT_EQ(go::g_dbg_rejected, 2);
    EXPECT_EQ(go::g_dbg_matched, 2);

    arm({"a"}, "a=-2147483649\n", 0, 0, false); // below INT32_MIN even without bounds
    EXPECT_EQ(go::g_vmin[0], INT_MIN);
    EXPECT_EQ(go::g_vmax[0], INT_MAX);
    EXPECT_EQ(value(0), std::nullopt);
    // One and not three: arming again restarts the counters, and it also drops the 0 that a held
    // before.
    EXPECT_EQ(go::g_dbg_rejected, 1);
}

TEST_F(GameOptionsTable, a_newer_format_stops_reading_and_arms_without_values)
{
    arm({"a", "b"}, "format_version=2\na=1\n");
    EXPECT_EQ(go::g_count, 2);
    EXPECT_TRUE(go::g_dbg_ver_bad);
    EXPECT_EQ(value(0), std::nullopt);
    // The flag stays false even though the file exists, so it means more than a successful open.
    EXPECT_FALSE(go::g_have_file);

    // Here the stop comes midway: a is loaded, b is never reached, and the match count still ends
    // at 0. A valid flag for one option therefore does not show that the whole file was accepted.
    arm({"a", "b"}, "a=1\nformat_version=3\nb=1\n");
    EXPECT_EQ(value(0), 1) << "values before the stop keep their flags";
    EXPECT_EQ(value(1), std::nullopt);
    EXPECT_EQ(go::g_dbg_matched, 0);
    EXPECT_FALSE(go::g_have_file);

    // Version 1 is accepted and reading goes on past it; arming again has also cleared the flag
    // left by version 3.
    arm({"a"}, "format_version=1\na=4\n");
    EXPECT_FALSE(go::g_dbg_ver_bad);
    EXPECT_EQ(value(0), 4);
}

TEST_F(GameOptionsTable, arms_at_most_32_options_with_names_cut_to_31_characters)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("opt" + std::to_string(i));
    const std::string long_name(40, 'n');
    names[0] = long_name;
    // Keys are compared whole with the stored 31-character name, so the 40-character key matches
    // nothing and its shortened form sets 2. opt31 sits in the last slot, index 31, and opt32
    // falls just past the limit.
    arm(names, long_name + "=1\n" + long_name.substr(0, 31) + "=2\nopt31=3\nopt32=4\n");
    EXPECT_EQ(go::g_count, 32);
    EXPECT_EQ(std::string(go::g_name[0]), long_name.substr(0, 31));
    EXPECT_EQ(value(0), 2) << "only the 31-character key matches";
    EXPECT_EQ(value(31), 3);
    EXPECT_EQ(go::g_dbg_matched, 2) << "opt32 is not armed";
}

TEST_F(GameOptionsTable, without_a_file_or_a_path_nothing_is_loaded)
{
    // Arms with a value first, so the empty result after the file is removed also proves that old
    // values are cleared.
    arm({"a"}, "a=1\n");
    std::filesystem::remove(dir_ / "game.options");
    const uint32_t addr = 1;
    const uint8_t size = 1;
    const char* name = "a";
    game_options_configure((dir_ / "game.options").c_str(), &addr, &size, &name, nullptr, nullptr, 1);
    EXPECT_EQ(go::g_count, 1);
    EXPECT_FALSE(go::g_dbg_fopen);
    EXPECT_EQ(value(0), std::nullopt);

    // Without a path no option is armed at all, unlike a missing file, which leaves the option
    // armed without a value.
    game_options_configure(nullptr, &addr, &size, &name, nullptr, nullptr, 1);
    EXPECT_EQ(go::g_count, 0);
    game_options_configure("x", &addr, &size, &name, nullptr, nullptr, 0);
    EXPECT_EQ(go::g_count, 0);
}

} // namespace
