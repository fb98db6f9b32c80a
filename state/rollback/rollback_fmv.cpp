// The rollback engine's view of movie playback. MDEC decoding and XA
// streaming hang on CD-ROM timing two peers do not reproduce exactly, so
// re-simulating into or out of a movie forks the machines. Here: the FMV
// activity test, the tracker that records the ticks spent in media and the
// settle and lockstep windows after a movie ends, the predicates the episode
// start, the follower and the tip extension consult, the desync hold that
// stops input invention when the cores never re-converge, the post-FMV heal
// keyframe request, the platform nondeterminism state, and the guest's side
// of a media keyframe: a snapshot the host copies over instead of each peer
// trusting its own ring. Every keyframe from the peer is checked whole before
// it is installed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu_front.h"
#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

constexpr uint64_t kFmvDecodeWindowCycles = 2878848; // 5.1 NTSC frames
constexpr uint32_t kMediaWindowTail = 24;            // ticks after the media range that stay media
constexpr uint32_t kSettleTicks = 24;                // no invention or episode right after a movie
constexpr uint32_t kLockstepMin = 180;               // the lockstep window after a movie ends
constexpr uint32_t kLockstepCap = 300;               // released at the latest this far past the end
constexpr uint32_t kMatchStreak = 16;                // confirmed calls that show the cores rematched
constexpr uint32_t kUnlockGrace = 64;
constexpr uint32_t kUnmatchedGrace = 128;
constexpr uint32_t kDesyncHoldTicks = 600;
constexpr uint32_t kHealLimitPastEnd = 364;          // how long after a movie a heal keyframe is still wanted
constexpr uint32_t kStickyTicks = 300;
constexpr uint32_t kHealLoopStorm = 4;
constexpr uint32_t kKeyframeStream = 16;             // ticks between keyframes of the keep-live stream
constexpr uint32_t kHeartbeatTicks = 32;
constexpr uint32_t kCdModeStreamBits = 0x68;
constexpr size_t kWhyBytes = 256;

uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

bool desync_hold_on(void)
{
    return (g_fmv_unmatched_desync & 1u) != 0;
}

void arm_desync_hold(uint32_t sim)
{
    g_fmv_unmatched_desync = 1;
    g_fmv_unmatched_desync_arm_sim = sim ? sim : 1;
}

bool platform_words_set(void)
{
    return g_post_fmv_platform_nondet || g_post_fmv_platform_keep_tick || g_platform_kf_next_sim ||
           g_platform_kf_stream_count;
}

void clear_platform_words(const char* reason)
{
    std::fprintf(stderr, "corvalith: rb §114 platform nondet cleared (%s)\n", reason);
    g_post_fmv_platform_nondet = 0;
    g_post_fmv_platform_keep_tick = 0;
    g_platform_kf_next_sim = 0;
    g_platform_kf_stream_count = 0;
}

void clear_heal_words(void)
{
    g_post_fmv_heal_sticky_until = 0;
    g_post_fmv_heal_fork_tick = 0;
    g_post_fmv_heal_loop_fork = 0;
    g_post_fmv_heal_loop_count = 0;
}

// The window confirms the tick before sim and holds no mismatch after it.
bool cores_confirmed(uint32_t sim)
{
    const RbeHashConfirm* hc = rb_hc();
    uint32_t t = 0, local = 0, peer = 0;
    if (!hc || rbe_hc_peek_mismatch(hc, &t, &local, &peer) || !hc->active) return false;
    return hc->confirmed_through != kRbNoTick && hc->confirmed_through >= (sim ? sim - 1 : 0);
}

