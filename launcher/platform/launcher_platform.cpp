// The launcher window and its pictures: SDL initialisation, the window with
// its OpenGL 3.3 core context and measurements, teardown, and pictures
// decoded by stb_image and uploaded as textures (with the optional colour key
// of pictures drawn on a flat background). The gamepads are in gamepads.cpp.
#include "launcher/platform/launcher_platform.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_entry.h"

namespace {

void report_sdl_failure(const char* what) { std::fprintf(stderr, "[launcher] %s failed: %s\n", what, SDL_GetError()); }

// The usable area of the first display, where the window opens; false when
// SDL cannot tell.
bool usable_area(LauncherRect* area)
{
    SDL_Rect bounds{};
    // An empty area counts as unknown too, and *area is left untouched in either case.
    if (SDL_GetDisplayUsableBounds(0, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) return false;
    *area = {bounds.x, bounds.y, bounds.w, bounds.h};
    return true;
}

} // namespace

// Returns the place of the window's content, without its frame, centred in what the frame leaves
// free. With a usable area of 1920x1040 at (0, 0) and a frame of 8 left, 8 right, 30 top and 8
// bottom, the room is 1904x1002. A request for 1280x1100 then becomes 1280x1002 at x = 8 + 312 =
// 320, y = 30.
LauncherRect launcher_window_place(int width, int height, LauncherRect usable, LauncherFrame frame)
{
    // At least 1, because std::clamp below needs an upper bound that is not under its lower one,
    // even when the frame is larger than the area.
    const int room_width = std::max(usable.width - frame.left - frame.right, 1);
    const int room_height = std::max(usable.height - frame.top - frame.bottom, 1);
    const int w = std::clamp(width, 1, room_width);
    const int h = std::clamp(height, 1, room_height);
    return {usable.x + frame.left + (room_width - w) / 2, usable.y + frame.top + (room_height - h) / 2, w, h};
}

// The usual minimum, reduced to the room on a small display. A minimum larger than that room would
// force the window back to a size that does not fit.
LauncherSize launcher_window_minimum(LauncherRect usable, LauncherFrame frame)
{
    const int room_width = std::max(usable.width - frame.left - frame.right, 1);
    const int room_height = std::max(usable.height - frame.top - frame.bottom, 1);
    return {std::min(kLauncherMinWidth, room_width), std::min(kLauncherMinHeight, room_height)};
}

bool launcher_platform_open(LauncherPlatform* platform, const char* title, int width, int height)
{
    if (!platform) return false;
    // Clears the handles first, so that after a failed open the window and context pointers are
    // null.
    std::memset(platform, 0, sizeof *platform);
    launcher_boot_timing_mark("oui:platform_open:begin");

    // Tells SDL that the program has its own main, and must precede SDL_Init. The hint below also
    // goes first, so that it is in place when the joystick drivers start.
    SDL_SetMainReady();
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
        report_sdl_failure("SDL_Init");
        return false;
    }

    // SDL reads these attributes when it creates the window and the context, so they have to be
    // set before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);

    // A window taller or wider than the display would put its header or its
    // footer (with Play) off screen.
    LauncherRect usable{};
    const bool display_known = usable_area(&usable);
    // Used when the display's area is unknown: SDL picks the position and the requested size goes
    // through unchanged.
    LauncherRect place = {static_cast<int>(SDL_WINDOWPOS_UNDEFINED), static_cast<int>(SDL_WINDOWPOS_UNDEFINED), width,
                          height};
    if (display_known) place = launcher_window_place(width, height, usable, LauncherFrame{});
    platform->window = SDL_CreateWindow(title ? title : "Launcher", place.x, place.y, place.width, place.height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!platform->window) {
        report_sdl_failure("SDL_CreateWindow");
        if (s_quit_sdl) SDL_Quit();
        return false;
    }
    // The window manager's frame is known once the window is shown; with it
    // the window may need to be smaller still.
    LauncherFrame frame{};
    // SDL hands out the borders in the order top, left, bottom, right. If it cannot tell them, the
    // frame stays zero and the first placement stands.
    if (display_known &&
        SDL_GetWindowBordersSize(platform->window, &frame.top, &frame.left, &frame.bottom, &frame.right) == 0) {
        const LauncherRect framed = launcher_window_place(width, height, usable, frame);
        // The window is moved only when its size has to change. In a usable height of 1040, a 1030
        // pixel request fits at first; a frame of 30 above and 8 below leaves 1002, so the window
        // shrinks and is placed again.
        if (framed.width != place.width || framed.height != place.height) {
            SDL_SetWindowSize(platform->window, framed.width, framed.height);
            SDL_SetWindowPosition(platform->window, framed.x, framed.y);
        }
    }
    const LauncherSize least = display_known ? launcher_window_minimum(usable, frame)
                                             : LauncherSize{kLauncherMinWidth, kLauncherMinHeight};
    SDL_SetWindowMinimumSize(platform->window, least.width, least.height);
    platform->gl_context = SDL_GL_CreateContext(platform->window);
    if (!platform->gl_context) {
        // The message is printed before the clean-up, since further SDL calls could replace the
        // error text.
        report_sdl_failure("SDL_GL_CreateContext");
        SDL_DestroyWindow(platform->window);
        platform->window = nullptr;
        if (s_quit_sdl) SDL_Quit();
        return false;
    }
    SDL_GL_MakeCurrent(platform->window, platform->gl_context);
    // Synchronises buffer swaps with the display. It acts on the current context, which is why it
    // follows SDL_GL_MakeCurrent.
    SDL_GL_SetSwapInterval(1);
    launcher_platform_refresh_metrics(platform);
    launcher_boot_timing_mark("oui:platform_open:window+gl_ready");
    return true;
}

