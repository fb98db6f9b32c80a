// Jumps of compiled code to guest addresses that neither the compiled program
// nor a shard has code for. A few shapes are only trampolines (a jump, a
// register jump, an address built in a register and jumped to, a jump
// table) and are followed to where they lead; the exception-return sentinel
// leaves the running handler or resumes where a return outside one belongs.
// Anything else is recorded for the crash report and, unless fail-fast is
// turned off, stops the run naming the discovery gap. A misaligned target
// always stops the run with a report of where it may have come from.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/hle_bios.h"

namespace {

constexpr uint32_t kUnreachablePhys = 0xE10u; // a target that means "nothing to run"
constexpr size_t kMisalignedReportMax = 16384;
constexpr size_t kFailFastMessageMax = 1024;
constexpr uint32_t kRamScanMaxLines = 16;

constexpr char kFailFastFormat[] =
    "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
    "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
    "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n";

int s_fail_fast = -1;

// Report texts live in static buffers: the stop paths may run with the
// allocator in an unknown state.
char s_misaligned_report[kMisalignedReportMax];
char s_fail_fast_message[kFailFastMessageMax];

bool fail_fast_on(void)
{
    return psx_env_switch(&s_fail_fast, "PSX_FAIL_FAST_UNKNOWN_DISPATCH", 1, 1) != 0;
}

uint32_t guest_word(const CPUState* ctx, uint32_t address)
{
    return ctx->read32 ? ctx->read32(address) : psx_read_word(address);
}

inline uint32_t sext16(uint32_t v)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v & 0xFFFFu)));
}

inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }

inline bool is_jr(uint32_t w, uint32_t r)
{
    return (w & 0xFC1FFFFFu) == 0x8u && rs_of(w) == r;
}

// LUI r, hi followed by ORI or ADDIU r, r, lo: the address it builds.
bool built_address(uint32_t w0, uint32_t w1, uint32_t* r, uint32_t* address)
{
    if (op_of(w0) != 0x0F) return false;
    const uint32_t reg = rt_of(w0);
    if (rs_of(w1) != reg || rt_of(w1) != reg) return false;
    if (op_of(w1) == 0x0D) {
        *address = (w0 << 16) | (w1 & 0xFFFFu);
    } else if (op_of(w1) == 0x09) {
        *address = (w0 << 16) + sext16(w1);
    } else {
        return false;
    }
    *r = reg;
    return true;
}

// Follows a trampoline at target; false when the code there is none of the
// known shapes.
bool follow_trampoline(CPUState* ctx, uint32_t target, uint32_t* to)
{
    const uint32_t w0 = guest_word(ctx, target);
    const uint32_t w1 = guest_word(ctx, target + 4);
    const uint32_t w2 = guest_word(ctx, target + 8);

    if (op_of(w0) == 0x02) { // J: the index lies in the target's own segment
        *to = (target & 0xF0000000u) + (w0 & 0x3FFFFFFu) * 4;
        return true;
    }
    if ((w0 & 0xFC00003Fu) == 0x8u) { // JR rs
        *to = ctx->gpr[rs_of(w0)];
        return true;
    }
    uint32_t r = 0, address = 0;
    if (built_address(w0, w1, &r, &address)) {
        if (is_jr(w2, r)) {
            *to = address;
            return true;
        }
        // A jump table: SLL t, i, 2; ADDU r, r, t; LW r, x(r); [NOP;] JR r.
        const uint32_t w3 = guest_word(ctx, target + 12);
        const uint32_t w4 = guest_word(ctx, target + 16);
        uint32_t w5 = guest_word(ctx, target + 20);
        if (w5 == 0) w5 = guest_word(ctx, target + 24);
        const uint32_t t = rd_of(w2);
        const uint32_t i = rt_of(w2);
        const bool sll = (w2 & 0xFC0007FFu) == 0x80u;
        const bool add = (w3 & 0xFC0007FEu) == 0x20u && rs_of(w3) == r && rd_of(w3) == r && rt_of(w3) == t;
        const bool load = (w4 & 0xFFFF0000u) == (0x8C000000u | r * 0x210000u);
        if (sll && add && load && is_jr(w5, r)) {
            // The load's own offset is part of the slot's address: guest
            // tables indexed from a nonzero offset land on the right entry.
            *to = guest_word(ctx, address + ctx->gpr[i] * 4 + sext16(w4));
            return true;
        }
        return false;
    }
    if (op_of(w0) == 0x09 && rs_of(w0) == 0 && is_jr(w1, rt_of(w0))) { // ADDIU r, zero, imm; JR r
        *to = sext16(w0);
        if (op_of(w2) == 0x09 && rs_of(w2) == 0 && rt_of(w2) != 0) {
            ctx->gpr[rt_of(w2)] = sext16(w2); // the delay slot
        }
        return true;
    }
    return false;
}

