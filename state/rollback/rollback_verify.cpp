// What the peers hold as settled. At the end of a replay each side digests
// its machine at the tip and sends it in RB_POST; equal digests end the
// episode through the tip hold or, when confirmed inputs already run well
// ahead, by chaining the next episode at once (the ownership chain). Between
// episodes the per-tick hash-confirm window advances the agreed watermark,
// the newest snapshot-backed tick both sides agree on, which is advertised
// to the peer in RB_RESOLVED; once it passes the fork cap, the cap is
// retired. Also the received inputs promoted into the input-contract table,
// the confirmed input frontier, and the digest lines the engine's
// diagnostics print.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/exceptions.h"
#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

constexpr uint32_t kFrontierScan = 128;  // ticks the confirmed frontier looks ahead
constexpr uint8_t kDeadZoneLo = 105;     // raw stick values read as centred
constexpr uint8_t kDeadZoneHi = 151;
constexpr uint32_t kMinInputBytes = 8;   // a received frame shorter than this carries no pad
constexpr int kResolvedCopies = 3;
constexpr int kCommitCopies = 3;
constexpr uint32_t kMinAheadDefault = 6;
constexpr uint32_t kMinAheadFromWindow = 8; // window_ref - 1 counts from this on
constexpr uint32_t kSuppressTicksDefault = 48;
constexpr uint32_t kSuppressMsDefault = 800;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

// The received frame of `slot` for simulation tick `tick` when it is
// usable: present, of that wire frame and long enough to carry a pad.
const ONetInputFrame* usable_frame(ONetSession* s, int32_t slot, uint32_t tick)
{
    const uint32_t wire = rb_wire_frame(tick);
    const uint32_t local = rb_local_slot();
    const ONetInputFrame* f = nullptr;
    if (uint32_t(slot) == local) {
        if (uint32_t(slot) >= s->slot_count) return nullptr;
        f = local == s->local_slot ? &s->local_inputs[wire % kONetRingFrames]
                                   : &s->remote_inputs[slot][wire % kONetRingFrames];
    } else {
        if (uint32_t(slot) == s->local_slot || uint32_t(slot) >= s->slot_count || slot >= int32_t(kONetMaxSlots) ||
            !rb_slot_in_mask(s, uint32_t(slot)))
            return nullptr;
        f = &s->remote_inputs[slot][wire % kONetRingFrames];
    }
    return f->present && f->frame == wire && f->length >= kMinInputBytes ? f : nullptr;
}

int8_t stick_offset(uint8_t raw, uint8_t analog)
{
    if (!analog || (raw >= kDeadZoneLo && raw <= kDeadZoneHi)) return 0;
    return int8_t(raw ^ 0x80u);
}

// A chain switch, read at every use; kUnset when not set within lo..hi.
uint32_t chain_switch(const char* name, uint32_t lo, uint32_t hi)
{
    return rb_env_u32(name, lo, hi, kUnset);
}

uint32_t chain_min_ahead(void)
{
    const uint32_t v = chain_switch("PSX_RB_CHAIN_MIN_AHEAD", 1, 64);
    if (v != kUnset) return v;
    const RbBinding* b = rb_binding();
    const int32_t window = b && b->window_ref ? *b->window_ref : 0;
    return window - 1 >= int32_t(kMinAheadFromWindow) ? uint32_t(window - 1) : kMinAheadDefault;
}

void drop_stashed_begin_of(uint32_t epoch)
{
    if (g_stash_begin_valid && g_stash_begin_epoch == epoch) g_stash_begin_valid = g_stash_begin_logged = 0;
}

void clear_chain_budget(void)
{
    g_replay_catchup_cap = 0;
    g_ownership_chain_hops = 0;
    g_ownership_chain_origin_tip = 0;
}

// A plausible resume pc for the audit line: word aligned, no vector, in the
// BIOS ROM or in RAM past its first page.
bool audit_pc_plausible(uint32_t pc)
{
    if ((pc & 3u) || pc == 0 || pc == 0x80000048u || pc == 0xBFC00180u || pc == 0x80000000u || pc == 0x80000080u)
        return false;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return (pc >= 0xBFC00000u && pc < 0xBFD00000u) || (phys >= 0x1000u && phys <= 0x1FFFFFu);
}

} // namespace

