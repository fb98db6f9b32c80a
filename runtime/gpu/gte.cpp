// The GTE: register moves on the COP2 block of the CPU context and the 22
// commands with the console's fixed-point arithmetic, saturation and FLAG
// bits, plus this machine's additions to the projection (the widescreen
// squash with its sky-dome exception, the capture of precise screen
// positions, the screen-position cache and NCLIP on precise vertices).
// Each command works on a GTEState unpacked from the block and written back
// in canonical form. What the widescreen configuration decides (whether the
// frame is plain 4:3, the activity stamps) belongs to the widescreen code;
// the tracker that receives the captures lives in pgxp.cpp.
#include "runtime/gpu/gte.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag/crash_report.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/gpu_front_links.h"
#include "runtime/gpu/gte_state.h"
#include "runtime/gpu/pgxp.h"

extern "C" {

const uint8_t PSX_GTE_LAT_M1[64] = {
    // x0 x1  x2  x3  x4  x5  x6  x7  x8  x9  xA  xB  xC  xD  xE  xF
    0,  14, 0,  0,  0,  0,  7,  0,  0,  0,  0,  0,  5,  0,  0,  0,  // 0x: RTPS NCLIP OP
    7,  7,  7,  18, 12, 0,  43, 0,  0,  0,  0,  16, 10, 0,  13, 0,  // 1x: DPCS INTPL MVMVA NCDS CDP NCDT NCCS CC NCS
    29, 0,  0,  0,  0,  0,  0,  0,  4,  7,  16, 0,  0,  4,  4,  0,  // 2x: NCT SQR DCPL DPCT AVSZ3 AVSZ4
    22, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  4,  4,  38, // 3x: RTPT GPF GPL NCCT
};

uint8_t s_gte_replay_sandbox = 0;

} // extern "C"

// Nothing here is saved with the machine: the registers live in the CPU
// context; the table is a constant built once; the widescreen switches are
// the host's configuration; the cache and the statistics are host-only, and
// a state load moves the cache to a new generation.
namespace Corvalith::GTE {

uint8_t s_gte_div_table[257];
bool s_gte_div_table_init = false;

int s_ws_xnum = 1, s_ws_xden = 1;
int s_ws_dome_on = 0;
int s_ws_dome_num = 1, s_ws_dome_den = 1;
int s_ws_far_threshold = 900;
uint32_t s_ws_dome_call_sites[32];
int s_ws_dome_call_sites_n = 0;
uint32_t s_ws_sz_n = 0;
int32_t s_ws_sz_min = 0x7FFFFFFF, s_ws_sz_max = 0;
uint32_t s_ws_sz_far = 0;

int s_geom_enabled = 0;
GeomCell* s_geom_cache = nullptr;
uint32_t s_geom_generation = 1;
uint32_t s_geom_hits = 0, s_geom_lookups = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

int s_speculative_depth = 0;
bool s_speculative_timeline_invalidated = false;

void gte_build_div_table(void)
{
    for (int i = 0; i < 256; ++i) {
        s_gte_div_table[i] = uint8_t(std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101));
    }
    s_gte_div_table[256] = s_gte_div_table[255];
    s_gte_div_table_init = true;
}

} // namespace Corvalith::GTE

namespace {

using namespace Corvalith::GTE;

// ---- registers: how each one holds and reads back a word ----

enum class RegKind : uint8_t {
    Full,   // the whole word
    Sext16, // low halfword, sign-extended
    Zext16, // low halfword, zero-extended
    Sxyp,   // mirrors SXY2
    Orgb,   // IRGB and ORGB: IR1-IR3 as 5-bit colour
    Lzcr,   // leading-bit count of LZCS
    Flag,   // bits 30-12 as written, bit 31 their summary
};

constexpr RegKind F = RegKind::Full, S = RegKind::Sext16, Z = RegKind::Zext16;

constexpr RegKind kDataKind[32] = {
    F, S, F, S, F, S,                // VXY0, VZ0, VXY1, VZ1, VXY2, VZ2
    F, Z, S, S, S, S,                // RGBC, OTZ, IR0-IR3
    F, F, F, RegKind::Sxyp,          // SXY0-SXY2, SXYP
    Z, Z, Z, Z,                      // SZ0-SZ3
    F, F, F, F,                      // RGB0-RGB2, RES1
    F, F, F, F,                      // MAC0-MAC3
    RegKind::Orgb, RegKind::Orgb, F, RegKind::Lzcr, // IRGB, ORGB, LZCS, LZCR
};

constexpr RegKind kCtrlKind[32] = {
    F, F, F, F, S, F, F, F, // RT11..RT32, RT33, TRX-TRZ
    F, F, F, F, S, F, F, F, // L11..L32, L33, RBK-BBK
    F, F, F, F, S, F, F, F, // LR1..LG3, LB3, RFC-BFC
    F, F, S, S, F, S, S, RegKind::Flag, // OFX, OFY, H, DQA, DQB, ZSF3, ZSF4, FLAG
};

inline uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v))); }

