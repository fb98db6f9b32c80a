// Stand-ins for the parts of the rollback engine that are not written yet:
// tip extension and tip hold, the FMV windows and media keyframes, the
// baseline exchange and replay entry, verification with the agreement
// watermark and realign, and the CD bisect setting of the netplay start-up
// record. Each is weak, so the real definition wins once it lands, and each
// answers "nothing happened": no correction absorbed, no FMV window, no
// keyframe wanted, nothing sent. Delete a stand-in when its code lands.
#include <cstdint>

#include "state/rollback_engine.h"

extern "C" {

[[gnu::weak]] uint32_t s_cd_bisect_arm_span = 48; // stand-in: netplay start-up record

[[gnu::weak]] int psx_netplay_rb_tip_extend(uint32_t, int32_t) { return 0; } // stand-in: rollback engine

} // extern "C"

namespace state_rollback {

[[gnu::weak]] void finalize_tip_hold(void) {}                // stand-in: rollback engine
[[gnu::weak]] void enter_tip_hold(uint32_t) {}               // stand-in: rollback engine
[[gnu::weak]] int tip_extend_keep_live(uint32_t) { return 0; } // stand-in: rollback engine

[[gnu::weak]] int rb_in_fmv_defer_rewind_window(void) { return 0; }      // stand-in: rollback engine
[[gnu::weak]] int rb_in_fmv_lockstep_window(void) { return 0; }          // stand-in: rollback engine
[[gnu::weak]] int rb_fmv_tick_unsafe_for_episode(uint32_t) { return 0; } // stand-in: rollback engine
[[gnu::weak]] int rb_post_fmv_heal_eligible(void) { return 0; }          // stand-in: rollback engine
[[gnu::weak]] int rb_want_heal_kf(uint32_t, uint32_t) { return 0; }      // stand-in: rollback engine
[[gnu::weak]] void rb_post_fmv_platform_nondet_enter(uint32_t, uint32_t, uint32_t, const char*) {} // stand-in: rollback engine

[[gnu::weak]] void maybe_send_baseline(void) {} // stand-in: rollback engine
[[gnu::weak]] void accept_peer_baseline(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {} // stand-in: rollback engine
[[gnu::weak]] int rb_arm_rows_ready(uint32_t) { return 0; } // stand-in: rollback engine
[[gnu::weak]] void arm_replay_tick(uint32_t) {}             // stand-in: rollback engine

[[gnu::weak]] void enter_verify_at_tip(uint32_t) {}                     // stand-in: rollback engine
[[gnu::weak]] void realign_invalidate_evidence(uint32_t) {}             // stand-in: rollback engine
[[gnu::weak]] void abort_episode_realign(const char*) {}                // stand-in: rollback engine
[[gnu::weak]] int rbe_hc_heal_stale_gap(RbeHashConfirm*) { return 0; }  // stand-in: rollback engine
[[gnu::weak]] void advance_agreed_watermark_from_hc(void) {}            // stand-in: rollback engine
[[gnu::weak]] void advertise_agreed_resolved(uint32_t) {}               // stand-in: rollback engine

} // namespace state_rollback
