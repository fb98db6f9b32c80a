// ImGui's platform side over SDL2 for the launcher (see the header for how
// it differs from the stock backend). One window, one ImGui context, UI
// thread only.
#include "launcher/platform/imgui_sdl_platform.h"

#include <SDL.h>
#include <imgui.h>

#include <cfloat>

namespace {

constexpr int kMouseButtons = 5;
constexpr int kKeys = 512; // ImGui 1.86's KeysDown table, indexed by SDL scancode

// A press seen since the last frame began, and a release that came after it
// before that frame could see the press. Mouse buttons also keep where they
// went down and up: the frame that sees a press or release sees it where it
// happened, whatever motion the same batch of events brought after it.
struct Latch {
    // What io.MouseDown or io.KeysDown reports for the coming frame. It stays true after a release
    // that arrived in the same batch as its press, until settle lowers it.
    bool down;
    // Set by press and cleared by settle once a frame has read the latch. While it is set, a
    // release is put off instead of lowering down.
    bool pressed_since_frame;
    bool release_pending;
    bool released_for_frame; // the next frame sees a release
    ImVec2 press_pos;
    ImVec2 release_pos;
};

// All state of the platform side, allocated by ui_platform_init and freed by ui_platform_shutdown.
// Events write into it between frames, and ui_platform_new_frame copies it into ImGuiIO and resets
// the parts that last one frame. The window is borrowed; the cursors and the clipboard text are
// owned here.
struct PlatformState {
    SDL_Window* window = nullptr;
    // Performance counter value of the previous frame; 0 means that no frame has run yet.
    Uint64 time = 0;
    // ImGui's mark for no pointer, kept until the first mouse event and set again when the pointer
    // leaves the window.
    ImVec2 mouse_pos{-FLT_MAX, -FLT_MAX};
    Latch mouse[kMouseButtons] = {};
    Latch keys[kKeys] = {};
    // SDL modifier mask carried by the latest key event, or 0 after a focus loss.
    int mods = 0;
    // One bit per SDL button index, so button 3 sets 1u << 3 = 8. Presses from whichever pads send
    // events share this mask.
    uint32_t pads_pressed = 0;       // gathered from events since the last frame
    uint32_t pads_pressed_frame = 0; // what the current frame sees
    SDL_Cursor* cursors[ImGuiMouseCursor_COUNT] = {};
    char* clipboard = nullptr;
};

// Null until ui_platform_init and again after shutdown. The public functions check it, but the
// helpers and the clipboard callbacks use it unchecked.
PlatformState* s_state = nullptr;

// A new press cancels a release still waiting, so press, release, press within one batch ends with
// the latch held and the frame sees one continuous hold.
void press(Latch& latch)
{
    latch.down = true;
    latch.pressed_since_frame = true;
    latch.release_pending = false;
}

// Example of a click inside one batch: press sets down, and this only marks the release as
// pending. The next frame reads down as true, then settle lowers it, and the frame after that
// reads false. A release of something that is not down does nothing, for instance after a focus
// loss already let it go.
void release(Latch& latch)
{
    if (latch.pressed_since_frame) {
        latch.release_pending = true; // the frame still has to see the press
    } else if (latch.down) {
        latch.down = false;
        latch.released_for_frame = true;
    }
}

// Called after a frame has taken the current state: pending releases land now.
void settle(Latch& latch)
{
    // Tells the following frame that it is the one that sees the release, which lets
    // frame_mouse_position pick release_pos for it. This has to be copied before release_pending
    // is cleared below.
    latch.released_for_frame = latch.release_pending;
    if (latch.release_pending) latch.down = false;
    latch.pressed_since_frame = false;
    latch.release_pending = false;
}

// The window lost the keyboard: nothing stays held, but a press the UI has
// not seen yet is still seen once (ImGui's own focus-loss handling would drop
// it together with the held ones).
void release_on_focus_loss(Latch& latch)
{
    if (latch.pressed_since_frame)
        latch.release_pending = true;
    else if (latch.down)
        release(latch);
}

// Where the coming frame sees the pointer: at a press or release it has to
// see, else where the last motion left it.
ImVec2 frame_mouse_position(const Latch (&buttons)[kMouseButtons], ImVec2 last_motion)
{
    // Presses are looked at before releases, and the lowest button index wins when several
    // qualify. Example: a press at (10, 10) followed by motion to (50, 50) in one batch gives this
    // frame (10, 10); with the button still held, the next frame gets (50, 50).
    for (const Latch& b : buttons)
        if (b.pressed_since_frame) return b.press_pos;
    for (const Latch& b : buttons)
        if (b.released_for_frame) return b.release_pos;
    return last_motion;
}

// ImGui counts left, right, middle, while SDL numbers the middle button before the right one, so
// the value cannot just be shifted down by one. Other buttons give -1 and are ignored by the
// caller.
int mouse_index(Uint8 sdl_button)
{
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return -1;
    }
}

