// Test support for the archive tests: package archives made at test time by
// Debian's zip and by Python's zipfile, the places of their records for
// patching them byte by byte, and a DEFLATE bit writer for streams that no
// compressor would write.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/mods/mods_test_support.h"

namespace archive_test {

using namespace mods_test;
using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes read_bytes(const fs::path& path) { return bytes_of(read_file(path)); }

inline void write_bytes(const fs::path& path, const Bytes& bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Runs args (args[0] an absolute path) in folder with its output discarded;
// true when it exits with 0.
inline bool run_tool(const std::vector<std::string>& args, const fs::path& folder)
{
    std::vector<char*> argv;
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || chdir(folder.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Debian's zip run over the content of folder: the archive's names are
// relative to it, with entries for the sub-folders.
inline Bytes zip_folder(const fs::path& folder)
{
    const fs::path archive = folder.parent_path() / (folder.filename().string() + ".zip");
    fs::remove(archive);
    EXPECT_TRUE(run_tool({"/usr/bin/zip", "-q", "-r", archive.string(), "."}, folder)) << "zip failed";
    Bytes bytes = read_bytes(archive);
    fs::remove(archive);
    return bytes;
}

// One entry for zipfile: stored (0), deflated (8) or any other method it knows.
struct Entry {
    std::string name;
    std::string data;
    int method = 8;
};

// An archive for Python's zipfile to write: the entries in order, then
// filler empty stored files "filler/<n>", and a comment of comment_length bytes.
struct ArchiveSpec {
    std::vector<Entry> entries;
    size_t comment_length = 0;
    size_t filler = 0;
};

// The archives written by Python's zipfile, all in one run of the
// interpreter, whose start is the slow part.
inline std::vector<Bytes> python_zips(const std::vector<ArchiveSpec>& specs, const fs::path& scratch)
{
    static const char* kScript = R"(import sys, warnings, zipfile
warnings.simplefilter("ignore")  # duplicate names are written on purpose
archive = None
def close():
    if archive:
        archive.comment = b"c" * comment_length
        for n in range(filler):
            archive.writestr("filler/%d" % n, b"")
        archive.close()
for line in open(sys.argv[1]):
    word = line.split()
    if word[0] == "archive":
        close()
        archive = zipfile.ZipFile(word[1], "w")
        comment_length, filler = int(word[2]), int(word[3])
    else:
        info = zipfile.ZipInfo(bytes.fromhex(word[1]).decode("latin-1"), date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = int(word[2])
        with open(word[3], "rb") as data:
            archive.writestr(info, data.read())
close()
)";
    fs::create_directories(scratch);
    std::string plan;
    size_t files = 0;
    for (size_t a = 0; a < specs.size(); ++a) {
        plan += "archive " + (scratch / ("out-" + std::to_string(a))).string() + " " +
                std::to_string(specs[a].comment_length) + " " + std::to_string(specs[a].filler) + "\n";
        for (const Entry& entry : specs[a].entries) {
            std::string hex;
            for (const unsigned char c : entry.name) {
                static const char* kDigits = "0123456789abcdef";
                hex += kDigits[c >> 4];
                hex += kDigits[c & 15];
            }
            const fs::path data = scratch / ("entry-" + std::to_string(files++));
            write_file(data, entry.data);
            plan += "entry " + hex + " " + std::to_string(entry.method) + " " + data.string() + "\n";
        }
    }
    write_file(scratch / "plan", plan);
    EXPECT_TRUE(run_tool({"/usr/bin/python3", "-I", "-S", "-c", kScript, (scratch / "plan").string()}, scratch))
        << "python zipfile failed";
    std::vector<Bytes> archives;
    for (size_t a = 0; a < specs.size(); ++a) archives.push_back(read_bytes(scratch / ("out-" + std::to_string(a))));
    fs::remove_all(scratch);
    return archives;
}

inline Bytes python_zip(const std::vector<Entry>& entries, const fs::path& scratch, size_t comment_length = 0,
                        size_t filler = 0)
{
    return python_zips({{entries, comment_length, filler}}, scratch).front();
}

inline uint32_t get_u32(const Bytes& bytes, size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint32_t{bytes[at + 3]} << 24);
}
inline uint16_t get_u16(const Bytes& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
inline void put_u32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void put_u16(Bytes& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Where the records of an archive without a comment lie, for patches.
struct ZipLayout {
    size_t end = 0;             // the end record
    std::vector<size_t> central; // each entry's central directory record
    std::vector<size_t> local;   // each entry's local header

    explicit ZipLayout(const Bytes& bytes)
    {
        end = bytes.size() - 22;
        EXPECT_EQ(get_u32(bytes, end), 0x06054b50u);
        size_t at = get_u32(bytes, end + 16);
        for (uint16_t i = 0; i < get_u16(bytes, end + 10); ++i) {
            central.push_back(at);
            local.push_back(get_u32(bytes, at + 42));
            at += 46 + get_u16(bytes, at + 28) + get_u16(bytes, at + 30) + get_u16(bytes, at + 32);
        }
    }

    // Fields of an entry's central record.
    size_t flags(size_t i) const { return central[i] + 8; }
    size_t method(size_t i) const { return central[i] + 10; }
    size_t crc(size_t i) const { return central[i] + 16; }
    size_t compressed_size(size_t i) const { return central[i] + 20; }
    size_t uncompressed_size(size_t i) const { return central[i] + 24; }
    size_t name_length(size_t i) const { return central[i] + 28; }
    size_t extra_length(size_t i) const { return central[i] + 30; }
    // The first byte of an entry's data.
    size_t payload(const Bytes& bytes, size_t i) const
    {
        return local[i] + 30 + get_u16(bytes, local[i] + 26) + get_u16(bytes, local[i] + 28);
    }
};

// DEFLATE's bit order: values go in from their lowest bit, Huffman codes
// from their first (highest) bit.
struct BitWriter {
    Bytes bytes;
    unsigned used = 8; // bits used in the last byte

    void put(uint32_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) put_bit((value >> i) & 1);
    }
    void put_code(uint32_t code, unsigned length)
    {
        for (unsigned i = length; i-- > 0;) put_bit((code >> i) & 1);
    }
    void put_bit(uint32_t bit)
    {
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        bytes.back() = static_cast<uint8_t>(bytes.back() | (bit << used++));
    }
};

// A dynamic block header whose code length code gives every one of its 19
// symbols a five-bit code, so that symbol s is written as s in five bits.
inline void dynamic_header(BitWriter& w, bool final, unsigned literal_count, unsigned distance_count)
{
    w.put(final, 1);
    w.put(2, 2);
    w.put(literal_count - 257, 5);
    w.put(distance_count - 1, 5);
    w.put(19 - 4, 4);
    for (int i = 0; i < 19; ++i) w.put(5, 3);
}

inline void put_lengths(BitWriter& w, const Bytes& lengths)
{
    for (const uint8_t length : lengths) w.put_code(length, 5);
}

// The canonical codes of code lengths, worked out as the format describes them.
inline std::vector<uint32_t> canonical_codes(const Bytes& lengths)
{
    uint32_t count[16] = {}, next[16] = {};
    for (const uint8_t length : lengths) ++count[length];
    count[0] = 0;
    for (unsigned bits = 1, code = 0; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol]) codes[symbol] = next[lengths[symbol]]++;
    }
    return codes;
}

// A dynamic block with these literal/length and distance code lengths whose
// body is written by body with the codes of the two tables.
using PutSymbol = std::function<void(unsigned)>;
inline Bytes dynamic_stream(const Bytes& literal_lengths, const Bytes& distance_lengths,
                            const std::function<void(BitWriter&, const PutSymbol&, const PutSymbol&)>& body)
{
    BitWriter w;
    dynamic_header(w, true, static_cast<unsigned>(literal_lengths.size()),
                   static_cast<unsigned>(distance_lengths.size()));
    put_lengths(w, literal_lengths);
    put_lengths(w, distance_lengths);
    const auto literal_codes = canonical_codes(literal_lengths);
    const auto distance_codes = canonical_codes(distance_lengths);
    body(
        w, [&](unsigned s) { w.put_code(literal_codes[s], literal_lengths[s]); },
        [&](unsigned s) { w.put_code(distance_codes[s], distance_lengths[s]); });
    return w.bytes;
}

} // namespace archive_test
