// The rollback engine at the tip of an episode. Once the replay reached its
// target and both peers' digests agree there, the episode holds (TipHold)
// for a short while: mispredictions that land at or just past the tip extend
// the same episode instead of opening a new one, several of them coalesce
// into one deferred re-replay, and the hold ends with a commit that makes the
// tip the agreed watermark and tells the peer. Here: entering the hold, the
// tip-extension decision, the re-replay with its keep-live shortcut that
// avoids reloading a snapshot, the deferred re-replay's flush, the commit,
// the abandon when the peer committed below an extension, the hold-off after
// a commit and the wire-pending predicate of the tip-hold poll. When the
// hold ends is the pump's decision.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

// Read by post_tip_hold_holdoff_active; finalize_tip_hold starts the time it is measured from.
constexpr uint64_t kHoldoffMs = 300;
constexpr int kTipAdvertCopies = 8;   // RESOLVED and POST on entering the hold
constexpr int kCommitCopies = 3;
constexpr uint32_t kAbsorbMax = 24;   // frontier ticks a flush takes in before it re-replays
constexpr uint32_t kRttSampleMin = 4;
constexpr uint32_t kRttSampleMax = 2000;

// Compares before adding, so a sum past the top stays at 0xFFFFFFFF: 0xFFFFFFF0 plus 0x20 gives
// that instead of wrapping to 0x10.
uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

// Only ever moves the end of the hold later. g_rb must not be null.
void raise_hold_until(uint32_t tick)
{
    g_tip_hold_until = std::max(g_tip_hold_until, saturating_add(tick, g_rb->tip_hold_frames));
}

// Announces the changed span under the same epoch and load, which is how an extension differs from
// a new episode. The slot travels as a byte, so an edge slot of -1 is sent as 0.
void send_begin(uint32_t mismatch, uint32_t target, int32_t edge_slot, uint8_t flags)
{
    onet_session_send_rb_sync(rb_session(), g_rb->epoch, mismatch, g_rb->load, target, uint8_t(std::max(edge_slot, 0)),
                              kRbSyncBegin, flags);
}

uint8_t light_flag(void)
{
    return uint8_t(g_rb->flags & kRbFlagLight);
}

// The inputs received for `slot`, then for this peer's slot, become the
// contract's rows of first..last.
void promote_range(int32_t slot, uint32_t first, uint32_t last)
{
    // Without a local slot this is -1; rb_local_slot alone would return 0 and wrongly promote slot
    // 0.
    const int32_t local = rb_has_local_slot() ? int32_t(rb_local_slot()) : -1;
    auto promote = [&](int32_t s) {
        // The counter is 64 bits wide so the loop ends even when last is 0xFFFFFFFF.
        for (uint64_t t = first; t <= last; ++t) host_promote_from_session(s, uint32_t(t), nullptr);
    };
    if (slot >= 0) promote(slot);
    if (local >= 0 && local != slot) promote(local);
}

// The ring tick a peer's commit at `commit` maps to: the tick itself, the pin
// at or below it, else the newest snapshot below it.
bool abandon_snapshot_tick(uint32_t commit, uint32_t* out)
{
    // Tick 0 is not accepted from the pin, nor from the search below the commit. For a commit at
    // 120 with ring ticks 90 and 110 and the pin at 115, the result is 115; without the pin it is
    // 110.
    const bool pin_fits = g_pin_valid && g_pin_tick >= 1 && g_pin_tick <= commit;
    uint32_t s = 0;
    if (!g_snaps) {
        if (!pin_fits) return false;
        s = g_pin_tick;
    } else if (rbe_snap_ring_has(g_snaps, commit)) {
        s = commit;
    } else if (pin_fits) {
        s = g_pin_tick;
    } else if (commit == 0 || !rb_ring_highest(0, commit - 1, 1, &s) || s == 0) {
        return false;
    }
    if (s != commit || !g_snaps)
        std::fprintf(stderr, "corvalith: rb tip-extend abandon snap fallback commit=%u → snap=%u\n", commit, s);
    *out = s;
    return true;
}