inline uint32_t colour5(uint32_t ir)
{
    const int32_t v = int32_t(int16_t(ir));
    return v <= 0 ? 0u : uint32_t(std::min(v >> 7, 31));
}

inline uint32_t orgb_of(const uint32_t* d)
{
    return colour5(d[kGteIr1]) | colour5(d[kGteIr2]) << 5 | colour5(d[kGteIr3]) << 10;
}

inline uint32_t leading_bits(uint32_t v) { return uint32_t(std::countl_zero(int32_t(v) < 0 ? ~v : v)); }

inline uint32_t flag_word(uint32_t v)
{
    v &= kGteFlagWritable;
    return (v & kGteFlagErrorSources) ? v | kGteFlagError : v;
}

inline uint32_t read_as(RegKind kind, const uint32_t* words, uint32_t reg)
{
    const uint32_t v = words[reg];
    switch (kind) {
    case RegKind::Full: return v;
    case RegKind::Sext16: return sext16(v);
    case RegKind::Zext16: return v & 0xFFFFu;
    case RegKind::Sxyp: return words[kGteSxy2];
    case RegKind::Orgb: return orgb_of(words);
    case RegKind::Lzcr: return leading_bits(words[kGteLzcs]);
    case RegKind::Flag: return flag_word(v);
    }
    return v;
}

void canonicalize(CPUState* ctx)
{
    uint32_t* d = ctx->cop2_data;
    for (uint32_t r : {kGteVz0, kGteVz1, kGteVz2, kGteIr0, kGteIr1, kGteIr2, kGteIr3}) d[r] = sext16(d[r]);
    for (uint32_t r : {kGteOtz, kGteSz0, kGteSz1, kGteSz2, kGteSz3}) d[r] &= 0xFFFFu;
    d[kGteSxyp] = d[kGteSxy2];
    d[kGteIrgb] = d[kGteOrgb] = orgb_of(d);
    d[kGteLzcr] = leading_bits(d[kGteLzcs]);
    uint32_t* c = ctx->cop2_ctrl;
    for (uint32_t r : {kGteRt33, kGteL33, kGteLb3, kGteH, kGteDqa, kGteZsf3, kGteZsf4}) c[r] = sext16(c[r]);
    c[kGteFlag] = flag_word(c[kGteFlag]);
}

// ---- the working set of one command ----

inline int16_t lo16(uint32_t w) { return int16_t(w); }
inline int16_t hi16(uint32_t w) { return int16_t(w >> 16); }
inline uint32_t pack16(int16_t lo, int16_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; }

void unpack_matrix(const uint32_t* c, int16_t m[3][3])
{
    m[0][0] = lo16(c[0]);
    m[0][1] = hi16(c[0]);
    m[0][2] = lo16(c[1]);
    m[1][0] = hi16(c[1]);
    m[1][1] = lo16(c[2]);
    m[1][2] = hi16(c[2]);
    m[2][0] = lo16(c[3]);
    m[2][1] = hi16(c[3]);
    m[2][2] = lo16(c[4]);
}

void unpack(const CPUState* ctx, GTEState& g)
{
    const uint32_t* d = ctx->cop2_data;
    for (int k = 0; k < 3; ++k) {
        g.v[k][0] = lo16(d[2 * k]);
        g.v[k][1] = hi16(d[2 * k]);
        g.v[k][2] = lo16(d[2 * k + 1]);
        g.sx[k] = lo16(d[kGteSxy0 + k]);
        g.sy[k] = hi16(d[kGteSxy0 + k]);
        g.rgb[k] = d[kGteRgb0 + k];
    }
    for (int k = 0; k < 4; ++k) {
        g.rgbc[k] = uint8_t(d[kGteRgbc] >> (8 * k));
        g.ir[k] = lo16(d[kGteIr0 + k]);
        g.sz[k] = uint16_t(d[kGteSz0 + k]);
        g.mac[k] = int32_t(d[kGteMac0 + k]);
    }
    g.otz = uint16_t(d[kGteOtz]);
    g.res1 = d[kGteRes1];
    g.lzcs = d[kGteLzcs];

    const uint32_t* c = ctx->cop2_ctrl;
    unpack_matrix(c + 0, g.rt);
    unpack_matrix(c + 8, g.llm);
    unpack_matrix(c + 16, g.lcm);
    for (int k = 0; k < 3; ++k) {
        g.tr[k] = int32_t(c[kGteTrx + k]);
        g.bk[k] = int32_t(c[kGteRbk + k]);
        g.fc[k] = int32_t(c[kGteRfc + k]);
    }
    g.ofx = int32_t(c[kGteOfx]);
    g.ofy = int32_t(c[kGteOfy]);
    g.h = uint16_t(c[kGteH]);
    g.dqa = lo16(c[kGteDqa]);
    g.dqb = int32_t(c[kGteDqb]);
    g.zsf3 = lo16(c[kGteZsf3]);
    g.zsf4 = lo16(c[kGteZsf4]);
    g.flag = 0;
}

