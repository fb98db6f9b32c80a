// GP0 inspection records: the trace ring and its wrap, the one-word record
// of a polyline start, the return-address scan of a VRAM copy, the census of
// drawing commands with its scratchpad reads, the bounded transfer histories,
// and the memory the two rings hold for what they have recorded.
#include "tests/runtime/gpu/gpu_front_fixture.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "runtime/core/cpu_boundary.h"
#include "runtime/core/game_host.h"

using namespace gpu_front_test;

namespace {

const Gp0RingRecord& last_record() { return gp0_ring[(gp0_ring_head - 1) & (kGp0RingRecords - 1)]; }

TEST_F(GpuFront, every_command_leaves_a_trace_record_with_its_words_and_source)
{
    s_frame_count = 77;
    gp0_next_source_addr = 0x00012340u;
    gp0({0x200000F8u, vertex(0, 0), vertex(4, 0), vertex(0, 4)});
    const Gp0RingRecord& r = last_record();
    EXPECT_EQ(r.frame, 77u);
    EXPECT_EQ(r.source_addr, 0x00012340u);
    EXPECT_EQ(r.opcode, 0x20);
    EXPECT_EQ(r.words, 4);
    EXPECT_EQ(r.ot_rank, -1);
    EXPECT_EQ(r.cmd[3], vertex(0, 4));
    EXPECT_EQ(r.cmd[4], 0u);
}

TEST_F(GpuFront, a_polyline_start_leaves_a_one_word_record)
{
    gp0({0x480000F8u, vertex(0, 0), vertex(3, 3), 0x55555555u});
    const Gp0RingRecord& r = last_record();
    EXPECT_EQ(r.opcode, 0x48);
    EXPECT_EQ(r.words, 1);
    EXPECT_EQ(r.cmd[1], 0u) << "vertices are not traced";
}

TEST_F(GpuFront, the_trace_ring_wraps_after_1048576_records)
{
    gp0(0x00000000u);
    const uint32_t head = gp0_ring_head;
    const uint64_t seq = gp0_ring_seq;
    for (uint32_t i = 0; i < kGp0RingRecords - 1; ++i) gp0_ring_record(&i, 1);
    gp0(0xE1000000u);
    EXPECT_EQ(gp0_ring_head, head);
    EXPECT_EQ(gp0_ring_seq, seq + kGp0RingRecords);
    EXPECT_EQ(gp0_ring[(head - 1) & (kGp0RingRecords - 1)].opcode, 0xE1) << "the oldest record was overwritten";
}

#if defined(__linux__)
// Bytes of the ring's pages the system holds in memory, by mincore.
size_t resident_bytes(const void* ring, size_t bytes)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((bytes + page - 1) / page);
    if (mincore(const_cast<void*>(ring), bytes, pages.data()) != 0) return ~size_t{0};
    return size_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; })) * page;
}

// A ring holds the pages its records were written to, and no more than the
// huge pages (2 MiB, from the ring's aligned start) around them.
void expect_ring_holds_what_it_recorded(const char* ring_name, const void* ring, uint64_t written, size_t records,
                                        size_t record_bytes)
{
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = records * record_bytes;
    const size_t used = size_t(std::min<uint64_t>(written, records)) * record_bytes;
    const size_t held = resident_bytes(ring, bytes);
    EXPECT_GE(held, used / page * page) << ring_name << ": the pages of its " << written << " records";
    EXPECT_LE(held, std::min(bytes + page, (used + kHugePage - 1) / kHugePage * kHugePage))
        << ring_name << ": memory beyond its " << written << " records";
}

TEST_F(GpuFront, the_rings_hold_memory_only_for_the_records_written_into_them)
{
    gp0({0x200000F8u, vertex(0, 0), vertex(4, 0), vertex(0, 4)});
    ASSERT_NE(gp0_ring, nullptr);
    ASSERT_NE(ws_census, nullptr);
    expect_ring_holds_what_it_recorded("trace", gp0_ring, gp0_ring_seq, kGp0RingRecords, sizeof(Gp0RingRecord));
    expect_ring_holds_what_it_recorded("census", ws_census, ws_census_seq, kGp0CensusRecords,
                                       sizeof(Gp0CensusRecord));

    // Some huge pages' worth of records later, the trace ring has grown
    // with them; the census, given none, has not.
    for (uint32_t i = 0; i < 50000; ++i) gp0_ring_record(&i, 1);
    expect_ring_holds_what_it_recorded("trace", gp0_ring, gp0_ring_seq, kGp0RingRecords, sizeof(Gp0RingRecord));
    expect_ring_holds_what_it_recorded("census", ws_census, ws_census_seq, kGp0CensusRecords,
                                       sizeof(Gp0CensusRecord));
}
#endif

TEST_F(GpuFront, a_vram_copy_records_the_callers_on_the_stack)
{
    const uint32_t sp = 0x801FFF00u;
    g_mini_cpu.gpr[29] = sp;
    auto put = [](uint32_t a, uint32_t v) { std::memcpy(&ram[a & 0x1FFFFFu], &v, 4); };
    put(0x80020000u - 8, 0x0C004000u); // jal before 0x80020000
    put(0x80030000u - 8, 0x00000000u); // no call before 0x80030000
    put(sp + 0, 0x80030000u);
    put(sp + 4, 0x80020000u);
    put(sp + 8, 0x80020002u); // not word-aligned
    gp0({0x80000000u, 0, 0, 0x00010001u});
    EXPECT_EQ(last_record().sp, sp);
    EXPECT_EQ(last_record().ret_candidates[0], 0x80020000u);
    EXPECT_EQ(last_record().ret_candidates[1], 0u);
}

