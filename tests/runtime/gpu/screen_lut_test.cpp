// Screen colour lookup tables: the plain expansion, the colorimetric kinds
// with their lift, gain and gamma strength, and the two target displays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/gpu/gpu_front.h"

namespace {

using Table = std::unique_ptr<uint8_t, decltype(&free)>;

Table make(int kind, double strength = -1.0, int target = 0)
{
    const ScreenLutSettings s{kind, strength, target};
    return Table(color_lut_create(&s), &free);
}

std::vector<int> entry(const Table& t, uint32_t colour)
{
    const uint8_t* e = t.get() + 3 * colour;
    return {e[0], e[1], e[2]};
}

TEST(ScreenLut, kind_0_and_no_settings_are_the_plain_expansion_flagged_as_identity)
{
    Table raw = make(0);
    Table none(color_lut_create(nullptr), &free);
    for (const Table* t : {&raw, &none}) {
        ASSERT_TRUE(*t);
        EXPECT_EQ(entry(*t, 0x7FFF), (std::vector<int>{255, 255, 255}));
        EXPECT_EQ(entry(*t, 0x0001), (std::vector<int>{8, 0, 0}));
        EXPECT_EQ(entry(*t, 0x0400 * 16), (std::vector<int>{0, 0, 132}));
        EXPECT_EQ(t->get()[kScreenLutFlagOffset], 1);
    }
}

TEST(ScreenLut, a_crt_lifts_black_and_keeps_white_below_peak)
{
    Table crt = make(1);
    ASSERT_TRUE(crt);
    EXPECT_EQ(entry(crt, 0), (std::vector<int>{13, 13, 13}));
    EXPECT_EQ(entry(crt, 0x7FFF), (std::vector<int>{246, 246, 246}));
    EXPECT_EQ(crt.get()[kScreenLutFlagOffset], 0);
}

// Worked through the colorimetry by hand: pure red 31 is 0.92 linear on the
// screen's red primary, which the sRGB matrix spreads to (0.8644, 0.0164,
// -0.0015); the negative blue clamps to 0 before the lift, and the sRGB curve
// of 0.004 + 0.996 * value encodes (239, 39, 13). Mid values take the 2.4
// gamma: (16, 8, 4) is (118, 58, 26).
TEST(ScreenLut, a_crt_maps_saturated_and_mid_colours_through_its_primaries)
{
    Table crt = make(1);
    ASSERT_TRUE(crt);
    const struct {
        uint32_t colour;
        std::vector<int> rgb;
    } cases[] = {
        {0x001F, {239, 39, 13}},
        {0x03E0, {63, 242, 13}},
        {0x7C00, {31, 38, 246}},
        {16 | 8 << 5 | 4 << 10, {118, 58, 26}},
    };
    for (const auto& c : cases) EXPECT_EQ(entry(crt, c.colour), c.rgb) << std::hex << c.colour;
}

TEST(ScreenLut, strength_selects_defaults_and_is_capped)
{
    struct Case {
        const char* name;
        int kind_a;
        double strength_a;
        int kind_b;
        double strength_b;
    } same[] = {
        {"composite's default strength is 0.25", 2, -1.0, 2, 0.25},
        {"crt's strength caps at 1", 1, 5.0, 1, 1.0},
        {"trinitron ignores strength", 3, 0.0, 3, 1.0},
    };
    for (const Case& c : same) {
        Table a = make(c.kind_a, c.strength_a), b = make(c.kind_b, c.strength_b);
        EXPECT_EQ(std::memcmp(a.get(), b.get(), kScreenLutBytes), 0) << c.name;
    }
    Table weak = make(1, 0.0), strong = make(1, 1.0);
    EXPECT_GT(entry(weak, 16 * 0x421)[0], entry(strong, 16 * 0x421)[0]) << "a higher gamma darkens mid grey";
}

TEST(ScreenLut, greys_match_for_both_targets_while_saturated_colours_differ)
{
    for (int kind : {1, 2, 3}) {
        Table srgb = make(kind, -1.0, 0), p3 = make(kind, -1.0, 1);
        for (uint32_t level = 0; level < 32; ++level) {
            const std::vector<int> a = entry(srgb, level * 0x421), b = entry(p3, level * 0x421);
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(a[ch], b[ch], 1) << "kind " << kind << " grey " << level;
        }
        EXPECT_NE(entry(srgb, 0x001F), entry(p3, 0x001F)) << "kind " << kind;
    }
}

} // namespace
