// The reader of mod package archives: ZIP files of stored and deflated
// entries, read from memory with a DEFLATE inflater of our own. Only what a
// package needs is understood: one disk, no ZIP64, no encryption, no file
// permissions or links. The installer (package_install.cpp) drives it; the
// fuzz target and the benchmark reach it through this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace CorvalithV4 {

// One accepted central directory record.
struct ZipEntry {
    std::string name; // as stored, every backslash turned into '/'; a trailing '/' stays
    uint16_t method = 0; // 0 stored, 8 deflate
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool directory = false; // the name ends with '/'
};

// One canonical Huffman code: how many codes each bit length 0 to 15 has, and
// the symbols that have a code, by code length and then by symbol value.
struct DeflateHuffman {
    std::array<uint16_t, 16> counts{};
    std::vector<uint16_t> symbols;
};

// The code for the given code lengths, indexed by symbol. Refused when a
// length is over 15, when every length is zero, or when the lengths ask for
// more codes than there are bit patterns; an incomplete code is accepted.
bool build_huffman(std::span<const uint8_t> lengths, DeflateHuffman& table);

// Inflates a raw DEFLATE stream into exactly out_size bytes at out. False
// when the stream is broken or truncated, or would give more or fewer bytes;
// out then holds whatever was decoded. Bytes after the final block are not
// looked at.
bool inflate_exact(std::span<const uint8_t> payload, uint8_t* out, size_t out_size);

// The entries of the archive's central directory, in order. False with the
// first fault's message: a file shorter than 22 bytes, no end record in the
// last 65,557 bytes, more than 4,096 records or a directory past the end of
// the file, a broken or truncated record, an encrypted entry, a method other
// than stored or deflate, an unsafe name, or uncompressed sizes summing to
// more than 256 MiB; entries is then empty.
bool read_zip_directory(std::span<const uint8_t> archive, std::vector<ZipEntry>& entries, std::string* error);

// The checked content of a file entry: stored data stay in the archive
// buffer, deflated data are inflated into a buffer of their declared size.
struct ZipEntryData {
    std::unique_ptr<uint8_t[]> inflated;
    std::span<const uint8_t> bytes;
};

// Finds the entry's payload through its local header, inflates it when it is
// deflated, and compares its CRC-32 with the record's. False with the message
// (naming the entry where the fault is its content).
bool read_zip_entry(std::span<const uint8_t> archive, const ZipEntry& entry, ZipEntryData& data, std::string* error);

} // namespace CorvalithV4
