// Wire reconciliation: what each ordinary session step confronts with what
// arrived. The peer's per-tick core digests (FRAME_COMMIT) fill the
// hash-confirm window and advance its confirmed-through watermark; the tick
// after the watermark is checked for a core divergence, which on the host
// starts a fork-recovery episode once it has persisted; and in rollback mode
// the remote inputs predicted for the last 64 ticks are compared with those
// received. A prediction that was right, or close enough under the input
// contract's stick rules, is promoted to a real input without re-simulation;
// one that was wrong asks the rollback engine for an episode at that tick.
// Older guesses the table still holds are only confirmed by an input that
// agrees.
// While an episode holds at its tip, inputs ahead of the tip may extend it
// instead. Every misprediction also feeds the scheduler's time sync, whose
// debt the game host's frame pacer pays off. The pacer itself is the game
// host's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/env_switch.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"

using namespace state_netplay;
using namespace state_rollback;

RbeSchedBinding g_sb;
uint32_t g_ts_tick_ema_ms = 0;
uint32_t g_ts_debt_ms = 0;

const state_netplay::OnetInputContractConfig state_netplay::kNpContractConfig = {
    12, // small zone
    14,
    3,  // tight delta
    12, // loose delta
    12, // live zone
    8,  // intent zone
    14,
    4,  // sign zone
    40, // near delta
    56, // dash gate
    85, // dash value
};

