// The loops a ring save and load spend their time in: comparing the machine's
// big memories with a copy, and copying into an image that is long gone from
// the cache. The widest form the CPU has is picked once. Internal to the
// state area.
#pragma once

#include <cstdint>

constexpr uint64_t kComparePageBytes = 4096;
constexpr uint64_t kCompareBlockBytes = 256;
constexpr uint32_t kCompareBlocksPerPage = uint32_t(kComparePageBytes / kCompareBlockBytes);

// The 256-byte blocks in which two 4 KiB pages differ: bit b for block b.
uint32_t state_page_diff(const uint8_t* a, const uint8_t* b);

// Whether n bytes are the same; n is a multiple of 256.
bool state_bytes_same(const uint8_t* a, const uint8_t* b, uint64_t n);

// Compares with the kernels of one width (0 portable, 1 SSE2, 2 AVX2, 3
// AVX-512; a test's choice) when this CPU has it, or with the widest it has
// (-1). False, changing nothing, for a width the CPU lacks.
bool state_compare_use_width(int width);

// Copies n bytes into a memory image, the whole cache lines of the
// destination with stores that bypass the cache (the line is not read first,
// and the running game's data stays cached). The stores are weakly ordered:
// state_stream_done() fences them before the image is handed on.
void state_stream_copy(uint8_t* out, const uint8_t* from, uint64_t n);
void state_stream_done(void);