// ---- received inputs and the confirmed frontier ----

bool state_rollback::host_promote_from_session(int32_t slot, uint32_t tick, RbInputRow* out)
{
    const RbBinding* b = rb_binding();
    ONetSession* s = rb_session();
    RbInputContract* contract = b ? b->contract_ref : nullptr;
    if (slot < 0 || !s || !contract) return false;
    const ONetInputFrame* f = usable_frame(s, slot, tick);
    if (!f || slot >= contract->slot_count || slot >= int32_t(kRbSlots)) return false;
    RbInputRow row{};
    row.tick = tick;
    row.buttons = uint16_t(f->data[0] | f->data[1] << 8);
    row.axis_x = stick_offset(f->data[2], f->data[6]);
    row.axis_y = stick_offset(f->data[3], f->data[6]);
    row.valid = 1;
    row.analog = f->data[6] ? 1 : 0;
    contract->rows[slot][tick % kRbWindowTicks] = row;
    ++contract->promote_count;
    if (out) *out = row;
    return true;
}

// ---- the hash-confirm window ----

bool state_rollback::rbe_hc_peek_mismatch(const RbeHashConfirm* hc, uint32_t* tick, uint32_t* local, uint32_t* peer)
{
    if (!hc) return false;
    uint32_t n = 0;
    if (hc->active) {
        if (hc->confirmed_through == kRbNoTick) return false;
        n = hc->confirmed_through + 1;
    }
    const uint32_t i = n % kRbWindowTicks;
    if (!hc->local_valid[i] || !hc->peer_valid[i] || hc->local_tick[i] != n || hc->peer_tick[i] != n ||
        hc->local_hash[i] == hc->peer_hash[i])
        return false;
    if (tick) *tick = n;
    if (local) *local = hc->local_hash[i];
    if (peer) *peer = hc->peer_hash[i];
    return true;
}

int state_rollback::rbe_hc_heal_stale_gap(RbeHashConfirm* hc)
{
    if (!hc || !hc->active || hc->confirmed_through == kRbNoTick) return 0;
    const uint32_t c = hc->confirmed_through;
    const uint32_t next = (c + 1) % kRbWindowTicks;
    const bool local_next = hc->local_valid[next] && hc->local_tick[next] == c + 1;
    const bool peer_next = hc->peer_valid[next] && hc->peer_tick[next] == c + 1;
    if (local_next && peer_next) return 0;
    if (!local_next && !peer_next) {
        // The tick after the confirmed one is gone from both sides: confirm
        // up to the newest tick both sides agree on, unless they disagree
        // anywhere.
        bool found = false;
        uint32_t best = 0;
        for (uint32_t i = 0; i < kRbWindowTicks; ++i) {
            if (!hc->local_valid[i] || !hc->peer_valid[i] || hc->local_tick[i] != hc->peer_tick[i]) continue;
            const uint32_t t = hc->local_tick[i];
            if (t <= c) continue;
            if (hc->local_hash[i] != hc->peer_hash[i]) return 0;
            if (!found || t > best) best = t;
            found = true;
        }
        if (!found) return 0;
        hc->confirmed_through = best;
        return 1;
    }
    // One side's digest of it is missing (lost on the way: the peer sends
    // each only a few times), which would hold the watermark until the
    // other side's ages out of the window. A later tick both sides hold with
    // equal digests shows the machines the same there: confirm up to the
    // last such tick below the first one they disagree on.
    uint32_t best = c;
    for (uint32_t t = c + 1; t - c < kRbWindowTicks && t != kRbNoTick; ++t) {
        const uint32_t i = t % kRbWindowTicks;
        if (!hc->local_valid[i] || !hc->peer_valid[i] || hc->local_tick[i] != t || hc->peer_tick[i] != t) continue;
        if (hc->local_hash[i] != hc->peer_hash[i]) break;
        best = t;
    }
    if (best == c) return 0;
    hc->confirmed_through = best;
    return 1;
}