void append_report(size_t* used, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_report(size_t* used, const char* fmt, ...)
{
    if (*used + 1 >= sizeof s_misaligned_report) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = psx_report_vformat(s_misaligned_report + *used, sizeof s_misaligned_report - *used, fmt, ap);
    va_end(ap);
    if (n > 0) *used += static_cast<size_t>(n);
    if (*used >= sizeof s_misaligned_report) *used = sizeof s_misaligned_report - 1;
}

void ram_scan(size_t* used, uint32_t value)
{
    append_report(used, "\n  RAM scan for 0x%08X:\n", value);
    uint32_t found = 0;
    for (uint32_t off = 0; off < kPsxRamSize && found < kRamScanMaxLines; off += 4) {
        uint32_t w;
        std::memcpy(&w, ram + off, 4);
        if (w != value) continue;
        append_report(used, "    RAM[0x%08X] = 0x%08X\n", off + 0x80000000u, w);
        ++found;
    }
    if (!found) append_report(used, "    (not found in 2MB PSX RAM)\n");
}

[[noreturn]] void stop_misaligned(const CPUState* ctx, uint32_t target, uint32_t physical)
{
    size_t used = 0;
    s_misaligned_report[0] = '\0';
    append_report(&used,
                  "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
                  "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
                  "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
                  "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
                  target, target & ~3u, physical, ctx->pc, ctx->gpr[31], ctx->gpr[25], ctx->gpr[2], ctx->gpr[4],
                  ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->cop0[kCop0Epc], ctx->cop0[kCop0Sr],
                  ctx->cop0[kCop0Cause]);
    append_report(&used, "\n  dispatch_tail (last %d of %llu):\n", 0, 0ull);
    ram_scan(&used, target);
    if ((target & ~3u) != target) ram_scan(&used, target & ~3u);
    std::fputs(s_misaligned_report, stderr);
    trap_crash(s_misaligned_report);
}

} // namespace

extern "C" {

CrashTraceUnknownRecord s_unknown_ring[kUnknownRingSize];
uint64_t s_unknown_seq = 0;
UnknownUnique s_unknown_unique[kUnknownUniqueSize];
uint32_t s_unknown_unique_count = 0;

void psx_unknown_dispatch_switches_reset(void)
{
    s_fail_fast = -1;
}

void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t physical)
{
    if (!ctx) return;
    if (target == 0) {
        ctx->pc = 0;
        return;
    }
    if (target == kPsxExceptionSentinel) {
        if (in_exception == 1) {
            ctx->pc = 0;
            psx_exception_longjmp(); // returns only when no handler frame exists
            return;
        }
        ++g_sentinel_reach_traps;
        g_sentinel_reach_async = g_async_rfe_resume_pc;
        if (g_async_rfe_resume_pc != 0) {
            ++g_async_rfe_fire_count;
            ctx->pc = g_async_rfe_resume_pc;
            return;
        }
    }
    if (physical == kUnreachablePhys) {
        ctx->pc = 0;
        return;
    }
    if (target & 3u) stop_misaligned(ctx, target, physical);

    uint32_t to = 0;
    if (follow_trampoline(ctx, target, &to)) {
        ctx->pc = to;
        return;
    }

    psx_unknown_dispatch_record(target, physical, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
    if (fail_fast_on()) {
        psx_crash_trace_dump("fail_fast_unknown_dispatch");
        psx_report_format(s_fail_fast_message, sizeof s_fail_fast_message, kFailFastFormat, target, physical,
                          ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
        trap_crash(s_fail_fast_message);
    }
    ctx->pc = 0;
}

void psx_unknown_dispatch_record(uint32_t target, uint32_t physical, uint32_t r31, uint32_t r4, uint32_t r5)
{
    CrashTraceUnknownRecord& rec = s_unknown_ring[s_unknown_seq & (kUnknownRingSize - 1)];
    rec = CrashTraceUnknownRecord{};
    rec.seq = s_unknown_seq;
    rec.target = target;
    rec.phys = physical;
    rec.ra = r31;
    rec.a0 = r4;
    rec.a1 = r5;
    rec.frame = static_cast<uint32_t>(s_frame_count);
    ++s_unknown_seq;

    // Triangular probing visits every slot of the power-of-two table.
    uint32_t slot = (physical >> 2) & (kUnknownUniqueSize - 1);
    for (uint32_t k = 0; k < kUnknownUniqueSize; ++k) {
        UnknownUnique& u = s_unknown_unique[slot];
        if (u.phys == physical && u.count != 0) {
            ++u.count;
            return;
        }
        if (u.count == 0) {
            u.phys = physical;
            u.count = 1;
            ++s_unknown_unique_count;
            return;
        }
        slot = (slot + k + 1) & (kUnknownUniqueSize - 1);
    }
}

void crash_trace_unknown_get(CrashTraceUnknownRecord* out, uint64_t index)
{
    if (!out) return;
    *out = s_unknown_ring[index & (kUnknownRingSize - 1)];
}

} // extern "C"
