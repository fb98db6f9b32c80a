// The dashboard and settings panels that hosts of other consoles switch on:
// the online identity (the console nickname other players see), one tile per
// Transfer Pak slot with the window that inserts, changes or removes a slot's
// Game Boy cartridge and picks its battery save, and the solar sensor of
// cartridges that read the light. Every control edits the model's copy of
// the settings record; a slot's verdict comes from the host's check.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

// A request rather than a direct OpenPopup, because ImGui ties popup IDs to the current window and
// ID stack. Tiles draw inside child windows, so draw_tpak_modal opens the popup at the level where
// it also begins it.
int g_tpak_open_req = -1;
// Keeps its value after the window closes, which is how tpak_use_file knows the slot a pick from
// the built-in browser belongs to.
int g_tpak_modal_slot = 0;

// Typing goes to these buffers, not to the settings, so the stored text stays as it was until
// Enter or "Save". Each row has its own flag, so both editors can be open together.
bool s_zip_editing = false;
char s_zip_buf[16] = {};
bool s_cc_editing = false;
char s_cc_buf[8] = {};

namespace {

// OpenPopup and ui_begin_modal must be given the same name, or the window would not appear.
constexpr char kTpakWindowName[] = "Transfer Pak";
constexpr const char* kGbPatterns[] = {"*.gb", "*.gbc"};
constexpr const char* kSavPatterns[] = {"*.sav"};
constexpr const char* kCid[4] = {"tpc0", "tpc1", "tpc2", "tpc3"};
constexpr const char* kPid[4] = {"tpp0", "tpp1", "tpp2", "tpp3"};
constexpr int kFullSunDefault = 900;
constexpr int kFullSunMin = 300;
constexpr int kFullSunMax = 1200;
constexpr float kEditButtonWidth = 78.0f;
constexpr float kControlHeight = 28.0f;
constexpr float kSliderWidth = 200.0f;

// Checks both the host's slot count and the fixed limit of four, and accepts a null model. With
// two slots offered, slot 2 is refused. The helpers below rely on this before they index the
// per-slot arrays.
bool valid_slot(const LauncherModel* m, int slot) { return m && slot >= 0 && slot < m->tpak_slots && slot < 4; }

bool verified(const LauncherModel* m, int slot) { return valid_slot(m, slot) && m->tpak_verified[slot]; }

// A text field of the verdict, which the host may leave unterminated.
std::string verdict_text(const LauncherModel* m, int slot, int offset, int end)
{
    // Reads from offset up to the first zero byte, or up to end when there is none. The title,
    // from 4 to 100, therefore yields at most 96 bytes, the trainer 32 and the ID 16.
    const char* field = reinterpret_cast<const char*>(m->tpak_verdict[slot]) + offset;
    return std::string(field, strnlen(field, static_cast<size_t>(end - offset)));
}

std::string file_name_part(const char* path)
{
    // Both separators count on every platform: "games\red.gb" and "games/red.gb" give "red.gb". A
    // path without a separator comes back whole, and an empty one stays empty. The path must not
    // be null.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// A line centred in the row when it is narrower than the row.
void centred_text(const ImVec4& colour, const char* text)
{
    const float width = ImGui::CalcTextSize(text).x;
    const float room = ImGui::GetContentRegionAvail().x;
    // An 80 pixel text in a 200 pixel row moves right by 60. A text as wide as the row or wider
    // keeps the left edge, so its beginning stays visible.
    if (width < room) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (room - width) * 0.5f);
    ImGui::TextColored(colour, "%s", text);
}

// Places the next item of the given width against the row's right edge.
void right_align(float width)
{
    // After the previous item the cursor already stands on the next line, so its X is the row's
    // left edge. The maximum stops a control wider than the row from starting to the left of that
    // edge.
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
}

constexpr char kGbDescription[] = "Game Boy cartridge (.gb .gbc)";
constexpr char kSavDescription[] = "Battery save (.sav)";

// Called inside the Transfer Pak window. Without a dialog the built-in
// browser asks; a pop-up does not open over another, so the window closes
// for it and its pick brings the window back (tpak_use_file).
void pick_tpak_rom(LauncherModel* m, int slot)
{
    char picked[512];
    // An answer of 1 means a file was picked, and a negative one leads to the built-in browser.
    // With 0 neither branch runs and the slot stays as it was.
    const int answer = launcher_try_pick_file(kTpakRomPickerTitle, kGbPatterns, 2, kGbDescription, picked, sizeof picked);
    if (answer == 1) {
        launcher_model_set_tpak_rom(m, slot, picked);
    } else if (answer < 0) {
        // The slot is not handed over here; tpak_use_file takes it from g_tpak_modal_slot when the
        // pick arrives.
        builtin_picker_open(m, kPickerTpakRom, kTpakRomPickerTitle, kGbPatterns, 2, kGbDescription, false);
        ImGui::CloseCurrentPopup();
    }
}

// Follows the same path as pick_tpak_rom, with the save's own picker kind, title and pattern, so
// that the pick reaches the save path and not the cartridge path.
void pick_tpak_save(LauncherModel* m, int slot)
{
    char picked[512];
    const int answer = launcher_try_pick_file(kTpakSavePickerTitle, kSavPatterns, 1, kSavDescription, picked, sizeof picked);
    if (answer == 1) {
        launcher_model_set_tpak_save(m, slot, picked);
    } else if (answer < 0) {
        builtin_picker_open(m, kPickerTpakSave, kTpakSavePickerTitle, kSavPatterns, 1, kSavDescription, false);
        ImGui::CloseCurrentPopup();
    }
}

void draw_tpak_modal_body(LauncherModel* m, const LauncherTheme* t, int s)
{
    // Taken once, so the heading, the picture's caption and the first button agree within a frame.
    // The later sections ask tpak_inserted again, because the buttons above them can change the
    // slot while the frame is being drawn.
    const bool inserted = tpak_inserted(m, s);
    char caption[64];
    std::snprintf(caption, sizeof caption, "TRANSFER PAK  \xC2\xB7  PORT %d", s + 1);
    ImGui::TextColored(t->heading, "%s", caption);
    ImGui::Separator();
    ui_gap(6.0f);
    image_fit_centered(g_cart[tpak_cart_index(m, s)], 132.0f, 138.0f, ImGui::GetContentRegionAvail().x);
    ui_gap(6.0f);
    if (inserted) {
        centred_text(t->text, tpak_title(m, s).c_str());
        centred_text(t->text_muted, tpak_trainer_line(m, s).c_str());
    } else {
        centred_text(t->text_muted, "No cartridge inserted");
    }
    ui_gap(10.0f);
    // In ImGui a width of -FLT_MIN stretches the button to the right edge of the window's content.
    if (ImGui::Button(inserted ? "Change cartridge..." : "Insert cartridge...", ImVec2(-FLT_MIN, 32.0f)))
        pick_tpak_rom(m, s);
    if (tpak_inserted(m, s)) {
        if (ImGui::Button("Remove cartridge", ImVec2(-FLT_MIN, 28.0f))) tpak_remove_cartridge(m, s);
    }
    // Asked again after "Remove cartridge": a click there has just emptied the path, so the save
    // section already disappears in the same frame.
    if (tpak_inserted(m, s)) {
        ui_gap(8.0f);
        ImGui::TextColored(t->text_muted, "Battery save");
        const std::string name = tpak_save_name(m, s);
        const float room = ImGui::GetContentRegionAvail().x;
        ImGui::TextUnformatted(elide_left_to(name.c_str(), room, 512, ui_text_width).c_str());
        // The 8 pixels are the gap passed to SameLine below. With 408 pixels of room each button
        // gets 200 and the pair fills the row.
        const float half = (room - 8.0f) / 2.0f;
        if (ImGui::Button("Browse save...", ImVec2(half, 26.0f))) pick_tpak_save(m, s);
        ImGui::SameLine(0.0f, 8.0f);
        if (ImGui::Button("Use default", ImVec2(half, 26.0f))) launcher_model_set_tpak_save(m, s, "");
    }
    ui_gap(10.0f);
    ImGui::Separator();
    ui_gap(4.0f);
    // Closing is all that is left to do, since each choice was applied when it was made. There is
    // nothing to confirm or roll back.
    if (ImGui::Button("Done", ImVec2(-FLT_MIN, 30.0f))) ImGui::CloseCurrentPopup();
}

// One text row of the solar panel: the stored text or its placeholder with
// an "Edit" button, or the editor with "Save" and "Cancel".
struct SolarTextRow {
    const char* label;
    const char* field_id;
    // The button texts double as ImGui IDs. Both rows draw in the same window, so the country row
    // adds "##cc", which is not displayed but keeps its buttons distinct from those of the postal
    // row.
    const char* save_id;
    const char* cancel_id;
    const char* edit_id;
    float min_field_width;
    const char* empty_text;
};
constexpr SolarTextRow kPostalRow = {"Postal code", "##solarzip", "Save", "Cancel", "Edit", 80.0f,
                                     "(not set \xE2\x80\x94 sensor stays dark)"};
constexpr SolarTextRow kCountryRow = {"Country", "##solarcc", "Save##cc", "Cancel##cc", "Edit##cc", 60.0f, "us"};

// Draws one of two states chosen by *editing. "Edit" loads buf from stored and opens the editor;
// Enter or "Save" writes buf back through solar_store_text; "Cancel" only closes. The caller owns
// the flag and the buffer, which have to persist between frames.
void solar_text_row(const LauncherTheme* t, const SolarTextRow& row, bool* editing, char* buf, size_t buf_size,
                    char* stored, size_t stored_size)
{
    settings_label(t, row.label);
    const float gap = t->gap_s;
    if (*editing) {
        // The field takes what two 78 pixel buttons and two gaps leave over. With 400 pixels
        // available and a gap of 8 that is 228; in a narrow panel the row's minimum width applies
        // instead.
        const float field = std::max(row.min_field_width,
                                     ImGui::GetContentRegionAvail().x - 2.0f * kEditButtonWidth - 2.0f * gap);
        ImGui::SetNextItemWidth(field);
        // With EnterReturnsTrue the call reports Enter and not each keystroke, so typing alone
        // does not store anything.
        const bool entered = ImGui::InputText(row.field_id, buf, buf_size, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine(0.0f, gap);
        // Both button results are kept until the whole row is drawn, so a click on "Save" does not
        // drop "Cancel" from that frame.
        const bool save = ImGui::Button(row.save_id, ImVec2(kEditButtonWidth, kControlHeight));
        ImGui::SameLine(0.0f, gap);
        const bool cancel = ImGui::Button(row.cancel_id, ImVec2(kEditButtonWidth, kControlHeight));
        if (entered || save) {
            solar_store_text(stored, stored_size, buf);
            *editing = false;
        } else if (cancel) {
            *editing = false;
        }
        return;
    }
    if (stored[0])
        ui_text_aligned(t->text, stored);
    else
        ui_text_aligned(t->text_muted, row.empty_text);
    right_align(kEditButtonWidth);
    if (ImGui::Button(row.edit_id, ImVec2(kEditButtonWidth, kControlHeight))) {
        // Reloading from the stored text discards whatever a cancelled edit left in the buffer.
        safe_copy(buf, buf_size, stored);
        *editing = true;
    }
}

} // namespace

// ---- Transfer Pak ----

bool tpak_inserted(const LauncherModel* m, int slot)
{
    return valid_slot(m, slot) && m->settings.tpak_rom_path[slot][0] != '\0';
}

int tpak_cart_index(const LauncherModel* m, int slot)
{
    if (!tpak_inserted(m, slot) || !verified(m, slot)) return 0;
    int32_t colour = 0;
    // The verdict is read as raw bytes, so the number is copied out instead of being read through
    // a cast pointer, which could break alignment and aliasing rules.
    std::memcpy(&colour, m->tpak_verdict[slot] + kTpakColourOffset, sizeof colour);
    // The value comes from the host and becomes an index into g_cart, so anything outside 1 to 4,
    // such as 7, falls back to picture 0.
    return colour >= 1 && colour <= 4 ? colour : 0;
}

std::string tpak_title(const LauncherModel* m, int slot)
{
    if (!valid_slot(m, slot)) return "";
    // A verified cartridge with an empty title falls through to the file name, so the tile still
    // has something to show.
    if (verified(m, slot)) {
        std::string title = verdict_text(m, slot, kTpakTitleOffset, kTpakTrainerOffset);
        if (!title.empty()) return title;
    }
    return file_name_part(m->settings.tpak_rom_path[slot]);
}

std::string tpak_trainer_line(const LauncherModel* m, int slot)
{
    // verified() includes the slot check, so verdict_text below is reached only with a valid slot.
    if (!verified(m, slot)) return "No save data";
    const std::string trainer = verdict_text(m, slot, kTpakTrainerOffset, kTpakTrainerIdOffset);
    const std::string id = verdict_text(m, slot, kTpakTrainerIdOffset, kTpakColourOffset);
    // An ID without a trainer name is not shown; the name decides whether the line counts as save
    // data.
    if (trainer.empty()) return "No save data";
    // The longest line fits: 8 bytes of "Trainer ", 32 of name, 9 of separator and "ID ", 16 of ID
    // and the terminator make 66. Widening the verdict's fields means checking this size again.
    char line[80];
    if (id.empty())
        std::snprintf(line, sizeof line, "Trainer %s", trainer.c_str());
    else
        std::snprintf(line, sizeof line, "Trainer %s  \xC2\xB7  ID %s", trainer.c_str(), id.c_str());
    return line;
}

std::string tpak_save_name(const LauncherModel* m, int slot)
{
    if (!valid_slot(m, slot) || !m->settings.tpak_save_path[slot][0]) return "Default (runtime chooses)";
    return file_name_part(m->settings.tpak_save_path[slot]);
}

void tpak_use_file(LauncherModel* m, bool save, const char* path)
{
    // If the remembered slot is no longer offered, the pick is dropped and the window is not asked
    // to reopen.
    if (!valid_slot(m, g_tpak_modal_slot)) return;
    if (save)
        launcher_model_set_tpak_save(m, g_tpak_modal_slot, path);
    else
        launcher_model_set_tpak_rom(m, g_tpak_modal_slot, path);
    // Only a request: the window returns when draw_tpak_modal next runs.
    g_tpak_open_req = g_tpak_modal_slot;
}

void tpak_remove_cartridge(LauncherModel* m, int slot)
{
    if (!valid_slot(m, slot)) return;
    // The paths and the verdict are cleared together. tpak_title and tpak_trainer_line look at the
    // verified flag and not at the path, so a verdict left behind would keep describing the
    // removed cartridge.
    m->settings.tpak_rom_path[slot][0] = '\0';
    m->settings.tpak_save_path[slot][0] = '\0';
    m->settings.tpak_inserted[slot] = 0;
    std::memset(m->tpak_verdict[slot], 0, sizeof m->tpak_verdict[slot]);
    m->tpak_verified[slot] = 0;
}

void draw_tpak_tile(LauncherModel* m, const LauncherTheme* t, int slot)
{
    // The tiles use the same IDs, such as "cart_hit" and "Configure"; the slot number keeps them
    // apart.
    ImGui::PushID(slot);
    char heading[32];
    std::snprintf(heading, sizeof heading, "TRANSFER PAK %d", slot + 1);
    eyebrow(heading);
    const float width = ImGui::GetContentRegionAvail().x;
    // The position is remembered so the invisible button can be laid over the picture, which makes
    // the whole picture area clickable.
    const ImVec2 picture = ImGui::GetCursorPos();
    image_fit_centered(g_cart[tpak_cart_index(m, slot)], 60.0f, 66.0f, width);
    ImGui::SetCursorPos(picture);
    // ImGui asserts on an invisible button of zero width, so a collapsed tile still gets one
    // pixel.
    if (ImGui::InvisibleButton("cart_hit", ImVec2(std::max(width, 1.0f), 66.0f))) g_tpak_open_req = slot;
    const bool inserted = tpak_inserted(m, slot);
    if (inserted)
        centred_text(t->text, tpak_title(m, slot).c_str());
    else
        centred_text(t->text_muted, "Empty");
    ui_gap(4.0f);
    if (ImGui::Button(inserted ? "Configure" : "Insert...", ImVec2(std::max(width, 1.0f), kControlHeight)))
        g_tpak_open_req = slot;
    ImGui::PopID();
}

void panel_tpak_draw(LauncherModel* m, const LauncherTheme* t)
{
    // Capped at four because the child IDs and the per-slot arrays are indexed by s.
    const int n = std::min(m->tpak_slots, 4);
    if (n <= 0) return;
    const float gap = t->gap_s;
    // The gaps lie between tiles, so there is one fewer than there are tiles. A width of 424 with
    // a gap of 8 and four tiles gives (424 - 24) / 4 = 100 each.
    const float tile = std::max(1.0f, (ImGui::GetContentRegionAvail().x - static_cast<float>(n - 1) * gap) / n);
    for (int s = 0; s < n; ++s) {
        if (s > 0) ImGui::SameLine(0.0f, gap);
        if (ui_begin_fitted_child(kCid[s], tile, false)) {
            if (ui_begin_fitted_child(kPid[s], tile, true)) draw_tpak_tile(m, t, s);
            ui_end_fitted_child();
        }
        // Each begin is matched by its end even when it returned false; only the contents are
        // skipped then.
        ui_end_fitted_child();
    }
}

void draw_tpak_modal(LauncherModel* m, const LauncherTheme* t)
{
    if (g_tpak_open_req >= 0) {
        g_tpak_modal_slot = g_tpak_open_req;
        // Clearing the request makes it open the window once. Left set, it would open the window
        // again right after "Done".
        g_tpak_open_req = -1;
        ImGui::OpenPopup(kTpakWindowName);
    }
    ui_centre_next_window(ImGuiCond_Appearing);
    // The equal minimum and maximum fix the width at 440, while the height follows the content,
    // which grows when the save section appears.
    ImGui::SetNextWindowSizeConstraints(ImVec2(440.0f, 0.0f), ImVec2(440.0f, FLT_MAX));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    // Returning here skips EndPopup, which ImGui allows only after a successful begin. The
    // branches below therefore both run on to it, including the one that closes the window for an
    // invalid slot.
    if (!ui_begin_modal(kTpakWindowName, nullptr, flags)) return;
    if (!valid_slot(m, g_tpak_modal_slot))
        ImGui::CloseCurrentPopup();
    else
        draw_tpak_modal_body(m, t, g_tpak_modal_slot);
    ImGui::EndPopup();
}

// ---- identity ----

void panel_identity_draw(LauncherModel* m, const LauncherTheme* t)
{
    if (ui_begin_fitted_child("identity", 0.0f, true)) {
        eyebrow("ONLINE");
        ImGui::TextColored(t->text_muted, "Player name");
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Edits the model's array in place, so each keystroke takes effect without a save step,
        // unlike the solar text rows.
        ImGui::InputTextWithHint("##identity_name", "console default", m->settings.identity_name,
                                 sizeof m->settings.identity_name);
        ui_item_tooltip("The name other players see online (the console nickname). Leave empty for the default.");
        if (m->identity_default_name && m->identity_default_name[0]) {
            ui_gap(4.0f);
            ui_text_wrapped(t->text_muted, m->identity_default_name);
        }
    }
    ui_end_fitted_child();
}

// ---- solar sensor ----

void solar_store_text(char* field, size_t field_size, const char* text)
{
    if (!field || field_size == 0) return;
    // A null text is stored as an empty one. Only the front is trimmed: "  123 " becomes "123 ".
    const char* start = text ? text : "";
    while (*start == ' ' || *start == '\t') ++start;
    safe_copy(field, field_size, start);
}

// Positive values pass unchanged, even outside the slider's range: a stored 1500 is shown as 1500
// and is cut to 1200 only when the slider reports a change.
int solar_full_sun_shown(int32_t stored) { return stored <= 0 ? kFullSunDefault : stored; }

void draw_solar_controls(LauncherModel* m, const LauncherTheme* t)
{
    OrbelLauncherCSettings& s = m->settings;
    const float gap = t->gap_s;

    ui_text_aligned(t->text_muted, "Light source");
    right_align(2.0f * 96.0f + gap);
    if (ImGui::Button(s.solar_source == 0 ? "Live \xE2\x9C\x93" : "Live", ImVec2(96.0f, kControlHeight)))
        s.solar_source = 0;
    ui_item_tooltip("Read the current sunlight where you are.");
    ImGui::SameLine(0.0f, gap);
    if (ImGui::Button(s.solar_source == 1 ? "Fixed \xE2\x9C\x93" : "Fixed", ImVec2(96.0f, kControlHeight)))
        s.solar_source = 1;
    ui_item_tooltip("Hold a chosen level. Makes no network request.");

    ui_gap(4.0f);
    // A fixed level needs no location, so the rows below are skipped. An editor left open keeps
    // its flag and buffer and is still open after switching back to "Live".
    if (s.solar_source == 1) {
        ui_text_aligned(t->text_muted, "Level");
        right_align(kSliderWidth);
        ImGui::SetNextItemWidth(kSliderWidth);
        // Clamped for display only: a stored -3 shows as 0 and stays in the settings until the
        // slider moves. The second clamp catches numbers typed with Ctrl+click, which can exceed
        // the slider's ends.
        int level = std::clamp(s.solar_level, 0, 8);
        if (ImGui::SliderInt("##solarlevel", &level, 0, 8, "%d / 8")) s.solar_level = std::clamp(level, 0, 8);
        return;
    }
    solar_text_row(t, kPostalRow, &s_zip_editing, s_zip_buf, sizeof s_zip_buf, s.solar_postal_code,
                   sizeof s.solar_postal_code);
    solar_text_row(t, kCountryRow, &s_cc_editing, s_cc_buf, sizeof s_cc_buf, s.solar_country,
                   sizeof s.solar_country);
    ui_text_aligned(t->text_muted, "Full sun");
    right_align(kSliderWidth);
    ImGui::SetNextItemWidth(kSliderWidth);
    // Showing the default does not store it; a setting of 0 remains 0 until the user changes the
    // slider.
    int full_sun = solar_full_sun_shown(s.solar_full_sun);
    if (ImGui::SliderInt("##solarfullsun", &full_sun, kFullSunMin, kFullSunMax, "%d W/m\xC2\xB2"))
        s.solar_full_sun = std::clamp(full_sun, kFullSunMin, kFullSunMax);
    ui_item_tooltip("Irradiance that reads as a full gauge. Lower it in winter or at high latitude.");
}

void panel_solar_draw(LauncherModel* m, const LauncherTheme* t)
{
    if (ui_begin_fitted_child("solar", 0.0f, true)) {
        eyebrow("SOLAR SENSOR");
        draw_solar_controls(m, t);
    }
    ui_end_fitted_child();
}
