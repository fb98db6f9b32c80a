// The launcher's shared small widgets (see ui_widgets.h).
#include "launcher/ui_widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "launcher/launcher_pickers.h"
#include "launcher/launcher_ui.h"

namespace {

constexpr char kEllipsis[] = "…";
// Used by elide_left both as the byte limit and as the copy size, so its out buffer must hold at
// least 220 bytes.
constexpr size_t kElideOutSize = 220;
constexpr float kElideLimit = 320.0f;
constexpr double kTooltipDelay = 0.40; // seconds the pointer rests before a delayed tooltip

// True for bytes of the form 10xxxxxx, which sit inside a UTF-8 character. In "é" (C3 A9), A9
// masks to 80 and matches, while C3 masks to C0 and does not.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The fitted children open on this thread's frame: where each keeps the
// height it measured (its parent's state storage, under the child's id).
struct FittedChild {
    ImGuiStorage* storage;
    ImGuiID id;
};
// Works as a stack: begin pushes and end pops, so nested fitted children each get back their own
// record.
std::vector<FittedChild> s_fitted_children;

} // namespace

float ui_text_width(const char* text) { return std::ceil(ImGui::CalcTextSize(text ? text : "").x); }

// Cuts from the front, so the end of a path stays readable. The cut grows one character at a time
// and the first candidate that fits wins, so as much as possible is kept. With one unit per
// character and a limit of 4, "abcdef" tries "…bcdef" (6) and "…cdef" (5), then returns "…def"
// (4). The byte test is strict to leave room for the terminator.
std::string elide_left_to(const char* text, float limit, size_t max_bytes, UiTextMeasure measure)
{
    if (!text) return "";
    const size_t length = std::strlen(text);
    if (measure(text) <= limit && length < max_bytes) return text;
    if (length >= 2) {
        // Drop whole characters: a cut inside a UTF-8 sequence would draw as '?'.
        for (size_t start = 1; start < length; ++start) {
            if (continuation_byte(text[start])) continue;
            const std::string candidate = std::string(kEllipsis) + (text + start);
            if (candidate.size() < max_bytes && measure(candidate.c_str()) <= limit) return candidate;
        }
    }
    // Reached when not even the last character fits behind the ellipsis; this result is not
    // checked against the limits.
    return kEllipsis;
}

const char* elide_left(const char* text, char* out)
{
    safe_copy(out, kElideOutSize, elide_left_to(text, kElideLimit, kElideOutSize, ui_text_width).c_str());
    return out;
}

ImU32 ui_colour(const ImVec4& colour, float alpha)
{
    // GetColorU32 also multiplies by the style's alpha: a colour alpha of 0.8 with alpha 0.5 under
    // a style alpha of 0.5 ends up at 0.2.
    return ImGui::GetColorU32(ImVec4(colour.x, colour.y, colour.z, colour.w * alpha));
}

void ui_gap(float pixels) { ImGui::Dummy(ImVec2(0.0f, pixels)); }

void ui_text_wrapped(const ImVec4& colour, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text ? text : "");
    ImGui::PopStyleColor();
}

void ui_text_aligned(const ImVec4& colour, const char* text)
{
    // Moves the text down by the frame padding so it lines up with buttons and inputs on the same
    // row.
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text ? text : "");
    ImGui::PopStyleColor();
}

