// The rollback engine's follower and the way into the replay. A peer that
// receives the leader's BEGIN decides here whether it can follow: it must
// hold the load tick's snapshot (or be allowed to skip it), must not be past
// its confirmed frontier and must not sit in an FMV lockstep window; if not,
// it refuses with a NACK. When both peers began at once, the lower
// initiating slot wins. A BEGIN for the episode already running may extend
// its target. After the seal rows are complete both sides load the snapshot,
// exchange baseline digests of the loaded machine and compare them; the
// follower acknowledges with a ready baseline, the leader answers with its
// own (the GO), and both arm the first replayed tick with the sealed inputs.
// The replay beyond that tick is the game host's to drive.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/bus.h"
#include "runtime/devices/devices.h"
#include "state/rollback/rollback_engine.h"
#include "state/state_sections.h"

using namespace state_rollback;

namespace {

constexpr uint64_t kRexmitMs = 40;
constexpr int kBurst = 8;
constexpr uint32_t kNackSeries = 24;         // NACKs of one refusal, the first included
constexpr uint32_t kRefusalSummaryEvery = 32;
constexpr uint64_t kSealWaitLogMs = 500;
constexpr uint64_t kReadyBudgetMs = 4000;    // while the round trip is at most 400 ms
constexpr uint32_t kReadyBudgetRttMax = 400;
constexpr uint64_t kReadyBudgetCapMs = 12000;
constexpr uint32_t kHealSpanMax = 4;         // a heal keyframe episode reaches at most this past its load
constexpr size_t kSealWaitTailMax = 52;

// A stamp of 0 or in the future lets the next copy go at once.
bool rexmit_due(uint64_t stamp, uint64_t now)
{
    return stamp == 0 || stamp > now || now - stamp >= kRexmitMs;
}

uint32_t ring_oldest(void)
{
    return g_snaps && g_snaps->count ? rbe_snap_ring_oldest_tick(g_snaps) : 0;
}

// The hash-confirm window's confirmed tick, when it confirms anything.
bool hc_confirmed(uint32_t* tick)
{
    const RbeHashConfirm* hc = rb_hc();
    if (!hc || !hc->active || hc->confirmed_through == kRbNoTick) return false;
    *tick = hc->confirmed_through;
    return true;
}

// What this peer has settled: the agreed watermark, else the window's
// confirmed tick, each only while the ring still reaches back to it.
bool settled_tick(uint32_t* out)
{
    const uint32_t oldest = ring_oldest();
    uint32_t t = 0;
    if (g_agreed_valid && g_agreed_through >= oldest) {
        *out = g_agreed_through;
        return true;
    }
    if (hc_confirmed(&t) && t >= oldest) {
        *out = t;
        return true;
    }
    return false;
}

// A refusal of steps that log their own line: one NACK now, the pump repeats it.
void nack_now(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t slot)
{
    g_follow_nack_pending = 1;
    g_follow_nack_epoch = epoch;
    g_follow_nack_mismatch = mismatch;
    g_follow_nack_load = load;
    g_follow_nack_slot = slot;
    send_follow_nack(epoch, mismatch, load, slot, true);
    g_follow_nack_sends = 1;
}

// The tie-break log: one line per pair of epochs, repeats only counted.
void log_tie_break_win(uint32_t our, uint32_t peer)
{
    if (our == s_win_log_our && peer == s_win_log_peer) {
        ++s_win_suppressed;
        return;
    }
    if (s_win_suppressed)
        std::fprintf(stderr, "corvalith: rb tie-break WIN (suppressed %u repeats)\n", s_win_suppressed);
    s_win_suppressed = 0;
    s_win_log_our = our;
    s_win_log_peer = peer;
    std::fprintf(stderr, "corvalith: rb tie-break WIN our epoch=%u over peer epoch=%u (slot %u beats %u) — drop\n", our,
                 peer, our & 7u, peer & 7u);
}

// A BEGIN of the running episode that reaches further (or asks for a
// re-replay of the same tip): the follower extends its own span.
void follow_tip_extension(uint32_t mismatch, uint32_t target, int32_t slot, uint8_t flags)
{
    ONetRbEpisode* ep = g_rb;
    const int32_t phase = ep->phase;
    const uint32_t old = ep->target;
    rb_in_fmv_defer_rewind_window(); // for its FMV tracking
    if (rb_in_fmv_lockstep_window()) {
        if (phase == kRbPhaseTipHold) {
            std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW REFUSED epoch=%u %u→%u — FMV lockstep (tip-hold commit)\n",
                         ep->epoch, old, target);
            finalize_tip_hold();
        } else {
            std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW REFUSED epoch=%u %u→%u — FMV lockstep (keep target)\n",
                         ep->epoch, old, target);
        }
        return;
    }
    const bool extension = target > old;
    if (extension && !onet_rb_can_extend_target(ep, target)) {
        if (phase == kRbPhaseTipHold) {
            std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW SPAN CAP epoch=%u %u→%u — tip-hold commit\n", ep->epoch,
                         old, target);
            if (!flush_tip_hold_deferred_rereplay()) finalize_tip_hold();
        }
        return;
    }
    const bool behind = old < rb_sim_tick();
    rb_clear_post_state();
    const int32_t local = rb_has_local_slot() ? int32_t(rb_local_slot()) : -1;
    if (extension) {
        for (uint64_t t = uint64_t(old) + 1; t <= target; ++t) host_promote_from_session(slot, uint32_t(t), nullptr);
        if (local >= 0 && local != slot)
            for (uint64_t t = uint64_t(old) + 1; t <= target; ++t) host_promote_from_session(local, uint32_t(t), nullptr);
    }
    host_promote_from_session(slot, mismatch, nullptr);
    if (extension && !onet_rb_extend_target(ep, target)) return;

    const bool rereplay = (flags & kRbFlagRereplay) || (phase == kRbPhaseTipHold && behind);
    if (slot >= 0) {
        if (extension) onet_rb_resign_slot_range(ep, uint32_t(slot), old + 1, target);
        onet_rb_resign_slot_range(ep, uint32_t(slot), mismatch, mismatch);
    }
    export_local_seals();
    std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW epoch=%u %u→%u slot=%d rereplay=%d\n", ep->epoch, old,
                 target, slot, rereplay ? 1 : 0);

    const uint32_t from_tick = mismatch ? mismatch - 1 : old;
    const uint32_t prefer = mismatch ? mismatch : old + 1;
    if (rereplay && phase == kRbPhaseTipHold && extension) {
        if (g_tip_hold_rereplay_pending) {
            if (g_tip_hold_rereplay_from) g_tip_extend_from_tick = g_tip_hold_rereplay_from;
        } else {
            g_tip_hold_rereplay_pending = 1;
            g_tip_hold_rereplay_from = g_tip_extend_from_tick = old;
        }
        if (mismatch && (g_tip_hold_rereplay_mismatch == 0 || mismatch < g_tip_hold_rereplay_mismatch))
            g_tip_hold_rereplay_mismatch = mismatch;
        std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW rereplay DEFER epoch=%u from=%u tip=%u slot=%d\n",
                     ep->epoch, g_tip_hold_rereplay_from, target, slot);
    } else if (rereplay && phase == kRbPhaseTipHold) {
        g_tip_hold_rereplay_pending = 0;
        g_tip_hold_rereplay_from = 0;
        g_tip_hold_rereplay_mismatch = 0;
        g_tip_extend_from_tick = from_tick;
        schedule_episode_rereplay(prefer);
        std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW flush-rereplay epoch=%u prefer_plus=%u tip=%u slot=%d\n",
                     ep->epoch, prefer, target, slot);
    } else if (rereplay) {
        if (phase == kRbPhaseSeal || phase == kRbPhaseAwaitingBaseline) {
            schedule_episode_rereplay(old + 1);
        } else if (!extension && g_tip_extend_rereplay && phase == kRbPhaseReplay && target == ep->target) {
            std::fprintf(stderr,
                         "corvalith: rb tip-extend FOLLOW rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already "
                         "repairing)\n",
                         ep->epoch, prefer, target);
        } else {
            g_tip_extend_from_tick = from_tick;
            schedule_episode_rereplay(prefer);
            std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW rereplay epoch=%u %u→%u prefer_plus=%u (phase=%d)\n",
                         ep->epoch, old, target, prefer, phase);
        }
    } else if (extension && phase == kRbPhaseVerify) {
        replay_on_from_tip(old);
        std::fprintf(stderr, "corvalith: rb tip-extend FOLLOW Verify→Replay epoch=%u %u→%u first=%u (no snap)\n",
                     ep->epoch, old, target, old + 1);
        return;
    } else if (phase != kRbPhaseTipHold) {
        return;
    }

    g_tip_hold_until = std::max(g_tip_hold_until, target + ep->tip_hold_frames);
    if (phase == kRbPhaseTipHold || !rereplay) {
        if (phase == kRbPhaseTipHold) ++g_tip_hold_coalesce_n;
        g_tip_hold_block_quiet = 0;
    } else {
        g_tip_hold_quiet_t0_ms = 0;
        g_tip_hold_block_quiet = 0;
    }
}

