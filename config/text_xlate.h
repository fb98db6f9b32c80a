// Text translation: the tables that put the game into another language, read
// from the TOML files in the project root's "translations" folder. Of the
// tables only the VRAM patches are put to work inside this system (after every
// CPU-to-VRAM upload, through the GPU front end's patch hook); the text
// entries, glyph labels, in-place message patches and separators are loaded,
// counted and reported for consumers outside it.
//
// Environment: PSX_LANG (non-empty) overrides the language argument of both
// entry points, at every call; PSX_XLATE_CAPTURE ("1" on, "0" off, anything
// else unchanged) is read by text_xlate_init.
#pragma once

extern "C" {

// Sets the language (null or empty keeps the current one, "en" at first) and
// the folder (project_root/"translations"; null or empty keeps it), then
// loads every table. A table file whose array holds something other than
// tables raises the error to the caller (start-up treats it like a broken game
// configuration); the tables are then left off. A file that does not parse is
// skipped with its reason on standard error.
void text_xlate_init(const char* project_root, const char* language);

// Switches the language (null: the empty text) and reloads, only when it
// changed. For use after start-up: a table that cannot be loaded is reported
// on standard error and leaves translation off; nothing is raised.
void text_xlate_set_language(const char* language);

} // extern "C"
