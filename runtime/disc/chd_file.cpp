// CHD version 5 container reader (see chd_file.h): header, hunk map (plain or
// Huffman-coded), metadata list and hunk decoding.
//
// The compressed map is a bit stream: a Huffman table of the 16 entry kinds,
// the kinds of all hunks (with run-length codes), then per hunk the fields its
// kind needs (compressed length, checksum, referenced hunk). It decodes to 12
// bytes per hunk whose CRC-16 the map header carries.
#include "runtime/disc/chd_file.h"

#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_codecs.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace PS1 {

namespace {

// The field offsets in parse_header hold for this header length, so another length is rejected
// there.
constexpr uint32_t kHeaderBytes = 124;
constexpr uint32_t kMetaEntryHeaderBytes = 16;
constexpr uint32_t kMaxMetaEntries = 4096; // a CD has at most 99 tracks; a longer chain is a loop

// Kinds of map entries.
enum : uint8_t {
    kMapCodec0 = 0, // kinds 0-3: compressed with the header's codec of that slot
    kMapCodec3 = 3,
    kMapNone = 4,
    kMapSelf = 5,
    kMapParent = 6,
    // Kinds 7 to 13 exist only in the packed map. read_compressed_map turns them into repeated
    // kinds, a plain kMapSelf or an error, so chd_read never meets them.
    kMapRleSmall = 7,
    kMapRleLarge = 8,
    kMapSelf0 = 9,
    kMapSelf1 = 10,
    kMapParentSelf = 11,
    kMapParent0 = 12,
    kMapParent1 = 13,
    kMapZero = 0xFF, // ours: an uncompressed file's hunk that holds only zeros
};

// One hunk's place in the file once the map is loaded. A kMapSelf entry keeps length and crc at 0,
// because the entry of its source hunk supplies both.
struct MapEntry {
    uint8_t kind;
    uint32_t length;
    uint64_t offset; // file offset, or the source hunk of a copy
    uint16_t crc;
};

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Big-endian value of n bytes; n may be at most 8, or the leading bytes are shifted out.
uint64_t be_n(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// CRC-16/CCITT-FALSE (0x1021 from 0xFFFF), which guards the decoded map and
// every decoded hunk.
uint16_t crc16_ccitt(const uint8_t* data, size_t length)
{
    return cd_crc16_update(0xFFFF, data, length);
}

// Fields of up to 32 bits, most significant bit first. The buffer holds up to
// 39 pending bits, so it is 64 bits wide: map fields (a copied hunk's index,
// say) can be a full 32 bits.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t length) : m_data(data), m_length(length) {}

    // Returns the next count bits without consuming them; count may be 0 to 32. Pending bits sit
    // at the top of m_buffer, so new bytes are placed just below the m_bits already there. Zero
    // needs its own exit because shifting a 64-bit value by 64 is undefined.
    uint32_t peek(int count)
    {
        if (count == 0) return 0;
        while (m_bits < count) {
            // Past the end zeros are supplied, since a Huffman lookup near the end may look
            // further ahead than its code is long. Whether too much was really used is left to
            // overrun().
            uint64_t byte = m_offset < m_length ? m_data[m_offset] : 0;
            ++m_offset;
            m_buffer |= byte << (56 - m_bits);
            m_bits += 8;
        }
        return static_cast<uint32_t>(m_buffer >> (64 - count));
    }
    // The bits must have been loaded by a peek of at least this count, or m_bits would go
    // negative.
    void remove(int count)
    {
        m_buffer <<= count;
        m_bits -= count;
        m_consumed += uint64_t(count);
    }
    uint32_t read(int count)
    {
        uint32_t v = peek(count);
        remove(count);
        return v;
    }
    // Compares bits consumed, not bytes loaded, so looking ahead past the end does not count.
    // Callers check it after a batch of reads instead of after each one.
    bool overrun() const { return m_consumed > uint64_t(m_length) * 8; }

private:
    const uint8_t* m_data;
    size_t m_length;
    size_t m_offset = 0;
    uint64_t m_buffer = 0;
    int m_bits = 0;
    uint64_t m_consumed = 0;
};

// Canonical Huffman code whose lengths arrive run-length coded.
class HuffmanDecoder {
public:
    HuffmanDecoder(uint32_t codes, int max_bits) : m_lengths(codes, 0), m_max_bits(max_bits) {}

