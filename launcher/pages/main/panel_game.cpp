// The dashboard's game panel: the box art (or a drawn case when the build has
// none), whether the chosen image was recognised (the disc verdict block for
// disc consoles, one status line for cartridges), the file's name, the button
// that picks another image, the MSU-1 patch offer of cartridge games that
// have one, and the cartridge save row. The panel keeps no state: the picker,
// the patch and the save row change the model through their own operations.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Draws the panel from top to bottom around a picture whose height is settled first.
// panel_game_draw takes the room available, game_art_height subtracts a fixed reserve for the rows
// this model will show, and draw_contents then lays out art, status, details, button, patch offer
// and save row at one shared width. The reserves and the conditions in draw_contents therefore
// depend on each other: a row added or made taller there needs its share in game_art_reserve. The
// box art comes from the shared g_boxart texture, and the sizing and status functions only read
// the model.
constexpr float kArtMin = 248.0f;
constexpr float kArtMax = 368.0f;
constexpr float kCartridgeRowsReserve = 198.0f;
constexpr float kDiscRowsReserve = 318.0f;
constexpr float kBatterySaveReserve = 96.0f;
constexpr float kPasswordReserve = 96.0f;
constexpr float kMsu1OfferReserve = 198.0f;
constexpr float kCaseAspect = 0.72f;
constexpr float kMetaKeyWidth = 76.0f;
constexpr float kStatusMarkGap = 6.0f;

// Without a profile the answer is false, so the panel takes the cartridge layout and its smaller
// reserve.
bool is_disc_profile(const LauncherModel* m) { return m->profile && m->profile->disc_media == 1; }

const char* media_noun(const LauncherModel* m) { return m->media_noun && m->media_noun[0] ? m->media_noun : "ROM"; }

bool has_art(const LauncherTexture& t) { return t.width > 0 && t.height > 0; }

ImTextureID texture_id(const LauncherTexture& t) { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(t.id)); }

// The format must consume exactly one string argument. snprintf cuts the result to 63 characters
// plus the terminator, so a long noun shortens the text instead of overrunning the buffer.
std::string formatted(const char* format, const char* noun)
{
    char text[64];
    std::snprintf(text, sizeof text, format, noun);
    return text;
}

// A game case in the theme's colours: the case, its label plate, three
// stripes of print on the plate and the hinge at the case's foot.
void draw_case(const LauncherTheme* t, ImVec2 min, ImVec2 size)
{
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    list->AddRectFilled(min, max, ui_colour(t->surface_alt), 6.0f);
    list->AddRect(min, max, ui_colour(t->border), 6.0f);

    // Every part is a fraction of the given size, so the case scales with the art: a 200 pixel
    // wide case gets a plate 104 wide and about 108 high, centred both ways.
    const float plate_w = size.x * 0.52f;
    const float plate_h = plate_w * 1.04f;
    const ImVec2 plate(min.x + (size.x - plate_w) * 0.5f, min.y + (size.y - plate_h) * 0.5f);
    list->AddRectFilled(plate, ImVec2(plate.x + plate_w, plate.y + plate_h), ui_colour(t->accent_dim), plate_w * 0.1f);
    const float bar_h = std::max(2.0f, plate_h * 0.06f);
    // The stripes start at 18, 32 and 46 percent of the plate's height. The first is inset 14
    // percent on each side, leaving 72 percent of the width; the other two are inset 24 percent,
    // leaving 52.
    for (int i = 0; i < 3; ++i) {
        const float y = plate.y + plate_h * (0.18f + 0.14f * static_cast<float>(i));
        const float inset = plate_w * (i == 0 ? 0.14f : 0.24f);
        list->AddRectFilled(ImVec2(plate.x + inset, y), ImVec2(plate.x + plate_w - inset, y + bar_h),
                            ui_colour(t->accent), bar_h * 0.5f);
    }
    const float hinge_w = size.x * 0.6f;
    const float hinge_y = max.y - size.y * 0.08f;
    list->AddRectFilled(ImVec2(min.x + (size.x - hinge_w) * 0.5f, hinge_y),
                        ImVec2(min.x + (size.x + hinge_w) * 0.5f, hinge_y + bar_h), ui_colour(t->surface),
                        bar_h * 0.5f);
}

