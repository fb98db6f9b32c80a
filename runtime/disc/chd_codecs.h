// Hunk decoders of the CHD layer: the four CD codecs (cdlz, cdzl, cdfl, cdzs)
// over zlib's raw inflate, liblzma's raw LZMA1 decoder, libFLAC and zstd. A CD
// hunk carries sector data and subcode compressed apart; the decoder joins them
// back into 2,448-byte frames and rebuilds the sync and parity of the data
// sectors that the writer stripped. Encoding is left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace PS1 {

inline constexpr uint32_t kChdCodecCdZlib = 0x63647A6C; // "cdzl"
inline constexpr uint32_t kChdCodecCdLzma = 0x63646C7A; // "cdlz"
inline constexpr uint32_t kChdCodecCdFlac = 0x6364666C; // "cdfl"
inline constexpr uint32_t kChdCodecCdZstd = 0x63647A73; // "cdzs"

bool chd_codec_is_supported(uint32_t tag);
std::string chd_codec_name(uint32_t tag);

// One set of decoder contexts, reused from hunk to hunk.
class ChdCodecs {
public:
    explicit ChdCodecs(uint32_t hunk_bytes);
    ~ChdCodecs();
    ChdCodecs(const ChdCodecs&) = delete;
    ChdCodecs& operator=(const ChdCodecs&) = delete;

    // Decodes src (length bytes) into out (hunk_bytes). False with a reason
    // in *error when the data does not decode to exactly one hunk.
    bool decode(uint32_t codec, const uint8_t* src, uint32_t length, uint8_t* out, std::string* error);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace PS1
