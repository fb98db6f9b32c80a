// Mod package archives, which come from anywhere: the ZIP reader and the
// inflater on any bytes, in memory as the installer uses them. An accepted
// directory keeps its limits and every name stays inside the folder it is
// joined to; an entry read is exactly its declared size with its CRC-32; and
// where both inflate a deflated payload to the declared size, ours and zlib's
// give the same bytes. (Neither answer decides the other's: we accept
// incomplete codes that zlib refuses, and refuse a block without distance
// codes that zlib accepts.)
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "mods/package_archive.h"
#include "runtime/core/psx_hash.h"

using namespace CorvalithV4;

namespace {

// zlib's answer for a raw DEFLATE payload of an entry, or null when zlib
// refuses it or gives another size.
std::unique_ptr<uint8_t[]> zlib_inflate(std::span<const uint8_t> payload, uint32_t size)
{
    auto out = std::make_unique_for_overwrite<uint8_t[]>(size + 1);
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) std::abort();
    stream.next_in = const_cast<uint8_t*>(payload.data());
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = out.get();
    stream.avail_out = size + 1; // room for one byte too many, to see it
    const bool ok = inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    return ok ? std::move(out) : nullptr;
}

// The payload of an entry after its local header, or an empty span with
// ok false when it does not lie inside the archive.
std::span<const uint8_t> payload_of(std::span<const uint8_t> archive, const ZipEntry& entry, bool& ok)
{
    ok = false;
    const size_t local = entry.local_header_offset;
    if (archive.size() < 30 || local > archive.size() - 30) return {};
    const uint8_t* header = archive.data() + local;
    const size_t start = local + 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8);
    if (start > archive.size() || archive.size() - start < entry.compressed_size) return {};
    ok = true;
    return archive.subspan(start, entry.compressed_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> archive(data, size);
    std::vector<ZipEntry> entries;
    std::string error;
    if (!read_zip_directory(archive, entries, &error)) {
        if (error.empty() || !entries.empty()) __builtin_trap();
        return 0;
    }
    if (entries.size() > 4096) __builtin_trap();
    uint64_t expanded = 0;
    const std::filesystem::path base = "/staging/install-1";
    for (const ZipEntry& entry : entries) {
        expanded += entry.uncompressed_size;
        if (entry.name.find('\\') != std::string::npos) __builtin_trap();
        if (entry.directory != (!entry.name.empty() && entry.name.back() == '/')) __builtin_trap();
        const std::filesystem::path joined = (base / entry.name).lexically_normal();
        const auto [base_end, joined_at] = std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
        if (base_end != base.end() || joined_at == joined.end()) __builtin_trap();
    }
    if (expanded > 0x10000000) __builtin_trap();

    for (const ZipEntry& entry : entries) {
        if (entry.directory) continue;
        ZipEntryData content;
        if (read_zip_entry(archive, entry, content, &error)) {
            if (content.bytes.size() != entry.uncompressed_size) __builtin_trap();
            if (psx_crc32(content.bytes.data(), content.bytes.size()) != entry.crc32) __builtin_trap();
        }
        // The inflater against zlib, whatever the checksum says.
        bool found = false;
        const std::span<const uint8_t> payload = payload_of(archive, entry, found);
        if (!found || entry.method != 8 || entry.uncompressed_size > (16u << 20)) continue;
        auto ours = std::make_unique_for_overwrite<uint8_t[]>(entry.uncompressed_size);
        const bool inflated = inflate_exact(payload, ours.get(), entry.uncompressed_size);
        const auto reference = zlib_inflate(payload, entry.uncompressed_size);
        if (inflated && reference && std::memcmp(reference.get(), ours.get(), entry.uncompressed_size) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
