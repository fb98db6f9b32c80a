// CD hunk decoders of the CHD layer (see chd_codecs.h).
//
// Layout of a cdlz, cdzl or cdzs hunk: one bit per frame telling whether the
// frame's sync and parity were stripped, the length of the compressed sector
// data (2 bytes, or 3 when a hunk reaches 64 KiB), the sector data of all
// frames, then their subcode. A cdfl hunk is FLAC frames of 16-bit stereo
// (samples big-endian, as the image stores CD audio) followed directly by the
// deflated subcode; where the FLAC data ends is known only after decoding.
#include "runtime/disc/chd_codecs.h"

#include "runtime/disc/cd_sector.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

namespace PS1 {

namespace {

// Raw deflate decoder for the sector data of cdzl and the subcode of cdzl, cdlz and cdfl hunks.
// One zlib state is set up in the constructor and rewound for each block, so calls may follow one
// another but must not overlap.
class Inflater {
public:
    // The negative window size tells zlib to expect bare deflate data without a zlib header or
    // checksum trailer. If the setup fails, m_ready stays false, decode refuses to run and the
    // destructor skips inflateEnd.
    Inflater() { m_ready = inflateInit2(&m_z, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (m_ready) inflateEnd(&m_z);
    }

    bool decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t out_length)
    {
        if (!m_ready || inflateReset(&m_z) != Z_OK) return false;
        m_z.next_in = const_cast<Bytef*>(src);
        m_z.avail_in = length;
        m_z.next_out = out;
        m_z.avail_out = out_length;
        int rc = inflate(&m_z, Z_FINISH);
        // With a full output buffer zlib may return Z_OK or Z_BUF_ERROR although the expected
        // bytes are there, so both pass. The avail_out test then decides: a block that comes up
        // short leaves it above zero and fails.
        if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) return false;
        return m_z.avail_out == 0;
    }

private:
    // Must be zeroed before inflateInit2, which reads the allocator fields; null there selects
    // zlib's own allocator.
    z_stream m_z{};
    bool m_ready = false;
};

// Raw LZMA1 data carries no properties, so they are supplied here and must match those used for
// encoding. m_filters points at m_options in the same object, so a copied decoder would still
// refer to the options of the first.
class LzmaDecoder {
public:
    explicit LzmaDecoder(uint32_t out_length)
    {
        // The preset fills the remaining option fields. It has to come first, as it would
        // overwrite the values set below.
        lzma_lzma_preset(&m_options, 6);
        // The writer's settings: lc 3, lp 0, pb 2, and a dictionary that only has
        // to cover one hunk's sector data.
        m_options.lc = 3;
        m_options.lp = 0;
        m_options.pb = 2;
        // A hunk of 8 frames gives 8 * 2352 = 18,816 bytes. One frame gives 2,352, which is below
        // liblzma's minimum and is raised to it.
        m_options.dict_size = out_length < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : out_length;
        m_filters[0].id = LZMA_FILTER_LZMA1;
        m_filters[0].options = &m_options;
        m_filters[1].id = LZMA_VLI_UNKNOWN;
        m_filters[1].options = nullptr;
    }
    ~LzmaDecoder() { lzma_end(&m_stream); }

    // The stream has no end marker: decoding stops when the hunk is full.
    bool decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t out_length)
    {
        // Each hunk is a stream of its own, so no dictionary or coder state may carry over from
        // the previous one.
        if (lzma_raw_decoder(&m_stream, m_filters) != LZMA_OK) return false;
        m_stream.next_in = src;
        m_stream.avail_in = length;
        m_stream.next_out = out;
        m_stream.avail_out = out_length;
        while (m_stream.avail_out > 0) {
            // If the input runs out before the output is full, repeated calls make no progress and
            // liblzma returns LZMA_BUF_ERROR, which ends the loop as a failure instead of letting
            // it spin.
            lzma_ret rc = lzma_code(&m_stream, LZMA_RUN);
            if (rc == LZMA_STREAM_END) break;
            if (rc != LZMA_OK) return false;
        }
        return m_stream.avail_out == 0;
    }

private:
    lzma_stream m_stream = LZMA_STREAM_INIT;
    lzma_options_lzma m_options{};
    lzma_filter m_filters[2]{};
};

