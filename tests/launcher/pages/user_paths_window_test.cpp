// Pages and windows that other window tests open straight from the script
// (view:, prompt:), here reached the way a user reaches them: the controller
// page from a dashboard card's "Configure", its "Rename Gamepad" dialog, and
// the credits page from the header's "Credits"; each way back is taken too.
// Screenshots are checked at chosen pixels; without a display the tests skip.
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

const LauncherTheme kPsx = launcher_theme(kThemePsx);
constexpr int kBrightText = 600; // light text (232, 236, 245)

// Some pixel of the rectangle shows the colour.
bool has_colour(const Picture& p, PixelRect r, Rgb c, int tolerance = 24)
{
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x)
            if (p.distance(x, y, c.r, c.g, c.b) <= tolerance) return true;
    return false;
}

class UserPaths : public WindowSandbox {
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

// Where things are at the default size: the header's rightmost button
// ("< Back", or "Credits" beside "Settings"); player 2's card with its
// "Configure" button; on the controller page, the source section's heading,
// "Rename Gamepad" and, in the centred dialog, its Cancel.
constexpr int kHeaderRightX = 1021, kHeaderY = 47;
constexpr int kConfigureX = 852, kConfigureY = 399;
constexpr PixelRect kSourceHeading = {48, 150, 230, 162};
constexpr PixelRect kRenameLabel = {380, 190, 500, 206};
constexpr int kRenameX = 440, kRenameY = 198;
constexpr int kRenameCancelX = 450, kRenameCancelY = 495;
constexpr PixelRect kCardHeadings = {464, 150, 880, 162}; // "PLAYER 1" and "PLAYER 2"

// Player 2 plays on a gamepad, player 1 on nothing: only player 2's page
// offers "Rename Gamepad", so the page shows whose it is.
TEST_F(UserPaths, a_cards_configure_opens_that_players_controller_page_and_its_rename_dialog_and_back_returns)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.input_source[1] = 2;
    std::snprintf(settings_.device_name[1], sizeof settings_.device_name[1], "%s", "030000005e0400008e02000010010000");
    const OrbelLauncherCSettings before = settings_;
    const std::string script = park_pointer() + "wait:3;" + shot_arg("dashboard.png") + ";" +
                               click(kConfigureX, kConfigureY) + ";wait:3;" + park_pointer() + "wait:1;" +
                               shot_arg("page.png") + ";" + click(kRenameX, kRenameY) + ";wait:3;" +
                               shot_arg("rename.png") + ";" + click(kRenameCancelX, kRenameCancelY) + ";wait:3;" +
                               park_pointer() + "wait:1;" + shot_arg("cancelled.png") + ";" +
                               click(kHeaderRightX, kHeaderY) + ";wait:3;" + park_pointer() + "wait:1;" +
                               shot_arg("back.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_FALSE(s_rename_open) << "Cancel closed the dialog";
    EXPECT_EQ(std::memcmp(&before, &settings_, sizeof before), 0) << "a closed launcher writes nothing back";

    const Picture dashboard = read_png(shot("dashboard.png"));
    const Picture page = read_png(shot("page.png"));
    const Picture rename = read_png(shot("rename.png"));
    const Picture cancelled = read_png(shot("cancelled.png"));
    const Picture back = read_png(shot("back.png"));
    for (const Picture* p : {&dashboard, &page, &rename, &cancelled, &back}) ASSERT_EQ(p->width, 1100);
    const Rgb accent = screen_colour(kPsx.accent);
    const Rgb heading = screen_colour(kPsx.heading);
    // The dashboard's cards, and again after "< Back".
    for (const Picture* p : {&dashboard, &back}) {
        EXPECT_TRUE(has_colour(*p, kCardHeadings, accent)) << "PLAYER 1, PLAYER 2";
        EXPECT_FALSE(has_colour(*p, kSourceHeading, heading));
        EXPECT_EQ(title_top(*p), -1);
    }
    // Player 2's page: the source section and an enabled "Rename Gamepad".
    for (const Picture* p : {&page, &cancelled}) {
        EXPECT_TRUE(has_colour(*p, kSourceHeading, heading)) << "CONTROLLER - PLAYER 2";
        EXPECT_FALSE(has_colour(*p, kCardHeadings, accent));
        EXPECT_GT(brightest(*p, kRenameLabel), kBrightText) << "Rename Gamepad is enabled";
        EXPECT_EQ(title_top(*p), -1);
    }
    const int top = title_top(rename);
    EXPECT_GT(top, 300) << "\"Rename Gamepad\" centred over the page";
    EXPECT_LT(top, 400);
}

TEST_F(UserPaths, the_headers_credits_opens_the_credits_page_and_back_returns)
{
    SKIP_WITHOUT_DISPLAY();
    host_.hide_controller_panel = 1;
    host_.credits_text = "Ada";
    const std::string script = park_pointer() + "wait:3;" + shot_arg("dashboard.png") + ";" +
                               click(kHeaderRightX, kHeaderY) + ";wait:3;" + park_pointer() + "wait:1;" +
                               shot_arg("credits.png") + ";" + click(kHeaderRightX, kHeaderY) + ";wait:3;" +
                               park_pointer() + "wait:1;" + shot_arg("back.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);

    const Picture dashboard = read_png(shot("dashboard.png"));
    const Picture credits = read_png(shot("credits.png"));
    const Picture back = read_png(shot("back.png"));
    for (const Picture* p : {&dashboard, &credits, &back}) ASSERT_EQ(p->width, 1100);
    const Rgb heading = screen_colour(kPsx.heading);
    // The CREDITS heading and "Ada" under it; the game panel's "Change Disc"
    // on the dashboard.
    constexpr PixelRect kCreditsHeading = {48, 150, 140, 162};
    constexpr PixelRect kCreditsText = {48, 182, 90, 200};
    constexpr PixelRect kChangeDisc = {180, 698, 265, 714};
    EXPECT_TRUE(has_colour(credits, kCreditsHeading, heading));
    EXPECT_GT(brightest(credits, kCreditsText), kBrightText) << "the host's credits";
    EXPECT_LT(brightest(credits, kChangeDisc), kBrightText);
    for (const Picture* p : {&dashboard, &back}) {
        EXPECT_FALSE(has_colour(*p, kCreditsHeading, heading));
        EXPECT_GT(brightest(*p, kChangeDisc), kBrightText) << "Change Disc";
    }
}

} // namespace
} // namespace launcher_test
