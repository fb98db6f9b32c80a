// Backdrop-site recognition in interpreted code. The game computes the left
// and right edges of its background layer with one fixed code shape: a
// division by ten by reciprocal multiplication (LUI/ORI 0x66666667, MULT with
// a halfword loaded from the backdrop record, MFHI, SRA by 5), then the
// quotient moved into a register (the first edge) and an ADDI of the width
// to it (the second edge). Around an ADDI/ADDIU/ADDU/OR that the interpreter
// is about to run, this file looks for that shape and, when the instruction
// is one of the two edges, widens its value by the backdrop margin with the
// rule of the compiled sites. The answer for an address is cached until the
// code generation or the word there changes. Only RAM code is recognised;
// the shape, offsets and registers belong to the one game and sit in the
// table below.
#include "runtime/core/interp/backdrop_sites.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/ws.h"

namespace {

// The game's code shape and the registers its backdrop code keeps its state
// in (diagnosis only, except the edge bounds).
struct BackdropShape {
    uint32_t lui_imm;       // high half of the reciprocal of ten
    uint32_t ori_imm;       // its low half
    uint32_t load_offset;   // of the halfword multiplied
    uint32_t sra_amount;
    int look_behind;        // words before the MULT holding the three loads
    int look_ahead;         // words after the MULT to the SRA
    int site_reach;         // words after the MULT holding both edge sites
    uint32_t table_reg;     // the backdrop table (edge bounds base)
    uint32_t object_reg;
    uint32_t count_reg;     // edges in the table
    uint32_t scratch_addr;  // scratchpad word recorded for diagnosis
    uint32_t object_byte;   // byte of the object recorded for diagnosis
    uint32_t bounds_span;   // the table's end lies this far past its last entry
};
constexpr BackdropShape kShape = {0x6666, 0x6667, 0x176, 5, 32, 16, 9, 20, 16, 23, 0x1F800174u, 3, 0x400};

constexpr uint32_t kWindowReach = 512;        // bytes before and after the pc
constexpr uint32_t kWindowLast = 0x1FFDFCu;   // the window stays inside RAM
constexpr int kMaxEdgeCount = 256;

enum : uint32_t {
    kOpSpecial = 0x00,
    kOpRegimm = 0x01,
    kOpJ = 0x02,
    kOpJal = 0x03,
    kOpBeq = 0x04,
    kOpBne = 0x05,
    kOpBlez = 0x06,
    kOpBgtz = 0x07,
    kOpAddi = 0x08,
    kOpAddiu = 0x09,
    kOpOri = 0x0D,
    kOpLui = 0x0F,
    kOpLh = 0x21,
    kOpLhu = 0x25,
    kFnSra = 0x03,
    kFnJr = 0x08,
    kFnJalr = 0x09,
    kFnMfhi = 0x10,
    kFnMult = 0x18,
    kFnAddu = 0x21,
    kFnSubu = 0x23,
    kFnOr = 0x25,
};

constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t sa_of(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t fn_of(uint32_t w) { return w & 0x3F; }
constexpr bool special(uint32_t w, uint32_t fn) { return op_of(w) == kOpSpecial && fn_of(w) == fn; }

constexpr bool branch_or_jump(uint32_t w)
{
    const uint32_t op = op_of(w);
    if (op == kOpSpecial) return fn_of(w) == kFnJr || fn_of(w) == kFnJalr;
    return op >= kOpRegimm && op <= kOpBgtz;
}

struct Site {
    uint32_t address;
    int8_t kind;
    int16_t magnitude;
};

struct SiteTable {
    Site sites[kBackdropSiteTable];
    int n;
    void add(uint32_t address, int kind, int magnitude)
    {
        for (int i = 0; i < n; ++i) {
            if (sites[i].address == address) return;
        }
        if (n < kBackdropSiteTable) sites[n++] = Site{address, int8_t(kind), int16_t(magnitude)};
    }
};

BackdropSiteEntry s_bd_site_cache[kBackdropCacheEntries];

uint32_t ram_word(uint32_t phys)
{
    uint32_t v;
    std::memcpy(&v, ram + phys, 4);
    return v;
}

// The three loads of the reciprocal and the dividend among the words before
// the MULT at i, a and b its operands.
bool loads_before(const uint32_t* w, int i, uint32_t a, uint32_t b)
{
    bool lui = false, ori = false, lh = false;
    for (int k = i - 1; k >= 0 && k >= i - kShape.look_behind; --k) {
        const uint32_t x = w[k];
        lui |= op_of(x) == kOpLui && rt_of(x) == a && (x & 0xFFFF) == kShape.lui_imm;
        ori |= op_of(x) == kOpOri && rs_of(x) == a && rt_of(x) == a && (x & 0xFFFF) == kShape.ori_imm;
        lh |= (op_of(x) == kOpLh || op_of(x) == kOpLhu) && rt_of(x) == b && (x & 0xFFFF) == kShape.load_offset;
    }
    return lui && ori && lh;
}

// The SRA of the quotient after the MULT at i: its index, with q its
// destination; -1 when a branch or jump comes first or there is none.
int quotient_shift(const uint32_t* w, int n, int i, uint32_t* q)
{
    int hi_reg = -1;
    for (int k = i + 1; k <= i + kShape.look_ahead && k < n; ++k) {
        const uint32_t x = w[k];
        if (special(x, kFnMfhi)) {
            hi_reg = int(rd_of(x));
        } else if ((x & 0xFC00003Fu) == kFnSra && sa_of(x) == kShape.sra_amount && hi_reg >= 0 &&
                   rt_of(x) == uint32_t(hi_reg)) {
            *q = rd_of(x);
            return k;
        } else if (branch_or_jump(x)) {
            return -1;
        }
    }
    return -1;
}

// Follows the quotient from the SRA at k to the two edge sites and records
// them (window word 0 at physical address start).
void edge_sites(const uint32_t* w, int n, int i, int k, uint32_t q, uint32_t start, SiteTable& table)
{
    uint32_t t = q;
    int first = -1, second = -1;
    uint32_t r1 = 0;
    int d = 0;
    for (int j = k + 1; j <= i + kShape.site_reach && j < n && (first < 0 || second < 0); ++j) {
        const uint32_t x = w[j];
        const uint32_t rs = rs_of(x), rt = rt_of(x);
        if (special(x, kFnAddu) || special(x, kFnOr)) {
            if ((rs == 0) != (rt == 0)) { // a move
                if ((rs == 0 ? rt : rs) == t && first < 0) {
                    first = j;
                    r1 = rd_of(x);
                }
                continue;
            }
            if (special(x, kFnAddu) && rs != 0 && rt != 0 && (rs == t || rt == t)) t = rd_of(x);
        } else if (special(x, kFnSubu)) {
            if (rs == t || rt == t) t = rd_of(x);
        } else if ((op_of(x) == kOpAddi || op_of(x) == kOpAddiu) && second < 0 &&
                   (rs == t || (first >= 0 && rs == r1))) {
            second = j;
            d = int16_t(x & 0xFFFF);
        }
    }
    if (first < 0 || second < 0 || d == 0) return;
    const int magnitude = d < 0 ? -d : d;
    table.add(start + 4u * uint32_t(first), d < 0 ? 2 : 1, magnitude);
    table.add(start + 4u * uint32_t(second), d > 0 ? 2 : 1, magnitude);
}

// Recognises every backdrop site of the code around phys.
Site recognise(uint32_t phys)
{
    uint32_t w[kBackdropWindowWords];
    const uint32_t start = phys >= kWindowReach ? phys - kWindowReach : 0;
    const uint32_t end = (phys < kWindowLast ? phys : kWindowLast) + kWindowReach + 4;
    int n = 0;
    for (uint32_t p = start; p + 4 <= end && n < kBackdropWindowWords; p += 4) w[n++] = ram_word(p);
    SiteTable table{};
    for (int i = 0; i < n; ++i) {
        if ((w[i] & 0xFC00003Fu) != kFnMult || rs_of(w[i]) == rt_of(w[i])) continue;
        const uint32_t operands[2][2] = {{rs_of(w[i]), rt_of(w[i])}, {rt_of(w[i]), rs_of(w[i])}};
        for (const auto& ab : operands) {
            uint32_t q = 0;
            if (!loads_before(w, i, ab[0], ab[1])) continue;
            const int k = quotient_shift(w, n, i, &q);
            if (k >= 0) edge_sites(w, n, i, k, q, start, table);
        }
    }
    for (int s = 0; s < table.n; ++s) {
        if (table.sites[s].address == phys) return table.sites[s];
    }
    return Site{phys, 0, 0};
}

bool triggered(void) { return ws_auto_backdrop_on_cfg && ws_mode == 2 && gpu_ws_present_native_43() == 0; }

uint32_t read32(CPUState* ctx, uint32_t address) { return ctx->read32 ? ctx->read32(address) : 0; }

} // namespace

extern "C" {

int ws_backdrop_site_kind(uint32_t pc, int* magnitude)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (magnitude) *magnitude = 0;
    if (phys > kPsxRamSize - 4) return 0; // only RAM code has the shape
    const uint32_t word = ram_word(phys & ~3u);
    BackdropSiteEntry& e = s_bd_site_cache[(pc >> 2) & (kBackdropCacheEntries - 1)];
    if (!(e.valid && e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word)) {
        const Site s = recognise(phys & ~3u);
        e = BackdropSiteEntry{pc, g_dirty_ram_code_gen, word, s.kind, 1, s.magnitude};
    }
    if (magnitude) *magnitude = e.magnitude;
    return e.kind;
}

int ws_backdrop_site_step(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    if (!ctx || !triggered()) return 0;
    const uint32_t op = op_of(insn);
    const bool immediate = op == kOpAddi || op == kOpAddiu;
    if (!immediate && !special(insn, kFnAddu) && !special(insn, kFnOr)) return 0;
    int magnitude = 0;
    const int kind = ws_backdrop_site_kind(pc, &magnitude);
    if (kind == 0) return 0;

    const uint32_t rs = rs_of(insn), rt = rt_of(insn);
    const uint32_t target = immediate ? rt : rd_of(insn);
    const int32_t v = immediate ? int32_t(ctx->gpr[rs] + uint32_t(int32_t(int16_t(insn & 0xFFFF))))
                                : int32_t(rt != 0 ? ctx->gpr[rt] : ctx->gpr[rs]);
    // The hook sees the flag and leaves the ring to the record below.
    g_ws_bd_from_interp = 1;
    const int32_t result = psx_ws_backdrop_value(v, kind == 2, magnitude);
    if (target != 0) ctx->gpr[target] = uint32_t(result);
    ctx->gpr[0] = 0;

    const uint32_t table = ctx->gpr[kShape.table_reg], object = ctx->gpr[kShape.object_reg];
    WsBdRingRecord r{};
    r.frame = uint32_t(s_frame_count);
    r.pc = pc;
    r.value_in = v;
    r.value_out = result;
    r.base_reg = table;
    r.object_reg = object;
    r.side = uint32_t(kind);
    r.magnitude = uint32_t(magnitude);
    r.count_reg = int16_t(ctx->gpr[kShape.count_reg] & 0xFFFF);
    r.scratch_half = read32(ctx, kShape.scratch_addr) >> 16;
    r.object_byte = ctx->read8 ? ctx->read8(object + kShape.object_byte) : 0;
    ws_bd_ring_append(&r);

    const int edges = r.count_reg;
    if (edges >= 1 && edges <= kMaxEdgeCount) {
        g_ws_backdrop_hi = int32_t(read32(ctx, table + 4u * uint32_t(edges)) + table + kShape.bounds_span);
        g_ws_backdrop_lo = int32_t(table);
    }
    return 1;
}

void ws_backdrop_sites_reset(void) { std::memset(s_bd_site_cache, 0, sizeof s_bd_site_cache); }

} // extern "C"
