// CRC-32 and SHA-256 (FIPS 180-4). CRC-32 folds long inputs with carry-less
// multiplication when the CPU has it (PCLMULQDQ, and VPCLMULQDQ on 512-bit
// registers, found by cpuid on first use) and otherwise runs the slicing-by-8
// tables, which also finish every folded run; all give the same register. SHA-256 compresses with the
// CPU's SHA extensions when it has them and falls back to portable code; both
// give the same digest. The CRC tables and the fold constants are computed at
// compile time, so they are complete before any thread can read them.
#include "runtime/core/psx_hash.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (int s = 1; s < 8; ++s)
        for (uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// Eight bytes through the eight tables: the low four carry the register.
inline uint32_t crc_fold8(uint32_t crc, const uint8_t* p)
{
    const auto& t = kCrcTables;
    uint64_t a;
    std::memcpy(&a, p, 8);
    a ^= crc;
    return t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][(a >> 24) & 0xFF] ^
           t[3][(a >> 32) & 0xFF] ^ t[2][(a >> 40) & 0xFF] ^ t[1][(a >> 48) & 0xFF] ^ t[0][a >> 56];
}

// Polynomial arithmetic modulo the CRC polynomial in the reflected bit order
// (bit 31 is x^0). Used to join the registers of independently folded streams.
constexpr uint32_t crc_mulmod(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

constexpr std::array<uint32_t, 32> make_x_pow2k()
{
    std::array<uint32_t, 32> t{};
    t[0] = 1u << 30; // x^1
    for (int k = 1; k < 32; ++k) t[k] = crc_mulmod(t[k - 1], t[k - 1]);
    return t;
}

constexpr std::array<uint32_t, 32> kXPow2k = make_x_pow2k(); // x^(2^k) mod P

// x^n modulo the polynomial, in the register's bit order.
constexpr uint32_t crc_x_pow(uint64_t n)
{
    uint32_t xn = 1u << 31; // x^0
    for (int k = 0; n; ++k, n >>= 1)
        if (n & 1) xn = crc_mulmod(kXPow2k[k & 31], xn);
    return xn;
}

// The register as if `bytes` zero bytes had followed it.
uint32_t crc_shift(uint32_t crc, size_t bytes) { return crc_mulmod(crc_x_pow(uint64_t(bytes) * 8), crc); }

// Below this a single chain is as fast as three plus the joins.
constexpr size_t kCrcInterleaveMin = 3 * 1024;

// The register after the bytes, by the tables alone.
uint32_t crc_update_table(uint32_t crc, const uint8_t* p, size_t length)
{
    // A long input is folded as three independent streams so the table loads of
    // one overlap the others'; the registers are joined by polynomial shifts.
    if (length >= kCrcInterleaveMin) {
        const size_t block = (length / 3) & ~size_t(7);
        const uint8_t* pb = p + block;
        const uint8_t* pc = p + 2 * block;
        uint32_t ca = crc, cb = 0, cc = 0;
        for (size_t i = 0; i < block; i += 8) {
            ca = crc_fold8(ca, p + i);
            cb = crc_fold8(cb, pb + i);
            cc = crc_fold8(cc, pc + i);
        }
        crc = crc_shift(crc_shift(ca, block) ^ cb, block) ^ cc;
        p += 3 * block;
        length -= 3 * block;
    }
    while (length >= 8) {
        crc = crc_fold8(crc, p);
        p += 8;
        length -= 8;
    }
    const auto& t = kCrcTables;
    while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// Carry-less folding. A 128-bit lane holds 16 message bytes as loaded, so bit
// m stands for x^(127 - m) of the message still to be reduced; its low 64 bits
// are the lane's x^64 part, its high 64 bits the rest. Moving a lane F bits
// further on multiplies its low half by x^(F + 64) and its high half by x^F,
// both reduced modulo the polynomial; a product of two lanes in this order
// comes out one bit low (it is worth x times the polynomials' product), so the
// constants are the powers one less. They sit in the high 32 bits of a 64-bit
// lane, where the tables' register order puts a 32-bit remainder.
constexpr uint64_t fold_constant(uint32_t power) { return uint64_t(crc_x_pow(power - 1)) << 32; }

constexpr uint64_t kFold128Low = fold_constant(128 + 64), kFold128High = fold_constant(128);
constexpr uint64_t kFold512Low = fold_constant(512 + 64), kFold512High = fold_constant(512);
constexpr uint64_t kFold2048Low = fold_constant(2048 + 64), kFold2048High = fold_constant(2048);

// Below these the set-up and the final table pass outweigh the folding.
constexpr size_t kCrcClmulMin = 64;
constexpr size_t kCrcWideMin = 256;

__attribute__((target("pclmul,sse2"))) inline __m128i clmul_fold(__m128i lane, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One lane takes the remaining whole 16-byte pieces. The lane left over is
// the message modulo the polynomial (times x^32 it is the register), so the
// tables reduce its 16 bytes from a zero register and go on with the last
// few bytes.
__attribute__((target("pclmul,sse2"))) uint32_t clmul_finish(__m128i x, const uint8_t* p, size_t length)
{
    const __m128i k128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
    while (length >= 16) {
        x = _mm_xor_si128(clmul_fold(x, k128), load16(p));
        p += 16;
        length -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc_update_table(crc_update_table(0, rest, sizeof rest), p, length);
}

// Four lanes fold 64 bytes a round, then are joined into one. At least 64 bytes.
__attribute__((target("pclmul,sse2"))) uint32_t crc_update_clmul(uint32_t crc, const uint8_t* p, size_t length)
{
    const __m128i k512 = _mm_set_epi64x(int64_t(kFold512High), int64_t(kFold512Low));
    const __m128i k128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(int32_t(crc)));
    __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x0 = _mm_xor_si128(clmul_fold(x0, k512), load16(p));
        x1 = _mm_xor_si128(clmul_fold(x1, k512), load16(p + 16));
        x2 = _mm_xor_si128(clmul_fold(x2, k512), load16(p + 32));
        x3 = _mm_xor_si128(clmul_fold(x3, k512), load16(p + 48));
        p += 64;
        length -= 64;
    }
    x1 = _mm_xor_si128(clmul_fold(x0, k128), x1);
    x2 = _mm_xor_si128(clmul_fold(x1, k128), x2);
    x3 = _mm_xor_si128(clmul_fold(x2, k128), x3);
    return clmul_finish(x3, p, length);
}

// The same with four lanes to a 512-bit register: four registers fold 256
// bytes a round, are joined into one, whose lanes are joined in turn. At
// least 256 bytes.
__attribute__((target("avx512f,vpclmulqdq,pclmul"))) inline __m512i clmul_fold4(__m512i lanes, __m512i k, __m512i data)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00), _mm512_clmulepi64_epi128(lanes, k, 0x11),
                                     data, 0x96);
}

