// The settings panels' shared widgets (see settings_widgets.h).
#include "launcher/widgets/settings_widgets.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// These widths, with the spacing below, fix where the plus button lands: 32 + 6 + 58 + 6 = 102
// pixels from the row's start, whatever the value reads.
constexpr float kStepperButtonWidth = 32.0f;
constexpr float kStepperButtonHeight = 30.0f;
constexpr float kStepperValueSlot = 58.0f;
constexpr float kStepperSpacing = 6.0f;
constexpr int kStepperStep = 5;
constexpr float kLabelColumnGap = 18.0f;
// Floor for the path's width, so that a narrow row never passes a negative limit to the cut.
constexpr float kMinPathRoom = 50.0f;
constexpr float kBrowseWidth = 78.0f;
constexpr float kBrowseHeight = 30.0f;
// Counts bytes, not characters, and includes the terminator: a cut path holds at most 191 bytes.
constexpr size_t kPathCutBytes = 192;
// Callers of settings_pad_label must supply a buffer of at least this size, because the function
// is given no length.
constexpr size_t kPadLabelBytes = 48;

// SDL's names that read differently in the launcher.
struct ButtonRename {
    const char* sdl;
    const char* shown;
};
// Compared as whole strings; a name absent here, such as "a", is shown as SDL gives it.
constexpr ButtonRename kButtonRenames[] = {
    {"back", "select"}, {"leftstick", "l3"}, {"rightstick", "r3"}, {"leftshoulder", "l1"}, {"rightshoulder", "r1"},
};

// Takes the length from the lead byte alone, so 0xE2 gives 3. A stray continuation byte gives 1,
// which keeps the caller's loop moving on malformed text.
size_t utf8_length(unsigned char lead)
{
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

} // namespace

void eyebrow(const char* label)
{
    const char* text = label ? label : "";
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float font = ImGui::GetFontSize();
    ImVec4 colour = g_th ? g_th->heading : ImGui::GetStyleColorVec4(ImGuiCol_Text);
    // The plain conversion below does not apply the style's alpha, so it is multiplied in here to
    // let the heading fade with its window.
    colour.w *= ImGui::GetStyle().Alpha;
    const ImU32 ink = ImGui::ColorConvertFloat4ToU32(colour);
    const bool visible = (ink & IM_COL32_A_MASK) != 0;
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (visible)
        list->AddRectFilled(ImVec2(start.x, start.y + 0.12f * font), ImVec2(start.x + 3.0f, start.y + 0.90f * font),
                            ink, 1.5f);

    float x = start.x + 10.0f;
    for (const char* p = text; *p;) {
        // The lead byte may promise more than the string holds: 0xE2 as the last byte asks for 3
        // but gets 1, so p never passes the terminator.
        const size_t n = std::min(utf8_length(static_cast<unsigned char>(*p)), std::strlen(p));
        const std::string glyph(p, n);
        if (visible) list->AddText(ImVec2(x, start.y), ink, glyph.c_str());
        // Whole pixels plus a little air spread the capitals apart.
        x += std::floor(ImGui::CalcTextSize(glyph.c_str()).x + 0.99999f) + 2.2f;
        p += n;
    }
    // Draw list calls do not move the layout cursor; this item claims the room, also when nothing
    // was visible.
    ImGui::Dummy(ImVec2(x - start.x, font));
    ImGui::Spacing();
}

void stepper(const char* id, int value, int* delta)
{
    ImGui::PushID(id ? id : "");
    // delta is written only on a press and never cleared here, so the caller must set it to 0
    // beforehand to tell a press from none.
    if (ImGui::Button("-", ImVec2(kStepperButtonWidth, kStepperButtonHeight)) && delta) *delta = -kStepperStep;
    ImGui::SameLine(0.0f, kStepperSpacing);
    const float slot_x = ImGui::GetCursorPosX();
    char text[32];
    std::snprintf(text, sizeof text, "%d%s", value, "%");
    // Centres the text in its slot: 30 pixels of text start (58 - 30) / 2 = 14 pixels in.
    ImGui::SetCursorPosX(slot_x + (kStepperValueSlot - ui_text_width(text)) * 0.5f);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::SameLine();
    // Measured from the slot rather than from the text, so the button stays still when "5%"
    // becomes "100%".
    ImGui::SetCursorPosX(slot_x + kStepperValueSlot + kStepperSpacing);
    if (ImGui::Button("+", ImVec2(kStepperButtonWidth, kStepperButtonHeight)) && delta) *delta = kStepperStep;
    ImGui::PopID();
}

