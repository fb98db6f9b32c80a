// The runtime block of game.toml: defaults, every key of a full file, the
// values at the edges of each accepted range, key precedence, and the three
// value parsers shared with settings.toml. Its error messages are covered by
// the game.toml error fixtures.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/game_config.h"
#include "config/runtime_config.h"
#include "config/toml_read.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::RuntimeConfig;
namespace fs = std::filesystem;

// Parses text held in memory, so no game.toml has to exist. root is the directory that relative
// paths in the block are resolved against, and the default is a made-up one that need not exist
// either.
RuntimeConfig parse(const std::string& text, const fs::path& root = "/project")
{
    return CorvalithV4::parse_runtime_block(CorvalithV4::parse_toml_text(text, "game.toml"), root);
}

TEST(ConfigRuntimeBlock, absent_tables_give_the_documented_defaults)
{
    // An empty document leaves each member at its default. The has_ members tell a key that was
    // left out from one that was written with the default value, which the value alone cannot
    // show.
    const RuntimeConfig r = parse("");
    EXPECT_FALSE(r.has_debug_port);
    EXPECT_EQ(r.debug_port, 0);
    EXPECT_EQ(r.language, "en");
    EXPECT_TRUE(r.languages.empty());
    EXPECT_FALSE(r.has_window_title);
    EXPECT_EQ(r.window_title, "");
    EXPECT_FALSE(r.has_controller);
    EXPECT_EQ(r.controller, "");
    EXPECT_FALSE(r.has_memcard_dir);
    // An absent directory stays an empty path; it is not joined to the root, so it does not turn
    // into /project.
    EXPECT_EQ(r.memcard_dir, fs::path());
    EXPECT_FALSE(r.has_disc_speed);
    EXPECT_EQ(r.disc_speed, "");
    EXPECT_FALSE(r.has_instant_max_per_frame);
    EXPECT_EQ(r.instant_max_per_frame, 0);
    EXPECT_TRUE(r.warm_cd_routes.empty());
    EXPECT_FALSE(r.fast_boot);
    EXPECT_TRUE(r.openbios);
    EXPECT_TRUE(r.bios_hle);
    EXPECT_FALSE(r.bios_hle_keep_intro);
    EXPECT_TRUE(r.hle_scheduler);
    EXPECT_FALSE(r.overlay_cache);
    EXPECT_FALSE(r.overlay_capture_history);
    EXPECT_EQ(r.overlay_capture_persist_dir, "");
    EXPECT_FALSE(r.turbo_loads);
    EXPECT_FALSE(r.has_turbo_loads);
    EXPECT_FALSE(r.offer_turbo_loads);
    EXPECT_FALSE(r.has_offer_turbo_loads);
    EXPECT_FALSE(r.turbo_audio_sink);
    EXPECT_FALSE(r.idle_skip);
    EXPECT_FALSE(r.has_overlay_autocompile_cmd);
    EXPECT_EQ(r.overlay_autocompile_cmd, "");
    EXPECT_FALSE(r.has_overlay_autocompile_cmd_tcc);
    EXPECT_EQ(r.overlay_autocompile_cmd_tcc, "");
    EXPECT_EQ(r.overlay_backend, "");
    EXPECT_TRUE(r.overlay_native_block.empty());
    EXPECT_FALSE(r.has_timing_table);
    EXPECT_EQ(r.timing_mode, "stock");
    EXPECT_EQ(r.extra_early, 0);
    EXPECT_EQ(r.extra_late, 0);
    EXPECT_EQ(r.supersampling, 1);
    EXPECT_EQ(r.window_width, 0);
    EXPECT_TRUE(r.antialiasing);
    EXPECT_EQ(r.texture_filtering, 0);
    EXPECT_EQ(r.fmv_filter, 0);
    EXPECT_EQ(r.renderer, 1);
    EXPECT_FALSE(r.geometry_correction);
    EXPECT_FALSE(r.perspective_texturing);
    EXPECT_FALSE(r.pgxp_cpu_mode);
    // Exact comparison of a floating-point value is fine here because 0.5 has an exact binary
    // form, as does the 1.0 in the full file.
    EXPECT_EQ(r.pgxp_tolerance, 0.5);
    EXPECT_FALSE(r.offer_vulkan);
    EXPECT_TRUE(r.low_latency_input);
    EXPECT_EQ(r.vsync, 1);
    EXPECT_FALSE(r.frame_interpolation);
    EXPECT_EQ(r.frame_interpolation_fps, 0);
    EXPECT_TRUE(r.offer_frame_interpolation);
    EXPECT_EQ(r.crt_filter, 0);
    EXPECT_FALSE(r.auto_skip_fmv);
    EXPECT_TRUE(r.offer_skip_fmv);
    EXPECT_EQ(r.fmv_skip_total_table, 0);
    EXPECT_EQ(r.fmv_skip_movie_id, 0);
    EXPECT_EQ(r.fmv_skip_end_total, 0);
    EXPECT_FALSE(r.fmv_skip_no_xa);
    EXPECT_EQ(r.fmv_skip_no_xa_hold, 4);
    // The ratio is kept as two integers, not a quotient, so 4:3 can be compared exactly.
    EXPECT_EQ(r.aspect_num, 4);
    EXPECT_EQ(r.aspect_den, 3);
    EXPECT_EQ(r.buffer_ms, 180);
    EXPECT_FALSE(r.spu_hq);
    EXPECT_FALSE(r.has_pad_modes);
    // Pad modes are numbers: 1 is analog and 2 is digital, the same codes that
    // pad_mode_from_string returns.
    EXPECT_EQ(r.p1_mode, 1);
    EXPECT_EQ(r.p2_mode, 1);
    EXPECT_FALSE(r.has_p1_device);
    EXPECT_FALSE(r.has_p2_device);
    EXPECT_EQ(r.p1_device, "");
    EXPECT_EQ(r.p2_device, "");
    EXPECT_FALSE(r.lock_mode);
    EXPECT_FALSE(r.lock_device);
    // 0 is both the default and a value a file may set, so only this flag tells the two apart.
    // multitap_port is in the same position with its default of 1.
    EXPECT_FALSE(r.has_deadzone);
    EXPECT_EQ(r.deadzone, 0);
    EXPECT_FALSE(r.has_multitap_port);
    EXPECT_EQ(r.multitap_port, 1);
    EXPECT_FALSE(r.has_multitap_analog);
    EXPECT_TRUE(r.multitap_analog);
    EXPECT_FALSE(r.legacy_pad_config);
    EXPECT_FALSE(r.has_anti_deadzone);
    EXPECT_EQ(r.anti_deadzone, 0);
}

