// Test support for the GTE and the precise-value tracker: puts every global
// they own (and the widescreen settings they read) back to power-on, frees
// the tables an activation allocated, and offers register helpers. Test-only.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gpu_front_links.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

inline void gte_test_reset()
{
    using namespace Corvalith::GTE;
    using namespace Corvalith::PGXP;
    mini_host_reset();
    ws_mode = 1; // without a gameplay signal every frame is plain 4:3
    g_stub.mod_options.clear();
    s_gte_replay_sandbox = 0;
    s_ws_xnum = s_ws_xden = 1;
    s_ws_dome_on = 0;
    s_ws_dome_num = s_ws_dome_den = 1;
    s_ws_far_threshold = 900;
    std::memset(s_ws_dome_call_sites, 0, sizeof s_ws_dome_call_sites);
    s_ws_dome_call_sites_n = 0;
    s_ws_sz_n = 0;
    s_ws_sz_min = 0x7FFFFFFF;
    s_ws_sz_max = 0;
    s_ws_sz_far = 0;
    std::free(s_geom_cache);
    s_geom_cache = nullptr;
    s_geom_enabled = 0;
    s_geom_generation = 1;
    s_geom_hits = s_geom_lookups = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    s_speculative_depth = 0;
    s_speculative_timeline_invalidated = false;
    std::free(s_ram);
    s_ram = nullptr;
    std::memset(s_scratch, 0, sizeof s_scratch);
    std::memset(s_gpr, 0, sizeof s_gpr);
    std::memset(s_gte, 0, sizeof s_gte);
    s_gen = 1;
    s_suppress = s_deferred_invalidate = 0;
    g_pgxp_active = 0;
    s_texture_correction_enabled = 0;
    s_enabled = 0;
    s_cpu_mode = 0;
    s_tolerance = 0.5f;
    s_stats = PgxpStats{};
    ws_xnum = ws_xden = 1;
    ws_precise_nclip_cfg = 0;
    ws_gte_game_mode_cfg = 0;
    ws_gte_frame = -1;
    ws_gte_count = ws_gte_prev_verts = 0;
    ws_last_gte_stamp = ws_last_world3d_stamp = ws_sust_world3d_stamp = -1000;
}

// Register index across both files: data 0-31, control 32-63.
constexpr int D(int reg) { return reg; }
constexpr int C(int reg) { return 32 + reg; }

inline void gte_set(CPUState& cpu, int reg, uint32_t value)
{
    if (reg < 32) gte_write_data(&cpu, uint32_t(reg), value);
    else gte_write_ctrl(&cpu, uint32_t(reg - 32), value);
}

inline uint32_t gte_get(CPUState& cpu, int reg)
{
    return reg < 32 ? gte_read_data(&cpu, uint32_t(reg)) : gte_read_ctrl(&cpu, uint32_t(reg - 32));
}

inline void gte_set_all(CPUState& cpu, std::initializer_list<std::pair<int, uint32_t>> regs)
{
    for (const auto& [reg, value] : regs) gte_set(cpu, reg, value);
}

// Two signed halfwords in one word, low first (VXY, SXY).
constexpr uint32_t xy(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

// Command word bits.
constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;
constexpr uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t cv) { return 0x12u | mx << 17 | v << 15 | cv << 13; }

// Register names by the index above, for messages.
inline const char* const kGteRegisterNames[64] = {
    "VXY0", "VZ0",  "VXY1", "VZ1",  "VXY2", "VZ2",  "RGBC", "OTZ",  "IR0",  "IR1",  "IR2",  "IR3",  "SXY0",
    "SXY1", "SXY2", "SXYP", "SZ0",  "SZ1",  "SZ2",  "SZ3",  "RGB0", "RGB1", "RGB2", "RES1", "MAC0", "MAC1",
    "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR", "RT0",  "RT1",  "RT2",  "RT3",  "RT33", "TRX",  "TRY",
    "TRZ",  "L0",   "L1",   "L2",   "L3",   "L33",  "RBK",  "GBK",  "BBK",  "LC0",  "LC1",  "LC2",  "LC3",
    "LB3",  "RFC",  "GFC",  "BFC",  "OFX",  "OFY",  "H",    "DQA",  "DQB",  "ZSF3", "ZSF4", "FLAG",
};
