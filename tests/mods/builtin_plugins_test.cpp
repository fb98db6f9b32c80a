// The plugins built into the setup host, activated from a committed plan as
// the host does after Play: the option texts fast loading and CD speed take
// or refuse (a refusal leaves the host's -1 in place), precise geometry
// reusing its tables, and the bezel with and without its artwork.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/startup.h"
#include "mods/runtime_messages.h"
#include "runtime/gpu/pgxp.h"
#include "tests/mods/runtime_test_support.h"
#include "tests/runtime/gpu/gte_fixture.h"

namespace {

using namespace runtime_test;

// Builds the manifest text of one choice option, using the id as its label and each listed value
// as the label of its choice. Nothing is escaped, so a quote or a backslash in a value would spoil
// the manifest text.
std::string choice_option(const std::string& feature_id, const std::string& id, const std::string& fallback,
                          const std::vector<std::string>& values)
{
    std::string text = "[[option]]\nfeature = \"" + feature_id + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
                       "\"\ntype = \"choice\"\ndefault = \"" + fallback + "\"\n";
    for (const std::string& value : values)
        text += "[[option.choice]]\nvalue = \"" + value + "\"\nlabel = \"" + value + "\"\n";
    return text;
}

// A number of 31 digits still fits the plugins' 32-byte buffer; 32 do not.
const std::string kDigits31(31, '1');
const std::string kDigits32(32, '1');

class BuiltinPlugins : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        // Both plugins are offered the same multiplier texts. 4294967297 is 2^32 + 1: a parse that
        // merely dropped the high bits would read 1 and accept it, so it tells a clamped number
        // from a wrapped one.
        const std::vector<std::string> numbers = {"4", "8x", "0", "-3", " +16", "1024", "1025", "4294967297",
                                                  kDigits31, kDigits32};
        add("psx.enhancement.fast-loading",
            disc_manifest("psx.enhancement.fast-loading",
                     feature("fast-loading") + plugin("fast-loading", "psx.fast-loading") +
                         choice_option("fast-loading", "uncapped", "false", {"false", "true", "True"}) +
                         choice_option("fast-loading", "multiplier", "4", numbers)));
        add("psx.enhancement.cd-speed",
            disc_manifest("psx.enhancement.cd-speed",
                     feature("cd-speed") + plugin("cd-speed", "psx.cd-speed") +
                         choice_option("cd-speed", "instant", "false", {"false", "true"}) +
                         choice_option("cd-speed", "instant_budget", "32", {"32", "256", "257"}) +
                         choice_option("cd-speed", "multiplier", "4", numbers)));
        initialize();
        // Starts from renderer 0 and an empty path so that the bezel test can tell an activation
        // that changed them from one that left them alone.
        g_video_renderer = 0;
        g_bezel_path[0] = '\0';
        reset_choices();
    }
    void TearDown() override
    {
        // The host's settings are globals that outlive the fixture, so they are put back here;
        // otherwise the next test in the process would start from this one's choices.
        reset_choices();
        g_video_renderer = 1;
        g_bezel_path[0] = '\0';
        RuntimeTest::TearDown();
    }
    static void reset_choices()
    {
        g_mod_load_wall_multiplier = g_mod_load_release_frames = g_mod_disc_speed_divisor = g_mod_disc_instant_rate =
            -1;
    }

    // Writes straight into the selection without committing. The option tests commit once and then
    // change values between activations, so they rely on a plugin reading its options as they
    // stand when it is activated.
    void set(const std::string& package, const std::string& feature_id, const std::string& option,
             const std::string& value)
    {
        selection(package).features[feature_id].option_values[option] = value;
    }

    // Activates one plugin; what it printed on both streams.
    static std::string activate(const char* id)
    {
        // Resetting first means a case cannot pass on a number left by the case before it: -1
        // afterwards shows that this activation chose nothing.
        reset_choices();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_invoke_activation_plugin(id);
        // Both captures have to be ended before the next activation, since GoogleTest allows one
        // running capture per stream. The result holds stdout first and stderr after it, whatever
        // order the lines were printed in.
        std::string printed = testing::internal::GetCapturedStdout();
        return printed + testing::internal::GetCapturedStderr();
    }
};