// The re-replay of an extension (m: its mismatch): deferred to the end of a
// tip hold, or started now in Replay and Verify.
int rereplay_step(int32_t phase, uint32_t m, uint32_t old_target, uint32_t end, int32_t slot)
{
    if (phase == kRbPhaseTipHold) {
        // The first deferral fixes the tick the replay starts after, which is the last verified
        // tip. With the tip at 100, extensions to 104 and then 107 both leave it at 100, so one
        // flush covers them.
        if (!g_tip_hold_rereplay_pending) {
            g_tip_hold_rereplay_pending = 1;
            g_tip_hold_rereplay_from = old_target;
            g_tip_extend_from_tick = old_target;
        }
        // The lowest mismatch wins, with 0 standing for none yet: 103 followed by 102 leaves 102.
        if (m && (g_tip_hold_rereplay_mismatch == 0 || m < g_tip_hold_rereplay_mismatch))
            g_tip_hold_rereplay_mismatch = m;
        raise_hold_until(end);
        ++g_tip_hold_coalesce_n;
        std::fprintf(stderr,
                     "corvalith: rb tip-extend rereplay DEFER epoch=%u mismatch=%u from=%u tip=%u slot=%d "
                     "coalesce_n=%u\n",
                     g_rb->epoch, m, g_tip_hold_rereplay_from, end, slot, g_tip_hold_coalesce_n);
    } else {
        // Outside the hold the re-replay starts at once, and the quiet timer is cleared because
        // the tip has to be reached and verified again.
        schedule_episode_rereplay(m);
        raise_hold_until(end);
        g_tip_hold_quiet_t0_ms = 0;
        std::fprintf(stderr, "corvalith: rb tip-extend rereplay epoch=%u mismatch=%u prior_tip=%u slot=%d until=%u\n",
                     g_rb->epoch, m, old_target, slot, g_tip_hold_until);
    }
    g_tip_hold_block_quiet = 0;
    return 1;
}

} // namespace

// Clears the hold and extension bookkeeping only. The agreed watermark, the pin and the hold-off
// time are not part of it and outlive this call.
void state_rollback::clear_tip_state(void)
{
    g_tip_hold_until = 0;
    g_tip_hold_quiet_t0_ms = 0;
    g_tip_hold_block_quiet = 0;
    g_tip_hold_enter_ms = 0;
    g_tip_hold_coalesce_n = 0;
    g_tip_extend_rereplay = 0;
    g_tip_extend_from_tick = 0;
    g_tip_hold_rereplay_pending = 0;
    g_tip_hold_rereplay_from = 0;
    g_tip_hold_rereplay_mismatch = 0;
    g_tip_extend_prime_tick = 0;
}

// For an extension out of Verify whose mismatch lies past the old target: the ticks already
// replayed remain valid. With an old target of 100 the session tick becomes 101.
void state_rollback::replay_on_from_tip(uint32_t old_target)
{
    // The machine stands at the old tip already: the new ticks replay from
    // there, without a load.
    g_tip_extend_from_tick = old_target;
    // No load pending and the snapshot marked as applied is the state that follows a finished
    // load, so the replay goes on from the live machine.
    g_pending_load_valid = 0;
    g_tip_extend_rereplay = 0;
    g_pending_resume_valid = 0;
    g_episode_snap_applied = 1;
    g_rb->phase = kRbPhaseReplay;
    rb_set_sim_tick(old_target + 1);
    // The tick is armed only once its rows are ready; until then g_needs_advance stays 0.
    if (rb_arm_rows_ready(old_target + 1))
        arm_replay_tick(old_target + 1);
    else
        g_needs_advance = 0;
}

// Used when an episode ends. With commit false the divergence streak and the pinned image survive;
// a commit drops them too.
void state_rollback::clear_episode_statics(bool commit)
{
    clear_tip_state();
    g_needs_advance = 0;
    g_episode_snap_applied = 0;
    g_empty_span_verify_pending = 0;
    g_episode_baseline_matched = 0;
    clear_episode_wire_state();
    g_bl_mismatch_streak = 0;
    g_fork_streak = 0;
    g_fork_streak_tick = 0;
    g_bl_fork_cap = 0;
    g_peer_nack_floor = 0;
    if (!commit) return;
    g_resim_diverge_tick = 0;
    g_resim_diverge_streak = 0;
    // The image goes to the spares before the pointer and size are cleared, as the call needs
    // both.
    rbe_image_spare_give(g_pin_data, g_pin_size);
    g_pin_data = nullptr;
    g_pin_size = 0;
    g_pin_tick = 0;
    g_pin_valid = 0;
}

// A start time of 0 means no hold-off is running. Started at 1000, it is active at 1299 and over
// at 1300. The step-back test also keeps the unsigned subtraction from wrapping.
int state_rollback::post_tip_hold_holdoff_active(void)
{
    if (!g_post_tip_hold_holdoff_t0_ms) return 0;
    const uint64_t now = rb_now_ms();
    // A clock that stepped back counts as still inside the hold-off.
    return now < g_post_tip_hold_holdoff_t0_ms || now - g_post_tip_hold_holdoff_t0_ms < kHoldoffMs ? 1 : 0;
}