__attribute__((target("avx512f"))) inline __m512i load64(const uint8_t* p) { return _mm512_loadu_si512(p); }

__attribute__((target("avx512f,vpclmulqdq,pclmul"))) uint32_t crc_update_wide(uint32_t crc, const uint8_t* p,
                                                                              size_t length)
{
    // Set element by element: the broadcast and extension intrinsics trip
    // GCC 12's uninitialised-value warning inside its own headers.
    const __m512i k2048 = _mm512_set_epi64(int64_t(kFold2048High), int64_t(kFold2048Low), int64_t(kFold2048High),
                                           int64_t(kFold2048Low), int64_t(kFold2048High), int64_t(kFold2048Low),
                                           int64_t(kFold2048High), int64_t(kFold2048Low));
    const __m512i k512 = _mm512_set_epi64(int64_t(kFold512High), int64_t(kFold512Low), int64_t(kFold512High),
                                          int64_t(kFold512Low), int64_t(kFold512High), int64_t(kFold512Low),
                                          int64_t(kFold512High), int64_t(kFold512Low));
    __m512i x0 = _mm512_xor_si512(load64(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(crc)));
    __m512i x1 = load64(p + 64), x2 = load64(p + 128), x3 = load64(p + 192);
    p += 256;
    length -= 256;
    while (length >= 256) {
        x0 = clmul_fold4(x0, k2048, load64(p));
        x1 = clmul_fold4(x1, k2048, load64(p + 64));
        x2 = clmul_fold4(x2, k2048, load64(p + 128));
        x3 = clmul_fold4(x3, k2048, load64(p + 192));
        p += 256;
        length -= 256;
    }
    x1 = clmul_fold4(x0, k512, x1);
    x2 = clmul_fold4(x1, k512, x2);
    x3 = clmul_fold4(x2, k512, x3);
    while (length >= 64) {
        x3 = clmul_fold4(x3, k512, load64(p));
        p += 64;
        length -= 64;
    }
    const __m128i k128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, x3);
    __m128i x = load16(lanes);
    x = _mm_xor_si128(clmul_fold(x, k128), load16(lanes + 16));
    x = _mm_xor_si128(clmul_fold(x, k128), load16(lanes + 32));
    x = _mm_xor_si128(clmul_fold(x, k128), load16(lanes + 48));
    return clmul_finish(x, p, length);
}

