// Gamepad polling with SDL2 virtual pads (no display needed): slots, ids,
// unplugging, the eight-pad limit, the rest test and held buttons; and the
// input-source and capture-state operations of the model.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/virtual_pads.h"

namespace launcher_test {
namespace {

// Drives the launcher's pad polling through virtual pads, and the model's input-source and capture
// functions directly. A pad attached to the fixture gets a slot at the next poll; after that its
// buttons, axes and rest values are queried by device id, not by list position. Tests therefore
// attach or detach, poll, and only then press, move and query. The tests on the second fixture
// need no pad: they call the model functions after init() and check the settings and capture
// fields left behind.
class Gamepads : public ::testing::Test {
protected:
    void SetUp() override { pads_.start(); }
    void TearDown() override { pads_.stop(); }

    // Keeps the returned count so that listed() can look at the same poll's result. Capacity is
    // passed on unchecked, so it must not exceed the 16 entries of records_.
    int poll(int capacity = kLauncherMaxPads)
    {
        count_ = launcher_input_poll(records_, capacity, 0);
        return count_;
    }

    // Scans only the first count_ records, because entries past them may be left over from an
    // earlier, longer poll. A device that has gone therefore reads as unlisted only after poll()
    // has run again.
    bool listed(int device_id) const
    {
        for (int i = 0; i < count_; ++i)
            if (records_[i].device_id == device_id) return true;
        return false;
    }

