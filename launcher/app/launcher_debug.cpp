// The scripted debug mode (see launcher_debug.h): loading and decoding the
// script, one step per frame, synthetic clicks and keys queued as SDL events,
// and PNG screenshots of the OpenGL read buffer. The script text comes from
// the environment, so every number is read with bounds: a command can never
// make the launcher wait forever by overflow or click at a position that does
// not fit an int.
#include "launcher/app/launcher_debug.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <stb_image_write.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "runtime/core/env_switch.h"

namespace {

// The script is cut up inside this buffer: launcher_debug_load writes a terminator over each ';',
// and g_cmds points at the pieces. The pointers and every text taken from them are therefore good
// only until the next load.
char g_script[kDebugScriptSize];
const char* g_cmds[kDebugMaxCommands];
int g_cmd_count;
int g_cmd_index;
// Frames still to be skipped before the next command; launcher_debug_step counts them down.
int g_wait_frames;
bool g_active;
// A drag takes a frame per step: press at the start, half way, at the end,
// rest there, release; so the UI sees a held button travel and land.
struct DragSteps {
    // Which part of the drag the next frame plays: 1 to 3 move the pointer, 4 releases the button
    // and puts this back to 0.
    int step; // 0: none
    int x0, y0, x1, y1;
};
DragSteps g_drag;

// Larger numbers are clamped: far beyond any window or frame count, small
// enough to convert to int (and to float and back) exactly.
constexpr long kNumberLimit = 1000000000L;

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void skip_spaces(const char*& p)
{
    while (*p == ' ' || *p == '\t') ++p;
}

// A leading decimal integer with optional sign; false (and 0) without digits.
bool read_int(const char*& p, int& out)
{
    skip_spaces(p);
    // Taken after the blanks, so a failed read puts back a lone sign but not the spaces before it.
    const char* start = p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long value = 0;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        digits = true;
        // From the limit on, digits are passed over but no longer added, so p still ends behind
        // the whole number: 20000000000 stops growing at 2000000000 and is clamped to 1000000000
        // below.
        if (value < kNumberLimit) value = value * 10 + (*p - '0');
        ++p;
    }
    if (!digits) {
        p = start;
        out = 0;
        return false;
    }
    if (value > kNumberLimit) value = kNumberLimit;
    out = static_cast<int>(negative ? -value : value);
    return true;
}

// A decimal number with an optional fraction ("12", "-3.75"); no exponents,
// no infinities.
bool read_decimal(const char*& p, float& out)
{
    int whole = 0;
    const char* start = p;
    skip_spaces(p);
    // The sign is kept apart because the whole part of "-0.5" reads as 0 and loses it. The
    // magnitude is built up first and negated at the end: "-3.75" is 3 + 0.7 + 0.05, then -3.75.
    const bool negative = *p == '-';
    const bool has_whole = read_int(p, whole);
    double value = has_whole ? (whole < 0 ? -whole : whole) : 0.0;
    bool digits = has_whole;
    if (*p == '.') {
        const char* q = p + 1;
        double scale = 0.1;
        while (std::isdigit(static_cast<unsigned char>(*q))) {
            value += (*q - '0') * scale;
            scale *= 0.1;
            digits = true;
            ++q;
        }
        // A dot after a whole number is consumed even without a fraction ("12." reads as 12); a
        // dot with no digit on either side is left alone and the read fails.
        if (digits) p = q;
    }
    if (!digits) {
        // Here the skipped spaces are given back too, unlike in read_int.
        p = start;
        out = 0.0f;
        return false;
    }
    out = static_cast<float>(negative ? -value : value);
    return true;
}

struct PageName {
    const char* name;
    int page;
};

constexpr PageName kViewPages[] = {{"dashboard", 0}, {"settings", 1}, {"controller", 2}, {"credits", 6}};

void run_view(LauncherModel* model, const char* name)
{
    // A name that is not in the table leaves the page as it is.
    for (const PageName& view : kViewPages)
        if (std::strcmp(name, view.name) == 0) launcher_set_page(model, view.page);
}

