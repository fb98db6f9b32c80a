// The MDEC video decoder: the data and control ports, command collection
// (decode, quantisation tables, IDCT table), run-length decoding of DCT
// blocks, the 8 x 8 inverse DCT with the game's table, and the conversion of
// macroblocks to 24-bit or 15-bit RGB or of blocks to monochrome 8-bit or
// 4-bit samples. A
// command runs to completion when its last parameter arrives; its output
// waits in a growing buffer until the data port or DMA channel 1 drains it.
// The pacing of both DMA channels is the DMA controller's.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/timing/clock.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"

// ---- register offsets ----
namespace {

enum : uint32_t {
    kMdecDataPort = 0x1F801820u,
    kMdecPortSelect = 7u, // address bits 0-2 zero: data; otherwise control/status
};

// ---- register bit layouts ----
enum : uint32_t {
    kCtrlReset = 1u << 31,
    kCtrlDmaIn = 1u << 30,
    kCtrlDmaOut = 1u << 29,
    kStatOutEmpty = 1u << 31,
    kStatInFull = 1u << 30,
    kStatBusy = 1u << 29,
    kStatDataInRequest = 1u << 28,
    kStatDataOutRequest = 1u << 27,
};

enum : uint32_t { kCmdDecode = 1, kCmdQuant = 2, kCmdScale = 3 };
enum : uint8_t { kDepth4 = 0, kDepth8 = 1, kDepth24 = 2, kDepth15 = 3 };
enum : uint32_t {
    kEndOfBlock = 0xFE00u,
    kMaxDecodeHalfwords = 2u * 0xFFFFu,
    // The most a decode command can produce: every macroblock of six
    // one-halfword blocks, in 24-bit colour.
    kMaxOutputBytes = kMaxDecodeHalfwords / 6u * 768u,
    kMaxSavedHalfwords = 4194304u,
};

// The n-th coefficient of a block's code stream lands at this position of the
// row-major 8 x 8 array: the usual zig-zag with rows and columns exchanged,
// which the transposed IDCT table expects.
constexpr uint8_t zigzag_to_linear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

// Coefficients are kept transposed (C[r][n] at 8n + r): each pass of the
// IDCT then reads whole rows. The transposed zig-zag is the usual one.
constexpr uint8_t transposed(uint8_t pos)
{
    return uint8_t((pos & 7u) << 3 | pos >> 3);
}
constexpr auto kZigzagT = [] {
    struct Table {
        uint8_t at[64];
    } t{};
    for (int i = 0; i < 64; ++i) t.at[i] = transposed(zigzag_to_linear[i]);
    return t;
}();

// ---- host-only state (not saved) ----
#if defined(__SSE2__)
// The IDCT table T[k][n] = scale[8k + n] laid out for 16-bit multiply-adds,
// rebuilt whenever `scale` changes:
//   s_t_pairs[k][p]: T[k][2p] and T[k][2p + 1] in every 32-bit lane;
//   s_t_cols[p][h]: T[k][2p], T[k][2p + 1] side by side for k = 4h .. 4h + 3.
__m128i s_t_pairs[8][4];
__m128i s_t_cols[4][2];
#endif

} // namespace

// ---- saved state (section 15) ----
MdecState mdec;

extern "C" {
// Saved as the cycles since it, so that a load keeps a video playing.
int64_t mdec_last_color_decode_cycle = -1000;
// A statistic; not saved.
uint64_t g_mdec_decode_count = 0;
}

