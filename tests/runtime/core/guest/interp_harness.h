// Test and benchmark support for the interpreter: an instruction encoder for
// hand-assembled rows, a loader that puts words or a program image into
// guest RAM, and a minimal run loop in the manner of dirty-RAM dispatch
// (step, follow the pc field on a control transfer, stop at a given address,
// at a refusal or after a step budget). Test-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp/interp_links.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/timing/timing.h"
#include "tests/support/mini_host.h"

namespace interp_asm {

constexpr uint32_t r_type(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu);
}
constexpr uint32_t j_type(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x3FFFFFFu); }

// The common forms, operands in assembler order.
constexpr uint32_t addu(uint32_t d, uint32_t s, uint32_t t) { return r_type(0x21, s, t, d); }
constexpr uint32_t addiu(uint32_t t, uint32_t s, int32_t imm) { return i_type(0x09, s, t, (uint32_t)imm); }
constexpr uint32_t lui(uint32_t t, uint32_t imm) { return i_type(0x0F, 0, t, imm); }
constexpr uint32_t ori(uint32_t t, uint32_t s, uint32_t imm) { return i_type(0x0D, s, t, imm); }
constexpr uint32_t lw(uint32_t t, int32_t off, uint32_t base) { return i_type(0x23, base, t, (uint32_t)off); }
constexpr uint32_t sw(uint32_t t, int32_t off, uint32_t base) { return i_type(0x2B, base, t, (uint32_t)off); }
constexpr uint32_t beq(uint32_t s, uint32_t t, int32_t words) { return i_type(0x04, s, t, (uint32_t)words); }
constexpr uint32_t jr(uint32_t s) { return r_type(0x08, s, 0, 0); }
constexpr uint32_t nop() { return 0; }

} // namespace interp_asm

// Writes words into RAM at the guest address (any segment mirror).
inline void interp_load_words(uint32_t address, std::initializer_list<uint32_t> words)
{
    uint32_t off = address & 0x1FFFFFu;
    for (uint32_t w : words) {
        std::memcpy(ram + off, &w, 4);
        off += 4;
    }
}

inline void interp_load_image(uint32_t address, const uint8_t* image, size_t size)
{
    std::memcpy(ram + (address & 0x1FFFFFu), image, size);
}

struct InterpRunResult {
    uint64_t steps = 0;   // steps made by the loop (delay slots not included)
    uint32_t pc = 0;      // where the loop stopped
    bool reached = false; // stopped at stop_pc
    bool refused = false; // an instruction was refused (g_unsupported_*)
};

// Steps the interpreter from pc until pc equals stop_pc, a refusal, or
// max_steps steps. Counts g_dirty_ram_insns_run like the real callers (the
// refused step included). Runs straight-line code through exec_run, as
// dirty-RAM dispatch does; this loop does nothing at a control transfer but
// start a new run, so by default its runs go on through branches
// (exec_run_through).
inline InterpRunResult interp_run(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps,
                                  bool through_branches = true)
{
    const auto run_fn = through_branches ? exec_run_through : exec_run;
    InterpRunResult out;
    while (out.steps < max_steps) {
        if (pc == stop_pc) {
            out.reached = true;
            break;
        }
        g_unsupported_seen = 0;
        PsxInterpRun run;
        uint32_t result = run_fn(ctx, pc, stop_pc, max_steps - out.steps, &run);
        out.steps += run.steps;
        if (g_unsupported_seen) {
            ++g_dirty_ram_insns_run;
            out.refused = true;
            pc = run.pc;
            break;
        }
        pc = result ? ctx->pc : run.next;
        ctx->pc = 0;
    }
    out.pc = pc;
    return out;
}

// The links the interpreter starts with, kept so that each test can restore
// them after replacing some.
inline const PsxInterpLinks& interp_default_links()
{
    static const PsxInterpLinks links = g_interp_links;
    return links;
}

// Power-on machine (mini host) plus a clean interpreter: no pending load, no
// refusal, empty execution bitmaps, instruction cache model off, load timing
// on, every RAM address above 64 KiB counted as run-time code (so that calls
// into it are interpreted), no exception running.
inline void interp_reset_machine()
{
    interp_default_links();
    mini_host_reset();
    g_interp_links = interp_default_links();
    psx_interp_pending_load_clear();
    g_unsupported_seen = 0;
    g_unsupported_pc = 0;
    g_unsupported_insn = 0;
    g_unsupported_reason = nullptr;
    g_dirty_ram_aborts = 0;
    g_dirty_ram_insns_run = 0;
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof(g_dirty_ram_exec_pc_bitmap));
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof(g_dirty_ram_exec_page_bitmap));
    g_psx_icache_active = 0;
    g_psx_load_delay = 1;
    g_text_image_lo = kPsxRamSize;
    in_exception = 0;
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = 0;
    g_precise_mode = 0;
    g_psx_call_bail = 0;
    g_dirty_safe_resume_pc = 0;
}
