// The guest memory map, the code-invalidation marks of stores, the order of
// the raw word store's steps, and the load/store trace replay.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/bus_pad_watch.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/psx_core.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

// Every memory a test may look at starts with bytes that name their own place, so a wrong mirror,
// offset or byte order shows up as a wrong value. The fills write the arrays directly and not
// through the bus, so they count no stores and set no page marks.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mini_host_reset();
        // A game marked as started makes the bus drop some word stores at the bottom of RAM, so
        // the mark is cleared here and again in TearDown for whichever test runs next.
        s_game_started = 0;
        for (uint32_t i = 0; i < kPsxRamSize; i += 4) {
            // Each RAM word holds its own offset under 0xA0000000. Offset 0x10 holds 0xA0000010,
            // stored as the bytes 10 00 00 A0, so the half at 0x12 reads 0xA000 and the byte at
            // 0x11 reads 0.
            const uint32_t v = 0xA0000000u | i;
            std::memcpy(ram + i, &v, 4);
        }
        // The cast keeps the low eight bits, so the pattern repeats every 256 bytes. The word at
        // offset 4 is made of 54 55 56 57 and reads 0x57565554.
        for (uint32_t i = 0; i < kPsxScratchpadSize; ++i) scratchpad[i] = static_cast<uint8_t>(0x50 + i);
        for (uint32_t i = 0; i < kPsxBiosSize; ++i) bios_rom[i] = static_cast<uint8_t>(i * 7);
        // Only sixteen bytes of each mod window are filled. How many of them the bus may use is
        // set by the tests through the two "used" counts.
        for (uint32_t i = 0; i < 16; ++i) {
            mod_memory[i] = static_cast<uint8_t>(0xC0 + i);
            mod_gpu_dma_memory[i] = static_cast<uint8_t>(0xD0 + i);
        }
        // What a stubbed device read answers. The byte-wide register at 0x1F801800 gives only the
        // low part, 0x78, even to a word read.
        g_stub.read_value = 0x12345678u;
        g_stub.calls.clear();
    }
    void TearDown() override { s_game_started = 0; }
};

// Copies the bytes out, so the pointer need not be aligned. The result is in the host's byte
// order, which the expected values take to be little-endian.
uint32_t le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One read and the state it needs. The two "used" fields are byte counts: an access counts as
// inside a mod window only if its last byte is below the count.
struct ReadCase {
    const char* region;
    uint32_t address;
    int size; // 4, 2 or 1
    uint32_t mod_used;
    uint32_t gpu_mod_used;
    uint32_t expected;
    uint64_t kseg2_reads; // counted KSEG2 reads after the access
};

