// The interpreter's internals, shared by the units it is compiled in: the
// step's handlers and bookkeeping (interpreter.cpp) and the straight-line
// runs (interp_run.h), whose three instances each have a unit of their own
// so that they compile in parallel. The functions stay internal to every
// unit that includes this header, so each unit optimises them as one file
// would; the interpreter's state is defined here once for all of them.
#pragma once

#include "runtime/core/interp/interpreter.h"

#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/bus.h"
#include "runtime/core/bus_plain_store.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/interp/interp_links.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/timing/timing.h"
#include "runtime/core/timing/timing_fast.h"
#include "runtime/devices/devices.h"

namespace psx_interp {

// The pending kernel-area load (emulated load delay slot).
inline uint8_t s_ld_pend_armed = 0;
inline uint8_t s_ld_pend_age = 0; // 0 right after the load, 1 once the next instruction started
inline uint32_t s_ld_pend_rt = 0;
inline uint32_t s_ld_pend_val = 0;

// An address error raised by a delay-slot instruction is reported to the
// branch that owns the slot, so that the branch does not overwrite the vector.
// Keyed by the slot's address: guest code that runs inside the slot's step (an
// interrupt handler, a trap) never marks the branch.
inline uint32_t s_delay_slot_pc = 0;
inline uint8_t s_delay_slot_faulted = 0;

// The tag hits (see RunState::block_tag_hits) of a few blocks of 32 words a
// cached run has compared since the run started or something that may write
// tags last ran out of line (see RunState::tags_touched_), by the block's
// address (1: none), in the slot of its address bits above the block. Kept
// outside the run's locals: a run nested in something out of line leaves
// them to be cleared again, whichever instance it is.
constexpr uint32_t kRunTagBlocks = 8;
inline uint32_t s_run_tag_block[kRunTagBlocks], s_run_tag_hits[kRunTagBlocks];

constexpr PsxDepRoleTables make_role_tables()
{
    PsxDepRoleTables t{};
    t.op_roles[1] = kRoleRs; // REGIMM (BLTZAL/BGEZAL add r31 at the step)
    t.op_roles[3] = kRoleRa; // JAL
    for (int op = 4; op <= 5; ++op) t.op_roles[op] = kRoleRs | kRoleRt;
    for (int op = 6; op <= 7; ++op) t.op_roles[op] = kRoleRs;
    for (int op = 8; op <= 14; ++op) t.op_roles[op] = kRoleRs | kRoleRt;
    t.op_roles[15] = kRoleRt; // LUI
    for (int op = 32; op <= 38; ++op) t.op_roles[op] = kRoleRs;
    for (int op : {40, 41, 42, 43, 46}) t.op_roles[op] = kRoleRs | kRoleRt;
    for (int f : {0, 2, 3}) t.special_roles[f] = kRoleRt | kRoleRd;
    for (int f : {4, 6, 7}) t.special_roles[f] = kRoleRs | kRoleRt | kRoleRd;
    t.special_roles[8] = kRoleRs | kRoleRd;
    t.special_roles[9] = kRoleRs | kRoleRd;
    t.special_roles[16] = kRoleRd;
    t.special_roles[18] = kRoleRd;
    t.special_roles[17] = kRoleRs;
    t.special_roles[19] = kRoleRs;
    for (int f = 24; f <= 27; ++f) t.special_roles[f] = kRoleRs | kRoleRt;
    for (int f = 32; f <= 39; ++f) t.special_roles[f] = kRoleRs | kRoleRt | kRoleRd;
    t.special_roles[42] = kRoleRs | kRoleRt | kRoleRd;
    t.special_roles[43] = kRoleRs | kRoleRt | kRoleRd;
    return t;
}

// The straight-line runs with the cache model on or off at their start
// (interp_run_cached.cpp, interp_run_uncached.cpp); the gated run is
// exec_run_gated's own (interp_run_gated.cpp).
uint32_t run_steps_cached(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out,
                          bool through);
uint32_t run_steps_uncached(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out,
                            bool through);
// The gated run while every hook switch is off (interp_run_gated_plain.cpp);
// out is a GatedRun's.
uint32_t run_steps_gated_plain(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out);
// The call path of JAL and JALR once the link is written and the slot ran
// (interpreter.cpp), which the gated run takes at the calls it does not go
// on through itself.
uint32_t call_path(CPUState* ctx, uint32_t pc, uint32_t target, bool is_jal, bool links_r31, uint32_t* next_pc_out,
                   uint32_t* exit_code);

namespace {

enum : uint32_t {
    kVectorBev = 0xBFC00180u,
    kVectorRam = 0x80000080u,
    kExcAddrLoad = 4,
    kExcAddrStore = 5,
};

inline uint32_t f_rs(uint32_t insn) { return (insn >> 21) & 31; }
inline uint32_t f_rt(uint32_t insn) { return (insn >> 16) & 31; }
inline uint32_t f_rd(uint32_t insn) { return (insn >> 11) & 31; }
inline uint32_t f_sa(uint32_t insn) { return (insn >> 6) & 31; }
inline uint32_t f_imm(uint32_t insn) { return insn & 0xFFFF; }
inline uint32_t f_simm(uint32_t insn) { return (uint32_t)(int32_t)(int16_t)(insn & 0xFFFF); }

inline void set_reg(CPUState* ctx, uint32_t r, uint32_t v)
{
    ctx->gpr[r] = v;
    ctx->gpr[0] = 0;
}

// The word fetch: guest RAM at a physical offset, through the cached base.
inline uint32_t ram_word(uint32_t offset)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + (offset & 0x1FFFFCu), 4);
    return w;
}

