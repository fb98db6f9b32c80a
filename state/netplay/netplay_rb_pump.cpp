// The rollback engine's per-frame driver: each call drains what the onet
// session received for the engine (RESOLVED watermarks, RB_SYNC messages,
// seal rows, baselines, POSTs), moves the episode through its phases,
// repeats what the current phase still owes the peer, and ends a phase that
// waited too long. The session step calls it outside AwaitingBaseline,
// Replay and Verify; in those the game host's frame loop must. Messages of
// an epoch that is not open yet are stashed until it is. Emulation thread
// only; nothing here allocates.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "net/onet/onet.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

constexpr uint64_t kSealTimeoutMs = 4000;
constexpr uint64_t kReplayStallMs = 5000;
constexpr uint64_t kVerifyTimeoutMs = 4000;
constexpr uint64_t kBaselineTimeoutMs = 4000;
constexpr uint64_t kKeyframeTimeoutMs = 30000;
constexpr uint32_t kPeerCooldownMax = 90; // the longest class cooldown
constexpr uint64_t kRaiseRepeatMs = 50;   // a target told again to a follower behind, at most this often
constexpr uint64_t kResolvedHeartbeatMs = 100;
constexpr uint64_t kRttSampleMaxMs = 2000;
constexpr uint32_t kPlatformKfStride = 16;
constexpr uint32_t kPlatformKfStreamCap = 7;
constexpr uint32_t kNackHardGap = 9;
constexpr uint32_t kPeerAheadDepth = 4;
constexpr int kBaselineBurst = 8;

uint32_t s_miss_log = kRbNoTick;       // the media keyframe's missing snapshot, once per load tick
uint32_t s_stale_log_tip = kRbNoTick;  // a stale POST, once per episode target
uint32_t s_nack_ignored_epoch = kRbNoTick; // an implausible NACK, once per episode
// An implausible RESOLVED or COMMIT, once per tick; 0 is never one, while
// kRbNoTick is the likeliest forged tick of all.
uint32_t s_resolved_ignored_tick = 0;
uint32_t s_commit_ignored_tick = 0;
// One line per through value for each kind of tip-hold wait.
uint32_t s_wait_race_rereplay = kRbNoTick;
uint32_t s_wait_defer_coalesce = kRbNoTick;
uint32_t s_wait_defer_bare = kRbNoTick;
uint32_t s_wait_safety = kRbNoTick;
uint64_t s_commit_retold_ms = 0; // the last COMMIT told again to a peer verifying past it

bool session_state_busy(const ONetSession* s)
{
    return (s->probe_active && ((s->probe_sent && !s->probe_replied) || s->probe_reply_due)) || s->xfer_active;
}

void drop_pin_at_or_above(uint32_t load)
{
    if (!g_pin_valid || g_pin_tick < load) return;
    rbe_image_spare_give(g_pin_data, g_pin_size);
    g_pin_data = nullptr;
    g_pin_valid = 0;
    g_pin_tick = 0;
    g_pin_size = 0;
}

// The highest ring tick at or below tick; 0 when none.
uint32_t ring_at_or_below(uint32_t tick)
{
    uint32_t out = 0;
    return rb_ring_highest(0, tick, 0, &out) ? out : 0;
}

// A cooldown the peer asks for. Corrections that arrive during one are
// taken in without a rewind and repaired once it ends, so the peer can hold
// rewinds off for at most kPeerCooldownMax ticks at a time, and only again
// after as long a stretch without one.
void raise_cooldown(uint32_t until, const char* reason)
{
    const uint32_t sim = rb_sim_tick();
    if (sim >= g_rewind_cooldown_until) {
        if (sim < g_peer_cooldown_quiet_until) {
            if (rb_once(s_cooldown_refuse_log, g_peer_cooldown_quiet_until))
                std::fprintf(stderr, "corvalith: rb rewind cooldown REFUSED until sim=%u — repairs run until sim=%u (%s)\n",
                             until, g_peer_cooldown_quiet_until, reason);
            return;
        }
        g_peer_cooldown_from = sim;
    }
    const uint32_t cap = g_peer_cooldown_from > kRbNoTick - kPeerCooldownMax ? kRbNoTick
                                                                               : g_peer_cooldown_from + kPeerCooldownMax;
    until = std::min(until, cap);
    if (until > g_rewind_cooldown_until) {
        g_rewind_cooldown_until = until;
        g_peer_cooldown_quiet_until = until > kRbNoTick - kPeerCooldownMax ? kRbNoTick : until + kPeerCooldownMax;
    }
    g_promote_sweep = 1;
    std::fprintf(stderr, "corvalith: rb rewind cooldown until sim=%u (%s)\n", g_rewind_cooldown_until, reason);
}

uint32_t class_cooldown(uint32_t klass, uint32_t live)
{
    const uint32_t span = klass == 1 ? 24 : klass == 2 ? 48 : 90;
    return live + span;
}

// The highest tick a peer can have settled. It settles only ticks it has
// run, and the input and hash-confirm windows (128 ticks) bound how far it
// runs past what this peer has seen of the session: the live tick, the
// newest snapshot (a replay or realign moves the live tick back below it) and
// the peer's input tip. The tip counts only within a window of the live
// tick: inputs the session took before it ran were never held to its
// acceptance window. Anything above is forged or corrupt and would push the
// watermarks out of reach; the cap keeps tick + 1 below kRbNoTick.
uint32_t peer_tick_ceiling(ONetSession* s)
{
    const uint64_t live = rb_sim_tick();
    ONetSessionStats st{};
    onet_session_get_stats(s, &st);
    const uint64_t tip = std::min<uint64_t>(st.remote_wire, live + kRbWindowTicks);
    const uint64_t seen = std::max({live, uint64_t(rbe_snap_ring_newest_tick(g_snaps)), tip});
    return uint32_t(std::min<uint64_t>(seen + kRbWindowTicks, kRbNoTick - 2u));
}