void fmv_heartbeat(uint32_t sim)
{
    if (sim % kHeartbeatTicks != 0 || !rb_once(s_fmv_hb_sim, sim)) return;
    cdrom_debug_record cd{};
    cdrom_debug_snapshot(&cd);
    const int fmv_pend = xa_stream_active || (cd.reading && (cd.mode_reg & kCdModeStreamBits));
    std::fprintf(stderr,
                 "corvalith: rb FMV media sim=%u depth24=%d mdec=%d xa=%d fmv_pend=%d cd_reading=%d mode=%02x "
                 "present_pend=%d\n",
                 sim, display_depth & 1, rb_mdec_recent(), xa_stream_active ? 1 : 0, fmv_pend ? 1 : 0, cd.reading,
                 unsigned(cd.mode_reg & 0xFFu), s_present_pending ? 1 : 0);
}

// The lockstep gate after a movie: released once the cores have been seen
// equal on 16 calls in a row (at least 180 ticks after the end), or at 300
// ticks without it, which arms the desync hold.
void update_lockstep_gate(uint32_t sim)
{
    const uint32_t end = g_fmv_media_end_sim;
    g_fmv_core_match_streak = cores_confirmed(sim) ? g_fmv_core_match_streak + 1 : 0;
    const uint32_t streak = g_fmv_core_match_streak;

    if (g_fmv_lockstep_released) {
        if (streak < kMatchStreak) return;
        char reason[64];
        std::snprintf(reason, sizeof reason, "cores rematched streak=%u sim=%u", streak, sim);
        if (desync_hold_on()) rb_clear_fmv_desync_hold(reason);
        if (!g_post_fmv_heal_sticky_until) return;
        // The heal window stays until the walk is past the fork it healed.
        if (g_post_fmv_heal_fork_tick != 0 && g_post_fmv_heal_fork_tick >= sim) {
            if (rb_once(s_sticky_hold_log_sim, sim))
                std::fprintf(stderr,
                             "corvalith: rb post-FMV heal sticky hold (tip rematch sim=%u fork=%u — need walk past "
                             "fork before clear)\n",
                             sim, g_post_fmv_heal_fork_tick);
            return;
        }
        std::fprintf(stderr, "corvalith: rb post-FMV heal sticky cleared (%s)\n", reason);
        clear_heal_words();
        return;
    }

    if (sim >= saturating_add(end, kLockstepMin)) {
        const uint32_t cap = saturating_add(end, kLockstepCap);
        if (streak >= kMatchStreak || sim >= cap) {
            g_fmv_lockstep_until = std::max(g_fmv_lockstep_until, saturating_add(sim, kUnlockGrace));
            g_fmv_lockstep_released = 1;
            g_promote_sweep = 1;
            const bool unmatched = sim >= cap && streak < kMatchStreak;
            if (unmatched) {
                g_fmv_lockstep_until = std::max(g_fmv_lockstep_until, saturating_add(sim, kUnmatchedGrace));
                arm_desync_hold(sim);
                arm_rewind_cooldown_ticks(sim, "FMV lockstep MAX unmatched (cores never confirmed)");
                std::fprintf(stderr,
                             "corvalith: rb DESYNC — FMV lockstep MAX unmatched sim=%u streak=%u cap=%u — invent/begin "
                             "held until cores rematch (confirm=%u) or invent-hold expires (+%u ticks) / netplay save\n",
                             sim, streak, cap, kMatchStreak, kDesyncHoldTicks);
            }
            const char* how = sim < cap ? "; cores matched" : (streak < kMatchStreak ? "; MAX unmatched" : "; MAX");
            std::fprintf(stderr,
                         "corvalith: rb FMV lockstep RELEASE sim=%u streak=%u cap=%u dense_until=%u (unlock_grace=%u; "
                         "promote_sweep%s; %s)\n",
                         sim, streak, cap, g_fmv_lockstep_until, kUnlockGrace, how,
                         unmatched ? "DESYNC hold — invent off until rematch" : "invent off through unlock_grace §113");
            return;
        }
    }
    if (sim >= g_fmv_lockstep_until) {
        // Not confirmed yet: the window is held open one tick at a time.
        g_fmv_lockstep_until = saturating_add(sim, 1);
        if (rb_once(s_ext_log, sim))
            std::fprintf(stderr, "corvalith: rb FMV lockstep EXTEND until=%u sim=%u streak=%u (waiting core confirm)\n",
                         g_fmv_lockstep_until, sim, streak);
    }
}