inline void pending_land(CPUState* ctx)
{
    s_ld_pend_armed = 0;
    if (s_ld_pend_rt != 0) ctx->gpr[s_ld_pend_rt] = s_ld_pend_val;
    ctx->gpr[0] = 0;
}

// The byte and LWC2 loads read RAM directly unless something watches reads.
inline bool direct_ram_read_allowed(uint32_t address)
{
    return g_ls_replay_active == 0 && g_ls_mode == 0 && (address & 0x1F800000u) == 0 &&
           address < 0xC0000000u && g_ds_recording == 0 && g_ram_read_watch_active == 0 &&
           g_dma_exec_depth < 1;
}

[[gnu::noinline]] uint32_t refuse(uint32_t pc, uint32_t insn, const char* reason)
{
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = reason;
    ++g_dirty_ram_aborts;
    return 1;
}

[[gnu::noinline]] uint32_t address_error(CPUState* ctx, uint32_t pc, uint32_t bad_address, uint32_t code)
{
    uint32_t* c0 = ctx->cop0;
    c0[kCop0BadVaddr] = bad_address;
    c0[kCop0Sr] = (c0[kCop0Sr] & ~0x3Fu) | ((c0[kCop0Sr] << 2) & 0x3Cu);
    c0[kCop0Cause] = (c0[kCop0Cause] & ~(kCauseBranchDelay | kCauseExcCodeMask)) | (code << 2);
    c0[kCop0Epc] = pc;
    ctx->pc = (c0[kCop0Sr] & kSrBev) ? kVectorBev : kVectorRam;
    if (pc == s_delay_slot_pc) s_delay_slot_faulted = 1;
    return 1;
}

// Writes a loaded value. With the load delay emulated, the register keeps
// its old value and the new one waits; every tracked load arms the delay,
// even one that loads the value the register already holds, because it must
// still replace a value pending for the same register.
inline void load_result(CPUState* ctx, bool track, uint32_t rt, uint32_t value)
{
    if (!track) {
        set_reg(ctx, rt, value);
        return;
    }
    if (s_ld_pend_armed && s_ld_pend_rt != rt) pending_land(ctx);
    s_ld_pend_armed = 1;
    s_ld_pend_age = 0;
    s_ld_pend_rt = rt;
    s_ld_pend_val = value;
    ctx->gpr[0] = 0;
}

inline void pgxp_alu(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    if (g_pgxp_active) psx_pgxp_alu(ctx, insn, result, a, b);
}

// Ends the credit of every register of the roles; r0 keeps its slot, which
// a load into the register still loading parks there.
[[gnu::always_inline]] inline void end_credits(uint8_t* cd, uint32_t insn, uint32_t roles)
{
    const uint8_t r0_slot = cd[0]; // cleared with the others and put back: no branch per register
    if (roles & kRoleRs) cd[f_rs(insn)] = 0;
    if (roles & kRoleRt) cd[f_rt(insn)] = 0;
    if (roles & kRoleRd) cd[f_rd(insn)] = 0;
    if (roles & kRoleRa) cd[31] = 0;
    cd[0] = r0_slot;
}

// The previous step's load installs its credit.
[[gnu::always_inline]] inline void install_pending_credit(CPUState* ctx)
{
    uint8_t* cd = ctx->interlock_countdown;
    uint8_t t = ctx->pending_load_reg;
    if (t >= kPsxNoRegister) [[likely]] { // nothing was loaded by the previous step
        ctx->interlock_last = kPsxNoRegister;
        ctx->pending_load_reg = kPsxNoRegister;
        cd[kPsxNoRegister] = (uint8_t)ctx->pending_load_cycles;
        return;
    }
    cd[t] = (uint8_t)ctx->pending_load_cycles;
    ctx->interlock_reg |= t;
    ctx->interlock_last = t;
    ctx->pending_load_reg = kPsxNoRegister;
}

