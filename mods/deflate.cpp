// The DEFLATE inflater of package archives: stored, fixed and dynamic
// blocks into an output of exactly the size the archive declares. Codes are
// looked up in a table of their first bits; a longer code, or a bit pattern
// that an incomplete code leaves free, is decoded bit by bit from the
// canonical code, so both ways give the same symbols and the same refusals.
// Preset dictionaries and the zlib and gzip wrappers are not needed here.
#include <bit>
#include <cstring>

#include "mods/package_archive.h"

namespace CorvalithV4 {

namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kFastBits = 10;
constexpr size_t kFastSize = size_t{1} << kFastBits;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A code's symbol and length by its first kFastBits bits; length 0 sends the
// decoder to the bit-by-bit walk.
struct FastCode {
    uint16_t symbol = 0;
    uint8_t length = 0;
};

struct DecodeTable {
    DeflateHuffman code;
    std::array<FastCode, kFastSize> fast;
};

uint32_t reverse_bits(uint32_t code, unsigned length)
{
    uint32_t out = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) out = (out << 1) | (code & 1);
    return out;
}

bool build_table(std::span<const uint8_t> lengths, DecodeTable& table)
{
    if (!build_huffman(lengths, table.code)) return false;
    table.fast.fill(FastCode{});
    // Canonical codes: within one length consecutive, each length starting
    // after the last code of the one before, doubled. The stream sends a
    // code's first bit first, so the table is indexed by the reversed code.
    uint32_t code = 0;
    size_t index = 0;
    for (unsigned length = 1; length <= kFastBits; ++length) {
        for (unsigned n = 0; n < table.code.counts[length]; ++n, ++code) {
            const FastCode entry{table.code.symbols[index++], static_cast<uint8_t>(length)};
            for (size_t slot = reverse_bits(code, length); slot < kFastSize; slot += size_t{1} << length) {
                table.fast[slot] = entry;
            }
        }
        code <<= 1;
    }
    return true;
}

const DecodeTable& fixed_literal_table()
{
    static const DecodeTable table = [] {
        uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        DecodeTable built;
        build_table(lengths, built);
        return built;
    }();
    return table;
}

const DecodeTable& fixed_distance_table()
{
    static const DecodeTable table = [] {
        uint8_t lengths[32];
        std::memset(lengths, 5, sizeof lengths);
        DecodeTable built;
        build_table(lengths, built);
        return built;
    }();
    return table;
}

class Inflater {
public:
    Inflater(std::span<const uint8_t> payload, uint8_t* out, size_t out_size)
        : in_(payload.data()), in_size_(payload.size()), out_(out), op_(out), out_end_(out + out_size)
    {
    }

    bool run()
    {
        for (bool final = false; !final;) {
            if (!refill()) return false;
            final = take(1) != 0;
            const uint32_t type = take(2);
            bool ok = false;
            if (type == 0) {
                ok = stored_block();
            } else if (type == 1) {
                ok = coded_block(fixed_literal_table(), fixed_distance_table());
            } else if (type == 2) {
                ok = dynamic_tables() && coded_block(literals_, distances_);
            }
            if (!ok) return false;
        }
        return !overran() && op_ == out_end_;
    }

private:
    // The bit buffer holds at least 57 bits after a refill. Past the end of
    // the payload it is filled with zero bytes that are counted, so that a
    // decoder that used one of them has read a truncated stream.
    bool overran() const { return padding_ * 8 > bit_count_; }