// Windows raised by name; unknown names do nothing.
void run_prompt(LauncherModel* model, const char* name)
{
    // Two of the windows are only flags in the model, the others go through their own opening
    // functions. "rename_pad" passes on config_player, so a "player:" command before it picks the
    // player.
    if (std::strcmp(name, "fmv_optimize") == 0)
        model->fmv_optimize_prompt = 1;
    else if (std::strcmp(name, "fmv_timing") == 0)
        model->fmv_timing_prompt = 1;
    else if (std::strcmp(name, "game_picker") == 0)
        builtin_picker_open_kind(model, kPickerGameFile);
    else if (std::strcmp(name, "bios_picker") == 0)
        builtin_picker_open_kind(model, kPickerBiosFile);
    else if (std::strcmp(name, "rename_pad") == 0)
        controller_config_open_rename(model, model->config_player);
}

void run_key(const char* name)
{
    // Apart from "escape", names are those SDL knows, such as "Return" or "Space". A name it does
    // not know is reported and skipped, and the script goes on.
    const SDL_Keycode key = std::strcmp(name, "escape") == 0 ? SDLK_ESCAPE : SDL_GetKeyFromName(name);
    if (key == SDLK_UNKNOWN) {
        std::fprintf(stderr, "[dbg] unknown key: %s\n", name);
        return;
    }
    synth_key(key);
}

void run_size(LauncherPlatform* platform, int width, int height)
{
    if (!platform || !platform->window || width <= 0 || height <= 0) return;
    SDL_SetWindowSize(platform->window, width, height);
    launcher_platform_refresh_metrics(platform);
}

} // namespace

void launcher_debug_load(const char* script)
{
    // All state is cleared before the script is looked at, so that loading nothing unloads, and a
    // wait or drag that an earlier run left half done cannot carry over.
    g_script[0] = '\0';
    g_cmd_count = 0;
    g_cmd_index = 0;
    g_wait_frames = 0;
    g_drag = DragSteps{};
    g_active = false;
    if (!script || !script[0]) return;
    safe_copy(g_script, sizeof g_script, script);
    char* piece = g_script;
    // Pieces beyond the command limit are dropped. "view:settings; wait:2;;quit" gives three
    // commands: the space before "wait" goes and the empty piece is not stored.
    while (piece && g_cmd_count < kDebugMaxCommands) {
        char* end = std::strchr(piece, ';');
        if (end) *end = '\0';
        while (*piece == ' ') ++piece;
        if (*piece) g_cmds[g_cmd_count++] = piece;
        piece = end ? end + 1 : nullptr;
    }
    // A text of only ';' and spaces leaves the mode off; otherwise the first step would find the
    // list at its end and close the launcher.
    g_active = g_cmd_count > 0;
}

void launcher_debug_init()
{
    launcher_debug_load(psx_env_text("LNG_SCRIPT"));
    if (g_active) std::fprintf(stderr, "[dbg] script: %d commands\n", g_cmd_count);
}

bool launcher_debug_active() { return g_active; }
int launcher_debug_command_count() { return g_cmd_count; }
const char* launcher_debug_command(int index) { return index >= 0 && index < g_cmd_count ? g_cmds[index] : nullptr; }