    // Reads one code length per symbol. A value of 1 is an escape: 1, 1 stands for a single length
    // of 1, while 1, L, n stands for n + 3 symbols of length L. With 4-bit fields, 1, 0, 5 gives
    // eight unused symbols.
    bool import_lengths(BitReader& bits)
    {
        const int field = m_max_bits >= 16 ? 5 : m_max_bits >= 8 ? 4 : 3;
        size_t node = 0;
        while (node < m_lengths.size()) {
            uint32_t length = bits.read(field);
            if (length != 1) {
                m_lengths[node++] = uint8_t(length);
                continue;
            }
            length = bits.read(field);
            if (length == 1) {
                m_lengths[node++] = 1;
                continue;
            }
            uint32_t repeat = bits.read(field) + 3;
            // A run may end exactly at the last symbol but not pass it; this keeps the writes
            // below inside m_lengths.
            if (node + repeat > m_lengths.size()) return false;
            while (repeat--) m_lengths[node++] = uint8_t(length);
        }
        return !bits.overrun() && build();
    }

    // Returns the symbol, or -1 for a bit pattern that is no code.
    int decode(BitReader& bits)
    {
        // Peeks at the longest possible code. The entry found there holds the real length in its
        // low 5 bits, and only that many bits are removed.
        uint16_t entry = m_lookup[bits.peek(m_max_bits)];
        if (entry == kInvalid) return -1;
        bits.remove(entry & 0x1F);
        return entry >> 5;
    }

private:
    static constexpr uint16_t kInvalid = 0xFFFF;

    // Turns the lengths into a table indexed by the next m_max_bits bits. For lengths 1, 2, 2 the
    // 2-bit codes start at 0 and the 1-bit code at (0 + 2) / 2 = 1, giving 1, 00 and 01.
    bool build()
    {
        // Codes are assigned from the longest length down, each length's first
        // code being half of where the longer lengths ended.
        uint32_t first_code[33] = {};
        uint32_t count[33] = {};
        for (uint8_t length : m_lengths) {
            if (length > m_max_bits) return false;
            ++count[length];
        }
        uint32_t start = 0;
        for (int length = 32; length > 0; --length) {
            uint32_t next = (start + count[length]) >> 1;
            // Codes of one length must pair up into whole prefixes of the next shorter length, so
            // an odd total is an invalid table. Length 1 is exempt, which lets a table with a
            // single 1-bit code through.
            if (length != 1 && next * 2 != start + count[length]) return false;
            first_code[length] = start;
            start = next;
        }
        m_lookup.assign(size_t(1) << m_max_bits, kInvalid);
        for (size_t symbol = 0; symbol < m_lengths.size(); ++symbol) {
            const int length = m_lengths[symbol];
            if (length == 0) continue;
            // Symbols of equal length take consecutive codes in symbol order, so the counter moves
            // on with each one.
            const uint32_t code = first_code[length]++;
            const int shift = m_max_bits - length;
            const uint64_t lo = uint64_t(code) << shift;
            const uint64_t hi = (uint64_t(code + 1) << shift);
            // A code outside the table means the lengths claim more codes than the bits can hold.
            if (hi > m_lookup.size()) return false;
            // A short code fills every slot that starts with it: in an 8-bit table a 2-bit code
            // takes 64 slots. Slots never filled stay kInvalid and make decode return -1.
            for (uint64_t i = lo; i < hi; ++i) m_lookup[i] = uint16_t(symbol << 5 | length);
        }
        return true;
    }