// ---- helpers ----
namespace {

inline int sx10(uint32_t v)
{
    return int32_t(v << 22) >> 22;
}

[[maybe_unused]] inline int sx9(int v)
{
    return int32_t(uint32_t(v) << 23) >> 23;
}

inline int clamp_i(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

void rebuild_idct_tables(void)
{
#if defined(__SSE2__)
    const int16_t* t = mdec.scale;
    for (int k = 0; k < 8; ++k) {
        for (int p = 0; p < 4; ++p) {
            const uint32_t pair = uint16_t(t[8 * k + 2 * p]) | uint32_t(uint16_t(t[8 * k + 2 * p + 1])) << 16;
            s_t_pairs[k][p] = _mm_set1_epi32(int32_t(pair));
        }
    }
    for (int p = 0; p < 4; ++p) {
        for (int h = 0; h < 2; ++h) {
            const int k = 4 * h;
            s_t_cols[p][h] = _mm_setr_epi16(t[8 * k + 2 * p], t[8 * k + 2 * p + 1], t[8 * (k + 1) + 2 * p],
                                            t[8 * (k + 1) + 2 * p + 1], t[8 * (k + 2) + 2 * p],
                                            t[8 * (k + 2) + 2 * p + 1], t[8 * (k + 3) + 2 * p],
                                            t[8 * (k + 3) + 2 * p + 1]);
        }
    }
#endif
}

// Grows a buffer by doubling from `start` until it holds `need` elements.
template <class T>
bool grow(T*& buf, uint32_t& cap, uint64_t need, uint32_t start)
{
    if (cap >= need) return true;
    uint64_t c = cap ? cap : start;
    while (c < need) c *= 2;
    if (c > 0xFFFFFFFFu) return false;
    T* p = static_cast<T*>(std::realloc(buf, size_t(c) * sizeof(T)));
    if (!p) return false;
    buf = p;
    cap = uint32_t(c);
    return true;
}

void end_command(void)
{
    mdec.busy = 0;
    mdec.param_expected = 0;
    mdec.param_received = 0;
}

// ---- one block ----

// Decodes one run-length coded block from halfword position p (moved past
// every code read) into transposed coefficients; false when no data is left.
// Fill codes where a block would begin are padding, never a block's DC.
bool decode_rle_block(uint32_t& p, uint32_t end, const uint8_t* q_table, int16_t* coef)
{
    std::memset(coef, 0, 64 * sizeof(int16_t));
    const int16_t* in = mdec.in_buf;
    while (p < end && uint16_t(in[p]) == kEndOfBlock) ++p;
    if (p >= end) return false;
    ++mdec.stat_blocks;
    const uint32_t d = uint16_t(in[p++]);
    const int q = int(d >> 10);
    int v = sx10(d);
    int c = q_table[0] ? v * q_table[0] * 16 : v * 32;
    if (q_table[0]) c += v > 0 ? -8 : (v < 0 ? 8 : 0);
    coef[0] = int16_t(clamp_i(c, -16384, 16383));
    int index = 0;
    while (p < end) {
        const uint32_t a = uint16_t(in[p++]);
        if (a == kEndOfBlock) break;
        index += int(a >> 10) + 1;
        if (index > 63) break;
        v = sx10(a);
        const int f = q_table[index] * q;
        if (f != 0) {
            c = ((v * f) & ~7) * 2;
            c += v > 0 ? -8 : (v < 0 ? 8 : 0);
        } else {
            c = v * 32;
        }
        coef[kZigzagT.at[index]] = int16_t(clamp_i(c, -16384, 16383));
        if (index == 63) break; // the last coefficient ends the block
    }
    return true;
}

// The 8 x 8 inverse DCT in two passes of 32-bit sums with the table T:
//   pass 1: P[k][r] = (sum_n C[r][n] T[k][n] + 0x4000) >> 15, kept as a
//           signed 16-bit value;
//   pass 2: S[j][k] = sum_r P[j][r] T[k][r]; bits 15-23 of S + 0x4000 as a
//           signed 9-bit value, clamped to a signed byte: the sample at row
//           j, column k (out[8j + k]).
// The products fit 16 bits each side and the sums 32 bits, so the vector
// and the plain forms give the same samples.
#if defined(__SSE2__)
void idct_block(const int16_t* coef_t, int8_t* out)
{
    // Pass 1, a row of P per k: columns n and n + 1 of C interleaved, so that
    // one multiply-add takes two products for four r at once.
    const __m128i* col = reinterpret_cast<const __m128i*>(coef_t);
    __m128i lo_pairs[4], hi_pairs[4];
    for (int p = 0; p < 4; ++p) {
        const __m128i a = _mm_load_si128(col + 2 * p), b = _mm_load_si128(col + 2 * p + 1);
        lo_pairs[p] = _mm_unpacklo_epi16(a, b);
        hi_pairs[p] = _mm_unpackhi_epi16(a, b);
    }
    const __m128i round = _mm_set1_epi32(0x4000);
    __m128i prow[8];
    for (int k = 0; k < 8; ++k) {
        __m128i lo = round, hi = round;
        for (int p = 0; p < 4; ++p) {
            lo = _mm_add_epi32(lo, _mm_madd_epi16(s_t_pairs[k][p], lo_pairs[p]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(s_t_pairs[k][p], hi_pairs[p]));
        }
        // >> 15, then the low 16 bits as a signed value.
        lo = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(lo, 15), 16), 16);
        hi = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(hi, 15), 16), 16);
        prow[k] = _mm_packs_epi32(lo, hi);
    }
    // Pass 2, a row of samples per j: pairs of P[j][r] broadcast against the
    // table's matching pairs for four k at once.
    __m128i rows16[2];
    for (int j = 0; j < 8; ++j) {
        const __m128i b[4] = {_mm_shuffle_epi32(prow[j], 0x00), _mm_shuffle_epi32(prow[j], 0x55),
                              _mm_shuffle_epi32(prow[j], 0xAA), _mm_shuffle_epi32(prow[j], 0xFF)};
        __m128i lo = round, hi = round;
        for (int p = 0; p < 4; ++p) {
            lo = _mm_add_epi32(lo, _mm_madd_epi16(b[p], s_t_cols[p][0]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(b[p], s_t_cols[p][1]));
        }
        // Bits 15-23 as a signed 9-bit value; the byte pack clamps to -128..127.
        lo = _mm_srai_epi32(_mm_slli_epi32(lo, 8), 23);
        hi = _mm_srai_epi32(_mm_slli_epi32(hi, 8), 23);
        rows16[j & 1] = _mm_packs_epi32(lo, hi);
        if (j & 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * (j - 1)), _mm_packs_epi16(rows16[0], rows16[1]));
    }
}
#else
void idct_block(const int16_t* coef_t, int8_t* out)
{
    const int16_t* t = mdec.scale;
    int16_t p[64];
    for (int k = 0; k < 8; ++k) {
        for (int r = 0; r < 8; ++r) {
            int32_t sum = 0;
            for (int n = 0; n < 8; ++n) sum += coef_t[8 * n + r] * t[8 * k + n];
            p[8 * k + r] = int16_t((sum + 0x4000) >> 15);
        }
    }
    for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < 8; ++k) {
            int32_t sum = 0;
            for (int r = 0; r < 8; ++r) sum += p[8 * j + r] * t[8 * k + r];
            out[8 * j + k] = int8_t(clamp_i(sx9((sum + 0x4000) >> 15), -128, 127));
        }
    }
}
#endif

