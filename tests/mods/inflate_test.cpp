// The DEFLATE inflater of package archives: canonical codes from code
// lengths, streams from zlib inflated back to the bytes they came from (zlib
// is the independent answer), and hand-written streams that a compressor
// would never produce, each refused or accepted as the format says.
#include <zlib.h>

#include <bit>
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "mods/package_archive.h"
#include "tests/mods/archive_test_support.h"

namespace {

using namespace CorvalithV4;
using namespace archive_test;

TEST(ModsInflate, canonical_codes_from_code_lengths)
{
    struct Case {
        const char* name;
        Bytes lengths;
        bool ok;
        std::vector<uint16_t> counts; // lengths 1 and up
        std::vector<uint16_t> symbols;
    };
    const Case cases[] = {
        {"the eight-symbol example", {3, 3, 3, 3, 3, 2, 4, 4}, true, {0, 1, 5, 2}, {5, 0, 1, 2, 3, 4, 6, 7}},
        {"unused symbols have no code", {0, 2, 0, 1, 2}, true, {1, 2}, {3, 1, 4}},
        {"one code of one bit: incomplete, accepted", {0, 1}, true, {1}, {1}},
        {"the longest length", {15, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2},
         {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0, 1}},
        {"a length over 15", {16, 1}, false, {}, {}},
        {"every length zero", {0, 0, 0}, false, {}, {}},
        {"no lengths at all", {}, false, {}, {}},
        {"three codes of one bit", {1, 1, 1}, false, {}, {}},
        {"over-subscribed only at the longest length", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15},
         false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeflateHuffman table;
        ASSERT_EQ(build_huffman(c.lengths, table), c.ok);
        if (!c.ok) continue;
        std::vector<uint16_t> counts(table.counts.begin() + 1, table.counts.begin() + 1 + c.counts.size());
        EXPECT_EQ(counts, c.counts);
        for (size_t length = 1 + c.counts.size(); length < 16; ++length) EXPECT_EQ(table.counts[length], 0);
        EXPECT_EQ(table.symbols, c.symbols);
    }
}

// zlib's raw DEFLATE of data at a level and strategy.
Bytes zlib_deflate(const Bytes& data, int level, int strategy)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<uint8_t*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

bool inflates_to(const Bytes& stream, size_t size, Bytes* out = nullptr)
{
    Bytes buffer(size + 1, 0xEE); // one guard byte that must stay
    const bool ok = inflate_exact(stream, buffer.data(), size);
    EXPECT_EQ(buffer[size], 0xEE) << "wrote past the output";
    buffer.resize(size);
    if (out) *out = buffer;
    return ok;
}

TEST(ModsInflate, zlib_streams_inflate_to_exactly_their_bytes)
{
    std::mt19937 rng(7);
    const auto make = [&](size_t size, const std::function<uint8_t(size_t)>& byte) {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = byte(i);
        return data;
    };
    const char* words[] = {"overlay ", "patch ", "feature ", "sector ", "0x8001", "\n", "manifest ", "= "};
    Bytes text;
    while (text.size() < 80000) {
        const char* word = words[rng() % 8];
        text.insert(text.end(), word, word + std::strlen(word));
    }
    struct Data {
        const char* name;
        Bytes bytes;
    };
    const Data inputs[] = {
        {"nothing", {}},
        {"one byte", {'x'}},
        {"text", text},
        {"random bytes", make(70000, [&](size_t) { return static_cast<uint8_t>(rng()); })},
        {"one byte repeated", make(100000, [](size_t) { return uint8_t{7}; })},
        // Rare bytes get codes longer than the decoder's lookup table.
        {"skewed bytes", make(60000, [&](size_t) { return static_cast<uint8_t>(std::countr_zero(rng() | 1u << 20)); })},
        {"short cycles", make(50000, [](size_t i) { return static_cast<uint8_t>(i % 5 + (i / 977) % 3); })},
    };
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const Data& data : inputs) {
        for (const int level : {0, 1, 6, 9}) {
            for (const int strategy : strategies) {
                SCOPED_TRACE(std::string(data.name) + " level " + std::to_string(level) + " strategy " +
                             std::to_string(strategy));
                const Bytes stream = zlib_deflate(data.bytes, level, strategy);
                Bytes out;
                EXPECT_TRUE(inflates_to(stream, data.bytes.size(), &out));
                EXPECT_TRUE(out == data.bytes);
                EXPECT_FALSE(inflates_to(stream, data.bytes.size() + 1));
                if (!data.bytes.empty()) {
                    EXPECT_FALSE(inflates_to(stream, data.bytes.size() - 1));
                }
                if (stream.size() > 1) {
                    EXPECT_FALSE(inflates_to(Bytes(stream.begin(), stream.end() - 1), data.bytes.size()));
                }
            }
        }
    }
}

