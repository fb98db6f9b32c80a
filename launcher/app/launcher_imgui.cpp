// The launcher's frame loop: Dear ImGui set up on the window, the pictures
// and fonts that come with the launcher, and then one pass per frame: wait
// up to 16 ms for SDL events and route each to a waiting binding capture or
// to the UI, measure the window, poll the gamepads, draw the page frame,
// render, run the debug script's step and swap. While nothing moves the
// wait grows to a second (see launcher_event_wait_ms). The loop itself calls
// no netplay, mod or host service: the pages do, while they are drawn; it
// only asks the netplay table whether a lobby is joined.
#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/app/frame_loop.h"
#include "launcher/pages/page_frame.h"
#include "launcher/platform/imgui_gl_renderer.h"
#include "launcher/platform/imgui_sdl_platform.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/app/launcher_debug.h"
#include "launcher/launcher_entry.h"
#include "launcher/widgets/launcher_ui.h"
#include "runtime/core/env_switch.h"

// The theme and the pictures are shared with code outside this file, so they are not static. They
// are usable between launcher_ui_begin and launcher_ui_end, which sets the theme pointer back to
// null and releases the pictures.
const LauncherTheme* g_th;
LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark;
LauncherTexture g_cart[5];
LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;
// Filled again by the poll in each frame; only the first g_pad_count entries count. The records
// outlive the closing of the pads because launcher_ui_end still needs them.
LauncherPadInfo g_pads[kLauncherMaxPads];
int g_pad_count;

namespace {

constexpr const char* kCartFiles[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga",
                                       "cart_green.tga"};
// SDL's d-pad buttons (up, down, left, right): the only presses the first
// four PlayStation binding slots take.
constexpr int kExpect[4] = {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN,
                            SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_CONTROLLER_BUTTON_DPAD_RIGHT};

// Font ranges (pairs, zero-terminated). ImGui 1.86 keeps 16-bit code points,
// so the emoji ranges above U+FFFF cannot be expressed and the emoji font is
// never merged.
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
constexpr ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0,
                                     0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};

constexpr int kStickThreshold = 20000;    // pad captures: a stick or trigger counts from here
// Compared with >=, so this path takes a move only above 20000, where the other captures already
// take 20000 itself.
constexpr int kN64StickThreshold = 20001; // the N64 keyboard-path capture's limit
constexpr int32_t kNetplayPage = 3;

constexpr const char* kImgDir = "assets/img/";
constexpr const char* kFontMain = "assets/fonts/LatoLatin-Regular.ttf";
constexpr const char* kFontJapanese = "assets/fonts/NotoSansJP-Subset.ttf";
constexpr const char* kFontSymbols = "assets/fonts/NotoSansSymbols2-Regular.ttf";
constexpr const char* kFontEmoji = "assets/fonts/OpenMoji-black-glyf.ttf";

// Keeps the font and first-swap timing marks to the start of a run; launcher_ui_begin clears it
// for each run.
bool s_first_swap_done;

bool profile_is(const LauncherModel* m, const char* id)
{
    return m->profile && m->profile->id && std::strcmp(m->profile->id, id) == 0;
}

// The clamp keeps the per-player arrays in range whatever config_player holds.
int capture_player(const LauncherModel* m) { return std::clamp(m->config_player, 0, kLauncherMaxPlayers - 1); }

bool file_opens(const char* path)
{
    if (!path || !path[0]) return false;
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    std::fclose(file);
    return true;
}

// ---- capture routing ----

void end_capture(LauncherModel* m)
{
    // Ends a binding capture and a map-all run together, but leaves hotkey and camera captures
    // alone; cancel_every_capture ends those too.
    m->cap_active = 0;
    m->cap_from_pad = 0;
    m->cap_host_shortcut = 0;
    m->map_all_active = 0;
    m->cap_wait_release = 0;
    m->map_all_step = 0;
}

void cancel_every_capture(LauncherModel* m)
{
    end_capture(m);
    m->hotkey_capture = 0;
    m->camera_capture = 0;
}

void binding_done(LauncherModel* m)
{
    // During a map-all run the model moves on by itself; ending the capture here would stop the
    // run after its first binding.
    if (m->map_all_active)
        launcher_model_map_all_advance(m);
    else
        end_capture(m);
}