// Confirmed through a tick both machines go on from, keeping the digests of
// the ticks they already ran past it: unlike a reset after a load, those are
// of the run that continues, and neither side sends them again.
void state_rollback::rbe_hc_rebase(RbeHashConfirm* hc, uint32_t confirmed_through)
{
    if (!hc) return;
    for (uint32_t i = 0; i < kRbWindowTicks; ++i) {
        if (hc->local_tick[i] <= confirmed_through) hc->local_valid[i] = 0;
        if (hc->peer_tick[i] <= confirmed_through) hc->peer_valid[i] = 0;
    }
    hc->confirmed_through = confirmed_through;
    hc->active = 1;
}

// ---- the agreed watermark ----

void state_rollback::advance_agreed_watermark_from_hc(void)
{
    const RbeHashConfirm* hc = rb_hc();
    if (!g_agreed_valid || !g_snaps || !hc || rb_episode_open()) return;
    if (g_pending_load_valid || g_pending_resume_valid || g_live_realign_pending) return;
    // Right after a commit the peer's evidence may still be the old one.
    if (post_tip_hold_holdoff_active()) return;
    if (g_snaps->count == 0 || !hc->active || hc->confirmed_through == kRbNoTick) return;
    const uint32_t confirmed = hc->confirmed_through;
    const uint32_t candidate = std::min(confirmed, rbe_snap_ring_newest_tick(g_snaps));
    if (confirmed <= g_agreed_through || candidate <= g_agreed_through) return;
    const uint32_t lo = std::max(rbe_snap_ring_oldest_tick(g_snaps), g_agreed_through + 1);
    uint32_t tick = 0;
    if (!rb_ring_highest(lo, candidate, snap_interval(), &tick)) return;
    std::fprintf(stderr, "corvalith: rb agreed ADVANCE %u→%u (hc=%u live confirm)\n", g_agreed_through, tick,
                 confirmed);
    g_agreed_through = g_agreed_span_lo = tick;
    if (g_bl_fork_cap && tick >= g_bl_fork_cap) {
        // The fork the cap steered loads away from is behind what both
        // machines now confirm: keeping it would send a later realign back
        // below it, further behind the live tick than the peers keep inputs.
        std::fprintf(stderr, "corvalith: rb fork cap %u retired (agreed %u — both machines confirmed past it)\n",
                     g_bl_fork_cap, tick);
        g_bl_fork_cap = 0;
    }
    advertise_agreed_resolved(tick);
}

void state_rollback::advertise_agreed_resolved(uint32_t tick)
{
    if (!g_rb || tick == 0) return;
    g_rb->resolved_through = std::max(g_rb->resolved_through, tick);
    if (!rb_session()) return;
    for (int i = 0; i < kResolvedCopies; ++i) rb_send_resolved(tick);
    const uint32_t before = g_local_advertised_through;
    g_local_advertised_through = tick;
    g_peer_resolved_hb_last_ms = rb_now_ms();
    if (tick > before && tick > g_peer_resolved_through) {
        g_peer_resolved_gate_expired = 0;
        g_peer_resolved_wait_t0_ms = 0;
    }
}

// ---- verification at the tip ----

