// The R3000A interpreter: one guest instruction per call of exec_one_fetched,
// with the bookkeeping every step shares (the emulated load delay for kernel
// code, the execution bitmaps, the instruction cache, the per-instruction
// cycle and load-interlock step) followed by the decode. Loads go through the
// load-timing forms and the bus; stores through the CPUState callbacks. The
// widescreen and precise-geometry hooks are called at their sites; what they
// compute is theirs. The loop that steps the interpreter, and what happens at
// a refusal, belong to its callers.
#include "runtime/core/interpreter.h"

#include <cstring>
#include <initializer_list>

#include "runtime/core/bus.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interp_links.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/timing.h"

extern "C" {

// refuse() raises this flag and nothing here lowers it, so a stepping loop must zero it before
// each step and test it afterwards. The three fields below describe the latest refusal and mean
// something while the flag is up.
uint8_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
uint64_t g_dirty_ram_aborts = 0;
// A branch and its delay slot count as two: exec_delay_slot adds one for the slot, and the loop
// that called the step adds one for the branch.
uint64_t g_dirty_ram_insns_run = 0;

const char kInterpRefusePrimary[] = "primary opcode";
const char kInterpRefuseSpecial[] = "SPECIAL funct";
const char kInterpRefuseRegimm[] = "REGIMM rt";
const char kInterpRefuseCop0[] = "COP0 op";
const char kInterpRefuseCop2[] = "COP2 op";
const char kInterpRefuseDelaySlot[] = "control-transfer in delay slot";

// One bit per instruction word: 16384 entries of 32 bits cover the 524288 words of 2 MB of RAM.
uint32_t g_dirty_ram_exec_pc_bitmap[16384];
// One bit per 4 KB page, 512 in all. mark_executed sets a page bit only when it sets a new
// instruction bit, so clearing this map alone would leave pages unmarked for code that has already
// run.
uint32_t g_dirty_ram_exec_page_bitmap[16];

// Builds the tables that tell interlock_step which register fields an instruction names. The index
// is the primary opcode, or the function field for opcode 0.
constexpr PsxDepRoleTables make_role_tables()
{
    // Value initialisation gives every row no roles, so opcodes not listed below, such as J, COP0
    // and COP2, end no register's countdown.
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
const PsxDepRoleTables psx_cyc_dep_res_mask = make_role_tables();

// The interpreter makes its outside calls through this table of pointers. The initialisers are
// positional and must stay in the member order of PsxInterpLinks.
PsxInterpLinks g_interp_links = {
    psx_syscall,
    psx_break,
    psx_check_interrupts,
    overlay_loader_call_native,
    dispatch_nonlocal_call,
    psx_call_contract,
    dirty_ram_finish_call_return,
    gte_execute,
    gte_read_data,
    gte_write_data,
    gte_write_ctrl,
};

} // extern "C"

namespace {

// The pending kernel-area load (emulated load delay slot).
uint8_t s_ld_pend_armed = 0;
uint8_t s_ld_pend_age = 0; // 0 right after the load, 1 once the next instruction started
// The register and value count only while s_ld_pend_armed is set.
uint32_t s_ld_pend_rt = 0;
uint32_t s_ld_pend_val = 0;

// An address error raised by a delay-slot instruction is reported to the
// branch that owns the slot, so that the branch does not overwrite the vector.
// Keyed by the slot's address: guest code that runs inside the slot's step (an
// interrupt handler, a trap) never marks the branch.
uint32_t s_delay_slot_pc = 0;
// Set by address_error, then read and cleared by run_delay_slot.
uint8_t s_delay_slot_faulted = 0;

// The two vectors are the general exception entries in ROM and in RAM, picked by the BEV bit of
// SR. The load and store codes go into the exception code field of CAUSE, which starts at bit 2.
enum : uint32_t {
    kVectorBev = 0xBFC00180u,
    kVectorRam = 0x80000080u,
    kExcAddrLoad = 4,
    kExcAddrStore = 5,
    kCauseBranchDelay = 0x80000000u,
};

inline uint32_t f_rs(uint32_t insn) { return (insn >> 21) & 31; }
inline uint32_t f_rt(uint32_t insn) { return (insn >> 16) & 31; }
inline uint32_t f_rd(uint32_t insn) { return (insn >> 11) & 31; }
inline uint32_t f_sa(uint32_t insn) { return (insn >> 6) & 31; }
inline uint32_t f_imm(uint32_t insn) { return insn & 0xFFFF; }
// Sign-extends through int16_t, so an offset of 0xFFFC becomes 0xFFFFFFFC and adding it to a
// register steps back by 4 with unsigned wrap.
inline uint32_t f_simm(uint32_t insn) { return (uint32_t)(int32_t)(int16_t)(insn & 0xFFFF); }

// Writes first and then zeroes register 0, so instructions that name r0 as destination, including
// the all-zero NOP, need no test of their own.
inline void set_reg(CPUState* ctx, uint32_t r, uint32_t v)
{
    ctx->gpr[r] = v;
    ctx->gpr[0] = 0;
}

// Precondition: a load is pending. Both callers outside load_result and load_result itself test
// s_ld_pend_armed first, because a stale register and value would otherwise be written again.
inline void pending_land(CPUState* ctx)
{
    s_ld_pend_armed = 0;
    if (s_ld_pend_rt != 0) ctx->gpr[s_ld_pend_rt] = s_ld_pend_val;
    ctx->gpr[0] = 0;
}

// The byte and LWC2 loads read RAM directly unless something watches reads.
inline bool direct_ram_read_allowed(uint32_t address)
{
    // The address mask admits the first 8 MB of a segment, where the 2 MB of RAM repeat:
    // 0x80200010 passes and the caller's own mask turns it into offset 0x10. Addresses from
    // 0xC0000000 up go through the bus.
    return g_ls_replay_active == 0 && g_ls_mode == 0 && (address & 0x1F800000u) == 0 &&
           address < 0xC0000000u && g_ds_recording == 0 && g_ram_read_watch_active == 0 &&
           g_dma_exec_depth < 1;
}

// Records the refused instruction and returns 1 without touching ctx->pc, which keeps whatever the
// caller last stored there. A caller that resumes from the pc field must therefore have set it
// before the step.
[[gnu::noinline]] uint32_t refuse(uint32_t pc, uint32_t insn, const char* reason)
{
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = reason;
    ++g_dirty_ram_aborts;
    return 1;
}

// Enters the guest's address-error exception and returns 1 with the vector in ctx->pc. EPC gets
// the address of the faulting instruction; when that is a delay slot, run_delay_slot moves it back
// to the branch.
[[gnu::noinline]] uint32_t address_error(CPUState* ctx, uint32_t pc, uint32_t bad_address, uint32_t code)
{
    uint32_t* c0 = ctx->cop0;
    c0[kCop0BadVaddr] = bad_address;
    // Pushes the three mode and interrupt-enable pairs up by one and leaves the current pair zero,
    // which means kernel mode with interrupts off. Low bits 0x01 become 0x04, and RFE in exec_cop0
    // turns them back into 0x01.
    c0[kCop0Sr] = (c0[kCop0Sr] & ~0x3Fu) | ((c0[kCop0Sr] << 2) & 0x3Cu);
    // The mask clears the branch-delay bit and the old exception code and keeps the rest. Code 4
    // lands as 0x10.
    c0[kCop0Cause] = (c0[kCop0Cause] & 0x7FFFFF83u) | (code << 2);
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
    // A second load has already formed its address from the old register, so the earlier value may
    // land now. For the same register it is dropped instead, and the newer load takes its place.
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

// The per-instruction cycle and interlock step for everything but the seven
// loads, whose timing forms charge them.
inline void interlock_step(CPUState* ctx, uint32_t insn)
{
    // Each step either uses up one count of the selected register's countdown or costs one cycle,
    // never both. That is how instructions after a load overlap with its remaining wait.
    uint8_t* cd = ctx->interlock_countdown;
    uint8_t sel = ctx->interlock_reg;
    if (cd[sel] != 0) {
        --cd[sel];
    } else if (!g_ls_replay_active) {
        // Adds the cycle in place while the new count stays within the fast limit. A limit of 0 or
        // conservative stepping sends each cycle through psx_advance_cycles.
        if (g_psx_cycle_fast_limit != 0 && !g_event_step_conservative &&
            psx_cycle_count + 1 <= g_psx_cycle_fast_limit) {
            ++psx_cycle_count;
        } else {
            psx_advance_cycles(1);
        }
    }
    uint32_t op = insn >> 26;
    uint32_t roles = op == 0 ? psx_cyc_dep_res_mask.special_roles[insn & 63] : psx_cyc_dep_res_mask.op_roles[op];
    // The table has one row for all of REGIMM, so the linking forms, rt 16 and 17, get r31 added
    // here.
    if (op == 1 && (f_rt(insn) & 0x1E) == 0x10) roles |= kRoleRa;
    if (roles != 0) {
        uint32_t rs = f_rs(insn), rt = f_rt(insn), rd = f_rd(insn);
        // Naming a register ends its countdown. With 3 left on the selected register, an
        // instruction that reads it first lowers the count to 2 and then clears it, so the next
        // step pays a full cycle.
        if ((roles & kRoleRs) && rs) cd[rs] = 0;
        if ((roles & kRoleRt) && rt) cd[rt] = 0;
        if ((roles & kRoleRd) && rd) cd[rd] = 0;
        if (roles & kRoleRa) cd[31] = 0;
    }
    // This must follow the clearing above: the countdown of a load from the previous step is
    // stored now, and it survives even if this instruction names the loaded register.
    uint8_t t = ctx->pending_load_reg;
    if (t >= kPsxNoRegister) { // usual case: nothing was loaded by the previous step
        // The countdown array needs an entry at index kPsxNoRegister, because the no-load case
        // writes there.
        cd[kPsxNoRegister] = (uint8_t)ctx->pending_load_cycles;
        ctx->interlock_last = kPsxNoRegister;
        ctx->pending_load_reg = kPsxNoRegister;
        return;
    }
    cd[t] = (uint8_t)ctx->pending_load_cycles;
    ctx->interlock_reg |= t;
    ctx->interlock_last = t;
    ctx->pending_load_reg = kPsxNoRegister;
}

// Marks the instruction in both bitmaps; misaligned addresses and those outside RAM are skipped.
// For 0x80010008 it sets bit 2 of word 0x200, and bit 16 of page word 0.
inline void mark_executed(uint32_t pc)
{
    uint32_t phys = pc & 0x1FFFFFFFu;
    if ((pc & 3) != 0 || phys >= kPsxRamSize) return;
    uint32_t word = phys >> 7, bit = 1u << ((pc >> 2) & 31);
    if (g_dirty_ram_exec_pc_bitmap[word] & bit) return;
    g_dirty_ram_exec_pc_bitmap[word] |= bit;
    g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((pc >> 12) & 31);
}

// Executes the slot and tells whether it raised an exception; in that case
// the vector is already in ctx->pc and the exception belongs to the branch:
// EPC is the branch and CAUSE carries the branch-delay bit, so that the
// handler's return runs the branch again.
bool run_delay_slot(CPUState* ctx, uint32_t branch_pc)
{
    // The address must be set and the flag cleared before the slot runs, since address_error
    // compares against the one and raises the other.
    s_delay_slot_pc = branch_pc + 4;
    s_delay_slot_faulted = 0;
    exec_delay_slot(ctx, branch_pc + 4);
    // Once the slot is done, a later fault at the same address must not be charged to this branch.
    s_delay_slot_pc = 0;
    if (!s_delay_slot_faulted) return false;
    s_delay_slot_faulted = 0;
    ctx->cop0[kCop0Epc] = branch_pc;
    ctx->cop0[kCop0Cause] |= kCauseBranchDelay;
    return true;
}

// The condition arrives already evaluated, so a slot that changes the compared registers cannot
// alter the decision. The result is 1 even when the branch is not taken, and ctx->pc then holds pc
// + 8, past the slot that has already run. An offset of 0xFFFF at 0x80010000 gives 0x80010000 + 4
// - 4, a branch to itself.
uint32_t branch(CPUState* ctx, uint32_t pc, bool taken, uint32_t insn)
{
    if (run_delay_slot(ctx, pc)) return 1;
    ctx->pc = taken ? pc + 4 + (f_simm(insn) << 2) : pc + 8;
    return 1;
}

// The call path of JAL and JALR once the link is written and the slot ran:
// compiled code first, then interpretation of dirty RAM, then the
// compiled program's call slot. *exit_code gets the call/return trace code.
[[gnu::noinline]] uint32_t call_path(CPUState* ctx, uint32_t pc, uint32_t target, bool is_jal, bool links_r31,
                   uint32_t* next_pc_out, uint32_t* exit_code)
{
    // During replay or precise slicing the callee is not run from here; the step leaves with the
    // target in ctx->pc, and the caller decides how to go on.
    if (g_ls_replay_active || g_precise_mode) {
        ctx->pc = target;
        *exit_code = 1;
        return 1;
    }
    // Taken after the delay slot ran, so a stack adjustment made in the slot is part of the value
    // the contract check compares with.
    uint32_t sp_before = ctx->gpr[29];
    uint32_t return_pc = pc + 8;
    // The pc field must be 0 before the native call, because the test after it takes a nonzero
    // value to mean that the callee left for somewhere other than the return address.
    ctx->pc = 0;
    if (!g_interp_links.call_native(ctx, target)) {
        uint32_t phys = target & 0x1FFFFFFCu;
        // Targets in the low 64 KB never take this exit. A JAL must also point into RAM at a word
        // that looks decodable, while a JALR needs just the dirty mark.
        if (phys >= 0x10000u && dirty_ram_is_dirty(phys) &&
            (!is_jal || (phys < kPsxRamSize && dirty_ram_word_looks_decodable(fetch_word(phys))))) {
            ctx->pc = target;
            *exit_code = 14;
            return 1;
        }
        // A result of 0 lets the caller continue at *next_pc_out. Trace code 13 with result 1 is
        // reported as 0x10D, to tell it from the other outcomes of code 13.
        int r = g_interp_links.nonlocal_call(ctx, target, return_pc, next_pc_out);
        *exit_code = (uint32_t)g_nl_exit_code + ((g_nl_exit_code == 13 && r == 1) ? 0x100u : 0u);
        return r ? 1 : 0;
    }
    if (g_psx_call_bail || ctx->pc != 0) {
        *exit_code = g_psx_call_bail ? 7 : 8;
        return 1;
    }
    // A JALR that links in another register skips this check and goes straight to finishing the
    // return.
    if (links_r31 && g_interp_links.call_contract(ctx, return_pc, sp_before) != 0) {
        *exit_code = 9;
        return 1;
    }
    int r = g_interp_links.finish_call_return(ctx, return_pc, next_pc_out);
    *exit_code = 10 + (r ? 0x100u : 0u);
    return r ? 1 : 0;
}

[[gnu::noinline]] uint32_t exec_jalr(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    // The target is read before the link is written, so JALR with the same register for both still
    // jumps to the old value.
    uint32_t target = ctx->gpr[f_rs(insn)];
    // Tested before the link and the slot, so a misaligned target changes neither the link
    // register nor anything the slot would write.
    if (target & 3) return address_error(ctx, pc, target, kExcAddrLoad);
    uint32_t link = f_rd(insn) ? f_rd(insn) : 31;
    // From here on there is no early return: callret_end must run with this handle, and a faulting
    // slot reports code 0.
    int trace = callret_begin(ctx, pc, target);
    set_reg(ctx, link, pc + 8);
    uint32_t code = 0;
    uint32_t r = 1;
    if (!run_delay_slot(ctx, pc)) r = call_path(ctx, pc, target, false, link == 31, next_pc_out, &code);
    callret_end(trace, ctx, code);
    return r;
}

// SLTI/SLTIU: the widescreen chain decides before the plain compare.
uint32_t exec_set_less_imm(CPUState* ctx, uint32_t pc, uint32_t insn, bool is_signed)
{
    uint32_t rs = ctx->gpr[f_rs(insn)];
    uint32_t imm = f_imm(insn);
    uint32_t simm = f_simm(insn);
    // SLTIU also sign-extends its immediate and then compares unsigned, so 0xFFFF stands for
    // 0xFFFFFFFF.
    int plain = is_signed ? ((int32_t)rs < (int32_t)simm) : (rs < simm);
    int result = plain;
    // The first matching hook wins, so the order of this chain matters. The first two write result
    // themselves, which is why their bodies are empty; if no hook applies, the plain compare
    // stands.
    if (is_signed && psx_ws_aspect_cone_site(ctx, pc, insn, plain, &result)) {
    } else if (psx_ws_cull_keep_site(pc, insn, plain, &result)) {
    } else if (psx_ws_is_cull_depth_site(pc)) {
        uint32_t bound = (uint32_t)psx_ws_depth_bound((int32_t)simm);
        result = is_signed ? ((int32_t)rs < (int32_t)bound) : (rs < bound);
    } else if (is_signed && psx_ws_is_cull_slti_lower_site(pc)) {
        result = psx_ws_cull_slti_lower((int32_t)rs, (int32_t)imm);
    } else if (is_signed && psx_ws_is_cull_slti_site(pc)) {
        result = psx_ws_cull_slti((int32_t)rs, (int32_t)imm);
    } else if (!is_signed && psx_ws_is_cull_vxrange_site(pc)) {
        result = psx_ws_cull_vxrange((int32_t)rs, (int32_t)imm);
    } else if (!is_signed && psx_ws_is_cull_range_site(pc)) {
        // One unsigned compare tests both ends of a range. If the value was raised by the margin
        // at a bias site in exec_addi, the bound needs it twice: with width 320 and margin 40, x +
        // 40 < 400 accepts x from -40 to 359.
        result = rs < simm + 2u * (uint32_t)psx_ws_activation_margin();
    } else if (ws_auto_cull_on_cfg) {
        // The immediate is looked up first, and ws_cull_site is asked about the address only after
        // a match. At most 8 table entries are read, whatever the count says.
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

// Serves both ADDI and ADDIU, and the sum wraps at 32 bits for both.
uint32_t exec_addi(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t rs = ctx->gpr[f_rs(insn)];
    uint32_t simm = f_simm(insn);
    uint32_t phys = pc & 0x1FFFFFFFu;
    uint32_t v = rs + simm;
    bool angle = false;
    for (int i = 0; i < ws_angle_n && i < 64; ++i) {
        // Both the address and the instruction word must match, so other code loaded at the same
        // address is left alone. exec_lui applies the same rule.
        if (ws_angle_sites[i].address == phys && ws_angle_sites[i].expected == insn) {
            angle = true;
            break;
        }
    }
    if (angle) {
        // The widened angle replaces the whole sum, so the source register plays no part at these
        // sites.
        v = (uint32_t)psx_ws_angle_widen((int32_t)simm);
    } else if (psx_ws_is_cull_bias_site(pc)) {
        v += (uint32_t)psx_ws_activation_margin();
    }
    set_reg(ctx, f_rt(insn), v);
    pgxp_alu(ctx, insn, v, rs, simm);
    return 0;
}

uint32_t exec_lui(CPUState* ctx, uint32_t pc, uint32_t insn)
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

[[gnu::noinline]] uint32_t exec_muldiv(CPUState* ctx, uint32_t insn)
{
    uint32_t a = ctx->gpr[f_rs(insn)], b = ctx->gpr[f_rt(insn)];
    // This default stands for the two divisions; the multiplications replace it with a latency
    // that depends on the first operand.
    uint32_t latency = 37;
    switch (insn & 63) {
    case 0x18: {
        int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
        ctx->hi = (uint32_t)((uint64_t)p >> 32);
        ctx->lo = (uint32_t)p;
        latency = psx_mult_latency_s((int32_t)a);
        break;
    }
    case 0x19: {
        uint64_t p = (uint64_t)a * b;
        ctx->hi = (uint32_t)(p >> 32);
        ctx->lo = (uint32_t)p;
        latency = psx_mult_latency_u(a);
        break;
    }
    case 0x1A:
        // Division by zero raises nothing on this CPU: the remainder is the dividend, and the
        // quotient is -1 for a dividend of zero or more and 1 for a negative one.
        if (b == 0) {
            ctx->lo = (int32_t)a >= 0 ? 0xFFFFFFFFu : 1u;
            // The quotient 0x80000000 / -1 does not fit in 32 bits, and the C++ division would be
            // undefined, so the result is written out by hand.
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
    // Notes how long the unit stays busy. MFHI and MFLO wait for it through psx_muldiv_stall
    // before they read.
    psx_muldiv_set(ctx, latency);
    if (g_pgxp_active) psx_pgxp_muldiv(ctx, insn, ctx->hi, ctx->lo);
    return 0;
}

// Cases that break out of the switch share the register write and hook call at the end; the others
// return on their own. Both operands are read up front, so JR keeps its target even if the slot
// overwrites the register.
uint32_t exec_special(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    uint32_t rs = ctx->gpr[f_rs(insn)], rt = ctx->gpr[f_rt(insn)];
    uint32_t rd = f_rd(insn);
    uint32_t v;
    switch (insn & 63) {
    case 0x00: v = rt << f_sa(insn); break;
    case 0x02: v = rt >> f_sa(insn); break;
    case 0x03: v = (uint32_t)((int32_t)rt >> f_sa(insn)); break;
    // The CPU uses the low five bits of the amount, and a C++ shift by 32 or more would be
    // undefined, so the mask is needed for both reasons.
    case 0x04: v = rt << (rs & 31); break;
    case 0x06: v = rt >> (rs & 31); break;
    case 0x07: v = (uint32_t)((int32_t)rt >> (rs & 31)); break;
    case 0x08:
        if (rs & 3) return address_error(ctx, pc, rs, kExcAddrLoad);
        if (run_delay_slot(ctx, pc)) return 1;
        ctx->pc = rs;
        return 1;
    case 0x09: return exec_jalr(ctx, pc, insn, next_pc_out);
    // The handler finds the syscall's own address in the pc field. If it leaves 0 there, the step
    // returns 0 and execution goes on at *next_pc_out; any other value is where to continue.
    case 0x0C:
        ctx->pc = pc;
        g_interp_links.syscall(ctx);
        return ctx->pc != 0 ? 1 : 0;
    case 0x0D:
        g_interp_links.brk(ctx, (insn >> 6) & 0xFFFFF, pc);
        return 1;
    case 0x0F: return 0; // SYNC: nothing to order on this machine
    case 0x10:
    case 0x12:
        psx_muldiv_stall(ctx);
        v = (insn & 63) == 0x10 ? ctx->hi : ctx->lo;
        set_reg(ctx, rd, v);
        pgxp_alu(ctx, insn, v, v, 0);
        return 0;
    case 0x11:
    case 0x13:
        if ((insn & 63) == 0x11) ctx->hi = rs;
        else ctx->lo = rs;
        pgxp_alu(ctx, insn, rs, rs, 0);
        return 0;
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B: return exec_muldiv(ctx, insn);
    case 0x20:
    case 0x21: v = rs + rt; break;
    case 0x22:
    case 0x23:
        // At such a site a negated bound moves outward by the margin: with rt 100 and margin 40
        // the result is -140 instead of -100.
        if (f_rs(insn) == 0 && psx_ws_is_cull_negsub_site(pc)) {
            v = 0u - ((uint32_t)psx_ws_x_margin() + rt);
        } else {
            v = rs - rt;
        }
        break;
    case 0x24: set_reg(ctx, rd, rs & rt); return 0;
    case 0x25: v = rs | rt; break;
    case 0x26: set_reg(ctx, rd, rs ^ rt); return 0;
    case 0x27: set_reg(ctx, rd, ~(rs | rt)); return 0;
    case 0x2A: {
        int plain = (int32_t)rs < (int32_t)rt;
        int result = plain;
        // The keep hook is asked only when the cone hook declines, and plain stays the result if
        // neither changes it.
        if (!psx_ws_aspect_cone_site(ctx, pc, insn, plain, &result)) {
            psx_ws_cull_keep_site(pc, insn, plain, &result);
        }
        set_reg(ctx, rd, result ? 1u : 0u);
        return 0;
    }
    case 0x2B: {
        int plain = rs < rt;
        int result = plain;
        psx_ws_cull_keep_site(pc, insn, plain, &result);
        set_reg(ctx, rd, result ? 1u : 0u);
        return 0;
    }
    default: return refuse(pc, insn, kInterpRefuseSpecial);
    }
    // Shifts, additions, subtractions and OR feed the precise-geometry hook.
    set_reg(ctx, rd, v);
    // Functions up to 0x07 are shifts, whose main operand is rt, so the hook gets the operands in
    // the opposite order from the arithmetic ones.
    uint32_t funct = insn & 63;
    if (funct <= 0x07) pgxp_alu(ctx, insn, v, rt, rs);
    else pgxp_alu(ctx, insn, v, rs, rt);
    return 0;
}

uint32_t exec_regimm(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    // Bit 0 selects greater-or-equal over less-than, and bit 4 asks for a link.
    uint32_t kind = f_rt(insn);
    if (kind != 0 && kind != 1 && kind != 16 && kind != 17) return refuse(pc, insn, kInterpRefuseRegimm);
    int32_t rs = (int32_t)ctx->gpr[f_rs(insn)];
    bool taken;
    if (kind == 0 && ws_auto_cull_on_cfg && ws_cull_bltz_site(pc)) {
        taken = psx_ws_cull_bltz(rs) != 0;
    } else {
        taken = (kind & 1) ? rs >= 0 : rs < 0;
    }
    // The link is written whether or not the branch is taken, and after rs was read, so testing
    // r31 sees its old value. These linking branches skip call_path and simply leave with the new
    // address.
    if (kind & 16) set_reg(ctx, 31, pc + 8);
    return branch(ctx, pc, taken, insn);
}

[[gnu::noinline]] uint32_t exec_cop0(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t* c0 = ctx->cop0;
    uint32_t rd = f_rd(insn), rt = f_rt(insn);
    switch (f_rs(insn)) {
    case 0:
    case 2:
        set_reg(ctx, rt, c0[rd]);
        // Marks the register as just loaded with no wait. The interlock step of this instruction
        // has already run, so a later step picks the mark up.
        ctx->pending_load_reg = (uint8_t)rt;
        ctx->pending_load_cycles = 0;
        return 0;
    case 4:
    case 6: {
        uint32_t v = ctx->gpr[rt];
        // Software can change just the two software-interrupt bits of CAUSE; the other bits keep
        // their state.
        if (rd == kCop0Cause) c0[kCop0Cause] = (c0[kCop0Cause] & ~kCauseSw) | (v & kCauseSw);
        else c0[rd] = v;
        if (rd != kCop0Sr && rd != kCop0Cause) return 0;
        // Enabling a pending software interrupt takes it at once.
        if ((c0[kCop0Sr] & kSrIEc) && (c0[kCop0Sr] & c0[kCop0Cause] & kSrSwMask)) {
            g_dirty_safe_resume_pc = pc + 4;
            ctx->pc = pc + 4;
            g_interp_links.check_interrupts(ctx);
            g_dirty_safe_resume_pc = 0;
            // If the check left the pc field at the following instruction, nothing was redirected
            // and the step ends normally. Any other value, 0 included, is handed to the caller.
            return ctx->pc != pc + 4 ? 1 : 0;
        }
        return 0;
    }
    case 16:
        if ((insn & 63) == 16) {
            // Pops the mode and enable pairs by one and leaves the oldest pair in place: low bits
            // 0x14 become 0x15.
            c0[kCop0Sr] = (c0[kCop0Sr] & ~0xFu) | ((c0[kCop0Sr] >> 2) & 0xFu);
            // RFE just leaves a note that the handler is ending; the jump out happens elsewhere. A
            // reason of 3 that is already set is kept.
            if (in_exception == 1) {
                g_rfe_escape_pending = 1;
                if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
            }
            return 0;
        }
        break;
    default: break;
    }
    return refuse(pc, insn, kInterpRefuseCop0);
}

[[gnu::noinline]] uint32_t exec_cop2(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t op = f_rs(insn), rt = f_rt(insn), rd = f_rd(insn);
    if (op >= 16) {
        g_interp_links.gte_execute(ctx, insn & 0x1FFFFFFu);
        return 0;
    }
    uint32_t v;
    switch (op) {
    case 0:
        psx_gte_read(ctx, rt);
        v = g_interp_links.gte_read_data(ctx, rd);
        set_reg(ctx, rt, v);
        break;
    case 2:
        psx_gte_read(ctx, rt);
        v = ctx->cop2_ctrl[rd];
        // These control registers are read as 16-bit values, the first group zero-extended and the
        // second sign-extended: a stored 0x8000 reads as 0x00008000 or as 0xFFFF8000.
        if (rd == 4 || rd == 12 || rd == 20 || rd == 26) v &= 0xFFFFu;
        else if (rd == 27 || rd == 29 || rd == 30) v = (uint32_t)(int32_t)(int16_t)v;
        set_reg(ctx, rt, v);
        break;
    case 4:
        psx_gte_stall(ctx);
        v = ctx->gpr[rt];
        g_interp_links.gte_write_data(ctx, rd, v);
        break;
    case 6:
        psx_gte_stall(ctx);
        v = ctx->gpr[rt];
        g_interp_links.gte_write_ctrl(ctx, rd, v);
        break;
    default: return refuse(pc, insn, kInterpRefuseCop2);
    }
    if (g_pgxp_active) psx_pgxp_cop2(ctx, insn, v, 0);
    return 0;
}

uint32_t exec_load(CPUState* ctx, uint32_t pc, uint32_t insn, bool track)
{
    uint32_t op = insn >> 26;
    uint32_t rs = f_rs(insn), rt = f_rt(insn);
    uint32_t address = ctx->gpr[rs] + f_simm(insn);
    // Tells the timing forms which register the address depends on.
    uint32_t src_mask = 1u << rs;
    uint32_t v;
    switch (op) {
    case 0x20:
    case 0x24: {
        psx_cyc_load_timing(ctx, address, 1, rt, src_mask);
        uint8_t b = direct_ram_read_allowed(address) ? ram[address & 0x1FFFFFu] : psx_read_byte(address);
        v = op == 0x20 ? (uint32_t)(int32_t)(int8_t)b : b;
        break;
    }
    case 0x21:
    case 0x25: {
        // Misaligned loads fault before the timing form is called, so neither a bus read nor a
        // load delay results from them.
        if (address & 1) return address_error(ctx, pc, address, kExcAddrLoad);
        uint16_t h = psx_cyc_load_half(ctx, address, rt, src_mask);
        v = op == 0x21 ? (uint32_t)(int32_t)(int16_t)h : h;
        break;
    }
    case 0x23:
        if (address & 3) return address_error(ctx, pc, address, kExcAddrLoad);
        v = psx_cyc_load_word(ctx, address, rt, src_mask);
        if (psx_ws_is_cull_plane_nx_site(pc)) v = (uint32_t)psx_ws_plane_nx((int32_t)v);
        else if (psx_ws_is_cull_xclip_load_site(pc)) v = (uint32_t)psx_ws_xclip_bound((int32_t)v);
        break;
    default: { // 0x22 LWL, 0x26 LWR: merge into the register as the program sees it
        // Reads the aligned word and keeps the register bytes the access does not cover. With
        // register 0x11223344, memory word 0xAABBCCDD and offset 1, LWL gives 0xCCDD3344 and LWR
        // gives 0x11AABBCC.
        uint32_t word = psx_cyc_load_word(ctx, address & ~3u, rt, src_mask);
        uint32_t cur = ctx->gpr[rt];
        uint32_t shift = address & 3;
        if (op == 0x22) {
            static constexpr uint32_t keep[4] = {0x00FFFFFFu, 0x0000FFFFu, 0x000000FFu, 0};
            v = (cur & keep[shift]) | (word << (24 - 8 * shift));
        } else {
            static constexpr uint32_t keep[4] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
            v = (cur & keep[shift]) | (word >> (8 * shift));
        }
        break;
    }
    }
    load_result(ctx, track, rt, v);
    if (g_pgxp_active) psx_pgxp_load(ctx, insn, address, v);
    return 0;
}

uint32_t exec_store(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t op = insn >> 26;
    uint32_t rt = ctx->gpr[f_rt(insn)];
    uint32_t address = ctx->gpr[f_rs(insn)] + f_simm(insn);
    uint32_t v = rt;
    switch (op) {
    case 0x28:
        g_debug_last_store_pc = pc;
        ctx->write8(address, (uint8_t)rt);
        break;
    case 0x29:
        if (address & 1) return address_error(ctx, pc, address, kExcAddrStore);
        // Set after the alignment test and before the write, so anything the write triggers can
        // see which instruction stored, and a faulting store is not recorded.
        g_debug_last_store_pc = pc;
        v = rt & 0xFFFFu;
        if (psx_ws_is_backdrop_site(pc)) v = (uint32_t)psx_ws_backdrop_x((int32_t)(int16_t)v) & 0xFFFFu;
        ctx->write16(address, (uint16_t)v);
        break;
    case 0x2B:
        if (address & 3) return address_error(ctx, pc, address, kExcAddrStore);
        g_debug_last_store_pc = pc;
        ctx->write32(address, rt);
        break;
    default: { // 0x2A SWL, 0x2E SWR: merge into the memory word
        g_debug_last_store_pc = pc;
        uint32_t aligned = address & ~3u;
        // The partial stores read the aligned word, merge and write all of it back. With rt
        // 0x11223344, memory 0xAABBCCDD and offset 1, SWL writes 0xAABB1122 and SWR writes
        // 0x223344DD.
        uint32_t mem = ctx->read32(aligned);
        uint32_t shift = address & 3;
        if (op == 0x2A) {
            static constexpr uint32_t keep[4] = {0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u, 0};
            v = (mem & keep[shift]) | (rt >> (24 - 8 * shift));
        } else {
            static constexpr uint32_t keep[4] = {0, 0x000000FFu, 0x0000FFFFu, 0x00FFFFFFu};
            v = (mem & keep[shift]) | (rt << (8 * shift));
        }
        ctx->write32(aligned, v);
        break;
    }
    }
    if (g_pgxp_active) psx_pgxp_store(ctx, insn, address, v);
    return 0;
}

[[gnu::noinline]] uint32_t exec_lwc2(CPUState* ctx, uint32_t insn)
{
    uint32_t address = ctx->gpr[f_rs(insn)] + f_simm(insn);
    psx_gte_stall(ctx);
    // The destination is a GTE register, so no general register is passed for the interlock.
    psx_cyc_readmem(ctx, address & 0x1FFFFFFFu, 4, 1, kPsxNoRegister);
    uint32_t word;
    // The second test keeps the four-byte copy inside RAM: 0x1FFFFC is the last offset that fits.
    if (direct_ram_read_allowed(address) && (address & 0x1FFFFFu) < 0x1FFFFDu) {
        std::memcpy(&word, g_psx_ram + (address & 0x1FFFFFu), 4);
    } else {
        word = psx_read_word(address);
    }
    g_interp_links.gte_write_data(ctx, f_rt(insn), word);
    if (g_pgxp_active) psx_pgxp_cop2(ctx, insn, word, address);
    return 0;
}

[[gnu::noinline]] uint32_t exec_swc2(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t address = ctx->gpr[f_rs(insn)] + f_simm(insn);
    uint32_t reg = f_rt(insn);
    psx_gte_stall(ctx);
    uint32_t v = g_interp_links.gte_read_data(ctx, reg);
    g_debug_last_store_pc = pc;
    ctx->write32(address, v);
    if (g_pgxp_active) {
        // Data registers 12 to 15 are the screen coordinate FIFO, whose stores carry vertex
        // positions to memory.
        if (reg >= 12 && reg <= 15) gte_precision_store_word(address, reg);
        psx_pgxp_cop2(ctx, insn, v, address);
    }
    return 0;
}

bool is_backdrop_candidate(uint32_t insn)
{
    uint32_t op = insn >> 26;
    // The first mask ignores the lowest opcode bit and so matches ADDI and ADDIU. The second
    // ignores bit 2 of the function and matches ADDU and OR.
    return (insn & 0xF8000000u) == 0x20000000u || (op == 0 && (insn & 0x3Bu) == 0x21u);
}

bool is_control_transfer(uint32_t insn)
{
    uint32_t op = insn >> 26;
    if (op >= 1 && op <= 7) return true;
    return op == 0 && ((insn & 63) == 0x08 || (insn & 63) == 0x09);
}

} // namespace

extern "C" {

// The mask wraps the offset into 2 MB and aligns it, so 0x200000 reads word 0. A caller that cares
// whether an address is in RAM must test that itself. The bytes are taken in host order.
uint32_t fetch_word(uint32_t offset)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + (offset & 0x1FFFFCu), 4);
    return w;
}

// Callers use this before control leaves the interpreter, so that an interrupt handler or compiled
// code sees the loaded value in its register.
void psx_interp_pending_load_land(CPUState* ctx)
{
    if (s_ld_pend_armed) pending_land(ctx);
}

// Drops a waiting value without writing it to the register, unlike psx_interp_pending_load_land.
void psx_interp_pending_load_clear(void)
{
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    s_ld_pend_rt = 0;
    s_ld_pend_val = 0;
}

// Runs one instruction, and its delay slot if it has one. A result of 0 means continue at
// *next_pc_out; nonzero means ctx->pc decides. A refusal also returns nonzero or can hide behind a
// branch, so g_unsupported_seen must be tested first.
uint32_t exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    uint32_t op = insn >> 26;

    // Land a load whose delay is over. LWL/LWR to the same register merge
    // with the new value, so it lands before them.
    if (s_ld_pend_armed) {
        // A load at A arms the value with age 0. The step at A + 4 still sees the old register and
        // raises the age to 1, and the step at A + 8 lands the value before it reads anything.
        if (s_ld_pend_age != 0) {
            pending_land(ctx);
        } else if ((insn & 0xEC000000u) == 0x88000000u && f_rt(insn) == s_ld_pend_rt) {
            pending_land(ctx);
        } else {
            s_ld_pend_age = 1;
        }
    }

    bool is_load = op >= 0x20 && op <= 0x26;
    // The load delay is emulated only where the BIOS kernel runs: its code
    // relies on it, game code in RAM never does.
    bool track = is_load && f_rt(insn) != 0 &&
                 ((pc & 0x1FFF0000u) == 0 || (pc & 0x1FF80000u) == 0x1FC00000u);

    mark_executed(pc);
    *next_pc_out = pc + 4;

    if (!g_ls_replay_active) {
        int icache = g_psx_icache_active;
        // There are 1024 tags, one per word of a 4 KB cache, and each holds a full address:
        // 0x80010008 and 0x80011008 share entry 2 and evict each other. A negative state takes the
        // miss path on each fetch, and 0 turns the cache off.
        if (icache < 0 || (icache > 0 && g_psx_icache_tv[(pc & 0xFFCu) >> 2] != pc)) {
            psx_icache_fetch_miss(ctx, pc);
        }
    }
    // LWC2 is not among the seven loads, so it takes this step and its memory timing in exec_lwc2
    // as well.
    if (!is_load) interlock_step(ctx, insn);

    if (ws_auto_backdrop_on_cfg && ws_mode == 2 && is_backdrop_candidate(insn) && gpu_ws_present_native_43() == 0) {
        // A nonzero answer means the hook carried out the instruction, so the normal decode must
        // not run it again.
        if (ws_backdrop_site_step(ctx, pc, insn)) return 0;
    }

    uint32_t* r = ctx->gpr;
    switch (op) {
    case 0x00: return exec_special(ctx, pc, insn, next_pc_out);
    case 0x01: return exec_regimm(ctx, pc, insn);
    case 0x02:
        if (run_delay_slot(ctx, pc)) return 1;
        // The upper four bits come from the slot's address, not the jump's: a J at 0x8FFFFFFC
        // lands in the 0x90000000 segment.
        ctx->pc = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
        return 1;
    case 0x03: {
        uint32_t target = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
        // The link is written before the slot runs, so an instruction there already sees the new
        // r31.
        set_reg(ctx, 31, pc + 8);
        if (run_delay_slot(ctx, pc)) return 1;
        uint32_t code = 0;
        return call_path(ctx, pc, target, true, true, next_pc_out, &code);
    }
    case 0x04: return branch(ctx, pc, r[f_rs(insn)] == r[f_rt(insn)], insn);
    case 0x05: return branch(ctx, pc, r[f_rs(insn)] != r[f_rt(insn)], insn);
    case 0x06: return branch(ctx, pc, (int32_t)r[f_rs(insn)] <= 0, insn);
    case 0x07: return branch(ctx, pc, (int32_t)r[f_rs(insn)] > 0, insn);
    case 0x08:
    case 0x09: return exec_addi(ctx, pc, insn);
    case 0x0A: return exec_set_less_imm(ctx, pc, insn, true);
    case 0x0B: return exec_set_less_imm(ctx, pc, insn, false);
    case 0x0C: set_reg(ctx, f_rt(insn), r[f_rs(insn)] & f_imm(insn)); return 0;
    case 0x0D: {
        uint32_t a = r[f_rs(insn)];
        uint32_t v = a | f_imm(insn);
        set_reg(ctx, f_rt(insn), v);
        pgxp_alu(ctx, insn, v, a, f_imm(insn));
        return 0;
    }
    case 0x0E: set_reg(ctx, f_rt(insn), r[f_rs(insn)] ^ f_imm(insn)); return 0;
    case 0x0F: return exec_lui(ctx, pc, insn);
    case 0x10: return exec_cop0(ctx, pc, insn);
    case 0x12: return exec_cop2(ctx, pc, insn);
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26: return exec_load(ctx, pc, insn, track);
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x2E: return exec_store(ctx, pc, insn);
    case 0x32: return exec_lwc2(ctx, insn);
    case 0x3A: return exec_swc2(ctx, pc, insn);
    // By now the instruction has been marked as executed and charged its fetch and cycle, although
    // it had no other effect.
    default: return refuse(pc, insn, kInterpRefusePrimary);
    }
}

void exec_delay_slot(CPUState* ctx, uint32_t slot_pc)
{
    uint32_t insn = fetch_word(slot_pc & 0x1FFFFCu);
    // The refusal does not count as a fault for run_delay_slot, so a plain branch still puts its
    // destination in ctx->pc. SYSCALL and BREAK are not control transfers here and do run in a
    // slot.
    if (is_control_transfer(insn)) {
        refuse(slot_pc, insn, kInterpRefuseDelaySlot);
        return;
    }
    // The slot's own successor address is thrown away, because the branch decides where execution
    // goes next.
    uint32_t next = 0;
    exec_one_fetched(ctx, slot_pc, insn, &next);
    ++g_dirty_ram_insns_run;
}

} // extern "C"