void draw_art(const LauncherTheme* t, float art_height, float width)
{
    const ImVec2 size = game_art_size(g_boxart, art_height, width);
    const float indent = std::max(0.0f, (width - size.x) * 0.5f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    if (has_art(g_boxart)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddImageRounded(texture_id(g_boxart), min, max, ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f),
                              ImGui::GetColorU32(ImVec4(1.0f, 1.0f, 1.0f, ImGui::GetStyle().Alpha)), 4.0f);
        if (t->border.w > 0.0f) list->AddRect(min, max, ui_colour(t->border), 4.0f, 0, 1.0f);
    } else {
        draw_case(t, min, size);
    }
    // Draw list calls do not move ImGui's layout cursor. This reserves the picture's area, without
    // which the following rows would be drawn over it.
    ImGui::Dummy(size);
}

void draw_cartridge_status(const LauncherModel* m, const LauncherTheme* t, float width)
{
    const GameStatusLine status = game_cartridge_status(m);
    // The mark is counted as one font size wide, so mark, gap and text are centred as a single
    // line. A line wider than the panel gets no indent and starts at the left edge.
    const float line = ImGui::GetFontSize() + kStatusMarkGap + ui_text_width(status.text.c_str());
    const float indent = std::max(0.0f, (width - line) * 0.5f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    state_mark(status.ok, t);
    ImGui::SameLine(0.0f, kStatusMarkGap);
    ImGui::PushStyleColor(ImGuiCol_Text, status.ok ? t->ok : t->warn);
    ImGui::TextUnformatted(status.text.c_str());
    ImGui::PopStyleColor();
}

void meta_row(const LauncherTheme* t, const char* key, const char* value)
{
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
    ImGui::TextUnformatted(key);
    ImGui::PopStyleColor();
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(value);
}

void draw_meta(const LauncherModel* m, const LauncherTheme* t, bool disc)
{
    if (!ImGui::BeginTable("meta", 2)) return;
    ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, kMetaKeyWidth);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    if (!disc && m->game_region && m->game_region[0]) meta_row(t, "Region", m->game_region);
    meta_row(t, "File", m->game_file_name);
    ImGui::EndTable();
}

void change_game(LauncherModel* m)
{
    const std::string title = formatted(kGamePickerTitleFormat, media_noun(m));
    const LauncherSystemProfile* p = m->profile;
    // The patterns are passed on only when the profile has both a list and a positive count;
    // otherwise the picker is asked without a filter or type label.
    if (p && p->file_patterns && p->file_pattern_count > 0)
        request_file_picker(m, kPickerGameFile, title.c_str(), p->file_patterns, p->file_pattern_count,
                            p->file_type_label, false);
    else
        request_file_picker(m, kPickerGameFile, title.c_str(), nullptr, 0, nullptr, false);
}

void draw_msu1_offer(LauncherModel* m, const LauncherTheme* t, float width)
{
    ui_gap(10.0f);
    // The child reads its colours as it opens; its buttons keep their own.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, t->surface_alt);
    ImGui::PushStyleColor(ImGuiCol_Border, t->warn);
    const bool open = ui_begin_fitted_child("msu1_patch_block", width, true);
    ImGui::PopStyleColor(2);
    if (open) {
        ImGui::PushStyleColor(ImGuiCol_Text, t->warn);
        ImGui::TextUnformatted(kMsu1OfferHeading);
        ImGui::PopStyleColor();
        ui_text_wrapped(t->text_muted, m->msu1_help && m->msu1_help[0] ? m->msu1_help : kMsu1OfferDefaultHelp);
        // The failure is tied to the path of the game it happened with, so the text disappears
        // once another image is selected.
        if (m->msu1_failed_game[0] && std::strcmp(m->msu1_failed_game, m->game_path) == 0) ui_text_wrapped(t->warn, kMsu1PatchFailedText);
        ui_gap(8.0f);
        if (ImGui::Button(kMsu1PatchLabel, ImVec2(-FLT_MIN, 32.0f))) {
            launcher_model_apply_msu1_patch(m);
            // A patch that did not apply leaves the offer and the game as they were.
            safe_copy(m->msu1_failed_game, sizeof m->msu1_failed_game,
                      m->msu1_patch_pending && !m->msu1_patch_applied ? m->game_path : "");
        }
        ui_gap(t->gap_xs);
        // Skipping sets the same applied flag as a finished patch and clears the pending one. With
        // pending cleared, draw_contents stops drawing the offer and game_art_reserve gives its
        // 198 pixels back to the art.
        if (ImGui::Button(kMsu1SkipLabel, ImVec2(-FLT_MIN, 32.0f))) {
            m->msu1_patch_pending = 0;
            m->msu1_patch_applied = 1;
        }
    }
    ui_end_fitted_child();
}