void state_rollback::enter_verify_at_tip(uint32_t tip)
{
    ONetRbEpisode* ep = g_rb;
    if (!rb_engine_ready()) return;
    if (!pin_baseline_from_cpu(tip)) std::fprintf(stderr, "corvalith: rb verify tip pin FAILED tip=%u\n", tip);
    g_post_av = netplay_av_digest();
    const uint32_t cd = netplay_cdrom_digest();
    if (const CPUState* cpu = rb_cpu()) {
        CPUState copy;
        SelfcheckDigestRecord parts;
        machine_digest_record(cpu, "post", &copy, &parts);
        g_post_digest = parts.w[21];
        std::fprintf(stderr,
                     "corvalith: rb post parts core=%08x aux=%08x (wire dig_m=%08x) dig=%08x | cpu=%08x clk=%08x "
                     "tim=%08x ram=%08x dirty=%08x spad=%08x dma=%08x sio=%08x sioP=%08x/%08x/%08x/%08x/%08x\n",
                     parts.w[21], parts.w[23], parts.w[21], netplay_master_digest(&copy), parts.w[16], parts.w[17],
                     parts.w[18], parts.w[19], parts.w[20], parts.w[25], parts.w[26], netplay_sio_digest(), parts.w[27],
                     parts.w[28], parts.w[29], parts.w[30], parts.w[31]);
    } else {
        g_post_digest = 0;
    }
    g_post_target = tip;
    ep->phase = kRbPhaseVerify;
    g_verify_wait_ms = rb_now_ms();
    rb_send_post(ep->epoch, tip, g_post_digest, g_post_av);
    g_local_post_sent = 1;
    g_post_rexmit_logged = 0;
    std::fprintf(stderr, "corvalith: rb post sent tip=%u dig_m=%08x av=%08x cd=%08x (peer_ok=%d)\n", tip, g_post_digest,
                 g_post_av, cd, int(g_peer_post_ok));
    if (!g_peer_post_ok) return; // a later POST is compared by the pump
    char why[96];
    if (g_post_digest == g_peer_post_digest && g_post_av == g_peer_post_av) {
        ownership_on_post_match(ep->target);
        return;
    }
    if (g_post_digest != g_peer_post_digest)
        std::snprintf(why, sizeof why, "post core diverge local=%08x peer=%08x", g_post_digest, g_peer_post_digest);
    else
        std::snprintf(why, sizeof why, "post av diverge local=%08x peer=%08x", g_post_av, g_peer_post_av);
    ep->phase = kRbPhaseVerify;
    abort_episode_realign(why);
}

// ---- the ownership chain ----

void state_rollback::ownership_on_post_match(uint32_t tip)
{
    const uint32_t frontier = psx_netplay_rb_confirmed_frontier(saturating_add(tip, 1));
    if (g_peer_ahead_light_episode) {
        std::fprintf(stderr, "corvalith: rb peer-ahead light tip=%u frontier=%u → Live (no ownership chain)\n", tip,
                     frontier);
        g_peer_ahead_light_episode = 0;
        ownership_exit_to_live(tip, frontier, "peer-ahead light", true);
        return;
    }
    if (g_post_fmv_heal_kf) {
        std::fprintf(stderr, "corvalith: rb post-FMV heal KF tip=%u frontier=%u → Live (no ownership chain)\n", tip,
                     frontier);
        ownership_exit_to_live(tip, frontier, "post-FMV heal KF", true);
        return;
    }
    const uint32_t min_ahead = chain_min_ahead();
    if (frontier > saturating_add(tip, min_ahead)) {
        // Confirmed inputs run well ahead: the next span begins at once.
        const bool media = rb_fmv_active() != 0;
        uint32_t max_hops = chain_switch("PSX_RB_CHAIN_MAX_HOPS", 0, 64);
        if (max_hops == kUnset) max_hops = media ? 1 : 2;
        uint32_t max_ticks = chain_switch("PSX_RB_CHAIN_MAX_TICKS", 1, 512);
        if (max_ticks == kUnset) max_ticks = media ? 8 : 48;
        const uint64_t now = rb_now_ms();
        if (g_chain_suppress_until_tip && tip >= g_chain_suppress_until_tip) g_chain_suppress_until_tip = 0;
        if (g_chain_suppress_until_ms && now >= g_chain_suppress_until_ms) g_chain_suppress_until_ms = 0;
        if (g_chain_suppress_until_tip || g_chain_suppress_until_ms) {
            std::fprintf(stderr,
                         "corvalith: rb ownership chain SUPPRESS tip=%u frontier=%u min_ahead=%u (until_tip=%u) → Live\n",
                         tip, frontier, min_ahead, g_chain_suppress_until_tip);
            ownership_exit_to_live(tip, frontier, "chain suppress", false);
            return;
        }
        const uint32_t origin = g_ownership_chain_origin_tip;
        const uint32_t span = origin ? tip - origin : 0;
        if ((max_hops == 0 || g_ownership_chain_hops < max_hops) && (!origin || span < max_ticks)) {
            ownership_chain_next_span(tip, frontier);
            return;
        }
        std::fprintf(stderr,
                     "corvalith: rb ownership chain BUDGET tip=%u frontier=%u hops=%u span=%u (max_hops=%u "
                     "max_ticks=%u) → Live\n",
                     tip, frontier, g_ownership_chain_hops, span, max_hops, max_ticks);
        ownership_exit_to_live(tip, frontier, "chain budget", true);
        return;
    }
    if (frontier <= tip) {
        std::fprintf(stderr, "corvalith: rb ownership final tip=%u frontier=%u min_ahead=%u → tip-hold\n", tip, frontier,
                     min_ahead);
        clear_chain_budget();
        if (g_rb) drop_stashed_begin_of(g_rb->epoch);
        enter_tip_hold(tip);
        return;
    }
    std::fprintf(stderr, "corvalith: rb ownership final tip=%u frontier=%u min_ahead=%u → Live (confirmed ahead)\n", tip,
                 frontier, min_ahead);
    ownership_exit_to_live(tip, frontier, "final confirmed ahead", true);
}

