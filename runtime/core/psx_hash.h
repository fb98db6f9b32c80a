// CRC-32 and SHA-256, the two checksums the whole system shares (BIOS checks,
// disc identity, shard verification, mods, netplay digests). Texts print them
// in lower-case hexadecimal; psx_hex_lower is the one helper for that.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// CRC-32 register after absorbing data: reflected polynomial 0xEDB88320, no
// initial or final inversion. Start from 0xFFFFFFFF and invert the result for
// the standard (zlib) CRC-32. A register can be carried across calls.
uint32_t crc32_update(uint32_t crc, const void* data, size_t length);
// How crc32_update takes long inputs on this CPU: 0 by tables (about 4 GB/s),
// 1 folding 128 bits at a time (about 11 GB/s), 2 folding 512 (about 45 GB/s).
int psx_crc32_fold_width(void);

struct psx_sha256_ctx {
    uint32_t state[8];
    uint64_t total;    // bytes absorbed
    uint8_t buffer[64];
    uint64_t buffered; // bytes waiting in buffer, 0-63
};

static inline void psx_sha256_init(psx_sha256_ctx* ctx)
{
    static const uint32_t k_initial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                          0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    for (int i = 0; i < 8; ++i) ctx->state[i] = k_initial[i];
    ctx->total = 0;
    ctx->buffered = 0;
}

void psx_sha256_update(psx_sha256_ctx* ctx, const void* data, size_t length);
void psx_sha256_final(psx_sha256_ctx* ctx, uint8_t out[32]);

// Writes 2 * length lower-case hex digits and a NUL into out (2 * length + 1 bytes).
void psx_hex_lower(const void* data, size_t length, char* out);

} // extern "C"

// Whole-buffer conveniences for the C++ parts of the system.
inline uint32_t psx_crc32(const void* data, size_t length)
{
    return ~crc32_update(0xFFFFFFFFu, data, length);
}

// SHA-256 of the bytes as 64 lower-case hex digits and a NUL: the form every
// fingerprint text takes.
inline void psx_sha256_hex(const void* data, size_t length, char out[65])
{
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, length);
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    psx_hex_lower(digest, sizeof digest, out);
}