TEST(ConfigRuntimeBlock, every_key_of_a_full_file_reaches_its_member)
{
    // This test goes through load_game_config and a real directory, so it also covers the path
    // from the file on disk to the runtime member.
    const fs::path root = config_test::fixtures() / "full_game";
    // Capturing has to start before the load and end right after it, or the deprecation warning
    // would be missed. The comparison is exact, so one more warning from the fixture would fail
    // the test as well.
    testing::internal::CaptureStderr();
    const RuntimeConfig r = CorvalithV4::load_game_config(root / "game.toml").runtime;
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "corvalith: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");

    EXPECT_EQ(r.language, "es");
    // Fatal, since the entries are indexed next.
    ASSERT_EQ(r.languages.size(), 2u) << "entries without a code are skipped";
    EXPECT_EQ(r.languages[0].code, "en");
    EXPECT_EQ(r.languages[0].label, "English");
    EXPECT_EQ(r.languages[1].code, "ja");
    EXPECT_EQ(r.languages[1].label, "ja");
    EXPECT_TRUE(r.has_debug_port);
    EXPECT_EQ(r.debug_port, 65535);
    EXPECT_EQ(r.window_title, "Skarnholt");
    EXPECT_EQ(r.controller, "dualshock");
    // A relative directory is resolved against the folder that holds game.toml, not the working
    // directory of the test.
    EXPECT_EQ(r.memcard_dir, root / "cards");
    EXPECT_EQ(r.disc_speed, "2x");
    EXPECT_EQ(r.instant_max_per_frame, 4096);
    ASSERT_EQ(r.warm_cd_routes.size(), 2u);
    EXPECT_EQ(r.warm_cd_routes[0].arm_lba, 100u);
    EXPECT_EQ(r.warm_cd_routes[0].lbas, (std::vector<uint32_t>{200, 201}));
    EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32);
    // Routes are told apart by the arm LBA together with the first LBA in the list. This one
    // starts at 201 and the one before it at 200, so they can share an arm.
    EXPECT_EQ(r.warm_cd_routes[1].lbas, (std::vector<uint32_t>{201})) << "same arm, other first LBA is allowed";
    EXPECT_EQ(r.warm_cd_routes[1].instant_max_per_frame, 8);
    EXPECT_TRUE(r.fast_boot);
    EXPECT_FALSE(r.openbios);
    EXPECT_FALSE(r.bios_hle);
    EXPECT_TRUE(r.bios_hle_keep_intro);
    EXPECT_FALSE(r.hle_scheduler);
    EXPECT_TRUE(r.overlay_cache);
    EXPECT_TRUE(r.overlay_capture_history);
    EXPECT_EQ(r.overlay_capture_persist_dir, "captures/run1");
    EXPECT_TRUE(r.has_turbo_loads) << "present even when false";
    EXPECT_FALSE(r.turbo_loads);
    EXPECT_TRUE(r.has_offer_turbo_loads);
    EXPECT_TRUE(r.offer_turbo_loads);
    EXPECT_TRUE(r.turbo_audio_sink);
    EXPECT_TRUE(r.idle_skip);
    // For commands the flag follows the content: it is set only when the string is not empty.
    // turbo_loads differs, because there the mere presence of the key sets the flag.
    EXPECT_TRUE(r.has_overlay_autocompile_cmd);
    EXPECT_EQ(r.overlay_autocompile_cmd, "make overlays");
    EXPECT_FALSE(r.has_overlay_autocompile_cmd_tcc) << "an empty command counts as absent";
    EXPECT_EQ(r.overlay_backend, "tcc");
    EXPECT_EQ(r.overlay_native_block, (std::vector<uint32_t>{0x80060000, 0x80060100}));
    EXPECT_TRUE(r.has_timing_table);
    // The mode is stored as written and not checked against a list of known words.
    EXPECT_EQ(r.timing_mode, "anything");
    EXPECT_EQ(r.extra_early, 60);
    EXPECT_EQ(r.extra_late, 1);
    EXPECT_EQ(r.supersampling, 4);
    EXPECT_EQ(r.window_width, 1920);
    EXPECT_FALSE(r.antialiasing);
    EXPECT_EQ(r.texture_filtering, 1);
    EXPECT_EQ(r.fmv_filter, 3);
    EXPECT_EQ(r.renderer, 2);
    EXPECT_TRUE(r.offer_vulkan);
    EXPECT_TRUE(r.geometry_correction);
    EXPECT_TRUE(r.perspective_texturing);
    EXPECT_TRUE(r.pgxp_cpu_mode);
    EXPECT_EQ(r.pgxp_tolerance, 1.0);
    EXPECT_EQ(r.crt_filter, 3);
    EXPECT_TRUE(r.auto_skip_fmv);
    EXPECT_FALSE(r.offer_skip_fmv);
    // 4294967297 does not fit in 32 bits and is cut down to 1 without an error.
    EXPECT_EQ(r.fmv_skip_total_table, 1) << "low 32 bits of 2^32 + 1";
    // Negative ids are kept as they are.
    EXPECT_EQ(r.fmv_skip_movie_id, -2);
    EXPECT_EQ(r.fmv_skip_end_total, 9);
    EXPECT_TRUE(r.fmv_skip_no_xa);
    EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600);
    EXPECT_FALSE(r.low_latency_input);
    EXPECT_EQ(r.vsync, -1);
    EXPECT_TRUE(r.frame_interpolation);
    EXPECT_EQ(r.frame_interpolation_fps, 144);
    EXPECT_FALSE(r.offer_frame_interpolation);
    EXPECT_EQ(r.aspect_num, 16);
    EXPECT_EQ(r.aspect_den, 9);
    EXPECT_EQ(r.buffer_ms, 30);
    EXPECT_TRUE(r.spu_hq);
    EXPECT_TRUE(r.has_pad_modes);
    EXPECT_EQ(r.p1_mode, 2) << "default_mode is read after p1_analog";
    EXPECT_EQ(r.p2_mode, 1) << "an unknown word means analog";
    EXPECT_TRUE(r.has_p1_device);
    EXPECT_EQ(r.p1_device, "pad0");
    // Each player has a separate device flag, so naming a device for the first pad leaves the
    // second one unset.
    EXPECT_FALSE(r.has_p2_device);
    EXPECT_TRUE(r.lock_mode);
    EXPECT_TRUE(r.lock_device);
    EXPECT_EQ(r.deadzone, 32767);
    EXPECT_EQ(r.multitap_port, 2);
    EXPECT_TRUE(r.has_multitap_analog);
    EXPECT_FALSE(r.multitap_analog);
    EXPECT_TRUE(r.legacy_pad_config);
    EXPECT_TRUE(r.has_anti_deadzone);
    EXPECT_EQ(r.anti_deadzone, 12);
}

