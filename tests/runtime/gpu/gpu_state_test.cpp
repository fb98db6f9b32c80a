// The GPU state section: its exact size and byte-exact round trip, commands
// taken mid-way that resume after a load, the renderer state a load brings
// back, records refused as a whole, and the VRAM dirty rows checked against
// a full comparison of VRAM.
#include "tests/runtime/gpu/gpu_front_fixture.h"

#include <cstdlib>

using namespace gpu_front_test;

namespace {

// The record is written straight from the GPU globals, so two snapshots compared byte for byte
// reveal a change in any field the record carries.
std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> buf(kGpuSnapshotBytes);
    gpu_snapshot_write(buf.data());
    return buf;
}

// Stores the value low byte first, whatever the host's byte order. The offset is not checked, so
// all four bytes must lie inside the buffer; negative fields are passed as two's complement,
// 0xFFFFFFFF for -1.
void put_i32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}
// Touches two bytes only, so the field that follows a 16-bit one keeps its good value and the
// refusal can be pinned on the patched field.
void put_u16(std::vector<uint8_t>& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// A state with every part of the record away from its reset value.
void build_busy_state()
{
    gpu_write_gp1(0x08000035u);
    gpu_write_gp1(0x05000000u | (16u << 10) | 320u);
    gpu_write_gp1(0x06000000u | (3000u << 12) | 600u);
    gpu_write_gp1(0x07000000u | (250u << 10) | 20u);
    gpu_write_gp1(0x03000000u);
    gpu_write_gp1(0x04000002u);
    gpu_write_gp1(0x10000007u);
    gpu_write_gp0(0xE10003A5u);
    gpu_write_gp0(0xE2012345u);
    gpu_write_gp0(0xE3000000u | (10u << 10) | 20u);
    gpu_write_gp0(0xE4000000u | (400u << 10) | 600u);
    // Bits 11-21 are the signed y offset; all ones there mean -1, with x = 5 in the low bits. The
    // round trip test checks that the sign survives.
    gpu_write_gp0(0xE5000000u | 0x3FF800u | 5u);
    gpu_write_gp0(0xE6000001u);
    // A VRAM read of 3x2 pixels at (3, 4). The single GPUREAD below takes two of the six pixels,
    // which leaves the transfer active with its cursor inside the first row.
    gpu_write_gp0(0xC0000000u);
    gpu_write_gp0(vertex(3, 4));
    gpu_write_gp0(0x00020003u);
    (void)gpu_read_gpuread();
    // Has to be set before the command word: the quad's first word takes it over as
    // gp0_cmd_source_addr, which the round trip test reads back.
    gp0_next_source_addr = 0x00045670u;
    // Opcode 0x2C needs 9 words and gets 2 here. The bad-record rows for the collected and needed
    // counts build on exactly these numbers.
    gpu_write_gp0(0x2C808080u); // a textured quad half collected
    gpu_write_gp0(vertex(1, 1));
}

TEST(GpuStateSize, the_record_measures_288_bytes)
{
    // With both pointers null the cursor has nowhere to copy to or from, so the walk over the
    // fields only adds up their sizes.
    pst_cursor measure{nullptr, nullptr, 0};
    gpu_snap_emit(&measure);
    EXPECT_EQ(measure.count, 288u);
    gpu_snap_emit(nullptr); // nothing happens
}

TEST_F(GpuFront, a_record_round_trips_byte_exactly)
{
    build_busy_state();
    const std::vector<uint8_t> saved = snapshot();
    gpu_write_gp1(0x00000000u);
    // Guards the test itself: if the reset left the state as it was, the load could do nothing and
    // the comparison below would still pass.
    ASSERT_NE(snapshot(), saved);
    ASSERT_EQ(gpu_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(gp0_state, kGp0Params);
    EXPECT_EQ(gp0_cmd_source_addr, 0x00045670u);
    EXPECT_EQ(draw_offset_y, -1);
}

TEST_F(GpuFront, records_of_the_wrong_length_are_refused_without_change)
{
    build_busy_state();
    const std::vector<uint8_t> before = snapshot();
    // Larger than either wrong length, so the refusal comes from the length argument and not from
    // reading past the allocation. The third call has the right length but no data.
    std::vector<uint8_t> other(290, 0);
    EXPECT_EQ(gpu_snapshot_read(other.data(), 287), 0);
    EXPECT_EQ(gpu_snapshot_read(other.data(), 289), 0);
    EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
    EXPECT_EQ(snapshot(), before);
}

// One patch to a good record. The offset is a byte position in the 288-byte layout, so moving a
// field in the record means updating these rows.
struct BadRecordCase {
    const char* name;
    size_t offset;
    int width; // 2 or 4 bytes
    uint32_t value;
};

TEST_F(GpuFront, records_with_indices_outside_their_ranges_are_refused_whole)
{
    // The values are judged against what build_busy_state leaves: 2 of 9 words collected and a 3x2
    // read in progress. A collected count of 9 is refused because it must stay below the 9 needed,
    // and a read column of 3 because the width is 3.
    const BadRecordCase cases[] = {
        {"state machine state 5", 140, 4, 5},
        {"collected beyond the command buffer", 208, 4, 1000},
        {"needed beyond the command buffer", 212, 4, 17},
        {"collecting with nothing collected", 208, 4, 0},
        {"collected not below needed", 208, 4, 9},
        {"negative needed", 212, 4, 0xFFFFFFFFu},
        {"polyline state 3", 240, 4, 3},
        {"texture page x 16", 0, 4, 16},
        {"semi-transparency mode 4", 8, 4, 4},
        {"drawing area right 1024", 56, 4, 1024},
        {"drawing offset x 1024", 64, 4, 1024},
        {"display y 512", 116, 4, 512},
        {"texture window wider than 20 bits", 28, 4, 0x100000},
        {"read cursor past its width", 272, 2, 3},
        {"read width 0 while active", 268, 2, 0},
        {"read active flag 2", 260, 4, 2},
        // The command being collected must be one the remaining words complete.
        {"a command word needing 4 words, not 9", 144, 4, 0x200000F8u},
        {"an unknown opcode being collected", 144, 4, 0xF3000000u},
        {"a polyline opcode being collected", 144, 4, 0x48000000u},
        {"a one-word command being collected", 144, 4, 0x1F000000u},
    };
    build_busy_state();
    const std::vector<uint8_t> good = snapshot();
    // The unpatched record has to load; otherwise a reader that refused everything would pass the
    // whole table.
    ASSERT_EQ(gpu_snapshot_read(good.data(), 288), 1);
    for (const BadRecordCase& c : cases) {
        std::vector<uint8_t> bad = good;
        if (c.width == 4) {
            put_i32(bad, c.offset, c.value);
        } else {
            put_u16(bad, c.offset, uint16_t(c.value));
        }
        // The reset moves the live state away from the record. Without it the good fields of a
        // partly applied record would equal the current ones and go unnoticed.
        gpu_write_gp1(0x00000000u);
        const std::vector<uint8_t> before = snapshot();
        EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name << ": nothing applied";
    }
}

TEST_F(GpuFront, an_upload_record_with_its_cursor_outside_the_block_is_refused)
{
    // After command, position and size the parser waits for pixels: 2x2 pixels are 4 halfwords, so
    // 2 data words are outstanding. That is why 3 words left is a bad value below.
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(vertex(0, 0));
    gpu_write_gp0(0x00020002u); // 2x2, in the pixel stream now
    const std::vector<uint8_t> good = snapshot();
    // Cursor positions count from 0, so a column or row of 2 already lies outside a 2x2 block.
    // Sizes are tried at both ends, width 0 and height 513.
    const BadRecordCase cases[] = {
        {"column at the width", 252, 2, 2},
        {"row at the height", 254, 2, 2},
        {"width 0", 248, 2, 0},
        {"height 513", 250, 2, 513},
        {"x 1024", 244, 2, 1024},
        {"more words left than the block holds", 256, 4, 3},
    };
    for (const BadRecordCase& c : cases) {
        std::vector<uint8_t> bad = good;
        if (c.width == 4) {
            put_i32(bad, c.offset, c.value);
        } else {
            put_u16(bad, c.offset, uint16_t(c.value));
        }
        EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0) << c.name;
    }
    // Shows that the refusals came from the patches, and that a run of refused loads does not stop
    // a good one.
    EXPECT_EQ(gpu_snapshot_read(good.data(), 288), 1);
}

// Feeds `words` after restoring VRAM and the record, and returns the VRAM
// that results.
std::vector<uint16_t> continue_from(const std::vector<uint16_t>& vram_copy, const std::vector<uint8_t>& record,
                                    const std::vector<uint32_t>& words)
{
    // VRAM is put back by hand because the 288-byte record cannot contain it. Without this the
    // second run would draw over the pixels of the first.
    std::memcpy(gpu_vram(), vram_copy.data(), sizeof(uint16_t) * kVramWidth * kVramHeight);
    // An ASSERT_ macro returns without a value, which a function with a result cannot do, so a
    // refused load is reported here and the run goes on.
    EXPECT_EQ(gpu_snapshot_read(record.data(), 288), 1);
    for (uint32_t w : words) gpu_write_gp0(w);
    return std::vector<uint16_t>(gpu_vram(), gpu_vram() + kVramWidth * kVramHeight);
}

// The words before and after the save point together form one complete command; polylines
// therefore end with their 0x55555555 terminator, or the parser would not be idle at the end.
struct ResumeCase {
    const char* name;
    std::vector<uint32_t> before, after;
};

TEST_F(GpuFront, a_command_saved_half_way_resumes_after_a_load)
{
    g_b = &SW_BACKEND;
    // The save points differ in kind: between vertices, between a colour and its vertex, inside
    // pixel data (3x2 pixels are 3 words, 1 sent before the save) and inside a fixed-length
    // command with 2 of its 4 words.
    const ResumeCase cases[] = {
        {"mono polyline", {0x480000F8u, vertex(0, 0), vertex(20, 0)}, {vertex(20, 20), vertex(0, 20), 0x55555555u}},
        {"shaded polyline after a colour", {0x580000F8u, vertex(0, 0), 0x00F800u}, {vertex(30, 5), 0xF80000u, vertex(30, 40), 0x55555555u}},
        {"upload after one word", {0xA0000000u, vertex(100, 100), 0x00020003u, 0x11112222u},
         {0x33334444u, 0x55556666u}},
        {"triangle after two words", {0x200000F8u, vertex(0, 0)}, {vertex(40, 0), vertex(0, 40)}},
    };
    for (const ResumeCase& c : cases) {
        // Each case starts from a fresh fixture. The software backend is selected again afterwards
        // so that the choice holds whatever SetUp does to it.
        SetUp();
        g_b = &SW_BACKEND;
        for (uint32_t w : c.before) gpu_write_gp0(w);
        const std::vector<uint8_t> record = snapshot();
        const std::vector<uint16_t> saved_vram(gpu_vram(), gpu_vram() + kVramWidth * kVramHeight);
        // The reference run finishes the command directly after the save; the second run must give
        // the same pixels although other commands came between.
        const std::vector<uint16_t> straight = continue_from(saved_vram, record, c.after);
        // The reset drops the pending command and a three-word fill then passes through the
        // parser, so the second run cannot lean on leftover globals.
        gpu_write_gp1(0x00000000u); // anything in between
        gpu_write_gp0(0x020000F8u);
        gpu_write_gp0(0);
        gpu_write_gp0(0x01FF0400u);
        const std::vector<uint16_t> resumed = continue_from(saved_vram, record, c.after);
        EXPECT_EQ(gp0_state, kGp0Idle) << c.name;
        EXPECT_TRUE(resumed == straight) << c.name;
        EXPECT_FALSE(resumed == saved_vram) << c.name << ": the rest of the command drew";
    }
}

TEST_F(GpuFront, a_semi_transparent_polyline_saved_between_vertices_blends_after_a_load)
{
    for (int x = 0; x < 8; ++x) gpu_vram()[x] = 0x1084; // (4, 4, 4)
    gp0(0xE1000020u);                             // blend mode 1: background + colour
    // Only the first vertex is in, so nothing is drawn yet; the blend has to come back with the
    // load for the segment that follows.
    gp0({0x4A000080u, vertex(0, 0)});             // semi-transparent polyline, red 16
    const std::vector<uint8_t> record = snapshot();
    gpu_write_gp1(0x00000000u); // the renderer forgets the blend
    ASSERT_EQ(gpu_snapshot_read(record.data(), 288), 1);
    gp0({vertex(3, 0), 0x55555555u});
    // Red 0x80 becomes 16 in 5 bits and is added to the background's 4, giving 20 (0x14), while
    // green and blue stay 4. A lost blend would leave plain red 16.
    for (int x = 0; x <= 3; ++x) EXPECT_EQ(px(x, 0), 0x1094) << "x " << x << ": (20, 4, 4)";
    EXPECT_EQ(px(4, 0), 0x1084);
}

TEST_F(GpuFront, a_loaded_previous_polyline_vertex_anywhere_in_the_int_range_is_measured_without_overflow)
{
    // One vertex is taken, so the record holds (0, 0) as the previous vertex: x in the four bytes
    // at 226, y in those at 230.
    gp0({0x480000F8u, vertex(0, 0)});
    const std::vector<uint8_t> good = snapshot();
    // Each row needs a difference beyond 32 bits: 5 - INT32_MIN is 2147483653, and -5 - INT32_MAX
    // is -2147483652. Computed in int, either would be undefined behaviour.
    const struct {
        size_t offset; // previous x or y
        int32_t value;
        uint32_t next;
    } cases[] = {
        {226, INT32_MIN, vertex(5, 0)},
        {226, INT32_MAX, vertex(-5, 0)},
        {230, INT32_MIN, vertex(0, 5)},
        {230, INT32_MAX, vertex(0, -5)},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> record = good;
        put_i32(record, c.offset, uint32_t(c.value));
        ASSERT_EQ(gpu_snapshot_read(record.data(), 288), 1);
        g_calls.clear();
        gp0(c.next);
        EXPECT_TRUE(calls().empty()) << c.offset << " " << c.value << ": a segment that long is not drawn";
        EXPECT_EQ(polyline_has_prev, 1) << "the vertex is the next segment's start";
    }
}

TEST_F(GpuFront, a_load_gives_the_renderer_back_its_mask_bits_and_texture_window)
{
    g_b = &SW_BACKEND;
    gpu_write_gp0(0xE6000001u); // set bit 15 on every drawn pixel
    // Bits 0-4 are the x mask (0x1F) and bits 10-14 the x offset (3). Both are zeroed after the
    // save, so the values checked below can only come from the load.
    gpu_write_gp0(0xE2000000u | (3u << 10) | 0x1Fu);
    const std::vector<uint8_t> record = snapshot();
    gpu_write_gp0(0xE6000000u);
    gpu_write_gp0(0xE2000000u);
    ASSERT_EQ(gpu_snapshot_read(record.data(), 288), 1);
    EXPECT_EQ(g_tw_mask_x, 0x1F);
    EXPECT_EQ(g_tw_off_x, 3);
    // A single dot in red 0xF8, which is 0x1F in 5 bits; with bit 15 set by the mask setting the
    // pixel reads 0x801F.
    gpu_write_gp0(0x680000F8u);
    gpu_write_gp0(vertex(9, 9));
    EXPECT_EQ(px(9, 9), 0x801F) << "the dot carries the restored mask bit";
}

// The rectangle flips of the draw mode have no field of their own: they
// travel beside texture_disable, and a record without them still loads.
TEST_F(GpuFront, the_draw_mode_flips_survive_a_round_trip)
{
    struct Case {
        uint32_t draw_mode;
        int disable, flip_x, flip_y;
    };
    // Bit 11 of the draw mode is the texture disable, bit 12 the x flip and bit 13 the y flip:
    // 0x2800 sets bits 13 and 11, so disable and y flip without x.
    const Case cases[] = {{0xE1001000u, 0, 1, 0}, {0xE1002800u, 1, 0, 1}, {0xE1003800u, 1, 1, 1}};
    for (const Case& c : cases) {
        gpu_write_gp1(0x00000000u);
        gpu_write_gp0(c.draw_mode);
        const std::vector<uint8_t> record = snapshot();
        gpu_write_gp1(0x00000000u);
        ASSERT_EQ(gpu_snapshot_read(record.data(), 288), 1) << std::hex << c.draw_mode;
        EXPECT_EQ(texture_disable, c.disable) << std::hex << c.draw_mode;
        EXPECT_EQ(texrect_flip_x, c.flip_x) << std::hex << c.draw_mode;
        EXPECT_EQ(texrect_flip_y, c.flip_y) << std::hex << c.draw_mode;
        EXPECT_EQ(snapshot(), record) << std::hex << c.draw_mode;
    }
    // The last case left all three flags set, so loading the value 1 has to clear both flips as
    // well as keep texture_disable.
    std::vector<uint8_t> older = snapshot();
    put_i32(older, 24, 1); // texture_disable alone, as records without the flips hold it
    ASSERT_EQ(gpu_snapshot_read(older.data(), 288), 1);
    EXPECT_EQ(texture_disable, 1);
    EXPECT_EQ(texrect_flip_x | texrect_flip_y, 0);
    put_i32(older, 24, 8); // a bit beyond the three
    EXPECT_EQ(gpu_snapshot_read(older.data(), 288), 0);
}

TEST_F(GpuFront, a_load_gives_the_renderer_back_its_drawing_area)
{
    g_b = &SW_BACKEND;
    gpu_write_gp0(0xE3000000u | (2u << 10) | 2u);
    gpu_write_gp0(0xE4000000u | (5u << 10) | 5u);
    const std::vector<uint8_t> record = snapshot();
    // Replaces the small area before the load. If only the GPU's own fields came back, the 16x16
    // rectangle below would not be clipped to (2, 2)-(5, 5), both corners included.
    gpu_write_gp0(kAreaTopLeft);
    gpu_write_gp0(kAreaBottomRight);
    ASSERT_EQ(gpu_snapshot_read(record.data(), 288), 1);
    gpu_write_gp0(0x600000F8u);
    gpu_write_gp0(vertex(0, 0));
    gpu_write_gp0(0x00100010u);
    EXPECT_EQ(px(1, 1), 0);
    EXPECT_EQ(px(2, 2), 0x1F);
    EXPECT_EQ(px(5, 5), 0x1F);
    EXPECT_EQ(px(6, 6), 0);
}

// ---- VRAM dirty rows ----

TEST_F(GpuFront, dirty_rows_count_what_changed_since_the_baseline)
{
    g_b = &SW_BACKEND;
    g_psx_vram_dirty_tracking = 1;
    s_all = true; // as a state save leaves it
    // A 1x3 upload at row 10: three pixels travel in two words, the last halfword being padding,
    // and rows 10 to 12 are marked. The pending s_all does not turn the count into 512 while
    // tracking is on.
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(vertex(0, 10));
    gpu_write_gp0(0x00030001u);
    gpu_write_gp0(0x00010001u);
    gpu_write_gp0(0x00000001u);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 3);
    for (uint32_t w : {0x02000000u, vertex(0, 0), 0x01FF0010u, 0x02000000u, vertex(0, 511), 0x00010010u}) {
        gpu_write_gp0(w); // rows 0-510, then row 511
    }
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
    g_psx_vram_dirty_tracking = 0;
    s_all = true;
    std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512) << "without tracking every row counts";
}