namespace {

constexpr uint32_t kOnetRunning = 3;
constexpr uint32_t kScanTicks = 64;
constexpr uint32_t kScrubAhead = 9;
constexpr uint32_t kForkPersistFrames = 16;
constexpr uint32_t kForkRetryFrames = 32;
constexpr uint32_t kForkRetryCapped = 256;
constexpr uint32_t kForkResyncFrames = 48; // a fork older than this is healed by the host's state
constexpr uint32_t kForkReachMargin = 48;  // or one this close to leaving the inputs' reach
constexpr int32_t kUncompletedWireMax = 25; // a centred prediction's wire stick may not pass this
constexpr uint32_t kPeggedStreakOff = 18;
constexpr uint32_t kTimesyncOffMs = 10000;
constexpr uint8_t kAxisCentre = 128;
constexpr uint8_t kDeadZoneLo = 105;
constexpr uint8_t kDeadZoneHi = 151;

// The last value the stale-gap heal logged.
uint32_t s_heal_logged = kNpNone;

// What one reconciliation step did, for its diagnostics.
struct WireStep {
    uint32_t hc_silent, no_resim, soft, requests, opened, refused, contract_promotes;
    // hc-silent's own first event
    uint32_t hc_tick;
    int32_t hc_slot;
    uint16_t hc_pub, hc_wire;
    // the pair the other kinds share: set by the first event of the kind recorded last
    uint16_t pub, wire;
    // promote-without-resim and soft promotes: their shared first (tick, slot)
    uint32_t first_t;
    int32_t first_slot;
    const char* reason; // the last recorded reason
    // the first rewind request
    uint32_t request_tick;
    int32_t request_slot;
};

// Diagnostics suppression across steps: the frame last logged and the
// steps counted since.
uint32_t s_wire_diag_frame = kNpNone;
uint32_t s_wire_diag_suppressed = 0;
// Coalesce-ahead repeats of one (tip, edge).
uint32_t s_coalesce_tip = kNpNone;
uint32_t s_coalesce_edge = kNpNone;
uint32_t s_coalesce_repeats = 0;

uint32_t magnitude(int32_t v)
{
    return uint32_t(v < 0 ? -v : v);
}

int sign_of(int32_t v)
{
    return (v > 0) - (v < 0);
}

uint32_t max_axis(const RbInputRow* r)
{
    return std::max(magnitude(r->axis_x), magnitude(r->axis_y));
}

bool outside(const RbInputRow* r, int32_t zone)
{
    return magnitude(r->axis_x) > uint32_t(zone) || magnitude(r->axis_y) > uint32_t(zone);
}

bool on_dash(const RbInputRow* r, int32_t dash)
{
    return r->axis_x == dash || r->axis_x == -dash || r->axis_y == dash || r->axis_y == -dash;
}

bool same_axes(const RbInputRow& a, const RbInputRow& b)
{
    return a.axis_x == b.axis_x && a.axis_y == b.axis_y;
}

// Buttons are active low: a held button reads 0.
uint16_t held(uint16_t buttons)
{
    return uint16_t(~buttons);
}

// The prediction held a button the wire shows released.
bool predicted_a_release(const RbInputRow& p, const RbInputRow& w)
{
    return (held(p.buttons) & ~held(w.buttons)) != 0;
}

// The wire holds nothing the prediction did not.
bool wire_adds_nothing(const RbInputRow& p, const RbInputRow& w)
{
    return (held(w.buttons) & ~held(p.buttons)) == 0;
}

bool release_only(const RbInputRow& p, const RbInputRow& w)
{
    return wire_adds_nothing(p, w) && predicted_a_release(p, w);
}

int8_t stick_offset(uint8_t raw)
{
    return (raw >= kDeadZoneLo && raw <= kDeadZoneHi) ? 0 : int8_t(int(raw) - int(kAxisCentre));
}

bool cooldown_runs(void)
{
    return rb_binding() ? rb_sim_tick() < g_rewind_cooldown_until : g_rewind_cooldown_until != 0;
}

bool load_or_resume_pending(void)
{
    return g_pending_load_valid || g_pending_resume_valid || g_live_realign_pending;
}

RbInputRow& contract_row(uint32_t slot, uint32_t tick)
{
    return g_np.contract.rows[slot][tick % kRbWindowTicks];
}

void promote(uint32_t slot, const RbInputRow& wire)
{
    contract_row(slot, wire.tick) = wire;
    ++g_np.contract.promote_count;
}

// The received input of a slot for simulation tick `tick` as an input row;
// false while it has not arrived.
bool received_row(ONetSession* s, uint32_t slot, uint32_t tick, RbInputRow* out)
{
    *out = RbInputRow{};
    out->tick = tick;
    out->valid = 1;
    const uint32_t mask = s->slot_mask ? s->slot_mask : (s->slot_count >= 32 ? ~0u : (1u << s->slot_count) - 1u);
    if (!((mask >> slot) & 1u)) {
        // A slot that takes no part holds nothing and never blocks.
        out->buttons = 0xFFFF;
        out->analog = 1;
        return true;
    }
    ONetInputFrame f{};
    if (onet_session_peek_remote_input(s, int32_t(slot), np_wire_frame(tick), &f) != 1) return false;
    if (f.length < 8) {
        out->buttons = 0xFFFF;
        return true;
    }
    out->buttons = uint16_t(f.data[0] | f.data[1] << 8);
    out->analog = f.data[6] ? 1 : 0;
    if (out->analog) {
        out->axis_x = stick_offset(f.data[2]);
        out->axis_y = stick_offset(f.data[3]);
    }
    return true;
}

// One side of the hash-confirm window holds tick t.
bool holds(const uint8_t* valid, const uint32_t* ticks, uint32_t t)
{
    const uint32_t i = t % kRbWindowTicks;
    return valid[i] && ticks[i] == t;
}

// The earliest tick past `after` that both sides hold with different
// digests, or kNpNone.
uint32_t first_divergent_past(const RbeHashConfirm& hc, uint32_t after)
{
    uint32_t best = kNpNone;
    for (uint32_t i = 0; i < kRbWindowTicks; ++i) {
        if (!hc.local_valid[i] || !hc.peer_valid[i] || hc.local_tick[i] != hc.peer_tick[i]) continue;
        const uint32_t t = hc.local_tick[i];
        if (t > after && t < best && hc.local_hash[i] != hc.peer_hash[i]) best = t;
    }
    return best;
}

int hc_silent_on(void)
{
    if (s_hc_silent < 0) {
        const char* text = psx_env_text("PSX_RB_HC_SILENT");
        s_hc_silent = !text || std::atoi(text) != 0 ? 1 : 0;
        std::fprintf(stderr,
                     "corvalith: rb hc-silent promote %s (button mispredict + hash_confirm through tick → hist only; "
                     "PSX_RB_HC_SILENT=0 disables)\n",
                     s_hc_silent ? "ON" : "OFF");
    }
    return s_hc_silent;
}

// A variable of the scheduler read once: the RBE_ name, or the PSX_ name
// when that one is unset or empty.
const char* sched_switch_text(const char* rbe_name, const char* psx_name)
{
    const char* text = psx_env_text(rbe_name);
    return text ? text : psx_env_text(psx_name);
}

void block_tip_hold_quiet(void)
{
    if (rb_phase() != kRbPhaseTipHold) return;
    g_tip_hold_block_quiet = 1;
    g_tip_hold_quiet_t0_ms = 0;
}

void note_first(WireStep& step, uint32_t& count, const RbInputRow& p, const RbInputRow& w, uint32_t slot,
                const char* reason)
{
    if (count++ == 0) {
        step.pub = p.buttons;
        step.wire = w.buttons;
        step.first_t = w.tick;
        step.first_slot = int32_t(slot);
    }
    if (reason) step.reason = reason;
}

void scrub_if_release(uint32_t slot, const RbInputRow& p, const RbInputRow& w)
{
    if (same_axes(p, w) && predicted_a_release(p, w)) np_scrub_ahead_predicted(int(slot), w.tick, &w);
}

// One predicted row against its received input, in a step that is not
// promote-only.
void reconcile_row(WireStep& step, uint32_t slot, const RbInputRow& p, const RbInputRow& w, bool completed,
                   bool defer)
{
    NpPromoteGateContext gate{&g_np.hash_confirm, w.tick};
    OnetInputContractCallbacks callbacks{};
    callbacks.ctx = &gate;
    callbacks.promote_gate = np_hash_confirm_promote_gate;
    const OnetStickDecision d =
        onet_input_contract_stick_replace_decide(&p, &w, completed, &kNpContractConfig, &callbacks);
    if (d.result >= 2) {
        promote(slot, w);
        scrub_if_release(slot, p, w);
        ++step.contract_promotes;
        return;
    }
    const bool axes = same_axes(p, w);
    if (defer && axes && release_only(p, w)) {
        promote(slot, w);
        np_scrub_ahead_predicted(int(slot), w.tick, &w);
        note_first(step, step.soft, p, w, slot, nullptr);
        return;
    }
    if (axes && release_only(p, w) && g_fmv_lockstep_released == 1 && g_fmv_lockstep_until != 0 &&
        rb_sim_tick() < g_fmv_lockstep_until) {
        promote(slot, w);
        np_scrub_ahead_predicted(int(slot), w.tick, &w);
        note_first(step, step.soft, p, w, slot, "unlock-grace-release");
        return;
    }
    if (defer && wire_adds_nothing(p, w)) {
        promote(slot, w);
        note_first(step, step.no_resim, p, w, slot, "fmv-nopress");
        return;
    }
    RbInputContract& c = g_np.contract;
    if (c.rewind_in_flight) return; // left for a later step
    c.rewind_in_flight = 1;
    c.rewind_tick = w.tick;
    c.rewind_slot = int32_t(slot);
    ++c.rewind_requests;
    if (step.requests++ == 0) {
        step.request_tick = w.tick;
        step.request_slot = int32_t(slot);
        step.pub = p.buttons;
        step.wire = w.buttons;
    }
    promote(slot, w);
    if (axes && release_only(p, w)) np_scrub_ahead_predicted(int(slot), w.tick, &w);
    if (psx_netplay_rb_begin_rewind(w.tick, int32_t(slot))) {
        g_np.input_word &= ~uint64_t(0xFFFFFFFFu);
        ++step.opened;
    } else {
        ++step.refused;
        block_tip_hold_quiet();
        // The table holds the input now, so the scan never finds the tick
        // again: its rewind waits until an episode may begin.
        np_defer_rewind(w.tick, int32_t(slot));
    }
    c.rewind_in_flight = 0;
}

void deferred_rewind(void)
{
    const RbeHashConfirm& hc = g_np.hash_confirm;
    if (hc.active && hc.confirmed_through >= s_deferred_rw_tick) {
        s_deferred_rw_valid = 0; // the digests agree through it already
        return;
    }
    if (rb_episode_open() || load_or_resume_pending()) return;
    if (!s_deferred_rw_logged) {
        s_deferred_rw_logged = 1;
        std::fprintf(stderr,
                     "corvalith: rb deferred rewind t=%u slot=%d (correction promoted without an episode: "
                     "promote-only step or begin refused)\n",
                     s_deferred_rw_tick, s_deferred_rw_slot);
    }
    if (psx_netplay_rb_begin_rewind(s_deferred_rw_tick, s_deferred_rw_slot)) {
        g_np.input_word = 0;
        s_deferred_rw_valid = 0;
    }
}

// Guesses older than the scan window are no longer reconciled, but one
// whose input arrived and agrees is a known row like any other, so seals
// and the confirmed frontier need not wait on it. One it proves wrong is
// noted: the machine's state from there on is not the inputs'.
void confirm_aged_guesses(ONetSession* s, uint32_t slot, uint32_t now, uint32_t first)
{
    const uint32_t oldest = now < kRbWindowTicks - 1 ? 0 : now - (kRbWindowTicks - 1);
    for (uint32_t j = oldest; j < first; ++j) {
        const RbInputRow p = contract_row(slot, j);
        if (!p.valid || p.tick != j || !p.predicted) continue;
        RbInputRow w{};
        if (!received_row(s, slot, j, &w)) continue;
        if (p.buttons == w.buttons && same_axes(p, w))
            promote(slot, w);
        else
            g_unplayed_guess_tick = std::min(g_unplayed_guess_tick, j); // too old to rewind for; the digests tell
    }
}

uint32_t remote_slot_limit(void)
{
    return uint32_t(std::max(0, std::min({g_np.slot_count, g_np.contract.slot_count, int32_t(kRbSlots)})));
}

// Inputs that arrived ahead of a held tip: the first one that differs from
// the tip's input may extend the episode rather than open a new one.
void coalesce_ahead(ONetSession* s)
{
    const uint32_t tip = g_rb->target;
    const uint32_t hold = g_rb->tip_hold_frames;
    for (uint32_t slot = 0; slot < remote_slot_limit(); ++slot) {
        if (slot == g_np.local_slot) continue;
        const RbInputRow at_tip = contract_row(slot, tip);
        if (!at_tip.valid || at_tip.tick != tip) continue;
        uint32_t edge = 0;
        RbInputRow got{};
        bool absent = false;
        for (uint32_t e = tip + 1; e <= tip + hold; ++e) {
            if (!received_row(s, slot, e, &got)) {
                absent = true;
                break;
            }
            if (got.buttons != at_tip.buttons || !same_axes(got, at_tip)) {
                edge = e;
                break;
            }
        }
        if (absent || edge == 0) continue;
        for (uint32_t t = tip + 1; t <= edge; ++t) {
            RbInputRow row{};
            if (!received_row(s, slot, t, &row)) continue;
            promote(slot, row);
        }
        ONetInputFrame f{};
        if (onet_session_peek_remote_input(s, int32_t(slot), np_wire_frame(edge), &f) == 1) {
            uint8_t pad[8] = {0xFF, 0xFF, kAxisCentre, kAxisCentre, kAxisCentre, kAxisCentre, 1, 1};
            if (f.length >= 8) {
                std::memcpy(pad, f.data, 7);
                for (int i = 2; i < 6; ++i) {
                    if (!pad[6] || (pad[i] >= kDeadZoneLo && pad[i] <= kDeadZoneHi)) pad[i] = kAxisCentre;
                }
            }
            uint64_t word = 0;
            std::memcpy(&word, pad, sizeof word);
            NetplayIhFrame ih{};
            netplay_ih_pad_to_frame(&word, edge, 0, &ih);
            RbInputRow wire{};
            rbe_ih_frame_to_contract(&ih, &wire);
            // The history row drops the pad's kind; the rows it replaces
            // ahead must keep it, or the replay would feed a digital pad.
            wire.analog = ih.analog;
            if (same_axes(at_tip, wire) && release_only(at_tip, wire)) np_scrub_ahead_predicted(int(slot), edge, &wire);
        }
        if (tip == s_coalesce_tip && edge == s_coalesce_edge) {
            ++s_coalesce_repeats;
        } else {
            if (s_coalesce_repeats)
                std::fprintf(stderr, "corvalith: rb tip-hold coalesce-ahead (suppressed %u repeats)\n",
                             s_coalesce_repeats);
            s_coalesce_repeats = 0;
            s_coalesce_tip = tip;
            s_coalesce_edge = edge;
            std::fprintf(stderr, "corvalith: rb tip-hold coalesce-ahead tip=%u edge=%u slot=%d tip_btn=%04x\n", tip,
                         edge, int(slot), unsigned(at_tip.buttons));
        }
        if (psx_netplay_rb_tip_extend(edge, int32_t(slot)) || psx_netplay_rb_begin_rewind(edge, int32_t(slot))) return;
        block_tip_hold_quiet();
    }
}

void wire_diagnostics(const WireStep& step, uint32_t sim)
{
    if (!step.no_resim && !step.soft && !step.hc_silent && !step.opened && !step.refused) return;
    if (sim == s_wire_diag_frame && !step.opened && !step.hc_silent) {
        ++s_wire_diag_suppressed;
        return;
    }
    if (s_wire_diag_suppressed) {
        std::fprintf(stderr, "corvalith: rb wire diag (+%u similar pumps suppressed)\n", s_wire_diag_suppressed);
        s_wire_diag_suppressed = 0;
    }
    s_wire_diag_frame = sim;
    if (step.hc_silent)
        std::fprintf(stderr,
                     "corvalith: rb wire hc-silent-promote sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x (digests "
                     "matched through t — hist only, no resim)\n",
                     sim, step.hc_silent, step.hc_tick, step.hc_slot, unsigned(step.hc_pub), unsigned(step.hc_wire));
    if (step.no_resim)
        std::fprintf(stderr,
                     "corvalith: rb wire promote-no-resim sim=%u n=%u reason=%s first_t=%u slot=%d pub=%04x wire=%04x "
                     "(hist ok; sim NOT rolled back — remote feels rejected)\n",
                     sim, step.no_resim, step.reason ? step.reason : "?", step.first_t, step.first_slot,
                     unsigned(step.pub), unsigned(step.wire));
    if (step.soft)
        std::fprintf(stderr,
                     "corvalith: rb wire soft-promote release-only sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x%s%s\n",
                     sim, step.soft, step.first_t, step.first_slot, unsigned(step.pub), unsigned(step.wire),
                     step.reason ? " reason=" : "", step.reason ? step.reason : "");
    if (step.requests)
        std::fprintf(stderr,
                     "corvalith: rb wire rewind-request sim=%u t=%u slot=%d pub=%04x wire=%04x → episode_open=%u "
                     "begin_refused=%u contract_promote=%u\n",
                     sim, step.request_tick, step.request_slot, unsigned(step.pub), unsigned(step.wire), step.opened,
                     step.refused, step.contract_promotes);
    std::fflush(stderr);
}

} // namespace

