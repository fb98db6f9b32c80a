// The GTE (COP2) boundary: command execution and register moves on the COP2
// block of the CPU context, the canonical form of that block, the reciprocal
// table and latencies, the widescreen squash and sky-dome switches the
// projection reads, the screen-position cache of precise vertices, and the
// replay sandbox. The precise-value tracker that the projection feeds is
// declared in pgxp.h.
//
// The arithmetic and the register behaviour are the console's: registers
// read back as the console's 16-bit registers do (VZ0-VZ2, the 16-bit
// control registers and H sign-extended; RES1 keeps what was written), every
// command that computes MAC1-MAC3 raises their overflow flags, a FLAG write
// rebuilds bit 31, and MVMVA keeps the console's quirks for matrix 3 and the
// far-colour translation.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// COP2 data register numbers.
enum : uint32_t {
    kGteVxy0 = 0,
    kGteVz0 = 1,
    kGteVxy1 = 2,
    kGteVz1 = 3,
    kGteVxy2 = 4,
    kGteVz2 = 5,
    kGteRgbc = 6,
    kGteOtz = 7,
    kGteIr0 = 8,
    kGteIr1 = 9,
    kGteIr2 = 10,
    kGteIr3 = 11,
    kGteSxy0 = 12,
    kGteSxy1 = 13,
    kGteSxy2 = 14,
    kGteSxyp = 15,
    kGteSz0 = 16,
    kGteSz1 = 17,
    kGteSz2 = 18,
    kGteSz3 = 19,
    kGteRgb0 = 20,
    kGteRgb1 = 21,
    kGteRgb2 = 22,
    kGteRes1 = 23,
    kGteMac0 = 24,
    kGteMac1 = 25,
    kGteMac2 = 26,
    kGteMac3 = 27,
    kGteIrgb = 28,
    kGteOrgb = 29,
    kGteLzcs = 30,
    kGteLzcr = 31,
};

// COP2 control register numbers.
enum : uint32_t {
    kGteRt11Rt12 = 0,
    kGteRt33 = 4,
    kGteTrx = 5,
    kGteTry = 6,
    kGteTrz = 7,
    kGteL11L12 = 8,
    kGteL33 = 12,
    kGteRbk = 13,
    kGteLr1Lr2 = 16,
    kGteLb3 = 20,
    kGteRfc = 21,
    kGteGfc = 22,
    kGteBfc = 23,
    kGteOfx = 24,
    kGteOfy = 25,
    kGteH = 26,
    kGteDqa = 27,
    kGteDqb = 28,
    kGteZsf3 = 29,
    kGteZsf4 = 30,
    kGteFlag = 31,
};

// FLAG bits.
enum : uint32_t {
    kGteFlagError = 1u << 31,     // any of bits 30-23 and 18-13
    kGteFlagMac1Pos = 1u << 30,   // MAC2, MAC3: 29, 28
    kGteFlagMac1Neg = 1u << 27,   // MAC2, MAC3: 26, 25
    kGteFlagIr1 = 1u << 24,       // IR2, IR3: 23, 22
    kGteFlagColourR = 1u << 21,   // G, B: 20, 19
    kGteFlagSz = 1u << 18,        // SZ3 or OTZ outside 0..0xFFFF
    kGteFlagDivide = 1u << 17,    // H >= 2 * SZ3
    kGteFlagMac0Pos = 1u << 16,
    kGteFlagMac0Neg = 1u << 15,
    kGteFlagSx = 1u << 14,        // SX2 outside -0x400..0x3FF
    kGteFlagSy = 1u << 13,
    kGteFlagIr0 = 1u << 12,       // IR0 outside 0..0x1000
    kGteFlagErrorSources = 0x7F87E000u,
    kGteFlagWritable = 0x7FFFF000u,
};

// Executes the command of a COP2 command instruction (its low 25 bits or the
// whole word). An unknown command number ends the process with status 1.
void gte_execute(CPUState* ctx, uint32_t instruction);
// MFC2/SWC2 and CFC2 reads; register numbers are taken modulo 256 and those
// above 31 read 0.
uint32_t gte_read_data(CPUState* ctx, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t reg);
// MTC2/LWC2 and CTC2 writes; register numbers above 31 are ignored.
void gte_write_data(CPUState* ctx, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* ctx, uint32_t reg, uint32_t value);
// The precise-value side of SWC2 of SXY0-SXYP (see pgxp.h).
void gte_precision_store_word(uint32_t address, uint32_t reg);
// Brings the COP2 block into the form the registers can hold: each word as a
// read of it returns it, the derived registers (SXYP, IRGB, ORGB, LZCR, FLAG
// bit 31) rebuilt.
void gte_cpu_canonicalize_backing(CPUState* ctx);

// Latency of each command minus one, by command number (0 for none).
extern const uint8_t PSX_GTE_LAT_M1[64];

// Set while the overlay dispatcher replays a candidate shard to compare it
// with the recorded run: commands compute as usual but change nothing
// outside the CPU context (no activity stamps, precise captures, cache
// records or statistics).
extern uint8_t s_gte_replay_sandbox;

} // extern "C"

namespace Corvalith::GTE {

// The published reciprocal table: entry i = max(0, (0x40000 / (i + 0x100) +
// 1) / 2 - 0x101), entry 256 = entry 255. Built on first use.
extern uint8_t s_gte_div_table[257];
extern bool s_gte_div_table_init;
void gte_build_div_table(void);

// Widescreen squash and sky-dome switches, installed by the host with the
// rest of the widescreen configuration.
extern int s_ws_xnum, s_ws_xden;
extern int s_ws_dome_on;
extern int s_ws_dome_num, s_ws_dome_den;
extern int s_ws_far_threshold;
extern uint32_t s_ws_dome_call_sites[32]; // guest addresses of call instructions, & 0x1FFFFFFF
extern int s_ws_dome_call_sites_n;
// Depth statistics of vertices the dome rule saw.
extern uint32_t s_ws_sz_n;
extern int32_t s_ws_sz_min, s_ws_sz_max;
extern uint32_t s_ws_sz_far;

// The screen-position cache of precise vertices: one cell per integer screen
// position -1024..1023 on both axes, valid while its generation is current.
struct GeomCell {
    int32_t x; // 16.16
    int32_t y; // 16.16
    uint32_t generation;
    uint32_t ambiguous; // two different positions were seen this generation
};
constexpr uint32_t kGeomCacheSide = 2048;
constexpr uint32_t kGeomCacheCells = kGeomCacheSide * kGeomCacheSide;
inline uint32_t geom_cell_index(int sx, int sy)
{
    return uint32_t(sy + 1024) * kGeomCacheSide + uint32_t(sx + 1024);
}

extern int s_geom_enabled;
extern GeomCell* s_geom_cache; // kGeomCacheCells cells when allocated
extern uint32_t s_geom_generation; // 0 is never valid
extern uint32_t s_geom_hits, s_geom_lookups, s_geom_miss_unrec, s_geom_miss_ambig;

// Speculative GTE runs (nesting depth) and whether a state load happened
// during one, so that the cache's turn to a new generation was held back.
extern int s_speculative_depth;
extern bool s_speculative_timeline_invalidated;

} // namespace Corvalith::GTE
