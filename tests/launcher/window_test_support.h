// Test support for the launcher window under an X server: the reason the
// window tests must skip here (no display, no OpenGL 3.3 core context),
// screenshots read back as pixels, and fixtures that run the launcher's entry
// with a script in LNG_SCRIPT against the test host.
#pragma once

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_entry.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {

// SDL loads the X11 libraries and the OpenGL driver when a window opens and
// unloads them when it quits; they stay mapped here until exit, so that a
// leak report can name the library an allocation came from. The tests run on
// X11: SDL's probe for a Wayland server has nothing to find under Xvfb.
inline const bool s_display_libraries_resident = [] {
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libX11.so.6",
          "libX11-xcb.so.1", "libXext.so.6", "libXcursor.so.1", "libXi.so.6", "libXfixes.so.3", "libXrandr.so.2",
          "libXss.so.1", "libxkbcommon.so.0"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
    setenv("SDL_VIDEODRIVER", "x11", 0);
    return true;
}();

// Why the window tests cannot run here, or "" when they can. Asked once.
inline const std::string& display_skip_reason()
{
    static const std::string reason = [] {
        if (!std::getenv("DISPLAY") || !std::getenv("DISPLAY")[0])
            return std::string("DISPLAY is not set: the launcher window tests need an X server "
                               "(scripts/test.sh starts Xvfb)");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::string("SDL cannot open the display: ") + SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        std::string why;
        SDL_Window* window = SDL_CreateWindow("probe", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window) {
            why = std::string("no OpenGL window: ") + SDL_GetError();
        } else {
            SDL_GLContext context = SDL_GL_CreateContext(window);
            if (!context) why = std::string("no OpenGL 3.3 core context: ") + SDL_GetError();
            if (context) SDL_GL_DeleteContext(context);
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
        return why;
    }();
    return reason;
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
    // Largest channel distance of the pixel from a colour.
    int distance(int x, int y, int r, int g, int b) const
    {
        const uint8_t* p = at(x, y);
        return std::max({std::abs(p[0] - r), std::abs(p[1] - g), std::abs(p[2] - b)});
    }
};

inline Picture read_png(const fs::path& path)
{
    Picture picture;
    int channels = 0;
    stbi_uc* data = stbi_load(path.c_str(), &picture.width, &picture.height, &channels, 3);
    if (!data) return picture;
    picture.rgb.assign(data, data + static_cast<size_t>(picture.width) * picture.height * 3);
    stbi_image_free(data);
    return picture;
}

// A rectangle of a picture, both corners included.
struct PixelRect {
    int x0, y0, x1, y1;
};

// The brightest channel sum of the rectangle: light text shows as high.
inline int brightest(const Picture& p, PixelRect r)
{
    int best = 0;
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x) {
            const uint8_t* c = p.at(x, y);
            best = std::max(best, c[0] + c[1] + c[2]);
        }
    return best;
}

// A colour as the screen shows it.
struct Rgb {
    int r, g, b;
};
inline Rgb screen_colour(const ImVec4& c)
{
    return {static_cast<int>(c.x * 255.0f + 0.5f), static_cast<int>(c.y * 255.0f + 0.5f),
            static_cast<int>(c.z * 255.0f + 0.5f)};
}

// The PlayStation theme's colours as the screen shows them.
constexpr int kBg[3] = {10, 12, 20};
constexpr int kControl[3] = {22, 29, 46};

// The buttons of a width (in pixels, border included) that the picture shows
// whole, top to bottom: a button is filled with the control colour inside its
// one-pixel border, so each row above and below its label is a run of exactly
// width - 2 such pixels, and those rows of one button span its label (12
// rows or more). A button cut by the picture's edge, or shown only down to its
// label, is not found.
inline std::vector<PixelRect> find_buttons(const Picture& p, int width)
{
    struct Run {
        int x, y;
    };
    std::vector<Run> runs;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width;) {
            int end = x;
            while (end < p.width && p.distance(end, y, kControl[0], kControl[1], kControl[2]) <= 2) ++end;
            if (end - x == width - 2 && x > 0 && end < p.width) runs.push_back({x, y});
            x = end > x ? end : x + 1;
        }
    std::vector<PixelRect> buttons;
    for (const Run& run : runs) {
        // Rows of one button lie at the same x, less than its height apart.
        auto same = std::find_if(buttons.begin(), buttons.end(), [&](const PixelRect& b) {
            return b.x0 == run.x - 1 && run.y - b.y1 < 40;
        });
        if (same == buttons.end())
            buttons.push_back({run.x - 1, run.y, run.x + width - 2, run.y});
        else
            same->y1 = run.y;
    }
    buttons.erase(std::remove_if(buttons.begin(), buttons.end(), [](const PixelRect& b) { return b.y1 - b.y0 < 12; }),
                  buttons.end());
    return buttons;
}

// The top row of the title bar of a window centred in the picture (a
// focused title bar of the PlayStation theme), or -1.
inline int title_top(const Picture& p)
{
    for (int y = 0; y < p.height; ++y)
        if (p.distance(p.width / 2 + 50, y, 41, 74, 122) <= 6) return y;
    return -1;
}

// Runs the launcher's entry with a script; the native file dialog is never
// offered, so file requests open the built-in browser.
class WindowSandbox : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        unsetenv("LNG_SMOKE_FRAMES");
        launcher_pickers_force_builtin(true);
        std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", "stale");
        std::snprintf(game_out_, sizeof game_out_, "%s", "untouched");
    }
    void TearDown() override
    {
        unsetenv("LNG_SCRIPT");
        unsetenv("LNG_SMOKE_FRAMES");
        launcher_pickers_force_builtin(false);
        s_quit_sdl = 1;
        LauncherSandbox::TearDown();
    }

    bool skip() const { return !display_skip_reason().empty(); }

    int run(const std::string& script, OrbelLauncherCSettings* settings, const char* game = nullptr)
    {
        setenv("LNG_SCRIPT", script.c_str(), 1);
        return orbel_launcher_run_window("Skarnholt", settings, &host_, (root_ / "bin").c_str(), game, game_out_,
                                         sizeof game_out_);
    }

    fs::path shot(const char* name) const { return root_ / name; }
    std::string shot_arg(const char* name) const { return "shot:" + shot(name).string(); }
    static std::string click(int x, int y) { return "click:" + std::to_string(x) + "," + std::to_string(y); }
    // The pointer stays where the last run left it: a click in the empty
    // top-right corner keeps it off every control, so no tooltip shows.
    static std::string park_pointer() { return "click:1095,5;"; }

    char game_out_[512] = {};
};

// For tests of the pages: the first-run setup and the controller panel, which
// have tests of their own, stay out of the way, and the built-in picker starts
// and ends closed.
class PageWindowSandbox : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        host_.hide_controller_panel = 1;
        builtin_picker_reset();
    }
    void TearDown() override
    {
        builtin_picker_reset();
        WindowSandbox::TearDown();
    }
};

#define SKIP_WITHOUT_DISPLAY()                                                                                   \
    do {                                                                                                         \
        if (skip()) GTEST_SKIP() << display_skip_reason();                                                      \
    } while (0)

} // namespace launcher_test