// The cycle of a non-load that no credit covers, by the full rule: nothing
// while a replay runs; a plain increment below the compiled program's fast
// limit; otherwise the advance rule.
[[gnu::noinline]] void charge_own_cycle(void)
{
    if (g_ls_replay_active) return;
    if (g_psx_cycle_fast_limit != 0 && !g_event_step_conservative && psx_cycle_count + 1 <= g_psx_cycle_fast_limit) {
        ++psx_cycle_count;
    } else {
        psx_advance_cycles(1);
    }
}

// The per-instruction cycle and interlock step for everything but the seven
// loads, whose timing forms charge them: the cycle overlaps a pending credit
// or is charged, the registers of the instruction's roles end their credits,
// the previous load's credit is installed.
[[gnu::noinline]] void interlock_step(CPUState* ctx, uint32_t insn, uint32_t roles)
{
    uint8_t* cd = ctx->interlock_countdown;
    uint8_t& credit = cd[ctx->interlock_reg];
    if (credit != 0) {
        --credit;
    } else {
        charge_own_cycle();
    }
    end_credits(cd, insn, roles);
    install_pending_credit(ctx);
}

// The same step without a call, for the usual case: time running normally
// and the next device service still ahead, where the charge comes down to
// adding this cycle and anything batched to the clock. Returns false, having
// changed nothing, when the charge needs the full rule (conservative time,
// a fast limit set by the compiled program, a service falling due).
[[gnu::always_inline]] inline bool interlock_step_inline(CPUState* ctx, uint32_t insn, uint32_t roles)
{
    uint8_t* cd = ctx->interlock_countdown;
    uint8_t& credit = cd[ctx->interlock_reg];
    if (credit != 0) {
        --credit;
    } else {
        // A replay charges nothing; the full step says so.
        const uint64_t unusual = static_cast<uint32_t>(g_ls_replay_active | g_event_step_conservative) |
                                 g_psx_cycle_fast_limit;
        const uint32_t batched = g_psx_cyc_batch;
        const uint64_t now = psx_cycle_count + batched + 1;
        if (unusual != 0 || now >= psx_next_service_cycle) return false;
        psx_cycle_count = now;
        if (batched != 0) { // folded, as the advance rule folds it
            g_psx_cyc_batch = 0;
            g_psx_cyc_batch_limit = 0;
        }
    }
    end_credits(cd, insn, roles);
    install_pending_credit(ctx);
    return true;
}

// Only aligned RAM words are marked: physical address below 2 MiB in any
// segment mirror. Anything else counts as marked.
inline bool already_marked(uint32_t pc)
{
    if ((pc & 0x1FE00003u) != 0) return true;
    return (g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] & (1u << ((pc >> 2) & 31))) != 0;
}

inline void mark_executed(uint32_t pc)
{
    if (already_marked(pc)) return;
    g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] |= 1u << ((pc >> 2) & 31);
    g_dirty_ram_exec_page_bitmap[(pc >> 17) & 0xFu] |= 1u << ((pc >> 12) & 31);
}

// The cache model's tag for the word at pc, read at its byte offset (the
// word's index times 4), which spares the host a shift.
[[gnu::always_inline]] inline uint32_t icache_tag(uint32_t pc)
{
    uint32_t tag;
    std::memcpy(&tag, reinterpret_cast<const unsigned char*>(g_psx_icache_tv) + (pc & 0xFFCu), 4);
    return tag;
}

// Whether this fetch calls the cache model (undecided, or a tag other than
// the exact fetch address).
inline bool icache_checks_fetch(uint32_t pc)
{
    const int icache = g_psx_icache_active;
    if (icache == 0 || g_ls_replay_active) return false;
    return icache < 0 || icache_tag(pc) != pc;
}

constexpr bool is_control_transfer(uint32_t insn)
{
    uint32_t op = insn >> 26;
    if (op >= 1 && op <= 7) return true;
    return op == 0 && ((insn & 63) == 0x08 || (insn & 63) == 0x09);
}

// The slot step of exec_delay_slot, inlined into the branches.
inline void delay_slot_step(CPUState* ctx, uint32_t slot_pc)
{
    uint32_t insn = ram_word(slot_pc);
    if (is_control_transfer(insn)) {
        refuse(slot_pc, insn, kInterpRefuseDelaySlot);
        return;
    }
    uint32_t next = 0;
    exec_one_fetched(ctx, slot_pc, insn, &next);
    ++g_dirty_ram_insns_run;
}