void state_netplay::netplay_reconcile_reset(void)
{
    g_sb = RbeSchedBinding{};
    g_ts_tick_ema_ms = 0;
    g_ts_debt_ms = 0;
    s_heal_logged = kNpNone;
    s_wire_diag_frame = kNpNone;
    s_wire_diag_suppressed = 0;
    s_coalesce_tip = s_coalesce_edge = kNpNone;
    s_coalesce_repeats = 0;
}

// ---- the stick decision ----

bool state_netplay::onet_input_contract_stick_same_analog_intent(const RbInputRow* p, const RbInputRow* w,
                                                                 const OnetInputContractConfig* c)
{
    if (!outside(p, c->live_zone) || on_dash(p, c->dash_value)) return false;
    if (!outside(w, c->live_zone) || on_dash(w, c->dash_value)) return false;
    const uint32_t intent = uint32_t(c->intent_zone);
    const bool x_agrees = magnitude(p->axis_x) < intent || magnitude(w->axis_x) < intent ||
                          sign_of(p->axis_x) == sign_of(w->axis_x);
    const bool y_agrees = magnitude(p->axis_y) < intent || magnitude(w->axis_y) < intent ||
                          sign_of(p->axis_y) == sign_of(w->axis_y);
    return x_agrees && y_agrees;
}