// SDL hands over an allocated string that the caller must free, while ImGui only borrows the
// pointer. The text is therefore kept in the state until the next call or the shutdown frees it.
const char* get_clipboard(void*)
{
    if (s_state->clipboard) SDL_free(s_state->clipboard);
    s_state->clipboard = SDL_GetClipboardText();
    return s_state->clipboard;
}

void set_clipboard(void*, const char* text) { SDL_SetClipboardText(text); }

struct KeyMapping {
    ImGuiKey key;
    SDL_Scancode scancode;
};

// ui_platform_init copies this into io.KeyMap. ImGui then looks up each of these keys in
// io.KeysDown at the mapped index, so the values must be the same scancodes that index the
// latches.
constexpr KeyMapping kKeyMap[] = {
    {ImGuiKey_Tab, SDL_SCANCODE_TAB},           {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
    {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},  {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
    {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},    {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
    {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
    {ImGuiKey_End, SDL_SCANCODE_END},           {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
    {ImGuiKey_Delete, SDL_SCANCODE_DELETE},     {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
    {ImGuiKey_Space, SDL_SCANCODE_SPACE},       {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
    {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},     {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
    {ImGuiKey_A, SDL_SCANCODE_A},               {ImGuiKey_C, SDL_SCANCODE_C},
    {ImGuiKey_V, SDL_SCANCODE_V},               {ImGuiKey_X, SDL_SCANCODE_X},
    {ImGuiKey_Y, SDL_SCANCODE_Y},               {ImGuiKey_Z, SDL_SCANCODE_Z},
};

struct CursorMapping {
    ImGuiMouseCursor cursor;
    SDL_SystemCursor system;
};

// Shapes that have no entry here, or whose creation fails, leave a null slot, and update_cursor
// shows the arrow for them.
constexpr CursorMapping kCursors[] = {
    {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW},         {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM},
    {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL},   {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS},
    {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE},     {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW},
    {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE}, {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND},
    {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO},
};

void update_cursor()
{
    ImGuiIO& io = ImGui::GetIO();
    // The application has asked to manage the cursor itself, so neither its shape nor its
    // visibility is touched.
    if (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) return;
    const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
    // Hides the system cursor when ImGui draws its own or wants none. Returning here also keeps
    // ImGuiMouseCursor_None, which is -1, from being used as an index below.
    if (io.MouseDrawCursor || wanted == ImGuiMouseCursor_None) {
        SDL_ShowCursor(SDL_FALSE);
        return;
    }
    SDL_Cursor* cursor = s_state->cursors[wanted] ? s_state->cursors[wanted] : s_state->cursors[ImGuiMouseCursor_Arrow];
    if (cursor) SDL_SetCursor(cursor);
    SDL_ShowCursor(SDL_TRUE);
}

// Gamepad navigation from the first open pad, as ImGui 1.86 expects it.
void update_gamepad_navigation()
{
    ImGuiIO& io = ImGui::GetIO();
    // The inputs are rebuilt from zero each frame, since the code below only writes the active
    // ones. Without this a released button, or a pad that was unplugged, would go on navigating.
    for (float& input : io.NavInputs) input = 0.0f;
    SDL_GameController* pad = launcher_input_first_open_pad();
    if (!(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad) || !pad) {
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
        return;
    }
    struct ButtonNav {
        ImGuiNavInput input;
        SDL_GameControllerButton button;
    };
    // The shoulder buttons appear twice on purpose of ImGui's scheme: they switch windows in one
    // context and change the speed of value edits in another.
    constexpr ButtonNav kButtons[] = {
        {ImGuiNavInput_Activate, SDL_CONTROLLER_BUTTON_A},          {ImGuiNavInput_Cancel, SDL_CONTROLLER_BUTTON_B},
        {ImGuiNavInput_Menu, SDL_CONTROLLER_BUTTON_X},              {ImGuiNavInput_Input, SDL_CONTROLLER_BUTTON_Y},
        {ImGuiNavInput_DpadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT},  {ImGuiNavInput_DpadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
        {ImGuiNavInput_DpadUp, SDL_CONTROLLER_BUTTON_DPAD_UP},      {ImGuiNavInput_DpadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
        {ImGuiNavInput_FocusPrev, SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, {ImGuiNavInput_FocusNext, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
        {ImGuiNavInput_TweakSlow, SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, {ImGuiNavInput_TweakFast, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
    };
    for (const ButtonNav& b : kButtons)
        if (SDL_GameControllerGetButton(pad, b.button)) io.NavInputs[b.input] = 1.0f;
    struct StickNav {
        ImGuiNavInput input;
        SDL_GameControllerAxis axis;
        float sign;
    };
    // Each axis feeds two one-sided inputs. The sign makes the wanted direction positive, and the
    // opposite direction comes out negative and is dropped below.
    constexpr StickNav kSticks[] = {
        {ImGuiNavInput_LStickLeft, SDL_CONTROLLER_AXIS_LEFTX, -1.0f},
        {ImGuiNavInput_LStickRight, SDL_CONTROLLER_AXIS_LEFTX, 1.0f},
        {ImGuiNavInput_LStickUp, SDL_CONTROLLER_AXIS_LEFTY, -1.0f},
        {ImGuiNavInput_LStickDown, SDL_CONTROLLER_AXIS_LEFTY, 1.0f},
    };
    constexpr float kDeadZone = 8000.0f;
    for (const StickNav& s : kSticks) {
        const float value = s.sign * static_cast<float>(SDL_GameControllerGetAxis(pad, s.axis));
        // Rescales the travel beyond the dead zone to 0..1, so that movement starts gently at its
        // edge. An axis value of 20000 gives (20000 - 8000) / 24767, about 0.48. Full left is
        // -32768, which becomes 32768 and lands just above 1, hence the clamp.
        const float amount = (value - kDeadZone) / (32767.0f - kDeadZone);
        if (amount > 0.0f) io.NavInputs[s.input] = amount > 1.0f ? 1.0f : amount;
    }
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
}

} // namespace

// Needs a current ImGui context. A second call without a shutdown in between returns false and
// leaves the existing state alone.
bool ui_platform_init(SDL_Window* window)
{
    if (s_state) return false;
    s_state = new PlatformState();
    s_state->window = window;
    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = "corvalith_launcher_sdl2";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    for (const KeyMapping& k : kKeyMap) io.KeyMap[k.key] = k.scancode;
    io.SetClipboardTextFn = set_clipboard;
    io.GetClipboardTextFn = get_clipboard;
    io.ClipboardUserData = nullptr;
    for (const CursorMapping& c : kCursors) s_state->cursors[c.cursor] = SDL_CreateSystemCursor(c.system);
    return true;
}

// Has to run while the ImGui context still exists, because it takes its callbacks out of ImGuiIO;
// they would otherwise reach for the deleted state. Calling it without an init does nothing.
void ui_platform_shutdown()
{
    if (!s_state) return;
    for (SDL_Cursor*& cursor : s_state->cursors) {
        if (cursor) SDL_FreeCursor(cursor);
        cursor = nullptr;
    }
    if (s_state->clipboard) SDL_free(s_state->clipboard);
    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = nullptr;
    io.SetClipboardTextFn = nullptr;
    io.GetClipboardTextFn = nullptr;
    delete s_state;
    s_state = nullptr;
}

void ui_platform_process_event(const SDL_Event* event)
{
    if (!s_state || !event) return;
    ImGuiIO& io = ImGui::GetIO();
    switch (event->type) {
    case SDL_MOUSEMOTION:
        s_state->mouse_pos = ImVec2(static_cast<float>(event->motion.x), static_cast<float>(event->motion.y));
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        // Button events carry their own position, so a click that arrives without any motion
        // before it still lands in the right place.
        s_state->mouse_pos = ImVec2(static_cast<float>(event->button.x), static_cast<float>(event->button.y));
        const int index = mouse_index(event->button.button);
        if (index < 0) break;
        Latch& button = s_state->mouse[index];
        if (event->type == SDL_MOUSEBUTTONDOWN) {
            press(button);
            // Kept apart from mouse_pos, which later motion in the same batch overwrites. With
            // several presses of one button in a batch the last position stands.
            button.press_pos = s_state->mouse_pos;
        } else {
            release(button);
            button.release_pos = s_state->mouse_pos;
        }
        break;
    }
    case SDL_MOUSEWHEEL:
        // Only the direction of an event counts: a wheel.y of 3 adds 1 and one of -2 adds -1.
        // Separate events add up until ImGui consumes the total.
        io.MouseWheelH += static_cast<float>(event->wheel.x > 0) - static_cast<float>(event->wheel.x < 0);
        io.MouseWheel += static_cast<float>(event->wheel.y > 0) - static_cast<float>(event->wheel.y < 0);
        break;
    case SDL_TEXTINPUT:
        io.AddInputCharactersUTF8(event->text.text);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const int scancode = event->key.keysym.scancode;
        s_state->mods = event->key.keysym.mod;
        // The scancode indexes the latch table, so values outside it are dropped; the modifiers
        // above are still taken.
        if (scancode < 0 || scancode >= kKeys) break;
        if (event->type == SDL_KEYDOWN)
            press(s_state->keys[scancode]);
        else
            release(s_state->keys[scancode]);
        break;
    }
    case SDL_CONTROLLERBUTTONDOWN:
        // The mask has 32 bits, and shifting by 32 or more would be undefined.
        if (event->cbutton.button < 32) s_state->pads_pressed |= 1u << event->cbutton.button;
        break;
    case SDL_WINDOWEVENT:
        if (event->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            for (Latch& key : s_state->keys) release_on_focus_loss(key);
            for (Latch& button : s_state->mouse) release_on_focus_loss(button);
            s_state->mods = 0;
        }
        if (event->window.event == SDL_WINDOWEVENT_LEAVE) s_state->mouse_pos = ImVec2(-FLT_MAX, -FLT_MAX);
        break;
    default:
        break;
    }
}

// Meant to run before ImGui::NewFrame. It reads the sizes last stored by
// launcher_platform_refresh_metrics, so a resize shows up here only after that has been called.
void ui_platform_new_frame(const LauncherPlatform* platform)
{
    if (!s_state) return;
    ImGuiIO& io = ImGui::GetIO();
    int width = platform ? platform->width : 0;
    int height = platform ? platform->height : 0;
    // A minimised window reports a display size of zero. The framebuffer scale then keeps its last
    // value, which also avoids dividing by zero below.
    if (s_state->window && (SDL_GetWindowFlags(s_state->window) & SDL_WINDOW_MINIMIZED)) width = height = 0;
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    if (width > 0 && height > 0 && platform)
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(platform->pixel_width) / static_cast<float>(width),
                                            static_cast<float>(platform->pixel_height) / static_cast<float>(height));

    const Uint64 now = SDL_GetPerformanceCounter();
    // The first frame has no predecessor and assumes 1/60 s. ImGui requires a positive time step,
    // so a counter that has not advanced gives 1 ms.
    const double elapsed = s_state->time ? static_cast<double>(now - s_state->time) /
                                               static_cast<double>(SDL_GetPerformanceFrequency())
                                         : 1.0 / 60.0;
    io.DeltaTime = elapsed > 0.0 ? static_cast<float>(elapsed) : 1.0f / 1000.0f;
    s_state->time = now;

    // Must come before the settle calls, which clear the press flags this choice depends on.
    io.MousePos = frame_mouse_position(s_state->mouse, s_state->mouse_pos);
    for (Latch& button : s_state->mouse) button.released_for_frame = false;
    for (int i = 0; i < kMouseButtons; ++i) {
        io.MouseDown[i] = s_state->mouse[i].down;
        // Each latch is settled only after its down value has been copied; the other way round, a
        // quick click would be lowered before ImGui saw it.
        settle(s_state->mouse[i]);
    }
    for (int i = 0; i < kKeys; ++i) {
        io.KeysDown[i] = s_state->keys[i].down;
        settle(s_state->keys[i]);
    }
    io.KeyShift = (s_state->mods & KMOD_SHIFT) != 0;
    io.KeyCtrl = (s_state->mods & KMOD_CTRL) != 0;
    io.KeyAlt = (s_state->mods & KMOD_ALT) != 0;
    io.KeySuper = (s_state->mods & KMOD_GUI) != 0;

    // Handing the mask over and clearing the collector makes each press visible to
    // ui_gamepad_pressed for exactly one frame.
    s_state->pads_pressed_frame = s_state->pads_pressed;
    s_state->pads_pressed = 0;

    // ImGui::NewFrame resets the requested cursor, so this applies the shape that the previous
    // frame's widgets asked for.
    update_cursor();
    update_gamepad_navigation();
}

bool ui_gamepad_pressed(int sdl_button)
{
    // The range check comes before the shift, so an out-of-range button simply reads as not
    // pressed, as does a call before init.
    return s_state && sdl_button >= 0 && sdl_button < 32 && (s_state->pads_pressed_frame & (1u << sdl_button)) != 0;
}
