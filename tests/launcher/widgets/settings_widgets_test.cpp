// The settings panels' shared widgets in a Dear ImGui context without a
// window: the texts of gamepad binding codes, the cut from the left at 320
// pixels of the real font measure, the stepper under scripted mouse clicks,
// the section heading and the picture box when they have nothing to draw,
// and a child window that takes its content's height.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"
#include "tests/launcher/imgui_test_support.h"

namespace {

std::string pad_label(int32_t code)
{
    // 48 bytes hold a label of 47 characters and its terminator. The 'x' fill makes a label that
    // counts on a zeroed buffer show up as stray characters in the comparison.
    char out[48];
    std::memset(out, 'x', sizeof out);
    return settings_pad_label(code, out);
}

// The expected texts come from SDL itself, so the table follows the names of the linked library.
// Only for buttons SDL names: a null result cannot become a std::string.
std::string sdl_button(SDL_GameControllerButton button) { return SDL_GameControllerGetStringForButton(button); }
std::string sdl_axis(SDL_GameControllerAxis axis) { return SDL_GameControllerGetStringForAxis(axis); }

TEST(PadLabels, binding_codes_read_as_buttons_axes_and_chords)
{
    struct Case {
        int32_t code;
        std::string text;
    };
    // A button's code is its SDL index plus 1. An axis is 100 + 2 * axis, plus 1 for the positive
    // direction: RIGHTX is axis 2, so 105 is its "+". From 1000 on, the rest is a bit mask of
    // buttons: 1005 leaves 5, bits 0 and 2, A and X, while 1000 leaves no button at all.
    const Case cases[] = {
        {1, sdl_button(SDL_CONTROLLER_BUTTON_A)},
        {3, sdl_button(SDL_CONTROLLER_BUTTON_X)},
        {101, sdl_axis(SDL_CONTROLLER_AXIS_LEFTX) + "+"},
        {100, sdl_axis(SDL_CONTROLLER_AXIS_LEFTX) + "-"},
        {105, sdl_axis(SDL_CONTROLLER_AXIS_RIGHTX) + "+"},
        {999, "axis+"}, // an axis SDL does not name
        {0, "(unbound)"},
        {-7, "(unbound)"},
        {1000, "(unbound)"},
        {1005, sdl_button(SDL_CONTROLLER_BUTTON_A) + " + " + sdl_button(SDL_CONTROLLER_BUTTON_X)},
        {5, "select"}, // SDL's "back"
        {8, "l3"},
        {9, "r3"},
        {10, "l1"},
        {11, "r1"},
        {99, "button"}, // a button SDL does not name
    };
    for (const Case& c : cases) EXPECT_EQ(pad_label(c.code), c.text) << c.code;
    EXPECT_EQ(pad_label(1000 + (1 << 4) + (1 << 6)), "select + start");

    // Every button of a chord: cut to the label's 47 characters.
    const std::string all = pad_label(0x7FFFFFFF);
    EXPECT_LE(all.size(), 47u);
    // Less 1000 the code leaves the mask 0x7FFFFC17, whose lowest bits are 0 and 1, so A and B
    // come first. Searching backwards from position 0 makes rfind a prefix test.
    EXPECT_EQ(all.rfind(sdl_button(SDL_CONTROLLER_BUTTON_A) + " + " + sdl_button(SDL_CONTROLLER_BUTTON_B), 0), 0u);
    EXPECT_STREQ(settings_pad_button_label(-1), "button");
}

// One Dear ImGui frame after another, the default font as the measure.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        launcher_test::create_headless_imgui(800.0f, 600.0f);
        theme_ = launcher_theme(kThemePsx);
        // The widgets read the fixture's own theme through this pointer, so a test can change
        // theme_ between frames. TearDown clears it before the fixture goes away.
        g_th = &theme_;
    }
    void TearDown() override
    {
        g_th = nullptr;
        ImGui::DestroyContext();
    }

    template <typename Body>
    void frame(Body body)
    {
        ImGui::NewFrame();
        // The same place and size in each frame keep the items where they were, so a position read
        // in one frame can be clicked in the next.
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(800.0f, 600.0f));
        ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::EndFrame();
    }

    LauncherTheme theme_{};
};