// Commands change only data registers and FLAG; the control words are put
// in canonical form on the way out all the same.
void pack(const GTEState& g, CPUState* ctx)
{
    uint32_t* d = ctx->cop2_data;
    for (int k = 0; k < 3; ++k) {
        d[kGteSxy0 + k] = pack16(g.sx[k], g.sy[k]);
        d[kGteRgb0 + k] = g.rgb[k];
    }
    d[kGteSxyp] = d[kGteSxy2];
    for (int k = 0; k < 4; ++k) {
        d[kGteIr0 + k] = uint32_t(int32_t(g.ir[k]));
        d[kGteSz0 + k] = g.sz[k];
        d[kGteMac0 + k] = uint32_t(g.mac[k]);
    }
    d[kGteOtz] = g.otz;
    d[kGteIrgb] = d[kGteOrgb] = orgb_of(d);
    uint32_t* c = ctx->cop2_ctrl;
    for (uint32_t r : {kGteRt33, kGteL33, kGteLb3, kGteH, kGteDqa, kGteZsf3, kGteZsf4}) c[r] = sext16(c[r]);
    c[kGteFlag] = flag_word(g.flag);
}

// ---- arithmetic: accumulators, saturation and their flags ----

constexpr int64_t kMacMax = (int64_t(1) << 43) - 1;
constexpr int64_t kMacMin = -(int64_t(1) << 43);

// One command's context: the working set and the instruction's sf and lm.
struct Cmd {
    GTEState& g;
    int shift; // 12 with sf, else 0
    bool lm;   // IR1-IR3 saturate at 0 instead of -0x8000
};

// Saturation and overflow tests set their flag without a branch: lighting
// and clipping saturate at random, and a mispredicted branch costs more than
// the test.

// The MAC1-MAC3 accumulators are 44 bits wide: every partial sum is tested
// and wraps there. i = 0..2 for MAC1..MAC3.
inline int64_t acc(GTEState& g, int i, int64_t v)
{
    g.flag |= uint32_t(v > kMacMax) << (30 - i) | uint32_t(v < kMacMin) << (27 - i);
    return int64_t(uint64_t(v) << 20) >> 20;
}

// IR saturates on the 32-bit MAC register, not on the wider sum behind it.
inline int16_t sat_ir(GTEState& g, int i, int32_t v, bool lm)
{
    const int32_t c = std::clamp(v, lm ? 0 : -0x8000, 0x7FFF);
    g.flag |= uint32_t(c != v) << (24 - i);
    return int16_t(c);
}

inline uint32_t sat_colour(GTEState& g, int i, int32_t mac)
{
    const int32_t v = mac >> 4;
    const int32_t c = std::clamp(v, 0, 0xFF);
    g.flag |= uint32_t(c != v) << (21 - i);
    return uint32_t(c);
}

inline uint16_t sat_z(GTEState& g, int64_t v)
{
    const int64_t c = std::clamp<int64_t>(v, 0, 0xFFFF);
    g.flag |= uint32_t(c != v) << 18;
    return uint16_t(c);
}

// MAC0 is 32 bits wide.
inline int32_t mac0(GTEState& g, int64_t v)
{
    g.flag |= uint32_t(v > INT32_MAX) << 16 | uint32_t(v < INT32_MIN) << 15;
    g.mac[0] = int32_t(v);
    return g.mac[0];
}

inline int16_t sat_screen(GTEState& g, uint32_t flag, int64_t v)
{
    const int64_t c = std::clamp<int64_t>(v, -0x400, 0x3FF);
    g.flag |= c != v ? flag : 0u;
    return int16_t(c);
}

inline int16_t sat_ir0(GTEState& g, int64_t v)
{
    const int64_t c = std::clamp<int64_t>(v, 0, 0x1000);
    g.flag |= uint32_t(c != v) << 12;
    return int16_t(c);
}

