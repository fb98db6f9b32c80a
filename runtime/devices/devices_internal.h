// What the devices share among themselves and what they use of their
// neighbours, internal to the devices area: the MDEC record that DMA channels
// 0 and 1 read and advance, the CD-ROM drive's sector ring and registers that
// DMA channel 3 reads, the neighbours' entry points the DMA controller calls
// (the widescreen pre-pass of GPU linked lists, the overlay capture around
// CD-ROM transfers, the drive's diagnostic trace), and the field-by-field
// reader and writer every device state section is built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/core/overlay/overlay.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/devices/devices.h"

// ---- MDEC record ----
struct MdecState {
    uint32_t command;
    uint32_t param_expected; // parameter halfwords the command needs
    uint32_t param_received;
    int16_t* in_buf;         // owned, grows only
    uint32_t in_cap;         // halfwords
    uint8_t* out_buf;        // owned, grows only
    uint32_t out_len;        // bytes of undelivered output
    uint32_t out_pos;        // read position in bytes
    uint32_t out_cap;
    uint8_t quant_luma[64];
    uint8_t quant_chroma[64];
    int16_t scale[64]; // IDCT table, transposed and divided by 8
    uint8_t set_bit15;
    uint8_t signed_out;
    uint8_t depth; // 0 4-bit, 1 8-bit, 2 24-bit, 3 15-bit
    uint8_t cur_block;
    uint8_t busy;  // a command is collecting parameters
    uint8_t spare;
    uint8_t dma_in_enable;
    uint8_t dma_out_enable;
    uint32_t last_status;
    uint32_t stat_macroblocks;
    uint32_t stat_blocks;
    uint32_t stat_result; // 1 complete; 2-7 the block (Cr, Cb, Y1-Y4) that ran out of data
    uint32_t stat_read_pos;
    uint32_t stat_input_halfwords;
    uint32_t stat_dma_in_words;
    uint32_t stat_out_words;
    uint32_t stat_empty_reads;
};
extern MdecState mdec;

inline bool mdec_output_pending(void)
{
    return mdec.out_pos < mdec.out_len;
}
// A command holds all its parameters: nothing more can go in until it ran.
inline bool mdec_input_full(void)
{
    return mdec.busy && mdec.param_received >= mdec.param_expected;
}
// Takes the next output word (missing high bytes 0) and counts it; the buffer
// empties when its last byte is taken. Only while output is pending.
uint32_t mdec_take_output_word(void);

extern "C" {

// ---- CD-ROM drive: the sector ring and the registers DMA channel 3 reads ----
enum : uint32_t {
    kCdSectorRingSlots = 8u,
    kCdSectorSlotBytes = 2340u,
};
struct CdSectorSlot {
    uint8_t data[kCdSectorSlotBytes];
    int32_t count;      // valid bytes
    int32_t read_index; // the consumer's position
};
extern CdSectorSlot s_sector_ring[kCdSectorRingSlots];
extern int32_t s_ring_read;  // the slot the consumer reads
extern int32_t s_ring_write; // the slot written last
extern uint8_t request_reg;  // bit 7: the guest wants sector data
extern uint32_t mode_reg;    // the Setmode byte; bit 5: 2,340-byte sectors
extern uint64_t s_ring_starved;
// The drive's diagnostic trace (tag, register address or 0, value, access flag).
void trace_cdrom(uint8_t tag, uint32_t address, uint32_t value, uint8_t access_flag);

// ---- neighbours the DMA controller calls ----
// Widescreen (runtime/gpu/ws.h): gpu_ws_prepass_linked_list sees a GPU
// display list before channel 2 walks it.
// Overlay capture (runtime/core/overlay/overlay.h): overlay_capture_before_dma before
// a CD-ROM transfer overwrites RAM, overlay_capture_on_dma after it.

} // extern "C"

// ---- state sections ----
// A section's fields are listed once, in a template that takes either of
// these: the writer stores each field little-endian through the snapshot
// cursor, the reader takes it back through the cursor's reading side into a
// staging copy. So the
// field order of writer and reader cannot drift apart, and a reader can check
// the staging copy whole before anything of the device changes.
class SectionWriter {
public:
    SectionWriter(uint8_t* out, size_t size) : own_{out, out ? out + size : nullptr, 0}, c_(&own_) {}
    // Writes through a cursor the caller owns (a counting cursor only
    // measures); the first field that does not fit ends the writing.
    explicit SectionWriter(pst_cursor* c) : own_{nullptr, nullptr, 0}, c_(c) {}
    SectionWriter(const SectionWriter&) = delete;
    SectionWriter& operator=(const SectionWriter&) = delete;
    template <class T>
    void field(const T& v)
    {
        static_assert(std::is_integral_v<T>, "sections hold integers");
        using U = std::make_unsigned_t<T>;
        const U u = static_cast<U>(v);
        if (!ok_) return;
        if constexpr (sizeof(T) == 1) ok_ = pst_w_u8(c_, u) == 1;
        if constexpr (sizeof(T) == 2) ok_ = pst_w_u16(c_, u) == 1;
        if constexpr (sizeof(T) == 4) ok_ = pst_w_i32(c_, u) == 1;
        if constexpr (sizeof(T) == 8) ok_ = pst_w_u64(c_, u) == 1;
    }
    template <class T, size_t N>
    void field(const T (&a)[N])
    {
        for (const T& v : a) field(v);
    }
    void bytes(const void* src, size_t n)
    {
        if (ok_) ok_ = pst_w_bytes(c_, src, n) == 1;
    }
    uint64_t count() const { return c_->count; }

private:
    pst_cursor own_;
    pst_cursor* c_;
    bool ok_ = true;
};

class SectionReader {
public:
    SectionReader(const uint8_t* data, size_t size) : r_{data, data ? data + size : data} {}
    template <class T>
    void field(T& v)
    {
        static_assert(std::is_integral_v<T>, "sections hold integers");
        std::make_unsigned_t<T> u = 0;
        if constexpr (sizeof(T) == 1) ok_ &= pst_r_u8(&r_, &u) == 1;
        if constexpr (sizeof(T) == 2) ok_ &= pst_r_u16(&r_, &u) == 1;
        if constexpr (sizeof(T) == 4) ok_ &= pst_r_i32(&r_, &u) == 1;
        if constexpr (sizeof(T) == 8) ok_ &= pst_r_u64(&r_, &u) == 1;
        v = static_cast<T>(u);
    }
    template <class T, size_t N>
    void field(T (&a)[N])
    {
        for (T& v : a) field(v);
    }
    void bytes(void* dst, size_t n) { ok_ &= pst_r_bytes(&r_, dst, n) == 1; }
    bool ok() const { return ok_; }
    size_t remaining() const { return size_t(r_.end - r_.pos); }

private:
    pst_reader r_;
    bool ok_ = true;
};
