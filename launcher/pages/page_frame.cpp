// The page frame: one launcher frame drawn over the whole window. Background
// gradients, the header (brand, title, navigation buttons, divider), the body
// of the current page, the footer with its page items, NETPLAY and the Play
// plate, then the modals in their fixed order. Play decides here whether the
// game can start and hands "play" to the frame loop.
//
// The pages' bodies, the netplay footer and the modals are drawn by their own
// parts of the UI; their tables below name each in its place.
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/pages/controller/controller_ui.h"
#include "launcher/pages/page_frame.h"
#include "launcher/platform/imgui_sdl_platform.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_compat.h"
#include "launcher/widgets/ui_widgets.h"
#include "launcher/pages/main/pages_texts.h"

namespace {

// A page's number is also its row in kPageBodies, so the two orders have to agree. The footer
// relies on the order too: it offers NETPLAY for the run kPageDashboard to kPageController, and a
// page inserted among those three would get the button as well.
enum : int32_t { kPageDashboard = 0, kPageSettings = 1, kPageController = 2, kPageNetplay = 3, kPageMods = 4,
                 kPageAssist = 5, kPageCredits = 6, kPageCount = 7 };

typedef void (*PageBodyFn)(LauncherModel* model, const LauncherTheme* theme, float window_width);
typedef void (*ModalFn)(LauncherModel* model, const LauncherTheme* theme);

// Adapts draw_mods, which takes no width, to the signature the body table needs.
void draw_mods_body(LauncherModel* model, const LauncherTheme* theme, float) { draw_mods(model, theme); }

// The body of each page.
struct PageBody {
    // Labels the row for the reader; draw_body picks the row by page number and reads only draw.
    const char* page;
    PageBodyFn draw;
};
// The rows stand in the order of the page enum. If a page number is added without its row, the
// missing row is zero-filled, and draw_body's null test leaves that page empty.
constexpr PageBody kPageBodies[kPageCount] = {
    {"dashboard", draw_dashboard},
    {"settings", draw_settings_page},
    {"controller", draw_controller_page},
    {"netplay lobby list", draw_netplay_page},
    {"mods", draw_mods_body},
    {"assist tools", draw_assist_page},
    {"credits", draw_credits_page},
};

// The netplay lobby list's own footer (it has no Play plate).
constexpr ModalFn kNetplayFooter = draw_netplay_footer;

// Modals, drawn after the footer in this order every frame; each opens its
// pop-up while its request flag in the model is set.
struct Modal {
    const char* name;
    ModalFn draw;
};
constexpr Modal kModals[] = {
    {"First-run setup / setup progress", draw_setup_wizard_modal},
    {"Switch BIOS?", draw_bios_switch_modal},
    {"BIOS not ready to Play", draw_bios_not_ready_modal},
    {"Optimize FMV Playback?", draw_fmv_optimize_modal},
    {"Apply FMV Timing Opt?", draw_fmv_timing_modal},
    {"built-in file picker", draw_builtin_picker_modal},
    {"Skip the launcher on boot?", draw_skip_launcher_modal},
    {"Cannot Start the Game", draw_play_failed_modal},
    {"Player Name", draw_player_name_modal},
    {"Network Settings", draw_network_settings_modal},
    {"Host Lobby", draw_host_lobby_modal},
    {"Join Lobby", draw_join_lobby_modal},
    {"Join Direct", draw_join_direct_modal},
    {"lobby room", draw_netplay_room_modal},
    {"Restore default settings?", draw_restore_defaults_modal},
};
// Drawn last, and only when the model has Transfer Pak slots.
constexpr Modal kTransferPakModal = {"Transfer Pak", draw_tpak_modal};

// navigation_width and draw_navigation both build on these button sizes, so a change here moves
// the buttons and the room left for the title together.
constexpr float kHeaderButtonWidth = 110.0f;
constexpr float kHeaderButtonHeight = 34.0f;
constexpr float kHeaderButtonGap = 6.0f;
constexpr float kHeaderButtonTop = 6.0f;
constexpr float kPlayerNameButtonWidth = 170.0f;
constexpr float kTitleScale = 1.55f;
constexpr float kTitleGap = 12.0f;
// Height kept free below the body. The footer row ends 22.25 + 46 = 68.25 below the footer's
// start, so the reserve has to stay above that plus the item spacing, or the window's content
// grows past its bottom.
constexpr float kFooterReserve = 92.0f;
constexpr float kFooterRowOffset = 22.25f;
constexpr float kFooterRowHeight = 46.0f;
constexpr float kPlayWidth = 210.0f;
constexpr float kNetplayWidth = 170.0f;
constexpr float kNetplayGap = 12.0f;

// GetColorU32 also multiplies in the style's alpha, so whatever is drawn with this colour between
// BeginDisabled and EndDisabled is dimmed along with the real widgets.
ImU32 colour(const ImVec4& c, float alpha = 1.0f) { return ImGui::GetColorU32(ImVec4(c.x, c.y, c.z, c.w * alpha)); }

bool texture_loaded(const LauncherTexture& t) { return t.id != 0 && t.width != 0; }

// ImGui's texture handle is pointer-like, so the id is first brought to pointer size and then
// reinterpreted.
ImTextureID texture_id(const LauncherTexture& t) { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(t.id)); }