TEST_F(GpuFront, the_census_records_a_polygons_extent_and_reads_the_scratchpad_as_guest_loads_do)
{
    const uint8_t halves[4] = {0x34, 0x12, 0xCD, 0xAB};
    std::memcpy(&scratchpad[0x176], &halves[0], 2);
    std::memcpy(&scratchpad[0x186], &halves[2], 2);
    const auto census = [] {
        gp0({0x200000F8u, vertex(-5, 1), vertex(30, 2), vertex(7, 3)});
        return ws_census[(ws_census_seq - 1) & (kGp0CensusRecords - 1)];
    };

    s_frame_count = 12;
    gp0_next_source_addr = 0x00045670u;
    const Gp0CensusRecord quiet = census();
    EXPECT_EQ(quiet.frame, 12u);
    EXPECT_EQ(quiet.source_addr, 0x00045670u);
    EXPECT_EQ(quiet.opcode, 0x20);
    EXPECT_EQ(quiet.x0, -5);
    EXPECT_EQ(quiet.y0, 1);
    EXPECT_EQ(quiet.min_x, -5);
    EXPECT_EQ(quiet.max_x, 30);
    EXPECT_EQ(quiet.scratch_176, 0x1234);
    EXPECT_EQ(quiet.scratch_186, 0xABCD);

    // While the load/store trace records, both reads are guest loads in it.
    g_ls_mode = 1;
    census();
    g_ls_mode = 0;
    ASSERT_EQ(s_ls_trace_n, 2u);
    EXPECT_EQ(s_ls_trace[0].address, 0x1F800176u);
    EXPECT_EQ(s_ls_trace[0].size, 2);
    EXPECT_EQ(s_ls_trace[0].value, 0x1234u);
    EXPECT_EQ(s_ls_trace[1].address, 0x1F800186u);

    // Replayed, they take the trace's values, as any guest load would.
    s_ls_trace[0].value = 0x1111u;
    s_ls_trace[1].value = 0x2222u;
    s_ls_trace_idx = 0;
    g_ls_mode = 2;
    const Gp0CensusRecord replayed = census();
    g_ls_mode = 0;
    EXPECT_EQ(s_ls_trace_idx, 2u);
    EXPECT_EQ(replayed.scratch_176, 0x1111);
    EXPECT_EQ(replayed.scratch_186, 0x2222);
}

TEST_F(GpuFront, the_upload_history_keeps_128_transfers_and_counts_later_words_into_the_last)
{
    a0_history_count = 0;
    a0_capture_slot = -1;
    for (int i = 0; i < 129; ++i) gp0({0xA0000000u, vertex(i, 0), 0x00010004u, 0x11111111u * uint32_t(i & 0xF), 2});
    EXPECT_EQ(a0_history_count, 128);
    EXPECT_EQ(a0_capture_slot, 127);
    EXPECT_EQ(a0_history[127].x, 127);
    EXPECT_EQ(a0_history[127].words, 4) << "two words of its own and two of the 129th";
    EXPECT_EQ(a0_history[127].first_words[2], 0u);
}

TEST_F(GpuFront, the_readback_history_closes_its_slot_when_the_transfer_ends)
{
    c0_history_count_fwd = 0;
    c0_capture_slot_fwd = -1;
    gp0({0xC0000000u, vertex(5, 6), 0x00010003u});
    EXPECT_EQ(c0_capture_slot_fwd, 0);
    gpu_read_gpuread();
    gpu_read_gpuread();
    EXPECT_EQ(c0_capture_slot_fwd, -1);
    EXPECT_EQ(c0_history_fwd[0].words, 2);
    EXPECT_EQ(c0_history_fwd[0].x, 5);
}

// The last upload slot stays open for good, so its word count runs on for as
// long as the machine runs: at the count's limit it stays there, with the
// four first words it kept, rather than wrapping to a negative index.
TEST_F(GpuFront, the_transfer_histories_hold_their_word_counts_at_the_limit)
{
    a0_history_count = 0;
    a0_capture_slot = -1;
    for (int i = 0; i < 128; ++i) gp0({0xA0000000u, vertex(i, 0), 0x00010002u, 0x11111111u * uint32_t(i & 0xF)});
    Gp0A0History& a0 = a0_history[127];
    const Gp0A0History a0_before = a0;
    a0.words = INT32_MAX - 1;
    gp0({0xA0000000u, vertex(0, 1), 0x00010006u, 0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu});
    EXPECT_EQ(a0.words, INT32_MAX);
    EXPECT_EQ(std::memcmp(a0.first_words, a0_before.first_words, sizeof a0.first_words), 0);
    EXPECT_EQ(a0_capture_slot, 127);
    EXPECT_EQ(px(2, 1), 0xBBBBu) << "the upload itself is untouched";

    // A readback slot stays open while its transfer is unfinished.
    c0_history_count_fwd = 0;
    c0_capture_slot_fwd = -1;
    gp0({0xC0000000u, vertex(0, 1), 0x00010008u});
    Gp0C0History& c0 = c0_history_fwd[0];
    EXPECT_EQ(gpu_read_gpuread(), 0xAAAAAAAAu);
    c0.words = INT32_MAX - 1;
    for (int i = 0; i < 3; ++i) gpu_read_gpuread();
    EXPECT_EQ(c0.words, INT32_MAX);
    EXPECT_EQ(c0.first_words[0], 0xAAAAAAAAu);
    EXPECT_EQ(c0_capture_slot_fwd, -1) << "the transfer's last word closes the slot";
}

} // namespace
