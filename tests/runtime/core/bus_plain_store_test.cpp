// The plain RAM store road (bus_plain_store.h): a store lands inline only
// when no step of the full store would do anything. Each case switches one
// watcher, recorder or guard on just before a store that the road would
// otherwise take, and shows that the store still reaches it: through the
// bus's wrapped stores, and through an interpreter run's own store handlers
// against the same run with the stores made through a foreign callback
// (which always takes the full road).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/bus_pad_watch.h"
#include "runtime/core/bus_plain_store.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/diag/trace.h"
#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

using namespace interp_asm;

namespace {

constexpr uint32_t kTarget = 0x80031230u; // a data page nothing watches
constexpr uint32_t kStorePc = 0x80045678u;
constexpr uint32_t kValue = 0x1122335Au;

uint8_t s_ds_wr[kDsOffsetSpace], s_ds_rd[kDsOffsetSpace], s_ds_orig[kDsOffsetSpace];
uint32_t s_flushes = 0;
PsxBiosKernelBody s_body;

uint32_t le32(uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, ram + off, 4);
    return v;
}

struct ColdCase {
    const char* name;
    uint32_t address;   // where the store goes (KSEG0)
    uint32_t value;     // what a word store stores (byte and half stores its low bits)
    bool bios_pc;       // needs a BIOS store pc: the bus road only
    uint32_t sizes;     // store sizes (bit 4, 2, 1) whose full road leaves the effect
    void (*arm)();      // switches the condition on
    bool (*saw)(uint32_t off, uint32_t size); // the effect the full road leaves
};

