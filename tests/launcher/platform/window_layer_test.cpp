// The window layer's parts that need no display: the colour key of pictures
// drawn on a flat background, which pad pictures get it, the display scale
// SDL2 lets us derive, silent failure for missing pictures, where the files
// that come with the launcher are looked for, and how input events become
// the UI's input for each frame.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <SDL.h>
#include <imgui.h>

#include "launcher/app/frame_loop.h"
#include "launcher/platform/imgui_sdl_platform.h"
#include "launcher/platform/launcher_platform.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Feeds the platform functions small tables, hand-made pixel buffers, tiny files and SDL events,
// and compares what comes back. Pixel buffers are flat with four bytes to a pixel, so the alpha of
// pixel i sits at i * 4 + 3. The picture tests write their files below the sandbox's root_ before
// they ask about them. The UiInput tests hand events to ui_platform_process_event first and then
// call frame(), which turns the gathered events into ImGui's input for one frame. Window places
// and minimum sizes are worked out from the display's usable area and the frame around the window.
std::vector<uint8_t> rgba_image(const std::vector<std::array<uint8_t, 4>>& pixels)
{
    std::vector<uint8_t> out;
    for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ColourKey, cuts_exactly_the_pixels_within_the_tolerance_of_the_top_left_colour)
{
    // Key (100, 150, 200); each other pixel moves one channel to the edge of
    // the tolerance or one step past it.
    auto image = rgba_image({{100, 150, 200, 255},
                             {124, 150, 200, 255}, {76, 150, 200, 255}, {100, 174, 200, 255}, {100, 150, 176, 255},
                             {125, 150, 200, 255}, {75, 150, 200, 255}, {100, 125, 200, 255}, {100, 150, 225, 255},
                             {124, 174, 176, 255}});
    // Ten pixels in one row with tolerance 24: 124 is 24 away from 100 and is cut, 125 is 25 away
    // and stays. The last pixel is off by 24 in all three channels and still goes, so each channel
    // is compared by itself; a summed difference would be 72.
    launcher_apply_colour_key(image.data(), 10, 1, 24);
    const uint8_t expected_alpha[10] = {0, 0, 0, 0, 0, 255, 255, 255, 255, 0};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(image[i * 4 + 3], expected_alpha[i]) << "pixel " << i;
        if (i > 0) {
            // The bytes are added as int, so the sum cannot wrap round to 0. It would be 0 for a
            // cut pixel that had been blanked to black.
            EXPECT_NE(image[i * 4] + image[i * 4 + 1] + image[i * 4 + 2], 0) << "colours are kept";
        }
    }
    // Byte 4 is the red of pixel 1, whose alpha has just become 0.
    EXPECT_EQ(image[4], 124) << "a keyed pixel keeps its colour";
}

TEST(ColourKey, no_tolerance_keeps_the_picture_and_a_one_pixel_picture_vanishes)
{
    auto image = rgba_image({{10, 20, 30, 200}, {10, 20, 30, 100}});
    // A negative tolerance switches the key off. Both pixels have the same colour, so even
    // tolerance 0 would have cut them; here their alphas 200 and 100 survive.
    launcher_apply_colour_key(image.data(), 2, 1, -1);
    EXPECT_EQ(image[3], 200);
    EXPECT_EQ(image[7], 100);

    auto single = rgba_image({{10, 20, 30, 255}});
    // The one pixel is its own key and differs from it by 0, which is within tolerance 0.
    launcher_apply_colour_key(single.data(), 1, 1, 0);
    EXPECT_EQ(single[3], 0);
    // Tolerance 0 still keys the exact colour, and the key pixel always goes.
    auto exact = rgba_image({{5, 5, 5, 255}, {5, 5, 5, 255}, {5, 5, 6, 255}});
    launcher_apply_colour_key(exact.data(), 3, 1, 0);
    EXPECT_EQ(exact[3], 0);
    EXPECT_EQ(exact[7], 0);
    // Blue 6 is one step from the key's 5, already too far at tolerance 0.
    EXPECT_EQ(exact[11], 255);
}

class PadPicture : public LauncherSandbox {};

