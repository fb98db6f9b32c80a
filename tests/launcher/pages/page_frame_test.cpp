// The page frame's decisions that need no window: the theme a platform id
// picks, the panel registry and its availability rules, when Play is enabled
// or asks for BIOS attention and what a disabled Play says, what a press of
// Play that fails shows, and page changes that drop the netplay page's
// connect latch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/model/launcher_texts.h"
#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// The cases set the rule by near misses. The letters "ps" in either case are enough for the
// PlayStation theme, so "ps2" gets it and "p" does not. "n64" needs its three characters but
// ignores case, while "NES" and "GBA" in capitals fall back to the default theme.
TEST(Theme, the_leading_characters_of_the_platform_id_pick_the_family)
{
    struct Case {
        const char* id;
        LauncherThemeKind kind;
    };
    // "gba" and "gbc" also begin with "gb", so the longer ids have to win over the shorter prefix;
    // "gbx" shows what is left for it. If "gb" were matched first, both would get the plain Game
    // Boy theme.
    const Case cases[] = {
        {"psx", kThemePsx},     {"PSX", kThemePsx},         {"Psx", kThemePsx},       {"ps2", kThemePsx},
        {"pS", kThemePsx},      {"p", kThemeDefault},       {"snes", kThemeDefault},  {"n64", kThemeN64},
        {"N64", kThemeN64},     {"n6x", kThemeDefault},     {"n6", kThemeDefault},    {"nes", kThemeNes},
        {"nds", kThemeNds},     {"NES", kThemeDefault},     {"gba", kThemeGba},       {"gbc", kThemeGbc},
        {"gb", kThemeGb},       {"GBA", kThemeDefault},     {"gbx", kThemeGb},        {"genesis", kThemeGenesis},
        {"g", kThemeDefault},   {"", kThemeDefault},        {nullptr, kThemeDefault},
    };
    // A null id is a valid input here, so the message swaps it for a readable text.
    for (const Case& c : cases) EXPECT_EQ(launcher_theme_kind(c.id), c.kind) << (c.id ? c.id : "(null)");
}

TEST(Theme, colours_and_sizes_match_their_family)
{
    const LauncherTheme psx = launcher_theme(kThemePsx);
    EXPECT_FLOAT_EQ(psx.bg.x, 0.039f);
    EXPECT_FLOAT_EQ(psx.bg.z, 0.078f);
    EXPECT_FLOAT_EQ(psx.accent.z, 1.0f);
    EXPECT_EQ(psx.scanlines, 0);
    const LauncherTheme gb = launcher_theme(kThemeGb);
    EXPECT_FLOAT_EQ(gb.on_accent.x, 0.043f) << "the Game Boy writes dark text on its green accent";
    EXPECT_FLOAT_EQ(gb.heading.z, 1.0f);
    const LauncherThemeKind scanlined[] = {kThemeNes, kThemeGenesis, kThemeDefault};
    for (LauncherThemeKind kind : scanlined) EXPECT_EQ(launcher_theme(kind).scanlines, 1) << kind;
    // These values are shared by all families. Changing one of them for a single theme fails here,
    // and a kind added below kThemeCount is checked without touching the test.
    for (int kind = 0; kind < kThemeCount; ++kind) {
        const LauncherTheme t = launcher_theme(static_cast<LauncherThemeKind>(kind));
        EXPECT_FLOAT_EQ(t.ok.y, 0.89f);
        EXPECT_FLOAT_EQ(t.warn.x, 0.961f);
        EXPECT_FLOAT_EQ(t.focus.z, 0.902f);
        EXPECT_FLOAT_EQ(t.scanline.w, 0.18f);
        EXPECT_FLOAT_EQ(t.bg.w, 1.0f);
        EXPECT_FLOAT_EQ(t.gap_l, 24.0f);
        EXPECT_FLOAT_EQ(t.radius_l, 14.0f);
        EXPECT_FLOAT_EQ(t.font_size, 18.0f);
        EXPECT_FLOAT_EQ(t.stroke, 2.5f);
    }
}

