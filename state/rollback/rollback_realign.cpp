// The rollback engine when an episode fails: the abort classified by its
// reason (baseline mismatch, divergence at the tip, replay divergence, FMV
// media), the fork cap that keeps the next load below a tick both machines
// are known to disagree at, the escalation of repeated failures at one tick
// (DESYNC storms, the platform-nondeterminism keep-live mode), the rewind
// cooldown the abort imposes, and the realign: a snapshot both sides can
// trust is chosen, its load is queued for the next safe point and all
// evidence newer than it is dropped. Also the peer's abort honoured, the
// wire-hole guard and the divergence report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/exceptions.h"
#include "state/rollback/rollback_engine.h"

using namespace state_rollback;

namespace {

constexpr uint32_t kStormTicks = 600;   // cooldown of a DESYNC storm
constexpr uint32_t kForkStorm = 4;      // baseline mismatches at one fork before giving up on it
// Counted in rb_now_ms milliseconds, unlike the cooldowns around it, which are counted in sim
// ticks.
constexpr uint64_t kAbsurdCatchupMs = 2500;
// How many ticks live must be past the snapshot before a live-ahead peer abort also arms the
// catch-up window.
constexpr uint32_t kLiveAheadCatchup = 8;
// Rewind cooldown in sim ticks, indexed by the abort's wire class. Class 0 clears the cooldown
// instead of arming one, so its entry is just a placeholder that keeps the index equal to the
// class.
constexpr uint32_t kClassCooldown[4] = {0, 24, 48, 90};

// Aborts are classified by searching their reason text, so the wording of a reason steers control
// flow: rewording one can move it to another branch. The search is case-sensitive, and a null text
// contains nothing.
bool contains(const char* text, const char* needle)
{
    return text && std::strstr(text, needle) != nullptr;
}

// The number after `key` in text (0 when absent).
uint32_t number_after(const char* text, const char* key)
{
    // The first occurrence of the key counts and strtoul stops at the first non-digit, so "resim
    // core diverge sim=1200 local=..." with the key "sim=" gives 1200. A result of 0 may also be a
    // literal 0 in the text.
    const char* at = text ? std::strstr(text, key) : nullptr;
    return at ? uint32_t(std::strtoul(at + std::strlen(key), nullptr, 10)) : 0;
}

// A cap of 0 means no cap, so every tick passes. Otherwise the comparison is strict: the capped
// tick itself is one the machines disagree at and must not be loaded again.
bool below_cap(uint32_t tick)
{
    return g_bl_fork_cap == 0 || tick < g_bl_fork_cap;
}

// The cap moves down only. With a cap of 900, a failure at 840 lowers it to 840, and a later one
// at 870 is ignored because everything from 840 up is already excluded. A cap of 0 is dropped,
// since storing it would remove the limit.
void lower_fork_cap(uint32_t cap, const char* why)
{
    if (cap == 0 || !below_cap(cap)) return;
    g_bl_fork_cap = cap;
    std::fprintf(stderr, "corvalith: rb fork cap — next load must be < %u (%s)\n", cap, why);
}

// Lifts the cap only when it stands exactly at this load. A lower cap comes from an earlier
// failure at an older tick and has to survive.
void clear_cap_at(uint32_t load)
{
    if (g_bl_fork_cap == load) g_bl_fork_cap = 0;
}

// The class and the realign tick are stored before abort_episode runs, so they already describe
// this abort during the call. A realign tick of 0 means that none is offered.
void abort_with(uint32_t wire_class, uint32_t realign_tick, const char* reason)
{
    g_abort_wire_class = wire_class;
    g_abort_wire_realign_tick = realign_tick;
    abort_episode(reason);
}

// The input rows and per-tick digests from load to tip, for the log of a
// divergence at the tip.
void divergence_report(const ONetRbEpisode* ep, const char* why)
{
    const uint32_t load = ep->load, tip = ep->target;
    std::fprintf(stderr, "corvalith: rb POST-DIVERGE diag epoch=%u load=%u tip=%u seal_base=%u span=%u sealed=%d why=%s\n",
                 ep->epoch, load, tip, ep->seal_base, ep->sealed_count, int(ep->sealed), why);
    const RbBinding* b = rb_binding();
    const RbInputContract* contract = b ? b->contract_ref : nullptr;
    const int32_t count = rb_slot_count(2);
    // The clamp keeps s inside the kRbSlots columns of both row tables and prints at least one
    // column, whatever the slot count says.
    const uint32_t slots = uint32_t(std::clamp<int32_t>(count, 1, int32_t(kRbSlots)));
    if (ep->sealed && tip >= load) {
        std::fprintf(stderr, "corvalith: rb POST-DIVERGE seals (btn; P=predicted):\n");
        // A 64-bit counter lets the loop end even when tip is the largest 32-bit tick; a 32-bit
        // one would wrap to 0 and never pass it.
        for (uint64_t t = load; t <= tip; ++t) {
            char line[512];
            int used = std::snprintf(line, sizeof line, "  t=%u", uint32_t(t));
            for (uint32_t s = 0; s < slots && used > 0 && size_t(used) < sizeof line; ++s) {
                // The lower bound is tested first, so the subtraction cannot wrap for ticks before
                // seal_base. Sealed rows lie tick by tick with kRbSlots entries each, which is why
                // the stride is kRbSlots and not the printed slot count.
                const bool in = t >= ep->seal_base && t - ep->seal_base < ep->sealed_count;
                const RbInputRow* row = in ? &ep->seal_rows[(t - ep->seal_base) * kRbSlots + s] : nullptr;
                const RbInputRow* held = contract ? &contract->rows[s][t % kRbWindowTicks] : nullptr;
                // The contract's rows are a ring, so this position may still hold a tick from
                // another lap. A row counts only if its own tick matches.
                if (held && (!held->valid || held->tick != uint32_t(t))) held = nullptr;
                if (row && row->valid)
                    used += std::snprintf(line + used, sizeof line - size_t(used), " s%d=%04x%s", int(s), row->buttons,
                                          row->predicted ? "P" : "");
                else
                    used += std::snprintf(line + used, sizeof line - size_t(used), " s%d=----", int(s));
                if (held)
                    used += std::snprintf(line + used, sizeof line - size_t(used), "/h=%04x%s", held->buttons,
                                          held->predicted ? "P" : "");
                else
                    used += std::snprintf(line + used, sizeof line - size_t(used), "/h=----");
                // The mark also covers the two axes, which are not printed, so "!" can stand
                // beside identical button values.
                if (row && row->valid && held &&
                    (held->buttons != row->buttons || held->axis_x != row->axis_x || held->axis_y != row->axis_y))
                    used += std::snprintf(line + used, sizeof line - size_t(used), "!");
            }
            std::fprintf(stderr, "%s\n", line);
        }
    } else {
        std::fprintf(stderr, "corvalith: rb POST-DIVERGE seals: (none — inputs not sealed or empty span)\n");
    }
    const RbeHashConfirm* hc = rb_hc();
    if (!hc || tip < load) return;
    std::fprintf(stderr, "corvalith: rb POST-DIVERGE fc (local/peer core):\n");
    uint32_t local_n = 0, peer_n = 0, both = 0, ok = 0, span = 0;
    bool first = false;
    uint32_t first_t = 0, first_l = 0, first_p = 0;
    for (uint64_t t = load; t <= tip; ++t) {
        const uint32_t i = uint32_t(t % kRbWindowTicks);
        // Digests sit in the same kind of ring: the stored tick has to match, or a value from
        // another lap would be compared and reported as a false mismatch.
        const bool l = hc->local_valid[i] && hc->local_tick[i] == uint32_t(t);
        const bool p = hc->peer_valid[i] && hc->peer_tick[i] == uint32_t(t);
        ++span;
        local_n += l;
        peer_n += p;
        const char* verdict = "";
        if (l && p) {
            ++both;
            const bool same = hc->local_hash[i] == hc->peer_hash[i];
            ok += same;
            verdict = same ? " ok" : " MISMATCH";
            // Ticks run upward, so the first mismatch kept here is the earliest in the span where
            // both digests are held. Later ones usually just follow from it.
            if (!same && !first) {
                first = true;
                first_t = uint32_t(t);
                first_l = hc->local_hash[i];
                first_p = hc->peer_hash[i];
            }
        }
        std::fprintf(stderr, "  t=%u L=%08x%s P=%08x%s%s\n", uint32_t(t), l ? hc->local_hash[i] : 0u, l ? "" : "?",
                     p ? hc->peer_hash[i] : 0u, p ? "" : "?", verdict);
    }
    std::fprintf(stderr, "corvalith: rb POST-DIVERGE fc coverage local=%u peer=%u both=%u ok=%u span=%u\n", local_n,
                 peer_n, both, ok, span);
    // The verdicts go from strongest to weakest: a proven mismatch, no peer digests at all,
    // overlapping digests that all matched, and no tick held by both. For a tip of 110 and a first
    // mismatch at 104, the report says the fork was 6 ticks earlier.
    if (first)
        std::fprintf(stderr,
                     "corvalith: rb POST-DIVERGE fc FIRST_MISMATCH t=%u local=%08x peer=%08x (POST tip=%u — fork was %u "
                     "ticks earlier)\n",
                     first_t, first_l, first_p, tip, tip - first_t);
    else if (peer_n == 0)
        std::fprintf(stderr, "corvalith: rb POST-DIVERGE fc FIRST_MISMATCH: none — peer FC hole (0 peer digests in "
                             "load..tip; relay loss?)\n");
    else if (both)
        std::fprintf(stderr,
                     "corvalith: rb POST-DIVERGE fc FIRST_MISMATCH: none in ring (%u overlapping FC ok — tip cores "
                     "matched; wire dig_m is core-only)\n",
                     ok);
    else
        std::fprintf(stderr, "corvalith: rb POST-DIVERGE fc FIRST_MISMATCH: none — no overlapping local+peer FC ticks "
                             "in ring\n");
}

// A replay that diverged from the peer: true when this step settled it.
bool abort_resim(const char* reason, uint32_t load, uint32_t live)
{
    const uint32_t sim = number_after(reason, "sim=");
    // A new tick restarts the streak at 1; the same tick again, or a reason without a number,
    // extends it. Two aborts in a row with sim=1200 therefore give 1 and then 2, and 2 is what the
    // storm branch below reacts to.
    if (sim && sim != g_resim_diverge_tick) {
        g_resim_diverge_tick = sim;
        g_resim_diverge_streak = 1;
    } else {
        ++g_resim_diverge_streak;
    }
    const uint32_t tick = sim ? sim : g_resim_diverge_tick;
    if (g_post_fmv_heal_kf || g_post_fmv_platform_nondet) {
        // The baseline matched: the divergence is the platform's, not a
        // reason to load below it.
        std::fprintf(stderr,
                     "corvalith: rb §114 resim diverge during heal sim=%u load=%u — keep matched pin (no load-1 "
                     "realign)\n",
                     tick, load);
        // The matched load must stay eligible, so a cap sitting exactly on it is lifted before the
        // same tick is queued again.
        clear_cap_at(load);
        abort_episode(reason);
        rb_post_fmv_platform_nondet_enter(load, tick, live, reason);
        if (rbe_snap_ring_has(g_snaps, load)) schedule_live_realign(load, "§114 platform nondet keep pin");
        return true;
    }
    // Set before the branches below, which lift it again when they settle the abort. If neither
    // does, it stays and makes the caller pick a snapshot older than this load.
    lower_fork_cap(load, "resim diverge there");
    // One attempt at healing: only for the first divergence at this tick, only if it is not the
    // fork already healed, and only while no heal loop has been counted.
    if (g_resim_diverge_streak == 1 && rb_post_fmv_heal_eligible() && g_resim_diverge_tick != g_post_fmv_heal_fork_tick &&
        g_post_fmv_heal_loop_count == 0) {
        std::fprintf(stderr,
                     "corvalith: rb post-FMV heal escalate (resim diverge sim=%u load=%u — next begin apply-only KF)\n",
                     tick, load);
        clear_cap_at(load);
        g_request_post_fmv_heal = 1;
        abort_with(1, 0, reason);
        clear_rewind_cooldown("post-FMV heal escalate");
        // Only slot 0 starts the rewind, so the two peers do not both open one for the same
        // divergence.
        if (rb_local_slot() == 0 && tick != 0)
            psx_netplay_rb_begin_rewind(tick, rb_slot_count(0) >= 2 ? 1 : 0);
        return true;
    }
    // The same tick diverged again although its baseline matched, so loading further back is not
    // tried. The load is kept, its cap is lifted and the long storm cooldown holds off further
    // rewinds.
    if (g_resim_diverge_streak > 1) {
        std::fprintf(stderr,
                     "corvalith: rb DESYNC — resim diverge storm sim=%u (%u× same tick; matched baseline "
                     "nondeterminism) — §114 keep-live KF stream, cooldown %u ticks\n",
                     tick, g_resim_diverge_streak, kStormTicks);
        abort_with(2, 0, reason);
        clear_cap_at(load);
        rb_post_fmv_platform_nondet_enter(load, tick, live, "resim diverge storm");
        if (rbe_snap_ring_has(g_snaps, load)) schedule_live_realign(load, "§114 resim storm keep pin");
        arm_rewind_cooldown_ticks(live, "DESYNC resim diverge storm");
        return true;
    }
    // A first divergence that cannot be healed is left to the caller, which realigns below the cap
    // set above.
    return false;
}

} // namespace