const ColdCase kCases[] = {
    {"parity trace watching the word", kTarget, kValue, false, 7,
     [] {
         const uint32_t watch[] = {kTarget};
         parity_trace_arm(0, 0, watch, 1);
     },
     [](uint32_t, uint32_t) {
         uint32_t pc = 0;
         parity_trace_watch_last(0, &pc, nullptr, nullptr, nullptr);
         return pc == g_debug_last_store_pc;
     }},
    {"a probe logging every parity note", kTarget, kValue, false, 7, [] { g_stub.log_enabled = true; },
     [](uint32_t, uint32_t) { return stub_count("parity_trace_note_write") >= 1; }},
    {"pad watch armed on the stored byte", kTarget, kValue, false, 7,
     [] {
         s_armed = 1;
         s_armed_value = static_cast<uint8_t>(kValue);
     },
     [](uint32_t off, uint32_t) {
         return s_armed == 0 && s_pad_watch_ring[(s_pad_watch_seq - 1) % kPsxPadWatchRingSize].ram_offset == off;
     }},
    {"load/store recording", kTarget, kValue, false, 7, [] { ASSERT_EQ(ls_shadow_record_begin(), 1); },
     [](uint32_t, uint32_t) { return s_ls_trace_n >= 1 && s_ls_trace[s_ls_trace_n - 1].is_write == 1; }},
    {"data-shard recording", kTarget, kValue, false, 4, [] { ds_recorder_arm(7, s_ds_wr, s_ds_rd, s_ds_orig); },
     [](uint32_t off, uint32_t) { return s_ds_wr[off] == 1 && s_ds_wr[off + 3] == 1; }},
    {"a shard's clock flush pending", kTarget, kValue, false, 7,
     [] { g_overlay_flush_pending_cycles = [] { ++s_flushes; }; }, [](uint32_t, uint32_t) { return s_flushes >= 1; }},
    {"isolated cache", kTarget, kValue, false, 7, [] { g_mini_cpu.cop0[kCop0Sr] |= 1u << 16; },
     [](uint32_t off, uint32_t) { return le32(off) == 0; }},
    {"first store to a kernel page", 0x80002100u, kValue, false, 7, [] {},
     [](uint32_t, uint32_t) { return (dirty_ram_bitmap[0] & (1u << 2)) != 0 && g_dirty_ram_code_gen == 2; }},
    {"a kernel body in the kernel page", 0x80002100u, kValue, false, 7,
     [] {
         s_body = PsxBiosKernelBody{0x2000u, 0x2000u, 0x2200u};
         psx_bios_kernel_bodies = &s_body;
         psx_bios_kernel_body_count = 1;
         kbless_state[0] = 1;
         s_kb_lo = 0x2000u;
         s_kb_span = 0x200u;
         kbless_enabled = 1;
     },
     [](uint32_t, uint32_t) { return kbless_state[0] == 0 && kbless_invalidations >= 1; }},
    {"executed words on the page", kTarget, kValue, false, 7,
     [] {
         const uint32_t off = kTarget & 0x1FFFFFu;
         g_dirty_ram_exec_pc_bitmap[off >> 7] |= 1u << ((off >> 2) & 31);
         g_dirty_ram_exec_page_bitmap[off >> 17] |= 1u << ((off >> 12) & 31);
     },
     [](uint32_t off, uint32_t) {
         const uint32_t page_bit = (g_dirty_ram_exec_page_bitmap[off >> 17] >> ((off >> 12) & 31)) & 1u;
         return g_dirty_ram_exec_pc_bitmap[off >> 7] == 0 && page_bit == 0;
     }},
    {"a word dispatched to, on a page of executed code", kTarget, kValue, false, 7,
     [] {
         const uint32_t off = kTarget & 0x1FFFFFu, code = off + 0x40;
         g_dirty_ram_dispatch_pc_bitmap[off >> 7] |= 1u << ((off >> 2) & 31);
         g_dirty_ram_exec_pc_bitmap[code >> 7] |= 1u << ((code >> 2) & 31);
         g_dirty_ram_exec_page_bitmap[off >> 17] |= 1u << ((off >> 12) & 31);
     },
     [](uint32_t off, uint32_t) {
         const uint32_t page_bit = (g_dirty_ram_exec_page_bitmap[off >> 17] >> ((off >> 12) & 31)) & 1u;
         return g_dirty_ram_dispatch_pc_bitmap[off >> 7] == 0 && g_dirty_ram_exec_pc_bitmap[(off + 0x40) >> 7] == 0 &&
                page_bit == 0;
     }},
    // Data beside executed code: the full road leaves the code's marks.
    {"executed words on both sides of the word", kTarget, kValue, false, 7,
     [] {
         const uint32_t off = kTarget & 0x1FFFFFu;
         g_dirty_ram_exec_pc_bitmap[off >> 7] |= ~(1u << ((off >> 2) & 31));
         g_dirty_ram_exec_page_bitmap[off >> 17] |= 1u << ((off >> 12) & 31);
     },
     [](uint32_t off, uint32_t) {
         const uint32_t page_bit = (g_dirty_ram_exec_page_bitmap[off >> 17] >> ((off >> 12) & 31)) & 1u;
         return g_dirty_ram_exec_pc_bitmap[off >> 7] == ~(1u << ((off >> 2) & 31)) && page_bit == 1;
     }},
    {"overlay watch on the page", kTarget, kValue, false, 7,
     [] { overlay_watch_set_range(kTarget & 0x1FF000u, 0x1000); },
     [](uint32_t off, uint32_t) { return overlay_page_gen[off >> 12] >= 1; }},
    {"the watched word at 0x79D44", 0x80079D44u, kValue, false, 4, [] {},
     [](uint32_t, uint32_t) {
         return g_d44_seq >= 1 && g_d44_ring[(g_d44_seq - 1) % kPsxD44RingSize].new_value == kValue;
     }},
    {"the BIOS clearing the vector area after the game started", 0x8000000Cu, kValue, true, 4,
     [] {
         s_game_started = 1;
         g_debug_last_store_pc = 0xBFC10A00u;
     },
     [](uint32_t off, uint32_t) { return le32(off) == 0; }},
    {"the BIOS overwriting a memory-card event block the game waits on", kTarget, 0x2000u, true, 4,
     [] {
         setenv("PSX_KELD_CARD_EVCB_PROTECT", "1", 1);
         const uint32_t block[] = {0xF0000011u, 0x4000u, 0x2000u, 0x2000u};
         std::memcpy(ram + (kTarget & 0x1FFFFFu) - 4, block, sizeof block);
         s_game_started = 1;
         g_debug_last_store_pc = 0xBFC117E4u;
     },
     [](uint32_t off, uint32_t) { return le32(off) == 0x4000u; }},
};

class BusPlainStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_kb_lo_saved = s_kb_lo;
        s_kb_span_saved = s_kb_span;
        reset();
    }
    void TearDown() override
    {
        reset();
        s_kb_lo = s_kb_lo_saved;
        s_kb_span = s_kb_span_saved;
    }
    static void reset()
    {
        interp_reset_machine();
        fntrace_reset();
        ls_shadow_abandon();
        ds_recorder_disarm();
        g_overlay_flush_pending_cycles = nullptr;
        s_flushes = 0;
        s_armed = 0;
        s_pad_watch_seq = 0;
        g_d44_seq = 0;
        kbless_enabled = 0;
        kbless_invalidations = 0;
        std::memset(kbless_state, 0, sizeof kbless_state);
        psx_bios_kernel_bodies = nullptr;
        psx_bios_kernel_body_count = 0;
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        g_stub.log_enabled = false; // the probe's log is one of the cases
    }
    uint32_t s_kb_lo_saved = 0, s_kb_span_saved = 0;
};

