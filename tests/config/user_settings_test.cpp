// settings.toml: loading never throws and drops bad values silently, every
// clamp and snap of the reader, the fixed text form of the writer, save/load
// round trips (also of names with quotes, backslashes, control characters and
// bytes that are not UTF-8), what a rewrite keeps of the file it replaces,
// and the temp-file-and-rename write.
#include <csignal>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml.hpp>

#include "config/user_settings.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::load_user_settings;
using CorvalithV4::save_user_settings;
using CorvalithV4::UserSettings;
using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;
namespace fs = std::filesystem;

// The text goes through a real file, because the loader takes a path and not a string. The
// settings come back by value, so the result does not depend on the temporary folder, which lives
// only as long as this call.
UserSettings load_text(const std::string& text)
{
    TempDir dir;
    write_file(dir / "settings.toml", text);
    return load_user_settings(dir / "settings.toml");
}

// Each call saves into a new folder, so there is no older file whose comments or unknown keys
// could be carried over: the result is the writer's own text form. The expectation does not stop
// the function, so after a failed save the read below still runs.
std::string save_text(const UserSettings& s)
{
    TempDir dir;
    EXPECT_TRUE(save_user_settings(dir / "settings.toml", s));
    return read_file(dir / "settings.toml");
}

// The exact text of a record with no has_ flag set: the header and two empty tables. The other
// tables appear only once they have something to hold. Whole texts are compared with it, so a
// change to the writer's header must be made here, in kHandEditedText and in the
// settings_full.toml fixture together.
constexpr const char* kEmptyRecordText =
    "# corvalith user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n"
    "[video]\n"
    "\n"
    "[audio]\n";

TEST(ConfigUserSettingsLoad, a_fresh_record_holds_the_documented_defaults)
{
    // An empty path counts as a file that is not there: the defaults come back and no syntax error
    // is reported.
    const UserSettings s = load_user_settings("");
    EXPECT_FALSE(s.syntax_error);
    EXPECT_EQ(s.renderer, 1);
    EXPECT_EQ(s.supersampling, 1);
    EXPECT_EQ(s.window_width, 1280);
    EXPECT_TRUE(s.antialiasing);
    EXPECT_EQ(s.texture_filtering, 0);
    EXPECT_EQ(s.fmv_filter, 0);
    EXPECT_FALSE(s.geometry_correction);
    EXPECT_FALSE(s.perspective_texturing);
    EXPECT_EQ(s.crt_filter, 0);
    EXPECT_FALSE(s.auto_skip_fmv);
    EXPECT_FALSE(s.turbo_loads);
    EXPECT_FALSE(s.fast_boot);
    EXPECT_FALSE(s.bios_hle);
    EXPECT_EQ(s.fullscreen, 0);
    EXPECT_TRUE(s.low_latency_input);
    EXPECT_EQ(s.vsync, 1);
    EXPECT_FALSE(s.frame_interpolation);
    EXPECT_EQ(s.frame_interpolation_fps, 0);
    EXPECT_FALSE(s.skip_launcher);
    EXPECT_EQ(s.player_name, "");
    EXPECT_EQ(s.lobby_url, "");
    EXPECT_EQ(s.aspect_num, 4);
    EXPECT_EQ(s.aspect_den, 3);
    EXPECT_FALSE(s.adaptive_view);
    EXPECT_EQ(s.rewind_depth, 50);
    EXPECT_EQ(s.rewind_interval, 15);
    EXPECT_EQ(s.rewind_pad, 1272);
    EXPECT_EQ(s.save_state_menu_pad, 2040);
    EXPECT_FALSE(s.spu_hq);
    EXPECT_EQ(s.frequency, 44100);
    EXPECT_EQ(s.bios_path, fs::path());
    EXPECT_EQ(s.disc_path, fs::path());
    EXPECT_EQ(s.memcard_dir, fs::path());
    EXPECT_EQ(s.card1, fs::path());
    EXPECT_EQ(s.card2, fs::path());
    EXPECT_TRUE(s.enable1);
    EXPECT_TRUE(s.enable2);
    // Only the first player has a device from the start. The per-player arrays count from 0, so
    // p1_ keys land in index 0 and p5_ keys in index 4.
    const std::string devices[5] = {"keyboard", "none", "none", "none", "none"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(s.device[k], devices[k]);
        EXPECT_EQ(s.mode[k], 1);
        EXPECT_EQ(s.player_deadzone[k], 3277);
    }
    EXPECT_EQ(s.deadzone, 3277);
    EXPECT_TRUE(s.multitap);
    EXPECT_TRUE(s.multitap_analog);
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.timing_mode, "stock");
    EXPECT_EQ(s.extra_early, 0);
    EXPECT_EQ(s.extra_late, 0);
    // The writer goes by the has_ flags and not by the values. None of the defaults checked above
    // reaches the file, although members such as renderer and frequency are not zero.
    EXPECT_EQ(save_text(s), kEmptyRecordText) << "no flag is set";
}