// Each call restarts the full window from the current time; windows do not add up.
void state_rollback::arm_absurd_catchup(const char* why)
{
    g_absurd_catchup_until_ms = rb_now_ms() + kAbsurdCatchupMs;
    std::fprintf(stderr, "rbe: absurd invent catchup armed %u ms (%s)\n", unsigned(kAbsurdCatchupMs), why);
}

// Handles a failed episode in a fixed order. The fork cap is lowered first, because
// pick_realign_tip obeys it. The realign tick and the divergence report are taken while the
// episode's state still stands, then the episode is aborted, the realign queued and the cooldown
// set. A replay divergence that abort_resim settles leaves early, as does a fork storm.
void state_rollback::abort_episode_realign(const char* reason)
{
    // Read before anything is queued: schedule_live_realign moves the sim tick back, and the
    // cooldown below has to count from where the machine really was.
    const uint32_t live = rb_sim_tick();
    const bool post = contains(reason, "post ");
    const bool baseline = contains(reason, "baseline");
    const bool resim = contains(reason, "resim core");
    const bool media = contains(reason, "FMV media");
    const uint32_t load = g_rb ? g_rb->load : 0;

    if (baseline || media) {
        // A media failure may be reported with no load tick in the episode; the tick is then taken
        // from the "load=" in the reason. A baseline failure with load 0 yields 0, which
        // lower_fork_cap ignores.
        const uint32_t cap = load || !media ? load : number_after(reason, "load=");
        lower_fork_cap(cap, media ? "FMV media load" : "baseline mismatch there");
    }
    if (resim) {
        if (abort_resim(reason, load, live)) return;
    } else if (!baseline) {
        // Any other kind of failure ends the replay streak. A baseline mismatch does not, so a
        // replay divergence that returns at the same tick after one still counts as repeated.
        g_resim_diverge_tick = 0;
        g_resim_diverge_streak = 0;
    }

    uint32_t realign = 0;
    const bool has_realign = pick_realign_tip(&realign);
    if (post && rb_episode_open()) divergence_report(g_rb, reason);

    if (baseline) {
        // The same fork failing again and again: stop realigning to it.
        const uint32_t fork = g_bl_fork_cap ? g_bl_fork_cap : realign;
        // The streak follows the cap, not the failing load. With a cap of 840, mismatches at 840
        // or above all count for 840, and the fourth gives up without a realign. A mismatch at 800
        // lowers the cap and starts again at 1. The count is not reset on giving up, so a fifth at
        // the same fork ends here too.
        if (fork == g_fork_streak_tick) {
            if (++g_fork_streak >= kForkStorm) {
                std::fprintf(stderr,
                             "corvalith: rb DESYNC — unrecoverable fork at tick=%u (%u consecutive baseline "
                             "mismatches: %s) — keep-live, cooldown %u ticks\n",
                             realign ? realign : g_bl_fork_cap, g_fork_streak, reason, kStormTicks);
                abort_with(2, 0, reason);
                arm_rewind_cooldown_ticks(live, "DESYNC fork storm");
                return;
            }
        } else {
            g_fork_streak_tick = fork;
            g_fork_streak = 1;
        }
    } else if (!g_bl_fork_cap) {
        // While a cap stands, the fork is still unresolved, so other kinds of failure leave its
        // streak alone.
        g_fork_streak_tick = 0;
        g_fork_streak = 0;
    }

    // Class 3, the longest cooldown, holds unless a realign tick was found. A tip divergence with
    // a realign gets class 0 and may rewind again at once. The other recognised failures get class
    // 1 the first time and 2 on repeats, so two baseline mismatches in a row cost 24 and then 48
    // ticks.
    uint32_t wire_class = 3;
    if (has_realign && post) {
        wire_class = 0;
        g_bl_mismatch_streak = 0;
    } else if (has_realign && (baseline || resim || media || contains(reason, "desync"))) {
        wire_class = g_bl_mismatch_streak == 0 ? 1 : 2;
        ++g_bl_mismatch_streak;
    } else if (has_realign) {
        wire_class = 1;
        g_bl_mismatch_streak = 0;
    } else {
        // Counted although nothing is realigned, so the next recognised failure that does find a
        // snapshot starts at class 2.
        ++g_bl_mismatch_streak;
    }
    abort_with(wire_class, has_realign ? realign : 0, reason);
    if (has_realign) schedule_live_realign(realign, reason);

    char why[224];
    std::snprintf(why, sizeof why, "%s (live=%u streak=%u class=%u)", reason ? reason : "realign", live,
                  g_bl_mismatch_streak, wire_class);
    if (wire_class == 0) {
        clear_rewind_cooldown(why);
    } else {
        const uint32_t ticks = kClassCooldown[wire_class];
        // Saturates instead of wrapping, since a wrapped deadline would already lie in the past.
        // With live at 1000 and class 1 the deadline is 1024; if the realign went to 960, the
        // machine resumes at 961 and has 63 ticks to go.
        const uint32_t until = live > 0xFFFFFFFFu - ticks ? 0xFFFFFFFFu : live + ticks;
        // A longer cooldown already running, such as a storm's, is not cut short by a milder
        // failure.
        g_rewind_cooldown_until = std::max(g_rewind_cooldown_until, until);
        g_promote_sweep = 1;
        std::fprintf(stderr, "corvalith: rb rewind cooldown until sim=%u (%s)\n", g_rewind_cooldown_until, why);
    }
    if (!has_realign && baseline)
        std::fprintf(stderr, "corvalith: rb realign SKIPPED — no snap below fork cap %u (%s); keep-live\n", g_bl_fork_cap,
                     reason ? reason : "?");
    if (has_realign && baseline) arm_absurd_catchup("baseline-abort realign — invent allowed despite absurd lead");
}