// The desync hold ends 600 ticks after it was armed when the cores never
// rematched, unless the platform nondeterminism state keeps it.
void expire_desync_hold(void)
{
    const uint32_t armed = g_fmv_unmatched_desync_arm_sim;
    if (!desync_hold_on() || armed == 0 || g_post_fmv_platform_nondet) return;
    if (rb_sim_tick() >= saturating_add(armed, kDesyncHoldTicks)) rb_clear_fmv_desync_hold("invent-hold expired (no rematch)");
}

// Checks a keyframe image whole against the binding's integrity words; why
// gets the reason of a refusal.
bool keyframe_image_ok(const uint8_t* data, uint64_t size, char* why, size_t why_len)
{
    why[0] = '\0';
    uint32_t bios = 0, entry = 0;
    if (!rb_image_ids(&bios, &entry)) {
        std::snprintf(why, why_len, "integrity unset");
        return false;
    }
    if (!boot_state_check_buffer(data, size, bios, entry, why, why_len)) return false;
    if (!boot_state_validate_buffer(data, size, bios, entry, nullptr)) {
        std::snprintf(why, why_len, "sections refused");
        return false;
    }
    return true;
}

} // namespace

// ---- FMV activity and the media window ----

int state_rollback::rb_mdec_recent(void)
{
    // A negative stamp is the decoder's "no colour decode yet", not a decode
    // just before the clock started.
    const int64_t last = mdec_last_color_decode_cycle;
    const int64_t now = int64_t(psx_cycle_count);
    return last >= 0 && now >= last && uint64_t(now - last) <= kFmvDecodeWindowCycles ? 1 : 0;
}

int state_rollback::rb_fmv_active(void)
{
    return (display_depth & 1) || rb_mdec_recent() || xa_stream_active ? 1 : 0;
}

int state_rollback::rb_media_kf_enabled(void)
{
    // Keyframes are on unless the variable starts with "0".
    return psx_env_switch(&s_media_kf_switch, "PSX_NET_FMV_MEDIA_KF", 1, 1);
}

uint32_t state_rollback::rb_media_window_end(void)
{
    if (g_fmv_media_hi == 0 && g_fmv_media_end_sim == 0) return 0;
    uint32_t end = g_fmv_settle_until;
    if (g_fmv_media_hi) end = std::max(end, saturating_add(g_fmv_media_hi, kMediaWindowTail));
    if (g_fmv_media_end_sim) end = std::max(end, saturating_add(g_fmv_media_end_sim, kMediaWindowTail));
    return end;
}

int state_rollback::rb_tick_in_media_window(uint32_t tick)
{
    const uint32_t end = rb_media_window_end();
    return end != 0 && g_fmv_media_lo <= tick && tick <= end ? 1 : 0;
}

// ---- the tracker and its windows ----

