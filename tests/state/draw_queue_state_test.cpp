// Machine states and digests taken while the software backend still holds
// textured triangles back: each is what the same GP0 words give with every
// triangle drawn at once (a copy of the software backend's table, which the
// front end never queues for).
#include "runtime/gpu/draw_queue.h"
#include "tests/state/state_fixture.h"

using namespace state_test;

namespace {

uint32_t vertex(int x, int y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

// Textured triangles over one another, read from a 15-bit page at x = 640,
// some semi-transparent: fewer than a run, so they stay queued.
void send_triangles()
{
    uint16_t* v = gpu_vram();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) v[y * kVramWidth + 640 + x] = uint16_t(x * 1021 + y * 77) | 1;
    gpu_write_gp1(0x01000000u); // whatever command the filled machine was collecting ends
    for (uint32_t w : {0xE1000000u, 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u}) gpu_write_gp0(w);
    const uint32_t page = (10u | 2u << 7) << 16;
    for (int i = 0; i < 5; ++i) {
        const uint32_t op = (0x24u + uint32_t(i & 3)) << 24;
        const int x = 40 + 6 * i, y = 100 + 4 * i;
        for (uint32_t w : {op | (0x603020u + 0x081008u * uint32_t(i)), vertex(x, y), 0u, vertex(x + 20, y + 3),
                           page | 31u, vertex(x + 2, y + 24), 31u << 8})
            gpu_write_gp0(w);
    }
}

struct Taken {
    const char* name;
    Bytes (*take)();
};

const Taken kTaken[] = {
    {"machine image", [] { return memory_image(); }},
    {"image saved incrementally from the dirty rows",
     [] {
         // The baseline it builds on was saved before the triangles (see
         // take below); the rows it copies are the ones they changed.
         Bytes b = memory_image();
         EXPECT_EQ(s_last_vram_incremental, 1);
         b.push_back(uint8_t(s_last_vram_dirty_rows));
         return b;
     }},
    {"audio-visual digest",
     [] {
         const uint32_t d = netplay_av_digest();
         return Bytes{uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
     }},
};

class DrawQueueState : public StateTest {
protected:
    void TearDown() override
    {
        g_b = &SW_BACKEND;
        g_psx_vram_dirty_tracking = 0;
        StateTest::TearDown();
    }

    Bytes take(const GPUBackend* table, const Taken& t, bool incremental)
    {
        StateTest::TearDown();
        SetUp();
        fill_machine(7);
        if (incremental) {
            g_psx_vram_dirty_tracking = 1;
            (void)memory_image(); // the baseline the next save builds on
        }
        g_b = table;
        send_triangles();
        EXPECT_EQ(g_gpu_draw_queued > 0, table == &SW_BACKEND) << t.name;
        Bytes b = t.take();
        g_b = &SW_BACKEND;
        return b;
    }
};

TEST_F(DrawQueueState, states_and_digests_taken_mid_queue_match_drawing_at_once)
{
    static const GPUBackend kAtOnce = SW_BACKEND;
    for (const Taken& t : kTaken) {
        const bool incremental = &t == &kTaken[1];
        const Bytes expected = take(&kAtOnce, t, incremental);
        const Bytes seen = take(&SW_BACKEND, t, incremental);
        EXPECT_EQ(first_difference(seen, expected), "") << t.name;
        EXPECT_EQ(g_gpu_draw_queued, 0) << t.name;
    }
}

} // namespace
