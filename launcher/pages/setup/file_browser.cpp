// File requests for the files the launcher cares most about (game, BIOS,
// toolchain zip, mod package, memory card), folder requests, and the
// built-in folder browser that stands in when the desktop offers no dialog
// (for a folder it lists folders only and takes the one it shows). The
// browser reads a folder once when it shows it and again on Refresh, and
// draws only the rows in view, so a folder of many thousand files does not
// slow the window down; every problem (a folder that does not exist or
// cannot be read, a selection that is not an existing matching file) is
// reported on its own message line and it stays open.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <filesystem>
#include <system_error>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"
#include "runtime/core/env_switch.h"

namespace fs = std::filesystem;

namespace {

// Both users of this list, request_bios_picker and builtin_picker_open_kind, pass its length as a
// literal 2, so a pattern added here has no effect until both counts are raised too.
constexpr const char* kBiosPatterns[] = {"*.bin", "*.rom"};
constexpr char kBiosDescription[] = "BIOS image (.bin .rom)";

// Builds the browser's blank state. The global starts from it and builtin_picker_reset goes back
// to it, so a first opening and a later one begin alike.
BuiltinRomPicker initial_picker()
{
    BuiltinRomPicker picker{};
    safe_copy(picker.title, sizeof picker.title, "Select game file");
    return picker;
}

// Null and empty paths answer false before stat is called, so the result of an environment lookup
// can be passed in unchecked. stat follows links: a link to a file counts as a file, one that
// leads nowhere does not.
bool is_regular_file(const char* path)
{
    struct stat st{};
    return path && path[0] && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Tells only that the path names a folder, not that its contents may be read. A folder without
// read permission passes here and is reported later, when builtin_picker_list tries to open it.
bool is_folder(const char* path)
{
    struct stat st{};
    return path && path[0] && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses the overload with an error code, because the plain one throws when the working folder has
// been removed. The caller gets an empty string in that case.
std::string current_folder()
{
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// The two card kinds must stay consecutive values: apply_path and known_file subtract
// kPickerMemoryCard0 from the kind to get the card's index, 0 or 1.
bool is_card_kind(int kind) { return kind == kPickerMemoryCard0 || kind == kPickerMemoryCard1; }

// Folds one byte at a time. The cast to unsigned char is needed because tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Supplies the title when the caller of builtin_picker_open gives none. A kind without a case of
// its own falls through to the game title, just as apply_path treats such a kind as a game file,
// so a new kind needs a line in each of these chains.
const char* kind_title(int kind)
{
    if (kind == kPickerModPackage) return "Install Mod Package";
    if (is_card_kind(kind)) return kCardPickerTitle;
    if (kind == kPickerRomPatch) return kRomPatchPickerTitle;
    if (kind == kPickerBatterySave) return kSramImportTitle;
    if (kind == kPickerModResource) return "Select file";
    if (kind == kPickerPrepareDisc) return "Select disc to prepare";
    if (kind == kPickerShader) return kShaderPickerTitle;
    if (kind == kPickerTpakRom) return kTpakRomPickerTitle;
    if (kind == kPickerTpakSave) return kTpakSavePickerTitle;
    if (builtin_picker_wants_folder(kind)) return "Select folder";
    return kind == kPickerBiosFile ? "Select BIOS file" : kind == kPickerToolchainZip ? "Select toolchain zip" : "Select game file";
}

const char* kind_error(int kind)
{
    if (kind == kPickerModPackage) return kBrowserNeedsModPackageText;
    if (is_card_kind(kind)) return kBrowserNeedsCardText;
    if (kind == kPickerRomPatch) return kBrowserNeedsPatchText;
    if (kind == kPickerBatterySave) return kBrowserNeedsSaveText;
    if (kind == kPickerModResource) return kBrowserNeedsResourceText;
    if (kind == kPickerPrepareDisc) return kBrowserNeedsDiscToPrepareText;
    if (kind == kPickerShader) return kBrowserNeedsShaderText;
    if (kind == kPickerTpakRom) return kBrowserNeedsCartridgeText;
    if (kind == kPickerTpakSave) return kBrowserNeedsTpakSaveText;
    if (builtin_picker_wants_folder(kind)) return kBrowserNoFolderText;
    return kind == kPickerBiosFile ? kBrowserNeedsBiosText
                                   : kind == kPickerToolchainZip ? kBrowserNeedsZipText : kBrowserNeedsGameText;
}

// ImGui hides what follows the ## but hashes the whole string into the popup's id, so each name is
// a separate popup. Opening and drawing must use the same string, which is why the modal fetches
// it once per frame and passes it to both calls.
const char* modal_name(int kind)
{
    if (kind == kPickerModPackage) return "Install Mod Package##builtin";
    if (is_card_kind(kind)) return "Select memory card image##builtin";
    if (kind == kPickerRomPatch) return "Select ROM patch##builtin";
    if (kind == kPickerBatterySave) return "Import SRAM save##builtin";
    if (kind == kPickerModResource) return "Select file##builtin";
    if (kind == kPickerPrepareDisc) return "Select disc to prepare##builtin";
    if (kind == kPickerShader) return "Select GLSL shader##builtin";
    if (kind == kPickerTpakRom) return "Select Game Boy cartridge##builtin";
    if (kind == kPickerTpakSave) return "Select battery save##builtin";
    if (builtin_picker_wants_folder(kind)) return "Select folder##builtin";
    return kind == kPickerBiosFile ? "Select BIOS file##builtin"
                                   : kind == kPickerToolchainZip ? "Select toolchain zip##builtin" : "Select game file##builtin";
}

// The common end of both routes: the desktop dialog's answer and the built-in browser's choice
// arrive here and are handed to the part of the model that owns this kind. The model must not be
// null; the callers check that first.
void apply_path(LauncherModel* m, int kind, const char* path)
{
    if (kind == kPickerToolchainZip) {
        safe_copy(m->toolchain_zip_path, sizeof m->toolchain_zip_path, path);
        // The progress window prints job_error whenever it is not empty, so a message from an
        // earlier job would otherwise still stand after a new zip was chosen.
        m->job_error[0] = '\0';
    } else if (kind == kPickerBiosFile) {
        launcher_model_request_bios_path(m, path);
    } else if (kind == kPickerModPackage) {
        mod_install_path(m, path);
    } else if (is_card_kind(kind)) {
        // The difference is the card's index: kPickerMemoryCard0 gives 0, kPickerMemoryCard1 gives
        // 1.
        memcard_use_file(m, kind - kPickerMemoryCard0, path);
    } else if (kind == kPickerRomPatch) {
        rom_patch_store_path(m, path);
    } else if (kind == kPickerBatterySave) {
        battery_save_use_file(m, path);
    } else if (kind == kPickerModResource) {
        mod_resource_use_file(m, path);
    } else if (kind == kPickerPrepareDisc) {
        launcher_model_start_prepare_disc(m, path);
    } else if (kind == kPickerShader) {
        shader_choose(m, path);
    } else if (kind == kPickerTpakRom || kind == kPickerTpakSave) {
        // The middle argument tells the two uses apart: true for the battery save, false for the
        // cartridge.
        tpak_use_file(m, kind == kPickerTpakSave, path);
    } else if (kind == kPickerMsu1Folder) {
        safe_copy(m->settings.msu1_dir, sizeof m->settings.msu1_dir, path);
    } else if (kind == kPickerHdPackFolder) {
        launcher_model_set_hdpack_dir(m, path);
    } else if (kind == kPickerModResourceFolder) {
        mod_resource_use_file(m, path);
    } else {
        launcher_model_set_rom(m, path);
    }
}

// The file (or, for a folder kind, the folder) the model already has for
// this kind; "" for kinds that have none.
const char* known_file(const LauncherModel* m, int kind)
{
    // The modal's slot is a global that can lie outside the four slots. The check keeps it from
    // indexing the path arrays, and such a slot simply has no known file.
    const bool tpak_slot = g_tpak_modal_slot >= 0 && g_tpak_modal_slot < 4;
    if (kind == kPickerBiosFile) return m->settings.bios_path;
    if (kind == kPickerToolchainZip) return m->toolchain_zip_path;
    if (kind == kPickerModPackage || kind == kPickerModResource || kind == kPickerModResourceFolder) return "";
    if (kind == kPickerShader) return m->settings.shader_path;
    if (kind == kPickerTpakRom) return tpak_slot ? m->settings.tpak_rom_path[g_tpak_modal_slot] : "";
    if (kind == kPickerTpakSave) return tpak_slot ? m->settings.tpak_save_path[g_tpak_modal_slot] : "";
    if (kind == kPickerMsu1Folder) return m->settings.msu1_dir;
    if (kind == kPickerHdPackFolder) return m->settings.hdpack_dir;
    if (is_card_kind(kind)) return m->settings.memcard_path[kind - kPickerMemoryCard0];
    if (kind == kPickerRomPatch) return m->settings.rom_patch_path;
    if (kind == kPickerBatterySave) return m->battery_save_path;
    return m->game_path;
}

// Where the browser opens: the file the model already has for this kind (or,
// for games, the disc hint), else the AppImage's folder, HOME or the working
// folder. A file is shown selected in its own folder.
void choose_first_folder(const LauncherModel* m, int kind)
{
    // Each step below runs only while candidate is still empty, so their order is the order of
    // preference.
    BuiltinRomPicker& p = g_rom_picker;
    std::string candidate;
    if (m) {
        const char* known = known_file(m, kind);
        // A remembered path counts only if it still exists as the right type. One that was moved
        // or deleted is passed over and the next starting place is tried.
        if (builtin_picker_wants_folder(kind) ? is_folder(known) : is_regular_file(known)) candidate = known;
    }
    if (candidate.empty() && kind == kPickerGameFile) {
        const char* hint = psx_env_text("ORBEL_DISC_HINT");
        if (is_regular_file(hint)) candidate = hint;
    }
    if (candidate.empty()) {
        // The variable names the AppImage file itself, so its parent is the folder to open:
        // /apps/launcher.AppImage gives /apps.
        if (const char* appimage = psx_env_text("ORBEL_APPIMAGE_PATH")) {
            const std::string folder = fs::path(appimage).parent_path().string();
            if (is_folder(folder.c_str())) candidate = folder;
        }
    }
    if (candidate.empty())
        if (const char* home = psx_env_text("HOME")) candidate = home;
    // HOME was taken above without a check. If it names no folder, the test on the final folder
    // further down still catches it.
    if (candidate.empty()) candidate = current_folder();

    std::string folder = candidate;
    // For a file candidate such as /games/a.bin the selection becomes /games/a.bin and the folder
    // /games. A folder candidate leaves the selection blank and is opened itself.
    if (is_regular_file(candidate.c_str())) {
        safe_copy(p.selected, sizeof p.selected, candidate.c_str());
        folder = fs::path(candidate).parent_path().string();
    }
    // Also covers a bare relative name: a.bin has an empty parent path, which is no folder, so the
    // working folder that holds it is shown.
    if (!is_folder(folder.c_str())) folder = current_folder();
    safe_copy(p.folder, sizeof p.folder, folder.c_str());
}

} // namespace

// The state of the single built-in browser, shared by the functions below. Listing and matching
// read the kind and patterns from here rather than from arguments, so these must be set before a
// folder is read.
BuiltinRomPicker g_rom_picker = initial_picker();
// Receives the path from a desktop dialog. Its size is also the limit the built-in browser applies
// before handing a path on, which allows 511 characters and the terminator.
char g_pick_buf[512];

bool builtin_picker_wants_folder(int kind)
{
    return kind == kPickerMsu1Folder || kind == kPickerHdPackFolder || kind == kPickerModResourceFolder;
}

// Drops the patterns, selection, message and listing along with the flags, so whatever the next
// opening needs has to be set after this call.
void builtin_picker_reset() { g_rom_picker = initial_picker(); }

// Compares only the last part of the path, ignoring case, and one fitting pattern is enough. With
// *.bin and /games/DISC.BIN the name becomes disc.bin, the rest of the pattern is .bin, and the
// last four characters agree. A star has meaning only at the start: disc*.cue would match just a
// file with that literal name. Without patterns any path passes, even a null one.
bool builtin_picker_matches(const char* path)
{
    const std::vector<std::string>& patterns = g_rom_picker.patterns;
    if (patterns.empty()) return true;
    if (!path) return false;
    const std::string name = lower(fs::path(path).filename().string());
    for (const std::string& raw : patterns) {
        const std::string pattern = lower(raw);
        // *.* needs this case of its own: the suffix test below would look for names that really
        // end in a dot and a star.
        if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
        if (pattern[0] == '*') {
            const std::string rest = pattern.substr(1);
            if (name.size() >= rest.size() && name.compare(name.size() - rest.size(), rest.size(), rest) == 0) return true;
        }
        if (pattern == name) return true;
    }
    return false;
}

// Returns folders first, then files, each group in case-blind name order. The filter comes from
// g_rom_picker, not from the arguments. A null or empty folder cannot be opened, so it gives an
// empty list with readable set to false.
std::vector<PickerEntry> builtin_picker_list(const char* folder, bool* readable)
{
    std::vector<PickerEntry> entries;
    std::error_code ec;
    // No skip_permission_denied: a folder that may not be read is reported,
    // not shown as empty.
    fs::directory_iterator it(folder ? folder : "", ec);
    if (readable) *readable = !ec;
    if (ec) return entries;
    std::vector<std::string> keys;
    // increment with an error code replaces the usual ++, which throws when reading the folder
    // fails part way.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The type from the folder's own record where it has one; a link
        // is followed, and one that leads nowhere is left out.
        std::error_code type_error;
        const bool is_dir = it->is_directory(type_error);
        if (type_error) continue;
        // Folders pass whatever the patterns say, since the user has to be able to walk through
        // them. For a folder kind every file is left out.
        if (!is_dir && (builtin_picker_wants_folder(g_rom_picker.kind) || !builtin_picker_matches(it->path().c_str())))
            continue;
        entries.push_back({it->path().string(), is_dir});
        // keys[i] is the sort key of entries[i], so both must be appended together, after all the
        // tests that skip an entry.
        keys.push_back(lower(it->path().filename().string()));
    }
    // Each name lower-cased once, not at every comparison.
    std::vector<size_t> order(entries.size());
    // Indices are sorted instead of the entries, because moving entries alone would break their
    // pairing with keys.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // When the types differ, the folder comes first; otherwise the lower-cased names decide. So
    // b.bin, Zip (a folder) and A.bin end up as Zip, A.bin, b.bin.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].folder != entries[b].folder) return entries[a].folder;
        return keys[a] < keys[b];
    });
    std::vector<PickerEntry> sorted;
    sorted.reserve(entries.size());
    for (const size_t i : order) sorted.push_back(std::move(entries[i]));
    return sorted;
}