// The RAM rows rest on the 2 MiB mirroring: 0x80600010 keeps only its low 21 bits and becomes
// 0x10. With 6 bytes used, a half at offset 4 ends exactly at 6 and is answered, while a word
// there would end at 8 and reads all ones. Past its used bytes the GPU mod window reads 0 instead.
TEST_F(BusTest, every_region_of_the_map_answers_reads_as_mapped)
{
    // A value no other region holds, so the word read at 0xFFFE0130 can only have come from this
    // register. The half read at the same address must miss it and count as a KSEG2 read.
    cache_ctrl = 0xCAFE0001u;
    const uint32_t bios_word0 = le32(bios_rom);
    const ReadCase cases[] = {
        {"RAM KUSEG", 0x00000010u, 4, 0, 0, 0xA0000010u, 0},
        {"RAM KSEG0", 0x80000010u, 4, 0, 0, 0xA0000010u, 0},
        {"RAM KSEG1", 0xA0000010u, 4, 0, 0, 0xA0000010u, 0},
        {"RAM second mirror", 0x80200010u, 4, 0, 0, 0xA0000010u, 0},
        {"RAM fourth mirror", 0x80600010u, 4, 0, 0, 0xA0000010u, 0},
        {"RAM half", 0x80000012u, 2, 0, 0, 0xA000u, 0},
        {"RAM byte", 0x80000011u, 1, 0, 0, 0x00u, 0},
        {"above the mirrors", 0x00900000u, 4, 0, 0, 0, 0},
        {"scratchpad word", 0x1F800004u, 4, 0, 0, 0x57565554u, 0},
        {"scratchpad KSEG0 byte", 0x9F800001u, 1, 0, 0, 0x51u, 0},
        {"BIOS KSEG1", 0xBFC00000u, 4, 0, 0, bios_word0, 0},
        {"BIOS byte", 0xBFC00003u, 1, 0, 0, 21u, 0},
        {"expansion 1 word, no mod data", 0x1F000004u, 4, 0, 0, 0xFFFFFFFFu, 0},
        {"expansion 1 half, no mod data", 0x1F000004u, 2, 0, 0, 0xFFFFu, 0},
        {"expansion 1 byte, no mod data", 0x1F000004u, 1, 0, 0, 0xFFu, 0},
        {"mod window word that fits", 0x1F000000u, 4, 6, 0, 0xC3C2C1C0u, 0},
        {"mod window word that does not fit", 0x1F000004u, 4, 6, 0, 0xFFFFFFFFu, 0},
        {"mod window half that fits", 0x1F000004u, 2, 6, 0, 0xC5C4u, 0},
        {"mod window byte inside", 0x1F000005u, 1, 6, 0, 0xC5u, 0},
        {"mod window byte at the end", 0x1F000006u, 1, 6, 0, 0xFFu, 0},
        {"gpu mod window word", 0x1FF00004u, 4, 0, 8, 0xD7D6D5D4u, 0},
        {"gpu mod window beyond used", 0x1FF00008u, 4, 0, 8, 0, 0},
        {"gpu mod window via low 24 bits", 0x00F00000u, 4, 0, 8, 0xD3D2D1D0u, 0},
        {"cache control word", 0xFFFE0130u, 4, 0, 0, 0xCAFE0001u, 0},
        {"cache control half is KSEG2", 0xFFFE0130u, 2, 0, 0, 0, 1},
        {"KSEG2 word", 0xC0000000u, 4, 0, 0, 0, 1},
        {"device register window", 0x1F801800u, 4, 0, 0, 0x78u, 0},
        {"unmapped between scratchpad and BIOS", 0x1F900000u, 4, 0, 0, 0, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.region);
        mod_memory_used = c.mod_used;
        mod_gpu_dma_memory_used = c.gpu_mod_used;
        // The counter adds up over reads, so it starts from zero for each row to make the expected
        // count that row's own.
        g_kseg2_ignored_reads = 0;
        const uint32_t got = c.size == 4   ? psx_read_word(c.address)
                             : c.size == 2 ? psx_read_half(c.address)
                                           : psx_read_byte(c.address);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(g_kseg2_ignored_reads, c.kseg2_reads);
    }
}

TEST_F(BusTest, stores_land_where_mapped_and_read_only_regions_drop_them)
{
    // Offset 4 plus four bytes ends at 8 and still fits. The store at offset 8 starts past the end
    // and must leave the filled 0xC8 in place.
    mod_memory_used = 8;
    psx_write_word(0x80600020u, 0x11111111u); // fourth mirror → RAM 0x20
    EXPECT_EQ(le32(ram + 0x20), 0x11111111u);
    psx_write_byte(0xA0000021u, 0x22);
    EXPECT_EQ(ram[0x21], 0x22);
    psx_write_word(0x1F800010u, 0x33333333u);
    EXPECT_EQ(le32(scratchpad + 0x10), 0x33333333u);
    psx_write_word(0x1F000004u, 0x44444444u); // mod window, fits
    EXPECT_EQ(le32(mod_memory + 4), 0x44444444u);
    psx_write_word(0x1F000008u, 0x55555555u); // beyond used: expansion drop
    EXPECT_EQ(mod_memory[8], 0xC8u);
    const uint32_t bios_before = le32(bios_rom + 0x100);
    psx_write_word(0xBFC00100u, 0x66666666u);
    psx_write_byte(0xBFC00100u, 0x66);
    EXPECT_EQ(le32(bios_rom + 0x100), bios_before);
    g_kseg2_ignored_writes = 0;
    psx_write_word(0xFFFE0130u, 0x1234u);
    EXPECT_EQ(cache_ctrl, 0x1234u);
    psx_write_byte(0xFFFE0130u, 0x99); // no byte access to cache control
    EXPECT_EQ(cache_ctrl, 0x1234u);
    // One, not two: the word store reached the cache control register and was not an ignored
    // write, and only the byte store after it was.
    EXPECT_EQ(g_kseg2_ignored_writes, 1u);
    psx_write_word(0x1F801800u, 0x000000ABu);
    psx_write_byte(0x1F801801u, 0xCD);
    EXPECT_EQ(stub_call_names({"cdrom_write"}).size(), 2u);
}

