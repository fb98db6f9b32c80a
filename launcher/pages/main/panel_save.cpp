// The dashboard's save panel and the cartridge save row. Consoles with memory
// cards get one tile per card slot: the card's picture, an on/off switch, its
// file name, how many of its 15 blocks are used with a strip of the blocks,
// and buttons to pick a card file (in the built-in browser when the desktop
// offers no dialog) or create a blank one. Cartridge consoles
// get the save row (also drawn under the game panel): the save password with
// its editor, and the battery save with Import and Clear, each of which keeps
// the previous save as "<save>.bak".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/regular_file.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Chooses by the profile's save kind between memory card tiles and the cartridge save row, and
// carries out the file work behind their buttons. A card pick ends in memcard_use_file and a
// battery pick in battery_save_use_file, whether a desktop dialog answers at once or the built-in
// browser answers later. Results go into message fields of the model, which the drawing code shows
// on later passes. The tiles also share g_save_fill_h, which has to stay set while they are drawn
// because draw_memcard_slot reads it, and which is cleared afterwards.
constexpr float kTileWidth = 300.0f;
constexpr float kCardPictureHeight = 108.0f;
constexpr float kCardPictureAspect = 0.902439f; // the card's width over its height
constexpr float kButtonWidth = 84.0f;
constexpr float kButtonHeight = 30.0f;
constexpr float kSaveNameColumn = 76.0f;
// A limit in bytes, not characters; memcard_card_name moves the cut back when it would split a
// UTF-8 character.
constexpr size_t kCardNameBytes = 39;
constexpr int kCardBlocks = 15;
constexpr uint16_t kSampleMasks[2] = {37, 9}; // blocks 1, 3, 6 and blocks 1, 4

// Why the last Import or Clear failed, and the save it was about.
void note_battery_result(LauncherModel* m, bool done, const char* failure)
{
    // Only the pointer is kept, so the failure text must outlive the model's use of it, as a
    // constant string does. The save path is copied, and draw_battery_part compares it with the
    // current one before showing the message.
    m->battery_message = done ? nullptr : failure;
    safe_copy(m->battery_message_save, sizeof m->battery_message_save, m->battery_save_path ? m->battery_save_path : "");
}

// Guards the two-element, per-slot arrays; code that takes a slot from a caller checks it here
// before indexing.
bool valid_slot(int slot) { return slot == 0 || slot == 1; }

bool has_picture(const LauncherTexture& t) { return t.id != 0 && t.width > 0 && t.height > 0; }