// Reads nothing itself: clearing listed makes the next builtin_picker_entries call read the
// folder. Until then the old rows stay in place. The selection goes because it named a file in the
// folder being left.
void builtin_picker_show_folder(const char* folder)
{
    BuiltinRomPicker& p = g_rom_picker;
    safe_copy(p.folder, sizeof p.folder, folder);
    p.selected[0] = '\0';
    p.error[0] = '\0';
    p.listed = false;
}

// Unlike showing another folder, this keeps the selection. The message has to be cleared, because
// builtin_picker_entries writes its own only where none stands.
void builtin_picker_refresh()
{
    g_rom_picker.error[0] = '\0';
    g_rom_picker.listed = false;
}

// Hands out the cached rows, reading the folder first if it was marked stale. The reference is to
// the picker's own vector, whose contents are replaced at the next reading, so pointers to rows
// must not be kept beyond that.
const std::vector<PickerEntry>& builtin_picker_entries()
{
    BuiltinRomPicker& p = g_rom_picker;
    if (!p.listed) {
        bool readable = true;
        p.entries = builtin_picker_list(p.folder, &readable);
        // Set after a failed reading too; otherwise an unreadable folder would be tried again on
        // every frame.
        p.listed = true;
        // A message already present is the more exact one, such as the folder field's own for a
        // path that does not exist, and is kept.
        if (!readable && !p.error[0]) safe_copy(p.error, sizeof p.error, kBrowserUnreadableText);
    }
    return p.entries;
}

