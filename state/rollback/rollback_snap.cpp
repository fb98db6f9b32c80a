// The rollback engine at the CPU's safe points: the snapshot interval
// settings, the choice of a resume pc compiled code can be entered at, the
// saving of a requested snapshot into the tick-keyed ring, the application
// of a pending load (an episode's snapshot, a live realign, a tip-extension
// re-replay, an ownership-chain continuation) with the machine resync after
// it, the deferred resume through the scheduler's long jump, the baseline
// pin, and the abort that every other part of the engine ends an episode
// with. Which ticks to snapshot is the game host's choice (it raises
// g_pending_save_*); this file only honours the requests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu_front.h"
#include "state/rollback/rollback_engine.h"
#include "state/state_links.h"
#include "state/state_modules.h"

using namespace state_rollback;

namespace {

// The guest addresses the resume rules name by value, and this game's two
// resume-pc aliases: a pc inside a block whose code must be entered at the
// block's first instruction. The exception vectors that no resume may use
// are psx_resume_pc_safe's.
struct ResumeAlias {
    uint32_t from;
    uint32_t to;
};
constexpr struct {
    uint32_t bios_reset;    // where a tick-0 snapshot resumes when no BIOS candidate qualifies
    uint32_t bios_rom_mask; // pc & mask == bios_reset: in BIOS ROM
    ResumeAlias aliases[2];
} kGuest = {
    0xBFC00000u,
    0xFFF00000u,
    {{0x8006CD54u, 0x8006CDA0u}, {0x800768C8u, 0x80076880u}},
};

constexpr uint32_t kCdModeStreamBits = 0x68; // XA, sector size and filter bits: a stream feeds the audio ring
constexpr uint32_t kPinWriterInitial = kBootStateMemoryInitial;
constexpr uint32_t kCdBisectArmSpanDefault = 48;
constexpr int kAbortCopies = 3;
constexpr uint32_t kIntervalMax = 32;
constexpr uint32_t kFmvIntervalMax = 16;
constexpr uint32_t kDenseWindowMax = 24;

bool in_bios_rom(uint32_t pc)
{
    return (pc & kGuest.bios_rom_mask) == kGuest.bios_reset;
}

uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

// Boot mode takes the first candidate in BIOS ROM as it is; normal mode the
// first dispatchable one, after alias mapping.
uint32_t pick_resume_pc_in_mode(const CPUState* cpu, uint32_t hint, bool boot)
{
    const uint32_t candidates[] = {s_last_interrupt_check_pc, g_last_good_bb_pc, s_compiled_interrupt_resume_pc,
                                   cpu ? cpu->gpr[31] : 0u, hint, cpu ? cpu->pc : 0u};
    for (uint32_t pc : candidates) {
        if (boot && psx_resume_pc_safe(pc) && in_bios_rom(pc)) return pc;
        if (!boot && rb_pc_dispatchable(pc)) return psx_resume_pc_alias(pc);
    }
    return 0;
}

bool boot_mode(void)
{
    return !rb_session() || rb_sim_tick() == 0 || (g_pending_save_valid && g_pending_save_tick == 0);
}

// The resume pc of a snapshot of tick `load` whose own pc is `snap` (alias
// mapped). A tick-0 snapshot never resumes in game code: the game's first
// tick starts from the BIOS on both peers. Without a CPU record (the check
// before a load) only the candidates outside the image count.
uint32_t load_resume_pc(const CPUState* cpu, uint32_t load, uint32_t snap, bool log)
{
    if (load == 0 && rb_pc_dispatchable(snap) && !in_bios_rom(snap)) {
        uint32_t pc = pick_resume_pc_in_mode(cpu, snap, true);
        if (!pc) pc = kGuest.bios_reset;
        if (log) std::fprintf(stderr, "corvalith: rb snap tick=0 rejected game pc=0x%08x -> 0x%08x\n", snap, pc);
        return pc;
    }
    if (rb_pc_dispatchable(snap)) return snap;
    return load == 0 ? pick_resume_pc_in_mode(cpu, snap, true) : pick_snap_resume_pc(cpu, snap);
}

// The load tick boot_state_load_buffer_at's pc check is asked about.
uint32_t s_checked_load_tick = 0;

// An image whose resume point cannot be resolved is refused before any of it
// is applied, rather than loaded and left unresumed.
int load_pc_resolvable(uint32_t pc)
{
    return load_resume_pc(nullptr, s_checked_load_tick, psx_resume_pc_alias(pc), false) != 0;
}

// The chain's continuation resumes at the image's pc or the first candidate.
int chain_pc_resolvable(uint32_t pc)
{
    const uint32_t mapped = psx_resume_pc_alias(pc);
    return rb_pc_dispatchable(mapped) || pick_snap_resume_pc(nullptr, mapped) != 0;
}

void post_load_resync(CPUState* cpu)
{
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    namespace cd = Corvalith::Cdrom;
    if (!reading) {
        cd::s_cd_timing_next_due = 0;
    } else if (cd::read_delay > 0) {
        cd::s_cd_timing_next_due = psx_cycle_count + uint64_t(cd::read_delay);
    }
    // A stream's audio is part of what the loaded state goes on playing.
    if (!xa_stream_active && !(reading && (mode_reg & kCdModeStreamBits))) state_empty_cd_audio_ring();
    state_refresh_loader_caches();
    psx_frontend_on_rb_snap_loaded();
}

RbeSnapEntry* ring_entry(uint32_t tick)
{
    if (!g_snaps || !g_snaps->entries) return nullptr;
    for (uint32_t i = 0; i < g_snaps->capacity; ++i) {
        RbeSnapEntry& e = g_snaps->entries[i];
        if (e.valid && e.tick == tick) return &e;
    }
    return nullptr;
}

void drop_ring_entry(uint32_t tick)
{
    RbeSnapEntry* e = ring_entry(tick);
    if (!e) return;
    rbe_image_spare_give(e->data, e->size);
    *e = RbeSnapEntry{};
    if (g_snaps->count > 0) --g_snaps->count;
}

bool pin_holds(uint32_t tick)
{
    return g_pin_valid && g_pin_tick == tick && g_pin_data && g_pin_size;
}

void replace_pin(uint8_t* data, uint64_t size, uint32_t tick)
{
    rbe_image_spare_give(g_pin_data, g_pin_size);
    g_pin_data = data;
    g_pin_size = size;
    g_pin_tick = tick;
    g_pin_valid = 1;
}

// A buffer for a copy of size bytes: a spare when one is big enough.
uint8_t* take_image_buffer(uint64_t size)
{
    if (void* spare = rbe_image_spare_take(size, nullptr)) return static_cast<uint8_t*>(spare);
    return static_cast<uint8_t*>(std::malloc(size_t(size)));
}

void arm_resume(uint32_t pc)
{
    g_pending_resume_pc = pc;
    g_pending_resume_valid = 1;
}

// ---- the snapshot request ----

void save_requested_snapshot(CPUState* cpu, uint32_t hint, uint32_t bios, uint32_t entry)
{
    const uint32_t tick = g_pending_save_tick;
    const uint32_t sim = rb_sim_tick();
    if (sim > tick) {
        if (!s_snap_stale_logged) {
            s_snap_stale_logged = 1;
            std::fprintf(stderr,
                         "corvalith: rb snap save DROP tick=%u — sim advanced to %u before a dispatchable PC "
                         "(stale defer)\n",
                         tick, sim);
        }
        g_pending_save_valid = 0;
        return;
    }
    const uint32_t pc = pick_snap_resume_pc(cpu, hint);
    if (!pc) {
        if (!s_snap_pc_reject_logged) {
            s_snap_pc_reject_logged = 1;
            std::fprintf(stderr,
                         "corvalith: rb snap save DEFERRED tick=%u — no dispatchable PC (hint=0x%08x "
                         "cpu=0x%08x irq=0x%08x check=0x%08x)\n",
                         tick, hint, cpu->pc, s_compiled_interrupt_resume_pc, s_last_interrupt_check_pc);
        }
        return;
    }
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    copy.pc = pc;
    // Both peers' tick-0 images must hold the same pads, whatever each
    // player's controller did before the session.
    if (tick == 0) sio_netplay_canonicalize_session_pads();
    if (!netplay_snap_ring_save(g_snaps, tick, &copy, bios, entry)) {
        if (!s_snap_fail_logged) {
            s_snap_fail_logged = 1;
            std::fprintf(stderr, "corvalith: rb snap save FAILED tick=%u (ring stays empty until saves succeed)\n",
                         tick);
        }
        return;
    }
    note_good_bb_pc(pc);
    const int phase = rb_phase();
    if (phase >= kRbPhaseAwaitingBaseline && phase <= kRbPhaseVerify)
        g_auth_snap_through = std::max(g_auth_snap_through, tick);
    if (rb_fmv_active()) {
        uint64_t size = 0;
        const void* data = rbe_snap_ring_peek(g_snaps, tick, &size);
        if (data) rb_media_crc_record(tick, uint32_t(size), onet_fnv1a(data, size_t(size)));
    }
    g_pending_save_valid = 0;
    s_snap_fail_logged = 0;
    s_snap_pc_reject_logged = 0;
    if (!s_snap_ok_logged) {
        s_snap_ok_logged = 1;
        std::fprintf(stderr, "corvalith: rb snap save ok tick=%u pc=0x%08x interval=%u (count=%u)\n", tick, pc,
                     snap_interval(), g_snaps->count);
    }
}

// ---- the ownership chain's continuation from its pinned tip ----

// The machine plays every tick after a load again, on the rows it holds now.
void note_ticks_played_again_after(uint32_t load)
{
    if (load < g_unplayed_guess_tick) g_unplayed_guess_tick = kRbNoTick;
}


// Returns true when the step is over (continued, or aborted); false to fall
// through to an ordinary load.
bool continue_ownership_chain(CPUState* cpu, uint32_t load, uint32_t bios, uint32_t entry)
{
    g_ownership_skip_snap = 0;
    const bool from_pin = pin_holds(load);
    uint64_t size = 0;
    const void* data = from_pin ? g_pin_data : rbe_snap_ring_peek(g_snaps, load, &size);
    if (from_pin) size = g_pin_size;
    const int result = !data    ? kBootStateRefused
                       : from_pin ? boot_state_load_buffer_at(data, size, bios, entry, cpu, chain_pc_resolvable, nullptr)
                                  : netplay_snap_ring_load(g_snaps, load, bios, entry, cpu, chain_pc_resolvable, nullptr);
    if (result == kBootStatePcRefused) {
        std::fprintf(stderr, "corvalith: rb ownership skip-snap FAILED load=%u — no safe resume pc\n", load);
        abort_episode("ownership skip-snap: no resume pc");
        return true;
    }
    if (result != kBootStateLoaded) {
        std::fprintf(stderr, "corvalith: rb ownership skip-snap FAILED load=%u — fall through\n", load);
        return false;
    }
    if (!from_pin) {
        auto* copy = take_image_buffer(size);
        if (copy) {
            std::memcpy(copy, data, size_t(size));
            replace_pin(copy, size, load);
        }
    }
    uint32_t pc = psx_resume_pc_alias(cpu->pc);
    if (!rb_pc_dispatchable(pc)) pc = pick_snap_resume_pc(cpu, pc);
    cpu->pc = pc;
    note_good_bb_pc(pc);
    post_load_resync(cpu);
    s_resim_audit_valid = 0;
    g_pending_load_valid = 0;
    arm_resume(pc);
    g_episode_snap_applied = 1;
    g_episode_load_tick = load;
    note_ticks_played_again_after(load);
    rb_set_sim_tick(load + 1);
    std::fprintf(stderr,
                 "corvalith: rb ownership continue skip-snap load=%u pc=0x%08x (pin restore; sim=%u; resume "
                 "deferred)\n",
                 load, pc, rb_sim_tick());
    maybe_send_baseline();
    return true;
}

// What a successful load goes on with, by the kind of load.
void after_episode_load(uint32_t load, uint32_t pc, CPUState* cpu, bool realign)
{
    note_ticks_played_again_after(load);
    arm_resume(pc);
    if (realign) {
        realign_invalidate_evidence(load);
        CoreDigestParts core;
        netplay_core_digest_parts(cpu, &core);
        std::fprintf(stderr, "corvalith: rb realign applied tick=%u pc=0x%08x core=%08x cd=%08x\n", load, pc,
                     core.core, netplay_cdrom_digest());
        if (g_rb && g_rb->phase == kRbPhaseAwaitingBaseline && g_rb->load == load) {
            g_episode_snap_applied = 1;
            g_episode_load_tick = load;
            pin_baseline_from_ring(load);
            std::fprintf(stderr, "corvalith: rb realign also episode snap load=%u (handshake)\n", load);
            maybe_send_baseline();
        }
        return;
    }
    if (g_tip_extend_rereplay) {
        g_tip_extend_rereplay = 0;
        std::fprintf(stderr, "corvalith: rb tip-extend snap applied tick=%u pc=0x%08x (episode pin kept load=%u)\n",
                     load, pc, g_episode_load_tick);
        arm_rereplay_after_load(load);
        return;
    }
    g_episode_snap_applied = 1;
    g_episode_load_tick = load;
    pin_baseline_from_ring(load);
    std::fprintf(stderr, "corvalith: rb snap applied tick=%u pc=0x%08x (resume deferred)\n", load, pc);
    if (!rb_fmv_active()) {
        maybe_send_baseline();
        return;
    }
    if (!g_was_in_fmv) {
        g_was_in_fmv = 1;
        std::fprintf(stderr, "corvalith: rb FMV rewind-defer ON (depth24/mdec; media_kf=%d)\n", rb_media_kf_enabled());
    }
    if (g_fmv_media_lo == 0 || g_fmv_media_lo > load) g_fmv_media_lo = load;
    if (load >= g_fmv_media_hi) g_fmv_media_hi = load;
    // Only a media keyframe makes a load inside a movie the same on both peers.
    if (load != 0 && !g_media_kf_episode && !g_ownership_skip_snap) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "episode load into FMV media (load=%u)", load);
        abort_episode_realign(reason);
        return;
    }
    maybe_send_baseline();
}

} // namespace