    std::vector<uint8_t> m_lengths;
    std::vector<uint16_t> m_lookup;
    int m_max_bits;
};

} // namespace

// State of one open image. Reads share the file position, the compressed buffer and the codec
// contexts, so calls on one handle must not overlap. The unique_ptr member makes the struct
// non-copyable, which also keeps file from being closed twice.
struct chd_file {
    std::FILE* file = nullptr;
    uint64_t file_size = 0;
    ChdHeader header{};
    uint64_t meta_offset = 0;
    std::vector<MapEntry> map;
    std::unique_ptr<ChdCodecs> codecs;
    std::vector<uint8_t> compressed; // one hunk's stored bytes
    std::string error;

    ~chd_file()
    {
        if (file) std::fclose(file);
    }

    // Stores the message and hands the code back, so a failure can be recorded and returned in one
    // statement.
    ChdError fail(ChdError code, std::string text)
    {
        error = std::move(text);
        return code;
    }

    bool read_at(uint64_t offset, void* out, size_t length)
    {
        // Subtracting after the first test avoids the overflow that offset + length could have
        // with offsets taken from a damaged file. A short read also counts as a failure.
        if (offset > file_size || length > file_size - offset) return false;
        if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
        return std::fread(out, 1, length, file) == length;
    }
};

namespace {

// Fills chd.header and checks the values that later code divides by, allocates from or seeks to.
// The map readers rely on a non-zero hunk size and on a map offset inside the file.
ChdError parse_header(chd_file& chd, uint64_t* map_offset)
{
    uint8_t raw[kHeaderBytes];
    // Signature and version are read first, because the rest of the layout may be interpreted only
    // once the version is known to be 5.
    if (chd.file_size < 16 || !chd.read_at(0, raw, 16) || std::memcmp(raw, "MComprHD", 8) != 0)
        return chd.fail(kChdInvalidFile, "not a CHD file (no MComprHD signature)");
    const uint32_t version = be32(raw + 12);
    if (version != 5)
        return chd.fail(kChdUnsupportedVersion, "CHD version " + std::to_string(version) + " is not supported");
    if (be32(raw + 8) != kHeaderBytes || !chd.read_at(0, raw, kHeaderBytes))
        return chd.fail(kChdInvalidFile, "CHD header is truncated or has a wrong length");

    ChdHeader& h = chd.header;
    h.version = version;
    for (int i = 0; i < 4; ++i) h.compressors[i] = be32(raw + 16 + 4 * i);
    h.logical_bytes = be_n(raw + 32, 8);
    *map_offset = be_n(raw + 40, 8);
    chd.meta_offset = be_n(raw + 48, 8);
    h.hunk_bytes = be32(raw + 56);
    h.unit_bytes = be32(raw + 60);

    static const uint8_t zero_sha1[20] = {};
    if (std::memcmp(raw + 104, zero_sha1, sizeof zero_sha1) != 0)
        return chd.fail(kChdNeedsParent, "CHD depends on a parent image, which is not supported");
    if (h.hunk_bytes == 0 || h.hunk_bytes > kChdMaxHunkBytes)
        return chd.fail(kChdInvalidFile, "CHD hunk size " + std::to_string(h.hunk_bytes) + " is out of range");
    if (h.unit_bytes == 0 || h.hunk_bytes % h.unit_bytes != 0)
        return chd.fail(kChdInvalidFile, "CHD unit size does not divide the hunk size");
    if (h.logical_bytes == 0 || h.logical_bytes > kChdMaxLogicalBytes)
        return chd.fail(kChdInvalidFile, "CHD logical size is out of range");
    // Rounds up, so a last hunk that is only partly used still counts: 100,000 bytes in hunks of
    // 19,584 make 6.
    h.hunk_count = static_cast<uint32_t>((h.logical_bytes + h.hunk_bytes - 1) / h.hunk_bytes);
    for (uint32_t tag : h.compressors) {
        if (tag != 0 && !chd_codec_is_supported(tag))
            return chd.fail(kChdUnsupportedCodec, "CHD codec '" + chd_codec_name(tag) + "' is not supported");
        // Applies only when a codec is named, as the CD codecs work in frames of 2,448 bytes. An
        // uncompressed image may use another hunk size.
        if (tag != 0 && h.hunk_bytes % kCdFrameBytes != 0)
            return chd.fail(kChdInvalidFile, "CHD hunk size is not a whole number of CD frames");
    }
    if (*map_offset < kHeaderBytes || *map_offset >= chd.file_size)
        return chd.fail(kChdInvalidFile, "CHD map offset lies outside the file");
    if (chd.meta_offset != 0 && chd.meta_offset >= chd.file_size)
        return chd.fail(kChdInvalidFile, "CHD metadata offset lies outside the file");
    return kChdOk;
}

ChdError read_plain_map(chd_file& chd, uint64_t map_offset)
{
    const ChdHeader& h = chd.header;
    // Four bytes per hunk must be in the file before any of it is allocated:
    // a tiny file claiming two billion one-byte hunks is a damaged file, not
    // a reason to ask for gigabytes.
    const uint64_t map_bytes = uint64_t(h.hunk_count) * 4;
    // parse_header has already placed map_offset below file_size, so the subtraction cannot wrap.
    if (map_bytes > chd.file_size - map_offset)
        return chd.fail(kChdInvalidFile, "CHD hunk map of " + std::to_string(h.hunk_count) +
                                             " hunks is larger than the file");
    std::vector<uint8_t> raw(static_cast<size_t>(map_bytes));
    if (!chd.read_at(map_offset, raw.data(), raw.size()))
        return chd.fail(kChdInvalidFile, "CHD hunk map is truncated");
    chd.map.resize(h.hunk_count);
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        // Entries count in whole hunks from the start of the file: entry 3 with 19,584-byte hunks
        // means offset 58,752. Entry 0 would point at the header, so it marks a hunk without
        // stored data.
        const uint64_t offset = uint64_t(be32(&raw[size_t(i) * 4])) * h.hunk_bytes;
        MapEntry& e = chd.map[i];
        e = {offset == 0 ? kMapZero : kMapNone, h.hunk_bytes, offset, 0};
        if (offset != 0 && (offset > chd.file_size || h.hunk_bytes > chd.file_size - offset))
            return chd.fail(kChdInvalidFile, "CHD map entry of hunk " + std::to_string(i) + " lies outside the file");
    }
    return kChdOk;
}