TEST_F(PadPicture, only_a_32_bit_targa_keeps_its_own_alpha)
{
    // Builds the 18-byte Targa header: byte 2 is the image type, where 2 means uncompressed true
    // colour, and byte 16 is the bits per pixel. The other header bytes stay zero, width and
    // height included, so the depth is what tells these files apart. Twelve filler bytes follow.
    auto header = [](uint8_t bits) {
        std::string h(18, '\0');
        h[2] = 2;
        h[16] = static_cast<char>(bits);
        return h + std::string(12, '\x7f');
    };
    write_file(root_ / "pad32.tga", header(32));
    write_file(root_ / "pad24.tga", header(24));
    // Seventeen bytes still include the depth at index 16, which says 32. The expected 24
    // therefore shows that an incomplete header does not count, whatever depth it gives.
    write_file(root_ / "short.tga", header(32).substr(0, 17));
    // -1 is the tolerance that leaves a picture's alpha alone. Whatever is not a readable 32-bit
    // header falls back to 24, a missing file and a null path included.
    EXPECT_EQ(launcher_pad_picture_tolerance((root_ / "pad32.tga").c_str()), -1);
    EXPECT_EQ(launcher_pad_picture_tolerance((root_ / "pad24.tga").c_str()), 24);
    EXPECT_EQ(launcher_pad_picture_tolerance((root_ / "short.tga").c_str()), 24);
    EXPECT_EQ(launcher_pad_picture_tolerance((root_ / "missing.tga").c_str()), 24);
    EXPECT_EQ(launcher_pad_picture_tolerance(nullptr), 24);
}

TEST_F(PadPicture, a_missing_or_broken_picture_gives_an_empty_texture_without_a_word)
{
    write_file(root_ / "broken.tga", "not a picture");
    // Both captures have to start before the first load, and each one runs until its GetCaptured
    // call below.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const char* path : {"missing.tga", "broken.tga"}) {
        const LauncherTexture t = load_impl((root_ / path).c_str(), 24);
        EXPECT_EQ(t.id, 0u) << path;
        EXPECT_EQ(t.width, 0) << path;
        EXPECT_EQ(t.height, 0) << path;
    }
    EXPECT_EQ(load_impl(nullptr, -1).id, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DisplayScale, is_the_drawable_over_the_window_width_and_never_zero)
{
    EXPECT_FLOAT_EQ(launcher_display_scale(1100, 1100), 1.0f);
    EXPECT_FLOAT_EQ(launcher_display_scale(1100, 2200), 2.0f);
    // A zero window width would divide by zero and a zero drawable width would give scale 0, so
    // both fall back to 1.
    EXPECT_FLOAT_EQ(launcher_display_scale(0, 1100), 1.0f);
    EXPECT_FLOAT_EQ(launcher_display_scale(1100, 0), 1.0f);
    EXPECT_FLOAT_EQ(launcher_display_scale(-5, -5), 1.0f);
}

TEST(WindowPlace, the_window_keeps_its_size_where_it_fits_the_usable_area_and_is_cut_to_it_where_not)
{
    struct Case {
        const char* what;
        LauncherRect usable;
        LauncherFrame frame;
        LauncherRect place;
    };
    // Centring halves the spare room: (1280 - 1100) / 2 = 90 and (1024 - 880) / 2 = 72. The frame,
    // 30 above and 4 on the other sides, comes off the usable area first: 900 - 34 leaves a height
    // of 866. Where the framed window fits, (1024 - 34 - 880) / 2 = 55 is added to the 30 above,
    // giving y = 85. With no room left the size stops at 1 by 1 instead of going negative.
    const Case cases[] = {
        {"fits, centred", {0, 0, 1280, 1024}, {}, {90, 72, 1100, 880}},
        {"too short", {0, 0, 1280, 800}, {}, {90, 0, 1100, 800}},
        {"a panel above, on a second display", {1920, 32, 1280, 768}, {}, {2010, 32, 1100, 768}},
        {"too narrow and too short", {0, 0, 1024, 600}, {}, {0, 0, 1024, 600}},
        {"the frame makes it too short", {0, 0, 1280, 900}, {30, 4, 4, 4}, {90, 30, 1100, 866}},
        {"the frame fits around it", {0, 0, 1280, 1024}, {30, 4, 4, 4}, {90, 85, 1100, 880}},
        {"no room at all", {0, 0, 6, 20}, {30, 4, 4, 4}, {4, 30, 1, 1}},
    };
    for (const Case& c : cases) {
        const LauncherRect got = launcher_window_place(1100, 880, c.usable, c.frame);
        EXPECT_EQ(got.x, c.place.x) << c.what;
        EXPECT_EQ(got.y, c.place.y) << c.what;
        EXPECT_EQ(got.width, c.place.width) << c.what;
        EXPECT_EQ(got.height, c.place.height) << c.what;
    }
}

