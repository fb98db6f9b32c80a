// Backdrop-site recognition in interpreted code: in native-wide widescreen
// the interpreter finds the game's code that computes a backdrop's left and
// right edges and widens the two edge values by the backdrop margin, as the
// listed sites of compiled code do through psx_ws_backdrop_value. Results are
// cached per instruction address, code generation and instruction word.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : int {
    kBackdropCacheEntries = 8192,
    kBackdropWindowWords = 258,
    kBackdropSiteTable = 32,
};

// One cached answer: kind 0 none, 1 left edge, 2 right edge.
struct BackdropSiteEntry {
    uint32_t pc;  // the full address
    uint32_t gen; // low 32 bits of the code generation
    uint32_t word;
    int8_t kind;
    uint8_t valid;
    int16_t magnitude;
};
static_assert(sizeof(BackdropSiteEntry) == 16, "cache entries keep their layout");

// For an ADDI/ADDIU/ADDU/OR at pc that is a recognised backdrop edge site,
// while native-wide widescreen with automatic backdrops shows a widened
// frame: writes the widened value to the target register, records it in the
// backdrop ring and returns 1 (the step then ends). Otherwise 0, and the
// instruction executes normally.
int ws_backdrop_site_step(CPUState* ctx, uint32_t pc, uint32_t insn);

// The kind (0 none, 1 left, 2 right) of the instruction at physical address
// phys and its magnitude, recognised from the code around it; cached.
int ws_backdrop_site_kind(uint32_t pc, int* magnitude);

// Forgets every cached answer.
void ws_backdrop_sites_reset(void);

} // extern "C"
