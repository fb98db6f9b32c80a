// The rollback engine's episode start: whether an episode may begin now for
// a mismatch (accepted platform forks, an open episode that may absorb the
// correction, FMV windows, the rewind cooldown, the load choice with the fork
// cap and the peer's refusal floor, the tip-hold hold-off and the peer's
// RESOLVED watermark), which snapshot it loads and how far it reaches, then
// opening the record, sealing this peer's rows, the BEGIN to the peer and
// the move on to the baseline exchange. Every refusal is silent towards the
// peer: the caller tries again on a later frame.
#include <algorithm>
#include <cstdio>

#include "net/onet/onet.h"
#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

constexpr uint32_t kCooldownTicks = 600;
constexpr uint32_t kResyncRetryTicks = 240; // between two state resyncs of the host
constexpr uint32_t kSpanCap = 24;          // the furthest an episode reaches past its load
constexpr uint32_t kPeerAheadDepth = 4;    // span of a peer-ahead light episode
constexpr uint32_t kHealLoopStorm = 4;     // begins for one post-FMV fork before giving up on it
constexpr uint64_t kResolvedWaitMs = 500;  // the longest a begin waits for the peer's RESOLVED
constexpr uint32_t kLightTinySpan = 2;     // a light span when nothing has been agreed yet

uint32_t hc_confirmed_or_zero(void)
{
    const RbeHashConfirm* hc = rb_hc();
    return hc && hc->active ? hc->confirmed_through : 0;
}

struct RingSummary {
    uint32_t count, oldest, newest;
};

RingSummary ring_summary(void)
{
    if (!g_snaps) return RingSummary{0, 0, 0};
    return RingSummary{g_snaps->count, rbe_snap_ring_oldest_tick(g_snaps), rbe_snap_ring_newest_tick(g_snaps)};
}

void clear_ownership_chain(void)
{
    g_ownership_chain = 0;
    g_ownership_chain_frontier = 0;
    g_replay_catchup_cap = 0;
    g_ownership_chain_hops = 0;
    g_ownership_chain_origin_tip = 0;
}

// The refusal summary: repeats for one mismatch are counted, and the count
// comes out before the next mismatch's line.
void refuse_no_snap(uint32_t mismatch, int32_t slot)
{
    if (mismatch == s_refuse_last_mismatch) {
        ++s_refuse_suppressed;
        return;
    }
    if (s_refuse_suppressed) {
        std::fprintf(stderr, "corvalith: rb begin REFUSED (+%u similar for mismatch=%u)\n", s_refuse_suppressed,
                     s_refuse_last_mismatch);
        s_refuse_suppressed = 0;
    }
    const RingSummary ring = ring_summary();
    std::fprintf(stderr,
                 "corvalith: rb begin REFUSED mismatch=%u slot=%d — no confirmed snap (ring count=%u oldest=%u "
                 "newest=%u hc=%u agreed=%u)\n",
                 mismatch, slot, ring.count, ring.oldest, ring.newest, hc_confirmed_or_zero(),
                 g_agreed_valid ? g_agreed_through : 0u);
    s_refuse_last_mismatch = mismatch;
}

// The load tick under the fork cap and the peer's refusal floor; false when
// the begin is refused.
bool choose_load(uint32_t mismatch, uint32_t* load)
{
    const uint32_t cap = g_bl_fork_cap;
    const uint32_t floor = g_peer_nack_floor;
    if (cap) {
        if (!choose_load_tick_inner(std::min(cap, mismatch), load)) return false;
        if (*load >= cap) {
            if (rb_once(s_refuse_log, cap))
                std::fprintf(stderr,
                             "corvalith: rb choose_load refuse load=%u ≥ fork cap %u (no provably-safe snap below the "
                             "mismatched baseline)\n",
                             *load, cap);
            return false;
        }
        if (floor && *load <= floor) {
            if (rb_once(s_floor_log, *load))
                std::fprintf(stderr,
                             "corvalith: rb choose_load refuse load=%u ≤ peer NACK floor %u (fork cap %u — no "
                             "mutually-loadable snap)\n",
                             *load, floor, cap);
            return false;
        }
        if (rb_once(s_bisect_log, *load))
            std::fprintf(stderr, "corvalith: rb choose_load bisect load=%u (< fork cap %u)\n", *load, cap);
        return true;
    }
    if (!choose_load_tick_inner(mismatch, load)) return false;
    if (floor && *load <= floor) {
        if (rb_once(s_floor_log2, *load))
            std::fprintf(stderr, "corvalith: rb choose_load refuse load=%u ≤ peer NACK floor %u\n", *load, floor);
        return false;
    }
    return true;
}