// ---- stage 1: the host's media keyframe ----

void media_kf_host_drive(ONetSession* s)
{
    if (g_media_kf_episode != 1 || g_rb->phase == kRbPhaseLive || g_media_kf_ready || rb_local_slot() != 0) return;
    if (session_state_busy(s) && !g_media_kf_sending) return;
    const uint32_t load = g_rb->load;
    uint64_t size = 0;
    const void* snap = rbe_snap_ring_peek(g_snaps, load, &size);
    if (!snap || size == 0) {
        if (rb_once(s_miss_log, load)) std::fprintf(stderr, "corvalith: rb MEDIA-KF host — no snap at load=%u\n", load);
        return;
    }
    uint32_t bios = 0, entry = 0;
    rb_image_ids(&bios, &entry);
    if (!bios || !entry) {
        std::fprintf(stderr, "corvalith: rb MEDIA-KF host — integrity unset (bios=%08x entry=%08x)\n", bios, entry);
        abort_episode("MEDIA-KF integrity unset");
        return;
    }
    char why[256] = "";
    if (!boot_state_check_buffer(snap, size, bios, entry, why, sizeof why)) {
        std::fprintf(stderr, "corvalith: rb MEDIA-KF host — snap reject load=%u — %s\n", load, why[0] ? why : "unknown");
        abort_episode("MEDIA-KF snap integrity reject");
        return;
    }
    if (!g_media_kf_host_armed) {
        const uint32_t crc = onet_fnv1a(snap, size_t(size));
        if (onet_session_state_probe(s, kRbKeyframeXferOp, 0, uint32_t(size), crc) == 0) {
            g_media_kf_host_armed = 1;
            std::fprintf(stderr, "corvalith: rb MEDIA-KF probe load=%u bytes=%zu crc=%08x\n", load, size_t(size), crc);
        }
        return;
    }
    if (g_media_kf_sending || !state_netplay::np_own_probe_answered(s)) return;
    if (state_netplay::np_consume_probe_answer(s)) { // the peer has these bytes
        if (rb_media_kf_seal_local(load)) {
            g_media_crc_peer_match_through = std::max(g_media_crc_peer_match_through, load);
            std::fprintf(stderr, "corvalith: rb MEDIA-KF hash match load=%u — local pin sealed\n", load);
        }
        return;
    }
    if (onet_session_state_begin(s, kRbKeyframeXferOp, 0, snap, uint32_t(size)) != 0) {
        std::fprintf(stderr, "corvalith: rb MEDIA-KF begin FAILED load=%u\n", load);
        g_media_kf_host_armed = 0;
        return;
    }
    g_media_kf_sending = 1;
    rb_media_kf_seal_local(load);
    std::fprintf(stderr, "corvalith: rb MEDIA-KF transfer start load=%u bytes=%zu\n", load, size_t(size));
}

// ---- stage 2: the host's platform keyframe stream ----

void platform_kf_stream(ONetSession* s)
{
    if (!(g_post_fmv_platform_nondet || (g_fmv_unmatched_desync & 1u)) || !rb_media_kf_enabled() ||
        g_rb->phase != kRbPhaseLive || s->xfer_active || rb_local_slot() != 0)
        return;
    const uint32_t sim = rb_sim_tick();
    if (g_platform_kf_next_sim != 0 && sim < g_platform_kf_next_sim) return;
    const RbeHashConfirm* hc = rb_hc();
    uint32_t peek = 0, local = 0, peer = 0;
    if (hc && !rbe_hc_peek_mismatch(hc, &peek, &local, &peer)) {
        g_platform_kf_next_sim = sim + kPlatformKfStride;
        return;
    }
    const uint32_t fork = hc && peek != 0 ? peek : std::max(sim, 1u);
    if (g_platform_accepted_fork != 0 && fork == g_platform_accepted_fork) {
        g_platform_kf_next_sim = sim + kPlatformKfStride;
        return;
    }
    const bool stale = (g_post_fmv_heal_fork_tick != 0 && fork == g_post_fmv_heal_fork_tick) ||
                       (g_post_fmv_platform_keep_tick != 0 && fork == g_post_fmv_platform_keep_tick + 1);
    uint32_t used = fork;
    if (stale && fork < sim) {
        used = sim;
        std::fprintf(stderr, "corvalith: rb §115 KF stream ride host tip fork=%u→%u sim=%u (stale tip+1)\n", fork,
                     used, sim);
    }
    if (stale) {
        if (++g_platform_kf_stream_count >= kPlatformKfStreamCap) {
            std::fprintf(stderr, "corvalith: rb §115 KF stream CAP fork=%u count=%u sim=%u — accept platform tip+1\n",
                         fork, g_platform_kf_stream_count, sim);
            const uint32_t keep = g_post_fmv_platform_keep_tick;
            rb_post_fmv_platform_accept(sim > keep ? sim - 1 : keep, fork, "KF stream limit at stale tip+1");
            return;
        }
    } else {
        g_platform_kf_stream_count = 0;
    }
    g_request_post_fmv_heal = 1;
    g_post_fmv_heal_loop_count = 0;
    g_platform_kf_next_sim = sim + kPlatformKfStride;
    std::fprintf(stderr, "corvalith: rb §114 KF stream begin fork=%u stream_mm=%u sim=%u (platform nondet; stream=%u)\n",
                 fork, used, sim, g_platform_kf_stream_count);
    psx_netplay_rb_begin_rewind(used, rb_slot_count(2) >= 2 ? 1 : 0);
}

// ---- the peer's RESOLVED watermark ----