// Accepts both kinds of separator and returns a pointer into the given path, valid only as long as
// that path. A path ending in a separator yields an empty name, and a null path is not allowed.
const char* file_name_of(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

std::string backup_path(const char* save) { return std::string(save) + ".bak"; }

// The text cut at its end to fit limit pixels: the longest prefix that fits
// followed by "…", or "…" alone.
std::string elide_right(const char* text, float limit)
{
    if (ui_text_width(text) <= limit) return text;
    std::string prefix = text;
    while (!prefix.empty()) {
        // Drop one whole character from the end.
        while (!prefix.empty() && (static_cast<unsigned char>(prefix.back()) & 0xC0) == 0x80) prefix.pop_back();
        // What is left at the end is a lead byte or a plain ASCII byte. For "é", stored as C3 A9,
        // the loop above removes A9 and this removes C3.
        if (!prefix.empty()) prefix.pop_back();
        const std::string candidate = prefix + "…";
        if (ui_text_width(candidate.c_str()) <= limit) return candidate;
    }
    // Returned even when the ellipsis itself is wider than the limit, which happens when the row
    // leaves little or negative room.
    return "…";
}

void draw_password_part(LauncherModel* m, const LauncherTheme* t)
{
    const float gap = t->gap_s;
    const char* label = m->password_title && m->password_title[0]   ? m->password_title
                        : m->password_label && m->password_label[0] ? m->password_label
                                                                    : kPasswordDefaultLabel;
    ui_text_aligned(t->text_muted, label);
    ImGui::SameLine(0.0f, t->gap_l);
    if (m->password_editing) {
        // The 168 pixels are the Save and Cancel buttons at 84 each, with a gap before each of
        // them. The field never gets narrower than 80, even if the buttons then run past the edge.
        ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 168.0f - 2.0f * gap));
        // Typing changes only the password_edit buffer. password_text stays as it was until a
        // commit, so Cancel merely has to close the editor.
        ImGui::InputText("##pwedit", m->password_edit, sizeof m->password_edit);
        ImGui::SameLine(0.0f, gap);
        if (ImGui::Button("Save", ImVec2(kButtonWidth, kButtonHeight))) {
            // A text that cannot be saved stays in the editor for another try.
            if (launcher_model_password_commit(m, m->password_edit)) {
                m->password_editing = 0;
                m->password_message[0] = '\0';
            } else {
                safe_copy(m->password_message, sizeof m->password_message,
                          m->password_save_path ? kPasswordRefusedText : kPasswordNotWrittenText);
            }
        }
        ImGui::SameLine(0.0f, gap);
        if (ImGui::Button(kCancelLabel, ImVec2(kButtonWidth, kButtonHeight))) {
            m->password_editing = 0;
            m->password_message[0] = '\0';
        }
        // Editing is tested again because the buttons above may have just closed the editor.
        if (m->password_editing && m->password_message[0]) ui_text_wrapped(t->warn, m->password_message);
        return;
    }
    if (m->password_text[0])
        ui_text_aligned(t->text, m->password_text);
    else
        ui_text_aligned(t->text_muted, kPasswordNotSetText);
    ImGui::SameLine();
    // Pushes the button to the right edge, but never back over a long password text.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - kButtonWidth));
    if (ImGui::Button("Edit", ImVec2(kButtonWidth, kButtonHeight))) {
        safe_copy(m->password_edit, sizeof m->password_edit, m->password_text);
        m->password_message[0] = '\0';
        m->password_editing = 1;
    }
}

void import_battery_save(LauncherModel* m)
{
    char picked[512];
    // An answer of 1 carries a picked path and a negative one means no dialog could be shown.
    // Anything else, such as a cancelled dialog, changes nothing and leaves an earlier message
    // standing.
    const int answer =
        launcher_try_pick_file(kSramImportTitle, kSramPatterns, 2, kSramDescription, picked, sizeof picked);
    if (answer == 1)
        battery_save_use_file(m, picked);
    else if (answer < 0) // no dialog: the built-in browser asks, its pick coming back through battery_save_use_file
        builtin_picker_open(m, kPickerBatterySave, kSramImportTitle, kSramPatterns, 2, kSramDescription, false);
}

void draw_battery_part(LauncherModel* m, const LauncherTheme* t)
{
    const float gap = t->gap_s;
    const char* save = m->battery_save_path;
    // Checked against the file system on every draw, so Clear becomes available or greyed out as
    // the file appears or goes.
    const bool present = battery_save_present(save);
    const float start_x = ImGui::GetCursorPosX();
    const float right = ImGui::GetWindowContentRegionMax().x;
    ui_text_aligned(t->text_muted, kSaveFileLabel);
    ImGui::SameLine();
    ImGui::SetCursorPosX(start_x + kSaveNameColumn);
    // The space for the name is what remains after the two buttons, the gap between them and a
    // margin before them; elide_right cuts the name to fit.
    const float room = ImGui::GetContentRegionAvail().x - 2.0f * kButtonWidth - gap - t->gap_m;
    if (present)
        ui_text_aligned(t->text, elide_right(file_name_of(save), room).c_str());
    else
        ui_text_aligned(t->text_muted, kNoSaveYetText);
    ImGui::SameLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - 2.0f * kButtonWidth - gap));
    if (ImGui::Button("Import", ImVec2(kButtonWidth, kButtonHeight))) import_battery_save(m);
    ImGui::SameLine(0.0f, gap);
    ImGui::BeginDisabled(!present);
    if (ImGui::Button("Clear", ImVec2(kButtonWidth, kButtonHeight)))
        note_battery_result(m, battery_save_clear(m), kSaveClearFailedText);
    ImGui::EndDisabled();
    // The message shows only while the save it was about is still the current one, so switching
    // games hides it.
    if (m->battery_message && save && std::strcmp(m->battery_message_save, save) == 0)
        ui_text_wrapped(t->warn, m->battery_message);
}

