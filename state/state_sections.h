// The sections of the machine state image as one table: for each id, how the
// writer measures and fills it, whether a file image may compress it, and how
// the loader checks and applies it. The table's order is the writer's order.
// Internal to the state area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

struct CoreDigestParts;

// What a ring image is known to hold: in every block of the big memories
// whose baseline version is not above `version`, the baseline's bytes. The
// payload offsets say where its RAM, VRAM and sound RAM lie (0: that memory
// is not known). Only ring saves make such records, and only the ring's own
// entries are trusted with them (see snap_ring.cpp).
struct StateImageKnown {
    const void* buf;
    uint64_t len;
    uint64_t version;
    uint64_t ram_at;
    uint64_t vram_at;
    uint64_t spu_ram_at;
};

// A ring save's bookkeeping: what the buffer written over held (null when
// its bytes are unknown), the offset of the payload being filled (set by the
// writer before each fill) and the record of the image being made. With
// ram_crcs the save also takes the baseline's RAM page CRCs it lacks, while
// each page is in the cache (see state_baseline_ram_crc).
struct StateImageDelta {
    const StateImageKnown* over;
    uint64_t at;
    StateImageKnown made;
    bool ram_crcs;
};

struct StateWriteContext {
    const CPUState* cpu;
    int raw;                // a memory image: VRAM goes through the incremental mirror
    StateImageDelta* delta; // a ring save: big memories compared with the baseline first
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

// Forgets the VRAM mirror and the page-compare baseline with every ring
// image record (a test or a new machine starts without them).
void state_vram_mirror_reset(void);

// The CRC of the baseline's RAM (netplay_digest_bytes of all of it), from
// its page CRCs: a ring save that compared RAM (made.ram_at set) leaves the
// baseline's RAM equal to the machine's, so just after one it is the CRC of
// RAM. Pages whose CRC the baseline lacks are hashed first.
uint32_t state_baseline_ram_crc(void);

// netplay_core_digest_parts with the CRC of RAM taken from ram_crc (called
// where the RAM digest would be, once the devices are synced) instead of
// RAM itself; null: from RAM.
void state_core_digest_parts(const CPUState* cpu, uint32_t (*ram_crc)(void), CoreDigestParts* out);

// A version above every one given out so far, for the image a ring save is
// about to make (StateImageDelta::made.version).
uint64_t state_baseline_next_version(void);

// The memory image writer with a ring save's bookkeeping (delta null: a
// plain memory image). Same contract as boot_state_save_buffer_raw_into.
int state_save_memory_image(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, void* reuse,
                            uint64_t reuse_cap, StateImageDelta* delta, void** out, uint64_t* out_len);

// Ring image records, by buffer: remembered after a ring save stores the
// image, forgotten whenever the ring frees or replaces a buffer. lookup
// returns null unless the record's buffer and length match.
void state_known_image_remember(const StateImageKnown* known);
void state_known_image_forget(const void* buf);
const StateImageKnown* state_known_image_lookup(const void* buf, uint64_t len);

// While set (a load of a ring entry), the loader's big memories take the
// record's blocks from the warm baseline instead of the image.
void state_load_known_image(const StateImageKnown* known);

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