void note_peer_resolved(uint32_t tick)
{
    if (g_peer_resolved_through < tick) {
        g_peer_resolved_through = tick;
        g_peer_resolved_gate_expired = 0;
        g_peer_resolved_wait_t0_ms = 0;
        if (g_past_frontier_sticky == 1) g_past_frontier_sticky = 0;
    }
    g_rb->resolved_through = std::max(g_rb->resolved_through, tick);
    if (g_rb->phase == kRbPhaseVerify && g_local_post_sent && g_post_target >= 1 && tick >= g_post_target) {
        std::fprintf(stderr, "corvalith: rb verify accept peer RESOLVED tip=%u (local_post=%u — POST may have been lost)\n",
                     g_post_target, unsigned(g_local_post_sent));
        enter_tip_hold(g_post_target);
    }
}

// A RESOLVED or COMMIT tick within what the peer can have settled; one line
// per tick for the others.
bool peer_tick_plausible(ONetSession* s, const char* kind, uint32_t tick, uint32_t& log_key)
{
    const uint32_t ceiling = peer_tick_ceiling(s);
    if (tick <= ceiling) return true;
    if (rb_once(log_key, tick))
        std::fprintf(stderr, "corvalith: rb peer %s ignored tick=%u (at most %u)\n", kind, tick, ceiling);
    return false;
}

// ---- stage 7: RB_SYNC ----

void on_commit(ONetSession* s, const ONetRbSyncEntry& e)
{
    // A COMMIT carries its tick in the load field.
    const uint32_t tick = e.rb_load;
    if (tick == 0 || (e.rb_epoch == g_peer_commit_epoch && tick <= g_peer_commit_tick)) return;
    if (!peer_tick_plausible(s, "COMMIT", tick, s_commit_ignored_tick)) return;
    g_peer_commit_epoch = e.rb_epoch;
    g_peer_commit_tick = tick;
    note_peer_resolved(tick);
    maybe_abandon_tip_extend();
}

void on_abort(const ONetRbSyncEntry& e)
{
    if (e.rb_epoch == g_peer_abort_last_epoch) return;
    g_peer_abort_last_epoch = e.rb_epoch;
    // An epoch this peer only stashed (its BEGIN waits for an idle moment),
    // or has not heard of yet (its BEGIN lost, a retransmission still on
    // its way), is over too: it must not open later.
    rb_note_aborted_epoch(e.rb_epoch); // its stashes go with it
    const uint32_t live = rb_sim_tick();
    const uint32_t klass = e.rb_mismatch;
    const uint32_t peer_realign = e.rb_load;
    char text[96];
    if (rb_episode_open() && g_rb->epoch == e.rb_epoch) {
        std::snprintf(text, sizeof text, "peer abort epoch=%u class=%u", e.rb_epoch, klass);
        uint32_t realign = 0;
        const bool found = pick_realign_tip(&realign);
        const bool applied = g_episode_snap_applied != 0;
        g_abort_from_peer = 1;
        abort_episode(text);
        g_abort_from_peer = 0;
        if (!honor_peer_abort_realign(peer_realign, applied, text) && applied && found && realign != 0)
            schedule_live_realign(realign, text);
        if (klass == 0) {
            g_bl_mismatch_streak = 0;
            clear_rewind_cooldown(text);
        } else {
            g_bl_mismatch_streak += 1;
            if (klass == 2) g_bl_mismatch_streak = std::max(g_bl_mismatch_streak, 2u);
            raise_cooldown(class_cooldown(klass, live), text);
        }
        return;
    }
    std::snprintf(text, sizeof text, "peer abort (idle) epoch=%u class=%u", e.rb_epoch, klass);
    if (peer_realign != 0 && honor_peer_abort_realign(peer_realign, false, text)) {
        if (klass == 0)
            clear_rewind_cooldown(text);
        else
            raise_cooldown(class_cooldown(klass, live), text);
    } else if (klass == 2 || klass == 3) {
        raise_cooldown(class_cooldown(klass, live), text);
    }
}

void lower_agreed(uint32_t tick, uint32_t load)
{
    if (g_agreed_valid && g_agreed_through >= load) {
        g_agreed_through = tick;
        g_agreed_span_lo = tick;
    }
}

void nack_peer_ahead(ONetSession* s, uint32_t load, uint32_t frontier, uint32_t live)
{
    if (load > g_peer_nack_floor) {
        g_peer_nack_floor = load;
        std::fprintf(stderr, "corvalith: rb peer NACK floor=%u (peer frontier=%u ahead — zombie/evicted)\n", load,
                     frontier);
    }
    note_peer_resolved(frontier);
    if (!(g_agreed_valid && g_agreed_through >= frontier)) {
        g_agreed_valid = 1;
        g_agreed_through = frontier;
        g_agreed_span_lo = frontier;
    }
    advertise_agreed_resolved(frontier);
    const bool applied = g_episode_snap_applied != 0;
    char text[96];
    std::snprintf(text, sizeof text, "peer follow NACK load=%u (peer tip=%u ahead)", load, frontier);
    g_abort_wire_class = 1;
    g_abort_wire_realign_tick = 0;
    abort_episode(text);
    if (applied) {
        const uint32_t to = ring_at_or_below(frontier);
        if (to != 0) {
            std::fprintf(stderr, "corvalith: rb NACK peer-ahead realign load=%u → %u (frontier=%u)\n", load, to,
                         frontier);
            schedule_live_realign(to, text);
        }
    } else {
        std::fprintf(stderr, "corvalith: rb NACK keep-live peer-ahead load=%u frontier=%u live=%u (no rewind)\n", load,
                     frontier, live);
    }
    clear_rewind_cooldown(text);
    rb_fork_recovery_reset();
    g_peer_ahead_force_load = frontier;
    const uint32_t mismatch = std::max(live, frontier + 1);
    std::fprintf(stderr, "corvalith: rb peer-ahead light reopen mismatch=%u load=%u depth≤%u\n", mismatch, frontier,
                 kPeerAheadDepth);
    const uint32_t local = rb_local_slot();
    const int32_t other = s->slot_count < 2 ? int32_t(local) : local == 0 ? 1 : 0;
    if (!psx_netplay_rb_begin_rewind(mismatch, other)) {
        g_peer_ahead_force_load = 0;
        g_peer_ahead_light_episode = 0;
        std::fprintf(stderr, "corvalith: rb peer-ahead light reopen deferred (begin refused)\n");
    }
}

