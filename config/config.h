// The configuration area's public surface: game.toml (GameConfig, its runtime
// part, its codegen digest and the [controller] line edit), settings.toml
// (UserSettings), game options, the PS-X EXE header parser, the text
// translation entry points, and the atomic file writer and regular-file reader
// shared with the other areas.
#pragma once

#include "config/atomic_file.h"
#include "config/codegen_digest.h"
#include "config/controller_switch.h"
#include "config/exe_header.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/regular_file.h"
#include "config/runtime_config.h"
#include "config/text_xlate.h"
#include "config/user_settings.h"
