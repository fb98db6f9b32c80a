// GPU linked lists as the game sends them through DMA channel 2: how a list
// ends. Other list rules (counting, timing, the mods' window) are the DMA
// tests'.
#include "tests/runtime/devices/devices_fixture.h"

using namespace devices_test;
using gpu_front_test::px;
using gpu_front_test::vertex;

namespace {

class GpuDmaList : public DevicesTest {};

// A node at `at` with a 16x1 fill packet at row y, whose header points at next.
void put_fill_node(uint32_t at, uint32_t next, int y)
{
    put_ram_word(at, 0x03000000u | next);
    put_ram_word(at + 4, 0x020000F8u);
    put_ram_word(at + 8, vertex(0, y));
    put_ram_word(at + 12, vertex(16, 1));
}

TEST_F(GpuDmaList, any_next_address_with_bit_23_set_ends_the_list)
{
    struct Case {
        uint32_t next;     // the first node's next address
        bool walks_on;     // the node at RAM 0 is drawn
        uint32_t madr_after;
    } cases[] = {
        {0xFFFFFFu, false, 0xFFFFFFu},
        {0x800000u, false, 0x800000u},
        {0xFF0000u, false, 0xFF0000u},
        {0xF00000u, false, 0xF00000u}, // the mods' window holds nothing
        {0x200000u, true, 0xFFFFFFu},  // bit 23 clear: a mirror of RAM 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "next 0x" << c.next);
        SetUp();
        g_b = &SW_BACKEND;
        put_fill_node(0x3000, c.next, 0);
        put_fill_node(0x0, 0xFFFFFFu, 10);
        reg_write(kDpcr, kAllChannelsOn);
        start_channel(2, 0x3000u, 0, kToDevice | kList);
        EXPECT_EQ(px(0, 0), 0x1F);
        EXPECT_EQ(px(0, 10), c.walks_on ? 0x1F : 0);
        EXPECT_EQ(reg_read(madr_of(2)), c.madr_after);
        run(c.walks_on ? 8 : 4);
        EXPECT_FALSE(busy(2));
    }
}

} // namespace