// Executes the slot and tells whether it raised an exception; in that case
// the vector is already in ctx->pc and the exception belongs to the branch:
// EPC is the branch and CAUSE carries the branch-delay bit, so that the
// handler's return runs the branch again.
[[gnu::noinline]] bool run_delay_slot(CPUState* ctx, uint32_t branch_pc)
{
    s_delay_slot_pc = branch_pc + 4;
    s_delay_slot_faulted = 0;
    delay_slot_step(ctx, branch_pc + 4);
    s_delay_slot_pc = 0;
    if (!s_delay_slot_faulted) return false;
    s_delay_slot_faulted = 0;
    ctx->cop0[kCop0Epc] = branch_pc;
    ctx->cop0[kCop0Cause] |= kCauseBranchDelay;
    return true;
}

[[gnu::always_inline]] inline uint32_t branch(CPUState* ctx, uint32_t pc, bool taken, uint32_t insn)
{
    if (run_delay_slot(ctx, pc)) return 1;
    ctx->pc = taken ? pc + 4 + (f_simm(insn) << 2) : pc + 8;
    return 1;
}

// SLTI/SLTIU: the widescreen chain decides before the plain compare.
[[gnu::always_inline]] inline uint32_t exec_set_less_imm(CPUState* ctx, uint32_t pc, uint32_t insn, bool is_signed)
{
    uint32_t rs = ctx->gpr[f_rs(insn)];
    uint32_t imm = f_imm(insn);
    uint32_t simm = f_simm(insn);
    int plain = is_signed ? ((int32_t)rs < (int32_t)simm) : (rs < simm);
    int result = plain;
    if (is_signed && ws_aspect_cone_n > 0 && psx_ws_aspect_cone_site(ctx, pc, insn, plain, &result)) {
    } else if (ws_cull_keep_n > 0 && psx_ws_cull_keep_site(pc, insn, plain, &result)) {
    } else if (ws_explicit_depth_n > 0 && psx_ws_is_cull_depth_site(pc)) {
        uint32_t bound = (uint32_t)psx_ws_depth_bound((int32_t)simm);
        result = is_signed ? ((int32_t)rs < (int32_t)bound) : (rs < bound);
    } else if (is_signed && ws_explicit_slti_lower_n > 0 && psx_ws_is_cull_slti_lower_site(pc)) {
        result = psx_ws_cull_slti_lower((int32_t)rs, (int32_t)imm);
    } else if (is_signed && ws_explicit_slti_n > 0 && psx_ws_is_cull_slti_site(pc)) {
        result = psx_ws_cull_slti((int32_t)rs, (int32_t)imm);
    } else if (!is_signed && ws_explicit_vxrange_n > 0 && psx_ws_is_cull_vxrange_site(pc)) {
        result = psx_ws_cull_vxrange((int32_t)rs, (int32_t)imm);
    } else if (!is_signed && ws_explicit_range_n > 0 && psx_ws_is_cull_range_site(pc)) {
        result = rs < simm + 2u * (uint32_t)psx_ws_activation_margin();
    } else if (ws_auto_cull_on_cfg) {
        bool width_imm = false;
        for (int i = 0; i < ws_cull_w_n && i < 8; ++i) width_imm |= ws_cull_w_imms[i] == imm;
        if (width_imm && ws_cull_site(pc)) {
            result = is_signed ? psx_ws_cull_slti((int32_t)rs, (int32_t)imm)
                               : psx_ws_cull_sltiu((int32_t)rs, (int32_t)imm);
        }
    }
    set_reg(ctx, f_rt(insn), result ? 1u : 0u);
    return 0;
}

[[gnu::always_inline]] inline uint32_t exec_addi(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t rs = ctx->gpr[f_rs(insn)];
    uint32_t simm = f_simm(insn);
    uint32_t phys = pc & 0x1FFFFFFFu;
    uint32_t v = rs + simm;
    bool angle = false;
    for (int i = 0; i < ws_angle_n && i < 64; ++i) {
        if (ws_angle_sites[i].address == phys && ws_angle_sites[i].expected == insn) {
            angle = true;
            break;
        }
    }
    if (angle) {
        v = (uint32_t)psx_ws_angle_widen((int32_t)simm);
    } else if (ws_explicit_bias_n > 0 && psx_ws_is_cull_bias_site(pc)) {
        v += (uint32_t)psx_ws_activation_margin();
    }
    set_reg(ctx, f_rt(insn), v);
    pgxp_alu(ctx, insn, v, rs, simm);
    return 0;
}

[[gnu::always_inline]] inline uint32_t exec_lui(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t v = f_imm(insn) << 16;
    uint32_t phys = pc & 0x1FFFFFFFu;
    for (int i = 0; i < ws_signed_bound_count && i < 64; ++i) {
        if (ws_signed_bound_addr[i] == phys && ws_signed_bound_expected[i] == insn) {
            v = (uint32_t)psx_ws_player_x_bound((int32_t)v);
            break;
        }
    }
    set_reg(ctx, f_rt(insn), v);
    pgxp_alu(ctx, insn, v, 0, f_imm(insn));
    return 0;
}