// ---- colour conversion ----
// With >> arithmetic and sx9 the signed low 9 bits, for each pixel:
//   R = sx9(Y + ((359 Cr + 128) >> 8))
//   G = sx9(Y + ((((-88 Cb) & ~31) - 183 Cr + 128) >> 8))
//   B = sx9(Y + ((454 Cb + 128) >> 8)), each clamped to -128..127.
// The chroma terms are shared by the four pixels of a chroma sample.
struct ChromaTerms {
    alignas(16) int16_t r[64];
    alignas(16) int16_t g[64];
    alignas(16) int16_t b[64];
};

void chroma_terms(const int8_t* cr_blk, const int8_t* cb_blk, ChromaTerms& d)
{
    for (int i = 0; i < 64; ++i) {
        const int cr = cr_blk[i], cb = cb_blk[i];
        d.r[i] = int16_t((359 * cr + 128) >> 8);
        d.g[i] = int16_t((((-88 * cb) & ~31) - 183 * cr + 128) >> 8);
        d.b[i] = int16_t((454 * cb + 128) >> 8);
    }
}

// 15-bit component of a clamped value: u = v + 128, min(((u & 0xFC) + 4) >> 3, 31).
[[maybe_unused]] inline uint32_t to15(int v)
{
    const uint32_t u = uint32_t(v + 128);
    return std::min<uint32_t>(((u & 0xFCu) + 4u) >> 3, 31u);
}