// The digests of the loaded machine go to the peer.
void send_first_baseline(ONetRbEpisode* ep, CPUState* cpu)
{
    CoreDigestParts core;
    netplay_core_digest_parts(cpu, &core);
    g_local_baseline_digest = core.core;
    g_local_baseline_av = netplay_av_digest();
    g_local_baseline_aux = netplay_baseline_ext_digest();
    g_local_baseline_sent = 1;
    g_baseline_handshake_ms = rb_now_ms();
    g_last_baseline_burst_ms = 0;
    const bool light = (ep->flags & kRbFlagLight) != 0;
    const int burst = light ? 1 : kBurst;
    send_baseline_burst(false, burst, false);

    uint32_t mdec = 0;
    if (const uint64_t n = state_mdec_record_bytes()) {
        if (auto* p = static_cast<uint8_t*>(std::malloc(size_t(n)))) {
            mdec_snapshot_write(p);
            mdec = netplay_digest_bytes(p, n);
            std::free(p);
        }
    }
    SioDigestParts sio;
    netplay_sio_digest_parts(&sio);
    std::fprintf(stderr,
                 "corvalith: rb baseline sent load=%u core=%08x av=%08x ext=%08x cd=%08x (burst=%d light=%u) parts "
                 "cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x spu=%08x mdec=%08x aux=%08x spad=%08x dma=%08x "
                 "sio=%08x sioP=%08x/%08x/%08x/%08x/%08x\n",
                 ep->load, g_local_baseline_digest, g_local_baseline_av, g_local_baseline_aux, netplay_cdrom_digest(),
                 burst, light ? 1u : 0u, core.cpu, core.clk, core.tim, core.ram, core.dirty, netplay_spu_digest(), mdec,
                 netplay_aux_digest(), netplay_digest_bytes(scratchpad, sizeof scratchpad), netplay_dma_digest(),
                 netplay_sio_digest(), sio.regs, sio.pads, sio.mc, sio.fsm_pace, sio.fsm_meta);
}