// A load below the peer's RESOLVED watermark would replay ticks the peer has
// already settled: load the newest snapshot up to that watermark instead.
void avoid_zombie_load(uint32_t mismatch, uint32_t* load)
{
    const uint32_t resolved = g_peer_resolved_through;
    if (g_ownership_chain || mismatch == 0 || !g_snaps || *load >= resolved || resolved >= mismatch) return;
    const uint32_t lo = std::max(*load + 1, g_peer_nack_floor ? g_peer_nack_floor + 1 : 0u);
    uint32_t best = 0;
    if (!rb_ring_highest(lo, resolved, 1, &best)) return;
    std::fprintf(stderr, "corvalith: rb begin raise load %u→%u (peer_resolved=%u — avoid zombie load)\n", *load, best,
                 resolved);
    *load = best;
}

// A load further below the live tick than the peers keep inputs could only
// replay its capped span and would leave the machine behind for good: load
// the newest interval snapshot within reach below the mismatch instead (the
// baseline exchange still proves both machines hold it) and under a fork cap
// within reach (the peer's refusal floor lies below the load already). False
// when there is none.
bool load_within_reach(uint32_t mismatch, uint32_t live, uint32_t* load)
{
    if (live <= kRbInputReach || *load >= live - kRbInputReach) return true;
    const uint32_t reach = live - kRbInputReach;
    uint32_t hi = mismatch ? mismatch - 1 : 0;
    if (g_bl_fork_cap > reach) hi = std::min(hi, g_bl_fork_cap - 1);
    uint32_t best = 0;
    if (!rb_ring_highest(reach, hi, snap_interval(), &best)) {
        if (rb_once(s_reach_refuse_log, mismatch))
            std::fprintf(stderr,
                         "corvalith: rb begin REFUSED mismatch=%u load=%u — beyond the inputs' reach below live %u, "
                         "no snap within\n",
                         mismatch, *load, live);
        return false;
    }
    if (rb_once(s_reach_raise_log, best))
        std::fprintf(stderr, "corvalith: rb begin load %u→%u (%u is beyond the inputs' reach below live %u)\n", *load,
                     best, *load, live);
    *load = best;
    return true;
}

bool light_episode(const ONetRbEpisode* ep, uint32_t load, uint32_t target)
{
    if (!g_agreed_valid || g_post_fmv_heal_kf || rb_fmv_tick_unsafe_for_episode(load) ||
        rb_fmv_tick_unsafe_for_episode(target) || target < load)
        return false;
    const uint32_t span = target - load;
    if (span > (ep ? ep->light_span_max : uint32_t(kRbLightSpanDefault))) return false;
    return g_agreed_through != 0 ? load >= g_agreed_through : span <= kLightTinySpan;
}

} // namespace

int state_rollback::state_resync_could_begin(uint32_t fork)
{
    if (!rb_engine_ready() || !rb_has_local_slot() || rb_local_slot() != 0 || !rb_media_kf_enabled()) return 0;
    ONetSession* s = rb_session();
    if (!s || s->state != 3 || onet_session_state_busy(s) || g_pending_load_valid || g_pending_resume_valid ||
        g_live_realign_pending)
        return 0;
    const uint32_t live = rb_sim_tick();
    // The spacing keeps a fork the last resync healed, while its digests
    // are still on their way, from starting another; a fork of a tick neither
    // peer had played when it began (the guest runs at most the inputs' lead
    // ahead) is new, and would leave the inputs' reach meanwhile.
    constexpr uint32_t kPeerLead = uint32_t(kRbWindowTicks) - uint32_t(kRbInputReach);
    if (fork != kRbNoTick && g_resync_last_sim && fork > g_resync_last_sim &&
        fork - g_resync_last_sim > kPeerLead)
        return 1;
    return g_resync_last_sim && live >= g_resync_last_sim && live - g_resync_last_sim < kResyncRetryTicks ? 0 : 1;
}

