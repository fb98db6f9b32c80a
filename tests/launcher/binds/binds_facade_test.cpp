// The binding facade over the PlayStation's stores: loading from the host's
// paths, key and pad captures landing in keybinds.ini and input.ini, labels,
// hotkeys written to config.ini, consoles without a store left untouched,
// and the pad assignment of gamepad players (sharing a pad, remembered pads,
// custom names, forgetting a pad, the profiles completed at the hand-over).
#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/binds/launcher_binds.h"
#include "launcher/binds/psx_keybinds.h"
#include "launcher/binds/psx_pad_binds.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/pad_records.h"

namespace launcher_test {
namespace {

// Runs the facade with the PlayStation's key and pad stores over a cfg folder in the sandbox.
// load() names config.ini and keybinds.ini, and the pad store's input.ini ends up beside them.
// Both stores are unloaded around each test because they are not part of the model and would carry
// keys and known pads into the next one. Tests write files before load() when they need content,
// then check the labels in the model as well as the text on disk.
class BindsFacade : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        psx_kb_unload();
        psx_pad_binds_unload();
        init();
        config_ = (root_ / "cfg" / "config.ini").string();
        keybinds_ = (root_ / "cfg" / "keybinds.ini").string();
        fs::create_directories(root_ / "cfg");
    }
    void TearDown() override
    {
        psx_kb_unload();
        psx_pad_binds_unload();
        LauncherSandbox::TearDown();
    }

    void load() { launcher_binds_load(&m(), config_.c_str(), keybinds_.c_str()); }
    std::string cfg(const char* name) const { return read_file(root_ / "cfg" / name).value_or("<missing>"); }
    // p counts players from 0, while most launcher_binds calls below count from 1. Source 2 is a
    // gamepad, 1 the keyboard. An empty GUID makes a gamepad player who still waits for a pad, and
    // id 0 means that no connected device is known.
    void gamepad(int p, const char* guid, const char* name = "Gamepad", int id = 0)
    {
        launcher_model_set_source(&m(), p, 2, id, name, guid);
    }
    // Despite its name, device_name holds the pad's GUID; the readable name is in
    // pad_display_name.
    std::string guid(int p) const { return model_->settings.device_name[p]; }
    // The [mapping.<guid>] section of input.ini, up to its empty line.
    std::string section(const std::string& g) const
    {
        // The result stops before the newline of the section's last line, so a search text ending
        // in a newline cannot match that line. If no empty line follows, the length becomes huge
        // and substr cuts it at the end of the text. A missing section gives an empty string.
        const std::string text = cfg("input.ini");
        const size_t at = text.find("[mapping." + g + "]\n");
        return at == std::string::npos ? "" : text.substr(at, text.find("\n\n", at) - at);
    }

    std::string config_;
    std::string keybinds_;
};

TEST_F(BindsFacade, load_reads_the_hosts_files_and_fills_the_labels)
{
    write_file(root_ / "cfg" / "keybinds.ini", "[player1]\ncross = K, Mouse4\n[player5]\ncircle = Space\n");
    write_file(root_ / "cfg" / "input.ini",
               std::string("[mapping]\nls_up = lefty-\ncross = b\n[mapping.") + kGuidA + "]\ncross = x\n");
    write_file(root_ / "cfg" / "config.ini", "[KeyMap]\nPause = F2\n");
    // The pad is assigned before load(), so that the labels filled there can come from this pad's
    // own profile rather than from the shared [mapping].
    gamepad(1, kGuidA);
    load();
    // Rows are players counted from 0 and columns are inputs: 6 is cross and 5 is circle, so
    // [player5] with circle = Space lands in [4][5].
    EXPECT_STREQ(m().bind_label_kb[0][6], "K");
    EXPECT_STREQ(m().bind_label_kb_alt[0][6], "Mouse4");
    EXPECT_STREQ(m().bind_label_kb_alt[0][5], "(unbound)");
    EXPECT_STREQ(m().bind_label_kb[4][5], "Space");
    EXPECT_STREQ(m().bind_label_kb[5][6], "(unbound)") << "players 6 to 8 have no keyboard store";
    EXPECT_STREQ(m().bind_label_pad[0][6], "b") << "no pad: the shared mapping";
    EXPECT_STREQ(m().bind_label_pad[1][6], "x") << "the pad's profile";
    EXPECT_STREQ(m().hotkey_label[2], "F2");
    // The file has no line for this hotkey, so the label shows the built-in default.
    EXPECT_STREQ(m().hotkey_label[0], "Alt+Return");
    // The literal is split because a hex escape takes in as many hex digits as follow it: joined,
    // the digits after A6 would become part of the escape. The three bytes are a UTF-8 ellipsis.
    EXPECT_STREQ(m().pad_display_name[1], "Controller \xE2\x80\xA6" "10010000") << "an unnamed pad is named after its GUID";
}

