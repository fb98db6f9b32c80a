// The launcher's shared small widgets (see ui_widgets.h).
#include "launcher/widgets/ui_widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/widgets/launcher_ui.h"

namespace {

// Its bytes count towards the byte limit in elide_left_to.
constexpr char kEllipsis[] = "…";
constexpr size_t kElideOutSize = 220;
constexpr float kElideLimit = 320.0f;
constexpr double kTooltipDelay = 0.40; // seconds the pointer rests before a delayed tooltip

// UTF-8 marks every byte after the lead with the top bits 10; the cuts below skip these so as to
// fall between characters.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The fitted children open on this thread's frame: where each keeps the
// height it measured (its parent's state storage, under the child's id).
struct FittedChild {
    ImGuiStorage* storage;
    ImGuiID id;
};
// Used as a stack, so that fitted children may nest: each end call takes the entry of the latest
// begin.
std::vector<FittedChild> s_fitted_children;

// The modal page being drawn: where its footer's height is kept, and where
// the footer began on this frame.
struct ModalPage {
    ImGuiStorage* storage;
    ImGuiID footer_key;
    float footer_top;
    // Remembers whether the body pushed a wrap position, so that the end pops only what was
    // pushed.
    bool wrap_pushed;
};
// There is one record only, so a second modal body begun before the first one's footer has ended
// would overwrite it.
ModalPage s_modal_page;

// A size limit the caller set, or none when it is negative (Dear ImGui's
// "keep the current size").
float capped(float limit, float room) { return limit < 0.0f ? room : std::min(limit, room); }

} // namespace

// Rounded up so that a width reserved from it is never a fraction too small; null measures as
// empty text.
float ui_text_width(const char* text) { return std::ceil(ImGui::CalcTextSize(text ? text : "").x); }

// Tries ever shorter tails and returns the first that fits, which is the longest. With every
// character 10 pixels wide and a limit of 60, "/games/roms" becomes "…/roms".
std::string elide_left_to(const char* text, float limit, size_t max_bytes, UiTextMeasure measure)
{
    if (!text) return "";
    const size_t length = std::strlen(text);
    // Strictly less, which leaves a byte for the terminator when the result is copied into a
    // buffer of max_bytes.
    if (measure(text) <= limit && length < max_bytes) return text;
    if (length >= 2) {
        // Drop whole characters: a cut inside a UTF-8 sequence would draw as '?'.
        for (size_t start = 1; start < length; ++start) {
            if (continuation_byte(text[start])) continue;
            const std::string candidate = std::string(kEllipsis) + (text + start);
            if (candidate.size() < max_bytes && measure(candidate.c_str()) <= limit) return candidate;
        }
    }
    // The last resort, returned without checking that the ellipsis itself fits.
    return kEllipsis;
}

// The mirror of elide_left_to, keeping the longest head that fits but with no byte limit. At 10
// pixels a character and a limit of 50, "Settings" becomes "Sett…".
std::string elide_right_to(const char* text, float limit, UiTextMeasure measure)
{
    if (!text) return "";
    const size_t length = std::strlen(text);
    if (length == 0 || measure(text) <= limit) return text;
    for (size_t end = length - 1; end > 0; --end) {
        // end is the first byte dropped, so it must begin a character for the kept head to end on
        // a whole one.
        if (continuation_byte(text[end])) continue;
        const std::string candidate = std::string(text, end) + kEllipsis;
        if (measure(candidate.c_str()) <= limit) return candidate;
    }
    return kEllipsis;
}

const char* elide_left(const char* text, char* out)
{
    // The copy and the cut share one size, so out must hold 220 bytes and the elided text already
    // fits it.
    safe_copy(out, kElideOutSize, elide_left_to(text, kElideLimit, kElideOutSize, ui_text_width).c_str());
    return out;
}

ImU32 ui_colour(const ImVec4& colour, float alpha)
{
    // GetColorU32 multiplies in the style's alpha as well, so callers must not apply it
    // themselves.
    return ImGui::GetColorU32(ImVec4(colour.x, colour.y, colour.z, colour.w * alpha));
}

void ui_gap(float pixels) { ImGui::Dummy(ImVec2(0.0f, pixels)); }

void ui_text_wrapped(const ImVec4& colour, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The text goes through "%s" so that a per-cent sign in it is not read as a format.
    ImGui::TextWrapped("%s", text ? text : "");
    ImGui::PopStyleColor();
}

void ui_text_aligned(const ImVec4& colour, const char* text)
{
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text ? text : "");
    ImGui::PopStyleColor();
}