// Drawable pixels per window unit: 2560 pixels across a window of 1280 give 2.0. A size of zero or
// less gives 1.0, so no caller divides by zero.
float launcher_display_scale(int window_width, int drawable_width)
{
    if (window_width <= 0 || drawable_width <= 0) return 1.0f;
    return static_cast<float>(drawable_width) / static_cast<float>(window_width);
}

// The window size is in screen coordinates and the drawable size in pixels; on a high-DPI display
// they differ. The stored values are a snapshot and need refreshing after the window changes size.
void launcher_platform_refresh_metrics(LauncherPlatform* platform)
{
    if (!platform || !platform->window) return;
    SDL_GetWindowSize(platform->window, &platform->width, &platform->height);
    SDL_GL_GetDrawableSize(platform->window, &platform->pixel_width, &platform->pixel_height);
    platform->display_scale = launcher_display_scale(platform->width, platform->pixel_width);
}

void launcher_platform_close(LauncherPlatform* platform)
{
    if (!platform) return;
    // The context goes before the window it was made for. Textures have to be released before this
    // point, because deleting them needs the context.
    if (platform->gl_context) SDL_GL_DeleteContext(platform->gl_context);
    platform->gl_context = nullptr;
    if (platform->window) SDL_DestroyWindow(platform->window);
    platform->window = nullptr;
    if (s_quit_sdl) SDL_Quit();
}

// ---- textures ----

void launcher_apply_colour_key(uint8_t* rgba, int width, int height, int key_tolerance)
{
    // A negative tolerance means no colour key and leaves the picture as decoded.
    if (!rgba || key_tolerance < 0 || width < 1 || height < 1) return;
    // The top-left pixel defines the background colour. A pixel turns transparent when every
    // channel lies within the tolerance: with a key of (200, 200, 200) and 24, (220, 190, 205) is
    // cleared and (230, 200, 200) stays. Matching pixels are cleared anywhere in the picture, not
    // only those connected to the edge.
    const int key[3] = {rgba[0], rgba[1], rgba[2]};
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = rgba + i * 4;
        if (std::abs(p[0] - key[0]) <= key_tolerance && std::abs(p[1] - key[1]) <= key_tolerance &&
            std::abs(p[2] - key[2]) <= key_tolerance)
            p[3] = 0;
    }
    rgba[3] = 0;
}

// Reads the depth byte of a TGA header. A 32-bit picture brings its own alpha, so the result is
// -1, which launcher_apply_colour_key takes as no key. Otherwise the result is 24, a tolerance per
// colour channel and not a bit depth; a missing or too short file gets it as well.
int launcher_pad_picture_tolerance(const char* path)
{
    constexpr int kTgaHeaderSize = 18;
    constexpr int kTgaBitsPerPixel = 16;
    unsigned char header[kTgaHeaderSize];
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return 24;
    const size_t got = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    return got == sizeof header && header[kTgaBitsPerPixel] == 32 ? -1 : 24;
}

// Needs a current OpenGL context. A file that cannot be opened or decoded yields an empty texture
// with id 0, which launcher_texture_release accepts.
LauncherTexture load_impl(const char* path, int key_tolerance)
{
    LauncherTexture texture{};
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return texture;
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 makes stb_image deliver RGBA whatever the file holds, which the colour key and
    // the upload both rely on; channels only receives the file's own count.
    stbi_uc* pixels = stbi_load_from_file(file, &width, &height, &channels, 4);
    std::fclose(file);
    if (!pixels) return texture;
    launcher_apply_colour_key(pixels, width, height, key_tolerance);

    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Only level 0 is uploaded, and OpenGL's default minifying filter expects mipmaps, so without
    // this line the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
    // glTexImage2D has already copied the pixels, so the decoded buffer can go.
    stbi_image_free(pixels);

    texture.id = name;
    texture.width = width;
    texture.height = height;
    return texture;
}

// Needs the context that owns the texture to be current. The structure is reset afterwards, so
// releasing it twice does nothing the second time.
void launcher_texture_release(LauncherTexture* texture)
{
    if (!texture) return;
    if (texture->id) {
        const GLuint name = texture->id;
        glDeleteTextures(1, &name);
    }
    *texture = LauncherTexture{};
}