TEST_F(GpuFront, dirty_rows_cover_every_row_a_full_comparison_finds_changed)
{
    g_b = &SW_BACKEND;
    // The multiplication wraps in 32 bits and the shift keeps the top 15, so neighbouring pixels
    // differ and bit 15 stays clear. On uniform VRAM a copy could leave its target rows unchanged.
    for (int i = 0; i < kVramWidth * kVramHeight; ++i) gpu_vram()[i] = uint16_t(i * 2654435761u >> 17);
    const std::vector<uint16_t> baseline(gpu_vram(), gpu_vram() + kVramWidth * kVramHeight);
    g_psx_vram_dirty_tracking = 1;
    std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    s_all = true;
    // The commands draw into separate row ranges, about 105 rows in total, so a mark missed by one
    // command is not hidden by another's.
    const std::vector<uint32_t> stream = {
        0xA0000000u, vertex(1020, 40), 0x00020006u, 1, 2, 3, 4, 5, 6,           // upload wrapping right
        0x200000F8u, vertex(10, 100), vertex(60, 130), vertex(5, 140),           // triangle
        0x3800F800u, vertex(300, 200), 0xF80000u, vertex(340, 200), 0xF8u, vertex(300, 230), 0xF800u, vertex(340, 230),
        0x0200F800u, vertex(512, 300), 0x00050020u,                              // fill
        0x80000000u, vertex(0, 0), vertex(700, 400), 0x00030008u,                // copy
        0x400000F8u, vertex(900, 470), vertex(950, 480),                         // line
        0x480000F8u, vertex(100, 500), vertex(110, 505), 0x55555555u,            // polyline
        0x700000F8u, vertex(200, 60),                                             // 8x8
    };
    for (uint32_t w : stream) gpu_write_gp0(w);
    int changed = 0;
    for (int row = 0; row < kVramHeight; ++row) {
        const bool differs =
            std::memcmp(&gpu_vram()[row * kVramWidth], &baseline[size_t(row) * kVramWidth], kVramWidth * 2) != 0;
        // One bit per row, 64 rows to a word: row 130 is bit 2 of word 2.
        const bool marked = (gpu_vram_dirty_rows()[row >> 6] >> (row & 63)) & 1u;
        if (differs) {
            ++changed;
            EXPECT_TRUE(marked) << "row " << row << " changed without a mark";
        }
    }
    EXPECT_GT(changed, 100);
    // Since each changed row was found marked above, equal totals mean the marked rows are exactly
    // the changed ones.
    EXPECT_EQ(gpu_vram_dirty_row_count(), changed) << "no row marked that did not change";
}

TEST(GpuDirtyVerify, the_verification_switch_is_on_only_for_a_value_not_starting_with_0)
{
    const struct {
        const char* value; // null: unset
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0x", 0}, {"1", 1}, {"yes", 1}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
        } else {
            unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
        }
        // -1 stands for not read yet and forces a fresh look at the environment. The second call,
        // made after the variable became "1", must still give the first answer; the rows that
        // expect 0 prove it.
        s_verify = -1;
        EXPECT_EQ(gpu_vram_dirty_verify_enabled(), c.on) << (c.value ? c.value : "(unset)");
        setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
        EXPECT_EQ(gpu_vram_dirty_verify_enabled(), c.on) << "read once";
    }
    // Leaves neither the variable nor the remembered answer behind for tests that run later in
    // this process.
    unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
    s_verify = -1;
}

} // namespace
