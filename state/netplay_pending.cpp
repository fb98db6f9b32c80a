// Stand-ins for the parts of the rollback engine the netplay session calls
// that are not merged yet: the FMV desync hold and the media keyframes on
// the guest's side, and the replay's divergence check. Each is weak and
// answers "nothing happened". Delete a stand-in when its code lands.
#include <cstdint>

#include "state/netplay_internal.h"

namespace state_rollback {
[[gnu::weak]] void rb_clear_fmv_desync_hold(const char*) {} // stand-in: rollback engine
} // namespace state_rollback

extern "C" {
[[gnu::weak]] int psx_netplay_rb_media_kf_probe_match(uint32_t, uint32_t) { return 0; }          // stand-in: rollback engine
[[gnu::weak]] int psx_netplay_rb_media_kf_on_ready(const uint8_t*, uint64_t) { return 0; }       // stand-in: rollback engine
[[gnu::weak]] int psx_netplay_rb_abort_resim_core_mismatch(uint32_t, uint32_t, uint32_t) { return 0; } // stand-in: rollback engine
[[gnu::weak]] int psx_netplay_rb_fmv_desync_hold(void) { return 0; }                             // stand-in: rollback engine
[[gnu::weak]] void psx_netplay_rb_request_post_fmv_heal_kf(void) {}                              // stand-in: rollback engine
[[gnu::weak]] int psx_netplay_rb_fmv_episode_unsafe(uint32_t) { return 0; }                      // stand-in: rollback engine
}

extern "C" {
[[gnu::weak]] void psx_netplay_rb_pump(void) {} // stand-in: rollback per-frame pump
}
