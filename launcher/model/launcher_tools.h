// The launcher's small tools: the checksums that identify cartridge images
// and verify patches (CRC-32, SHA-256, SHA-1) over whole buffers, and the UDP
// port probes of the netplay dialogs, the ROM patch formats (IPS, IPS32 and
// BPS) applied in memory, and the blank memory-card writer.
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

// ---- memory cards ----

// Writes a formatted, empty PlayStation memory card (131,072 bytes: the
// header frame, fifteen free directory frames, an empty broken-sector list,
// the header's copy in frame 63, and fifteen erased blocks) to path, through
// a temporary file in the same folder renamed into place, so an existing
// file is either replaced whole or left as it was. 0 on success; -1 for a
// null or empty path or any failed step.
int orbelui_memcard_format_file(const char* path);

// ---- ROM patch formats ----

// The largest patched image a patch may ask for: the largest cartridge any
// profile serves (a 4-gigabit Nintendo DS card). A patch names its output size
// itself (an IPS32 offset reaches 4 GiB, a BPS target size 2^64), so a larger
// request is refused before anything is allocated.
inline constexpr uint64_t kRomPatchMaxBytes = uint64_t{512} << 20;

// The three appliers take the source image and the patch file's bytes. On
// success they return 1 with *out a new buffer (free() it) of *out_length
// bytes; on any malformed or mismatching patch they return 0 with *out null
// and nothing left allocated.

// Picks the format by the patch's magic: "PATCH" or "IPS32" is IPS, "BPS1" is
// BPS; anything else goes to the IPS reader, which refuses it.
int rom_patch_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                    uint8_t** out, size_t* out_length);
// IPS (3-byte offsets, "EOF") and IPS32 (4-byte offsets, "EEOF"). A patch may
// end without its marker after a whole record; the truncation extension is
// not supported.
int ips_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length);
// BPS: source, target and patch CRC-32s checked, actions replayed.
int bps_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length);
// rom_patch_apply with another output limit than kRomPatchMaxBytes, for
// tests and the fuzzer, which show the limit's edges with small sizes.
int rom_patch_apply_within(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                           uint8_t** out, size_t* out_length, uint64_t max_bytes);
// Reads one BPS number starting at patch[*position], never at or past
// patch[end]: 1 with *value and *position moved past it, or 0 for a number
// that runs past end, is longer than ten bytes or does not fit in 64 bits.
int bps_read_number(const uint8_t* patch, size_t end, size_t* position, uint64_t* value);

// ---- UDP ports (IPv4, wildcard address) ----

// 1 when a UDP socket can be bound to port (1..65535) right now, else 0.
int launcher_udp_port_available(int port);
// The first bindable port of first, first + 1, ... (at most tries ports,
// never beyond 65535), or -1. first outside 1..65535 means 7777; tries below
// 1 means 32.
int launcher_udp_find_free_port(int first, int tries);
// Writes "0.0.0.0:<port>" with the first bindable port of 7778..7809 and
// returns 0; -1 when none binds, out is null, out_size is below 16 or the
// text did not fit.
int launcher_udp_prepare_guest_bind(char* out, size_t out_size);
// Replaces the port of "host:port" (or appends one to a bare host) in place;
// an empty host becomes 0.0.0.0 and at most 63 host characters are kept.
// -1 when size is below 4, endpoint is null, port is outside 1..65535 or the
// result was cut to fit.
int launcher_endpoint_set_port(char* endpoint, size_t size, int port);

// ---- boot timing ----

// Forgets the once-per-process timing decision, for tests that change the
// switches.
void launcher_boot_timing_reset();