#if defined(__SSE2__)
// One channel of a 16-pixel row: Y plus the chroma term of each pixel pair,
// wrapped to 9 bits and clamped, as two vectors of eight 16-bit values.
inline void channel_row(__m128i y_lo, __m128i y_hi, const int16_t* terms, __m128i& lo, __m128i& hi)
{
    const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(terms));
    const __m128i lim_lo = _mm_set1_epi16(-128), lim_hi = _mm_set1_epi16(127);
    lo = _mm_add_epi16(y_lo, _mm_unpacklo_epi16(d, d));
    hi = _mm_add_epi16(y_hi, _mm_unpackhi_epi16(d, d));
    lo = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_slli_epi16(lo, 7), 7), lim_lo), lim_hi);
    hi = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_slli_epi16(hi, 7), 7), lim_lo), lim_hi);
}

inline __m128i comp15(__m128i v)
{
    const __m128i u = _mm_and_si128(_mm_add_epi16(v, _mm_set1_epi16(128)), _mm_set1_epi16(0xFC));
    return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(u, _mm_set1_epi16(4)), 3), _mm_set1_epi16(31));
}
#endif

// blocks: Cr, Cb, Y1, Y2, Y3, Y4 samples; 16 rows of 16 pixels.
void convert_macroblock(const int8_t (*blk)[64], uint8_t* dst)
{
    ChromaTerms d;
    chroma_terms(blk[0], blk[1], d);
    const bool bit24 = mdec.depth == kDepth24;
    const uint16_t flip = mdec.signed_out ? 0x4210u : 0u;
    const uint16_t top = mdec.set_bit15 ? 0x8000u : 0u;
    for (int i = 0; i < 16; ++i) {
        const int8_t* y_left = blk[i < 8 ? 2 : 4] + 8 * (i & 7);
        const int8_t* y_right = blk[i < 8 ? 3 : 5] + 8 * (i & 7);
        const int c = 8 * (i / 2);
#if defined(__SSE2__)
        const __m128i y8 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y_left)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y_right)));
        const __m128i y_lo = _mm_srai_epi16(_mm_unpacklo_epi8(y8, y8), 8);
        const __m128i y_hi = _mm_srai_epi16(_mm_unpackhi_epi8(y8, y8), 8);
        __m128i r[2], g[2], b[2];
        channel_row(y_lo, y_hi, d.r + c, r[0], r[1]);
        channel_row(y_lo, y_hi, d.g + c, g[0], g[1]);
        channel_row(y_lo, y_hi, d.b + c, b[0], b[1]);
        if (bit24) {
            const __m128i bias = _mm_set1_epi8(mdec.signed_out ? 0 : char(0x80));
            alignas(16) uint8_t rb[16], gb[16], bb[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(rb), _mm_xor_si128(_mm_packs_epi16(r[0], r[1]), bias));
            _mm_store_si128(reinterpret_cast<__m128i*>(gb), _mm_xor_si128(_mm_packs_epi16(g[0], g[1]), bias));
            _mm_store_si128(reinterpret_cast<__m128i*>(bb), _mm_xor_si128(_mm_packs_epi16(b[0], b[1]), bias));
            for (int j = 0; j < 16; ++j) {
                dst[3 * j] = rb[j];
                dst[3 * j + 1] = gb[j];
                dst[3 * j + 2] = bb[j];
            }
            dst += 48;
        } else {
            const __m128i xor_mask = _mm_set1_epi16(int16_t(flip)), or_mask = _mm_set1_epi16(int16_t(top));
            for (int h = 0; h < 2; ++h) {
                __m128i px = _mm_or_si128(comp15(r[h]), _mm_slli_epi16(comp15(g[h]), 5));
                px = _mm_or_si128(px, _mm_slli_epi16(comp15(b[h]), 10));
                px = _mm_or_si128(_mm_xor_si128(px, xor_mask), or_mask);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * h), px);
            }
            dst += 32;
        }
#else
        for (int j = 0; j < 16; ++j) {
            const int y = (j < 8 ? y_left : y_right)[j & 7];
            const int t = c + j / 2;
            const int r = clamp_i(sx9(y + d.r[t]), -128, 127);
            const int g = clamp_i(sx9(y + d.g[t]), -128, 127);
            const int b = clamp_i(sx9(y + d.b[t]), -128, 127);
            if (bit24) {
                const int bias = mdec.signed_out ? 0 : 128;
                dst[0] = uint8_t(r + bias);
                dst[1] = uint8_t(g + bias);
                dst[2] = uint8_t(b + bias);
                dst += 3;
            } else {
                const uint16_t px = uint16_t((to15(r) | to15(g) << 5 | to15(b) << 10) ^ flip) | top;
                dst[0] = uint8_t(px);
                dst[1] = uint8_t(px >> 8);
                dst += 2;
            }
        }
