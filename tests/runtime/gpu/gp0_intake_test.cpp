// The GP0 port's intake: command word counts, fatal unknown commands, the
// CPU-to-VRAM pixel stream (odd sizes, the whole-VRAM case, mask bits,
// wrap-around), polylines and their end marker, and the two roads words take
// into the port (CPU stores through the bus, and DMA).
#include "tests/runtime/gpu/gpu_front_fixture.h"

#include "runtime/core/exceptions.h"

using namespace gpu_front_test;

namespace {

// Drives the GP0 port with hand-built command words and compares what they leave: the port's
// state, the backend calls as text and the pixels in VRAM. A command's first word moves gp0_state
// from idle to collecting parameters, an upload's header moves it on to the pixel stream, and the
// last word brings it back to idle. The port, its counters and VRAM outlive a single command, so
// counters are compared as differences, and loops over cases call SetUp or clear VRAM and the call
// log themselves.
struct WordCountCase {
    uint32_t first, last;
    // Counts the command word itself; -1 marks the polylines, whose length only their end marker
    // decides, and 0 marks an unknown command. For A0h-BFh it is the three header words alone,
    // since the pixel words are streamed separately.
    int words;
};

TEST(Gp0WordCount, every_opcode_has_the_word_count_of_its_command)
{
    const WordCountCase cases[] = {
        {0x00, 0x01, 1},  {0x02, 0x02, 3}, {0x03, 0x1F, 1}, {0x20, 0x23, 4}, {0x24, 0x27, 7},  {0x28, 0x2B, 5},
        {0x2C, 0x2F, 9},  {0x30, 0x33, 6}, {0x34, 0x37, 9}, {0x38, 0x3B, 8}, {0x3C, 0x3F, 12}, {0x40, 0x47, 3},
        {0x48, 0x4F, -1}, {0x50, 0x57, 4}, {0x58, 0x5F, -1}, {0x60, 0x63, 3}, {0x64, 0x67, 4}, {0x68, 0x6B, 2},
        {0x6C, 0x6F, 3},  {0x70, 0x73, 2}, {0x74, 0x77, 3}, {0x78, 0x7B, 2}, {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},
        {0xA0, 0xBF, 3},  {0xC0, 0xDF, 3}, {0xE0, 0xEF, 1}, {0xF0, 0xFE, 0}, {0xFF, 0xFF, 1},
    };
    // Steps once per opcode tested, so a range left out or listed twice moves the total off 256.
    int covered = 0;
    for (const WordCountCase& c : cases) {
        for (uint32_t op = c.first; op <= c.last; ++op, ++covered) {
            EXPECT_EQ(gp0_command_word_count(op), c.words) << "opcode 0x" << std::hex << op;
        }
    }
    EXPECT_EQ(covered, 256) << "the table covers every opcode once";
}

TEST_F(GpuFront, multi_word_commands_wait_for_their_last_word_and_one_word_commands_run_at_once)
{
    gp0(0x020000F8u); // fill: three words
    gp0(vertex(16, 0));
    EXPECT_EQ(gp0_state, kGp0Params);
    EXPECT_TRUE(calls().empty());
    // The size word holds the height in its high half and the width in its low half, here 1 and
    // 16. Red F8h becomes 0xF8 >> 3 = 31, the last argument of the expected call.
    gp0(0x00010010u);
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_EQ(calls(), std::vector<std::string>{"fill_rect(16,0,16,1,31)"});

    // The state must be idle after each of these; a port that waited for a parameter would swallow
    // the next command.
    for (uint32_t w : {0x03000000u, 0xE0000000u, 0xEF000000u, 0xFF000000u}) {
        gp0(w);
        EXPECT_EQ(gp0_state, kGp0Idle) << std::hex << w;
    }
}

TEST(Gp0Fatal, an_unknown_command_word_halts_with_its_opcode_and_word)
{
    const std::string reason = fatal_reason_of([] {
        mini_host_reset();
        gpu_write_gp1(0x00000000u); // the port idle, whatever ran before in this process
        gpu_write_gp0(0xF3ABCDEFu);
        // Reached only if the port lets the word pass, which ends the lambda without a halt.
        std::exit(0);
    });
    EXPECT_EQ(reason, "\"GPU GP0 unknown command 0xF3 (word 0xF3ABCDEF)\",");
}

// ---- CPU-to-VRAM stream ----

struct UploadCase {
    const char* name;
    int x, y, w, h;
    uint32_t words; // data words the transfer takes
};

TEST_F(GpuFront, uploads_take_half_a_word_per_pixel_and_land_at_their_rectangle)
{
    const UploadCase cases[] = {
        {"3x1 takes two words", 100, 7, 3, 1, 2},
        {"odd 5x3", 10, 20, 5, 3, 8},
        {"wraps at the right edge", 1022, 5, 4, 2, 4},
        {"wraps at the bottom", 7, 511, 2, 2, 2},
    };
    for (const UploadCase& c : cases) {
        // Pixels are numbered from 1 below, so after this clear a 0 means that nothing was written
        // there.
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        g_calls.clear();
        // The third header word packs height over width; 5x3 is 15 pixels, which need 8 data
        // words.
        gp0({0xA0000000u, vertex(c.x, c.y), uint32_t(c.h) << 16 | uint32_t(c.w)});
        uint16_t next = 1;
        for (uint32_t i = 0; i < c.words; ++i) {
            EXPECT_EQ(gp0_state, kGp0CpuToVram) << c.name << " word " << i;
            // The low half is the earlier pixel. For 3x1 the words are 0x00020001 and 0x00040003,
            // and the 4 has no place in the rectangle.
            gp0(uint32_t(next + 1) << 16 | next);
            next = uint16_t(next + 2);
        }
        EXPECT_EQ(gp0_state, kGp0Idle) << c.name;
        uint16_t expect = 1;
        for (int row = 0; row < c.h; ++row) {
            for (int col = 0; col < c.w; ++col, ++expect) {
                // Columns wrap at 1024 and rows at 512 without carrying into each other: four
                // pixels from x = 1022 land at 1022, 1023, 0 and 1 of the same row.
                EXPECT_EQ(px((c.x + col) & 1023, (c.y + row) & 511), expect) << c.name << " at " << col << "," << row;
            }
        }
        // The high half of a final odd word is dropped, not stored after the block.
        if ((c.w * c.h) % 2 == 1) {
            // Looks just right of the last pixel; for the 5x3 case that is (15, 22), where a
            // stored 16 would show up.
            EXPECT_EQ(px((c.x + c.w) & 1023, (c.y + c.h - 1) & 511), 0) << c.name;
        }
        // The backend hears of the upload once, with the rectangle as it was sent and not split
        // where it wraps.
        EXPECT_EQ(calls({"vram_transfer_in"}),
                  std::vector<std::string>{fmt_call("vram_transfer_in", {c.x, c.y, c.w, c.h})})
            << c.name;
        gp0(0xE1000000u); // the next word is a command again
        EXPECT_EQ(gp0_state, kGp0Idle);
    }
}

// An upload cut short by a reset keeps the pixels it already stored in VRAM;
// the backend's own copy (here the hi-res shadow) must show them too, while
// the pixels the upload never reached keep what the backend had there.
TEST_F(GpuFront, an_upload_cut_short_by_a_reset_hands_the_backend_the_pixels_it_stored)
{
    struct CutCase {
        const char* name;
        uint32_t gp1;
        int x, y, w, h;
        uint32_t words; // data words sent before the reset
    };
    // The first case stores 8 of its 18 pixels, a full row of 6 and two of the next. The second
    // stores 12 of 16, three whole rows, of which the third wraps from row 512 to row 0.
    const CutCase cases[] = {
        {"GP1(01h) mid-row across the right edge", 0x01000000u, 1020, 10, 6, 3, 4},
        {"GP1(00h) after whole rows across the bottom", 0x00000000u, 300, 510, 4, 4, 6},
        {"GP1(01h) before any pixel", 0x01000000u, 40, 40, 2, 2, 0},
    };
    constexpr uint16_t kDetail = 0x1234; // a hi-res sub-pixel VRAM does not hold
    for (const CutCase& c : cases) {
        // Each case needs the fixture's starting state again, as the one before ended in a reset
        // and left pixels behind.
        SetUp();
        sw_renderer_set_scale(2); // a fresh, black shadow
        // Maps a VRAM pixel and a sub-pixel (row k, column l) to the shadow, which has two rows
        // and two columns for each pixel. Pixel (1020, 10) with k = 1 and l = 0 is row 21, column
        // 2040.
        const auto block = [](int x, int y, int k, int l) -> uint16_t& {
            return g_hr[(size_t(y & 511) * 2 + size_t(k)) * size_t(g_hr_w) + size_t(x & 1023) * 2 + size_t(l)];
        };
        // Only the first sub-pixel of each block gets the detail. VRAM holds 0 there, so copying
        // an unreached pixel from VRAM would wipe the detail and be noticed.
        for (int row = 0; row < c.h; ++row)
            for (int col = 0; col < c.w; ++col) block(c.x + col, c.y + row, 0, 0) = kDetail;
        gp0({0xA0000000u, vertex(c.x, c.y), uint32_t(c.h) << 16 | uint32_t(c.w)});
        // Word i carries pixels 2i + 1 (low) and 2i + 2 (high), so pixel n, counted from 0, has
        // the value n + 1.
        for (uint32_t i = 0; i < c.words; ++i) gp0((2 * i + 2) << 16 | (2 * i + 1));
        gpu_write_gp1(c.gp1);
        EXPECT_EQ(gp0_state, kGp0Idle) << c.name;
        for (int row = 0; row < c.h; ++row) {
            for (int col = 0; col < c.w; ++col) {
                const int n = row * c.w + col;
                // Two pixels per word sent: after 4 words, n = 0 to 7 are stored and n = 8 is the
                // first that is not.
                const bool stored = uint32_t(n) < 2 * c.words;
                const int x = (c.x + col) & 1023, y = (c.y + row) & 511;
                EXPECT_EQ(px(x, y), stored ? n + 1 : 0) << c.name << " at " << col << "," << row;
                for (int k = 0; k < 2; ++k) {
                    for (int l = 0; l < 2; ++l) {
                        // A stored pixel must fill all four sub-pixels, replacing the detail; an
                        // unreached one keeps the detail in the first and black in the other
                        // three.
                        const uint16_t kept = k == 0 && l == 0 ? kDetail : 0;
                        EXPECT_EQ(block(x, y, k, l), stored ? uint16_t(n + 1) : kept)
                            << c.name << " shadow of " << col << "," << row << " sub-pixel " << k << "," << l;
                    }
                }
            }
        }
    }
    sw_renderer_set_scale(1);
}

TEST_F(GpuFront, a_zero_by_zero_upload_is_the_whole_vram_in_262144_words)
{
    // A size of 0 stands for the full dimension: 1024 * 512 = 524288 pixels, two to a word, give
    // 262144 words.
    gp0({0xA0000000u, 0, 0});
    EXPECT_EQ(vram_write_w, 1024);
    EXPECT_EQ(vram_write_h, 512);
    EXPECT_EQ(vram_write_remaining, 262144u);
    // Stops one word short, so that the state can be seen still streaming; the differing last word
    // then proves that it reached the final corner.
    for (uint32_t i = 0; i < 262143u; ++i) gp0(0x80018001u);
    EXPECT_EQ(gp0_state, kGp0CpuToVram);
    gp0(0x00070007u);
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_EQ(px(0, 0), 0x8001);
    EXPECT_EQ(px(1023, 511), 0x0007);
    EXPECT_EQ(calls({"vram_transfer_in"}), std::vector<std::string>{"vram_transfer_in(0,0,1024,512)"});
}

TEST_F(GpuFront, uploads_honour_the_mask_check_and_set_bits)
{
    gpu_vram()[0 * kVramWidth + 0] = 0x8123; // protected
    gpu_vram()[0 * kVramWidth + 1] = 0x0123;
    gp0(0xE6000003u); // set and check
    // A 2x1 upload of the pixels 4 and 5: the 4 meets bit 15 already set and is refused, while the
    // 5 is stored as 0x0005 | 0x8000 = 0x8005.
    gp0({0xA0000000u, vertex(0, 0), 0x00010002u, 0x00050004u});
    EXPECT_EQ(px(0, 0), 0x8123) << "a pixel with bit 15 keeps its value";
    EXPECT_EQ(px(1, 0), 0x8005) << "written pixels get bit 15";
}

TEST_F(GpuFront, uploads_mark_their_rows_dirty)
{
    g_psx_vram_dirty_tracking = 1;
    s_all = true;
    // One pixel wide and three high, so the two data words touch rows 100, 101 and 102, and the
    // last half word is spare.
    gp0({0xA0000000u, vertex(0, 100), 0x00030001u, 1, 2});
    EXPECT_EQ(gpu_vram_dirty_row_count(), 3);
}

// ---- polylines ----

TEST_F(GpuFront, a_mono_polyline_draws_each_segment_until_the_end_marker)
{
    gp0(0xE5000000u | (uint32_t(2) << 11) | 1u); // offset (1, 2)
    // The offset is added to each vertex: (0,0), (10,0) and (10,5) become (1,2), (11,2) and
    // (11,7). Three vertices make two segments, the second starting where the first ended.
    gp0({0x48000000u | 0xF8, vertex(0, 0), vertex(10, 0), vertex(10, 5), 0x55555555u});
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_EQ(calls(), (std::vector<std::string>{"draw_line(1,2,11,2,31)", "draw_line(11,2,11,7,31)"}));
    EXPECT_EQ(px(5, 2), 0x1F);
    // A fill needs more words, so the parameter state shows that this one was read as a command
    // and not as a further vertex.
    gp0(0x02000000u); // the port takes commands again
    EXPECT_EQ(gp0_state, kGp0Params);
}

TEST_F(GpuFront, a_polyline_ended_at_once_draws_nothing)
{
    // The marker is recognised by the top four bits of each half being 5; the other bits are free,
    // which is why the tests also end lines with 0x55555555 and 0x5ABC5DEF.
    gp0({0x48000000u, 0x50005000u});
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_TRUE(calls().empty());
}

TEST_F(GpuFront, an_overlong_polyline_segment_is_skipped_but_the_next_starts_at_its_end)
{
    // From -600 to 424 is 1024 across, one more than the widest segment drawn. Its end point must
    // still be remembered, or the next segment would start in the wrong place.
    gp0({0x48000000u | 0xF8, vertex(-600, 0), vertex(424, 0), vertex(430, 3), 0x5ABC5DEFu});
    EXPECT_EQ(calls(), std::vector<std::string>{"draw_line(424,0,430,3,31)"});
}

TEST_F(GpuFront, a_shaded_polyline_alternates_vertices_and_colours)
{
    // The command word holds the first colour, then a colour comes before each further vertex, so
    // the marker stands in a colour's place. The colours become 31, 31 << 5 = 992 and 31 << 10 =
    // 31744.
    gp0({0x58000000u | 0xF8, vertex(0, 0), 0x00F800u, vertex(8, 0), 0xF80000u, vertex(8, 8), 0x55555555u});
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_EQ(calls(), (std::vector<std::string>{"draw_shaded_line(0,0,31,8,0,992)",
                                                 "draw_shaded_line(8,0,992,8,8,31744)"}));
}

TEST_F(GpuFront, a_colour_word_that_looks_like_the_end_marker_ends_a_shaded_polyline)
{
    // The third word is where the second vertex's colour would be, so the line ends with one
    // vertex and no segment.
    gp0({0x58000000u, vertex(0, 0), 0x55555555u});
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_TRUE(calls().empty());
}

TEST_F(GpuFront, a_polyline_start_counts_as_a_draw_command)
{
    // The counters run on from earlier commands, so only the growth is compared.
    const uint64_t draws = gp0_draw_count;
    const uint32_t count = gp0_opcode_count[0x4A];
    // No vertex follows, so the counting and the semi-transparency call must come from the command
    // word itself.
    gp0({0x4A000000u, 0x55555555u});
    EXPECT_EQ(gp0_draw_count, draws + 1);
    EXPECT_EQ(gp0_opcode_count[0x4A], count + 1);
    EXPECT_EQ(calls({"set_semi_transparency"}), std::vector<std::string>{"set_semi_transparency(1,0)"});
}

// ---- the roads into the port ----

TEST_F(GpuFront, cpu_stores_to_the_gp0_port_draw_through_the_bus)
{
    g_b = &SW_BACKEND;
    // Blue F8h becomes 31 << 10 = 0x7C00. The fill is 16x2 from (32, 4), so (47, 5) is its last
    // pixel and (48, 5) lies outside.
    for (uint32_t w : {0x02F80000u, vertex(32, 4), 0x00020010u}) psx_write_word(0x1F801810u, w);
    EXPECT_EQ(gp0_cmd_source_addr, 0x1F801810u);
    EXPECT_EQ(px(32, 4), 0x7C00);
    EXPECT_EQ(px(47, 5), 0x7C00);
    EXPECT_EQ(px(48, 5), 0);
}

TEST_F(GpuFront, dma_fed_words_name_their_ram_address_and_draw_the_same)
{
    g_b = &SW_BACKEND;
    const uint32_t packet[] = {0x2000F800u, vertex(0, 0), vertex(4, 0), vertex(0, 4)};
    for (uint32_t i = 0; i < 4; ++i) {
        gp0_next_source_addr = 0x00012340u + 4 * i; // as DMA channel 2 sets it per word
        gpu_write_gp0(packet[i]);
    }
    EXPECT_EQ(gp0_cmd_source_addr, 0x00012340u) << "the command keeps the address of its first word";
    // The right and bottom edges are left out: row y covers x = 0 to 3 - y, and row 4 would be
    // empty. The scan goes on to x = 7 to catch pixels drawn too far.
    const int row_lengths[] = {4, 3, 2, 1};
    for (int y = 0; y < 4; ++y) {
        int n = 0;
        for (int x = 0; x < 8; ++x) n += px(x, y) == 0x03E0;
        EXPECT_EQ(n, row_lengths[y]) << "row " << y;
    }
}

// What a run of words leaves: the backend calls, VRAM, the GPU state record,
// the trace records it appended and the word count.
struct IntakeOutcome {
    std::vector<std::string> calls;
    std::vector<uint16_t> vram_copy;
    std::vector<uint8_t> state;
    std::vector<Gp0RingRecord> records;
    uint64_t words;
    bool operator==(const IntakeOutcome& o) const
    {
        // The record counts are compared before the bytes, because memcmp with the longer length
        // would read past the end of the shorter vector.
        return calls == o.calls && vram_copy == o.vram_copy && state == o.state && words == o.words &&
               records.size() == o.records.size() &&
               std::memcmp(records.data(), o.records.data(), records.size() * sizeof(Gp0RingRecord)) == 0;
    }
};

TEST_F(GpuFront, a_block_of_words_does_exactly_what_the_same_words_one_by_one_do)
{
    // Commands of every intake state: a fill, textured and shaded triangles,
    // a quad, a drawing-mode word, a polyline, an upload and a copy.
    const std::vector<uint32_t> stream = {
        0x02102030u, 0x00000000u, 0x00100020u,
        0x24808080u, vertex(2, 2), 0x01F00000u, vertex(30, 4), 0x00080010u, vertex(8, 28), 0x00001000u,
        0x30FF0000u, vertex(40, 0), 0x0000FF00u, vertex(60, 20), 0x000000FFu, vertex(36, 30),
        0xE1000205u,
        0x2800FF00u, vertex(70, 0), vertex(90, 2), vertex(68, 20), vertex(92, 24),
        0x4800FFFFu, vertex(0, 40), vertex(20, 44), vertex(10, 60), 0x55555555u,
        0xA0000000u, vertex(100, 0), 0x00020003u, 0x7FFF001Fu, 0x03E07C00u, 0x12345678u,
        0x80000000u, vertex(0, 0), vertex(200, 0), 0x00200040u,
        0x26404040u, vertex(3, 50), 0x01F00000u, vertex(40, 52), 0x00000010u, vertex(6, 70), 0x00101000u,
    };
    constexpr uint32_t kFirst = 0x00012340u;
    // Sends the stream from a fresh fixture and collects the outcome. The splits are rising end
    // positions, each block starting where the last one ended; a 0 sends all remaining words
    // singly.
    const auto run = [&](const std::vector<uint32_t>& splits) {
        SetUp();
        // Both counters carry on from run to run, so they are noted here and subtracted later;
        // otherwise two equal runs would compare as different.
        const uint64_t seq0 = gp0_ring_seq, words0 = gp0_write_count;
        uint32_t at = 0;
        for (uint32_t end : splits) {
            if (end == 0) { // the words one by one, as the bus hands them over
                for (; at < stream.size(); ++at) {
                    gp0_next_source_addr = kFirst + 4 * at;
                    gpu_write_gp0(stream[at]);
                }
                break;
            }
            gpu_write_gp0_block(stream.data() + at, end - at, kFirst + 4 * at);
            at = end;
        }
        IntakeOutcome o{g_calls, std::vector<uint16_t>(gpu_vram(), gpu_vram() + kVramWidth * kVramHeight),
                        std::vector<uint8_t>(kGpuSnapshotBytes), {}, gp0_write_count - words0};
        gpu_snapshot_write(o.state.data());
        // The records, numbered from the run's first.
        for (uint64_t k = seq0; k < gp0_ring_seq; ++k) {
            // The mask wraps the running number into the ring, which needs a power-of-two ring
            // size and a run that leaves fewer records than the ring holds.
            o.records.push_back(gp0_ring[k & (kGp0RingRecords - 1)]);
            o.records.back().seq -= uint32_t(seq0);
        }
        return o;
    };
    const IntakeOutcome one_by_one = run({0});
    // Without any records, the comparison of the traces below would pass without testing them.
    EXPECT_FALSE(one_by_one.records.empty());
    const uint32_t n = uint32_t(stream.size());
    // Commands start at words 0, 3, 10, 16, 17, 22, 27, 33 and 37. Ends at 2, 5 and 11 thus cut
    // commands apart, 30 falls between the upload's header and its pixels, and the empty block at
    // 9 comes while a triangle waits for its last word.
    const struct {
        const char* name;
        std::vector<uint32_t> splits;
    } kCases[] = {
        {"the whole stream in one block", {n}},
        {"blocks ending inside commands and inside the upload", {2, 5, 11, 27, 30, 33, n}},
        {"single-word blocks", [n] {
             std::vector<uint32_t> v;
             // Starts at 1, since an end of 0 would choose the word-by-word path.
             for (uint32_t i = 1; i <= n; ++i) v.push_back(i);
             return v;
         }()},
        {"an empty block between two", {9, 9, n}},
    };
    for (const auto& c : kCases) EXPECT_TRUE(run(c.splits) == one_by_one) << c.name;
    EXPECT_EQ(gp0_next_source_addr, kFirst + 4 * (n - 1)) << "the port names the last word's address";
}

TEST_F(GpuFront, the_execution_phase_is_gp0_while_a_word_is_processed_and_restored_after)
{
    g_exec_phase = 2;
    int seen = -1;
    // The backend slot takes a plain function, so the lambda cannot capture seen and reaches it
    // through this static pointer.
    static int* s_seen;
    s_seen = &seen;
    GPUBackend probe = kRecordingBackend;
    probe.fill_rect = [](int, int, int, int, uint16_t) { *s_seen = g_exec_phase; };
    g_b = &probe;
    gp0({0x02000000u, 0, 0x00010010u});
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(g_exec_phase, 2);
    // The probe is a local object; the global pointer must leave it before the test returns.
    g_b = &kRecordingBackend;
}

} // namespace