// MULT, MULTU, DIV, DIVU into HI and LO; returns the unit's latency.
[[gnu::always_inline]] inline uint32_t muldiv_compute(CPUState* ctx, uint32_t insn)
{
    uint32_t a = ctx->gpr[f_rs(insn)], b = ctx->gpr[f_rt(insn)];
    uint32_t latency = 37;
    switch (insn & 63) {
    case 0x18: {
        int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
        ctx->hi = (uint32_t)((uint64_t)p >> 32);
        ctx->lo = (uint32_t)p;
        latency = psx_mult_latency_signed((int32_t)a);
        break;
    }
    case 0x19: {
        uint64_t p = (uint64_t)a * b;
        ctx->hi = (uint32_t)(p >> 32);
        ctx->lo = (uint32_t)p;
        latency = psx_mult_latency_unsigned(a);
        break;
    }
    case 0x1A:
        if (b == 0) {
            ctx->lo = (int32_t)a >= 0 ? 0xFFFFFFFFu : 1u;
            ctx->hi = a;
        } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
            ctx->lo = 0x80000000u;
            ctx->hi = 0;
        } else {
            ctx->lo = (uint32_t)((int32_t)a / (int32_t)b);
            ctx->hi = (uint32_t)((int32_t)a % (int32_t)b);
        }
        break;
    default: // 0x1B DIVU
        if (b == 0) {
            ctx->lo = 0xFFFFFFFFu;
            ctx->hi = a;
        } else {
            ctx->lo = a / b;
            ctx->hi = a % b;
        }
        break;
    }
    return latency;
}

[[gnu::always_inline]] inline uint32_t exec_muldiv(CPUState* ctx, uint32_t, uint32_t insn, uint32_t*)
{
    const uint32_t latency = muldiv_compute(ctx, insn);
    ctx->muldiv_busy_until = psx_cycle_count + latency;
    if (g_pgxp_active) psx_pgxp_muldiv(ctx, insn, ctx->hi, ctx->lo);
    return 0;
}

[[gnu::always_inline]] inline uint32_t exec_regimm(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t kind = f_rt(insn);
    if (kind != 0 && kind != 1 && kind != 16 && kind != 17) return refuse(pc, insn, kInterpRefuseRegimm);
    int32_t rs = (int32_t)ctx->gpr[f_rs(insn)];
    bool taken;
    if (kind == 0 && ws_auto_cull_on_cfg && ws_cull_bltz_site(pc)) {
        taken = psx_ws_cull_bltz(rs) != 0;
    } else {
        taken = (kind & 1) ? rs >= 0 : rs < 0;
    }
    if (kind & 16) set_reg(ctx, 31, pc + 8);
    return branch(ctx, pc, taken, insn);
}

// The load delay is emulated only where the BIOS kernel runs: its code
// relies on it, game code in RAM never does.
inline bool load_delay_tracked(uint32_t pc, uint32_t insn)
{
    return f_rt(insn) != 0 && ((pc & 0x1FFF0000u) == 0 || (pc & 0x1FF80000u) == 0x1FC00000u);
}

// The RAM load forms inline, for the load delay on and an address in RAM:
// the same steps as psx_cyc_load_word/_half (the word forms, charged through
// the batch) and as psx_cyc_load_timing (the byte loads, whose wait takes the
// advance rule and which PSX_POLL_PROOF may lengthen: they stay inline only
// while it adds nothing). The instruction reads one register, rs.
template <bool Batched>
[[gnu::always_inline]] inline void ram_load_timing(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    PsxGlobalClock clock;
    psx_interlock_absorb_cycle(clock, ctx);
    if (rs != 0) ctx->interlock_countdown[rs] = 0;
    psx_ram_load_finish<Batched>(clock, ctx, rt);
}

inline uint32_t load_word(CPUState* ctx, uint32_t address, uint32_t rs, uint32_t rt)
{
    if (psx_fast_load_applies(address) && g_psx_load_delay > 0) [[likely]] {
        ram_load_timing<true>(ctx, rs, rt);
        return psx_ram_word_at(address);
    }
    return psx_cyc_load_word(ctx, address, rt, 1u << rs);
}

inline uint16_t load_half(CPUState* ctx, uint32_t address, uint32_t rs, uint32_t rt)
{
    if (psx_fast_load_applies(address) && g_psx_load_delay > 0) [[likely]] {
        ram_load_timing<true>(ctx, rs, rt);
        return psx_ram_half_at(address);
    }
    return psx_cyc_load_half(ctx, address, rt, 1u << rs);
}

inline void load_byte_timing(CPUState* ctx, uint32_t address, uint32_t rs, uint32_t rt)
{
    if ((address & 0x1F800000u) == 0 && g_psx_load_delay > 0 && g_psx_poll_proof == 0) [[likely]] {
        ram_load_timing<false>(ctx, rs, rt);
    } else {
        psx_cyc_load_timing(ctx, address, 1, rt, 1u << rs);
    }
}