// ---- settings and resume pcs ----

uint32_t state_rollback::snap_interval(void)
{
    if (!s_snap_interval_latched) {
        s_snap_interval = rb_env_u32("PSX_NET_SNAP_INTERVAL", 1, kIntervalMax, 16);
        s_snap_interval_latched = 1;
    }
    return s_snap_interval;
}

uint32_t state_rollback::fmv_media_snap_interval(void)
{
    if (!s_fmv_snap_interval_latched) {
        // With media keyframes a movie episode loads a keyframe, which wants
        // a denser grid; a value the user set wins either way.
        if (psx_env_text("PSX_NET_FMV_SNAP_INTERVAL"))
            s_fmv_snap_interval = rb_env_u32("PSX_NET_FMV_SNAP_INTERVAL", 1, kFmvIntervalMax, 4);
        else
            s_fmv_snap_interval = rb_media_kf_enabled() ? 2 : 4;
        s_fmv_snap_interval_latched = 1;
    }
    return s_fmv_snap_interval;
}

uint32_t state_rollback::tip_dense_window(void)
{
    if (!s_tip_dense_window_latched) {
        s_tip_dense_window = rb_env_u32("PSX_NET_SNAP_DENSE", 0, kDenseWindowMax, 8);
        s_tip_dense_window_latched = 1;
    }
    return s_tip_dense_window;
}