using Symbols = std::initializer_list<unsigned>;

// The fixed code of a literal/length symbol.
void put_fixed(BitWriter& w, unsigned symbol)
{
    if (symbol < 144) return w.put_code(0x30 + symbol, 8);
    if (symbol < 256) return w.put_code(0x190 + symbol - 144, 9);
    if (symbol < 280) return w.put_code(symbol - 256, 7);
    w.put_code(0xC0 + symbol - 280, 8);
}

void fixed_header(BitWriter& w, bool final)
{
    w.put(final, 1);
    w.put(1, 2);
}

// A stored block: the header, the rest of the byte, the lengths and the data.
void stored_block(BitWriter& w, bool final, const std::string& data, uint16_t complement_flip = 0)
{
    w.put(final, 1);
    w.put(0, 2);
    w.used = 8;
    const uint16_t length = static_cast<uint16_t>(data.size());
    w.put(length, 16);
    w.put(static_cast<uint16_t>(~length ^ complement_flip), 16);
    for (const char c : data) w.put(static_cast<uint8_t>(c), 8);
}

// Literal/length lengths: 'a', 'b', end of block and length 3 of two bits each.
Bytes four_codes()
{
    Bytes lengths(258, 0);
    lengths['a'] = lengths['b'] = lengths[256] = lengths[257] = 2;
    return lengths;
}