void state_rollback::ownership_exit_to_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm_suppress)
{
    std::fprintf(stderr, "corvalith: rb ownership Live tip=%u frontier=%u (%s) — no TipHold\n", tip, frontier,
                 reason ? reason : "?");
    if (g_post_fmv_heal_kf) {
        const uint32_t fork = g_last_begin_mismatch != kRbNoTick ? g_last_begin_mismatch : g_post_fmv_heal_fork_tick;
        g_post_fmv_heal_kf = 0;
        g_fmv_core_match_streak = 0;
        if (g_post_fmv_platform_nondet == 1 && g_post_fmv_platform_keep_tick && g_post_fmv_platform_keep_tick < tip)
            rb_post_fmv_platform_accept(tip, fork, "heal Live past platform keep");
        else
            rb_post_fmv_platform_nondet_enter(tip, fork, tip, "post-FMV heal KF Live");
    }
    if (g_rb) drop_stashed_begin_of(g_rb->epoch);
    clear_chain_budget();
    if (rb_episode_open()) {
        if (g_rb->phase != kRbPhaseTipHold) enter_tip_hold(tip);
        if (g_rb->phase == kRbPhaseTipHold) finalize_tip_hold();
    } else {
        ++g_episode_count;
        g_agreed_valid = 1;
        g_agreed_through = g_agreed_span_lo = tip;
        rbe_hc_reset(rb_hc(), tip);
        advertise_agreed_resolved(tip);
        rb_restart_cushion_rebuild();
    }
    if (!arm_suppress) return;
    const uint32_t ticks = rb_env_u32("PSX_RB_CHAIN_SUPPRESS_TICKS", 0, 256, kSuppressTicksDefault);
    const uint32_t ms = rb_env_u32("PSX_RB_CHAIN_SUPPRESS_MS", 0, 5000, kSuppressMsDefault);
    g_chain_suppress_until_tip = saturating_add(tip, ticks);
    g_chain_suppress_until_ms = rb_now_ms() + ms;
    std::fprintf(stderr, "corvalith: rb ownership chain suppress until tip=%u +%ums (from tip=%u)\n",
                 g_chain_suppress_until_tip, ms, tip);
}