int state_rollback::rb_pc_dispatchable(uint32_t pc)
{
    return psx_resume_pc_good(pc);
}

uint32_t state_rollback::pick_snap_resume_pc(const CPUState* cpu, uint32_t hint)
{
    return pick_resume_pc_in_mode(cpu, hint, boot_mode());
}

void state_rollback::rb_media_crc_record(uint32_t tick, uint32_t size, uint32_t hash)
{
    if (tick != 0 && size != 0) {
        const uint32_t n = std::min<uint32_t>(g_media_crc_n, kRbMediaCrcEntries);
        for (uint32_t i = 0; i < n; ++i) {
            RbMediaCrc& e = g_media_crc[(g_media_crc_head + kRbMediaCrcEntries - 1 - i) % kRbMediaCrcEntries];
            if (e.tick != tick) continue;
            e.size = size;
            e.hash = hash;
            return;
        }
    }
    g_media_crc[g_media_crc_head % kRbMediaCrcEntries] = RbMediaCrc{tick, size, hash};
    g_media_crc_head = (g_media_crc_head + 1) % kRbMediaCrcEntries;
    if (g_media_crc_n < kRbMediaCrcEntries) ++g_media_crc_n;
}

// ---- pending load ----

void state_rollback::try_apply_pending_load(CPUState* cpu)
{
    // A loop: a poisoned tip-extension snapshot retries with the episode's
    // own load tick.
    for (;;) {
        uint32_t bios = 0, entry = 0;
        if (!cpu || !g_snaps || !g_pending_load_valid || !rb_image_ids(&bios, &entry)) return;
        const bool realign = g_live_realign_pending != 0;
        const uint32_t load = g_pending_load_tick;
        if (!realign && g_tip_extend_rereplay && tip_extend_keep_live(load)) return;
        if (g_ownership_skip_snap) {
            const bool at_agreed = g_agreed_valid && load == g_agreed_through;
            if (!realign && at_agreed) {
                if (continue_ownership_chain(cpu, load, bios, entry)) return;
            } else if (!at_agreed) {
                g_ownership_skip_snap = 0;
            }
        }
        if (g_media_kf_episode && !g_media_kf_ready) return; // the keyframe is not here yet

        const bool from_pin = pin_holds(load) && (realign || g_tip_extend_rereplay || g_media_kf_episode);
        uint64_t size = from_pin ? g_pin_size : 0;
        const void* data = from_pin ? g_pin_data : rbe_snap_ring_peek(g_snaps, load, &size);
        uint32_t snap_pc = 0;
        s_checked_load_tick = load;
        const int result =
            !data      ? kBootStateRefused
            : from_pin ? boot_state_load_buffer_at(data, size, bios, entry, cpu, load_pc_resolvable, &snap_pc)
                       : netplay_snap_ring_load(g_snaps, load, bios, entry, cpu, load_pc_resolvable, &snap_pc);
        if (result != kBootStateLoaded) {
            std::fprintf(stderr, "corvalith: rb snap load FAILED tick=%u (pin=%d has=%d count=%u newest=%u)\n", load,
                         int(pin_holds(load)), rbe_snap_ring_has(g_snaps, load), g_snaps->count,
                         rbe_snap_ring_newest_tick(g_snaps));
            g_live_realign_pending = 0;
            if (result == kBootStatePcRefused) {
                // Nothing of the image was applied; the machine runs on as it was.
                g_pending_load_valid = 0;
                char text[96];
                std::snprintf(text, sizeof text, "loaded snap tick=%u has no safe resume pc (snap=0x%08x)", load,
                              snap_pc);
                if (realign)
                    std::fprintf(stderr, "corvalith: rb realign FAILED — %s\n", text);
                else
                    abort_episode(text);
            } else if (!realign) {
                abort_episode("snap load failed");
            }
            return;
        }

        const uint32_t snap = psx_resume_pc_alias(cpu->pc);
        const bool audit = s_resim_audit_valid && s_resim_audit_sim == load;
        const uint32_t audit_core = s_resim_audit_core;
        s_resim_audit_valid = 0;
        g_pending_load_valid = 0;
        g_live_realign_pending = 0;

        const uint32_t pc = load_resume_pc(cpu, load, snap, true);
        if (pc != snap_pc)
            std::fprintf(stderr, "corvalith: rb snap pc rewrite tick=%u snap=0x%08x -> 0x%08x\n", load, snap_pc, pc);
        cpu->pc = pc;
        note_good_bb_pc(pc);
        post_load_resync(cpu);

        if (audit) {
            CoreDigestParts core;
            netplay_core_digest_parts(cpu, &core);
            if (core.core != audit_core) {
                std::fprintf(stderr,
                             "corvalith: rb SNAP-STALE tick=%u snap_core=%08x fin_core=%08x pc=0x%08x snap_pc=0x%08x "
                             "src=%s — loaded snap differs from just-simulated state",
                             load, core.core, audit_core, pc, snap_pc, from_pin ? "pin" : "ring");
                if (!g_tip_extend_rereplay) {
                    std::fprintf(stderr, "\n");
                } else {
                    drop_ring_entry(load);
                    if (g_auth_snap_through >= load) g_auth_snap_through = load ? load - 1 : 0;
                    const uint32_t fallback = g_episode_load_tick;
                    if (fallback && fallback < load && (pin_holds(fallback) || rbe_snap_ring_has(g_snaps, fallback))) {
                        std::fprintf(stderr, " — drop poison; fallback load=%u\n", fallback);
                        g_pending_load_tick = fallback;
                        g_pending_load_valid = 1;
                        g_pending_resume_valid = 0;
                        g_episode_snap_applied = 0;
                        continue;
                    }
                    std::fprintf(stderr, " — drop poison; no fallback (abort)\n");
                    g_tip_extend_rereplay = 0;
                    abort_episode("tip-extend SNAP-STALE: no safe fallback");
                    return;
                }
            }
        }
        after_episode_load(load, pc, cpu, realign);
        return;
    }
}

