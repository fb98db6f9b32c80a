// The launcher's window layer over SDL2: the window record with its OpenGL
// 3.3 core context and measurements, pictures turned into OpenGL textures
// with an optional colour key, and the gamepad poll (up to eight open pads).
// Internal to the launcher library. SDL2 stands in for the SDL generation the
// launcher was designed on; where SDL2 lacks a call the answer is derived
// here (display scale = drawable size / window size) so the rest of the
// launcher never sees the difference.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Window;

// ---- window ----

struct LauncherPlatform {
    SDL_Window* window;  // null when none
    void* gl_context;    // SDL_GLContext; null when none
    int width, height;   // logical pixels
    int pixel_width, pixel_height; // drawable size
    float display_scale; // never 0 or negative
    uint8_t quit_requested;
};

// Initialises SDL (video, game controllers, sensors), opens the window
// (OpenGL, resizable, high pixel density) with a double-buffered 3.3 core
// context without depth buffer and vertical sync, and measures it. The
// window is width x height where that fits the usable area of the first
// display (see launcher_window_place), else as large as fits, and cannot be
// made smaller than launcher_window_minimum. Prints
// "[launcher] ... failed: <SDL error>" and returns false on failure.
bool launcher_platform_open(LauncherPlatform* platform, const char* title, int width, int height);

// A rectangle in screen coordinates.
struct LauncherRect {
    int x, y, width, height;
};
// The window manager's frame around a window's content, in pixels per side.
struct LauncherFrame {
    int top, left, bottom, right;
};
// Where a window of width x height goes on a display whose usable area (the
// display less its panels and docks) is `usable`, when the window manager
// frames it with `frame`: that size where the window and its frame fit, else
// each side cut to what fits (at least 1 pixel), centred in the usable area
// with the frame inside it.
LauncherRect launcher_window_place(int width, int height, LauncherRect usable, LauncherFrame frame);

// The smallest window every page lays out in: narrower, the controller
// page's buttons run into each other and the footer's NETPLAY into "Skip
// launcher on boot"; shorter, the footer leaves the window.
inline constexpr int kLauncherMinWidth = 704;
inline constexpr int kLauncherMinHeight = 320;
struct LauncherSize {
    int width, height;
};
// The window's minimum size on a display whose usable area is `usable`, with
// the window manager's frame: the smallest size above, each side cut to the
// room the display has (at least 1 pixel), so no part is ever off screen.
LauncherSize launcher_window_minimum(LauncherRect usable, LauncherFrame frame);
// Re-reads the window size, drawable size and display scale.
void launcher_platform_refresh_metrics(LauncherPlatform* platform);
// Destroys the context, then the window (each when present), and shuts SDL
// down when s_quit_sdl is 1.
void launcher_platform_close(LauncherPlatform* platform);
// SDL2 has no display-scale query: the drawable width over the window width,
// 1 when either is not positive.
float launcher_display_scale(int window_width, int drawable_width);

// ---- textures ----

struct LauncherTexture {
    uint32_t id; // OpenGL texture name, 0 = none
    int width;
    int height;
};

// Loads a picture (anything stb_image reads) as an RGBA texture. A negative
// key_tolerance keeps the picture's alpha; 0..255 makes every pixel whose
// red, green and blue each lie within that distance of the top-left pixel's
// transparent. A missing or undecodable file gives a zero record, silently.
LauncherTexture load_impl(const char* path, int key_tolerance);
// Deletes the texture when it has a name and zeroes the record.
void launcher_texture_release(LauncherTexture* texture);
// The colour key on decoded RGBA pixels (see load_impl); the top-left pixel
// itself always becomes transparent.
void launcher_apply_colour_key(uint8_t* rgba, int width, int height, int key_tolerance);
// The key tolerance for the pad picture: none (-1) for a 32-bit TGA, whose
// alpha is its own, else 24 (also when the header cannot be read).
int launcher_pad_picture_tolerance(const char* path);

// ---- gamepads ----

constexpr int kLauncherMaxPads = 8;

// One connected pad as a poll reports it.
struct LauncherPadInfo {
    int32_t device_id; // launcher id of the pad: SDL's instance id + 1, never 0
    char name[64];     // SDL's name, "Gamepad" when it has none
    char guid[40];     // 32 hexadecimal digits
    int32_t gyro_valid;
    float gyro;        // angular speed around the pad's z axis, rad/s
};
static_assert(sizeof(LauncherPadInfo) == 116);

// SDL2 numbers joysticks from instance id 0, but the launcher's pad fields
// use 0 for "no pad"; every launcher device id is the instance id + 1.
constexpr int32_t launcher_pad_id_from_instance(int32_t instance_id) { return instance_id + 1; }
constexpr int32_t launcher_pad_instance_from_id(int32_t device_id) { return device_id - 1; }

// Lists up to min(capacity, 8) connected pads into records (zeroed first),
// opening newly seen pads into the lowest free of eight slots and closing
// pads that are gone; with want_gyro the gyro of each open pad is switched on
// and read, without it switched off. Returns the number of records.
int launcher_input_poll(LauncherPadInfo* records, int capacity, int want_gyro);
// 1 when every button is released and every axis lies within 7999 of its
// rest (see launcher_input_gamepad_axis_rest), and also for an id no open pad
// has; else 0.
int launcher_input_gamepad_at_rest(int device_id);
// Where axis (0..5) of the pad rested when it was opened, when that lies
// outside -7999..7999 (a trigger that reads full while released, a stick
// resting off centre); 0 when it rested inside, and for an id no open pad
// has or another axis. A capture counts a move from here.
int launcher_input_gamepad_axis_rest(int device_id, int axis);
// Bit n set while SDL button n is held; 0 for an id no open pad has.
uint32_t launcher_input_gamepad_button_mask(int device_id);
// Closes every open pad.
void launcher_input_shutdown();
// The open pad of the lowest slot (for the UI's gamepad navigation), or null.
struct _SDL_GameController* launcher_input_first_open_pad();
