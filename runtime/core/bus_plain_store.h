// The bus's inline road for plain RAM stores, for the interpreter's own
// store handlers and the bus's direct stores: a store that nothing watches,
// records, redirects or drops, into a RAM word that was never executed nor
// dispatched to, in a page with no overlay watch and no kernel data, does
// nothing but land and be counted.
// Each test below stands for a step of the full store (bus.cpp) that would
// have done something; whenever one might, the store is not plain and the
// caller takes the full road, which runs every step as before. Nothing here
// reads the clock, so a caller need not publish it for a plain store.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/bus_pad_watch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/diag/trace.h"

// Whether the switches leave the road open to any store: nothing records or
// replays loads and stores or data-shard accesses, the pad watch and the
// parity trace (and a probe logging its notes) are off, no shard's clock
// waits for a flush and the cache is not isolated. Only a device access, a
// debugger or what runs guest code out of the interpreter's own handlers
// changes them, so that an interpreter run may read them once.
[[gnu::always_inline]] inline bool psx_ram_plain_stores_open(void)
{
    // One compare with memory each: the interpreter has no register to spare.
    if (g_ls_mode != 0 || g_ds_recording != 0 || s_armed != 0 || g_parity_note_live != 0) [[unlikely]] {
        return false;
    }
    if (g_overlay_flush_pending_cycles != nullptr || *g_parity_note_probe) [[unlikely]] return false;
    const uint32_t* sr = sr_ptr;
    return sr == nullptr || (*sr & (1u << 16)) == 0;
}

// Whether a store into the RAM word at off (a RAM offset, any byte of the
// word) must clear the execution marks of its page: the word was executed or
// dispatched to as it is. A store into a page of executed code that writes
// only other words (data sharing the code's page) leaves the marks, which
// say nothing of the words it wrote; the page's marks are then kept rather
// than relearnt word by word after every such store.
[[gnu::always_inline]] inline bool psx_ram_word_marked(uint32_t off)
{
    const uint32_t block = off >> 7;
    return (((g_dirty_ram_exec_pc_bitmap[block] | g_dirty_ram_dispatch_pc_bitmap[block]) >> ((off >> 2) & 31)) &
            1u) != 0;
}

// RAM offset of a store at address that may land without any step of the
// full road, or kPsxRamSize when it may not. Checked here: the switches
// (psx_ram_plain_stores_open) unless Open says they were found open, KSEG2,
// cache control and everything past RAM, the kernel pages (their dirty marks,
// the kernel-body invalidation and the game-start drops of the vector area
// all live there), marks on the word stored into (psx_ram_word_marked) and
// overlay watches on the page. size is 1, 2 or 4; a misaligned store is never
// plain, so the store lies in one word. Wiping: the caller clears the page's
// executed-word marks itself, as the full road would (see
// psx_ram_wipe_exec_marks), so that they do not stand in the way.
template <bool Open = false, bool Wiping = false>
[[gnu::always_inline]] inline uint32_t psx_ram_plain_store_offset(uint32_t address, uint32_t size)
{
    if constexpr (!Open) {
        if (!psx_ram_plain_stores_open()) [[unlikely]] return kPsxRamSize;
    }
    // RAM or a mirror (bits 23-28 clear) past the kernel's 64 KiB (bits 16-20
    // not all clear), in one compare.
    if ((address & (size - 1)) != 0 || address >= 0xC0000000u ||
        (address & 0x1F9F0000u) - 0x10000u >= 0x1F0000u) {
        return kPsxRamSize;
    }
    const uint32_t off = address & 0x1FFFFFu;
    const uint32_t page = off >> 12;
    const uint32_t marks = Wiping ? 0u : g_dirty_ram_exec_page_bitmap[page >> 5];
    const uint32_t watch = overlay_watch_bitmap[page >> 5];
    if (((marks | watch) >> (page & 31)) & 1u) {
        // A page of executed code: plain still for a word of it never executed.
        if (((watch >> (page & 31)) & 1u) != 0 || psx_ram_word_marked(off)) return kPsxRamSize;
    }
    return off;
}

// A plain word store: true when it landed (Open: the switches were found
// open). The word the memory-card guard may drop (0x2000) and the watched
// word at 0x79D44 are never plain.
template <bool Open = false, bool Wiping = false>
[[gnu::always_inline]] inline bool psx_ram_store_word_plain(uint32_t address, uint32_t value)
{
    const uint32_t off = psx_ram_plain_store_offset<Open, Wiping>(address, 4);
    if (off == kPsxRamSize || off == kPsxD44Offset || value == 0x2000u) return false;
    ++g_guest_store_count;
    std::memcpy(ram + off, &value, 4);
    return true;
}

template <bool Open = false, bool Wiping = false>
[[gnu::always_inline]] inline bool psx_ram_store_byte_plain(uint32_t address, uint8_t value)
{
    const uint32_t off = psx_ram_plain_store_offset<Open, Wiping>(address, 1);
    if (off == kPsxRamSize) return false;
    ++g_guest_store_count;
    ram[off] = value;
    return true;
}

// Two byte stores, low byte first, each counted (as the host's half-word
// callback makes them).
template <bool Open = false, bool Wiping = false>
[[gnu::always_inline]] inline bool psx_ram_store_half_plain(uint32_t address, uint16_t value)
{
    const uint32_t off = psx_ram_plain_store_offset<Open, Wiping>(address, 2);
    if (off == kPsxRamSize) return false;
    g_guest_store_count += 2;
    ram[off] = static_cast<uint8_t>(value);
    ram[off + 1] = static_cast<uint8_t>(value >> 8);
    return true;
}
