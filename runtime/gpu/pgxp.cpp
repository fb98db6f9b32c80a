// The precise-value tracker: its tables, the hooks the interpreter and
// compiled code call after the instructions that move values, the capture
// the GTE's projection hands it, the vertex lookup of the GPU front end and
// the activation. It follows values; it never changes them. Records are
// valid only in the current generation, so one increment forgets them all
// and no table is walked except when the counter wraps.
#include "runtime/gpu/pgxp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/gte.h"

extern "C" {

PGXPValue* s_ram = nullptr;
PGXPValue s_scratch[kPgxpScratchRecords];
PGXPValue s_gpr[kPgxpGprRecords];
PGXPValue s_gte[kPgxpGteRecords];
uint32_t s_gen = 1;
int s_suppress = 0;
int s_deferred_invalidate = 0;
int g_pgxp_active = 0;
int s_texture_correction_enabled = 0;

} // extern "C"

namespace Corvalith::PGXP {

int s_enabled = 0;
int s_cpu_mode = 0;
float s_tolerance = 0.5f;
PgxpStats s_stats;

PGXPValue* pgxp_memory_record(uint32_t address)
{
    if ((address & 0x1F800000u) == 0) return s_ram ? &s_ram[(address >> 2) & 0x7FFFFu] : nullptr;
    if ((address & 0x1FFFFC00u) == 0x1F800000u) return &s_scratch[(address >> 2) & 0xFFu];
    return nullptr;
}

void pgxp_advance_generation(void)
{
    if (++s_gen != 0) return;
    if (s_ram) std::memset(s_ram, 0, sizeof(PGXPValue) * kPgxpRamRecords);
    std::memset(s_scratch, 0, sizeof s_scratch);
    std::memset(s_gpr, 0, sizeof s_gpr);
    std::memset(s_gte, 0, sizeof s_gte);
    s_gen = 1;
}

void pgxp_gte_capture(int64_t x, int64_t y, uint16_t sz3, uint32_t sxy2)
{
    s_gte[kGteSxy0] = s_gte[kGteSxy1];
    s_gte[kGteSxy1] = s_gte[kGteSxy2];
    // A vertex at the near plane can project beyond what 16.16 holds; a
    // wrapped value would send NCLIP the wrong way, so that axis (and the
    // depth that goes with it) carries no precision.
    const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    uint16_t flags = sz3 != 0 ? kPgxpValidXYZ : kPgxpValidXY;
    if (!fits(x)) flags &= uint16_t(~(kPgxpValidX | kPgxpValidZ));
    if (!fits(y)) flags &= uint16_t(~(kPgxpValidY | kPgxpValidZ));
    const auto saturated = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    s_gte[kGteSxy2] = PGXPValue{saturated(x), saturated(y), int16_t(sz3), flags, sxy2, s_gen};
    s_gte[kGteSxyp] = s_gte[kGteSxy2];
    ++s_stats.gte_captures;
}

void pgxp_gte_sxy_written(const CPUState* ctx, uint32_t reg)
{
    const uint32_t* d = ctx->cop2_data;
    if (reg == kGteSxyp) {
        s_gte[kGteSxy0] = s_gte[kGteSxy1];
        s_gte[kGteSxy1] = s_gte[kGteSxy2];
    }
    if (reg >= kGteSxy2) {
        s_gte[kGteSxy2] = pgxp_plain(d[kGteSxy2]);
        s_gte[kGteSxyp] = pgxp_plain(d[kGteSxyp]);
    } else {
        s_gte[reg] = pgxp_plain(d[reg]);
    }
}

} // namespace Corvalith::PGXP

