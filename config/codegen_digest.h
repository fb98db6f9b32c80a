// The codegen configuration digest: the part of the game configuration that
// shapes compiled overlay code (instruction patches, mod entry functions, the
// load-charge batch, the widescreen sites and settings that generated code
// hooks or bakes in), folded into one 32-bit value that names the overlay
// shard cache folder ("gc%08x"). The external code generator computes the same
// value for the shards it writes, so the fold is a shared format, byte for
// byte; it does not depend on the order in which game.toml lists entries.
#pragma once

#include <cstdint>

#include "config/game_config.h"

namespace CorvalithV4 {

// Pure; only allocation failure can escape (lists are sorted on copies).
uint32_t overlay_codegen_config_hash(const GameConfig& config);

} // namespace CorvalithV4