// The word at 0x1FFFFE takes its bytes from 0x1FFFFE, 0x1FFFFF, 0 and 1, lowest first, which gives
// 0x04030201. The store splits the same way: DD and CC go to the end of RAM, BB and AA to its
// start.
TEST_F(BusTest, a_word_at_the_end_of_a_region_wraps_instead_of_running_past_it)
{
    ram[0x1FFFFE] = 0x01;
    ram[0x1FFFFF] = 0x02;
    ram[0] = 0x03;
    ram[1] = 0x04;
    EXPECT_EQ(psx_read_word(0x801FFFFEu), 0x04030201u);
    psx_write_word(0x801FFFFEu, 0xAABBCCDDu);
    EXPECT_EQ(ram[0x1FFFFF], 0xCC);
    EXPECT_EQ(ram[1], 0xAA);
}

// While the status register's isolate bit is set, the stores are counted but RAM keeps its fill,
// so the byte at 0x104 is still 0x04. Clearing the bit lets the same word store through, which
// shows that nothing else was holding it back.
TEST_F(BusTest, isolated_cache_drops_cpu_stores)
{
    const uint64_t stores = g_guest_store_count;
    g_mini_cpu.cop0[kCop0Sr] = kSrIsC;
    psx_write_word(0x80000100u, 0xDEADBEEFu);
    psx_write_byte(0x80000104u, 0x77);
    EXPECT_EQ(le32(ram + 0x100), 0xA0000100u);
    EXPECT_EQ(ram[0x104], 0x04);
    EXPECT_EQ(g_guest_store_count, stores + 2);
    g_mini_cpu.cop0[kCop0Sr] = 0;
    psx_write_word(0x80000100u, 0xDEADBEEFu);
    EXPECT_EQ(le32(ram + 0x100), 0xDEADBEEFu);
}

// The generation moves only when a page's dirty bit goes from 0 to 1. Offset 0x3010 lies on page
// 3, so bit 3 is set and the generation rises by one; the two later stores on that page find the
// bit set and change nothing.
TEST_F(BusTest, first_store_to_a_kernel_page_bumps_the_code_generation_once)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    EXPECT_EQ(dirty_ram_is_dirty(0x3000u), 0);
    psx_write_word(0x80003010u, 1);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_byte(0x80003FFFu, 2);
    psx_write_word(0x80003004u, 3);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    EXPECT_EQ(dirty_ram_bitmap[0], 1u << 3);
    EXPECT_EQ(dirty_ram_is_dirty(0x3000u), 1);
    // Stores above the kernel area never mark pages.
    psx_write_word(0x80010000u, 4);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x10000u), 0);
}

// No store is made here, so each answer comes from the address alone: below the text image's start
// or at the overlay floor and above counts as dirty, even with a clean page bit.
TEST_F(BusTest, dirty_query_treats_overlay_region_and_text_gap_as_dirty)
{
    g_text_image_lo = 0x20000u;
    g_overlay_region_floor = 0x98000u;
    EXPECT_EQ(dirty_ram_is_dirty(0x18000u), 1); // gap before the text image
    EXPECT_EQ(dirty_ram_is_dirty(0x30000u), 0); // static text, page clean
    EXPECT_EQ(dirty_ram_is_dirty(0x98000u), 1); // overlay region
    EXPECT_EQ(dirty_ram_is_dirty(0x200000u), 0); // beyond RAM
    // Moves the start of the text image back down, because with it at 0x20000 clean pages below
    // that address would go on being reported as dirty.
    g_text_image_lo = 0x10000u;
}