#endif
    }
}

// Room for n more output bytes; null when the buffer cannot grow.
uint8_t* reserve_output(uint32_t n)
{
    if (!grow(mdec.out_buf, mdec.out_cap, uint64_t(mdec.out_len) + n, 4096)) return nullptr;
    return mdec.out_buf + mdec.out_len;
}

void run_decode(void)
{
    ++g_mdec_decode_count;
    mdec.out_len = mdec.out_pos = 0;
    const uint32_t dma_in = mdec.stat_dma_in_words;
    mdec.stat_macroblocks = mdec.stat_blocks = mdec.stat_result = mdec.stat_read_pos = 0;
    mdec.stat_input_halfwords = mdec.stat_out_words = mdec.stat_empty_reads = 0;
    mdec.stat_dma_in_words = dma_in;
    mdec.stat_input_halfwords = mdec.param_received;

    const uint32_t end = mdec.param_received;
    uint32_t p = 0;
    alignas(16) int16_t coef[64];
    if (mdec.depth == kDepth24 || mdec.depth == kDepth15) {
        const uint32_t mb_bytes = mdec.depth == kDepth24 ? 768u : 512u;
        int8_t blk[6][64];
        uint32_t failed = 0;
        while (p < end && !failed) {
            for (uint32_t b = 0; b < 6; ++b) {
                if (!decode_rle_block(p, end, b < 2 ? mdec.quant_chroma : mdec.quant_luma, coef)) {
                    failed = b + 2;
                    break;
                }
                idct_block(coef, blk[b]);
            }
            if (failed) break;
            if (uint8_t* dst = reserve_output(mb_bytes)) {
                convert_macroblock(blk, dst);
                mdec.out_len += mb_bytes;
            }
            ++mdec.stat_macroblocks;
        }
        mdec.stat_result = failed ? failed : 1;
        mdec.stat_read_pos = p;
        mdec_last_color_decode_cycle = int64_t(psx_cycle_count);
    } else {
        const int bias = mdec.signed_out ? 0 : 128;
        const uint32_t block_bytes = mdec.depth == kDepth4 ? 32u : 64u;
        int8_t blk[64];
        while (decode_rle_block(p, end, mdec.quant_luma, coef)) {
            idct_block(coef, blk);
            if (uint8_t* dst = reserve_output(block_bytes)) {
                if (block_bytes == 64u) {
                    for (int i = 0; i < 64; ++i) dst[i] = uint8_t(blk[i] + bias);
                } else {
                    // The high four bits of each sample, two a byte, the
                    // first pixel in the low nibble as 4-bit textures hold it.
                    for (int i = 0; i < 32; ++i) {
                        dst[i] = uint8_t(uint8_t(blk[2 * i] + bias) >> 4 | (uint8_t(blk[2 * i + 1] + bias) & 0xF0u));
                    }
                }
                mdec.out_len += block_bytes;
            }
            ++mdec.stat_macroblocks;
        }
        mdec.stat_result = 1;
        mdec.stat_read_pos = p;
    }
}

void execute_command(void)
{
    const uint32_t cmd = mdec.command >> 29;
    if (cmd == kCmdQuant) {
        // The halfwords' bytes in little-endian order.
        for (uint32_t i = 0; i < 64; ++i) {
            mdec.quant_luma[i] = uint8_t(uint16_t(mdec.in_buf[i / 2]) >> (8 * (i & 1)));
        }
        if (mdec.command & 1u) {
            for (uint32_t i = 0; i < 64; ++i) {
                mdec.quant_chroma[i] = uint8_t(uint16_t(mdec.in_buf[32 + i / 2]) >> (8 * (i & 1)));
            }
        } else {
            std::memcpy(mdec.quant_chroma, mdec.quant_luma, 64);
        }
    } else if (cmd == kCmdScale) {
        for (int a = 0; a < 8; ++a) {
            for (int b = 0; b < 8; ++b) mdec.scale[8 * b + a] = int16_t(mdec.in_buf[8 * a + b] >> 3);
        }
        rebuild_idct_tables();
    } else {
        run_decode();
    }
    end_command();
}