// 0: tables only; 1: PCLMULQDQ; 2: also VPCLMULQDQ on 512-bit registers,
// which the system must save (XCR0 SSE, AVX and the three AVX-512 states).
int cpu_clmul_width()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (!(c & (1u << 1)) || !(d & (1u << 26))) return 0; // PCLMULQDQ, SSE2
    if (!(c & (1u << 27))) return 1;                     // OSXSAVE
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0xE6u) != 0xE6u) return 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 1;
    return (b & (1u << 16)) && (c & (1u << 10)) ? 2 : 1; // AVX512F, VPCLMULQDQ
}
#endif

int crc_clmul_width()
{
#if defined(__x86_64__)
    static const int width = cpu_clmul_width();
    return width;
#else
    return 0;
#endif
}

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    while (blocks--) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 |
                   uint32_t(data[4 * i + 2]) << 8 | uint32_t(data[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
}

#if defined(__x86_64__)
// The SHA extensions keep the state as two vectors, ABEF and CDGH, and run two
// rounds per instruction; each group of four rounds extends the message
// schedule with msg1/msg2 from the previous four groups.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t* data,
                                                                      size_t blocks)
{
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

    while (blocks--) {
        const __m128i abef_saved = abef;
        const __m128i cdgh_saved = cdgh;
        __m128i m[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            } else {
                const __m128i x0 = m[g % 4], x1 = m[(g + 1) % 4], x2 = m[(g + 2) % 4], x3 = m[(g + 3) % 4];
                __m128i w = _mm_add_epi32(_mm_sha256msg1_epu32(x0, x1), _mm_alignr_epi8(x3, x2, 4));
                m[g % 4] = _mm_sha256msg2_epu32(w, x3);
            }
            __m128i k = _mm_add_epi32(m[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * g])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        }
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
        data += 64;
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), cdgh);
}

bool cpu_has_sha_extensions()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using Sha256BlocksFn = void (*)(uint32_t*, const uint8_t*, size_t);

Sha256BlocksFn choose_sha256_blocks()
{
#if defined(__x86_64__)
    if (cpu_has_sha_extensions()) return sha256_blocks_shani;
#endif
    return sha256_blocks_portable;
}

// Chosen once during static initialisation; plain data, no constructor.
const Sha256BlocksFn s_sha256_blocks = choose_sha256_blocks();

} // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (length >= kCrcClmulMin) {
        const int width = crc_clmul_width();
        if (width == 2 && length >= kCrcWideMin) return crc_update_wide(crc, p, length);
        if (width >= 1) return crc_update_clmul(crc, p, length);
    }
#endif
    return crc_update_table(crc, p, length);
}

extern "C" void psx_sha256_update(psx_sha256_ctx* ctx, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    ctx->total += length;
    if (ctx->buffered) {
        const size_t take = length < 64 - ctx->buffered ? length : size_t(64 - ctx->buffered);
        std::memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        length -= take;
        if (ctx->buffered < 64) return;
        s_sha256_blocks(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    if (length >= 64) {
        s_sha256_blocks(ctx->state, p, length / 64);
        p += length & ~size_t(63);
        length &= 63;
    }
    if (length) std::memcpy(ctx->buffer, p, length);
    ctx->buffered = length;
}

extern "C" void psx_sha256_final(psx_sha256_ctx* ctx, uint8_t out[32])
{
    uint8_t tail[128] = {};
    const size_t n = size_t(ctx->buffered);
    std::memcpy(tail, ctx->buffer, n);
    tail[n] = 0x80;
    const size_t blocks = n < 56 ? 1 : 2;
    const uint64_t bits = ctx->total * 8;
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
    s_sha256_blocks(ctx->state, tail, blocks);
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = uint8_t(ctx->state[i] >> 24);
        out[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
        out[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
        out[4 * i + 3] = uint8_t(ctx->state[i]);
    }
}

extern "C" void psx_hex_lower(const void* data, size_t length, char* out)
{
    static const char k_digits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = k_digits[p[i] >> 4];
        out[2 * i + 1] = k_digits[p[i] & 0xF];
    }
    out[2 * length] = '\0';
}

extern "C" int psx_crc32_fold_width(void) { return crc_clmul_width(); }

// Test hook: the CRC by one road: 0 tables, 1 and 2 the folds (only up to
// the CPU's width; inputs shorter than a fold takes go by the tables).
extern "C" uint32_t psx_crc32_update_by_for_test(int road, uint32_t crc, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (road == 2 && length >= kCrcWideMin) return crc_update_wide(crc, p, length);
    if (road == 1 && length >= kCrcClmulMin) return crc_update_clmul(crc, p, length);
#endif
    (void)road;
    return crc_update_table(crc, p, length);
}

// Test hook: the portable compression, so tests can check both paths agree.
extern "C" void psx_sha256_blocks_portable_for_test(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    sha256_blocks_portable(state, data, blocks);
}