void state_rollback::rb_fmv_tick_settle(void)
{
    const uint32_t sim = rb_sim_tick();
    if (rb_fmv_active()) {
        if (!g_was_in_fmv) {
            g_was_in_fmv = 1;
            g_fmv_media_lo = sim;
            std::fprintf(stderr, "corvalith: rb FMV rewind-defer ON (depth24/mdec; no invent)\n");
            if (rb_phase() == kRbPhaseTipHold) {
                std::fprintf(stderr, "corvalith: rb FMV mid TipHold — tip-hold commit through=%u\n", g_rb->target);
                finalize_tip_hold();
            }
        }
        if (sim >= g_fmv_media_hi) g_fmv_media_hi = sim;
        if (g_fmv_media_lo == 0 || g_fmv_media_lo > sim) g_fmv_media_lo = sim;
        fmv_heartbeat(sim);
        return;
    }
    if (g_was_in_fmv) {
        // The movie just ended: a settle window, then a lockstep window until
        // the cores are seen equal again; the window is primed here.
        g_was_in_fmv = 0;
        g_fmv_media_end_sim = sim;
        g_fmv_media_hi = std::max(g_fmv_media_hi, sim);
        g_fmv_core_match_streak = 0;
        g_fmv_lockstep_released = 0;
        g_fmv_settle_until = saturating_add(sim, kSettleTicks);
        g_fmv_lockstep_until = saturating_add(sim, kLockstepMin);
        rbe_hc_reset(rb_hc(), sim);
        std::fprintf(stderr,
                     "corvalith: rb FMV settle until sim=%u invent_hold=%u dense_lockstep min=%u max=%u confirm=%u (no "
                     "invent through lockstep MIN — covers loading tip+1; hc primed)\n",
                     g_fmv_settle_until, g_fmv_lockstep_until, g_fmv_lockstep_until, saturating_add(sim, kLockstepCap),
                     kMatchStreak);
    }
    if (g_fmv_media_end_sim) update_lockstep_gate(sim);
}

int state_rollback::rb_in_fmv_defer_rewind_window(void)
{
    rb_fmv_tick_settle();
    expire_desync_hold();
    if (rb_fmv_active()) return rb_media_kf_enabled() ? 0 : 1;
    return desync_hold_on() || rb_sim_tick() < g_fmv_settle_until ? 1 : 0;
}

int state_rollback::rb_in_fmv_lockstep_window(void)
{
    rb_fmv_tick_settle();
    expire_desync_hold();
    if (rb_fmv_active() || desync_hold_on()) return 1;
    const uint32_t sim = rb_sim_tick();
    if (sim >= g_post_fmv_heal_sticky_until) return sim < g_fmv_lockstep_until ? 1 : 0;
    // Inside the sticky heal window the peer running ahead keeps it shut.
    ONetSession* s = rb_session();
    if (!s) return 1;
    ONetSessionStats stats{};
    onet_session_get_stats(s, &stats);
    return stats.remote_lead >= 1 || sim < g_fmv_lockstep_until ? 1 : 0;
}

void state_rollback::rb_clear_fmv_desync_hold(const char* reason)
{
    if (!desync_hold_on()) return;
    g_fmv_unmatched_desync = 0;
    g_fmv_unmatched_desync_arm_sim = 0;
    if (platform_words_set()) clear_platform_words(reason ? reason : "FMV DESYNC invent-hold cleared");
    std::fprintf(stderr, "corvalith: rb FMV DESYNC invent-hold cleared (%s)\n", reason ? reason : "?");
    clear_rewind_cooldown(reason ? reason : "FMV DESYNC invent-hold cleared");
}

int state_rollback::rb_fmv_tick_unsafe_for_episode(uint32_t tick)
{
    return rb_fmv_active() || desync_hold_on() || rb_tick_in_media_window(tick) ? 1 : 0;
}

int state_rollback::rb_heal_kf_condition(uint32_t mismatch, uint32_t load)
{
    return rb_fmv_active() || desync_hold_on() || rb_tick_in_media_window(load) || rb_tick_in_media_window(mismatch) ||
                   g_post_fmv_heal_kf || g_request_post_fmv_heal
               ? 1
               : 0;
}

int state_rollback::rb_want_heal_kf(uint32_t mismatch, uint32_t load)
{
    return rb_media_kf_enabled() && rb_heal_kf_condition(mismatch, load) ? 1 : 0;
}

int state_rollback::rb_post_fmv_heal_eligible(void)
{
    if (!rb_media_kf_enabled() || rb_fmv_active()) return 0;
    if (desync_hold_on()) return 1;
    const uint32_t end = g_fmv_media_end_sim;
    const uint32_t sim = rb_sim_tick();
    if (end && !g_fmv_lockstep_released) {
        if (!rb_session()) return 1;
        const uint32_t late = saturating_add(end, kHealLimitPastEnd);
        const uint32_t limit = late >= g_fmv_lockstep_until ? late : saturating_add(g_fmv_lockstep_until, kUnlockGrace);
        if (sim <= limit) return 1;
    }
    return g_post_fmv_heal_sticky_until && sim < g_post_fmv_heal_sticky_until ? 1 : 0;
}