// Tries the candidates from best to weakest proof: the pin of an episode whose baseline matched,
// that episode's load tick, the agreed watermark, and last the newest snapshot below the fork cap.
// Each must be below the cap and within input reach. Without a cap the last one is not tried, so
// the result can be false although the ring holds snapshots.
bool state_rollback::pick_realign_tip(uint32_t* out)
{
    if (!out) return false;
    // A tick further below the live tick than the peers keep inputs would
    // leave the machine where it can never catch up.
    const uint32_t live = rb_sim_tick();
    // Clamped to 0 early in a session, when live minus the reach would wrap to a huge tick and
    // rule out everything.
    const uint32_t reach = live > kRbInputReach ? live - kRbInputReach : 0;
    const auto usable = [&](uint32_t tick) { return below_cap(tick) && tick >= reach; };
    if (g_episode_baseline_matched && g_pin_valid && usable(g_pin_tick)) {
        *out = g_pin_tick;
        return true;
    }
    if (g_episode_baseline_matched && rbe_snap_ring_has(g_snaps, g_episode_load_tick) && usable(g_episode_load_tick)) {
        *out = g_episode_load_tick;
        return true;
    }
    if (g_agreed_valid && rbe_snap_ring_has(g_snaps, g_agreed_through) && usable(g_agreed_through)) {
        *out = g_agreed_through;
        return true;
    }
    const uint32_t cap = g_bl_fork_cap;
    // cap > reach keeps the range reach..cap - 1 from being empty, and the nonzero cap keeps cap -
    // 1 from wrapping. The step of 1 accepts snapshots off the interval grid as well.
    if (cap && cap > reach && g_snaps && g_snaps->count && cap > rbe_snap_ring_oldest_tick(g_snaps) &&
        rb_ring_highest(reach, cap - 1, 1, out)) {
        std::fprintf(stderr, "corvalith: rb realign tip below fork cap %u → %u\n", cap, *out);
        return true;
    }
    return false;
}