TEST_F(BindsFacade, key_captures_reach_keybinds_ini_only_on_the_playstation)
{
    load();
    launcher_binds_set_button(&m(), 3, 6, SDL_SCANCODE_K);
    // Slot 1 is the alternate key. Mouse buttons are coded as 512 plus their number, so 515 is
    // Mouse3.
    launcher_binds_set_button_slot(&m(), 3, 7, 1, 515);
    launcher_binds_set_button_slot(&m(), 7, 7, 0, SDL_SCANCODE_J); // no keyboard store for player 7
    // Input 24 and, in the next call, player 9 are out of range. These calls and the one for
    // player 7 use J, so a single search for that letter shows that none of them reached the file.
    launcher_binds_set_button_slot(&m(), 3, 24, 0, SDL_SCANCODE_J);
    launcher_binds_set_button_slot(&m(), 9, 0, 0, SDL_SCANCODE_J);
    const std::string text = cfg("keybinds.ini");
    const size_t player3 = text.find("[player3]\n");
    ASSERT_NE(player3, std::string::npos);
    // The search over the whole text and the one starting at [player3] land on the same line when
    // no earlier player was given the key.
    EXPECT_EQ(text.find("cross     = K\n"), text.find("cross     = K\n", player3));
    // Z is the default primary key; filling the alternate slot keeps it and appends the second
    // value after a comma.
    EXPECT_NE(text.find("square    = Z, Mouse3\n", player3), std::string::npos);
    EXPECT_EQ(text.find("J"), std::string::npos);
    EXPECT_STREQ(m().bind_label_kb[2][6], "K");
    EXPECT_STREQ(m().bind_label_kb_alt[2][7], "Mouse3");
    EXPECT_STREQ(m().bind_label_kb[6][7], "J") << "the label still shows the key";

    const std::string before = cfg("keybinds.ini");
    // The PlayStation store stays loaded while the profile changes, so the facade has to choose by
    // profile and not by which store holds data.
    m().profile = &kSystemProfileGenesis;
    launcher_binds_set_button(&m(), 3, 6, SDL_SCANCODE_L);
    launcher_binds_set_button_slot(&m(), 1, 6, 0, SDL_SCANCODE_L);
    EXPECT_EQ(cfg("keybinds.ini"), before);
    // The working folder is checked too, since a file created there would not show in cfg.
    EXPECT_FALSE(fs::exists(root_ / "work" / "keybinds.ini"));
}

TEST_F(BindsFacade, key_labels_name_mouse_buttons_and_unknown_codes)
{
    // SDL has 512 scancodes, numbered from 0, so the mouse codes 513 to 517 cannot collide with a
    // key. 518 is one past Mouse5, and the last scancode is within SDL's range but has no name;
    // both read as unbound.
    const struct {
        int code;
        const char* label;
    } cases[] = {{0, "(unbound)"}, {513, "Mouse1"}, {517, "Mouse5"}, {518, "(unbound)"},
                 {SDL_SCANCODE_RSHIFT, "Right Shift"}, {-4, "(unbound)"}, {SDL_NUM_SCANCODES - 1, "(unbound)"}};
    for (const auto& c : cases) EXPECT_STREQ(scancode_label(c.code), c.label) << c.code;
}