void draw_block_strip(const LauncherTheme* t, uint16_t mask, float available_width)
{
    // The 56 pixels are the 14 gaps of 4 between 15 blocks. At 300 wide a block gets (300 - 56) /
    // 15, about 16.3 pixels; from 326 upwards it stays at 18.
    const float side = std::min(18.0f, (available_width - 56.0f) / static_cast<float>(kCardBlocks));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float alpha = ImGui::GetStyle().Alpha;
    for (int n = 0; n < kCardBlocks; ++n) {
        const ImVec2 min(at.x + static_cast<float>(n) * (side + 4.0f), at.y);
        const ImVec2 max(min.x + side, min.y + side);
        list->AddRectFilled(min, max, ui_colour((mask >> n) & 1u ? t->accent : t->control, alpha), 3.0f);
        list->AddRect(min, max, ui_colour(t->border, alpha), 3.0f, 0, 1.0f);
    }
    // Reserves the strip's area, since draw list calls do not advance the layout. The limits at
    // zero matter when the width is under 56 and the side turns negative.
    ImGui::Dummy(ImVec2(std::max(0.0f, static_cast<float>(kCardBlocks) * side + 56.0f), std::max(side, 0.0f)));
}

void draw_memcard_tiles(LauncherModel* m, const LauncherTheme* t)
{
    const int slots = memcard_slot_count(m->profile);
    const bool fill = g_save_fill_h && ImGui::GetContentRegionAvail().y > 180.0f;
    // Cleared before the tiles are drawn because draw_memcard_slot reads this global to choose its
    // own layout; a tile in a fitted child must not size itself as if it filled the height.
    if (!fill) g_save_fill_h = 0;
    const float gap = t->gap_s;
    const MemcardTiles tiles = memcard_tiles(ImGui::GetContentRegionAvail().x, gap, slots);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    for (int slot = 0; slot < slots; ++slot) {
        // Every slot that does not begin a row continues the previous line, and later rows are set
        // apart by the same gap.
        if (slot % tiles.columns != 0)
            ImGui::SameLine(0.0f, gap);
        else if (slot > 0)
            ui_gap(gap);
        char outer[16];
        char inner[16];
        std::snprintf(outer, sizeof outer, "mcc%d", slot);
        std::snprintf(inner, sizeof inner, "mcp%d", slot);
        ImGui::PushID(slot);
        if (fill) {
            constexpr ImGuiWindowFlags kNoScroll = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
            if (ImGui::BeginChild(outer, ImVec2(tiles.width, ImGui::GetContentRegionAvail().y), false, kNoScroll)) {
                if (ImGui::BeginChild(inner, ImVec2(0.0f, 0.0f), true, kNoScroll)) draw_memcard_slot(m, t, slot);
                ImGui::EndChild();
            }
            ImGui::EndChild();
        } else {
            if (ui_begin_fitted_child(outer, tiles.width, false)) {
                if (ui_begin_fitted_child(inner, 0.0f, true)) draw_memcard_slot(m, t, slot);
                ui_end_fitted_child();
            }
            ui_end_fitted_child();
        }
        ImGui::PopID();
    }
    ImGui::PopStyleColor();
    // The request lasts for one drawing, so fill mode has to be set again before the next one.
    g_save_fill_h = 0;
}

} // namespace