TEST(PanelRegistry, finds_panels_by_their_whole_exact_id)
{
    for (const char* id : {"game", "controller", "identity", "save", "tpak", "video", "audio", "input", "system",
                           "solar", "hotkeys", "controller_config"}) {
        const LauncherPanel* row = launcher_panel_find(id);
        // The ASSERT leaves the test on a missing id, so the row can be dereferenced here and
        // again in the page and column checks below.
        ASSERT_NE(row, nullptr) << id;
        EXPECT_STREQ(row->id, id);
    }
    // Near misses give null: another case, an empty id, and "controller_", which is longer than
    // one registered id and the beginning of another. A prefix match in either direction would
    // wrongly find a panel.
    EXPECT_EQ(launcher_panel_find("Game"), nullptr);
    EXPECT_EQ(launcher_panel_find(""), nullptr);
    EXPECT_EQ(launcher_panel_find("controller_"), nullptr);
    EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
    EXPECT_EQ(launcher_panel_find("controller")->page, 0);
    EXPECT_EQ(launcher_panel_find("controller_config")->page, 2);
    EXPECT_EQ(launcher_panel_find("hotkeys")->column, 2);
    // The twelve ids looked up above fill rows 0 to 11, so row 12 is the end mark. A panel added
    // to the table moves that mark, and this index has to move with it.
    EXPECT_EQ(kPanelRegistry[12].id, nullptr) << "the table ends with a row of zeros";
}

class PanelAvailability : public LauncherSandbox {};

// One model is changed step by step after a single init(), so the order matters: the four players
// set early are still in force when the profile changes, and the later offers are tested with no
// profile at all.
TEST_F(PanelAvailability, follows_the_host_offers_and_the_profile)
{
    init();
    EXPECT_TRUE(avail_save(&m())) << "memory cards are shown whatever the host says";
    EXPECT_FALSE(avail_input(&m())) << "a two-player game has no input panel";
    m().player_count = 4;
    EXPECT_TRUE(avail_input(&m()));
    EXPECT_TRUE(avail_system(&m()));
    EXPECT_FALSE(avail_identity(&m()));
    EXPECT_FALSE(avail_solar(&m()));
    EXPECT_FALSE(avail_tpak(&m()));

    // Four players are still set, yet the input panel goes away: it depends on the profile as well
    // as on the player count.
    m().profile = &kSystemProfileSnes; // battery saves
    EXPECT_FALSE(avail_input(&m()));
    m().has_battery_save = 0;
    EXPECT_FALSE(avail_save(&m()));
    m().has_battery_save = 1;
    EXPECT_TRUE(avail_save(&m()));
    // has_battery_save is still 1 here, so the missing profile alone hides the save panel.
    m().profile = nullptr;
    EXPECT_FALSE(avail_save(&m()));

    m().offer_identity = 1;
    m().offer_solar = 1;
    m().tpak_slots = 1;
    m().offer[kOfferBios] = 0;
    EXPECT_TRUE(avail_identity(&m()));
    EXPECT_TRUE(avail_solar(&m()));
    EXPECT_TRUE(avail_tpak(&m()));
    EXPECT_FALSE(avail_system(&m()));
    // "system" is a registered id whose panel was just made unavailable, "nope" is not registered.
    // Both must return false before anything is drawn, which is why a null theme will do.
    EXPECT_FALSE(launcher_panel_draw("system", &m(), nullptr)) << "an unavailable panel is skipped";
    EXPECT_FALSE(launcher_panel_draw("nope", &m(), nullptr));
}

class PlayPlate : public LauncherSandbox {
protected:
    // A verified disc and OpenBIOS: ready to play.
    void ready()
    {
        init(make_disc("game.cue").c_str());
        // A failing ASSERT leaves only ready(), not the test that called it, so a later failure in
        // such a test may just follow from this one.
        ASSERT_TRUE(launcher_model_can_launch(&m()));
    }
};

TEST_F(PlayPlate, a_playable_game_enables_play_without_bios_attention)
{
    ready();
    EXPECT_TRUE(launcher_play_enabled(&m()));
    EXPECT_FALSE(launcher_play_bios_attention(&m()));
}