TEST_F(BindsFacade, hotkeys_are_written_to_keymap_with_their_labels)
{
    // The section is spelled in lower case here and as KeyMap in the load test; both are found.
    // The commented Reset line is turned into the live one, while Turbo, which has no line, is
    // added at the end.
    write_file(root_ / "cfg" / "config.ini", "[Video]\nScale = 2\n\n[keymap]\n# Reset = Ctrl+R\n");
    load();
    // Right Shift and left Ctrl are written without their side and in a fixed order, giving
    // Ctrl+Shift+Return.
    launcher_binds_set_hotkey(&m(), 1, SDLK_RETURN, KMOD_RSHIFT | KMOD_LCTRL);
    launcher_binds_set_hotkey(&m(), 4, 0, 0);
    // Index 16 is out of range and must leave no trace in the file.
    launcher_binds_set_hotkey(&m(), 16, SDLK_a, 0);
    EXPECT_EQ(cfg("config.ini"), "[Video]\nScale = 2\n\n[keymap]\nReset = Ctrl+Shift+Return\nTurbo = \n");
    EXPECT_STREQ(m().hotkey_label[1], "Ctrl+Shift+Return");
    EXPECT_STREQ(m().hotkey_label[4], "(unbound)");
    // A line with an empty value is a saved choice and reads back as an empty label. That differs
    // from a line that is absent, which gives the default, as Alt+Return does in the load test.
    load();
    EXPECT_STREQ(m().hotkey_label[4], "") << "read back, a cleared hotkey has an empty label";
}

TEST_F(BindsFacade, pad_captures_and_resets_go_to_the_players_pad)
{
    load();
    // The fourth argument tells the kind of input, 1 for a button and 2 for an axis; for an axis
    // the last one gives the direction, so 1 turns lefttrigger into lefttrigger+.
    launcher_binds_set_pad_button(&m(), 1, 6, 1, SDL_CONTROLLER_BUTTON_B, 0); // keyboard player: no GUID
    EXPECT_EQ(section(kGuidA), "");
    gamepad(0, kGuidA, "Pad A");
    launcher_binds_set_pad_button(&m(), 1, 9, 2, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1);
    EXPECT_STREQ(m().bind_label_pad[0][9], "lefttrigger+");
    EXPECT_NE(section(kGuidA).find("l2        = lefttrigger+\n"), std::string::npos);
    // The pad's name is stored in a line of its own, keyed by the GUID, apart from the mapping
    // section.
    EXPECT_NE(cfg("input.ini").find(std::string(kGuidA) + " = Pad A\n"), std::string::npos);

    launcher_binds_set_button(&m(), 2, 6, SDL_SCANCODE_K);
    // What a reset restores depends on the player's source. Player 1 is on a gamepad, so the pad
    // profile goes back to defaults and the K just given to player 2 survives; player 2 is on the
    // keyboard, so the later reset restores cross to X.
    launcher_binds_reset_player(&m(), 1);
    // The newline in the search text matters: without it the old value lefttrigger+ would match
    // too.
    EXPECT_NE(section(kGuidA).find("l2        = lefttrigger\n"), std::string::npos);
    EXPECT_STREQ(m().bind_label_pad[0][9], "lefttrigger");
    EXPECT_NE(cfg("keybinds.ini").find("cross     = K\n"), std::string::npos) << "a gamepad reset keeps the keys";
    launcher_binds_reset_player(&m(), 2);
    EXPECT_EQ(cfg("keybinds.ini").find("cross     = K\n"), std::string::npos);
    EXPECT_STREQ(m().bind_label_kb[1][6], "X");
}