void ui_item_tooltip(const char* text)
{
    // Refers to the item submitted last, so call it straight after that item. The flag lets
    // disabled controls show their tooltip too.
    if (text && text[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

void ui_item_tooltip_delayed(const char* text, float wrap_width)
{
    // The item under the pointer and since when it has been there without a
    // break; a frame without it starts the wait again.
    static ImGuiID s_item = 0;
    // Shared by all callers, since the pointer's wait is followed for one item at a time.
    static int s_last_frame = -1;
    static double s_since = 0.0;
    // Returning without touching s_last_frame is what later reveals the break in hovering.
    if (!text || !text[0] || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    const ImGuiID item = GImGui->LastItemData.ID;
    const int frame = ImGui::GetFrameCount();
    // With the last hover on frame 100, frame 101 goes on waiting, while frame 102 finds a gap and
    // starts again.
    if (item != s_item || s_last_frame < frame - 1) {
        s_item = item;
        s_since = ImGui::GetTime();
    }
    s_last_frame = frame;
    if (ImGui::GetTime() - s_since < kTooltipDelay) return;
    // Without a positive width the tooltip is as wide as its text; the longer path below exists
    // only to set the wrap position.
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
    // The address scopes the id, so links with the same label but different addresses do not
    // clash.
    ImGui::PushID(address ? address : "");
    // Dear ImGui asserts on an invisible button with a zero side, which an empty label would
    // produce, hence the minimum of 1 pixel.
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
    if (clicked) launcher_open_url(address);
}

void state_mark(bool ok, const LauncherTheme* theme)
{
    const float side = ImGui::GetFontSize();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec4 colour = theme ? (ok ? theme->ok : theme->warn) : ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
    // The conversion below ignores the style's alpha, so it is applied by hand.
    colour.w *= ImGui::GetStyle().Alpha;
    const ImU32 ink = ImGui::ColorConvertFloat4ToU32(colour);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Maps fractions of the square to screen pixels, so the mark scales with the font: at 16
    // pixels, 0.5 is 8 pixels from the corner.
    auto at = [&](float x, float y) { return ImVec2(p.x + x * side, p.y + y * side); };
    if (ok) {
        const ImVec2 points[3] = {at(0.16f, 0.50f), at(0.40f, 0.76f), at(0.84f, 0.24f)};
        list->AddPolyline(points, 3, ink, ImDrawFlags_None, 2.0f);
    } else {
        list->AddLine(at(0.22f, 0.26f), at(0.78f, 0.74f), ink, 2.0f);
        list->AddLine(at(0.22f, 0.74f), at(0.78f, 0.26f), ink, 2.0f);
    }
    ImGui::Dummy(ImVec2(side, side));
}

// Meant to run on every frame, outside the modal itself: it compares the wanted state with the
// popup's and acts only on a difference.
void ui_sync_modal(const char* name, bool wanted)
{
    ImGuiContext& g = *GImGui;
    const bool open = ImGui::IsPopupOpen(name);
    // Waits while another popup is open at this level; if wanted stays true, a later call opens
    // the modal once the other has gone.
    if (wanted && !open && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) ImGui::OpenPopup(name);
    // The count of popups begun so far is the level the modal sits on, so it closes together with
    // anything opened above it. The last argument gives focus back to the window beneath.
    if (!wanted && open) ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, true);
}

void ui_centre_next_window(ImGuiCond condition)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot of 0.5 puts the window's middle, not its corner, on this point, so the size need
    // not be known.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                            condition, ImVec2(0.5f, 0.5f));
}

// Begins a modal that is kept within the viewport. Set the next window's position and size limits
// before the call: they are read here and tightened, not discarded. As with BeginPopupModal, end
// the popup only when this returns true.
bool ui_begin_modal(const char* name, bool* p_open, ImGuiWindowFlags flags)
{
    const ImGuiContext& g = *GImGui;
    const ImGuiNextWindowData& next = g.NextWindowData;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImVec2 min_size(0.0f, 0.0f);
    ImVec2 max_size = viewport->Size;
    ImGuiSizeCallback callback = nullptr;
    void* callback_data = nullptr;
    if (next.Flags & ImGuiNextWindowDataFlags_HasSizeConstraint) {
        min_size = next.SizeConstraintRect.Min;
        // In a viewport 800 wide, a caller's limit of 900 becomes 800, 500 stays, and -1 becomes
        // 800.
        max_size = ImVec2(capped(next.SizeConstraintRect.Max.x, max_size.x),
                          capped(next.SizeConstraintRect.Max.y, max_size.y));
        callback = next.SizeCallback;
        callback_data = next.SizeCallbackUserData;
    }
    // A lower limit above the upper one would win: the upper one keeps the
    // modal inside.
    min_size = ImMin(min_size, max_size);
    // Replaces the caller's constraints as a whole, so the callback and its data have to be handed
    // on again.
    ImGui::SetNextWindowSizeConstraints(min_size, max_size, callback, callback_data);

    // A modal placed on every frame (centred) is inside once its size is;
    // one placed only when it appears, or left where it was, is moved back
    // inside from where the last frame left it.
    const bool placed_every_frame =
        (next.Flags & ImGuiNextWindowDataFlags_HasPos) && next.PosCond == ImGuiCond_Always;
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (window && window->WasActive && !placed_every_frame) {
        // The stored size may still be over the new limit, for instance after the viewport shrank,
        // so the position is worked out for the size the limit allows.
        const ImVec2 size = ImMin(window->SizeFull, max_size);
        const ImVec2 low = viewport->Pos;
        // Never below low, so the clamp keeps a valid range. A modal 600 wide in a viewport of 800
        // starting at 0 may sit at x 0 to 200, so one left at 350 moves to 200.
        const ImVec2 high = ImMax(low, ImVec2(viewport->Pos.x + viewport->Size.x - size.x,
                                              viewport->Pos.y + viewport->Size.y - size.y));
        const ImVec2 pos(ImClamp(window->Pos.x, low.x, high.x), ImClamp(window->Pos.y, low.y, high.y));
        // Set only when it differs, so that a position the caller requested is not replaced
        // needlessly.
        if (pos.x != window->Pos.x || pos.y != window->Pos.y) ImGui::SetNextWindowPos(pos);
    }
    // The width may have been capped below what the content needs; the flag keeps the rest
    // reachable by scrolling.
    return ImGui::BeginPopupModal(name, p_open, flags | ImGuiWindowFlags_HorizontalScrollbar);
}

// Gives the child the height its content had on the last frame, so a change in content shows one
// frame late. ui_end_fitted_child must follow even when this returns false, as with BeginChild.
bool ui_begin_fitted_child(const char* id, float width, bool border, ImGuiWindowFlags flags, float max_height)
{
    // Fetched before BeginChild, while the parent is still the current window.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id);
    // Nothing is stored on the first frame, so the child begins 1 pixel high. A height of 0 would
    // mean "fill the rest" to Dear ImGui.
    const float height = std::max(storage->GetFloat(key, 1.0f), 1.0f);
    s_fitted_children.push_back({storage, key});
    // Content taller than the limit gets the limit as its height and may scroll; below it,
    // scrolling is turned off.
    if (height > max_height) return ImGui::BeginChild(id, ImVec2(width, std::max(max_height, 1.0f)), border, flags);
    return ImGui::BeginChild(id, ImVec2(width, height), border,
                             flags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

void ui_end_fitted_child()
{
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Must be read before EndChild, while the child is current. Content of 120 pixels with padding
    // of 8 gives 120 + 16 = 136.
    const float content = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + 2.0f * window->WindowPadding.y;
    ImGui::EndChild();
    if (s_fitted_children.empty()) return;
    const FittedChild child = s_fitted_children.back();
    s_fitted_children.pop_back();
    child.storage->SetFloat(child.id, std::max(content, 1.0f));
}

// Sizes the body to leave room for the footer measured on the last frame. The order is body begin,
// body end, footer begin, footer end, all within the same modal.
bool ui_begin_modal_body(const char* id, float max_height)
{
    const ImGuiWindow* modal = ImGui::GetCurrentWindow();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    ImGui::PushID(id);
    const ImGuiID footer_key = ImGui::GetID("footer");
    // Built inside the body's id scope, so the stored footer height belongs to this body alone.
    ImGui::PopID();
    s_modal_page = {storage, footer_key, 0.0f, false};
    // The modal's own frame: its title bar and the padding above and below.
    const float frame = modal->TitleBarHeight() + 2.0f * modal->WindowPadding.y;
    // A limit of 600 with a frame of 40 and a footer of 50 leaves 510. The first frame counts the
    // footer as 0.
    const float room = max_height - frame - storage->GetFloat(footer_key, 0.0f);
    // Two lines of body stay visible even when the frame and footer use up the limit.
    const float least = 2.0f * ImGui::GetTextLineHeightWithSpacing();
    const bool open = ui_begin_fitted_child(id, 0.0f, false, 0, std::max(room, least));
    // Wrapped text keeps a gap to the scroll bar.
    if (open && ImGui::GetCurrentWindow()->ScrollbarY) {
        ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - ImGui::GetStyle().ItemSpacing.x);
        s_modal_page.wrap_pushed = true;
    }
    return open;
}

void ui_end_modal_body()
{
    // The wrap position belongs to the child window, so it is popped before the child ends.
    if (s_modal_page.wrap_pushed) ImGui::PopTextWrapPos();
    s_modal_page.wrap_pushed = false;
    ui_end_fitted_child();
}

void ui_begin_modal_footer() { s_modal_page.footer_top = ImGui::GetCursorPosY(); }

void ui_end_modal_footer()
{
    // The cursor already stands past the last item's spacing, so the stored height includes that
    // gap. It is used when the body begins on the next frame.
    if (s_modal_page.storage)
        s_modal_page.storage->SetFloat(s_modal_page.footer_key, ImGui::GetCursorPosY() - s_modal_page.footer_top);
}