void state_rollback::enter_tip_hold(uint32_t tip)
{
    // These three are cleared even when the checks below refuse the hold.
    g_replay_catchup_cap = 0;
    g_ownership_chain_hops = 0;
    g_ownership_chain_origin_tip = 0;
    ONetRbEpisode* ep = g_rb;
    // Entered only from Verify with a sealed table. A repeated call in the hold returns here, so
    // it neither sends the frames again nor restarts the hold.
    if (!ep || ep->phase != kRbPhaseVerify || !ep->sealed) return;
    const uint32_t post_target = g_post_target ? g_post_target : tip;
    // Copied now because rb_clear_post_state wipes them further down.
    const uint32_t post_digest = g_post_digest, post_av = g_post_av;
    const bool post_sent = g_local_post_sent != 0;

    ep->resolved_through = std::max(ep->resolved_through, ep->target);
    ep->phase = kRbPhaseTipHold;
    rb_restart_cushion_rebuild();

    g_agreed_through = tip;
    // While the hold lasts, the agreed span reaches from the episode's load to the tip; the commit
    // narrows it to one tick.
    g_agreed_span_lo = g_episode_load_tick;
    g_agreed_valid = 1;
    rbe_hc_reset(rb_hc(), tip);
    ep->resolved_through = std::max(ep->resolved_through, tip);

    ONetSession* s = rb_session();
    uint32_t base = tip;
    if (s) {
        // Repeated instead of acknowledged: RESOLVED, then POST and RESOLVED
        // in turn, eight of each.
        rb_send_resolved(tip);
        for (int i = 1; i < kTipAdvertCopies; ++i) {
            if (post_sent) rb_send_post(ep->epoch, post_target, post_digest, post_av);
            rb_send_resolved(tip);
        }
        if (post_sent) rb_send_post(ep->epoch, post_target, post_digest, post_av);
        g_local_advertised_through = std::max(g_local_advertised_through, tip);
        g_peer_resolved_hb_last_ms = rb_now_ms();
        // The hold is measured from the later of the tip and the session's tick. With the tip at
        // 200, the session at 203 and 8 hold frames it lasts until 211, not 208.
        base = std::max(tip, s->current_frame);
    }

    const uint64_t now = rb_now_ms();
    g_tip_hold_until = saturating_add(base, ep->tip_hold_frames);
    g_tip_hold_quiet_t0_ms = 0;
    g_tip_hold_block_quiet = 0;
    g_tip_hold_enter_ms = now;
    g_tip_hold_coalesce_n = 0;
    g_tip_hold_rereplay_pending = 0;
    g_tip_hold_rereplay_from = 0;
    g_tip_hold_rereplay_mismatch = 0;
    g_needs_advance = 0;

    // A pin already standing at the tip is kept; otherwise the live machine is pinned. A later
    // re-replay can fall back on this image when the ring no longer holds the episode's load. A
    // failed pin is logged and the hold still goes on.
    if (g_pin_valid && g_pin_data && g_pin_size && g_pin_tick == tip) {
        g_auth_snap_through = std::max(g_auth_snap_through, tip);
        std::fprintf(stderr, "corvalith: rb tip-hold keep verify pin tip=%u bytes=%zu\n", tip, size_t(g_pin_size));
    } else if (!pin_baseline_from_cpu(tip)) {
        std::fprintf(stderr, "corvalith: rb tip-hold pin FAILED tip=%u — flush may SNAP-STALE\n", tip);
    }

    // The verify wait stands in as a round-trip sample only while the present estimate is 3 ms or
    // less, and only if it lies within 4..2000 ms. This must run before the clear below, which
    // resets the start time.
    if (post_sent && g_verify_wait_ms && g_rb_rtt_ms <= 3 && now >= g_verify_wait_ms) {
        const uint64_t sample = now - g_verify_wait_ms;
        if (sample >= kRttSampleMin && sample <= kRttSampleMax) rb_note_rtt_sample(uint32_t(sample));
    }
    rb_clear_post_state();
    g_tip_extend_prime_tick = 0;
    std::fprintf(stderr, "corvalith: rb tip-hold through=%u until=%u invent_slack=%u\n", tip, g_tip_hold_until,
                 ep->invent_slack);
}

void state_rollback::schedule_episode_rereplay(uint32_t mismatch)
{
    ONetRbEpisode* ep = g_rb;
    if (!ep) return;
    const uint32_t load = ep->load;
    // The replay should start on the tick before the mismatch but never below the episode's load:
    // with load 50, mismatch 61 prefers 60, and a mismatch of 0 prefers 50.
    const uint32_t prefer = std::max(mismatch ? mismatch - 1 : 0u, load);
    // If the live machine already stands there with the audited state, no load is needed and that
    // path arms the replay itself.
    if (tip_extend_keep_live(prefer)) return;

    const bool has_prefer = rbe_snap_ring_has(g_snaps, prefer) != 0;
    uint32_t from = 0;
    bool found = has_prefer;
    if (has_prefer) from = prefer;
    // Next best is the newest snapshot strictly between the load and the preferred tick. With load
    // 50, preferred 60 and ring ticks 50 and 55, the replay starts from 55 and runs a few ticks
    // more than needed.
    if (!found && mismatch && mismatch - 1 > load) found = rb_ring_highest(load + 1, prefer - 1, 1, &from);
    // Last comes the load tick itself, or the pin when the ring has lost the load and the pin is
    // newer.
    if (!found) from = (!rbe_snap_ring_has(g_snaps, load) && g_pin_valid && g_pin_tick > load) ? g_pin_tick : load;

    // Only requests the load; the machine is not touched here. The snapshot counts as not applied
    // until the request is carried out.
    g_pending_load_tick = from;
    g_pending_load_valid = 1;
    g_tip_extend_rereplay = 1;
    g_pending_resume_valid = 0;
    g_episode_snap_applied = 0;
    // Digests exchanged for the old tip say nothing about the span replayed now, so both peers'
    // POST state is dropped.
    rb_clear_post_state();
    ep->phase = kRbPhaseReplay;
    std::fprintf(stderr, "corvalith: rb tip-extend rereplay load=%u prefer=%u target=%u has_prefer=%d\n", from, prefer,
                 ep->target, has_prefer ? 1 : 0);
}