// Draws the picture scaled to fit inside box at pos, keeping its aspect,
// centred in the box; leaves the box as one item.
void image_fitted(const LauncherTexture& t, ImVec2 box)
{
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (t.id && t.width > 0 && t.height > 0) {
        // The smaller ratio wins, so neither side overflows the box: a 480x120 picture in a 240x20
        // box gets min(0.5, 0.167) and is drawn 80x20 with 80 free on each side. Small pictures
        // are enlarged by the same rule.
        const float scale = std::min(box.x / static_cast<float>(t.width), box.y / static_cast<float>(t.height));
        const ImVec2 size(static_cast<float>(t.width) * scale, static_cast<float>(t.height) * scale);
        const ImVec2 min(pos.x + (box.x - size.x) * 0.5f, pos.y + (box.y - size.y) * 0.5f);
        ImGui::GetWindowDrawList()->AddImage(texture_id(t), min, ImVec2(min.x + size.x, min.y + size.y));
    }
    // The whole box is reserved even when there is no picture to draw, so the layout around it
    // does not depend on the texture.
    ImGui::Dummy(box);
}

bool is_disc_profile(const LauncherModel* m) { return m->profile && m->profile->disc_media == 1; }

bool game_usable(const LauncherModel* m)
{
    // An unreadable file is recognised by its size text, so whatever fills game_size_text has to
    // use exactly kUnreadableSizeText for that case.
    return m->game_selected && std::strcmp(m->game_size_text, kUnreadableSizeText) != 0;
}

bool disc_unverified(const LauncherModel* m)
{
    // Only disc profiles can be unverified; for them verdicts 0 and 3 hold Play back, and other
    // verdicts let it pass.
    return is_disc_profile(m) && (m->disc_verdict == 0 || m->disc_verdict == 3);
}

const char* media_noun(const LauncherModel* m) { return m->media_noun && m->media_noun[0] ? m->media_noun : "ROM"; }

// ---- background ----

void draw_background(const LauncherTheme* t)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 top = viewport->Pos;
    const ImVec2 bottom(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y);
    // Two gradients meet at 42% of the height, darkest at the seam: in a window 1000 high, bg runs
    // to bg_deep over the first 420 and back to bg over the other 580.
    const float split = top.y + viewport->Size.y * 0.42f;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const ImU32 bg = colour(t->bg);
    const ImU32 deep = colour(t->bg_deep);
    list->AddRectFilledMultiColor(top, ImVec2(bottom.x, split), bg, bg, deep, deep);
    list->AddRectFilledMultiColor(ImVec2(top.x, split), bottom, deep, deep, bg, bg);
    const ImU32 band = colour(t->accent, 0.10f);
    // Same accent colour with zero alpha, so the band fades out without shifting towards another
    // colour on the way.
    const ImU32 clear = colour(t->accent, 0.0f);
    list->AddRectFilledMultiColor(top, ImVec2(bottom.x, top.y + 90.0f), band, band, clear, clear);
    if (t->scanlines) {
        // The foreground list is rendered after all windows, so the lines lie over the widgets and
        // modals too. One line of height 1 is drawn every 3 units, which makes 240 lines for a
        // height of 720.
        ImDrawList* front = ImGui::GetForegroundDrawList();
        const ImU32 line = colour(t->scanline);
        for (float y = top.y; y < bottom.y; y += 3.0f) front->AddRectFilled(ImVec2(top.x, y), ImVec2(bottom.x, y + 1.0f), line);
    }
}