TEST(ModsInflate, streams_no_compressor_writes_are_refused_or_read_as_the_format_says)
{
    struct Case {
        const char* name;
        std::function<Bytes()> stream;
        size_t size;
        const char* out; // nullptr: refused
    };
    const Case cases[] = {
        {"fixed literals", [] {
             BitWriter w;
             fixed_header(w, true);
             for (const unsigned s : Symbols{'a', 'b', 256}) put_fixed(w, s);
             return w.bytes;
         }, 2, "ab"},
        {"a match overlapping its own output", [] {
             BitWriter w;
             fixed_header(w, true);
             put_fixed(w, 'a');
             put_fixed(w, 258); // length 4
             w.put_code(0, 5);  // distance 1
             put_fixed(w, 256);
             return w.bytes;
         }, 5, "aaaaa"},
        {"bytes after the final block are not looked at", [] {
             BitWriter w;
             fixed_header(w, true);
             for (const unsigned s : Symbols{'a', 256}) put_fixed(w, s);
             w.bytes.insert(w.bytes.end(), {0xFF, 0xFF, 0xFF});
             return w.bytes;
         }, 1, "a"},
        {"a stored block between coded blocks", [] {
             BitWriter w;
             fixed_header(w, false);
             for (const unsigned s : Symbols{'a', 256}) put_fixed(w, s);
             stored_block(w, false, "bc");
             fixed_header(w, true);
             for (const unsigned s : Symbols{'d', 256}) put_fixed(w, s);
             return w.bytes;
         }, 4, "abcd"},
        {"a dynamic block", [] {
             return dynamic_stream(four_codes(), {1, 1}, [](BitWriter&, const PutSymbol& lit, const PutSymbol& dist) {
                 lit('a');
                 lit('b');
                 lit(257); // length 3
                 dist(1);  // distance 2
                 lit(256);
             });
         }, 5, "ababa"},
        {"codes longer than the decoder's lookup table", [] {
             Bytes lengths(257, 0);
             for (unsigned i = 0; i < 15; ++i) lengths['A' + i] = static_cast<uint8_t>(i + 1);
             lengths[256] = 15;
             return dynamic_stream(lengths, {1}, [](BitWriter&, const PutSymbol& lit, const PutSymbol&) {
                 for (const unsigned s : Symbols{'O', 'K', 'A', 256}) lit(s);
             });
         }, 3, "OKA"},
        {"a repeat of the previous length across into the distance lengths", [] {
             BitWriter w;
             dynamic_header(w, true, 258, 2);
             Bytes lengths = four_codes();
             lengths.pop_back();
             put_lengths(w, lengths);
             w.put_code(16, 5); // 257 and both distances: length 2
             w.put(0, 2);
             w.put_code(0, 2); // 'a'
             w.put_code(3, 2); // length 3
             w.put_code(0, 2); // distance 1
             w.put_code(2, 2); // end of block
             return w.bytes;
         }, 4, "aaaa"},
        {"block type 3", [] {
             BitWriter w;
             w.put(1, 1);
             w.put(3, 2);
             return w.bytes;
         }, 0, nullptr},
        {"a stored length without its complement", [] {
             BitWriter w;
             stored_block(w, true, "xyz", 0x0100);
             return w.bytes;
         }, 3, nullptr},
        {"stored data cut short", [] {
             BitWriter w;
             stored_block(w, true, "xyz");
             w.bytes.pop_back();
             return w.bytes;
         }, 3, nullptr},
        {"the payload ends before a final block", [] {
             BitWriter w;
             fixed_header(w, false);
             for (const unsigned s : Symbols{'a', 256}) put_fixed(w, s);
             return w.bytes;
         }, 1, nullptr},
        {"a distance before the first byte", [] {
             BitWriter w;
             fixed_header(w, true);
             put_fixed(w, 'a');
             put_fixed(w, 257);
             w.put_code(1, 5); // distance 2
             put_fixed(w, 256);
             return w.bytes;
         }, 4, nullptr},
        {"distance symbol 30", [] {
             BitWriter w;
             fixed_header(w, true);
             put_fixed(w, 'a');
             put_fixed(w, 257);
             w.put_code(30, 5);
             put_fixed(w, 256);
             return w.bytes;
         }, 4, nullptr},
        {"length symbol 286", [] {
             BitWriter w;
             fixed_header(w, true);
             put_fixed(w, 'a');
             put_fixed(w, 286);
             w.put_code(0, 5);
             put_fixed(w, 256);
             return w.bytes;
         }, 4, nullptr},
        {"a repeat with no previous length", [] {
             // Read as three zeros, the rest would make a good block.
             BitWriter w;
             dynamic_header(w, true, 257, 1);
             w.put_code(16, 5);
             w.put(0, 2);
             w.put_code(18, 5);
             w.put(94 - 11, 7); // to 'a'
             w.put_code(1, 5);
             w.put_code(18, 5);
             w.put(138 - 11, 7);
             w.put_code(18, 5);
             w.put(20 - 11, 7); // to the end of block
             w.put_code(1, 5);
             w.put_code(1, 5); // one distance code
             w.put_code(0, 1); // 'a'
             w.put_code(1, 1); // end of block
             return w.bytes;
         }, 1, nullptr},
        {"a run of zeros past the last length", [] {
             BitWriter w;
             dynamic_header(w, true, 258, 1);
             for (int i = 0; i < 2; ++i) {
                 w.put_code(18, 5);
                 w.put(127, 7); // 138 zeros
             }
             w.put(0, 32);
             return w.bytes;
         }, 0, nullptr},
        {"distance lengths all zero", [] {
             return dynamic_stream(four_codes(), {0}, [](BitWriter&, const PutSymbol& lit, const PutSymbol&) {
                 lit('a');
                 lit(256);
             });
         }, 1, nullptr},
        {"an over-subscribed literal code", [] {
             Bytes lengths(257, 0);
             lengths['a'] = lengths['b'] = lengths[256] = 1;
             BitWriter w;
             dynamic_header(w, true, 257, 1);
             put_lengths(w, lengths);
             put_lengths(w, {1});
             w.put(0, 16);
             return w.bytes;
         }, 1, nullptr},
        {"a code length code without codes", [] {
             BitWriter w;
             w.put(1, 1);
             w.put(2, 2);
             w.put(1, 5);
             w.put(0, 5);
             w.put(0, 4);
             w.put(0, 12);
             w.put(0, 32);
             return w.bytes;
         }, 0, nullptr},
        {"a bit pattern an incomplete code leaves free", [] {
             Bytes lengths(257, 0);
             lengths['a'] = 1;
             lengths[256] = 2;
             return dynamic_stream(lengths, {1}, [](BitWriter& w, const PutSymbol& lit, const PutSymbol&) {
                 lit('a');
                 w.put_code(0x7FFF, 15);
                 w.put(0, 16);
             });
         }, 1, nullptr},
        {"literals past the declared size", [] {
             BitWriter w;
             fixed_header(w, true);
             for (const unsigned s : Symbols{'a', 'b', 256}) put_fixed(w, s);
             return w.bytes;
         }, 1, nullptr},
        {"a match past the declared size", [] {
             BitWriter w;
             fixed_header(w, true);
             put_fixed(w, 'a');
             put_fixed(w, 257);
             w.put_code(0, 5);
             put_fixed(w, 256);
             return w.bytes;
         }, 3, nullptr},
        {"a stored block past the declared size", [] {
             BitWriter w;
             stored_block(w, true, "xyz");
             return w.bytes;
         }, 2, nullptr},
        {"fewer bytes than declared", [] {
             BitWriter w;
             fixed_header(w, true);
             for (const unsigned s : Symbols{'a', 256}) put_fixed(w, s);
             return w.bytes;
         }, 2, nullptr},
        {"an empty payload", [] { return Bytes{}; }, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        const bool ok = inflates_to(c.stream(), c.size, &out);
        EXPECT_EQ(ok, c.out != nullptr);
        if (ok && c.out) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.out);
        }
    }
}

} // namespace