void state_rollback::rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason)
{
    g_post_fmv_platform_nondet = 1;
    const uint32_t at = live ? live : tip;
    if (tip) {
        g_post_fmv_platform_keep_tick = tip;
        arm_desync_hold(at);
        const uint32_t sticky = saturating_add(tip, kStickyTicks);
        g_post_fmv_heal_sticky_until = std::max(g_post_fmv_heal_sticky_until, sticky);
        g_post_fmv_heal_fork_tick = fork ? fork : tip;
        std::fprintf(stderr, "corvalith: rb post-FMV heal sticky until sim=%u (fork=%u tip=%u — re-heal + invent hold)\n",
                     g_post_fmv_heal_sticky_until, g_post_fmv_heal_fork_tick, tip);
        g_fmv_lockstep_until = std::max(g_fmv_lockstep_until, sticky);
    } else {
        arm_desync_hold(at);
        if (fork) {
            g_post_fmv_heal_sticky_until = std::max(g_post_fmv_heal_sticky_until, saturating_add(fork, kStickyTicks));
            g_post_fmv_heal_fork_tick = fork;
            std::fprintf(stderr,
                         "corvalith: rb post-FMV heal sticky until sim=%u (fork=%u tip=%u — re-heal + invent hold)\n",
                         g_post_fmv_heal_sticky_until, fork, fork);
        }
    }
    g_platform_kf_next_sim = saturating_add(at, kKeyframeStream);
    g_post_fmv_heal_loop_count = 0;
    g_request_post_fmv_heal = 0;
    g_post_fmv_heal_kf = 0;
    clear_rewind_cooldown("§114 platform nondet");
    std::fprintf(stderr,
                 "corvalith: rb §114 platform nondet keep-live pin=%u fork=%u live=%u — invent off until rematch; KF "
                 "stream iv=%u (%s)\n",
                 g_post_fmv_platform_keep_tick, fork, at, kKeyframeStream, reason ? reason : "?");
}

void state_rollback::rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason)
{
    const uint32_t at = std::max(through, fork);
    if (at) rbe_hc_reset(rb_hc(), at);
    if (through || fork) g_platform_accepted_fork = fork ? fork : through;
    g_request_post_fmv_heal = 0;
    g_post_fmv_heal_kf = 0;
    g_platform_kf_stream_count = 0;
    const char* why = reason ? reason : "§115 platform accept";
    if (platform_words_set()) clear_platform_words(why);
    if (g_post_fmv_heal_fork_tick || g_post_fmv_heal_sticky_until) {
        std::fprintf(stderr, "corvalith: rb post-FMV heal sticky cleared (%s)\n", why);
        clear_heal_words();
    }
    if (desync_hold_on()) rb_clear_fmv_desync_hold(why);
    rb_fork_recovery_reset();
    std::fprintf(stderr,
                 "corvalith: rb §115 platform fork accepted through=%u fork=%u (%s) — invent unlocked; no re-heal for "
                 "this tip+1\n",
                 through, fork, why);
}

// ---- media keyframes ----

int state_rollback::rb_install_media_kf_bytes(uint32_t tick, const uint8_t* data, uint64_t size)
{
    // Both copies are taken before the old pin goes: data may be a ring
    // entry the store below replaces.
    auto* pin = data && size ? static_cast<uint8_t*>(std::malloc(size_t(size))) : nullptr;
    if (pin) std::memcpy(pin, data, size_t(size));
    auto* copy = pin && g_snaps ? static_cast<uint8_t*>(std::malloc(size_t(size))) : nullptr;
    if (copy) std::memcpy(copy, data, size_t(size));
    rbe_image_spare_give(g_pin_data, g_pin_size);
    g_pin_data = pin;
    g_pin_size = pin ? size : 0;
    g_pin_tick = pin ? tick : 0;
    g_pin_valid = pin ? 1 : 0;
    if (!pin) return 0;
    if (copy) rbe_snap_ring_store(g_snaps, tick, copy, size);
    g_media_kf_ready = 1;
    return 1;
}