    bool refill()
    {
        if (in_size_ - pos_ >= 8) {
            uint64_t word;
            std::memcpy(&word, in_ + pos_, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            bits_ |= word << bit_count_;
            pos_ += (63 - bit_count_) >> 3;
            bit_count_ |= 56;
            return true;
        }
        if (overran()) return false;
        for (; bit_count_ <= 56; bit_count_ += 8) {
            if (pos_ < in_size_) {
                bits_ |= uint64_t{in_[pos_++]} << bit_count_;
            } else {
                ++padding_;
            }
        }
        return true;
    }

    uint32_t take(unsigned count)
    {
        const uint32_t value = static_cast<uint32_t>(bits_ & ((uint64_t{1} << count) - 1));
        bits_ >>= count;
        bit_count_ -= count;
        return value;
    }

    // One symbol; the buffer holds at least 15 bits.
    bool decode(const DecodeTable& table, unsigned& symbol)
    {
        const FastCode entry = table.fast[bits_ & (kFastSize - 1)];
        if (entry.length) {
            bits_ >>= entry.length;
            bit_count_ -= entry.length;
            symbol = entry.symbol;
            return true;
        }
        // Bit by bit: the code read so far against the first code of each
        // length, until it falls inside one length's range.
        const DeflateHuffman& code = table.code;
        int32_t value = 0, first = 0, index = 0;
        for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
            value |= static_cast<int32_t>(take(1));
            const int32_t count = code.counts[length];
            if (value - first < count) {
                symbol = code.symbols[static_cast<size_t>(index + value - first)];
                return true;
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return false;
    }

    bool stored_block()
    {
        // The rest of the current byte is dropped; the lengths and data
        // follow byte-aligned, read straight from the payload.
        take(bit_count_ & 7);
        if (overran()) return false;
        const size_t at = pos_ + padding_ - (bit_count_ >> 3); // not past pos_, as nothing overran
        if (in_size_ - at < 4) return false;
        const uint32_t length = in_[at] | (uint32_t{in_[at + 1]} << 8);
        const uint32_t complement = in_[at + 2] | (uint32_t{in_[at + 3]} << 8);
        if ((length ^ 0xFFFFu) != complement) return false;
        if (in_size_ - at - 4 < length || static_cast<size_t>(out_end_ - op_) < length) return false;
        std::memcpy(op_, in_ + at + 4, length);
        op_ += length;
        pos_ = at + 4 + length;
        bits_ = 0;
        bit_count_ = 0;
        padding_ = 0;
        return true;
    }

    bool dynamic_tables()
    {
        const unsigned literal_count = take(5) + 257;
        const unsigned distance_count = take(5) + 1;
        const unsigned code_length_count = take(4) + 4;
        uint8_t code_lengths[19] = {};
        for (unsigned i = 0; i < code_length_count; ++i) {
            if (!refill()) return false;
            code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(take(3));
        }
        if (!build_table(code_lengths, code_length_table_)) return false;

        // The literal/length and distance lengths form one sequence, which a
        // repeat may cross.
        uint8_t lengths[288 + 32];
        const unsigned total = literal_count + distance_count;
        for (unsigned n = 0; n < total;) {
            if (!refill()) return false;
            unsigned symbol = 0;
            if (!decode(code_length_table_, symbol)) return false;
            if (symbol < 16) {
                lengths[n++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (n == 0) return false;
                value = lengths[n - 1];
                repeat = 3 + take(2);
            } else if (symbol == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (repeat > total - n) return false;
            std::memset(lengths + n, value, repeat);
            n += repeat;
        }
        return build_table(std::span(lengths, literal_count), literals_) &&
               build_table(std::span(lengths + literal_count, distance_count), distances_);
    }

    bool coded_block(const DecodeTable& literals, const DecodeTable& distances)
    {
        for (;;) {
            if (!refill()) return false;
            unsigned symbol = 0;
            if (!decode(literals, symbol)) return false;
            if (symbol < 256) {
                if (op_ == out_end_) return false;
                *op_++ = static_cast<uint8_t>(symbol);
                continue;
            }
            if (symbol == 256) return true;
            if (symbol > 285) return false;
            // After the refill the buffer holds enough for the longest
            // length and distance with their extra bits (15 + 5 + 15 + 13).
            const size_t length = kLengthBase[symbol - 257] + take(kLengthExtra[symbol - 257]);
            if (!decode(distances, symbol) || symbol > 29) return false;
            const size_t distance = kDistanceBase[symbol] + take(kDistanceExtra[symbol]);
            if (distance > static_cast<size_t>(op_ - out_) || length > static_cast<size_t>(out_end_ - op_)) {
                return false;
            }
            copy_match(distance, length);
        }
    }

    void copy_match(size_t distance, size_t length)
    {
        const uint8_t* from = op_ - distance;
        uint8_t* to = op_;
        op_ += length;
        // Eight bytes at a time where the source is that far behind and the
        // last chunk still fits in the output; the chunks may run past the
        // match into space that later output overwrites.
        if (distance >= 8 && static_cast<size_t>(out_end_ - to) >= length + 8) {
            for (size_t done = 0; done < length; done += 8) std::memcpy(to + done, from + done, 8);
            return;
        }
        for (size_t i = 0; i < length; ++i) to[i] = from[i];
    }

    const uint8_t* in_;
    size_t in_size_;
    size_t pos_ = 0;
    size_t padding_ = 0;
    uint64_t bits_ = 0;
    unsigned bit_count_ = 0;
    uint8_t* out_;
    uint8_t* op_;
    uint8_t* out_end_;
    DecodeTable code_length_table_;
    DecodeTable literals_;
    DecodeTable distances_;
};

} // namespace

bool build_huffman(std::span<const uint8_t> lengths, DeflateHuffman& table)
{
    table.counts.fill(0);
    for (const uint8_t length : lengths) {
        if (length > kMaxCodeBits) return false;
        ++table.counts[length];
    }
    if (table.counts[0] == lengths.size()) return false;
    // One free pattern at length 0; each length doubles the free patterns and
    // its codes take theirs.
    int32_t free_patterns = 1;
    for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
        free_patterns = free_patterns * 2 - table.counts[length];
        if (free_patterns < 0) return false;
    }
    // By length, then by symbol: each length's symbols start after those of
    // the shorter lengths.
    std::array<size_t, kMaxCodeBits + 1> next{};
    for (unsigned length = 1; length < kMaxCodeBits; ++length) next[length + 1] = next[length] + table.counts[length];
    table.symbols.assign(lengths.size() - table.counts[0], 0);
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol]) table.symbols[next[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    }
    return true;
}

bool inflate_exact(std::span<const uint8_t> payload, uint8_t* out, size_t out_size)
{
    // The three tables of a dynamic block live in the inflater (about 7 KiB).
    auto inflater = std::make_unique<Inflater>(payload, out, out_size);
    return inflater->run();
}

} // namespace CorvalithV4