TEST(ConfigRuntimeBlock, values_at_the_edges_of_their_ranges_are_accepted)
{
    // Each case carries a predicate, so it checks just the members its text touches, and a new
    // case needs no full expected RuntimeConfig.
    struct Case {
        const char* toml;
        std::function<bool(const RuntimeConfig&)> holds;
    };
    // Several entries pin rules that are easy to break. A path part that only begins with two
    // dots, as in a/..b/c, is still accepted. default_analog = false puts both pads on 2, then
    // p2_analog = true returns the second to 1. Under [localization], default wins over language,
    // and a languages value that is not an array is ignored instead of raising an error.
    const Case cases[] = {
        {"[runtime]\ndebug_port = 0", [](auto& r) { return r.has_debug_port && r.debug_port == 0; }},
        {"[runtime]\ninstant_max_per_frame = 1", [](auto& r) { return r.instant_max_per_frame == 1; }},
        {"[runtime]\noverlay_capture_persist_dir = \"\"", [](auto& r) { return r.overlay_capture_persist_dir.empty(); }},
        {"[runtime]\noverlay_capture_persist_dir = \"1:x\"", [](auto& r) { return r.overlay_capture_persist_dir == "1:x"; }},
        {"[runtime]\noverlay_capture_persist_dir = \"a/..b/c\"", [](auto& r) { return r.overlay_capture_persist_dir == "a/..b/c"; }},
        {"[runtime]\nmemcard_dir = \"/abs/cards\"", [](auto& r) { return r.memcard_dir == "/abs/cards"; }},
        {"[[runtime.warm_cd_routes]]\narm_lba = 2147483647\nlbas = [0, 2147483647]",
         [](auto& r) { return r.warm_cd_routes.size() == 1 && r.warm_cd_routes[0].arm_lba == 2147483647u; }},
        {"[tamberlo_timing]\nextra_early = 0", [](auto& r) { return r.has_timing_table && r.extra_early == 0; }},
        {"[video]\nwindow_width = 7680", [](auto& r) { return r.window_width == 7680; }},
        {"[video]\nwindow_width = 640", [](auto& r) { return r.window_width == 640; }},
        {"[video]\nsupersampling = 1", [](auto& r) { return r.supersampling == 1; }},
        {"[video]\nfmv_skip_no_xa_hold = 4", [](auto& r) { return r.fmv_skip_no_xa_hold == 4; }},
        {"[video]\nframe_interpolation_fps = 90", [](auto& r) { return r.frame_interpolation_fps == 90; }},
        {"[video]\nframe_interpolation_fps = 0", [](auto& r) { return r.frame_interpolation_fps == 0; }},
        {"[video]\nvsync = \"off\"", [](auto& r) { return r.vsync == 0; }},
        {"[video]\nvsync = \"vsync\"", [](auto& r) { return r.vsync == 1; }},
        {"[video]\naspect_ratio = \"32:9\"", [](auto& r) { return r.aspect_num == 32 && r.aspect_den == 9; }},
        {"[audio]\nbuffer_ms = 500", [](auto& r) { return r.buffer_ms == 500; }},
        {"[controller]\ndeadzone = 0\nmultitap_port = 1", [](auto& r) { return r.has_deadzone && r.has_multitap_port; }},
        {"[controller]\ndefault_analog = false\np2_analog = true", [](auto& r) { return r.p1_mode == 2 && r.p2_mode == 1; }},
        {"[controller]\np1_mode = \"DIGITAL\"", [](auto& r) { return r.p1_mode == 2 && r.p2_mode == 1; }},
        {"[localization]\nlanguage = \"fr\"\ndefault = \"de\"", [](auto& r) { return r.language == "de"; }},
        {"[localization]\nlanguages = 3", [](auto& r) { return r.languages.empty(); }},
    };
    for (const Case& tc : cases) {
        // The cases share the assertions below, so the trace adds the TOML text to a failure and
        // shows which one it was.
        SCOPED_TRACE(tc.toml);
        RuntimeConfig r;
        // Fatal, so a case that throws ends the loop and the remaining cases do not run. r is
        // declared outside the macro because the predicate needs it afterwards.
        ASSERT_NO_THROW(r = parse(tc.toml));
        EXPECT_TRUE(tc.holds(r));
    }
}

