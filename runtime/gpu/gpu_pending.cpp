// Stand-ins for the neighbours the GPU front end calls that are not built
// yet: the mod runtime's per-frame hook. Each is weak, so its owner's
// definition replaces it at link time; delete a stand-in when its owner
// lands. Together they make the front end draw exactly what a machine without
// mods draws.
#include "runtime/gpu/gpu_front_links.h"

extern "C" {

// ---- mod runtime (stand-in) ----
[[gnu::weak]] void mod_runtime_on_vblank(void) {} // stand-in: mod runtime, no plan applied

} // extern "C"