TEST_F(BusPlainStore, a_store_nothing_watches_lands_counted_and_leaves_no_mark)
{
    EXPECT_NE(psx_ram_plain_store_offset(kTarget, 4), kPsxRamSize) << "the road is open when nothing is armed";
    const uint64_t stores = g_guest_store_count;
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(kTarget, kValue);
    psx_write_byte(kTarget + 5, 0xEE);
    EXPECT_TRUE(psx_ram_store_half_plain(kTarget + 6, 0xBBAAu));
    const uint32_t off = kTarget & 0x1FFFFFu;
    EXPECT_EQ(le32(off), kValue);
    EXPECT_EQ(le32(off + 4), 0xBBAAEE00u);
    EXPECT_EQ(g_guest_store_count, stores + 4) << "a half-word counts as its two bytes";
    EXPECT_EQ(g_dirty_ram_code_gen, gen);
    EXPECT_EQ(dirty_ram_bitmap[0], 0u);
}

// Where the road is open by address alone: RAM and its mirrors in the three
// segments, past the kernel's first 64 KiB.
TEST_F(BusPlainStore, the_road_takes_ram_and_its_mirrors_past_the_kernel_pages_only)
{
    struct Where {
        uint32_t address, offset; // kPsxRamSize: not plain
    };
    static constexpr Where kWhere[] = {
        {0x80010000u, 0x10000u},      {0x8000FFFCu, kPsxRamSize}, {0x00010004u, 0x10004u},
        {0xA01FFFFCu, 0x1FFFFCu},     {0x80210000u, 0x10000u},    {0x807FFFFCu, 0x1FFFFCu},
        {0x80600000u, kPsxRamSize},   {0x80800000u, kPsxRamSize}, {0x1F801070u, kPsxRamSize},
        {0xC0010000u, kPsxRamSize},   {0xFFFE0130u, kPsxRamSize}, {0x9F810000u, kPsxRamSize},
        {0x80010002u, kPsxRamSize},
    };
    for (const Where& w : kWhere) {
        EXPECT_EQ(psx_ram_plain_store_offset(w.address, 4), w.offset) << std::hex << w.address;
    }
}

// The bus's wrapped word and byte stores, with the store pc set as the
// interpreter's full handler sets it.
TEST_F(BusPlainStore, every_watcher_switched_on_just_before_a_bus_store_still_sees_it)
{
    for (const ColdCase& c : kCases) {
        for (uint32_t size : {4u, 1u}) {
            if (!(c.sizes & size)) continue;
            SCOPED_TRACE(testing::Message() << c.name << ", size " << size);
            reset();
            g_debug_last_store_pc = kStorePc;
            c.arm();
            const uint64_t stores = g_guest_store_count;
            if (size == 4) psx_write_word(c.address, c.value);
            else psx_write_byte(c.address, static_cast<uint8_t>(c.value));
            EXPECT_EQ(g_guest_store_count, stores + 1);
            EXPECT_TRUE(c.saw(c.address & 0x1FFFFFu, size));
        }
    }
}

// What a run's stores leave, for comparing two runs of the same program.
struct Seen {
    std::vector<uint8_t> bytes; // around the target
    uint64_t stores, pad_notes, d44_notes, kbless_invalidated, marks_cleared;
    uint32_t parity_pc, ls_records, flushes, dirty0, code_gen, exec_page, page_gen, ds_flags;
    uint64_t parity_cycle, pad_cycle, clock;
    bool saw;
    bool operator==(const Seen&) const = default;
};

constexpr uint32_t kPc = 0x80047000u; // the run's code page