bool host_shortcut_slot(const LauncherModel* m, int slot)
{
    // Bounded by the host's count and by the size of the settings array, so a host that reports
    // more shortcuts than there is room for cannot cause a write past the end.
    const int count = std::min(m->host_shortcut_count, static_cast<int32_t>(std::size(m->settings.host_shortcut_pad)));
    return slot >= 0 && slot < count;
}

// Relies on SDL numbering its eight modifier keys in a row, from left Ctrl to right GUI.
bool is_modifier_scancode(int scancode) { return scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI; }

int bit_count(uint32_t mask)
{
    // Each round clears the lowest set bit: 1100 becomes 1000, then 0, which makes two.
    int n = 0;
    for (; mask; mask &= mask - 1) ++n;
    return n;
}

// How far an axis motion is from where the axis rests: a trigger that reads
// full while released counts from full, so pulling it is the move.
int axis_moved(const SDL_Event* e)
{
    // For a trigger that rests at 32767, a reading of 0 gives -32767 and so counts as a full move,
    // while its resting value gives 0.
    return e->caxis.value -
           launcher_input_gamepad_axis_rest(launcher_pad_id_from_instance(e->caxis.which), e->caxis.axis);
}

// A pad input for a host shortcut: axis directions, single buttons or chords.
void capture_host_shortcut_pad(LauncherModel* m, const SDL_Event* e)
{
    // One number holds three forms: a button is its index + 1, an axis is 100 + 2 * axis, plus 1
    // for the positive direction, and a chord is 1000 + button mask. Axis 5 moved up gives 111;
    // back (bit 4) with start (bit 6) gives 1000 + 80 = 1080.
    int code = 0;
    if (e->type == SDL_CONTROLLERAXISMOTION) {
        const int value = axis_moved(e);
        if (std::abs(value) < kStickThreshold) return;
        code = 100 + 2 * e->caxis.axis + (value > 0 ? 1 : 0);
    } else if (e->type == SDL_CONTROLLERBUTTONDOWN) {
        const int button = e->cbutton.button;
        const uint32_t held = launcher_input_gamepad_button_mask(launcher_pad_id_from_instance(e->cbutton.which));
        // The new button is added by hand, so the chord is complete whether or not the polled mask
        // already shows it.
        const uint32_t mask = held | (1u << button);
        if (bit_count(mask) >= 2)
            code = 1000 + static_cast<int>(mask);
        else if (button == SDL_CONTROLLER_BUTTON_BACK)
            return; // "select" alone is the chord's first half, not a binding
        else
            code = button + 1;
    } else {
        return;
    }
    // A slot out of range stores nothing, but the capture still ends.
    if (host_shortcut_slot(m, m->cap_button)) m->settings.host_shortcut_pad[m->cap_button] = code;
    end_capture(m);
}

bool refused_psx_press(const LauncherModel* m, int button)
{
    // Relies on SDL numbering the four d-pad buttons in a row. Slots 0 to 3 take only their own
    // direction (slot 2 only d-pad left), and the other slots take no d-pad press.
    const bool dpad = button >= SDL_CONTROLLER_BUTTON_DPAD_UP && button <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
    if (m->cap_button >= 0 && m->cap_button <= 3) return button != kExpect[m->cap_button];
    return dpad;
}

