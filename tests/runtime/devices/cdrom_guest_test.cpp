// A guest program cross-built for the R3000 drives the CD-ROM drive through
// the interpreter as a game's loader would: commands, interrupt flags polled
// and acknowledged, one sector through DMA channel 3 and one through the data
// port, then Pause. What it leaves in RAM must be the image's bytes.
#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/runtime/devices/cdrom_fixture.h"

#if defined(CORVALITH_CDROM_GUEST_IMAGE)
#include "cdrom_guest_program.h"
#endif

namespace {

using namespace cdrom_test;

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kReturnSentinel = 0x80000F00u;

class CdromGuest : public CdromTest {};

TEST_F(CdromGuest, a_guest_loader_reads_sectors_through_dma_and_the_data_port)
{
#if !defined(CORVALITH_CDROM_GUEST_IMAGE)
    GTEST_SKIP() << "guest image not built";
#else
    interp_reset_machine();
    insert(discs().set.cue);
    interp_load_image(kEntry, cdrom_guest_program, cdrom_guest_program_size);
    g_mini_cpu.gpr[31] = kReturnSentinel;
    const InterpRunResult r = interp_run(&g_mini_cpu, kEntry, kReturnSentinel, 200000000);
    ASSERT_FALSE(r.refused) << g_unsupported_reason;
    ASSERT_TRUE(r.reached) << "stopped at " << std::hex << r.pc;

    auto result = [](int i) {
        uint32_t v;
        std::memcpy(&v, ram + 0x100000 + 4 * i, 4);
        return v;
    };
    EXPECT_EQ(result(0), 3u) << "GetStat answers INT3";
    EXPECT_EQ(result(1), 0x02u);
    EXPECT_EQ(result(2), 3u) << "ReadN answers INT3";
    EXPECT_EQ(result(3), 1u) << "then INT1 per sector";
    EXPECT_EQ(result(4), 0x22u) << "reading, motor on";
    EXPECT_EQ(result(5), 1u);
    EXPECT_EQ(result(6), 0u);
    EXPECT_EQ(result(7), 3u) << "Pause";
    EXPECT_EQ(result(8), 2u) << "paused";
    const uint8_t* iso = discs().iso_bytes.data();
    EXPECT_EQ(std::memcmp(ram + 0x110000, iso + 16 * 2048, 2048), 0) << "sector 16 through DMA";
    EXPECT_EQ(std::memcmp(ram + 0x111000, iso + 17 * 2048, 2048), 0) << "sector 17 through the data port";
#endif
}

} // namespace