int state_rollback::begin_state_resync(uint32_t fork, const char* why)
{
    if (rb_episode_open() || !state_resync_could_begin(fork)) return 0;
    ONetSession* s = rb_session();
    const uint32_t live = rb_sim_tick();
    // The host's newest snapshot at or below the last tick both digests
    // agree on (and below the fork), else its newest within the inputs'
    // reach: the guest takes it whole, so any of them heals, but the ticks
    // between the fork and an older load run again on both.
    const uint32_t reach = live > kRbInputReach ? live - kRbInputReach : 0;
    uint32_t hi = fork > 0 ? std::min(fork - 1, live) : live;
    // (A watermark lagging out of reach says only that digests are missing.)
    const RbeHashConfirm* hc = rb_hc();
    const bool agreed = hc && hc->active && hc->confirmed_through != kRbNoTick;
    if (agreed && hc->confirmed_through >= reach) hi = std::min(hi, hc->confirmed_through);
    // Nor may the state be one this machine built on a guess of the guest's
    // input that proved wrong and was never played again: the guest would
    // take the guess over. Below it, both play the corrected input.
    if (agreed && g_unplayed_guess_tick != kRbNoTick && hc->confirmed_through >= g_unplayed_guess_tick)
        g_unplayed_guess_tick = kRbNoTick; // both machines agree past it: the guess made no difference
    if (g_unplayed_guess_tick != kRbNoTick && g_unplayed_guess_tick > reach)
        hi = std::min(hi, g_unplayed_guess_tick - 1);
    uint32_t load = 0;
    const bool below_fork = hi >= reach && rb_ring_highest(reach, hi, 1, &load);
    if (!below_fork && !rb_ring_highest(reach, live, 1, &load)) return 0;
    g_resync_last_sim = live;

    ONetRbEpisode* ep = g_rb;
    const uint32_t epoch = (g_epoch + 1) * 8 | (rb_local_slot() & 7u);
    ++g_epoch;
    g_last_begin_mismatch = load + 1;
    const RbBeginRecord begin{epoch, load + 1, load, load, -1, 1, 0, 0, 0};
    onet_rb_begin_episode(ep, &begin);
    ep->flags = 0; // the keyframe handshake is not light
    rb_restart_cushion_rebuild();
    clear_episode_wire_state();
    clear_ownership_chain();
    g_media_kf_episode = 1;
    g_post_fmv_heal_kf = 0;
    clear_episode_start(load);
    // The old evidence is of a fork: the watermarks start again at the load.
    g_bl_fork_cap = 0;
    g_fork_streak = 0;
    g_fork_streak_tick = 0;
    g_peer_nack_floor = std::min(g_peer_nack_floor, load);
    g_peer_ahead_force_load = 0;
    onet_rb_seal_inputs(ep, load, load);
    g_seal_wait_ms = rb_now_ms();
    g_begin_rexmit_flags = kRbFlagMediaKf;
    onet_session_send_rb_sync(s, ep->epoch, load + 1, load, load, 1, kRbSyncBegin, kRbFlagMediaKf);
    export_local_seals();
    std::fprintf(stderr, "corvalith: rb state resync begin epoch=%u load=%u fork=%u live=%u (%s)\n", ep->epoch, load,
                 fork, live, why ? why : "?");
    if (onet_rb_all_peer_seal_rows_complete(ep))
        enter_awaiting_baseline();
    else
        apply_stashed_baseline();
    return 1;
}

