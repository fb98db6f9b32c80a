// Precise vertices and perspective weights through the GP0 front end: what
// the backend's two per-triangle slots receive for triangles and quads whose
// vertex words carry precise records in RAM.
#include <gtest/gtest.h>

#include <vector>

#include "tests/runtime/gpu/gpu_front_fixture.h"
#include "tests/runtime/gpu/gte_fixture.h"

namespace {

using namespace gpu_front_test;

struct PreciseCall {
    int valid;
    int xy[6];
};
struct PerspectiveCall {
    int valid;
    float q[3];
};

std::vector<PreciseCall> g_precise;
std::vector<PerspectiveCall> g_perspective;

void spy_precise(int valid, int x0, int y0, int x1, int y1, int x2, int y2)
{
    g_precise.push_back({valid, {x0, y0, x1, y1, x2, y2}});
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void spy_perspective(int valid, float q0, float q1, float q2)
{
    g_perspective.push_back({valid, {q0, q1, q2}});
    sw_set_perspective_triangle(valid, q0, q1, q2);
}

GPUBackend make_spy_backend()
{
    GPUBackend b = kRecordingBackend;
    b.set_precise_triangle = spy_precise;
    b.set_perspective_triangle = spy_perspective;
    return b;
}
const GPUBackend kSpyBackend = make_spy_backend();

constexpr uint32_t kPacket = 0x80040000u; // guest address of a command's word 0
constexpr int32_t fx(double v) { return int32_t(v * 65536.0); }

class PreciseVertices : public GpuFront {
protected:
    void SetUp() override
    {
        gte_test_reset();
        GpuFront::SetUp();
        g_b = &kSpyBackend;
        g_precise.clear();
        g_perspective.clear();
    }
    void TearDown() override
    {
        GpuFront::TearDown();
        gte_test_reset();
    }

    // A precise record for word i of the packet.
    static void record(int i, uint32_t word, double x, double y, int16_t z = 0)
    {
        s_ram[((kPacket >> 2) + uint32_t(i)) & 0x7FFFFu] =
            PGXPValue{fx(x), fx(y), z, uint16_t(z ? kPgxpValidXYZ : kPgxpValidXY), word, s_gen};
    }

    // Sends a command as if its words came from the packet in RAM.
    static void send(std::initializer_list<uint32_t> words)
    {
        gp0_next_source_addr = kPacket;
        gp0(words);
    }
};

TEST_F(PreciseVertices, with_precise_geometry_off_both_slots_get_validity_0)
{
    send({0x24808080u, vertex(10, 10), 0, vertex(50, 10), 0x0001, vertex(10, 50), 0x0002}); // textured
    ASSERT_EQ(g_precise.size(), 1u);
    EXPECT_EQ(g_precise[0].valid, 0);
    ASSERT_FALSE(g_perspective.empty());
    for (const PerspectiveCall& c : g_perspective) EXPECT_EQ(c.valid, 0);
}

TEST_F(PreciseVertices, vertices_without_records_give_validity_0_even_from_ram)
{
    builtin_pgxp_activate();
    send({0x20FFFFFFu, vertex(10, 10), vertex(50, 10), vertex(10, 50)});
    ASSERT_EQ(g_precise.size(), 1u);
    EXPECT_EQ(g_precise[0].valid, 0);
}

// The found vertex moves by the drawing offset like its integer twin; the
// others are sent at their integer positions.
TEST_F(PreciseVertices, one_found_vertex_makes_the_triangle_valid)
{
    builtin_pgxp_activate();
    gp0(0xE5000000u | (7u << 11) | 5u); // drawing offset (5, 7)
    record(2, vertex(50, 10), 50.25, 10.5);
    send({0x20FFFFFFu, vertex(10, 10), vertex(50, 10), vertex(10, 50)});
    ASSERT_EQ(g_precise.size(), 1u);
    EXPECT_EQ(g_precise[0].valid, 1);
    const int want[6] = {fx(15), fx(17), fx(55.25), fx(17.5), fx(15), fx(57)};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g_precise[0].xy[k], want[k]) << k;
}

TEST_F(PreciseVertices, a_quads_second_triangle_takes_vertices_2_1_3)
{
    builtin_pgxp_activate();
    const uint32_t v[4] = {vertex(10, 10), vertex(50, 10), vertex(10, 50), vertex(50, 50)};
    for (int k = 0; k < 4; ++k) record(1 + k, v[k], 10 + 40 * (k & 1) + 0.125 * (k + 1), 10 + 40 * (k >> 1) + 0.25);
    send({0x28FFFFFFu, v[0], v[1], v[2], v[3]});
    ASSERT_EQ(g_precise.size(), 2u);
    const int second[6] = {fx(10.375), fx(50.25), fx(50.25), fx(10.25), fx(50.5), fx(50.25)};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g_precise[1].xy[k], second[k]) << k;
    EXPECT_EQ(g_precise[0].xy[4], fx(10.375)) << "P2 closes the first triangle";
}

TEST_F(PreciseVertices, depths_give_perspective_weights_normalised_to_the_nearest)
{
    builtin_pgxp_activate();
    // Textured triangle: words 1, 3 and 5 are the vertices.
    const uint32_t v[3] = {vertex(10, 10), vertex(50, 10), vertex(10, 50)};
    const int16_t z[3] = {100, 200, 400};
    for (int k = 0; k < 3; ++k) record(1 + 2 * k, v[k], 10 + 40 * (k == 1), 10 + 40 * (k == 2), z[k]);
    send({0x24808080u, v[0], 0, v[1], 0x0001, v[2], 0x0002});
    ASSERT_FALSE(g_perspective.empty());
    const PerspectiveCall& last = g_perspective.back();
    EXPECT_EQ(last.valid, 1);
    EXPECT_FLOAT_EQ(last.q[0], 1.0f);
    EXPECT_FLOAT_EQ(last.q[1], 0.5f);
    EXPECT_FLOAT_EQ(last.q[2], 0.25f);

    // A vertex without depth, or a speculative GTE run, gives no weights.
    record(3, v[1], 50, 10);
    g_perspective.clear();
    send({0x24808080u, v[0], 0, v[1], 0x0001, v[2], 0x0002});
    EXPECT_EQ(g_perspective.back().valid, 0);
    record(3, v[1], 50, 10, 200);
    Corvalith::GTE::s_speculative_depth = 1;
    g_perspective.clear();
    send({0x24808080u, v[0], 0, v[1], 0x0001, v[2], 0x0002});
    EXPECT_EQ(g_perspective.back().valid, 0);
}

} // namespace