    VirtualPads pads_;
    // Twice the eight-pad limit, so a poll may ask for 16 and show that the limit comes from the
    // launcher and not from the buffer.
    LauncherPadInfo records_[16] = {};
    int count_ = 0;
};

TEST_F(Gamepads, a_poll_reports_each_pad_with_a_nonzero_id_its_name_and_guid)
{
    EXPECT_EQ(poll(), 0);
    const int a = pads_.attach("Pad A");
    const int b = pads_.attach("Pad B");
    ASSERT_EQ(poll(), 2);
    EXPECT_NE(records_[0].device_id, 0) << "0 means no pad to every launcher field";
    EXPECT_NE(records_[0].device_id, records_[1].device_id);
    EXPECT_TRUE(listed(pads_.device_id(a)));
    EXPECT_TRUE(listed(pads_.device_id(b)));
    EXPECT_STREQ(records_[0].name, "Pad A");
    // SDL writes its 16-byte joystick GUID as two hex digits a byte, hence 32 characters.
    EXPECT_EQ(std::strlen(records_[0].guid), 32u);
    EXPECT_EQ(records_[0].gyro_valid, 0);
    // Neither a null array nor a zero capacity is an error: both report no pads, even with two
    // attached. These calls bypass poll(), so count_ stays at 2.
    EXPECT_EQ(launcher_input_poll(nullptr, 8, 0), 0);
    EXPECT_EQ(launcher_input_poll(records_, 0, 0), 0);
}

TEST_F(Gamepads, unplugging_the_middle_pad_closes_only_its_slot)
{
    const int a = pads_.attach();
    const int b = pads_.attach();
    const int c = pads_.attach();
    ASSERT_EQ(poll(), 3);
    // The ids are taken while all three pads are attached, since b's is still needed for the
    // queries after it is unplugged.
    const int id_a = pads_.device_id(a);
    const int id_b = pads_.device_id(b);
    const int id_c = pads_.device_id(c);
    // The button is held through the unplugging, so the zero mask afterwards shows a closed slot
    // and not merely a pad with nothing pressed. No poll is needed between a press and reading the
    // mask.
    pads_.press(b, SDL_CONTROLLER_BUTTON_A);
    EXPECT_EQ(launcher_input_gamepad_button_mask(id_b), 1u << SDL_CONTROLLER_BUTTON_A);

    pads_.detach(b);
    ASSERT_EQ(poll(), 2);
    EXPECT_TRUE(listed(id_a));
    EXPECT_TRUE(listed(id_c));
    EXPECT_FALSE(listed(id_b));
    EXPECT_EQ(launcher_input_gamepad_button_mask(id_b), 0u) << "its slot was closed";
    EXPECT_EQ(launcher_input_gamepad_at_rest(id_b), 1) << "a capture must not wait on an unplugged pad";

    pads_.press(c, SDL_CONTROLLER_BUTTON_START);
    EXPECT_EQ(launcher_input_gamepad_button_mask(id_c), 1u << SDL_CONTROLLER_BUTTON_START) << "c kept its slot";
    const int d = pads_.attach();
    // This poll opens d; without it the press below would go to a pad that has no slot yet.
    ASSERT_EQ(poll(), 3);
    pads_.press(d, SDL_CONTROLLER_BUTTON_B);
    EXPECT_EQ(launcher_input_gamepad_button_mask(pads_.device_id(d)), 1u << SDL_CONTROLLER_BUTTON_B)
        << "a new pad takes the freed slot";
}

TEST_F(Gamepads, a_ninth_pad_is_neither_reported_nor_opened)
{
    for (int i = 0; i < 9; ++i) pads_.attach();
    EXPECT_EQ(poll(16), 8) << "at most eight records whatever the capacity";
    // Virtual pads are numbered from 0 in the order they were attached, so index 8 is the ninth.
    const int ninth = pads_.device_id(8);
    EXPECT_FALSE(listed(ninth));
    pads_.press(8, SDL_CONTROLLER_BUTTON_A);
    EXPECT_EQ(launcher_input_gamepad_button_mask(ninth), 0u);
    EXPECT_EQ(poll(3), 3) << "a smaller capacity cuts the list";
}

TEST_F(Gamepads, a_pad_is_at_rest_only_with_every_button_up_and_every_axis_inside_7999)
{
    const int pad = pads_.attach();
    ASSERT_EQ(poll(), 1);
    const int id = pads_.device_id(pad);
    EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1);
    struct Case {
        int axis;
        int value;
        int at_rest;
    };
    // Both sides of the limit in both directions: a distance of 7999 still rests, 8000 does not.
    // The axis goes back to 0 after each case so that one case cannot disturb the next.
    const Case cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTX, 7999, 1},  {SDL_CONTROLLER_AXIS_LEFTX, 8000, 0},
        {SDL_CONTROLLER_AXIS_RIGHTY, -7999, 1}, {SDL_CONTROLLER_AXIS_RIGHTY, -8000, 0},
    };
    for (const Case& c : cases) {
        pads_.move(pad, c.axis, c.value);
        EXPECT_EQ(launcher_input_gamepad_at_rest(id), c.at_rest) << c.axis << " at " << c.value;
        pads_.move(pad, c.axis, 0);
    }
    pads_.move(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(launcher_input_gamepad_at_rest(id), 0) << "a pulled trigger";
    // The trigger is released first, leaving the D-pad button as the only reason for the pad not
    // to be at rest.
    pads_.move(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    pads_.press(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    EXPECT_EQ(launcher_input_gamepad_at_rest(id), 0);
    pads_.press(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    // Presses add up, since nothing released the D-pad button: bit 13 for left and bit 9 for the
    // left shoulder give 0x2200.
    EXPECT_EQ(launcher_input_gamepad_button_mask(id),
              (1u << SDL_CONTROLLER_BUTTON_DPAD_LEFT) | (1u << SDL_CONTROLLER_BUTTON_LEFTSHOULDER));
    EXPECT_EQ(launcher_input_gamepad_at_rest(12345), 1) << "an unknown id counts as at rest";
    EXPECT_EQ(launcher_input_gamepad_button_mask(12345), 0u);
}

// Many pads report a trigger at one end of its range while it is released,
// or a stick that rests away from the centre: each axis's rest is what it
// read when the pad was opened, and the rest test measures from there.
TEST_F(Gamepads, an_axis_resting_off_centre_is_at_rest_where_it_rested_when_the_pad_connected)
{
    struct Case {
        const char* what;
        int axis;
        int rest_value; // set before the first poll opens the pad
        int rest;       // launcher_input_gamepad_axis_rest
        int still;      // within 7999 of the rest
        int moved;      // 8000 or more away from it
    };
    // The trigger's values are the virtual pad's raw ones: raw 20000 reads
    // about 26383 through the gamepad mapping, raw -32768 reads 0.
    const Case cases[] = {
        {"trigger reporting full while released", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, 32767, 20000, -32768},
        {"stick axis at its negative end", SDL_CONTROLLER_AXIS_LEFTX, -32768, -32768, -24769, 0},
        {"stick resting far right of centre", SDL_CONTROLLER_AXIS_RIGHTY, 12000, 12000, 19999, 20000},
        {"stick resting far left of centre", SDL_CONTROLLER_AXIS_LEFTY, -12000, -12000, -4001, -4000},
        {"a little drift counts as centred", SDL_CONTROLLER_AXIS_LEFTX, 5000, 0, 7999, 8000},
        {"drift on the other side", SDL_CONTROLLER_AXIS_RIGHTX, -7999, 0, -7999, -8000},
    };
    // Each case needs a newly opened pad, because the rest is read at opening. For a rest of
    // 12000, 19999 is 7999 away and still at rest, while 20000 is 8000 away and moved. The drift
    // cases show that a first reading within 7999 of zero is stored as 0: had 5000 been kept, 8000
    // would be only 3000 away and would wrongly count as at rest.
    for (const Case& c : cases) {
        const int pad = pads_.attach();
        // Must come before the poll: moved later, the axis would count as displaced from a centred
        // rest instead of resting here.
        pads_.move(pad, c.axis, c.rest_value);
        ASSERT_EQ(poll(), 1) << c.what;
        // Opening sets a trigger to SDL's first reading of it; the pad's own
        // reports, still at rest, come with the next pump.
        pads_.move(pad, c.axis, c.rest_value);
        ASSERT_EQ(poll(), 1);
        const int id = pads_.device_id(pad);
        EXPECT_EQ(launcher_input_gamepad_axis_rest(id, c.axis), c.rest) << c.what;
        EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1) << c.what << ": a capture must not wait forever";
        pads_.move(pad, c.axis, c.still);
        EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1) << c.what << " at " << c.still;
        pads_.move(pad, c.axis, c.moved);
        EXPECT_EQ(launcher_input_gamepad_at_rest(id), 0) << c.what << " at " << c.moved;
        pads_.move(pad, c.axis, c.rest_value);
        EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1) << c.what << ": back at its rest";
        // Only the axis that was off centre may have a rest of its own; the others must stay at 0.
        for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis) {
            if (axis == c.axis) continue;
            EXPECT_EQ(launcher_input_gamepad_axis_rest(id, axis), 0) << c.what << ", axis " << axis;
        }
        pads_.detach(pad);
        // The poll after the detach frees the slot, so the next case's pad is opened afresh and is
        // again the only one listed.
        ASSERT_EQ(poll(), 0);
    }

    // The rest belongs to the pad that was opened: a pad taking a freed slot
    // measures its own.
    const int centred = pads_.attach();
    ASSERT_EQ(poll(), 1);
    EXPECT_EQ(launcher_input_gamepad_axis_rest(pads_.device_id(centred), SDL_CONTROLLER_AXIS_TRIGGERRIGHT), 0);
    // Full pull is the very value the first case recorded as its rest. Had that rest stayed with
    // the slot, this pulled trigger would count as released.
    pads_.move(centred, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(launcher_input_gamepad_at_rest(pads_.device_id(centred)), 0) << "a pulled trigger";
    EXPECT_EQ(launcher_input_gamepad_axis_rest(12345, SDL_CONTROLLER_AXIS_LEFTX), 0) << "an unknown id";
    // Valid axes run from 0 to SDL_CONTROLLER_AXIS_MAX - 1; the values just outside both ends read
    // 0, like an unknown id.
    EXPECT_EQ(launcher_input_gamepad_axis_rest(pads_.device_id(centred), -1), 0);
    EXPECT_EQ(launcher_input_gamepad_axis_rest(pads_.device_id(centred), SDL_CONTROLLER_AXIS_MAX), 0);
}