// ---- header ----

void draw_brand(const LauncherModel* m, float block_height, float y0)
{
    // Returning before the cursor moves lets the title start at the left edge when there is no
    // brand picture.
    if (!texture_loaded(g_brand)) return;
    const bool own_brand = m->profile && m->profile->brand_image && m->profile->brand_image[0];
    ImVec2 box(44.0f, 33.0f);
    // A profile's own brand is 32 high and as wide as its shape asks, up to 130: 400x100 gives a
    // box 128 wide, while 800x100 would need 256 and is cut to 130, where image_fitted shrinks the
    // picture to keep its aspect. The height test guards the division.
    if (own_brand && g_brand.height > 0)
        box = ImVec2(std::min(130.0f, static_cast<float>(g_brand.width) * 32.0f / static_cast<float>(g_brand.height)), 32.0f);
    ImGui::SetCursorPosY(y0 + (block_height - box.y) * 0.5f);
    image_fitted(g_brand, box);
    // SameLine sets the column after the brand; the row is then put back to y0, because centring
    // the brand in the block had moved the cursor down.
    ImGui::SameLine(0.0f, kTitleGap);
    ImGui::SetCursorPosY(y0);
}

// The dashboard's page buttons, those shown and those not.
struct HeaderTarget {
    const char* label;
    int page;
    bool shown;
};
// navigation_width and draw_navigation both read this list, so the measured width matches the
// buttons drawn. Settings is shown unconditionally, which keeps the count at one or more and the
// gap sum in navigation_width from going negative.
std::array<HeaderTarget, 4> header_targets(const LauncherModel* m)
{
    return {{
        {"Settings", kPageSettings, true},
        {"Mods", kPageMods, m->mod_provider != nullptr},
        {"Assist Tools", kPageAssist, m->assist_available == 1},
        {"Credits", kPageCredits, m->credits_text && m->credits_text[0]},
    }};
}

// The header's buttons from the first to the right edge: the dashboard's
// page buttons, or Back (with the player's name before it on the netplay page).
float navigation_width(const LauncherModel* m)
{
    if (m->page == kPageDashboard) {
        const std::array<HeaderTarget, 4> targets = header_targets(m);
        const float count = static_cast<float>(
            std::count_if(targets.begin(), targets.end(), [](const HeaderTarget& target) { return target.shown; }));
        // There is one gap fewer than buttons: three shown take 3 * 110 + 2 * 6 = 342.
        return count * kHeaderButtonWidth + (count - 1.0f) * kHeaderButtonGap;
    }
    if (m->page == kPageNetplay && m->netplay_enabled == 1)
        return kHeaderButtonWidth + kHeaderButtonGap + kPlayerNameButtonWidth;
    return kHeaderButtonWidth;
}

// A line of the title block cut with "…" to the room before the buttons; the
// whole line shows on hover.
void title_line(const char* text, float room)
{
    // The returned string is compared with the full text by content, so the tooltip is attached
    // only when something was cut. It belongs to the text item just drawn and has to follow it
    // directly.
    const std::string shown = elide_right_to(text, room, ui_text_width);
    ImGui::TextUnformatted(shown.c_str());
    if (shown != text) ui_item_tooltip(text);
}