// A pad input for the player shown by the controller view.
void capture_player_pad(LauncherModel* m, const SDL_Event* e)
{
    const bool axis = e->type == SDL_CONTROLLERAXISMOTION;
    const bool down = e->type == SDL_CONTROLLERBUTTONDOWN;
    // Releases are let through, although none is bound, because they can end the wait for release
    // below.
    if (!axis && !down && e->type != SDL_CONTROLLERBUTTONUP) return;
    const int device = launcher_pad_id_from_instance(axis ? e->caxis.which : e->cbutton.which);
    const int player = capture_player(m);
    const bool psx = profile_is(m, "psx");
    // With the "psx" profile only the pad assigned to this player counts, and id 0 means there is
    // none. Other profiles take input from whichever pad sends it.
    if (psx && (m->pad_device_id[player] == 0 || device != m->pad_device_id[player])) return;

    if (m->cap_wait_release) {
        // Input still held when the capture begins must not bind itself. The event that brings the
        // pad to rest only ends the wait; binding starts with the next one.
        if (launcher_input_gamepad_at_rest(device)) m->cap_wait_release = 0;
        return;
    }
    if (axis) {
        const int value = axis_moved(e);
        if (std::abs(value) < kStickThreshold) return;
        const bool stick = e->caxis.axis <= SDL_CONTROLLER_AXIS_RIGHTY;
        // With the "psx" profile a stick binds only to slots 16 to 23, so a stick nudged while
        // another slot waits is ignored. Triggers have higher axis numbers than the sticks and
        // pass for every slot.
        const bool stick_slot = m->cap_button >= 16 && m->cap_button <= 23;
        if (psx && stick && !stick_slot) return;
        // Kind 2 is an axis with its direction as 1 or -1; kind 1, used for presses below, is a
        // button with direction 0.
        launcher_binds_set_pad_button(m, player + 1, m->cap_button, 2, e->caxis.axis, value >= 0 ? 1 : -1);
        binding_done(m);
    } else if (down) {
        if (psx && refused_psx_press(m, e->cbutton.button)) return;
        launcher_binds_set_pad_button(m, player + 1, m->cap_button, 1, e->cbutton.button, 0);
        binding_done(m);
    }
}

void capture_keyboard(LauncherModel* m, const SDL_Event* e)
{
    const int player = capture_player(m);
    // A player whose input source is 2 binds pad input through this path. The field kinds are 2
    // for a button, 3 for an axis moved up and 4 for an axis moved down; a key, bound further
    // below, is kind 1.
    if (profile_is(m, "n64") && m->settings.input_source[player] == 2) {
        int kind = 0;
        int value = 0;
        if (e->type == SDL_CONTROLLERAXISMOTION) {
            const int moved = axis_moved(e);
            if (moved >= kN64StickThreshold) kind = 3;
            if (moved <= -kN64StickThreshold) kind = 4;
            value = e->caxis.axis;
        } else if (e->type == SDL_CONTROLLERBUTTONDOWN) {
            kind = 2;
            value = e->cbutton.button;
        }
        // Anything else, key presses and small stick moves included, is swallowed and the capture
        // goes on waiting.
        if (kind == 0) return;
        launcher_binds_set_field(m, player + 1, m->cap_button, m->cap_slot, kind, value);
        end_capture(m);
        return;
    }
    const bool two_slots = m->profile && m->profile->kb_slots >= 2;
    if (e->type == SDL_KEYDOWN) {
        const int scancode = e->key.keysym.scancode;
        // A host shortcut is stored in the settings and not in a player's bindings, so it is
        // tested before the profile's slots.
        if (m->cap_host_shortcut && m->host_shortcuts == 1) {
            if (host_shortcut_slot(m, m->cap_button)) m->settings.host_shortcut_key[m->cap_button] = scancode;
        } else if (two_slots) {
            if (profile_is(m, "psx"))
                launcher_binds_set_button_slot(m, player + 1, m->cap_button, m->cap_slot, scancode);
            else
                launcher_binds_set_field(m, player + 1, m->cap_button, m->cap_slot, 1, scancode);
        } else {
            launcher_binds_set_button(m, player + 1, m->cap_button, scancode);
        }
        end_capture(m);
    } else if (e->type == SDL_MOUSEBUTTONDOWN && two_slots && m->cap_allow_mouse == 1 && e->button.button >= 1 &&
               e->button.button <= 5) {
        // Mouse buttons share the number range of keys: SDL's scancodes stay below 512, so buttons
        // 1 to 5 become 513 to 517 without clashing.
        launcher_binds_set_button_slot(m, player + 1, m->cap_button, m->cap_slot, 512 + e->button.button);
        end_capture(m);
    }
}

// ---- pictures and fonts ----

std::string image_path(const char* file) { return asset((std::string(kImgDir) + file).c_str()); }