// A word that starts a command.
void start_command(uint32_t word)
{
    mdec.command = word;
    mdec.set_bit15 = (word >> 25) & 1u;
    mdec.signed_out = (word >> 26) & 1u;
    mdec.depth = (word >> 27) & 3u;
    mdec.cur_block = 4;
    mdec.param_received = 0;
    mdec.busy = 1;
    switch (word >> 29) {
    case kCmdDecode: mdec.param_expected = 2u * (word & 0xFFFFu); break;
    case kCmdQuant: mdec.param_expected = (word & 1u) ? 64u : 32u; break;
    case kCmdScale: mdec.param_expected = 64u; break;
    default: mdec.param_expected = 0; break; // only the status fields remain
    }
    if (mdec.param_expected == 0 || !grow(mdec.in_buf, mdec.in_cap, mdec.param_expected, 256)) end_command();
}

void store_param_halves(uint32_t word)
{
    mdec.in_buf[mdec.param_received++] = int16_t(word & 0xFFFFu);
    if (mdec.param_received < mdec.param_expected) mdec.in_buf[mdec.param_received++] = int16_t(word >> 16);
}

uint32_t status_word(void)
{
    uint32_t s = 0;
    const bool pending = mdec_output_pending();
    const bool missing = mdec.busy && mdec.param_expected > mdec.param_received;
    // The parameter words still needed, minus one: the count runs past 0 to
    // 0xFFFF as a command ends. A reset sets it to 0 (as does a command word
    // of 0), and it reads so until the next command.
    const uint32_t idle_count = mdec.command == 0 ? 0u : 0xFFFFu;
    s |= missing ? ((((mdec.param_expected - mdec.param_received + 1u) >> 1) - 1u) & 0xFFFFu) : idle_count;
    s |= uint32_t(mdec.cur_block & 7u) << 16;
    s |= uint32_t(mdec.set_bit15 & 1u) << 23;
    s |= uint32_t(mdec.signed_out & 1u) << 24;
    s |= uint32_t(mdec.depth & 3u) << 25;
    if (pending && mdec.dma_out_enable) s |= kStatDataOutRequest;
    if (!pending && (!mdec.busy || missing) && mdec.dma_in_enable) s |= kStatDataInRequest;
    if (mdec.busy) s |= kStatBusy;
    if (pending || mdec_input_full()) s |= kStatInFull;
    if (!pending) s |= kStatOutEmpty;
    return s;
}

// After a reset the status reads 0x80040000: output empty, the current
// block 4 (Y1), everything else 0.
void reset_keeping_buffers(void)
{
    MdecState keep = mdec;
    mdec = MdecState{};
    mdec.in_buf = keep.in_buf;
    mdec.in_cap = keep.in_cap;
    mdec.out_buf = keep.out_buf;
    mdec.out_cap = keep.out_cap;
    std::memcpy(mdec.quant_luma, keep.quant_luma, 64);
    std::memcpy(mdec.quant_chroma, keep.quant_chroma, 64);
    std::memcpy(mdec.scale, keep.scale, sizeof mdec.scale);
    mdec.cur_block = 4;
}

// The section's fixed part, offsets 4-339, listed once for writer and reader.
// The two words at 52 are written as 0 and ignored on reading.
template <class Io>
void mdec_fields(Io& io, MdecState& m, uint32_t& reserved0, uint32_t& reserved1, uint64_t& since_colour)
{
    io.field(m.command);
    io.field(m.param_expected);
    io.field(m.last_status);
    io.field(m.stat_macroblocks);
    io.field(m.stat_blocks);
    io.field(m.stat_result);
    io.field(m.stat_read_pos);
    io.field(m.stat_input_halfwords);
    io.field(m.stat_dma_in_words);
    io.field(m.stat_out_words);
    io.field(m.stat_empty_reads);
    io.field(m.out_pos);
    io.field(reserved0);
    io.field(reserved1);
    io.field(m.set_bit15);
    io.field(m.signed_out);
    io.field(m.depth);
    io.field(m.cur_block);
    io.field(m.busy);
    io.field(m.spare);
    io.field(m.dma_in_enable);
    io.field(m.dma_out_enable);
    io.field(m.quant_luma);
    io.field(m.quant_chroma);
    io.field(m.scale);
    io.field(m.param_received);
    io.field(m.out_len);
    io.field(since_colour);
}