// Works in passes that must keep their order: the kinds of all hunks, then their fields from the
// same bit stream, then the checksum, and last the checks of each entry. The codec, range and copy
// checks thus run on a map whose checksum has matched.
ChdError read_compressed_map(chd_file& chd, uint64_t map_offset)
{
    const ChdHeader& h = chd.header;
    uint8_t head[16];
    if (!chd.read_at(map_offset, head, sizeof head))
        return chd.fail(kChdInvalidFile, "CHD map header is truncated");
    const uint32_t map_bytes = be32(head);
    uint64_t offset = be_n(head + 4, 6); // where the first hunk's data starts
    const uint16_t map_crc = uint16_t(head[10] << 8 | head[11]);
    const int length_bits = head[12];
    const int self_bits = head[13];
    const int parent_bits = head[14];
    // BitReader delivers at most 32 bits at a time, while these bytes could claim up to 255.
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32)
        return chd.fail(kChdInvalidFile, "CHD map header has impossible field widths");
    // The map header was just read in full, so at least its 16 bytes lie behind map_offset and the
    // subtraction cannot wrap.
    if (map_bytes > chd.file_size - map_offset - sizeof head)
        return chd.fail(kChdInvalidFile, "CHD hunk map runs past the end of the file");

    std::vector<uint8_t> packed(map_bytes);
    if (!chd.read_at(map_offset + sizeof head, packed.data(), packed.size()))
        return chd.fail(kChdReadError, "CHD hunk map cannot be read");
    BitReader bits(packed.data(), packed.size());
    HuffmanDecoder kinds(16, 8);
    if (!kinds.import_lengths(bits)) return chd.fail(kChdInvalidFile, "CHD hunk map has a bad code table");

    chd.map.resize(h.hunk_count);
    // A run code repeats the kind before it. If the map opens with one, the repeated kind is 0,
    // the first codec.
    uint8_t last = 0;
    uint32_t repeat = 0;
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        if (repeat > 0) {
            chd.map[i].kind = last;
            --repeat;
            continue;
        }
        int kind = kinds.decode(bits);
        if (kind == kMapRleSmall || kind == kMapRleLarge) {
            // The operands of a run are coded with the same Huffman table, so each is 0 to 15. A
            // small run with a = 0 covers 3 hunks; a large one with a = 1, b = 2 covers 1 + 36 =
            // 37.
            int a = kinds.decode(bits);
            int b = kind == kMapRleLarge ? kinds.decode(bits) : 0;
            if (a < 0 || b < 0) return chd.fail(kChdInvalidFile, "CHD hunk map has an invalid code");
            // A run of 3 + n hunks: this one and the repeat that follow.
            repeat = kind == kMapRleSmall ? 2 + uint32_t(a) : 2 + 16 + (uint32_t(a) << 4) + uint32_t(b);
            chd.map[i].kind = last;
        } else if (kind < 0 || kind > kMapParent1) {
            return chd.fail(kChdInvalidFile, "CHD hunk map has an invalid code");
        } else {
            chd.map[i].kind = last = uint8_t(kind);
        }
    }

    // Rebuilds the 12-byte entries that the checksum in the map header was taken over.
    std::vector<uint8_t> decoded(size_t(h.hunk_count) * 12);
    uint64_t last_self = 0;
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        MapEntry& e = chd.map[i];
        e.length = 0;
        e.crc = 0;
        // Stored hunks follow one another, so no offsets are coded. From 1,000, a hunk of 500
        // bytes puts the next stored one at 1,500; a copy does not advance the offset.
        e.offset = offset;
        switch (e.kind) {
        case kMapCodec0:
        case kMapCodec0 + 1:
        case kMapCodec0 + 2:
        case kMapCodec3:
            e.length = bits.read(length_bits);
            offset += e.length;
            e.crc = uint16_t(bits.read(16));
            break;
        case kMapNone:
            e.length = h.hunk_bytes;
            offset += e.length;
            e.crc = uint16_t(bits.read(16));
            break;
        case kMapSelf:
            e.offset = last_self = bits.read(self_bits);
            break;
        case kMapSelf1:
            // Copies the hunk after the last source, so a run of consecutive copies needs no index
            // bits. kMapSelf0 repeats the last source unchanged.
            ++last_self;
            [[fallthrough]];
        case kMapSelf0:
            // Must be rewritten before the entry is serialised below, since the checksum covers
            // the plain kind.
            e.kind = kMapSelf;
            e.offset = last_self;
            break;
        case kMapParent:
        case kMapParentSelf:
        case kMapParent0:
        case kMapParent1:
            return chd.fail(kChdNeedsParent, "CHD hunk " + std::to_string(i) + " comes from a parent image");
        default:
            return chd.fail(kChdInvalidFile, "CHD hunk map has an invalid code");
        }
        // Layout, big-endian: kind (1 byte), length (3), offset or source hunk (6), CRC (2).
        uint8_t* raw = &decoded[size_t(i) * 12];
        raw[0] = e.kind;
        for (int k = 0; k < 3; ++k) raw[1 + k] = uint8_t(e.length >> (16 - 8 * k));
        for (int k = 0; k < 6; ++k) raw[4 + k] = uint8_t(e.offset >> (40 - 8 * k));
        raw[10] = uint8_t(e.crc >> 8);
        raw[11] = uint8_t(e.crc);
    }
    // Reads past the end gave zeros without complaint, so the whole stream is checked once here.
    if (bits.overrun()) return chd.fail(kChdInvalidFile, "CHD hunk map is truncated");
    if (crc16_ccitt(decoded.data(), decoded.size()) != map_crc)
        return chd.fail(kChdInvalidFile, "CHD hunk map fails its checksum");

    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        MapEntry& e = chd.map[i];
        const std::string which = "CHD map entry of hunk " + std::to_string(i);
        if (e.kind == kMapSelf) {
            // Only earlier hunks can be copied; following the chain here leaves
            // one hop to take when reading and rules out loops.
            if (e.offset >= i) return chd.fail(kChdInvalidFile, which + " copies a hunk that is not before it");
            // Earlier entries are already resolved, so one step is enough. If hunk 3 copies 1 and
            // hunk 5 copies 3, hunk 5 ends up pointing at 1.
            if (chd.map[e.offset].kind == kMapSelf) e.offset = chd.map[e.offset].offset;
            continue;
        }
        // The upper limit also guarantees that the stored bytes fit chd_file::compressed, which
        // holds one hunk.
        if (e.kind <= kMapCodec3 && (h.compressors[e.kind] == 0 || e.length == 0 || e.length > h.hunk_bytes))
            return chd.fail(kChdInvalidFile, which + " has a bad codec or compressed length");
        if (e.offset > chd.file_size || e.length > chd.file_size - e.offset)
            return chd.fail(kChdInvalidFile, which + " lies outside the file");
    }
    return kChdOk;
}

} // namespace