void nack_peer_behind(uint32_t load, uint32_t frontier, uint32_t live)
{
    char text[96];
    std::snprintf(text, sizeof text, "peer follow NACK load=%u", load);
    uint32_t f2 = load ? load - 1 : 0;
    if (frontier != 0 && frontier < f2) f2 = frontier;
    const uint32_t below = ring_at_or_below(f2);
    const uint32_t demote = below ? below : f2;
    const bool applied = g_episode_snap_applied != 0;
    const bool hard = applied || live <= demote || live - demote < kNackHardGap || live <= load || demote == 0;
    if (hard) {
        lower_agreed(demote, load);
        g_rb->resolved_through = std::min(g_rb->resolved_through, demote);
        if (RbeHashConfirm* hc = rb_hc()) rbe_hc_reset(hc, demote);
        drop_pin_at_or_above(load);
        g_episode_baseline_matched = 0;
        uint32_t klass = 1, realign = 0;
        bool local_realign = false;
        if (demote != 0 && rbe_snap_ring_has(g_snaps, demote)) {
            klass = 0;
            realign = demote;
            if (load < live || applied) {
                const uint32_t hole = remote_wire_hole_end_after(demote, live);
                if (hole != 0) {
                    // The first snapshot from the hole's end upward, else the
                    // newest one.
                    const uint32_t newest = rbe_snap_ring_newest_tick(g_snaps);
                    uint32_t to = newest;
                    for (uint32_t t = hole; t < newest; ++t) {
                        if (rbe_snap_ring_has(g_snaps, t)) {
                            to = t;
                            break;
                        }
                    }
                    std::fprintf(stderr, "corvalith: rb NACK hole-guard realign_to=%u (demote=%u hole_end=%u)\n", to,
                                 demote, hole);
                    realign = to;
                }
                local_realign = realign != 0;
            }
        }
        g_abort_wire_class = klass;
        g_abort_wire_realign_tick = realign;
        abort_episode(text);
        if (local_realign) {
            std::fprintf(stderr, "corvalith: rb NACK realign (%s) demote=%u realign=%u live_was=%u load=%u\n",
                         applied ? "snap was applied" : "live past refused load", demote, realign, live, load);
            schedule_live_realign(realign, text);
        } else {
            std::fprintf(stderr,
                         "corvalith: rb NACK keep-live demote=%u realign_wire=%u live=%u (snap never applied — no local "
                         "rewind)\n",
                         demote, realign, live);
        }
        if (klass == 0)
            clear_rewind_cooldown(text);
        else
            raise_cooldown(live + 24, text);
        return;
    }
    const uint32_t soft_below = load >= 2 ? ring_at_or_below(load - 1) : 0;
    const uint32_t soft_agreed = soft_below ? soft_below : (load ? load - 1 : 0);
    lower_agreed(soft_agreed, load);
    if (frontier != 0) {
        if (g_peer_resolved_through == 0 || g_peer_resolved_through > frontier) g_peer_resolved_through = frontier;
        g_peer_resolved_gate_expired = 0;
        g_peer_resolved_wait_t0_ms = 0;
        g_past_frontier_sticky = 1;
        g_rb->resolved_through = std::min(g_rb->resolved_through, frontier);
    }
    drop_pin_at_or_above(load);
    g_episode_baseline_matched = 0;
    g_abort_wire_class = 1;
    g_abort_wire_realign_tick = 0;
    abort_episode(text);
    std::fprintf(stderr,
                 "corvalith: rb NACK keep-live deep frontier=%u soft_agreed=%u live=%u load=%u (no demote Live; sticky "
                 "peer gate)\n",
                 frontier, soft_agreed, live, load);
    clear_rewind_cooldown(text);
}

void on_nack(ONetSession* s, const ONetRbSyncEntry& e)
{
    if (!rb_episode_open() || g_rb->epoch != e.rb_epoch || g_rb->follower) return;
    const uint32_t load = e.rb_load, frontier = e.rb_target, live = rb_sim_tick();
    // A NACK refuses this episode's BEGIN, which named the episode's load;
    // its frontier is a tick the peer settled (0: none).
    const uint32_t ceiling = peer_tick_ceiling(s);
    if (load != g_rb->load || frontier > ceiling) {
        if (rb_once(s_nack_ignored_epoch, e.rb_epoch))
            std::fprintf(stderr,
                         "corvalith: rb peer NACK ignored epoch=%u load=%u frontier=%u (episode load=%u, frontier at "
                         "most %u)\n",
                         e.rb_epoch, load, frontier, g_rb->load, ceiling);
        return;
    }
    if (frontier != 0 && uint64_t(frontier) + kRbWindowTicks < live) {
        // A peer further behind than the input ring reaches could follow no
        // episode at all, and lowering the watermarks there would hold every
        // later begin up: the NACK is not believed. A peer that truly refused
        // sends no seal rows, and the seal timeout ends the episode.
        if (rb_once(s_nack_reach_log, e.rb_epoch))
            std::fprintf(stderr,
                         "corvalith: rb peer NACK ignored epoch=%u load=%u frontier=%u (beyond the input ring below "
                         "live %u)\n",
                         e.rb_epoch, load, frontier, live);
        // But while a fork the host saw stands unhealed, such a peer (its
        // frontier still at start-up) refuses every episode, and waiting out
        // the seal would let the fork leave the digests' window: the host's
        // state heals it. The state resync's own BEGIN is never refused so,
        // and no episode ends for one that cannot begin now.
        const uint32_t fork = state_netplay::s_unhealed_fork;
        if (fork != state_netplay::kNpNone && !g_media_kf_episode && state_resync_could_begin(fork)) {
            g_abort_wire_class = 1;
            g_abort_wire_realign_tick = 0;
            abort_episode("the peer refuses below the input ring");
            begin_state_resync(fork, "a fork the peer's episodes cannot reach");
        }
        return;
    }
    if (frontier >= load)
        nack_peer_ahead(s, load, frontier, live);
    else
        nack_peer_behind(load, frontier, live);
}