void state_rollback::ownership_chain_next_span(uint32_t tip, uint32_t frontier)
{
    ONetRbEpisode* ep = g_rb;
    if (!ep) return;
    const uint32_t local = rb_local_slot();
    const int32_t other = rb_slot_count(0) < 2 ? int32_t(local) : (local == 0 ? 1 : 0);
    const uint32_t epoch = ep->epoch;

    ++g_episode_count;
    g_agreed_valid = 1;
    g_agreed_through = tip;
    g_agreed_span_lo = std::min(ep->load, tip);
    rbe_hc_reset(rb_hc(), tip);
    advertise_agreed_resolved(tip);
    // A commit like a tip hold's: the peer that only hops on prints no other.
    std::fprintf(stderr, "corvalith: rb episode commit through=%u (ownership chain)\n", tip);
    g_last_commit_epoch = epoch;
    drop_stashed_begin_of(epoch);
    if (rb_session() && tip != 0) {
        for (int i = 0; i < kCommitCopies; ++i) onet_session_send_rb_sync(rb_session(), epoch, 0, tip, 0, 0, kRbSyncCommit, 0);
    }
    if (g_pin_valid && g_pin_data && g_pin_size && g_pin_tick == tip) {
        g_auth_snap_through = std::max(g_auth_snap_through, tip);
        std::fprintf(stderr, "corvalith: rb ownership chain keep verify pin tip=%u bytes=%zu\n", tip, size_t(g_pin_size));
    } else if (!pin_baseline_from_cpu(tip)) {
        std::fprintf(stderr, "corvalith: rb ownership chain tip=%u — CPU pin FAILED (skip-snap disabled)\n", tip);
    }

    rb_reset_episode_record(ep);
    clear_episode_statics(false);
    // The next span's follower may start from the pinned tip instead of a ring snapshot.
    g_ownership_skip_snap = g_pin_valid && g_pin_tick == tip ? 1 : 0;
    if (!g_ownership_chain_origin_tip) g_ownership_chain_origin_tip = tip;
    ++g_ownership_chain_hops;

    if (local != 0) {
        std::fprintf(stderr,
                     "corvalith: rb ownership chain tip=%u frontier=%u — wait FOLLOW (slot %d; skip-snap pin=%d hop=%u)\n",
                     tip, frontier, int(local), int(g_ownership_skip_snap), g_ownership_chain_hops);
        apply_stashed_begin();
        return;
    }
    g_ownership_chain_frontier = frontier;
    g_ownership_chain = 1;
    const uint32_t mismatch = std::min(saturating_add(tip, 1), frontier);
    std::fprintf(stderr,
                 "corvalith: rb ownership chain tip=%u frontier=%u mismatch=%u (Replay owns catch-up — no TipHold; "
                 "skip-snap pin=%d hop=%u)\n",
                 tip, frontier, mismatch, int(g_ownership_skip_snap), g_ownership_chain_hops);
    if (!psx_netplay_rb_begin_rewind(mismatch, other)) {
        std::fprintf(stderr, "corvalith: rb ownership chain FAILED tip=%u frontier=%u — tip-hold\n", tip, frontier);
        g_ownership_skip_snap = 0;
        clear_chain_budget();
        enter_tip_hold(tip);
    }
    g_ownership_chain = 0;
    g_ownership_chain_frontier = 0;
}

// ---- diagnostics ----

void state_rollback::machine_digest_record(const CPUState* cpu, const char* tag, CPUState* copy,
                                           SelfcheckDigestRecord* parts)
{
    log_cpu_digest_split(cpu, tag);
    // The pc is the pending redirect, not machine state.
    std::memcpy(copy, cpu, sizeof *copy);
    copy->pc = 0;
    sc_build_digest_record(copy, parts);
}