// Returns true when a realign was taken up for the peer's abort. Every path that returns false
// does so before any watermark, pin or pending load is touched, so the caller's state is
// unchanged.
bool state_rollback::honor_peer_abort_realign(uint32_t tick, bool snapshot_applied, const char* reason)
{
    ONetRbEpisode* ep = g_rb;
    if (!g_snaps || !ep || tick == 0 || g_bl_fork_cap == 1 || g_snaps->count == 0) return false;
    // This machine's own fork cap still applies to the peer's choice. For a peer tick of 900 and a
    // cap of 840 the search starts at 839 and takes the newest snapshot at or below it. A cap of 1
    // was refused above because it would leave only tick 0.
    const uint32_t start = g_bl_fork_cap ? std::min(tick, g_bl_fork_cap - 1) : tick;
    uint32_t snap = 0;
    if (!rb_ring_highest(0, start, 1, &snap)) return false;
    const uint32_t live = rb_sim_tick();
    // The same reach as this peer's own realigns: further back, the peer's
    // inputs are gone from the ring and the machine could never catch up.
    const uint32_t reach = live > kRbInputReach ? live - kRbInputReach : 0;
    if (snap < reach) {
        if (rb_once(s_abort_reach_log, tick))
            std::fprintf(stderr, "corvalith: rb peer abort realign REFUSED %u (snap=%u below reach %u, live=%u)\n",
                         tick, snap, reach, live);
        return false;
    }
    bool live_ahead = false;
    if (g_agreed_valid && tick < g_agreed_through) {
        // This peer's tip went further than the peer's: it is rolled back.
        std::fprintf(stderr,
                     "corvalith: rb peer abort realign honor %u (snap=%u, agreed was %u — unilateral tip rolled back)\n",
                     tick, snap, g_agreed_through);
        // The watermark goes down to the peer's tick here; schedule_live_realign then clamps it
        // further to snap, the state that will really be loaded.
        g_agreed_through = tick;
        g_agreed_span_lo = std::min(snap, tick);
        ep->resolved_through = std::min(ep->resolved_through, tick);
        rbe_hc_reset(rb_hc(), tick);
        if (g_pin_valid && g_pin_tick > tick) {
            // The pin's buffer is handed over before the fields are cleared, as they are the
            // handle to it here. A pin at or below the tick is kept.
            rbe_image_spare_give(g_pin_data, g_pin_size);
            g_pin_data = nullptr;
            g_pin_size = 0;
            g_pin_valid = 0;
        }
        // Otherwise pick_realign_tip could still prefer the pin or load tick of the episode that
        // has just been rolled back.
        g_episode_baseline_matched = 0;
        schedule_live_realign(snap, reason);
    } else if (snapshot_applied) {
        std::fprintf(stderr, "corvalith: rb peer abort realign follow %u (snap=%u)\n", tick, snap);
        schedule_live_realign(snap, reason);
    } else if (rb_session() && live > snap + 1) {
        std::fprintf(stderr, "corvalith: rb peer abort realign live-ahead %u (snap=%u live=%u)\n", tick, snap, live);
        live_ahead = true;
        schedule_live_realign(snap, reason);
    } else {
        return false;
    }
    // live is still the tick from before the rewind. With snap at 832, a live-ahead realign arms
    // the window from live 841 on, while a baseline reason arms it at any distance.
    if (contains(reason, "baseline") || (live_ahead && live > snap + kLiveAheadCatchup))
        arm_absurd_catchup("baseline-abort realign — invent allowed despite absurd lead");
    return true;
}