bool state_netplay::onet_input_contract_stick_dash_gate_disagree_x(const RbInputRow* p, const RbInputRow* w,
                                                                   int32_t gate)
{
    if (gate < 1) return false;
    const bool p_below = magnitude(p->axis_x) < uint32_t(gate);
    const bool w_below = magnitude(w->axis_x) < uint32_t(gate);
    if (p_below != w_below) return true;
    return p->axis_x != 0 && !p_below && w->axis_x != 0 && sign_of(p->axis_x) != sign_of(w->axis_x);
}

OnetStickDecision state_netplay::onet_input_contract_stick_replace_decide(const RbInputRow* p, const RbInputRow* w,
                                                                          bool completed,
                                                                          const OnetInputContractConfig* c,
                                                                          const OnetInputContractCallbacks* cb)
{
    static const OnetInputContractCallbacks kNone{};
    if (!cb) cb = &kNone;
    const uint32_t dx = magnitude(int32_t(p->axis_x) - int32_t(w->axis_x));
    const uint32_t dy = magnitude(int32_t(p->axis_y) - int32_t(w->axis_y));
    OnetStickDecision d{0, std::max(dx, dy)};
    auto result = [&](uint8_t r) {
        d.result = r;
        return d;
    };
    const bool same_buttons = p->buttons == w->buttons;
    if (p->tick == w->tick && same_buttons && dx == 0 && dy == 0)
        return result(cb->same_row_veto && p->predicted && cb->same_row_veto(cb->ctx, p, w) ? 1 : 2);
    if (same_buttons && cb->equal_buttons_accept && cb->equal_buttons_accept(cb->ctx, p, w)) return result(3);

    const uint32_t small = uint32_t(c->small_zone);
    // A pushed prediction needs a pushed wire stick that reaches about as far.
    if (outside(p, c->small_zone) && (!outside(w, c->small_zone) || small + max_axis(w) < max_axis(p))) return result(0);

    if (completed) {
        if (!same_buttons) return result(0);
        if (!outside(p, c->live_zone) || !outside(w, c->live_zone) || on_dash(p, c->dash_value) ||
            on_dash(w, c->dash_value) || !onet_input_contract_stick_same_analog_intent(p, w, c) ||
            onet_input_contract_stick_dash_gate_disagree_x(p, w, c->dash_gate))
            return result(0);
        if (cb->delta_accept && cb->delta_accept(cb->ctx, dx, dy, c->tight_delta, p->predicted)) return result(4);
        if (cb->veto && cb->veto(cb->ctx, p, w)) return result(0);
        const uint32_t tight = uint32_t(c->tight_delta), loose = uint32_t(c->loose_delta);
        if (!p->predicted) {
            if (tight != 0 && dx <= tight && dy <= tight) return result(5);
            if (c->tight_delta < c->loose_delta && dx <= loose && dy <= loose) return result(6);
            return result(0);
        }
        if (dx <= loose && dy <= loose && cb->promote_gate && cb->promote_gate(cb->ctx)) return result(7);
        return result(0);
    }

    if (cb->uncompleted_accept && cb->uncompleted_accept(cb->ctx, p, w)) return result(8);
    if (!same_buttons) return result(0);
    if (!outside(p, c->small_zone) &&
        (outside(w, c->small_zone) || max_axis(w) > uint32_t(kUncompletedWireMax)))
        return result(0);
    const uint32_t sign_zone = uint32_t(c->sign_zone);
    if (magnitude(p->axis_x) > sign_zone && magnitude(w->axis_x) > sign_zone && sign_of(p->axis_x) != sign_of(w->axis_x))
        return result(0);
    if (dx > uint32_t(c->near_delta) || dy > uint32_t(c->near_delta)) return result(0);
    const bool close = small == 0 ? (dx == 0 && dy == 0) : (dx <= small && dy <= small);
    return result(close ? 9 : 0);
}