TEST_F(BuiltinPlugins, all_four_are_registered_before_main)
{
    for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel"}) {
        SCOPED_TRACE(id);
        // The count is asserted before the lookup because operator[] on a map adds an empty entry
        // for a missing id.
        ASSERT_TRUE(registered_plugins().count(id));
        EXPECT_NE(registered_plugins()[id].activate, nullptr);
    }
    EXPECT_EQ(registered_plugins()["psx.pgxp"].activate, builtin_pgxp_activate);
}

TEST_F(BuiltinPlugins, fast_loading_takes_a_whole_number_up_to_1024_and_refuses_more)
{
    ASSERT_EQ(commit(), "ok");
    const std::string refused = "corvalith: mod rejected load acceleration (multiplier ";
    // Only the exact text "true" lifts the cap: it gives 0 and even a multiplier of 1025 no longer
    // matters, while "True" falls through to the multiplier. "8x", "0", "-3" and the 32 digits
    // that overflow the buffer end up as 4, but " +16" is read as 16. Numbers past 32 bits are
    // held at 4294967295 and then refused for exceeding 1024, which is why the message shows that
    // number and not the one typed.
    struct Case {
        std::string uncapped;
        std::string multiplier;
        // -1 stands for a refusal, and the release frames are then expected to be untouched as
        // well; an accepted choice writes 0 there.
        int chosen;
        std::string printed;
    } cases[] = {
        {"True", "4", 4, ""},
        {"true", "1025", 0, ""},
        {"false", "8x", 4, ""},
        {"false", "0", 4, ""},
        {"false", "-3", 4, ""},
        {"false", " +16", 16, ""},
        {"false", "1024", 1024, ""},
        {"false", "1025", -1, refused + "1025, release frames 0)\n"},
        {"false", "4294967297", -1, refused + "4294967295, release frames 0)\n"},
        {"false", kDigits31, -1, refused + "4294967295, release frames 0)\n"},
        {"false", kDigits32, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("uncapped " + c.uncapped + ", multiplier " + c.multiplier);
        set("psx.enhancement.fast-loading", "fast-loading", "uncapped", c.uncapped);
        set("psx.enhancement.fast-loading", "fast-loading", "multiplier", c.multiplier);
        // Compared whole, so an empty expectation also proves that an accepted or replaced value
        // prints nothing.
        EXPECT_EQ(activate("psx.fast-loading"), c.printed);
        EXPECT_EQ(g_mod_load_wall_multiplier, c.chosen);
        EXPECT_EQ(g_mod_load_release_frames, c.chosen < 0 ? -1 : 0);
    }
}

TEST_F(BuiltinPlugins, cd_speed_takes_an_instant_budget_up_to_256_or_a_divisor_up_to_1024)
{
    ASSERT_EQ(commit(), "ok");
    // The two modes exclude each other. Instant sets divisor 0 and takes the budget as the rate,
    // ignoring the multiplier; otherwise the multiplier becomes the divisor, the budget is ignored
    // and the rate stays at -1. A refusal leaves both at -1: with instant on, a budget of 257 is
    // turned down although the multiplier 4 would have been fine.
    struct Case {
        std::string instant;
        std::string budget;
        std::string multiplier;
        int divisor;
        int rate;
        std::string printed;
    } cases[] = {
        {"true", "256", "4", 0, 256, ""},
        {"true", "32", "4", 0, 32, ""},
        {"true", "257", "4", -1, -1, "corvalith: mod rejected disc speed (divisor 0, instant budget 257)\n"},
        {"false", "256", "8x", 4, -1, ""},
        {"false", "256", "1024", 1024, -1, ""},
        {"false", "256", "1025", -1, -1, "corvalith: mod rejected disc speed (divisor 1025, instant budget 0)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("instant " + c.instant + ", budget " + c.budget + ", multiplier " + c.multiplier);
        set("psx.enhancement.cd-speed", "cd-speed", "instant", c.instant);
        set("psx.enhancement.cd-speed", "cd-speed", "instant_budget", c.budget);
        set("psx.enhancement.cd-speed", "cd-speed", "multiplier", c.multiplier);
        EXPECT_EQ(activate("psx.cd-speed"), c.printed);
        EXPECT_EQ(g_mod_disc_speed_divisor, c.divisor);
        EXPECT_EQ(g_mod_disc_instant_rate, c.rate);
    }
}

TEST_F(BuiltinPlugins, a_second_precise_geometry_activation_keeps_its_tables)
{
    add("psx.enhancement.pgxp",
        disc_manifest("psx.enhancement.pgxp", feature("pgxp") + plugin("pgxp", "psx.pgxp") +
                                             "[[option]]\nfeature = \"pgxp\"\nid = \"cpu_mode\"\nlabel = \"CPU\"\n"
                                             "type = \"boolean\"\n"));
    // SetUp has already initialized with the two speed packages, so the runtime is initialized
    // again to take in the one just added.
    initialize();
    set("psx.enhancement.pgxp", "pgxp", "cpu_mode", "true");
    ASSERT_EQ(commit(), "ok");
    gte_test_reset();

    mod_runtime_activate_plugins();
    ASSERT_NE(s_ram, nullptr);
    ASSERT_NE(Corvalith::GTE::s_geom_cache, nullptr);
    EXPECT_EQ(g_pgxp_active, 1);
    EXPECT_EQ(Corvalith::PGXP::s_cpu_mode, 1) << "the option comes from the user's selection";
    // Addresses and counters are noted after the first activation. The same addresses afterwards
    // mean nothing was allocated anew, and counters exactly one higher mean the second activation
    // opened a new generation within the same tables.
    const PGXPValue* records = s_ram;
    const Corvalith::GTE::GeomCell* cache = Corvalith::GTE::s_geom_cache;
    const uint32_t generation = s_gen, geometry = Corvalith::GTE::s_geom_generation;

    mod_runtime_activate_plugins();
    EXPECT_EQ(s_ram, records);
    EXPECT_EQ(Corvalith::GTE::s_geom_cache, cache);
    EXPECT_EQ(s_gen, generation + 1);
    EXPECT_EQ(Corvalith::GTE::s_geom_generation, geometry + 1);
    gte_test_reset();
}

TEST_F(BuiltinPlugins, the_bezel_takes_its_features_artwork_or_says_there_is_none)
{
    const std::string bezel = feature("frame") + plugin("frame", "psx.bezel") +
                              "[[resource]]\nfeature = \"frame\"\nid = \"artwork\"\nlabel = \"Artwork\"\n";
    add("art", disc_manifest("art", bezel));
    initialize();
    ASSERT_EQ(commit(), "ok");
    testing::internal::CaptureStdout();
    mod_runtime_activate_plugins();
    // The whole plan is activated here, not one plugin, so the expected line is searched for in
    // the output instead of being compared with all of it.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::HasSubstr(kLineBezelNoImage));
    EXPECT_EQ(g_video_renderer, 0);
    EXPECT_STREQ(g_bezel_path, "");

    const fs::path artwork = dir_.path() / "frame.png";
    // The content is plain text and no picture, which is enough because the test looks only at the
    // chosen path, the printed line and the renderer.
    write_file(artwork, "picture");
    selection("art").features["frame"].resource_paths["artwork"] = artwork.string();
    // The artwork path was added after the first commit, so a second commit brings it into the
    // plan before the plugins are activated again.
    ASSERT_EQ(commit(), "ok");
    testing::internal::CaptureStdout();
    mod_runtime_activate_plugins();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr("corvalith: mod selected bezel artwork " + artwork.string() + "\n"));
    EXPECT_EQ(g_video_renderer, 1);
    EXPECT_EQ(g_bezel_path, artwork.string());
}

} // namespace
