// The parity trace, the load/store shadow's mode switches and the
// game-start mark. The trace and the shadow only record: the recording and
// replay of loads and stores happen in the bus (bus.cpp), the comparison in
// shadow_compare.cpp. The mark's boot capture goes through the state area's
// atomic image writer, so a failed save never leaves a half-written file.
#include "runtime/core/diag/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/game_host.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"

namespace {
const bool s_no_note_probe = false;
}

extern "C" {
int s_ls_shadow_owner = 0;
int s_ls_shadow_saw_exception = 0;
uint8_t s_game_started = 0;
uint8_t g_parity_note_live = 0;
const bool* g_parity_note_probe = &s_no_note_probe;
}

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// ---- parity trace (nothing arms it but parity_trace_arm) ----
int s_armed = 0;
uint8_t s_frozen = 0;
uint32_t s_watched_tcb = 0;
uint32_t s_trigger = 0;
// Byte offset from the start of the watched TCB to the word sampled as watched_epc; s_state_off
// does the same for watched_state.
uint32_t s_epc_off = 136;
uint32_t s_state_off = 0;
uint32_t s_watch_count = 0;
uint32_t s_watch[kParityWatchMax];
uint32_t s_wpc[kParityWatchMax];
uint64_t s_wcycle[kParityWatchMax];
uint32_t s_wframe[kParityWatchMax];
uint32_t s_wtcb[kParityWatchMax];
// The current thread as of the latest parity_trace_record call. parity_trace_note_write has no
// reader to look it up with, so it stamps this value on writes.
uint32_t s_last_current_tcb = 0;
ParityTraceRecord s_ring[kParityRingSize];
uint64_t s_seq = 0;

// Every change to s_armed, s_frozen or s_watch_count ends here.
void parity_note_live_update()
{
    g_parity_note_live = (s_armed && !s_frozen && s_watch_count != 0) ? 1 : 0;
}

// ---- game-start mark ----
uint32_t s_game_entry_phys = 0;
uint32_t s_game_entry = 0;
char s_capture_path[kBootCapturePathBytes];
uint32_t s_capture_bios_checksum = 0;

} // namespace

// ---- parity trace ----

extern "C" void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t r31, uint32_t r29, uint32_t new_tcb,
                                    PsxParityReader reader, CPUState* ctx)
{
    if (!reader || !s_armed || s_frozen) return;
    // Two steps lead to the current thread: the word at 0x108 points to a block whose first word
    // is the TCB address. A null pointer gives thread 0.
    const uint32_t pcw = reader(ctx, 0x108u);
    s_last_current_tcb = pcw ? reader(ctx, pcw) : 0;
    // Comes after s_last_current_tcb is updated, so write notes stay attributed correctly even
    // when this switch is filtered out.
    if (s_watched_tcb && s_last_current_tcb != s_watched_tcb) return;
    ParityTraceRecord& r = s_ring[s_seq % kParityRingSize];
    // Clears what the slot held before, so watch slots beyond s_watch_count and the watched_
    // fields read 0 rather than values from an overwritten record.
    r = ParityTraceRecord{};
    r.seq = s_seq;
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.kind = kind;
    r.cycle = psx_current_time();
    r.current_tcb = s_last_current_tcb;
    r.pc = pc;
    r.r31 = r31;
    r.r29 = r29;
    r.new_tcb = new_tcb;
    if (s_watched_tcb) {
        r.watched_epc = reader(ctx, s_watched_tcb + s_epc_off);
        r.watched_state = reader(ctx, s_watched_tcb + s_state_off);
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(s_watch_count, kParityWatchMax); ++i) {
        // The value is read now, while the pc, cycle, frame and TCB beside it describe the last
        // noted write. Address 0 marks an empty slot and so cannot be watched.
        r.watch_value[i] = s_watch[i] ? reader(ctx, s_watch[i]) : 0;
        r.watch_pc[i] = s_wpc[i];
        r.watch_cycle[i] = s_wcycle[i];
        r.watch_frame[i] = s_wframe[i];
        r.watch_tcb[i] = s_wtcb[i];
    }
    ++s_seq;
    // The triggering switch is itself kept, as the last record before the freeze. It must have
    // passed the thread filter above: with a watched thread set, a switch to the trigger made from
    // another thread does not freeze the trace.
    if (s_trigger && new_tcb == s_trigger) {
        r.kind = kParityKindTrigger;
        s_frozen = 1;
        parity_note_live_update();
    }
}