int state_rollback::tip_extend_keep_live(uint32_t tick)
{
    CPUState* cpu = rb_cpu();
    // The shortcut needs an audit record of exactly this tick; the digest compared below then
    // shows whether the machine still has the audited state.
    if (!rb_engine_ready() || !cpu || !s_resim_audit_valid || s_resim_audit_sim != tick) return 0;
    CoreDigestParts core;
    netplay_core_digest_parts(cpu, &core);
    if (core.core != s_resim_audit_core) return 0;
    const uint32_t sim = rb_sim_tick();
    // The session may stand one tick past the audited one, or on it with no advance outstanding.
    // Any other position means the machine is not at the wanted starting point.
    if (!(sim == tick + 1 || (sim == tick && !g_needs_advance))) return 0;

    // The live machine is the re-replay's starting point: keep it in the
    // ring so the tick's stale snapshot is not loaded.
    const uint32_t pc = pick_snap_resume_pc(cpu, 0);
    uint32_t bios = 0, entry = 0;
    if (pc && g_snaps && rb_image_ids(&bios, &entry)) {
        // The resume pc is put into a copy, so the live CPU state is not altered by saving it.
        CPUState copy;
        std::memcpy(&copy, cpu, sizeof copy);
        copy.pc = pc;
        // A failed save does not stop the shortcut, since the replay runs on the live machine;
        // only the snapshot watermark stays where it was.
        if (netplay_snap_ring_save(g_snaps, tick, &copy, bios, entry)) {
            note_good_bb_pc(pc);
            g_auth_snap_through = std::max(g_auth_snap_through, tick);
        }
    }
    g_pending_load_valid = 0;
    g_tip_extend_rereplay = 0;
    g_pending_resume_valid = 0;
    g_episode_snap_applied = 1;
    rb_clear_post_state();
    g_rb->phase = kRbPhaseReplay;
    std::fprintf(stderr, "corvalith: rb tip-extend KEEP-LIVE tick=%u core=%08x target=%u (skip stale ring reload)\n",
                 tick, core.core, g_rb->target);
    arm_rereplay_after_load(tick);
    return 1;
}

