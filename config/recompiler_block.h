// The [recompiler] table, its [[recompiler.patch]] entries and the [data_shards]
// function list (internal to config/; load_game_config calls these in its
// reading order, with [video] offer_vulkan read between the two halves).
#pragma once

#include <string>

#include <toml.hpp>

#include "config/game_config.h"

namespace CorvalithV4 {

// seeds, the paths, strict, discovery, out_stem and the patches. exe_value is
// the [game] exe (or rom) text as written, from which out_stem is derived.
void read_recompiler_block(const toml::value& root, const std::string& exe_value, GameConfig& config);

// [data_shards] funcs and the function lists of [recompiler].
void read_recompiler_lists(const toml::value& root, GameConfig& config);

// out_stem when the key is absent: the file name of the exe value without a
// trailing ".bin" or ".exe" (any case) when the name is longer than that.
std::string default_out_stem(const std::string& exe_value);

} // namespace CorvalithV4