void image_fit_centered(const LauncherTexture& texture, float max_width, float max_height, float available_width)
{
    const bool usable = texture.id != 0 && texture.width > 0 && texture.height > 0;
    ImVec2 size(max_width, max_height);
    if (usable) {
        const float w = static_cast<float>(texture.width);
        const float h = static_cast<float>(texture.height);
        // The smaller ratio fits both sides: 400 x 200 into 100 x 100 gives min(0.25, 0.5), hence
        // 100 x 50. Small pictures are enlarged by the same rule.
        const float scale = std::min(max_width / w, max_height / h);
        size = ImVec2(scale * w, scale * h);
    }
    const float indent = (available_width - size.x) * 0.5f;
    // A picture wider than the available width stays at the cursor instead of moving left of it.
    if (indent > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    if (usable)
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.id)), size, ImVec2(0.0f, 0.0f),
                     ImVec2(1.0f, 1.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f), ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    else
        ImGui::Dummy(ImVec2(max_width, max_height));
}

void settings_label(const LauncherTheme* theme, const char* label, float label_column)
{
    ImGui::AlignTextToFramePadding();
    // Taken before the text moves the cursor, so that the column is counted from the row's start.
    const float start_x = ImGui::GetCursorPosX();
    ImGui::PushStyleColor(ImGuiCol_Text, theme->text_muted);
    ImGui::TextUnformatted(label ? label : "");
    ImGui::PopStyleColor();
    if (label_column > 0.0f) {
        ImGui::SameLine();
        ImGui::SetCursorPosX(start_x + label_column);
    } else {
        // Dear ImGui reads a negative spacing as the style's own item spacing.
        ImGui::SameLine(0.0f, theme->gap_m < 0.0f ? -1.0f : theme->gap_m);
    }
}

bool settings_checkbox(const char* label, int32_t* field)
{
    // Any non-zero value shows as ticked and is left as it is until a click; a stored 2 then
    // becomes 0.
    bool on = *field != 0;
    if (!ImGui::Checkbox(label, &on)) return false;
    *field = on ? 1 : 0;
    return true;
}

float settings_label_column(const char* const* labels, int count)
{
    float widest = 0.0f;
    for (int i = 0; i < count; ++i)
        if (labels[i]) widest = std::max(widest, ui_text_width(labels[i]));
    // Labels 41 and 63 pixels wide give 63 + 18 = 81; an empty list gives just the gap.
    return widest + kLabelColumnGap;
}

bool settings_folder_picker(const LauncherTheme* theme, const char* path)
{
    const float room = std::max(kMinPathRoom,
                                ImGui::GetContentRegionAvail().x - kBrowseWidth - ImGui::GetStyle().ItemSpacing.x);
    // Tests for null before reading the first character, so null and empty paths both show the
    // placeholder.
    const std::string cut = elide_left_to(path && path[0] ? path : kPathNotSetText, room, kPathCutBytes, ui_text_width);
    ui_text_aligned(theme->text_muted, cut.c_str());
    ImGui::SameLine();
    // Moves to the right edge but never back to the left, so the button cannot cover the path when
    // the row is too narrow.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - kBrowseWidth));
    return ImGui::Button("Browse", ImVec2(kBrowseWidth, kBrowseHeight));
}

// The result points to SDL's own string or to a constant, so the caller must not free it.
const char* settings_pad_button_label(int button)
{
    const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
    if (!name || !name[0]) return "button";
    for (const ButtonRename& rename : kButtonRenames)
        if (std::strcmp(name, rename.sdl) == 0) return rename.shown;
    return name;
}

const char* settings_pad_label(int32_t code, char* out)
{
    char text[96] = "(unbound)";
    if (code >= 1 && code <= 99) {
        // Button codes are one above SDL's index, which leaves 0 free for unbound: code 1 is
        // button 0, "a".
        std::snprintf(text, sizeof text, "%s", settings_pad_button_label(code - 1));
    } else if (code >= 100 && code <= 999) {
        // Each axis takes two codes, even for minus and odd for plus: 103 gives axis 1 and '+', so
        // "lefty+".
        const int axis = (code - 100) / 2;
        const char* name = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
        std::snprintf(text, sizeof text, "%s%c", name && name[0] ? name : "axis", (code & 1) ? '+' : '-');
    } else if (code >= 1000) {
        // Bit n stands for button n: 1003 leaves 3, bits 0 and 1, which reads "a + b".
        const uint32_t chord = static_cast<uint32_t>(code - 1000);
        std::string joined;
        for (int bit = 0; bit < 32; ++bit) {
            if (!(chord & (1u << bit))) continue;
            const std::string part = (joined.empty() ? "" : " + ") + std::string(settings_pad_button_label(bit));
            // Stops before a name that would not fit whole, counting the terminator.
            if (joined.size() + part.size() >= sizeof text) break;
            joined += part;
        }
        // Code 1000 has no bits set, so the text stays "(unbound)".
        if (!joined.empty()) std::snprintf(text, sizeof text, "%s", joined.c_str());
    }
    safe_copy(out, kPadLabelBytes, text);
    return out;
}