// One press on a folder opens it, one press on a file selects it. Double-clicking a folder arrives
// as two calls: the first opens it and sets opened_by_click, the second is swallowed.
// Double-clicking a file just selects it twice, it does not accept it.
void builtin_picker_click(const PickerEntry& entry, bool double_click)
{
    BuiltinRomPicker& p = g_rom_picker;
    // The row under the second press only took the place of the folder the
    // first press opened.
    if (double_click && p.opened_by_click) {
        // Swallows one press only; the next one counts again.
        p.opened_by_click = false;
        return;
    }
    p.opened_by_click = entry.folder;
    if (entry.folder) {
        builtin_picker_show_folder(entry.path.c_str());
        return;
    }
    safe_copy(p.selected, sizeof p.selected, entry.path.c_str());
    p.error[0] = '\0';
}

void builtin_picker_up()
{
    // Trailing slashes have to go first: the parent of /games/psx/ would come out as /games/psx,
    // and Up would seem to do nothing. The size test keeps the root's own slash.
    std::string folder = g_rom_picker.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string parent = fs::path(folder).parent_path().string();
    // The root is its own parent and a single relative name has none; in both cases the browser
    // stays where it is.
    if (parent.empty() || parent == folder) return;
    builtin_picker_show_folder(parent.c_str());
}