// The smallest window every page lays out in, unless the display has less
// room: then the room, so the footer is never off screen.
TEST(WindowMinimum, is_the_smallest_window_the_pages_lay_out_in_or_what_the_display_has_room_for)
{
    struct Case {
        const char* what;
        LauncherRect usable;
        LauncherFrame frame;
        int width, height;
    };
    // The frame's share is taken off before the comparison: 710 - 8 = 702 and 340 - 34 = 306, both
    // below the usual minimum, so the room wins.
    const Case cases[] = {
        {"room to spare", {0, 0, 1280, 1024}, {}, kLauncherMinWidth, kLauncherMinHeight},
        {"a small display", {0, 0, 640, 300}, {}, 640, 300},
        {"the frame takes the room", {0, 0, 710, 340}, {30, 4, 4, 4}, 702, 306},
        {"no room at all", {0, 0, 6, 20}, {30, 4, 4, 4}, 1, 1},
    };
    for (const Case& c : cases) {
        const LauncherSize got = launcher_window_minimum(c.usable, c.frame);
        EXPECT_EQ(got.width, c.width) << c.what;
        EXPECT_EQ(got.height, c.height) << c.what;
    }
    // The first case compares the constants with themselves, so the numbers are pinned here; a
    // changed constant has to be changed here too.
    EXPECT_EQ(kLauncherMinWidth, 704);
    EXPECT_EQ(kLauncherMinHeight, 320);
}

TEST(AssetPath, relative_files_are_found_below_the_executable_and_absolute_ones_as_given)
{
    struct Case {
        const char* base;
        const char* relative;
        const char* expected;
    };
    // A slash is added between the parts just where the base lacks one, and backslashes come out
    // as slashes. A drive letter makes a path absolute when a separator follows it:
    // "D:\\art\\box.tga" stands alone, while "D:" is joined to the base. Null counts as empty on
    // either side.
    const Case cases[] = {
        {"/opt/game/", "assets/img/pad.tga", "/opt/game/assets/img/pad.tga"},
        {"/opt/game", "assets/img/pad.tga", "/opt/game/assets/img/pad.tga"},
        {"C:\\Games\\x\\", "assets\\img\\pad.tga", "C:/Games/x/assets/img/pad.tga"},
        {"/opt/game/", "/srv/art/box.tga", "/srv/art/box.tga"},
        {"/opt/game/", "D:\\art\\box.tga", "D:/art/box.tga"},
        {"/opt/game/", "D:", "/opt/game/D:"},
        {"", "assets/img/pad.tga", "assets/img/pad.tga"}, // no base path: the working folder
        {nullptr, "assets/fonts/a.ttf", "assets/fonts/a.ttf"},
        {"/opt/game", "", "/opt/game"},
        {"/opt/game/", nullptr, "/opt/game/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asset_in(c.base, c.relative), c.expected) << (c.base ? c.base : "(null)") << " + "
                                                             << (c.relative ? c.relative : "(null)");
}

// ImGui's input as the platform side fills it, frame by frame, without a window.
class UiInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        // The ImGui context has to exist before this call; null stands for the window, which these
        // tests do not have.
        ui_platform_init(nullptr);
        // Window and drawable are the same size, which makes the display scale 1.
        platform_.width = platform_.pixel_width = 1100;
        platform_.height = platform_.pixel_height = 880;
    }
    void TearDown() override
    {
        // The reverse of SetUp: the platform side shuts down while the context still exists.
        ui_platform_shutdown();
        ImGui::DestroyContext();
    }
    void send(const SDL_Event& e) { ui_platform_process_event(&e); }
    void key(SDL_Scancode scancode, bool down)
    {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.scancode = scancode;
        send(e);
    }
    void mouse_button(bool down, int x, int y)
    {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        send(e);
    }
    void motion(int x, int y)
    {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x;
        e.motion.y = y;
        send(e);
    }
    void window_event(SDL_WindowEventID id)
    {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = id;
        send(e);
    }
    // The reference is to the context's one ImGuiIO, so the next call changes what an earlier
    // result shows. Read the values of a frame before asking for another.
    ImGuiIO& frame()
    {
        ui_platform_new_frame(&platform_);
        return ImGui::GetIO();
    }

    LauncherPlatform platform_{};
};