void draw_title(const LauncherModel* m, const LauncherTheme* t)
{
    // Measured from the cursor, so the room already excludes the brand. With the content's right
    // edge at 1264, buttons 342 wide and the cursor at 72, the title gets 1264 - 342 - 12 - 72 =
    // 838.
    const float room =
        ImGui::GetWindowContentRegionMax().x - navigation_width(m) - kTitleGap - ImGui::GetCursorPosX();
    // The group turns the title and the line below it into one item, whose rectangle draw_header
    // reads to find the bottom of the block.
    ImGui::BeginGroup();
    ImGui::SetWindowFontScale(kTitleScale);
    title_line(m->game_title ? m->game_title : "", room);
    // The scale belongs to the window, not to the group; without this reset everything drawn after
    // the title would be enlarged.
    ImGui::SetWindowFontScale(1.0f);
    if (g_wordmark.id != 0) {
        ImGui::Dummy(ImVec2(0.0f, 2.0f));
        image_fitted(g_wordmark, ImVec2(240.0f, 20.0f));
    } else if (m->platform_name && m->platform_name[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
        title_line(m->platform_name, room);
        ImGui::PopStyleColor();
    }
    ImGui::EndGroup();
}

// The header's buttons are the first items of every page. On a frame that
// shows a new page the first of them takes the navigation focus: the button
// that changed the page is gone, and the keyboard and the pads need an item
// to move from. The highlight shows only when the change came from them.
bool header_button(const char* label, float x, float y, float width, bool* take_focus)
{
    ImGui::SetCursorPos(ImVec2(x, y));
    const bool pressed = ImGui::Button(label, ImVec2(width, kHeaderButtonHeight));
    // The focus goes to the item submitted last, so this has to stay directly after the button.
    // Clearing the caller's flag keeps the later buttons of the same frame from taking the focus
    // over.
    if (*take_focus) {
        ImGui::SetFocusID(GImGui->LastItemData.ID, ImGui::GetCurrentWindow());
        *take_focus = false;
    }
    return pressed;
}

void draw_navigation(LauncherModel* m, float y0, bool take_focus)
{
    const float right = ImGui::GetWindowContentRegionMax().x;
    const float top = y0 + kHeaderButtonTop;
    if (m->page == kPageDashboard) {
        const std::array<HeaderTarget, 4> targets = header_targets(m);
        // Starting one full navigation width from the right edge makes the last shown button end
        // exactly at that edge; hidden targets are skipped without advancing x.
        float x = right - navigation_width(m);
        for (const HeaderTarget& target : targets) {
            if (!target.shown) continue;
            // The page changes at once, but the loop goes on over the list taken at its start, so
            // the row is finished as it began. draw_body runs later and already shows the new page
            // in this frame.
            if (header_button(target.label, x, top, kHeaderButtonWidth, &take_focus)) launcher_set_page(m, target.page);
            x += kHeaderButtonWidth + kHeaderButtonGap;
        }
        return;
    }
    const float back_x = right - kHeaderButtonWidth;
    if (m->page == kPageNetplay && m->netplay_enabled == 1) {
        const char* name = m->settings.player_name[0] ? m->settings.player_name : kSetPlayerNameLabel;
        // The button's label is text the player chose. Its own ID scope keeps it apart from the
        // Back button even if a player picks that same word as a name.
        ImGui::PushID("player_name");
        if (header_button(name, back_x - kHeaderButtonGap - kPlayerNameButtonWidth, top, kPlayerNameButtonWidth,
                          &take_focus)) {
            // The edit buffer is filled from the saved name before the window is requested, so
            // text left from an earlier cancelled edit does not come back.
            safe_copy_field(m->np_player_name, sizeof m->np_player_name, m->settings.player_name);
            m->np_open_player_name = 1;
        }
        ImGui::PopID();
    }
    if (header_button(kBackLabel, back_x, top, kHeaderButtonWidth, &take_focus)) launcher_set_page(m, kPageDashboard);
}

void draw_divider(const LauncherTheme* t)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 left = colour(t->heading, 0.90f);
    const ImU32 right = colour(t->heading, 0.15f);
    // The colours go clockwise from the top left corner, so left, right, right, left fades the
    // line from 0.90 to 0.15 across its width.
    list->AddRectFilledMultiColor(p, ImVec2(p.x + width, p.y + 2.0f), left, right, right, left);
    struct Glow {
        float expand;
        float alpha;
    };
    // Widest and faintest first; the smaller rectangles add to it, so the glow grows stronger
    // towards the line. It covers only the left half, where the line itself is bright.
    constexpr Glow kGlows[] = {{6.0f, 1.0f / 60.0f}, {4.0f, 1.0f / 30.0f}, {2.0f, 1.0f / 20.0f}};
    for (const Glow& glow : kGlows) {
        const ImU32 c = colour(t->heading, glow.alpha);
        // Alphas this small can round to zero once the theme's and the style's alpha are
        // multiplied in; such a layer would add nothing.
        if ((c & IM_COL32_A_MASK) == 0) continue;
        list->AddRectFilled(ImVec2(p.x - glow.expand, p.y - glow.expand),
                            ImVec2(p.x + width * 0.5f + glow.expand, p.y + 2.0f + glow.expand), c, glow.expand);
    }
    ImGui::Dummy(ImVec2(width, 2.0f));
}