// LWL (0x22) and LWR (0x26): the aligned word merged into the register as
// the program sees it.
template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t merge_unaligned_load(uint32_t cur, uint32_t raw, uint32_t address)
{
    const uint32_t shift = address & 3;
    if constexpr (Op == 0x22) {
        static constexpr uint32_t keep[4] = {0x00FFFFFFu, 0x0000FFFFu, 0x000000FFu, 0};
        return (cur & keep[shift]) | (raw << (24 - 8 * shift));
    } else {
        static constexpr uint32_t keep[4] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
        return (cur & keep[shift]) | (raw >> (8 * shift));
    }
}

// What a load does once its timing is charged: the value (raw is the word or
// half-word the timing form read; a byte is read here, where the direct read
// is decided), the hooks of its site, the write to rt, the precise-geometry
// hook.
template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t load_tail(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t address,
                                                 uint32_t raw)
{
    const uint32_t rt = f_rt(insn);
    uint32_t v;
    if constexpr (Op == 0x20 || Op == 0x24) {
        const uint8_t b = direct_ram_read_allowed(address) ? ram[address & 0x1FFFFFu] : psx_read_byte(address);
        v = Op == 0x20 ? (uint32_t)(int32_t)(int8_t)b : b;
    } else if constexpr (Op == 0x21 || Op == 0x25) {
        v = Op == 0x21 ? (uint32_t)(int32_t)(int16_t)raw : raw & 0xFFFFu;
    } else if constexpr (Op == 0x23) {
        v = raw;
        if (ws_explicit_plane_nx_n > 0 && psx_ws_is_cull_plane_nx_site(pc)) {
            v = (uint32_t)psx_ws_plane_nx((int32_t)v);
        } else if (ws_explicit_xclip_load_n > 0 && psx_ws_is_cull_xclip_load_site(pc)) {
            v = (uint32_t)psx_ws_xclip_bound((int32_t)v);
        }
    } else { // 0x22 LWL, 0x26 LWR
        v = merge_unaligned_load<Op>(ctx->gpr[rt], raw, address);
    }
    load_result(ctx, load_delay_tracked(pc, insn), rt, v);
    if (g_pgxp_active) psx_pgxp_load(ctx, insn, address, v);
    return 0;
}

// The seven loads, one instance per opcode. Their timing forms charge the
// cycle, so they skip the interlock step.
template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t exec_load(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    const uint32_t rs = f_rs(insn), rt = f_rt(insn);
    const uint32_t address = ctx->gpr[rs] + f_simm(insn);
    uint32_t raw = 0;
    if constexpr (Op == 0x20 || Op == 0x24) {
        load_byte_timing(ctx, address, rs, rt);
    } else if constexpr (Op == 0x21 || Op == 0x25) {
        if (address & 1) return address_error(ctx, pc, address, kExcAddrLoad);
        raw = load_half(ctx, address, rs, rt);
    } else if constexpr (Op == 0x23) {
        if (address & 3) return address_error(ctx, pc, address, kExcAddrLoad);
        raw = load_word(ctx, address, rs, rt);
    } else {
        raw = load_word(ctx, address & ~3u, rs, rt);
    }
    return load_tail<Op>(ctx, pc, insn, address, raw);
}

template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t exec_store(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    uint32_t rt = ctx->gpr[f_rt(insn)];
    uint32_t address = ctx->gpr[f_rs(insn)] + f_simm(insn);
    uint32_t v = rt;
    if constexpr (Op == 0x28) {
        g_debug_last_store_pc = pc;
        ctx->write8(address, (uint8_t)rt);
    } else if constexpr (Op == 0x29) {
        if (address & 1) return address_error(ctx, pc, address, kExcAddrStore);
        g_debug_last_store_pc = pc;
        v = rt & 0xFFFFu;
        if (ws_backdrop_site_n > 0 && psx_ws_is_backdrop_site(pc)) {
            v = (uint32_t)psx_ws_backdrop_x((int32_t)(int16_t)v) & 0xFFFFu;
        }
        ctx->write16(address, (uint16_t)v);
    } else if constexpr (Op == 0x2B) {
        if (address & 3) return address_error(ctx, pc, address, kExcAddrStore);
        g_debug_last_store_pc = pc;
        ctx->write32(address, rt);
    } else { // 0x2A SWL, 0x2E SWR: merge into the memory word
        g_debug_last_store_pc = pc;
        uint32_t aligned = address & ~3u;
        uint32_t mem = ctx->read32(aligned);
        uint32_t shift = address & 3;
        if constexpr (Op == 0x2A) {
            static constexpr uint32_t keep[4] = {0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u, 0};
            v = (mem & keep[shift]) | (rt >> (24 - 8 * shift));
        } else {
            static constexpr uint32_t keep[4] = {0, 0x000000FFu, 0x0000FFFFu, 0x00FFFFFFu};
            v = (mem & keep[shift]) | (rt << (8 * shift));
        }
        ctx->write32(aligned, v);
    }
    if (g_pgxp_active) psx_pgxp_store(ctx, insn, address, v);
    return 0;
}