void drain_rb_sync(ONetSession* s)
{
    while (s->rb_sync_count > 0 && s->rb_sync_tail >= 0 && s->rb_sync_tail < 8) {
        const ONetRbSyncEntry e = s->rb_sync_queue[s->rb_sync_tail];
        s->rb_sync_tail = (s->rb_sync_tail + 1) % 8;
        --s->rb_sync_count;
        if (!g_rb) return;
        switch (e.rb_kind) {
        case kRbSyncCommit: on_commit(s, e); break;
        case kRbSyncAbort: on_abort(e); break;
        case kRbSyncNack: on_nack(s, e); break;
        default:
            begin_follower(e.rb_epoch, e.rb_mismatch, e.rb_load, e.rb_target, int32_t(e.rb_initiator), e.rb_flags);
            break;
        }
    }
}

// ---- stage 8: seal rows ----

void stash_seal_rows(uint32_t epoch, uint32_t base, uint32_t target, uint8_t slot, uint32_t first,
                     const RbInputRow* rows, uint16_t count)
{
    RbStashedSealRows* entry = &g_stash_seal_rows[kRbStashedSealEntries - 1];
    for (RbStashedSealRows& e : g_stash_seal_rows) {
        if (!e.valid) {
            entry = &e;
            break;
        }
    }
    entry->valid = 1;
    entry->epoch = epoch;
    entry->seal_base = base;
    entry->target = target;
    entry->slot = slot;
    entry->first_row = first;
    entry->count = std::min<uint16_t>(count, uint16_t(std::size(entry->rows)));
    std::memcpy(entry->rows, rows, sizeof(RbInputRow) * entry->count);
    if (!g_stash_seal_rows_logged) {
        g_stash_seal_rows_logged = 1;
        std::fprintf(stderr, "corvalith: rb seal_rows stashed epoch=%u slot=%u row_begin=%u n=%u (episode not active yet)\n",
                     epoch, unsigned(slot), first, unsigned(count));
    }
}

void drain_seal_rows(ONetSession* s)
{
    for (;;) {
        uint32_t epoch = 0, base = 0, target = 0, first = 0;
        uint8_t slot = 0;
        uint16_t count = 0;
        uint8_t raw[kONetMaxSealRows * 12] = {};
        if (!onet_session_take_rb_seal_rows(s, &epoch, &base, &target, &slot, &first, raw, &count)) return;
        // This peer's own rows are its inputs as pressed; no peer speaks
        // for them, so such a message is dropped, never merged or kept.
        if (slot == rb_local_slot()) continue;
        RbInputRow rows[kONetMaxSealRows] = {};
        for (uint16_t i = 0; i < count && i < kONetMaxSealRows; ++i) {
            std::memcpy(&rows[i], raw + i * 12, sizeof rows[i]);
            rows[i].reserved = 0;
        }
        if (rb_episode_open() && epoch == g_rb->epoch) {
            if (slot < kRbSlots) merge_seal_rows(epoch, base, target, slot, first, rows, count);
            if (g_rb->phase == kRbPhaseSeal && onet_rb_all_peer_seal_rows_complete(g_rb)) enter_awaiting_baseline();
        } else {
            stash_seal_rows(epoch, base, target, slot, first, rows, count);
        }
    }
}

// ---- stages 9 and 10: baselines and POSTs ----

void drain_baselines(ONetSession* s)
{
    while (s->baseline_count > 0 && s->baseline_tail >= 0 && s->baseline_tail < 8) {
        const ONetBaselineEntry e = s->baseline_queue[s->baseline_tail];
        s->baseline_tail = (s->baseline_tail + 1) % 8;
        --s->baseline_count;
        if (rb_episode_open() && e.rb_epoch == g_rb->epoch) {
            accept_peer_baseline(e.rb_epoch, e.rb_load, e.rb_digest, e.baseline_ready, e.baseline_av, e.baseline_aux);
            continue;
        }
        g_stash_bl_valid = 1;
        g_stash_bl_epoch = e.rb_epoch;
        g_stash_bl_load = e.rb_load;
        g_stash_bl_dig_m = e.rb_digest;
        g_stash_bl_dig_a = e.baseline_ready;
        g_stash_bl_dig_b = e.baseline_av;
        g_stash_bl_dig_c = e.baseline_aux;
        if (!g_stash_bl_logged) {
            g_stash_bl_logged = 1;
            std::fprintf(stderr, "corvalith: rb baseline stashed epoch=%u load=%u dig=%08x (episode not active yet)\n",
                         e.rb_epoch, e.rb_load, e.rb_digest);
        }
    }
}