int state_rollback::peer_resolved_gate_blocks(uint32_t load)
{
    const uint32_t resolved = g_peer_resolved_through;
    if (resolved == 0) return 0;
    if (resolved >= load) {
        g_past_frontier_sticky = 0;
        return 0;
    }
    if (g_past_frontier_sticky) return 1;
    if (g_peer_resolved_gate_expired) return 0;
    const uint64_t now = rb_now_ms();
    if (!g_peer_resolved_wait_t0_ms) {
        g_peer_resolved_wait_t0_ms = now;
        return 1;
    }
    if (now < g_peer_resolved_wait_t0_ms || now - g_peer_resolved_wait_t0_ms < kResolvedWaitMs) return 1;
    std::fprintf(stderr,
                 "corvalith: rb peer RESOLVED stall force — waited %u ms want=%u peer=%u (open begin; NACK "
                 "recoverable)\n",
                 unsigned(kResolvedWaitMs), load, resolved);
    g_peer_resolved_gate_expired = 1;
    g_peer_resolved_wait_t0_ms = 0;
    return 0;
}

void state_rollback::arm_rewind_cooldown_ticks(uint32_t sim, const char* reason)
{
    const uint32_t until = sim > 0xFFFFFFFFu - kCooldownTicks ? 0xFFFFFFFFu : sim + kCooldownTicks;
    g_rewind_cooldown_until = std::max(g_rewind_cooldown_until, until);
    g_promote_sweep = 1;
    std::fprintf(stderr, "corvalith: rb rewind cooldown until sim=%u (%s)\n", g_rewind_cooldown_until,
                 reason ? reason : "?");
}

void state_rollback::clear_episode_start(uint32_t target)
{
    g_episode_snap_applied = 0;
    g_pending_resume_valid = 0;
    g_empty_span_verify_pending = 0;
    g_needs_advance = 0;
    g_seal_export_logged = 0;
    g_follow_nack_pending = 0;
    g_replay_catchup_cap = target;
}

void state_rollback::clear_episode_wire_state(void)
{
    g_local_baseline_sent = 0;
    g_local_baseline_digest = g_local_baseline_av = g_local_baseline_aux = 0;
    g_local_baseline_ready_sent = 0;
    g_peer_baseline_ok = 0;
    g_peer_baseline_ready = 0;
    g_peer_baseline_digest = g_peer_baseline_av = g_peer_baseline_aux = 0;
    g_local_post_sent = 0;
    g_peer_post_ok = 0;
    g_post_digest = g_post_av = 0;
    g_peer_post_digest = g_peer_post_av = 0;
    g_post_target = 0;
    g_baseline_rexmit_logged = 0;
    g_post_rexmit_logged = 0;
    g_seal_wait_ms = 0;
    g_verify_wait_ms = 0;
    g_replay_progress_ms = 0;
    g_baseline_handshake_ms = 0;
    g_last_baseline_burst_ms = 0;
    g_ready_timeout_logged = 0;
    g_wait_peer_bl_logged = 0;
    g_last_seal_rexmit_ms = 0;
    g_seal_rexmit_logged = 0;
    g_seal_wait_logged = 0;
    g_last_begin_rexmit_ms = 0;
    g_begin_rexmit_logged = 0;
    g_begin_rexmit_flags = 0;
    g_media_kf_episode = g_media_kf_ready = g_media_kf_host_armed = g_media_kf_sending = 0;
}

void state_rollback::enter_awaiting_baseline(void)
{
    if (!g_rb) return;
    g_rb->phase = kRbPhaseAwaitingBaseline;
    g_local_baseline_sent = 0;
    g_local_baseline_digest = 0;
    g_local_baseline_ready_sent = 0;
    g_episode_snap_applied = 0;
    // The load itself happens at the next CPU safe point.
    g_pending_load_tick = g_rb->load;
    g_pending_load_valid = 1;
    g_live_realign_pending = 0;
    g_pending_resume_valid = 0;
    g_empty_span_verify_pending = 0;
    g_baseline_rexmit_logged = 0;
    g_wait_peer_bl_logged = 0;
    g_baseline_wait_ms = rb_now_ms();
    g_keyframe_wait_ms = 0;
    std::fprintf(stderr, "corvalith: rb episode load_tick=%u (snap pending)\n", g_rb->load);
    apply_stashed_baseline();
}

void state_rollback::apply_stashed_baseline(void)
{
    if (!rb_episode_open() || !g_stash_bl_valid || g_stash_bl_epoch != g_rb->epoch) return;
    g_stash_bl_valid = 0;
    std::fprintf(stderr, "corvalith: rb baseline unstash epoch=%u dig=%08x ready=%u\n", g_stash_bl_epoch,
                 g_stash_bl_dig_m, g_stash_bl_dig_a & 1u);
    accept_peer_baseline(g_stash_bl_epoch, g_stash_bl_load, g_stash_bl_dig_m, g_stash_bl_dig_a, g_stash_bl_dig_b,
                         g_stash_bl_dig_c);
}