// Play has two ways to be enabled: the model can launch, or the BIOS needs attention. Here the
// first is false and the second alone keeps the button usable, so that a press can ask for the
// rebuild.
TEST_F(PlayPlate, a_retail_bios_that_needs_a_rebuild_enables_play_to_ask_for_it)
{
    uint32_t crc = 0;
    const fs::path bios = make_bios("SCPH1001.BIN", 3, &crc);
    // The host names the checksum of the file just made as the one to rebuild. This and the BIOS
    // path are set before init(), which builds the model from them.
    test_host().bios_rebuild_crc = crc;
    std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", bios.c_str());
    init(make_disc("game.cue").c_str());
    ASSERT_EQ(m().bios_needs_rebuild, 1);
    EXPECT_FALSE(launcher_model_can_launch(&m()));
    EXPECT_TRUE(launcher_play_bios_attention(&m()));
    EXPECT_TRUE(launcher_play_enabled(&m()));

    // Attention needs a usable, verified game and no job.
    m().job_running = 1;
    EXPECT_FALSE(launcher_play_bios_attention(&m()));
    // Each condition is put back before the next one is broken, so every refusal has a single
    // cause.
    m().job_running = 0;
    m().disc_verdict = 3;
    EXPECT_FALSE(launcher_play_bios_attention(&m()));
    m().disc_verdict = 2;
    EXPECT_TRUE(launcher_play_bios_attention(&m()));
    // An unreadable game is known by its size text, not by a flag, so writing that text is enough
    // to withdraw the attention although the verdict is still 2.
    std::snprintf(m().game_size_text, sizeof m().game_size_text, "%s", kUnreadableSizeText);
    EXPECT_FALSE(launcher_play_bios_attention(&m()));
}

TEST_F(PlayPlate, a_disabled_play_says_what_is_missing_first)
{
    ready();
    struct Case {
        const char* what;
        void (*change)(LauncherModel&);
        const char* tip;
    };
    // The order of the tips is BIOS, readable game, verified disc, running job. The cases with two
    // faults prove it: without BIOS and game the BIOS is named, and an unjudged disc during a job
    // asks for a verified disc. Without a media noun the text says ROM.
    const Case cases[] = {
        {"no BIOS", [](LauncherModel& x) { x.bios_ok = 0; }, kPlayNeedsBiosTip},
        {"no BIOS and no game", [](LauncherModel& x) { x.bios_ok = 0; x.game_selected = 0; }, kPlayNeedsBiosTip},
        {"no game", [](LauncherModel& x) { x.game_selected = 0; }, "Select a valid Disc first"},
        {"unreadable", [](LauncherModel& x) { std::strcpy(x.game_size_text, "--"); }, "Select a valid Disc first"},
        {"bad disc", [](LauncherModel& x) { x.disc_verdict = 3; }, "Select a verified Disc first"},
        {"unjudged", [](LauncherModel& x) { x.disc_verdict = 0; x.job_running = 1; }, "Select a verified Disc first"},
        {"job", [](LauncherModel& x) { x.job_running = 1; }, kPlayWaitsForJobTip},
        {"no noun", [](LauncherModel& x) { x.media_noun = nullptr; x.game_selected = 0; }, "Select a valid ROM first"},
    };
    // Each case starts from this copy, so the changes do not add up from one case to the next.
    LauncherModel saved = m();
    for (const Case& c : cases) {
        m() = saved;
        c.change(m());
        EXPECT_EQ(launcher_play_disabled_tooltip(&m()), c.tip) << c.what;
    }
}

// A mod provider whose commit gives the answer it is told to.
struct CommitAnswer {
    bool accepted = true;
    const char* error = "";
    // Holds the game id of each commit call, so a test can tell a refused commit from one that was
    // not made.
    std::vector<std::string> commits;
};

