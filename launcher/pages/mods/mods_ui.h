// The mods page: the ROM patch block of cartridge consoles, the installed
// packages with their versions and options, the features view with owner
// files and validation findings, and the option editors and author line both
// views share. Everything shown is fetched from the host's mod provider every
// frame into zeroed records; a failed fetch skips its entry. Texts from mod
// manifests reach file dialogs only as arguments of the picker layer, and
// their links open only web addresses. Internal to the launcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"

struct LauncherTheme;

inline constexpr char kModDefaultExtension[] = ".corvmod";
inline constexpr char kModDefaultFileLabel[] = "Corvalith mod package (.corvmod)";
inline constexpr char kModInstalledText[] = "Package installed. Changes apply when you press PLAY.";
inline constexpr char kModAllEnabledText[] = "All mod features enabled. Changes apply on PLAY.";
inline constexpr char kModAllDisabledText[] = "All mod features disabled. Changes apply on PLAY.";
inline constexpr char kRomPatchNeedsFileText[] = "Select a patch file first.";
inline constexpr char kRomPatchPickerTitle[] = "Select ROM patch";

// ---- the page ----

// Page 4 of the launcher.
void draw_mods(LauncherModel* model, const LauncherTheme* theme);
// The ROM PATCH block, drawn inside draw_mods when the host patches ROMs.
void draw_rom_patch(LauncherModel* model, const LauncherTheme* theme);
// Puts the provider's error text, or the fallback, into the status line.
void mod_note_error(LauncherModel* model);
// The end of every action the page sends to the provider: a success clears
// the status line (an older error no longer applies), a failure notes the
// provider's error.
void mod_note_result(LauncherModel* model, bool ok);
// The provider's findings about the store as a whole (the diagnostics of no
// package): folders it skipped, or why it could not start. Both views show
// them above their lists.
void draw_mod_store_findings(const LauncherModel* model, const LauncherTheme* theme);
// The packages view's search: empty matches all; otherwise name, id, author
// and description, lowered in ASCII, must contain the lowered search.
bool mod_text_matches(const char* search, const OrbelLauncherCModPackage& package);
// True when the provider has the five slots the features view needs.
bool mod_features_available(const OrbelLauncherCModProvider* provider);

// The page's actions, as its controls take them.
// "Install": asks for a package file (the built-in browser when the desktop
// offers no dialog) and installs a picked one.
void mod_request_install(LauncherModel* model);
// Installs one archive and writes the outcome into the status line.
void mod_install_path(LauncherModel* model, const char* path);
// "Remove" in the confirmation: removes that version of the package.
void mod_remove_package(LauncherModel* model, const char* package_id, const char* version);
// "Browse..." of the ROM patch block (the built-in browser asks when the
// desktop offers no dialog), "Clear" and the checkbox.
void rom_patch_browse(LauncherModel* model);
void rom_patch_store_path(LauncherModel* model, const char* path);
void rom_patch_clear(LauncherModel* model);
void rom_patch_toggle(LauncherModel* model);

// Shared by both views: text or a fallback for a null or empty one, ASCII
// letters lowered for the searches, muted text, and the install button.
const char* mod_text_or(const char* text, const char* fallback);
std::string mod_lowered(std::string text);
void mod_muted(const LauncherTheme* theme, const char* text);
void draw_mod_install_button(LauncherModel* model);
// The height of both views' list and detail panes: the room left below the
// toolbar, but never less than a few rows; on a short window the page
// scrolls to them instead of squeezing them shut.
float mod_pane_height();
// Option lists: a heading (group, or fallback when empty) wherever the group
// differs from the one before; current starts empty, so a first option
// without a group gets none.
void draw_mod_group_heading(const LauncherTheme* theme, std::string* current, const char* group, const char* fallback);

// ---- features view ----

struct ModFeatureListItem {
    int index;
    OrbelLauncherCModFeature feature;
};

// Order of the features list: group, name, package id, feature id.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b);
// The list as the view builds it this frame (search applied, sorted); clamps
// the selected feature into the provider's count.
std::vector<ModFeatureListItem> mod_feature_list(LauncherModel* model);
void draw_mod_features(LauncherModel* model, const LauncherTheme* theme);
void draw_mod_feature_diagnostics(LauncherModel* model, const LauncherTheme* theme,
                                  const OrbelLauncherCModFeature& feature);
// "Enable all" / "Disable all": every feature to the target, or none.
void set_all_mod_features(LauncherModel* model, bool enabled);
// The non-empty pieces of a comma-separated pattern list, as written.
std::vector<std::string> mod_resource_patterns(const char* file_patterns);
// The owner-file button: asks for the resource's file or folder and records it.
// Without a file dialog the built-in browser asks for a file, and its pick
// comes back through mod_resource_use_file.
void mod_choose_resource(LauncherModel* model, const OrbelLauncherCModFeature& feature,
                         const OrbelLauncherCModResource& resource);
// Records a file picked in the built-in browser for the resource it was
// asked for.
void mod_resource_use_file(LauncherModel* model, const char* path);
// Whether a resource's format names a folder.
bool mod_resource_is_folder(const char* format);

// ---- option editors and author line ----

// The number an integer option shows: its text read as a signed 64-bit
// decimal (blanks and a sign first), min when that fails, clamped to max and
// then to min.
int64_t mod_integer_shown(const char* value, int64_t min, int64_t max);
// A committed integer: clamped to min..max and lowered onto the step grid
// that begins at min (a step below 2 steps by 1).
int64_t mod_integer_committed(int64_t value, int64_t min, int64_t max, int64_t step);

// Editors: true when the user committed a new value, written into value.
bool draw_mod_bool_option(const OrbelLauncherCModOption& option, char* value, size_t value_size);
bool draw_mod_choice_option(const OrbelLauncherCModOption& option, const OrbelLauncherCModProvider* provider,
                            const char* package_id, const char* feature_id, char* value, size_t value_size);
bool draw_mod_integer_option(const OrbelLauncherCModOption& option, char* value, size_t value_size);
bool draw_mod_text_option(const OrbelLauncherCModOption& option, char* value, size_t value_size);
// The editor of the option's kind, with its description as tooltip; the
// choices come from the feature's slot when feature_id is set, else the
// package's.
bool draw_mod_option_editor(const OrbelLauncherCModOption& option, const OrbelLauncherCModProvider* provider,
                            const char* package_id, const char* feature_id, char* value, size_t value_size);
// Ends each text of an option record the provider filled inside its field:
// the editors and headings read them as strings. Called after every option get.
void end_option_texts(OrbelLauncherCModOption* option);
// One feature option row: the editor by kind, greyed while disabled, and
// the change sent to the provider.
void draw_mod_feature_option(LauncherModel* model, const OrbelLauncherCModFeature& feature,
                             const OrbelLauncherCModOption& option);
// Forgets the editors' remembered state (the shared text buffer, integer states).
void mod_editors_reset();

// One piece of the author line: plain text (no address) or a link.
struct ModAuthorPiece {
    std::string text;
    std::string url;
};
// "by: " and the author text cut into plain pieces and links: each link whose
// label and address are set becomes a link where its label occurs, earliest
// occurrence first (the link listed first on a tie).
std::vector<ModAuthorPiece> mod_author_pieces(const char* author, const OrbelLauncherCModAuthorLink* links,
                                              int link_count);
void draw_linkified_mod_author(const char* author, const OrbelLauncherCModAuthorLink* links, int link_count,
                               const LauncherTheme* theme);