TEST(ConfigRuntimeValueParsers, aspect_ratio_accepts_4_3_to_32_9_with_full_conversion)
{
    // The limits are about 1.333 for 4:3 and 3.556 for 32:9. 5:4 is 1.25 and too narrow, 33:9 is
    // about 3.667 and too wide. 100:50 is 2.0, inside the limits, yet refused, so the quotient
    // alone does not decide. A leading space or plus sign is allowed, but the text must be used up
    // to its end, which rules out "16:9 ". 99999999999 is too large for a 32-bit int and is
    // refused, not wrapped.
    const std::pair<const char*, bool> cases[] = {
        {"16:9", true}, {" 16:9", true}, {"21:9", true}, {"32:9", true}, {"4:3", true}, {"+4:3", true},
        {"5:4", false}, {"33:9", false}, {"0:1", false}, {"100:50", false}, {"16:9 ", false},
        {"16", false},  {":9", false},   {"16:", false}, {"a:b", false}, {"99999999999:9", false},
    };
    for (const auto& [text, ok] : cases) {
        // -1 can never be part of an accepted ratio, so it reveals any write to the outputs by a
        // refused one.
        int w = -1, h = -1;
        EXPECT_EQ(CorvalithV4::parse_aspect_ratio(text, w, h), ok) << '"' << text << '"';
        if (!ok) {
            EXPECT_EQ(w, -1) << "a refused ratio leaves the outputs alone";
        }
    }
}

