// Small widgets every launcher page and modal shares, where Dear ImGui 1.86
// has no ready one: a text link that opens a web page, the check and cross
// marks, text cut from the left to a width, coloured wrapped text, tooltips
// on disabled items, a modal pop-up kept open exactly while the model asks
// for it and kept inside the window, a modal page whose actions stay in view
// while its text scrolls, and a child window as tall as its content. Internal
// to the launcher's interface layer.
#pragma once

#include <imgui.h>

#include <cfloat>
#include <cstddef>
#include <string>

struct LauncherTheme;

// The width of a text, rounded up to whole pixels.
typedef float (*UiTextMeasure)(const char* text);
// The current font's measure.
float ui_text_width(const char* text);

// Text cut from the left to fit limit pixels: the whole text when it fits,
// else "…" and the longest tail that fits within max_bytes - 1 bytes (whole
// characters dropped one at a time); "…" alone when no tail fits or the text
// has fewer than two characters. A null text gives "".
std::string elide_left_to(const char* text, float limit, size_t max_bytes, UiTextMeasure measure);
// Text cut from the right to fit limit pixels: the whole text when it fits,
// else the longest head (whole characters) followed by "…"; "…" alone when no
// head fits. A null text gives "".
std::string elide_right_to(const char* text, float limit, UiTextMeasure measure);
// The settings pages' cut: 320 pixels, into out (220 bytes), which it returns.
const char* elide_left(const char* text, char* out);

// A colour with its alpha scaled, as the draw list takes it.
ImU32 ui_colour(const ImVec4& colour, float alpha = 1.0f);
// An empty line of that many pixels.
void ui_gap(float pixels);
// Wrapped text in a colour.
void ui_text_wrapped(const ImVec4& colour, const char* text);
// Text in a colour, aligned to the frame padding of the controls beside it.
void ui_text_aligned(const ImVec4& colour, const char* text);
// The tooltip of the last item while it is hovered, also when disabled.
void ui_item_tooltip(const char* text);
// The same after the pointer rested on the item for the usual hover delay;
// a wrap width above 0 breaks long lines at that many pixels.
void ui_item_tooltip_delayed(const char* text, float wrap_width = 0.0f);

// A text link in the theme's heading colour: underlined and showing the
// address while hovered; a click opens the address in the web browser.
void setup_url_link(const char* label, const char* address);
// A check (ok) or cross as large as the font, at the cursor, in the theme's
// ok or warn colour; takes its place in the layout.
void state_mark(bool ok, const LauncherTheme* theme);

// Keeps the modal pop-up `name` open exactly while wanted: opens it when no
// other pop-up of this level is open (two requests never fight over the
// level; the later one waits), closes it when no longer wanted. Call before
// BeginPopupModal with the same name.
void ui_sync_modal(const char* name, bool wanted);
// Places the next window at the centre of the main viewport.
void ui_centre_next_window(ImGuiCond condition);
// ImGui::BeginPopupModal for every modal of the launcher, kept inside the
// main viewport: never larger than it (what does not fit scrolls, sideways
// too), and once shown moved back inside when the viewport shrinks under it
// or it grows past an edge. The size limits and the position the caller set
// for the next window still apply within those bounds.
bool ui_begin_modal(const char* name, bool* p_open, ImGuiWindowFlags flags);

// A child window whose height follows its content. Dear ImGui 1.86 cannot
// size a child to what it holds, so the child takes the height its content
// measured at the end of the last frame (one pixel before the first), and
// does not scroll, up to max_height: content taller than that scrolls in a
// child of that height. Pairs with ui_end_fitted_child whatever the begin
// answers.
bool ui_begin_fitted_child(const char* id, float width, bool border, ImGuiWindowFlags flags = 0,
                           float max_height = FLT_MAX);
void ui_end_fitted_child();

// A modal page whose actions stay in view: the body (the text, and the
// controls that belong to it) scrolls once the modal would pass max_height,
// and the footer drawn after it (the actions) never does. The footer's
// height is measured on each frame for the next. Call ui_end_modal_body
// whatever the begin answers, then draw the footer between
// ui_begin_modal_footer and ui_end_modal_footer.
bool ui_begin_modal_body(const char* id, float max_height);
void ui_end_modal_body();
void ui_begin_modal_footer();
void ui_end_modal_footer();