// ---- ending an episode ----

void state_rollback::abort_episode(const char* reason)
{
    std::fprintf(stderr, "corvalith: rb episode ABORT — %s\n", reason ? reason : "?");
    const bool open = rb_episode_open() != 0;
    if (open && rb_session() && !g_abort_from_peer) {
        for (int i = 0; i < kAbortCopies; ++i)
            rb_send_sync_raw(g_rb->epoch, g_abort_wire_class, g_abort_wire_realign_tick, 0, 0, kRbSyncAbort, 0);
    }
    g_abort_wire_class = 1;
    g_abort_wire_realign_tick = 0;
    rb_restart_cushion_rebuild();
    // A keyframe on its way is no longer wanted: inputs flow again.
    if (g_media_kf_episode && rb_session()) onet_session_state_cancel(rb_session(), kRbKeyframeXferOp);

    // A state already loaded stays armed for its resume: without it the
    // interrupted live code would run on over the loaded machine. An episode
    // snapshot still frozen in AwaitingBaseline becomes the live run from its
    // tick on, as a realign to it would.
    if (g_pending_resume_valid && open && g_episode_snap_applied && g_rb->phase == kRbPhaseAwaitingBaseline) {
        rb_set_sim_tick(g_episode_load_tick + 1);
        std::fprintf(stderr, "corvalith: rb episode ABORT keeps the loaded snap tick=%u — resume at pc=0x%08x sim=%u\n",
                     g_episode_load_tick, g_pending_resume_pc, rb_sim_tick());
    }
    if (!g_live_realign_pending) g_pending_load_valid = 0;
    g_empty_span_verify_pending = 0;
    g_episode_snap_applied = 0;
    g_needs_advance = 0;
    g_episode_baseline_matched = 0;
    g_post_fmv_heal_kf = 0;
    clear_tip_state();
    g_sched_top_level_resume = 0;
    clear_episode_wire_state();
    g_ownership_skip_snap = 0;
    g_replay_catchup_cap = 0;
    g_ownership_chain_hops = 0;
    g_ownership_chain_origin_tip = 0;
    g_peer_ahead_light_episode = 0;

    if (!open) return;
    rb_note_aborted_epoch(g_rb->epoch);
    g_rb->resolved_through = std::max(g_rb->resolved_through, g_rb->target);
    rb_reset_episode_record(g_rb);
}