TEST(ConfigRuntimeValueParsers, fmv_filter_words_are_exact)
{
    // One number serves for both checks: 0 or more is the code expected from an accepted word, and
    // -1 means refused. Matching is case-sensitive, so "Bicubic" is refused, while pad modes
    // ignore case.
    const std::pair<const char*, int> cases[] = {
        {"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}, {"Bicubic", -1}, {"", -1},
    };
    for (const auto& [text, code] : cases) {
        int out = -1;
        EXPECT_EQ(CorvalithV4::video_fmv_filter_parse(text, out), code >= 0) << text;
        // out starts at -1, so for a refused word this also proves that the parser left the output
        // alone.
        EXPECT_EQ(out, code) << text;
    }
}

TEST(ConfigRuntimeValueParsers, pad_mode_is_analog_unless_digital_and_refuses_hybrid)
{
    // Case is ignored, and a word that is not recognised falls back to analog without an error, so
    // a misspelt "digital" would give 1.
    EXPECT_EQ(CorvalithV4::pad_mode_from_string("Digital"), 2);
    EXPECT_EQ(CorvalithV4::pad_mode_from_string("analog"), 1);
    EXPECT_EQ(CorvalithV4::pad_mode_from_string(""), 1);
    // hybrid does not take the analog fallback: it throws, and in capitals too, so a file that
    // asks for it fails to load instead of getting another mode without notice.
    EXPECT_THROW(CorvalithV4::pad_mode_from_string("HYBRID"), std::runtime_error);
}

} // namespace
