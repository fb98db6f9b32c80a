// The GP0 port as a caller outside the GPU reaches it: an exported function,
// declared here by hand, as such a caller declares it, without the GPU's own
// header and its inline stand-in. A command sent through it, its parameter
// words included, must draw as through the project's own callers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "tests/support/mini_host.h"

extern "C" {
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
}

namespace {

uint16_t pixel(int x, int y) { return gpu_vram()[y * kVramWidth + x]; }

TEST(Gp0Port, commands_sent_through_the_exported_port_are_collected_and_drawn)
{
    mini_host_reset();
    g_b = &SW_BACKEND;
    sw_renderer_set_scale(1);
    gpu_write_gp1(0x00000000u);
    std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);

    // Fill (three words), then a drawing area and a flat triangle (four).
    gpu_write_gp0(0x020000F8u);
    gpu_write_gp0((8u << 16) | 16u);
    gpu_write_gp0((2u << 16) | 16u);
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
    gpu_write_gp0(0x200000F8u);
    gpu_write_gp0((20u << 16) | 100u);
    gpu_write_gp0((20u << 16) | 108u);
    gpu_write_gp0((28u << 16) | 100u);

    EXPECT_EQ(pixel(16, 8), 0x001Fu) << "the fill's first pixel";
    EXPECT_EQ(pixel(31, 9), 0x001Fu) << "the fill's last pixel";
    EXPECT_EQ(pixel(32, 8), 0u) << "past the fill";
    EXPECT_EQ(pixel(101, 21), 0x001Fu) << "inside the triangle";
    EXPECT_EQ(pixel(107, 27), 0u) << "past the triangle's long edge";
}

} // namespace