// A store into a word executed or dispatched to clears the marks of its
// whole page (every word's, the dispatch entries', the page bit) and counts
// the clearing; one into a word of the page never executed, data beside the
// code, leaves them. The next page keeps its marks either way. On every road
// a store into RAM takes: wrapped (inline when plain), raw and the
// interpreter's direct one.
TEST_F(BusTest, stores_into_executed_words_clear_their_pages_marks_and_stores_beside_them_keep_them)
{
    // One entry of a word bitmap covers 32 words, or 128 bytes, so a page takes 32 entries. Page
    // 0x45 is 69: its page bit is bit 5 of entry 2, and its word marks start at entry 2208, which
    // is also 0x45000 >> 7.
    constexpr uint32_t kPage = 0x45, kWord = kPage >> 5, kBit = 1u << (kPage & 31), kBlock = kPage * 32;
    struct Case {
        const char* what;
        uint32_t offset; // in the page
        int size;        // 4 or 1
        bool clears;
    };
    // Whether a store clears depends on the mark of the very word it touches. Offset 0x123 falls
    // in the third entry at bit 8, while that entry has only bits 1 and 2 set, so the marks stay.
    // Offset 0x081 falls in the word at 0x080, which has a dispatch mark and no executed mark, and
    // that is enough to clear.
    const Case cases[] = {
        {"a byte into an executed word", 0x003u, 1, true},
        {"a word into the page's last word, executed", 0xFFCu, 4, true},
        {"a byte into a word dispatched to", 0x081u, 1, true},
        {"a byte into a data word between executed ones", 0x123u, 1, false},
        {"a word into a data word", 0xF00u, 4, false},
        {"a word into the data word after the last executed one", 0x010u, 4, false},
    };
    enum Road { kWrapped, kRaw, kDirect };
    for (const Case& c : cases) {
        for (uint32_t segment : {0x80000000u, 0xA0000000u}) {
            for (int road = kWrapped; road <= kDirect; ++road) {
                SCOPED_TRACE(testing::Message() << c.what << ", segment " << std::hex << segment << ", road " << road);
                const uint32_t off = (kPage << 12) + c.offset, address = segment | off;
                // The marks are planted again on each pass, since a clearing store on the pass
                // before has wiped them.
                g_dirty_ram_exec_page_bitmap[kWord] = kBit;
                g_dirty_ram_exec_pc_bitmap[kBlock] = 0xFu;             // +0x000 to +0x00C
                g_dirty_ram_exec_pc_bitmap[kBlock + 2] = 0x6u;         // +0x104, +0x108
                g_dirty_ram_exec_pc_bitmap[kBlock + 31] = 0x80000000u; // +0xFFC
                g_dirty_ram_dispatch_pc_bitmap[kBlock + 1] = 1u;       // +0x080
                // The first entry of page 0x46, with every bit set, so that a clearing loop
                // running even one entry too far is seen.
                g_dirty_ram_exec_pc_bitmap[kBlock + 32] = 0xFFFFFFFFu;
                const uint32_t cleared = g_dirty_ram_exec_marks_cleared;
                if (c.size == 4) {
                    if (road == kWrapped) psx_write_word(address, 0x24420001u);
                    else if (road == kRaw) psx_write_word_raw(address, 0x24420001u);
                    else ASSERT_TRUE(psx_ram_store_word_direct(address, 0x24420001u));
                    EXPECT_EQ(le32(ram + off), 0x24420001u);
                } else {
                    if (road == kWrapped) psx_write_byte(address, 0x5A);
                    else if (road == kRaw) psx_write_byte_raw(address, 0x5A);
                    else ASSERT_TRUE(psx_ram_store_byte_direct(address, 0x5A));
                    EXPECT_EQ(ram[off], 0x5A);
                }
                // The counter goes up by one for a page cleared, however many word marks were on
                // it.
                EXPECT_EQ(g_dirty_ram_exec_marks_cleared - cleared, c.clears ? 1u : 0u);
                EXPECT_EQ(g_dirty_ram_exec_page_bitmap[kWord], c.clears ? 0u : kBit);
                EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[kBlock], c.clears ? 0u : 0xFu);
                EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[kBlock + 2], c.clears ? 0u : 0x6u);
                EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[kBlock + 31], c.clears ? 0u : 0x80000000u);
                EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[kBlock + 1], c.clears ? 0u : 1u);
                EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[kBlock + 32], 0xFFFFFFFFu) << "the next page keeps its marks";
            }
        }
    }
    // Sixty-four entries cover both pages given executed marks, 0x45 and 0x46. Dispatch marks were
    // planted on the first page only, so 32 are enough there.
    std::memset(&g_dirty_ram_exec_pc_bitmap[kBlock], 0, 64 * sizeof(uint32_t));
    std::memset(&g_dirty_ram_dispatch_pc_bitmap[kBlock], 0, 32 * sizeof(uint32_t));
    g_dirty_ram_exec_page_bitmap[kWord] = 0;
}

