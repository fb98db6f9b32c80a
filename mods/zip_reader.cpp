// The ZIP side of package archives: the end record found from the end of
// the file, the central directory read record by record with every name,
// method and size checked before anything is extracted, and each entry's
// payload found through its local header and checked against its CRC-32.
// The central directory's sizes rule; the local header only says where the
// payload starts, so entries written with a data descriptor need nothing more.
#include <cstring>

#include "mods/mod_messages.h"
#include "mods/package_archive.h"
#include "mods/package_store.h"
#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// The end record and the longest comment it can carry.
constexpr size_t kEndSearchWindow = kEndSize + 0xFFFF;
constexpr uint32_t kMaxRecords = 4096;
constexpr uint64_t kExpansionLimit = 0x10000000; // 256 MiB

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 1;

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (uint32_t{le16(p + 2)} << 16); }

// The end record's position: at the very end when the archive has no
// comment, else the last signature inside the search window.
bool find_end_record(std::span<const uint8_t> archive, size_t& end)
{
    const size_t last = archive.size() - kEndSize;
    if (le32(archive.data() + last) == kEndSignature) {
        end = last;
        return true;
    }
    const size_t lowest = archive.size() > kEndSearchWindow ? archive.size() - kEndSearchWindow : 0;
    for (size_t at = last; at-- > lowest;) {
        if (le32(archive.data() + at) == kEndSignature) {
            end = at;
            return true;
        }
    }
    return false;
}

} // namespace

bool read_zip_directory(std::span<const uint8_t> archive, std::vector<ZipEntry>& entries, std::string* error)
{
    entries.clear();
    std::vector<ZipEntry> accepted;
    if (archive.size() < kEndSize) return fail(error, kMsgNotZip);
    size_t end = 0;
    if (!find_end_record(archive, end)) return fail(error, kMsgZipEndMissing);
    const uint8_t* data = archive.data();
    const uint32_t count = le16(data + end + 10);
    const uint64_t directory_size = le32(data + end + 12);
    const uint64_t directory_offset = le32(data + end + 16);
    if (count > kMaxRecords || directory_offset + directory_size > archive.size()) {
        return fail(error, kMsgZipDirectory);
    }

    uint64_t expanded = 0;
    size_t at = static_cast<size_t>(directory_offset);
    for (uint32_t index = 0; index < count; ++index) {
        if (archive.size() - at < kCentralSize || le32(data + at) != kCentralSignature) {
            return fail(error, kMsgZipRecord);
        }
        const uint8_t* record = data + at;
        ZipEntry entry;
        if (le16(record + 8) & kFlagEncrypted) return fail(error, kMsgZipEncrypted);
        entry.method = le16(record + 10);
        if (entry.method != kMethodStored && entry.method != kMethodDeflate) return fail(error, kMsgZipMethod);
        entry.crc32 = le32(record + 16);
        entry.compressed_size = le32(record + 20);
        entry.uncompressed_size = le32(record + 24);
        const size_t name_length = le16(record + 28);
        const size_t trailer = name_length + le16(record + 30) + le16(record + 32);
        entry.local_header_offset = le32(record + 42);
        if (archive.size() - at - kCentralSize < trailer) return fail(error, kMsgZipNameTruncated);

        entry.name.assign(reinterpret_cast<const char*>(record + kCentralSize), name_length);
        for (char& c : entry.name) {
            if (c == '\\') c = '/';
        }
        entry.directory = !entry.name.empty() && entry.name.back() == '/';
        const std::string tested = entry.directory ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
        if (!safe_archive_name(tested)) return fail(error, kMsgZipUnsafePath + entry.name);
        expanded += entry.uncompressed_size;
        if (expanded > kExpansionLimit) return fail(error, kMsgZipTooLarge);
        accepted.push_back(std::move(entry));
        at += kCentralSize + trailer;
    }
    entries = std::move(accepted);
    return true;
}

bool read_zip_entry(std::span<const uint8_t> archive, const ZipEntry& entry, ZipEntryData& data, std::string* error)
{
    const size_t size = archive.size();
    const size_t local = entry.local_header_offset;
    if (size < kLocalSize || local > size - kLocalSize || le32(archive.data() + local) != kLocalSignature) {
        return fail(error, kMsgZipLocal);
    }
    const uint8_t* header = archive.data() + local;
    const size_t start = local + kLocalSize + le16(header + 26) + le16(header + 28);
    if (start > size || size - start < entry.compressed_size) return fail(error, kMsgZipPayload);
    const std::span<const uint8_t> payload = archive.subspan(start, entry.compressed_size);

    data.inflated.reset();
    if (entry.method == kMethodDeflate) {
        // Not cleared first: a broken stream leaves the pages it never
        // reached untouched, however large the declared size.
        data.inflated = std::make_unique_for_overwrite<uint8_t[]>(entry.uncompressed_size);
        if (!inflate_exact(payload, data.inflated.get(), entry.uncompressed_size)) {
            return fail(error, kMsgZipInflate + entry.name);
        }
        data.bytes = std::span<const uint8_t>(data.inflated.get(), entry.uncompressed_size);
    } else {
        if (entry.compressed_size != entry.uncompressed_size) return fail(error, kMsgZipStoredSize);
        data.bytes = payload;
    }
    if (psx_crc32(data.bytes.data(), data.bytes.size()) != entry.crc32) {
        return fail(error, kMsgZipChecksum + entry.name);
    }
    return true;
}

} // namespace CorvalithV4