// A missing profile or a count other than one or two is treated as two slots, which keeps every
// slot index inside the model's arrays.
int memcard_slot_count(const LauncherSystemProfile* profile)
{
    const int slots = profile ? profile->save_slots : 2;
    return slots == 1 || slots == 2 ? slots : 2;
}

// With a gap of 10, a width of 620 fits floor(630 / 310) = 2 tiles of 300, while 500 fits one.
// Below 300 the tile shrinks to the available width. The minimum width of 1 keeps the divisor
// positive for ordinary gaps, and there are never more columns than slots.
MemcardTiles memcard_tiles(float available_width, float gap, int slots)
{
    const float width = std::max(1.0f, std::min(kTileWidth, available_width));
    const int fit = static_cast<int>(std::floor((available_width + gap) / (width + gap)));
    return {width, std::clamp(fit, 1, std::max(slots, 1))};
}

// An inspected card shows its real mask, and that takes precedence over the created flag. A
// freshly created card shows as empty. With neither flag set, the slot shows a fixed sample
// pattern that says nothing about an actual card.
uint16_t memcard_shown_mask(const LauncherModel* m, int slot)
{
    if (!valid_slot(slot)) return 0;
    if (m->memcard_inspected[slot]) return m->memcard_used_mask[slot];
    if (m->memcard_created[slot]) return 0;
    return kSampleMasks[slot];
}

// The mask keeps the low 15 bits, one per block, so a set top bit is not counted: 0x8025 gives 3.
int memcard_used_blocks(uint16_t mask) { return std::popcount(static_cast<unsigned>(mask & 0x7FFFu)); }

std::string memcard_blocks_text(uint16_t mask)
{
    char text[24];
    std::snprintf(text, sizeof text, kCardBlocksFormat, memcard_used_blocks(mask));
    return text;
}

std::string memcard_card_name(const char* path, int slot)
{
    if (!path || !path[0]) {
        char name[32];
        std::snprintf(name, sizeof name, kCardDefaultNameFormat, slot + 1);
        return name;
    }
    std::string name = file_name_of(path);
    if (name.size() > kCardNameBytes) {
        // If byte 39 continues a two-byte character that began at byte 38, the cut moves back to
        // 38 and the whole character is dropped. Nothing is appended to show that the name was
        // shortened.
        size_t cut = kCardNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut; // keep characters whole
        name.resize(cut);
    }
    return name;
}

void memcard_browse(LauncherModel* m, int slot)
{
    if (!m || !valid_slot(slot)) return;
    char picked[512];
    // Only 1 means a path was picked, and only a negative answer opens the built-in browser. The
    // slot is added to the picker kind there, so the later pick can be told apart by slot.
    const int answer =
        launcher_try_pick_file(kCardPickerTitle, kCardPatterns, 3, kCardPickerDescription, picked, sizeof picked);
    if (answer == 1)
        memcard_use_file(m, slot, picked);
    else if (answer < 0) // no dialog: the built-in browser asks, its pick coming back through memcard_use_file
        builtin_picker_open(m, kPickerMemoryCard0 + slot, kCardPickerTitle, kCardPatterns, 3, kCardPickerDescription,
                            false);
}

void memcard_use_file(LauncherModel* m, int slot, const char* path)
{
    if (!m || !valid_slot(slot) || !path) return;
    // The path must be stored before the inspection, which receives only the model and the slot.
    // The created flag and message are cleared because they belonged to the previous card.
    safe_copy(m->settings.memcard_path[slot], sizeof m->settings.memcard_path[slot], path);
    m->memcard_created[slot] = 0;
    m->memcard_message[slot][0] = '\0';
    lm_inspect_memcard(m, slot);
}