// The watched range is page 0x40 alone. The store to 0x80040008 raises that page's generation and
// asks the loader once, passing the RAM offset 0x40008 and not the guest address; the store on
// page 0x41 does neither.
TEST_F(BusTest, stores_to_watched_pages_bump_the_page_generation_and_ask_the_loader)
{
    overlay_watch_set_range(0x40000u, 0x1000u);
    const uint32_t sum = overlay_watch_pagegen_sum(0x40000u, 0x1000u);
    const uint32_t lazy = s_lazy_watched_code_gen;
    psx_write_word(0x80040008u, 7);
    psx_write_word(0x80041008u, 7); // unwatched page
    EXPECT_EQ(overlay_watch_pagegen_sum(0x40000u, 0x1000u), sum + 1);
    EXPECT_EQ(overlay_page_gen[0x41], 0u);
    EXPECT_EQ(s_lazy_watched_code_gen, lazy + 1);
    ASSERT_EQ(stub_count("overlay_loader_active_write_check"), 1);
    for (const StubCall& c : g_stub.calls) {
        if (c.what == "overlay_loader_active_write_check") {
            EXPECT_EQ(c.arg0, 0x40008u);
        }
    }
}

// A range marks every page it touches, even in part: 0x1FFF0 with length 0x20 ends at 0x2000F and
// so takes pages 0x1F and 0x20. Ranges are cut at the last page, 511. In the last row offset plus
// length overflows 32 bits, to 0xFFFFF, and must still give pages 256 to 511.
TEST_F(BusTest, watch_ranges_cover_exactly_their_pages)
{
    struct Case {
        uint32_t off, length;
        uint32_t first_set, last_set; // inclusive; first > last: none
    } cases[] = {
        {0x1FF000u, 0x2000u, 511, 511},
        {0x0u, 0u, 1, 0},
        {0x200000u, 0x10u, 1, 0},
        {0x1FFF0u, 0x20u, 0x1F, 0x20},
        {0x100000u, 0xFFFFFFFFu, 256, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.off);
        // Setting a range only adds bits, so the pages of the row before have to be wiped first.
        std::memset(overlay_watch_bitmap, 0, sizeof(overlay_watch_bitmap));
        overlay_watch_set_range(c.off, c.length);
        for (uint32_t p = 0; p < kPsxRamPages; ++p) {
            const bool set = (overlay_watch_bitmap[p >> 5] >> (p & 31)) & 1u;
            EXPECT_EQ(set, p >= c.first_set && p <= c.last_set) << "page " << p;
        }
    }
}

// Each generation is raised from where it stood, 41 to 42 and 0 to 1, rather than set back to
// zero, so a page's number differs from the one it had before the restore.
TEST_F(BusTest, ram_restore_invalidates_every_page_generation_and_candidate)
{
    overlay_page_gen[7] = 41;
    kbless_state[3] = 1;
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(overlay_page_gen[7], 42u);
    EXPECT_EQ(overlay_page_gen[0], 1u);
    EXPECT_EQ(kbless_state[3], 0u);
    EXPECT_EQ(stub_count("overlay_candidates_invalidate_gensums"), 1);
}

// The guard covers word stores to the first sixteen bytes checked here. The store to word 0 is
// dropped even with a store pc in RAM, 0x80012434; the one at offset 12 is dropped with a pc in
// the BIOS ROM. A byte store to the same word 0 lands.
TEST_F(BusTest, game_start_guard_drops_bios_word_stores_but_not_byte_stores)
{
    g_debug_last_store_pc = 0x80012434u;
    psx_write_word(0x80000000u, 0x11111111u);
    EXPECT_EQ(le32(ram), 0x11111111u); // before the mark it lands

    s_game_started = 1;
    psx_write_word(0x80000000u, 0x22222222u);
    EXPECT_EQ(le32(ram), 0x11111111u);
    psx_write_byte(0x80000000u, 0x33);
    EXPECT_EQ(ram[0], 0x33);
    g_debug_last_store_pc = 0xBFC10A00u;
    psx_write_word(0x8000000Cu, 0x44444444u);
    EXPECT_EQ(le32(ram + 12), 0xA000000Cu);
    psx_write_word(0x80000010u, 0x55555555u); // offset 16 is outside the guard
    EXPECT_EQ(le32(ram + 16), 0x55555555u);
}

