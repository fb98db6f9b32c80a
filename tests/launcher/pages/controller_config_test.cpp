// The controller configuration view and the controller and credits pages.
// Without a window: which captures the view's buttons start (and which they
// refuse), the wait for a pad to come to rest and the prompt under the
// PlayStation table, how many inputs and columns the other consoles' table
// has, the rename dialog, "Reset to Defaults" with host shortcuts, the mouse
// button preview, the gyro meter's reading, the camera and shortcut
// captures, the Zapper's switches in keybinds.ini, the note naming a binding
// file that could not be written (also under the settings page's hotkeys), and the netplay seat in the first
// controller card's title; the controller page draws the view
// only where the profile lists it. Under an X server: the controller page
// for a keyboard player and for a gamepad player with a capture running, the
// rename dialog, another console's page with the mouse, motion, camera and
// Zapper sections, the credits page with and without credits, and the seat
// in the card's title. Without a display the window tests skip.
#include <SDL.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_netplay.h"
#include "tests/launcher/imgui_test_support.h"
#include "tests/launcher/pad_records.h"
#include "tests/launcher/virtual_pads.h"
#include "tests/launcher/window_test_support.h"
#include "tests/support/file_size_limit.h"

namespace launcher_test {
namespace {

// Runs the view's functions directly on the model from m(), without a window. The rename dialog
// keeps its open flag and its text in globals that outlive a test, so both are cleared on the way
// in and on the way out.
class ControllerConfig : public LauncherSandbox {
protected:
    void SetUp() override
    {
        // The order matters: the sandbox comes first, init() then prepares the model, and the
        // bindings are loaded into that model last.
        LauncherSandbox::SetUp();
        init();
        launcher_binds_load(&m(), nullptr, nullptr);
        s_rename_open = false;
        s_rename_buf[0] = '\0';
    }
    void TearDown() override
    {
        s_rename_open = false;
        s_rename_buf[0] = '\0';
        LauncherSandbox::TearDown();
    }
};

TEST_F(ControllerConfig, buttons_start_captures_only_for_inputs_the_profile_has)
{
    // Each row is one button press. The PlayStation has 24 inputs, so index 23 starts a capture
    // and 24 is refused, and so is -1. Without a profile the limit is twelve inputs: 11 starts, 12
    // does not.
    const struct {
        const LauncherSystemProfile* profile;
        int input, slot;
        bool from_pad;
        bool started;
    } cases[] = {
        {&kSystemProfilePsx, 23, 0, true, true},   {&kSystemProfilePsx, 24, 0, true, false},
        {&kSystemProfilePsx, -1, 0, false, false}, {&kSystemProfileN64, 3, 1, false, true},
        {&kSystemProfileNes, 8, 0, false, false},  {nullptr, 11, 0, false, true},
        {nullptr, 12, 0, false, false},
    };
    for (const auto& c : cases) {
        m().profile = c.profile;
        m().cap_active = 0;
        // The three other kinds of capture are marked as running before each press, so that the
        // sum checked at the end of the loop shows that a started capture has ended them all.
        m().camera_capture = 1;
        m().hotkey_capture = 1;
        m().cap_host_shortcut = 1;
        EXPECT_EQ(controller_config_capture(&m(), c.input, c.slot, c.from_pad), c.started) << c.input;
        EXPECT_EQ(m().cap_active, c.started ? 1 : 0) << c.input;
        // A refused press has no captured button or slot to compare, so only its answer and the
        // idle cap_active are checked.
        if (!c.started) continue;
        EXPECT_EQ(m().cap_button, c.input);
        EXPECT_EQ(m().cap_slot, c.slot);
        EXPECT_EQ(m().cap_from_pad, c.from_pad ? 1 : 0);
        EXPECT_EQ(m().cap_allow_mouse, 1);
        EXPECT_EQ(m().camera_capture + m().hotkey_capture + m().cap_host_shortcut, 0) << "other captures end";
    }
}

TEST_F(ControllerConfig, a_pad_cell_waits_until_the_pad_is_at_rest_and_the_prompt_says_so)
{
    // The pad is a virtual one that the launcher polls through SDL, so its button can be held and
    // let go between the calls below.
    VirtualPads pads;
    pads.start();
    const int pad = pads.attach();
    LauncherPadInfo records[kLauncherMaxPads];
    // This has to be an ASSERT: the next line reads records[0], which holds a pad only if the poll
    // found one.
    ASSERT_EQ(launcher_input_poll(records, kLauncherMaxPads, 0), 1);
    launcher_model_set_source(&m(), 0, 2, records[0].device_id, "Virtual Pad", kGuidA);

    EXPECT_EQ(controller_config_pad_prompt(&m()), "") << "no capture";
    // The button goes down before the cell is clicked. Without the wait for release, the press
    // already under way could be taken as the new binding.
    pads.press(pad, SDL_CONTROLLER_BUTTON_A);
    m().map_all_active = 1;
    controller_config_pad_cell(&m(), 0, 6);
    EXPECT_EQ(m().map_all_active, 0) << "a cell ends Map All";
    EXPECT_EQ(m().cap_wait_release, 1) << "the pad still holds a button";
    EXPECT_EQ(controller_config_pad_prompt(&m()), "Release Button (Esc cancels)");

    // With the button up, clicking the same cell again starts a capture that need not wait, and
    // the prompt now names the input: index 6 of the PlayStation table is Cross.
    pads.press(pad, SDL_CONTROLLER_BUTTON_A, false);
    controller_config_pad_cell(&m(), 0, 6);
    EXPECT_EQ(m().cap_wait_release, 0);
    EXPECT_EQ(controller_config_pad_prompt(&m()), "Map an input to Cross (Esc cancels)");

    // Map All begins at the first input of the table, which is why the prompt asks for Up although
    // the capture before it was for Cross.
    controller_config_map_all(&m(), 0);
    EXPECT_EQ(m().map_all_active, 1);
    EXPECT_EQ(controller_config_pad_prompt(&m()), "Map an input to Up (Esc cancels) \xE2\x80\x94 Map All");
    // Starting Map All with a button held has to wait for the release just as a single cell does;
    // the prompt keeps its Map All ending meanwhile.
    pads.press(pad, SDL_CONTROLLER_BUTTON_B);
    controller_config_map_all(&m(), 0);
    EXPECT_EQ(controller_config_pad_prompt(&m()), "Release Button (Esc cancels) \xE2\x80\x94 Map All");

    // Index 30 lies beyond the 24 inputs, so there is no label and the prompt shows a question
    // mark. The wait flag is cleared by hand because B is still held and the release text would
    // otherwise hide the label.
    m().cap_button = 30;
    m().cap_wait_release = 0;
    EXPECT_EQ(controller_config_pad_prompt(&m()), "Map an input to ? (Esc cancels) \xE2\x80\x94 Map All");
    m().cap_from_pad = 0;
    EXPECT_EQ(controller_config_pad_prompt(&m()), "") << "a key capture has no pad prompt";
    pads.stop();
}

TEST_F(ControllerConfig, other_consoles_tables_follow_the_pad_mode_and_the_width)
{
    // The Genesis table has 8 inputs in mode 0 and 12 in any other mode tried here, 7 included.
    // Player 0 goes by pad_mode[0] and players 1 and 5 by pad_mode[1]: modes 1 and 0 give player 5
    // eight inputs.
    m().profile = &kSystemProfileGenesis;
    const struct {
        int mode_1, mode_2, player, inputs;
    } modes[] = {{0, 1, 0, 8}, {1, 0, 0, 12}, {0, 1, 1, 12}, {1, 0, 5, 8}, {7, 7, 0, 12}};
    for (const auto& c : modes) {
        m().settings.pad_mode[0] = c.mode_1;
        m().settings.pad_mode[1] = c.mode_2;
        EXPECT_EQ(controller_binds_input_count(&m(), c.player), c.inputs) << c.mode_1 << " " << c.player;
    }
    m().profile = &kSystemProfilePsx;
    EXPECT_EQ(controller_binds_input_count(&m(), 0), 24);
    // Unlike the capture, which allows twelve inputs without a profile, the table has nothing to
    // list then and counts zero.
    m().profile = nullptr;
    EXPECT_EQ(controller_binds_input_count(&m(), 0), 0);

    // With the flag set the cell is the sum of its parts, 70 + 118 + 6 + 118 + 16 = 328 pixels;
    // without it the same label gives 240. These whole numbers are exact in a float, so EXPECT_EQ
    // is enough.
    EXPECT_EQ(controller_binds_cell_width(70.0f, true), 70.0f + 118 + 6 + 118 + 16);
    EXPECT_EQ(controller_binds_cell_width(70.0f, false), 240.0f);
    // The count is the number of whole cells that fit, held between 1 and 4. 800 / 400 gives 2 and
    // 799 / 400 gives 1; 5000 / 240 would give 20 but stops at 4, and a width of 0 still gives one
    // column.
    const struct {
        float available, cell;
        int columns;
    } widths[] = {{300, 400, 1}, {800, 400, 2}, {799, 400, 1}, {5000, 240, 4}, {0, 240, 1}};
    for (const auto& w : widths)
        EXPECT_EQ(controller_binds_columns(w.available, w.cell), w.columns) << w.available << " " << w.cell;

    create_headless_imgui(800.0f, 600.0f);
    ImGui::NewFrame(); // texts are measured with the frame's font
    // The null entry stands for an input without a label and has to be passed over, not measured.
    const char* labels[] = {"A", nullptr, "B"};
    EXPECT_EQ(controller_binds_label_width(labels, 3, 70.0f), 70.0f) << "short labels keep the minimum";
    const char* wide[] = {"A much longer label for a button"};
    // A label wider than the minimum sets the width: its measured size rounded up to a whole
    // pixel, plus 20. The expected value is measured with the same font, so it does not depend on
    // which font is loaded.
    EXPECT_EQ(controller_binds_label_width(wide, 1, 70.0f), std::ceil(ImGui::CalcTextSize(wide[0]).x) + 20.0f);
    ImGui::EndFrame();
    ImGui::DestroyContext();
}

TEST_F(ControllerConfig, the_rename_dialog_renames_only_with_a_name)
{
    launcher_model_set_source(&m(), 1, 2, 0, "Old Pad", kGuidA);
    // Opening copies the pad's present name into the edit buffer, so the player starts from the
    // old name.
    controller_config_open_rename(&m(), 1);
    EXPECT_TRUE(s_rename_open);
    EXPECT_STREQ(s_rename_buf, "Old Pad");

    // The empty name is refused without touching the model or closing the dialog, so the player
    // can go on typing.
    s_rename_buf[0] = '\0';
    EXPECT_FALSE(controller_config_confirm_rename(&m(), 1));
    EXPECT_TRUE(s_rename_open) << "an empty name leaves the dialog open";
    EXPECT_STREQ(m().pad_display_name[1], "Old Pad");

    std::snprintf(s_rename_buf, sizeof s_rename_buf, "%s", "Arcade Stick");
    EXPECT_TRUE(controller_config_confirm_rename(&m(), 1));
    EXPECT_FALSE(s_rename_open);
    EXPECT_STREQ(m().pad_display_name[1], "Arcade Stick");
    // The new name is stored for the pad's GUID and marked as the player's own, beyond the display
    // name held for this seat.
    EXPECT_EQ(launcher_binds_psx_name_is_custom(kGuidA), 1);
}

TEST_F(ControllerConfig, the_source_preview)
{
    m().offer_mouse = 1;
    // Source 0 and below reads as None, 1 as the keyboard, 2 and above as a gamepad. The mouse is
    // mentioned for player 0 alone. A gamepad shows its name, or its GUID when the name is just
    // "Gamepad", or plain "Gamepad" when it has neither.
    const struct {
        int player, source, mouse;
        const char* name;
        const char* guid;
        const char* preview;
    } cases[] = {
        {0, 1, 1, "", "", "Keyboard + Mouse"}, {0, 1, 0, "", "", "Keyboard"},     {1, 1, 1, "", "", "Keyboard"},
        {1, 2, 0, "Stick", kGuidA, "Stick"},   {1, 2, 0, "Gamepad", kGuidA, kGuidA}, {1, 2, 0, "", "", "Gamepad"},
        {1, 0, 0, "", "", "None"},             {1, 7, 0, "", "", "Gamepad"},     {1, -4, 0, "", "", "None"},
    };
    for (const auto& c : cases) {
        m().settings.input_source[c.player] = c.source;
        m().settings.keyboard_mouse = c.mouse;
        // The sizes 64 and 40 are written out here and must not exceed the model's arrays, since
        // snprintf relies on them to stay inside.
        std::snprintf(m().pad_display_name[c.player], 64, "%s", c.name);
        std::snprintf(m().settings.device_name[c.player], 40, "%s", c.guid);
        EXPECT_EQ(controller_config_source_preview(&m(), c.player), c.preview) << c.source << " " << c.name;
    }
    // A player index past the last seat is read as seat 7 instead of reaching beyond the arrays.
    EXPECT_EQ(controller_config_source_preview(&m(), 12), controller_config_source_preview(&m(), 7));
}

TEST_F(ControllerConfig, reset_with_host_shortcuts_takes_the_players_codes_from_the_defaults)
{
    m().profile = &kSystemProfileSnes;
    m().host_shortcuts = 1;
    // Every group of codes has its own range, so a value tells where it came from: key 5 of player
    // 2 starts as 105 and must end as 9, while the same key of player 3 must stay 305.
    for (int b = 0; b < 24; ++b) {
        m().settings.binding_key[2][b] = 100 + b;
        m().settings.binding_pad[2][b] = 200 + b;
        m().settings.binding_key[3][b] = 300 + b;
        m().default_settings.binding_key[2][b] = 4 + b;
        m().default_settings.binding_pad[2][b] = 1 + b;
    }
    // Without defaults the reset has to leave the bindings alone; copying anyway would overwrite
    // them with settings the model says it does not have.
    m().has_default_settings = 0;
    controller_config_reset(&m(), 2);
    EXPECT_EQ(m().settings.binding_key[2][0], 100) << "nothing to restore from";
    m().has_default_settings = 1;
    controller_config_reset(&m(), 2);
    for (int b = 0; b < 24; ++b) {
        EXPECT_EQ(m().settings.binding_key[2][b], 4 + b);
        EXPECT_EQ(m().settings.binding_pad[2][b], 1 + b);
        EXPECT_EQ(m().settings.binding_key[3][b], 300 + b) << "another player keeps his";
    }
}

TEST_F(ControllerConfig, mouse_buttons_and_the_gyro_meter)
{
    m().profile = &kSystemProfileSnes;
    // An index outside the profile's buttons, on either side, reads as None; a valid one shows the
    // label of that pad button.
    EXPECT_STREQ(controller_mouse_button_preview(&m(), 40), "None");
    EXPECT_STREQ(controller_mouse_button_preview(&m(), -1), "None");
    EXPECT_STREQ(controller_mouse_button_preview(&m(), 0), kSystemProfileSnes.pad_buttons[0].label);

    m().settings.gyro_sensitivity = 4.0f;
    // No pad records at all: a null list with a count of 0 has to give a reading at rest, not a
    // failure.
    ControllerGyro gyro = controller_gyro_probe(&m(), nullptr, 0);
    EXPECT_FALSE(gyro.found);
    EXPECT_EQ(gyro.output, 0.0f);
    EXPECT_EQ(controller_gyro_offset(gyro.output, 360.0f), 0.0f) << "the needle stands in the centre";

    // The two pads turn at different rates, so the reading shows which of them was chosen. The
    // wanted pad is the second, so taking the first in the list would fail.
    LauncherPadInfo pads[] = {pad_record(3, "Other", kGuidB), pad_record(9, "Motion Pad", kGuidA)};
    pads[0].gyro_valid = 1;
    pads[0].gyro = 1.0f;
    pads[1].gyro_valid = 1;
    pads[1].gyro = 2.0f;
    m().settings.input_source[0] = 1;
    EXPECT_FALSE(controller_gyro_probe(&m(), pads, 2).found) << "only a gamepad player is read";

    // The device id is 0 here, which leaves the GUID as the way to find the pad.
    launcher_model_set_source(&m(), 0, 2, 0, "Motion Pad", kGuidA);
    gyro = controller_gyro_probe(&m(), pads, 2);
    EXPECT_TRUE(gyro.found) << "found by its GUID";
    EXPECT_TRUE(gyro.has_gyro);
    EXPECT_EQ(gyro.name, "Motion Pad");
    // A rate of 2 at sensitivity 4 reads -1024, with the sign turned round. The output ends at
    // 1536, so on a meter 360 pixels wide the needle moves -1024 / 1536 * 180 = -120 pixels from
    // the centre.
    EXPECT_FLOAT_EQ(gyro.output, -1024.0f);
    EXPECT_FLOAT_EQ(controller_gyro_offset(gyro.output, 360.0f), -120.0f) << "two thirds of the left half";

    // With the GUID emptied the device id 3 has to find the first pad. That record still holds a
    // rate of 1, but gyro_valid is 0, so the rate must read as 0 and not as the stale value.
    m().settings.device_name[0][0] = '\0';
    m().pad_device_id[0] = 3;
    pads[0].gyro_valid = 0;
    gyro = controller_gyro_probe(&m(), pads, 2);
    EXPECT_TRUE(gyro.found) << "found by its device id";
    EXPECT_FALSE(gyro.has_gyro);
    EXPECT_EQ(gyro.rate, 0.0f);
    pads[0].gyro_valid = 1;
    pads[0].gyro = -100.0f;
    // At the ratio of the earlier reading, 128 for each unit of rate times sensitivity, -100 * 4
    // would give 51200; the output is held at 1536, the end of the meter.
    EXPECT_EQ(controller_gyro_probe(&m(), pads, 2).output, 1536.0f) << "clamped";

    // Of two pads of one model, the meter reads the player's own.
    LauncherPadInfo twins[] = {pad_record(3, "Twin", kGuidA), pad_record(4, "Twin", kGuidA)};
    for (LauncherPadInfo& twin : twins) twin.gyro_valid = 1;
    twins[0].gyro = 1.0f;
    twins[1].gyro = 2.0f;
    // Both twins match the GUID, so the device id 4 has to decide; a search by GUID alone would
    // stop at the first and read 1.
    launcher_model_set_source(&m(), 0, 2, 4, "Twin", kGuidA);
    EXPECT_FLOAT_EQ(controller_gyro_probe(&m(), twins, 2).rate, 2.0f);
}

TEST_F(ControllerConfig, camera_and_shortcut_captures)
{
    FakeModProvider provider;
    provider.features.push_back(fake_feature("voxel", "camera", "Voxel Camera", "3D"));
    provider.features.push_back(fake_feature("voxel", "sky", "Sky", "3D"));
    // The model keeps a pointer to this table, so the table and its provider must live as long as
    // the checks. Changes made to the provider's features below are seen through it at the next
    // call.
    OrbelLauncherCModProvider table = provider.table(true);
    m().mod_provider = &table;
    EXPECT_FALSE(controller_camera_offered(&m()));
    provider.features[0].record.has_camera_controls = 1;
    EXPECT_FALSE(controller_camera_offered(&m())) << "the feature is not enabled";
    provider.features[0].record.enabled = 1;
    EXPECT_TRUE(controller_camera_offered(&m()));
    // A provider without this callback cannot be asked about its features, so the camera section
    // is not offered even though an enabled feature with camera controls is still there.
    table.feature_get = nullptr;
    EXPECT_FALSE(controller_camera_offered(&m()));

    // A button capture and a hotkey capture are marked as running, to show that the camera capture
    // ends both.
    m().cap_active = 1;
    m().hotkey_capture = 1;
    controller_camera_capture(&m(), 11);
    EXPECT_EQ(m().camera_capture, 1);
    EXPECT_EQ(m().camera_capture_index, 11);
    EXPECT_EQ(m().cap_active + m().hotkey_capture, 0);
    // The flag is cleared first, so that the refused index 12 cannot pass for a capture left over
    // from index 11.
    m().camera_capture = 0;
    controller_camera_capture(&m(), 12);
    EXPECT_EQ(m().camera_capture, 0) << "twelve actions";

    // Five shortcuts make 0 to 4 the valid indexes: 1 starts and 5 is refused. A shortcut capture
    // shares cap_active and cap_button with the pad bindings, and cap_host_shortcut tells the two
    // apart.
    m().host_shortcut_count = 5;
    m().cap_active = 0;
    EXPECT_TRUE(controller_shortcut_capture(&m(), 1, true));
    EXPECT_EQ(m().cap_active, 1);
    EXPECT_EQ(m().cap_host_shortcut, 1);
    EXPECT_EQ(m().cap_button, 1);
    EXPECT_EQ(m().cap_from_pad, 1);
    m().cap_active = 0;
    EXPECT_FALSE(controller_shortcut_capture(&m(), 5, false));
    // With the host's shortcuts switched off even the valid index 0 is refused. cap_active was set
    // to 0 before both refusals, so the last check covers them together.
    m().host_shortcuts = 0;
    EXPECT_FALSE(controller_shortcut_capture(&m(), 0, false));
    EXPECT_EQ(m().cap_active, 0);
}

TEST_F(ControllerConfig, the_zapper_switches_go_into_keybinds_ini)
{
    // The file already holds a comment and another section. Both must survive unchanged while the
    // new section is added at the end after an empty line.
    write_file(root_ / "work" / "keybinds.ini", "; mine\n[player1]\nup = W\n");
    controller_zapper_set(&m(), false, true);
    EXPECT_EQ(m().nes_zapper_mouse, 0);
    EXPECT_EQ(m().nes_zapper_crosshair, 1);
    EXPECT_EQ(read_file(root_ / "work" / "keybinds.ini"),
              "; mine\n[player1]\nup = W\n\n[zapper]\nmouse = false\ncrosshair = true\n");
    // The second change must replace the value inside the existing section; a writer that simply
    // appended would leave two [zapper] sections.
    controller_zapper_set(&m(), true, true);
    EXPECT_EQ(read_file(root_ / "work" / "keybinds.ini"),
              "; mine\n[player1]\nup = W\n\n[zapper]\nmouse = true\ncrosshair = true\n");
}

// How often one frame drawn by draw (in a headless ImGui) shows a text.
template <typename Draw>
int times_shown(const std::string& text, Draw draw)
{
    // Each call draws a fresh frame, so the count reflects the model as it is at that moment.
    const std::string all = frame_text(draw);
    int count = 0;
    // The search goes on one character after the last match, not after its end, and stops when
    // find() returns npos.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
}

TEST_F(ControllerConfig, a_binding_change_that_was_not_written_is_named_under_the_bindings)
{
    create_headless_imgui(1100.0f, 880.0f);
    const LauncherTheme theme = launcher_theme(kThemePsx);
    // The global points at a theme on this test's stack, so it has to be set back to null before
    // the test returns.
    g_th = &theme;
    auto shown = [&](const std::string& text) {
        return times_shown(text, [&] { draw_controller_config_view(&m(), &theme); });
    };
    launcher_model_set_source(&m(), 0, 2, 0, "Pad A", kGuidA);
    EXPECT_TRUE(controller_config_save_profile(&m(), 0));
    EXPECT_EQ(controller_config_save_note(&m()), "");
    EXPECT_EQ(shown("Could not save"), 0);

    {
        // The limit holds for this block only, so that the same write can succeed further down. A
        // file over 16 bytes cannot be written meanwhile, and the save has to report that.
        FileSizeLimit limit(16); // every binding file is longer
        EXPECT_FALSE(controller_config_save_profile(&m(), 0)) << "no \"Input Profile Saved!\"";
    }
    EXPECT_EQ(controller_config_save_note(&m()), "Could not save bindings to input.ini.");
    EXPECT_EQ(shown("Could not save bindings to input.ini."), 1) << "under the pad table";
    // The note has to appear exactly once in each layout. Hiding the bindings removes the pad
    // table it stood under, and so does a keyboard player, so it needs another place in both
    // cases.
    m().hide_bindings = 1;
    EXPECT_EQ(shown("Could not save bindings to input.ini."), 1) << "under the source";
    m().hide_bindings = 0;
    m().settings.input_source[0] = 1;
    EXPECT_EQ(shown("Could not save bindings to input.ini."), 1) << "a keyboard player has no pad table";

    // The Zapper's switches of a host without a NES store.
    {
        FileSizeLimit limit(16);
        controller_zapper_set(&m(), false, true);
    }
    // The note names the file of the latest failure: keybinds.ini takes the place of input.ini,
    // which was still named before this write.
    EXPECT_EQ(controller_config_save_note(&m()), "Could not save bindings to keybinds.ini.");
    EXPECT_EQ(m().nes_zapper_crosshair, 1) << "the switch holds for this run";
    // The same values are set again. The write must be tried although the model already holds
    // them, or the file would stay behind and the note would remain.
    controller_zapper_set(&m(), false, true);
    EXPECT_EQ(controller_config_save_note(&m()), "") << "written";
    EXPECT_EQ(shown("Could not save"), 0);
    g_th = nullptr;
    ImGui::DestroyContext();
}

// Hotkeys are set on the settings page: a hotkey that config.ini could not
// take is named there, under the hotkeys.
TEST_F(ControllerConfig, a_hotkey_that_was_not_written_is_named_under_the_hotkeys)
{
    create_headless_imgui(1100.0f, 880.0f);
    const LauncherTheme theme = launcher_theme(kThemePsx);
    auto shown = [&](const std::string& text) { return times_shown(text, [&] { panel_hotkeys_draw(&m(), &theme); }); };
    {
        FileSizeLimit limit(16);
        // Hotkey 0 becomes F2 without a modifier. The write fails here, and the identical call
        // after the block has to try again and clear the note.
        launcher_binds_set_hotkey(&m(), 0, SDL_SCANCODE_F2, 0);
    }
    EXPECT_EQ(controller_config_save_note(&m()), "Could not save bindings to config.ini.");
    EXPECT_EQ(shown("Could not save bindings to config.ini."), 1);
    launcher_binds_set_hotkey(&m(), 0, SDL_SCANCODE_F2, 0);
    EXPECT_EQ(shown("Could not save"), 0) << "written";
    ImGui::DestroyContext();
}

TEST_F(ControllerConfig, the_first_card_names_the_netplay_seat)
{
    OrbelLauncherCNetplayCallbacks table{};
    // SetUp has already run init() without a netplay table, so the table goes into the host first
    // and init() runs again to bring it into the model.
    install_fake_netplay(&host_, &table, &settings_);
    int context = 0;
    // The context only has to be non-null here; the last checks set it to null and expect seat 1.
    table.ctx = &context;
    init();
    FakeNetplay& np = fake_netplay();
    // Seats count from 1, so a launch slot of 2 gives seat 3. With slot -1 the member list
    // decides: Ada's slot 4 gives seat 5. When her slot is -1 too, her position counts: second in
    // the list is seat 2. If nothing fits, the seat is 1.
    const struct {
        int fill, valid, slot;
        std::vector<OrbelLauncherCNetplayMember> members;
        const char* name;
        int seat;
    } cases[] = {
        {1, 1, 2, {}, "Ada", 3},
        {1, 1, -1, {fake_member(0, "Bo", 1, 0), fake_member(4, "Ada", 0, 1)}, "Ada", 5},
        {0, 1, 2, {fake_member(-1, "Bo", 1, 0), fake_member(-1, "Ada", 0, 1)}, "Ada", 2},
        {1, 0, 2, {fake_member(1, "Bo", 1, 0)}, "Ada", 1},
        {1, 0, 2, {fake_member(1, "Bo", 1, 0)}, "", 1},
    };
    for (const auto& c : cases) {
        np.fill_answer = c.fill;
        np.launch.valid = c.valid;
        np.launch.local_slot = c.slot;
        np.members = c.members;
        std::snprintf(m().settings.player_name, sizeof m().settings.player_name, "%s", c.name);
        // The table's own name is emptied in every case, so that it cannot find a member where the
        // settings' name does not.
        np.player_name = "";
        EXPECT_EQ(controller_netplay_seat(&m()), c.seat) << c.slot << " " << c.members.size();
    }
    // Without a name of its own the player goes by the table's name.
    np.fill_answer = 0;
    np.members = {fake_member(6, "Cy", 0, 1)};
    m().settings.player_name[0] = '\0';
    np.player_name = "Cy";
    EXPECT_EQ(controller_netplay_seat(&m()), 7);
    table.ctx = nullptr;
    EXPECT_EQ(controller_netplay_seat(&m()), 1) << "no context";
    m().netplay = nullptr;
    EXPECT_EQ(controller_netplay_seat(&m()), 1) << "no table";
    // The fake netplay is shared between tests, so its answers are put back before the next one
    // uses it.
    reset_fake_netplay();
}

TEST_F(ControllerConfig, the_controller_page_draws_the_configuration_view_only_where_the_profile_lists_it)
{
    create_headless_imgui(1100.0f, 880.0f);
    const LauncherTheme theme = launcher_theme(kThemePsx);
    g_th = &theme;
    // The height the page took in one frame.
    auto page_height = [&] {
        // The page is laid out inside a window of its own, and the distance the cursor moves down
        // is its height. A page that draws nothing leaves the cursor where it was and gives
        // exactly 0.
        ImGui::NewFrame();
        ImGui::Begin("page");
        const float top = ImGui::GetCursorPosY();
        draw_controller_page(&m(), &theme, 1100.0f);
        const float height = ImGui::GetCursorPosY() - top;
        ImGui::End();
        ImGui::EndFrame();
        return height;
    };
    page_height(); // a fitted section takes its content's height a frame later
    const float full = page_height();
    EXPECT_GT(full, 0.0f) << "the PlayStation lists the view";
    m().hide_bindings = 1;
    const float hidden = page_height();
    EXPECT_GT(hidden, 0.0f) << "the source section stays";
    EXPECT_LT(hidden, full) << "without the binding table and the shortcuts";
    m().hide_bindings = 0;
    // The list ends with a null pointer. It holds "controller", which must not be mistaken for the
    // configuration view.
    const char* const others[] = {"game", "controller", "hotkeys", nullptr};
    // A copy is changed, so the shared PlayStation profile stays intact for other tests. The model
    // points at this copy while the page is drawn.
    LauncherSystemProfile profile = kSystemProfilePsx;
    profile.controller_panels = others;
    m().profile = &profile;
    EXPECT_EQ(page_height(), 0.0f) << "other panels are not drawn here";
    profile.controller_panels = nullptr;
    EXPECT_EQ(page_height(), 0.0f);
    g_th = nullptr;
    ImGui::DestroyContext();
}

// Runs the whole launcher from a script of steps, then judges the screenshots it took. Host and
// settings must be filled in before run(); the rename flag is a global and would carry over from
// one run to the next.
class ControllerPages : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        s_rename_open = false;
    }
    void TearDown() override
    {
        s_rename_open = false;
        WindowSandbox::TearDown();
    }
};

