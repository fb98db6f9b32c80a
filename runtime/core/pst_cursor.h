// The snapshot cursor: device state sections are written by one emitter body
// that runs twice, first to measure (pos null: only count), then to write into
// a buffer of exactly the measured size. Values are stored little-endian.
// Its reading side takes a section image apart in the same field order: a
// section's writer and reader sit side by side and call the same sequence of
// widths, so a field missing from one of them is plain to see.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct pst_cursor {
    uint8_t* pos;   // next write position; null in the measuring pass
    uint8_t* end;   // end of the buffer (exclusive); null means no buffer
    uint64_t count; // bytes counted so far, in both passes
};

// Each writer returns 1 on success, 0 when the value did not fit; a failed
// write leaves pos and count unchanged.
int pst_w_u8(pst_cursor* c, uint8_t v);
int pst_w_u16(pst_cursor* c, uint16_t v);
int pst_w_i32(pst_cursor* c, uint32_t v);
int pst_w_u64(pst_cursor* c, uint64_t v);
// Copies n bytes; a null source writes n zero bytes, so a section never
// carries stale buffer contents (two machines must hash it the same).
int pst_w_bytes(pst_cursor* c, const void* src, size_t n);
// n u32 values, each little-endian: all of them, or none when they do not fit.
int pst_w_words(pst_cursor* c, const uint32_t* src, size_t n);

// A section image being read. Each reader returns 1, or 0 when the image
// ends first; a failed read stores 0 (or nothing, for bytes) and leaves pos.
struct pst_reader {
    const uint8_t* pos;
    const uint8_t* end;
};

int pst_r_u8(pst_reader* r, uint8_t* v);
int pst_r_u16(pst_reader* r, uint16_t* v);
int pst_r_i32(pst_reader* r, uint32_t* v);
int pst_r_u64(pst_reader* r, uint64_t* v);
int pst_r_bytes(pst_reader* r, void* dst, size_t n);
int pst_r_words(pst_reader* r, uint32_t* dst, size_t n);

} // extern "C"
