// The diagnostic event ring and the data-shard read recorder. Both sit on
// hot paths: a record is a fixed store into a static ring; the recorder costs
// one test when idle and two flag tests per byte when armed. Turning a
// recording into a stored data shard is not part of the runtime.
#include "runtime/core/diag/event_ring.h"

#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/devices/devices.h"

extern "C" {

EventRingEntry event_ring[kEventRingSize];
// Counts every record ever written, so the newest one sits at (event_ring_seq - 1) & 65535. Until
// 65,536 records exist, the slots from event_ring_seq upward are still zero.
uint64_t event_ring_seq = 0;
uint32_t g_ds_recording = 0;

EventRingEntry* event_ring_record_aux(uint32_t kind, uint32_t source, uint32_t value)
{
    // The mask acts as a modulo because kEventRingSize is a power of two: record 65,537 lands in
    // slot 1 and overwrites record 1.
    EventRingEntry* e = &event_ring[event_ring_seq & (kEventRingSize - 1)];
    e->seq = event_ring_seq++;
    e->cycle = psx_current_time();
    e->last_store_pc = g_debug_last_store_pc;
    e->current_func = g_debug_current_func_addr;
    e->native_pc = s_native_inprogress;
    e->i_stat = i_stat;
    e->i_mask = i_mask;
    e->value = value;
    e->kind = static_cast<uint16_t>(kind);
    // A native shard function may run inside a dispatch: the shard wins.
    e->exec_ctx = s_native_inprogress ? kExecCtxNative : g_dirty_interp_active ? kExecCtxInterpreter : kExecCtxCompiled;
    e->source = static_cast<uint8_t>(source);
    return e;
}

void event_ring_record(uint32_t kind, uint32_t source)
{
    event_ring_record_aux(kind, source, 0);
}

} // extern "C"

// ---- data-shard read recorder ----

static uint32_t s_arm_key = 0;
// Once set, both note functions return at once until the next arm, while g_ds_recording stays 1. A
// caller must therefore ask ds_recorder_poisoned before using the arrays.
static uint8_t s_poisoned = 0;
// The three arrays stay the caller's and must outlive the recording; a disarm does not drop the
// pointers.
static uint8_t* s_wr_flag = nullptr;
static uint8_t* s_rd_flag = nullptr;
static uint8_t* s_rd_orig = nullptr;
static uint8_t s_page_touched[kDsPages];
// Cannot overflow: s_page_touched lets each page in once, and the highest offset, 0x2003FF, is
// page 512 of 513.
static uint32_t s_pages[kDsPages];
static uint32_t s_npages = 0;
static uint32_t s_bytes_touched = 0;
// Totals over all recordings; arming does not clear them.
static DsRecorderStats s_st;

extern "C" {

void ds_recorder_arm(uint32_t key, uint8_t* wr_flag, uint8_t* rd_flag, uint8_t* rd_orig)
{
    // Goes off before the null test, so a refused arm leaves the recorder idle instead of running
    // on with the previous arrays.
    g_ds_recording = 0;
    if (!wr_flag || !rd_flag || !rd_orig) return;
    s_arm_key = key;
    std::memset(wr_flag, 0, kDsOffsetSpace);
    std::memset(rd_flag, 0, kDsOffsetSpace);
    std::memset(rd_orig, 0, kDsOffsetSpace);
    s_wr_flag = wr_flag;
    s_rd_flag = rd_flag;
    s_rd_orig = rd_orig;
    std::memset(s_page_touched, 0, sizeof(s_page_touched));
    s_npages = 0;
    s_bytes_touched = 0;
    s_poisoned = 0;
    g_ds_recording = 1;
}

void ds_recorder_disarm(void)
{
    g_ds_recording = 0;
}

int ds_recorder_poisoned(void)
{
    return s_poisoned;
}

void ds_recorder_poison(uint32_t reason)
{
    s_poisoned = 1;
    ++s_st.poisonings;
    s_st.last_poison_key = s_arm_key;
    // An unknown reason still poisons and counts in the total; the test only guards the four-entry
    // array.
    if (reason < 4) ++s_st.by_reason[reason];
}

const DsRecorderStats* ds_recorder_stats(void)
{
    return &s_st;
}

const uint32_t* ds_recorder_pages(uint32_t* count)
{
    if (count) *count = s_npages;
    // This is the live list, not a copy: only the first s_npages entries count, and the next arm
    // starts it over.
    return s_pages;
}

uint32_t ds_recorder_bytes_touched(void)
{
    return s_bytes_touched;
}

} // extern "C"

static void touch_page(uint32_t offset)
{
    const uint32_t page = offset >> 12;
    if (!s_page_touched[page]) {
        s_page_touched[page] = 1;
        s_pages[s_npages++] = page;
    }
}

// Maps a guest address to the recorder's offset space; -1 poisons (an input
// the recorder cannot represent), -2 is ignored (BIOS ROM never changes).
static int64_t ds_offset(uint32_t address)
{
    const uint32_t phys = address & 0x1FFFFFFFu;
    // The 2 MB of RAM repeat through the first 8 MB, so 0x80201234 becomes physical 0x201234 and
    // then offset 0x1234.
    if (phys <= 0x7FFFFFu) return address & 0x1FFFFFu;
    // The mask accepts exactly 1 KB: 0x1F800010 becomes offset 0x200010, while 0x1F800400 falls
    // through to -1.
    if ((address & 0x1FFFFC00u) == 0x1F800000u) return kDsScratchBase + (phys - 0x1F800000u);
    if (phys < 0x1FC00000u) return -1;
    return -2;
}

extern "C" void ds_note_read(uint32_t address, uint32_t length)
{
    if (!g_ds_recording || s_poisoned || !s_rd_flag) return;
    const int64_t base = ds_offset(address);
    if (base == -1) {
        ds_recorder_poison(kDsPoisonOutside);
        return;
    }
    if (base < 0) return;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t off = static_cast<uint32_t>(base) + i;
        if (off >= kDsOffsetSpace) break;
        // A byte written earlier holds the recording's own result, not an input, and one read
        // earlier must keep its first value.
        if (s_wr_flag[off] || s_rd_flag[off]) continue;
        s_rd_flag[off] = 1;
        s_rd_orig[off] = off < kDsScratchBase ? ram[off] : scratchpad[off - kDsScratchBase];
        touch_page(off);
        if (++s_bytes_touched > kDsByteLimit) {
            ds_recorder_poison(kDsPoisonLimit);
            return;
        }
    }
}

extern "C" void ds_note_write_word(uint32_t address)
{
    if (!g_ds_recording || s_poisoned || !s_wr_flag) return;
    // Tested before in_exception, so a DMA store poisons the recording even while a handler runs.
    if (g_dma_exec_depth >= 1) {
        ds_recorder_poison(kDsPoisonDma);
        return;
    }
    // A handler's writes are not flagged, so a byte first read after one still counts as an input,
    // with the handler's value.
    if (in_exception) return;
    const int64_t base = ds_offset(address);
    if (base == -1) {
        ds_recorder_poison(kDsPoisonOutside);
        return;
    }
    if (base < 0) return;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t off = static_cast<uint32_t>(base) + i;
        if (off >= kDsOffsetSpace) break;
        if (s_wr_flag[off]) continue;
        s_wr_flag[off] = 1;
        touch_page(off);
        // A byte counts once at its first read and again at its first write if the read came
        // first. The total can thus reach 2 * 0x200400 = 4,196,352, just over the limit.
        if (++s_bytes_touched > kDsByteLimit) {
            ds_recorder_poison(kDsPoisonLimit);
            return;
        }
    }
}