int state_rollback::flush_tip_hold_deferred_rereplay(void)
{
    ONetRbEpisode* ep = g_rb;
    // Returning 0 tells the caller that no re-replay was waiting, so it can commit instead.
    if (!ep || !g_tip_hold_rereplay_pending) return 0;
    ONetSession* s = rb_session();

    // Inputs already confirmed past the tip are taken in first, so the
    // re-replay covers them too. Only where the episode began: its BEGIN
    // tells the follower the new target, while a follower taking in its own
    // frontier would verify a tick the initiator never replays to.
    if (s && !ep->follower) {
        const uint32_t tip = ep->target;
        const uint32_t frontier = psx_netplay_rb_confirmed_frontier(saturating_add(tip, 1));
        if (frontier > tip) {
            // Three limits apply: the confirmed frontier, 24 ticks past the tip, and the last row
            // the table can hold. With the tip at 100 and the frontier at 130 the end is 124, if
            // the table reaches that far.
            const uint32_t end =
                std::min({frontier, saturating_add(tip, kAbsorbMax), saturating_add(ep->seal_base, kRbSealRowsMax - 1)});
            if (end > tip && onet_rb_can_extend_target(ep, end)) {
                // With no edge slot recorded, the other one of slots 0 and 1 is taken.
                const int32_t edge = ep->edge_slot >= 0 ? ep->edge_slot : (rb_local_slot() == 0 ? 1 : 0);
                promote_range(edge, tip + 1, end);
                // Inputs are promoted before the span is extended and sealed, and the local rows
                // are exported last, so that the export carries the new rows too.
                if (onet_rb_extend_target(ep, end)) {
                    onet_rb_resign_slot_range(ep, uint32_t(edge), tip + 1, end);
                    export_local_seals();
                    std::fprintf(stderr, "corvalith: rb tip-hold absorb frontier %u→%u before flush (frontier=%u)\n",
                                 tip, end, frontier);
                    raise_hold_until(end);
                }
            }
        }
    }

    // Read again because the step above may have moved it.
    const uint32_t target = ep->target;
    const uint32_t from = g_tip_hold_rereplay_from ? g_tip_hold_rereplay_from : target;
    const uint32_t deferred = g_tip_hold_rereplay_mismatch;
    // A recorded mismatch is used only if it lies inside the unverified part. With from 100 and
    // target 110, 106 is taken, while 98 or 0 gives 101.
    uint32_t first_bad = (deferred > from && deferred <= target) ? deferred : from + 1;
    if (first_bad > from + 1) {
        // A remote slot whose sealed input never changes after `from` cannot
        // have mispredicted before it changes.
        const int32_t slots = std::min<int32_t>(rb_slot_count(2), int32_t(kRbSlots));
        const uint32_t local = rb_local_slot();
        const bool covers = ep->sealed && ep->sealed_count && from >= ep->seal_base &&
                            from - ep->seal_base < ep->sealed_count;
        for (int32_t slot = 0; slot < slots; ++slot) {
            if (uint32_t(slot) == local) continue;
            const RbInputRow* at = covers ? &ep->seal_rows[(from - ep->seal_base) * kRbSlots + uint32_t(slot)] : nullptr;
            // Without a valid row at from there is nothing to compare against, so the replay falls
            // back to the first unverified tick.
            if (!at || !at->valid) {
                first_bad = from + 1;
                break;
            }
            const uint32_t last = ep->seal_base + ep->sealed_count - 1;
            uint32_t change = last;
            for (uint32_t t = from + 1; t <= last; ++t) {
                const RbInputRow& row = ep->seal_rows[(t - ep->seal_base) * kRbSlots + uint32_t(slot)];
                // An invalid row counts as a change. With from 100 and a first bad tick of 106, a
                // remote slot whose buttons differ first at 104 brings it down to 104.
                if (!row.valid || row.buttons != at->buttons || row.analog != at->analog) {
                    change = t;
                    break;
                }
            }
            first_bad = std::min(first_bad, change);
        }
    }

    // When the machine stands at from, or was audited there, from + 1 is passed on purpose:
    // schedule_episode_rereplay subtracts one and so tries from itself, the tick the keep-live
    // test can match.
    const bool parked = from >= rb_sim_tick() || (s_resim_audit_valid && s_resim_audit_sim == from);
    const uint32_t prefer = parked ? from + 1 : first_bad;
    std::fprintf(stderr,
                 "corvalith: rb tip-hold deferred rereplay flush from=%u first_bad=%u tip=%u coalesce_n=%u parked=%d "
                 "prefer_plus=%u\n",
                 from, first_bad, target, g_tip_hold_coalesce_n, parked ? 1 : 0, prefer);
    g_tip_hold_rereplay_pending = 0;
    g_tip_hold_rereplay_from = 0;
    g_tip_hold_rereplay_mismatch = 0;
    g_tip_extend_from_tick = from;
    // Only the peer that is not the follower announces the re-replay, so the span has a single
    // source.
    if (s && !ep->follower) send_begin(prefer, target, ep->edge_slot, uint8_t(light_flag() | kRbFlagRereplay));
    schedule_episode_rereplay(prefer);
    raise_hold_until(target);
    g_tip_hold_quiet_t0_ms = 0;
    return 1;
}

void state_rollback::finalize_tip_hold(void)
{
    ONetRbEpisode* ep = g_rb;
    if (!ep || ep->phase != kRbPhaseTipHold) return;
    uint32_t commit = ep->target;
    uint32_t dropped = 0;
    // The clamp needs a start below the target. With target 110, a start of 100 and a mismatch at
    // 104, tick 100 commits and 104 is kept as the dropped correction; a mismatch outside 101..110
    // becomes 101. A dropped value of 0 means nothing was lost.
    if (g_tip_hold_rereplay_pending && g_tip_hold_rereplay_from && g_tip_hold_rereplay_from < ep->target) {
        // The deferred extension is dropped: only what was verified commits.
        std::fprintf(stderr, "corvalith: rb tip-hold commit clamp %u→%u (deferred extension dropped)\n", commit,
                     g_tip_hold_rereplay_from);
        commit = g_tip_hold_rereplay_from;
        const uint32_t m = g_tip_hold_rereplay_mismatch;
        dropped = (m > commit && m <= ep->target) ? m : commit + 1;
    }
    // The dropped correction's input is in the table already, so the wire
    // would never find it again: its rewind waits for the next episode.
    const int32_t local = int32_t(rb_local_slot());
    // Worked out before the cleanup, since resetting the record sets the edge slot to -1.
    const int32_t dropped_slot = ep->edge_slot >= 0 && ep->edge_slot != local ? ep->edge_slot : (local == 0 ? 1 : 0);
    ++g_episode_count;
    g_agreed_through = g_agreed_span_lo = commit;
    g_agreed_valid = 1;
    rbe_hc_rebase(rb_hc(), commit);
    advertise_agreed_resolved(commit);
    std::fprintf(stderr, "corvalith: rb episode commit through=%u (tip-hold)\n", commit);

    // Epoch and tick are saved while the record still has them, and a stashed BEGIN of the same
    // epoch is dropped so that it cannot reopen a finished episode.
    g_last_commit_epoch = ep->epoch;
    g_last_commit_tick = commit;
    if (g_stash_begin_valid && g_stash_begin_epoch == ep->epoch) g_stash_begin_valid = g_stash_begin_logged = 0;
    // Tick 0 is not sent, because the receiving side reads a commit tick of 0 as no commit. The
    // tick travels in the load field, and three copies go out in place of an acknowledgement.
    if (rb_session() && commit != 0) {
        for (int i = 0; i < kCommitCopies; ++i) onet_session_send_rb_sync(rb_session(), ep->epoch, 0, commit, 0, 0, kRbSyncCommit, 0);
    }
    rb_reset_episode_record(ep);
    clear_episode_statics(true);
    s_fmv_ext_refuse_sim = kRbNoTick;
    g_post_tip_hold_holdoff_t0_ms = rb_now_ms();
    rb_restart_cushion_rebuild();
    // Comes last, when the record is Live again and the episode's statics are clear.
    if (dropped) state_netplay::np_defer_rewind(dropped, dropped_slot);
}

