// The configuration area's public surface: game.toml (GameConfig and its
// runtime part), settings.toml (UserSettings), the PS-X EXE header parser, and
// the atomic file writer and regular-file reader shared with the other areas.
#pragma once

#include "config/atomic_file.h"
#include "config/exe_header.h"
#include "config/game_config.h"
#include "config/regular_file.h"
#include "config/runtime_config.h"
#include "config/user_settings.h"