void drain_posts(ONetSession* s, uint64_t now)
{
    while (s->post_count > 0 && s->post_tail >= 0 && s->post_tail < 8) {
        const ONetPostEntry e = s->post_queue[s->post_tail];
        s->post_tail = (s->post_tail + 1) % 8;
        --s->post_count;
        if (e.rb_epoch == g_last_commit_epoch && g_last_commit_tick && e.rb_target > g_last_commit_tick &&
            !(rb_episode_open() && g_rb->epoch == e.rb_epoch) &&
            (!s_commit_retold_ms || now < s_commit_retold_ms || now - s_commit_retold_ms >= kRaiseRepeatMs)) {
            // The peer verifies past this peer's commit of that epoch: every
            // copy of the COMMIT was lost, and its POST would wait for one of
            // this peer's that never comes. The COMMIT again ends its
            // extension there (a copy it already took changes nothing).
            s_commit_retold_ms = now;
            onet_session_send_rb_sync(s, e.rb_epoch, 0, g_last_commit_tick, 0, 0, kRbSyncCommit, 0);
        }
        if (!rb_episode_open() || e.rb_epoch != g_rb->epoch || g_rb->phase != kRbPhaseVerify) continue;
        if (e.rb_target < g_rb->target && !g_rb->follower && e.rb_target >= g_rb->load &&
            (!g_last_begin_rexmit_ms || now < g_last_begin_rexmit_ms || now - g_last_begin_rexmit_ms >= kRaiseRepeatMs)) {
            // The follower verified a lower tip: it missed the BEGIN that
            // raised the target, and would wait for a POST that never comes.
            // It replays on from its tip.
            g_last_begin_rexmit_ms = now;
            rb_send_sync_raw(g_rb->epoch, e.rb_target + 1, g_rb->load, g_rb->target, uint8_t(std::max(g_rb->edge_slot, 0)),
                             kRbSyncBegin, uint8_t(g_rb->flags & kRbFlagLight));
            if (rb_once(s_raise_repeat_log, g_rb->target))
                std::fprintf(stderr, "corvalith: rb post of tip=%u below ours — target %u told again\n", e.rb_target,
                             g_rb->target);
        }
        if (e.rb_target > g_rb->target && g_rb->follower && onet_rb_can_extend_target(g_rb, e.rb_target)) {
            // The other way round: the initiator verifies a higher tip, so
            // its BEGIN of the raise was lost. Followed as that BEGIN.
            if (rb_once(s_raise_repeat_log, e.rb_target))
                std::fprintf(stderr, "corvalith: rb post of tip=%u above ours — target %u→%u\n", e.rb_target,
                             g_rb->target, e.rb_target);
            begin_follower(g_rb->epoch, g_rb->target + 1, g_rb->load, e.rb_target, g_rb->edge_slot, 0);
            continue;
        }
        if (e.rb_target > g_rb->target) {
            // A follower verifying a higher tip would wait for a POST of it
            // as this peer waits for one of its own: the initiator's target
            // follows it (its BEGIN tells the follower the target again),
            // and a tip either peer cannot reach ends the episode now rather
            // than at the verify timeout.
            const int32_t local = int32_t(rb_local_slot());
            const int32_t slot = g_rb->edge_slot >= 0 ? g_rb->edge_slot : (local == 0 ? 1 : 0);
            const uint32_t ours = g_rb->target;
            if (!g_rb->follower) {
                // The inputs received for the ticks up to the follower's tip
                // are what the extension seals (the tip's own the extension
                // takes in itself).
                for (uint32_t t = ours + 1; t < e.rb_target && t - ours < kRbSealRowsMax; ++t) {
                    host_promote_from_session(slot, t, nullptr);
                    if (local != slot) host_promote_from_session(local, t, nullptr);
                }
            }
            if (!g_rb->follower && psx_netplay_rb_tip_extend(e.rb_target, slot)) {
                if (rb_once(s_raise_repeat_log, e.rb_target))
                    std::fprintf(stderr, "corvalith: rb post of tip=%u above ours — target %u→%u, told the follower\n",
                                 e.rb_target, ours, g_rb->target);
                continue;
            }
            if (!rb_episode_open() || e.rb_epoch != g_rb->epoch || g_rb->phase != kRbPhaseVerify) continue;
            char split[96];
            std::snprintf(split, sizeof split, "verify tip split (peer POST of tip=%u, ours %u)", e.rb_target, ours);
            abort_episode_realign(split);
            return;
        }
        if (e.rb_target != g_rb->target) {
            if (rb_once(s_stale_log_tip, g_rb->target))
                std::fprintf(stderr, "corvalith: rb post ignore stale tip=%u (episode tip=%u dig_m=%08x)\n",
                             e.rb_target, g_rb->target, e.rb_digest);
            continue;
        }
        g_peer_post_ok = 1;
        g_peer_post_digest = e.rb_digest;
        g_peer_post_av = e.post_av;
        if (!g_local_post_sent) continue;
        if (g_verify_wait_ms && now >= g_verify_wait_ms && now - g_verify_wait_ms <= kRttSampleMaxMs) {
            const uint32_t sample = uint32_t(now - g_verify_wait_ms);
            rb_note_rtt_sample(sample);
        }
        char text[96];
        if (g_post_digest == e.rb_digest && g_post_av == e.post_av) {
            ownership_on_post_match(g_rb->target);
            continue;
        }
        if (g_post_digest != e.rb_digest)
            std::snprintf(text, sizeof text, "post core diverge local=%08x peer=%08x", g_post_digest, e.rb_digest);
        else
            std::snprintf(text, sizeof text, "post av diverge local=%08x peer=%08x", g_post_av, e.post_av);
        abort_episode_realign(text);
    }
}

// ---- stage 13: the tip-hold poll ----