int state_rollback::maybe_abandon_tip_extend(void)
{
    ONetRbEpisode* ep = g_rb;
    if (!ep) return 0;
    const int32_t phase = ep->phase;
    if (phase != kRbPhaseReplay && phase != kRbPhaseVerify && phase != kRbPhaseTipHold) return 0;
    uint32_t from = g_tip_extend_from_tick;
    // In the hold a deferred re-replay also marks an extension, even if the extension tick itself
    // is not set.
    if (phase == kRbPhaseTipHold && !from && g_tip_hold_rereplay_pending) from = g_tip_hold_rereplay_from;
    const uint32_t commit = g_peer_commit_tick;
    if (phase != kRbPhaseTipHold && !from) return 0;
    // In Verify a peer's commit matters only once this peer has sent its own POST, and only if it
    // lies below the tick that POST was for.
    if (phase == kRbPhaseVerify && (!g_local_post_sent || !g_post_target)) return 0;
    if (g_peer_commit_epoch != ep->epoch || commit == 0) return 0;
    if (phase == kRbPhaseVerify && commit >= g_post_target) return 0;

    // The peer has left at or past this tip and nothing was extended, so this peer can commit its
    // own target.
    if (phase == kRbPhaseTipHold && !from && commit >= ep->target) {
        std::fprintf(stderr, "corvalith: rb tip-hold peer COMMIT epoch=%u tick=%u — finalize (peer left episode)\n",
                     ep->epoch, commit);
        finalize_tip_hold();
        return 1;
    }
    if (!from || commit > ep->target) return 0;
    // In Replay and Verify the commit must lie from the old tip up to just below the new target:
    // with from 100 and target 108, 100 to 107 are taken and 99 or 108 are not.
    if (phase != kRbPhaseTipHold && !(commit == from || (commit > from && commit < ep->target))) return 0;

    // In the hold this peer's ticks from the deferred correction on were
    // played on the input it replaces: the peer's commit stands here only
    // below it, and the correction's rewind stays armed.
    const uint32_t first_bad = g_tip_hold_rereplay_mismatch;
    // With a first bad tick of 104, a peer commit at 106 is cut to 103, while one at 102 stands as
    // it is.
    const uint32_t keep =
        phase == kRbPhaseTipHold && first_bad > from && first_bad <= commit ? first_bad - 1 : commit;
    uint32_t snap = 0;
    // Without a usable snapshot the episode is left as it stands and 0 is returned.
    if (!abandon_snapshot_tick(keep, &snap)) return 0;
    if (phase != kRbPhaseTipHold) {
        std::fprintf(stderr,
                     "corvalith: rb tip-extend ABANDON — peer COMMIT epoch=%u tick=%u (extend_from=%u "
                     "post_target=%u) — commit there\n",
                     ep->epoch, commit, from, g_post_target);
        // The watermark is set to the snapshot's tick, not to the peer's commit, since that is the
        // state the machine is realigned to. These values are in place before the abort, and the
        // realign is scheduled after it.
        g_agreed_through = g_agreed_span_lo = snap;
        g_agreed_valid = 1;
        rbe_hc_reset(rb_hc(), snap);
        advertise_agreed_resolved(snap);
        g_bl_mismatch_streak = 0;
        g_abort_wire_class = 0;
        g_abort_wire_realign_tick = snap;
        abort_episode("tip-extend abandon (peer committed below extension)");
        schedule_live_realign(snap, "tip-extend abandon");
        clear_rewind_cooldown();
        psx_netplay_hc_fork_recovery_restart();
        return 1;
    }
    std::fprintf(stderr,
                 "corvalith: rb tip-extend ABANDON (TipHold) — peer COMMIT epoch=%u tick=%u (extend_from=%u tip=%u) — "
                 "finalize\n",
                 ep->epoch, commit, from, ep->target);
    // Marking a re-replay as pending from the snapshot's tick makes finalize_tip_hold clamp the
    // commit to it. The recorded mismatch is left alone, so a correction just above is still
    // handed on for a later rewind.
    g_tip_hold_rereplay_pending = 1;
    g_tip_hold_rereplay_from = snap;
    g_tip_hold_block_quiet = 0;
    finalize_tip_hold();
    return 1;
}