void ui_item_tooltip(const char* text)
{
    // Asks about the item submitted last, so call this right after it. Disabled items count too.
    if (text && text[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

void ui_item_tooltip_delayed(const char* text, float wrap_width)
{
    // The item under the pointer and since when it has been there without a
    // break; a frame without it starts the wait again.
    static ImGuiID s_item = 0;
    static int s_last_frame = -1;
    static double s_since = 0.0;
    if (!text || !text[0] || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    const ImGuiID item = GImGui->LastItemData.ID;
    const int frame = ImGui::GetFrameCount();
    // With the last hover in frame 100, frame 101 continues the wait, but frame 102 restarts it
    // because frame 101 was missed.
    if (item != s_item || s_last_frame < frame - 1) {
        s_item = item;
        s_since = ImGui::GetTime();
    }
    s_last_frame = frame;
    if (ImGui::GetTime() - s_since < kTooltipDelay) return;
    if (wrap_width <= 0.0f) {
        ImGui::SetTooltip("%s", text);
        return;
    }
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(wrap_width);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void setup_url_link(const char* label, const char* address)
{
    const char* shown = label ? label : "";
    const ImVec2 size = ImGui::CalcTextSize(shown);
    // The address goes into the id, so links that share a label but lead to different addresses
    // stay separate.
    ImGui::PushID(address ? address : "");
    // ImGui does not accept an invisible button with a zero side, which an empty label would give.
    const bool clicked = ImGui::InvisibleButton(shown, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec4 colour = g_th ? g_th->heading : ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddText(min, ui_colour(colour), shown);
    if (hovered) {
        list->AddLine(ImVec2(min.x, min.y + size.y), ImVec2(min.x + size.x, min.y + size.y), ui_colour(colour), 1.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (address && address[0]) ImGui::SetTooltip("%s", address);
    }
    // A null address or one that is not http or https is refused there, so such a click opens
    // nothing.
    if (clicked) launcher_open_url(address);
}

void state_mark(bool ok, const LauncherTheme* theme)
{
    const float side = ImGui::GetFontSize();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec4 colour = theme ? (ok ? theme->ok : theme->warn) : ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
    // ColorConvertFloat4ToU32 ignores the style's alpha, unlike ui_colour, so it is applied here
    // to let the mark fade with its surroundings.
    colour.w *= ImGui::GetStyle().Alpha;
    const ImU32 ink = ImGui::ColorConvertFloat4ToU32(colour);
    ImDrawList* list = ImGui::GetWindowDrawList();
    auto at = [&](float x, float y) { return ImVec2(p.x + x * side, p.y + y * side); };
    if (ok) {
        const ImVec2 points[3] = {at(0.16f, 0.50f), at(0.40f, 0.76f), at(0.84f, 0.24f)};
        list->AddPolyline(points, 3, ink, ImDrawFlags_None, 2.0f);
    } else {
        list->AddLine(at(0.22f, 0.26f), at(0.78f, 0.74f), ink, 2.0f);
        list->AddLine(at(0.22f, 0.74f), at(0.78f, 0.26f), ink, 2.0f);
    }
    // Drawing into the list does not move the layout cursor; this reserves the square the mark
    // covers.
    ImGui::Dummy(ImVec2(side, side));
}

// The name is hashed with the current id stack, so call this at the same id and popup level as the
// modal's own begin call.
void ui_sync_modal(const char* name, bool wanted)
{
    ImGuiContext& g = *GImGui;
    const bool open = ImGui::IsPopupOpen(name);
    // While another popup is open at this level the request is not queued; a later call opens the
    // modal once that popup is gone.
    if (wanted && !open && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) ImGui::OpenPopup(name);
    // Closes the popup opened from the current level together with those stacked above it, and
    // gives focus back to the window beneath.
    if (!wanted && open) ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, true);
}

void ui_centre_next_window(ImGuiCond condition)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot of 0.5 places the window's centre, not its corner, at this point, so its size need
    // not be known yet.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                            condition, ImVec2(0.5f, 0.5f));
}

// Uses the height measured by the previous ui_end_fitted_child, so a change in content shows one
// frame late and the first frame is 1 pixel high. Call ui_end_fitted_child whatever this returns.
bool ui_begin_fitted_child(const char* id, float width, bool border, ImGuiWindowFlags flags)
{
    // Storage and key are taken before BeginChild; afterwards both calls would refer to the child
    // instead of its parent.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id);
    // At least 1, because BeginChild reads a height of 0 as "fill the remaining space".
    const float height = std::max(storage->GetFloat(key, 1.0f), 1.0f);
    s_fitted_children.push_back({storage, key});
    return ImGui::BeginChild(id, ImVec2(width, height), border,
                             flags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

void ui_end_fitted_child()
{
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Must be read before EndChild, while the child is still the current window. Content 100
    // pixels high with a padding of 8 gives 116.
    const float content = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + 2.0f * window->WindowPadding.y;
    ImGui::EndChild();
    if (s_fitted_children.empty()) return;
    const FittedChild child = s_fitted_children.back();
    s_fitted_children.pop_back();
    child.storage->SetFloat(child.id, std::max(content, 1.0f));
}