extern "C" void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc)
{
    if (!s_armed || s_frozen || s_watch_count == 0) return;
    // Segment bits are dropped so that 0x80001000 and 0xA0001000 match the same watch. The 64-bit
    // type keeps the end of the range from wrapping; a length of 0 counts as one byte.
    const uint64_t lo = address & kPhysMask;
    const uint64_t hi = lo + (length ? length : 1);
    for (uint32_t i = 0; i < s_watch_count; ++i) {
        const uint64_t w = s_watch[i] & kPhysMask;
        // Overlap test on half-open ranges: a byte write at 0x103 covers 0x103 to 0x104 and hits
        // the word at 0x100, while one at 0x104 misses it because w + 4 <= lo.
        if (!s_watch[i] || w >= hi || w + 4 <= lo) continue;
        s_wpc[i] = writer_pc;
        s_wcycle[i] = psx_current_time();
        s_wframe[i] = static_cast<uint32_t>(s_frame_count);
        s_wtcb[i] = s_last_current_tcb;
    }
}

extern "C" void parity_trace_arm(uint32_t watched_tcb, uint32_t trigger_tcb, const uint32_t* watch,
                                 uint32_t watch_count)
{
    s_watched_tcb = watched_tcb;
    s_trigger = trigger_tcb;
    s_watch_count = std::min<uint32_t>(watch_count, kParityWatchMax);
    for (uint32_t i = 0; i < kParityWatchMax; ++i) {
        s_watch[i] = (watch && i < s_watch_count) ? watch[i] : 0;
        s_wpc[i] = s_wframe[i] = s_wtcb[i] = 0;
        s_wcycle[i] = 0;
    }
    s_last_current_tcb = 0;
    // Resetting the count is what empties the ring: old records stay in s_ring, but
    // parity_trace_get refuses any number not below s_seq.
    s_seq = 0;
    s_frozen = 0;
    s_armed = 1;
    parity_note_live_update();
}

extern "C" void parity_trace_disarm(void)
{
    // The records and the count are kept, so a finished trace can still be read until the next arm
    // or reset.
    s_armed = 0;
    parity_note_live_update();
}

extern "C" const ParityTraceRecord* parity_trace_get(uint64_t seq)
{
    // With 131,073 records written, number 0 is gone and number 1 is the oldest left. The first
    // test also keeps the subtraction from wrapping.
    if (seq >= s_seq || s_seq - seq > kParityRingSize) return nullptr;
    return &s_ring[seq % kParityRingSize];
}

extern "C" uint64_t parity_trace_count(void)
{
    return s_seq;
}

extern "C" int parity_trace_frozen(void)
{
    return s_frozen;
}

extern "C" void parity_trace_watch_last(uint32_t i, uint32_t* pc, uint64_t* cycle, uint32_t* frame, uint32_t* tcb)
{
    if (i >= kParityWatchMax) return;
    if (pc) *pc = s_wpc[i];
    if (cycle) *cycle = s_wcycle[i];
    if (frame) *frame = s_wframe[i];
    if (tcb) *tcb = s_wtcb[i];
}

// ---- load/store shadow ----

static bool ls_shadow_busy(void)
{
    // The bus's own mode flags are tested besides the owner, so a mode switched on without an
    // owner also refuses a new one.
    return s_ls_shadow_owner != 0 || g_ls_mode != 0 || g_ls_replay_active != 0;
}

extern "C" int ls_shadow_record_begin(void)
{
    if (ls_shadow_busy()) return 0;
    s_ls_trace_n = 0;
    s_ls_trace_idx = 0;
    s_ls_overflow = 0;
    s_ls_mismatch = 0;
    s_ls_m_kind = 0;
    s_ls_replay_done = 0;
    s_ls_shadow_saw_exception = 0;
    s_ls_shadow_owner = 1;
    g_ls_mode = 1;
    return 1;
}