void state_rollback::schedule_live_realign(uint32_t tick, const char* reason)
{
    // The pin holds its own image, so its tick can be loaded even after the ring has dropped that
    // snapshot.
    const bool pin = g_pin_valid && g_pin_tick == tick && g_pin_data && g_pin_size;
    if (!pin && !rbe_snap_ring_has(g_snaps, tick)) {
        std::fprintf(stderr, "corvalith: rb realign SKIPPED tick=%u — snap missing (%s)\n", tick, reason ? reason : "?");
        return;
    }
    // A machine further back than the peers keep inputs could never catch up.
    const uint32_t live = rb_sim_tick();
    // live is compared with the reach first so that the subtraction cannot wrap.
    if (live > kRbInputReach && tick < live - kRbInputReach) {
        std::fprintf(stderr, "corvalith: rb realign SKIPPED tick=%u — beyond the inputs' reach below live %u (%s)\n",
                     tick, live, reason ? reason : "?");
        return;
    }
    // Nothing is loaded here: the tick is left pending, and any pending resume is cancelled so
    // that it cannot compete with the load.
    g_live_realign_pending = 1;
    g_pending_load_tick = tick;
    g_pending_load_valid = 1;
    g_pending_resume_valid = 0;
    realign_invalidate_evidence(tick);
    // The snapshot stands for the end of its tick, so simulation goes on with the next one. From
    // here rb_sim_tick no longer gives the old live tick.
    rb_set_sim_tick(tick + 1);
    std::fprintf(stderr, "corvalith: rb realign queued tick=%u → sim=%u pin=%d (%s)\n", tick, tick + 1, pin ? 1 : 0,
                 reason ? reason : "?");
}