// Decodes both the sector data and the subcode of a cdzs hunk, each in a single call on a shared
// context.
class ZstdDecoder {
public:
    ZstdDecoder() : m_ctx(ZSTD_createDCtx()) {}
    ~ZstdDecoder() { ZSTD_freeDCtx(m_ctx); }

    bool decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t out_length)
    {
        if (!m_ctx) return false;
        size_t done = ZSTD_decompressDCtx(m_ctx, out, out_length, src, length);
        // A part that decodes cleanly but comes out short is still a failure, since the caller
        // relies on its buffer being filled.
        return !ZSTD_isError(done) && done == out_length;
    }

private:
    ZSTD_DCtx* m_ctx;
};

// FLAC frames without a stream header: libFLAC is handed a made-up STREAMINFO
// (44.1 kHz, 2 channels, 16 bits, the writer's block size) before the data.
class FlacCdDecoder {
public:
    FlacCdDecoder() : m_decoder(FLAC__stream_decoder_new()) {}
    ~FlacCdDecoder()
    {
        if (m_decoder) FLAC__stream_decoder_delete(m_decoder); // finishes an initialised decoder
    }

    // Decodes sample_count stereo samples into out as big-endian 16-bit words
    // and reports how many bytes of src the FLAC frames took.
    bool decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t sample_count, uint32_t* consumed)
    {
        if (!m_decoder) return false;
        build_header(sample_count * 4);
        m_src = src;
        m_src_length = length;
        // m_position runs through the made-up header and then src as if they were one stream. It
        // returns to 0 for each hunk because libFLAC looks for metadata again after a reset.
        m_position = 0;
        m_out = out;
        m_samples_wanted = sample_count;
        m_samples_done = 0;
        m_failed = false;
        // Initialised once; a reset between hunks keeps libFLAC's buffers.
        if (!m_initialised) {
            // The tell callback is required although nothing seeks:
            // FLAC__stream_decoder_get_decode_position fails without it.
            if (FLAC__stream_decoder_init_stream(m_decoder, &FlacCdDecoder::read_cb, nullptr, &FlacCdDecoder::tell_cb,
                                                 nullptr, nullptr, &FlacCdDecoder::write_cb, nullptr,
                                                 &FlacCdDecoder::error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
                return false;
            m_initialised = true;
        } else if (!FLAC__stream_decoder_reset(m_decoder)) {
            return false;
        }
        bool ok = true;
        // One call handles one metadata block or one audio frame, so the first pass normally takes
        // STREAMINFO and yields no samples. Stopping at the wanted count keeps libFLAC from
        // parsing the subcode behind the last frame as audio.
        while (ok && m_samples_done < m_samples_wanted) {
            if (!FLAC__stream_decoder_process_single(m_decoder) || m_failed) ok = false;
            FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(m_decoder);
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) {
                ok = ok && m_samples_done == m_samples_wanted;
                break;
            }
        }
        FLAC__uint64 position = 0;
        // libFLAC reads ahead, so m_position may already lie inside the subcode. The decode
        // position leaves out buffered input not yet used; less the 42 header bytes, it is where
        // the FLAC data ends. A position of 10,042 means 10,000 bytes consumed.
        if (ok && !FLAC__stream_decoder_get_decode_position(m_decoder, &position)) ok = false;
        if (!ok || position < m_header_length || position - m_header_length > length) return false;
        *consumed = static_cast<uint32_t>(position - m_header_length);
        return true;
    }

private:
    // Builds 42 bytes: a 4-byte signature, a 4-byte block header and 34 bytes of STREAMINFO. For 8
    // frames, 18,816 bytes are 4,704 samples, halved twice to a block size of 1,176.
    void build_header(uint32_t sector_bytes)
    {
        // Block size as the writer chose it: a quarter of the bytes, halved
        // down to at most 2,048 samples.
        uint32_t block = sector_bytes / 4;
        while (block > 2048) block /= 2;
        uint8_t* h = m_header;
        std::memcpy(h, "fLaC", 4);
        h[4] = 0x80; // STREAMINFO, last metadata block
        h[5] = 0;
        h[6] = 0;
        h[7] = 34;
        std::memset(h + 8, 0, 34);
        // Minimum and maximum block size are equal. The frame sizes and the MD5 stay zero, which
        // FLAC defines as unknown.
        h[8] = uint8_t(block >> 8);
        h[9] = uint8_t(block);
        h[10] = uint8_t(block >> 8);
        h[11] = uint8_t(block);
        // 20 bits rate, 3 bits channels - 1, 5 bits bits-per-sample - 1, 36 bits total (unknown).
        const uint64_t packed = (uint64_t(44100) << 44) | (uint64_t(2 - 1) << 41) | (uint64_t(16 - 1) << 36);
        // Stored big-endian: 0A C4 42 F0, then four zero bytes.
        for (int i = 0; i < 8; ++i) h[18 + i] = uint8_t(packed >> (56 - 8 * i));
        m_header_length = 42;
    }

    // Serves the header first and then src, crossing the boundary within one request if needed.
    // Zero bytes together with the end-of-stream status tell libFLAC that src is used up.
    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* client)
    {
        auto* self = static_cast<FlacCdDecoder*>(client);
        const uint64_t total = self->m_header_length + self->m_src_length;
        size_t wanted = *bytes;
        size_t given = 0;
        while (given < wanted && self->m_position < total) {
            if (self->m_position < self->m_header_length) {
                buffer[given++] = self->m_header[self->m_position++];
            } else {
                size_t offset = static_cast<size_t>(self->m_position - self->m_header_length);
                size_t n = std::min<size_t>(wanted - given, self->m_src_length - offset);
                std::memcpy(buffer + given, self->m_src + offset, n);
                given += n;
                self->m_position += n;
            }
        }
        *bytes = given;
        return given == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
    {
        *offset = static_cast<FlacCdDecoder*>(client)->m_position;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const channels[], void* client)
    {
        auto* self = static_cast<FlacCdDecoder*>(client);
        const uint32_t samples = frame->header.blocksize;
        // Refuses a frame that would overrun the output before writing any of it. The subtraction
        // cannot wrap, because this same test keeps m_samples_done from passing m_samples_wanted.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
            samples > self->m_samples_wanted - self->m_samples_done) {
            self->m_failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        uint8_t* out = self->m_out + size_t(self->m_samples_done) * 4;
        for (uint32_t i = 0; i < samples; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                // The cast keeps the low 16 bits of the signed sample, so -2 becomes 0xFFFE and is
                // stored as FF FE on any host.
                const uint16_t v = static_cast<uint16_t>(channels[ch][i]);
                *out++ = uint8_t(v >> 8);
                *out++ = uint8_t(v);
            }
        }
        self->m_samples_done += samples;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
    {
        // libFLAC can report an error and still carry on with later frames, so this flag is what
        // makes decode give up on the hunk.
        static_cast<FlacCdDecoder*>(client)->m_failed = true;
    }

    FLAC__StreamDecoder* m_decoder;
    bool m_initialised = false;
    uint8_t m_header[42]{};
    uint32_t m_header_length = 0;
    const uint8_t* m_src = nullptr;
    uint32_t m_src_length = 0;
    uint64_t m_position = 0;
    uint8_t* m_out = nullptr;
    uint32_t m_samples_wanted = 0;
    uint32_t m_samples_done = 0;
    bool m_failed = false;
};

} // namespace