// Which slot's rows have not been confirmed, for the wait line.
void log_seal_wait(const ONetRbEpisode* ep)
{
    char tail[kSealWaitTailMax + 16] = "";
    const uint32_t slots = std::min<uint32_t>(uint32_t(rb_slot_count(2)), kRbSlots);
    const uint64_t want = ep->sealed_count >= 64 ? ~uint64_t(0) : (uint64_t(1) << ep->sealed_count) - 1;
    for (uint32_t s = 0; s < slots && std::strlen(tail) < kSealWaitTailMax; ++s) {
        if (s == ep->local_slot) continue;
        const size_t used = std::strlen(tail);
        std::snprintf(tail + used, sizeof tail - used, " slot%d=%u", int(s),
                      (ep->sealed_mask[s] & want) == want ? 1u : 0u);
    }
    std::fprintf(stderr, "corvalith: rb waiting peer seal rows base=%u span=%u%s\n", ep->seal_base, ep->sealed_count,
                 tail);
}

// The ready handshake's patience: 4 s, or ten round trips up to 12 s (the
// round trip being the quickest recent POST exchange).
uint64_t ready_budget_ms(void)
{
    if (g_rb_rtt_ms <= kReadyBudgetRttMax) return kReadyBudgetMs;
    return std::min<uint64_t>(uint64_t(g_rb_rtt_ms) * 10, kReadyBudgetCapMs);
}

// Waits for the peer's ready flag; true once the budget is spent.
bool ready_timed_out(uint64_t now)
{
    const uint64_t since = g_baseline_handshake_ms ? g_baseline_handshake_ms : now;
    return now >= since && now - since >= ready_budget_ms();
}

void replay_entry(ONetRbEpisode* ep)
{
    rbe_hc_reset(rb_hc(), ep->load);
    ep->phase = kRbPhaseReplay;
    g_local_post_sent = 0;
    g_peer_post_ok = 0;
    g_post_rexmit_logged = 0;
    const int follower = ep->follower;
    if (ep->target == ep->load) {
        rb_set_sim_tick(ep->load);
        g_needs_advance = 0;
        std::fprintf(stderr,
                     "corvalith: rb replay empty span load=target=%u (resume_pending=%d peer_ready=%d follower=%d)\n",
                     ep->load, int(g_pending_resume_valid), int(g_peer_baseline_ready), follower);
        if (!g_pending_resume_valid) {
            enter_verify_at_tip(ep->load);
        } else {
            g_empty_span_verify_pending = 1;
            std::fprintf(stderr, "corvalith: rb empty span defer verify (flush_resume will POST)\n");
        }
        return;
    }
    rb_set_sim_tick(ep->load + 1);
    arm_replay_tick(ep->load + 1);
    std::fprintf(stderr,
                 "corvalith: rb replay %u..%u (first_arm=%u resume_pending=%d peer_ready=%d follower=%d "
                 "hc_primed_after=%u)\n",
                 ep->load, ep->target, ep->load + 1, int(g_pending_resume_valid), int(g_peer_baseline_ready), follower,
                 ep->load);
}

} // namespace

// ---- following a BEGIN ----

namespace {

// What a peer's BEGIN may name: an epoch that peer began and that has not
// been aborted, a span the seal table holds (a raise of the running
// episode's target is held to the table where it is followed), and a load
// within the input ring around the live tick. Why not, or null.
const char* begin_out_of_bounds(uint32_t epoch, uint32_t load, uint32_t target, bool running)
{
    const uint32_t initiator = epoch & 7u;
    if (initiator == rb_local_slot() || initiator >= uint32_t(std::min<int32_t>(rb_slot_count(2), kRbSlots)))
        return "epoch not of the peer's slot";
    if (rb_epoch_aborted(epoch)) return "epoch aborted";
    if (!running && (target < load || target - load >= kRbSealRowsMax)) return "span out of bounds";
    const uint64_t live = rb_sim_tick();
    // The ring, not the reach this peer keeps for its own loads: the peer's
    // live tick may run a few ahead of this one.
    if (uint64_t(load) + kRbWindowTicks < live || uint64_t(load) > live + kRbWindowTicks) return "load out of reach";
    return nullptr;
}

} // namespace