TEST_F(BindsFacade, sync_gives_pads_to_gamepad_players)
{
    load();
    m().player_count = 4;
    // Both settings are needed for players 3 and 4: the count makes them take part, and multitap
    // makes the sync consider them.
    m().settings.multitap = 1;
    gamepad(0, "");
    gamepad(1, "");
    const LauncherPadInfo one[] = {pad_record(7, "Pad A", kGuidA)};
    launcher_binds_sync_psx_pad_sources(&m(), one, 1);
    EXPECT_EQ(guid(0), kGuidA);
    EXPECT_EQ(guid(1), kGuidA) << "no unclaimed pad: the second player shares the first";
    EXPECT_EQ(m().pad_device_id[1], 7);
    EXPECT_STREQ(m().pad_display_name[1], "Pad A");

    const LauncherPadInfo two[] = {pad_record(7, "Pad A", kGuidA), pad_record(8, "Pad B", kGuidB)};
    // The GUID is emptied again because a player who already has a pad keeps it, so without this
    // line the second pad would go unused.
    gamepad(1, "");
    launcher_binds_sync_psx_pad_sources(&m(), two, 2);
    EXPECT_EQ(guid(1), kGuidB) << "a pad no other player holds comes first";

    // A remembered pad no other player holds, found with no pad connected.
    gamepad(1, kGuidA, "Pad A");
    oui_psx_pad_binds_remember((root_ / "cfg" / "input.ini").c_str(), kGuidA, "Pad A", -1);
    oui_psx_pad_binds_remember((root_ / "cfg" / "input.ini").c_str(), kGuidB, "Pad B", -1);
    gamepad(2, "");
    // With no pads listed, player 3 can only get a remembered one. Players 1 and 2 both hold pad A
    // by now, which leaves pad B.
    launcher_binds_sync_psx_pad_sources(&m(), nullptr, 0);
    EXPECT_EQ(guid(2), kGuidB);
    EXPECT_EQ(m().pad_device_id[2], 0);
    EXPECT_STREQ(m().pad_display_name[2], "Pad B");
    EXPECT_EQ(m().pad_device_id[0], 0) << "a pad that is gone has no device id";

    // Without multitap only players 1 and 2 are considered.
    m().settings.multitap = 0;
    gamepad(3, "");
    // Player 4 has no pad and one is connected, and the player count is still 4, so turning
    // multitap off is what keeps the GUID empty.
    launcher_binds_sync_psx_pad_sources(&m(), one, 1);
    EXPECT_EQ(guid(3), "");
}

// Two pads of one model share its GUID, which is all settings.toml and
// input.ini keep of a pad; the launcher tells them apart by device id.
TEST_F(BindsFacade, two_pads_of_one_model_go_to_two_players_and_each_keeps_its_own)
{
    load();
    m().player_count = 2;
    gamepad(0, kGuidA, "Pad A");
    gamepad(1, kGuidA, "Pad A");
    const LauncherPadInfo first = pad_record(3, "Pad A", kGuidA);
    const LauncherPadInfo second = pad_record(4, "Pad A", kGuidA);
    // The steps share one model, so the order of the rows matters. With one pad left both players
    // are on 3; when 4 returns, player 1 keeps 3 and player 2 moves to 4. When 3 is unplugged both
    // are on 4, and on its return player 1 keeps 4 while player 2 gets 3.
    const struct {
        const char* what;
        int player1_guid;  // 0: player 2's GUID emptied first (no pad given yet)
        std::vector<LauncherPadInfo> pads;
        int id0, id1;
    } steps[] = {
        {"both players remembered with the model", 1, {first, second}, 3, 4},
        {"SDL lists the pads the other way round", 1, {second, first}, 3, 4},
        {"a third pad of the model", 1, {pad_record(5, "Pad A", kGuidA), first, second}, 3, 4},
        {"a player without a pad takes the one nobody holds", 0, {first, second}, 3, 4},
        {"one pad left: the players share it", 1, {first}, 3, 3},
        {"the second pad plugged in again", 1, {first, second}, 3, 4},
        {"the first player's pad unplugged", 1, {second}, 4, 4},
        {"both again: the first player keeps the pad it shared", 1, {first, second}, 4, 3},
    };
    for (const auto& step : steps) {
        // This also sets the device id back to 0, so the player enters the step with no pad at
        // all.
        if (!step.player1_guid) gamepad(1, "");
        launcher_binds_sync_psx_pad_sources(&m(), step.pads.data(), static_cast<int>(step.pads.size()));
        EXPECT_EQ(m().pad_device_id[0], step.id0) << step.what;
        EXPECT_EQ(m().pad_device_id[1], step.id1) << step.what;
        EXPECT_EQ(guid(0), kGuidA) << step.what;
        EXPECT_EQ(guid(1), kGuidA) << step.what << ": the settings keep the model's GUID";
    }

    // The hand-over gives a player without a pad the model's other pad, and
    // both share the model's one profile, which the game host applies.
    gamepad(0, kGuidA, "Pad A", 3);
    // Player 1 was put back on device 3 just above, because the last step left it on 4; player 2
    // now has neither a GUID nor a device.
    gamepad(1, "");
    const LauncherPadInfo both[] = {first, second};
    launcher_binds_prepare_psx_launch(&m(), both, 2);
    EXPECT_EQ(guid(1), kGuidA);
    EXPECT_EQ(m().pad_device_id[0], 3);
    EXPECT_EQ(m().pad_device_id[1], 4) << "the pad no earlier player holds";
    const std::string text = cfg("input.ini");
    const std::string header = "[mapping." + std::string(kGuidA) + "]\n";
    EXPECT_NE(text.find(header), std::string::npos);
    // Searching from one character past the first header would find a second section for the same
    // GUID.
    EXPECT_EQ(text.find(header, text.find(header) + 1), std::string::npos) << "one profile for the model";
}