void load_pictures(const LauncherModel* m)
{
    const LauncherSystemProfile* p = m->profile;
    const bool own_boxart = m->boxart_path && m->boxart_path[0];
    // The host's own box art is looked up from the executable's folder, not from the image folder.
    // The temporary path strings live until load_impl returns.
    g_boxart = load_impl(own_boxart ? asset(m->boxart_path).c_str() : image_path("boxart.tga").c_str(), -1);

    const std::string pad = image_path(p && p->pad_image ? p->pad_image : "pad.tga");
    g_pad = load_impl(pad.c_str(), launcher_pad_picture_tolerance(pad.c_str()));
    if (p && p->pad_image_analog) g_pad_analog = load_impl(image_path(p->pad_image_analog).c_str(), -1);
    if (p && p->pad_image_digital) g_pad_digital = load_impl(image_path(p->pad_image_digital).c_str(), -1);

    const char* brand = p && p->brand_image ? p->brand_image : "brand_mark.tga";
    // A null name means the default brand picture and an empty one means no picture. The word mark
    // has no default, so null and empty both leave it out.
    if (brand[0]) g_brand = load_impl(image_path(brand).c_str(), -1);
    if (p && p->wordmark_image && p->wordmark_image[0]) g_wordmark = load_impl(image_path(p->wordmark_image).c_str(), -1);

    if (m->tpak_slots > 0)
        for (int i = 0; i < 5; ++i) g_cart[i] = load_impl(image_path(kCartFiles[i]).c_str(), -1);
    g_verdict_ok = load_impl(image_path("verdict_ok.tga").c_str(), -1);
    g_verdict_warn = load_impl(image_path("verdict_warn.tga").c_str(), -1);
    g_verdict_bad = load_impl(image_path("verdict_bad.tga").c_str(), -1);
    g_verdict_none = load_impl(image_path("verdict_none.tga").c_str(), -1);
    g_memcard = load_impl(image_path("memcard.tga").c_str(), -1);
}

void release_pictures()
{
    // A picture added to load_pictures must be added here too. Some of these may never have been
    // loaded, depending on the profile.
    for (LauncherTexture* t : {&g_boxart, &g_pad, &g_pad_analog, &g_pad_digital, &g_brand, &g_wordmark, &g_verdict_ok,
                               &g_verdict_warn, &g_verdict_bad, &g_verdict_none, &g_memcard})
        launcher_texture_release(t);
    for (LauncherTexture& t : g_cart) launcher_texture_release(&t);
}

void merge_font(ImFontAtlas* atlas, const char* path, float size, const ImWchar* ranges, bool pixel_snap)
{
    // Tested first because ImGui raises an assertion on a font file it cannot open.
    if (!file_opens(path)) return;
    ImFontConfig config;
    // Merging adds the glyphs to the font added last, so the main or default font must already be
    // in the atlas.
    config.MergeMode = true;
    config.OversampleH = 2;
    config.OversampleV = 2;
    config.PixelSnapH = pixel_snap;
    // ImGui copies the config but keeps only the pointer to the ranges until the atlas is built,
    // so the ranges must not be local to this call.
    atlas->AddFontFromFileTTF(path, size, &config, ranges);
}

ImGuiStyle themed_style(const LauncherTheme* t)
{
    // Starts from a fresh style each time, so nothing from an earlier scale piles up. Colours
    // missing from the table below keep the values of ImGui's dark preset.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(t->gap_l, t->gap_l);
    style.WindowRounding = t->radius_l;
    style.ChildRounding = t->radius_l;
    style.FrameRounding = t->radius_s;
    style.GrabRounding = t->radius_s;
    style.FramePadding = ImVec2(t->gap_m, t->gap_s);
    style.ItemSpacing = ImVec2(t->gap_m, t->gap_s);
    style.ChildBorderSize = 1.0f;
    style.FrameBorderSize = 1.0f;
    struct Role {
        ImGuiCol slot;
        ImVec4 colour;
    };
    const Role roles[] = {
        {ImGuiCol_Text, t->text},
        {ImGuiCol_TextDisabled, t->text_muted},
        {ImGuiCol_WindowBg, t->bg},
        {ImGuiCol_ScrollbarBg, t->bg},
        {ImGuiCol_ChildBg, t->surface},
        {ImGuiCol_PopupBg, t->surface},
        {ImGuiCol_Border, t->border},
        {ImGuiCol_Separator, t->border},
        {ImGuiCol_FrameBg, t->control},
        {ImGuiCol_FrameBgHovered, t->control_hover},
        {ImGuiCol_FrameBgActive, t->control_hover},
        {ImGuiCol_ScrollbarGrab, t->border},
        {ImGuiCol_ScrollbarGrabHovered, t->control_hover},
        {ImGuiCol_CheckMark, t->accent},
        {ImGuiCol_Button, t->control},
        {ImGuiCol_ButtonHovered, t->control_hover},
        {ImGuiCol_ButtonActive, t->accent},
        {ImGuiCol_Header, t->control_hover},
        {ImGuiCol_HeaderHovered, t->control_hover},
        {ImGuiCol_HeaderActive, t->accent},
        {ImGuiCol_NavHighlight, t->focus},
    };
    for (const Role& role : roles) style.Colors[role.slot] = role.colour;
    return style;
}

} // namespace