// Takes over file whatever the result: it is closed on failure, and otherwise by chd_close. *out
// stays null unless kChdOk is returned.
ChdError chd_open_stdio(std::FILE* file, chd_file** out, std::string* error_text)
{
    *out = nullptr;
    if (!file) {
        if (error_text) *error_text = "no file";
        return kChdInvalidFile;
    }
    std::unique_ptr<chd_file> chd(new (std::nothrow) chd_file);
    if (!chd) {
        // No handle exists yet to own the file, so it is closed by hand; from the assignment below
        // on, the destructor does it.
        std::fclose(file);
        return kChdOutOfMemory;
    }
    chd->file = file;
    ChdError rc = kChdOk;
    off_t end = -1;
    if (fseeko(file, 0, SEEK_END) != 0 || (end = ftello(file)) < 0) {
        rc = chd->fail(kChdReadError, "CHD file size cannot be determined");
    } else {
        chd->file_size = static_cast<uint64_t>(end);
        uint64_t map_offset = 0;
        rc = parse_header(*chd, &map_offset);
        if (rc == kChdOk)
            rc = chd->header.compressors[0] == 0 ? read_plain_map(*chd, map_offset)
                                                  : read_compressed_map(*chd, map_offset);
    }
    if (rc != kChdOk) {
        // The message has to be copied out here, because the handle that holds it is destroyed on
        // return.
        if (error_text) *error_text = chd->error;
        return rc;
    }
    // Allocated last, when parse_header has bounded hunk_bytes.
    try {
        chd->codecs = std::make_unique<ChdCodecs>(chd->header.hunk_bytes);
        chd->compressed.resize(chd->header.hunk_bytes);
    } catch (const std::bad_alloc&) {
        if (error_text) *error_text = "out of memory";
        return kChdOutOfMemory;
    }
    *out = chd.release();
    return kChdOk;
}