// Sets MAC1-MAC3 from 44-bit sums and IR1-IR3 from them.
[[gnu::always_inline]] inline void set_mac_ir(Cmd& c, const int64_t sums[3])
{
    for (int i = 0; i < 3; ++i) {
        c.g.mac[i + 1] = int32_t(sums[i] >> c.shift);
        c.g.ir[i + 1] = sat_ir(c.g, i, c.g.mac[i + 1], c.lm);
    }
}

// Each product of two 16-bit values is at most 2^30 in magnitude: with the
// translation this far inside the 44-bit range no partial sum can overflow.
constexpr int64_t kNoOverflowTranslation = (int64_t(1) << 43) - (int64_t(1) << 32);

// sums = (t << 12) + m * v, row by row, each partial sum tested.
[[gnu::always_inline]] inline void mul_matrix(Cmd& c, const int16_t m[3][3], const int32_t* t, const int16_t v[3], int64_t sums[3])
{
    for (int i = 0; i < 3; ++i) {
        const int64_t t12 = t ? int64_t(t[i]) << 12 : 0;
        const int64_t p0 = int64_t(m[i][0]) * v[0], p1 = int64_t(m[i][1]) * v[1], p2 = int64_t(m[i][2]) * v[2];
        if (t12 > -kNoOverflowTranslation && t12 < kNoOverflowTranslation) {
            sums[i] = t12 + p0 + p1 + p2;
            continue;
        }
        sums[i] = acc(c.g, i, acc(c.g, i, acc(c.g, i, t12 + p0) + p1) + p2);
    }
}

[[gnu::always_inline]] inline void push_colour(GTEState& g)
{
    const uint32_t r = sat_colour(g, 0, g.mac[1]);
    const uint32_t gr = sat_colour(g, 1, g.mac[2]);
    const uint32_t b = sat_colour(g, 2, g.mac[3]);
    g.rgb[0] = g.rgb[1];
    g.rgb[1] = g.rgb[2];
    g.rgb[2] = r | gr << 8 | b << 16 | uint32_t(g.rgbc[3]) << 24;
}

// The depth-cue step: MAC = m + (FC - m) * IR0, the difference saturated to
// IR's range without lm; then MAC and IR and the colour FIFO.
[[gnu::always_inline]] inline void depth_cue(Cmd& c, const int64_t m[3])
{
    int16_t diff[3];
    for (int i = 0; i < 3; ++i) {
        diff[i] = sat_ir(c.g, i, int32_t(acc(c.g, i, (int64_t(c.g.fc[i]) << 12) - m[i]) >> c.shift), false);
    }
    // The colour is below 2^28 and the product 2^30: this sum cannot overflow.
    int64_t sums[3];
    for (int i = 0; i < 3; ++i) sums[i] = int64_t(diff[i]) * c.g.ir[0] + m[i];
    set_mac_ir(c, sums);
    push_colour(c.g);
}

// [R * IR1, G * IR2, B * IR3] << 4, the colour of RGBC times the light.
[[gnu::always_inline]] inline void colour_times_ir(Cmd& c, int64_t m[3])
{
    for (int i = 0; i < 3; ++i) m[i] = acc(c.g, i, (int64_t(c.g.rgbc[i]) * c.g.ir[i + 1]) << 4);
}

// IR = BK + LCM * IR.
[[gnu::always_inline]] inline void light_colour(Cmd& c)
{
    const int16_t v[3] = {c.g.ir[1], c.g.ir[2], c.g.ir[3]};
    int64_t sums[3];
    mul_matrix(c, c.g.lcm, c.g.bk, v, sums);
    set_mac_ir(c, sums);
}

enum class Shade { Plain, Colour, DepthCue };

// NCS/NCT, NCCS/NCCT, NCDS/NCDT for vertex k.
[[gnu::always_inline]] inline void normal_colour(Cmd& c, int k, Shade shade)
{
    int64_t sums[3];
    mul_matrix(c, c.g.llm, nullptr, c.g.v[k], sums);
    set_mac_ir(c, sums);
    light_colour(c);
    if (shade != Shade::Plain) {
        int64_t m[3];
        colour_times_ir(c, m);
        if (shade == Shade::DepthCue) {
            depth_cue(c, m);
            return;
        }
        set_mac_ir(c, m);
    }
    push_colour(c.g);
}

// ---- projection ----