// ---- asset paths ----

std::string asset_in(const char* base_path, const char* relative_path)
{
    std::string relative = relative_path ? relative_path : "";
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Tested after the slashes are turned, so "C:\x" counts as absolute too, while "C:x" without a
    // slash is treated as relative.
    const bool drive = relative.size() >= 3 && std::isalpha(static_cast<unsigned char>(relative[0])) &&
                       relative[1] == ':' && relative[2] == '/';
    if ((!relative.empty() && relative[0] == '/') || drive) return relative;
    std::string base = base_path ? base_path : "";
    std::replace(base.begin(), base.end(), '\\', '/');
    // With an empty base no slash is added, since that would turn "assets/a.tga" into a path from
    // the root. "/opt/app" and "img\a.tga" give "/opt/app/img/a.tga".
    if (!base.empty() && !relative.empty() && base.back() != '/') base += '/';
    return base + relative;
}

std::string asset(const char* relative_path)
{
    // SDL allocates this string and the caller frees it; null, when SDL knows no folder, counts as
    // an empty base.
    char* base = SDL_GetBasePath();
    std::string path = asset_in(base, relative_path);
    SDL_free(base);
    return path;
}

// ---- fonts and style ----

void apply_scale(const LauncherTheme* theme, float /*display_scale*/, const char* main_font, const char* japanese_font,
                 const char* symbol_font, const char* /*emoji_font*/)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Throws away every font, so older ImFont pointers are dead from here on. That is why
    // launcher_ui_frame calls this before ImGui::NewFrame and not while a frame is open.
    atlas->Clear();
    const float size = theme->font_size;

    ImFont* main = nullptr;
    if (file_opens(main_font)) {
        ImFontConfig config;
        config.OversampleH = 2;
        config.OversampleV = 2;
        config.RasterizerMultiply = 1.0f;
        main = atlas->AddFontFromFileTTF(main_font, size, &config, kRanges);
    }
    // Reached when the file is missing or not accepted. A font must exist before the merges below,
    // and a theme size of zero or less falls back to 13.
    if (!main) {
        ImFontConfig config;
        config.SizePixels = size > 0.0f ? size : 13.0f;
        atlas->AddFontDefault(&config);
    }
    merge_font(atlas, japanese_font, size, atlas->GetGlyphRangesJapanese(), false);
    merge_font(atlas, symbol_font, size, kSymbolRanges, true);
    if (atlas->Fonts.empty()) {
        ImFontConfig config;
        config.SizePixels = 13.0f;
        atlas->AddFontDefault(&config);
    }
    // The atlas has to be built before the renderer makes its font texture from it.
    atlas->Build();
    ui_renderer_build_fonts();

    ImGui::GetStyle() = themed_style(theme);
    if (!s_first_swap_done) launcher_boot_timing_mark("oui:fonts_built");
}

// ---- capture routing ----

bool launcher_capture_waiting(const LauncherModel* m)
{
    return m && (m->cap_active || m->hotkey_capture || m->camera_capture == 1);
}