void state_rollback::begin_follower(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
                                    int32_t edge_slot, uint8_t flags)
{
    if (!rb_engine_ready()) return;
    ONetRbEpisode* ep = g_rb;
    const int32_t entry_phase = ep->phase;

    const bool running = entry_phase != kRbPhaseLive && epoch == ep->epoch && load == ep->load;
    if (const char* why = begin_out_of_bounds(epoch, load, target, running)) {
        if (rb_once(s_begin_bounds_log, epoch))
            std::fprintf(stderr, "corvalith: rb follow REFUSED epoch=%u load=%u target=%u — %s\n", epoch, load, target,
                         why);
        // The refusal of an open episode's own epoch would end it: a NACK
        // goes only to epochs this peer is not in.
        if (epoch != ep->epoch || entry_phase == kRbPhaseLive) nack_now(epoch, mismatch, load, edge_slot);
        return;
    }

    if (entry_phase != kRbPhaseLive && epoch == ep->epoch && load == ep->load &&
        (target > ep->target || ((flags & kRbFlagRereplay) && target == ep->target))) {
        follow_tip_extension(mismatch, target, edge_slot, flags);
        return;
    }
    if (entry_phase == kRbPhaseTipHold && epoch != ep->epoch) {
        std::fprintf(stderr, "corvalith: rb tip-hold yield FOLLOW new epoch=%u (was epoch=%u) — tip-hold commit\n",
                     epoch, ep->epoch);
        finalize_tip_hold();
    }

    // A peer that took part in this peer's episode (its baseline came) and
    // begins a newer one of its own has left it: its POST will never come,
    // and waiting for the verify timeout would only stall both.
    if ((ep->phase == kRbPhaseReplay || ep->phase == kRbPhaseVerify) && !ep->follower && g_peer_baseline_ok &&
        (epoch >> 3) > (ep->epoch >> 3)) {
        std::fprintf(stderr, "corvalith: rb peer left epoch=%u for its epoch=%u — this peer's episode ends\n", ep->epoch,
                     epoch);
        g_abort_wire_class = 0;
        g_abort_wire_realign_tick = 0;
        abort_episode("peer left the episode");
    }

    // Both peers began at once: the lower initiating slot (an epoch's low
    // three bits) keeps its episode.
    if (ep->phase != kRbPhaseLive && !ep->follower && epoch != ep->epoch) {
        const uint32_t ours = ep->epoch & 7u, theirs = epoch & 7u;
        if (theirs < ours && (ep->phase == kRbPhaseSeal || ep->phase == kRbPhaseAwaitingBaseline)) {
            std::fprintf(stderr, "corvalith: rb tie-break YIELD our epoch=%u to peer epoch=%u (slot %u beats %u%s)\n",
                         ep->epoch, epoch, theirs, ours, g_episode_snap_applied ? "; post-snap" : "");
            g_abort_wire_class = 0;
            g_abort_wire_realign_tick = 0;
            abort_episode("tie-break yield (dual initiation)");
            clear_rewind_cooldown("tie-break yield");
        } else if (ours < theirs) {
            log_tie_break_win(ep->epoch, epoch);
            return;
        }
    }

    const bool idle = ep->phase == kRbPhaseLive;
    if (idle && epoch == g_last_commit_epoch) {
        follow_refuse_nack(epoch, mismatch, load, edge_slot, "already committed (zombie epoch)");
        return;
    }
    if (idle && g_agreed_valid && load < g_agreed_through) {
        // When the peer committed our last episode lower than we did, the
        // ticks past its commit were never agreed: its begin from there is
        // the way back to one state, and refusing it would leave neither
        // side a load the other accepts.
        const bool unilateral = g_last_commit_epoch != kRbNoTick && g_peer_commit_epoch == g_last_commit_epoch &&
                                g_peer_commit_tick < g_agreed_through && load >= g_peer_commit_tick;
        if (!unilateral) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "behind agreed tip=%u (zombie load)", g_agreed_through);
            follow_refuse_nack(epoch, mismatch, load, edge_slot, reason);
            return;
        }
        std::fprintf(stderr,
                     "corvalith: rb follow epoch=%u load=%u below agreed tip=%u — the peer committed epoch=%u only "
                     "through %u (unilateral tip rolled back)\n",
                     epoch, load, g_agreed_through, g_peer_commit_epoch, g_peer_commit_tick);
        g_agreed_through = load;
        g_agreed_span_lo = std::min(g_agreed_span_lo, load);
        ep->resolved_through = std::min(ep->resolved_through, load);
    }
    if (!idle) {
        if (epoch == g_last_commit_epoch || epoch == ep->epoch) return;
        // Followed once this peer is idle again.
        g_stash_begin_valid = 1;
        g_stash_begin_epoch = epoch;
        g_stash_begin_mismatch = mismatch;
        g_stash_begin_load = load;
        g_stash_begin_target = target;
        g_stash_begin_slot = edge_slot;
        g_stash_begin_flags = flags;
        if (!g_stash_begin_logged) {
            g_stash_begin_logged = 1;
            std::fprintf(stderr,
                         "corvalith: rb BEGIN stashed epoch=%u load=%u target=%u (local episode still active — apply "
                         "when idle)\n",
                         epoch, load, target);
        }
        return;
    }

    rb_in_fmv_defer_rewind_window(); // for its FMV tracking
    const bool kf_on = rb_media_kf_enabled() != 0;
    const bool media = (flags & kRbFlagMediaKf) != 0;
    const bool heal = media || rb_want_heal_kf(mismatch, load);
    if (rb_in_fmv_lockstep_window() && !(heal && kf_on)) {
        std::fprintf(stderr, "corvalith: rb follow REFUSED epoch=%u load=%u — FMV lockstep%s\n", epoch, load,
                     g_fmv_unmatched_desync ? " [DESYNC hold]" : "");
        nack_now(epoch, mismatch, load, edge_slot);
        return;
    }
    if (media && !kf_on) {
        std::fprintf(stderr, "corvalith: rb follow REFUSED epoch=%u — MEDIA-KF disabled but peer requested media episode\n",
                     epoch);
        nack_now(epoch, mismatch, load, edge_slot);
        return;
    }
    if (!media && !kf_on && rb_heal_kf_condition(mismatch, load)) {
        std::fprintf(stderr,
                     "corvalith: rb follow REFUSED epoch=%u load=%u mismatch=%u — FMV media-range (lo=%u hi=%u "
                     "settle_until=%u)\n",
                     epoch, load, mismatch, g_fmv_media_lo, g_fmv_media_hi, g_fmv_settle_until);
        nack_now(epoch, mismatch, load, edge_slot);
        return;
    }

    if (!rbe_snap_ring_has(g_snaps, load)) {
        const bool chain_tip = g_ownership_skip_snap && g_agreed_valid && g_agreed_through == load;
        if (!chain_tip && !(kf_on && heal && rb_local_slot() != 0)) {
            std::fprintf(stderr, "corvalith: rb follow REFUSED epoch=%u load=%u — snap missing (ring count=%u newest=%u)\n",
                         epoch, load, g_snaps ? g_snaps->count : 0u, g_snaps ? rbe_snap_ring_newest_tick(g_snaps) : 0u);
            nack_now(epoch, mismatch, load, edge_slot);
            return;
        }
        std::fprintf(stderr, "corvalith: rb follow skip-snap load=%u (ownership chain tip)\n", load);
    }

    rbe_hc_heal_stale_gap(rb_hc());
    heal_agreed_watermark_if_aged_out();
    advance_agreed_watermark_from_hc();
    uint32_t frontier = 0;
    if (settled_tick(&frontier)) {
        frontier = std::max(frontier, ep->resolved_through);
        if (frontier < load) {
            // Past what this peer has settled: only a keyframe makes both sides equal there.
            const bool keyframe = kf_on && (media || rb_fmv_tick_unsafe_for_episode(load) ||
                                            rb_fmv_tick_unsafe_for_episode(mismatch));
            if (!keyframe) {
                std::fprintf(stderr, "corvalith: rb follow REFUSED epoch=%u load=%u — past frontier=%u (unconfirmed tip)\n",
                             epoch, load, frontier);
                nack_now(epoch, mismatch, load, edge_slot);
                return;
            }
            std::fprintf(stderr, "corvalith: rb follow MEDIA-KF allow load=%u past frontier=%u (keyframe reconciles)\n",
                         load, frontier);
        }
    }

    const RbBeginRecord begin{epoch, mismatch, load, target, edge_slot, 0, 1, uint8_t(flags & kRbFlagLight), 0};
    g_epoch = std::max(g_epoch, epoch >> 3);
    onet_rb_begin_episode(ep, &begin);
    rb_restart_cushion_rebuild();
    clear_episode_wire_state();
    g_post_fmv_heal_kf = 0;
    if (kf_on && (media || rb_want_heal_kf(mismatch, load))) {
        g_media_kf_episode = 1;
        g_media_kf_ready = g_media_kf_host_armed = g_media_kf_sending = 0;
        // A heal keyframe episode only installs the keyframe at its load.
        if (media && !(target < load || load >= mismatch || load + kHealSpanMax < target) && rb_post_fmv_heal_eligible()) {
            g_post_fmv_heal_kf = 1;
            g_post_fmv_heal_fork_tick = mismatch;
        }
    }
    clear_episode_start(target);
    if (g_stash_begin_valid && g_stash_begin_epoch == epoch) g_stash_begin_valid = g_stash_begin_logged = 0;
    onet_rb_seal_inputs(ep, load, target);
    g_seal_wait_ms = rb_now_ms();
    export_local_seals();
    std::fprintf(stderr,
                 "corvalith: rb follow epoch=%u mismatch=%u load=%u target=%u media_kf=%d (snaps=%u local_slot=%d)\n",
                 epoch, mismatch, load, ep->target, int(g_media_kf_episode), g_snaps ? g_snaps->count : 0u,
                 rb_has_local_slot() ? int(rb_local_slot()) : -1);
    apply_stashed_seal_rows();
    if (ep->phase != kRbPhaseSeal) return;
    if (onet_rb_all_peer_seal_rows_complete(ep))
        enter_awaiting_baseline();
    else
        apply_stashed_baseline();
}

