// Shared fixture of the widescreen tests: the GPU front end's machine (mini
// host, GP1 reset, recording backend over the software rasteriser) with a
// 320 x 240 15-bit display shown at (0, 0), no MDEC decode in sight, a
// current frame well past the stamps' "long ago", the widescreen globals at
// their load values and no wide surfaces; display base 0 is remembered. Helpers switch on the two modes
// with a frame that counts as gameplay.
#pragma once

#include "tests/runtime/gpu/gpu_front_fixture.h"

#include "runtime/core/game_host.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/wide_surface.h"
#include "runtime/gpu/ws.h"

namespace ws_test {

using gpu_front_test::vertex;

constexpr uint64_t kFrame = 5000;

class WsTest : public gpu_front_test::GpuFront {
protected:
    void SetUp() override
    {
        GpuFront::SetUp();
        ws_reset();
        sw_wide_configure(0, 0);
        g_ws_bd_stretch_on = 1;
        g_ws_bd_stretch_pct = 0;
        s_frame_count = kFrame;
        mdec_last_color_decode_cycle = -100000000;
        // Display on, 320 wide (GP1(08h) resolution 1), at (0, 0).
        gpu_write_gp1(0x03000000u);
        gpu_write_gp1(0x08000001u);
        gpu_write_gp1(0x05000000u);
    }
    void TearDown() override
    {
        ws_reset();
        sw_wide_configure(0, 0);
        s_frame_count = 0;
        GpuFront::TearDown();
    }

    // Mode 1 squashing by 3/4; the game counts as being in gameplay.
    static void squash_3_4()
    {
        ws_mode = 1;
        ws_xnum = 3;
        ws_xden = 4;
        ws_full_2d = 1;
    }
    // Mode 2 at 16:9 (offset 53 on a 320-pixel display), in gameplay.
    static void native_wide_16_9()
    {
        ws_mode = 2;
        ws_cfg_num = 16;
        ws_cfg_den = 9;
        ws_full_2d = 1;
    }
    // The drawing area (inclusive edges), through GP0(E3h)/GP0(E4h).
    static void draw_area(int left, int top, int right, int bottom)
    {
        gpu_write_gp0(0xE3000000u | uint32_t(top) << 10 | uint32_t(left));
        gpu_write_gp0(0xE4000000u | uint32_t(bottom) << 10 | uint32_t(right));
    }
    static void next_frame() { ++s_frame_count; }
};

} // namespace ws_test
