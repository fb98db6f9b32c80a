// The determinism self-check's safe-point half: at a window's first boundary
// it saves the machine as an in-memory image (phase 2), and when the window
// has run it reloads the image and replays (phase 4), comparing the machine
// right after each reload with the first reload's digests. Every line goes
// to standard error. Counting boundaries, starting windows, requesting the
// reload and comparing the replay boundary by boundary is the game host's
// boundary step; it stands still, like these polls, during netplay.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/game_host.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"
#include "state/state_modules.h"

namespace state_selfcheck {
// 0 is the idle state after a reset and 1 the wait for the next window that an abort returns to.
// The poll acts in 2, where it takes the image, and in 4, where it reloads. Holding the image
// moves the phase to 3, and a reload that worked moves it to 5.
int32_t s_phase = 0;
uint32_t s_interval = 600;
uint32_t s_span = 32;
uint32_t s_boundary = 0;
uint32_t s_next_window = 0;
uint32_t s_window_no = 0;
uint32_t s_bios_checksum = 0;
uint32_t s_entry_pc = 0;
// Owned here and allocated with malloc. It outlives a reload, so each pass of a window starts from
// the same bytes.
uint8_t* s_blob = nullptr;
uint64_t s_blob_len = 0;
uint32_t s_snap_boundary = 0;
// The reload writes this count and the host frame below back by hand, so each pass starts from the
// snapshot's values.
uint32_t s_snap_csv = 0;
uint64_t s_snap_host_frame = 0;
// While set, the poll leaves a phase 4 reload alone. sc_do_load clears it, whoever calls it.
uint8_t s_load_after_present = 0;
// While nonzero, a reload is a warm-up: it is not counted in s_pass and takes no digest.
int32_t s_warming = 0;
// Reloads counted in this window. Pass 1 supplies the reference, and later passes are compared
// with it.
uint32_t s_pass = 0;
uint32_t s_replay_idx = 0;
CPUState* s_cpu = nullptr;
uint32_t s_mismatches = 0;
uint32_t s_first_bad_idx = 0;
uint32_t s_cold_mismatches = 0;
uint32_t s_cold_first_idx = 0;
uint32_t s_drift = 0;
uint32_t s_drift_first_idx = 0;
uint8_t s_drift_parts = 0;
SelfcheckDigestRecord s_post_load_r1;
uint8_t s_post_load_r1_valid = 0;
uint32_t s_post_load_r1_gpr[32];
uint32_t s_post_load_r1_pc = 0;
uint64_t s_post_load_r1_cyc = 0;
uint64_t s_post_load_r1_host_frame = 0;
} // namespace state_selfcheck

using namespace state_selfcheck;