void draw_header(LauncherModel* m, const LauncherTheme* t, bool new_page)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const float font = ImGui::GetFontSize();
    // Nominal height of a scaled title with one normal line below: a font size of 16 and spacing
    // of 4 give 24.8 + 4 + 16 = 44.8. The brand is centred in it before the title's real size is
    // known.
    const float block_height = kTitleScale * font + style.ItemSpacing.y + font;
    const float x0 = ImGui::GetCursorPosX();
    const float y0 = ImGui::GetCursorPosY();

    draw_brand(m, block_height, y0);
    draw_title(m, t);
    // Item rectangles are in screen coordinates while SetCursorPos wants window ones, hence the
    // window position and scroll. It has to be read before draw_navigation, whose buttons replace
    // the last item.
    float bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
    draw_navigation(m, y0, new_page);
    // The divider goes below the lowest of the title block, its nominal height and the buttons,
    // which end 6 + 34 = 40 below y0.
    bottom = std::max({bottom, y0 + block_height, y0 + kHeaderButtonTop + kHeaderButtonHeight});

    ImGui::SetCursorPos(ImVec2(x0, bottom));
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    draw_divider(t);
    ImGui::Dummy(ImVec2(0.0f, 12.0f));
}

// ---- footer ----

void draw_play_plate(const LauncherTheme* t, ImVec2 min, bool hovered, bool focused)
{
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + kPlayWidth, min.y + kFooterRowHeight);
    const float glow = hovered ? 0.16f : 0.10f;
    // Six rectangles, from 12 beyond the plate down to 2, with alpha rising from a sixth of glow
    // to all of it. They overlap, so the halo is densest next to the plate.
    for (int k = 1; k <= 6; ++k) {
        const float grow = 14.0f - 2.0f * static_cast<float>(k);
        list->AddRectFilled(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow),
                            colour(t->accent, glow * static_cast<float>(k) / 6.0f), t->radius_s + grow);
    }
    list->AddRectFilled(min, max, colour(t->accent_dim), t->radius_s);
    list->PushClipRect(min, max, true);
    list->AddRectFilledMultiColor(min, max, colour(t->accent), colour(t->accent), colour(t->accent_dim),
                                  colour(t->accent_dim));
    list->PopClipRect();
    list->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                  colour(t->accent, hovered ? 0.9f : 0.5f), t->radius_s, 0, 1.0f);
    if (focused)
        list->AddRect(ImVec2(min.x - 2.0f, min.y - 2.0f), ImVec2(max.x + 2.0f, max.y + 2.0f), colour(t->focus),
                      t->radius_s + 2.0f, 0, t->stroke);

    const ImVec2 text = ImGui::CalcTextSize(kPlayLabel);
    // The triangle is 11 wide and the label starts 21 from its left edge. A label 40 wide makes 61
    // in all, which leaves 74.5 on each side of the 210 plate.
    const float content = std::ceil(text.x) + 21.0f;
    const float x = min.x + (kPlayWidth - content) * 0.5f;
    const float cy = min.y + kFooterRowHeight * 0.5f;
    const ImU32 ink = colour(t->on_accent);
    list->AddTriangleFilled(ImVec2(x, cy - 6.05f), ImVec2(x, cy + 6.05f), ImVec2(x + 11.0f, cy), ink);
    list->AddText(ImVec2(x + 21.0f, cy - text.y * 0.5f), ink, kPlayLabel);
}