void builtin_picker_home()
{
    if (const char* home = psx_env_text("HOME")) builtin_picker_show_folder(home);
}

// True means the browser is closed and the path was handed to the model, if there is one. False
// means that a message was set and the browser stays open, so the caller must not close its popup.
bool builtin_picker_use_selected(LauncherModel* model)
{
    BuiltinRomPicker& p = g_rom_picker;
    if (builtin_picker_wants_folder(p.kind)) {
        const std::string chosen = p.folder;
        // The folder field is edited in place, so it can hold typed text that was never confirmed
        // with Enter. It is checked here for that reason.
        if (!is_folder(chosen.c_str())) {
            safe_copy(p.error, sizeof p.error, kBrowserNoFolderText);
            return false;
        }
        if (chosen.size() >= sizeof g_pick_buf) {
            safe_copy(p.error, sizeof p.error, kPickerPathTooLongText);
            return false;
        }
        p.open = false;
        if (model) apply_path(model, p.kind, chosen.c_str());
        return true;
    }
    // A name typed alone belongs to the folder shown, not to the working folder.
    std::string chosen = p.selected;
    // With /games shown, a typed a.bin becomes /games/a.bin. A name starting with a slash is taken
    // as it stands.
    if (!chosen.empty() && chosen[0] != '/' && p.folder[0]) chosen = (fs::path(p.folder) / chosen).string();
    // The length is tested after joining, since folder and name together can outgrow the field
    // although each fits alone. Typed names must fit the patterns just as listed ones do.
    if (chosen.size() >= sizeof p.selected || !is_regular_file(chosen.c_str()) ||
        !builtin_picker_matches(chosen.c_str())) {
        safe_copy(p.error, sizeof p.error, kind_error(p.kind));
        return false;
    }
    // The model keeps these paths in fields of a dialog answer's size: a
    // longer one would be cut there and name another file.
    if (p.kind != kPickerModPackage && chosen.size() >= sizeof g_pick_buf) {
        safe_copy(p.error, sizeof p.error, kPickerPathTooLongText);
        return false;
    }
    // The model may open other windows on this path; the browser is done first.
    p.open = false;
    // The path is passed from a local copy, so it stays intact even if the call opens the browser
    // again and resets its state.
    if (model) apply_path(model, p.kind, chosen.c_str());
    return true;
}