bool held_remote(ONetSession* s, uint32_t through)
{
    const RbBinding* b = rb_binding();
    const int32_t count = rb_slot_count(2);
    const uint32_t slots = uint32_t(std::clamp<int32_t>(count < 1 ? 2 : count, 1, int32_t(kRbSlots)));
    const uint32_t local = rb_local_slot();
    for (uint32_t slot = 0; slot < slots; ++slot) {
        if (slot == local) continue;
        const RbInputRow* row = b && b->contract_ref ? &b->contract_ref->rows[slot][through % kRbWindowTicks] : nullptr;
        if (row && row->valid && row->tick == through) {
            if (row->buttons != 0xFFFF) return true;
            continue;
        }
        ONetInputFrame f{};
        if (onet_session_peek_remote_input(s, int32_t(slot), rb_wire_frame(through), &f) == 1 && f.length > 1 &&
            uint16_t(f.data[0] | f.data[1] << 8) != 0xFFFF)
            return true;
    }
    return false;
}

void commit_tip_hold(void)
{
    if (!flush_tip_hold_deferred_rereplay()) finalize_tip_hold();
}

void poll_tip_hold_finalize(ONetSession* s, uint64_t now)
{
    const uint32_t through = g_rb->target;
    const uint32_t quiet_until = g_rb->target + g_rb->invent_slack;
    const uint32_t frames = g_rb->tip_hold_frames;
    const uint32_t sim = rb_sim_tick();
    const bool held_local = g_np.host_pad_valid && g_np.host_pad != 0xFFFF;
    const bool remote_held = held_remote(s, through);
    const bool held = held_local || remote_held;
    if (g_tip_hold_block_quiet == 1 && !held && !tip_hold_wire_pending_release(through)) g_tip_hold_block_quiet = 0;
    const bool pending = tip_hold_wire_pending_release(through) || g_tip_hold_block_quiet;
    ONetSessionStats st{};
    onet_session_get_stats(s, &st);
    const uint32_t remote_tip = st.remote_wire;

    if (g_tip_hold_enter_ms) {
        const uint64_t elapsed = now >= g_tip_hold_enter_ms ? now - g_tip_hold_enter_ms : 0;
        if (!held && !pending && remote_tip <= through && g_tip_hold_coalesce_n >= 2 && elapsed >= 100) {
            std::fprintf(stderr, "corvalith: rb tip-hold THRASH CAP %u ms (coalesce_n=%u) — commit through=%u\n", 100u,
                         g_tip_hold_coalesce_n, through);
            commit_tip_hold();
            return;
        }
        if (elapsed >= 250) {
            const bool ahead = remote_tip > through;
            const bool near = remote_tip <= through + 24;
            const bool race_ahead = ahead && near && elapsed < 400;
            const bool race_rereplay = remote_tip > through + 24 && g_tip_hold_rereplay_pending && elapsed < 400;
            const uint64_t cap = ahead && remote_tip >= through + 8 ? 400 : remote_held && !held_local ? 500 : 2000;
            if (!((race_ahead || race_rereplay || (near && held)) && elapsed < cap)) {
                const char* name;
                uint64_t number;
                if (ahead && elapsed >= 400 && elapsed < 2000) {
                    name = "DEFER-PEER";
                    number = 400;
                } else if (!near && (ahead || g_tip_hold_rereplay_pending || held) && elapsed < cap) {
                    name = "RACE";
                    number = 24;
                } else if (elapsed < cap || cap == 2000) {
                    name = elapsed < 2000 ? "SAFETY" : "ABSOLUTE";
                    number = elapsed < 2000 ? 250 : 2000;
                } else {
                    name = ahead && remote_tip >= through + 8 ? "PEER-AHEAD" : "REMOTE-HELD";
                    number = cap;
                }
                std::fprintf(stderr,
                             "corvalith: rb tip-hold %s CAP %u — commit through=%u held=%d pending=%d held_local=%d "
                             "held_remote=%d remote_tip=%u sim=%u\n",
                             name, unsigned(number), through, int(held), int(pending), int(held_local),
                             int(remote_held), remote_tip, sim);
                commit_tip_hold();
                return;
            }
            if (race_rereplay) {
                if (rb_once(s_wait_race_rereplay, through))
                    std::fprintf(stderr,
                                 "corvalith: rb tip-hold RACE deferred (rereplay pending) through=%u elapsed=%u ms "
                                 "remote_tip=%u — wait coalesce (cap %u ms)\n",
                                 through, unsigned(elapsed), remote_tip, 400u);
            } else if (race_ahead && g_tip_hold_rereplay_pending) {
                if (rb_once(s_wait_defer_coalesce, through))
                    std::fprintf(stderr,
                                 "corvalith: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u — flush "
                                 "after %u ms coalesce\n",
                                 through, unsigned(elapsed), remote_tip, unsigned(cap));
            } else if (race_ahead) {
                if (rb_once(s_wait_defer_bare, through))
                    std::fprintf(stderr,
                                 "corvalith: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u — flush "
                                 "after %u ms (bare peer-ahead; no ABSOLUTE 2000)\n",
                                 through, unsigned(elapsed), remote_tip, unsigned(cap));
            } else if (held) {
                if (rb_once(s_wait_safety, through))
                    std::fprintf(stderr,
                                 "corvalith: rb tip-hold SAFETY deferred (digital held) through=%u elapsed=%u ms "
                                 "held_local=%d held_remote=%d remote_tip=%u\n",
                                 through, unsigned(elapsed), int(held_local), int(remote_held), remote_tip);
            }
        }
    }
    if (g_tip_hold_until && sim > g_tip_hold_until && !held && remote_tip <= through) {
        commit_tip_hold();
        return;
    }
    if (sim < quiet_until || held || pending || remote_tip > through) {
        g_tip_hold_quiet_t0_ms = 0;
        return;
    }
    if (!g_tip_hold_quiet_t0_ms) g_tip_hold_quiet_t0_ms = now;
    if (frames == 0) return;
    const uint64_t quiet = std::clamp<uint64_t>(uint64_t(frames) * 1000 / 60, 100, 150);
    if (now >= g_tip_hold_quiet_t0_ms + quiet) commit_tip_hold();
}

