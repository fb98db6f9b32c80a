// The rollback engine's choice of a load tick: the snapshot an episode may
// load for a mismatch, one that both peers are known to share or at least
// not younger than where they last agreed. The evidence is the agreed
// watermark, the hash-confirm window, the peer's RESOLVED watermark, the
// snapshot interval grid and the FMV media snapshots. Before choosing, the
// agreed watermark is kept loadable: bootstrapped, healed to a newer
// confirmed snapshot, or forced to the newest interval snapshot when it has
// aged out of the ring.
#include <algorithm>
#include <cstdio>

#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

constexpr uint32_t kWalkDepth = 255; // no safe walk looks further below its start

// The window's confirmed tick, when it confirms anything.
bool hc_confirmed(const RbeHashConfirm* hc, uint32_t* tick)
{
    if (!hc || !hc->active || hc->confirmed_through == kRbNoTick) return false;
    *tick = hc->confirmed_through;
    return true;
}

bool has(uint32_t tick)
{
    return rbe_snap_ring_has(g_snaps, tick) != 0;
}

bool media_crc_knows(uint32_t tick)
{
    const uint32_t n = std::min<uint32_t>(g_media_crc_n, kRbMediaCrcEntries);
    for (uint32_t i = 0; i < n; ++i) {
        if (g_media_crc[(g_media_crc_head + kRbMediaCrcEntries - 1 - i) % kRbMediaCrcEntries].tick == tick)
            return true;
    }
    return false;
}

// The evidence one choice works with.
struct Evidence {
    uint32_t interval;  // Y
    bool hc_flag;       // the window confirms a nonzero tick t
    uint32_t hc_tick;   // t
    uint32_t hc_iv;     // n: the newest interval snapshot the window confirms
    bool kf_wanted;     // the episode will carry a media keyframe
};

bool on_grid(const Evidence& ev, uint32_t v)
{
    return ev.interval < 2 || v % ev.interval == 0;
}

bool hc_ok(const Evidence& ev, uint32_t v)
{
    return ev.hc_flag && ev.hc_tick >= v;
}

// Off the interval grid, a snapshot is only trusted on the FMV grid (or
// inside the dense FMV range) when a media keyframe will reconcile it.
bool keyframe_rule(uint32_t v)
{
    const uint32_t f = fmv_media_snap_interval();
    const uint32_t dense = g_fmv_dense_through;
    const bool off_media = dense == 0 || dense < v || (g_fmv_media_lo != 0 && v < g_fmv_media_lo);
    return !(f > 1 && v % f != 0 && off_media);
}

bool tip_rule(const Evidence& ev, uint32_t v)
{
    if (v <= ev.hc_tick && hc_ok(ev, v)) return true;
    return ev.kf_wanted && keyframe_rule(v);
}

// Whether the safe walk may load a ring-held tick v.
bool acceptable(const Evidence& ev, uint32_t v)
{
    const uint32_t dense = g_fmv_dense_through;
    if (g_agreed_valid) {
        if (g_agreed_span_lo <= v && v <= g_agreed_through) return true;
        if (on_grid(ev, v) && hc_ok(ev, v)) return true;
        if (ev.hc_flag && (!on_grid(ev, v) || g_peer_resolved_through < v)) return tip_rule(ev, v);
        if (on_grid(ev, v) && v <= g_peer_resolved_through) return true;
        return ev.kf_wanted && keyframe_rule(v);
    }
    if (ev.interval < 2 || hc_ok(ev, v) || v % ev.interval == 0) return true;
    if (ev.hc_flag && (dense == 0 || v > dense || v < g_fmv_media_end_sim)) return tip_rule(ev, v);
    if (dense != 0 && g_fmv_media_end_sim <= v && v <= dense) return true;
    return ev.kf_wanted && keyframe_rule(v);
}