TEST_F(Gamepads, shutdown_closes_every_pad)
{
    const int pad = pads_.attach();
    ASSERT_EQ(poll(), 1);
    // A held button makes the zero mask after shutdown meaningful, since the pad itself is still
    // attached.
    pads_.press(pad, SDL_CONTROLLER_BUTTON_X);
    launcher_input_shutdown();
    EXPECT_EQ(launcher_input_gamepad_button_mask(pads_.device_id(pad)), 0u);
    EXPECT_EQ(launcher_input_first_open_pad(), nullptr);
}

using InputSources = LauncherSandbox;

TEST_F(InputSources, a_source_is_clamped_and_a_gamepad_keeps_its_name_and_guid)
{
    init();
    // Player 9 is clamped to the last index, 7, and source 5 to 2, the gamepad. The missing name
    // is replaced by a default one.
    launcher_model_set_source(&m(), 9, 5, 42, nullptr, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(m().settings.input_source[7], 2);
    EXPECT_EQ(m().pad_device_id[7], 42);
    EXPECT_STREQ(m().pad_display_name[7], "Gamepad");
    EXPECT_STREQ(m().settings.device_name[7], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(m().settings.pad_mode[7], 1) << "a gamepad player plays analog";

    // The id and GUID passed here are dropped, because source 1 is not a gamepad; the player's
    // earlier pad must not linger in either field.
    launcher_model_set_source(&m(), 7, 1, 42, "Pad", "guid");
    EXPECT_EQ(m().settings.input_source[7], 1);
    EXPECT_EQ(m().pad_device_id[7], 0);
    EXPECT_STREQ(m().settings.device_name[7], "");
    EXPECT_EQ(m().settings.pad_mode[7], 2) << "a keyboard has no sticks";

    // Player -3 is clamped to 0. The keyboard is chosen first to put the mode at a known 2, which
    // the switch to source 0 must then leave alone.
    launcher_model_set_source(&m(), -3, 1, 0, nullptr, nullptr);
    ASSERT_EQ(m().settings.pad_mode[0], 2);
    launcher_model_set_source(&m(), -3, 0, 0, nullptr, nullptr);
    EXPECT_EQ(m().settings.input_source[0], 0);
    EXPECT_EQ(m().settings.pad_mode[0], 2) << "none keeps the mode";
}

TEST_F(InputSources, a_capture_starts_only_for_a_button_the_profile_has)
{
    init();
    m().hotkey_capture = 1;
    m().camera_capture = 1;
    // The profile's 24 buttons are numbered 0 to 23, so 24 is the first one refused. A refusal
    // returns the button count, as -1 shows by giving 24 too, and starts no capture.
    EXPECT_EQ(launcher_model_begin_capture(&m(), 24), 24);
    EXPECT_EQ(m().cap_active, 0);
    EXPECT_EQ(launcher_model_begin_capture(&m(), -1), 24);
    EXPECT_EQ(m().cap_active, 0);
    launcher_model_begin_capture(&m(), 23);
    EXPECT_EQ(m().cap_active, 1);
    EXPECT_EQ(m().cap_button, 23);
    EXPECT_EQ(m().cap_allow_mouse, 1);
    EXPECT_EQ(m().hotkey_capture, 0) << "a binding capture ends the others";
    EXPECT_EQ(m().camera_capture, 0);
    m().profile = nullptr;
    EXPECT_EQ(launcher_model_begin_capture(&m(), 12), 12) << "twelve buttons without a profile";
}

TEST_F(InputSources, map_all_walks_the_24_pad_inputs_once_and_ends_with_nothing_pending)
{
    init();
    launcher_model_begin_map_all(&m());
    EXPECT_EQ(m().map_all_active, 0) << "a keyboard player has no pad to map";
    // Source 2 with an empty GUID, then the same pad with one: the GUID alone decides whether the
    // walk may start.
    launcher_model_set_source(&m(), 0, 2, 3, "Pad", "");
    launcher_model_begin_map_all(&m());
    EXPECT_EQ(m().map_all_active, 0) << "a pad without a GUID has no profile to write";
    launcher_model_set_source(&m(), 0, 2, 3, "Pad", "0300000000000000");
    launcher_model_begin_map_all(&m());
    ASSERT_EQ(m().map_all_active, 1);

    std::vector<int> captured;
    // The guard stops a walk that fails to end after 30 steps, so the test fails on the comparison
    // below instead of hanging. Advancing without binding anything is enough to reach the next
    // input.
    for (int guard = 0; guard < 30 && m().cap_active; ++guard) {
        EXPECT_EQ(m().cap_from_pad, 1);
        captured.push_back(m().cap_button);
        launcher_model_map_all_advance(&m());
        // The step past the 24th input ends the walk, so there is no further capture that would
        // have to wait for a release.
        if (m().map_all_active) {
            EXPECT_EQ(m().cap_wait_release, 1) << "waits for the pad to come to rest";
        }
    }
    EXPECT_EQ(captured, std::vector<int>(kPsxGamepadBindOrder, kPsxGamepadBindOrder + 24));
    EXPECT_EQ(m().map_all_active, 0);
    EXPECT_EQ(m().cap_active, 0);
    EXPECT_EQ(m().cap_from_pad, 0);

    // Player 0 still has a pad with a GUID, so only the change of profile can be the reason for
    // the refusal.
    m().profile = &kSystemProfileN64;
    launcher_model_begin_map_all(&m());
    EXPECT_EQ(m().map_all_active, 0) << "map all is the PlayStation's";
}

TEST_F(InputSources, assist_bindings_reset_to_the_host_defaults_only_when_there_are_any)
{
    init();
    // 77 stands for a binding the player changed. The first reset must leave it, since
    // has_default_settings is not yet set; the second replaces key and pad bindings from
    // default_settings.
    m().settings.host_shortcut_key[0] = 77;
    launcher_model_reset_assist_bindings(&m());
    EXPECT_EQ(m().settings.host_shortcut_key[0], 77);
    m().has_default_settings = 1;
    m().default_settings.host_shortcut_key[0] = 5;
    m().default_settings.host_shortcut_pad[1] = 1003;
    launcher_model_reset_assist_bindings(&m());
    EXPECT_EQ(m().settings.host_shortcut_key[0], 5);
    EXPECT_EQ(m().settings.host_shortcut_pad[1], 1003);
}

} // namespace
} // namespace launcher_test