inline uint32_t divide(GTEState& g, uint16_t h, uint16_t sz3)
{
    if (h >= 2u * sz3) {
        g.flag |= kGteFlagDivide;
        return 0x1FFFF;
    }
    if (!s_gte_div_table_init) gte_build_div_table();
    const int z = std::countl_zero(uint16_t(sz3));
    const uint64_t n = uint64_t(h) << z;
    uint64_t d = uint64_t(sz3) << z;
    const uint64_t u = s_gte_div_table[(d - 0x7FC0) >> 7] + 0x101;
    d = (0x2000080 - d * u) >> 8;
    d = (0x0000080 + d * u) >> 8;
    return uint32_t(std::min<uint64_t>(0x1FFFF, (n * d + 0x8000) >> 16));
}

bool is_dome_call_site(uint32_t site)
{
    const int n = std::min(s_ws_dome_call_sites_n, 32);
    for (int i = 0; i < n; ++i) {
        if (s_ws_dome_call_sites[i] == site) return true;
    }
    return false;
}

// Widescreen: the squash of X about OFX, or the sky dome's scale of far
// vertices; x is n * IR1 before OFX is added.
int64_t widen_x(const CPUState* ctx, int64_t x, uint16_t sz3)
{
    const bool squash = s_ws_xnum != s_ws_xden;
    const bool dome = s_ws_dome_on && s_ws_dome_num != s_ws_dome_den;
    if (!squash && !dome) return x;
    if (gpu_ws_present_native_43() != 0) return x;
    // The call that reached the code issuing the command.
    const bool dome_site = s_ws_dome_call_sites_n > 0 && is_dome_call_site((ctx->gpr[31] - 8) & 0x1FFFFFFFu);
    if (squash && !dome_site) return x * s_ws_xnum / s_ws_xden;
    if (!dome) return x;
    const bool far = sz3 >= s_ws_far_threshold;
    if (!s_gte_replay_sandbox) {
        ++s_ws_sz_n;
        s_ws_sz_min = std::min<int32_t>(s_ws_sz_min, sz3);
        s_ws_sz_max = std::max<int32_t>(s_ws_sz_max, sz3);
        if (far) ++s_ws_sz_far;
    }
    return far ? x * s_ws_dome_num / s_ws_dome_den : x;
}

// A precise position seen twice with different values in one generation
// cannot say which of the two a vertex word meant.
void geom_cache_note(int sx, int sy, int32_t x, int32_t y)
{
    if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
    GeomCell& cell = s_geom_cache[geom_cell_index(sx, sy)];
    if (cell.generation != s_geom_generation) {
        cell = GeomCell{x, y, s_geom_generation, 0};
    } else if (cell.x != x || cell.y != y) {
        cell.ambiguous = 1;
    }
}

void rtp(Cmd& c, const CPUState* ctx, int k, bool last)
{
    GTEState& g = c.g;
    int64_t sums[3];
    mul_matrix(c, g.rt, g.tr, g.v[k], sums);
    for (int i = 0; i < 3; ++i) g.mac[i + 1] = int32_t(sums[i] >> c.shift);
    g.ir[1] = sat_ir(g, 0, g.mac[1], c.lm);
    g.ir[2] = sat_ir(g, 1, g.mac[2], c.lm);
    // IR3 saturates on MAC3 but its flag follows the depth, MAC3 >> 12.
    const int64_t z = sums[2] >> 12;
    g.ir[3] = int16_t(std::clamp<int32_t>(g.mac[3], c.lm ? 0 : -0x8000, 0x7FFF));
    if (z < -0x8000 || z > 0x7FFF) g.flag |= kGteFlagIr1 >> 2;

    g.sz[0] = g.sz[1];
    g.sz[1] = g.sz[2];
    g.sz[2] = g.sz[3];
    g.sz[3] = sat_z(g, z);

    const uint32_t n = divide(g, g.h, g.sz[3]);
    const int64_t x = widen_x(ctx, int64_t(n) * g.ir[1], g.sz[3]) + g.ofx;
    mac0(g, x);
    const int64_t y = int64_t(n) * g.ir[2] + g.ofy;
    mac0(g, y);
    const int16_t sx = sat_screen(g, kGteFlagSx, x >> 16);
    const int16_t sy = sat_screen(g, kGteFlagSy, y >> 16);
    for (int i = 0; i < 2; ++i) {
        g.sx[i] = g.sx[i + 1];
        g.sy[i] = g.sy[i + 1];
    }
    g.sx[2] = sx;
    g.sy[2] = sy;

    if (!s_gte_replay_sandbox) {
        if (g_pgxp_active) Corvalith::PGXP::pgxp_gte_capture(x, y, g.sz[3], pack16(sx, sy));
        if (s_geom_enabled && s_geom_cache) geom_cache_note(sx, sy, int32_t(x), int32_t(y));
    }

    if (last) {
        const int64_t dq = int64_t(n) * g.dqa + g.dqb;
        mac0(g, dq);
        g.ir[0] = sat_ir0(g, dq >> 12);
    }
}