void memcard_create(LauncherModel* m, int slot)
{
    if (!m || !valid_slot(slot)) return;
    char target[512];
    const int answer =
        launcher_pick_save_file(kCardCreateTitle, kCardPatterns, 3, kCardCreateDescription, target, sizeof target);
    if (answer != 1 || !target[0]) {
        // The built-in browser cannot name a new file: the tile says why nothing opened.
        if (answer < 0) safe_copy(m->memcard_message[slot], sizeof m->memcard_message[slot], kCardNoDialogText);
        return;
    }
    // Zero means success. The slot's path is changed only after the new card has been written, so
    // a failure leaves the previous card selected.
    if (orbelui_memcard_format_file(target) != 0) {
        // The slot keeps its card; its tile says why no new one came.
        safe_copy(m->memcard_message[slot], sizeof m->memcard_message[slot], kCardCreateFailedText);
        return;
    }
    m->memcard_message[slot][0] = '\0';
    safe_copy(m->settings.memcard_path[slot], sizeof m->settings.memcard_path[slot], target);
    lm_inspect_memcard(m, slot);
    // Set after the inspection. If that left the slot uninspected, this flag makes
    // memcard_shown_mask show an empty card instead of the sample blocks.
    m->memcard_created[slot] = 1;
}

void memcard_toggle(LauncherModel* m, int slot)
{
    if (!m || !valid_slot(slot)) return;
    m->settings.memcard_enabled[slot] = m->settings.memcard_enabled[slot] ? 0 : 1;
}

bool battery_save_present(const char* path)
{
    if (!path || !path[0]) return false;
    const int fd = CorvalithV4::open_regular_file(path);
    if (fd < 0) return false;
    struct stat info {};
    // Being able to open and stat the file is enough; the size is not looked at. The result is
    // kept in a variable so that the descriptor is closed on either outcome.
    const bool sized = ::fstat(fd, &info) == 0;
    ::close(fd);
    return sized;
}

// Both go on only once the previous save is safe in its ".bak": without the
// copy, Clear would delete the only one and Import overwrite it.
bool battery_save_import(LauncherModel* m, const char* picked)
{
    const char* save = m ? m->battery_save_path : nullptr;
    if (!save || !save[0] || !picked || !picked[0]) return false;
    // A first import has no save to protect and skips the backup. When one exists, a failed copy
    // stops here, before the save is touched.
    if (battery_save_present(save) && !lm_copy_file(save, backup_path(save).c_str())) return false;
    return lm_copy_file(picked, save) == 1;
}

// Both the desktop dialog and the built-in browser finish here, so a success clears the old
// message and a failure records one in the same way for either.
void battery_save_use_file(LauncherModel* m, const char* picked)
{
    if (!m) return;
    note_battery_result(m, battery_save_import(m, picked), kSaveImportFailedText);
}

bool battery_save_clear(LauncherModel* m)
{
    const char* save = m ? m->battery_save_path : nullptr;
    // The order matters: battery_save_present rejects a null or empty path before backup_path
    // builds a string from it, and the save is removed only after its copy succeeded.
    if (!battery_save_present(save) || !lm_copy_file(save, backup_path(save).c_str())) return false;
    return std::remove(save) == 0;
}

void draw_save_row(LauncherModel* m, const LauncherTheme* t)
{
    if (m->password_text_path || m->password_save_path) {
        draw_password_part(m, t);
        if (!m->has_battery_save) return;
        ui_gap(4.0f);
    }
    if (m->has_battery_save) draw_battery_part(m, t);
}