// Three NOPs (so that the run's clock has moved past the one it found), SW,
// SH or SB of r9 at 0(r8), then a NOP, run with the words marked as executed
// (a run takes marked words itself); foreign: the store callback is not the
// bus's own, so every store takes the full road.
Seen run_store(const ColdCase& c, uint32_t size, bool foreign)
{
    const uint32_t op = size == 4 ? 0x2Bu : size == 2 ? 0x29u : 0x28u;
    interp_load_words(kPc, {nop(), nop(), nop(), i_type(op, 8, 9, 0), nop()});
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t pc = kPc + 4 * i;
        g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] |= 1u << ((pc >> 2) & 31);
    }
    g_dirty_ram_exec_page_bitmap[(kPc & 0x1FFFFFu) >> 17] |= 1u << ((kPc >> 12) & 31);
    if (foreign) {
        g_mini_cpu.write32 = [](uint32_t a, uint32_t v) { psx_write_word(a, v); };
        g_mini_cpu.write16 = [](uint32_t a, uint16_t v) {
            psx_write_byte(a, static_cast<uint8_t>(v));
            psx_write_byte(a + 1, static_cast<uint8_t>(v >> 8));
        };
        g_mini_cpu.write8 = [](uint32_t a, uint8_t v) { psx_write_byte(a, v); };
    }
    g_mini_cpu.gpr[8] = c.address;
    g_mini_cpu.gpr[9] = c.value;
    psx_cycle_count = 1000;
    c.arm();
    const uint64_t stores = g_guest_store_count, pad = s_pad_watch_seq, d44 = g_d44_seq;
    const uint64_t kbless = kbless_invalidations, cleared = g_dirty_ram_exec_marks_cleared;
    EXPECT_TRUE(interp_run(&g_mini_cpu, kPc, kPc + 20, 16).reached);
    const uint32_t off = c.address & 0x1FFFFFu;
    Seen s{};
    s.bytes.assign(ram + off - 4, ram + off + 8);
    s.stores = g_guest_store_count - stores;
    s.pad_notes = s_pad_watch_seq - pad;
    s.pad_cycle = s.pad_notes ? s_pad_watch_ring[(s_pad_watch_seq - 1) % kPsxPadWatchRingSize].cycle : 0;
    s.d44_notes = g_d44_seq - d44;
    s.kbless_invalidated = kbless_invalidations - kbless;
    s.marks_cleared = g_dirty_ram_exec_marks_cleared - cleared;
    parity_trace_watch_last(0, &s.parity_pc, &s.parity_cycle, nullptr, nullptr);
    s.ls_records = s_ls_trace_n;
    s.flushes = s_flushes;
    s.dirty0 = dirty_ram_bitmap[0];
    s.code_gen = g_dirty_ram_code_gen;
    s.exec_page = g_dirty_ram_exec_page_bitmap[off >> 17];
    s.page_gen = overlay_page_gen[off >> 12];
    s.ds_flags = s_ds_wr[off] + s_ds_wr[off + 1] + s_ds_wr[off + 2] + s_ds_wr[off + 3];
    s.clock = psx_current_time();
    s.saw = c.saw(off, size);
    return s;
}

TEST_F(BusPlainStore, every_watcher_switched_on_just_before_a_runs_store_sees_it_as_the_full_road_does)
{
    for (const ColdCase& c : kCases) {
        if (c.bios_pc) continue;
        for (uint32_t size : {4u, 2u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", size " << size);
            reset();
            const Seen full = run_store(c, size, true);
            reset();
            const Seen own = run_store(c, size, false);
            EXPECT_TRUE(own == full);
            EXPECT_EQ(own.saw, (c.sizes & size) != 0);
            EXPECT_EQ(own.parity_cycle, full.parity_cycle) << "the note's time is the run's clock at the store";
            EXPECT_EQ(own.pad_cycle, full.pad_cycle);
        }
    }
}

// A run reads the switches once and again after anything ran out of line:
// a store callback of the game host's that isolates the cache closes the
// road to the run's next store.
TEST_F(BusPlainStore, a_switch_turned_on_by_a_runs_store_callback_closes_the_road_to_its_next_store)
{
    interp_load_words(kPc, {i_type(0x29, 8, 9, 0), sw(9, 8, 8), nop()});
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t pc = kPc + 4 * i;
        g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] |= 1u << ((pc >> 2) & 31);
    }
    g_mini_cpu.write16 = [](uint32_t, uint16_t) { g_mini_cpu.cop0[kCop0Sr] |= 1u << 16; };
    g_mini_cpu.gpr[8] = kTarget;
    g_mini_cpu.gpr[9] = kValue;
    const uint64_t stores = g_guest_store_count;
    ASSERT_TRUE(interp_run(&g_mini_cpu, kPc, kPc + 12, 16).reached);
    EXPECT_EQ(le32((kTarget & 0x1FFFFFu) + 8), 0u) << "the isolated cache keeps the word out of RAM";
    EXPECT_EQ(g_guest_store_count, stores + 1);
}

} // namespace