void builtin_picker_cancel() { g_rom_picker.open = false; }

// Starts from a blank state, then fills it; choose_first_folder writes the folder and selection,
// so it must run after the reset. A null or empty title gives the kind's own, null patterns are
// skipped, and with none left all files are shown. The folder itself is read at the first drawing.
void builtin_picker_open(LauncherModel* model, int kind, const char* title, const char* const* patterns,
                         int pattern_count, const char* description, bool inline_mode)
{
    builtin_picker_reset();
    BuiltinRomPicker& p = g_rom_picker;
    p.open = true;
    p.inline_mode = inline_mode;
    p.kind = kind;
    safe_copy(p.title, sizeof p.title, title && title[0] ? title : kind_title(kind));
    if (patterns)
        for (int i = 0; i < pattern_count; ++i)
            if (patterns[i]) p.patterns.emplace_back(patterns[i]);
    if (description) p.description = description;
    choose_first_folder(model, kind);
    p.focus_file_field = true;
}

// Asks the desktop first. Answer 0 ends the request with nothing changed, 1 means the path is in
// g_pick_buf, and anything else opens the built-in browser with the same arguments.
void request_file_picker(LauncherModel* model, int kind, const char* title, const char* const* patterns,
                         int pattern_count, const char* description, bool inline_mode)
{
    const int answer = launcher_try_pick_file(title, patterns, pattern_count, description, g_pick_buf, sizeof g_pick_buf);
    if (answer == 0) return;
    if (answer == 1) {
        g_rom_picker.kind = kind;
        if (model) apply_path(model, kind, g_pick_buf);
        return;
    }
    builtin_picker_open(model, kind, title, patterns, pattern_count, description, inline_mode);
}