// Asks whether a remote slot's buttons are seen to change within the hold window after through.
// With through 300 and 8 hold frames it looks at 301..308. The inputs are only peeked at, not
// consumed.
int state_rollback::tip_hold_wire_pending_release(uint32_t through)
{
    ONetRbEpisode* ep = g_rb;
    ONetSession* s = rb_session();
    if (!ep || through == 0 || ep->tip_hold_frames == 0) return 0;
    const RbBinding* b = rb_binding();
    const RbInputContract* contract = b ? b->contract_ref : nullptr;
    const int32_t slots = std::min<int32_t>(rb_slot_count(2), int32_t(kRbSlots));
    const uint32_t local = rb_local_slot();
    for (int32_t slot = 0; slot < slots; ++slot) {
        if (uint32_t(slot) == local) continue;
        uint16_t ref = 0;
        const RbInputRow* row = contract ? &contract->rows[slot][through % kRbWindowTicks] : nullptr;
        ONetInputFrame f{};
        // The contract's rows are a ring indexed by tick modulo the window, so the stored tick
        // must match; otherwise the row belongs to another lap and the reference comes from the
        // wire. A slot with neither is skipped.
        if (row && row->valid && row->tick == through) {
            ref = row->buttons;
        } else if (s && onet_session_peek_remote_input(s, slot, rb_wire_frame(through), &f) == 1 && f.length >= 2) {
            ref = uint16_t(f.data[0] | f.data[1] << 8);
        } else {
            continue;
        }
        for (uint32_t j = through + 1; j <= saturating_add(through, ep->tip_hold_frames); ++j) {
            const bool in_mask = rb_slot_in_mask(s, uint32_t(slot));
            const bool got = s && onet_session_peek_remote_input(s, slot, rb_wire_frame(j), &f) == 1;
            // Stops at the first gap in the slot's received frames; a change beyond it is not
            // looked for.
            if (in_mask && !got) break;
            if (in_mask && got && f.length >= 2 && uint16_t(f.data[0] | f.data[1] << 8) != ref) return 1;
            // The window's end may be saturated at the largest tick, where another increment would
            // wrap to 0 and the loop would not end.
            if (j == 0xFFFFFFFFu) break;
        }
    }
    return 0;
}

