// Routing input to a waiting binding capture: Escape cancels every capture,
// hotkeys skip lone modifiers, host shortcuts take axis directions, single
// buttons and chords (but not "back" alone), PlayStation pad captures take
// only the player's own pad and keep the d-pad to the d-pad slots, the N64
// keyboard path takes pad input at its own threshold, an axis that rests
// off centre binds a move away from its rest, mice bind as 512 + n,
// and without a capture every event is the UI's. What a capture binds is
// read back from the binding files and labels.
#include <SDL.h>

#include "launcher/app/frame_loop.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/platform/imgui_sdl_platform.h"
#include "tests/launcher/imgui_test_support.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/virtual_pads.h"

namespace launcher_test {
namespace {

// The event is filled in by hand and never passes through SDL's queue, so SDL's own keyboard and
// modifier state stays untouched. Modifiers reach the code under test only through keysym.mod,
// which is why a shifted key has to be given its mods here.
SDL_Event key_down(SDL_Scancode scancode, SDL_Keycode sym = SDLK_UNKNOWN, int mods = KMOD_NONE)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = static_cast<Uint16>(mods);
    return e;
}

// `which` is the SDL instance ID, not the index that VirtualPads hands out. The event alone does
// not change what SDL reads from the pad, so a test that needs a button to count as held also
// calls pads_.press.
SDL_Event pad_button(SDL_JoystickID which, int button, bool down = true)
{
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.which = which;
    e.cbutton.button = static_cast<Uint8>(button);
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

// Values must fit Sint16, -32768 to 32767. As with buttons, the axis SDL reads from the pad stays
// where it was unless the test moves the virtual pad too.
SDL_Event pad_axis(SDL_JoystickID which, int axis, int value)
{
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = which;
    e.caxis.axis = static_cast<Uint8>(axis);
    e.caxis.value = static_cast<Sint16>(value);
    return e;
}

SDL_Event mouse_down(int button)
{
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = static_cast<Uint8>(button);
    e.button.state = SDL_PRESSED;
    return e;
}

// The same event let go: key up or mouse button up.
SDL_Event released(SDL_Event e)
{
    // The event comes in by value, so the caller's press stays usable. Whatever is not a key press
    // turns into a mouse button up, so pass only events from key_down or mouse_down.
    e.type = e.type == SDL_KEYDOWN ? SDL_KEYUP : SDL_MOUSEBUTTONUP;
    e.key.state = SDL_RELEASED;
    e.button.state = SDL_RELEASED;
    return e;
}

// Each test starts with one virtual pad attached and already polled. The helpers are public
// because a TEST_F body is a member of a subclass, and protected members could not be reached
// there through the CaptureRouting& that the case functions receive.
class CaptureRouting : public LauncherSandbox {
public:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        // The console bindings are held outside the model (the call takes none), so they are
        // dropped both before and after a test to keep one test's bindings out of the next.
        console_binds_unload_all();
        pads_.start();
        init();
        launcher_binds_load(&m(), nullptr, nullptr); // the files in the sandbox's working folder
        pad_ = pads_.attach();
        LauncherPadInfo records[kLauncherMaxPads];
        // Exactly the pad just attached must be found. If the count differs, the ASSERT leaves
        // SetUp before which_ is set, and gtest then skips the test body.
        ASSERT_EQ(launcher_input_poll(records, kLauncherMaxPads, 0), 1);
        which_ = pads_.instance(pad_);
    }
    void TearDown() override
    {
        pads_.stop();
        console_binds_unload_all();
        LauncherSandbox::TearDown();
    }

    // Public, for the case tables' functions.
    bool route(const SDL_Event& e) { return launcher_route_capture_event(&m(), &e); }
    // Every binding file, to show that nothing was bound.
    std::string bindings()
    {
        // A missing file reads as "-" and an empty one as nothing, so merely creating a file
        // already changes the result. The N64's input.cfg is not part of this snapshot; the N64
        // cases read it themselves.
        std::string all;
        for (const char* name : {"keybinds.ini", "input.ini", "config.ini"})
            all += name + std::string(":") + read_file(root_ / "work" / name).value_or("-") + "\n";
        return all;
    }
    // The source input.ini holds for one of player 1's pad inputs.
    std::string pad_source(int slot)
    {
        // The section name carries the GUID that clear_pad_source and pad_capture assign, so
        // without one of those calls, or another use of that GUID, the answer is "(no profile)".
        const std::string text = read_file(root_ / "work" / "input.ini").value_or("");
        const size_t section = text.find("[mapping.03000000]\n");
        if (section == std::string::npos) return "(no profile)";
        std::string key = kKeys[slot];
        // Keys are padded to nine characters in input.ini, so "up" is searched as a newline, "up"
        // with seven spaces, then " = ". The leading newline keeps "up" from matching inside
        // "ls_up".
        key.resize(9, ' ');
        const size_t line = text.find("\n" + key + " = ", section);
        if (line == std::string::npos) return "(no line)";
        // Skips the newline (1), the padded key (9) and " = " (3), so the value starts 13
        // characters after the match. If no newline follows, the oversized length makes substr
        // stop at the end of the text.
        const size_t value = line + 1 + key.size() + 3;
        return text.substr(value, text.find('\n', value) - value);
    }
    // Player 1's pad input slot unbound, so a capture shows in input.ini.
    void clear_pad_source(int slot)
    {
        // Players are counted from 0 in the model call and from 1 in the binding call; both mean
        // the same player here. Afterwards pad_source gives "none" for the slot, which is how a
        // refused input is told from a bound one.
        launcher_model_set_source(&m(), 0, 2, pads_.device_id(pad_), "Pad", "03000000");
        launcher_binds_set_pad_button(&m(), 1, slot, 0, 0, 0);
    }
    // The position in this table is the slot number used throughout the tests: 0 to 3 are the
    // d-pad, 8 is l1, 9 is l2, 16 to 19 the left stick and 20 to 23 the right stick.
    static constexpr const char* kKeys[24] = {"up", "down", "left", "right", "triangle", "circle", "cross",
                                              "square", "l1", "l2", "r1", "r2", "l3", "r3", "start", "select",
                                              "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down",
                                              "rs_left", "rs_right"};

    // A PlayStation pad capture of button for player 1 on the virtual pad.
    void pad_capture(int button)
    {
        // The pad is assigned to player 1 first, because a capture listens only to the configured
        // player's own pad. The cap_from_pad flag follows launcher_model_begin_capture, the order
        // used for capture flags in all these tests.
        launcher_model_set_source(&m(), 0, 2, pads_.device_id(pad_), "Pad", "03000000");
        m().config_player = 0;
        launcher_model_begin_capture(&m(), button);
        m().cap_from_pad = 1;
    }

    // No source is assigned to a player here, so a shortcut binds without the pad belonging to
    // anyone.
    void host_shortcut_capture(int slot)
    {
        launcher_model_begin_capture(&m(), slot);
        m().cap_from_pad = 1;
        m().cap_host_shortcut = 1;
    }

    VirtualPads pads_;
    // The index VirtualPads uses for press, move and detach. Events need which_ instead; mixing
    // the two up addresses a different pad or none.
    int pad_ = 0;
    SDL_JoystickID which_ = 0;
};

// A false result from route leaves the event to the UI, a true one means the capture took it. The
// file snapshot also shows that none of these events was bound on the way.
TEST_F(CaptureRouting, without_a_capture_every_event_goes_to_the_ui)
{
    const std::string before = bindings();
    EXPECT_FALSE(route(key_down(SDL_SCANCODE_ESCAPE)));
    EXPECT_FALSE(route(pad_button(which_, SDL_CONTROLLER_BUTTON_A)));
    EXPECT_FALSE(route(mouse_down(SDL_BUTTON_LEFT)));
    m().camera_capture = 2; // only 1 means a camera capture waits
    EXPECT_FALSE(route(key_down(SDL_SCANCODE_A)));
    EXPECT_EQ(bindings(), before);
}

TEST_F(CaptureRouting, a_key_or_button_the_ui_saw_go_down_is_released_in_the_ui_during_a_capture)
{
    // Space on a focused capture button starts the capture while the key is
    // still down; a UI that never sees it go up holds it (and the button)
    // forever, and the next Space press is lost.
    create_headless_imgui(800, 600);
    // Torn down however the checks end: later tests start without a UI.
    struct Ui {
        ~Ui()
        {
            ui_platform_shutdown();
            ImGui::DestroyContext();
        }
    } ui;
    ASSERT_TRUE(ui_platform_init(nullptr));
    LauncherPlatform platform{};
    platform.width = platform.pixel_width = 800;
    platform.height = platform.pixel_height = 600;
    const std::string before = bindings();
    // The `held` functions capture nothing, so they convert to plain function pointers. They ask
    // ImGui itself what it believes is down, not SDL.
    const struct {
        const char* what;
        SDL_Event press;
        bool (*held)();
    } cases[] = {
        {"Space", key_down(SDL_SCANCODE_SPACE, SDLK_SPACE), [] { return ImGui::GetIO().KeysDown[SDL_SCANCODE_SPACE]; }},
        {"left button", mouse_down(SDL_BUTTON_LEFT), [] { return ImGui::GetIO().MouseDown[0]; }},
    };
    // The press is sent before the capture starts and its release while the capture waits. Each is
    // followed by a new frame before ImGui's state is read.
    for (const auto& c : cases) {
        launcher_route_event(&platform, &m(), c.press);
        ui_platform_new_frame(&platform);
        EXPECT_TRUE(c.held()) << c.what;
        launcher_model_begin_capture(&m(), 6);
        launcher_route_event(&platform, &m(), released(c.press));
        ui_platform_new_frame(&platform);
        EXPECT_FALSE(c.held()) << c.what;
        EXPECT_EQ(m().cap_active, 1) << c.what << ": a release binds nothing and the capture keeps waiting";
        // Ends the capture so that the next case starts without one. Otherwise the left button
        // press would go to the waiting capture instead of the UI, and could be bound.
        EXPECT_TRUE(route(key_down(SDL_SCANCODE_ESCAPE)));
    }
    EXPECT_EQ(bindings(), before);
    EXPECT_EQ(platform.quit_requested, 0);
}

TEST_F(CaptureRouting, escape_cancels_every_capture_and_binds_nothing)
{
    const std::string before = bindings();
    // All kinds of capture are switched on together, with a map-all step other than 0, so the
    // checks below show that a single Escape resets every one of them rather than the first it
    // finds.
    launcher_model_begin_capture(&m(), 5);
    m().map_all_active = 1;
    m().map_all_step = 7;
    m().cap_wait_release = 1;
    m().hotkey_capture = 1;
    m().camera_capture = 1;
    EXPECT_TRUE(route(key_down(SDL_SCANCODE_ESCAPE)));
    EXPECT_EQ(m().cap_active, 0);
    EXPECT_EQ(m().hotkey_capture, 0);
    EXPECT_EQ(m().camera_capture, 0);
    EXPECT_EQ(m().map_all_active, 0);
    EXPECT_EQ(m().map_all_step, 0);
    EXPECT_EQ(m().cap_wait_release, 0);
    EXPECT_EQ(bindings(), before);
    EXPECT_FALSE(route(key_down(SDL_SCANCODE_ESCAPE))) << "the next Escape is the UI's again";
}

TEST_F(CaptureRouting, a_hotkey_capture_skips_lone_modifiers_and_keeps_the_modifier_state)
{
    m().hotkey_capture = 1;
    m().hotkey_capture_index = 3;
    // Shift on its own is consumed but does not finish the capture; otherwise no combination with
    // Shift could ever be entered.
    EXPECT_TRUE(route(key_down(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT)));
    // The pad button is swallowed as well, although it binds nothing: while a hotkey capture
    // waits, the UI must not react to it.
    EXPECT_TRUE(route(pad_button(which_, SDL_CONTROLLER_BUTTON_A)));
    EXPECT_FALSE(fs::exists(root_ / "work" / "config.ini"));
    EXPECT_EQ(m().hotkey_capture, 1);
    // The F1 event carries KMOD_LSHIFT itself, as SDL reports a held modifier with each key, and
    // "Shift+F1" comes out.
    EXPECT_TRUE(route(key_down(SDL_SCANCODE_F1, SDLK_F1, KMOD_LSHIFT)));
    // The whole file is compared, so index 3 must write the PauseDimmed line and nothing else.
    EXPECT_EQ(read_file(root_ / "work" / "config.ini"), "[KeyMap]\nPauseDimmed = Shift+F1\n");
    EXPECT_STREQ(m().hotkey_label[3], "Shift+F1");
    EXPECT_EQ(m().hotkey_capture, 0);
}

TEST_F(CaptureRouting, a_camera_capture_takes_the_next_key)
{
    // The NES keeps its camera keys in its own keybinds.ini.
    fs::remove(root_ / "work" / "keybinds.ini");
    // The profile is switched before loading, because the load writes the template of the current
    // profile when the file is missing. With the old file left in place, no [camera] section would
    // be created.
    m().profile = &kSystemProfileNes;
    launcher_binds_load(&m(), nullptr, nullptr);
    const std::string before = read_file(root_ / "work" / "keybinds.ini").value_or("(none)");
    ASSERT_NE(before.find("\n[camera]\n"), std::string::npos) << "a missing file gets the NES template";
    m().camera_capture = 1;
    m().camera_capture_index = 11;
    EXPECT_TRUE(route(mouse_down(SDL_BUTTON_LEFT)));
    EXPECT_EQ(m().camera_capture, 1) << "only a key ends a camera capture";
    EXPECT_TRUE(route(key_down(SDL_SCANCODE_Q)));
    EXPECT_EQ(m().camera_capture, 0);
    std::string expected = before;
    // The 17 characters replaced are "toggle = Keypad 0"; the newline stays. Comparing the
    // complete text then proves that index 11 changed the toggle line alone.
    expected.replace(expected.find("toggle = Keypad 0\n"), 17, "toggle = Q");
    EXPECT_EQ(read_file(root_ / "work" / "keybinds.ini"), expected);
    EXPECT_STREQ(m().nes_camera_label[11], "Q");
}

TEST_F(CaptureRouting, host_shortcut_pads_take_axis_directions_buttons_and_chords)
{
    struct Case {
        const char* what;
        void (*act)(CaptureRouting&);
        // An axis direction is 100 + 2 * axis, plus 1 for the positive side: axis 2 gives 104 and
        // 105, axis 5 positive gives 111. A single button is its SDL number plus 1, so Y (3) gives
        // 4 and 0 stays free for "none". A chord is 1000 plus a bit mask: Back (4) with A (0) is
        // 1000 + 16 + 1 = 1017.
        int code; // 0: still waiting
    };
    const Case cases[] = {
        {"stick at 19999", [](CaptureRouting& t) { t.route(pad_axis(t.which_, 2, 19999)); }, 0},
        {"stick at -19999", [](CaptureRouting& t) { t.route(pad_axis(t.which_, 2, -19999)); }, 0},
        {"stick at 20000", [](CaptureRouting& t) { t.route(pad_axis(t.which_, 2, 20000)); }, 105},
        {"stick at -20000", [](CaptureRouting& t) { t.route(pad_axis(t.which_, 2, -20000)); }, 104},
        {"right trigger", [](CaptureRouting& t) { t.route(pad_axis(t.which_, 5, 32767)); }, 111},
        {"button Y", [](CaptureRouting& t) { t.route(pad_button(t.which_, SDL_CONTROLLER_BUTTON_Y)); }, 4},
        {"back alone", [](CaptureRouting& t) { t.route(pad_button(t.which_, SDL_CONTROLLER_BUTTON_BACK)); }, 0},
        {"back held, then A",
         [](CaptureRouting& t) {
             // The virtual pad is pressed as well as the event sent, so Back really reads as held
             // when A arrives. A's own event says nothing about other buttons.
             t.pads_.press(t.pad_, SDL_CONTROLLER_BUTTON_BACK);
             t.route(pad_button(t.which_, SDL_CONTROLLER_BUTTON_BACK));
             t.route(pad_button(t.which_, SDL_CONTROLLER_BUTTON_A));
         },
         1000 + ((1 << SDL_CONTROLLER_BUTTON_BACK) | (1 << SDL_CONTROLLER_BUTTON_A))},
        {"a release", [](CaptureRouting& t) { t.route(pad_button(t.which_, SDL_CONTROLLER_BUTTON_A, false)); }, 0},
    };
    for (const Case& c : cases) {
        // The stored code is cleared for each case, so a case that should keep waiting cannot pass
        // or fail on the code left by the one before.
        m().settings.host_shortcut_pad[1] = 0;
        // The chord case leaves Back held on the virtual pad. Without letting it go, a button in a
        // later case could be taken as part of a chord.
        pads_.press(pad_, SDL_CONTROLLER_BUTTON_BACK, false);
        host_shortcut_capture(1);
        c.act(*this);
        EXPECT_EQ(m().settings.host_shortcut_pad[1], c.code) << c.what;
        EXPECT_EQ(m().cap_active, c.code == 0 ? 1 : 0) << c.what;
    }
    EXPECT_EQ(pad_source(8), "(no profile)") << "host shortcuts live in the settings record";

    // A slot beyond the host's shortcuts stores nothing but ends the capture.
    host_shortcut_capture(1);
    // With a count of 1 only slot 0 exists, so slot 1 is the first one out of range. The capture
    // must still end, or it would go on swallowing input.
    m().host_shortcut_count = 1;
    m().settings.host_shortcut_pad[1] = 0;
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_Y));
    EXPECT_EQ(m().settings.host_shortcut_pad[1], 0);
    EXPECT_EQ(m().cap_active, 0);
}

