// Comparing and streaming for the ring's images. Both are bound by how fast
// memory streams in: the differences of a block are gathered in registers and
// tested once per block, not branched on byte by byte.
#include "state/memory_compare.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Sets bit b when block b differs. A single changed byte at offset 700 lies in block 2 (bytes 512
// to 767), so the mask comes out as 4; equal pages give 0.
uint32_t page_diff_plain(const uint8_t* a, const uint8_t* b)
{
    uint32_t mask = 0;
    for (uint32_t blk = 0; blk < kCompareBlocksPerPage; ++blk) {
        const uint64_t at = blk * kCompareBlockBytes;
        if (std::memcmp(a + at, b + at, kCompareBlockBytes) != 0) mask |= 1u << blk;
    }
    return mask;
}

bool bytes_same_plain(const uint8_t* a, const uint8_t* b, uint64_t n) { return std::memcmp(a, b, n) == 0; }

#if defined(__x86_64__)
// Each page and row loop starts on a 64-byte boundary with its block written
// out whole: where the link happened to leave the same loop, it measured up
// to a fifth slower, and a frame's speed moved with unrelated changes.
#define STATE_COMPARE_LOOP __attribute__((aligned(64)))

// Xor leaves a set bit wherever the two sides differ, and or-ing keeps it, so the result is zero
// exactly when the 256 bytes match. Four separate accumulators keep the or chains independent of
// one another until the final fold.
__m128i block_xor_sse2(const uint8_t* a, const uint8_t* b)
{
    __m128i acc[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        acc[k] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k)));
#pragma GCC unroll 3
    // The first 64 bytes already seeded the accumulators, so this runs for i = 64, 128 and 192:
    // three passes, which is what the unroll count relies on.
    for (uint64_t i = 64; i < kCompareBlockBytes; i += 64) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            acc[k] = _mm_or_si128(acc[k], _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16 * k)),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16 * k))));
    }
    return _mm_or_si128(_mm_or_si128(acc[0], acc[1]), _mm_or_si128(acc[2], acc[3]));
}

// The byte compare turns each zero byte into 0xFF and movemask takes one bit from each of the 16
// bytes, so 0xFFFF means that no byte held a set bit.
bool zero_sse2(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }

STATE_COMPARE_LOOP uint32_t page_diff_sse2(const uint8_t* a, const uint8_t* b)
{
    uint32_t mask = 0;
    for (uint32_t blk = 0; blk < kCompareBlocksPerPage; ++blk) {
        const uint64_t at = blk * kCompareBlockBytes;
        // The test result is shifted into place instead of branched on, so a page costs the same
        // however its differences are spread. With 16 blocks the highest shift is 15, well inside
        // the 32-bit mask.
        mask |= uint32_t(!zero_sse2(block_xor_sse2(a + at, b + at))) << blk;
    }
    return mask;
}

STATE_COMPARE_LOOP bool bytes_same_sse2(const uint8_t* a, const uint8_t* b, uint64_t n)
{
    __m128i acc = _mm_setzero_si128();
    // Steps by whole blocks without an early exit. This is why n must be a multiple of 256: an n
    // of 300 would read 512 bytes from both sides. An n of 0 leaves the accumulator zero and
    // reports the ranges as same.
    for (uint64_t at = 0; at < n; at += kCompareBlockBytes) acc = _mm_or_si128(acc, block_xor_sse2(a + at, b + at));
    return zero_sse2(acc);
}

// The target attribute lets this one function use AVX2 while the rest of the file keeps the
// build's baseline. Its callers must therefore be reached through of_width(), which asks the CPU
// first.
__attribute__((target("avx2"))) inline __m256i block_xor_avx2(const uint8_t* a, const uint8_t* b)
{
    __m256i acc[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        acc[k] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * k)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * k)));
#pragma GCC unroll 4
    // The second 128 bytes of the block, folded into the accumulators that the first loop seeded
    // with bytes 0 to 127.
    for (int k = 0; k < 4; ++k)
        acc[k] = _mm256_or_si256(acc[k],
                                 _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 128 + 32 * k)),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 128 + 32 * k))));
    return _mm256_or_si256(_mm256_or_si256(acc[0], acc[1]), _mm256_or_si256(acc[2], acc[3]));
}

__attribute__((target("avx2"))) STATE_COMPARE_LOOP uint32_t page_diff_avx2(const uint8_t* a, const uint8_t* b)
{
    uint32_t mask = 0;
    for (uint32_t blk = 0; blk < kCompareBlocksPerPage; ++blk) {
        const uint64_t at = blk * kCompareBlockBytes;
        const __m256i x = block_xor_avx2(a + at, b + at);
        // testz returns 1 when x & x has no bit set, that is when the block is equal, so it is
        // negated to mark a difference.
        mask |= uint32_t(!_mm256_testz_si256(x, x)) << blk;
    }
    return mask;
}

__attribute__((target("avx2"))) STATE_COMPARE_LOOP bool bytes_same_avx2(const uint8_t* a, const uint8_t* b, uint64_t n)
{
    __m256i acc = _mm256_setzero_si256();
    for (uint64_t at = 0; at < n; at += kCompareBlockBytes) acc = _mm256_or_si256(acc, block_xor_avx2(a + at, b + at));
    return _mm256_testz_si256(acc, acc);
}

