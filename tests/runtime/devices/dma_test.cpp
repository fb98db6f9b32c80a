// The DMA controller through its register window: the completion flags and
// the interrupt's edge rule, which CHCR writes start or cancel, the channels'
// transfers and their timing, the cycle queries the service step relies on,
// the fatal halt of an oversized transfer and the state section.
#include <random>

#include "tests/runtime/devices/devices_fixture.h"

namespace {

using namespace devices_test;
using gpu_front_test::fatal_reason_of;
using gpu_front_test::vertex;

class DmaTest : public DevicesTest {};

// ---- the completion interrupt ----

TEST_F(DmaTest, flags_follow_the_channel_enables_and_interrupt_3_rises_on_the_master_flags_edge)
{
    // Channels 5 and 6 complete as they start. The master flag counts only
    // flags whose channel enable is set now.
    enum Kind { Complete, Ack, Force, Unforce, Master, Enable, Disable };
    struct Step {
        Kind kind;
        int ch;
        bool raises;    // I_STAT bit 3 set by this step
        bool master;    // DICR bit 31 afterwards
        uint32_t flags; // DICR bits 24-30 afterwards
    };
    constexpr uint32_t kEnables = 0x00E00000u; // master, channels 5 and 6
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint32_t dicr = kEnables; // written first
    } cases[] = {
        {"two completions raise once", {{Complete, 5, true, true, 0x20}, {Complete, 6, false, true, 0x60}}},
        {"acknowledging one of two keeps the master flag",
         {{Complete, 5, true, true, 0x20},
          {Complete, 6, false, true, 0x60},
          {Ack, 5, false, true, 0x40},
          {Complete, 5, false, true, 0x60}}},
        {"after both are acknowledged the next completion raises again",
         {{Complete, 5, true, true, 0x20},
          {Complete, 6, false, true, 0x60},
          {Ack, 5, false, true, 0x40},
          {Ack, 6, false, false, 0x00},
          {Complete, 6, true, true, 0x40}}},
        {"the force bit raises once, and again after it was cleared",
         {{Force, 0, true, true, 0x00},
          {Force, 0, false, true, 0x00},
          {Unforce, 0, false, false, 0x00},
          {Force, 0, true, true, 0x00}}},
        {"a completion of a channel without its enable sets nothing", {{Complete, 4, false, false, 0x00}}},
        {"without the master enable a completion sets its flag and raises nothing",
         {{Complete, 5, false, false, 0x20}, {Complete, 6, false, false, 0x60}, {Ack, 6, false, false, 0x20}},
         0x00600000u},
        {"the master enable over a waiting flag raises at once",
         {{Complete, 6, false, false, 0x40}, {Master, 0, true, true, 0x40}, {Complete, 5, false, true, 0x60}},
         0x00600000u},
        {"without its enable a channel sets no flag whatever the master enable",
         {{Complete, 6, false, false, 0x00}, {Master, 0, false, false, 0x00}, {Complete, 6, false, false, 0x00}},
         0x00200000u},
        {"a flag whose enable was cleared no longer holds the master flag",
         {{Complete, 5, true, true, 0x20}, {Disable, 5, false, false, 0x20}, {Complete, 6, true, true, 0x60}}},
        {"enabling a channel over its waiting flag raises",
         {{Complete, 5, true, true, 0x20}, {Disable, 5, false, false, 0x20}, {Enable, 5, true, true, 0x20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dma_reset();
        reg_write(kDpcr, kAllChannelsOn);
        uint32_t dicr = c.dicr;
        reg_write(kDicr, dicr);
        uint32_t force = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(i);
            i_stat = 0;
            switch (s.kind) {
            case Complete:
                if (s.ch == 4) {
                    start_channel(4, 0x100, 1, kToDevice);
                    run(48);
                } else {
                    start_channel(s.ch, 0x100, 1, s.ch == 5 ? kToDevice : 0);
                }
                EXPECT_FALSE(busy(s.ch));
                break;
            case Ack: reg_write(kDicr, dicr | force | (1u << (24 + s.ch))); break;
            case Force: force = 1u << 15; reg_write(kDicr, dicr | force); break;
            case Unforce: force = 0; reg_write(kDicr, dicr); break;
            case Master: dicr |= 1u << 23; reg_write(kDicr, dicr | force); break;
            case Enable: dicr |= 1u << (16 + s.ch); reg_write(kDicr, dicr | force); break;
            case Disable: dicr &= ~(1u << (16 + s.ch)); reg_write(kDicr, dicr | force); break;
            }
            EXPECT_EQ((i_stat >> 3) & 1u, s.raises ? 1u : 0u);
            EXPECT_EQ(reg_read(kDicr) >> 31, s.master ? 1u : 0u);
            EXPECT_EQ((reg_read(kDicr) >> 24) & 0x7Fu, s.flags);
        }
    }
}

// ---- starting and cancelling ----

TEST_F(DmaTest, only_chcr_writes_whose_lanes_reach_bit_24_start_or_cancel)
{
    // Channel 4 moves one word to sound RAM at once and completes 48 cycles
    // later; its DICR flag shows the completion.
    struct Case {
        const char* name;
        bool running;        // a transfer runs (else the start bit waits on DPCR)
        uint32_t lane;       // byte of CHCR written
        uint8_t byte;
        bool word_moved;     // sound RAM got the word (by now)
        bool completes;
    } cases[] = {
        {"a byte to lane 0 leaves a running transfer to complete", true, 0, 0x01, true, true},
        {"a byte of 0 to lane 3 cancels: no flag, ever", true, 3, 0x00, true, false},
        {"a byte to lane 1 never starts a waiting start bit", false, 1, 0x00, false, false},
        {"a byte to lane 3 with bit 24 starts it", false, 3, 0x01, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dma_reset();
        spu_reset();
        put_ram_word(0x100, 0xCAFEF00Du);
        reg_write(kDicr, 0x00900000u); // master, channel 4
        if (c.running) {
            reg_write(kDpcr, kAllChannelsOn);
            start_channel(4, 0x100, 1, kToDevice);
        } else {
            start_channel(4, 0x100, 1, kToDevice); // DPCR 0: waits
            reg_write(kDpcr, kAllChannelsOn);      // enabling alone starts nothing
            run(100);
            EXPECT_TRUE(busy(4));
            EXPECT_EQ(spu_ram[0], 0u);
        }
        psx_write_byte(chcr_of(4) + c.lane, c.byte);
        run(48);
        EXPECT_EQ(spu_ram[0] == 0x0D, c.word_moved);
        EXPECT_EQ((reg_read(kDicr) >> 28) & 1u, c.completes ? 1u : 0u);
        if (c.lane == 3 && c.byte == 0) {
            EXPECT_EQ(reg_read(chcr_of(4)), kToDevice) << "CHCR keeps what was written";
        }
    }
}

// A game hands MADR the KSEG0 address of its buffer; the register keeps the
// low 24 bits, and that is what reads back, by word or by byte.
TEST_F(DmaTest, madr_keeps_24_bits_of_what_is_written)
{
    dma_reset();
    for (int ch = 0; ch < 7; ++ch) {
        SCOPED_TRACE(ch);
        reg_write(madr_of(ch), 0x80123456u);
        EXPECT_EQ(reg_read(madr_of(ch)), 0x00123456u);
        psx_write_byte(madr_of(ch) + 3, 0xA0);
        EXPECT_EQ(reg_read(madr_of(ch)), 0x00123456u);
        psx_write_byte(madr_of(ch) + 2, 0xFF);
        EXPECT_EQ(reg_read(madr_of(ch)), 0x00FF3456u);
    }
}

// ---- ordering-table clear ----

TEST_F(DmaTest, otc_builds_a_backward_chain_ending_at_the_lowest_address)
{
    struct Case {
        const char* name;
        uint32_t madr, bcr;
        std::vector<std::pair<uint32_t, uint32_t>> words; // RAM offset, value
        uint32_t untouched;                               // a word below the table
    } cases[] = {
        {"three entries", 0x108u, 3, {{0x108u, 0x104u}, {0x104u, 0x100u}, {0x100u, 0xFFFFFFu}}, 0xFCu},
        {"BCR 0 clears 65,536 words",
         0x4003FFFCu,
         0,
         {{0x3FFFCu, 0x3FFF8u}, {0x20000u, 0x1FFFCu}, {0x4u, 0x0u}, {0x0u, 0xFFFFFFu}},
         0x1FFFFCu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(ram, 0xAB, kPsxRamSize);
        reg_write(kDpcr, kAllChannelsOn);
        start_channel(6, c.madr, c.bcr, kStepBack);
        EXPECT_FALSE(busy(6));
        for (const auto& [offset, value] : c.words) EXPECT_EQ(ram_word(offset), value) << std::hex << offset;
        EXPECT_EQ(ram_word(c.untouched), 0xABABABABu);
        EXPECT_EQ(reg_read(madr_of(6)), c.madr & 0xFFFFFFu) << "MADR is left where it was";
    }
}

// ---- GPU ----

TEST_F(DmaTest, a_gpu_list_is_walked_into_gp0_and_completes_after_its_counted_words)
{
    // Three nodes: a fill packet, an empty node, a fill packet ending the list.
    auto fill = [](uint32_t at, uint32_t header, uint32_t colour, int x) {
        put_ram_word(at, header);
        put_ram_word(at + 4, 0x02000000u | colour);
        put_ram_word(at + 8, vertex(x, 0));
        put_ram_word(at + 12, vertex(16, 1));
    };
    fill(0x1000, 0x03001100u, 0x0000FFu, 0);
    put_ram_word(0x1100, 0x00001200u);
    fill(0x1200, 0x03FFFFFFu, 0x00FF00u, 16);
    const uint64_t ring_before = gp0_ring_seq;
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(2, 0x80001000u, 0, kToDevice | kList);

    EXPECT_EQ(calls(), (std::vector<std::string>{"fill_rect(0,0,16,1,31)", "fill_rect(16,0,16,1,992)"}));
    EXPECT_EQ(reg_read(madr_of(2)), 0xFFFFFFu);
    // Each command is stamped with its ordering-table position and source.
    ASSERT_EQ(gp0_ring_seq - ring_before, 2u);
    const Gp0RingRecord& first = gp0_ring[(gp0_ring_head - 2) & (kGp0RingRecords - 1)];
    const Gp0RingRecord& second = gp0_ring[(gp0_ring_head - 1) & (kGp0RingRecords - 1)];
    EXPECT_EQ(first.ot_rank, -1);
    EXPECT_EQ(first.source_addr, 0x1004u);
    EXPECT_EQ(second.ot_rank, 0);
    EXPECT_EQ(second.source_addr, 0x1204u);
    EXPECT_EQ(gp0_ot_rank, -1);

    // 4 + 1 + 4 counted words: busy for 8 cycles, complete at the 9th.
    run(8);
    EXPECT_TRUE(busy(2));
    run(1);
    EXPECT_FALSE(busy(2));
}

// A node's words go to GP0 straight from RAM only where bus reads of them
// would give RAM's values and leave no mark: replayed, they are the trace's;
// a node running past the end of RAM wraps to its start.
TEST_F(DmaTest, gpu_list_words_are_what_the_bus_reads_under_replay_and_across_the_end_of_ram)
{
    const auto fill_words = [](uint32_t colour, int x) {
        return std::vector<uint32_t>{0x02000000u | colour, vertex(x, 0), vertex(16, 1)};
    };
    const auto put_node = [&](uint32_t at, uint32_t colour, int x) {
        put_ram_word(at, 0x03FFFFFFu);
        const std::vector<uint32_t> w = fill_words(colour, x);
        for (uint32_t i = 0; i < 3; ++i) put_ram_word((at + 4 + 4 * i) & 0x1FFFFCu, w[i]);
    };

    // Replayed: the trace says a green fill at 16 where RAM holds a red one at 0.
    put_node(0x1000, 0x0000FFu, 0);
    const std::vector<uint32_t> traced = fill_words(0x00FF00u, 16);
    s_ls_trace[0] = PsxLsTraceEntry{0, 4, 0x1000u, 0x03FFFFFFu};
    for (uint32_t i = 0; i < 3; ++i) s_ls_trace[1 + i] = PsxLsTraceEntry{0, 4, 0x1004u + 4 * i, traced[i]};
    s_ls_trace_n = 4;
    s_ls_trace_idx = 0;
    reg_write(kDpcr, kAllChannelsOn);
    reg_write(madr_of(2), 0x80001000u);
    reg_write(bcr_of(2), 0);
    g_ls_mode = 2;
    psx_write_word_raw(chcr_of(2), kToDevice | kList | kStart); // the start itself is no guest store
    g_ls_mode = 0;
    s_ls_trace_n = s_ls_trace_idx = 0;
    EXPECT_EQ(calls(), (std::vector<std::string>{"fill_rect(16,0,16,1,992)"}));
    run(4);
    ASSERT_FALSE(busy(2));

    // A node in the last three words of RAM: its last word is RAM's first.
    gpu_front_test::g_calls.clear();
    put_node(0x1FFFF4, 0xFF0000u, 32);
    start_channel(2, 0x801FFFF4u, 0, kToDevice | kList);
    EXPECT_EQ(calls(), (std::vector<std::string>{"fill_rect(32,0,16,1,31744)"}));
    EXPECT_EQ(gp0_cmd_source_addr, 0x1FFFF8u);
    EXPECT_EQ(gp0_next_source_addr, 0x0u);
}

TEST_F(DmaTest, gpu_lists_end_at_the_terminator_or_after_262145_nodes)
{
    struct Case {
        const char* name;
        void (*build)();
        uint32_t madr;
        uint64_t gp0_words;    // words the GP0 port took
        uint32_t madr_after;
        uint32_t cycles;       // counted words
    } cases[] = {
        // A node that points at itself with a one-word packet.
        {"a cyclic list stops after 262,145 nodes", [] { put_ram_word(0x2000, 0x01002000u); }, 0x2000u, 262145u,
         0x2000u, 2u * 262145u},
        // An ordering table as OTC leaves it: 16 empty nodes.
        {"a list of empty nodes counts one word per node",
         [] {
             reg_write(kDpcr, kAllChannelsOn);
             start_channel(6, 0x303Cu, 16, kStepBack);
         },
         0x303Cu, 0u, 0xFFFFFFu, 16u},
        // Nodes in the mods' display-list window (12 bytes used): an empty
        // node, then one whose packet word lies past what the window holds
        // and is read from RAM, pointing at a terminator in RAM.
        {"nodes in the mods' window stay there while it holds them",
         [] {
             mod_gpu_dma_memory_used = 12;
             const uint32_t nodes[4] = {0x00F00008u, 0, 0x01004000u, 0xE1000000u};
             std::memcpy(mod_gpu_dma_memory, nodes, sizeof nodes);
             put_ram_word(0x4000, 0x00FFFFFFu);
         },
         0xF00000u, 1u, 0xFFFFFFu, 1u + 2u + 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mini_host_reset();
        gpu_write_gp1(0x00000000u);
        c.build();
        const uint64_t words = gp0_write_count;
        reg_write(kDpcr, kAllChannelsOn);
        start_channel(2, c.madr, 0, kToDevice | kList);
        EXPECT_EQ(gp0_write_count - words, c.gp0_words);
        EXPECT_EQ(reg_read(madr_of(2)), c.madr_after);
        run(c.cycles - 1);
        EXPECT_TRUE(busy(2));
        run(1);
        EXPECT_FALSE(busy(2));
    }
}

// The game-specific skip of the list walk: with the switch on, a shaded
// textured triangle packet deep in the ordering table (1,600 to 2,099 empty
// nodes before it) whose words 1, 3 or 5 reach x = 280 is neither sent nor
// counted.
TEST_F(DmaTest, the_list_skip_switch_drops_deep_packets_right_of_280)
{
    struct Case {
        const char* name;
        const char* flap_last;  // PSX_ND_SIB_FLAP_LAST, null = unset
        const char* opaque_last; // PSX_ND_OT_OPAQUE_LAST, the older name
        uint32_t empties;        // empty nodes before the packet
        bool on;
        bool skipped;
    } cases[] = {
        {"both unset", nullptr, nullptr, 1601, false, false},
        {"the switch on", "1", nullptr, 1601, true, true},
        {"the older name when the newer is unset", nullptr, "1", 1601, true, true},
        {"the newer name decides", "0", "1", 1601, false, false},
        {"empty is unset", "", "1", 1601, true, true},
        {"any set value but an off word", "yes", nullptr, 1601, true, true},
        {"not deep enough", "1", nullptr, 1600, true, false},
        {"the deepest that is skipped", "1", nullptr, 2100, true, true},
        {"too deep", "1", nullptr, 2101, true, false},
    };
    constexpr uint32_t kTop = 0x40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mini_host_reset();
        gpu_write_gp1(0x00000000u);
        for (auto [name, value] : {std::pair{"PSX_ND_SIB_FLAP_LAST", c.flap_last}, {"PSX_ND_OT_OPAQUE_LAST", c.opaque_last}}) {
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        // An ordering table of 2,200 empty nodes with a packet of nine words
        // spliced in behind the empty node number `empties`.
        reg_write(kDpcr, kAllChannelsOn);
        start_channel(6, kTop, 2200, kStepBack);
        const uint32_t node = kTop - 4 * (c.empties - 1);
        const uint32_t packet = 0x80000;
        put_ram_word(packet, 0x09000000u | (node - 4));
        const uint32_t words[9] = {0x36808080u, vertex(300, 10), 0, 0x00808080u, vertex(20, 10), 0,
                                   0x00808080u, vertex(20, 40), 0};
        for (int i = 0; i < 9; ++i) put_ram_word(packet + 4 + 4 * uint32_t(i), words[i]);
        put_ram_word(node, packet);
        const uint64_t gp0_words = gp0_write_count;
        testing::internal::CaptureStdout();
        start_channel(2, kTop, 0, kToDevice | kList);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(gp0_write_count - gp0_words, c.skipped ? 0u : 9u);
        EXPECT_EQ(out.find("corvalith: PSX_ND_SIB_FLAP_LAST enabled\n") != std::string::npos, c.on);
        // The walk counted one word per empty node and the packet's ten
        // unless it was skipped.
        const uint32_t counted = 2200u + (c.skipped ? 0u : 10u);
        run(counted - 1);
        EXPECT_TRUE(busy(2));
        run(1);
        EXPECT_FALSE(busy(2));
    }
    unsetenv("PSX_ND_SIB_FLAP_LAST");
    unsetenv("PSX_ND_OT_OPAQUE_LAST");
    dma_reset();
}

TEST_F(DmaTest, gpu_blocks_move_bs_times_ba_words_each_way)
{
    // VRAM to CPU: a 4 x 1 read of two words through GPUREAD.
    for (uint16_t i = 0; i < 4; ++i) gpu_vram()[i] = uint16_t(i + 1);
    reg_write(kDpcr, kAllChannelsOn);
    gpu_write_gp0(0xC0000000u);
    gpu_write_gp0(vertex(0, 0));
    gpu_write_gp0(vertex(4, 1));
    start_channel(2, 0x500, 0x00010002u, kBlock);
    EXPECT_EQ(ram_word(0x500), 0x00020001u);
    EXPECT_EQ(ram_word(0x504), 0x00040003u);
    EXPECT_EQ(reg_read(madr_of(2)), 0x508u);
    run(1);
    EXPECT_TRUE(busy(2));
    run(1);
    EXPECT_FALSE(busy(2));

    // A block with BA = 0 moves nothing and completes at once.
    start_channel(2, 0x600, 0x00000010u, kBlock | kToDevice);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(reg_read(madr_of(2)), 0x600u);
}

// ---- CD-ROM ----

TEST_F(DmaTest, a_cd_transfer_of_a_whole_sector_moves_585_words_one_per_cycle)
{
    mode_reg = 0x20; // 2,340-byte sectors
    s_ring_read = s_ring_write = 0;
    s_sector_ring[0].count = 0; // the drive has no byte count yet
    reg_write(kDpcr, kAllChannelsOn);
    reg_write(kDicr, 0x00880000u);
    g_debug_last_store_pc = 0x80012340u;
    start_channel(3, 0x10000, 0, 0);
    const uint32_t gen = g_dirty_ram_code_gen;

    run(1000); // no data wanted yet: nothing moves and no cycles bank
    EXPECT_TRUE(busy(3));
    EXPECT_EQ(reg_read(madr_of(3)), 0x10000u);

    fill_cd_slot(2340, 0x11);
    request_reg = 0x80;
    g_stub.calls.clear();
    run(584);
    EXPECT_TRUE(busy(3));
    run(1);
    EXPECT_FALSE(busy(3));
    EXPECT_EQ((reg_read(kDicr) >> 27) & 1u, 1u);
    EXPECT_EQ(reg_read(madr_of(3)), 0x10000u + 2340u);
    EXPECT_EQ(std::memcmp(ram + 0x10000, s_sector_ring[0].data, 2340), 0);
    EXPECT_EQ(s_sector_ring[0].read_index, 2340);

    // The overwritten range is handed to the overlay capture before and
    // after; the pages it covers are dirty and the code generation moved.
    const std::vector<std::string> capture =
        stub_call_names({"overlay_capture_before_dma", "overlay_capture_on_dma"});
    EXPECT_EQ(capture, (std::vector<std::string>{"overlay_capture_before_dma", "overlay_capture_on_dma"}));
    for (const StubCall& call : g_stub.calls) {
        if (call.what.rfind("overlay_capture", 0) == 0) {
            EXPECT_EQ(call.arg0, 0x10000u);
            EXPECT_EQ(call.arg1, 2340u);
        }
    }
    EXPECT_EQ(g_stub.captured, std::vector<uint8_t>(ram + 0x10000, ram + 0x10000 + 2340));
    EXPECT_EQ(dirty_ram_bitmap[0] & (1u << 16), 1u << 16);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 585u);
    // Stores are attributed to the store that started the transfer.
    for (const StubCall& call : g_stub.calls) {
        if (call.what == "parity_trace_note_write") {
            EXPECT_EQ(call.arg1, 0x80012340u);
        }
    }
}

// Without the request bit or before a sector is in the slot nothing moves.
// Once the slot holds a sector the transfer takes what is left of it and,
// past its end, zeros (what an empty data port gives), and completes rather
// than waiting for a sector the guest has not been told of.
TEST_F(DmaTest, a_cd_transfer_waits_for_a_sector_and_the_request_and_reads_zeros_past_its_end)
{
    struct Case {
        const char* name;
        uint8_t request;
        int32_t count, read_index; // the slot as the transfer finds it
        uint32_t moved_after_100;
        std::vector<uint32_t> first_words; // what lands in RAM first
    } cases[] = {
        {"request bit 7 clear", 0x00, 2048, 0, 0, {}},
        {"slot empty", 0x80, 0, 0, 0, {}},
        {"three bytes, then zeros", 0x80, 3, 0, 16, {0x000E0700u, 0}},
        {"a short slot gives what it holds, then zeros", 0x80, 40, 0, 16, {0x150E0700u, 0x312A231Cu}},
        {"a slot read dry gives zeros", 0x80, 2048, 2048, 16, {0, 0}},
        {"a byte taken by the port shifts the words", 0x80, 8, 1, 16, {0x1C150E07u, 0x00312A23u, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mini_host_reset();
        fill_cd_slot(c.count, 0);
        s_sector_ring[s_ring_read].read_index = c.read_index;
        request_reg = c.request;
        reg_write(kDpcr, kAllChannelsOn);
        std::memset(ram + 0x8000, 0xEE, 4 * 16 + 4);
        start_channel(3, 0x8000, 16, 0);
        run(100);
        EXPECT_EQ(reg_read(madr_of(3)), 0x8000u + 4u * c.moved_after_100);
        EXPECT_EQ(busy(3), c.moved_after_100 < 16);
        for (size_t i = 0; i < c.first_words.size(); ++i) {
            EXPECT_EQ(ram_word(0x8000 + 4 * uint32_t(i)), c.first_words[i]) << "word " << i;
        }
        if (c.moved_after_100 == 16) {
            EXPECT_EQ(ram_word(0x8000 + 4 * 15), 0u);
            EXPECT_EQ(ram[0x8000 + 4 * 16], 0xEE) << "nothing past the transfer";
            EXPECT_EQ(s_sector_ring[s_ring_read].read_index, c.count) << "the position stops at the sector's end";
        }
    }
}

// ---- SPU ----

TEST_F(DmaTest, spu_dma_moves_its_words_at_once_and_completes_48_cycles_a_word_later)
{
    for (uint32_t i = 0; i < 16; ++i) put_ram_word(0x2000 + 4 * i, 0x01010101u * i);
    spu_write(0x1F801DA6u, 0x0010); // transfer address 0x80
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(4, 0x2000, 0x00010010u, kBlock | kToDevice);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(spu_ram[0x80 + 4 * i], uint8_t(i));
    EXPECT_EQ(reg_read(madr_of(4)), 0x2040u);
    const SpuEvent& e = s_events[(s_event_head - 1) % kSpuEventRecords];
    EXPECT_EQ(e.kind, kSpuEventDmaIn);
    EXPECT_EQ(e.a, 16u);
    EXPECT_EQ(e.b, 0x2000u);
    run(767);
    EXPECT_TRUE(busy(4));
    run(1);
    EXPECT_FALSE(busy(4));

    // And back from sound RAM into RAM.
    spu_write(0x1F801DA6u, 0x0010);
    start_channel(4, 0x3000, 0x00010010u, kBlock);
    EXPECT_EQ(std::memcmp(ram + 0x3000, ram + 0x2000, 64), 0);
}

// ---- MDEC ----

TEST_F(DmaTest, mdec_output_moves_a_word_per_14_cycles_and_banks_nothing_while_empty)
{
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(1, 0x6000, 0x00010010u, kBlock); // 16 words
    run(1000);                                    // the decoder holds nothing
    EXPECT_EQ(reg_read(madr_of(1)), 0x6000u);

    for (uint32_t w : mono_decode_words(1)) mdec_write(0x1F801820u, w); // 64 bytes of 0x80
    run(13);
    EXPECT_EQ(reg_read(madr_of(1)), 0x6000u);
    run(1);
    EXPECT_EQ(reg_read(madr_of(1)), 0x6004u);
    EXPECT_EQ(ram_word(0x6000), 0x80808080u);
    run(14 * 15 - 1);
    EXPECT_TRUE(busy(1));
    run(1);
    EXPECT_FALSE(busy(1));
    EXPECT_EQ(reg_read(madr_of(1)), 0x6040u);
    EXPECT_EQ(mdec_read(0x1F801824u) >> 31, 1u) << "output drained";
}

TEST_F(DmaTest, mdec_input_feeds_the_decoder_a_word_per_cycle_and_waits_on_its_output)
{
    const std::vector<uint32_t> words = mono_decode_words(2); // 3 words, 128 bytes out
    for (size_t i = 0; i < words.size(); ++i) put_ram_word(0x7000 + 4 * uint32_t(i), words[i]);
    put_ram_word(0x700C, words[0]); // a second command behind it
    put_ram_word(0x7010, words[1]);
    put_ram_word(0x7014, words[2]);
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(0, 0x7000, 6, kToDevice);
    run(2);
    EXPECT_EQ(reg_read(madr_of(0)), 0x7008u);
    run(1); // the third word completes the first decode
    EXPECT_EQ(reg_read(madr_of(0)), 0x700Cu);
    run(100); // output pending: the rest waits
    EXPECT_EQ(reg_read(madr_of(0)), 0x700Cu);
    for (int i = 0; i < 32; ++i) (void)mdec_read(0x1F801820u); // drain by the port
    run(3);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(mdec.stat_dma_in_words, 6u);
}

TEST_F(DmaTest, an_mdec_transfer_in_the_wrong_direction_completes_at_the_next_step)
{
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(0, 0x7000, 100, 0); // input, but from the device
    EXPECT_TRUE(busy(0));
    run(1);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(mdec.stat_dma_in_words, 100u);
    EXPECT_EQ(reg_read(madr_of(0)), 0x7000u);
}

// ---- channel 5 ----

TEST_F(DmaTest, channel_5_discards_or_zeroes_and_completes_at_once)
{
    put_ram_word(0x900, 0x12345678u);
    put_ram_word(0x904, 0x12345678u);
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(5, 0x900, 2, kToDevice);
    EXPECT_EQ(ram_word(0x900), 0x12345678u);
    EXPECT_EQ(reg_read(madr_of(5)), 0x908u);
    start_channel(5, 0x900, 2, 0);
    EXPECT_EQ(ram_word(0x900), 0u);
    EXPECT_EQ(ram_word(0x904), 0u);
    EXPECT_FALSE(busy(5));
}

// ---- the cycle queries ----

// The service step plans its steps with these answers: an answer beyond the
// next completion would step over it. Random mixes of running channels are
// stepped one cycle at a time and every answer is checked against the cycles
// the next completion took.
TEST_F(DmaTest, the_cycle_queries_never_reach_past_the_next_completion)
{
    std::mt19937 rng(20240611u);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    int completions = 0;
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE(trial);
        mini_host_reset();
        gpu_write_gp1(0x00000000u);
        g_stub.log_enabled = false;
        const uint32_t enables = pick(0, 0x7F) << 16;
        dma_reset();
        dma_write_masked(kDicr, 0x00800000u | enables, ~0u);
        dma_write_masked(kDpcr, kAllChannelsOn, ~0u);
        auto chcr_write = [](int ch, uint32_t madr, uint32_t bcr, uint32_t chcr) {
            dma_write_masked(madr_of(ch), madr, ~0u);
            dma_write_masked(bcr_of(ch), bcr, ~0u);
            dma_write_masked(chcr_of(ch), chcr | kStart, ~0u);
        };
        if (pick(0, 1)) {
            const std::vector<uint32_t> w = mono_decode_words(pick(1, 3));
            for (size_t i = 0; i < w.size(); ++i) put_ram_word(0x10000 + 4 * uint32_t(i), w[i]);
            chcr_write(0, 0x10000, uint32_t(w.size()) * pick(1, 2), pick(0, 4) ? kToDevice : 0);
        }
        if (pick(0, 1)) chcr_write(1, 0x20000, pick(1, 64), pick(0, 4) ? 0 : kToDevice);
        if (pick(0, 1)) chcr_write(2, 0x30000, 0x10000u | pick(1, 300), kBlock | kToDevice);
        if (pick(0, 1)) {
            fill_cd_slot(int32_t(pick(0, 600)), 0x5A);
            request_reg = pick(0, 3) ? 0x80 : 0;
            s_ring_write = int32_t(pick(0, 1));
            chcr_write(3, 0x40000, pick(1, 200), 0);
        }
        if (pick(0, 1)) chcr_write(4, 0x50000, pick(1, 40), kToDevice);

        for (int round = 0; round < 6; ++round) {
            const uint32_t to_event = dma_cycles_to_internal_event();
            const uint32_t to_irq = dma_cycles_to_irq(1u << 3);
            const uint32_t to_deliverable = dma_cycles_to_deliverable_irq(1u << 3);
            uint32_t any = 0, deliverable = 0;
            for (uint32_t step = 1; step <= 20000 && !deliverable; ++step) {
                uint32_t before[5];
                for (int ch = 0; ch < 5; ++ch) before[ch] = dma_read(chcr_of(ch));
                dma_advance(1);
                for (int ch = 0; ch < 5; ++ch) {
                    if (!(before[ch] & kStart) || (dma_read(chcr_of(ch)) & kStart)) continue;
                    if (!any) any = step;
                    if (((enables >> (16 + ch)) & 1u) && !deliverable) deliverable = step;
                }
                if (any && !((enables >> 16) & 0x1Fu)) break;
            }
            if (!any) break; // nothing completes any more: no answer can be too far
            ++completions;
            EXPECT_LE(to_event, any);
            EXPECT_LE(to_irq, any);
            if (deliverable) {
                EXPECT_LE(to_deliverable, deliverable);
            }
        }
    }
    EXPECT_GT(completions, 150) << "the mixes must actually complete transfers";
}

// ---- fatal halt ----

TEST(DmaFatal, a_block_of_more_than_0x80000_words_halts_with_its_registers)
{
    const std::string reason = fatal_reason_of([] {
        mini_host_reset();
        reg_write(kDpcr, kAllChannelsOn);
        start_channel(4, 0x80001000u, 0x00118000u, kBlock | kToDevice | (1u << 28));
        std::exit(0);
    });
    EXPECT_EQ(reason,
              "\"DMA ch4 insane transfer length 0x88000 words (MADR=0x00001000 BCR=0x00118000 CHCR=0x01000201)\",");
}

// ---- state section ----

TEST_F(DmaTest, the_state_section_round_trips_and_a_refused_record_changes_nothing)
{
    // Mid-transfer: SPU's delayed completion and MDEC output with banked cycles.
    reg_write(kDpcr, kAllChannelsOn);
    reg_write(kDicr, 0x00FF8000u);
    for (uint32_t w : mono_decode_words(1)) mdec_write(0x1F801820u, w);
    start_channel(1, 0x6000, 16, 0);
    start_channel(4, 0x2000, 4, kToDevice);
    run(20);
    uint8_t saved[kDmaSnapshotBytes];
    dma_snapshot_write(saved);
    std::vector<uint8_t> decoder(mdec_snapshot_size());
    mdec_snapshot_write(decoder.data());

    run(500);
    uint8_t later[kDmaSnapshotBytes];
    dma_snapshot_write(later);
    ASSERT_NE(std::memcmp(saved, later, sizeof saved), 0);
    uint8_t again[kDmaSnapshotBytes];
    EXPECT_EQ(dma_snapshot_check(saved, kDmaSnapshotBytes), 1);
    dma_snapshot_write(again);
    EXPECT_EQ(std::memcmp(later, again, sizeof later), 0) << "a check changes nothing";
    ASSERT_EQ(dma_snapshot_read(saved, kDmaSnapshotBytes), 1);
    ASSERT_EQ(mdec_snapshot_read(decoder.data(), uint32_t(decoder.size())), 1);
    dma_snapshot_write(again);
    EXPECT_EQ(std::memcmp(saved, again, sizeof saved), 0);
    EXPECT_TRUE(busy(4));
    EXPECT_EQ(dma_cycles_to_internal_event(), 14u - 20u % 14u);

    struct Bad {
        const char* name;
        uint32_t length;
        size_t offset; // byte to change, or SIZE_MAX
        uint8_t value;
    } bad[] = {
        {"208 bytes", 208, SIZE_MAX, 0},
        {"210 bytes", 210, SIZE_MAX, 0},
        {"remaining above total", kDmaSnapshotBytes, 110 + 6 + 3, 0x7F},
        {"total above 0x80000 words", kDmaSnapshotBytes, 110 + 2 + 3, 0x10},
        {"active flag 2", kDmaSnapshotBytes, 110, 2},
        {"delayed pending 2", kDmaSnapshotBytes, 146 + 4 * 9, 2},
        {"CD start outside RAM", kDmaSnapshotBytes, 128 + 14 + 3, 0x40},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        uint8_t record[kDmaSnapshotBytes + 1];
        std::memcpy(record, later, kDmaSnapshotBytes);
        record[kDmaSnapshotBytes] = 0;
        if (b.offset != SIZE_MAX) record[b.offset] = b.value;
        EXPECT_EQ(dma_snapshot_check(record, b.length), 0);
        EXPECT_EQ(dma_snapshot_read(record, b.length), 0);
        dma_snapshot_write(again);
        EXPECT_EQ(std::memcmp(saved, again, sizeof saved), 0);
    }
    EXPECT_EQ(dma_snapshot_read(nullptr, kDmaSnapshotBytes), 0);
}

} // namespace
