// The plain road of flat-textured triangles (24h-27h) against the general
// one: with the software backend's own table the front end takes the plain
// road whenever the machine allows it; with a copy of that table (same
// slots, another address) it always takes the general one. Under each
// machine setting below, the same command words must leave the same trace
// and census records, counters, drawing environment, backend state, guest
// loads, state section and VRAM either way.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "runtime/gpu/sw_raster.h"
#include "runtime/gpu/wide_surface.h"
#include "runtime/gpu/ws.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

using Seen = std::vector<uint64_t>;

uint32_t vertex(int x, int y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

// One triangle command: its opcode's low bits (semi-transparent, raw), its
// corners and where it stands in the drawing area (8..199 x 0..149, offset
// by (5, 3)).
struct Triangle {
    const char* what;
    uint32_t low_bits;
    int x[3], y[3];
};

const Triangle kTriangles[] = {
    {"inside, modulated", 0, {20, 60, 30}, {20, 25, 70}},
    {"inside, semi-transparent", 2, {40, 90, 50}, {30, 35, 80}},
    {"inside, raw", 1, {10, 40, 12}, {50, 52, 90}},
    {"inside, semi-transparent and raw", 3, {70, 120, 80}, {60, 64, 110}},
    {"too wide by one", 0, {-600, 424, 0}, {10, 20, 30}},
    {"as wide as allowed", 0, {-600, 423, 0}, {10, 20, 30}},
    {"too tall by one", 0, {10, 20, 30}, {-300, 212, 0}},
    {"left of the area", 0, {-40, -10, -20}, {10, 20, 30}},
    {"touching the area's left edge", 0, {-40, 3, -20}, {10, 20, 30}},
    {"right of the area", 0, {196, 230, 210}, {10, 20, 30}},
    {"above the area", 0, {10, 20, 30}, {-40, -4, -20}},
    {"below the area", 0, {10, 20, 30}, {148, 160, 170}},
    {"overhanging left", 0, {-30, 20, 10}, {40, 50, 60}},
    {"overhanging right", 0, {150, 380, 200}, {40, 50, 60}},
    {"corners wrapping at 11 bits", 0, {2040, 2047, 2030}, {20, 30, 40}},
};

// The words of triangle t with texture attributes that vary with n.
std::vector<uint32_t> command(const Triangle& t, uint32_t n)
{
    const uint32_t colour = 0x304050u + 0x0B0907u * n;
    const uint32_t clut = (480u + (n & 7)) << 6 | (n & 15);
    const uint32_t page = (10u + (n & 3)) | (n & 1) << 4 | (n & 3) << 5 | (n % 3) << 7 | (n & 1) << 8;
    const uint32_t uv = (n * 37) & 0xFF;
    return {(0x24u | t.low_bits) << 24 | colour,
            vertex(t.x[0], t.y[0]),
            clut << 16 | uv << 8 | uv,
            vertex(t.x[1], t.y[1]),
            page << 16 | (uv + 30) << 8 | uv,
            vertex(t.x[2], t.y[2]),
            uv << 8 | (uv + 30)};
}

// A machine setting the plain road must notice (apply) and undo (clear).
struct Setting {
    const char* what;
    void (*apply)();
};

const Setting kSettings[] = {
    {"plain", [] {}},
    {"no guest context", [] { debug_cpu_ptr = nullptr; }},
    {"load/store trace recording", [] { g_ls_mode = 1; }},
    {"census off", [] { ws_census_on = 0; }},
    {"precise geometry on", [] { Corvalith::GTE::s_geom_enabled = 1; }},
    {"texture correction on", [] { s_texture_correction_enabled = 1; }},
    {"widescreen squash", [] {
         ws_mode = 1;
         ws_xnum = 3;
         ws_xden = 4;
     }},
    {"native-wide", [] { ws_mode = 2; }},
    {"wide surface selected", [] {
         sw_wide_configure(416, 48);
         (void)sw_wide_set_target(0);
     }},
};

class Gp0TexturedRoad : public ::testing::Test {
protected:
    void TearDown() override { restore(); }

    static void restore()
    {
        g_b = &SW_BACKEND;
        mini_host_reset();
        debug_cpu_ptr = nullptr;
        g_ls_mode = 0;
        s_ls_trace_n = 0;
        ws_census_on = 1;
        Corvalith::GTE::s_geom_enabled = 0;
        s_texture_correction_enabled = 0;
        ws_mode = 0;
        ws_xnum = ws_xden = 1;
        sw_wide_configure(0, 0);
        gp0_ot_rank = -1;
    }

    // Everything the words can change, after sending them with the table
    // given under the setting given.
    static Seen run(const GPUBackend* table, const Setting& s)
    {
        static CPUState cpu;
        restore();
        sw_renderer_set_scale(1);
        gpu_write_gp1(0x00000000u);
        uint16_t* v = gpu_vram();
        for (int i = 0; i < kVramWidth * kVramHeight; ++i) v[i] = uint16_t(i * 2654435761u >> 13);
        for (uint32_t w : {0xE3000008u, 0xE4000000u | 149u << 10 | 199u, 0xE5000000u | 3u << 11 | 5u})
            gpu_write_gp0(w);
        std::memcpy(&scratchpad[0x176], "\x34\x12", 2);
        std::memcpy(&scratchpad[0x186], "\xCD\xAB", 2);
        cpu = CPUState{};
        cpu.gpr[31] = 0x80012344u;
        debug_cpu_ptr = &cpu;
        g_debug_last_store_pc = 0x80023450u;
        g_debug_current_func_addr = 0x80034560u;
        gp0_ot_rank = 17;
        s_bg_phase_frame = 0xFFFFFFFFu;
        s_bg_phase_over = false;
        ws_ovh_frame = -1;
        ws_ovh_count = ws_ovh_prev = 0;
        ws_last_ovh_stamp = ws_sust_ovh_stamp = -1000;
        s.apply();
        g_b = table;

        const uint64_t ring_seq = gp0_ring_seq, census_seq = ws_census_seq;
        const uint32_t ring_head = gp0_ring_head;
        // Counters that no reset clears count from here.
        const std::vector<uint64_t> opcodes(gp0_opcode_count + 0x24, gp0_opcode_count + 0x28);
        const uint64_t draws = gp0_draw_count, perspective = uint64_t(g_perspective_triangles);
        // Four rounds, more than a queue run, the frame advancing between
        // rounds (its first command resets the background phase). The
        // backend's per-triangle state after each command shows which
        // triangles were drawn.
        Seen seen;
        uint32_t n = 0;
        for (int round = 0; round < 4; ++round) {
            s_frame_count = 40 + uint64_t(round);
            for (const Triangle& t : kTriangles) {
                const std::vector<uint32_t> words = command(t, n++);
                for (size_t i = 0; i < words.size(); ++i) {
                    gp0_next_source_addr = 0x00100000u + 0x40u * n + 4u * uint32_t(i);
                    gpu_write_gp0(words[i]);
                }
                seen.insert(seen.end(), {g_mod_r, g_mod_g, g_mod_b, uint64_t(g_raw_texture),
                                         uint64_t(g_semi_trans_enabled), uint64_t(g_semi_trans_mode)});
            }
        }

        const auto add_bytes = [&seen](const void* p, size_t bytes) {
            const auto* b = static_cast<const uint8_t*>(p);
            seen.insert(seen.end(), b, b + bytes);
        };
        seen.push_back(gp0_ring_seq - ring_seq);
        for (uint64_t i = 0; i < gp0_ring_seq - ring_seq; ++i) {
            Gp0RingRecord r = gp0_ring[(ring_head + i) & (kGp0RingRecords - 1)];
            r.seq -= uint32_t(ring_seq); // the runs start at different points of the ring
            add_bytes(&r, sizeof r);
        }
        seen.push_back(ws_census_seq - census_seq);
        for (uint64_t i = census_seq; i < ws_census_seq; ++i)
            add_bytes(&ws_census[i & (kGp0CensusRecords - 1)], sizeof(Gp0CensusRecord));
        seen.push_back(s_ls_trace_n);
        for (uint32_t i = 0; i < s_ls_trace_n && i < kPsxLsTraceSize; ++i)
            seen.insert(seen.end(), {s_ls_trace[i].address, s_ls_trace[i].value});
        for (int op = 0; op < 4; ++op) seen.push_back(gp0_opcode_count[0x24 + op] - opcodes[size_t(op)]);
        seen.insert(seen.end(), {gp0_draw_count - draws, s_bg_phase_frame, uint64_t(s_bg_phase_over),
                                 uint64_t(ws_ovh_frame), uint64_t(ws_ovh_count), uint64_t(ws_ovh_prev),
                                 uint64_t(ws_last_ovh_stamp), uint64_t(ws_sust_ovh_stamp)});
        seen.insert(seen.end(), {uint64_t(texpage_x), uint64_t(texpage_y), uint64_t(semi_transparency),
                                 uint64_t(texpage_colors)});
        seen.insert(seen.end(), {g_mod_r, g_mod_g, g_mod_b, uint64_t(g_raw_texture), uint64_t(g_semi_trans_enabled),
                                 uint64_t(g_semi_trans_mode), uint64_t(g_precise_valid),
                                 uint64_t(g_perspective_valid), uint64_t(g_perspective_triangles) - perspective});
        add_bytes(g_precise_x16, sizeof g_precise_x16);
        add_bytes(g_precise_y16, sizeof g_precise_y16);
        add_bytes(g_perspective_q, sizeof g_perspective_q);
        uint8_t state[kGpuSnapshotBytes];
        gpu_snapshot_write(state);
        add_bytes(state, sizeof state);
        add_bytes(gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight);
        g_b = &SW_BACKEND;
        return seen;
    }
};

TEST_F(Gp0TexturedRoad, leaves_what_the_general_road_leaves_under_every_setting)
{
    static const GPUBackend kGeneral = SW_BACKEND; // same slots, another table
    // The rings exist from the first command on; the runs compare from there.
    gpu_write_gp0(0x00000000u);
    for (const Setting& s : kSettings) {
        const Seen general = run(&kGeneral, s);
        const Seen plain = run(&SW_BACKEND, s);
        ASSERT_EQ(plain.size(), general.size()) << s.what;
        size_t first = 0;
        while (first < plain.size() && plain[first] == general[first]) ++first;
        EXPECT_EQ(first, plain.size()) << s.what << ": first difference at " << first;
    }
}

// The rows above compare something: the plain setting draws, records and
// counts every triangle, and the queue really held some of them.
TEST_F(Gp0TexturedRoad, the_plain_setting_queues_records_and_draws)
{
    const uint64_t ring_seq = gp0_ring_seq, draws = gp0_draw_count;
    gpu_write_gp1(0x00000000u);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | 149u << 10 | 199u}) gpu_write_gp0(w);
    uint16_t* v = gpu_vram();
    for (int i = 0; i < kVramWidth * kVramHeight; ++i) v[i] = uint16_t(0x8421u + i);
    for (uint32_t w : command(kTriangles[0], 1)) gpu_write_gp0(w);
    EXPECT_EQ(g_gpu_draw_queued, 1);
    EXPECT_EQ(gp0_ring_seq - ring_seq, 3u);
    EXPECT_EQ(gp0_draw_count - draws, 1u);
    const Gp0RingRecord& r = gp0_ring[(gp0_ring_head - 1) & (kGp0RingRecords - 1)];
    EXPECT_EQ(r.opcode, 0x24);
    EXPECT_EQ(r.words, 7);
    v = gpu_vram();
    int drawn = 0;
    for (int y = 20; y < 70; ++y)
        for (int x = 20; x < 60; ++x) drawn += v[y * kVramWidth + x] != uint16_t(0x8421u + y * kVramWidth + x);
    EXPECT_GT(drawn, 200);
}

} // namespace