TEST_F(CaptureRouting, a_host_shortcut_key_is_stored_by_scancode)
{
    launcher_model_begin_capture(&m(), 0);
    m().cap_host_shortcut = 1;
    // No keycode is given, so the sym is SDLK_UNKNOWN and the stored value can only come from the
    // scancode.
    route(key_down(SDL_SCANCODE_F5));
    EXPECT_EQ(m().settings.host_shortcut_key[0], SDL_SCANCODE_F5);
    EXPECT_EQ(read_file(root_ / "work" / "keybinds.ini").value_or("").find("F5"), std::string::npos);
    EXPECT_EQ(m().cap_active, 0);
}

TEST_F(CaptureRouting, playstation_pad_captures_keep_the_dpad_to_the_dpad_slots)
{
    struct Case {
        int slot;
        int button;
        bool binds;
    };
    // A d-pad slot takes just its own direction: slot 0 (up) refuses both d-pad left and A. Slot 4
    // (triangle) refuses the d-pad but accepts A, since face buttons may be rearranged freely.
    const Case cases[] = {
        {0, SDL_CONTROLLER_BUTTON_DPAD_UP, true},   {0, SDL_CONTROLLER_BUTTON_DPAD_LEFT, false},
        {0, SDL_CONTROLLER_BUTTON_A, false},        {3, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true},
        {4, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false}, {4, SDL_CONTROLLER_BUTTON_A, true},
        {12, SDL_CONTROLLER_BUTTON_START, true},
    };
    for (const Case& c : cases) {
        clear_pad_source(c.slot);
        pad_capture(c.slot);
        route(pad_button(which_, c.button));
        // input.ini stores SDL's own button names, such as "dpup" for d-pad up, so the expected
        // text is taken from SDL instead of being spelled out again.
        const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(c.button));
        EXPECT_EQ(pad_source(c.slot), c.binds ? name : "none") << "slot " << c.slot << " button " << c.button;
        // A refused button leaves the capture waiting for a better one; the next case simply
        // begins a new capture over it.
        EXPECT_EQ(m().cap_active, c.binds ? 0 : 1) << "slot " << c.slot << " button " << c.button;
    }
}