bool state_netplay::np_hash_confirm_promote_gate(void* ctx)
{
    const auto* g = static_cast<const NpPromoteGateContext*>(ctx);
    return g && g->hc && g->hc->active && g->hc->confirmed_through >= g->tick;
}

void state_netplay::rbe_ih_frame_to_contract(const NetplayIhFrame* frame, RbInputRow* out)
{
    if (!out) return;
    *out = RbInputRow{};
    if (!frame) return;
    out->tick = frame->tick;
    out->buttons = frame->buttons;
    out->axis_x = frame->axis_x;
    out->axis_y = frame->axis_y;
    out->predicted = frame->flag != 0 ? 1 : 0;
}

// ---- the scheduler ----

int state_netplay::rbe_sched_real_delay_enabled(void)
{
    if (s_real_delay_mode < 0) {
        const char* text = sched_switch_text("RBE_RB_ZERO_DELAY", "PSX_RB_ZERO_DELAY");
        s_real_delay_mode = text && std::atoi(text) != 0 ? 0 : 1;
        std::fputs(s_real_delay_mode
                       ? "rbe: consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at T+D — D "
                         "is a real cushion; RBE_RB_ZERO_DELAY=1 restores legacy)\n"
                       : "rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — no "
                         "cushion, permanent pred_depth 1)\n",
                   stderr);
    }
    return s_real_delay_mode;
}

uint32_t state_netplay::np_wire_frame(uint32_t tick)
{
    if (rbe_sched_real_delay_enabled()) return tick;
    const int32_t d = g_sb.input_delay ? std::clamp(*g_sb.input_delay, 0, 255) : 0;
    return tick + uint32_t(d);
}

uint32_t state_rollback::rb_wire_frame(uint32_t tick)
{
    return np_wire_frame(tick);
}

// A peer's NACK: the fork under recovery is forgotten, so its persistence
// starts over.
void state_rollback::rb_fork_recovery_reset(void)
{
    s_fork_tick = kNpNone;
    s_fork_first_sim = 0;
    s_fork_last_attempt_sim = 0;
}