// Finds the prefix, points text behind it and reads the numbers that the kind takes. It runs
// nothing and changes no state; launcher_debug_step decides from `read` whether there were enough
// numbers.
DebugCommand launcher_debug_decode(const char* command)
{
    DebugCommand c{};
    c.kind = DebugCommandKind::Unknown;
    // Never null: the whole command for an unknown one, and empty for a null command.
    c.text = command ? command : "";
    if (!command) return c;
    const char* p = nullptr;
    struct Prefix {
        const char* text;
        DebugCommandKind kind;
    };
    constexpr Prefix kPrefixes[] = {
        {"view:", DebugCommandKind::View},          {"player:", DebugCommandKind::Player},
        {"capbtn:", DebugCommandKind::CaptureButton}, {"caphk:", DebugCommandKind::CaptureHotkey},
        {"size:", DebugCommandKind::Size},          {"click:", DebugCommandKind::Click},
        {"drag:", DebugCommandKind::Drag},
        {"key:", DebugCommandKind::Key},            {"wait:", DebugCommandKind::Wait},
        {"shot:", DebugCommandKind::Shot},          {"prompt:", DebugCommandKind::Prompt},
    };
    for (const Prefix& prefix : kPrefixes) {
        if (!starts_with(command, prefix.text)) continue;
        c.kind = prefix.kind;
        p = command + std::strlen(prefix.text);
        break;
    }
    if (!p) {
        if (std::strcmp(command, "quit") == 0) c.kind = DebugCommandKind::Quit;
        return c;
    }
    c.text = p;
    switch (c.kind) {
    case DebugCommandKind::Player:
    case DebugCommandKind::CaptureButton:
    case DebugCommandKind::CaptureHotkey:
    case DebugCommandKind::Wait:
        // The step does not look at `read` for these kinds, so a missing number acts as 0:
        // "player:" picks the first player and "wait:" does not wait.
        c.read = read_int(p, c.a) ? 1 : 0;
        break;
    case DebugCommandKind::Size:
        if (read_int(p, c.a)) {
            c.read = 1;
            // The 'x' must follow the first number directly. "800x600" gives a = 800, b = 600 and
            // read = 2, while "800" alone gives 1 and is not carried out.
            if (*p == 'x' && read_int(++p, c.b)) c.read = 2;
        }
        break;
    case DebugCommandKind::Click:
        if (read_decimal(p, c.x)) {
            c.read = 1;
            if (*p == ',' && read_decimal(++p, c.y)) c.read = 2;
        }
        break;
    case DebugCommandKind::Drag: {
        float* starts[2] = {&c.x, &c.y};
        int* ends[2] = {&c.a, &c.b};
        // The first two numbers are the start and may have fractions, the last two are the end and
        // must be whole. "10.5,20,300,40" reads all four; in "10,20,300.5,40" the third stops at
        // the dot, the comma test fails and read stays 3.
        for (int i = 0; i < 4; ++i) {
            if (i > 0 && *p++ != ',') break;
            float start = 0.0f;
            if (i < 2 ? !read_decimal(p, start) : !read_int(p, *ends[i - 2])) break;
            if (i < 2) *starts[i] = start;
            c.read = i + 1;
        }
        break;
    }
    default:
        break;
    }
    return c;
}

void launcher_debug_step(LauncherPlatform* platform, LauncherModel* model)
{
    // Once the run is decided, for example by a scripted click on a button, the rest of the script
    // is left alone.
    if (!g_active || !model || model->run_result != kRunResultRunning) return;
    // A drag under way comes before waits and further commands, so nothing can get between its
    // press and its release.
    if (g_drag.step > 0) {
        const DragSteps& d = g_drag;
        switch (g_drag.step++) {
        case 1: synth_motion(platform, (d.x0 + d.x1) / 2, (d.y0 + d.y1) / 2); break;
        case 2: synth_motion(platform, d.x1, d.y1); break;
        case 3: synth_motion(platform, d.x1, d.y1); break;
        default:
            synth_left_button(platform, d.x1, d.y1, false);
            g_drag.step = 0;
            break;
        }
        return;
    }
    // "wait:2" sets the count in its own frame, the next two frames only count down, and the
    // following command runs in the third.
    if (g_wait_frames >= 1) {
        --g_wait_frames;
        return;
    }
    // Closing takes a frame of its own after the last command, so input queued by that command is
    // still routed and drawn first.
    if (g_cmd_index >= g_cmd_count) {
        model->run_result = kRunResultClosed;
        return;
    }
    const char* command = g_cmds[g_cmd_index++];
    const DebugCommand c = launcher_debug_decode(command);
    switch (c.kind) {
    case DebugCommandKind::View:
        run_view(model, c.text);
        break;
    case DebugCommandKind::Player:
        model->config_player = c.a < 0 ? 0 : c.a > kLauncherMaxPlayers - 1 ? kLauncherMaxPlayers - 1 : c.a;
        break;
    case DebugCommandKind::CaptureButton:
        launcher_model_begin_capture(model, c.a);
        break;
    case DebugCommandKind::CaptureHotkey:
        // The other two captures are switched off because event routing serves a camera or binding
        // capture before a hotkey one. An index out of range changes nothing.
        if (c.a >= 0 && c.a < kLauncherHotkeys) {
            model->cap_active = 0;
            model->camera_capture = 0;
            model->hotkey_capture = 1;
            model->hotkey_capture_index = c.a;
        }
        break;
    case DebugCommandKind::Size:
        if (c.read == 2) run_size(platform, c.a, c.b);
        break;
    case DebugCommandKind::Click:
        if (c.read == 2) synth_click(platform, c.x, c.y);
        break;
    case DebugCommandKind::Drag:
        if (c.read == 4) {
            // The press belongs to this frame; step 1 makes the next frame go on with the move to
            // half way.
            g_drag = DragSteps{1, static_cast<int>(c.x), static_cast<int>(c.y), c.a, c.b};
            synth_motion(platform, g_drag.x0, g_drag.y0);
            synth_left_button(platform, g_drag.x0, g_drag.y0, true);
        }
        break;
    case DebugCommandKind::Key:
        run_key(c.text);
        break;
    case DebugCommandKind::Wait:
        g_wait_frames = c.a > 0 ? c.a : 0;
        break;
    case DebugCommandKind::Shot:
        // The step runs after rendering and before the swap, so the read buffer still holds the
        // frame just drawn.
        if (platform && platform->gl_context) launcher_capture_png(c.text, platform->pixel_width, platform->pixel_height);
        break;
    case DebugCommandKind::Prompt:
        run_prompt(model, c.text);
        break;
    case DebugCommandKind::Quit:
        model->run_result = kRunResultClosed;
        break;
    case DebugCommandKind::Unknown:
        std::fprintf(stderr, "[dbg] unknown command: %s\n", command);
        break;
    }
}