// ---- decode: one handler per instruction ----
// A handler runs the rest of the step for its instruction: the interlock
// step with the instruction's register roles (loads excepted), the backdrop
// test where it applies, then the instruction. Registers are read only after
// both, which may run devices and hooks. Hooks that only some
// configurations enable are reached by tail calls, so that the plain
// instructions stay leaf functions.
using StepHandler = uint32_t (*)(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out);

constexpr PsxDepRoleTables kRoles = make_role_tables();

template <uint32_t Roles, StepHandler Exec>
[[gnu::noinline]] uint32_t with_full_interlock(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    interlock_step(ctx, insn, Roles);
    return Exec(ctx, pc, insn, next_pc_out);
}

template <uint32_t Roles, StepHandler Exec>
[[gnu::always_inline]] inline uint32_t with_interlock(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    if (!interlock_step_inline(ctx, insn, Roles)) [[unlikely]] {
        return with_full_interlock<Roles, Exec>(ctx, pc, insn, next_pc_out);
    }
    return Exec(ctx, pc, insn, next_pc_out);
}

[[gnu::noinline]] uint32_t pgxp_alu_hook(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    psx_pgxp_alu(ctx, insn, result, a, b);
    return 0;
}

[[gnu::always_inline]] inline uint32_t alu_result(CPUState* ctx, uint32_t insn, uint32_t rd, uint32_t v, uint32_t a, uint32_t b)
{
    set_reg(ctx, rd, v);
    if (g_pgxp_active) [[unlikely]] return pgxp_alu_hook(ctx, insn, v, a, b);
    return 0;
}

// The backdrop test of the four candidates (ADDI, ADDIU, ADDU, OR): a
// recognised backdrop edge site writes the widened value and ends the step.
template <StepHandler Exec>
[[gnu::noinline]] uint32_t backdrop_then(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    if (gpu_ws_present_native_43() == 0 && ws_backdrop_site_step(ctx, pc, insn)) return 0;
    return Exec(ctx, pc, insn, next_pc_out);
}

template <StepHandler Exec>
[[gnu::always_inline]] inline uint32_t with_backdrop_test(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    if (ws_auto_backdrop_on_cfg && ws_mode == 2) [[unlikely]] return backdrop_then<Exec>(ctx, pc, insn, next_pc_out);
    return Exec(ctx, pc, insn, next_pc_out);
}

// SLL, SRL, SRA, SLLV, SRLV, SRAV
template <uint32_t Funct>
[[gnu::always_inline]] inline uint32_t exec_shift(CPUState* ctx, uint32_t, uint32_t insn, uint32_t*)
{
    uint32_t rs = ctx->gpr[f_rs(insn)], rt = ctx->gpr[f_rt(insn)];
    uint32_t amount = Funct >= 4 ? rs & 31 : f_sa(insn);
    uint32_t v;
    if constexpr ((Funct & 3) == 0) v = rt << amount;
    else if constexpr ((Funct & 3) == 2) v = rt >> amount;
    else v = (uint32_t)((int32_t)rt >> amount);
    return alu_result(ctx, insn, f_rd(insn), v, rt, rs);
}

[[gnu::always_inline]] inline uint32_t exec_jr(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    uint32_t target = ctx->gpr[f_rs(insn)];
    if (target & 3) return address_error(ctx, pc, target, kExcAddrLoad);
    if (run_delay_slot(ctx, pc)) return 1;
    ctx->pc = target;
    return 1;
}

// MFHI, MFLO
template <uint32_t Funct>
[[gnu::always_inline]] inline uint32_t exec_move_from(CPUState* ctx, uint32_t, uint32_t insn, uint32_t*)
{
    if (ctx->muldiv_busy_until > psx_cycle_count) psx_muldiv_stall(ctx); // nothing to wait for otherwise
    uint32_t v = Funct == 0x10 ? ctx->hi : ctx->lo;
    return alu_result(ctx, insn, f_rd(insn), v, v, 0);
}

// MTHI, MTLO
template <uint32_t Funct>
[[gnu::always_inline]] inline uint32_t exec_move_to(CPUState* ctx, uint32_t, uint32_t insn, uint32_t*)
{
    uint32_t v = ctx->gpr[f_rs(insn)];
    if constexpr (Funct == 0x11) ctx->hi = v;
    else ctx->lo = v;
    if (g_pgxp_active) [[unlikely]] return pgxp_alu_hook(ctx, insn, v, v, 0);
    return 0;
}