// Follows the same three answers as request_file_picker. The fallback passes no patterns, because
// files are not listed for a folder kind, and is drawn as a modal rather than inline.
void request_folder_picker(LauncherModel* model, int kind, const char* title)
{
    const int answer = launcher_pick_folder(title, g_pick_buf, sizeof g_pick_buf);
    if (answer == 0) return;
    if (answer == 1) {
        g_rom_picker.kind = kind;
        if (model) apply_path(model, kind, g_pick_buf);
        return;
    }
    builtin_picker_open(model, kind, title, nullptr, 0, nullptr, false);
}

// Goes straight to the built-in browser without asking the desktop. BIOS files have fixed
// patterns, other kinds take those of the system profile, and without a profile or patterns
// nothing is filtered.
void builtin_picker_open_kind(LauncherModel* model, int kind)
{
    const LauncherSystemProfile* p = model ? model->profile : nullptr;
    if (kind == kPickerBiosFile)
        builtin_picker_open(model, kind, nullptr, kBiosPatterns, 2, kBiosDescription, false);
    else if (p && p->file_patterns)
        builtin_picker_open(model, kind, nullptr, p->file_patterns, p->file_pattern_count, p->file_type_label, false);
    else
        builtin_picker_open(model, kind, nullptr, nullptr, 0, nullptr, false);
}

// from_wizard matters only when the built-in browser is used: it becomes inline_mode, which keeps
// draw_builtin_picker_modal from showing a window of its own.
void request_bios_picker(LauncherModel* model, const char* title, bool from_wizard)
{
    request_file_picker(model, kPickerBiosFile, title, kBiosPatterns, 2, kBiosDescription, from_wizard);
}

// ---- drawing ----