void state_rollback::follow_refuse_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t edge_slot,
                                        const char* reason)
{
    const bool has_reason = reason && reason[0];
    const bool new_pair = epoch != s_follow_ep || load != s_follow_load;
    if (new_pair) {
        if (s_follow_suppressed)
            std::fprintf(stderr, "corvalith: rb follow REFUSED (+%u similar epoch=%u load=%u)\n", s_follow_suppressed,
                         s_follow_ep, s_follow_load);
        s_follow_ep = epoch;
        s_follow_load = load;
        s_follow_suppressed = 0;
        if (has_reason) std::fprintf(stderr, "corvalith: rb follow REFUSED epoch=%u load=%u — %s\n", epoch, load, reason);
    } else if (++s_follow_suppressed % kRefusalSummaryEvery == 0) {
        std::fprintf(stderr, "corvalith: rb follow REFUSED (+%u similar epoch=%u load=%u)%s%s\n", s_follow_suppressed,
                     epoch, load, has_reason ? " — " : "", has_reason ? reason : "");
    }
    // A refusal already being repeated starts no new series.
    if (g_follow_nack_pending && g_follow_nack_epoch == epoch && g_follow_nack_load == load) return;
    g_follow_nack_pending = 1;
    g_follow_nack_epoch = epoch;
    g_follow_nack_mismatch = mismatch;
    g_follow_nack_load = load;
    g_follow_nack_slot = edge_slot;
    g_follow_nack_sends = 0;
    send_follow_nack(epoch, mismatch, load, edge_slot, new_pair);
    g_follow_nack_sends = 1;
}

void state_rollback::send_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t edge_slot, bool log)
{
    uint32_t frontier = 0;
    if (!settled_tick(&frontier)) frontier = 0;
    rb_send_sync_raw(epoch, mismatch, load, frontier, uint8_t(edge_slot), kRbSyncNack, 0);
    if (log) std::fprintf(stderr, "corvalith: rb follow NACK epoch=%u load=%u frontier=%u\n", epoch, load, frontier);
}