void draw_memcard_slot(LauncherModel* m, const LauncherTheme* t, int slot)
{
    const bool fill = g_save_fill_h != 0;
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const bool enabled = valid_slot(slot) && m->settings.memcard_enabled[slot] != 0;
    const uint16_t mask = memcard_shown_mask(m, slot);

    float picture_h = kCardPictureHeight;
    // 1.1081082 is the inverse of the card's aspect, so the first limit makes the picture about
    // half the tile wide. The second leaves 110 pixels for the rows below. A room of 300 by 300
    // gives the smaller of 166 and 190, so 166, inside the range of 92 to 200.
    if (fill) picture_h = std::clamp(std::min(room.x * 0.5f * 1.1081082f, room.y - 110.0f), 92.0f, 200.0f);
    const float picture_w = has_picture(g_memcard) ? picture_h * static_cast<float>(g_memcard.width) /
                                                         static_cast<float>(g_memcard.height)
                                                   : kCardPictureAspect * picture_h;
    const ImVec2 top = ImGui::GetCursorPos();
    if (has_picture(g_memcard))
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(g_memcard.id)), ImVec2(picture_w, picture_h));
    else
        ImGui::Dummy(ImVec2(picture_w, picture_h));

    ImGui::SameLine(0.0f, 14.0f);
    ImGui::BeginGroup();
    // The checkbox works on a local copy; the model's flag changes only through memcard_toggle,
    // which flips it to the same new value.
    bool on = enabled;
    if (ImGui::Checkbox(kCardEnabledLabel, &on)) memcard_toggle(m, slot);
    // GetItemRectMax is in screen coordinates and SetCursorPosY expects window ones, so the window
    // position is subtracted and the scroll added back. The extra 10 is the space below the
    // checkbox.
    ImGui::SetCursorPosY(ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY() + 10.0f);
    const char* path = valid_slot(slot) ? m->settings.memcard_path[slot] : "";
    ImGui::PushStyleColor(ImGuiCol_Text, enabled ? t->accent : t->text_muted);
    ImGui::TextUnformatted(memcard_card_name(path, slot).c_str());
    ImGui::PopStyleColor();
    ImGui::SetCursorPosY(ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY() + 6.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
    ImGui::TextUnformatted(memcard_blocks_text(mask).c_str());
    ImGui::PopStyleColor();
    ImGui::EndGroup();

    // A card that is switched off keeps its place, faded.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * (enabled ? 1.0f : 0.4f));
    // Continues below whichever is taller, the text group or the picture with its 14 pixel margin,
    // and back at the tile's left edge.
    ImGui::SetCursorPos(ImVec2(top.x, std::max(ImGui::GetCursorPosY(), top.y + picture_h + 14.0f)));
    draw_block_strip(t, mask, room.x);
    if (valid_slot(slot) && m->memcard_message[slot][0]) ui_text_wrapped(t->warn, m->memcard_message[slot]);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // In fill mode the gap pushes the 32 pixel buttons to the bottom: with 120 pixels left and a
    // spacing of 8 it is 80. The Dummy is made 72 high because ImGui adds the spacing after it.
    const float gap = fill ? std::max(16.0f, ImGui::GetContentRegionAvail().y - 32.0f - spacing) : 16.0f;
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, gap - spacing)));
    const float button_w = room.x * 0.5f - t->gap_s * 0.5f;
    if (ImGui::Button(kCardBrowseLabel, ImVec2(button_w, 32.0f))) memcard_browse(m, slot);
    ImGui::SameLine(0.0f, t->gap_s);
    if (ImGui::Button(kCardNewLabel, ImVec2(button_w, 32.0f))) memcard_create(m, slot);
    ImGui::PopStyleVar();
}

void panel_save_draw(LauncherModel* m, const LauncherTheme* t)
{
    // Kind 2 draws the card tiles and kind 1 the save row. Any other value, including the 0 used
    // when there is no profile, draws nothing.
    const int kind = m->profile ? m->profile->save_kind : 0;
    if (kind == 2) {
        draw_memcard_tiles(m, t);
        return;
    }
    if (kind != 1) return;
    if (ui_begin_fitted_child("save", 0.0f, true)) {
        eyebrow(kSavesHeading);
        draw_save_row(m, t);
    }
    ui_end_fitted_child();
}
