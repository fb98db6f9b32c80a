// The launcher's checksums over whole buffers. CRC-32 and SHA-256 are the
// system's shared routines (their tables are fixed at compile time, so any
// thread may hash); SHA-1, which only the launcher needs, is OpenSSL's.
// Hexadecimal texts use psx_hex_lower.
#include "launcher/model/launcher_tools.h"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/core/psx_hash.h"

uint32_t orbelui_crc32_compute(const void* data, size_t length)
{
    return length == 0 ? 0u : psx_crc32(data, length);
}

void orbelui_sha256_compute(const void* data, size_t length, uint8_t out[32])
{
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, length);
    psx_sha256_final(&ctx, out);
}

void orbelui_sha1_compute(const void* data, size_t length, uint8_t out[20])
{
    unsigned int size = 0;
    // The one-shot digest only fails when OpenSSL cannot allocate its context;
    // an all-zero digest then matches no known image.
    if (EVP_Digest(data, length, out, &size, EVP_sha1(), nullptr) != 1 || size != 20) std::memset(out, 0, 20);
}