void state_netplay::rbe_sched_note_mispredict(uint32_t age)
{
    ++g_ts_mispredict_count;
    g_ts_mispredict_age_sum += age;
    g_ts_mispredict_age_max = std::max(g_ts_mispredict_age_max, age);
    if (g_ts_enabled < 0) {
        const char* text = sched_switch_text("RBE_RB_TIMESYNC", "PSX_RB_TIMESYNC");
        g_ts_enabled = !text || std::atoi(text) != 0 ? 1 : 0;
    }
    if (!g_ts_enabled) return;
    for (auto* suppress : g_sb.suppress) {
        if (suppress && suppress(g_sb.user)) {
            ++g_ts_note_late_suppressed_rb;
            return;
        }
    }
    const uint32_t now = g_sb.clock_ms ? uint32_t(g_sb.clock_ms(g_sb.user)) : 0;
    if (g_ts_off_until_ms != 0 && int32_t(now - g_ts_off_until_ms) < 0) {
        ++g_ts_note_late_suppressed_off;
        return;
    }
    g_ts_off_until_ms = 0;
    const uint32_t e = g_ts_tick_ema_ms;
    uint32_t add = e ? e + e / 4 : 20;
    const uint32_t cap = e ? 3 * e : 50;
    const int32_t d_ref = g_sb.input_delay ? *g_sb.input_delay : 0;
    const uint32_t d = d_ref < 1 ? 2 : uint32_t(d_ref);
    if (age > d) add += uint32_t((uint64_t(age - d) * add) / 4);
    if (g_ts_debt_ms >= cap) {
        if (++g_ts_pegged_streak >= kPeggedStreakOff) {
            // Mispredictions that keep landing with the debt at its cap are
            // transit latency: pacing cannot fix them.
            g_ts_pegged_streak = 0;
            g_ts_debt_ms = 0;
            g_ts_off_until_ms = now + kTimesyncOffMs;
            std::fputs("rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not "
                       "phase skew)\n",
                       stderr);
            return;
        }
    } else {
        g_ts_pegged_streak = 0;
    }
    g_ts_debt_ms = uint32_t(std::min<uint64_t>(uint64_t(g_ts_debt_ms) + add, cap));
    ++g_ts_note_late_applied;
    g_ts_debt_added_ms += add;
}

// ---- the three steps ----

void state_netplay::np_scrub_ahead_predicted(int slot, uint32_t from, const RbInputRow* row)
{
    if (!row || slot < 0 || slot >= g_np.contract.slot_count || slot >= int(kRbSlots)) return;
    const uint32_t sim = g_np.session ? g_np.session->current_frame : 0;
    uint32_t end = 0;
    if (rb_phase() == kRbPhaseTipHold) {
        const uint64_t hold_end = uint64_t(g_rb->target) + g_rb->tip_hold_frames;
        end = uint32_t(std::max<uint64_t>(std::min<uint64_t>(hold_end, 0xFFFFFFFFu), sim));
    } else {
        end = sim > 0xFFFFFFFFu - kScrubAhead ? sim : sim + kScrubAhead;
    }
    // A tick the machine has played keeps the guess it played: the input
    // that arrives for it is compared with that guess, or a misprediction
    // would pass as right.
    const uint32_t after = std::max(from, sim);
    if (after >= end) return;
    uint32_t changed = 0;
    for (uint32_t t = after + 1; t <= end && t != 0; ++t) {
        RbInputRow& r = contract_row(uint32_t(slot), t);
        if (!r.valid || r.tick != t || !r.predicted) continue;
        if (r.buttons == row->buttons && same_axes(r, *row)) continue;
        r.buttons = row->buttons;
        r.axis_x = row->axis_x;
        r.axis_y = row->axis_y;
        r.analog = row->analog;
        // Still a guess, only a better one: its input, when it arrives, is
        // compared like any other, and no seal takes it for a known row.
        r.predicted = 1;
        r.valid = 1;
        ++g_np.contract.promote_count;
        ++changed;
    }
    if (changed)
        std::fprintf(stderr, "corvalith: rb scrub-ahead release slot=%d from=%u end=%u sim=%u n=%u btn=%04x\n", slot,
                     from, end, sim, changed, unsigned(row->buttons));
}

void state_netplay::np_drain_peer_frame_commits(void)
{
    ONetSession* s = g_np.session;
    if (!s) return;
    RbeHashConfirm& hc = g_np.hash_confirm;
    while (s->commit_count > 0 && s->commit_tail >= 0 && s->commit_tail < 64) {
        const ONetCommitEntry e = s->commit_queue[s->commit_tail];
        s->commit_tail = (s->commit_tail + 1) % 64;
        --s->commit_count;
        const uint32_t tick = e.commit_frame;
        const uint32_t i = tick % kRbWindowTicks;
        const int phase = rb_phase();
        const bool filtered = g_np.rollback && g_tip_extend_prime_tick != 0 && rb_hc() &&
                              (phase == kRbPhaseReplay || (phase == kRbPhaseVerify && tick > g_tip_extend_prime_tick));
        if (filtered) {
            // While a re-replay primes the window, only digests that agree
            // with what this peer just simulated may enter it.
            if (!hc.local_valid[i] || hc.local_tick[i] != tick || hc.local_hash[i] != e.commit_digest) continue;
        } else if (tick == 0) {
            g_boot_dig0_peer_core = e.commit_digest;
            g_boot_dig0_peer_valid = 1;
        }
        hc.peer_tick[i] = tick;
        hc.peer_hash[i] = e.commit_digest;
        hc.peer_valid[i] = 1;
        if (hc.active && hc.confirmed_through == kNpNone) continue;
        uint32_t next = hc.active ? hc.confirmed_through + 1 : 0;
        bool advanced = false;
        for (;;) {
            const uint32_t k = next % kRbWindowTicks;
            if (!hc.local_valid[k] || !hc.peer_valid[k] || hc.local_tick[k] != next || hc.peer_tick[k] != next ||
                hc.local_hash[k] != hc.peer_hash[k])
                break;
            hc.confirmed_through = next;
            advanced = true;
            if (next == 0xFFFFFFFFu) break;
            ++next;
        }
        if (advanced) hc.active = 1;
    }
    const uint32_t before = hc.confirmed_through;
    if (rbe_hc_heal_stale_gap(&hc) && hc.confirmed_through != before && hc.confirmed_through != s_heal_logged) {
        s_heal_logged = hc.confirmed_through;
        std::fprintf(stderr, "corvalith: rb hash_confirm heal stale gap → resolved=%u\n", hc.confirmed_through);
    }
    np_check_core_diverge();
}