void state_rollback::repeat_follow_nack(void)
{
    if (!g_follow_nack_pending || g_follow_nack_sends >= kNackSeries) return;
    send_follow_nack(g_follow_nack_epoch, g_follow_nack_mismatch, g_follow_nack_load, g_follow_nack_slot, false);
    if (++g_follow_nack_sends >= kNackSeries) g_follow_nack_pending = 0;
}

// ---- stashes ----

void state_rollback::apply_stashed_begin(void)
{
    if (!g_rb || g_rb->phase != kRbPhaseLive || !g_stash_begin_valid) return;
    g_stash_begin_valid = 0;
    g_stash_begin_logged = 0;
    if (g_stash_begin_epoch == g_last_commit_epoch) return;
    std::fprintf(stderr, "corvalith: rb BEGIN unstash epoch=%u load=%u target=%u\n", g_stash_begin_epoch,
                 g_stash_begin_load, g_stash_begin_target);
    begin_follower(g_stash_begin_epoch, g_stash_begin_mismatch, g_stash_begin_load, g_stash_begin_target,
                   g_stash_begin_slot, g_stash_begin_flags);
}

bool state_rollback::merge_seal_rows(uint32_t epoch, uint32_t seal_base, uint32_t target, uint8_t row_slot,
                                     uint32_t first_row, const RbInputRow* rows, uint16_t count)
{
    ONetRbEpisode* ep = g_rb;
    if (!rb_episode_open() || epoch != ep->epoch || row_slot >= kRbSlots || !ep->sealed || seal_base != ep->seal_base ||
        target < ep->target || !rows || count == 0)
        return false;
    const uint32_t old = ep->target;
    const bool verifying = ep->phase == kRbPhaseVerify;
    if (target > old && verifying && onet_rb_can_extend_target(ep, target)) {
        // This peer's own inputs for the raised ticks are sealed with them.
        const int32_t local = rb_has_local_slot() ? int32_t(rb_local_slot()) : -1;
        if (local >= 0 && local != int32_t(row_slot))
            for (uint64_t t = uint64_t(old) + 1; t <= target; ++t) host_promote_from_session(local, uint32_t(t), nullptr);
    }
    if (target > old && !onet_rb_extend_target(ep, target)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t j = uint64_t(first_row) + i;
        if (j >= ep->sealed_count) break;
        const RbInputRow& in = rows[i];
        if (!in.valid) continue;
        RbInputRow& stored = ep->seal_rows[j * kRbSlots + row_slot];
        // A confirmed row is never replaced by a prediction.
        if (!(in.predicted && stored.valid && !stored.predicted)) {
            stored = in;
            stored.tick = ep->seal_base + uint32_t(j);
        }
        if (j < 64) ep->sealed_mask[row_slot] |= uint64_t(1) << j;
    }
    if (verifying && ep->target > old) {
        // The rows of a raise whose BEGIN was lost: the extension left Verify
        // with no tick armed, so this peer neither sent nor took a POST until
        // the other's verify timeout. It replays on from its tip, as for
        // that BEGIN.
        rb_clear_post_state();
        replay_on_from_tip(old);
        std::fprintf(stderr, "corvalith: rb seal rows raise epoch=%u %u→%u in Verify — replay on from the tip\n",
                     ep->epoch, old, ep->target);
    }
    return true;
}

void state_rollback::apply_stashed_seal_rows(void)
{
    if (!rb_episode_open()) return;
    for (RbStashedSealRows& e : g_stash_seal_rows) {
        if (!e.valid) continue;
        e.valid = 0;
        if (e.epoch != g_rb->epoch) continue;
        merge_seal_rows(e.epoch, e.seal_base, e.target, e.slot, e.first_row, e.rows, e.count);
        std::fprintf(stderr, "corvalith: rb seal_rows unstash epoch=%u slot=%u row_begin=%u n=%u\n", e.epoch,
                     unsigned(e.slot), e.first_row, unsigned(e.count));
    }
    if (g_rb->phase == kRbPhaseSeal && onet_rb_all_peer_seal_rows_complete(g_rb)) enter_awaiting_baseline();
}

// ---- the baseline exchange ----

void state_rollback::maybe_rexmit_begin(void)
{
    ONetRbEpisode* ep = g_rb;
    if (!rb_engine_ready() || ep->follower || g_peer_baseline_ok) return;
    if (ep->phase != kRbPhaseSeal && ep->phase != kRbPhaseAwaitingBaseline) return;
    const uint64_t now = rb_now_ms();
    if (!rexmit_due(g_last_begin_rexmit_ms, now)) return;
    if (!g_begin_rexmit_logged) {
        g_begin_rexmit_logged = 1;
        std::fprintf(stderr, "corvalith: rb BEGIN rexmit epoch=%u load=%u target=%u\n", ep->epoch, ep->load,
                     ep->target);
    }
    g_last_begin_rexmit_ms = now;
    // The first BEGIN's flags again: a follower that lost it must open the
    // same kind of episode (a media keyframe one, say), or the baselines
    // cannot match.
    const uint8_t flags = uint8_t((g_begin_rexmit_flags & ~kRbFlagLight) | (ep->flags & kRbFlagLight));
    onet_session_send_rb_sync(rb_session(), ep->epoch, ep->mismatch, ep->load, ep->target,
                              uint8_t(std::max(ep->edge_slot, 0)), kRbSyncBegin, flags);
}

