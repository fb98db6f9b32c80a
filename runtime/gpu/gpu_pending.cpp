// Stand-ins for the neighbours the GPU front end calls that are not built
// yet: the text translation patches and the mod runtime's per-frame hook.
// Each is weak, so its owner's definition replaces it at link time; delete a
// stand-in when its owner lands. Together they make the front end draw
// exactly what a machine without translations or mods draws.
#include "runtime/gpu/gpu_front_links.h"

extern "C" {

// ---- mod runtime (stand-in) ----
[[gnu::weak]] void mod_runtime_on_vblank(void) {} // stand-in: mod runtime, no plan applied

} // extern "C"

// ---- text translation patches (stand-ins): no patches loaded ----
[[gnu::weak]] std::mutex g_mtx;                    // stand-in: translation tables
[[gnu::weak]] std::atomic<int> g_vram_patch_n{0};  // stand-in: translation tables
[[gnu::weak]] std::atomic<bool> g_apply_armed{false}; // stand-in: translation tables
[[gnu::weak]] int vram_patches_apply_locked(int, int, int, int, bool) { return 0; } // stand-in: translation tables