TEST_F(CaptureRouting, playstation_sticks_bind_only_stick_slots_but_triggers_bind_any)
{
    struct Case {
        int slot;
        int axis;
        int value;
        const char* source; // "none": nothing bound
    };
    // The threshold includes 20000 itself. Unlike the d-pad slots, a stick slot accepts directions
    // other than its own: slot 16 (ls_up) takes "leftx+" and slot 19 (ls_right) takes "righty-".
    // The value -32768 matters because its positive counterpart does not fit Sint16. Slot 8 (l1)
    // refuses a stick even at full but takes a trigger.
    const Case cases[] = {
        {16, SDL_CONTROLLER_AXIS_LEFTX, 19999, "none"},
        {16, SDL_CONTROLLER_AXIS_LEFTX, 20000, "leftx+"},
        {19, SDL_CONTROLLER_AXIS_RIGHTY, -32768, "righty-"},
        {8, SDL_CONTROLLER_AXIS_LEFTY, 32767, "none"},
        {8, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000, "lefttrigger+"},
    };
    for (const Case& c : cases) {
        clear_pad_source(c.slot);
        pad_capture(c.slot);
        route(pad_axis(which_, c.axis, c.value));
        EXPECT_EQ(pad_source(c.slot), c.source) << c.slot << " " << c.axis << " " << c.value;
    }
}