TEST(ConfigUserSettingsLoad, only_a_file_that_was_read_and_does_not_parse_is_broken)
{
    // What a load says: nothing (a missing or empty file), broken (read, and
    // not TOML), or unreadable (nothing was read; the reason names the path).
    enum Outcome { kFine, kBroken, kUnreadable };
    // Each case builds its own state on disk inside the folder it is given and returns the path to
    // load, since a folder or a link cannot be described by a text alone. The reason stays empty
    // except for the unreadable outcomes.
    struct Case {
        const char* what;
        std::function<fs::path(const TempDir&)> make;
        Outcome outcome;
        const char* reason = "";
    };
    // The inner lambda holds its own copy of the text, because it runs in the loop below, long
    // after the argument of this call has gone.
    auto text_file = [](const std::string& text) {
        return [text](const TempDir& dir) {
            write_file(dir / "settings.toml", text);
            return dir / "settings.toml";
        };
    };
    // Some literals are split right after a hex escape, as in "\x01" "da": d and a are hex digits
    // themselves, and without the split the compiler would read them as part of the escape.
    const Case cases[] = {
        {"missing file", [](const TempDir& dir) { return dir / "settings.toml"; }, kFine},
        {"empty file", text_file(""), kFine},
        {"comments only", text_file("# nothing here\n\n# at all\n"), kFine},
        {"syntax error after a good table", text_file("[video]\nrenderer = \"vulkan\"\n[audio\n"), kBroken},
        {"unterminated string", text_file("[netplay]\nplayer_name = \"Ida\n"), kBroken},
        {"raw control byte in a string", text_file("[netplay]\nplayer_name = \"I\x01" "da\"\n"), kBroken},
        {"ill-formed UTF-8 in a literal string", text_file("[netplay]\nplayer_name = 'Id\xff" "a'\n"), kBroken},
        {"ill-formed UTF-8 in a comment", text_file("# caf\xe9\n"), kBroken},
        {"a folder in place of the file",
         [](const TempDir& dir) {
             fs::create_directories(dir / "settings.toml");
             return dir / "settings.toml";
         },
         kUnreadable, " is not a regular file"},
        {"a link to itself",
         [](const TempDir& dir) {
             // The target is relative and names the link itself, so following it never ends and
             // the system gives up with an error. The expected reason is the system's own wording
             // for that error.
             fs::create_symlink("settings.toml", dir / "settings.toml");
             return dir / "settings.toml";
         },
         kUnreadable, ": Too many levels of symbolic links"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TempDir dir;
        const fs::path path = tc.make(dir);
        UserSettings s;
        // The record is declared before this line so that the checks after the macro can still see
        // it. An exception ends the test here, since there would be no result to look at.
        ASSERT_NO_THROW(s = load_user_settings(path));
        // Broken and unreadable exclude each other: a path that could not be read sets read_error
        // and leaves syntax_error clear, and for a broken file it is the other way round.
        EXPECT_EQ(s.syntax_error, tc.outcome == kBroken);
        if (tc.outcome == kUnreadable) {
            EXPECT_THAT(s.read_error, testing::HasSubstr(path.string() + tc.reason));
        } else {
            EXPECT_EQ(s.read_error, "");
        }
        EXPECT_FALSE(s.has_renderer) << "a broken file yields the defaults, even for tables before the fault";
        EXPECT_FALSE(s.has_player_name);
        // Whatever the outcome, no flag may be set, so saving the record gives the same text as a
        // fresh one.
        EXPECT_EQ(save_text(s), kEmptyRecordText);
    }
}

TEST(ConfigUserSettingsLoad, documents_the_toml_library_cannot_take_are_broken_files_not_crashes)
{
    // A parser that calls itself once for each bracket would need 100,000 nested calls here and
    // could run out of stack, which no exception handler can catch. The load has to end in an
    // ordinary syntax error instead.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The two numbers are too big for a signed 64-bit integer: the largest is 9223372036854775807,
    // with 19 digits, while the decimal case has 20. The binary case has 64 one bits, where only
    // 63 are left for the value.
    const std::pair<const char*, std::string> cases[] = {
        {"arrays nested 100,000 deep", "[video]\nrenderer = \"vulkan\"\nx = " + deep + "\n"},
        {"inline tables nested deep", "[video]\nx = " + std::string(500, '{') + std::string(500, '}') + "\n"},
        {"integer beyond 64 bits", "[video]\nrenderer = \"vulkan\"\nrewind_depth = 99999999999999999999\n"},
        {"binary integer of 64 digits", "[video]\nfullscreen = 0b" + std::string(64, '1') + "\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        const UserSettings s = load_text(text);
        EXPECT_TRUE(s.syntax_error);
        // In two of the cases a valid renderer line stands before the fault. Nothing read up to
        // the fault may be kept, so the flag must be clear there too.
        EXPECT_FALSE(s.has_renderer);
        EXPECT_FALSE(s.has_rewind_depth);
    }
}

// Opening a FIFO for reading normally waits until somebody opens it for writing, and reading
// /dev/zero never reaches an end. A loader that simply opened the path would hang, so both checks
// run under a time limit.
TEST(ConfigUserSettingsLoad, a_fifo_or_device_in_place_of_the_file_is_unreadable_and_never_waited_on)
{
    // The message must match as a whole, with the path exactly as it was passed in. For a link
    // this is the name of the link and not of its target.
    auto refused = [](const fs::path& path) {
        const UserSettings s = load_user_settings(path);
        return !s.syntax_error && s.read_error == path.string() + " is not a regular file";
    };
    EXPECT_TRUE(config_test::finishes_within(5, [&] {
        TempDir dir;
        // The load is tried only if the FIFO was really made. Otherwise the check fails at once
        // instead of testing a path that does not exist.
        return mkfifo((dir / "settings.toml").c_str(), 0600) == 0 && refused(dir / "settings.toml");
    }));
    EXPECT_TRUE(config_test::finishes_within(5, [&] {
        TempDir dir;
        std::error_code ec;
        // With the error code argument a failure to create the link does not throw; it turns the
        // result below into false. The loader has to look through the link, as the link is refused
        // for what it points to.
        fs::create_symlink("/dev/zero", dir / "settings.toml", ec);
        return !ec && refused(dir / "settings.toml");
    }));
}

TEST(ConfigUserSettingsLoad, every_clamp_snap_and_refusal_of_the_reader)
{
    // The generic lambdas in the table all fit this one function type, so each row can test just
    // the flag and the value that matter for it.
    struct Case {
        const char* toml;
        std::function<bool(const UserSettings&)> holds;
    };
    // Three ways of treating a bad number are told apart: refused, with the default kept and the
    // flag clear; replaced, as fullscreen 7 becomes 0 with the flag set; and snapped. A depth of
    // 125 is as far from 100 as from 150 and becomes 100, while 126 becomes 150. The interval
    // 4294967297 is 2^32 + 1: only its low 32 bits, the 1, are looked at before snapping. In the
    // last row p5_mode is not a text, so the boolean decides.
    const Case cases[] = {
        // Ranges: accepted edges and refused values (a refused value leaves the flag clear).
        {"[video]\nwindow_width = 640", [](auto& s) { return s.has_window_width && s.window_width == 640; }},
        {"[video]\nwindow_width = 3840", [](auto& s) { return s.has_window_width && s.window_width == 3840; }},
        {"[video]\nwindow_width = 7680", [](auto& s) { return !s.has_window_width && s.window_width == 1280; }},
        {"[video]\nsupersampling = 5", [](auto& s) { return !s.has_supersampling; }},
        {"[video]\nsupersampling = -1", [](auto& s) { return !s.has_supersampling; }},
        {"[video]\nframe_interpolation_fps = 60", [](auto& s) { return !s.has_frame_interpolation_fps; }},
        {"[video]\nframe_interpolation_fps = 0", [](auto& s) { return s.has_frame_interpolation_fps; }},
        {"[video]\nframe_interpolation_fps = 144", [](auto& s) { return s.frame_interpolation_fps == 144; }},
        {"[video]\nframe_interpolation_fps = -30", [](auto& s) { return !s.has_frame_interpolation_fps; }},
        {"[audio]\nfrequency = 22050", [](auto& s) { return !s.has_frequency && s.frequency == 44100; }},
        {"[audio]\nfrequency = 32040", [](auto& s) { return s.has_frequency && s.frequency == 32040; }},
        {"[hotkeys]\nrewind_pad = 2098151", [](auto& s) { return s.has_rewind_pad && s.rewind_pad == 2098151; }},
        {"[hotkeys]\nrewind_pad = 2098152", [](auto& s) { return !s.has_rewind_pad; }},
        {"[hotkeys]\nsave_state_menu_pad = -1", [](auto& s) { return !s.has_save_state_menu_pad; }},
        {"[tamberlo_timing]\nextra_late = 61", [](auto& s) { return !s.has_extra_late; }},
        {"[tamberlo_timing]\nextra_early = 60", [](auto& s) { return s.extra_early == 60; }},
        {"[controller]\np2_deadzone = 32768", [](auto& s) { return !s.has_player_deadzone[1]; }},
        // Fullscreen: integer or boolean; out of 0..2 becomes 0, flag set either way.
        {"[video]\nfullscreen = true", [](auto& s) { return s.has_fullscreen && s.fullscreen == 1; }},
        {"[video]\nfullscreen = 2", [](auto& s) { return s.has_fullscreen && s.fullscreen == 2; }},
        {"[video]\nfullscreen = 7", [](auto& s) { return s.has_fullscreen && s.fullscreen == 0; }},
        {"[video]\nfullscreen = -1", [](auto& s) { return s.has_fullscreen && s.fullscreen == 0; }},
        {"[video]\nfullscreen = \"yes\"", [](auto& s) { return !s.has_fullscreen; }},
        // Snapping to the nearest allowed value; ties go to the smaller.
        {"[video]\nrewind_depth = 75", [](auto& s) { return s.has_rewind_depth && s.rewind_depth == 50; }},
        {"[video]\nrewind_depth = 125", [](auto& s) { return s.rewind_depth == 100; }},
        {"[video]\nrewind_depth = 126", [](auto& s) { return s.rewind_depth == 150; }},
        {"[video]\nrewind_depth = 1000", [](auto& s) { return s.rewind_depth == 200; }},
        {"[video]\nrewind_depth = -5", [](auto& s) { return s.rewind_depth == 50; }},
        {"[video]\nrewind_interval = 6", [](auto& s) { return s.rewind_interval == 4; }},
        {"[video]\nrewind_interval = 10", [](auto& s) { return s.rewind_interval == 8; }},
        {"[video]\nrewind_interval = 0", [](auto& s) { return s.has_rewind_interval && s.rewind_interval == 1; }},
        {"[video]\nrewind_interval = 14", [](auto& s) { return s.rewind_interval == 15; }},
        {"[video]\nrewind_interval = 4294967297", [](auto& s) { return s.rewind_interval == 1; }},
        // Words are exact; the timing mode is lower-cased first.
        {"[video]\nvsync = \"immediate\"", [](auto& s) { return s.has_vsync && s.vsync == 0; }},
        {"[video]\nvsync = \"Adaptive\"", [](auto& s) { return !s.has_vsync; }},
        {"[video]\nrenderer = 2", [](auto& s) { return !s.has_renderer; }},
        {"[video]\ncrt_filter = \"crt\"", [](auto& s) { return s.has_crt_filter && s.crt_filter == 1; }},
        {"[video]\nfmv_filter = \"Sharp\"", [](auto& s) { return !s.has_fmv_filter; }},
        {"[video]\naspect_ratio = \"5:4\"", [](auto& s) { return !s.has_aspect_ratio && s.aspect_num == 4; }},
        {"[video]\naspect_ratio = \"21:9\"", [](auto& s) { return s.aspect_num == 21 && s.aspect_den == 9; }},
        {"[tamberlo_timing]\nmode = \"Easy\"", [](auto& s) { return s.has_timing_mode && s.timing_mode == "easy"; }},
        {"[tamberlo_timing]\nmode = \"anything\"", [](auto& s) { return !s.has_timing_mode; }},
        // Empty texts are absent; a table name bound to a value is skipped.
        {"[netplay]\nplayer_name = \"\"", [](auto& s) { return !s.has_player_name; }},
        {"[bios]\npath = \"\"", [](auto& s) { return !s.has_bios_path; }},
        {"[controller]\np1_device = \"\"", [](auto& s) { return !s.has_device[0] && s.device[0] == "keyboard"; }},
        {"video = 3\n[audio]\nspu_hq = true", [](auto& s) { return !s.has_renderer && s.has_spu_hq; }},
        {"[video]\nturbo_loads = true", [](auto& s) { return s.has_turbo_loads && s.turbo_loads; }},
        // Pad modes: the word wins over the boolean, and only "digital" is digital.
        {"[controller]\np2_analog = false", [](auto& s) { return s.has_mode[1] && s.mode[1] == 2; }},
        {"[controller]\np3_mode = \"HYBRID\"", [](auto& s) { return s.has_mode[2] && s.mode[2] == 1; }},
        {"[controller]\np1_analog = true\np1_mode = \"Digital\"", [](auto& s) { return s.mode[0] == 2; }},
        {"[controller]\np5_analog = true\np5_mode = 3", [](auto& s) { return s.has_mode[4] && s.mode[4] == 1; }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.toml);
        const UserSettings s = load_text(tc.toml);
        // Refusing a value is silent: a document that is valid TOML is never reported as broken,
        // however wrong the types or ranges in it are.
        EXPECT_FALSE(s.syntax_error);
        EXPECT_TRUE(tc.holds(s));
    }
}

TEST(ConfigUserSettingsLoad, a_bare_deadzone_fills_the_players_without_their_own)
{
    // The key of player two stands before the bare key on purpose: which of them wins must not
    // depend on their order in the file.
    const UserSettings s = load_text("[controller]\np2_deadzone = 100\ndeadzone = 5000\n");
    EXPECT_TRUE(s.has_deadzone);
    EXPECT_EQ(s.deadzone, 5000);
    const int expected[5] = {5000, 100, 5000, 5000, 5000};
    for (int k = 0; k < 5; ++k) {
        // The players filled from the bare key get their flags as well, as if each had a key of
        // their own. That is why the save below writes all five lines although the file held just
        // one of them.
        EXPECT_TRUE(s.has_player_deadzone[k]);
        EXPECT_EQ(s.player_deadzone[k], expected[k]);
    }
    // The two spaces after the bare key belong to the fixed text form, and the text has to end
    // there, so the bare key comes after the per-player ones.
    EXPECT_THAT(save_text(s), testing::EndsWith("[controller]\np1_deadzone = 5000\np2_deadzone = 100\n"
                                                "p3_deadzone = 5000\np4_deadzone = 5000\np5_deadzone = 5000\n"
                                                "deadzone  = 5000\n"));
}

TEST(ConfigUserSettingsSave, player_one_deadzone_is_written_as_the_bare_deadzone_too)
{
    UserSettings s;
    // Just the flag of player one is set and has_deadzone stays clear, so the bare line in the
    // saved text can come only from player one's value.
    s.has_player_deadzone[0] = true;
    s.player_deadzone[0] = 4000;
    const std::string text = save_text(s);
    EXPECT_THAT(text, testing::EndsWith("[controller]\np1_deadzone = 4000\ndeadzone  = 4000\n"));
    const UserSettings back = load_text(text);
    // Loading spreads the bare deadzone over the players without a key. A record that set only
    // player one therefore comes back with 4000 for all five.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(back.player_deadzone[k], 4000) << "player " << k + 1;
}

TEST(ConfigUserSettingsSave, the_full_text_form_is_fixed_and_round_trips_byte_for_byte)
{
    // The fixture has to be written exactly as the writer would write it, with the same order,
    // spacing and header, because the last check compares every byte. A new setting that is to be
    // covered here needs its line at the place where the writer puts it.
    const std::string golden = read_file(config_test::fixtures() / "settings_full.toml");
    const UserSettings s = load_text(golden);
    ASSERT_FALSE(s.syntax_error);
    // A round trip alone would also pass if the reader and the writer mixed up two settings in the
    // same way, so a few members are compared with the values in the fixture. Indexes 1 and 3 are
    // players two and four.
    EXPECT_EQ(s.renderer, 2);
    EXPECT_EQ(s.disc_path, fs::path("/home/ida/discs/Skarnholt (USA).cue"));
    EXPECT_EQ(s.device[1], "Gamepad 0");
    EXPECT_EQ(s.mode[3], 2);
    EXPECT_EQ(s.deadzone, 4000);
    EXPECT_EQ(save_text(s), golden);
}

TEST(ConfigUserSettingsSave, deprecated_and_empty_settings_are_not_written)
{
    UserSettings s;
    // The flag and the value are both set, so the setting is left out because of its key and not
    // because it is unset.
    s.has_turbo_loads = s.turbo_loads = true;
    // Here the flags are set while the texts are still empty. The reader takes an empty text for
    // an absent one, so writing such lines would add nothing.
    s.has_player_name = true;
    s.has_lobby_url = true;
    EXPECT_EQ(save_text(s), kEmptyRecordText);
}

TEST(ConfigUserSettingsSave, any_name_or_path_survives_save_load_save_unchanged)
{
    UserSettings s;
    s.has_player_name = true;
    // One name holds each kind of character the writer has to treat differently: a quote, a
    // backslash, control characters, a tab, line breaks, two bytes that are not UTF-8, and real
    // two-byte and three-byte characters.
    s.player_name = std::string("a\"b\\c\x01" "d\x7f" "e\tf\ng\rh\xff\xfei \xc3\x86r\xc3\xb8 \xe2\x82\xac");
    s.has_lobby_url = true;
    s.lobby_url = "wss://h/\x1b[31m";
    s.has_disc_path = true;
    s.disc_path = "/media/old/Sk\xe4rnholt.cue";
    s.has_card1 = true;
    // The length covers the seven characters of the folder part and one byte that starts a
    // two-byte character. The second byte never comes, so the path ends in the middle of a
    // character.
    s.card1 = std::string("/cards/\xc3", 8); // a sequence cut short
    s.has_device[2] = true;
    // The length is given because the text has a zero byte in the middle; without it the string
    // would end after "pad".
    s.device[2] = std::string("pad\0x", 5);

    const std::string first = save_text(s);
    EXPECT_THAT(first, testing::HasSubstr("player_name = \"a\\\"b\\\\c\\u0001d\\u007Fe\tf\\ng\\rh\\uEFFF\\uEFFEi "
                                          "\xc3\x86r\xc3\xb8 \xe2\x82\xac\"\n"));
    // Paths are escaped by the same rule as names: the single byte 0xE4 becomes U+EFE4.
    EXPECT_THAT(first, testing::HasSubstr("path = \"/media/old/Sk\\uEFE4rnholt.cue\"\n"));

    const UserSettings back = load_text(first);
    ASSERT_FALSE(back.syntax_error) << "the written file must stay readable";
    EXPECT_EQ(back.player_name, s.player_name);
    EXPECT_EQ(back.lobby_url, s.lobby_url);
    EXPECT_EQ(back.disc_path, s.disc_path);
    EXPECT_EQ(back.card1, s.card1);
    EXPECT_EQ(back.device[2], s.device[2]);
    // Saving what was loaded gives the same text again, so escapes do not pile up when a file is
    // loaded and saved many times.
    EXPECT_EQ(save_text(back), first);
}

TEST(ConfigUserSettingsSave, characters_of_the_escape_range_and_every_byte_round_trip_exactly)
{
    // The writer escapes bytes that are not UTF-8 as U+EF80..U+EFFF; a real
    // character from that range (or the marker U+EF7F in front of it) must
    // still come back as itself, not as a byte.
    auto utf8 = [](unsigned cp) {
        // Builds the three-byte UTF-8 form, which is right for U+0800 to U+FFFF, and the code
        // points used below all lie in that range. For 0xEF80 the parts are 0xE0 | 0xE, 0x80 |
        // 0x3E and 0x80 | 0, which gives the bytes EE BE 80.
        return std::string{char(0xE0 | cp >> 12), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    };
    std::vector<std::string> strings;
    std::string all;
    // The range starts before the marker U+EF7F and ends after the last escape U+EFFF, so the
    // ordinary characters on both sides are covered too. Each one stands between two letters, and
    // all of them also follow each other directly in one long string.
    for (unsigned cp = 0xEF70; cp < 0xF010; ++cp) {
        strings.push_back("a" + utf8(cp) + "b");
        all += utf8(cp);
    }
    // Each byte from 0x80 up is tried alone, after a real marker and before a real character of
    // the escape range. In the last two the escaped byte sits next to a character that belongs to
    // the escape scheme itself, where a reader could most easily take one for the other.
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        const std::string byte(1, char(b));
        strings.push_back(byte);
        strings.push_back(utf8(0xEF7F) + byte);
        strings.push_back(byte + utf8(0xEF80));
        all += byte + utf8(0xEF7F) + byte;
    }
    strings.push_back(utf8(0xEF7F));
    strings.push_back(utf8(0xEF7F) + utf8(0xEF7F) + utf8(0xEF80));
    // These are the first two of the three bytes EE BE 80. Without the third they are not a
    // character, so they have to come back as two separate bytes.
    strings.push_back("\xEE\xBE"); // an escape cut short
    strings.push_back(all);
    for (const std::string& text : strings) {
        UserSettings s;
        s.has_player_name = s.has_disc_path = true;
        s.player_name = text;
        // The same text is tested as a path as well, since that member has another type than the
        // name. The text around it puts plain characters on both sides of the odd bytes.
        s.disc_path = "/discs/" + text + ".cue";
        const std::string saved = save_text(s);
        const UserSettings back = load_text(saved);
        // The comparison is pointless once the written file no longer parses, so the test stops at
        // the first such text and shows what was written.
        ASSERT_FALSE(back.syntax_error) << saved;
        EXPECT_EQ(back.player_name, s.player_name) << saved;
        EXPECT_EQ(back.disc_path, s.disc_path) << saved;
    }
}

TEST(ConfigUserSettingsSave, creates_missing_folders_and_replaces_the_file_by_rename)
{
    TempDir dir;
    // Neither a nor a/b exists yet, so the first save has to create both levels before it can
    // write the file.
    const fs::path path = dir / "a/b/settings.toml";
    UserSettings s;
    s.has_language = true;
    s.language = "fr";
    ASSERT_TRUE(save_user_settings(path, s));
    // A second name for the old file keeps the old bytes: the new text went to
    // a new file that was renamed into place, not into the old one.
    fs::create_hard_link(path, dir / "old-settings.toml");
    s.language = "de";
    ASSERT_TRUE(save_user_settings(path, s));
    // Hard links are two names for the same file. Had the second save written into the existing
    // file, this name would show the new language too.
    EXPECT_THAT(read_file(dir / "old-settings.toml"), testing::HasSubstr("language = \"fr\""));
    EXPECT_THAT(read_file(path), testing::HasSubstr("language = \"de\""));
}

// A file the user and other programs wrote in: a key outside every table, an
// unknown table, an unknown key in a known table, a table holding only an
// unknown key, comments on tables and keys, and a deprecated key.
constexpr const char* kHandEditedText =
    "# corvalith user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n"
    "tool_version = 3\n"
    "\n"
    "# the renderer I want\n"
    "[video]\n"
    "# keep me on OpenGL\n"
    "renderer = \"opengl\"\n"
    "sharpness = 0.25 # my own key\n"
    "turbo_loads = true\n"
    "\n"
    "[launcher]\n"
    "theme = \"dark\"\n"
    "\n"
    "[bios]\n"
    "path = \"/old/bios.bin\"\n"
    "\n"
    "# another program's table\n"
    "[overlay]\n"
    "# shown at start\n"
    "enabled = true\n"
    "names = [\"a\", \"b\"]\n"
    "\n"
    "[[recent]]\n"
    "disc = \"/games/one.bin\"\n";

TEST(ConfigUserSettingsSave, a_rewrite_keeps_unknown_tables_keys_and_comments_and_updates_the_known_values)
{
    TempDir dir;
    const fs::path path = dir / "settings.toml";
    write_file(path, kHandEditedText);
    UserSettings s = load_user_settings(path);
    ASSERT_FALSE(s.syntax_error);
    // Loading has already set the flags of the renderer and the BIOS path, so changing the values
    // is enough. The disc path and skip_launcher are not in the file and need their flags, or the
    // writer would leave them out.
    s.renderer = 2;
    s.bios_path = "/new/bios.bin";
    s.has_disc_path = true;
    s.disc_path = "/games/two.bin";
    s.has_skip_launcher = true;
    s.skip_launcher = true;
    ASSERT_TRUE(save_user_settings(path, s));
    const std::string text = read_file(path);

    const UserSettings back = load_user_settings(path);
    ASSERT_FALSE(back.syntax_error) << text;
    EXPECT_EQ(back.renderer, 2) << text;
    EXPECT_EQ(back.bios_path, "/new/bios.bin") << text;
    EXPECT_EQ(back.disc_path, "/games/two.bin") << text;
    EXPECT_TRUE(back.skip_launcher) << text;

    // The reader gives access to known settings only, so the other programs' keys are looked up by
    // parsing the written text with the TOML library itself.
    toml::value root;
    std::istringstream stream(text);
    ASSERT_NO_THROW(root = toml::parse(stream, "settings.toml")) << text;
    // A key or table that is missing throws.
    EXPECT_NO_THROW({
        EXPECT_EQ(toml::find<int>(root, "tool_version"), 3);
        EXPECT_EQ(toml::find<double>(root, "video", "sharpness"), 0.25);
        EXPECT_EQ(toml::find<std::string>(root, "launcher", "theme"), "dark");
        EXPECT_TRUE(toml::find<bool>(root, "overlay", "enabled"));
        EXPECT_EQ((toml::find<std::vector<std::string>>(root, "overlay", "names")), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(toml::find<std::string>(toml::find(root, "recent").as_array().at(0), "disc"), "/games/one.bin");
        // A key the reader knows is the writer's: the deprecated one stays dropped.
        EXPECT_FALSE(toml::find(root, "video").contains("turbo_loads"));
    }) << text;

    // Each text includes the start of the line that follows the comment, so a comment that was
    // kept but moved to another place fails too. The renderer line is matched only up to its key,
    // because its value has changed.
    for (const char* kept : {"# the renderer I want\n[video]\n", "# keep me on OpenGL\nrenderer ", "# my own key\n",
                             "# another program's table\n[overlay]\n", "# shown at start\n"})
        EXPECT_THAT(text, testing::HasSubstr(kept)) << text;
    // The first and the last match are at the same place when the header was not written twice.
    // The old file starts with the same header, which must not be carried over as a comment of the
    // user on top of the new one.
    EXPECT_EQ(text.find("# corvalith user settings"), text.rfind("# corvalith user settings")) << text;

    // Saving again changes nothing: no comment or key is doubled.
    ASSERT_TRUE(save_user_settings(path, load_user_settings(path)));
    EXPECT_EQ(read_file(path), text);
}

// Other programs' values of every shape survive a rewrite with their values:
// the file still parses (else the next start would set every setting aside)
// and the kept parts read back equal. The player name shows the user's own
// settings survive too.
TEST(ConfigUserSettingsSave, kept_values_of_any_shape_are_written_back_as_valid_toml)
{
    struct Case {
        const char* text;
        // The list is empty where the interesting values lie in the video or controller table,
        // since the loop at the end of the test compares those tables key by key.
        std::vector<std::string> kept; // top-level keys whose values must come back equal
    };
    const Case cases[] = {
        {"[video]\nsub = {a = [{b = 1}, {b = 2}]}\n", {}},
        {"[controller.extra]\nx = 1\n[[controller.extra.list]]\nb = 1\n", {}},
        {"[video]\nx = [{a = [{b = 1}]}]\n", {}},
        {"top = {a = [{b = 1}], s = \"q\\\"uote\\n\"}\n[video]\n", {"top"}},
        {"[other]\nx = [1, {a = [{b = 1}]}]\ny = [[1, 2], [\"a\"]]\n", {"other"}},
        {"[other]\n\"tab\\tkey\" = 1\n\"bell\\u0007key\" = 2\n\"del\\u007Fkey\" = 3\n\"a\\\"b\" = 4\n\"\" = 5\n", {"other"}},
        {"[\"odd\\u0001table\"]\nk = 1\n[video]\n\"ctl\\u0002\" = 1\n", {"odd\x01table"}},
        {"[[runs]]\nw = 'C:\\dir'\nlist = [{a = [{b = 1}]}]\n[[runs]]\nw = \"x\"\n[runs.sub]\nz = 1979-05-27T07:32:00Z\n",
         {"runs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const fs::path path = dir / "settings.toml";
        write_file(path, c.text);
        UserSettings s = load_user_settings(path);
        ASSERT_FALSE(s.syntax_error);
        s.has_player_name = true;
        s.player_name = "Ann";
        ASSERT_TRUE(save_user_settings(path, s));
        const std::string text = read_file(path);
        const UserSettings back = load_user_settings(path);
        ASSERT_FALSE(back.syntax_error) << text;
        EXPECT_EQ(back.player_name, "Ann") << text;

        // The old and the new text are compared as parsed values and not as text, because a
        // rewrite may lay out a value differently as long as it means the same.
        std::istringstream old_stream(c.text), new_stream(text);
        const toml::value old_root = toml::parse(old_stream, "old.toml");
        const toml::value new_root = toml::parse(new_stream, "new.toml");
        for (const std::string& key : c.kept) EXPECT_EQ(toml::find(new_root, key), toml::find(old_root, key)) << text;
        // Unknown keys of known tables come back equal too.
        for (const char* table : {"video", "controller"}) {
            if (!old_root.contains(table)) continue;
            // None of the keys these rows put into the two tables is known to the reader, so each
            // must come back unchanged. A row with a known or deprecated key there would not fit
            // this loop, since those belong to the writer.
            for (const auto& [key, value] : toml::find(old_root, table).as_table()) {
                // This check comes first and ends the test, because looking up a missing key on
                // the next line would throw.
                ASSERT_TRUE(toml::find(new_root, table).contains(key)) << key << "\n" << text;
                EXPECT_EQ(toml::find(new_root, table, key), value) << key << "\n" << text;
            }
        }
        // A second save changes nothing.
        ASSERT_TRUE(save_user_settings(path, back));
        EXPECT_EQ(read_file(path), text);
    }
}

TEST(ConfigUserSettingsSave, a_failed_save_keeps_the_old_file_whole)
{
    TempDir dir;
    const fs::path path = dir / "settings.toml";
    const std::string old_text = read_file(config_test::fixtures() / "settings_full.toml");
    write_file(path, old_text);
    const UserSettings s = load_user_settings(path);

    // The limit on the file size makes a write fail halfway without a full disk. It holds for the
    // whole process, so it has to be put back before anything else writes a file.
    rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit lowered = old_limit;
    // Only the soft limit is lowered. A process may raise that one again up to its hard limit
    // without special rights, which is what makes restoring it possible.
    lowered.rlim_cur = 100; // smaller than the settings text
    // Going over the limit also sends SIGXFSZ, which ends the process by default. It has to be
    // ignored before the limit is lowered, so that the write returns an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lowered);
    // The result is only stored here and checked after the limit and the handler are restored, so
    // that no test output is written while the low limit holds.
    const bool saved = save_user_settings(path, s);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(saved);
    // The new text did not fit, so it must never have been renamed over the old file, which still
    // has all its bytes.
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_FALSE(load_user_settings(path).syntax_error);
}

} // namespace