namespace {

// A fork the host saw is healed once the digests agree past it. One the
// window no longer shows (aged out while an episode the peer refused stayed
// open, or the peer's digests no longer meet this peer's) would otherwise be
// left for good with the peers running apart: once it has gone unseen with no
// episode open for as long as a fork must persist before the host's state
// heals it, it does.
void forget_healed_fork(const RbeHashConfirm& hc)
{
    if (s_unhealed_fork != kNpNone && hc.active && hc.confirmed_through != kNpNone &&
        hc.confirmed_through >= s_unhealed_fork)
        s_unhealed_fork = s_fork_unseen_sim = kNpNone;
}

void heal_unseen_fork(void)
{
    if (s_unhealed_fork == kNpNone) return;
    ONetSession* s = g_np.session;
    if (g_np.local_slot != 0 || !g_np.rollback || !s || rb_episode_open() || load_or_resume_pending()) {
        s_fork_unseen_sim = kNpNone;
        return;
    }
    const uint32_t sim = s->current_frame;
    // Back near or before the fork (a realign), the peers play it again and
    // the window judges it anew once the digests of it come in.
    if (uint64_t(sim) < uint64_t(s_unhealed_fork) + kForkResyncFrames) {
        s_fork_unseen_sim = kNpNone;
        return;
    }
    if (s_fork_unseen_sim == kNpNone || sim < s_fork_unseen_sim) {
        s_fork_unseen_sim = sim;
        return;
    }
    if (sim - s_fork_unseen_sim < kForkResyncFrames) return;
    if (begin_state_resync(s_unhealed_fork, "a fork the digests' window lost unhealed")) s_fork_unseen_sim = kNpNone;
}

} // namespace

void state_netplay::np_check_core_diverge(void)
{
    const RbeHashConfirm& hc = g_np.hash_confirm;
    forget_healed_fork(hc);
    if (hc.active && hc.confirmed_through == kNpNone) {
        s_fork_tick = kNpNone;
        heal_unseen_fork();
        return;
    }
    uint32_t t = hc.active ? hc.confirmed_through + 1 : 0;
    uint32_t i = t % kRbWindowTicks;
    if (hc.active && !holds(hc.local_valid, hc.local_tick, t) && !holds(hc.peer_valid, hc.peer_tick, t)) {
        // The tick after the watermark is gone from both sides (a window
        // reset, or it aged out): the first tick both hold with different
        // digests is the fork, or the stale gap would hide it for good.
        const uint32_t fork = first_divergent_past(hc, hc.confirmed_through);
        if (fork != kNpNone) {
            t = fork;
            i = t % kRbWindowTicks;
        }
    }
    if (!holds(hc.local_valid, hc.local_tick, t) || !holds(hc.peer_valid, hc.peer_tick, t) ||
        hc.local_hash[i] == hc.peer_hash[i]) {
        s_fork_tick = kNpNone;
        heal_unseen_fork();
        return;
    }
    const uint32_t local = hc.local_hash[i], peer = hc.peer_hash[i];
    if (psx_netplay_rb_abort_resim_core_mismatch(t, local, peer)) return;

    ONetSession* s = g_np.session;
    const bool fmv_blocks = (rb_in_fmv_defer_rewind_window() || rb_in_fmv_lockstep_window()) &&
                            !psx_netplay_rb_fmv_desync_hold() && !rb_post_fmv_heal_eligible();
    const bool recover = g_np.local_slot == 0 && g_np.rollback && s &&
                         !(g_platform_accepted_fork != 0 && g_platform_accepted_fork == t) && !rb_episode_open() &&
                         !load_or_resume_pending() && !fmv_blocks && !psx_netplay_rb_fmv_episode_unsafe(t);
    if (recover) {
        if (s_unhealed_fork == kNpNone || t < s_unhealed_fork) s_unhealed_fork = t;
        s_fork_unseen_sim = kNpNone;
        const uint32_t sim = s->current_frame;
        // Old enough for the host's state to heal it, or, seen late (the
        // digests lag), about to leave the inputs' reach: no waiting then.
        const bool near_reach = uint64_t(sim) + kForkReachMargin >= uint64_t(t) + kRbInputReach;
        const bool old_fork =
            s_fork_tick == t && sim >= s_fork_first_sim && (sim - s_fork_first_sim >= kForkResyncFrames || near_reach);
        if (s_fork_tick != t || sim < s_fork_first_sim) {
            // A fork must persist before it is worth an episode (counted
            // again after a realign moved the tick back).
            s_fork_tick = t;
            s_fork_first_sim = sim;
        } else if (cooldown_runs()) {
            // No episode begins under a cooldown, and the peers must not run
            // on apart until it ends.
            if (old_fork) begin_state_resync(t, "a fork under a rewind cooldown");
        } else if (sim - s_fork_first_sim >= kForkPersistFrames &&
                   !(near_reach && begin_state_resync(t, "a fork about to leave the inputs' reach"))) {
            const uint32_t retry = g_bl_fork_cap ? kForkRetryCapped : kForkRetryFrames;
            if (s_fork_last_attempt_sim == 0 || sim - s_fork_last_attempt_sim >= retry) {
                s_fork_last_attempt_sim = sim;
                std::fprintf(stderr,
                             "corvalith: rb hc-fork recovery begin t=%u (persisted %u ticks, no pad mispredict — state "
                             "resync episode%s)\n",
                             t, sim - s_fork_first_sim, g_bl_fork_cap ? "; fork_cap backoff" : "");
                // Episodes that cannot begin, or a fork the baseline exchange
                // keeps failing on, would leave the peers running apart: the
                // host's state goes to the guest instead.
                if (!(old_fork && g_bl_fork_cap && begin_state_resync(t, "a fork the baselines keep failing on"))) {
                    psx_netplay_rb_request_post_fmv_heal_kf();
                    if (!psx_netplay_rb_begin_rewind(t, s->slot_count >= 2 ? 1 : 0) && old_fork)
                        begin_state_resync(t, "no episode can begin");
                }
            }
        }
    }
    if (s_core_diverge_logged) return;
    s_core_diverge_logged = 1;
    const NetplayPartDigests& p = s_part_ring[i];
    if (p.valid && p.tick == t)
        std::fprintf(stderr,
                     "corvalith: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x | local parts cpu=%08x clk=%08x "
                     "tim=%08x ram=%08x dirty=%08x av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x (compare peer rb live "
                     "dig at same sim)\n",
                     t, local, peer, p.parts[0], p.parts[1], p.parts[2], p.parts[3], p.parts[4], p.parts[6],
                     p.parts[7], p.parts[8], p.parts[9], p.parts[10]);
    else
        std::fprintf(stderr,
                     "corvalith: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x (local parts aged out of ring — see "
                     "prior rb live dig lines)\n",
                     t, local, peer);
}