namespace {

// sc_diff_parts takes no length and assumes this size, so a caller's names buffer must hold at
// least 128 bytes. With all 14 parts differing, the list needs 47 letters and 13 commas, 60
// characters in all.
constexpr int kNamesBytes = 128;
// The longest entry, " r31=xxxxxxxx/xxxxxxxx", is 22 characters, so twelve of them take at most
// 264.
constexpr int kGprLineBytes = 512;
constexpr int kGprListedMax = 12;
constexpr uint32_t kKernelBodyMax = 4096;

// The compared words of a digest record and their names; 21 (core) and 31
// (the serial port's meta part) are left out.
struct PartName {
    // Index into the record's w array. It must agree with the places sc_build_digest_record fills.
    int word;
    const char* name;
};
constexpr PartName kPartNames[] = {
    {16, "cpu"},  {17, "clk"}, {18, "tim"}, {19, "ram"},   {20, "dirty"}, {22, "av"},   {23, "aux"},
    {24, "cd"},   {25, "spad"}, {26, "dma"}, {27, "sioR"}, {28, "sioP"},  {29, "sioM"}, {30, "sioT"},
};

void free_blob(void)
{
    std::free(s_blob);
    s_blob = nullptr;
    s_blob_len = 0;
}

// Ends the window from either half and schedules the next one a full interval after the current
// boundary: at boundary 1000 with interval 600, that is 1600. The image is freed, so a later
// reload needs a new snapshot first.
void abort_window(const char* reason)
{
    std::fprintf(stderr, "corvalith: selfcheck win#%u aborted (%s)\n", s_window_no, reason);
    std::fflush(stderr);
    free_blob();
    s_load_freeze = 0;
    s_load_after_present = 0;
    s_warming = 0;
    s_phase = 1;
    s_next_window = s_boundary + s_interval;
}

// The poll's hint comes first, then the fallbacks in order of preference. A zero hint does not cut
// the search short as it does in save_resume_pc. 0 means that no candidate will do.
uint32_t snapshot_pc(const CPUState* cpu, uint32_t hint)
{
    const uint32_t candidates[] = {hint, s_last_interrupt_check_pc, s_compiled_interrupt_resume_pc, cpu->gpr[31],
                                   cpu->pc};
    for (uint32_t pc : candidates) {
        if (psx_resume_pc_good(pc)) return pc;
    }
    return 0;
}

void take_snapshot(CPUState* cpu, uint32_t hint)
{
    const uint32_t pc = snapshot_pc(cpu, hint);
    if (pc == 0) return; // tried again at the next poll
    // The chosen pc goes into a copy, because the running machine must keep its own.
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    copy.pc = pc;
    free_blob();
    BootStateWriter w{nullptr, static_cast<uint8_t*>(std::malloc(kBootStateMemoryInitial)), 0, kBootStateMemoryInitial,
                      1};
    if (!w.buf || !boot_state_save_to(&w, &copy, s_bios_checksum, s_entry_pc)) {
        // The buffer is not yet in s_blob, so the free_blob inside abort_window would miss it.
        std::free(w.buf);
        abort_window("snap save failed");
        return;
    }
    // Ownership passes from the writer to s_blob. The pointer is read back from the writer, not
    // from the first allocation.
    s_blob = w.buf;
    s_blob_len = w.len;
    s_snap_boundary = s_boundary;
    s_snap_csv = cycles_since_vblank;
    s_snap_host_frame = s_frame_count;
    s_phase = 3;
    std::fprintf(stderr, "corvalith: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 s_window_no, s_boundary, pc, size_t(s_blob_len), s_span, s_snap_csv,
                 static_cast<unsigned long long>(s_snap_host_frame), pc != hint ? " (picked)" : "");
    std::fflush(stderr);
}

void print_ambient(const char* via)
{
    unsigned long long clean = 0, mismatch = 0;
    // The count is capped so that the scan stays within 4096 entries.
    const uint32_t bodies = psx_bios_kernel_body_count < kKernelBodyMax ? psx_bios_kernel_body_count : kKernelBodyMax;
    for (uint32_t i = 0; i < bodies; ++i) {
        if (kbless_state[i] == 1) ++clean;
        if (kbless_state[i] == 2) ++mismatch;
    }
    // Printed before the image is applied, so the values are those the previous run left behind.
    // s_pass has not been raised yet, hence the + 1; a warm-up shows as pass 0.
    std::fprintf(stderr,
                 "corvalith: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
                 "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 s_window_no, s_warming ? 0 : int(s_pass + 1), via, g_dirty_safe_resume_pc,
                 s_compiled_interrupt_resume_pc, s_last_interrupt_check_pc,
                 static_cast<unsigned long long>(s_last_interrupt_check_cycle),
                 static_cast<unsigned long long>(total_checks), s_fast_maintenance, g_dirty_ram_code_gen,
                 static_cast<unsigned long long>(g_guest_store_count), static_cast<unsigned long long>(g_irqctx_seq),
                 g_ls_suppress_record, g_ls_mode, g_idle_skip_enabled, int(s_valid_count), g_text_diverged_pages, clean,
                 mismatch);
    std::fflush(stderr);
}

// Expects s_pass to be raised already. The first pass stores its digests, registers, pc and clocks
// as the reference; a later one prints both sides as first/now.
void compare_with_first_pass(const CPUState* cpu, const SelfcheckDigestRecord& now)
{
    if (s_pass == 1) {
        s_post_load_r1 = now;
        s_post_load_r1_valid = 1;
        std::memcpy(s_post_load_r1_gpr, cpu->gpr, sizeof s_post_load_r1_gpr);
        s_post_load_r1_pc = cpu->pc;
        s_post_load_r1_cyc = psx_cycle_count;
        s_post_load_r1_host_frame = s_frame_count;
        std::fprintf(stderr,
                     "corvalith: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                     "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                     s_window_no, cpu->pc, s_span, now.w[21], now.w[19], now.w[16], now.w[17],
                     static_cast<unsigned long long>(psx_cycle_count), static_cast<unsigned long long>(s_frame_count),
                     int(s_valid_count), s_load_freeze);
        std::fflush(stderr);
        return;
    }
    if (!s_post_load_r1_valid) return;
    const SelfcheckDigestRecord& r1 = s_post_load_r1;
    char names[kNamesBytes];
    // The core word is printed below but is not among the compared parts, so it has no say in
    // MATCH or MISMATCH.
    const int n = sc_diff_parts(&r1, &now, names);
    std::fprintf(stderr,
                 "corvalith: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                 "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d "
                 "freeze=%d\n",
                 s_window_no, int(s_pass), cpu->pc, s_span, n == 0 ? "MATCH" : "MISMATCH", n ? names : "-", r1.w[21],
                 now.w[21], r1.w[19], now.w[19], r1.w[16], now.w[16], r1.w[17], now.w[17],
                 static_cast<unsigned long long>(s_post_load_r1_cyc), static_cast<unsigned long long>(psx_cycle_count),
                 static_cast<unsigned long long>(s_post_load_r1_host_frame),
                 static_cast<unsigned long long>(s_frame_count), int(s_valid_count), s_load_freeze);
    std::fflush(stderr);
    char label[48];
    // The registers are also compared directly when the digests agree. The label tells the cases
    // apart: post_load when parts differ, post_load_gpr when the registers alone do.
    if (n > 0) {
        std::snprintf(label, sizeof label, "win#%u post_load", s_window_no);
        sc_dump_gpr_diff(s_post_load_r1_gpr, cpu->gpr, label);
    } else if (std::memcmp(s_post_load_r1_gpr, cpu->gpr, sizeof s_post_load_r1_gpr) != 0) {
        std::snprintf(label, sizeof label, "win#%u post_load_gpr", s_window_no);
        sc_dump_gpr_diff(s_post_load_r1_gpr, cpu->gpr, label);
    }
    // The digest is built with pc set to 0, so a different resume pc would not show in the parts
    // and needs its own test.
    if (cpu->pc != s_post_load_r1_pc) {
        std::fprintf(stderr, "corvalith: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_window_no,
                     s_post_load_r1_pc, cpu->pc);
        std::fflush(stderr);
    }
}

} // namespace

