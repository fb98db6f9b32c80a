// The decisions the setup road's windows show, checked without a window: the
// wizard's console families and texts, paths cut from the left, the
// track-image warning, the button row and why completing is refused, the
// toolchain page's version line and "Next", the progress window's title,
// status colour and sweep, the BIOS switch and FMV windows' actions, the
// disc verdict's headline and checklist, and the start-up note heading the
// wizard's pages. Models come from the test host.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/imgui_test_support.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Ten pixels a byte: widths a test can count.
float ten_per_byte(const char* text) { return 10.0f * static_cast<float>(std::strlen(text)); }
// Reports 1000 px even for an empty string, so no candidate fits the 300 px limit used below and
// the cutters reach their last resort.
float always_wide(const char*) { return 1000.0f; }
// Reports no width at all, which leaves the buffer size as the one thing that can still shorten a
// text.
float never_wide(const char*) { return 0.0f; }

// Compares the floats exactly, without a tolerance. That works as long as the expected colour is
// the theme's own value or the same literal; a colour that was blended or converted on the way
// would differ.
bool same_colour(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Hands out a reference to one theme built on the first call. Tests and the drawing functions take
// its address, so it has to outlive a single call.
const LauncherTheme& psx_theme()
{
    static const LauncherTheme theme = launcher_theme(kThemePsx);
    return theme;
}

// The table holds names that match more than one family or nearly match one. "PlayStation GBA"
// contains two family names and must come out as PlayStation, so that family is decided first.
// "SNES" contains "NES", yet "NES" alone is no Super Nintendo, and "Game Boy" without "Advance" is
// no GBA. A null name and an empty one both fall to kSetupOther.
TEST(SetupWizard, the_platform_name_picks_the_console_family_by_substring_in_any_case)
{
    struct Case {
        const char* name;
        SetupConsoleKind kind;
    };
    const Case cases[] = {
        {"PLAYSTATION", kSetupPlayStation},  {"Sony PlayStation", kSetupPlayStation}, {"psx", kSetupPlayStation},
        {"MyPs1Port", kSetupPlayStation},    {"PlayStation GBA", kSetupPlayStation},  {"Game Boy Advance", kSetupGba},
        {"GBA", kSetupGba},                  {"Super Nintendo", kSetupSnes},          {"SNES", kSetupSnes},
        {"NES", kSetupOther},                {"Game Boy", kSetupOther},               {"", kSetupOther},
        {nullptr, kSetupOther},
    };
    for (const Case& c : cases) EXPECT_EQ(setup_console_kind(c.name), c.kind) << (c.name ? c.name : "(null)");

    // The texts are looked up by family, not by name. The PlayStation is the family checked here
    // for the OpenBIOS button and the track-image warning, and its null game_prompt is a legal
    // value that a caller has to test for.
    const SetupKindTexts& psx = setup_kind_texts(kSetupPlayStation);
    EXPECT_STREQ(psx.bios_heading, "1. PlayStation BIOS (optional)");
    EXPECT_STREQ(psx.empty_bios_text, "OpenBIOS");
    EXPECT_TRUE(psx.openbios_button);
    EXPECT_TRUE(psx.track_image_warning);
    EXPECT_EQ(psx.game_prompt, nullptr) << "the PlayStation shows its dump note and link instead";
    const SetupKindTexts& other = setup_kind_texts(kSetupOther);
    EXPECT_STREQ(other.bios_heading, "1. BIOS");
    EXPECT_STREQ(other.empty_bios_text, "(none selected)");
    EXPECT_STREQ(other.game_prompt, "Select your game ROM file.");
    EXPECT_FALSE(other.openbios_button);
    EXPECT_STREQ(setup_kind_texts(kSetupGba).bios_heading, "1. GBA BIOS (required)");
    EXPECT_STREQ(setup_kind_texts(kSetupSnes).game_prompt, "Select your Super Nintendo ROM (.sfc / .smc).");
}

TEST(SetupWizard, a_path_too_wide_is_cut_from_the_left_to_its_tail)
{
    // Eleven bytes make 110 px, well inside the limit, so the path comes back untouched and
    // without an ellipsis.
    EXPECT_EQ(elide_left_to("/bios/a.bin", 300.0f, 220, ten_per_byte), "/bios/a.bin");
    const std::string path = "/home/player/console/bios/dumps/SCPH1001.BIN"; // 44 bytes: 440 px
    // The limit is inclusive and the ellipsis counts towards it: 3 + 27 bytes make exactly 300 px,
    // which still fits, while a 28th tail byte would make 310.
    const std::string cut = elide_left_to(path.c_str(), 300.0f, 220, ten_per_byte);
    // "…" is three bytes (30 px): 27 bytes of the tail fit in 300 px.
    EXPECT_EQ(cut, "…" + path.substr(path.size() - 27));
    // The ellipsis is the floor of the result. It measures 1000 px here as well, yet it is
    // returned, so the search for a fitting tail has to stop there instead of going on to an empty
    // text.
    EXPECT_EQ(elide_left_to("x", 300.0f, 220, always_wide), "…") << "a one-character text that is too wide";
    EXPECT_EQ(elide_left_to(path.c_str(), 300.0f, 220, always_wide), "…") << "no tail fits";
    EXPECT_EQ(elide_left_to(nullptr, 300.0f, 220, ten_per_byte), "");

    // The result fits its buffer even when any width would do.
    const std::string long_path = "/" + std::string(600, 'd') + "/game.cue";
    // The path has 610 bytes and its measured width is 0, so width gives no reason to cut. The
    // third argument, 220, does: it is a size in bytes that includes the terminator, which leaves
    // at most 219 bytes of text, three of them the ellipsis.
    const std::string bounded = elide_left_to(long_path.c_str(), 300.0f, 220, never_wide);
    EXPECT_LT(bounded.size(), 220u);
    EXPECT_EQ(bounded.substr(0, 3), "…");
    EXPECT_EQ(bounded.substr(bounded.size() - 9), "/game.cue");

    // Characters are dropped whole: no tail starts inside a UTF-8 sequence.
    const std::string accents = "/é/é/é/é/é/é/é/é/é/é/é/é/é/é/é/é/é/é/é/é";
    // 120 px hold twelve bytes. The ellipsis takes three and leaves nine for the tail, where each
    // "é" needs two bytes that must stay together.
    const std::string tail = elide_left_to(accents.c_str(), 120.0f, 220, ten_per_byte);
    EXPECT_LE(ten_per_byte(tail.c_str()), 120.0f);
    // tail[3] is the first byte after the three-byte ellipsis. UTF-8 continuation bytes have the
    // form 10xxxxxx, so masking with 0xC0 gives 0x80 exactly when the cut fell inside a character.
    EXPECT_NE(static_cast<unsigned char>(tail[3]) & 0xC0, 0x80) << tail;
}

// The header's title is cut from the right, keeping its head and whole characters.
TEST(SetupWizard, a_title_too_wide_is_cut_from_the_right_to_its_head)
{
    EXPECT_EQ(elide_right_to("Skarnholt", 300.0f, ten_per_byte), "Skarnholt");
    const std::string title = "The Chronicles of Skarnholt: Ashes"; // 34 bytes: 340 px
    // 27 bytes of head and three of ellipsis fill the 300 px exactly, giving "The Chronicles of
    // Skarnholt…". As with the left cut, a text that just reaches the limit counts as fitting.
    EXPECT_EQ(elide_right_to(title.c_str(), 300.0f, ten_per_byte), title.substr(0, 27) + "…");
    EXPECT_EQ(elide_right_to(title.c_str(), 300.0f, always_wide), "…") << "no head fits";
    // Empty input is settled before its width matters: always_wide calls it too wide for a limit
    // of 0, but the result is empty and not an ellipsis.
    EXPECT_EQ(elide_right_to("", 0.0f, always_wide), "");
    EXPECT_EQ(elide_right_to(nullptr, 300.0f, ten_per_byte), "");
    const std::string accents = "éééééééééééééééééééé"; // 40 bytes
    // 125 px hold twelve bytes, nine after the ellipsis. The ninth would be the first half of the
    // fifth "é", so the head stops at eight bytes and the result measures 110 px.
    const std::string head = elide_right_to(accents.c_str(), 125.0f, ten_per_byte);
    EXPECT_EQ(head, accents.substr(0, 8) + "…") << "a head of whole characters";
}

class SetupRules : public LauncherSandbox {
protected:
    const LauncherTheme& t() { return psx_theme(); }
};

// One model is altered step by step, so each expectation rests on all the assignments above it.
// Title and introduction depend on the mode (confirm or forced), on whether a BIOS is offered and
// on the console family; moving a block changes what the later ones see.
TEST_F(SetupRules, the_page_title_and_introduction_follow_the_mode_and_the_console)
{
    init();
    ASSERT_TRUE(setup_confirm_mode(&m())) << "a generated build only confirms";
    EXPECT_EQ(setup_page_title(&m()), "Confirm BIOS and disc");
    EXPECT_NE(setup_intro(&m()).find("so Skarnholt can launch."), std::string::npos);
    EXPECT_FALSE(setup_has_step3(&m()));

    // Without a BIOS on offer the confirming page speaks of the disc alone, in the title as well
    // as in the introduction.
    m().offer[kOfferBios] = 0;
    EXPECT_EQ(setup_page_title(&m()), "Confirm disc");
    EXPECT_EQ(setup_intro(&m()), "This build is already ready. Confirm a playable Disc below — the previous pick was "
                                 "cleared from settings.");

    // Forcing the setup leaves confirm mode even though the model is otherwise that of a ready
    // build, and this is what brings in step 3.
    m().setup_forced = 1;
    m().offer[kOfferBios] = 1;
    m().game_title = "";
    EXPECT_EQ(setup_page_title(&m()), "Setup required");
    // The 37 characters reach just far enough to show two things: an empty game title becomes
    // "this game", and the PlayStation names only the disc as needed although a BIOS is offered,
    // its BIOS being optional.
    EXPECT_EQ(setup_intro(&m()).substr(0, 37), "this game needs a playable Disc befor");
    EXPECT_TRUE(setup_has_step3(&m()));
    EXPECT_EQ(setup_step3_heading(&m()), "3. Generate BIOS + game C & rebuild");
    EXPECT_EQ(setup_step3_button(&m()), "Generate & rebuild…");

    // Another console family makes the BIOS part of the requirement in the introduction. With both
    // labels and the rebuild job gone as well, step 3 is no longer a build but an optional
    // conversion.
    m().platform_name = "NES";
    m().generate_label = nullptr;
    m().prepare_label = nullptr;
    m().rebuild_job = nullptr;
    EXPECT_EQ(setup_intro(&m()), "this game needs a BIOS image and a playable Disc before you can launch. Pick both "
                                 "below (you must legally own these dumps).");
    EXPECT_EQ(setup_step3_heading(&m()), "3. Convert raw dump (optional)");
    EXPECT_EQ(setup_step3_button(&m()), "Convert raw dump…");
    // The step number is counted from the steps before it: BIOS and disc make the conversion
    // number 3, and without the BIOS step it moves up to 2.
    m().offer[kOfferBios] = 0;
    EXPECT_EQ(setup_step3_heading(&m()), "2. Convert raw dump (optional)");
}

// An empty BIOS path is shown by the family's own placeholder in the muted colour, a chosen path
// in the normal text colour. The widths are handed in through ten_per_byte, so no font is needed.
TEST_F(SetupRules, the_bios_row_shows_openbios_or_the_tail_of_the_path)
{
    init();
    SetupLine line = setup_bios_path_line(&m(), &t(), ten_per_byte, 1000.0f);
    EXPECT_EQ(line.text, "OpenBIOS");
    EXPECT_TRUE(same_colour(line.colour, t().text_muted));

    const std::string path = "/home/player/" + std::string(40, 'b') + "/SCPH1001.BIN";
    std::snprintf(m().settings.bios_path, sizeof m().settings.bios_path, "%s", path.c_str());
    // The path has 66 bytes, 660 px, and the row offers 1000, yet only 27 bytes of tail remain:
    // the text is held to 300 px even when the row has more room.
    line = setup_bios_path_line(&m(), &t(), ten_per_byte, 1000.0f);
    EXPECT_EQ(line.text, "…" + path.substr(path.size() - 27));
    EXPECT_TRUE(same_colour(line.colour, t().text));

    // Once the row is narrower than that cap, the row decides: 200 px are twenty bytes, three for
    // the ellipsis and 17 for the tail.
    line = setup_bios_path_line(&m(), &t(), ten_per_byte, 200.0f);
    EXPECT_EQ(line.text, "…" + path.substr(path.size() - 17)) << "a narrow row leaves less room";

    m().platform_name = "NES";
    m().settings.bios_path[0] = '\0';
    EXPECT_EQ(setup_bios_path_line(&m(), &t(), ten_per_byte, 1000.0f).text, "(none selected)");
    EXPECT_EQ(setup_game_path_text(&m(), ten_per_byte, 1000.0f), "(none selected)");
}

// The warning depends on the last extension, compared in any case, and on the console family.
// "game.bin.cue" ends in .cue and stays quiet, and "game.bin" on a NES does too, since a .bin is
// no sign of a disc track there.
TEST_F(SetupRules, a_picked_track_image_warns_with_its_extension_as_written)
{
    init();
    struct Case {
        const char* file;
        const char* platform;
        const char* extension; // null: no warning
    };
    const Case cases[] = {
        {"GAME.BIN", "PLAYSTATION", ".BIN"}, {"game.img", "PLAYSTATION", ".img"}, {"game.Img", "psx", ".Img"},
        {"game.cue", "PLAYSTATION", nullptr}, {"game.bin.cue", "PLAYSTATION", nullptr},
        {"game.bin", "NES", nullptr},
    };
    for (const Case& c : cases) {
        // The platform is replaced after init(), which makes the model anew on each pass; set
        // earlier, it would be lost.
        init(make_disc(c.file).c_str());
        m().platform_name = c.platform;
        const std::string warning = setup_track_image_warning(&m());
        if (!c.extension) {
            EXPECT_EQ(warning, "") << c.file;
            continue;
        }
        char expected[256];
        // The expected text is formatted from the same constant that the wizard's texts provide,
        // so this checks which extension is inserted and how it is written, while the wording can
        // change without breaking the test.
        std::snprintf(expected, sizeof expected, kSetupTrackImageWarning, c.extension);
        EXPECT_EQ(warning, expected) << c.file;
    }
    init();
    EXPECT_EQ(setup_track_image_warning(&m()), "") << "no game, no warning";
}

// Covers the three slots of the row (Back, the completing button, Quit) and then the order in
// which reasons for refusal are told. An empty completion text means that the button is left out,
// and an empty tooltip means that nothing stands in the way.
TEST_F(SetupRules, the_button_row_and_why_completing_is_refused)
{
    host_.setup_forced = 1;
    init();
    SetupButtonRow row = setup_button_row(&m());
    EXPECT_TRUE(row.back);
    EXPECT_EQ(row.completion, "") << "forced setup without a build: only Back and Quit";
    EXPECT_TRUE(row.quit);
    // Back leads to the toolchain page, so the button goes when the toolchain is not managed by
    // the launcher.
    m().toolchain_managed = 0;
    EXPECT_FALSE(setup_button_row(&m()).back);

    host_.setup_forced = 0;
    host_.toolchain_managed = 0;
    host_.generate_job = nullptr;
    host_.generate_available = 0;
    init();
    row = setup_button_row(&m());
    EXPECT_FALSE(row.back);
    EXPECT_EQ(row.completion, "Continue to launcher") << "a host that cannot generate needs setup";
    EXPECT_EQ(setup_completion_tooltip(&m()), "Select a Disc first");

    // Netplay on and a disc whose track layout the lobby does not accept.
    fill_test_host(&host_);
    // The model keeps to the host's pointer, so the table is a local that lasts until the end of
    // the test. An empty table is enough to switch netplay on, as no callback is needed for these
    // rules.
    const OrbelLauncherCNetplayCallbacks netplay{};
    host_.netplay_available = 1;
    host_.netplay = &netplay;
    test_host().disc_netplay_ok = 0;
    init(make_disc("game.cue").c_str());
    ASSERT_EQ(m().netplay_enabled, 1);
    EXPECT_EQ(setup_button_row(&m()).completion, "Confirm BIOS and disc");
    EXPECT_FALSE(setup_ready(&m()));
    EXPECT_EQ(setup_completion_tooltip(&m()), "Disc mount / track layout not accepted");
    // From here causes are added while the earlier ones still hold, so each tooltip shows which
    // reason wins: a running job comes before the BIOS check, and that before the disc's track
    // layout, which stays refused until disc_netplay_ok is set below.
    m().bios_ok = 0;
    EXPECT_EQ(setup_completion_tooltip(&m()), "BIOS check required");
    m().job_running = 1;
    EXPECT_EQ(setup_completion_tooltip(&m()), "Wait for the current job to finish");
    m().job_running = 0;
    m().bios_ok = 1;
    m().disc_netplay_ok = 1;
    EXPECT_TRUE(setup_ready(&m()));
    EXPECT_EQ(setup_completion_tooltip(&m()), "");
    EXPECT_TRUE(setup_game_ok(&m()));
    // Verdict 3 is a failed disc check. It blocks completion by itself, with the BIOS, the track
    // layout and the job state all in order.
    m().disc_verdict = 3;
    EXPECT_FALSE(setup_game_ok(&m()));
    EXPECT_FALSE(setup_ready(&m()));
}

TEST_F(SetupRules, a_failed_job_leaves_its_message_in_the_warning_colour_when_the_wizard_returns)
{
    host_.setup_forced = 1;
    // An answer of 0 makes the scripted generator fail, and the error beside it is the text that
    // has to reach the wizard unchanged.
    test_host().generate.answer = 0;
    test_host().generate.error = "Generator stopped: SDK not found.";
    const fs::path disc = make_disc("game.cue");
    init(disc.c_str());
    ASSERT_TRUE(setup_step3_enabled(&m()));
    launcher_model_start_prepare_disc(&m(), m().game_path);
    ASSERT_EQ(m().job_running, 1);
    EXPECT_EQ(setup_job_lines(&m(), &t()).size(), 1u) << "the status while it runs";
    // The failure reaches the model only when the finished job is collected. That step reopens the
    // wizard and replaces the status line with the error, so the list still holds one line and not
    // two.
    finish_job();
    EXPECT_EQ(m().setup_open, 1);
    const std::vector<SetupLine> lines = setup_job_lines(&m(), &t());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Generator stopped: SDK not found.");
    EXPECT_TRUE(same_colour(lines[0].colour, t().warn));

    // Whether the game can be read is decided from its size text, so this one assignment is enough
    // to switch step 3 off. Code that writes that field has to use the shared constant for the
    // rule to hold.
    std::strcpy(m().game_size_text, kUnreadableSizeText);
    EXPECT_FALSE(setup_step3_enabled(&m())) << "an unreadable game cannot be generated from";
}

// Walks through both reasons for the toolchain page: first an update to a toolchain that is
// present, which may be skipped, then a toolchain that is missing, where Next needs a source to
// install from.
TEST_F(SetupRules, the_toolchain_page_offers_next_only_with_a_source_and_skipping_then_back_offers_the_update_again)
{
    test_host().update_answer = 1;
    test_host().installed_version = "v3";
    test_host().latest_version = "v4";
    init();
    ASSERT_EQ(m().toolchain_step_done, 0);
    ASSERT_TRUE(toolchain_update_mode(&m()));
    SetupLine line = toolchain_version_line(&m(), &t());
    EXPECT_EQ(line.text, "Installed: v3   Latest: v4");
    EXPECT_TRUE(same_colour(line.colour, t().warn));

    // Skipping marks the step as done and ends update mode together. The versions are still v3 and
    // v4, but the line turns to the "ok" colour, so the colour follows the pending update and not
    // a comparison of the two texts.
    launcher_model_skip_toolchain_update(&m());
    EXPECT_EQ(m().toolchain_step_done, 1);
    EXPECT_FALSE(toolchain_update_mode(&m()));
    line = toolchain_version_line(&m(), &t());
    EXPECT_TRUE(same_colour(line.colour, t().ok)) << "known versions without an update read as fine";
    // Going back undoes both effects of the skip. If only the step were reopened, the page would
    // show without its update offer.
    setup_go_back(&m());
    EXPECT_EQ(m().toolchain_step_done, 0);
    EXPECT_TRUE(toolchain_update_mode(&m())) << "Back offers the update again";

    // A missing toolchain: Next needs the download or a zip.
    test_host().toolchain_ready = 0;
    test_host().update_answer = 0;
    test_host().installed_version.clear();
    test_host().latest_version.clear();
    init();
    ASSERT_EQ(m().toolchain_step_done, 0);
    EXPECT_EQ(toolchain_version_line(&m(), &t()).text, "");
    EXPECT_TRUE(toolchain_next_enabled(&m())) << "automatic download is ticked at start";
    m().toolchain_auto_download = 0;
    EXPECT_FALSE(toolchain_next_enabled(&m()));
    const fs::path zip = root_ / "cmake-clang-v1-linux.zip";
    write_file(zip, "PK");
    // Stands in for a user picking a file: the picker is opened for a zip, its selection is
    // written directly, and builtin_picker_use_selected() carries the choice into the model. The
    // picker has to be open with the right kind first, since the kind tells where the file goes.
    builtin_picker_open(&m(), kPickerToolchainZip, nullptr, nullptr, 0, nullptr, true);
    std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", zip.c_str());
    ASSERT_TRUE(builtin_picker_use_selected(&m()));
    EXPECT_TRUE(toolchain_next_enabled(&m()));
    // A running job shuts Next even with a valid zip chosen.
    m().job_running = 1;
    EXPECT_FALSE(toolchain_next_enabled(&m()));
    m().job_running = 0;
    // The picker is a global, so its selection would otherwise carry over into later steps and
    // tests.
    builtin_picker_reset();

    // With one version known the line appears and the other is shown as a dash; only when both are
    // empty is there no line at all.
    std::strcpy(m().toolchain_latest_version, "v9");
    EXPECT_EQ(toolchain_version_line(&m(), &t()).text, "Installed: —   Latest: v9");
}

// A refusal belongs to the pick and not to the file. The job's failure marks the chosen zip as not
// OK, and picking the very same path again clears the mark, so a user who repaired the file in
// place can retry it.
TEST_F(SetupRules, a_zip_the_toolchain_job_refused_is_marked_needed_until_another_is_picked)
{
    test_host().toolchain_ready = 0;
    test_host().toolchain.answer = 0;
    test_host().toolchain.error = "Toolchain zip missing bin/cmake.";
    init();
    m().toolchain_auto_download = 0;
    EXPECT_FALSE(toolchain_zip_ok(&m())) << "none picked";
    const fs::path zip = root_ / "cmake-clang-v1-linux.zip";
    write_file(zip, "PK");
    // The lambda returns nothing because ASSERT macros leave their function with a plain return. A
    // failing assertion therefore ends pick() and not the whole test.
    const auto pick = [&] {
        builtin_picker_open(&m(), kPickerToolchainZip, nullptr, nullptr, 0, nullptr, true);
        std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", zip.c_str());
        ASSERT_TRUE(builtin_picker_use_selected(&m()));
        builtin_picker_reset();
    };
    pick();
    EXPECT_TRUE(toolchain_zip_ok(&m()));

    launcher_model_start_ensure_toolchain(&m());
    ASSERT_EQ(m().job_running, 1);
    finish_job();
    EXPECT_EQ(m().toolchain_step_done, 0) << "the toolchain page shows again";
    const std::vector<SetupLine> lines = setup_job_lines(&m(), &t());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Toolchain zip missing bin/cmake.");
    EXPECT_FALSE(toolchain_zip_ok(&m())) << "the refused zip is not OK";

    pick();
    EXPECT_TRUE(toolchain_zip_ok(&m())) << "a zip picked again is tried afresh";
}

TEST_F(SetupRules, the_progress_window_names_the_job_and_marks_warnings)
{
    // The title falls back in order: the job's own title, then the prepare label, then "Setup". An
    // empty label counts the same as a null one.
    init();
    EXPECT_EQ(setup_progress_title(&m()), "Generate & rebuild…");
    std::strcpy(m().job_title, "Optimize FMV Playback");
    EXPECT_EQ(setup_progress_title(&m()), "Optimize FMV Playback");
    m().job_title[0] = '\0';
    m().prepare_label = "";
    EXPECT_EQ(setup_progress_title(&m()), "Setup");
    m().prepare_label = nullptr;
    EXPECT_EQ(setup_progress_title(&m()), "Setup");

    EXPECT_EQ(setup_progress_status(&m()), "Working…");
    std::strcpy(m().job_status, "Building…");
    EXPECT_EQ(setup_progress_status(&m()), "Building…");

    struct Case {
        const char* status;
        bool warning;
    };
    // The match is case-sensitive and has two parts. "WARNING" counts only at the start, without a
    // check for the end of the word, so "WARNINGS" matches and "Note: WARNING" does not. "DO NOT"
    // counts further inside the text too, whereas "Do not close" needs exactly this spelling,
    // which "do not close" and "Do Not Close" miss.
    const Case cases[] = {
        {"WARNING: the SDK is old", true}, {"WARNINGS", true},         {"warning: old SDK", false},
        {"Note: WARNING", false},          {"Do not close the video", true}, {"do not close", false},
        {"DO NOT CLOSE", true},            {"Please DO NOT quit", true},     {"Do Not Close", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(setup_status_is_warning(c.status), c.warning) << c.status;
    EXPECT_FALSE(setup_status_is_warning(nullptr));
}

TEST_F(SetupRules, without_a_fraction_the_bar_refills_in_about_fifty_polls)
{
    // The gate holds the job before it reports anything, so the polls below see a running job
    // without a fraction. Without it the job could end during the loop.
    test_host().generate.gated = true;
    init(make_disc("game.cue").c_str());
    launcher_model_start_prepare_disc(&m(), m().game_path);
    ASSERT_EQ(m().job_running, 1);
    ASSERT_TRUE(wait_jobs_at_gate(1));
    EXPECT_FLOAT_EQ(setup_progress_fill(&m()), 0.0f);
    float last = 0.0f;
    int polls = 0;
    // Counts polls until the fill drops, which marks the start of a new sweep. About 0.02 is added
    // per poll, so some fifty polls fill the bar; the range 49 to 51 leaves room for float
    // rounding, and the cap of 100 ends the loop if the bar never restarts.
    for (; polls < 100; ++polls) {
        launcher_model_poll_prepare_disc(&m());
        const float fill = setup_progress_fill(&m());
        if (fill < last) break; // started again
        last = fill;
    }
    EXPECT_GE(polls, 49);
    EXPECT_LE(polls, 51);
    EXPECT_GT(last, 0.95f);

    // A reported fraction fills the bar to it.
    {
        // The job's thread shares the host's state, so the callback is read and called under the
        // lock. The braces release it before the next poll.
        auto lock = lock_test_host();
        test_host().generate.progress_fn(test_host().generate.progress_user, "Emitting C…", 0.4f);
    }
    // A report reaches the bar and the status text with the next poll, not at the moment the job
    // makes it.
    launcher_model_poll_prepare_disc(&m());
    EXPECT_FLOAT_EQ(setup_progress_fill(&m()), 0.4f);
    EXPECT_STREQ(m().job_status, "Emitting C…");
}

TEST_F(SetupRules, cancelling_a_bios_switch_from_the_wizard_brings_it_back_with_the_old_bios)
{
    uint32_t crc = 0;
    const fs::path retail = make_bios("SCPH1001.BIN", 9, &crc);
    // Giving the host this file's checksum makes it a BIOS that needs a rebuild. Requesting it
    // then raises the question instead of taking the path over at once.
    test_host().bios_rebuild_crc = crc;
    init(make_disc("game.cue").c_str());
    m().setup_open = 1;
    launcher_model_request_bios_path(&m(), retail.c_str());
    ASSERT_EQ(m().bios_switch_prompt, 1);
    ASSERT_EQ(m().setup_open, 0) << "the wizard made way for the window";
    EXPECT_TRUE(bios_generate_enabled(&m()));

    // Cancelling has to restore everything the request changed: the prompt closes, the wizard it
    // displaced returns, and the pending path is cleared so that no later step can pick it up.
    bios_switch_cancel(&m());
    EXPECT_EQ(m().bios_switch_prompt, 0);
    EXPECT_EQ(m().setup_open, 1);
    EXPECT_STREQ(m().settings.bios_path, "") << "OpenBIOS stays";
    EXPECT_STREQ(m().bios_pending_path, "");
    EXPECT_EQ(m().bios_ok, 1);

    // "Use OpenBIOS" ends it the same way and keeps the path empty.
    m().setup_open = 1;
    launcher_model_request_bios_path(&m(), retail.c_str());
    bios_switch_use_openbios(&m());
    EXPECT_EQ(m().setup_open, 1);
    EXPECT_STREQ(m().settings.bios_path, "");
}

TEST_F(SetupRules, a_failed_build_after_a_bios_switch_restores_the_previous_bios_and_reopens_the_wizard)
{
    uint32_t crc = 0;
    const fs::path retail = make_bios("SCPH1001.BIN", 9, &crc);
    test_host().bios_rebuild_crc = crc;
    // Only the rebuild fails; generation succeeds with the disc as its result. The failure thus
    // comes in the second of two chained jobs, after the new BIOS has already been put into the
    // settings.
    test_host().rebuild.answer = 0;
    test_host().rebuild.error = "Link failed.";
    const fs::path disc = make_disc("game.cue");
    test_host().generate.result = disc.string();
    init(disc.c_str());
    m().setup_open = 1;
    launcher_model_request_bios_path(&m(), retail.c_str());
    bios_switch_generate(&m());
    ASSERT_EQ(m().job_running, 1);
    // The settings hold the canonical path, so the expected one is resolved too; a temporary
    // folder reached through a symbolic link would differ otherwise.
    EXPECT_EQ(m().settings.bios_path, fs::canonical(retail).string()) << "the new BIOS while the build runs";
    EXPECT_EQ(m().setup_open, 0);
    finish_job(); // generation: the rebuild follows
    ASSERT_EQ(m().job_running, 1);
    // The second finish_job() collects the rebuild. Its failure has to undo a change made two
    // steps earlier, which is why the previous path must be kept until the whole chain has
    // succeeded.
    finish_job();
    EXPECT_EQ(m().job_running, 0);
    EXPECT_STREQ(m().settings.bios_path, "") << "the previous BIOS is back";
    EXPECT_EQ(m().bios_uncommitted, 0);
    EXPECT_EQ(m().setup_open, 1);
    EXPECT_STREQ(m().job_error, "Link failed.");

    // A job already running: the button does nothing and the window stays.
    m().bios_switch_prompt = 1;
    m().job_running = 1;
    bios_switch_generate(&m());
    EXPECT_EQ(m().bios_switch_prompt, 1);
    bios_not_ready_generate(&m());
    m().job_running = 0;
}

TEST_F(SetupRules, generate_in_the_bios_windows_needs_a_disc_and_a_host_that_generates)
{
    init();
    EXPECT_FALSE(bios_generate_enabled(&m()));
    EXPECT_STREQ(bios_generate_disabled_tooltip(&m()), "Select a disc image first");
    // No disc is chosen here either, but the tooltip now speaks of the host: that reason goes
    // first, since picking a disc would not help where nothing can generate.
    m().generate_job = nullptr;
    m().prepare_disc = nullptr;
    EXPECT_STREQ(bios_generate_disabled_tooltip(&m()),
                 "Generate is unavailable (project/SDK not found).\nLaunch from Vantrel, or run the game from its "
                 "source tree (src/current).");
    init(make_disc("game.cue").c_str());
    EXPECT_TRUE(bios_generate_enabled(&m()));

    m().bios_not_ready_prompt = 1;
    // Cancel only closes the window, whereas the OpenBIOS choice below also empties the BIOS path.
    bios_not_ready_cancel(&m());
    EXPECT_EQ(m().bios_not_ready_prompt, 0);
    std::strcpy(m().settings.bios_path, "/bios/retail.bin");
    m().bios_not_ready_prompt = 1;
    bios_not_ready_use_openbios(&m());
    EXPECT_EQ(m().bios_not_ready_prompt, 0);
    EXPECT_STREQ(m().settings.bios_path, "");
}

TEST_F(SetupRules, starting_fmv_training_while_a_job_runs_keeps_the_window_and_starts_nothing)
{
    test_host().generate.gated = true;
    init(make_disc("game.cue").c_str());
    launcher_model_start_prepare_disc(&m(), m().game_path);
    ASSERT_EQ(m().job_running, 1);
    m().fmv_optimize_prompt = 1;
    // Accepting is refused before anything changes: the prompt stays and no job title is set, so
    // the running job's progress window keeps its own title. The prompt is still there after that
    // job ends, and the training can then be accepted.
    launcher_model_pgo_confirm_accept(&m());
    EXPECT_EQ(m().fmv_optimize_prompt, 1);
    EXPECT_STREQ(m().job_title, "");
    finish_job();
    EXPECT_EQ(m().run_result, kRunResultRunning) << "the launcher stays open";
    EXPECT_EQ(m().fmv_optimize_prompt, 1);
    auto lock = lock_test_host();
    EXPECT_EQ(test_host().pgo.calls, 0);
}

// Frames of the launcher's modals drawn without a window or renderer, to see
// which of them a frame showed.
class SetupFrames : public LauncherSandbox {
protected:
    // The ImGui context is created once the sandbox stands and destroyed before it, because the
    // frames draw from the sandbox's model.
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        create_headless_imgui(1100.0f, 880.0f);
    }
    void TearDown() override
    {
        ImGui::DestroyContext();
        builtin_picker_reset();
        LauncherSandbox::TearDown();
    }
    // One frame of the given windows, in the page frame's order.
    void frame(std::initializer_list<void (*)(LauncherModel*, const LauncherTheme*)> windows = {draw_setup_wizard_modal})
    {
        ImGui::NewFrame();
        // frame() and wizard_text() open the same parent window. ImGui derives popup identifiers
        // from the current window, so a different name here would make a popup opened by one
        // unknown to the other.
        ImGui::Begin("##launcher");
        for (const auto draw : windows) draw(&m(), &psx_theme());
        ImGui::End();
        // EndFrame() closes the frame without building draw data, which is all that is needed
        // where no renderer exists.
        ImGui::EndFrame();
    }
    static bool shown(const char* window)
    {
        // ImGui remembers a window after it has closed, so finding it proves only that it was
        // drawn once. Active is cleared by NewFrame() and set when the window is begun, so after a
        // frame it tells whether that frame showed it. The lookup gives null for a window never
        // begun.
        const ImGuiWindow* w = ImGui::FindWindowByName(window);
        return w && w->Active;
    }
    // The text one frame of the wizard draws. The end of a window of its own
    // ends ImGui's logging and empties its buffer, so the text goes to a file.
    std::string wizard_text()
    {
        const fs::path log = root_ / "wizard.log";
        fs::remove(log); // ImGui appends
        ImGui::NewFrame();
        ImGui::Begin("##launcher");
        // Depth 0 keeps ImGui from opening tree nodes for the log, so the text is what a user
        // would see.
        ImGui::LogToFile(0, log.c_str());
        draw_setup_wizard_modal(&m(), &psx_theme());
        // The wizard's own window may already have ended the logging. If it is still on, it is
        // finished here, which closes the file before it is read below.
        if (GImGui->LogEnabled) ImGui::LogFinish();
        ImGui::End();
        ImGui::EndFrame();
        return read_file(log).value_or("");
    }
};

// The first-run setup opens over the dashboard when the remembered game is
// gone: the reason heads its page, on the toolchain page as on the BIOS and
// disc page.
TEST_F(SetupFrames, the_setup_heads_with_what_the_host_met_at_start_up)
{
    const char* notice = "The game file chosen last time is gone: /media/usb/game.bin.";
    host_.startup_notice = notice;
    host_.setup_required = 1;
    for (const int toolchain_done : {0, 1}) {
        init();
        // Both fields are set after init() so that the same start-up state can show either page:
        // step not done gives the toolchain page, step done the BIOS and disc page.
        m().toolchain_managed = 1;
        m().toolchain_step_done = static_cast<uint8_t>(toolchain_done);
        frame(); // the window fits itself to its content unseen first
        const std::string told = wizard_text();
        ASSERT_TRUE(shown("First-run setup")) << toolchain_done;
        EXPECT_NE(told.find(notice), std::string::npos) << toolchain_done << "\n" << told;
        EXPECT_NE(told.find(toolchain_done ? "BIOS" : "toolchain"), std::string::npos) << told;
    }
    // setup_required stays set, so the wizard still opens and the missing text is due to the
    // missing notice, not to a closed window.
    host_.startup_notice = nullptr;
    init();
    frame();
    const std::string quiet = wizard_text();
    ASSERT_TRUE(shown("First-run setup"));
    EXPECT_NE(quiet.find("BIOS"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("is gone"), std::string::npos) << quiet;
}

TEST_F(SetupFrames, a_running_job_shows_only_the_progress_and_the_wizard_returns_with_its_error)
{
    host_.setup_forced = 1;
    host_.setup_required = 1;
    test_host().generate.gated = true;
    test_host().generate.answer = 0;
    test_host().generate.error = "Generator stopped.";
    init(make_disc("game.cue").c_str());
    frame();
    EXPECT_TRUE(shown("First-run setup"));
    launcher_model_start_prepare_disc(&m(), m().game_path);
    frame();
    EXPECT_FALSE(shown("First-run setup"));
    EXPECT_TRUE(shown("Setup progress"));
    open_job_gate();
    // Waiting only lets the worker finish. The model learns of the result in the next frame, so
    // the windows change places there and not here.
    ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
    frame();
    EXPECT_TRUE(shown("First-run setup"));
    EXPECT_FALSE(shown("Setup progress"));
    EXPECT_STREQ(m().job_error, "Generator stopped.");
}

TEST_F(SetupFrames, a_forced_setup_stays_until_its_build_is_done_and_then_closes_by_itself)
{
    host_.setup_forced = 1;
    host_.setup_required = 1;
    // With the relaunch off, a finished build leaves the launcher running, and the wizard's
    // closing can be seen.
    host_.relaunch_after_rebuild = 0;
    const fs::path disc = make_disc("game.cue");
    test_host().generate.result = disc.string();
    test_host().rebuild.result = (root_ / "build" / "skarnholt").string();
    init(disc.c_str());
    frame();
    // Two frames are drawn because a wizard that wrongly thought itself complete would close while
    // drawing, and the second frame gives that a chance to show.
    frame();
    EXPECT_EQ(m().setup_open, 1) << "everything chosen, but no build yet";
    launcher_model_start_prepare_disc(&m(), m().game_path);
    ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
    frame(); // generation collected, the rebuild starts
    ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
    frame(); // the rebuild collected
    ASSERT_EQ(m().build_done, 1);
    EXPECT_EQ(m().run_result, kRunResultRunning);
    EXPECT_EQ(m().setup_open, 0) << "the wizard closed by itself";
    frame();
    EXPECT_FALSE(shown("First-run setup"));
}

TEST_F(SetupFrames, two_requested_windows_take_turns_instead_of_fighting_over_the_screen)
{
    init(make_disc("game.cue").c_str());
    ASSERT_EQ(m().setup_open, 0);
    m().fmv_optimize_prompt = 1;
    m().bios_not_ready_prompt = 1;
    // The window drawn first holds the screen and the other waits with its request kept. Three
    // frames show that they do not alternate.
    for (int i = 0; i < 3; ++i) {
        frame({draw_bios_not_ready_modal, draw_fmv_optimize_modal});
        EXPECT_TRUE(shown("BIOS not ready to Play"));
        EXPECT_FALSE(shown("Optimize FMV Playback?"));
    }
    m().bios_not_ready_prompt = 0;
    // The second frame leaves time for the handover: the first window has to go before the waiting
    // one can open.
    for (int i = 0; i < 2; ++i) frame({draw_bios_not_ready_modal, draw_fmv_optimize_modal});
    EXPECT_FALSE(shown("BIOS not ready to Play"));
    EXPECT_TRUE(shown("Optimize FMV Playback?"));
}

class VerdictRules : public LauncherSandbox {};

TEST_F(VerdictRules, the_headline_and_checklist_follow_the_disc_check)
{
    const LauncherTheme& t = psx_theme();
    // The failure colour is no field of the theme, so it is written out; same_colour() needs these
    // exact values.
    const ImVec4 red(0.945f, 0.322f, 0.322f, 1.0f);
    struct Case {
        int verdict; // -1: no disc
        const char* text;
        ImVec4 colour;
        int icon;
        int fallback;
    };
    // The verdicts 0 and 7 stand for values without a meaning of their own: they read as "not
    // recognized", in the warning colour and without an icon. The fallback mark is 1 for a full
    // pass only, 0 for the other discs, and -1 when there is no disc to judge.
    const Case cases[] = {
        {-1, "No disc selected", t.text_muted, kVerdictIconNone, -1},
        {1, "Disc verified", t.ok, kVerdictIconOk, 1},
        {2, "Disc verified (warnings)", t.warn, kVerdictIconWarn, 0},
        {3, "Disc verification failed", red, kVerdictIconBad, 0},
        {0, "Disc not recognized", t.warn, kVerdictIconNone, 0},
        {7, "Disc not recognized", t.warn, kVerdictIconNone, 0},
    };
    for (const Case& c : cases) {
        init();
        // The verdict is written straight into the model, so no disc file or check is needed to
        // reach values such as 7.
        if (c.verdict >= 0) {
            m().game_selected = 1;
            m().disc_verdict = c.verdict;
        }
        const VerdictHeadline h = verdict_headline(&m(), &t);
        EXPECT_STREQ(h.text, c.text);
        EXPECT_TRUE(same_colour(h.colour, c.colour)) << c.text;
        EXPECT_EQ(h.icon, c.icon) << c.text;
        EXPECT_EQ(h.fallback_mark, c.fallback) << c.text;
    }

    // No disc: dashes, no marks, no track row.
    init();
    m().netplay_enabled = 1;
    std::vector<VerdictRow> rows = verdict_rows(&m());
    ASSERT_EQ(rows.size(), 3u);
    for (const VerdictRow& row : rows) {
        EXPECT_EQ(row.value, "—") << row.key;
        EXPECT_EQ(row.mark, -1) << row.key;
    }

    init(make_disc("game.cue").c_str());
    rows = verdict_rows(&m());
    ASSERT_EQ(rows.size(), 3u) << "netplay off: three rows";
    EXPECT_EQ(rows[0].value, "SCUS-94512");
    EXPECT_EQ(rows[0].mark, 1);
    EXPECT_EQ(rows[1].value, "NTSC-U");
    EXPECT_EQ(rows[2].value, "OK");
    // A dash does not settle the mark. With a disc present an unknown serial is a fault, marked 0,
    // while the same dash without a disc is marked -1.
    m().disc_serial[0] = '\0';
    m().disc_iso_ok = 0;
    rows = verdict_rows(&m());
    EXPECT_EQ(rows[0].value, "—");
    EXPECT_EQ(rows[0].mark, 0);
    EXPECT_EQ(rows[2].value, "Mismatch");
    EXPECT_EQ(rows[2].mark, 0);

    m().netplay_enabled = 1;
    // Netplay alone does not add the Tracks row; it also takes a track count or a message. Further
    // down the count returns to 0 while the message stays, and the row is kept with a dash for its
    // value.
    m().disc_tracks = 0;
    m().disc_message[0] = '\0';
    EXPECT_EQ(verdict_rows(&m()).size(), 3u) << "no track count and no message: no Tracks row";
    m().disc_tracks = 2;
    m().disc_netplay_ok = 0;
    std::strcpy(m().disc_message, "Track 2 differs from the lobby's.");
    rows = verdict_rows(&m());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_STREQ(rows[3].key, "Tracks");
    EXPECT_EQ(rows[3].value, "2");
    EXPECT_EQ(rows[3].mark, 0);
    EXPECT_EQ(verdict_message(&m()), "Track 2 differs from the lobby's.");
    m().disc_tracks = 0;
    EXPECT_EQ(verdict_rows(&m())[3].value, "—");
    // The row's mark follows the host's netplay judgement and not the count, so it turns to 1 even
    // while the number of tracks is unknown.
    m().disc_netplay_ok = 1;
    EXPECT_EQ(verdict_rows(&m())[3].mark, 1);
    EXPECT_EQ(verdict_message(&m()), "") << "an accepted layout needs no message";
    m().netplay_enabled = 0;
    m().disc_netplay_ok = 0;
    EXPECT_EQ(verdict_message(&m()), "");
}

// A disc check that fails says why under its verdict, netplay or not (the
// user saw only "Failed" and "ISO header Mismatch"); the netplay text of a
// disc that passed is still for netplay only.
TEST_F(VerdictRules, a_failed_disc_check_says_why_under_the_verdict_with_or_without_netplay)
{
    const OrbelLauncherCNetplayCallbacks netplay{};
    const std::string missing = "Could not open the disc image or its CUE-referenced BIN file.";
    const std::string lobby = "Disc differs from the lobby's.";
    struct Case {
        bool netplay;
        int verdict;
        int netplay_ok; // the host judges netplay only where it is offered
        std::string error; // the check's own text
        std::string shown;
    };
    // The check's own error comes first and is shown whatever the netplay setting. Without one,
    // the lobby's text appears only when netplay is on and the layout was refused. So {true, 3, 0,
    // missing} shows the error although both texts apply, and {false, 2, 0} shows nothing although
    // the layout was refused.
    const Case cases[] = {
        {false, 3, 1, missing, missing}, {true, 3, 0, missing, missing}, {false, 3, 1, "", ""},
        {true, 3, 0, "", lobby},         {false, 2, 0, "", ""},          {true, 2, 0, "", lobby},
        {true, 1, 1, "", ""},            {false, 1, 1, "", ""},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.netplay ? "netplay" : "alone") + " verdict " +
                                 std::to_string(c.verdict) + " " + c.error;
        host_.netplay_available = c.netplay ? 1 : 0;
        host_.netplay = c.netplay ? &netplay : nullptr;
        // The host's answers are set before init(), because loading the disc runs the check that
        // copies them into the model.
        test_host().disc_verdict = c.verdict;
        test_host().disc_netplay_ok = c.netplay_ok;
        test_host().disc_error = c.error;
        init(make_disc("game.cue").c_str());
        ASSERT_EQ(m().netplay_enabled, c.netplay ? 1 : 0) << name;
        ASSERT_EQ(m().disc_verdict, c.verdict) << name;
        EXPECT_EQ(verdict_message(&m()), c.shown) << name;
    }
}

} // namespace
} // namespace launcher_test