void state_rollback::maybe_send_baseline(void)
{
    ONetRbEpisode* ep = g_rb;
    CPUState* cpu = rb_cpu();
    if (!rb_binding() || !cpu || !ep || !g_episode_snap_applied || g_pending_load_valid) return;
    const uint64_t now = rb_now_ms();
    if (rb_episode_open() && ep->sealed && !g_peer_post_ok && rexmit_due(g_last_seal_rexmit_ms, now)) {
        if (g_last_seal_rexmit_ms && !g_seal_rexmit_logged) {
            g_seal_rexmit_logged = 1;
            std::fprintf(stderr, "corvalith: rb seal rexmit base=%u span=%u\n", ep->seal_base, ep->sealed_count);
        }
        g_last_seal_rexmit_ms = now;
        export_local_seals();
    }
    maybe_rexmit_begin();

    if (!g_local_baseline_sent) {
        send_first_baseline(ep, cpu);
        return;
    }
    const int32_t phase = ep->phase;
    if (!g_peer_baseline_ok) {
        if (!g_wait_peer_bl_logged) {
            g_wait_peer_bl_logged = 1;
            std::fprintf(stderr, "corvalith: rb waiting peer baseline (local core=%08x)\n", g_local_baseline_digest);
        }
        send_baseline_burst(false, kBurst, true);
        return;
    }
    if (!ep->follower) {
        if (!g_peer_baseline_ready)
            send_baseline_burst(false, kBurst, true);
        else if (!g_peer_post_ok && phase >= kRbPhaseAwaitingBaseline && phase <= kRbPhaseVerify)
            send_baseline_burst(true, kBurst, true);
        return;
    }
    if (!g_local_baseline_ready_sent || phase == kRbPhaseAwaitingBaseline || phase == kRbPhaseReplay)
        send_baseline_burst(true, kBurst, true);
}

void state_rollback::send_baseline_burst(bool ready, int burst, bool log_rexmit)
{
    const uint64_t now = rb_now_ms();
    const bool first_ready = ready && !g_local_baseline_ready_sent;
    if (!first_ready && !rexmit_due(g_last_baseline_burst_ms, now)) return;
    g_last_baseline_burst_ms = now;
    ONetRbEpisode* ep = g_rb;
    if (first_ready && ep)
        std::fprintf(stderr, "corvalith: rb baseline ready-ACK sent load=%u (burst=%d)\n", ep->load, burst);
    for (int i = 0; i < burst; ++i) {
        if (!rb_binding() || !ep || !rb_session() || !g_local_baseline_sent) return;
        if (log_rexmit && i == 0 && !g_baseline_rexmit_logged) {
            g_baseline_rexmit_logged = 1;
            std::fprintf(stderr, "corvalith: rb baseline rexmit load=%u dig=%08x ready=%d\n", ep->load,
                         g_local_baseline_digest, ready ? 1 : 0);
        }
        rb_send_baseline(ep->epoch, ep->load, g_local_baseline_digest, ready ? 1 : 0, g_local_baseline_av,
                         g_local_baseline_aux);
        if (ready) g_local_baseline_ready_sent = 1;
    }
}

void state_rollback::accept_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                                          uint32_t aux)
{
    g_peer_baseline_ok = 1;
    g_peer_baseline_digest = core;
    g_peer_baseline_av = av;
    g_peer_baseline_aux = aux;
    if ((ready & 1u) && !g_peer_baseline_ready) {
        g_peer_baseline_ready = 1;
        std::fprintf(stderr, "corvalith: rb peer baseline ready-ACK received load=%u\n", load);
    }
    const bool same = s_bl_log_valid && s_bl_log_epoch == epoch && s_bl_log_load == load && s_bl_log_core == core &&
                      s_bl_log_ready == ready && s_bl_log_av == av && s_bl_log_aux == aux;
    if (!same) {
        s_bl_log_valid = 1;
        s_bl_log_epoch = epoch;
        s_bl_log_load = load;
        s_bl_log_core = core;
        s_bl_log_ready = ready;
        s_bl_log_av = av;
        s_bl_log_aux = aux;
        std::fprintf(stderr,
                     "corvalith: rb peer baseline epoch=%u load=%u core=%08x av=%08x ext=%08x ready=%u "
                     "(local_applied=%d phase=%d)\n",
                     epoch, load, core, av, aux, ready, int(g_episode_snap_applied), rb_phase());
    }
    maybe_send_baseline();
    maybe_enter_replay();
}