TEST_F(Widgets, a_long_path_is_cut_from_the_left_to_320_pixels)
{
    // The growing numbers make the folders differ, so a tail taken from the wrong place does not
    // match.
    std::string path;
    while (path.size() < 2000) path += "/folder" + std::to_string(path.size());
    path.resize(2000);
    frame([&] {
        char out[220];
        const std::string cut = elide_left(path.c_str(), out);
        EXPECT_EQ(cut.rfind("…", 0), 0u);
        EXPECT_LE(ui_text_width(cut.c_str()), 320.0f);
        EXPECT_LT(cut.size(), 220u);
        const std::string tail = cut.substr(std::strlen("…"));
        EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << "the end of the path is kept";
        // The path is ASCII, so one more byte is one more character. That this overflows 320
        // pixels shows that the width, not the 220-byte buffer, set the cut.
        const std::string one_more = "…" + path.substr(path.size() - tail.size() - 1);
        EXPECT_GT(ui_text_width(one_more.c_str()), 320.0f) << "the longest tail that fits";

        EXPECT_STREQ(elide_left("/short/game.cue", out), "/short/game.cue");
    });
}

TEST_F(Widgets, a_stepper_writes_its_step_only_when_pressed_and_only_its_own)
{
    ImVec2 plus_a, minus_b;
    int delta_a = 0, delta_b = 0;
    // The centre of the last item, "+"; "-" lies one button, the value slot
    // and two spacings to its left.
    auto centre = [] {
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
    };
    auto draw = [&] {
        stepper("a", 50, &delta_a);
        plus_a = centre();
        stepper("b", 70, &delta_b);
        minus_b = centre();
        // From centre to centre: half of each 32-pixel button, the 58-pixel value slot and a
        // 6-pixel gap on either side of it, 102 in all. It must follow the stepper's layout.
        minus_b.x -= 32.0f + 6.0f + 58.0f + 6.0f;
    };
    // Clicks land on release: hover, press, release.
    auto click = [&](ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = false;
        frame(draw);
        io.MouseDown[0] = true;
        frame(draw);
        io.MouseDown[0] = false;
        // Reset just before the release frame, so that only what this frame writes is seen by the
        // checks.
        delta_a = delta_b = 123;
        frame(draw);
    };

    // 123 is neither zero nor a step, so a stray write shows. These frames also fill plus_a and
    // minus_b, which the first click needs.
    delta_a = delta_b = 123;
    frame(draw);
    frame(draw);
    EXPECT_EQ(delta_a, 123) << "no press leaves the caller's value";
    EXPECT_EQ(delta_b, 123);

    click(plus_a);
    EXPECT_EQ(delta_a, 5);
    EXPECT_EQ(delta_b, 123) << "the other stepper's buttons share no id";
    click(minus_b);
    EXPECT_EQ(delta_a, 123);
    EXPECT_EQ(delta_b, -5);
}

TEST_F(Widgets, a_transparent_heading_and_a_missing_picture_take_their_room_and_draw_nothing)
{
    theme_.heading.w = 0.0f;
    frame([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        const float y = ImGui::GetCursorPosY();
        eyebrow("DISPLAY");
        EXPECT_EQ(list->VtxBuffer.Size, before);
        EXPECT_GT(ImGui::GetItemRectSize().x, ui_text_width("DISPLAY")) << "the spread capitals";
        EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, ImGui::GetFontSize());
        // One spacing is what Dear ImGui leaves after an item, the second is the heading's
        // additional gap.
        EXPECT_FLOAT_EQ(ImGui::GetCursorPosY(), y + ImGui::GetFontSize() + 2.0f * ImGui::GetStyle().ItemSpacing.y);

        image_fit_centered(LauncherTexture{5, 0, 64}, 120.0f, 90.0f, 400.0f);
        EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, 120.0f);
        EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, 90.0f);
        EXPECT_EQ(list->VtxBuffer.Size, before);
    });
    // The counterpart: an opaque heading does add vertices, so the equal counts above mean that
    // nothing was drawn.
    theme_.heading.w = 1.0f;
    frame([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        eyebrow("DISPLAY");
        EXPECT_GT(list->VtxBuffer.Size, before);
    });
}

TEST_F(Widgets, a_fitted_child_takes_the_height_of_its_content_from_the_next_frame)
{
    float height = 0.0f;
    auto draw = [&] {
        // The content depends on the result of the begin call, but the end call is made either
        // way. After it the child is the last item, and its rectangle gives the height.
        if (ui_begin_fitted_child("fitted", 300.0f, true)) ImGui::Dummy(ImVec2(100.0f, 140.0f));
        ui_end_fitted_child();
        height = ImGui::GetItemRectSize().y;
    };
    frame(draw);
    EXPECT_FLOAT_EQ(height, 1.0f) << "nothing measured yet";
    frame(draw);
    EXPECT_FLOAT_EQ(height, 140.0f + 2.0f * ImGui::GetStyle().WindowPadding.y);
    frame(draw);
    // A third frame shows that the measured height, padding included, does not feed back and grow.
    EXPECT_FLOAT_EQ(height, 140.0f + 2.0f * ImGui::GetStyle().WindowPadding.y) << "and keeps it";
}

} // namespace
