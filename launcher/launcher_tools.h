// The launcher's small tools over whole buffers: the checksums that identify
// cartridge images and verify patches (CRC-32, SHA-256, SHA-1) and their
// lower-case hexadecimal texts. The memory-card formatter and the patch
// formats join them here.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 as zlib computes it (reflected 0xEDB88320, start 0xFFFFFFFF, final
// inversion); 0 for an empty buffer.
uint32_t orbelui_crc32_compute(const void* data, size_t length);
// SHA-256 digest, bytes in standard order.
void orbelui_sha256_compute(const void* data, size_t length, uint8_t out[32]);
// SHA-1 digest, bytes in standard order.
void orbelui_sha1_compute(const void* data, size_t length, uint8_t out[20]);
