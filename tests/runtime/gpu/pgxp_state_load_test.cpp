// A machine state load forgets every precise value: after it, vertex lookups
// fall back to whole pixels (from memory and from the screen cache alike)
// until the GTE projects new coordinates. Links the state library.
#include "tests/state/state_fixture.h"

#include "tests/runtime/gpu/gte_fixture.h"

using namespace state_test;

namespace {

class PgxpStateLoad : public StateTest {
protected:
    void SetUp() override
    {
        gte_test_reset();
        StateTest::SetUp();
    }
    void TearDown() override
    {
        StateTest::TearDown();
        gte_test_reset();
    }
};

constexpr uint32_t kPacket = 0x80030000u;

TEST_F(PgxpStateLoad, after_a_load_every_lookup_falls_back_to_whole_pixels)
{
    builtin_pgxp_activate();
    CPUState& cpu = g_mini_cpu;
    // (20, 40) at n = 0.5 with OFX 0.25, OFY 0.5: screen (10, 20), precise (10.25, 20.5).
    gte_set_all(cpu, {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 500}, {C(kGteOfx), 0x4000},
                      {C(kGteOfy), 0x8000}, {D(kGteVxy0), xy(20, 40)}, {D(kGteVz0), 1000}});
    gte_execute(&cpu, 0x01 | kSf);
    const uint32_t word = gte_read_data(&cpu, kGteSxy2);
    psx_write_word(kPacket, word);
    gte_precision_store_word(kPacket, kGteSxy2);
    const Bytes image = memory_image();

    int x, y, z;
    EXPECT_EQ(pgxp_get_precise_vertex(kPacket, word, 10, 20, &x, &y, &z), 2);
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, word, 10, 20, &x, &y, &z), 1);

    ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu), 1);
    EXPECT_EQ(pgxp_get_precise_vertex(kPacket, word, 10, 20, &x, &y, &z), 0);
    EXPECT_EQ(x, 10 * 65536);
    EXPECT_EQ(y, 20 * 65536);
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, word, 10, 20, &x, &y, &z), 0);
    EXPECT_EQ(Corvalith::GTE::s_geom_miss_unrec, 2u) << "both lookups found the cache cell outdated";

    gte_execute(&cpu, 0x01 | kSf); // projecting again brings precision back
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, word, 10, 20, &x, &y, &z), 1);
    EXPECT_EQ(x, 10 * 65536 + 0x4000);
}

} // namespace