void draw_builtin_rom_picker_contents(LauncherModel* model, const LauncherTheme* theme, bool in_popup)
{
    BuiltinRomPicker& p = g_rom_picker;
    const LauncherTheme& t = *theme;
    ui_text_aligned(t.accent, p.title);
    ImGui::PushStyleColor(ImGuiCol_Text, t.text_muted);
    ImGui::TextUnformatted(kBrowserSubtitle);
    if (!p.description.empty()) ImGui::Text("Showing: %s", p.description.c_str());
    ImGui::PopStyleColor();
    ui_gap(6.0f);

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Folder");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(500.0f);
    // Typing changes the folder shown only on Enter.
    if (ImGui::InputText("##builtin_picker_directory", p.folder, sizeof p.folder, ImGuiInputTextFlags_EnterReturnsTrue)) {
        if (is_folder(p.folder))
            p.error[0] = '\0';
        else
            safe_copy(p.error, sizeof p.error, kBrowserNoFolderText);
        // Marked stale for a bad path as well, so the rows of the previous folder do not stay
        // under a name they do not belong to. The message set above survives the failed reading.
        p.listed = false;
    }
    if (ImGui::Button("Up", ImVec2(82.0f, 30.0f))) builtin_picker_up();
    ImGui::SameLine();
    if (ImGui::Button("Home", ImVec2(82.0f, 30.0f))) builtin_picker_home();
    ImGui::SameLine();
    if (ImGui::Button(kBrowserRefreshLabel, ImVec2(82.0f, 30.0f))) builtin_picker_refresh();

    // Fetched after the field and buttons, so a folder changed by them is already listed in this
    // frame.
    const std::vector<PickerEntry>& entries = builtin_picker_entries();
    ImGui::BeginChild("##builtin_picker_entries", ImVec2(0.0f, 300.0f), true);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(entries.size()));
    // Points into the listing, so the press is handled only after the loop, and with a copy of the
    // entry.
    const PickerEntry* clicked = nullptr;
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const PickerEntry& entry = entries[static_cast<size_t>(i)];
            const std::string name = fs::path(entry.path).filename().string();
            // The full path after ## is not shown but makes up the row's id, so the id does not
            // rest on the visible name alone.
            const std::string label = (entry.folder ? "[Folder] " + name : name) + "##" + entry.path;
            // Compares full paths, so a name typed alone highlights no row even if it is listed.
            const bool selected = !entry.folder && entry.path == p.selected;
            if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) clicked = &entry;
        }
    }
    clipper.End();
    // After the loop: a folder shown anew reads its listing on the next frame.
    if (clicked) builtin_picker_click(PickerEntry(*clicked), ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left));
    ImGui::EndChild();

    // A folder kind takes the folder shown: there is no file to name.
    const bool wants_folder = builtin_picker_wants_folder(p.kind);
    if (!wants_folder) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("File");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Done once per opening. Repeated on each frame, it would pull the keyboard back from the
        // folder field.
        if (p.focus_file_field) {
            ImGui::SetKeyboardFocusHere();
            p.focus_file_field = false;
        }
        ImGui::InputText("##builtin_picker_selected", p.selected, sizeof p.selected);
    }
    if (p.error[0]) ui_text_wrapped(t.warn, p.error);

    ui_gap(6.0f);
    // The order of the conditions matters: the choice is tried only on a press, and the popup
    // closes only if it succeeded. Drawn inline there is no popup to close.
    if (ImGui::Button(wants_folder ? kBrowserUseFolderLabel : kBrowserUseLabel, ImVec2(180.0f, 34.0f)) &&
        builtin_picker_use_selected(model) && in_popup)
        ImGui::CloseCurrentPopup();
    ImGui::SameLine();
    if (ImGui::Button(kBrowserCancelLabel, ImVec2(110.0f, 34.0f))) {
        builtin_picker_cancel();
        if (in_popup) ImGui::CloseCurrentPopup();
    }
}

void draw_builtin_picker_modal(LauncherModel* model, const LauncherTheme* theme)
{
    const char* name = modal_name(g_rom_picker.kind);
    ui_sync_modal(name, g_rom_picker.open && !g_rom_picker.inline_mode);
    ui_centre_next_window(ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(720.0f, 0.0f), ImGuiCond_Always);
    // EndPopup may be called only after a begin that returned true, hence the early return.
    if (!ui_begin_modal(name, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) return;
    draw_builtin_rom_picker_contents(model, theme, true);
    ImGui::EndPopup();
}
