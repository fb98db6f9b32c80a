// The desktop's own file and folder dialogs, and the system's web browser for
// links. Dialogs run zenity and links run xdg-open, each found on PATH and
// started with an argument vector, never through a shell: titles, filter
// descriptions and patterns can come from mod manifests and reach the child
// process only as arguments. When no dialog can be offered (zenity missing,
// no display, or a test asks for it) a file or folder request answers -1 and
// the caller falls back to the launcher's built-in browser. Internal to the
// launcher.
#pragma once

#include <cstddef>

// The warning shown when a picked file does not match the picker's patterns.
inline constexpr char kPickerWrongTypeText[] =
    "That file type is not allowed for this picker.\nPlease choose a file matching the filter (for PlayStation "
    "discs, select the .cue sheet).";

// The warning shown when the chosen path does not fit the caller's buffer:
// a path cut short would name another file or folder.
inline constexpr char kPickerPathTooLongText[] =
    "That path is too long for the launcher to use.\nPlease choose a file or folder with a shorter path.";

// Asks for one file. Returns -1 when no dialog can be offered (also for a null
// out or out_size 0), 0 when the user cancelled, or picked a file the pattern
// check refused or whose path does not fit out_size (after a warning box; out
// is then empty), 1 with the chosen path in out. A null title reads "Select file"; patterns
// ("*.cue", null entries allowed) filter the dialog and check the answer.
int launcher_try_pick_file(const char* title, const char* const* patterns, int pattern_count,
                           const char* filter_description, char* out, size_t out_size);
// Asks for the name of a file to create: the same answers as
// launcher_try_pick_file, without the pattern check (a new name needs no
// extension). The dialog itself asks before an existing file is chosen, so
// an answer naming one means the user agreed to replace it. A null title
// reads "Save file".
int launcher_pick_save_file(const char* title, const char* const* patterns, int pattern_count,
                            const char* filter_description, char* out, size_t out_size);
// Asks for one folder: 1 with it in out, 0 when the user cancelled or the
// folder's path does not fit out_size (after the warning box), -1 when no
// dialog can be offered; out is emptied unless the answer is 1. A null title
// reads "Select folder"; a null out or out_size 0 answers 0 and touches nothing.
int launcher_pick_folder(const char* title, char* out, size_t out_size);

// The check of a native answer: the file's extension (from the last '.' of its
// name) equals a pattern "*.ext" without regard to case, or a pattern is "*"
// or "*.*" (the only ones a file without extension passes). Null and empty
// patterns are skipped; other forms ("*.tar.gz") never match.
bool launcher_file_matches_patterns(const char* path, const char* const* patterns, int pattern_count);

// Tests: while set, no dialog is offered (file requests answer -1).
void launcher_pickers_force_builtin(bool on);

// Opens an http:// or https:// address in the system's web browser without
// waiting for it; false when the address is refused or no browser opener
// could be started.
bool launcher_open_url(const char* address);
// Opens a folder, named by its absolute path, in the desktop's file manager
// the same way; false when it is no folder or no opener could be started.
bool launcher_open_folder(const char* path);
// Tests: waits up to timeout_ms until every opener started has exited; true
// when none is left.
bool launcher_open_url_wait_idle(int timeout_ms);
