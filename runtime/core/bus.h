// The guest memory bus: guest memory arrays, the physical map (RAM and its
// mirrors, the mod data windows, expansion region 1, scratchpad, device
// registers, BIOS ROM, cache control, KSEG2), the load and store entry points
// with the load/store trace of the shadow check and the data-shard recorder,
// and the code-invalidation marks that every guest store leaves.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    kPsxRamSize = 0x200000u,
    kPsxScratchpadSize = 0x400u,
    kPsxBiosSize = 0x80000u,
    kPsxModWindowSize = 0x100000u,
    kPsxCacheCtrlAddr = 0xFFFE0130u,
    kPsxRamPages = 512u,
    kPsxDirtySectionBytes = 64u,
    kPsxLsTraceSize = 65536u,
    kPsxPadWatchRingSize = 4096u,
    kPsxD44RingSize = 32u,
    kPsxD44Offset = 0x79D44u,
};

// ---- guest memory ----
extern uint8_t ram[kPsxRamSize];
extern uint8_t* g_psx_ram; // the fast load paths read RAM through it
extern uint8_t scratchpad[kPsxScratchpadSize];
extern uint8_t bios_rom[kPsxBiosSize];
extern uint8_t mod_memory[kPsxModWindowSize];
extern uint32_t mod_memory_used;
extern uint8_t mod_gpu_dma_memory[kPsxModWindowSize];
extern uint32_t mod_gpu_dma_memory_used;
extern uint32_t cache_ctrl;

// ---- entry points ----
uint32_t psx_read_word(uint32_t address);
uint16_t psx_read_half(uint32_t address);
uint8_t psx_read_byte(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);
void psx_write_byte(uint32_t address, uint8_t value);
// The stores without the trace wrapper (the mod runtime traces on its own).
void psx_write_word_raw(uint32_t address, uint32_t value);
void psx_write_byte_raw(uint32_t address, uint8_t value);
// A word or byte store to RAM as psx_write_word / psx_write_byte make it,
// for the interpreter when those are the context's callbacks; false, with
// nothing done, when the store is not a plain one to RAM (another region, a
// trace, a recorder, an overlay watch): then the callback takes it.
bool psx_ram_store_word_direct(uint32_t address, uint32_t value);
bool psx_ram_store_byte_direct(uint32_t address, uint8_t value);
// A half-word store to RAM as a registered host write16 makes it (two byte
// stores through psx_write_byte, low byte first: game_host.h), for the
// interpreter when that is the context's callback; false, with nothing done,
// whenever the byte store would not take the direct road.
bool psx_ram_store_half_direct(uint32_t address, uint16_t value);
// Clears a RAM page's executed-word and dispatch-entry marks and its page
// bit, as a store into an executed word does (the caller counts
// the clearing in g_dirty_ram_exec_marks_cleared).
void psx_ram_wipe_exec_marks(uint32_t page);

// ---- code invalidation ----
extern uint32_t dirty_ram_bitmap[16];  // one bit per 4 KiB RAM page
extern uint32_t g_dirty_ram_code_gen;  // bumped when a page turns dirty
extern uint32_t g_text_image_lo;       // start of the game's static text
extern uint32_t g_overlay_region_floor; // RAM offset from which code is run-time loaded
extern uint32_t overlay_watch_bitmap[16];
extern uint32_t overlay_page_gen[kPsxRamPages];
extern uint32_t s_lazy_watched_code_gen;
extern uint32_t* sr_ptr; // SR of the current context; null = not registered

int dirty_ram_is_dirty(uint32_t ram_offset);
void overlay_watch_set_range(uint32_t ram_offset, uint32_t length);
uint32_t overlay_watch_pagegen_sum(uint32_t ram_offset, uint32_t length);
void overlay_watch_invalidate_after_ram_restore(void);

// RAM dirty-page section: the 16 words of dirty_ram_bitmap, u32 LE.
void dirty_ram_snapshot_write(uint8_t* out);
int dirty_ram_snapshot_read(const uint8_t* data, size_t length);

// ---- statistics ----
extern uint64_t g_guest_store_count; // every raw store, dropped ones too
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern int g_ram_read_watch_active;

// ---- load/store trace of the shadow check ----
struct PsxLsTraceEntry {
    uint8_t is_write;
    uint8_t size;
    uint32_t address; // as passed, not masked
    uint32_t value;   // zero-extended
};
enum PsxLsMismatch : int {
    kLsMismatchNone = 0,
    kLsMismatchRead = 1,       // a read differs
    kLsMismatchWriteKind = 2,  // a write differs in kind, size or address
    kLsMismatchWriteValue = 3, // a write's value differs
};
extern int g_ls_mode; // 0 off, 1 record, 2 replay
extern PsxLsTraceEntry s_ls_trace[kPsxLsTraceSize];
extern uint32_t s_ls_trace_n;
extern uint32_t s_ls_trace_idx;
extern int s_ls_op_active;
extern int s_ls_overflow;
extern int s_ls_replay_done;
extern int s_ls_mismatch;
extern int s_ls_m_kind;
extern uint32_t s_ls_cur_pc;
extern uint32_t s_ls_m_pc;
extern uint32_t s_ls_m_addr;
extern uint32_t s_ls_m_exp;
extern uint32_t s_ls_m_act;

// ---- diagnostic rings written by stores ----
struct PsxPadWatchRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t ram_offset;
    uint32_t store_pc;
    uint32_t func;
    uint32_t value;
    uint16_t armed_state;
    uint8_t armed_idx;
    uint8_t store_size;
    uint8_t armed_slot;
};
struct PsxD44Record {
    uint64_t seq;
    uint32_t new_value;
    uint32_t old_value;
    uint32_t store_pc;
    int32_t dma_exec_depth;
    int32_t dma_ch;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;
};
extern PsxPadWatchRecord s_pad_watch_ring[kPsxPadWatchRingSize];
extern uint64_t s_pad_watch_seq;
extern PsxD44Record g_d44_ring[kPsxD44RingSize];
extern uint64_t g_d44_seq;

} // extern "C"