bool launcher_route_capture_event(LauncherModel* m, const SDL_Event* e)
{
    if (!e || !launcher_capture_waiting(m)) return false;
    // No capture binds a release, and the UI must see a key or mouse button
    // it saw go down come up again (Space starts a capture on a focused
    // button while it is still held), or it holds it for good. A release of
    // a press the capture took does nothing there.
    if (e->type == SDL_KEYUP || e->type == SDL_MOUSEBUTTONUP) return false;
    // Escape ends every kind of capture, including a map-all run, and so can never be bound
    // itself.
    if (e->type == SDL_KEYDOWN && e->key.keysym.scancode == SDL_SCANCODE_ESCAPE) {
        cancel_every_capture(m);
        return true;
    }
    // The order matters when several flags are set: camera first, then a binding, then a hotkey.
    // Events a capture cannot use still return true, so the UI does not act on them.
    if (m->camera_capture == 1) {
        if (e->type != SDL_KEYDOWN) return true;
        launcher_binds_set_camera(m, m->camera_capture_index, e->key.keysym.scancode);
        m->camera_capture = 0;
        return true;
    }
    // Something waits and it is neither camera nor binding, so it is a hotkey. A modifier alone is
    // swallowed without ending the capture, so Ctrl+F5 is stored as F5 with its modifier state.
    if (!m->cap_active) {
        if (e->type != SDL_KEYDOWN || is_modifier_scancode(e->key.keysym.scancode)) return true;
        launcher_binds_set_hotkey(m, m->hotkey_capture_index, e->key.keysym.sym, e->key.keysym.mod);
        m->hotkey_capture = 0;
        return true;
    }
    if (m->cap_from_pad && m->cap_host_shortcut && m->host_shortcuts == 1)
        capture_host_shortcut_pad(m, e);
    else if (m->cap_from_pad)
        capture_player_pad(m, e);
    else
        capture_keyboard(m, e);
    return true;
}

void launcher_poll_pad_capture(LauncherModel* m)
{
    if (!m || !m->cap_active || !m->cap_from_pad) return;
    const int pad = m->pad_device_id[capture_player(m)];
    // Ends the wait even when no further event arrives from the pad.
    if (m->cap_wait_release && pad != 0 && launcher_input_gamepad_at_rest(pad)) m->cap_wait_release = 0;
    if (m->cap_wait_release || m->cap_button < 0 || m->cap_button > 3 || !profile_is(m, "psx") || pad == 0) return;
    // The button number is also the bit in the polled mask: slot 0 expects d-pad up, button 11, so
    // bit 2048 is tested.
    const int expected = kExpect[m->cap_button];
    if (!(launcher_input_gamepad_button_mask(pad) & (1u << expected))) return;
    launcher_binds_set_pad_button(m, capture_player(m) + 1, m->cap_button, 1, expected, 0);
    binding_done(m);
}

// ---- waiting for events ----

int launcher_event_wait_ms(LauncherWaitState* state, const LauncherActivity& a, double frame_seconds)
{
    if (a.events || a.ui_held || a.job_running || a.netplay || a.capture || a.scripted) {
        *state = LauncherWaitState{};
        return kLauncherFrameWaitMs;
    }
    // Stops counting at the limit, so a window left idle for days cannot overflow it.
    if (state->quiet_frames < kLauncherSettleFrames) ++state->quiet_frames;
    if (frame_seconds > 0.0) state->quiet_seconds += frame_seconds;
    // Both limits must be met. At 16 ms a frame, half a second takes about 32 frames; at 300 ms a
    // frame, two frames already pass half a second but the third is still required.
    if (state->quiet_frames < kLauncherSettleFrames || state->quiet_seconds < kLauncherSettleSeconds)
        return kLauncherFrameWaitMs;
    return kLauncherIdleWaitMs;
}

bool launcher_netplay_wants_frames(const LauncherModel* m)
{
    if (!m || m->netplay_enabled != 1 || !m->netplay) return false;
    if (m->page == kNetplayPage || m->np_connect_started) return true;
    const OrbelLauncherCNetplayCallbacks* np = m->netplay;
    // The callback is optional; a table without it counts as not being in a lobby.
    return np->in_lobby && np->in_lobby(np->ctx) != 0;
}

// ---- the loop ----

void launcher_route_event(LauncherPlatform* platform, LauncherModel* model, const SDL_Event& event)
{
    // Only sets the flag: the event is still passed on and the current frame is drawn before the
    // loop sees it and stops.
    if (event.type == SDL_QUIT || (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE))
        platform->quit_requested = 1;
    if (!launcher_route_capture_event(model, &event)) ui_platform_process_event(&event);
}