// ADD, ADDU, SUB, SUBU, AND, OR, XOR, NOR
template <uint32_t Funct>
[[gnu::always_inline]] inline uint32_t exec_alu(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    uint32_t rs = ctx->gpr[f_rs(insn)], rt = ctx->gpr[f_rt(insn)];
    uint32_t rd = f_rd(insn);
    if constexpr (Funct <= 0x21) {
        return alu_result(ctx, insn, rd, rs + rt, rs, rt);
    } else if constexpr (Funct <= 0x23) {
        uint32_t v;
        if (f_rs(insn) == 0 && ws_explicit_negsub_n > 0 && psx_ws_is_cull_negsub_site(pc)) {
            v = 0u - ((uint32_t)psx_ws_x_margin() + rt);
        } else {
            v = rs - rt;
        }
        return alu_result(ctx, insn, rd, v, rs, rt);
    } else if constexpr (Funct == 0x25) {
        return alu_result(ctx, insn, rd, rs | rt, rs, rt);
    } else { // AND, XOR and NOR do not feed the precise-geometry hook
        set_reg(ctx, rd, Funct == 0x24 ? rs & rt : Funct == 0x26 ? rs ^ rt : ~(rs | rt));
        return 0;
    }
}

// SLT, SLTU
template <uint32_t Funct>
[[gnu::always_inline]] inline uint32_t exec_set_less(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    uint32_t rs = ctx->gpr[f_rs(insn)], rt = ctx->gpr[f_rt(insn)];
    int plain = Funct == 0x2A ? (int32_t)rs < (int32_t)rt : rs < rt;
    int result = plain;
    if (Funct != 0x2A || ws_aspect_cone_n < 1 || !psx_ws_aspect_cone_site(ctx, pc, insn, plain, &result)) {
        if (ws_cull_keep_n > 0) psx_ws_cull_keep_site(pc, insn, plain, &result);
    }
    set_reg(ctx, f_rd(insn), result ? 1u : 0u);
    return 0;
}

// REGIMM's roles depend on rt: BLTZAL and BGEZAL also link r31.
[[gnu::always_inline]] inline uint32_t op_regimm(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    uint32_t roles = kRoles.op_roles[1] | ((f_rt(insn) & 0x1E) == 0x10 ? uint32_t{kRoleRa} : 0u);
    if (!interlock_step_inline(ctx, insn, roles)) interlock_step(ctx, insn, roles);
    return exec_regimm(ctx, pc, insn);
}

[[gnu::always_inline]] inline uint32_t exec_j(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    if (run_delay_slot(ctx, pc)) return 1;
    ctx->pc = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
    return 1;
}

// BEQ, BNE, BLEZ, BGTZ: the condition is taken before the slot runs.
template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t exec_branch(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    int32_t rs = (int32_t)ctx->gpr[f_rs(insn)];
    bool taken;
    if constexpr (Op == 0x04) taken = (uint32_t)rs == ctx->gpr[f_rt(insn)];
    else if constexpr (Op == 0x05) taken = (uint32_t)rs != ctx->gpr[f_rt(insn)];
    else if constexpr (Op == 0x06) taken = rs <= 0;
    else taken = rs > 0;
    return branch(ctx, pc, taken, insn);
}

[[gnu::always_inline]] inline uint32_t exec_addi_step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    return exec_addi(ctx, pc, insn);
}

// SLTI, SLTIU
template <bool Signed>
[[gnu::always_inline]] inline uint32_t exec_set_less_imm_step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    return exec_set_less_imm(ctx, pc, insn, Signed);
}

// ANDI, ORI, XORI: zero-extended immediate; only ORI feeds the hook.
template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t exec_logic_imm(CPUState* ctx, uint32_t, uint32_t insn, uint32_t*)
{
    uint32_t a = ctx->gpr[f_rs(insn)];
    if constexpr (Op == 0x0D) return alu_result(ctx, insn, f_rt(insn), a | f_imm(insn), a, f_imm(insn));
    set_reg(ctx, f_rt(insn), Op == 0x0C ? a & f_imm(insn) : a ^ f_imm(insn));
    return 0;
}

[[gnu::always_inline]] inline uint32_t exec_lui_step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    return exec_lui(ctx, pc, insn);
}

// One key for every instruction: SPECIAL functions are 0-63, primary
// opcodes 64 + opcode, so that one table lookup reaches every handler.
constexpr uint32_t kPrimary = 64;

inline uint32_t decode_key(uint32_t insn)
{
    uint32_t op = insn >> 26;
    return op != 0 ? kPrimary + op : insn & 63;
}

} // namespace
} // namespace psx_interp
