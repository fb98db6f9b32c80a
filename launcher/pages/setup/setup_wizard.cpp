// The first-run setup wizard: the window "First-run setup" that leads from a
// fresh install to a playable build. Its toolchain page installs or updates
// the portable build tools; its BIOS/disc page takes the BIOS (or OpenBIOS)
// and the game file and starts Generate & rebuild. While a job runs the
// progress window stands in its place, and this is the one place where the
// background job is polled. The wizard keeps no state of its own: it follows
// the model, and its decisions are the functions at the top of this file.
#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "launcher/widgets/launcher_pickers.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Upper bounds in pixels for the two path texts. The room left in the row can lower them but never
// raise them.
constexpr float kBiosPathLimit = 300.0f;
constexpr float kGamePathLimit = 360.0f;
// Byte limit for a shortened path, next to the pixel limit. The toolchain page also sizes its
// local buffer with it.
constexpr size_t kCutBytes = 220;
// Three patterns, and the kind table states that 3 by hand. Change both together, or the picker
// reads past the end of the array or misses an entry.
constexpr const char* kPsxDiscPrep[] = {"*.cue", "*.bin", "*.car"};
// Shared by the three families other than the PlayStation, each with a handwritten count of 7. The
// closing "*.*" lets a dump with an unusual extension be picked.
constexpr const char* kDumpPatterns[] = {"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};
constexpr const char* kZipPatterns[] = {"*.zip"};

// One text for three rows of the table, so an edit here changes all of them.
constexpr char kDefaultStep3Description[] =
    "If your disc image is a raw dump that this game cannot boot directly, convert it here. Output is written next "
    "to the game.";

// Indexed by SetupConsoleKind, so the rows must stay in the enum's order: PlayStation, GBA, SNES,
// other. The values are positional and follow the fields of SetupKindTexts; a field added in the
// middle there needs a value in every row here.
constexpr SetupKindTexts kKindTexts[] = {
    {"1. PlayStation BIOS (optional)",
     "Default: bundled OpenBIOS. Setup auto-selects SCPH1001.BIN if it finds a validated dump beside the install; "
     "otherwise browse for your own (exactly 512 KB).",
     "OpenBIOS", "Select PlayStation BIOS (SCPH1001.BIN)", true, nullptr, "Select %s (.cue/.bin/.car)", true,
     "Generate from disc",
     "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) with the local SDK, then "
     "verifies digests against the game identity. Always point Generate at the .cue when one exists.",
     "Prepare disc…", "Select disc (.cue/.bin/.car)", kPsxDiscPrep, 3, "PlayStation disc (.cue/.bin/.car)"},
    {"1. GBA BIOS (required)",
     "Browse for your gba_bios.bin dump (16 KB, SHA-1 300c20df… — dumped from a Game Boy Advance). Setup packages "
     "do not ship a redistributable GBA BIOS.",
     "(none selected)", "Select GBA BIOS (gba_bios.bin)", false, "Select your verified Game Boy Advance ROM (.gba).",
     "Select %s", false, "Convert raw dump (optional)", kDefaultStep3Description, "Convert raw dump…",
     "Select raw disc dump to convert", kDumpPatterns, 7, "Disc dump"},
    {"1. BIOS", "Browse for a BIOS image required by this console.", "(none selected)", "Select BIOS file", false,
     "Select your Super Nintendo ROM (.sfc / .smc).", "Select %s", false, "Convert raw dump (optional)",
     kDefaultStep3Description, "Convert raw dump…", "Select raw disc dump to convert", kDumpPatterns, 7, "Disc dump"},
    {"1. BIOS", "Browse for a BIOS image required by this console.", "(none selected)", "Select BIOS file", false,
     "Select your game ROM file.", "Select %s", false, "Convert raw dump (optional)", kDefaultStep3Description,
     "Convert raw dump…", "Select raw disc dump to convert", kDumpPatterns, 7, "Disc dump"},
};

// Pairs a lower-case word with the family it stands for. Several words may lead to the same
// family.
struct KindName {
    const char* text;
    SetupConsoleKind kind;
};
// Searched in this order; the first name found decides.
constexpr KindName kKindNames[] = {
    {"playstation", kSetupPlayStation}, {"psx", kSetupPlayStation},     {"ps1", kSetupPlayStation},
    {"game boy advance", kSetupGba},    {"gba", kSetupGba},             {"super nintendo", kSetupSnes},
    {"snes", kSetupSnes},
};

// Tries the word at every position of the text. The comparison stops at the text's terminator, so
// a word longer than the rest of the text simply fails to match. An empty text contains nothing.
bool contains_ci(const char* text, const char* word)
{
    const size_t n = std::strlen(word);
    for (const char* p = text; *p; ++p)
        if (strncasecmp(p, word, n) == 0) return true;
    return false;
}

// A null or empty noun becomes "ROM", so the formats that take it never receive null. The pointer
// is borrowed from the model or is a literal; callers must not free it.
const char* noun_of(const LauncherModel* m) { return m->media_noun && m->media_noun[0] ? m->media_noun : "ROM"; }

// A missing profile counts as "not a disc", which switches off the verdict and netplay conditions
// for it.
bool disc_profile(const LauncherModel* m) { return m->profile && m->profile->disc_media == 1; }

// The size text doubles as the readability flag: it equals kUnreadableSizeText when the file could
// not be read. The comparison is by content, so any code that writes that text has to use the same
// constant.
bool game_readable(const LauncherModel* m)
{
    return m->game_selected && m->game_path[0] && std::strcmp(m->game_size_text, kUnreadableSizeText) != 0;
}

// Fills up to three %s from a, b and c; arguments the format does not use are ignored, so one
// helper serves formats with one, two or three. Other conversions must not appear, since every
// argument is a string. Text beyond 1023 bytes is cut off.
std::string formatted(const char* format, const char* a, const char* b = "", const char* c = "")
{
    char text[1024];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

const SetupKindTexts& texts_of(const LauncherModel* m) { return setup_kind_texts(setup_console_kind(m->platform_name)); }

} // namespace

// ---- rules ----

const char* setup_game_title(const LauncherModel* m)
{
    return m->game_title && m->game_title[0] ? m->game_title : "this game";
}

// Either capability is enough. Without both there is no step 3 and no confirm mode.
bool setup_host_generates(const LauncherModel* m) { return m->generate_job || m->prepare_disc; }

// Tries the words of kKindNames in order. "Nintendo Game Boy Advance" fails the three PlayStation
// words and matches "game boy advance", giving the GBA family. "Game Boy Color" matches none and
// falls to kSetupOther, as does a null name.
SetupConsoleKind setup_console_kind(const char* platform_name)
{
    if (!platform_name) return kSetupOther;
    for (const KindName& name : kKindNames)
        if (contains_ci(platform_name, name.text)) return name.kind;
    return kSetupOther;
}

// A value outside the enum gets the row of kSetupOther instead of an index past the table. The
// reference is to constant data, so callers may keep it.
const SetupKindTexts& setup_kind_texts(SetupConsoleKind kind)
{
    return kKindTexts[kind >= kSetupPlayStation && kind <= kSetupOther ? kind : kSetupOther];
}

// A forced setup is excluded because its build is still to be made: setup_ready holds it back
// until build_done is set.
bool setup_confirm_mode(const LauncherModel* m) { return m->setup_flow && !m->setup_forced && setup_host_generates(m); }

std::string setup_page_title(const LauncherModel* m)
{
    if (!setup_confirm_mode(m)) return kSetupRequiredTitle;
    return m->offer[kOfferBios] ? kSetupConfirmBiosTitle : kSetupConfirmDiscTitle;
}

// The order of the cases matters. Confirm mode is settled first, as its texts speak of a build
// that exists. Then the particular families come before the general BIOS text: the SNES case is
// tested ahead of it and therefore applies whether or not a BIOS is offered. A GBA without the
// BIOS offer reaches the last text.
std::string setup_intro(const LauncherModel* m)
{
    const SetupConsoleKind kind = setup_console_kind(m->platform_name);
    const bool bios = m->offer[kOfferBios] != 0;
    const char* t = setup_game_title(m);
    const char* n = noun_of(m);
    if (setup_confirm_mode(m)) {
        if (bios && kind == kSetupPlayStation)
            return formatted("This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                             "Redump-style .cue with sibling .bin tracks so %s can launch. Your previous disc/BIOS "
                             "picks were cleared from settings.",
                             t);
        if (bios)
            return formatted("This build is already ready. Confirm a BIOS image and a playable %s below — previous "
                             "picks were cleared from settings.",
                             n);
        return formatted("This build is already ready. Confirm a playable %s below — the previous pick was cleared "
                         "from settings.",
                         n);
    }
    // The noun is passed twice because this text names the media in two places; the order of the
    // arguments must follow the order of the %s.
    if (bios && kind == kSetupPlayStation)
        return formatted("%s needs a playable %s before you can launch. This build includes a bundled BIOS (OpenBIOS) "
                         "by default. Setup also looks for a retail SCPH1001.BIN beside the install and uses it when "
                         "found; otherwise OpenBIOS stays selected. Use a Redump-style .cue with sibling .bin tracks "
                         "(.iso is not accepted). Pick your %s below (you must legally own these dumps).",
                         t, n, n);
    if (bios && kind == kSetupGba)
        return formatted("%s needs a Game Boy Advance BIOS dump and a playable %s before you can launch. Pick both "
                         "below (you must legally own these dumps).",
                         t, n);
    if (kind == kSetupSnes)
        return formatted("%s needs a playable Super Nintendo %s before you can launch. Pick your file below (you must "
                         "legally own this dump).",
                         t, n);
    if (bios)
        return formatted("%s needs a BIOS image and a playable %s before you can launch. Pick both below (you must "
                         "legally own these dumps).",
                         t, n);
    return formatted("%s needs a playable %s before you can launch. Pick your file below (you must legally own this "
                     "dump).",
                     t, n);
}

// An empty path is a valid state, not an error: it shows the family's text, "OpenBIOS" on the
// PlayStation, in the muted colour. With 180 pixels of room the text is cut to 180, with 500 to
// the limit of 300.
SetupLine setup_bios_path_line(const LauncherModel* m, const LauncherTheme* theme, UiTextMeasure measure, float room)
{
    const char* path = m->settings.bios_path;
    const char* shown = path[0] ? path : texts_of(m).empty_bios_text;
    return {elide_left_to(shown, std::min(kBiosPathLimit, room), kCutBytes, measure),
            path[0] ? theme->text : theme->text_muted};
}

std::string setup_game_path_text(const LauncherModel* m, UiTextMeasure measure, float room)
{
    return elide_left_to(m->game_path[0] ? m->game_path : kSetupNoGameText, std::min(kGamePathLimit, room), kCutBytes,
                         measure);
}

// A cartridge or other non-disc game needs a readable file and no more. A disc also needs a
// verdict other than 0 and 3, the same two values that setup_ready turns down, so a verdict with
// warnings is not held back here if it has another value.
bool setup_game_ok(const LauncherModel* m)
{
    if (!m->game_selected || std::strcmp(m->game_size_text, kUnreadableSizeText) == 0) return false;
    return !disc_profile(m) || (m->disc_verdict != 0 && m->disc_verdict != 3);
}

std::string setup_track_image_warning(const LauncherModel* m)
{
    if (!texts_of(m).track_image_warning || !m->game_selected) return "";
    const char* dot = std::strrchr(m->game_path, '.');
    // A slash after the last dot means that the dot belongs to a folder: for "/games/v1.2/disc"
    // the tail is ".2/disc" and there is no extension to judge. Upper-case extensions count as
    // well.
    if (!dot || std::strchr(dot, '/') || (strcasecmp(dot, ".bin") != 0 && strcasecmp(dot, ".img") != 0)) return "";
    return formatted(kSetupTrackImageWarning, dot);
}

// Confirm mode has a finished build, so there is nothing left to generate and the step is dropped.
bool setup_has_step3(const LauncherModel* m) { return !setup_confirm_mode(m) && setup_host_generates(m); }

// The number follows the steps drawn above: with a BIOS row the game is step 2 and this is 3,
// without one it is 2. The model's generate_label replaces the family's heading, but not the
// number.
std::string setup_step3_heading(const LauncherModel* m)
{
    const char* number = m->offer[kOfferBios] ? "3" : "2";
    if (m->generate_label && m->generate_label[0]) return formatted("%s. %s", number, m->generate_label);
    return formatted("%s. %s", number, texts_of(m).step3_heading);
}

// The host's own label comes first, then the rebuild label, then the family's default.
std::string setup_step3_button(const LauncherModel* m)
{
    if (m->prepare_label && m->prepare_label[0]) return m->prepare_label;
    if (m->rebuild_available && m->rebuild_job) return kSetupRebuildButton;
    return texts_of(m).step3_button;
}

// With generate_available the button works on the selected game, so that file must be readable.
// Otherwise the button asks for a dump of its own and needs no game beforehand.
bool setup_step3_enabled(const LauncherModel* m) { return !m->generate_available || game_readable(m); }

// Status comes before error, and both can be shown at once. Empty texts add no line, so they leave
// no gap either.
std::vector<SetupLine> setup_job_lines(const LauncherModel* m, const LauncherTheme* theme)
{
    std::vector<SetupLine> lines;
    if (m->job_status[0]) lines.push_back({m->job_status, theme->ok, 8.0f});
    if (m->job_error[0]) lines.push_back({m->job_error, theme->warn, 6.0f});
    return lines;
}

// Every condition must hold, and a running job blocks all else because its result may still change
// them. The verdict and netplay conditions concern disc profiles only. The completion button and
// the automatic finish of a forced setup both rely on this one answer.
bool setup_ready(const LauncherModel* m)
{
    if (m->job_running || !m->game_selected || !m->game_path[0]) return false;
    if (m->offer[kOfferBios] && !m->bios_ok) return false;
    // A forced setup is not done with valid files alone; the build itself has to be finished.
    if (m->setup_forced && !m->build_done) return false;
    if (disc_profile(m)) {
        if (m->disc_verdict == 0 || m->disc_verdict == 3) return false;
        if (m->netplay_enabled && !launcher_model_netplay_disc_ok(m)) return false;
    }
    return true;
}

// "Back" leads to the toolchain page, so it appears only when the toolchain is managed here. A
// forced setup returns with an empty completion label, which draw_button_row takes as the sign to
// finish without a press.
SetupButtonRow setup_button_row(const LauncherModel* m)
{
    SetupButtonRow row{m->toolchain_managed != 0, "", true};
    if (m->setup_forced) return row;
    if (!setup_confirm_mode(m))
        row.completion = kSetupContinueLabel;
    else
        row.completion = m->offer[kOfferBios] ? kSetupConfirmBiosTitle : kSetupConfirmDiscTitle;
    return row;
}

// The first reason that applies is the one shown, so with no game chosen the user is told that
// even if the BIOS check is also open.
std::string setup_completion_tooltip(const LauncherModel* m)
{
    if (!m->game_selected || !m->game_path[0]) return formatted(kSetupNeedsGameTip, noun_of(m));
    if (m->job_running) return kSetupWaitTip;
    if (m->offer[kOfferBios] && !m->bios_ok) return kSetupBiosCheckTip;
    if (m->netplay_enabled && disc_profile(m) && !launcher_model_netplay_disc_ok(m)) return kSetupTrackLayoutTip;
    return "";
}

// Clearing toolchain_step_done makes the next frame draw the toolchain page. The job texts are
// cleared too: both pages draw them, and toolchain_zip_ok would read an old error from the other
// page as a refusal of the picked zip.
void setup_go_back(LauncherModel* m)
{
    m->toolchain_step_done = 0;
    m->toolchain_update_skipped = 0;
    m->job_status[0] = '\0';
    m->job_error[0] = '\0';
}

// An update needs an installed toolchain to replace. Without one the page is a first installation,
// with other texts and no "Skip for now".
bool toolchain_update_mode(const LauncherModel* m)
{
    return m->toolchain_ready && m->toolchain_update_available && !m->toolchain_update_skipped;
}

SetupLine toolchain_version_line(const LauncherModel* m, const LauncherTheme* theme)
{
    const bool update = toolchain_update_mode(m);
    // With no update to offer and neither version known the text stays empty, and the page then
    // leaves out the line and its gap.
    if (!update && !m->toolchain_installed_version[0] && !m->toolchain_latest_version[0]) return {"", theme->ok};
    char line[160];
    std::snprintf(line, sizeof line, kToolchainVersionFormat,
                  m->toolchain_installed_version[0] ? m->toolchain_installed_version : kVerdictNoValue,
                  m->toolchain_latest_version[0] ? m->toolchain_latest_version : kVerdictNoValue);
    return {line, update ? theme->warn : theme->ok};
}

// A toolchain with a pending update counts as usable only once the update is skipped. Until then,
// as with no toolchain at all, the ticked download or a picked zip is what enables "Next".
bool toolchain_next_enabled(const LauncherModel* m)
{
    if (m->job_running) return false;
    const bool usable = m->toolchain_ready && (!m->toolchain_update_available || m->toolchain_update_skipped);
    return usable || m->toolchain_auto_download || m->toolchain_zip_path[0];
}

bool toolchain_zip_ok(const LauncherModel* m)
{
    // Picking a zip clears the error, so an error here is the job's answer to this zip.
    return m->toolchain_zip_path[0] != '\0' && !m->job_error[0];
}

// ---- drawing ----

namespace {

void draw_job_lines(const LauncherModel* m, const LauncherTheme* t)
{
    for (const SetupLine& line : setup_job_lines(m, t)) {
        ui_gap(line.gap);
        ui_text_wrapped(line.colour, line.text.c_str());
    }
}

void status_mark(const LauncherTheme* t, bool ok) { ui_text_aligned(ok ? t->ok : t->warn, ok ? "OK" : "Needed"); }

// The width left for a path before the row's buttons (120 and 128 pixels),
// so that a long path never pushes them out of the window.
float path_room(int buttons)
{
    // Callers ask after SameLine, so the width available already excludes the status mark in front
    // of the path.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float button_widths = buttons == 2 ? 120.0f + 128.0f : 128.0f;
    // Takes off one gap more than the row has between path and buttons. With 600 pixels available
    // and a spacing of 8, two buttons leave 600 - 248 - 24 = 328, which the BIOS limit then cuts
    // to 300; one button leaves 600 - 128 - 16 = 456.
    return ImGui::GetContentRegionAvail().x - button_widths - spacing * static_cast<float>(buttons + 1);
}

// A row's button, with the roomier frame padding of the setup pages.
bool row_button(const char* label, ImVec2 size)
{
    // Each push needs its pop, so the result is kept until the style is restored; returning
    // straight from the button would leave the padding on for everything drawn after it.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 6.0f));
    const bool pressed = ImGui::Button(label, size);
    ImGui::PopStyleVar();
    return pressed;
}

// A button that may be disabled, with its reason as tooltip; true when pressed.
bool gated_button(const char* label, ImVec2 size, bool enabled, const char* why)
{
    // A button inside the disabled block cannot report a press, so callers may act on the result
    // without testing the condition again. The tooltip belongs to the item just drawn; nothing may
    // be drawn between the two.
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::Button(label, size);
    ImGui::EndDisabled();
    if (!enabled) ui_item_tooltip(why);
    return pressed;
}

// Draws the mark, path and buttons on one line, so the path has to be cut for the number of
// buttons that follow. Picks go through the request functions; the row shows whatever the model
// holds on the next drawing.
void draw_bios_step(LauncherModel* m, const LauncherTheme* t, const SetupKindTexts& k)
{
    ImGui::TextUnformatted(k.bios_heading);
    ui_text_wrapped(t->text_muted, k.bios_hint);
    status_mark(t, m->bios_ok != 0);
    ImGui::SameLine();
    const SetupLine path = setup_bios_path_line(m, t, ui_text_width, path_room(k.openbios_button ? 2 : 1));
    ui_text_aligned(path.colour, path.text.c_str());
    ImGui::SameLine();
    if (row_button("Browse BIOS##setup", ImVec2(120.0f, 32.0f))) request_bios_picker(m, k.bios_picker_title, true);
    if (k.openbios_button) {
        ImGui::SameLine();
        // Read once before the button, so that the disabled state and the tooltip describe the
        // same choice.
        const bool openbios = m->settings.bios_path[0] == '\0';
        ImGui::BeginDisabled(openbios);
        const bool pressed = row_button("Use OpenBIOS##setup", ImVec2(128.0f, 32.0f));
        ImGui::EndDisabled();
        ui_item_tooltip(openbios ? kSetupOpenBiosSelectedTip : kSetupSwitchToOpenBiosTip);
        // The empty path is the request for OpenBIOS. It is made after the tooltip so that the row
        // is finished with the state it began with.
        if (pressed) launcher_model_request_bios_path(m, "");
    }
    if (m->bios_status_text[0])
        ui_text_wrapped(m->bios_warn || m->bios_refused ? t->warn : t->text_muted, m->bios_status_text);
    ui_gap(12.0f);
}

// The heading's number is 2 below a BIOS step and 1 without it. The PlayStation branch is
// required, not just nicer: that family's game_prompt is null and must not reach the text call.
void draw_game_step(LauncherModel* m, const LauncherTheme* t, const SetupKindTexts& k, SetupConsoleKind kind)
{
    const char* noun = noun_of(m);
    ImGui::Text("%s. %s image", m->offer[kOfferBios] ? "2" : "1", noun);
    if (kind == kSetupPlayStation) {
        ui_text_wrapped(t->text_muted, kSetupPsxDumpNote);
        setup_url_link(kSetupRedumperLabel, kSetupRedumperAddress);
    } else {
        ui_text_wrapped(t->text_muted, k.game_prompt);
    }
    status_mark(t, setup_game_ok(m));
    ImGui::SameLine();
    ui_text_aligned(t->text, setup_game_path_text(m, ui_text_width, path_room(1)).c_str());
    ImGui::SameLine();
    // Dear ImGui shows the part before "##" and uses the whole string as the ID, so "Browse
    // ROM##setup" reads "Browse ROM". The string needs a name of its own because its characters
    // are used by the next call.
    const std::string browse = formatted("Browse %s##setup", noun);
    if (row_button(browse.c_str(), ImVec2(128.0f, 32.0f))) {
        const LauncherSystemProfile* p = m->profile;
        // Patterns, count and type label are handed over together or not at all. A profile without
        // a usable list gives null and 0, which means no filter.
        const bool patterns = p && p->file_patterns && p->file_pattern_count > 0;
        // The formatted title is a temporary that lives until this call returns, so the pointer
        // must not be kept beyond it.
        request_file_picker(m, kPickerGameFile, formatted(k.game_picker_title, noun).c_str(),
                            patterns ? p->file_patterns : nullptr, patterns ? p->file_pattern_count : 0,
                            patterns ? p->file_type_label : nullptr, true);
    }
    if (disc_profile(m)) draw_verdict_block(m, t, ImGui::GetContentRegionAvail().x);
    const std::string warning = setup_track_image_warning(m);
    if (!warning.empty()) ui_text_wrapped(t->warn, warning.c_str());
}

// Step 3's heading and description, in the page's body.
void draw_step3_text(const LauncherModel* m, const LauncherTheme* t, const SetupKindTexts& k)
{
    ui_gap(12.0f);
    ImGui::TextUnformatted(setup_step3_heading(m).c_str());
    // The host's own explanation, when there is one, replaces the family's description.
    ui_text_wrapped(t->text_muted, m->prepare_tooltip && m->prepare_tooltip[0] ? m->prepare_tooltip : k.step3_description);
}

// Step 3's button, first of the page's actions; true when it started a job.
bool draw_step3_button(LauncherModel* m, const SetupKindTexts& k)
{
    const std::string label = setup_step3_button(m);
    const std::string why = formatted(kSetupNeedsVerifiedGameTip, noun_of(m));
    if (gated_button(label.c_str(), ImVec2(240.0f, 32.0f), setup_step3_enabled(m), why.c_str())) {
        // Two ways to the same job: a host that can generate works on the selected game, any other
        // asks for a dump first and passes that file on.
        if (m->generate_available) {
            launcher_model_start_prepare_disc(m, m->game_path);
        } else {
            char picked[512];
            const int answer = launcher_try_pick_file(k.convert_title, k.convert_patterns, k.convert_pattern_count,
                                                      k.convert_description, picked, sizeof picked);
            // 1 means that a file was picked. An answer of 0 matches neither branch and leaves
            // everything as it was.
            if (answer == 1)
                launcher_model_start_prepare_disc(m, picked);
            else if (answer < 0) // no dialog: the built-in browser asks inside this window
                builtin_picker_open(m, kPickerPrepareDisc, k.convert_title, k.convert_patterns,
                                    k.convert_pattern_count, k.convert_description, true);
        }
    }
    // Reports the model's state and not the press, because a press may only have opened a picker.
    // The page is not drawn while a job runs, so a job seen here was started during this call.
    return m->job_running != 0;
}

void draw_button_row(LauncherModel* m)
{
    const SetupButtonRow row = setup_button_row(m);
    const ImVec2 small(100.0f, 34.0f);
    if (row.back) {
        if (ImGui::Button("Back", small)) setup_go_back(m);
        ImGui::SameLine();
    }
    if (!row.completion.empty()) {
        // Evaluated once for both the button's state and its press, so the two cannot differ
        // within a frame.
        const bool ready = setup_ready(m);
        if (gated_button(row.completion.c_str(), ImVec2(220.0f, 34.0f), ready, setup_completion_tooltip(m).c_str()))
            launcher_model_finish_setup(m);
        ImGui::SameLine();
    } else if (m->setup_forced && setup_ready(m) && m->run_result != kRunResultRelaunch) {
        // A forced setup has no completion button and ends here as soon as setup_ready holds,
        // which for it includes the finished build. When a relaunch is already asked for, that
        // result is left alone.
        launcher_model_finish_setup(m);
    }
    // Only records the result; draw_setup_wizard_modal sees that it is no longer kRunResultRunning
    // and closes the window.
    if (ImGui::Button("Quit", small)) m->run_result = kRunResultClosed;
}

// What went wrong as the host started: often why the setup opened at all
// (the remembered game or BIOS is gone).
void draw_startup_notice(const LauncherModel* m, const LauncherTheme* t)
{
    if (!m->startup_notice || !m->startup_notice[0]) return;
    ui_text_wrapped(t->warn, m->startup_notice);
    ui_gap(10.0f);
}

// The BIOS/disc page; true when it started a job. The texts and the steps
// scroll within max_height; step 3's button, the job's texts and the button
// row stay below them in view.
bool draw_bios_disc_page(LauncherModel* m, const LauncherTheme* t, float max_height)
{
    const SetupConsoleKind kind = setup_console_kind(m->platform_name);
    const SetupKindTexts& k = setup_kind_texts(kind);
    const bool step3 = setup_has_step3(m);
    // The matching end call stands outside the condition, so it runs even when the body has
    // nothing visible to draw.
    if (ui_begin_modal_body("##setup_page", max_height)) {
        ui_text_aligned(t->accent, setup_page_title(m).c_str());
        ui_text_wrapped(t->text_muted, setup_intro(m).c_str());
        ui_gap(10.0f);
        draw_startup_notice(m, t);
        if (m->offer[kOfferBios]) draw_bios_step(m, t, k);
        draw_game_step(m, t, k, kind);
        if (step3) draw_step3_text(m, t, k);
    }
    ui_end_modal_body();
    ui_begin_modal_footer();
    if (step3 && draw_step3_button(m, k)) return true;
    draw_job_lines(m, t);
    ui_gap(14.0f);
    draw_button_row(m);
    ui_end_modal_footer();
    return false;
}

// What the toolchain page explains and asks, above its actions.
void draw_toolchain_body(LauncherModel* m, const LauncherTheme* t, bool update)
{
    // The caller passes update in, so the heading and the checkbox here agree with the button
    // labels below them.
    ui_text_aligned(t->accent, update ? kToolchainUpdateTitle : kToolchainBuildToolsTitle);
    ui_text_wrapped(t->text_muted,
                    formatted(update ? "%s found a newer portable cmake/clang pack. Update now (recommended), keep your "
                                       "current install for this session, or install from an offline zip."
                                     : "%s builds game sources on your machine. Install the portable cmake/clang pack "
                                       "(cmake-clang-v1), or provide a matching zip for offline setup.",
                              setup_game_title(m))
                        .c_str());
    ui_gap(12.0f);
    ImGui::TextUnformatted("1. Portable toolchain");
    ui_text_wrapped(t->text_muted,
                    "Automatic download pulls the latest cmake-clang-v1 release and caches it for reuse across titles "
                    "(no per-game version pin). Uncheck to browse a local zip instead (for offline machines, grab a "
                    "release asset from the repo below).");
    const SetupLine versions = toolchain_version_line(m, t);
    if (!versions.text.empty()) {
        ui_gap(4.0f);
        ui_text_wrapped(versions.colour, versions.text.c_str());
    }
    ui_gap(4.0f);
    ImGui::TextColored(t->text_muted, "Source / manual download:");
    ImGui::SameLine();
    setup_url_link(kToolchainRepoLabel, kToolchainRepoAddress);
    ui_gap(6.0f);
    // The checkbox needs a bool, while the model keeps an integer. The copy is written back only
    // when the user changes it.
    bool ticked = m->toolchain_auto_download != 0;
    if (ImGui::Checkbox(update ? "Download toolchain update##tc" : "Download latest portable toolchain##tc", &ticked)) {
        m->toolchain_auto_download = ticked ? 1 : 0;
        // Choosing the download drops the last job's error, which may have been about a zip that
        // is no longer going to be used. Unticking leaves the error in place.
        if (ticked) m->job_error[0] = '\0';
    }
    // Reads the model after the checkbox has written to it, so the zip row appears or goes in the
    // same frame as the click.
    if (!m->toolchain_auto_download) {
        ui_gap(8.0f);
        ImGui::TextUnformatted("Toolchain zip");
        ui_text_wrapped(t->text_muted, "Download a cmake-clang-v1-*.zip asset from the vantrel-toolchains releases "
                                       "and select it here.");
        setup_url_link(kToolchainReleasesLabel, kToolchainReleasesAddress);
        ui_gap(4.0f);
        const bool picked = m->toolchain_zip_path[0] != '\0';
        status_mark(t, toolchain_zip_ok(m));
        ImGui::SameLine();
        // Declared beside its use because the shortened text may lie in this buffer, which must
        // live until the text is drawn.
        char cut[kCutBytes];
        ui_text_aligned(picked ? t->text : t->text_muted, picked ? elide_left(m->toolchain_zip_path, cut) : kSetupNoGameText);
        ImGui::SameLine();
        if (row_button("Browse zip…##tc", ImVec2(128.0f, 32.0f)))
            request_file_picker(m, kPickerToolchainZip, kToolchainZipPickerTitle, kZipPatterns, 1,
                                kToolchainZipDescription, true);
    }
}

// The toolchain page; true when "Next" started the toolchain job. Like the
// BIOS/disc page, its texts scroll and its actions stay in view.
bool draw_toolchain_page(LauncherModel* m, const LauncherTheme* t, float max_height)
{
    // Taken once at the top: starting the job or skipping the update can change the answer, and
    // the row of buttons should stay consistent to the end of the frame.
    const bool update = toolchain_update_mode(m);
    if (ui_begin_modal_body("##toolchain_page", max_height)) {
        draw_startup_notice(m, t);
        draw_toolchain_body(m, t, update);
    }
    ui_end_modal_body();
    ui_begin_modal_footer();
    draw_job_lines(m, t);
    ui_gap(14.0f);
    if (gated_button(update ? "Update##tc_next" : "Next##tc_next", ImVec2(140.0f, 34.0f), toolchain_next_enabled(m),
                     kToolchainNextTip)) {
        launcher_model_start_ensure_toolchain(m);
        // Starting may fail without leaving a job running. The page then stays, and its job lines
        // show the error if the model has one.
        if (m->job_running) return true;
    }
    if (update) {
        ImGui::SameLine();
        // After this, toolchain_update_mode is expected to turn false once the skip flag is set,
        // and the installed toolchain alone is then enough for "Next".
        if (ImGui::Button("Skip for now##tc_skip", ImVec2(140.0f, 34.0f))) launcher_model_skip_toolchain_update(m);
        ui_item_tooltip(kToolchainSkipTip);
    }
    ImGui::SameLine();
    if (ImGui::Button("Quit", ImVec2(100.0f, 34.0f))) m->run_result = kRunResultClosed;
    ui_end_modal_footer();
    return false;
}

} // namespace

// Decides each frame which single window is up: none, the progress window or the wizard. The poll
// comes before that choice, and the window not chosen is synced shut first, so the two modals do
// not stand over each other. Within the wizard the browser comes before the toolchain page, and
// that before the BIOS/disc page.
void draw_setup_wizard_modal(LauncherModel* model, const LauncherTheme* theme)
{
    LauncherModel* m = model;
    // The FMV jobs are offered without the setup flow too: their progress,
    // their failure and their relaunch come through here all the same.
    const bool job_shown = m->job_running || m->job_failed_notice;
    // With no job to show and no open setup, both windows are closed and the job is not polled at
    // all.
    if (!job_shown && (!m->setup_flow || !m->setup_open)) {
        ui_sync_modal(kSetupWindowName, false);
        ui_sync_modal(kProgressWindowName, false);
        return;
    }
    // Polling can end the job or set the relaunch, so every test below has to come after it to see
    // the current state.
    launcher_model_poll_prepare_disc(m);
    // A finished build that relaunches ends the run after this frame: its
    // last frame still shows the progress, never the wizard. A failure with
    // no wizard to show it stays in the progress window.
    if (m->job_running || m->run_result == kRunResultRelaunch || m->job_failed_notice) {
        ui_sync_modal(kSetupWindowName, false);
        draw_setup_progress_modal(m, theme);
        return;
    }
    ui_sync_modal(kProgressWindowName, false);
    // Tested again because the first test also lets through a job without the setup flow. When
    // such a job has just ended well, there is no wizard to return to.
    if (!m->setup_flow || !m->setup_open) {
        ui_sync_modal(kSetupWindowName, false);
        return;
    }

    // A browser opened as its own pop-up does not count; only the inline one replaces the wizard's
    // page.
    const bool browsing = g_rom_picker.open && g_rom_picker.inline_mode;
    // Leaves a margin around the window: on a viewport 1000 pixels high the wizard grows to 920 at
    // most, and the page bodies receive the same limit for their scrolling.
    const float max_height = ImGui::GetMainViewport()->Size.y * 0.92f;
    ui_sync_modal(kSetupWindowName, true);
    ui_centre_next_window(ImGuiCond_Always);
    // A height of 0 lets the window fit its contents. Size and centre are set every frame, since
    // the browser is wider than the pages and their height changes with the texts shown.
    ImGui::SetNextWindowSize(ImVec2(browsing ? 720.0f : 640.0f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSizeConstraints(ImVec2(520.0f, 0.0f), ImVec2(FLT_MAX, max_height));
    if (!ui_begin_modal(kSetupWindowName, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    bool job_started = false;
    if (browsing)
        draw_builtin_rom_picker_contents(m, theme, false);
    else if (m->toolchain_managed && m->toolchain_step_done == 0)
        job_started = draw_toolchain_page(m, theme, max_height);
    else
        job_started = draw_bios_disc_page(m, theme, max_height);
    // Closing has to be asked for between the window's begin and end. The three cases are a
    // started job, a setup finished by its page or browser, and a run that is ending.
    if (job_started || !m->setup_open || m->run_result != kRunResultRunning) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    // Drawn after EndPopup so that the progress window is not nested in the wizard, and in the
    // same frame so that no frame passes with neither window.
    if (job_started) draw_setup_progress_modal(m, theme);
}