// ---- the baseline pin ----

int state_rollback::pin_baseline_from_cpu(uint32_t tick)
{
    CPUState* cpu = rb_cpu();
    uint32_t bios = 0, entry = 0;
    if (!cpu || !rb_image_ids(&bios, &entry)) return 0;
    const uint32_t pc = pick_snap_resume_pc(cpu, 0);
    if (!pc) return 0;
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    copy.pc = pc;
    uint64_t cap = 0;
    auto* buf = static_cast<uint8_t*>(rbe_image_spare_take(0, &cap));
    if (!buf) {
        buf = static_cast<uint8_t*>(std::malloc(kPinWriterInitial));
        cap = kPinWriterInitial;
    }
    BootStateWriter w{nullptr, buf, 0, cap, 1};
    if (!w.buf || !boot_state_save_to(&w, &copy, bios, entry)) {
        std::free(w.buf);
        return 0;
    }
    replace_pin(w.buf, w.len, tick);
    CoreDigestParts core;
    netplay_snap_ring_save_digest(g_snaps, tick, &copy, bios, entry, &core);
    const uint32_t dropped = rbe_snap_ring_drop_after(g_snaps, tick);
    g_auth_snap_through = std::max(g_auth_snap_through, tick);
    if (s_resim_audit_valid && s_resim_audit_sim == tick && core.core != s_resim_audit_core &&
        s_pin_skew_log_tick != tick) {
        s_pin_skew_log_tick = tick;
        std::fprintf(stderr,
                     "corvalith: rb PIN-SKEW tick=%u pin_core=%08x fin_core=%08x live_pc=0x%08x snap_pc=0x%08x "
                     "— pc substitution shifts digest at save\n",
                     tick, core.core, s_resim_audit_core, cpu->pc, pc);
    }
    std::fprintf(stderr,
                 "corvalith: rb baseline pinned from CPU tick=%u bytes=%zu core=%08x (ring refresh; dropped_after=%u)\n",
                 tick, size_t(g_pin_size), core.core, dropped);
    return 1;
}