// Many pads report a released trigger at full, or a stick off centre: a
// capture waits only until the pad is back where it rested, and binds a move
// away from there, pulling such a trigger to its other end included.
TEST_F(CaptureRouting, an_axis_resting_off_centre_binds_when_it_moves_away_from_its_rest)
{
    struct Case {
        const char* what;
        int slot;
        int axis;
        int rest;   // raw, as the pad reports it released
        int jitter; // near the rest: binds nothing
        int moved;
        const char* source;
    };
    // The third case shows why distance is measured from the rest and not from the centre: 22000
    // is past the usual 20000 but only 7000 from the rest at 15000, so it binds nothing. -5000 is
    // close to the centre but 20000 away from the rest, so it binds "righty-".
    const Case cases[] = {
        {"trigger at full pulled to the other end", 9, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, 30000, -32768,
         "lefttrigger-"},
        {"stick at its negative end pushed across", 18, SDL_CONTROLLER_AXIS_LEFTX, -32768, -30000, 32767, "leftx+"},
        {"stick resting off centre pushed back", 20, SDL_CONTROLLER_AXIS_RIGHTY, 15000, 22000, -5000, "righty-"},
    };
    for (const Case& c : cases) {
        // Every case attaches a new pad, so no rest position or axis value is carried over from
        // the case before.
        const int pad = pads_.attach();
        pads_.move(pad, c.axis, c.rest);
        LauncherPadInfo records[kLauncherMaxPads];
        // Two pads are expected: the one from SetUp and this case's.
        ASSERT_EQ(launcher_input_poll(records, kLauncherMaxPads, 0), 2);
        pads_.move(pad, c.axis, c.rest); // its own report, after opening
        ASSERT_EQ(launcher_input_poll(records, kLauncherMaxPads, 0), 2);
        // Player 1 has to be moved over to the new pad, since the capture would ignore events from
        // a pad that is not the player's.
        launcher_model_set_source(&m(), 0, 2, pads_.device_id(pad), "Pad", "03000000");
        launcher_binds_set_pad_button(&m(), 1, c.slot, 0, 0, 0);
        m().config_player = 0;
        launcher_model_begin_capture(&m(), c.slot);
        m().cap_from_pad = 1;
        m().cap_wait_release = 1;
        // The pad moves, and its event carries what the gamepad reads.
        const SDL_JoystickID which = pads_.instance(pad);
        // Raw and gamepad values can differ: SDL reports a gamepad trigger from 0 to 32767, while
        // the raw axis starts at -32768. The event is therefore filled with the value read back
        // after the move.
        auto move = [&](int raw) {
            pads_.move(pad, c.axis, raw);
            route(pad_axis(which, c.axis,
                           SDL_GameControllerGetAxis(SDL_GameControllerFromInstanceID(which),
                                                     static_cast<SDL_GameControllerAxis>(c.axis))));
        };
        // The first report near the rest only ends the wait. A wait that insisted on the axis
        // being near zero would never end for a trigger resting at 32767.
        move(c.jitter);
        EXPECT_EQ(m().cap_wait_release, 0) << c.what << ": the pad is back at its rest";
        EXPECT_EQ(pad_source(c.slot), "none") << c.what;
        // The same value again, now that the capture is really listening. The first move could not
        // show this, because the wait alone would have kept it from binding.
        move(c.jitter);
        EXPECT_EQ(pad_source(c.slot), "none") << c.what << ": jitter at the rest";
        EXPECT_EQ(m().cap_active, 1) << c.what;
        move(c.moved);
        EXPECT_EQ(pad_source(c.slot), c.source) << c.what;
        EXPECT_EQ(m().cap_active, 0) << c.what;
        // Detaching and polling again brings the count back to one, which the next case relies on
        // when it expects two.
        pads_.detach(pad);
        ASSERT_EQ(launcher_input_poll(records, kLauncherMaxPads, 0), 1);
    }
}