void draw_footer(LauncherModel* m, const LauncherTheme* t)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilledMultiColor(p, ImVec2(p.x + width, p.y + 1.5f), colour(t->border, 0.20f),
                                  colour(t->heading, 0.70f), colour(t->heading, 0.70f), colour(t->border, 0.20f));
    const float row = p.y + kFooterRowOffset;

    if (m->page == kPageDashboard) {
        ImGui::SetCursorScreenPos(ImVec2(p.x, row + (kFooterRowHeight - ImGui::GetFrameHeight()) * 0.5f));
        // The box is read from the setting every frame. Ticking it only raises the prompt, so it
        // shows unticked again until the setting itself changes; unticking needs no confirmation.
        bool checked = m->settings.skip_launcher != 0;
        if (ImGui::Checkbox(kSkipLauncherLabel, &checked)) {
            if (checked)
                m->skip_launcher_prompt = 1; // the confirmation sets it
            else
                m->settings.skip_launcher = 0;
        }
    } else if (m->page == kPageSettings && m->has_default_settings == 1) {
        ImGui::SetCursorScreenPos(ImVec2(p.x, row + 6.0f));
        if (ImGui::Button(kRestoreDefaultsLabel, ImVec2(150.0f, 34.0f))) m->restore_defaults_prompt = 1;
    } else if (m->page == kPageNetplay) {
        ImGui::SetCursorScreenPos(ImVec2(p.x, row));
        kNetplayFooter(m, t);
        // Leaving here skips the jump keys below as well as NETPLAY and Play, so this page's
        // footer has its keyboard and pad handling to itself.
        return;
    }

    // Backspace, Start or the right face button jump to the footer's first control.
    bool focus_next = ImGui::IsKeyPressed(SDL_SCANCODE_BACKSPACE, false) ||
                      ui_gamepad_pressed(SDL_CONTROLLER_BUTTON_START) || ui_gamepad_pressed(SDL_CONTROLLER_BUTTON_B);

    const float play_x = p.x + width - kPlayWidth;
    if (m->netplay_enabled == 1 && m->page >= kPageDashboard && m->page <= kPageController) {
        ImGui::SetCursorScreenPos(ImVec2(play_x - kNetplayWidth - kNetplayGap, row));
        const bool clicked = ImGui::Button(kNetplayLabel, ImVec2(kNetplayWidth, kFooterRowHeight));
        // NETPLAY takes the jump when it is shown; clearing the flag keeps Play from taking it
        // over in the same frame.
        if (focus_next) {
            ui_focus_last_item();
            focus_next = false;
        }
        if (clicked) {
            // The latch is cleared on entry and the status preset, so the lobby list starts
            // without a message from an earlier visit. The body was already drawn in this frame,
            // so the list appears in the next one.
            m->np_connect_started = 0;
            safe_copy(m->np_status, sizeof m->np_status, kConnectingToLobbyText);
            m->page = kPageNetplay;
        }
    }

    const bool enabled = launcher_play_enabled(m);
    ImGui::SetCursorScreenPos(ImVec2(play_x, row));
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::InvisibleButton("##play", ImVec2(kPlayWidth, kFooterRowHeight));
    ImGui::SetItemDefaultFocus();
    if (focus_next) ui_focus_last_item();
    const bool hovered = enabled && ImGui::IsItemHovered();
    // ImGui reports a disabled item as not hovered unless asked this way, and the tooltip saying
    // why Play is off depends on it.
    const bool hovered_disabled = !enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    // Drawn before EndDisabled, so the hand-painted plate is dimmed with its button. The button
    // itself is invisible and only supplies the rectangle, the click and the focus.
    draw_play_plate(t, ImGui::GetItemRectMin(), hovered, ui_nav_on_last_item());
    ImGui::EndDisabled();

    // The modals are drawn after the footer, so a prompt raised by this press can open in the same
    // frame.
    if (enabled && clicked) launcher_play(m);
    if (hovered_disabled) {
        ImGui::SetTooltip("%s", launcher_play_disabled_tooltip(m).c_str());
        // A disabled button never reports a press, so the mouse is asked directly; during the
        // setup flow a click on the greyed plate leads to the setup window.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && m->setup_flow == 1) m->setup_open = 1;
    }
}

void draw_body(LauncherModel* m, const LauncherTheme* t, float window_width)
{
    // Content 620 high leaves 528 for the body. At 150 the difference would be 58, so the floor of
    // 80 applies; it also keeps the height positive, since BeginChild reads zero or less as a size
    // relative to the space left.
    const float height = std::max(80.0f, ImGui::GetContentRegionAvail().y - kFooterReserve);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::BeginChild("body", ImVec2(0.0f, height), false);
    // The page is a plain number in the model; one outside the table leaves the body empty while
    // the header and footer still work.
    if (m->page >= 0 && m->page < kPageCount && kPageBodies[m->page].draw)
        kPageBodies[m->page].draw(m, t, window_width);
    // EndChild has to be called whatever BeginChild returned, which is why its result is not
    // tested.
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

void draw_modals(LauncherModel* m, const LauncherTheme* t)
{
    for (const Modal& modal : kModals)
        if (modal.draw) modal.draw(m, t);
    if (m->tpak_slots > 0) kTransferPakModal.draw(m, t);
}

} // namespace

