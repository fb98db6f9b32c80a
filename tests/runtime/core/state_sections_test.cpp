// The execution core's state sections as bytes: CPU, interrupts, root
// counters, clock, RAM dirty pages and instruction-cache tags. Each image of a
// fixed machine is pinned by its CRC-32, so a change to a writer's layout or
// field order shows up here; each reader takes an image back into a machine
// that then writes the same bytes, and refuses every other length untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/core/psx_core.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/timing/timers.h"
#include "tests/support/mini_host.h"

namespace {

struct Section {
    const char* name;
    size_t bytes;
    std::vector<size_t> also_accepted; // older lengths a reader still takes
    std::function<void(uint8_t*)> write;
    std::function<int(const uint8_t*, size_t)> read;
    uint32_t pinned_crc;
};

// A machine whose every saved field holds a value of its own.
void fill_machine()
{
    mini_host_reset();
    uint32_t* words = reinterpret_cast<uint32_t*>(&g_mini_cpu);
    for (size_t i = 0; i < kCpuSectionWords; ++i) words[i] = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
    i_stat = 0x0000040Du;
    i_mask = 0x0000071Fu;
    cycles_since_vblank = 123456u;
    const uint32_t modes[kTimerCount] = {0x0058u, 0x0170u, 0x0208u};
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        timers[i].counter = static_cast<uint16_t>(0x1111u * (i + 1));
        timers[i].mode = modes[i];
        timers[i].target = static_cast<uint16_t>(0x0F00u + i);
        timers[i].irq_toggle = i & 1u;
    }
    timer_frac[0] = 0;
    timer_frac[1] = 2000;
    timer_frac[2] = 5;
    psx_cycle_count = 0x0000000123456789ull;
    g_psx_cyc_batch = 7; // folded into the clock section
    for (uint32_t w = 0; w < 16; ++w) dirty_ram_bitmap[w] = 0x01010101u << (w % 8);
    for (uint32_t i = 0; i < kPsxIcacheWords; ++i) g_psx_icache_tv[i] = 0x80010000u + i * 0x44u + (i & 2u);
}

std::vector<Section> sections()
{
    return {
        {"CPU", kCpuSectionBytes, {}, [](uint8_t* o) { psx_cpu_snapshot_write(&g_mini_cpu, o); },
         [](const uint8_t* d, size_t n) { return psx_cpu_snapshot_read(&g_mini_cpu, d, n); }, 0xEC73D0BBu},
        {"interrupts", kPsxIrqSectionBytes, {kPsxIrqSectionOldBytes}, interrupts_snapshot_write,
         interrupts_snapshot_read, 0x1DF6C4B8u},
        {"root counters", kTimersSectionBytes, {}, timers_snapshot_write, timers_snapshot_read, 0xCAE48695u},
        {"clock", kPsxClockSectionBytes, {}, psx_clock_snapshot_write, psx_clock_snapshot_read, 0x65FBB09Du},
        {"dirty pages", kPsxDirtySectionBytes, {}, dirty_ram_snapshot_write, dirty_ram_snapshot_read, 0xBAB593E8u},
        {"instruction cache", kPsxIcacheSectionBytes, {}, psx_icache_snapshot_write, psx_icache_snapshot_read,
         0x8A99A4E1u},
    };
}

std::vector<uint8_t> image_of(const Section& s)
{
    std::vector<uint8_t> out(s.bytes + 16, 0xCC);
    s.write(out.data());
    for (size_t i = s.bytes; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC) << s.name << ": wrote past its length";
    out.resize(s.bytes);
    return out;
}

TEST(StateSections, images_of_a_fixed_machine_keep_their_bytes)
{
    for (const Section& s : sections()) {
        fill_machine();
        const std::vector<uint8_t> image = image_of(s);
        EXPECT_EQ(psx_crc32(image.data(), image.size()), s.pinned_crc) << s.name;
    }
}

TEST(StateSections, a_read_image_writes_back_the_same_bytes_and_other_lengths_change_nothing)
{
    for (const Section& s : sections()) {
        SCOPED_TRACE(s.name);
        fill_machine();
        const std::vector<uint8_t> image = image_of(s);
        mini_host_reset();
        g_psx_cyc_batch = 0;
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
        std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
        const std::vector<uint8_t> blank = image_of(s);

        std::vector<uint8_t> longer(image);
        longer.push_back(0);
        for (size_t n : {size_t{0}, s.bytes - 1, s.bytes + 1}) {
            bool accepted = false;
            for (size_t a : s.also_accepted) accepted |= a == n;
            if (accepted) continue;
            EXPECT_EQ(s.read(longer.data(), n), 0) << "length " << n;
            EXPECT_EQ(image_of(s), blank) << "a refused image leaves the machine as it was";
        }
        EXPECT_EQ(s.read(nullptr, s.bytes), 0);

        ASSERT_EQ(s.read(image.data(), image.size()), 1);
        EXPECT_EQ(image_of(s), image);
    }
}

} // namespace
