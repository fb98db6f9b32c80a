// The CHD layer under the disc reader: a read-only CHD version 5 container
// opened on a stdio file, without parent images. It offers the header's
// geometry, one decoded hunk at a time (compressed with the CD codecs cdlz,
// cdzl, cdfl or cdzs, stored uncompressed, or copied from an earlier hunk) and
// the metadata entries. Every field of the file is range-checked before it
// sizes an allocation or a read; a bad file yields an error code and a text,
// never a crash. Writing, parent images, hard-disk and A/V codecs are left out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace PS1 {

enum ChdError : int {
    kChdOk = 0,
    kChdInvalidFile,
    kChdOutOfMemory,
    kChdReadError,
    kChdDecodeError,
    kChdHunkOutOfRange,
    kChdNeedsParent,
    kChdUnsupportedVersion,
    kChdMetadataNotFound,
    kChdUnsupportedCodec,
};

inline constexpr uint32_t chd_make_tag(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}

inline constexpr uint32_t kChdMetaTrack2 = chd_make_tag('C', 'H', 'T', '2');
inline constexpr uint32_t kChdMetaTrack = chd_make_tag('C', 'H', 'T', 'R');

// Bounds on what a CD image can need; anything beyond is a damaged file.
inline constexpr uint32_t kChdMaxHunkBytes = 1u << 20;
inline constexpr uint64_t kChdMaxLogicalBytes = 2ull << 30;

struct ChdHeader {
    uint32_t version;
    uint32_t compressors[4]; // codec tags, 0 for an unused slot
    uint64_t logical_bytes;
    uint32_t hunk_bytes;
    uint32_t unit_bytes;
    uint32_t hunk_count;
};

struct chd_file;

// Takes ownership of file (closed by chd_close, or here on failure). On
// failure *out is null and error_text (when given) says what is wrong.
ChdError chd_open_stdio(std::FILE* file, chd_file** out, std::string* error_text);
void chd_close(chd_file* chd);

const ChdHeader* chd_get_header(const chd_file* chd);

// The index-th metadata entry with this tag, as text (at most max_length bytes,
// cut at the first NUL). kChdMetadataNotFound when there is none.
ChdError chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, std::string* out, size_t max_length);

// Decodes one hunk into buffer (hunk_bytes long). CD frames come back whole:
// sync and parity that the codec stripped are rebuilt.
ChdError chd_read(chd_file* chd, uint32_t hunk, void* buffer);

// What went wrong last, for messages and tests.
const std::string& chd_last_error(const chd_file* chd);

} // namespace PS1