// A null model is ignored, and the page number is stored unchecked because draw_body tests the
// range. Asking for the lobby list while already on it leaves the latch alone.
void launcher_set_page(LauncherModel* model, int page)
{
    if (!model) return;
    if (model->page == kPageNetplay && page != kPageNetplay) model->np_connect_started = 0;
    model->page = page;
}

// The steps depend on their order: the BIOS question comes before any work is done, the ROM patch
// before the mods because the commit is given the patched file, and the run result last. Each
// failure returns early, so run_result is set only when every step went through.
void launcher_play(LauncherModel* m)
{
    if (!m) return;
    if (launcher_play_bios_attention(m)) {
        m->bios_not_ready_prompt = 1;
        return;
    }
    // Every other failure says why over the page where Play was pressed; the
    // page that can mend it (the ROM patch block, the mods) says it too.
    if (!launcher_model_prepare_rom_patch(m)) {
        // The Mods page is opened only when patching is supported and switched on; otherwise the
        // failure is shown over the current page.
        if (m->rom_patch_supported == 1 && m->settings.rom_patch_enabled) launcher_set_page(m, kPageMods);
        launcher_play_failed(m, kPlayRomPatchFailedText, m->rom_patch_message);
        return;
    }
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    // Without a provider, or with one that has no commit, there is nothing to apply and the run
    // goes on.
    if (provider && provider->commit) {
        const char* game = m->patched_rom_path[0] ? m->patched_rom_path : m->game_path;
        if (!provider->commit(provider->context, game)) {
            const char* error = provider->error ? provider->error(provider->context) : nullptr;
            // A missing or empty error text becomes the general one, so both the mods status and
            // the failure window have a reason to show.
            const char* reason = error && error[0] ? error : kModOperationFailedText;
            safe_copy(m->mods_status, sizeof m->mods_status, reason);
            launcher_play_failed(m, kPlayModsFailedText, reason);
            return;
        }
    }
    m->run_result = kRunResultPlay;
}

bool launcher_play_bios_attention(const LauncherModel* m)
{
    if (!m || m->offer[kOfferBios] != 1 || m->job_running || !game_usable(m) || disc_unverified(m)) return false;
    // With no BIOS chosen there is nothing to ask about, so this case does not enable Play by
    // itself.
    if (!m->settings.bios_path[0]) return false;
    // Either sign is enough: a BIOS with bios_ok 1 still needs attention while bios_needs_rebuild
    // is 1.
    return m->bios_needs_rebuild == 1 || m->bios_ok != 1;
}

// BIOS attention counts as enabled although the game cannot start yet, because the press is what
// opens the question in launcher_play.
bool launcher_play_enabled(const LauncherModel* m)
{
    return launcher_model_can_launch(m) || launcher_play_bios_attention(m);
}

// Names one reason, the first that holds: BIOS, game, disc check, running job. The model must not
// be null here. The BIOS and job texts are returned as they stand; the others are formats given
// the media noun as their one argument, and the result is cut at 159 characters.
std::string launcher_play_disabled_tooltip(const LauncherModel* m)
{
    char text[160];
    const char* format = kPlayNeedsGameTip;
    if (m->offer[kOfferBios] == 1 && m->bios_ok == 0)
        return kPlayNeedsBiosTip;
    if (!game_usable(m))
        format = kPlayNeedsGameTip;
    else if (disc_unverified(m))
        format = kPlayNeedsVerifiedGameTip;
    else if (m->job_running)
        return kPlayWaitsForJobTip;
    std::snprintf(text, sizeof text, format, media_noun(m));
    return text;
}

void draw_ui(LauncherModel* model, const LauncherTheme* theme, float window_width)
{
    draw_background(theme);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    // Begin paints the window background with the colour pushed just before, so the gradients
    // behind stay visible; popping it right after keeps the windows opened later from turning
    // transparent. NoBringToFrontOnFocus keeps a click on this full-size window from raising it
    // over others.
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();

    const bool new_page = model->page != model->page_drawn;
    // Noted before the header runs: a button pressed there changes model->page afterwards, so the
    // next frame sees a difference and gives the new page's first button the focus.
    model->page_drawn = model->page;
    draw_header(model, theme, new_page);
    draw_body(model, theme, window_width);
    draw_footer(model, theme);
    // Still inside the launcher window, because pop-ups are opened and looked up in the ID scope
    // of the current window.
    draw_modals(model, theme);

    ImGui::End();
}