// GTE activity for the widescreen decisions: vertices per frame.
void note_activity(int vertices)
{
    const int frame = int(s_frame_count);
    if (frame != ws_gte_frame) {
        ws_gte_prev_verts = ws_gte_frame == frame - 1 ? ws_gte_count : 0;
        ws_gte_frame = frame;
        ws_gte_count = 0;
    }
    const int before = ws_gte_count;
    ws_gte_count += vertices;
    if (ws_gte_game_mode_cfg && ws_gte_count > 2) ws_last_gte_stamp = frame;
    if (before < 48 && ws_gte_count >= 48) {
        if (ws_last_world3d_stamp == frame - 1) ws_sust_world3d_stamp = frame;
        ws_last_world3d_stamp = frame;
    }
}

// The cross product of the three screen positions, in full.
int64_t nclip_product(const int64_t x[3], const int64_t y[3])
{
    return x[0] * y[1] + x[1] * y[2] + x[2] * y[0] - x[0] * y[2] - x[1] * y[0] - x[2] * y[1];
}

// NCLIP on the precise positions of SXY0-SXY2 when every one is known. The
// console's clamped positions always fit MAC0; unclamped ones can reach past
// it, and a wrapped MAC0 would give the wrong sign, so such a triangle keeps
// the console's answer.
bool precise_nclip(int64_t& product)
{
    if (!ws_precise_nclip_cfg || ws_xnum == ws_xden || !g_pgxp_active) return false;
    for (int k = 0; k < 3; ++k) {
        const PGXPValue& r = s_gte[kGteSxy0 + k];
        if (!Corvalith::PGXP::pgxp_current(r) || (r.flags & kPgxpValidXY) != kPgxpValidXY) return false;
    }
    if (gpu_ws_present_native_43() != 0) return false;
    int64_t px[3], py[3];
    for (int k = 0; k < 3; ++k) {
        px[k] = s_gte[kGteSxy0 + k].x >> 16;
        py[k] = s_gte[kGteSxy0 + k].y >> 16;
    }
    const int64_t precise = nclip_product(px, py);
    if (precise < INT32_MIN || precise > INT32_MAX) return false;
    product = precise;
    return true;
}

// ---- commands ----

void cmd_rtps(Cmd& c, const CPUState* ctx)
{
    if (!s_gte_replay_sandbox) note_activity(1);
    rtp(c, ctx, 0, true);
}

void cmd_rtpt(Cmd& c, const CPUState* ctx)
{
    if (!s_gte_replay_sandbox) note_activity(3);
    for (int k = 0; k < 3; ++k) rtp(c, ctx, k, k == 2);
}

void cmd_nclip(Cmd& c, const CPUState*)
{
    GTEState& g = c.g;
    const int64_t x[3] = {g.sx[0], g.sx[1], g.sx[2]}, y[3] = {g.sy[0], g.sy[1], g.sy[2]};
    int64_t product;
    if (!precise_nclip(product)) product = nclip_product(x, y);
    mac0(g, product);
}

void cmd_op(Cmd& c, const CPUState*)
{
    GTEState& g = c.g;
    const int64_t d1 = g.rt[0][0], d2 = g.rt[1][1], d3 = g.rt[2][2];
    const int64_t ir1 = g.ir[1], ir2 = g.ir[2], ir3 = g.ir[3];
    const int64_t sums[3] = {acc(g, 0, ir3 * d2 - ir2 * d3), acc(g, 1, ir1 * d3 - ir3 * d1),
                             acc(g, 2, ir2 * d1 - ir1 * d2)};
    set_mac_ir(c, sums);
}

void cmd_dpcs(Cmd& c, const CPUState*)
{
    int64_t m[3];
    for (int i = 0; i < 3; ++i) m[i] = int64_t(c.g.rgbc[i]) << 16;
    depth_cue(c, m);
}

void cmd_dpct(Cmd& c, const CPUState*)
{
    for (int k = 0; k < 3; ++k) {
        int64_t m[3];
        for (int i = 0; i < 3; ++i) m[i] = int64_t((c.g.rgb[0] >> (8 * i)) & 0xFF) << 16;
        depth_cue(c, m);
    }
}

void cmd_intpl(Cmd& c, const CPUState*)
{
    int64_t m[3];
    for (int i = 0; i < 3; ++i) m[i] = int64_t(c.g.ir[i + 1]) << 12;
    depth_cue(c, m);
}