extern "C" int psx_netplay_rb_tip_extend(uint32_t mismatch, int32_t slot)
{
    ONetRbEpisode* ep = g_rb;
    if (!rb_engine_ready()) return 0;
    // Kept in a local because onet_rb_extend_target turns Verify into Replay partway through, and
    // the branches after it still depend on the phase at the call.
    const int32_t phase = ep->phase;
    if (phase < kRbPhaseSeal || phase > kRbPhaseTipHold) return 0;
    const uint32_t sim = rb_sim_tick();

    rb_in_fmv_defer_rewind_window(); // for its FMV tracking
    // In an FMV lockstep window the target is not raised: a hold commits at once, and the other
    // phases carry on with the target they have.
    if (rb_in_fmv_lockstep_window()) {
        if (phase == kRbPhaseTipHold) {
            std::fprintf(stderr, "corvalith: rb tip-extend REFUSED mismatch=%u — FMV lockstep (tip-hold commit)\n",
                         mismatch);
            finalize_tip_hold();
            return 1;
        }
        if (rb_once(s_fmv_ext_refuse_sim, sim))
            std::fprintf(stderr,
                         "corvalith: rb tip-extend REFUSED mismatch=%u — FMV lockstep (keep target=%u; no raise through "
                         "media)\n",
                         mismatch, ep->target);
        return 0;
    }
    // A tick below the load cannot be corrected here, since the replay starts at the load. An
    // episode also corrects one edge slot; a different slot is turned away.
    if (mismatch < ep->load || (slot >= 0 && ep->edge_slot >= 0 && slot != ep->edge_slot)) return 0;
    if (g_peer_commit_epoch == ep->epoch && g_peer_commit_tick != 0 && g_peer_commit_tick <= ep->target) {
        std::fprintf(stderr, "corvalith: rb tip-extend REFUSED mismatch=%u — peer COMMIT epoch=%u tick=%u (tip=%u)\n",
                     mismatch, g_peer_commit_epoch, g_peer_commit_tick, ep->target);
        // In a hold without an extension, the tip is recorded as the extension's start.
        // maybe_abandon_tip_extend would otherwise ignore a commit below the tip.
        if (phase == kRbPhaseTipHold && !g_tip_extend_from_tick && !g_tip_hold_rereplay_pending)
            g_tip_extend_from_tick = ep->target;
        if (phase == kRbPhaseSeal || phase == kRbPhaseAwaitingBaseline) return 0;
        maybe_abandon_tip_extend();
        return 1;
    }

    const uint32_t old_target = ep->target;
    // The new target also covers ticks this peer has already played: mismatch 105, old target 100
    // and session tick 108 give 108.
    const uint32_t target = std::max({mismatch, old_target, sim});
    bool rereplay = false;
    // Whether ticks must be replayed again depends on how far the machine got: in the hold, once
    // the span grows; in Replay, if the session is past the mismatch; in Verify, if the mismatch
    // lies within the replayed span. In the handshake phases the replay has not begun, so none is
    // needed.
    if (phase == kRbPhaseTipHold) rereplay = old_target < mismatch || sim > old_target;
    if (phase == kRbPhaseReplay) rereplay = sim > mismatch;
    if (phase == kRbPhaseVerify) rereplay = old_target >= mismatch;

    if (target > old_target && !onet_rb_can_extend_target(ep, target)) {
        if (phase == kRbPhaseTipHold) {
            std::fprintf(stderr,
                         "corvalith: rb tip-extend SPAN CAP epoch=%u %u→%u (seal span would exceed %u) — tip-hold "
                         "commit\n",
                         ep->epoch, old_target, target, unsigned(kRbSealRowsMax));
            // A re-replay already waiting is started on the span it has; the hold commits only if
            // there is none.
            if (!flush_tip_hold_deferred_rereplay()) finalize_tip_hold();
        }
        return 0;
    }
    if (phase == kRbPhaseVerify || phase == kRbPhaseTipHold) {
        rb_clear_post_state();
        // Records the last verified tick as the point to fall back to. Where a deferred re-replay
        // is waiting, its earlier start is kept, since the ticks after it were never verified.
        if (target > old_target)
            g_tip_extend_from_tick = (phase == kRbPhaseTipHold && g_tip_hold_rereplay_pending && g_tip_hold_rereplay_from)
                                         ? g_tip_hold_rereplay_from
                                         : old_target;
    }

    const uint32_t end = std::max(mismatch, target);
    promote_range(slot, mismatch, end);
    // Puts the corrected input into the table before the export and before any replay reads it.
    if (slot >= 0) onet_rb_resign_slot_range(ep, uint32_t(slot), mismatch, mismatch);
    export_local_seals();

    if (target > old_target) {
        if (!onet_rb_extend_target(ep, target)) return 0;
        if (slot >= 0) onet_rb_resign_slot_range(ep, uint32_t(slot), old_target + 1, target);
        // With no re-replay the BEGIN repeats the episode's own mismatch, so the peer sees only a
        // higher target.
        if (!ep->follower)
            send_begin(rereplay ? mismatch : ep->mismatch, target, slot,
                       uint8_t(light_flag() | (rereplay ? kRbFlagRereplay : 0)));
        export_local_seals();
        std::fprintf(stderr, "corvalith: rb tip-extend epoch=%u %u→%u mismatch=%u slot=%d (light=%u rereplay=%d)\n",
                     ep->epoch, old_target, target, mismatch, slot, unsigned(light_flag()), rereplay ? 1 : 0);
        if (rereplay) return rereplay_step(phase, mismatch, old_target, end, slot);
        if (phase == kRbPhaseVerify) {
            replay_on_from_tip(old_target);
            std::fprintf(stderr, "corvalith: rb tip-extend Verify→Replay raise-only epoch=%u %u→%u first=%u (no snap)\n",
                         ep->epoch, old_target, target, old_target + 1);
            return 1;
        }
        if (phase == kRbPhaseTipHold) {
            raise_hold_until(end);
            ++g_tip_hold_coalesce_n;
        }
        g_tip_hold_block_quiet = 0;
        return 1;
    }

    // Reached in Replay and Verify only: in the hold a re-replay implies that the target grew,
    // which was handled above. The replay therefore starts now and is not deferred.
    if (rereplay) {
        onet_rb_extend_target(ep, old_target); // the same span, sealed again
        if (!ep->follower) send_begin(mismatch, old_target, ep->edge_slot, uint8_t(light_flag() | kRbFlagRereplay));
        export_local_seals();
        std::fprintf(stderr, "corvalith: rb tip-extend same-target rereplay epoch=%u mismatch=%u tip=%u slot=%d\n",
                     ep->epoch, mismatch, old_target, slot);
        return rereplay_step(phase, mismatch, old_target, end, slot);
    }
    if (phase == kRbPhaseSeal || phase == kRbPhaseAwaitingBaseline)
        std::fprintf(stderr, "corvalith: rb tip-extend defer-rereplay epoch=%u mismatch=%u target=%u (handshake phase=%d)\n",
                     ep->epoch, mismatch, old_target, phase);
    // Mismatch and session tick both lie at or before the tip here, so the hold is only prolonged.
    if (phase == kRbPhaseTipHold) {
        raise_hold_until(end);
        ++g_tip_hold_coalesce_n;
    }
    g_tip_hold_block_quiet = 0;
    return 1;
}