// Takes the fixed part of a state record apart into `next` (the buffers
// still the live ones) and checks the whole record: the counts that index the
// buffers, the states the decoder can reach and the exact length.
bool mdec_parse_fixed(const void* data, uint32_t length, MdecState& next, uint64_t& since)
{
    if (!data || length < kMdecSnapshotFixedBytes) return false;
    SectionReader rd(static_cast<const uint8_t*>(data), kMdecSnapshotFixedBytes);
    uint32_t version = 0, reserved0 = 0, reserved1 = 0;
    since = 0;
    rd.field(version);
    next = mdec;
    mdec_fields(rd, next, reserved0, reserved1, since);
    if (!rd.ok() || version != kMdecSnapshotVersion) return false;
    if (next.param_expected > kMaxDecodeHalfwords || next.param_received > next.param_expected ||
        next.param_received > kMaxSavedHalfwords || next.out_len > kMaxOutputBytes || next.out_pos > next.out_len ||
        next.depth > kDepth15 || next.busy > 1 || next.set_bit15 > 1 || next.signed_out > 1 ||
        next.dma_in_enable > 1 || next.dma_out_enable > 1 || next.cur_block > 7) {
        return false;
    }
    return length - uint64_t(kMdecSnapshotFixedBytes) == 2u * uint64_t(next.param_received) + next.out_len;
}

} // namespace

// A port access may start or stop a DMA channel's transfer (output appears,
// runs out or is reset): the clock plans its next service again at the next
// charge, or the transfer waits for the service it planned before the access
// (and runs on time only after a load, which plans afresh).
static void replan_service(void)
{
    psx_next_service_cycle = 0;
}

uint32_t mdec_take_output_word(void)
{
    uint32_t w = 0;
    const uint32_t left = mdec.out_len - mdec.out_pos;
    const uint32_t n = left < 4 ? left : 4;
    for (uint32_t i = 0; i < n; ++i) w |= uint32_t(mdec.out_buf[mdec.out_pos + i]) << (8 * i);
    mdec.out_pos += 4;
    ++mdec.stat_out_words;
    if (mdec.out_pos >= mdec.out_len) mdec.out_pos = mdec.out_len = 0;
    return w;
}

// ---- lifecycle ----
extern "C" {

void mdec_reset(void)
{
    MdecState fresh{};
    fresh.in_buf = mdec.in_buf;
    fresh.in_cap = mdec.in_cap;
    fresh.out_buf = mdec.out_buf;
    fresh.out_cap = mdec.out_cap;
    fresh.cur_block = 4;
    mdec = fresh;
    rebuild_idct_tables();
    mdec_last_color_decode_cycle = -1000;
    g_mdec_decode_count = 0;
}

uint32_t mdec_read(uint32_t address)
{
    if ((address & kMdecPortSelect) == 0) {
        if (!mdec_output_pending()) {
            ++mdec.stat_empty_reads;
            ++mdec.stat_out_words;
            return 0;
        }
        const uint32_t word = mdec_take_output_word();
        if (!mdec_output_pending()) replan_service(); // the last word lets channel 0 go on
        return word;
    }
    mdec.last_status = status_word();
    return mdec.last_status;
}

void mdec_write(uint32_t address, uint32_t value)
{
    replan_service();
    if ((address & kMdecPortSelect) == 0) {
        write_data(value);
        return;
    }
    // A reset loses pending output and a half-received command; buffers and
    // tables stay.
    if (value & kCtrlReset) reset_keeping_buffers();
    mdec.dma_in_enable = (value & kCtrlDmaIn) ? 1 : 0;
    mdec.dma_out_enable = (value & kCtrlDmaOut) ? 1 : 0;
}

void write_data(uint32_t word)
{
    if (mdec.busy && mdec.param_received < mdec.param_expected) {
        store_param_halves(word);
        if (mdec.param_received >= mdec.param_expected) execute_command();
        return;
    }
    start_command(word);
}

uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count)
{
    uint32_t taken = 0;
    while (taken < count) {
        if (mdec_output_pending() || mdec_input_full()) break;
        if (!mdec.busy) {
            start_command(words[taken++]);
            continue;
        }
        const uint32_t need_words = (mdec.param_expected - mdec.param_received + 1u) / 2u;
        const uint32_t n = std::min(count - taken, need_words);
        int16_t* dst = mdec.in_buf + mdec.param_received;
        const uint32_t halves_left = mdec.param_expected - mdec.param_received;
        const uint32_t full = std::min(n, halves_left / 2u);
        for (uint32_t i = 0; i < full; ++i) {
            const uint32_t w = words[taken + i];
            dst[2 * i] = int16_t(w & 0xFFFFu);
            dst[2 * i + 1] = int16_t(w >> 16);
        }
        mdec.param_received += 2u * full;
        if (full < n) store_param_halves(words[taken + full]); // an odd last halfword
        taken += n;
        if (mdec.param_received >= mdec.param_expected) execute_command();
    }
    return taken;
}