// Also closes the file, and ends the life of the header pointer and error reference obtained from
// this handle. Null is accepted.
void chd_close(chd_file* chd)
{
    delete chd;
}

const ChdHeader* chd_get_header(const chd_file* chd)
{
    return chd ? &chd->header : nullptr;
}

// Holds the text of the latest failure; a later success does not clear it. The reference follows
// the handle's own string, so copy it if it must outlast the next failure.
const std::string& chd_last_error(const chd_file* chd)
{
    static const std::string none = "no CHD file";
    return chd ? chd->error : none;
}

// Walks the linked list of entries and returns the index-th one with this tag, counting from 0 and
// skipping other tags. At most max_length bytes are read, and the text ends at the first NUL. When
// nothing matches, *out and the stored error stay as they were.
ChdError chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, std::string* out, size_t max_length)
{
    if (!chd) return kChdInvalidFile;
    uint64_t offset = chd->meta_offset;
    for (uint32_t visited = 0; offset != 0; ++visited) {
        uint8_t head[kMetaEntryHeaderBytes];
        // A damaged list can point back to itself, so the number of visited entries is limited.
        if (visited >= kMaxMetaEntries) return chd->fail(kChdInvalidFile, "CHD metadata list does not end");
        if (!chd->read_at(offset, head, sizeof head))
            return chd->fail(kChdInvalidFile, "CHD metadata entry lies outside the file");
        // Bytes 5 to 7 hold a 24-bit length, so one entry can claim up to 16 MiB; max_length
        // limits what is allocated.
        const uint32_t length = uint32_t(be_n(head + 5, 3));
        const uint64_t next = be_n(head + 8, 8);
        if (be32(head) == tag) {
            if (index == 0) {
                std::string text(std::min<size_t>(length, max_length), '\0');
                if (!chd->read_at(offset + sizeof head, text.data(), text.size()))
                    return chd->fail(kChdInvalidFile, "CHD metadata entry runs past the end of the file");
                // Drops the terminating NUL stored with the text and whatever follows it.
                text.resize(std::strlen(text.c_str()));
                *out = std::move(text);
                return kChdOk;
            }
            --index;
        }
        if (next != 0 && next >= chd->file_size)
            return chd->fail(kChdInvalidFile, "CHD metadata entry lies outside the file");
        offset = next;
    }
    return kChdMetadataNotFound;
}