void synth_click(LauncherPlatform* platform, float x, float y)
{
    // SDL2 has integer pointer positions: fractions truncate.
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    // The motion is queued first so that the UI has the pointer in place when the press arrives.
    synth_motion(platform, ix, iy);
    synth_left_button(platform, ix, iy, true);
    synth_left_button(platform, ix, iy, false);
}

void synth_motion(LauncherPlatform* platform, int x, int y)
{
    if (!platform || !platform->window) return;
    // The real pointer moves as well, so code that asks SDL for the position and code that reads
    // the event find the same place.
    SDL_WarpMouseInWindow(platform->window, x, y);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.windowID = SDL_GetWindowID(platform->window);
    motion.motion.x = x;
    motion.motion.y = y;
    SDL_PushEvent(&motion);
}

void synth_left_button(LauncherPlatform* platform, int x, int y, bool down)
{
    if (!platform || !platform->window) return;
    SDL_Event button{};
    button.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    button.button.windowID = SDL_GetWindowID(platform->window);
    button.button.button = SDL_BUTTON_LEFT;
    button.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    button.button.clicks = 1;
    button.button.x = x;
    button.button.y = y;
    SDL_PushEvent(&button);
}

void synth_key(int32_t key_code)
{
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.state = SDL_PRESSED;
    key.key.keysym.sym = key_code;
    // The scancode has to be filled in because binding captures compare and store scancodes, not
    // key codes. The modifiers stay zero.
    key.key.keysym.scancode = SDL_GetScancodeFromKey(key_code);
    SDL_PushEvent(&key);
    // SDL_PushEvent copies the event, so the same variable can be turned into the release.
    key.type = SDL_KEYUP;
    key.key.state = SDL_RELEASED;
    SDL_PushEvent(&key);
}

bool launcher_capture_png(const char* path, int width, int height)
{
    if (!path || width < 1 || height < 1) return false;
    const size_t row = static_cast<size_t>(width) * 3;
    std::vector<unsigned char> pixels;
    std::vector<unsigned char> swap;
    // Running out of memory for a large picture counts as a failed screenshot and does not end the
    // program.
    try {
        pixels.resize(row * static_cast<size_t>(height));
        swap.resize(row);
    } catch (...) {
        return false;
    }
    // OpenGL pads rows to 4 bytes by default: a row of 1101 pixels has 3303 bytes but would take
    // 3304, which would skew the picture and write past the end of the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows run bottom-up; a picture file's top-down.
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        // Rows are swapped in pairs from the outside in; with an odd height the middle row stays
        // where it is.
        unsigned char* a = pixels.data() + row * static_cast<size_t>(top);
        unsigned char* b = pixels.data() + row * static_cast<size_t>(bottom);
        std::memcpy(swap.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, swap.data(), row);
    }
    const bool written = stbi_write_png(path, width, height, 3, pixels.data(), static_cast<int>(row)) != 0;
    if (written)
        std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, width, height);
    else
        std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", path);
    return written;
}