void state_netplay::np_defer_rewind(uint32_t tick, int32_t slot)
{
    if (s_deferred_rw_valid && tick >= s_deferred_rw_tick) return; // the earlier one covers it
    s_deferred_rw_valid = 1;
    s_deferred_rw_tick = tick;
    s_deferred_rw_slot = slot;
    s_deferred_rw_logged = 0;
}

void state_netplay::np_rollback_reconcile_wire(void)
{
    ONetSession* s = g_np.session;
    if (!g_np.rollback || !s || s->state != kOnetRunning) return;
    const bool sweep = g_promote_sweep != 0;
    g_promote_sweep = 0;
    const bool cooldown = cooldown_runs();
    const bool defer = rb_in_fmv_defer_rewind_window() != 0;
    const bool lockstep = rb_in_fmv_lockstep_window() != 0;
    const bool promote_only = sweep || cooldown || lockstep;
    const char* only_reason = sweep ? "sweep" : cooldown ? "cooldown" : "fmv-lockstep";
    RbInputContract& c = g_np.contract;

    if (s_deferred_rw_valid && !promote_only && !defer && !c.rewind_in_flight) deferred_rewind();

    WireStep step{};
    const uint32_t now = s->current_frame;
    const uint32_t first = now < kScanTicks ? 0 : now - kScanTicks;
    for (uint32_t slot = 0; slot < remote_slot_limit(); ++slot) {
        if (slot == g_np.local_slot) continue;
        confirm_aged_guesses(s, slot, now, first);
        for (uint32_t j = first; j <= now; ++j) {
            const RbInputRow p = contract_row(slot, j);
            if (!p.valid || p.tick != j || !p.predicted) continue;
            RbInputRow w{};
            if (!received_row(s, slot, j, &w)) continue; // retried while it stays in the window
            const bool completed = j < now;
            if (p.buttons == w.buttons && same_axes(p, w)) {
                if (promote_only) {
                    promote(slot, w);
                    continue;
                }
                NpPromoteGateContext gate{&g_np.hash_confirm, j};
                OnetInputContractCallbacks callbacks{};
                callbacks.ctx = &gate;
                callbacks.promote_gate = np_hash_confirm_promote_gate;
                if (onet_input_contract_stick_replace_decide(&p, &w, completed, &kNpContractConfig, &callbacks).result >=
                    2)
                    promote(slot, w);
                continue;
            }
            const RbeHashConfirm& hc = g_np.hash_confirm;
            if (p.buttons != w.buttons && completed && hc_silent_on() && hc.active && hc.confirmed_through >= j) {
                // The digests agree through j already: the input history is
                // corrected, nothing is re-simulated.
                promote(slot, w);
                scrub_if_release(slot, p, w);
                if (step.hc_silent++ == 0) {
                    step.hc_tick = j;
                    step.hc_slot = int32_t(slot);
                    step.hc_pub = p.buttons;
                    step.hc_wire = w.buttons;
                }
                continue;
            }
            rbe_sched_note_mispredict(now - j);
            // The machine may have played j on the guess: until it plays j
            // again (a load below it) or the digests agree past it, its
            // snapshots from j on are not the confirmed inputs' state.
            g_unplayed_guess_tick = std::min(g_unplayed_guess_tick, j);
            if (promote_only) {
                promote(slot, w);
                // The current tick too: the machine may have played its
                // guess already, and the rewind is dropped if the digests
                // agree through it first.
                np_defer_rewind(j, int32_t(slot));
                note_first(step, step.no_resim, p, w, slot, only_reason);
                continue;
            }
            reconcile_row(step, slot, p, w, completed, defer);
        }
    }

    if (!c.rewind_in_flight && rb_phase() == kRbPhaseTipHold && !load_or_resume_pending() && g_np.slot_count > 0 &&
        g_rb->tip_hold_frames != 0 && g_rb->target != 0)
        coalesce_ahead(s);
    wire_diagnostics(step, now);
}
