// The sections of the machine state image as one table: for each id, how the
// writer measures and fills it, whether a file image may compress it, and how
// the loader checks and applies it. The table's order is the writer's order.
// Internal to the state area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

struct StateWriteContext {
    const CPUState* cpu;
    int raw; // a memory image: VRAM goes through the incremental mirror
};

// Milliseconds the loader spent applying, by the parts its timing line names.
struct StateApplyTimes {
    double ram;
    double vram;
    double spuram;
    double other;
};

struct StateSectionRule {
    uint32_t id;
    uint8_t may_compress; // 0: always stored as is (write_section_raw)
    // Bytes the section has now; fill writes exactly that many (1/0).
    uint64_t (*size)(const StateWriteContext* ctx);
    int (*fill)(uint8_t* out, uint64_t n, const StateWriteContext* ctx);
    // Whether apply would accept the payload; changes nothing.
    int (*check)(const uint8_t* p, uint64_t n);
    // Applies a checked payload (section 1 into cpu); 1/0.
    int (*apply)(const uint8_t* p, uint64_t n, CPUState* cpu);
};

extern const StateSectionRule kStateSections[];
extern const size_t kStateSectionRuleCount;

// The rule of a section id, or null for ids without one (they are skipped).
const StateSectionRule* state_section_rule(uint32_t id);

// Bytes of the MDEC record now: the fixed part, two per pending input
// halfword and the pending output; 0 when that does not fit 32 bits.
uint64_t state_mdec_record_bytes(void);

// Forgets the VRAM mirror (a test or a new machine starts without one).
void state_vram_mirror_reset(void);

// Reading a state file whole: only a regular file is opened (a FIFO or a
// device in its place can neither block the emulation thread nor feed it
// without end), and its size must lie within [min_bytes, max_bytes].
enum class StateFileRead {
    ok,       // *out (malloc'd, the caller frees it) holds *out_len bytes
    missing,  // no regular file opens at path
    bad_size, // *size_found holds the size
    failed,   // allocation or read failed
};
StateFileRead state_read_file(const char* path, uint64_t min_bytes, uint64_t max_bytes, void** out,
                              uint64_t* out_len, int64_t* size_found);