TEST_F(UiInput, a_press_and_release_in_one_batch_is_seen_down_for_one_frame)
{
    // Both events arrive before a frame is made. If the last state alone counted, the key would be
    // up and the press lost, so the release waits one frame.
    key(SDL_SCANCODE_SPACE, true);
    key(SDL_SCANCODE_SPACE, false);
    EXPECT_TRUE(frame().KeysDown[SDL_SCANCODE_SPACE]);
    EXPECT_FALSE(frame().KeysDown[SDL_SCANCODE_SPACE]);

    key(SDL_SCANCODE_TAB, true);
    EXPECT_TRUE(frame().KeysDown[SDL_SCANCODE_TAB]);
    EXPECT_TRUE(frame().KeysDown[SDL_SCANCODE_TAB]) << "a held key stays down";
    key(SDL_SCANCODE_TAB, false);
    // The press has been shown already, so this release takes effect in the very next frame.
    EXPECT_FALSE(frame().KeysDown[SDL_SCANCODE_TAB]);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 1100.0f);
}

TEST_F(UiInput, a_click_is_seen_where_it_happened_whatever_motion_follows)
{
    motion(10, 10);
    mouse_button(true, 500, 400);
    mouse_button(false, 500, 400);
    motion(900, 50); // e.g. the pointer of another window's test moving in
    // Three frames come out of the one batch: down at (500, 400), up at (500, 400), then the later
    // motion to x = 900. Both references name the same object, so the press is checked before the
    // second frame is made.
    ImGuiIO& press = frame();
    EXPECT_TRUE(press.MouseDown[0]);
    EXPECT_FLOAT_EQ(press.MousePos.x, 500.0f);
    EXPECT_FLOAT_EQ(press.MousePos.y, 400.0f);
    ImGuiIO& release = frame();
    EXPECT_FALSE(release.MouseDown[0]);
    EXPECT_FLOAT_EQ(release.MousePos.x, 500.0f) << "the release lands on the same spot";
    EXPECT_FLOAT_EQ(frame().MousePos.x, 900.0f) << "afterwards the pointer is where motion left it";
    window_event(SDL_WINDOWEVENT_LEAVE);
    // ImGui marks a missing pointer with -FLT_MAX, far below this bound.
    EXPECT_LT(frame().MousePos.x, -1e30f) << "no pointer outside the window";
}

TEST_F(UiInput, losing_focus_releases_held_keys_but_keeps_a_press_not_yet_seen)
{
    key(SDL_SCANCODE_LSHIFT, true);
    EXPECT_TRUE(frame().KeysDown[SDL_SCANCODE_LSHIFT]);
    // No frame comes between this press and the loss of focus. Shift has been shown and is let go
    // at once; backspace still gets its one frame and then goes up without a key-up event.
    key(SDL_SCANCODE_BACKSPACE, true);
    window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    ImGuiIO& io = frame();
    EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_LSHIFT]) << "nothing stays held without the focus";
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_BACKSPACE]) << "the press came before the focus went";
    EXPECT_FALSE(frame().KeysDown[SDL_SCANCODE_BACKSPACE]);
}

TEST_F(UiInput, gamepad_presses_are_reported_for_one_frame)
{
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.button = SDL_CONTROLLER_BUTTON_START;
    send(e);
    frame();
    EXPECT_TRUE(ui_gamepad_pressed(SDL_CONTROLLER_BUTTON_START));
    EXPECT_FALSE(ui_gamepad_pressed(SDL_CONTROLLER_BUTTON_B));
    // No button-up event is sent; the new frame alone ends the report.
    frame();
    EXPECT_FALSE(ui_gamepad_pressed(SDL_CONTROLLER_BUTTON_START));
}

} // namespace
} // namespace launcher_test
