// Cycle costs of guest loads and of the three latency models beside them.
// Loads pay the access time of the region they read plus the R3000A's
// load-delay interlock, modelled on the interlock bytes of CPUState: the
// instructions that do not use a freshly loaded register run in the shadow of
// its latency, the first that reads it ends the overlap. The multiply/divide
// unit and the GTE work in the background and stall only a later access; the
// instruction cache charges line fills. Everything charges the master clock
// of clock.h. The interpreter's own per-instruction charge and the GTE's
// command latencies live with their owners.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    kPsxNoRegister = 32, // interlock slot and pending-load value for "no register"
    kPsxIcacheWords = 1024,
    kPsxIcacheSectionBytes = kPsxIcacheWords * 4,
};

// PSX_LOAD_DELAY: -1 until read; 0 makes word, half-word and byte loads free.
extern int g_psx_load_delay;
// PSX_POLL_PROOF: -1 until read; then the extra cycles of a RAM load through
// the slow path (0: none).
extern int g_psx_poll_proof;
// PSX_ICACHE: -1 until the first miss check decides; 1 model on, 0 off.
extern int g_psx_icache_active;
// One tag per instruction word of the 4 KiB cache (256 lines of 4 words).
// A tag matches only the exact fetch address; bit 1 marks an unfilled word.
extern uint32_t g_psx_icache_tv[kPsxIcacheWords];
// Multiply latency by the leading-zero count of the operand.
extern const uint8_t PSX_MULT_TAB24[32];

// ---- loads ----

// Charge a load into dst by an instruction reading the registers of
// src_mask (bit r = register r), then read the value through the bus.
uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask);
uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask);
uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask);
// LWC2: always charged, whatever PSX_LOAD_DELAY says; no target register.
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t address);
// The interpreter's forms: RAM loads charged through the batch without the
// bus; anything else falls back to the slow forms.
uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask);
uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask);

// The two steps every load form is built from.
void psx_cyc_load_timing(CPUState* ctx, uint32_t address, uint32_t size, uint32_t dst, uint32_t src_mask);
void psx_cyc_readmem(CPUState* ctx, uint32_t paddr, uint32_t size, uint32_t extra, uint32_t dst);

// The interlock step of an instruction that is not a load: its cycle is
// absorbed by a pending credit or charged, the registers it reads end their
// credits, and the previous load's credit is installed.
void psx_cyc_interlock_step(CPUState* ctx, uint32_t src_mask);

// Wait states of one access, without the interlock (PSX_MMIO_WAIT applies).
uint32_t psx_cyc_wait_states(uint32_t paddr, uint32_t size);

// ---- multiply/divide and GTE ----

uint32_t psx_mult_latency_s(int32_t operand);
uint32_t psx_mult_latency_u(uint32_t operand);
void psx_muldiv_set(CPUState* ctx, uint32_t latency); // after MULT/MULTU/DIV/DIVU
void psx_muldiv_stall(CPUState* ctx);                 // before MFHI/MFLO
void psx_gte_stall(CPUState* ctx);                    // before MTC2/CTC2/a command
void psx_gte_read(CPUState* ctx, uint32_t target_register); // before MFC2/CFC2
void psx_gte_set(CPUState* ctx, uint32_t latency);    // after a GTE command

// ---- instruction cache ----

void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);
void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc);

// Instruction-cache section: the 1,024 tags, u32 little-endian. The reader
// refuses any other length and leaves the tags untouched (result 0).
void psx_icache_snapshot_write(uint8_t* out);
int psx_icache_snapshot_read(const uint8_t* data, size_t length);

} // extern "C"