void draw_contents(LauncherModel* m, const LauncherTheme* t, float art_height)
{
    // Measured once before anything is drawn, so that the art, the status, the button and the
    // offer all line up to the same width.
    const float width = ImGui::GetContentRegionAvail().x;
    const bool disc = is_disc_profile(m);
    draw_art(t, art_height, width);
    ui_gap(10.0f);
    if (disc)
        draw_verdict_block(m, t, width);
    else
        draw_cartridge_status(m, t, width);
    ui_gap(10.0f);
    draw_meta(m, t, disc);
    ui_gap(12.0f);
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // throughout the Button call.
    if (ImGui::Button(formatted(kGameChangeFormat, media_noun(m)).c_str(), ImVec2(width, 34.0f))) change_game(m);
    if (m->msu1_patch_pending) draw_msu1_offer(m, t, width);
    if (m->has_battery_save || m->password_text_path || m->password_save_path) {
        ui_gap(8.0f);
        ImGui::PushStyleColor(ImGuiCol_Separator, t->border);
        ImGui::Separator();
        ImGui::PopStyleColor();
        ui_gap(6.0f);
        draw_save_row(m, t);
    }
}

} // namespace

float game_art_reserve(const LauncherModel* m)
{
    float reserve = is_disc_profile(m) ? kDiscRowsReserve : kCartridgeRowsReserve;
    if (m->has_battery_save) reserve += kBatterySaveReserve;
    if (m->password_text_path) reserve += kPasswordReserve;
    if (m->msu1_patch_pending) reserve += kMsu1OfferReserve;
    return reserve;
}

// For a disc profile without extra rows, 600 pixels of room leave 600 - 318 = 282 for the art.
// With 900 the result stops at 368, and with 500 it is held at 248, so in a short panel the
// contents can exceed the room.
float game_art_height(const LauncherModel* m, float available_height)
{
    return std::clamp(available_height - game_art_reserve(m), kArtMin, kArtMax);
}

// Real art keeps its proportions: a 512 by 512 texture at height 300 in a panel 280 wide would be
// 300 wide, so it is scaled to 280 by 280 and ends up lower than art_height. The drawn case keeps
// the full height and only has its width limited. has_art also rules out the zero dimensions that
// would break the divisions.
ImVec2 game_art_size(const LauncherTexture& boxart, float art_height, float panel_width)
{
    if (!has_art(boxart)) return ImVec2(std::min(kCaseAspect * art_height, panel_width), art_height);
    const float w = static_cast<float>(boxart.width);
    const float h = static_cast<float>(boxart.height);
    float scale = art_height / h;
    if (w * scale > panel_width) scale = panel_width / w;
    return ImVec2(w * scale, h * scale);
}

GameStatusLine game_cartridge_status(const LauncherModel* m)
{
    const char* noun = media_noun(m);
    if (!m->game_selected) return {formatted(kGameNotLoadedFormat, noun), false};
    // At least one kind of reference checksum must exist, and each kind that exists must match. A
    // matching CRC32 beside a listed SHA-1 that does not match gives "not recognised", and so does
    // a game with no reference values at all.
    const bool checked = m->has_expected_crc32 || m->known_sha256_count != 0 || m->known_sha1_count != 0;
    const bool matched = (!m->has_expected_crc32 || m->crc_match) && (m->known_sha256_count == 0 || m->sha256_match) &&
                         (m->known_sha1_count == 0 || m->sha1_match);
    if (checked && matched) return {formatted(kGameVerifiedFormat, noun), true};
    return {formatted(kGameNotRecognizedFormat, noun), false};
}

void panel_game_draw(LauncherModel* m, const LauncherTheme* t)
{
    // A positive g_game_room_h takes precedence over the region ImGui reports at this point.
    const float room = g_game_room_h > 0.0f ? g_game_room_h : ImGui::GetContentRegionAvail().y;
    const float art_height = game_art_height(m, room);
    // In fill mode the child takes all remaining space; otherwise it is fitted to its contents.
    // The art height is computed beforehand, so it does not depend on which container is used.
    if (g_game_fill_h) {
        if (ImGui::BeginChild("game", ImVec2(0.0f, 0.0f), true)) draw_contents(m, t, art_height);
        ImGui::EndChild();
    } else {
        if (ui_begin_fitted_child("game", 0.0f, true)) draw_contents(m, t, art_height);
        ui_end_fitted_child();
    }
}