TEST_F(BusTest, raw_word_store_runs_its_steps_in_order)
{
    // A dropped store (isolated cache) still counts but reaches no later step.
    const uint64_t stores = g_guest_store_count;
    const uint64_t d44_before = g_d44_seq;
    g_mini_cpu.cop0[kCop0Sr] = kSrIsC;
    psx_write_word(0x80079D44u, 1);
    EXPECT_EQ(g_guest_store_count, stores + 1);
    EXPECT_EQ(g_d44_seq, d44_before);
    EXPECT_EQ(stub_count("parity_trace_note_write"), 0);
    g_mini_cpu.cop0[kCop0Sr] = 0;

    // The 0x79D44 note sees the old word, the parity trace gets the DMA
    // initiator as writer, the pad watch records and disarms, then the word lands.
    g_debug_last_store_pc = 0x80001234u;
    // With a nonzero depth the writer reported to the parity trace is the initiator's pc,
    // 0x80005678, and not the last store pc set just above.
    g_dma_exec_depth = 1;
    g_dma_initiator_pc = 0x80005678u;
    s_armed = 1;
    // Equal to the low byte of the word stored next, which is what makes the armed watch fire.
    s_armed_value = 0x5A;
    const uint64_t d44 = g_d44_seq;
    psx_write_word(0x80079D44u, 0x0000005Au);
    g_dma_exec_depth = 0;
    EXPECT_EQ(g_d44_seq, d44 + 1);
    // The sequence number taken before the store picks the slot the new note went into. The old
    // value is still the fill pattern, so the note was taken before the word landed.
    EXPECT_EQ(g_d44_ring[d44 % kPsxD44RingSize].old_value, 0xA0079D44u);
    EXPECT_EQ(g_d44_ring[d44 % kPsxD44RingSize].new_value, 0x5Au);
    ASSERT_EQ(stub_count("parity_trace_note_write"), 1);
    EXPECT_EQ(g_stub.calls[0].arg0, 0x79D44u);
    EXPECT_EQ(g_stub.calls[0].arg1, 0x80005678u);
    EXPECT_EQ(s_armed, 0);
    EXPECT_EQ(s_pad_watch_ring[(s_pad_watch_seq - 1) % kPsxPadWatchRingSize].ram_offset, 0x79D44u);
    EXPECT_EQ(le32(ram + 0x79D44), 0x5Au);

    // A device store goes to the register dispatch and leaves no RAM marks:
    // the GPU takes the word as a draw mode command, and neither the parity
    // note, the loader check, the kernel page mark nor RAM at the offset a
    // RAM store would use (0x1810) sees it.
    gpu_write_gp1(0x00000000u);
    // Empties the log after the GPU reset command, because the check below expects no stub call at
    // all from the device store.
    g_stub.calls.clear();
    const uint64_t gp0_words = gp0_write_count;
    const uint32_t code_gen = g_dirty_ram_code_gen;
    psx_write_word(0x1F801810u, 0xE1000005u);
    EXPECT_EQ(gp0_write_count, gp0_words + 1);
    EXPECT_EQ(gpu_read_gpustat() & 0x7FFu, 0x005u);
    EXPECT_EQ(stub_call_names(), std::vector<std::string>{});
    EXPECT_EQ(g_dirty_ram_code_gen, code_gen);
    EXPECT_EQ(dirty_ram_bitmap[0], 0u);
    EXPECT_EQ(le32(ram + 0x1810), 0xA0001810u);
}

