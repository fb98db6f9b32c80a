// Shared fixture of the software rasteriser tests: a cleared VRAM and a reset
// drawing environment before every test, plus small views of VRAM (a pixel,
// a coverage picture of '#' and '.') so expectations read as pictures.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/sw_raster.h"

class SwRaster : public ::testing::Test {
protected:
    void SetUp() override {
        sw_renderer_set_scale(1);
        sw_renderer_init(gpu_vram());
        memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        g_psx_vram_dirty_tracking = 0;
        memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
        s_all = true;
        g_uv_lim[0] = g_uv_lim[1] = 0;
        g_uv_lim[2] = g_uv_lim[3] = 255;
        g_precise_valid = 0;
        g_perspective_valid = 0;
    }
    void TearDown() override { sw_renderer_set_scale(1); }

    static uint16_t px(int x, int y) { return gpu_vram()[y * kVramWidth + x]; }
    static void set_px(int x, int y, uint16_t v) { gpu_vram()[y * kVramWidth + x] = v; }
    static uint16_t hr(int x, int y) { return g_hr[size_t(y) * g_hr_w + x]; }

    // Rows of a w x h window at (x, y): '#' where the pixel is non-zero.
    static std::vector<std::string> coverage(int x, int y, int w, int h,
                                             uint16_t (*at)(int, int) = px) {
        std::vector<std::string> rows;
        for (int j = 0; j < h; ++j) {
            std::string r;
            for (int i = 0; i < w; ++i) r += at(x + i, y + j) ? '#' : '.';
            rows.push_back(r);
        }
        return rows;
    }

    static int dirty_rows() {
        int n = 0;
        const uint64_t* const mask = gpu_vram_dirty_rows();
        for (int i = 0; i < 8; ++i) n += __builtin_popcountll(mask[i]);
        return n;
    }
};

// 15-bit colour from 5-bit channels.
constexpr uint16_t rgb15(int r, int g, int b) { return uint16_t(r | (g << 5) | (b << 10)); }