void state_rollback::pin_baseline_from_ring(uint32_t tick)
{
    uint64_t size = 0;
    const void* data = rbe_snap_ring_peek(g_snaps, tick, &size);
    if (!data || !size) return;
    auto* copy = take_image_buffer(size);
    if (!copy) return;
    std::memcpy(copy, data, size_t(size));
    replace_pin(copy, size, tick);
    std::fprintf(stderr, "corvalith: rb baseline pinned tick=%u bytes=%zu\n", tick, size_t(size));
}

void state_rollback::arm_rereplay_after_load(uint32_t load)
{
    if (!rb_session() || !g_rb) return;
    s_resim_audit_valid = 0;
    rbe_hc_reset(rb_hc(), load);
    g_tip_extend_prime_tick = load;
    g_episode_snap_applied = 1;
    g_pending_load_valid = 0;
    if (load >= g_rb->target) {
        rb_set_sim_tick(load);
        g_needs_advance = 0;
        if (!g_pending_resume_valid) {
            enter_verify_at_tip(load);
        } else {
            g_empty_span_verify_pending = 1;
            std::fprintf(stderr,
                         "corvalith: rb rereplay empty span load=target=%u (defer verify; resume_pending=1)\n", load);
        }
        return;
    }
    rb_set_sim_tick(load + 1);
    if (rb_arm_rows_ready(load + 1)) arm_replay_tick(load + 1);
}

