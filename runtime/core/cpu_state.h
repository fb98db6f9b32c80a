// The CPU context record shared by compiled code, shards, the interpreter,
// exception delivery, the HLE traps and the GTE, and the hook table through
// which the runtime calls guest code. The compiled program (the game host)
// owns the record; the runtime only ever receives a pointer to it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct CPUState {
    uint32_t gpr[32]; // r0 is never written by the runtime
    uint32_t pc;      // redirect channel: 0 = continue where you are
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];      // 8 BadVaddr, 12 SR, 13 CAUSE, 14 EPC
    uint32_t cop2_data[32]; // GTE data registers
    uint32_t cop2_ctrl[32]; // GTE control registers, FLAG last
    uint32_t (*read32)(uint32_t address);
    void (*write32)(uint32_t address, uint32_t value);
    uint16_t (*read16)(uint32_t address);
    void (*write16)(uint32_t address, uint16_t value); // routes device registers itself: game_host.h
    uint8_t (*read8)(uint32_t address);
    void (*write8)(uint32_t address, uint8_t value);
    uint64_t muldiv_busy_until;
    uint64_t gte_busy_until;
    uint8_t interlock_countdown[33]; // per register; 32 = no register
    uint8_t interlock_reg;
    uint8_t interlock_last;   // 32 = none
    uint8_t pending_load_reg; // 32 = none
    uint32_t pending_load_cycles;
};

// The compiled program's hook table behind psx_bios_active. Slot 0 is
// reserved; callers skip a null table or a null slot.
typedef void (*PsxBiosRunFn)(CPUState* cpu, uint32_t pc);
typedef void (*PsxBiosCallFn)(CPUState* cpu, uint32_t target, uint32_t return_pc);
struct PsxBiosHooks {
    void* reserved;
    PsxBiosRunFn run;
    PsxBiosCallFn call;
};

struct PsxBiosKernelBody {
    uint32_t entry;
    uint32_t start; // RAM range [start, end) whose stores invalidate the body
    uint32_t end;
};

} // extern "C"

// COP0 register numbers and the SR/CAUSE bits the runtime interprets.
enum : uint32_t {
    kCop0BadVaddr = 8,
    kCop0Sr = 12,
    kCop0Cause = 13,
    kCop0Epc = 14,
};
enum : uint32_t {
    kSrIEc = 1u << 0,
    kSrKuIeStack = 0x3Fu,
    kSrSwMask = 3u << 8,
    kSrIm2 = 1u << 10,
    kSrIsC = 1u << 16,
    kSrBev = 1u << 22,
    kCauseExcCodeMask = 0x1Fu << 2,
    kCauseSw = 3u << 8,
    kCauseIp2 = 1u << 10,
    kCauseBranchDelay = 1u << 31, // the exception's instruction sits in a delay slot
};

// Words of the record saved as the CPU section: gpr, pc, hi, lo, COP0, GTE.
constexpr size_t kCpuSectionWords = 131;
constexpr size_t kCpuSectionBytes = kCpuSectionWords * 4;

static_assert(sizeof(CPUState) == 632, "CPUState layout is shared with compiled code");
static_assert(offsetof(CPUState, cop0) / 4 + kCop0Sr == 47, "SR is word 47");
static_assert(offsetof(CPUState, cop0) / 4 + kCop0Cause == 48, "CAUSE is word 48");
static_assert(offsetof(CPUState, cop0) / 4 + kCop0Epc == 49, "EPC is word 49");
static_assert(offsetof(CPUState, read32) >= kCpuSectionBytes, "section words come first");
static_assert(sizeof(PsxBiosHooks) == 3 * sizeof(void*), "three slots");