// ---- stage 12: phase actions ----

bool phase_actions(ONetSession* s, uint64_t now)
{
    switch (g_rb->phase) {
    case kRbPhaseSeal:
        export_local_seals();
        maybe_rexmit_begin();
        if (g_rb->phase == kRbPhaseSeal && g_seal_wait_ms && now >= g_seal_wait_ms &&
            now - g_seal_wait_ms >= kSealTimeoutMs)
            abort_episode("seal timeout (peer missing snap / NACK lost)");
        break;
    case kRbPhaseAwaitingBaseline:
        apply_stashed_baseline();
        maybe_send_baseline();
        maybe_enter_replay();
        // A keyframe still on its way has its own, longer budget; the
        // baseline's counts from its arrival.
        if (g_rb->phase == kRbPhaseAwaitingBaseline && g_media_kf_episode &&
            (!g_media_kf_ready || session_state_busy(s))) {
            if (!g_keyframe_wait_ms) g_keyframe_wait_ms = now;
            g_baseline_wait_ms = now;
            if (now >= g_keyframe_wait_ms && now - g_keyframe_wait_ms >= kKeyframeTimeoutMs)
                abort_episode("keyframe timeout (state transfer stalled)");
            break;
        }
        // Until both baselines and every seal row are in; the ready
        // handshake after that keeps its own budget.
        if (g_rb->phase == kRbPhaseAwaitingBaseline &&
            !(g_peer_baseline_ok && g_local_baseline_sent && onet_rb_all_peer_seal_rows_complete(g_rb)) &&
            g_baseline_wait_ms && now >= g_baseline_wait_ms && now - g_baseline_wait_ms >= kBaselineTimeoutMs)
            abort_episode("baseline timeout (peer baseline missing)");
        break;
    case kRbPhaseLive:
        if (g_stash_begin_valid) apply_stashed_begin();
        break;
    case kRbPhaseReplay:
        if (g_local_baseline_sent && !g_local_post_sent) {
            if (g_rb->follower)
                send_baseline_burst(true, kBaselineBurst, true);
            else if (!g_peer_baseline_ready)
                send_baseline_burst(false, kBaselineBurst, true);
        }
        if (g_rb->phase == kRbPhaseReplay && g_replay_progress_ms && now >= g_replay_progress_ms &&
            now - g_replay_progress_ms >= kReplayStallMs)
            abort_episode("replay stall (no finish_frame after resume)");
        break;
    case kRbPhaseVerify:
        if (!g_local_post_sent || g_peer_post_ok) break;
        if (maybe_abandon_tip_extend()) return false;
        if (!g_post_rexmit_logged) {
            g_post_rexmit_logged = 1;
            std::fprintf(stderr, "corvalith: rb verify wait peer POST core=%08x\n", g_post_digest);
        }
        if (s->state == 3) {
            uint8_t frame[kONetMaxDatagram];
            const int32_t n = onet_proto_encode_rb_post(frame, sizeof frame, s->magic, s->session_word,
                                                        s->local_slot, g_rb->epoch, g_rb->target, g_post_digest,
                                                        g_post_av, 1);
            if (n > 0) onet_transport_send(&s->transport, frame, size_t(n));
        }
        if (!g_verify_wait_ms)
            g_verify_wait_ms = now;
        else if (now >= g_verify_wait_ms && now - g_verify_wait_ms >= kVerifyTimeoutMs)
            abort_episode_realign("verify timeout (peer POST missing)");
        break;
    default: break;
    }
    return true;
}

} // namespace

void state_rollback::drain_peer_resolved(ONetSession* s)
{
    constexpr int32_t ring = int32_t(sizeof ONetSession::resolved_queue / sizeof ONetSession::resolved_queue[0]);
    while (s->resolved_count > 0 && s->resolved_tail >= 0 && s->resolved_tail < ring) {
        const uint32_t tick = s->resolved_queue[s->resolved_tail];
        s->resolved_tail = (s->resolved_tail + 1) % ring;
        --s->resolved_count;
        if (tick != 0 && peer_tick_plausible(s, "RESOLVED", tick, s_resolved_ignored_tick)) note_peer_resolved(tick);
    }
}

void state_netplay::netplay_rb_pump_reset(void)
{
    s_miss_log = s_stale_log_tip = kRbNoTick;
    s_nack_ignored_epoch = kRbNoTick;
    s_resolved_ignored_tick = s_commit_ignored_tick = 0;
    s_wait_race_rereplay = s_wait_defer_coalesce = s_wait_defer_bare = s_wait_safety = kRbNoTick;
    s_commit_retold_ms = 0;
}

extern "C" void psx_netplay_rb_pump(void)
{
    ONetSession* s = rb_session();
    if (!rb_binding() || !s || !g_rb) return;
    const uint64_t now = rb_now_ms();
    media_kf_host_drive(s);
    platform_kf_stream(s);
    drain_peer_resolved(s);
    if (RbeHashConfirm* hc = rb_hc()) rbe_hc_heal_stale_gap(hc);
    advance_agreed_watermark_from_hc();
    if (g_local_advertised_through != 0 && g_peer_resolved_through < g_local_advertised_through &&
        (!g_peer_resolved_hb_last_ms || g_peer_resolved_hb_last_ms > now ||
         now - g_peer_resolved_hb_last_ms >= kResolvedHeartbeatMs))
        advertise_agreed_resolved(g_local_advertised_through);
    drain_rb_sync(s);
    drain_seal_rows(s);
    drain_baselines(s);
    drain_posts(s, now);
    repeat_follow_nack();
    if (!phase_actions(s, now)) return;
    if (g_rb->phase == kRbPhaseTipHold) {
        if (maybe_abandon_tip_extend()) return;
        poll_tip_hold_finalize(s, now);
    }
}