void cmd_mvmva(Cmd& c, const CPUState*, uint32_t insn)
{
    GTEState& g = c.g;
    const uint32_t mx = (insn >> 17) & 3, vx = (insn >> 15) & 3, tx = (insn >> 13) & 3;
    int16_t m[3][3];
    if (mx == 3) {
        // No fourth matrix: the unit reads a mix of other registers.
        const int16_t r16 = int16_t(g.rgbc[0] << 4);
        const int16_t rows[3][3] = {{int16_t(-r16), r16, g.ir[0]},
                                    {g.rt[0][2], g.rt[0][2], g.rt[0][2]},
                                    {g.rt[1][1], g.rt[1][1], g.rt[1][1]}};
        std::copy(&rows[0][0], &rows[0][0] + 9, &m[0][0]);
    } else {
        const int16_t(*src)[3] = mx == 0 ? g.rt : mx == 1 ? g.llm : g.lcm;
        std::copy(&src[0][0], &src[0][0] + 9, &m[0][0]);
    }
    int16_t v[3];
    if (vx == 3) {
        v[0] = g.ir[1];
        v[1] = g.ir[2];
        v[2] = g.ir[3];
    } else {
        std::copy(g.v[vx], g.v[vx] + 3, v);
    }
    int64_t sums[3];
    if (tx == 2) {
        // The far-colour translation goes wrong: the first column is
        // summed with FC only for the flags, the result keeps columns 2-3.
        for (int i = 0; i < 3; ++i) {
            const int64_t first = acc(g, i, (int64_t(g.fc[i]) << 12) + int64_t(m[i][0]) * v[0]);
            sat_ir(g, i, int32_t(first >> c.shift), false);
            sums[i] = acc(g, i, acc(g, i, int64_t(m[i][1]) * v[1]) + int64_t(m[i][2]) * v[2]);
        }
    } else {
        mul_matrix(c, m, tx == 0 ? g.tr : tx == 1 ? g.bk : nullptr, v, sums);
    }
    set_mac_ir(c, sums);
}

void cmd_ncds(Cmd& c, const CPUState*) { normal_colour(c, 0, Shade::DepthCue); }
void cmd_ncdt(Cmd& c, const CPUState*)
{
    for (int k = 0; k < 3; ++k) normal_colour(c, k, Shade::DepthCue);
}
void cmd_nccs(Cmd& c, const CPUState*) { normal_colour(c, 0, Shade::Colour); }
void cmd_ncct(Cmd& c, const CPUState*)
{
    for (int k = 0; k < 3; ++k) normal_colour(c, k, Shade::Colour);
}
void cmd_ncs(Cmd& c, const CPUState*) { normal_colour(c, 0, Shade::Plain); }
void cmd_nct(Cmd& c, const CPUState*)
{
    for (int k = 0; k < 3; ++k) normal_colour(c, k, Shade::Plain);
}

void cmd_cdp(Cmd& c, const CPUState*)
{
    light_colour(c);
    int64_t m[3];
    colour_times_ir(c, m);
    depth_cue(c, m);
}

void cmd_cc(Cmd& c, const CPUState*)
{
    light_colour(c);
    int64_t m[3];
    colour_times_ir(c, m);
    set_mac_ir(c, m);
    push_colour(c.g);
}

void cmd_dcpl(Cmd& c, const CPUState*)
{
    int64_t m[3];
    colour_times_ir(c, m);
    depth_cue(c, m);
}

void cmd_sqr(Cmd& c, const CPUState*)
{
    int64_t sums[3];
    for (int i = 0; i < 3; ++i) sums[i] = acc(c.g, i, int64_t(c.g.ir[i + 1]) * c.g.ir[i + 1]);
    set_mac_ir(c, sums);
}

void average_z(GTEState& g, int64_t weight, int64_t sum)
{
    const int64_t v = weight * sum;
    mac0(g, v);
    g.otz = sat_z(g, v >> 12);
}

void cmd_avsz3(Cmd& c, const CPUState*)
{
    average_z(c.g, c.g.zsf3, int64_t(c.g.sz[1]) + c.g.sz[2] + c.g.sz[3]);
}

void cmd_avsz4(Cmd& c, const CPUState*)
{
    average_z(c.g, c.g.zsf4, int64_t(c.g.sz[0]) + c.g.sz[1] + c.g.sz[2] + c.g.sz[3]);
}

void cmd_gpf(Cmd& c, const CPUState*)
{
    int64_t sums[3];
    for (int i = 0; i < 3; ++i) sums[i] = acc(c.g, i, int64_t(c.g.ir[0]) * c.g.ir[i + 1]);
    set_mac_ir(c, sums);
    push_colour(c.g);
}