extern "C" int ls_shadow_replay_begin(void)
{
    // An overflowed trace is incomplete, so it is not replayed; ls_shadow_record_begin clears the
    // mark.
    if (ls_shadow_busy() || s_ls_overflow) return 0;
    // Only the read position goes back; s_ls_trace_n stays, so one recording can be replayed
    // again. s_ls_shadow_saw_exception is also left alone and still speaks of the recording.
    s_ls_trace_idx = 0;
    s_ls_mismatch = 0;
    s_ls_m_kind = 0;
    s_ls_replay_done = 0;
    s_ls_shadow_owner = 2;
    g_ls_replay_active = 1;
    g_ls_mode = 2;
    return 1;
}

extern "C" void ls_shadow_record_end(void)
{
    // An end without its matching begin, such as one arriving after ls_shadow_abandon, must not
    // switch off another owner's mode.
    if (s_ls_shadow_owner != 1) return;
    g_ls_mode = 0;
    s_ls_shadow_owner = 0;
}

extern "C" void ls_shadow_replay_end(void)
{
    if (s_ls_shadow_owner != 2) return;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = 0;
}

extern "C" void ls_shadow_abandon(void)
{
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = 0;
    s_ls_shadow_saw_exception = 0;
}

// ---- game-start mark ----

extern "C" void fntrace_set_game_entry(uint32_t entry)
{
    s_game_entry = entry;
    // The physical form makes the mark fire whichever segment the game is entered through; the
    // full address is kept for the boot capture.
    s_game_entry_phys = entry & kPhysMask;
}

extern "C" int fntrace_set_boot_capture(const char* path, uint32_t bios_checksum)
{
    if (!path) path = "";
    // The terminator needs a byte, so 767 characters is the longest path. A refusal leaves the
    // earlier path and checksum in place.
    if (std::strlen(path) >= sizeof s_capture_path) return 0;
    std::snprintf(s_capture_path, sizeof s_capture_path, "%s", path);
    s_capture_bios_checksum = bios_checksum;
    return 1;
}

extern "C" void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t pc)
{
    if (s_game_started || s_game_entry_phys == 0 || (pc & kPhysMask) != s_game_entry_phys) return;
    s_game_started = 1;
    const uint32_t floor = g_overlay_region_floor;
    if (floor > 0x10000u) {
        // The static text image is clean from here on: what the loader wrote
        // there is the code the program was compiled from.
        const uint32_t lo = std::max(g_text_image_lo, 0x10000u);
        const uint32_t hi = std::min<uint32_t>(floor, kPsxRamSize);
        // One bit stands for a 4 KB page, 32 to a word: page 37 is bit 5 of word 1. A last page
        // that hi only partly covers is cleared too.
        for (uint32_t page = lo >> 12; (page << 12) < hi; ++page) dirty_ram_bitmap[page >> 5] &= ~(1u << (page & 31));
    }
    // Done before the save below, so the captured machine already has these bytes at zero.
    std::memset(ram, 0, 16);
    g_disc_speed_divisor = g_game_divisor;
    if (s_capture_path[0]) {
        boot_state_save(ctx, s_capture_bios_checksum, s_game_entry, s_capture_path);
        // Uses up the path, so each fntrace_set_boot_capture leads to at most one save.
        s_capture_path[0] = 0;
    }
}

extern "C" void fntrace_reset(void)
{
    s_game_started = 0;
    s_game_entry = s_game_entry_phys = 0;
    s_capture_path[0] = 0;
    s_capture_bios_checksum = 0;
    s_armed = 0;
    s_frozen = 0;
    s_watch_count = 0;
    for (uint32_t i = 0; i < kParityWatchMax; ++i) {
        s_watch[i] = s_wpc[i] = s_wframe[i] = s_wtcb[i] = 0;
        s_wcycle[i] = 0;
    }
    s_last_current_tcb = 0;
    s_seq = 0;
    // Has to follow the three assignments above, from which it works out the flag the bus tests.
    parity_note_live_update();
    s_ls_shadow_owner = 0;
    s_ls_shadow_saw_exception = 0;
}