// Pixels of a colour in a rectangle.
int pixels_of(const Picture& p, const ImVec4& c, int x0, int y0, int x1, int y1, int tolerance = 24)
{
    // The theme's channels run from 0 to 1. Adding 0.5 before the cast rounds to the nearest
    // value: 0.5 * 255 = 127.5 becomes 128 instead of 127.
    const int r = static_cast<int>(c.x * 255 + 0.5f), g = static_cast<int>(c.y * 255 + 0.5f),
              b = static_cast<int>(c.z * 255 + 0.5f);
    int count = 0;
    // The right and bottom edges are exclusive, so 48 to 230 by 150 to 162 covers 182 x 12 pixels.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) count += p.distance(x, y, r, g, b) <= tolerance ? 1 : 0;
    return count;
}

// The brightest pixel (sum of channels) of a rectangle.
int brightest(const Picture& p, int x0, int y0, int x1, int y1)
{
    int most = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) most = std::max(most, p.at(x, y)[0] + p.at(x, y)[1] + p.at(x, y)[2]);
    return most;
}

// The columns of a row band holding text brighter than the background.
std::pair<int, int> text_extent(const Picture& p, int y0, int y1)
{
    // Both stay -1 when the band holds no bright pixel, so a caller comparing the last column with
    // a position sees a missing text as a failure.
    int first = -1, last = -1;
    // The outer 30 columns on each side are left out. One bright pixel is enough for a column,
    // hence the break, and the scan from left to right makes the last hit the right end of the
    // text.
    for (int x = 30; x < p.width - 30; ++x)
        for (int y = y0; y < y1; ++y)
            if (p.at(x, y)[0] + p.at(x, y)[1] + p.at(x, y)[2] > 300) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// Holds the PlayStation colours for the tests that keep that console; the Super Nintendo test
// looks up its own theme.
const LauncherTheme kTheme = launcher_theme(kThemePsx);

// The sections of the view at the default window size: the source section's
// heading at y 150..162 with "Rename Gamepad" at 364..515 x 182..214, the
// binding section's heading at 316..328 and, for a gamepad player, the Cross
// button at 418..557 x 350..382.
TEST_F(ControllerPages, the_controller_page_shows_the_players_source_bindings_and_shortcuts)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.input_source[0] = 1;
    // The steps are joined by semicolons. park_pointer() is followed directly by the next step,
    // while shot_arg() and click() need a semicolon after them.
    EXPECT_EQ(run(park_pointer() + "view:controller;wait:3;" + shot_arg("keyboard.png") + ";quit", &settings_,
                  make_disc("game.cue").c_str()),
              kLauncherClosed);
    settings_.input_source[0] = 2;
    std::snprintf(settings_.device_name[0], 40, "%s", kGuidA);
    // The click lands in the middle of the Cross button, (418 + 557) / 2 = 487 by (350 + 382) / 2
    // = 366. The pointer is parked again before the picture, so that the colour seen is the
    // capture's and not that of a hovered button.
    const std::string script = park_pointer() + "view:controller;wait:3;" + shot_arg("pad.png") + ";" +
                               click(487, 366) + ";wait:2;" + park_pointer() + "wait:2;" + shot_arg("capture.png") +
                               ";key:escape;wait:2;" + shot_arg("cancelled.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);

    const Picture keyboard = read_png(shot("keyboard.png"));
    const Picture pad = read_png(shot("pad.png"));
    const Picture capture = read_png(shot("capture.png"));
    const Picture cancelled = read_png(shot("cancelled.png"));
    for (const Picture* p : {&keyboard, &pad, &capture, &cancelled}) {
        // Every position below is meant for a window 1100 pixels wide, so a picture of another
        // size ends the test here.
        ASSERT_EQ(p->width, 1100);
        EXPECT_GT(pixels_of(*p, kTheme.heading, 48, 150, 230, 162), 40) << "CONTROLLER - PLAYER 1";
        EXPECT_GT(pixels_of(*p, kTheme.heading, 48, 316, 280, 328), 40) << "GAMEPAD BINDINGS - PLAYER 1";
    }
    // A keyboard player: disabled Rename, the notice, and the host shortcuts
    // right under it; a gamepad player: the table where they were.
    EXPECT_LT(brightest(keyboard, 380, 190, 500, 206) + 60, brightest(pad, 380, 190, 500, 206)) << "Rename is disabled";
    EXPECT_GT(pixels_of(keyboard, kTheme.heading, 48, 424, 180, 436), 40) << "HOST SHORTCUTS";
    EXPECT_EQ(pixels_of(pad, kTheme.heading, 48, 424, 180, 436), 0);
    EXPECT_GT(text_extent(keyboard, 350, 364).second, 300) << "the notice about choosing a gamepad";
    // "Rewind" has only a pad button, 170 pixels wide from x 114.
    for (int x : {116, 282}) EXPECT_LE(keyboard.distance(x, 466, kControl[0], kControl[1], kControl[2]), 6) << x;
    // The button runs from x 114 to 284, so 116 and 282 lie just inside it and 290 just outside.
    // Together they fix its width, which a single point could not.
    EXPECT_GT(keyboard.distance(290, 466, kControl[0], kControl[1], kControl[2]), 6);

    // The narrow tolerance of 6 keeps other colours near the accent out of the count. The picture
    // before the capture has to give 0, or the 500 pixels expected next would prove nothing.
    EXPECT_EQ(pixels_of(pad, kTheme.accent, 420, 352, 556, 380, 6), 0);
    EXPECT_GT(pixels_of(capture, kTheme.accent, 420, 352, 556, 380, 6), 500) << "the Cross button waits for a button";
    EXPECT_GT(pixels_of(capture, kTheme.warn, 48, 700, 700, 740), 40) << "Map an input to Cross";
    EXPECT_EQ(pixels_of(cancelled, kTheme.accent, 420, 352, 556, 380, 6), 0) << "Escape cancels";
    EXPECT_EQ(pixels_of(cancelled, kTheme.warn, 48, 700, 700, 740), 0);
}

TEST_F(ControllerPages, the_rename_dialog_opens_over_the_controller_page)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.input_source[0] = 2;
    std::snprintf(settings_.device_name[0], 40, "%s", kGuidA);
    // Cancel sits at 390..510 x 479..511 in the centred dialog.
    const std::string script = park_pointer() + "view:controller;wait:3;prompt:rename_pad;wait:3;" +
                               shot_arg("open.png") + ";" + click(450, 495) + ";wait:3;" + park_pointer() + "wait:2;" +
                               shot_arg("closed.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    const Picture open = read_png(shot("open.png"));
    const Picture closed = read_png(shot("closed.png"));
    ASSERT_EQ(open.width, 1100);
    const int top = title_top(open);
    // Both bounds are needed: title_top() gives -1 when no dialog is found, and the upper bound
    // rules out one that sits too low.
    EXPECT_GT(top, 300) << "a centred dialog";
    EXPECT_LT(top, 400);
    EXPECT_EQ(title_top(closed), -1) << "Cancel closed it";
    // The launcher ran in this process, so the dialog's flag can be read directly after it has
    // closed.
    EXPECT_FALSE(s_rename_open);
}

TEST_F(ControllerPages, the_credits_page_shows_the_credits_or_the_default_sentence)
{
    SKIP_WITHOUT_DISPLAY();
    EXPECT_EQ(run(park_pointer() + "view:credits;wait:3;" + shot_arg("default.png") + ";quit", &settings_,
                  make_disc("game.cue").c_str()),
              kLauncherClosed);
    host_.credits_text = "Ada";
    EXPECT_EQ(run(park_pointer() + "view:credits;wait:3;" + shot_arg("given.png") + ";quit", &settings_,
                  make_disc("game.cue").c_str()),
              kLauncherClosed);
    const Picture fallback = read_png(shot("default.png"));
    const Picture given = read_png(shot("given.png"));
    ASSERT_EQ(fallback.width, 1100);
    ASSERT_EQ(given.width, 1100);
    for (const Picture* p : {&fallback, &given})
        EXPECT_GT(pixels_of(*p, kTheme.heading, 48, 150, 140, 162), 40) << "the CREDITS heading";
    // The text line under the heading: the default sentence is about 290
    // pixels long, "Ada" under 40.
    const auto sentence = text_extent(fallback, 182, 200);
    const auto name = text_extent(given, 182, 200);
    // Both texts must begin at the same left edge, x 48, so that the lengths compared here are
    // those of the texts and not of a shifted line.
    EXPECT_NEAR(sentence.first, 48, 2);
    EXPECT_GT(sentence.second - sentence.first, 250);
    EXPECT_NEAR(name.first, 48, 2);
    EXPECT_LT(name.second - name.first, 40);
}

TEST_F(ControllerPages, the_first_card_names_the_netplay_seat)
{
    SKIP_WITHOUT_DISPLAY();
    OrbelLauncherCNetplayCallbacks table{};
    install_fake_netplay(&host_, &table, &settings_);
    int context = 0;
    table.ctx = &context;
    FakeNetplay& np = fake_netplay();
    np.launch.valid = 1;
    const char* shots[] = {"seat1.png", "seat3.png", "seat3b.png"};
    // Slots count from 0, so these are seats 1, 3 and 3. The third run repeats the second: two
    // equal pictures show that the difference between the first two comes from the seat and not
    // from chance between runs.
    const int slots[] = {0, 2, 2};
    for (int i = 0; i < 3; ++i) {
        np.launch.local_slot = slots[i];
        EXPECT_EQ(run(park_pointer() + "wait:4;" + shot_arg(shots[i]) + ";quit", &settings_,
                      make_disc("game.cue").c_str()),
                  kLauncherClosed);
    }
    reset_fake_netplay();
    const Picture one = read_png(shot(shots[0]));
    const Picture three = read_png(shot(shots[1]));
    const Picture again = read_png(shot(shots[2]));
    ASSERT_EQ(one.width, 1100);
    // The cards' titles: player 1's from x 440, player 2's from x 766.
    auto differing = [](const Picture& a, const Picture& b, int x0, int x1) {
        int n = 0;
        // The band of rows covers the titles. A pixel counts as different only beyond a distance
        // of 40, and the comparison adds 1 or 0 to the sum.
        for (int y = 100; y < 200; ++y)
            for (int x = x0; x < x1; ++x) n += a.distance(x, y, b.at(x, y)[0], b.at(x, y)[1], b.at(x, y)[2]) > 40;
        return n;
    };
    EXPECT_GT(differing(one, three, 440, 750), 10) << "PLAYER 1 / NETPLAY became PLAYER 3 / NETPLAY";
    EXPECT_EQ(differing(three, again, 440, 750), 0);
    EXPECT_EQ(differing(one, three, 766, 1076), 0) << "player 2's card";
}

// A Super Nintendo host offering the mouse, the gyro and the Zapper, with an
// enabled camera mod, in a window 2,300 pixels tall so that every section
// shows: the gyro meter at 48..408 x 741..767, the binding table's heading
// at y 1521..1533, the crosshair check box at 48..80 x 1926..1956.
TEST_F(ControllerPages, another_consoles_page_shows_the_sections_its_host_offers)
{
    SKIP_WITHOUT_DISPLAY();
    host_.platform_name = "SUPER NINTENDO";
    host_.platform_id = "snes";
    host_.media_noun = "ROM";
    host_.host_shortcuts = 0;
    host_.offer_mouse = 1;
    host_.offer_motion = 1;
    host_.offer_zapper = 1;
    // The host holds a pointer to the table made from this provider, so both have to outlive
    // run().
    FakeModProvider provider;
    provider.features.push_back(fake_feature("voxel", "camera", "Voxel Camera", "3D"));
    provider.features[0].record.has_camera_controls = 1;
    provider.features[0].record.enabled = 1;
    OrbelLauncherCModProvider table = provider.table(true);
    host_.mod_provider = &table;
    settings_.input_source[0] = 1;
    const fs::path rom = root_ / "roms" / "game.sfc";
    write_file(rom, std::string(65536, '\x22'));
    // The window is resized before the view is opened, so the layout is settled when the picture
    // is taken. The click at 64, 1940 falls inside the crosshair check box, after the picture, so
    // it does not show there.
    const std::string script = park_pointer() + "size:1100x2300;view:controller;wait:3;" + shot_arg("snes.png") + ";" +
                               click(64, 1940) + ";wait:2;quit";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);
    // A missing file becomes "(none)", so the check below fails with a readable message instead of
    // reading an empty optional.
    const std::string keybinds = read_file(root_ / "work" / "keybinds.ini").value_or("(none)");
    // One click on the crosshair writes both switches, the mouse's unchanged value included.
    EXPECT_NE(keybinds.find("[zapper]\nmouse = false\ncrosshair = true\n"), std::string::npos) << keybinds;

    const Picture p = read_png(shot("snes.png"));
    ASSERT_EQ(p.width, 1100);
    ASSERT_EQ(p.height, 2300);
    const LauncherTheme snes = launcher_theme(launcher_theme_kind("snes"));
    // The meter spans x 48 to 408, so its centre is at 228, within the strip from 226 to 231. The
    // strips to the left and right must hold none of this colour, which rules out a needle
    // elsewhere.
    EXPECT_GT(pixels_of(p, snes.warn, 226, 746, 231, 764), 20) << "no pad: the needle stands in the centre, in warn";
    EXPECT_EQ(pixels_of(p, snes.warn, 50, 746, 220, 764) + pixels_of(p, snes.warn, 236, 746, 406, 764), 0);
    EXPECT_EQ(pixels_of(p, snes.accent, 50, 746, 406, 764, 12), 0) << "no bar";
    EXPECT_GT(pixels_of(p, snes.heading, 48, 1521, 280, 1533), 40) << "INPUT BINDINGS - PLAYER 1";
}

} // namespace
} // namespace launcher_test