void cmd_gpl(Cmd& c, const CPUState*)
{
    int64_t sums[3];
    for (int i = 0; i < 3; ++i) {
        sums[i] = acc(c.g, i, (int64_t(c.g.mac[i + 1]) << c.shift) + int64_t(c.g.ir[0]) * c.g.ir[i + 1]);
    }
    set_mac_ir(c, sums);
    push_colour(c.g);
}

using CommandFn = void (*)(Cmd&, const CPUState*);

struct CommandEntry {
    uint8_t number;
    CommandFn run;
};

// MVMVA reads its selectors from the instruction and is dispatched apart.
constexpr CommandEntry kCommands[] = {
    {0x01, cmd_rtps},  {0x06, cmd_nclip}, {0x0C, cmd_op},    {0x10, cmd_dpcs},  {0x11, cmd_intpl},
    {0x13, cmd_ncds},  {0x14, cmd_cdp},   {0x16, cmd_ncdt},  {0x1B, cmd_nccs},  {0x1C, cmd_cc},
    {0x1E, cmd_ncs},   {0x20, cmd_nct},   {0x28, cmd_sqr},   {0x29, cmd_dcpl},  {0x2A, cmd_dpct},
    {0x2D, cmd_avsz3}, {0x2E, cmd_avsz4}, {0x30, cmd_rtpt},  {0x3D, cmd_gpf},   {0x3E, cmd_gpl},
    {0x3F, cmd_ncct},
};

struct CommandTable {
    CommandFn by_number[64];
};

constexpr CommandTable make_command_table()
{
    CommandTable t{};
    for (const CommandEntry& e : kCommands) t.by_number[e.number] = e.run;
    return t;
}

constexpr CommandTable kCommandTable = make_command_table();
constexpr uint32_t kMvmva = 0x12;

} // namespace

extern "C" {

void gte_cpu_canonicalize_backing(CPUState* ctx)
{
    if (ctx) canonicalize(ctx);
}

uint32_t gte_read_data(CPUState* ctx, uint32_t reg)
{
    reg &= 0xFF;
    if (reg > 31) return 0;
    return read_as(kDataKind[reg], ctx->cop2_data, reg);
}

uint32_t gte_read_ctrl(CPUState* ctx, uint32_t reg)
{
    reg &= 0xFF;
    if (reg > 31) return 0;
    return read_as(kCtrlKind[reg], ctx->cop2_ctrl, reg);
}

void gte_write_data(CPUState* ctx, uint32_t reg, uint32_t value)
{
    if (reg > 31) return;
    uint32_t* d = ctx->cop2_data;
    switch (reg) {
    case kGteSxyp: // pushes the screen FIFO
        d[kGteSxy0] = d[kGteSxy1];
        d[kGteSxy1] = d[kGteSxy2];
        d[kGteSxy2] = value;
        break;
    case kGteIrgb:
        d[kGteIr1] = (value & 0x1F) << 7;
        d[kGteIr2] = ((value >> 5) & 0x1F) << 7;
        d[kGteIr3] = ((value >> 10) & 0x1F) << 7;
        break;
    case kGteOrgb:
    case kGteLzcr: break; // read-only: rebuilt below
    default: d[reg] = value; break;
    }
    // Writing the one register leaves every other word as it was, so putting
    // the block in canonical form afterwards equals doing it before.
    canonicalize(ctx);
    if (reg >= kGteSxy0 && reg <= kGteSxyp && g_pgxp_active && !s_gte_replay_sandbox) {
        Corvalith::PGXP::pgxp_gte_sxy_written(ctx, reg);
    }
}

void gte_write_ctrl(CPUState* ctx, uint32_t reg, uint32_t value)
{
    if (reg > 31) return;
    ctx->cop2_ctrl[reg] = value;
    canonicalize(ctx);
}

void gte_execute(CPUState* ctx, uint32_t instruction)
{
    const uint32_t number = instruction & 0x3F;
    const CommandFn run = kCommandTable.by_number[number];
    if (!run && number != kMvmva) { // no such command: the game cannot go on
        static char message[64];
        std::snprintf(message, sizeof message, "GTE unknown command 0x%02X (instruction 0x%08X)", number, instruction);
        psx_fatal_halt(message);
    }
    GTEState g;
    unpack(ctx, g);
    Cmd c{g, (instruction & (1u << 19)) ? 12 : 0, (instruction & (1u << 10)) != 0};
    if (run) run(c, ctx);
    else cmd_mvmva(c, ctx, instruction);
    pack(g, ctx);
    psx_gte_set(ctx, PSX_GTE_LAT_M1[number]);
}

} // extern "C"