OrbelLauncherCModProvider committing_provider(CommitAnswer* answer)
{
    // The braces leave the entries not set below at null. The table keeps the bare pointer to the
    // answer, which must therefore outlive every use of the table.
    OrbelLauncherCModProvider table{};
    table.context = answer;
    // The table takes plain function pointers, so the lambda captures nothing and reaches its
    // state through the context.
    table.commit = [](void* ctx, const char* game) {
        auto* a = static_cast<CommitAnswer*>(ctx);
        // Recorded before answering, so refused commits count too.
        a->commits.emplace_back(game);
        return a->accepted ? 1 : 0;
    };
    table.error = [](void* ctx) { return static_cast<CommitAnswer*>(ctx)->error; };
    return table;
}

TEST_F(PlayPlate, a_press_of_play_that_fails_says_why_on_the_page_where_it_was_pressed)
{
    struct Case {
        const char* what;
        int page;                // where Play is pressed
        bool patch;              // an enabled ROM patch that cannot be made
        bool accepted;           // the commit's answer
        const char* error;       // the provider's reason
        const char* failed;      // what failed, or null when the game starts
        const char* reason;      // the reason shown with it
        int page_after;
    };
    constexpr const char* kReadOnly = "cannot create mods directory: Read-only file system";
    constexpr const char* kOtherGame = "package \"skybox\" does not target game SLUS_905.01";
    // The page is kept when the mods fail, but a failed patch moves to page 4, where its own block
    // shows the reason. An empty reason from the provider is replaced by a general text.
    const Case cases[] = {
        {"read-only mods folder, on the dashboard", 0, false, false, kReadOnly, kPlayModsFailedText, kReadOnly, 0},
        {"a mod for another game, on the settings page", 1, false, false, kOtherGame, kPlayModsFailedText,
         kOtherGame, 1},
        {"a refusal without a reason", 2, false, false, "", kPlayModsFailedText, kModOperationFailedText, 2},
        {"the patch cannot be made: its block shows too", 0, true, true, "", kPlayRomPatchFailedText,
         kRomPatchNeedsVerifiedSourceText, 4},
        {"the commit succeeds", 1, false, true, "", nullptr, "", 1},
    };
    for (const Case& c : cases) {
        CommitAnswer answer;
        answer.accepted = c.accepted;
        answer.error = c.error;
        const OrbelLauncherCModProvider table = committing_provider(&answer);
        // Set before ready(), whose init() builds the model from the host.
        host_.mod_provider = &table;
        ready();
        m().page = c.page;
        if (c.patch) {
            m().rom_patch_supported = 1;
            m().settings.rom_patch_enabled = 1;
            std::snprintf(m().settings.rom_patch_path, sizeof m().settings.rom_patch_path, "%s",
                          (root_ / "hack.ips").c_str());
        }
        launcher_play(&m());
        // A failed press leaves the run result at running, so the launcher stays open with its
        // message.
        EXPECT_EQ(m().run_result, c.failed ? kRunResultRunning : kRunResultPlay) << c.what;
        // For the successful case both sides are null, which EXPECT_STREQ accepts as equal; an
        // empty string would not pass.
        EXPECT_STREQ(m().play_failed, c.failed) << c.what;
        EXPECT_STREQ(m().play_failed_reason, c.reason) << c.what;
        EXPECT_EQ(m().page, c.page_after) << c.what;
        // No commit is made when the patch fails, so the patch has to come before the mods.
        EXPECT_EQ(answer.commits.size(), c.patch ? 0u : 1u) << c.what;
        if (c.failed == kPlayModsFailedText) {
            EXPECT_STREQ(m().mods_status, c.reason) << "the mods page says it too";
        }
    }
}

TEST_F(PlayPlate, leaving_the_netplay_page_drops_its_connect_latch)
{
    init();
    m().page = 3;
    m().np_connect_started = 1;
    // Setting the page that is already shown is not leaving it, so the latch stays.
    launcher_set_page(&m(), 3);
    EXPECT_EQ(m().np_connect_started, 1);
    launcher_set_page(&m(), 0);
    EXPECT_EQ(m().np_connect_started, 0);
    // The latch is set by hand away from page 3. It survives the next change, so the page being
    // left decides and not the page being entered.
    m().np_connect_started = 1;
    launcher_set_page(&m(), 1);
    EXPECT_EQ(m().np_connect_started, 1) << "only leaving page 3 drops it";
}

} // namespace
} // namespace launcher_test