namespace {

// SDL's event wait polls every millisecond while a joystick is attached, so
// a long wait polls here every 10 ms instead: a pad or key pressed on an
// idle window is seen within 10 ms, at a tenth of the cost.
constexpr int kIdlePollMs = 10;

bool wait_event(SDL_Event* event, int timeout_ms)
{
    if (timeout_ms <= kLauncherFrameWaitMs || SDL_NumJoysticks() <= 0) return SDL_WaitEventTimeout(event, timeout_ms);
    // SDL's millisecond counter is 32 bits wide and wraps after about 49 days; SDL_TICKS_PASSED
    // compares correctly across the wrap, where a plain < would not.
    const Uint32 deadline = SDL_GetTicks() + static_cast<Uint32>(timeout_ms);
    for (;;) {
        if (SDL_PollEvent(event)) return true;
        if (SDL_TICKS_PASSED(SDL_GetTicks(), deadline)) return false;
        SDL_Delay(kIdlePollMs);
    }
}

// Input the UI holds without new events: SDL repeats neither a held mouse
// button nor a pad direction, and ImGui repeats keys and moves drags and the
// text cursor only in frames.
bool ui_held()
{
    const ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsAnyItemActive() || io.WantTextInput) return true;
    for (const bool down : io.MouseDown)
        if (down) return true;
    for (const bool down : io.KeysDown)
        if (down) return true;
    for (const float input : io.NavInputs)
        if (input > 0.0f) return true;
    return false;
}

float measured_scale(LauncherPlatform* platform)
{
    launcher_platform_refresh_metrics(platform);
    // The result is always above 0, and 0 in fonts_scale means "not built yet", so the first frame
    // is certain to build the fonts.
    return platform->display_scale > 0.0f ? platform->display_scale : 1.0f;
}

} // namespace

void launcher_ui_begin(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme, LauncherUiRun* run)
{
    launcher_boot_timing_mark("oui:backend_run:begin");
    IMGUI_CHECKVERSION();
    // The context must exist before the platform and renderer parts are set up.
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Keeps ImGui from reading or writing its imgui.ini file.
    io.IniFilename = nullptr;
    run->nav_always = psx_env_switch_value(psx_env_text("LNG_NAV_ALWAYS"), 0, 0) != 0;

    g_th = theme;
    ui_platform_init(platform->window);
    ui_renderer_init();
    launcher_boot_timing_mark("oui:imgui_gl_ready");

    load_pictures(model);
    launcher_boot_timing_mark("oui:textures_loaded");

    run->font_main = asset(kFontMain);
    run->font_japanese = asset(kFontJapanese);
    run->font_symbols = asset(kFontSymbols);
    run->font_emoji = asset(kFontEmoji);

    launcher_debug_init();
    const char* force_scale_text = psx_env_text("LNG_FORCE_SCALE");
    // The number is only a switch, on above 1; the scale itself still comes from the platform.
    // Text that is not a number reads as 0 and leaves it off.
    run->force_scale = force_scale_text && std::strtod(force_scale_text, nullptr) > 1.0;
    run->fonts_scale = 0.0f;
    s_first_swap_done = false;
}