extern "C" int psx_netplay_rb_begin_rewind(uint32_t mismatch, int32_t slot)
{
    if (!rb_engine_ready()) return 0;
    ONetRbEpisode* ep = g_rb;
    ONetSession* s = rb_session();

    if (g_platform_accepted_fork != 0 && g_platform_accepted_fork == mismatch) {
        if (rb_once(s_accept_refuse_log, mismatch))
            std::fprintf(stderr, "corvalith: rb begin REFUSED mismatch=%u — §115 platform fork already accepted\n",
                         mismatch);
        g_request_post_fmv_heal = 0;
        return 0;
    }

    // An open episode first gets the chance to absorb the correction.
    if (ep->phase != kRbPhaseLive) {
        if (psx_netplay_rb_tip_extend(mismatch, slot)) return 1;
        if (ep->phase != kRbPhaseLive) {
            if (ep->phase != kRbPhaseTipHold) return 0;
            if (slot == ep->edge_slot || slot < 0 || ep->edge_slot < 0) {
                g_tip_hold_block_quiet = 1;
                g_tip_hold_quiet_t0_ms = 0;
                return 0;
            }
            std::fprintf(stderr,
                         "corvalith: rb tip-hold yield different seat corr=%d edge_slot=%d mismatch=%u — tip-hold "
                         "commit\n",
                         slot, ep->edge_slot, mismatch);
            finalize_tip_hold();
        }
        std::fprintf(stderr, "corvalith: rb tip-hold yielded — begin fresh episode mismatch=%u slot=%d\n", mismatch,
                     slot);
    }

    const uint32_t sim = rb_sim_tick();
    drain_peer_resolved(s);

    rb_in_fmv_defer_rewind_window(); // for its FMV tracking
    if (rb_in_fmv_lockstep_window() && !g_ownership_chain) {
        const bool keyframe = rb_media_kf_enabled() && (g_media_kf_episode || g_request_post_fmv_heal ||
                                                        g_post_fmv_heal_kf || g_post_fmv_platform_nondet);
        if (!keyframe) {
            if (rb_once(s_fmv_refuse_sim, sim))
                std::fprintf(stderr,
                             "corvalith: rb begin REFUSED mismatch=%u — FMV lockstep (no tip episode; admit waits for "
                             "wire)%s\n",
                             mismatch, g_fmv_unmatched_desync ? " [DESYNC hold]" : "");
            return 0;
        }
    }
    const bool in_media = rb_fmv_active() || g_fmv_unmatched_desync || rb_tick_in_media_window(mismatch);
    if (in_media && !rb_media_kf_enabled()) {
        if (rb_once(s_media_mm_refuse_sim, sim))
            std::fprintf(stderr,
                         "corvalith: rb begin REFUSED mismatch=%u — FMV media-range (lo=%u hi=%u settle_until=%u; no "
                         "episode into media)\n",
                         mismatch, g_fmv_media_lo, g_fmv_media_hi, g_fmv_settle_until);
        return 0;
    }
    if (sim < g_rewind_cooldown_until && !g_ownership_chain && !g_request_post_fmv_heal &&
        !g_post_fmv_platform_nondet) {
        if (rb_once(s_cd_log_sim, sim))
            std::fprintf(stderr, "corvalith: rb begin COOLDOWN mismatch=%u sim=%u until=%u streak=%u\n", mismatch, sim,
                         g_rewind_cooldown_until, g_bl_mismatch_streak);
        return 0;
    }

    const RingSummary ring = ring_summary();
    uint32_t load = 0;
    if (!choose_load(mismatch, &load)) {
        refuse_no_snap(mismatch, slot);
        return 0;
    }
    avoid_zombie_load(mismatch, &load);
    const uint32_t floor = g_peer_nack_floor;
    const uint32_t forced = g_peer_ahead_force_load;
    if (forced && forced < mismatch && forced > floor &&
        (rbe_snap_ring_has(g_snaps, forced) || (g_agreed_valid && g_agreed_through == forced)) && forced != load) {
        std::fprintf(stderr, "corvalith: rb begin peer-ahead force load %u→%u\n", load, forced);
        load = forced;
    }
    if (mismatch && g_ownership_chain && (g_ownership_skip_snap || rbe_snap_ring_has(g_snaps, mismatch - 1)) &&
        load != mismatch - 1) {
        std::fprintf(stderr, "corvalith: rb ownership force load %u→%u (chain tip; skip-snap=%d)\n", load,
                     mismatch - 1, int(g_ownership_skip_snap));
        load = mismatch - 1;
    }
    if (!load_within_reach(mismatch, sim, &load)) return 0;
    if (post_tip_hold_holdoff_active() && ep->resolved_through != 0 && ep->resolved_through < load) {
        if (rb_once(s_holdoff_refuse_sim, sim))
            std::fprintf(stderr,
                         "corvalith: rb begin DEFER mismatch=%u load=%u frontier=%u — tip-hold agreed holdoff\n",
                         mismatch, load, ep->resolved_through);
        return 0;
    }
    const uint32_t hc_floor = hc_confirmed_or_zero();
    if (peer_resolved_gate_blocks(load) && load > hc_floor) {
        if (rb_once(s_peer_defer_sim, sim))
            std::fprintf(stderr,
                         "corvalith: rb begin DEFER mismatch=%u load=%u frontier=%u hc_floor=%u — peer RESOLVED\n",
                         mismatch, load, g_peer_resolved_through, hc_floor);
        return 0;
    }
    if (s_refuse_suppressed) {
        std::fprintf(stderr, "corvalith: rb begin REFUSED (+%u similar for mismatch=%u)\n", s_refuse_suppressed,
                     s_refuse_last_mismatch);
        s_refuse_suppressed = 0;
        s_refuse_last_mismatch = kRbNoTick;
    }
    if (rb_fmv_tick_unsafe_for_episode(load) || rb_fmv_tick_unsafe_for_episode(mismatch)) {
        if (!rb_media_kf_enabled()) {
            std::fprintf(stderr,
                         "corvalith: rb begin REFUSED mismatch=%u load=%u — FMV media-range load (lo=%u hi=%u "
                         "settle_until=%u)\n",
                         mismatch, load, g_fmv_media_lo, g_fmv_media_hi, g_fmv_settle_until);
            return 0;
        }
        if (!rbe_snap_ring_has(g_snaps, load)) {
            std::fprintf(stderr, "corvalith: rb begin REFUSED mismatch=%u load=%u — MEDIA-KF needs snap at load\n",
                         mismatch, load);
            return 0;
        }
    }

    // The target: past the live tick by the slack the live run needs before
    // the tip hold may go quiet, then capped.
    uint32_t target = std::max(sim, mismatch);
    if (target <= 0xFFFFFFFFu - ep->invent_slack) target += ep->invent_slack;
    target = std::max(target, load);
    if (g_ownership_chain) target = std::max(target, g_ownership_chain_frontier);
    if (g_peer_ahead_force_load) {
        if (uint64_t(target) > uint64_t(load) + kPeerAheadDepth) {
            std::fprintf(stderr, "corvalith: rb begin peer-ahead light CAP target %u→%u (load=%u depth=%u)\n", target,
                         load + kPeerAheadDepth, load, kPeerAheadDepth);
            target = load + kPeerAheadDepth;
        }
        clear_ownership_chain();
        g_peer_ahead_light_episode = 1;
        g_peer_ahead_force_load = 0;
    }
    if (uint64_t(target) > uint64_t(load) + kSpanCap) {
        std::fprintf(stderr, "corvalith: rb begin SPAN CAP mismatch=%u load=%u target %u→%u (max_span=%u)%s\n", mismatch,
                     load, target, load + kSpanCap, kSpanCap, g_ownership_chain ? " ownership-chain" : "");
        target = load + kSpanCap;
    }

    if (g_request_post_fmv_heal && rb_post_fmv_heal_eligible()) {
        if (g_post_fmv_heal_loop_fork != 0 && mismatch == g_post_fmv_heal_loop_fork) {
            ++g_post_fmv_heal_loop_count;
        } else {
            g_post_fmv_heal_loop_fork = mismatch;
            g_post_fmv_heal_loop_count = 1;
        }
        if (g_post_fmv_heal_loop_count >= kHealLoopStorm) {
            const uint32_t live = rb_session() ? sim : mismatch;
            std::fprintf(stderr,
                         "corvalith: rb DESYNC — post-FMV heal loop storm fork=%u (%u×) — tip+1 platform nondet; §114 "
                         "keep-live KF stream, cooldown %u ticks\n",
                         mismatch, g_post_fmv_heal_loop_count, kCooldownTicks);
            g_request_post_fmv_heal = 0;
            g_post_fmv_heal_kf = 0;
            rb_post_fmv_platform_nondet_enter(load, mismatch, live, "heal loop storm");
            arm_rewind_cooldown_ticks(live, "DESYNC post-FMV heal loop storm");
            return 0;
        }
        // A heal keyframe episode only installs the keyframe: nothing is replayed.
        if (target == load) {
            std::fprintf(stderr, "corvalith: rb begin post-FMV heal KF apply-only load=%u mismatch=%u loop=%u\n", load,
                         mismatch, g_post_fmv_heal_loop_count);
        } else {
            std::fprintf(stderr,
                         "corvalith: rb begin post-FMV heal KF CAP target %u→%u (apply-only; mismatch=%u load=%u "
                         "loop=%u)\n",
                         target, load, mismatch, load, g_post_fmv_heal_loop_count);
            target = load;
        }
        g_post_fmv_heal_kf = 1;
        g_post_fmv_heal_fork_tick = mismatch;
        g_request_post_fmv_heal = 0;
        clear_ownership_chain();
        g_peer_ahead_light_episode = 0;
    }

    // The low three bits of an epoch name the peer that began the episode.
    const uint32_t epoch = (g_epoch + 1) * 8 | (rb_local_slot() & 7u);
    ++g_epoch;
    const bool light = light_episode(ep, load, target);

    g_last_begin_mismatch = mismatch;
    const RbBeginRecord begin{epoch, mismatch, load, target, slot, 1, 0, uint8_t(light ? kRbFlagLight : 0), 0};
    onet_rb_begin_episode(ep, &begin);
    rb_restart_cushion_rebuild();
    clear_episode_wire_state();

    const bool clean =
        rb_post_fmv_heal_eligible() && !rb_fmv_tick_unsafe_for_episode(load) && !rb_fmv_tick_unsafe_for_episode(mismatch);
    const bool heal_kf = g_post_fmv_heal_kf || clean;
    if (rb_want_heal_kf(mismatch, load) || heal_kf) {
        g_media_kf_episode = 1;
        g_media_kf_ready = g_media_kf_host_armed = g_media_kf_sending = 0;
        g_post_fmv_heal_kf = heal_kf ? 1 : 0;
    } else {
        g_post_fmv_heal_kf = 0;
    }

    clear_episode_start(target);
    onet_rb_seal_inputs(ep, load, target);
    g_seal_wait_ms = rb_now_ms();

    const uint8_t flags = uint8_t((ep->flags & kRbFlagLight) | (g_media_kf_episode ? kRbFlagMediaKf : 0));
    g_begin_rexmit_flags = flags;
    onet_session_send_rb_sync(s, ep->epoch, mismatch, ep->load, ep->target, uint8_t(std::max(slot, 0)), kRbSyncBegin,
                              flags);
    export_local_seals();
    std::fprintf(stderr,
                 "corvalith: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d light=%u media_kf=%d heal=%d "
                 "(snaps=%u %u..%u local_slot=%d)\n",
                 ep->epoch, mismatch, ep->load, ep->target, slot, ep->flags & kRbFlagLight, int(g_media_kf_episode),
                 int(g_post_fmv_heal_kf), ring.count, ring.oldest, ring.newest,
                 rb_has_local_slot() ? int(rb_local_slot()) : -1);

    if (onet_rb_all_peer_seal_rows_complete(ep))
        enter_awaiting_baseline();
    else
        apply_stashed_baseline();
    return 1;
}