// The shard loader forgets its misses and region scans: the code behind
// them may be other code now.
void state_refresh_loader_caches(void)
{
    // A new generation number makes the old entries stale without touching them. When the counter
    // wraps from 0xFFFFFFFF to 0, entries from long ago could match again, so the table is wiped;
    // counting restarts at 1, which a zeroed entry does not carry.
    if (++s_lazy_loader_gen == 0) {
        std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
        s_lazy_loader_gen = 1;
    }
    s_nchecked = 0;
}

// Audio queued from the run before the reload would play over the replay.
void state_empty_cd_audio_ring(void)
{
    std::memset(cd_ring, 0, sizeof cd_ring);
    // Positions and fill count go to zero together, since the ring is empty only when they agree.
    cd_read_pos = cd_write_pos = cd_frame_count = 0;
    cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}

// The interval and span repeat the initial values given at their definitions; change both places
// together.
void selfcheck_reset(void)
{
    free_blob();
    s_phase = 0;
    s_interval = 600;
    s_span = 32;
    s_boundary = s_next_window = s_window_no = 0;
    s_bios_checksum = s_entry_pc = 0;
    s_snap_boundary = s_snap_csv = 0;
    s_snap_host_frame = 0;
    s_load_after_present = 0;
    s_warming = 0;
    s_pass = s_replay_idx = 0;
    s_cpu = nullptr;
    s_mismatches = s_first_bad_idx = s_cold_mismatches = s_cold_first_idx = s_drift = s_drift_first_idx = 0;
    s_drift_parts = 0;
    s_post_load_r1 = SelfcheckDigestRecord{};
    s_post_load_r1_valid = 0;
    std::memset(s_post_load_r1_gpr, 0, sizeof s_post_load_r1_gpr);
    s_post_load_r1_pc = 0;
    s_post_load_r1_cyc = s_post_load_r1_host_frame = 0;
}