// Marks are only ever lowered, never raised. For tick 832, an agreed span of 870..900 becomes
// 832..832, while a peer mark of 810 stays. Evidence above the tick describes a timeline about to
// be replayed, and keeping it could make later load choices rely on states that no longer exist.
void state_rollback::realign_invalidate_evidence(uint32_t tick)
{
    rbe_hc_reset(rb_hc(), tick);
    if (g_agreed_valid && g_agreed_through > tick) g_agreed_through = tick;
    if (g_agreed_valid && g_agreed_span_lo > tick) g_agreed_span_lo = tick;
    g_peer_resolved_through = std::min(g_peer_resolved_through, tick);
    g_local_advertised_through = std::min(g_local_advertised_through, tick);
    const uint32_t dropped = g_snaps ? rbe_snap_ring_drop_after(g_snaps, tick) : 0;
    g_auth_snap_through = std::min(g_auth_snap_through, tick);
    std::fprintf(stderr, "corvalith: rb realign evidence clamp tick=%u (snaps_dropped=%u)\n", tick, dropped);
}

// Looks for remote inputs that were skipped rather than merely late: a gap counts once a later
// frame is present. With demote 100 and live 110, gaps at 103..104 and 108..109 give 104, because
// the second is still open at the end. Of several closed gaps the last one is returned; 0 means
// none was found.
uint32_t state_rollback::remote_wire_hole_end_after(uint32_t demote, uint32_t live)
{
    ONetSession* s = rb_session();
    if (!s || demote >= live || rb_slot_count(s->slot_count) < 2) return 0;
    const uint32_t remote = rb_local_slot() == 0 ? 1 : 0;
    bool in_hole = false, closed = false;
    uint32_t hole_first = 0, result = 0, result_first = 0;
    for (uint32_t i = demote; i < live; ++i) {
        const uint32_t wire = rb_wire_frame(i + 1);
        bool present = false;
        if (remote != s->local_slot && remote < s->slot_count) {
            const ONetInputFrame& f = s->remote_inputs[remote][wire % kONetRingFrames];
            // A slot outside the session's mask counts as present, since no input is expected from
            // it. For the others the frame number must match too, as the ring position may hold a
            // frame from another lap.
            present = !rb_slot_in_mask(s, remote) || (f.present && f.frame == wire);
        }
        if (!present && !in_hole) {
            in_hole = true;
            hole_first = i;
        } else if (present && in_hole) {
            in_hole = false;
            closed = true;
            result = i - 1;
            result_first = hole_first;
        }
    }
    if (!closed) return 0;
    std::fprintf(stderr, "corvalith: rb wire hole %u..%u after demote=%u — realign there would stall\n", result_first,
                 result, demote);
    return result;
}