TEST_F(CaptureRouting, playstation_pad_captures_ignore_other_pads_and_wait_for_release)
{
    const int other = pads_.attach();
    LauncherPadInfo records[kLauncherMaxPads];
    ASSERT_EQ(launcher_input_poll(records, kLauncherMaxPads, 0), 2);
    clear_pad_source(5);
    pad_capture(5);
    route(pad_button(pads_.instance(other), SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(pad_source(5), "none") << "another pad's press is not player 1's";

    m().cap_wait_release = 1;
    // Holding the button on the virtual pad matters: the end of the wait depends on the pad being
    // at rest, not merely on another event arriving.
    pads_.press(pad_, SDL_CONTROLLER_BUTTON_A);
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(m().cap_wait_release, 1) << "the pad is still held";
    pads_.press(pad_, SDL_CONTROLLER_BUTTON_A, false);
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_A, false));
    EXPECT_EQ(m().cap_wait_release, 0);
    EXPECT_EQ(pad_source(5), "none") << "coming to rest binds nothing";
    // The wait is over, so this press binds from its event alone, without the virtual pad being
    // pressed.
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_X));
    EXPECT_EQ(pad_source(5), "x");

    // Without a pad of its own the player binds nothing.
    clear_pad_source(5);
    pad_capture(5);
    // Cleared after pad_capture, because that helper assigns the pad to player 1 again.
    m().pad_device_id[0] = 0;
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_X));
    EXPECT_EQ(pad_source(5), "none");
}