void launcher_ui_frame(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme, LauncherUiRun* run)
{
    ImGuiIO& io = ImGui::GetIO();
    // Without a window, as in the benchmark, nothing is measured and the scale the caller put into
    // the platform is used.
    const float scale = platform->window ? measured_scale(platform) : (platform->display_scale > 0.0f ? platform->display_scale : 1.0f);
    if (scale != run->fonts_scale) {
        apply_scale(theme, scale, run->font_main.c_str(), run->font_japanese.c_str(), run->font_symbols.c_str(),
                    run->font_emoji.c_str());
        run->fonts_scale = scale;
    }

    // The order counts: pads are polled, then matched to the players, then a waiting capture looks
    // at them, so it sees this frame's state and assignment.
    g_pad_count = launcher_input_poll(g_pads, kLauncherMaxPads, model->offer_motion);
    launcher_binds_sync_psx_pad_sources(model, g_pads, g_pad_count);
    launcher_poll_pad_capture(model);

    // Gamepad navigation is off while a capture waits, or the press being bound would also move
    // the focus or activate a widget.
    if (launcher_capture_waiting(model))
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    else
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;

    ui_platform_new_frame(platform);
    // A script counts its steps in frames, so its clock advances one frame's
    // time per frame: on a slow machine the two clicks of a scripted double
    // click would otherwise lie further apart than a double click may.
    if (launcher_debug_active()) io.DeltaTime = 1.0f / 60.0f;
    // Written after ui_platform_new_frame, so these values are the last ones set before NewFrame
    // reads them.
    if (run->force_scale) {
        io.DisplaySize = ImVec2(static_cast<float>(platform->width), static_cast<float>(platform->height));
        io.DisplayFramebufferScale = ImVec2(platform->display_scale, platform->display_scale);
    }

    ImGui::NewFrame();
    // ImGui hides the focus frame again whenever the mouse is used, so the flag is cleared in
    // every frame, after NewFrame has updated it.
    if (run->nav_always) GImGui->NavDisableHighlight = false;
    draw_ui(model, theme, static_cast<float>(platform->width));
    ImGui::Render();
    // The viewport is in framebuffer pixels, which on a scaled display are more than the window
    // units used for the layout.
    glViewport(0, 0, platform->pixel_width, platform->pixel_height);
    glClearColor(theme->bg.x, theme->bg.y, theme->bg.z, theme->bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ui_renderer_render(ImGui::GetDrawData());

    // Stays between rendering and the swap so that a screenshot gets this frame; input it queues
    // is routed before the next one.
    launcher_debug_step(platform, model);
}

void launcher_ui_end(LauncherModel* model)
{
    launcher_input_shutdown();
    // Pictures and renderer are released while the caller's OpenGL context is still open, and the
    // ImGui context goes last because the parts shut down before it belong to it.
    release_pictures();
    ui_renderer_shutdown();
    ui_platform_shutdown();
    ImGui::DestroyContext();
    g_th = nullptr;

    // Still running here means the window was closed without a decision.
    if (model->run_result == kRunResultRunning) model->run_result = kRunResultClosed;
    // The last poll's records stay readable after the pads are closed: the
    // hand-over completes the profiles of the pads connected then.
    if (model->run_result == kRunResultPlay || model->run_result == kRunResultRelaunch)
        launcher_binds_prepare_psx_launch(model, g_pads, g_pad_count);
    // Cleared only after the hand-over above has used the records.
    g_pad_count = 0;
}

int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme)
{
    LauncherUiRun run;
    launcher_ui_begin(platform, model, theme, &run);
    const long smoke_frames = psx_env_number("LNG_SMOKE_FRAMES", 0);
    long frames_drawn = 0;
    LauncherWaitState wait;
    int wait_ms = kLauncherFrameWaitMs;
    Uint64 last_frame = SDL_GetPerformanceCounter();

    while (model->run_result == kRunResultRunning && !platform->quit_requested) {
        if (smoke_frames > 0) {
            // Tested before the frame is counted and drawn, so a value of 3 draws exactly three
            // frames and then ends the run as closed.
            if (frames_drawn >= smoke_frames) {
                model->run_result = kRunResultClosed;
                break;
            }
            ++frames_drawn;
        }

        SDL_Event event;
        LauncherActivity activity{};
        // Waits for one event at most, then empties the queue below, so a burst of mouse motion
        // costs one frame and not one per event.
        if (wait_event(&event, wait_ms)) {
            activity.events = true;
            launcher_route_event(platform, model, event);
            while (SDL_PollEvent(&event)) launcher_route_event(platform, model, event);
        }

        launcher_ui_frame(platform, model, theme, &run);

        if (platform->window) SDL_GL_SwapWindow(platform->window);
        if (!s_first_swap_done) {
            s_first_swap_done = true;
            launcher_boot_timing_mark("oui:first_swap");
        }

        // Asked after drawing, so the next wait is chosen from the state this frame left behind,
        // such as a job or capture that a click just started.
        activity.ui_held = ui_held();
        activity.job_running = model->job_running != 0;
        activity.netplay = launcher_netplay_wants_frames(model);
        activity.capture = launcher_capture_waiting(model);
        activity.scripted = smoke_frames > 0 || launcher_debug_active();
        const Uint64 now = SDL_GetPerformanceCounter();
        // Covers the wait as well as the drawing, so quiet time is real time and not a count of
        // frames.
        const double frame_seconds =
            static_cast<double>(now - last_frame) / static_cast<double>(SDL_GetPerformanceFrequency());
        last_frame = now;
        wait_ms = launcher_event_wait_ms(&wait, activity, frame_seconds);
    }

    // Must come before the return, since it turns an undecided run into a closed one.
    launcher_ui_end(model);
    return model->run_result;
}