TEST_F(BusTest, card_event_block_guard_drops_only_the_matching_bios_store)
{
    setenv("PSX_KELD_CARD_EVCB_PROTECT", "1", 1);
    const uint32_t off = 0x8000u;
    // Copied to four bytes before the target, so the store aims at the second word, 0x4000. The
    // guard compares the store pc as well: from 0xBFC117E4 the 0x2000 is dropped, and from the
    // next instruction, 0xBFC117E8, the same store lands.
    const uint32_t block[] = {0xF0000011u, 0x4000u, 0x2000u, 0x2000u};
    std::memcpy(ram + off - 4, block, sizeof(block));
    s_game_started = 1;
    g_debug_last_store_pc = 0xBFC117E4u;
    psx_write_word(0x80000000u | off, 0x2000u);
    EXPECT_EQ(le32(ram + off), 0x4000u);
    g_debug_last_store_pc = 0xBFC117E8u;
    psx_write_word(0x80000000u | off, 0x2000u);
    EXPECT_EQ(le32(ram + off), 0x2000u);
}

// Entries are used up in order, one for each access. The read gets the recorded 0xFEEDF00D
// although RAM holds 0xA0000100, and the stores are only compared with their entries, so RAM keeps
// its fill.
TEST_F(BusTest, replay_returns_recorded_values_and_performs_no_stores)
{
    s_ls_trace[0] = PsxLsTraceEntry{0, 4, 0x80000100u, 0xFEEDF00Du};
    s_ls_trace[1] = PsxLsTraceEntry{1, 4, 0x80000104u, 0x1u};
    s_ls_trace[2] = PsxLsTraceEntry{1, 1, 0x80000108u, 0x2u};
    s_ls_trace_n = 3;
    g_ls_mode = 2;
    EXPECT_EQ(psx_read_word(0x80000100u), 0xFEEDF00Du);
    psx_write_word(0x80000104u, 0x1u);
    psx_write_byte(0x80000108u, 0x3); // value differs: kind 3
    g_ls_mode = 0;
    EXPECT_EQ(le32(ram + 0x104), 0xA0000104u);
    EXPECT_EQ(ram[0x108], 0x08);
    EXPECT_EQ(s_ls_mismatch, 1);
    // The names read from the recording's side in reverse: the "exp" field holds the 3 that was
    // stored during the replay and "act" the recorded 2.
    EXPECT_EQ(s_ls_m_kind, kLsMismatchWriteValue);
    EXPECT_EQ(s_ls_m_exp, 0x3u);
    EXPECT_EQ(s_ls_m_act, 0x2u);
    // Switching the mode off and on does not rewind the trace. A restart would find the first
    // entry again, which is this same read, and answer 0xFEEDF00D; instead the fourth access finds
    // three entries used, reads 0 and marks the replay done.
    g_ls_mode = 2;
    EXPECT_EQ(psx_read_word(0x80000100u), 0u); // exhausted
    EXPECT_EQ(s_ls_replay_done, 1);
    g_ls_mode = 0;
}

// Three accesses are made and two entries are expected, since the read with in_exception set
// leaves none. The half read is kept with its own size, 2, and the value it returned.
TEST_F(BusTest, recording_traces_cpu_accesses_but_not_nested_device_ones)
{
    g_ls_mode = 1;
    psx_write_word(0x80000200u, 0xABCDu);
    EXPECT_EQ(psx_read_half(0x80000200u), 0xABCDu);
    in_exception = 1;
    psx_read_word(0x80000200u); // not recorded inside a handler
    in_exception = 0;
    g_ls_mode = 0;
    ASSERT_EQ(s_ls_trace_n, 2u);
    EXPECT_EQ(s_ls_trace[0].is_write, 1);
    EXPECT_EQ(s_ls_trace[1].size, 2);
    EXPECT_EQ(s_ls_trace[1].value, 0xABCDu);
}

// Goes through the CPU's function pointers instead of calling the bus by name. It is also where
// this fixture stores a half-word; its other tests store words and bytes.
TEST_F(BusTest, mini_host_callbacks_honour_the_map)
{
    g_mini_cpu.write16(0x80000300u, 0xBEEF);
    EXPECT_EQ(g_mini_cpu.read16(0x80000300u), 0xBEEF);
    g_mini_cpu.write32(0x1F800000u, 0x01020304u);
    EXPECT_EQ(g_mini_cpu.read32(0x1F800000u), 0x01020304u);
    g_mini_cpu.write8(0xBFC00000u, 0xFF);
    EXPECT_EQ(g_mini_cpu.read8(0xBFC00000u), bios_rom[0]);
}

} // namespace