TEST_F(CaptureRouting, a_pad_binding_during_map_all_moves_on_to_the_next_input)
{
    // Both slots start unbound, so the names read at the end can only come from this run. The
    // helper also gives player 1 the pad that map-all listens to.
    clear_pad_source(0);
    clear_pad_source(1);
    launcher_model_begin_map_all(&m());
    ASSERT_EQ(m().cap_button, 0);
    // Binding the first input starts the capture of the second at once and makes it wait for
    // release; otherwise the d-pad up still held by the player could be offered to the next slot
    // as well.
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_DPAD_UP));
    EXPECT_EQ(m().cap_active, 1);
    EXPECT_EQ(m().cap_button, kPsxGamepadBindOrder[1]);
    EXPECT_EQ(m().cap_wait_release, 1);
    // The pad is at rest: the next poll clears the wait, then a held d-pad
    // down binds the second slot without a button event.
    launcher_poll_pad_capture(&m());
    EXPECT_EQ(m().cap_wait_release, 0);
    // Only the pad's state changes and no event is routed, so the binding has to come from the
    // poll reading the held button.
    pads_.press(pad_, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    launcher_poll_pad_capture(&m());
    EXPECT_EQ(pad_source(0), "dpup");
    EXPECT_EQ(pad_source(1), "dpdown");
    EXPECT_EQ(m().cap_button, kPsxGamepadBindOrder[2]);
}