// The media keyframe walk: the newest snapshot on the FMV grid below the
// mismatch whose bytes the peer is known to share, else the newest one.
bool media_keyframe_walk(uint32_t mismatch, uint32_t* out)
{
    const uint32_t f = fmv_media_snap_interval();
    const uint32_t step = f > 1 ? f : 1;
    uint32_t start = mismatch - 1;
    start -= start % step;
    bool any = false, shared = false;
    uint32_t newest_any = 0, newest_shared = 0;
    for (uint32_t i = 0; g_snaps->entries && i < g_snaps->capacity; ++i) {
        const RbeSnapEntry& e = g_snaps->entries[i];
        if (!e.valid || e.tick > start || e.tick % step != 0) continue;
        if (!any || e.tick > newest_any) newest_any = e.tick;
        any = true;
        const bool peer_has = media_crc_knows(e.tick) ||
                              (g_media_crc_peer_match_through != 0 && e.tick <= g_media_crc_peer_match_through);
        if (peer_has && (!shared || e.tick > newest_shared)) newest_shared = e.tick;
        shared = shared || peer_has;
    }
    if (!any) return false;
    *out = shared ? newest_shared : newest_any;
    return true;
}

// The last resort: the newest snapshot one interval below the newest, on the
// grid; the mismatch itself; anything below it.
bool fallback(uint32_t mismatch, uint32_t newest, uint32_t interval, uint32_t* out)
{
    const uint32_t step = interval >= 2 ? interval : 1;
    uint32_t v = (newest >= interval && newest - interval < mismatch) ? newest - interval : mismatch;
    v -= v % step;
    if (rb_ring_highest(0, v, step, out)) return true;
    if (has(mismatch)) {
        *out = mismatch;
        return true;
    }
    if (mismatch > 0 && rb_ring_highest(0, mismatch - 1, 1, out)) return true;
    if (has(0)) {
        *out = 0;
        return true;
    }
    return false;
}

} // namespace

void state_rollback::raise_agreed_to_newest_interval_snap(uint32_t oldest, uint32_t newest, uint32_t interval,
                                                          const char* label, uint32_t hc)
{
    uint32_t v = 0;
    if (!rb_ring_highest(oldest, newest, interval, &v)) return;
    if (g_agreed_valid && g_agreed_through >= v) return;
    const uint32_t was = g_agreed_valid ? g_agreed_through : 0;
    g_agreed_through = g_agreed_span_lo = v;
    g_agreed_valid = 1;
    std::fprintf(stderr, "corvalith: rb agreed %s %u→%u (hc=%u oldest=%u)\n", label ? label : "?", was, v, hc,
                 oldest);
}

void state_rollback::heal_agreed_watermark_if_aged_out(void)
{
    RbeHashConfirm* hc = rb_hc();
    if (!g_snaps || !hc || g_snaps->count == 0) return;
    const uint32_t oldest = rbe_snap_ring_oldest_tick(g_snaps);
    const uint32_t newest = rbe_snap_ring_newest_tick(g_snaps);
    const uint32_t interval = snap_interval();
    rbe_hc_heal_stale_gap(hc);
    uint32_t confirmed = 0;
    hc_confirmed(hc, &confirmed);
    if (!g_agreed_valid) {
        if (hc->active && confirmed >= oldest) return;
        raise_agreed_to_newest_interval_snap(oldest, newest, interval, "BOOTSTRAP", confirmed);
        return;
    }
    uint32_t v = 0;
    if (g_agreed_through >= oldest && rb_ring_highest(oldest, std::min(g_agreed_through, newest), 1, &v)) return;
    if (hc->active && g_agreed_through < confirmed &&
        rb_ring_highest(oldest, std::min(confirmed, newest), interval, &v)) {
        std::fprintf(stderr, "corvalith: rb agreed HEAL %u→%u (aged out of ring; hc=%u oldest=%u)\n", g_agreed_through,
                     v, confirmed, oldest);
        g_agreed_through = g_agreed_span_lo = v;
        advertise_agreed_resolved(v);
        return;
    }
    if (g_agreed_through < oldest) raise_agreed_to_newest_interval_snap(oldest, newest, interval, "HEAL-FORCE", confirmed);
}

