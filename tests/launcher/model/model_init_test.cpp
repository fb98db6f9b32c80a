// Building the launcher model: the host record's copy rules, the system
// profile choice, the start rules of the settings record, the netplay
// seeding, whether the first-run setup opens, the first toolchain check and
// the binding labels before the binding files are read.
#include <cstring>
#include <string>

#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

using ModelInit = LauncherSandbox;

TEST_F(ModelInit, a_missing_host_record_gives_the_cartridge_defaults)
{
    // A value the start rules accept, so finding 4 in the model shows that the settings record is
    // still used when the host record is null.
    settings_.rewind_interval = 4;
    launcher_model_init(model_.get(), &settings_, nullptr, nullptr);
    EXPECT_STREQ(m().game_title, "Unknown Game");
    EXPECT_STREQ(m().game_region, "");
    EXPECT_STREQ(m().media_noun, "ROM");
    EXPECT_EQ(m().player_count, 2);
    EXPECT_EQ(m().profile, &kSystemProfileSnes);
    EXPECT_EQ(m().settings.rewind_interval, 4);
    EXPECT_EQ(m().setup_open, 0);
    EXPECT_EQ(m().bios_ok, 1) << "a console without a BIOS choice needs none";
    EXPECT_STREQ(m().game_file_name, "(none)");

    // Neither record: a zeroed settings copy that the start rules still mend.
    launcher_model_init(model_.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(m().settings.rewind_depth, 50);
    EXPECT_EQ(m().settings.rewind_interval, 15);
    EXPECT_EQ(m().settings.memcard_enabled[0], 1);
}

// The count goes through two limits in turn. A count of 0 means unspecified and becomes 2, other
// values are held within 1 to 8, and then the profile's own maximum applies: 12 on PlayStation
// stops at 8, 8 on Nintendo 64 is cut to 4, and 2 on Game Boy is cut to 1.
TEST_F(ModelInit, player_count_is_clamped_by_the_record_then_by_the_profile)
{
    struct Case {
        const char* platform;
        int32_t players;
        int32_t expected;
    };
    const Case cases[] = {
        {"PLAYSTATION", 0, 2}, {"PLAYSTATION", -3, 1}, {"PLAYSTATION", 1, 1},
        {"PLAYSTATION", 12, 8}, {"NINTENDO 64", 8, 4}, {"GAME BOY", 2, 1},
    };
    for (const Case& c : cases) {
        host_.platform_name = c.platform;
        host_.player_count = c.players;
        init();
        EXPECT_EQ(m().player_count, c.expected) << c.platform << " " << c.players;
    }
}

// The choice has three steps: a whole-name match that ignores case, then the PlayStation profile
// if the host asks for one of its rows, then SNES. "PlayStation 2" is not matched by its
// beginning, so it lands on either fallback depending on the row flag, and a null name behaves the
// same way.
TEST_F(ModelInit, profile_follows_the_exact_display_name_else_the_playstation_rows)
{
    struct Case {
        const char* name;
        bool psx_rows; // the host asks for window size / renderer / BIOS rows
        const LauncherSystemProfile* expected;
    };
    const Case cases[] = {
        {"playstation", false, &kSystemProfilePsx},
        {"Genesis", false, &kSystemProfileGenesis},
        {"nintendo", false, &kSystemProfileNes},
        {"GAME BOY COLOR", false, &kSystemProfileGbc},
        {"PlayStation 2", true, &kSystemProfilePsx},
        {"PlayStation 2", false, &kSystemProfileSnes},
        {"", false, &kSystemProfileSnes},
        {nullptr, true, &kSystemProfilePsx},
    };
    for (const Case& c : cases) {
        // A fresh zeroed record, not the fixture's filled one, so that offer_bios is the one row
        // that can tip the choice.
        OrbelLauncherCHostConfig host{};
        host.platform_name = c.name;
        host.offer_bios = c.psx_rows;
        launcher_model_init(model_.get(), &settings_, &host, nullptr);
        EXPECT_EQ(m().profile, c.expected) << (c.name ? c.name : "(null)") << " psx rows " << c.psx_rows;
    }
}

TEST_F(ModelInit, without_the_setup_flow_the_host_offers_no_generate_rebuild_or_toolchain)
{
    // The lines after this one supply a disc job, a forced setup and a toolchain that is not
    // ready, so the zeros and nulls expected below come from this switch and not from a host that
    // had nothing to offer.
    host_.setup_flow = 0;
    host_.prepare_disc = fake_prepare_disc;
    host_.setup_forced = 1;
    test_host().toolchain_ready = 0;
    init();
    EXPECT_EQ(m().generate_job, nullptr);
    EXPECT_EQ(m().rebuild_job, nullptr);
    EXPECT_EQ(m().prepare_disc, nullptr);
    EXPECT_EQ(m().prepare_label, nullptr);
    EXPECT_EQ(m().generate_available, 0);
    EXPECT_EQ(m().relaunch_after_rebuild, 0);
    EXPECT_EQ(m().setup_forced, 0);
    EXPECT_EQ(m().toolchain_managed, 0);
    EXPECT_EQ(m().ensure_toolchain, nullptr);
    EXPECT_EQ(m().setup_open, 0);
    // With nothing to manage, the toolchain counts as ready without the host being asked, which
    // the call count of 0 confirms.
    EXPECT_EQ(m().toolchain_ready, 1);
    EXPECT_EQ(test_host().toolchain_ready_calls, 0);
    // FMV optimisation is offered whatever the setup flow says.
    EXPECT_EQ(m().pgo_job, &fake_pgo_job);
    EXPECT_STREQ(m().pgo_progress_text, host_.pgo_progress_text);
}

TEST_F(ModelInit, host_flags_and_lists_are_copied_with_their_clamps)
{
    const int32_t key_defaults[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    host_.fixed_pad_mode = 7;
    host_.tpak_slots = 9;
    host_.host_shortcut_count = 12;
    // The minimum is raised to 2 first and the maximum of 1 is then lifted to meet it. That leaves
    // the range 2 to 2, so the saved speed of 9 comes out as 2.
    host_.fast_forward_min = 0;
    host_.fast_forward_max = 1;
    // Any non-zero offer is stored as 1, so offer entries can be compared with 1 directly.
    host_.offer_rewind = 5;
    host_.host_shortcut_key_defaults = key_defaults; // without pad defaults: ignored
    settings_.host_shortcut_key[0] = 42;
    settings_.fast_forward_speed = 9;
    init();
    EXPECT_EQ(m().fixed_pad_mode, 2);
    EXPECT_EQ(m().tpak_slots, 4);
    EXPECT_EQ(m().host_shortcut_count, 8);
    EXPECT_EQ(m().fast_forward_min, 2);
    EXPECT_EQ(m().fast_forward_max, 2);
    EXPECT_EQ(m().settings.fast_forward_speed, 2);
    EXPECT_EQ(m().offer[kOfferRewind], 1);
    EXPECT_EQ(m().offer[kOfferBios], 1);
    EXPECT_EQ(m().offer[kOfferSkipFmvs], 0);
    EXPECT_EQ(m().host_shortcut_key_defaults[0], 42) << "the settings record supplies the defaults";

    const int32_t pad_defaults[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // With both arrays present the host's defaults replace the ones from the settings record, so
    // slot 0 changes from 42 to 1.
    host_.host_shortcut_pad_defaults = pad_defaults;
    init();
    EXPECT_EQ(m().host_shortcut_key_defaults[0], 1);
    EXPECT_EQ(m().host_shortcut_pad_defaults[7], 9);
}

TEST_F(ModelInit, netplay_is_enabled_only_with_both_the_flag_and_the_table)
{
    // All its callbacks are null. The model enables netplay on the presence of the table, not on
    // what is in it, so later calls must allow for empty entries.
    OrbelLauncherCNetplayCallbacks table{};
    struct Case {
        int32_t available;
        const OrbelLauncherCNetplayCallbacks* table;
        uint8_t expected;
    };
    for (const Case& c : {Case{1, &table, 1}, Case{1, nullptr, 0}, Case{0, &table, 0}}) {
        host_.netplay_available = c.available;
        host_.netplay = c.table;
        init();
        EXPECT_EQ(m().netplay_enabled, c.expected) << c.available << " " << (c.table != nullptr);
    }
}

// ---- the settings record at start ----

struct SettingsRule {
    const char* what;
    // A pointer to member lets one loop set and check a different field for each row.
    int32_t OrbelLauncherCSettings::*field;
    int32_t value;
    int32_t expected;
    int32_t OrbelLauncherCHostConfig::*offer; // switched off for this case when set
};

TEST_F(ModelInit, settings_out_of_range_are_brought_back_at_start)
{
    using S = OrbelLauncherCSettings;
    using H = OrbelLauncherCHostConfig;
    // Bad values are mended in different ways. Supersampling, language and screen model go to the
    // nearest end of their range, as 9 becomes 4 for supersampling, while the renderer becomes 1
    // whether it was 5 or -1. Switching a row off keeps an odd window width or FMV filter as
    // saved, but the reserved option and the screen layout fall back to 0 when the host does not
    // provide them.
    const SettingsRule rules[] = {
        {"rewind interval 30 lasts one run", &S::rewind_interval, 30, 15, nullptr},
        {"rewind interval 0", &S::rewind_interval, 0, 15, nullptr},
        {"rewind interval 8 kept", &S::rewind_interval, 8, 8, nullptr},
        {"rewind depth 75", &S::rewind_depth, 75, 50, nullptr},
        {"rewind depth 200 kept", &S::rewind_depth, 200, 200, nullptr},
        {"window width 1024", &S::window_width, 1024, 960, nullptr},
        {"window width 1024 without the row", &S::window_width, 1024, 1024, &H::offer_window_size},
        {"supersampling 0", &S::supersampling, 0, 1, nullptr},
        {"supersampling 9", &S::supersampling, 9, 4, nullptr},
        {"renderer past the labels", &S::renderer, 5, 1, nullptr},
        {"renderer before the labels", &S::renderer, -1, 1, nullptr},
        {"renderer 2 kept", &S::renderer, 2, 2, nullptr},
        {"fmv filter 0", &S::fmv_filter, 0, 4, nullptr},
        {"fmv filter 3 kept", &S::fmv_filter, 3, 3, nullptr},
        {"fmv filter 9 without the row", &S::fmv_filter, 9, 9, &H::offer_fmv_filter},
        {"vsync 0", &S::vsync_mode, 0, 1, nullptr},
        {"vsync 3 kept", &S::vsync_mode, 3, 3, nullptr},
        {"language past the list", &S::language, 7, 2, nullptr},
        {"screen model past the four kinds", &S::screen_model, 9, 3, nullptr},
        {"texture filtering 5", &S::texture_filtering, 5, 1, nullptr},
        {"interpolation rate without the row", &S::interpolation_fps, 100, 100, nullptr},
        {"fast-forward speed 0", &S::fast_forward_speed, 0, 2, nullptr},
        {"reserved option without its offer", &S::reserved_option, 5, 0, nullptr},
        {"screen layout without labels", &S::screen_layout, 3, 0, nullptr},
    };
    for (const SettingsRule& rule : rules) {
        // Restores the offer that the previous row may have switched off.
        fill_test_host(&host_);
        if (rule.offer) host_.*rule.offer = 0;
        // Zeroing the record keeps one row's value from reaching the next, so each expectation
        // depends on a single field.
        settings_ = {};
        settings_.*rule.field = rule.value;
        init();
        EXPECT_EQ(m().settings.*rule.field, rule.expected) << rule.what;
    }

    fill_test_host(&host_);
    // The table above kept a rate of 100 because the row was not offered. Once it is, 100 is not
    // among the choices and becomes 0, while 144 stays.
    host_.offer_frame_interpolation = 1;
    for (const auto& [value, expected] : {std::pair{100, 0}, std::pair{144, 144}}) {
        settings_ = {};
        settings_.interpolation_fps = value;
        init();
        EXPECT_EQ(m().settings.interpolation_fps, expected) << value;
    }
}

// The value is rounded down to a multiple of five and held within 0 to 50, so 37 gives 35 and 80
// gives 50.
TEST_F(ModelInit, player_one_deadzone_is_cut_to_fives_within_fifty_and_shared_with_player_two)
{
    for (const auto& [value, expected] : {std::pair{37, 35}, std::pair{-3, 0}, std::pair{80, 50}, std::pair{50, 50}}) {
        settings_ = {};
        settings_.deadzone[0] = value;
        // Player two's own 12 is overwritten by player one's result. Player three's 12 stays
        // although it is no multiple of five, so the rounding does not reach that entry.
        settings_.deadzone[1] = 12;
        settings_.deadzone[2] = 12;
        init();
        EXPECT_EQ(m().settings.deadzone[0], expected) << value;
        EXPECT_EQ(m().settings.deadzone[1], expected) << value;
        EXPECT_EQ(m().settings.deadzone[2], 12) << "players 3 to 8 keep theirs";
    }
}

// With labels, the value is clamped to the label indexes, so 5 becomes 1 when there are two. With
// a mask, bit n allows choice n, and a refused choice moves down to the next allowed one: under
// 0b101, choice 1 becomes 0 and not 2. With neither, 7 is left as it is.
TEST_F(ModelInit, aspect_choice_follows_the_labels_or_the_allowed_mask)
{
    const char* const labels[] = {"4:3", "16:9"};
    struct Case {
        int32_t mask;
        bool labels;
        int32_t value;
        int32_t expected;
    };
    const Case cases[] = {
        {0, true, 5, 1},     {0, true, -2, 0},    {0b111, false, 7, 2}, {0b011, false, 2, 1},
        {0b101, false, 1, 0}, {0b001, false, 2, 0}, {0b111, false, -1, 0}, {0, false, 7, 7},
    };
    for (const Case& c : cases) {
        host_.aspect_mask = c.mask;
        host_.aspect_labels = c.labels ? labels : nullptr;
        host_.aspect_label_count = c.labels ? 2 : 0;
        settings_ = {};
        settings_.aspect = c.value;
        init();
        EXPECT_EQ(m().settings.aspect, c.expected) << "mask " << c.mask << " labels " << c.labels << " value " << c.value;
    }
}

// Three regimes are tried in turn: selectable modes, where the input source matters, a mode locked
// by the host, and a console with its own list of modes.
TEST_F(ModelInit, pad_modes_follow_the_host_and_keyboard_players_play_digital)
{
    settings_.pad_mode[0] = 0;
    settings_.pad_mode[1] = 1;
    settings_.input_source[1] = 1; // keyboard
    init();
    // The pad player's 0 is mended to 1, while the keyboard player's saved 1 is replaced by 2.
    EXPECT_EQ(m().settings.pad_mode[0], 1);
    EXPECT_EQ(m().settings.pad_mode[1], 2);

    // Locking takes both fields: the mode stops being selectable and fixed_pad_mode supplies the
    // value, which overrides the saved 2.
    host_.pad_mode_selectable = 0;
    host_.fixed_pad_mode = 1;
    settings_.input_source[1] = 2;
    settings_.pad_mode[1] = 2;
    init();
    EXPECT_EQ(m().settings.pad_mode[1], 1) << "a locked mode applies to everyone";

    // A console with its own pad modes maps unknown ids to its first mode.
    host_ = {};
    host_.platform_name = "SEGA GENESIS";
    host_.pad_mode_setting = 1;
    host_.pad_mode_selectable = 1;
    settings_ = {};
    settings_.pad_mode[0] = 1;
    settings_.pad_mode[1] = 5;
    settings_.input_source[1] = 1;
    init();
    EXPECT_EQ(m().settings.pad_mode[0], 1);
    // This player is on the keyboard too, yet gets 0 and not 2, so the keyboard rule does not
    // carry over to a console with its own modes.
    EXPECT_EQ(m().settings.pad_mode[1], 0);
}

// A sensitivity of zero marks the whole mouse block as not yet set up. In that case each of its
// fields is filled in, even where the record holds a value, as the inverted axis shows by going
// from 0 to 1.
TEST_F(ModelInit, the_mouse_block_takes_its_defaults_unless_a_sensitivity_was_set)
{
    host_.offer_mouse = 1;
    settings_.mouse_invert_y = 0;
    init();
    EXPECT_EQ(m().settings.input_source[0], 1);
    EXPECT_EQ(m().settings.keyboard_mouse, 1);
    EXPECT_FLOAT_EQ(m().settings.mouse_sensitivity, 0.06f);
    EXPECT_EQ(m().settings.mouse_invert_y, 1);
    EXPECT_EQ(m().settings.mouse_middle_button, -1);

    settings_ = {};
    settings_.mouse_sensitivity = 3.0f;
    init();
    // A sensitivity that was set is limited to 0.5, and the rest of the block is left alone, so
    // keyboard_mouse keeps its 0.
    EXPECT_FLOAT_EQ(m().settings.mouse_sensitivity, 0.5f);
    EXPECT_EQ(m().settings.keyboard_mouse, 0);
}

// Fields that report a run's outcome must start empty, or the caller could take last time's values
// for new ones. The patch path and its switch are cleared for another reason, the host's lack of
// patch support, and the second memory card is switched back on.
TEST_F(ModelInit, results_of_the_previous_run_are_cleared)
{
    settings_.netplay_launch.valid = 1;
    std::snprintf(settings_.rom_patch_checksum, sizeof settings_.rom_patch_checksum, "%s", "deadbeef");
    std::snprintf(settings_.rom_patch_path, sizeof settings_.rom_patch_path, "%s", "fix.ips");
    settings_.rom_patch_enabled = 1;
    settings_.memcard_enabled[1] = 0;
    init();
    EXPECT_EQ(m().settings.netplay_launch.valid, 0);
    EXPECT_STREQ(m().settings.rom_patch_checksum, "");
    EXPECT_EQ(m().settings.rom_patch_enabled, 0) << "this host supports no ROM patches";
    EXPECT_STREQ(m().settings.rom_patch_path, "");
    EXPECT_EQ(m().settings.memcard_enabled[1], 1);
}

// ---- netplay seeding ----

struct FakeNetplay {
    static const char* name(void*) { return "Vesna"; }
    static const char* url(void*) { return "ws://127.0.0.1:8765"; }
    static int in_lobby(void*) { return 1; }
    static int rollback(void*) { return 0; }
    static int delay(void*) { return 1; }
};

TEST_F(ModelInit, an_empty_player_name_is_taken_from_the_netplay_table)
{
    OrbelLauncherCNetplayCallbacks table{};
    table.player_name = FakeNetplay::name;
    table.default_url = FakeNetplay::url;
    host_.netplay = &table;
    host_.netplay_available = 1;
    // An unspecified count becomes 2, which is where the two lobby slots expected below come from.
    host_.player_count = 0;
    init();
    EXPECT_STREQ(m().settings.player_name, "Vesna");
    EXPECT_STREQ(m().np_player_name, "Vesna");
    EXPECT_STREQ(m().np_lobby_name, "Vesna's Lobby");
    EXPECT_STREQ(m().np_lobby_url, "ws://127.0.0.1:8765");
    EXPECT_STREQ(m().np_host_port, "7777");
    EXPECT_STREQ(m().np_host_ip, "Detecting...");
    EXPECT_EQ(m().np_selected_lobby, -1);
    // The table has no delay or rollback callback here, so this value and the rollback flag are
    // the model's own defaults.
    EXPECT_EQ(m().np_input_delay, 2);
    EXPECT_EQ(m().np_input_prediction, 6);
    EXPECT_EQ(m().np_rollback, 1);
    EXPECT_EQ(m().np_max_slots, 2);
    EXPECT_EQ(m().page, 0);

    // A saved name wins over the one from the table, and the lobby name is built from whichever
    // was chosen.
    std::snprintf(settings_.player_name, sizeof settings_.player_name, "%s", "Oddny");
    init();
    EXPECT_STREQ(m().settings.player_name, "Oddny");
    EXPECT_STREQ(m().np_lobby_name, "Oddny's Lobby");
}

// Reopening needs netplay enabled as well as the host's request. The model then starts on page 3
// with the connection marked as started and the endpoint copied as a LAN room.
TEST_F(ModelInit, a_room_the_host_asks_to_reopen_starts_on_the_lobby_page)
{
    OrbelLauncherCNetplayCallbacks table{};
    table.in_lobby = FakeNetplay::in_lobby;
    table.rollback_get = FakeNetplay::rollback;
    table.input_delay_get = FakeNetplay::delay;
    host_.netplay = &table;
    host_.netplay_available = 1;
    host_.reopen_netplay_room = 1;
    host_.netplay_room_endpoint = "192.168.1.4:7777";
    init();
    EXPECT_EQ(m().page, 3);
    EXPECT_EQ(m().np_connect_started, 1);
    EXPECT_EQ(m().np_room_is_lan, 1);
    EXPECT_STREQ(m().np_lan_endpoint, "192.168.1.4:7777");
    // The callback's 0 replaces the default of 1, so a host can start with rollback off.
    EXPECT_EQ(m().np_rollback, 0);
    // The callback answers 1, but the delay is not allowed below 2.
    EXPECT_EQ(m().np_input_delay, 2);

    // The reopen request and the endpoint are still set, so this switch alone keeps the launcher
    // on page 0.
    host_.netplay_available = 0;
    init();
    EXPECT_EQ(m().page, 0) << "without netplay nothing reopens";
}

// ---- the first-run setup and the toolchain ----

TEST_F(ModelInit, the_first_run_setup_opens_when_anything_for_play_is_missing)
{
    // make_bios fills these in with each image's checksum. The fake host later uses them to tell a
    // BIOS it accepts at once from one that needs a rebuild first.
    uint32_t validated = 0;
    uint32_t rebuild = 0;
    const std::string good_bios = make_bios("good.bin", 1, &validated).string();
    const std::string new_bios = make_bios("new.bin", 2, &rebuild).string();
    const std::string disc = make_disc("game.cue").string();
    const std::string empty_disc = (root_ / "discs" / "empty.cue").string();
    // The file exists but has no content, which separates an unreadable game from a missing one.
    write_file(empty_disc, "");

    struct Case {
        const char* what;
        bool required;
        const std::string* game;
        const std::string* bios;
        bool setup_flow;
        uint8_t expected;
    };
    const std::string none;
    const std::string missing = (root_ / "bios" / "missing.bin").string();
    // Starting from the ready row, the rows after it each spoil one thing. A BIOS that merely
    // waits for a rebuild counts as usable and keeps the setup closed. The last row has everything
    // missing and setup required, yet stays closed because the host has no setup flow.
    const Case cases[] = {
        {"everything ready", false, &disc, &good_bios, true, 0},
        {"host requires setup", true, &disc, &good_bios, true, 1},
        {"no game, BIOS fine", false, &none, &good_bios, true, 1},
        {"unreadable game", false, &empty_disc, &good_bios, true, 1},
        {"unusable BIOS", false, &disc, &missing, true, 1},
        {"BIOS waiting for a rebuild", false, &disc, &new_bios, true, 0},
        {"no setup flow", true, &none, &missing, false, 0},
    };
    for (const Case& c : cases) {
        // The reset has to come before the two checksums are assigned, since it would wipe them.
        reset_test_host();
        test_host().bios_validated_crc = validated;
        test_host().bios_rebuild_crc = rebuild;
        fill_test_host(&host_);
        host_.setup_required = c.required;
        host_.setup_flow = c.setup_flow;
        settings_ = {};
        std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", c.bios->c_str());
        init(c.game->c_str());
        EXPECT_EQ(m().setup_open, c.expected) << c.what;
    }
}

// The toolchain step counts as done when the toolchain is ready with no update waiting, or when
// the wizard is closed. The same model is set up four times, with one condition changed between
// the calls.
TEST_F(ModelInit, the_first_toolchain_check_decides_the_wizard_page)
{
    const std::string disc = make_disc("game.cue").string();
    host_.setup_required = 1; // the wizard opens

    test_host().toolchain_ready = 0;
    test_host().repair_note = "The toolchain was repaired twice and still fails.";
    init(disc.c_str());
    EXPECT_EQ(m().toolchain_ready, 0);
    // The host's repair note is shown as the job status, so the wizard can explain why the
    // toolchain is not ready.
    EXPECT_STREQ(m().job_status, "The toolchain was repaired twice and still fails.");
    EXPECT_EQ(m().toolchain_step_done, 0);

    test_host().toolchain_ready = 1;
    test_host().update_answer = 1;
    test_host().installed_version = "v1.2";
    test_host().latest_version = "v1.4";
    init(disc.c_str());
    EXPECT_EQ(m().toolchain_ready, 1);
    EXPECT_EQ(m().toolchain_update_available, 1);
    EXPECT_STREQ(m().toolchain_installed_version, "v1.2");
    EXPECT_STREQ(m().toolchain_latest_version, "v1.4");
    EXPECT_EQ(m().toolchain_step_done, 0) << "an update waits";
    // The note from the first check must not linger once the toolchain is ready.
    EXPECT_STREQ(m().job_status, "");

    test_host().update_answer = 0;
    init(disc.c_str());
    EXPECT_EQ(m().toolchain_step_done, 1);

    // A closed wizard never shows its toolchain page.
    host_.setup_required = 0;
    test_host().update_answer = 1;
    init(disc.c_str());
    EXPECT_EQ(m().setup_open, 0);
    EXPECT_EQ(m().toolchain_step_done, 1);
}

// Two kinds of blank are kept apart: "(unbound)" marks an input that exists but has no key, and an
// empty label marks a slot that is not in use. Player one has 12 built-in keys out of 24 inputs,
// player two has none, and the third player's labels stay empty.
TEST_F(ModelInit, binding_labels_start_from_the_built_in_keys)
{
    init();
    const char* const first[] = {"Up", "Down", "Left", "Right", "X", "Z", "S", "A", "D", "C", "Enter", "RShift"};
    for (int b = 0; b < 12; ++b) EXPECT_STREQ(m().bind_label_kb[0][b], first[b]) << b;
    for (int b = 12; b < 24; ++b) EXPECT_STREQ(m().bind_label_kb[0][b], "(unbound)") << b;
    for (int b = 0; b < 24; ++b) {
        EXPECT_STREQ(m().bind_label_kb[1][b], "(unbound)");
        EXPECT_STREQ(m().bind_label_pad[0][b], "(unbound)");
        EXPECT_STREQ(m().bind_label_pad[1][b], "(unbound)");
        EXPECT_STREQ(m().bind_label_kb[2][b], "");
    }
    for (const auto& hotkey : m().hotkey_label) EXPECT_STREQ(hotkey, "");

    launcher_model_init(model_.get(), &settings_, nullptr, nullptr); // SNES: 12 inputs
    EXPECT_STREQ(m().bind_label_kb[0][11], "RShift");
    // This slot read "(unbound)" after the first call, so setting up the model again must also
    // clear labels that the new profile does not reach.
    EXPECT_STREQ(m().bind_label_kb[0][12], "");
}

TEST(LauncherTexts, safe_copy_cuts_terminates_and_takes_null_as_empty)
{
    char buffer[6];
    // Filling the buffer with a non-zero byte means a terminator found later can only have been
    // written by safe_copy. Six bytes leave room for five characters, hence "Skarn".
    std::memset(buffer, 'x', sizeof buffer);
    safe_copy(buffer, sizeof buffer, "Skarnholt");
    EXPECT_STREQ(buffer, "Skarn");
    safe_copy(buffer, sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, "");
    // A null target and a size of zero must both be accepted without a write. There is nothing to
    // compare, so returning normally is the check.
    safe_copy(nullptr, 4, "x");
    safe_copy(buffer, 0, "x");

    EXPECT_TRUE(lps_streq_ci("PlayStation", "PLAYSTATION"));
    EXPECT_FALSE(lps_streq_ci("PLAYSTATION 2", "PLAYSTATION"));
    // Null is not equal to anything here, not even to the empty text, although safe_copy treats
    // the two alike.
    EXPECT_FALSE(lps_streq_ci("", nullptr));
    // These are the small and capital forms of one accented letter in UTF-8. Their last bytes
    // differ by 0x20, just as ASCII cases do, so a fold that flipped that bit on any byte would
    // wrongly call them equal.
    EXPECT_FALSE(lps_streq_ci("\xC3\xA9", "\xC3\x89")) << "only A..Z fold";
}

} // namespace
} // namespace launcher_test