int state_rollback::rb_media_kf_seal_local(uint32_t tick)
{
    uint64_t size = 0;
    const void* data = rbe_snap_ring_peek(g_snaps, tick, &size);
    if (!data || !size) return 0;
    return rb_install_media_kf_bytes(tick, static_cast<const uint8_t*>(data), size);
}

extern "C" {

int psx_netplay_rb_fmv_desync_hold(void)
{
    expire_desync_hold();
    return desync_hold_on() ? 1 : 0;
}

void psx_netplay_rb_request_post_fmv_heal_kf(void)
{
    if (!rb_post_fmv_heal_eligible()) return;
    // A fork healed four times over is a loop; only the platform state may
    // ask again.
    const bool loop = g_post_fmv_heal_loop_fork != 0 && g_post_fmv_heal_loop_count >= kHealLoopStorm;
    if (loop && !g_post_fmv_platform_nondet) return;
    g_request_post_fmv_heal = 1;
    std::fprintf(stderr,
                 "corvalith: rb post-FMV heal KF requested (hc-fork / silent core fork; sticky_until=%u loop=%u "
                 "platform=%d)\n",
                 g_post_fmv_heal_sticky_until, g_post_fmv_heal_loop_count, int(g_post_fmv_platform_nondet));
}

int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick)
{
    rb_in_fmv_defer_rewind_window();
    if (rb_media_kf_enabled()) return 0;
    return rb_fmv_tick_unsafe_for_episode(tick);
}

int psx_netplay_rb_media_kf_probe_match(uint32_t size, uint32_t fnv1a)
{
    if (!g_snaps || !rb_episode_open() || !g_media_kf_episode) return 0;
    const uint32_t load = g_rb->load;
    uint64_t have = 0;
    const void* data = rbe_snap_ring_peek(g_snaps, load, &have);
    if (!data || have != size || onet_fnv1a(data, size_t(have)) != fnv1a) return 0;
    if (load && size) rb_media_crc_record(load, size, fnv1a);
    rb_install_media_kf_bytes(load, static_cast<const uint8_t*>(data), have);
    g_media_crc_peer_match_through = std::max(g_media_crc_peer_match_through, load);
    return 1;
}

int psx_netplay_rb_media_kf_on_ready(const uint8_t* data, uint64_t size)
{
    if (!rb_episode_open() || !g_media_kf_episode) return 0;
    const uint32_t load = g_rb->load;
    if (!g_media_kf_ready) {
        if (data) {
            char why[kWhyBytes];
            if (!keyframe_image_ok(data, size, why, sizeof why)) {
                std::fprintf(stderr, "corvalith: rb MEDIA-KF install reject load=%u bytes=%zu — %s\n", load,
                             size_t(size), why[0] ? why : "unknown");
                g_media_kf_sending = 0;
                abort_episode("MEDIA-KF install integrity reject");
                return 1;
            }
            if (!rb_install_media_kf_bytes(load, data, size)) {
                // Not ready: the load keeps waiting and the episode's timeouts end it.
                std::fprintf(stderr, "corvalith: rb MEDIA-KF install FAILED load=%u bytes=%zu\n", load, size_t(size));
                return 1;
            }
            std::fprintf(stderr, "corvalith: rb MEDIA-KF installed load=%u bytes=%zu\n", load, size_t(size));
        } else {
            rb_media_kf_seal_local(load);
        }
    }
    g_media_kf_sending = 0;
    return 1;
}

} // extern "C"