TEST_F(BindsFacade, sync_follows_sdl_names_unless_the_user_named_the_pad)
{
    load();
    const std::string ini = (root_ / "cfg" / "input.ini").string();
    gamepad(0, kGuidA, "Gamepad", 3);
    gamepad(1, kGuidB, "Gamepad", 4);
    // Renaming marks the name as the user's own, which later stops the sync from replacing it.
    // Player 2 here is index 1, the holder of pad B.
    launcher_binds_rename_psx_gamepad(&m(), 2, "My Stick");
    launcher_binds_rename_psx_gamepad(&m(), 1, ""); // an empty name changes nothing
    const LauncherPadInfo pads[] = {pad_record(3, "Xbox Pad", kGuidA), pad_record(4, "Other Name", kGuidB)};
    launcher_binds_sync_psx_pad_sources(&m(), pads, 2);
    EXPECT_STREQ(m().pad_display_name[0], "Xbox Pad");
    EXPECT_STREQ(m().pad_display_name[1], "My Stick");
    EXPECT_EQ(launcher_binds_psx_name_is_custom(kGuidB), 1);
    EXPECT_EQ(launcher_binds_psx_name_is_custom(kGuidA), 0);
    EXPECT_NE(cfg("input.ini").find(std::string(kGuidA) + " = Xbox Pad\n"), std::string::npos);

    // Unchanged names are not written again.
    const auto written = fs::last_write_time(ini);
    const std::string before = cfg("input.ini");
    // The file is dated back an hour because a rewrite right after the first one could get the
    // same timestamp on a coarse clock and go unnoticed.
    fs::last_write_time(ini, written - std::chrono::hours(1));
    launcher_binds_sync_psx_pad_sources(&m(), pads, 2);
    EXPECT_EQ(fs::last_write_time(ini), written - std::chrono::hours(1));
    EXPECT_EQ(cfg("input.ini"), before);
}

TEST_F(BindsFacade, deleting_a_pad_moves_every_player_on_it_to_the_keyboard)
{
    load();
    m().player_count = 4;
    gamepad(0, kGuidA, "Pad A");
    gamepad(1, kGuidB, "Pad B");
    gamepad(2, kGuidA, "Pad A");
    // Saving is what makes a pad known to the store, so the deletion below has two profiles to
    // choose from.
    launcher_binds_save_psx_gamepad(&m(), 1);
    launcher_binds_save_psx_gamepad(&m(), 2);
    ASSERT_EQ(launcher_binds_psx_known_count(), 2);
    // Player 3 is named, but player 1 holds the same GUID and has to move as well; player 2 on pad
    // B is left alone.
    launcher_binds_delete_psx_gamepad(&m(), 3);
    EXPECT_EQ(m().settings.input_source[0], 1);
    EXPECT_EQ(m().settings.input_source[2], 1);
    EXPECT_EQ(guid(0), "");
    EXPECT_EQ(m().settings.input_source[1], 2);
    EXPECT_EQ(launcher_binds_psx_known_count(), 1);
    char g[40];
    // A null buffer of size 0 skips the name. An SDL GUID takes 32 characters and a terminator, so
    // 40 bytes are enough.
    ASSERT_EQ(launcher_binds_psx_known_at(0, g, sizeof g, nullptr, 0), 1);
    EXPECT_STREQ(g, kGuidB);
    EXPECT_EQ(section(kGuidA), "");
}