extern "C" {

int psx_selfcheck_phase(void)
{
    return s_phase;
}

void sc_build_digest_record(const CPUState* cpu, SelfcheckDigestRecord* out)
{
    // A null cpu gives an all-zero record. Words 0 to 15 stay zero in any case, as the digests
    // start at word 16.
    if (!out) return;
    *out = SelfcheckDigestRecord{};
    if (!cpu) return;
    // The resume pc is where each run happened to stop, not machine state.
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    copy.pc = 0;
    CoreDigestParts core;
    netplay_core_digest_parts(&copy, &core);
    // The order is fixed by kPartNames: cpu lands in word 16, ram in 19, and core in 21.
    const uint32_t core_words[6] = {core.cpu, core.clk, core.tim, core.ram, core.dirty, core.core};
    std::memcpy(&out->w[16], core_words, sizeof core_words);
    out->w[22] = netplay_av_digest();
    out->w[23] = netplay_aux_digest();
    out->w[24] = netplay_cdrom_digest();
    out->w[25] = netplay_digest_bytes(scratchpad, sizeof scratchpad);
    out->w[26] = netplay_dma_digest();
    SioDigestParts sio;
    netplay_sio_digest_parts(&sio);
    // These fill words 27 to 31. The last, fsm_meta, is recorded but not compared.
    const uint32_t sio_words[5] = {sio.regs, sio.pads, sio.mc, sio.fsm_pace, sio.fsm_meta};
    std::memcpy(&out->w[27], sio_words, sizeof sio_words);
}

// Returns how many named parts differ and, if names is given, lists them as in "cpu,ram". A null
// record also gives 0, the same answer as two equal records.
int sc_diff_parts(const SelfcheckDigestRecord* a, const SelfcheckDigestRecord* b, char* names)
{
    if (names) names[0] = '\0';
    if (!a || !b) return 0;
    int n = 0;
    size_t used = 0;
    for (const PartName& p : kPartNames) {
        if (a->w[p.word] == b->w[p.word]) continue;
        if (names && used + 1 < size_t(kNamesBytes)) {
            const int wrote = std::snprintf(names + used, size_t(kNamesBytes) - used, "%s%s", n ? "," : "", p.name);
            // snprintf returns the length it wanted, which can exceed the room left. Clamping to
            // 127 stops further writes, while the count goes on.
            used += size_t(wrote);
            if (used >= size_t(kNamesBytes)) used = kNamesBytes - 1;
        }
        ++n;
    }
    return n;
}

// The scan stops at the twelfth difference, so n counts the registers listed, and a full list ends
// in " ...".
void sc_dump_gpr_diff(const uint32_t* ref_gpr, const uint32_t* now_gpr, const char* label)
{
    if (!ref_gpr || !now_gpr) return;
    char line[kGprLineBytes];
    line[0] = '\0';
    size_t used = 0;
    int listed = 0;
    for (int r = 0; r < 32 && listed < kGprListedMax; ++r) {
        if (ref_gpr[r] == now_gpr[r]) continue;
        const int wrote = std::snprintf(line + used, sizeof line - used, "%sr%d=%08x/%08x", listed ? " " : "", r,
                                        ref_gpr[r], now_gpr[r]);
        if (wrote > 0) used = std::min(used + size_t(wrote), sizeof line - 1);
        ++listed;
    }
    std::fprintf(stderr, "corvalith: selfcheck %s gpr_diff n=%d %s%s\n", label ? label : "?", listed,
                 listed ? line : "(none)", listed == kGprListedMax ? " ..." : "");
    std::fflush(stderr);
}

// Reloads the image and resumes the guest at its pc, so a load that succeeds does not come back to
// the caller. A failure ends the window through abort_window and returns.
void sc_do_load(CPUState* cpu, const char* via)
{
    if (!via) via = "?";
    if (!cpu) {
        abort_window("load with null cpu");
        return;
    }
    if (!s_blob || !s_blob_len) {
        abort_window("no snap blob");
        return;
    }
    s_load_after_present = 0;
    print_ambient(via);
    if (!boot_state_load_buffer(s_blob, s_blob_len, s_bios_checksum, s_entry_pc, cpu)) {
        abort_window("snap load failed");
        return;
    }
    // The resyncs come after the load because they work from the restored machine. The two saved
    // counters are then set, so that the snapshot's values stand when the replay starts.
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    cycles_since_vblank = s_snap_csv;
    s_frame_count = s_snap_host_frame;
    state_refresh_loader_caches();
    state_empty_cd_audio_ring();
    psx_frontend_on_rb_snap_loaded();
    // A present still pending belongs to the run just abandoned and must not carry into the
    // replay.
    s_present_pending = false;
    s_flushing_present = false;
    s_replay_idx = 0;
    s_cpu = cpu;
    if (s_warming) {
        s_phase = 5;
        std::fprintf(stderr, "corvalith: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s_window_no,
                     cpu->pc, s_span, via);
        std::fflush(stderr);
        // The pass code below must not run for a warm-up, and it is this call's not returning that
        // keeps it out.
        psx_scheduler_resume_at(cpu->pc);
    }
    // The first counted pass clears the tallies and the reference of the previous window.
    if (s_pass == 0) {
        s_mismatches = s_first_bad_idx = s_cold_mismatches = s_cold_first_idx = s_drift = s_drift_first_idx = 0;
        s_drift_parts = 0;
        s_post_load_r1_valid = 0;
    }
    ++s_pass;
    s_phase = 5;
    SelfcheckDigestRecord now;
    // Taken after all the repairs above and before the guest runs again, so a difference here
    // comes from the reload and not from the replay.
    sc_build_digest_record(cpu, &now);
    compare_with_first_pass(cpu, now);
    psx_scheduler_resume_at(cpu->pc);
}

// At most one step is taken per poll. When no pc will do for a snapshot, the phase stays 2 and the
// next poll tries again.
void psx_selfcheck_poll(CPUState* cpu, uint32_t pc_hint)
{
    if (!cpu || (s_phase != 2 && s_phase != 4) || psx_netplay_session_live()) return;
    if (s_phase == 2) {
        take_snapshot(cpu, pc_hint);
    } else if (!s_load_after_present) {
        sc_do_load(cpu, "poll");
    }
}

} // extern "C"