namespace {

using namespace Corvalith::PGXP;

constexpr uint32_t op_of(uint32_t insn) { return insn >> 26; }
constexpr uint32_t rs_of(uint32_t insn) { return (insn >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t insn) { return (insn >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t insn) { return (insn >> 11) & 31; }
constexpr uint32_t sa_of(uint32_t insn) { return (insn >> 6) & 31; }
constexpr uint32_t funct_of(uint32_t insn) { return insn & 63; }

inline uint32_t lo_half(uint32_t v) { return v & 0xFFFFu; }
inline uint32_t hi_half(uint32_t v) { return v >> 16; }

// Before a record is used for a value the game holds now, each half whose
// plain bits changed behind the tracker's back loses its precision (and the
// depth with it); the record then describes the value.
void validate(PGXPValue& r, uint32_t v)
{
    if (!pgxp_current(r)) return;
    if (lo_half(v) != lo_half(r.tag) && (r.flags & kPgxpValidX)) r.flags &= ~(kPgxpValidX | kPgxpValidZ);
    if (hi_half(v) != hi_half(r.tag) && (r.flags & kPgxpValidY)) r.flags &= ~(kPgxpValidY | kPgxpValidZ);
    r.tag = v;
}

// The record r validated against v when current, else a plain record of v.
PGXPValue carried(PGXPValue& r, uint32_t v)
{
    if (!pgxp_current(r)) return pgxp_plain(v);
    validate(r, v);
    return r;
}

// A register's record moved with its value v; r0 carries nothing.
PGXPValue carried_reg(uint32_t reg, uint32_t v) { return reg != 0 ? carried(s_gpr[reg], v) : pgxp_plain(v); }

bool x_matches(const PGXPValue& r, uint32_t v)
{
    return pgxp_current(r) && (r.flags & kPgxpValidX) && lo_half(v) == lo_half(r.tag);
}

bool y_matches(const PGXPValue& r, uint32_t v)
{
    return pgxp_current(r) && (r.flags & kPgxpValidY) && hi_half(v) == hi_half(r.tag);
}

bool matches(const PGXPValue& r, uint32_t v) { return x_matches(r, v) || y_matches(r, v); }

// The precise value of each half, or the plain half in 16.16.
int32_t precise_x(const PGXPValue& r, uint32_t v) { return x_matches(r, v) ? r.x : int32_t(v << 16); }
int32_t precise_y(const PGXPValue& r, uint32_t v) { return y_matches(r, v) ? r.y : int32_t(v & 0xFFFF0000u); }

// A GTE register's record; SXY2 and SXYP are one register and share it.
void set_gte_record(uint32_t reg, const PGXPValue& r)
{
    s_gte[reg] = r;
    if (reg == kGteSxy2 || reg == kGteSxyp) s_gte[kGteSxy2 + kGteSxyp - reg] = r;
}

// ---- arithmetic ----

// ADDI, ADDIU: a move with immediate 0; in CPU mode an addition that stays
// inside the low halfword moves the precise x by the immediate.
PGXPValue alu_add_immediate(uint32_t insn, uint32_t result, uint32_t a, uint32_t imm)
{
    const uint32_t rs = rs_of(insn);
    if (imm == 0) return carried_reg(rs, a);
    if (!s_cpu_mode || rs == 0) return pgxp_plain(result);
    const int64_t low = int64_t(lo_half(a)) + int32_t(imm);
    const PGXPValue& r = s_gpr[rs];
    if (low < 0 || low > 0xFFFF || result != a + imm || !matches(r, a)) return pgxp_plain(result);
    return PGXPValue{int32_t(uint32_t(precise_x(r, a)) + (imm << 16)), precise_y(r, a), 0, kPgxpValidXY, result,
                     s_gen};
}

// ORI: with immediate 0 a move; a low half filled into zeros (CPU mode)
// is exact.
PGXPValue alu_or_immediate(uint32_t insn, uint32_t result, uint32_t a, uint32_t imm)
{
    if (imm != 0 && !(s_cpu_mode && lo_half(a) == 0)) return pgxp_plain(result);
    const uint32_t rs = rs_of(insn);
    PGXPValue d = pgxp_plain(result);
    if (rs == 0 || !pgxp_current(s_gpr[rs])) {
        if (imm != 0) {
            d.x = int32_t(imm << 16);
            d.flags = kPgxpValidX;
        }
        return d;
    }
    const PGXPValue& r = s_gpr[rs];
    if ((r.flags & kPgxpValidY) && hi_half(a) == hi_half(r.tag)) {
        d.y = r.y;
        d.flags |= kPgxpValidY;
    }
    if (imm != 0) {
        d.x = int32_t(imm << 16);
        d.flags |= kPgxpValidX;
    } else if ((r.flags & kPgxpValidX) && lo_half(a) == lo_half(r.tag)) {
        d.x = r.x;
        d.flags |= kPgxpValidX;
    }
    return d;
}

// ADD, ADDU, SUB, SUBU in CPU mode, when neither half carries into the other.
PGXPValue alu_add_sub(uint32_t insn, uint32_t result, uint32_t a, uint32_t b, bool subtract)
{
    const PGXPValue& rs = s_gpr[rs_of(insn)];
    const PGXPValue& rt = s_gpr[rt_of(insn)];
    const int64_t low = subtract ? int64_t(lo_half(a)) - lo_half(b) : int64_t(lo_half(a)) + lo_half(b);
    const uint32_t whole = subtract ? a - b : a + b;
    if (low < 0 || low > 0xFFFF || uint32_t(low) != lo_half(result) || result != whole) return pgxp_plain(result);
    if (!matches(rs, a) && !matches(rt, b)) return pgxp_plain(result);
    const uint32_t xa = uint32_t(precise_x(rs, a)), xb = uint32_t(precise_x(rt, b));
    const uint32_t ya = uint32_t(precise_y(rs, a)), yb = uint32_t(precise_y(rt, b));
    return PGXPValue{int32_t(subtract ? xa - xb : xa + xb), int32_t(subtract ? ya - yb : ya + yb), 0, kPgxpValidXY,
                     result, s_gen};
}

// OR in CPU mode of two values without common bits: each half comes whole
// from one operand.
PGXPValue alu_or(uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    PGXPValue d = pgxp_plain(result);
    if (a & b) return d;
    const PGXPValue& rs = s_gpr[rs_of(insn)];
    const PGXPValue& rt = s_gpr[rt_of(insn)];
    const bool low_from_rt = lo_half(a) == 0;
    const PGXPValue& low_src = low_from_rt ? rt : rs;
    const uint32_t low_val = low_from_rt ? b : a;
    if (x_matches(low_src, low_val)) {
        d.x = low_src.x;
        d.flags |= kPgxpValidX;
    } else if (lo_half(result) == 0) {
        d.flags |= kPgxpValidX;
    }
    const bool high_from_rt = a < 0x10000u;
    const PGXPValue& high_src = high_from_rt ? rt : rs;
    const uint32_t high_val = high_from_rt ? b : a;
    if (y_matches(high_src, high_val)) {
        d.y = high_src.y;
        d.flags |= kPgxpValidY;
    } else if (hi_half(result) == 0) {
        d.flags |= kPgxpValidY;
    }
    return d;
}

// A shift by exactly 16 moves one half's precise value into the other.
PGXPValue alu_shift16(uint32_t insn, uint32_t result, uint32_t shifted, bool left)
{
    PGXPValue& r = s_gpr[rt_of(insn)];
    if (rt_of(insn) == 0 || !pgxp_current(r)) return pgxp_plain(result);
    validate(r, shifted);
    if (left) {
        return PGXPValue{0, r.x, 0, uint16_t((r.flags & kPgxpValidX) ? kPgxpValidXY : kPgxpValidX), result, s_gen};
    }
    return PGXPValue{r.y, int32_t(result & 0xFFFF0000u), 0,
                     uint16_t((r.flags & kPgxpValidY) ? kPgxpValidXY : kPgxpValidY), result, s_gen};
}

PGXPValue alu_special(uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    const uint32_t funct = funct_of(insn);
    const uint32_t rs = rs_of(insn), rt = rt_of(insn);
    switch (funct) {
    case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: { // shifts
        const uint32_t amount = funct >= 4 ? (b & 31) : sa_of(insn);
        if (!s_cpu_mode || amount != 16) return pgxp_plain(result);
        return alu_shift16(insn, result, a, funct == 0x00 || funct == 0x04);
    }
    case 0x10: // MFHI
    case 0x12: // MFLO
        return s_cpu_mode ? carried(s_gpr[funct == 0x10 ? kPgxpHi : kPgxpLo], result) : pgxp_plain(result);
    case 0x20: case 0x21: case 0x25: // ADD, ADDU, OR: a move when one side is r0
        if (rt == 0) return carried_reg(rs, a);
        if (rs == 0) return carried_reg(rt, b);
        if (!s_cpu_mode) return pgxp_plain(result);
        return funct == 0x25 ? alu_or(insn, result, a, b) : alu_add_sub(insn, result, a, b, false);
    case 0x22: case 0x23: // SUB, SUBU
        return s_cpu_mode ? alu_add_sub(insn, result, a, b, true) : pgxp_plain(result);
    default: return pgxp_plain(result);
    }
}

} // namespace

extern "C" {

// LH, LHU, LW after the load; any other load leaves a plain value.
void psx_pgxp_load(CPUState*, uint32_t insn, uint32_t address, uint32_t value)
{
    if (!g_pgxp_active) return;
    const uint32_t rt = rt_of(insn);
    if (rt == 0) return;
    PGXPValue* m = pgxp_memory_record(address);
    switch (op_of(insn)) {
    case 0x21: // LH
    case 0x25: { // LHU
        PGXPValue t{0, int32_t(value & 0xFFFF0000u), 0, kPgxpValidY, value, s_gen};
        if (m && pgxp_current(*m)) {
            const bool high = (address & 2) != 0;
            const uint16_t bit = high ? kPgxpValidY : kPgxpValidX;
            const uint32_t half = high ? hi_half(m->tag) : lo_half(m->tag);
            if ((m->flags & bit) && half == lo_half(value)) {
                t.x = high ? m->y : m->x;
                t.flags = kPgxpValidXY;
            }
        }
        s_gpr[rt] = t;
        break;
    }
    case 0x23: // LW
        s_gpr[rt] = m ? carried(*m, value) : pgxp_plain(value);
        break;
    default: s_gpr[rt] = pgxp_plain(value); break;
    }
}

// SB, SH, SW after the store; SWL and SWR forget the word.
void psx_pgxp_store(CPUState*, uint32_t insn, uint32_t address, uint32_t value)
{
    if (!g_pgxp_active) return;
    PGXPValue* m = pgxp_memory_record(address);
    if (!m) return;
    const uint32_t rt = rt_of(insn);
    switch (op_of(insn)) {
    case 0x28: { // SB
        if (!pgxp_current(*m)) return;
        const uint32_t shift = (address & 3) * 8;
        m->tag = (m->tag & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
        m->flags &= ~((address & 2) ? kPgxpValidY : kPgxpValidX) & ~kPgxpValidZ;
        m->z = 0;
        break;
    }
    case 0x29: { // SH
        const bool high = (address & 2) != 0;
        const uint32_t half = value & 0xFFFFu;
        if (!pgxp_current(*m)) *m = PGXPValue{0, 0, 0, 0, high ? half << 16 : half, s_gen};
        m->tag = high ? (m->tag & 0xFFFFu) | half << 16 : (m->tag & 0xFFFF0000u) | half;
        const uint16_t bit = high ? kPgxpValidY : kPgxpValidX;
        m->flags &= ~(bit | kPgxpValidZ);
        m->z = 0;
        const PGXPValue& r = s_gpr[rt];
        if (rt != 0 && pgxp_current(r) && (r.flags & kPgxpValidX) && lo_half(r.tag) == half) {
            (high ? m->y : m->x) = r.x;
            m->flags |= bit;
        }
        break;
    }
    case 0x2B: // SW
        *m = carried_reg(rt, value);
        break;
    default: m->generation = 0; break;
    }
}

// ADDI, ADDIU, ORI, LUI, the shifts, MFHI, MFLO, MTHI, MTLO, ADD, ADDU, SUB,
// SUBU and OR, with the operand values as the interpreter hands them.
void psx_pgxp_alu(CPUState*, uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    if (!g_pgxp_active) return;
    const uint32_t op = op_of(insn);
    if (op == 0 && (funct_of(insn) == 0x11 || funct_of(insn) == 0x13)) { // MTHI, MTLO
        const uint32_t rs = rs_of(insn);
        s_gpr[funct_of(insn) == 0x11 ? kPgxpHi : kPgxpLo] =
            s_cpu_mode && rs != 0 ? carried(s_gpr[rs], a) : pgxp_plain(result);
        return;
    }
    const uint32_t dest = op == 0 ? rd_of(insn) : rt_of(insn);
    if (dest == 0) return;
    PGXPValue d;
    switch (op) {
    case 0x00: d = alu_special(insn, result, a, b); break;
    case 0x08: case 0x09: d = alu_add_immediate(insn, result, a, b); break;
    case 0x0D: d = alu_or_immediate(insn, result, a, b); break;
    case 0x0F: d = PGXPValue{0, int32_t(result & 0xFFFF0000u), 0, kPgxpValidXY, result, s_gen}; break; // LUI
    default: d = pgxp_plain(result); break;
    }
    s_gpr[dest] = d;
}

// MULT, MULTU, DIV, DIVU: HI and LO hold no coordinates.
void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo)
{
    if (!g_pgxp_active) return;
    s_gpr[kPgxpHi] = pgxp_plain(hi);
    s_gpr[kPgxpLo] = pgxp_plain(lo);
}

// MFC2, CFC2, MTC2 (value = the moved word) and LWC2, SWC2 (value = the
// word, address = the guest address).
void psx_pgxp_cop2(CPUState*, uint32_t insn, uint32_t value, uint32_t address)
{
    if (!g_pgxp_active) return;
    const uint32_t rt = rt_of(insn);
    switch (op_of(insn)) {
    case 0x12: {
        const uint32_t rd = rd_of(insn);
        switch (rs_of(insn)) {
        case 0: // MFC2
            if (rt != 0) s_gpr[rt] = carried(s_gte[rd], value);
            break;
        case 2: // CFC2
            if (rt != 0) s_gpr[rt] = pgxp_plain(value);
            break;
        case 4: // MTC2
            set_gte_record(rd, carried_reg(rt, value));
            break;
        default: break;
        }
        break;
    }
    case 0x32: { // LWC2
        PGXPValue* m = pgxp_memory_record(address);
        set_gte_record(rt, m ? carried(*m, value) : pgxp_plain(value));
        break;
    }
    case 0x3A: { // SWC2
        PGXPValue* m = pgxp_memory_record(address);
        if (m) *m = carried(s_gte[rt], value);
        break;
    }
    default: break;
    }
}

const PgxpHooksTable pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv,
                                         psx_pgxp_cop2, nullptr};

void gte_precision_store_word(uint32_t address, uint32_t reg)
{
    if (!g_pgxp_active || s_gte_replay_sandbox || reg < kGteSxy0 || reg > kGteSxyp) return;
    PGXPValue* m = pgxp_memory_record(address);
    if (!m || !pgxp_current(s_gte[reg])) return;
    *m = s_gte[reg];
    ++s_stats.precise_swc2_stores;
}

int pgxp_get_precise_vertex(uint32_t source_address, uint32_t word, int x, int y, int* out_x, int* out_y,
                            int* out_z)
{
    using namespace Corvalith::GTE;
    ++s_stats.lookups;
    int source = 0;
    int32_t cx = 0, cy = 0, cz = 0;
    if (source_address != 0xFFFFFFFFu && s_enabled) {
        if (const PGXPValue* m = pgxp_memory_record(source_address); m && pgxp_current(*m)) {
            if ((m->flags & kPgxpValidXY) == kPgxpValidXY && m->tag == word) {
                source = 2;
                cx = m->x;
                cy = m->y;
                cz = (m->flags & kPgxpValidZ) ? uint16_t(m->z) : 0;
            } else if ((m->flags & kPgxpValidXYZ) && m->tag != word) {
                ++s_stats.tag_mismatches;
            }
        }
    }
    const int sx = int16_t(word), sy = int16_t(word >> 16);
    if (source == 0 && s_geom_cache && s_geom_enabled && sx >= -1024 && sx <= 1023 && sy >= -1024 && sy <= 1023) {
        ++s_geom_lookups;
        const GeomCell& cell = s_geom_cache[geom_cell_index(sx, sy)];
        if (cell.generation != s_geom_generation) {
            ++s_geom_miss_unrec;
        } else if (cell.ambiguous) {
            ++s_geom_miss_ambig;
        } else {
            source = 1;
            cx = cell.x;
            cy = cell.y;
        }
    }
    if (source != 0) {
        // The GTE rounds screen positions down, so the precise position of a
        // vertex drawn at x lies in [x, x + 1): the tolerance is measured from
        // the middle of that pixel.
        const auto off_centre = [](int32_t v) { return std::abs((v & 0xFFFF) / 65536.0f - 0.5f); };
        const float tol = s_tolerance;
        if ((cx >> 16) != x || (cy >> 16) != y) {
            ++s_stats.integer_mismatches;
        } else if (off_centre(cx) > tol || off_centre(cy) > tol) {
            ++s_stats.tolerance_rejects;
        } else {
            if (source == 2) {
                ++s_stats.hits_memory;
            } else {
                ++s_geom_hits;
                ++s_stats.hits_cache;
            }
            if (cz != 0) ++s_stats.with_depth;
            *out_x = cx;
            *out_y = cy;
            *out_z = cz;
            return source;
        }
    }
    ++s_stats.fallbacks;
    *out_x = x * 65536;
    *out_y = y * 65536;
    *out_z = 0;
    return 0;
}

void builtin_pgxp_activate(void)
{
    using namespace Corvalith::GTE;
    s_geom_enabled = 1;
    s_geom_hits = s_geom_lookups = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    if (!s_geom_cache) s_geom_cache = static_cast<GeomCell*>(std::calloc(kGeomCacheCells, sizeof(GeomCell)));
    if (!s_geom_cache) s_geom_enabled = 0;
    if (++s_geom_generation == 0) {
        if (s_geom_cache) std::memset(s_geom_cache, 0, sizeof(GeomCell) * kGeomCacheCells);
        s_geom_generation = 1;
    }
    s_texture_correction_enabled = 1;
    if (!s_ram) s_ram = static_cast<PGXPValue*>(std::calloc(kPgxpRamRecords, sizeof(PGXPValue)));
    s_enabled = s_ram != nullptr;
    if (s_suppress) s_deferred_invalidate = 1;
    else pgxp_advance_generation();
    g_pgxp_active = s_enabled && !s_suppress;
    char value[16] = {};
    s_cpu_mode = psx_mod_option_value("psx.enhancement.pgxp", "pgxp", "cpu_mode", value, sizeof value) &&
                 std::strcmp(value, "true") == 0;
}

} // extern "C"