bool chd_codec_is_supported(uint32_t tag)
{
    return tag == kChdCodecCdZlib || tag == kChdCodecCdLzma || tag == kChdCodecCdFlac || tag == kChdCodecCdZstd;
}

// Spells the tag from its top byte down, so 0x63647A6C reads "cdzl". Tags can come from a damaged
// file, so unprintable bytes become '?' to keep messages readable.
std::string chd_codec_name(uint32_t tag)
{
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((tag >> shift) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// Members are initialised in declaration order, so frames must stay ahead of lzma and scratch,
// whose sizes depend on it. A hunk smaller than a CD frame gives frames = 0, which decode rejects.
struct ChdCodecs::Impl {
    explicit Impl(uint32_t hunk_bytes)
        : hunk_bytes(hunk_bytes), frames(hunk_bytes / kCdFrameBytes), lzma(frames * kCdRawSectorBytes),
          scratch(size_t(frames) * kCdFrameBytes)
    {
    }

    uint32_t hunk_bytes;
    uint32_t frames;
    Inflater inflater;
    LzmaDecoder lzma;
    ZstdDecoder zstd;
    FlacCdDecoder flac;
    std::vector<uint8_t> scratch; // all sector data, then all subcode
};

ChdCodecs::ChdCodecs(uint32_t hunk_bytes) : m_impl(std::make_unique<Impl>(hunk_bytes)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ChdCodecs::~ChdCodecs() = default;

// Both parts are decompressed into scratch and interleaved into out at the end, so a failed call
// leaves out untouched.
bool ChdCodecs::decode(uint32_t codec, const uint8_t* src, uint32_t length, uint8_t* out, std::string* error)
{
    Impl& m = *m_impl;
    const uint32_t frames = m.frames;
    if (frames == 0 || m.hunk_bytes % kCdFrameBytes != 0) {
        *error = "hunk size is not a whole number of CD frames";
        return false;
    }
    const uint32_t sector_bytes = frames * kCdRawSectorBytes;
    const uint32_t subcode_bytes = frames * kCdSubcodeBytes;
    uint8_t* sectors = m.scratch.data();
    uint8_t* subcode = sectors + sector_bytes;
    const uint8_t* stripped_bits = nullptr;

    if (codec == kChdCodecCdFlac) {
        uint32_t consumed = 0;
        if (!m.flac.decode(src, length, sectors, sector_bytes / 4, &consumed)) {
            *error = "FLAC sector data does not decode";
            return false;
        }
        // FlacCdDecoder::decode succeeds only with consumed <= length, so the subtraction cannot
        // wrap.
        if (!m.inflater.decode(src + consumed, length - consumed, subcode, subcode_bytes)) {
            *error = "deflated subcode does not decode";
            return false;
        }
    } else {
        const uint32_t flag_bytes = (frames + 7) / 8;
        // 26 frames make 63,648 bytes and use a 2-byte length. 27 frames make 66,096 and use 3,
        // which with 4 flag bytes gives a 7-byte header.
        const uint32_t length_bytes = m.hunk_bytes < 65536 ? 2 : 3;
        const uint32_t header_bytes = flag_bytes + length_bytes;
        if (length < header_bytes) {
            *error = "compressed hunk is shorter than its header";
            return false;
        }
        uint32_t base_length = 0;
        for (uint32_t i = 0; i < length_bytes; ++i) base_length = base_length << 8 | src[flag_bytes + i];
        if (base_length > length - header_bytes) {
            *error = "sector data length runs past the compressed hunk";
            return false;
        }
        const uint8_t* base = src + header_bytes;
        const uint8_t* rest = base + base_length;
        const uint32_t rest_length = length - header_bytes - base_length;
        bool base_ok = false;
        bool sub_ok = false;
        if (codec == kChdCodecCdZlib) {
            base_ok = m.inflater.decode(base, base_length, sectors, sector_bytes);
            sub_ok = base_ok && m.inflater.decode(rest, rest_length, subcode, subcode_bytes);
        } else if (codec == kChdCodecCdLzma) {
            base_ok = m.lzma.decode(base, base_length, sectors, sector_bytes);
            sub_ok = base_ok && m.inflater.decode(rest, rest_length, subcode, subcode_bytes);
        } else if (codec == kChdCodecCdZstd) {
            base_ok = m.zstd.decode(base, base_length, sectors, sector_bytes);
            sub_ok = base_ok && m.zstd.decode(rest, rest_length, subcode, subcode_bytes);
        } else {
            *error = "unsupported codec '" + chd_codec_name(codec) + "'";
            return false;
        }
        // The subcode is tried only after the sector data succeeded, so base_ok tells which part
        // to name.
        if (!base_ok || !sub_ok) {
            *error = chd_codec_name(codec) + (base_ok ? " subcode does not decode" : " sector data does not decode");
            return false;
        }
        stripped_bits = src;
    }

    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* frame = out + size_t(f) * kCdFrameBytes;
        std::memcpy(frame, sectors + size_t(f) * kCdRawSectorBytes, kCdRawSectorBytes);
        std::memcpy(frame + kCdRawSectorBytes, subcode + size_t(f) * kCdSubcodeBytes, kCdSubcodeBytes);
        // Flags start at the low bit of each byte: frame 10 is bit 2 of byte 1. For cdfl the
        // pointer is null and frames are copied as decoded.
        if (stripped_bits && (stripped_bits[f / 8] >> (f % 8) & 1)) {
            std::memcpy(frame, kCdSyncPattern, sizeof kCdSyncPattern);
            // The parity is computed from the sector contents, so this has to follow the copy into
            // the frame.
            cd_ecc_generate(frame);
        }
    }
    return true;
}

} // namespace PS1