void state_rollback::maybe_enter_replay(void)
{
    ONetRbEpisode* ep = g_rb;
    if (!rb_engine_ready() || !g_episode_snap_applied || !g_local_baseline_sent || !g_peer_baseline_ok) return;
    if (ep->phase == kRbPhaseReplay) return;
    const uint64_t now = rb_now_ms();
    if (!ep->sealed || !onet_rb_all_peer_seal_rows_complete(ep)) {
        if (!g_seal_wait_logged && now >= g_baseline_handshake_ms && now - g_baseline_handshake_ms >= kSealWaitLogMs) {
            g_seal_wait_logged = 1;
            log_seal_wait(ep);
        }
        return;
    }
    if (ep->phase != kRbPhaseAwaitingBaseline) return;

    char why[160];
    if (g_local_baseline_digest != g_peer_baseline_digest) {
        std::snprintf(why, sizeof why, "baseline core mismatch local=%08x peer=%08x", g_local_baseline_digest,
                      g_peer_baseline_digest);
        abort_episode_realign(why);
        return;
    }
    if (g_local_baseline_av != g_peer_baseline_av) {
        std::snprintf(why, sizeof why, "baseline av mismatch local=%08x peer=%08x", g_local_baseline_av,
                      g_peer_baseline_av);
        abort_episode_realign(why);
        return;
    }
    if (g_local_baseline_aux != g_peer_baseline_aux) {
        std::snprintf(why, sizeof why,
                      "baseline ext mismatch local=%08x peer=%08x (aux=%08x cd=%08x spad=%08x dma=%08x sio=%08x)",
                      g_local_baseline_aux, g_peer_baseline_aux, netplay_aux_digest(), netplay_cdrom_digest(),
                      netplay_digest_bytes(scratchpad, sizeof scratchpad), netplay_dma_digest(), netplay_sio_digest());
        abort_episode_realign(why);
        return;
    }

    g_episode_baseline_matched = 1;
    g_episode_load_tick = ep->load;
    if (ep->flags & kRbFlagLight) {
        // Nothing unresolved lies below a light episode's load: no need to
        // wait for the peer's ready flag (sent anyway for a peer that waits).
        g_peer_baseline_ready = 1;
        send_baseline_burst(true, kBurst, false);
        std::fprintf(stderr,
                     "corvalith: rb light-tip skip wait load=%u target=%u (still emitted ready/GO for asymmetric peer)\n",
                     ep->load, ep->target);
    } else if (!ep->follower) {
        if (!g_peer_baseline_ready) {
            send_baseline_burst(false, kBurst, true);
            if (!ready_timed_out(now)) return;
            if (!g_ready_timeout_logged) {
                g_ready_timeout_logged = 1;
                std::fprintf(stderr, "corvalith: rb ready timeout — abort (no peer ready-ACK) waited=%ums budget=%u\n",
                             unsigned(now - (g_baseline_handshake_ms ? g_baseline_handshake_ms : now)),
                             unsigned(ready_budget_ms()));
            }
            abort_episode_realign("ready timeout (peer never ACK'd baseline)");
            return;
        }
        send_baseline_burst(true, kBurst, false); // the GO
    } else {
        send_baseline_burst(true, kBurst, false);
        if (!g_peer_baseline_ready) {
            if (!ready_timed_out(now)) return;
            if (!g_ready_timeout_logged) {
                g_ready_timeout_logged = 1;
                std::fprintf(stderr, "corvalith: rb ready timeout — abort (no initiator GO) waited=%ums budget=%u\n",
                             unsigned(now - (g_baseline_handshake_ms ? g_baseline_handshake_ms : now)),
                             unsigned(ready_budget_ms()));
            }
            abort_episode_realign("ready timeout (initiator never sent GO)");
            return;
        }
    }
    replay_entry(ep);
}

// ---- arming the replay ----

// A seal row still missing while the tick's input is known for certain
// (this peer's own row, or the peer's input as the session received it)
// takes that input: it is what the peer's seal carries, and a seal lost for
// good must not hold the replay until it times out.
namespace {
bool seal_row_from_known_input(const ONetRbEpisode* ep, uint32_t slot, uint32_t tick, RbInputRow* row)
{
    RbInputRow known{};
    bool got = slot != ep->local_slot && host_promote_from_session(int32_t(slot), tick, &known);
    if (!got) {
        got = ep->fetch_row && ep->fetch_row(ep->fetch_user, slot, tick, &known) && known.valid &&
              known.tick == tick && !known.predicted;
    }
    if (!got) return false;
    *row = known;
    row->tick = tick;
    return true;
}
} // namespace

int state_rollback::rb_arm_rows_ready(uint32_t tick)
{
    ONetRbEpisode* ep = g_rb;
    const int32_t slots = rb_slot_count(0);
    if (!ep || !ep->sealed || slots < 1 || tick < ep->seal_base || tick - ep->seal_base >= ep->sealed_count) return 1;
    const uint32_t r = tick - ep->seal_base;
    for (uint32_t s = 0; s < std::min<uint32_t>(uint32_t(slots), kRbSlots); ++s) {
        RbInputRow& row = ep->seal_rows[r * kRbSlots + s];
        const bool ok = s == ep->local_slot
                            ? row.valid != 0
                            : (r < 64 && ((ep->sealed_mask[s] >> r) & 1u)) || (row.valid && !row.predicted);
        if (ok || seal_row_from_known_input(ep, s, tick, &row)) continue;
        if (rb_once(s_wait_log_sim, tick))
            std::fprintf(stderr,
                         "corvalith: rb arm wait rows sim=%u slot=%d (seat row not authoritative — waiting for peer "
                         "seals)\n",
                         tick, int(s));
        return 0;
    }
    return 1;
}

void state_rollback::arm_replay_tick(uint32_t tick)
{
    const RbBinding* b = rb_binding();
    ONetRbEpisode* ep = g_rb;
    if (!ep || !b || !b->replay_row_fn) return;
    if (b->replay_tick_fn) b->replay_tick_fn(tick);
    if (ep->sealed && tick >= ep->seal_base && tick - ep->seal_base < ep->sealed_count) {
        const uint32_t r = tick - ep->seal_base;
        const uint32_t slots = std::min<uint32_t>(uint32_t(std::max(rb_slot_count(0), 0)), kRbSlots);
        for (uint32_t s = 0; s < slots; ++s) {
            const RbInputRow& row = ep->seal_rows[r * kRbSlots + s];
            if (row.valid) b->replay_row_fn(s, tick, row.buttons, row.axis_x, row.axis_y, row.analog);
        }
    }
    ++g_stat_replay_ticks;
    ++g_stat_replay_ticks_total;
    g_needs_advance = 1;
    g_replay_progress_ms = rb_now_ms();
    std::fprintf(stderr, "corvalith: rb arm sim=%u (target=%u)\n", tick, ep->target);
    log_resim_tick_audit(tick, "arm");
}