void state_rollback::log_cpu_digest_split(const CPUState* cpu, const char* tag)
{
    if (!cpu) return;
    const uint32_t hi_lo[2] = {cpu->hi, cpu->lo};
    const uint32_t cop0[3] = {cpu->cop0[kCop0Sr], cpu->cop0[kCop0Cause], cpu->cop0[kCop0Epc]};
    uint32_t gte[64];
    std::memcpy(gte, cpu->cop2_data, sizeof cpu->cop2_data);
    std::memcpy(gte + 32, cpu->cop2_ctrl, sizeof cpu->cop2_ctrl);
    std::fprintf(stderr, "corvalith: rb cpu-split %s raw_pc=%08x sticky=%08x gpr=%08x hi_lo=%08x cop0=%08x gte=%08x\n",
                 tag, cpu->pc, g_last_good_bb_pc, netplay_digest_bytes(cpu->gpr, sizeof cpu->gpr),
                 netplay_digest_bytes(hi_lo, sizeof hi_lo), netplay_digest_bytes(cop0, sizeof cop0),
                 netplay_digest_bytes(gte, sizeof gte));
    if (std::strcmp(tag, "fin") != 0 && std::strcmp(tag, "abort") != 0 && std::strcmp(tag, "post") != 0) return;
    char line[32 * 13 + 64];
    int used = std::snprintf(line, sizeof line, "corvalith: rb gpr-dump %s", tag);
    for (int r = 0; r < 32 && used > 0 && size_t(used) < sizeof line; ++r)
        used += std::snprintf(line + used, sizeof line - size_t(used), " r%02d=%08x", r, cpu->gpr[r]);
    std::fprintf(stderr, "%s\n", line);
    const uint64_t n = std::min<uint64_t>(g_irqctx_seq, kPsxIrqCtxRingSize);
    for (uint64_t i = 0; i < n; ++i) {
        const PsxIrqCtxRecord& e = g_irqctx_ring[(g_irqctx_seq - 1 - i) % kPsxIrqCtxRingSize];
        if (!e.vblank_pending) continue;
        std::fprintf(stderr,
                     "corvalith: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     tag, static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle), e.restored,
                     e.restored_by_rule, e.escape_reason, e.pc_after, e.epc, e.r2_after, e.r2_before, e.r3_after,
                     e.r3_before);
        break;
    }
}

void state_rollback::log_resim_tick_audit(uint32_t tick, const char* tag)
{
    const CPUState* cpu = rb_cpu();
    if (!cpu) return;
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    if (!audit_pc_plausible(copy.pc) && audit_pc_plausible(g_last_good_bb_pc)) copy.pc = g_last_good_bb_pc;
    CoreDigestParts core;
    netplay_core_digest_parts(&copy, &core);
    char line[256];
    int used = std::snprintf(line, sizeof line,
                             "corvalith: rb audit %s sim=%u dig=%08x core=%08x av=00000000 cd=00000000 cyc=%llu", tag,
                             tick, core.core, core.core, static_cast<unsigned long long>(psx_cycle_count));
    const ONetRbEpisode* ep = g_rb;
    const uint32_t slots = std::min<uint32_t>(uint32_t(rb_slot_count(2)), kRbSlots);
    for (uint32_t s = 0; s < slots && used > 0 && size_t(used) < sizeof line; ++s) {
        const bool in_span = ep && ep->sealed && tick >= ep->seal_base && tick - ep->seal_base < ep->sealed_count;
        const RbInputRow* row = in_span ? &ep->seal_rows[(tick - ep->seal_base) * kRbSlots + s] : nullptr;
        if (row && row->valid)
            used += std::snprintf(line + used, sizeof line - size_t(used), " s%d=%04x%s", int(s), row->buttons,
                                  row->analog ? "A" : "");
        else
            used += std::snprintf(line + used, sizeof line - size_t(used), " s%d=----", int(s));
    }
    std::fprintf(stderr, "%s\n", line);
}

extern "C" uint32_t psx_netplay_rb_confirmed_frontier(uint32_t tick)
{
    uint32_t result = tick ? tick - 1 : 0;
    const RbBinding* b = rb_binding();
    const RbInputContract* contract = b ? b->contract_ref : nullptr;
    if (!contract) return result;
    const uint32_t slots = std::min<uint32_t>(uint32_t(rb_slot_count(2)), kRbSlots);
    uint32_t t = tick;
    for (uint32_t i = 0; i < kFrontierScan; ++i) {
        for (uint32_t s = 0; s < slots; ++s) {
            const RbInputRow& row = contract->rows[s][t % kRbWindowTicks];
            const bool known = row.valid && !row.predicted && row.tick == t;
            if (!host_promote_from_session(int32_t(s), t, nullptr) && !known) return result;
        }
        result = t;
        if (++t == 0) return 0xFFFFFFFFu;
    }
    return result;
}
