// The R3000A interpreter: one guest instruction per call of exec_one_fetched,
// with the bookkeeping every step shares (the emulated load delay for kernel
// code, the execution bitmaps, the instruction cache, the per-instruction
// cycle and load-interlock step) followed by the decode, one table of
// handlers with the interlock step folded into each; and exec_run, which
// steps straight-line code with handlers of its own for the common
// instructions (interp_run.h, compiled in the interp_run_*.cpp units), and
// exec_run_through, which goes on through branches for callers that do
// nothing at them. RAM loads charge their timing inline, other loads go
// through the load-timing forms and the bus; stores through the CPUState
// callbacks. The widescreen and precise-geometry hooks are called at their
// sites; what they compute is theirs. The loops that step the interpreter,
// and what happens at a refusal, belong to its callers.
#include "runtime/core/interp/interpreter.h"

#include "runtime/core/interp/interp_internal.h"

extern "C" {

uint8_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_dirty_ram_insns_run = 0;
PsxGateLease g_psx_gate_lease = {};

const char kInterpRefusePrimary[] = "primary opcode";
const char kInterpRefuseSpecial[] = "SPECIAL funct";
const char kInterpRefuseRegimm[] = "REGIMM rt";
const char kInterpRefuseCop0[] = "COP0 op";
const char kInterpRefuseCop2[] = "COP2 op";
const char kInterpRefuseDelaySlot[] = "control-transfer in delay slot";

uint32_t g_dirty_ram_exec_pc_bitmap[16384];
uint32_t g_dirty_ram_exec_page_bitmap[16];
uint32_t g_dirty_ram_exec_marks_cleared = 0;

const PsxDepRoleTables psx_cyc_dep_res_mask = psx_interp::make_role_tables();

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

namespace psx_interp {
namespace {

// The register a non-load instruction writes, or 0 (loads arm the delay
// themselves and are left out).
uint32_t written_register(uint32_t insn)
{
    const uint32_t op = insn >> 26;
    switch (op) {
    case 0x00: {
        const uint32_t funct = insn & 63u;
        const bool writes_rd = funct <= 0x07 ? funct != 0x01 && funct != 0x05
                                             : funct == 0x09 || funct == 0x10 || funct == 0x12 ||
                                                   (funct >= 0x20 && funct <= 0x27) || funct == 0x2A || funct == 0x2B;
        return writes_rd ? f_rd(insn) : 0;
    }
    case 0x01: return (f_rt(insn) & 0x1Eu) == 0x10u ? 31u : 0u; // BLTZAL, BGEZAL link whether taken or not
    case 0x03: return 31u;                                       // JAL
    case 0x10: return f_rs(insn) == 0 ? f_rt(insn) : 0u;         // MFC0
    case 0x12: return (f_rs(insn) == 0 || f_rs(insn) == 2) ? f_rt(insn) : 0u; // MFC2, CFC2
    default: return (op >= 0x08 && op <= 0x0F) ? f_rt(insn) : 0u; // immediate ALU
    }
}

// While a load is pending: it lands once its delay is over, or before an
// LWL/LWR to the same register, which merges with the new value. When the
// instruction in the delay slot writes the load's register itself, that
// write wins on the console and the load never lands; the slot still reads
// the register's old value.
[[gnu::noinline]] void pending_load_step(CPUState* ctx, uint32_t insn)
{
    if (s_ld_pend_age != 0) {
        pending_land(ctx);
    } else if ((insn & 0xEC000000u) == 0x88000000u && f_rt(insn) == s_ld_pend_rt) {
        pending_land(ctx);
    } else if (s_ld_pend_rt != 0 && written_register(insn) == s_ld_pend_rt) {
        s_ld_pend_armed = 0;
    } else {
        s_ld_pend_age = 1;
    }
}

// The delay slot whose MTC0 made a software interrupt deliverable: the call
// that owns the slot takes the interrupt before its first instruction.
// Host-only: written by the slot's step, read by its call's path within the
// same step.
uint32_t s_interrupt_slot_pc = 0;

bool software_interrupt_deliverable(const CPUState* ctx)
{
    const uint32_t* c0 = ctx->cop0;
    return (c0[kCop0Sr] & kSrIEc) && (c0[kCop0Sr] & c0[kCop0Cause] & kSrSwMask);
}

// The interrupt check with resume as the interrupted address; true when the
// delivery left the code elsewhere (the pc field).
bool take_interrupt_at(CPUState* ctx, uint32_t resume)
{
    g_dirty_safe_resume_pc = resume;
    ctx->pc = resume;
    g_interp_links.check_interrupts(ctx);
    g_dirty_safe_resume_pc = 0;
    return ctx->pc != resume;
}

} // namespace

// The call path of JAL and JALR once the link is written and the slot ran:
// compiled code first, then interpretation of dirty RAM, then the
// compiled program's call slot. *exit_code gets the call/return trace code.
uint32_t call_path(CPUState* ctx, uint32_t pc, uint32_t target, bool is_jal, bool links_r31, uint32_t* next_pc_out,
                   uint32_t* exit_code)
{
    if (g_ls_replay_active || g_precise_mode) {
        ctx->pc = target;
        *exit_code = 1;
        return 1;
    }
    if (s_interrupt_slot_pc == pc + 4) {
        s_interrupt_slot_pc = 0;
        if (software_interrupt_deliverable(ctx) && take_interrupt_at(ctx, target)) {
            *exit_code = 1;
            return 1;
        }
    }
    uint32_t sp_before = ctx->gpr[29];
    uint32_t return_pc = pc + 8;
    ctx->pc = 0;
    if (!g_interp_links.call_native(ctx, target)) {
        uint32_t phys = target & 0x1FFFFFFCu;
        if (phys >= 0x10000u && dirty_ram_is_dirty(phys) &&
            (!is_jal || (phys < kPsxRamSize && dirty_ram_word_looks_decodable(fetch_word(phys))))) {
            ctx->pc = target;
            *exit_code = 14;
            return 1;
        }
        int r = g_interp_links.nonlocal_call(ctx, target, return_pc, next_pc_out);
        *exit_code = (uint32_t)g_nl_exit_code + ((g_nl_exit_code == 13 && r == 1) ? 0x100u : 0u);
        return r ? 1 : 0;
    }
    if (g_psx_call_bail || ctx->pc != 0) {
        *exit_code = g_psx_call_bail ? 7 : 8;
        return 1;
    }
    if (links_r31 && g_interp_links.call_contract(ctx, return_pc, sp_before) != 0) {
        *exit_code = 9;
        return 1;
    }
    int r = g_interp_links.finish_call_return(ctx, return_pc, next_pc_out);
    *exit_code = 10 + (r ? 0x100u : 0u);
    return r ? 1 : 0;
}

namespace {

[[gnu::noinline]] uint32_t exec_jalr(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    uint32_t target = ctx->gpr[f_rs(insn)];
    if (target & 3) return address_error(ctx, pc, target, kExcAddrLoad);
    uint32_t link = f_rd(insn) ? f_rd(insn) : 31;
    int trace = callret_begin(ctx, pc, target);
    set_reg(ctx, link, pc + 8);
    uint32_t code = 0;
    uint32_t r = 1;
    if (!run_delay_slot(ctx, pc)) r = call_path(ctx, pc, target, false, link == 31, next_pc_out, &code);
    callret_end(trace, ctx, code);
    return r;
}

[[gnu::noinline]] uint32_t exec_cop0(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    uint32_t* c0 = ctx->cop0;
    uint32_t rd = f_rd(insn), rt = f_rt(insn);
    switch (f_rs(insn)) {
    case 0:
    case 2:
        set_reg(ctx, rt, c0[rd]);
        ctx->pending_load_reg = (uint8_t)rt;
        ctx->pending_load_cycles = 0;
        return 0;
    case 4:
    case 6: {
        uint32_t v = ctx->gpr[rt];
        if (rd == kCop0Cause) c0[kCop0Cause] = (c0[kCop0Cause] & ~kCauseSw) | (v & kCauseSw);
        else c0[rd] = v;
        if (rd != kCop0Sr && rd != kCop0Cause) return 0;
        // Enabling a pending software interrupt takes it before the next
        // instruction. After a delay slot that is the branch's target, so
        // the check the branch's transfer makes takes it (a call's path
        // before the call): EPC is the target, the delay bit clear.
        if (!software_interrupt_deliverable(ctx)) return 0;
        if (pc == s_delay_slot_pc) {
            s_interrupt_slot_pc = pc;
            return 0;
        }
        return take_interrupt_at(ctx, pc + 4) ? 1 : 0;
    }
    case 16:
        if ((insn & 63) == 16) {
            c0[kCop0Sr] = (c0[kCop0Sr] & ~0xFu) | ((c0[kCop0Sr] >> 2) & 0xFu);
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
        v = gte_read_ctrl(ctx, rd);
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

[[gnu::noinline]] uint32_t exec_lwc2(CPUState* ctx, uint32_t insn)
{
    uint32_t address = ctx->gpr[f_rs(insn)] + f_simm(insn);
    psx_gte_stall(ctx);
    psx_cyc_readmem(ctx, address & 0x1FFFFFFFu, 4, 1, kPsxNoRegister);
    uint32_t word;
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
        if (reg >= 12 && reg <= 15) gte_precision_store_word(address, reg);
        psx_pgxp_cop2(ctx, insn, v, address);
    }
    return 0;
}

uint32_t exec_syscall(CPUState* ctx, uint32_t pc, uint32_t, uint32_t*)
{
    ctx->pc = pc;
    g_interp_links.syscall(ctx);
    return ctx->pc != 0 ? 1 : 0;
}

uint32_t exec_break(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    g_interp_links.brk(ctx, (insn >> 6) & 0xFFFFF, pc);
    return 1;
}

uint32_t exec_sync(CPUState*, uint32_t, uint32_t, uint32_t*)
{
    return 0; // nothing to order on this machine
}

uint32_t exec_refused_special(CPUState*, uint32_t pc, uint32_t insn, uint32_t*)
{
    return refuse(pc, insn, kInterpRefuseSpecial);
}

uint32_t exec_jal(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    uint32_t target = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
    set_reg(ctx, 31, pc + 8);
    if (run_delay_slot(ctx, pc)) return 1;
    uint32_t code = 0;
    return call_path(ctx, pc, target, true, true, next_pc_out, &code);
}

uint32_t exec_cop0_step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    return exec_cop0(ctx, pc, insn);
}

uint32_t exec_cop2_step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    return exec_cop2(ctx, pc, insn);
}

uint32_t exec_lwc2_step(CPUState* ctx, uint32_t, uint32_t insn, uint32_t*)
{
    return exec_lwc2(ctx, insn);
}

uint32_t exec_swc2_step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t*)
{
    return exec_swc2(ctx, pc, insn);
}

uint32_t exec_refused_primary(CPUState*, uint32_t pc, uint32_t insn, uint32_t*)
{
    return refuse(pc, insn, kInterpRefusePrimary);
}

template <uint32_t Funct, StepHandler Exec>
constexpr StepHandler kSpecial = with_interlock<kRoles.special_roles[Funct], Exec>;
template <uint32_t Op, StepHandler Exec>
constexpr StepHandler kOp = with_interlock<kRoles.op_roles[Op], Exec>;

struct StepTable {
    StepHandler at[128];
};

constexpr StepTable make_step_table()
{
    StepTable t{};
    // Undecoded instructions still take the interlock step (no roles).
    for (uint32_t k = 0; k < kPrimary; ++k) t.at[k] = with_interlock<0, exec_refused_special>;
    for (uint32_t k = kPrimary; k < 128; ++k) t.at[k] = with_interlock<0, exec_refused_primary>;
    t.at[0x00] = kSpecial<0x00, exec_shift<0x00>>;
    t.at[0x02] = kSpecial<0x02, exec_shift<0x02>>;
    t.at[0x03] = kSpecial<0x03, exec_shift<0x03>>;
    t.at[0x04] = kSpecial<0x04, exec_shift<0x04>>;
    t.at[0x06] = kSpecial<0x06, exec_shift<0x06>>;
    t.at[0x07] = kSpecial<0x07, exec_shift<0x07>>;
    t.at[0x08] = kSpecial<0x08, exec_jr>;
    t.at[0x09] = kSpecial<0x09, exec_jalr>;
    t.at[0x0C] = kSpecial<0x0C, exec_syscall>;
    t.at[0x0D] = kSpecial<0x0D, exec_break>;
    t.at[0x0F] = kSpecial<0x0F, exec_sync>;
    t.at[0x10] = kSpecial<0x10, exec_move_from<0x10>>;
    t.at[0x11] = kSpecial<0x11, exec_move_to<0x11>>;
    t.at[0x12] = kSpecial<0x12, exec_move_from<0x12>>;
    t.at[0x13] = kSpecial<0x13, exec_move_to<0x13>>;
    t.at[0x18] = kSpecial<0x18, exec_muldiv>;
    t.at[0x19] = kSpecial<0x19, exec_muldiv>;
    t.at[0x1A] = kSpecial<0x1A, exec_muldiv>;
    t.at[0x1B] = kSpecial<0x1B, exec_muldiv>;
    t.at[0x20] = kSpecial<0x20, exec_alu<0x20>>;
    t.at[0x21] = kSpecial<0x21, with_backdrop_test<exec_alu<0x21>>>;
    t.at[0x22] = kSpecial<0x22, exec_alu<0x22>>;
    t.at[0x23] = kSpecial<0x23, exec_alu<0x23>>;
    t.at[0x24] = kSpecial<0x24, exec_alu<0x24>>;
    t.at[0x25] = kSpecial<0x25, with_backdrop_test<exec_alu<0x25>>>;
    t.at[0x26] = kSpecial<0x26, exec_alu<0x26>>;
    t.at[0x27] = kSpecial<0x27, exec_alu<0x27>>;
    t.at[0x2A] = kSpecial<0x2A, exec_set_less<0x2A>>;
    t.at[0x2B] = kSpecial<0x2B, exec_set_less<0x2B>>;
    t.at[kPrimary + 0x01] = op_regimm;
    t.at[kPrimary + 0x02] = kOp<0x02, exec_j>;
    t.at[kPrimary + 0x03] = kOp<0x03, exec_jal>;
    t.at[kPrimary + 0x04] = kOp<0x04, exec_branch<0x04>>;
    t.at[kPrimary + 0x05] = kOp<0x05, exec_branch<0x05>>;
    t.at[kPrimary + 0x06] = kOp<0x06, exec_branch<0x06>>;
    t.at[kPrimary + 0x07] = kOp<0x07, exec_branch<0x07>>;
    t.at[kPrimary + 0x08] = kOp<0x08, with_backdrop_test<exec_addi_step>>;
    t.at[kPrimary + 0x09] = kOp<0x09, with_backdrop_test<exec_addi_step>>;
    t.at[kPrimary + 0x0A] = kOp<0x0A, exec_set_less_imm_step<true>>;
    t.at[kPrimary + 0x0B] = kOp<0x0B, exec_set_less_imm_step<false>>;
    t.at[kPrimary + 0x0C] = kOp<0x0C, exec_logic_imm<0x0C>>;
    t.at[kPrimary + 0x0D] = kOp<0x0D, exec_logic_imm<0x0D>>;
    t.at[kPrimary + 0x0E] = kOp<0x0E, exec_logic_imm<0x0E>>;
    t.at[kPrimary + 0x0F] = kOp<0x0F, exec_lui_step>;
    t.at[kPrimary + 0x10] = kOp<0x10, exec_cop0_step>;
    t.at[kPrimary + 0x12] = kOp<0x12, exec_cop2_step>;
    // The loads' timing forms charge their cycle: no interlock step.
    t.at[kPrimary + 0x20] = exec_load<0x20>;
    t.at[kPrimary + 0x21] = exec_load<0x21>;
    t.at[kPrimary + 0x22] = exec_load<0x22>;
    t.at[kPrimary + 0x23] = exec_load<0x23>;
    t.at[kPrimary + 0x24] = exec_load<0x24>;
    t.at[kPrimary + 0x25] = exec_load<0x25>;
    t.at[kPrimary + 0x26] = exec_load<0x26>;
    t.at[kPrimary + 0x28] = kOp<0x28, exec_store<0x28>>;
    t.at[kPrimary + 0x29] = kOp<0x29, exec_store<0x29>>;
    t.at[kPrimary + 0x2A] = kOp<0x2A, exec_store<0x2A>>;
    t.at[kPrimary + 0x2B] = kOp<0x2B, exec_store<0x2B>>;
    t.at[kPrimary + 0x2E] = kOp<0x2E, exec_store<0x2E>>;
    t.at[kPrimary + 0x32] = kOp<0x32, exec_lwc2_step>;
    t.at[kPrimary + 0x3A] = kOp<0x3A, exec_swc2_step>;
    return t;
}
constexpr StepTable kStepTable = make_step_table();

// The bookkeeping before the decode in full (land or age a pending load,
// mark the word, the next pc, the instruction cache), for a step on which it
// has work: a pending load, a word not yet marked, or a fetch that calls the
// cache model.
[[gnu::noinline]] uint32_t exec_with_bookkeeping(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    if (s_ld_pend_armed) pending_load_step(ctx, insn);
    mark_executed(pc);
    *next_pc_out = pc + 4;
    if (icache_checks_fetch(pc)) psx_icache_fetch_miss(ctx, pc);
    return kStepTable.at[decode_key(insn)](ctx, pc, insn, next_pc_out);
}

// One step: the bookkeeping usually has nothing to do but store the next
// pc (no load pending, the word already marked, the cache model off or
// hit), and the handler is compiled into the step; otherwise the step with
// its bookkeeping ends in a tail call to the handler.
[[gnu::always_inline]] inline uint32_t step(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    if (s_ld_pend_armed || !already_marked(pc) || icache_checks_fetch(pc)) [[unlikely]] {
        return exec_with_bookkeeping(ctx, pc, insn, next_pc_out);
    }
    *next_pc_out = pc + 4;
    // A switch whose cases call the table's handlers directly, so that the
    // common handlers are compiled into the step itself.
#define INTERP_CASE(k) \
    case k: return kStepTable.at[k](ctx, pc, insn, next_pc_out);
#define INTERP_CASE8(k) \
    INTERP_CASE(k) INTERP_CASE(k + 1) INTERP_CASE(k + 2) INTERP_CASE(k + 3) INTERP_CASE(k + 4) INTERP_CASE(k + 5) \
    INTERP_CASE(k + 6) INTERP_CASE(k + 7)
    switch (decode_key(insn)) {
        INTERP_CASE8(0) INTERP_CASE8(8) INTERP_CASE8(16) INTERP_CASE8(24) INTERP_CASE8(32) INTERP_CASE8(40)
        INTERP_CASE8(48) INTERP_CASE8(56) INTERP_CASE8(64) INTERP_CASE8(72) INTERP_CASE8(80) INTERP_CASE8(88)
        INTERP_CASE8(96) INTERP_CASE8(104) INTERP_CASE8(112) INTERP_CASE8(120)
    default: __builtin_unreachable(); // keys are below 128
    }
#undef INTERP_CASE8
#undef INTERP_CASE
    __builtin_unreachable();
}

} // namespace
} // namespace psx_interp

using namespace psx_interp;

extern "C" {

uint32_t fetch_word(uint32_t offset)
{
    return ram_word(offset);
}

void psx_interp_pending_load_land(CPUState* ctx)
{
    if (s_ld_pend_armed) pending_land(ctx);
}

void psx_interp_pending_load_clear(void)
{
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    s_ld_pend_rt = 0;
    s_ld_pend_val = 0;
}

uint32_t exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out)
{
    return step(ctx, pc, insn, next_pc_out);
}

uint32_t exec_run(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out)
{
    return g_psx_icache_active > 0 ? run_steps_cached(ctx, pc, stop_pc, max_steps, out, false)
                                   : run_steps_uncached(ctx, pc, stop_pc, max_steps, out, false);
}

uint32_t exec_run_through(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out)
{
    return g_psx_icache_active > 0 ? run_steps_cached(ctx, pc, stop_pc, max_steps, out, true)
                                   : run_steps_uncached(ctx, pc, stop_pc, max_steps, out, true);
}

void exec_delay_slot(CPUState* ctx, uint32_t slot_pc)
{
    delay_slot_step(ctx, slot_pc);
}

} // extern "C"