// Four 64-byte pieces to a block, each xored and gathered in one step.
__attribute__((target("avx512f"))) inline __m512i block_xor_avx512(const uint8_t* a, const uint8_t* b)
{
    // The constant is a truth table indexed by the bits acc, x, y, with acc the highest. The
    // result is 1 at index 1, 2 and 4 to 7, and 2 + 4 + 16 + 32 + 64 + 128 = 0xF6.
    constexpr int kOrXor = 0xF6; // acc | (x ^ y)
    __m512i acc = _mm512_xor_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
#pragma GCC unroll 3
    for (int k = 64; k < int(kCompareBlockBytes); k += 64)
        acc = _mm512_ternarylogic_epi64(acc, _mm512_loadu_si512(a + k), _mm512_loadu_si512(b + k), kOrXor);
    return acc;
}

__attribute__((target("avx512f"))) STATE_COMPARE_LOOP uint32_t page_diff_avx512(const uint8_t* a, const uint8_t* b)
{
    uint32_t mask = 0;
    for (uint32_t blk = 0; blk < kCompareBlocksPerPage; ++blk) {
        const uint64_t at = blk * kCompareBlockBytes;
        const __m512i x = block_xor_avx512(a + at, b + at);
        // The test gives one mask bit for each 64-bit lane that is not zero, so any nonzero mask
        // means the block differs.
        mask |= uint32_t(_mm512_test_epi64_mask(x, x) != 0) << blk;
    }
    return mask;
}

__attribute__((target("avx512f"))) STATE_COMPARE_LOOP bool bytes_same_avx512(const uint8_t* a, const uint8_t* b, uint64_t n)
{
    __m512i acc = _mm512_setzero_si512();
    for (uint64_t at = 0; at < n; at += kCompareBlockBytes)
        acc = _mm512_or_si512(acc, block_xor_avx512(a + at, b + at));
    return _mm512_test_epi64_mask(acc, acc) == 0;
}
#endif

// Both members come from the same width and are set or null together, so testing page_diff alone
// tells whether the pair is usable.
struct Kernels {
    uint32_t (*page_diff)(const uint8_t*, const uint8_t*);
    bool (*bytes_same)(const uint8_t*, const uint8_t*, uint64_t);
};

// The kernels of a width, or null members when this CPU lacks it.
Kernels of_width(int width)
{
    if (width == 0) return {page_diff_plain, bytes_same_plain};
#if defined(__x86_64__)
    __builtin_cpu_init();
    // SSE2 belongs to the x86-64 baseline, so this width needs no CPU check, unlike the two below.
    if (width == 1) return {page_diff_sse2, bytes_same_sse2};
    if (width == 2 && __builtin_cpu_supports("avx2")) return {page_diff_avx2, bytes_same_avx2};
    if (width == 3 && __builtin_cpu_supports("avx512f")) return {page_diff_avx512, bytes_same_avx512};
#endif
    return {nullptr, nullptr};
}

Kernels widest(void)
{
    // Tries 3, 2, 1 and takes the first pair the CPU has. On other architectures each of these is
    // null and the portable pair is used.
    for (int width = 3; width > 0; --width) {
        const Kernels k = of_width(width);
        if (k.page_diff) return k;
    }
    return of_width(0);
}

// A width a test asked for (members null: none).
Kernels s_chosen;

const Kernels& kernels(void)
{
    // Detection runs once, on the first compare, and its result is kept. A width set through
    // state_compare_use_width() overrides it without changing it, so clearing that choice brings
    // the widest pair back.
    static const Kernels k = widest();
    return s_chosen.page_diff ? s_chosen : k;
}

} // namespace

uint32_t state_page_diff(const uint8_t* a, const uint8_t* b) { return kernels().page_diff(a, b); }

bool state_bytes_same(const uint8_t* a, const uint8_t* b, uint64_t n) { return kernels().bytes_same(a, b, n); }

bool state_compare_use_width(int width)
{
    if (width < 0) {
        s_chosen = Kernels{};
        return true;
    }
    const Kernels k = of_width(width);
    if (!k.page_diff) return false;
    s_chosen = k;
    return true;
}

void state_stream_copy(uint8_t* out, const uint8_t* from, uint64_t n)
{
#if defined(__x86_64__)
    // Bytes up to the next 64-byte boundary of the destination. An address ending in 0x10 gives
    // 48; an aligned one gives 64, which the outer mask turns into 0.
    const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(out) & 63)) & 63;
    if (n >= head + 64) {
        // The whole cache lines after the head. With n = 200 and head = 48, 152 bytes remain: body
        // is 128 and the last 24 go through the memcpy below the loop.
        const uint64_t body = (n - head) & ~uint64_t(63);
        std::memcpy(out, from, head);
        for (uint64_t i = head; i < head + body; i += 64) {
            // The source may have any alignment, hence unaligned loads. The streaming stores
            // require a 16-byte aligned address, which the head copy provides, and four of them in
            // a row fill one cache line.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        }
        std::memcpy(out + head + body, from + head + body, n - head - body);
        return;
    }
#endif
    std::memcpy(out, from, n);
}

void state_stream_done(void)
{
#if defined(__x86_64__)
    _mm_sfence();
#endif
}