TEST_F(CaptureRouting, keyboard_captures_bind_keys_and_mouse_buttons_by_profile)
{
    launcher_model_begin_capture(&m(), 6);
    // Slot 1 is the second key of an input: K joins X in "cross     = X, K" and appears in the
    // alternative label.
    m().cap_slot = 1;
    route(pad_button(which_, SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(m().cap_active, 1) << "a keyboard capture ignores pads";
    route(key_down(SDL_SCANCODE_K));
    // cap_slot is not set again, yet Mouse5 lands in the first key's place, so the second-key
    // choice does not carry over to a new capture.
    launcher_model_begin_capture(&m(), 7);
    // SDL numbers X2 as 5, which makes the bound code 512 + 5 = 517 and the label "Mouse5".
    route(mouse_down(SDL_BUTTON_X2));
    launcher_model_begin_capture(&m(), 7);
    // Set after launcher_model_begin_capture, as this applies to one capture only.
    m().cap_allow_mouse = 0;
    route(mouse_down(SDL_BUTTON_LEFT));
    EXPECT_EQ(m().cap_active, 1) << "mice only where the capture allows them";
    const std::string keybinds = read_file(root_ / "work" / "keybinds.ini").value_or("");
    EXPECT_NE(keybinds.find("[player1]\nup"), std::string::npos);
    EXPECT_NE(keybinds.find("cross     = X, K\nsquare    = Mouse5\n"), std::string::npos) << keybinds;
    EXPECT_STREQ(m().bind_label_kb_alt[0][6], "K");
    EXPECT_STREQ(m().bind_label_kb[0][7], "Mouse5");

    // The N64 keeps two slots in input.cfg, not in the PlayStation's store.
    m().profile = &kSystemProfileN64;
    launcher_model_begin_capture(&m(), 2);
    m().config_player = 1;
    route(key_down(SDL_SCANCODE_Z));
    EXPECT_EQ(m().cap_active, 0);
    EXPECT_EQ(read_file(root_ / "work" / "keybinds.ini").value_or(""), keybinds);
    const std::string cfg = read_file(root_ / "work" / "input.cfg").value_or("");
    // SDL scancode 29 is the Z key, now the first key of B. The input named Z keeps 29 too:
    // binding a key does not take it away from another input.
    EXPECT_NE(cfg.find("\nkb.B.0=key:29\nkb.Z.0=key:29\nkb.Z.1=key:44\n"), std::string::npos) << cfg;
    EXPECT_STREQ(m().bind_label_kb[0][2], "Z") << "the table is every player's";

    // The SNES host reads the generic keybinds.ini, one key per input.
    m().profile = &kSystemProfileSnes;
    // Back to the first player, since the check below looks for the new line between [player1] and
    // [player2].
    m().config_player = 0;
    launcher_model_begin_capture(&m(), 2);
    route(mouse_down(SDL_BUTTON_LEFT));
    EXPECT_EQ(m().cap_active, 1) << "no mouse for a console without a second key";
    // The output is compared as a whole, so one binding must report exactly one write.
    testing::internal::CaptureStdout();
    route(key_down(SDL_SCANCODE_Z));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote keybinds.ini\n");
    EXPECT_EQ(m().cap_active, 0);
    const std::string generic = read_file(root_ / "work" / "keybinds.ini").value_or("");
    EXPECT_EQ(generic.find("# Controller Keybinds\n"), 0u);
    EXPECT_NE(generic.find("right   = Right\n"), std::string::npos);
    // A missing line gives npos, which can never be below the position of [player2], so the
    // comparison fails in that case too.
    const size_t left = generic.find("left    = Z\n");
    EXPECT_TRUE(left > generic.find("[player1]\n") && left < generic.find("[player2]\n")) << generic;
    EXPECT_STREQ(m().bind_label_kb[0][2], "Z");
}

TEST_F(CaptureRouting, the_n64_keyboard_path_of_a_pad_player_binds_pad_input_from_20001)
{
    m().profile = &kSystemProfileN64;
    m().settings.input_source[0] = 2;
    struct Case {
        SDL_Event event;
        bool binds;
        const char* line; // DPAD_UP's first slot in input.cfg afterwards
    };
    // The order of the cases matters. The first expects that input.cfg does not exist yet, and the
    // last that a key press leaves the line written by the case before it. The threshold here is
    // above 20000, so 20000 itself is refused, unlike in the PlayStation and host shortcut
    // captures.
    const Case cases[] = {
        {pad_axis(which_, 1, 20000), false, nullptr},
        {pad_axis(which_, 1, 20001), true, "pad.DPAD_UP.0=axis+:1\n"},
        {pad_axis(which_, 1, -20001), true, "pad.DPAD_UP.0=axis-:1\n"},
        {pad_button(which_, SDL_CONTROLLER_BUTTON_B), true, "pad.DPAD_UP.0=button:1\n"},
        {key_down(SDL_SCANCODE_A), false, "pad.DPAD_UP.0=button:1\n"},
    };
    for (const Case& c : cases) {
        // cap_from_pad is not set: this is the keyboard path, which takes pad input because player
        // 1's input source was set to 2 above.
        launcher_model_begin_capture(&m(), 4);
        route(c.event);
        EXPECT_EQ(m().cap_active, c.binds ? 0 : 1) << "case " << (&c - cases);
        const std::optional<std::string> cfg = read_file(root_ / "work" / "input.cfg");
        if (!c.line) {
            EXPECT_FALSE(cfg.has_value()) << "case " << (&c - cases);
            continue;
        }
        ASSERT_TRUE(cfg.has_value()) << "case " << (&c - cases);
        EXPECT_NE(cfg->find(c.line), std::string::npos) << "case " << (&c - cases) << ": " << *cfg;
        // Both searches must stop at the same place, so the first key of DPAD_UP is still 82,
        // SDL's scancode for the Up key.
        EXPECT_EQ(cfg->find("kb.DPAD_UP.0=key:82\n"), cfg->find("kb.DPAD_UP.0=")) << "the keyboard table stays";
    }
}

} // namespace
} // namespace launcher_test