void mdec_snapshot_counts(uint32_t* param_received, uint32_t* out_len)
{
    if (param_received) *param_received = mdec.param_received;
    if (out_len) *out_len = mdec.out_len;
}

uint32_t mdec_snapshot_size(void)
{
    const uint64_t n = uint64_t(kMdecSnapshotFixedBytes) + 2u * uint64_t(mdec.param_received) + mdec.out_len;
    return n > 0xFFFFFFFFu ? 0u : uint32_t(n);
}

void mdec_snapshot_write(void* out)
{
    const uint32_t size = mdec_snapshot_size();
    if (!out || size == 0) return;
    SectionWriter w(static_cast<uint8_t*>(out), size);
    uint32_t reserved0 = 0, reserved1 = 0;
    // A machine that never decoded colour (the start value, -1000) stores
    // clock + 1000, which the reader maps back to the start value.
    const int64_t now = int64_t(psx_cycle_count);
    uint64_t since = mdec_last_color_decode_cycle > now ? 1000u
                                                        : uint64_t(now) - uint64_t(mdec_last_color_decode_cycle);
    w.field(uint32_t(kMdecSnapshotVersion));
    mdec_fields(w, mdec, reserved0, reserved1, since);
    for (uint32_t i = 0; i < mdec.param_received; ++i) w.field(mdec.in_buf[i]);
    w.bytes(mdec.out_buf, mdec.out_len); // zeros when there is no buffer
}

int mdec_snapshot_check(const void* data, uint32_t length)
{
    MdecState next;
    uint64_t since;
    return mdec_parse_fixed(data, length, next, since);
}

int mdec_snapshot_read(const void* data, uint32_t length)
{
    MdecState next;
    uint64_t since;
    if (!mdec_parse_fixed(data, length, next, since)) return 0;
    // Growing keeps the live contents, so a failure here still leaves the
    // decoder as it was.
    if (!grow(next.in_buf, next.in_cap, std::max<uint32_t>({next.param_expected, next.param_received, 1u}), 256) ||
        !grow(next.out_buf, next.out_cap, std::max<uint32_t>(next.out_len, 1u), 4096)) {
        mdec.in_buf = next.in_buf;
        mdec.in_cap = next.in_cap;
        mdec.out_buf = next.out_buf;
        mdec.out_cap = next.out_cap;
        return 0;
    }
    SectionReader rd(static_cast<const uint8_t*>(data) + kMdecSnapshotFixedBytes, length - kMdecSnapshotFixedBytes);
    for (uint32_t i = 0; i < next.param_received; ++i) rd.field(next.in_buf[i]);
    rd.bytes(next.out_buf, next.out_len);
    mdec = next;
    rebuild_idct_tables();
    // No decode is earlier than the start value: a span reaching back to it
    // or past it is "none yet", so a record read and written again keeps its
    // bytes, and every value stays in reach of the clock without overflow.
    constexpr int64_t kNoColourDecodeYet = -1000;
    const int64_t now = int64_t(psx_cycle_count);
    const uint64_t to_start = uint64_t(now) - uint64_t(kNoColourDecodeYet);
    mdec_last_color_decode_cycle = now < kNoColourDecodeYet || since >= to_start
                                       ? kNoColourDecodeYet
                                       : int64_t(uint64_t(now) - since);
    return 1;
}

} // extern "C"
