// The precise-value tracker (PGXP): a companion record with 16 fractional
// bits beside every value that may carry a screen coordinate (each word of
// RAM and scratchpad, each general register with HI and LO, each GTE data
// register), followed through loads, stores, COP2 moves and, in CPU mode,
// through the arithmetic that moves coordinates; and the lookup the GPU
// front end asks for a vertex's precise position. The tracker never changes
// what the game computes. It turns on only through builtin_pgxp_activate;
// every hook is a no-op until then. Nothing of it is saved: a state load
// moves every table to a new generation.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// The precise companion of one 32-bit value.
struct PGXPValue {
    int32_t x;           // precise value of the low halfword, 16.16
    int32_t y;           // precise value of the high halfword, 16.16
    int16_t z;           // depth (the GTE's SZ)
    uint16_t flags;      // kPgxpValidX | kPgxpValidY | kPgxpValidZ
    uint32_t tag;        // the plain value the record describes
    uint32_t generation; // valid only while equal to s_gen
};
static_assert(sizeof(PGXPValue) == 20, "records are 20 bytes in every table");

enum : uint16_t {
    kPgxpValidX = 1,
    kPgxpValidY = 2,
    kPgxpValidZ = 4,
    kPgxpValidXY = kPgxpValidX | kPgxpValidY,
    kPgxpValidXYZ = kPgxpValidXY | kPgxpValidZ,
};

enum : uint32_t {
    kPgxpRamRecords = 524288, // one per word of the 2 MiB main RAM
    kPgxpScratchRecords = 256,
    kPgxpGprRecords = 34, // r0-r31, HI (32), LO (33)
    kPgxpGteRecords = 32,
    kPgxpHi = 32,
    kPgxpLo = 33,
};

extern PGXPValue* s_ram; // kPgxpRamRecords records once activated, else null
extern PGXPValue s_scratch[kPgxpScratchRecords];
extern PGXPValue s_gpr[kPgxpGprRecords];
extern PGXPValue s_gte[kPgxpGteRecords];
extern uint32_t s_gen;             // current generation, 0 never valid
extern int s_suppress;             // tracking held off (a speculative run)
extern int s_deferred_invalidate;  // a generation turn is due once s_suppress clears
extern int g_pgxp_active;          // the hooks run
extern int s_texture_correction_enabled; // perspective weights for precise textured triangles

// The hooks, called after the instruction they describe has run. See the
// comments at their definitions for which instructions each one serves.
void psx_pgxp_load(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo);
void psx_pgxp_cop2(CPUState* ctx, uint32_t insn, uint32_t value, uint32_t address);

// The hook table handed to compiled shards: the five hooks and a null word.
struct PgxpHooksTable {
    void (*load)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*store)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*alu)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*muldiv)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*cop2)(CPUState*, uint32_t, uint32_t, uint32_t);
    void* end; // null
};
extern const PgxpHooksTable pgxp_hooks_table;

// The precise position of a GP0 vertex word: by the guest address it came
// from (0xFFFFFFFF unknown), else by its screen position in the GTE's cache.
// x and y are the word's 11-bit coordinates. Writes the 16.16 position and
// the depth (0 without one); result 2 from memory, 1 from the cache, 0 none
// (the outputs are then x and y in 16.16).
int pgxp_get_precise_vertex(uint32_t source_address, uint32_t word, int x, int y, int* out_x, int* out_y,
                            int* out_z);

// Switches precise geometry on (the "psx.pgxp" plugin's activation): the
// GTE's screen cache, texture correction, the RAM table and a new
// generation for everything; CPU mode from the plugin's "cpu_mode" option.
void builtin_pgxp_activate(void);

// The active mod plan's option value (the mod runtime's).
int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                         int size);

} // extern "C"

namespace Corvalith::PGXP {

extern int s_enabled;     // the RAM table exists
extern int s_cpu_mode;    // values are followed through arithmetic too
extern float s_tolerance; // largest accepted distance of a precise vertex from its pixel's middle

struct PgxpStats {
    uint64_t lookups;
    uint64_t hits_memory;
    uint64_t hits_cache;
    uint64_t fallbacks;
    uint64_t tag_mismatches;
    uint64_t integer_mismatches;
    uint64_t tolerance_rejects;
    uint64_t with_depth;
    uint64_t gte_captures;
    uint64_t precise_swc2_stores;
};
extern PgxpStats s_stats;

inline bool pgxp_current(const PGXPValue& r) { return r.generation == s_gen; }
inline PGXPValue pgxp_plain(uint32_t value) { return PGXPValue{0, 0, 0, 0, value, s_gen}; }

// The record of a guest address: RAM (while the table exists), scratchpad,
// or null.
PGXPValue* pgxp_memory_record(uint32_t address);

// The GTE's side. A projection pushes the screen FIFO's records and puts the
// new SXY2 position (16.16, unclamped) with its depth in SXY2 and SXYP; an
// axis beyond the 32 bits of 16.16 is kept saturated and not valid. A
// register write of SXY0-SXYP leaves plain records behind.
void pgxp_gte_capture(int64_t x, int64_t y, uint16_t sz3, uint32_t sxy2);
void pgxp_gte_sxy_written(const CPUState* ctx, uint32_t reg);

// Puts every table to a new generation; a wrap past 0xFFFFFFFF clears them
// and restarts at 1.
void pgxp_advance_generation(void);

} // namespace Corvalith::PGXP