int state_rollback::choose_load_tick_inner(uint32_t mismatch, uint32_t* out)
{
    if (!out || !g_snaps || g_snaps->count == 0) return 0;
    const uint32_t newest = rbe_snap_ring_newest_tick(g_snaps);
    RbeHashConfirm* hc = rb_hc();
    if (hc) rbe_hc_heal_stale_gap(hc);
    heal_agreed_watermark_if_aged_out();
    advance_agreed_watermark_from_hc();
    const uint32_t oldest = rbe_snap_ring_oldest_tick(g_snaps);

    Evidence ev{};
    ev.interval = snap_interval();
    ev.hc_flag = hc_confirmed(hc, &ev.hc_tick) && ev.hc_tick != 0;
    if (!ev.hc_flag) ev.hc_tick = 0;
    if (ev.hc_flag) rb_ring_highest(oldest, std::min(newest, ev.hc_tick), ev.interval, &ev.hc_iv);

    // The base: the agreed watermark, else what the window confirms.
    bool has_base = true;
    uint32_t base = ev.hc_tick;
    if (g_agreed_valid)
        base = g_agreed_through;
    else if (ev.hc_iv)
        base = ev.hc_iv;
    else
        has_base = ev.hc_tick != 0;

    // Raise it to the newest evidence, except right after a commit, when the
    // peers' evidence may still be the pre-commit one.
    bool has_candidate = has_base;
    uint32_t candidate = base;
    const bool holdoff = post_tip_hold_holdoff_active() != 0;
    if (!holdoff) {
        uint32_t u = std::max(has_base ? base : 0u, ev.hc_iv);
        uint32_t dense = 0;
        if (u < ev.hc_tick && ev.hc_tick <= g_peer_resolved_through && tip_dense_window() && has(ev.hc_tick))
            u = dense = ev.hc_tick;
        const uint32_t e = std::max(u, g_peer_resolved_through);
        if (e != 0) {
            if (has_base && e > base && s_raise_log != e) {
                s_raise_log = e;
                std::fprintf(stderr,
                             "corvalith: rb choose_load raise %u→%u (agreed=%u hc_iv=%u hc_dense=%u peer_resolved=%u)\n",
                             base, e, g_agreed_valid ? g_agreed_through : 0u, ev.hc_iv, dense,
                             g_peer_resolved_through);
            }
            candidate = e;
            has_candidate = true;
        }
    }

    if (has_candidate) {
        const uint32_t frontier = g_rb ? g_rb->resolved_through : 0;
        if (holdoff && frontier != 0 && frontier < candidate) {
            if (s_clamp_log_to != frontier) {
                s_clamp_log_to = frontier;
                std::fprintf(stderr, "corvalith: rb choose_load clamp %u→%u (commit frontier; tip-hold agreed holdoff)\n",
                             candidate, frontier);
            }
            candidate = frontier;
        }
        const uint32_t peer = g_peer_resolved_through;
        if (peer != 0 && peer < candidate) {
            // While the RESOLVED wait runs (or is stuck past the frontier) the
            // choice stays at what the peer has resolved.
            const uint32_t clamped = std::max(peer, ev.hc_iv);
            if (peer_resolved_gate_blocks(candidate) && clamped < candidate) {
                if (s_peer_clamp_log_to != clamped) {
                    s_peer_clamp_log_to = clamped;
                    std::fprintf(stderr, "corvalith: rb choose_load clamp %u→%u (peer RESOLVED; hc_iv=%u)\n", candidate,
                                 clamped, ev.hc_iv);
                }
                candidate = clamped;
            }
        } else if (peer >= candidate) {
            g_past_frontier_sticky = 0;
        }
    }

    ev.kf_wanted = mismatch != 0 && rb_want_heal_kf(mismatch, mismatch - 1) != 0;
    if (has_candidate && mismatch != 0) {
        uint32_t start = std::min(candidate, mismatch - 1);
        if (ev.kf_wanted && mismatch >= 2 && candidate < mismatch - 1) {
            start = mismatch - 1;
            if (s_media_raise_log != start) {
                s_media_raise_log = start;
                std::fprintf(stderr, "corvalith: rb choose_load MEDIA-KF raise walk %u→%u (mismatch=%u agreed=%u hc_iv=%u)\n",
                             candidate, start, mismatch, g_agreed_valid ? g_agreed_through : 0u, ev.hc_iv);
            }
        }
        if (ev.kf_wanted || candidate >= oldest) {
            const int64_t low = std::max(start >= kWalkDepth ? start - kWalkDepth : 0u, oldest);
            for (int64_t v = start; v >= low; --v) {
                if (has(uint32_t(v)) && acceptable(ev, uint32_t(v))) {
                    *out = uint32_t(v);
                    return 1;
                }
            }
        }
        if (!ev.kf_wanted && g_agreed_valid) return 0;
    }

    uint32_t v = 0;
    if ((ev.kf_wanted && media_keyframe_walk(mismatch, &v)) || fallback(mismatch, newest, ev.interval, &v)) {
        *out = v;
        return 1;
    }
    return 0;
}