void state_rollback::clear_rewind_cooldown(const char* reason)
{
    // The sweep flag is dropped with the deadline, because abort_episode_realign sets the two
    // together.
    g_rewind_cooldown_until = 0;
    g_promote_sweep = 0;
    std::fprintf(stderr, "corvalith: rb rewind cooldown cleared (%s)\n", reason ? reason : "?");
}

extern "C" int psx_netplay_rb_abort_resim_core_mismatch(uint32_t tick, uint32_t local, uint32_t peer)
{
    ONetRbEpisode* ep = g_rb;
    if (!ep || (ep->phase != kRbPhaseReplay && ep->phase != kRbPhaseVerify)) return 0;
    const RbeHashConfirm* hc = rb_hc();
    if (g_tip_extend_prime_tick && hc && tick > g_tip_extend_prime_tick) {
        // Past the re-replay's primed tick the peer's digest may be of the
        // old run: only a matching local entry proves the divergence.
        const uint32_t i = tick % kRbWindowTicks;
        if (!(hc->local_valid[i] && hc->local_tick[i] == tick && hc->local_hash[i] == peer)) return 0;
    }
    // A tick before the load was not replayed by this episode, so a difference there says nothing
    // about it.
    if (tick < ep->load) return 0;
    char text[96];
    // The wording is an interface: "resim core" selects the replay branch of
    // abort_episode_realign, and "sim=" is where abort_resim reads the tick that its streak is
    // keyed on.
    std::snprintf(text, sizeof text, "resim core diverge sim=%u local=%08x peer=%08x", tick, local, peer);
    std::fprintf(stderr, "corvalith: rb ABORT — %s (no false POST commit)\n", text);
    if (const CPUState* cpu = rb_cpu()) {
        CPUState copy;
        SelfcheckDigestRecord parts;
        // The parts are logged before the abort, while the machine still holds the state that
        // diverged.
        machine_digest_record(cpu, "abort", &copy, &parts);
        std::fprintf(stderr,
                     "corvalith: rb abort-parts sim=%u cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x spad=%08x "
                     "dma=%08x sio=%08x sioP=%08x/%08x/%08x/%08x/%08x aux=%08x cd=%08x av=%08x\n",
                     tick, parts.w[16], parts.w[17], parts.w[18], parts.w[19], parts.w[20], parts.w[25], parts.w[26],
                     netplay_sio_digest(), parts.w[27], parts.w[28], parts.w[29], parts.w[30], parts.w[31], parts.w[23],
                     parts.w[24], parts.w[22]);
    }
    ep->phase = kRbPhaseVerify;
    abort_episode_realign(text);
    return 1;
}
