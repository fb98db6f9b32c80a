// Recording a controller choice back into game.toml: one "key = true|false"
// line in its [controller] table. game.toml is edited by hand and carries
// comments, so it is edited as lines of text, never re-serialised; every
// other line stays as it was.
#pragma once

#include <filesystem>

namespace CorvalithV4 {

// Replaces the first "key =" line of [controller] (the key bare or quoted,
// blanks allowed before the "="; the header may hold blanks or quotes inside
// its brackets), else adds one after the table's last non-blank line, else
// appends the table. The file is replaced whole through a temporary file, so a crash or a
// full disk leaves the old game.toml. A missing file is created; one that
// exists but cannot be read is left alone. Returns true when the new text is
// in place; a null or empty key returns false and touches nothing.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value);

} // namespace CorvalithV4