// Writes header.hunk_bytes bytes to buffer, which must have that much room. On a decode or
// checksum failure the handle's error names the hunk, and after a checksum failure the buffer
// already holds the bad data.
ChdError chd_read(chd_file* chd, uint32_t hunk, void* buffer)
{
    if (!chd || !buffer) return kChdInvalidFile;
    if (hunk >= chd->header.hunk_count)
        return chd->fail(kChdHunkOutOfRange, "CHD hunk " + std::to_string(hunk) + " is out of range");
    const uint32_t hunk_bytes = chd->header.hunk_bytes;
    const MapEntry* e = &chd->map[hunk];
    // The map reader resolved chains of copies, so a single step reaches stored data. Switching e
    // as well makes the length and checksum those of the source.
    if (e->kind == kMapSelf) {
        hunk = static_cast<uint32_t>(e->offset);
        e = &chd->map[hunk];
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // Captures hunk after the redirection, so messages name the hunk whose data was actually read.
    auto which = [hunk] { return "CHD hunk " + std::to_string(hunk); };
    switch (e->kind) {
    // Comes only from a plain map, where there is no checksum to test, hence the early return.
    case kMapZero:
        std::memset(out, 0, hunk_bytes);
        return kChdOk;
    case kMapNone:
        if (!chd->read_at(e->offset, out, hunk_bytes))
            return chd->fail(kChdReadError, which() + " cannot be read");
        break;
    default:
        if (!chd->read_at(e->offset, chd->compressed.data(), e->length))
            return chd->fail(kChdReadError, which() + " cannot be read");
        // Only kinds 0 to 3 get here, and the kind is the index into compressors. The map reader
        // has already refused empty codec slots.
        if (!chd->codecs->decode(chd->header.compressors[e->kind], chd->compressed.data(), e->length, out,
                                 &chd->error)) {
            chd->error = which() + ": " + chd->error;
            return kChdDecodeError;
        }
        break;
    }
    // Hunks of an uncompressed file carry no checksum.
    if (chd->header.compressors[0] != 0 && crc16_ccitt(out, hunk_bytes) != e->crc)
        return chd->fail(kChdDecodeError, which() + " fails its checksum");
    return kChdOk;
}

} // namespace PS1