extern "C" {

uint32_t psx_resume_pc_alias(uint32_t pc)
{
    for (const ResumeAlias& a : kGuest.aliases) {
        if (pc == a.from) return a.to;
    }
    return pc;
}

void psx_netplay_rb_poll(CPUState* cpu, uint32_t hint)
{
    if (!g_snaps || !cpu) return;
    uint32_t bios = 0, entry = 0;
    if (g_pending_save_valid && rb_image_ids(&bios, &entry)) save_requested_snapshot(cpu, hint, bios, entry);
    if (g_pending_load_valid) try_apply_pending_load(cpu);
}

void psx_netplay_rb_flush_resume(void)
{
    if (!g_pending_resume_valid) return;
    const int phase = rb_phase();
    // An episode snapshot loaded in AwaitingBaseline stays frozen until the
    // baseline handshake starts the replay.
    if (phase != kRbPhaseLive && phase != kRbPhaseReplay) return;
    CPUState* cpu = rb_cpu();
    uint32_t pc = g_pending_resume_pc;
    if (!rb_pc_dispatchable(pc)) {
        const uint32_t alt = pick_snap_resume_pc(cpu, pc);
        std::fprintf(stderr, "corvalith: rb flush_resume unsafe pc=0x%08x alt=0x%08x\n", pc, alt);
        if (!alt) {
            g_pending_resume_valid = 0;
            g_empty_span_verify_pending = 0;
            abort_episode("flush_resume: no safe resume pc");
            return;
        }
        pc = alt;
    }
    if (phase == kRbPhaseReplay && g_empty_span_verify_pending) {
        g_empty_span_verify_pending = 0;
        std::fprintf(stderr, "corvalith: rb flush_resume empty-span verify tip=%u pc=0x%08x\n", g_rb->target, pc);
        enter_verify_at_tip(g_rb->target);
    }
    g_pending_resume_valid = 0;
    g_replay_progress_ms = rb_now_ms();
    pc = psx_resume_pc_alias(pc);
    note_good_bb_pc(pc);

    cdrom_debug_record cd{};
    cdrom_debug_snapshot(&cd);
    const int mdec_recent = rb_mdec_recent();
    const int media = rb_fmv_active();
    const int fmv_pending = xa_stream_active || (cd.reading && (cd.mode_reg & kCdModeStreamBits));
    std::fprintf(stderr,
                 "corvalith: rb flush_resume pc=0x%08x depth24=%d mdec_recent=%d media=%d cd_reading=%d read_delay=%d "
                 "xa=%d fmv_pending=%d i_stat=%08x sr=%08x\n",
                 pc, display_depth & 1, mdec_recent, media, cd.reading, cd.read_delay, xa_stream_active ? 1 : 0,
                 fmv_pending ? 1 : 0, cd.i_stat, cpu ? cpu->cop0[kCop0Sr] : 0u);
    if (media || cd.reading) {
        const uint32_t sim = rb_sim_tick();
        np_cd_bisect_init();
        if (s_cd_bisect_enabled) {
            const uint32_t span = s_cd_bisect_arm_span ? s_cd_bisect_arm_span : kCdBisectArmSpanDefault;
            const uint32_t last = saturating_add(sim, span - 1);
            s_cd_bisect_arm_until = saturating_add(last, 1);
            std::fprintf(stderr, "corvalith: rb CD bisect arm sim=%u..%u (media flush_resume)\n", sim, last);
        }
    }
    std::fflush(stderr);

    s_present_pending = false;
    s_flushing_present = false;
    if (g_psx_cyc_local_acc) {
        *g_psx_cyc_local_acc = 0;
        g_psx_cyc_local_acc = nullptr;
    }
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = 0;
    psx_scheduler_resume_at(pc);
}

} // extern "C"