TEST_F(BindsFacade, launch_preparation_completes_every_gamepad_players_profile)
{
    load();
    m().player_count = 3;
    gamepad(0, kGuidA, "Gamepad");
    gamepad(1, "");
    gamepad(2, kGuidB, "Gamepad");
    m().settings.deadzone[0] = 25;
    // Above the range on purpose: the profile is expected to hold 100.
    m().settings.deadzone[1] = 140;
    m().settings.deadzone[2] = 5;
    launcher_binds_rename_psx_gamepad(&m(), 3, "Named B");
    // Pad B is not in the list, yet player 3's profile must still be completed, with the custom
    // name kept. Pad A is taken by player 1, so player 2 gets the second entry.
    const LauncherPadInfo pads[] = {pad_record(3, "Pad A", kGuidA), pad_record(5, "Pad C", "0300c")};
    launcher_binds_prepare_psx_launch(&m(), pads, 2);
    EXPECT_EQ(guid(1), "0300c") << "the first pad no earlier gamepad player holds";
    EXPECT_STREQ(m().pad_display_name[0], "Pad A");
    EXPECT_NE(section(kGuidA).find("deadzone  = 25\nname_custom = 0\n"), std::string::npos);
    EXPECT_NE(section("0300c").find("deadzone  = 100\nname_custom = 0\n"), std::string::npos);
    EXPECT_NE(section(kGuidB).find("deadzone  = 5\nname_custom = 1\n"), std::string::npos);
    const std::string text = cfg("input.ini");
    EXPECT_NE(text.find(std::string(kGuidA) + " = Pad A\n"), std::string::npos);
    EXPECT_NE(text.find("0300c = Pad C\n"), std::string::npos);
    EXPECT_NE(text.find(std::string(kGuidB) + " = Named B\n"), std::string::npos);
}

TEST_F(BindsFacade, profiles_apply_their_name_and_deadzone_to_the_player)
{
    load();
    gamepad(0, kGuidA, "Gamepad");
    m().settings.deadzone[0] = 33;
    launcher_binds_apply_psx_pad_profile(&m(), 0);
    // Applying a pad that has no profile sets the default of 10 instead of leaving the previous
    // 33.
    EXPECT_EQ(m().settings.deadzone[0], 10) << "no profile yet";
    m().settings.deadzone[0] = 33;
    launcher_binds_save_psx_gamepad(&m(), 1);
    EXPECT_STREQ(m().pad_display_name[0], "Controller \xE2\x80\xA6" "10010000");
    // The rename does not save this 60: applying the profile afterwards brings back the 33 stored
    // by the earlier save.
    m().settings.deadzone[0] = 60;
    launcher_binds_rename_psx_gamepad(&m(), 1, "Renamed");
    strcpy(m().pad_display_name[0], "Gamepad");
    // This call takes an index from 0, and a negative one falls back to the first player.
    launcher_binds_apply_psx_pad_profile(&m(), -5);
    EXPECT_EQ(m().settings.deadzone[0], 33);
    EXPECT_STREQ(m().pad_display_name[0], "Renamed");

    char path[1024];
    psx_input_ini_path(path, sizeof path);
    EXPECT_EQ(std::string(path), (root_ / "cfg" / "input.ini").string());
    // Loading without host paths drops the earlier ones, leaving a relative name that resolves in
    // the working folder.
    launcher_binds_load(&m(), nullptr, nullptr);
    psx_input_ini_path(path, sizeof path);
    EXPECT_STREQ(path, "input.ini");
}

} // namespace
} // namespace launcher_test
