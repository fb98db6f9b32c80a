// The ROM patch formats, applied in memory: IPS with its 32-bit-offset
// variant IPS32, and BPS. Every size a patch names is outside input: sizes and
// positions are computed in 64 bits with each sum checked against the bytes
// that exist, and no output larger than the limit (kRomPatchMaxBytes unless a
// test or the fuzzer names a smaller one) is ever allocated.
// IPS's truncation extension and BPS's metadata are not interpreted.
#include <cstdlib>
#include <cstring>

#include "launcher/model/launcher_tools.h"

namespace {

// Three little-endian 32-bit values. Numbers and actions are read only up to where they begin, so
// a damaged patch cannot have its checksums taken for actions.
constexpr size_t kBpsFooterBytes = 12; // source, target and patch CRC-32
// Starting capacity when there is no source. It must not be 0, because span() grows by doubling
// and would never get past it.
constexpr size_t kIpsEmptyCapacity = 4096;

// Most significant byte first, as IPS stores its fields: 01 02 03 gives 0x010203. At most 4 bytes
// fit the result, and the caller must have checked that they exist.
uint32_t read_be(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

uint32_t read_le32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t is promoted to int, where a top byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool has_magic(const uint8_t* patch, size_t length, const char* magic)
{
    const size_t size = std::strlen(magic);
    return patch && length >= size && std::memcmp(patch, magic, size) == 0;
}

// Clears the outputs a caller handed in; false when either is missing.
bool start_outputs(uint8_t** out, size_t* out_length)
{
    if (!out || !out_length) return false;
    *out = nullptr;
    *out_length = 0;
    return true;
}

// The IPS output: the source copy that records write into.
struct IpsOutput {
    uint8_t* bytes = nullptr;
    // Bytes below length hold defined content; those from length to capacity are uninitialised
    // until span() clears them. length never exceeds capacity.
    uint64_t length = 0;
    uint64_t capacity = 0;
    uint64_t limit = 0;

    // Frees the buffer on each early return of ips_apply_within. On success the pointer is set to
    // null first, which makes this a no-op.
    ~IpsOutput() { std::free(bytes); }

    // Makes [offset, offset + count) writable: the capacity doubles until it
    // fits, and a gap after the current end reads as zeros.
    uint8_t* span(uint64_t offset, uint64_t count)
    {
        const uint64_t end = offset + count; // offset < 2^32 and count < 2^16: no overflow
        if (end > limit) return nullptr;
        if (end > capacity) {
            uint64_t grown = capacity;
            while (grown < end) grown *= 2;
            // end has already passed the limit test, so the clamped capacity still holds it. From
            // 4096 with end 10000, doubling gives 16384, or the limit if that is smaller.
            if (grown > limit) grown = limit;
            // realloc may move the block, so a pointer from an earlier span() call is stale after
            // this one. The result goes to a separate variable because on failure the old block
            // stays allocated and the destructor must still find it.
            auto* larger = static_cast<uint8_t*>(std::realloc(bytes, grown));
            if (!larger) return nullptr;
            bytes = larger;
            capacity = grown;
        }
        if (end > length) {
            // With length 100, a record of 10 bytes at offset 120 clears 100 to 129. The caller
            // then fills 120 to 129, and the gap from 100 to 119 stays zero.
            std::memset(bytes + length, 0, end - length);
            length = end;
        }
        return bytes + offset;
    }
};

int ips_apply_within(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                     uint8_t** out, size_t* out_length, uint64_t max_bytes)
{
    if (!start_outputs(out, out_length)) return 0;
    if ((!source && source_length > 0) || !patch || patch_length <= 4) return 0;
    int offset_bytes = 0;
    const char* marker = nullptr;
    // The smallest patch is the 5-byte magic and the end marker: 8 bytes here, 9 for IPS32 with
    // its longer marker.
    if (has_magic(patch, patch_length, "PATCH") && patch_length >= 8) {
        offset_bytes = 3;
        marker = "EOF";
    } else if (has_magic(patch, patch_length, "IPS32") && patch_length >= 9) {
        offset_bytes = 4;
        marker = "EEOF";
    } else {
        return 0;
    }
    const size_t marker_length = std::strlen(marker);
    if (source_length > max_bytes) return 0;

    IpsOutput output;
    output.limit = max_bytes;
    output.capacity = source_length > 0 ? source_length : kIpsEmptyCapacity;
    output.bytes = static_cast<uint8_t*>(std::malloc(output.capacity));
    if (!output.bytes) return 0;
    if (source_length > 0) std::memcpy(output.bytes, source, source_length);
    output.length = source_length;

    size_t position = 5;
    for (;;) {
        const size_t left = patch_length - position;
        // The marker is tested before a record is read, so in IPS the offset 0x454F46, whose bytes
        // spell "EOF", always ends the patch. Bytes after the marker are not looked at.
        if (left >= marker_length && std::memcmp(patch + position, marker, marker_length) == 0) break;
        if (left < static_cast<size_t>(offset_bytes) + 2) return 0;
        const uint64_t offset = read_be(patch + position, offset_bytes);
        const uint32_t size = read_be(patch + position + offset_bytes, 2);
        position += offset_bytes + 2;
        if (size > 0) {
            if (patch_length - position < size) return 0;
            uint8_t* target = output.span(offset, size);
            if (!target) return 0;
            std::memcpy(target, patch + position, size);
            position += size;
        } else {
            // Size 0 marks a run: a 2-byte count and one fill byte follow. The IPS record 00 00 10
            // 00 00 00 04 FF writes four FF bytes at offset 16.
            if (patch_length - position < 3) return 0;
            const uint32_t count = read_be(patch + position, 2);
            const uint8_t fill = patch[position + 2];
            position += 3;
            // An empty run skips span(), so its offset alone cannot lengthen the output.
            if (count > 0) {
                uint8_t* target = output.span(offset, count);
                if (!target) return 0;
                std::memset(target, fill, count);
            }
        }
        // A patch may simply stop after its last whole record.
        if (patch_length - position < static_cast<size_t>(offset_bytes)) break;
    }
    *out = output.bytes;
    *out_length = output.length;
    // The caller owns the buffer from here; without this the destructor would free what *out
    // points to.
    output.bytes = nullptr;
    return 1;
}

} // namespace

// Each byte carries 7 bits, lowest group first, and a set top bit marks the last byte. The place
// value is also added after each byte that is not the last, so that no value has two spellings: 80
// is 0, FF is 127, 00 80 is 128 and 00 81 is 256. On failure *position and *value are left
// unchanged.
int bps_read_number(const uint8_t* patch, size_t end, size_t* position, uint64_t* value)
{
    if (!patch || !position || !value) return 0;
    uint64_t number = 0;
    uint64_t shift = 1;
    size_t at = *position;
    for (int count = 1;; ++count) {
        if (at >= end) return 0;
        const uint8_t byte = patch[at++];
        uint64_t part = 0;
        if (__builtin_mul_overflow(static_cast<uint64_t>(byte & 0x7F), shift, &part) ||
            __builtin_add_overflow(number, part, &number))
            return 0;
        if (byte & 0x80) break;
        // Ten bytes reach 2^64: a longer number cannot fit.
        if (count == 10) return 0;
        // Nine shifts bring the place value to 2^63. The count test above stops a tenth, which
        // would shift it out to 0.
        shift <<= 7;
        if (__builtin_add_overflow(number, shift, &number)) return 0;
    }
    *position = at;
    *value = number;
    return 1;
}

namespace {

int bps_apply_within(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                     uint8_t** out, size_t* out_length, uint64_t max_bytes)
{
    if (!start_outputs(out, out_length)) return 0;
    // A patch needs at least 19 bytes: 4 of magic, three numbers of one byte or more, and the
    // 12-byte footer. This also keeps the footer subtraction below from wrapping.
    if (!patch || patch_length <= 18 || (!source && source_length > 0)) return 0;
    if (!has_magic(patch, patch_length, "BPS1")) return 0;

    const size_t footer = patch_length - kBpsFooterBytes;
    const uint32_t source_crc = read_le32(patch + footer);
    const uint32_t target_crc = read_le32(patch + footer + 4);
    const uint32_t patch_crc = read_le32(patch + footer + 8);
    // The patch's own checksum covers all but its last four bytes, including the other two
    // checksums, and is compared before any number is parsed.
    if (orbelui_crc32_compute(patch, patch_length - 4) != patch_crc) return 0;
    if (orbelui_crc32_compute(source, source_length) != source_crc) return 0;

    size_t position = 4;
    uint64_t source_size = 0;
    uint64_t target_size = 0;
    uint64_t metadata_size = 0;
    if (!bps_read_number(patch, footer, &position, &source_size) ||
        !bps_read_number(patch, footer, &position, &target_size) ||
        !bps_read_number(patch, footer, &position, &metadata_size))
        return 0;
    // position is at most footer after the reads, so the subtraction cannot wrap. The target size
    // is tested here because the allocation below relies on it.
    if (source_size != source_length || target_size > max_bytes || metadata_size > footer - position)
        return 0;
    position += metadata_size;

    // malloc(0) may return null, which would make a valid empty target look like a failed
    // allocation.
    auto* target = static_cast<uint8_t*>(std::malloc(target_size > 0 ? target_size : 1));
    if (!target) return 0;
    auto reject = [target] {
        std::free(target);
        return 0;
    };

    uint64_t written = 0;
    // Both cursors keep their place between actions: each copy's distance counts from where the
    // last copy of its kind ended, not from the output position.
    uint64_t source_cursor = 0;
    uint64_t target_cursor = 0;
    while (written < target_size) {
        uint64_t action = 0;
        if (!bps_read_number(patch, footer, &position, &action)) return reject();
        // The low two bits are the action and the rest is the length less one: 13 is action 1 with
        // length 4. A length is therefore at least 1, and every action moves the output forward.
        const uint64_t length = (action >> 2) + 1;
        // This one test keeps the writes of all four actions inside the target; the cases below
        // only have to check what they read.
        if (length > target_size - written) return reject();
        switch (action & 3) {
        case 0: // source read: the source's bytes at the output position
            if (written > source_length || length > source_length - written) return reject();
            std::memcpy(target + written, source + written, length);
            break;
        case 1: // target read: bytes carried in the patch
            if (length > footer - position) return reject();
            std::memcpy(target + written, patch + position, length);
            position += length;
            break;
        case 2:
        case 3: {
            uint64_t relative = 0;
            if (!bps_read_number(patch, footer, &position, &relative)) return reject();
            const uint64_t distance = relative >> 1;
            // A reference, so that the move below and the copy's own advance carry over to the
            // next action of the same kind.
            uint64_t& cursor = (action & 3) == 2 ? source_cursor : target_cursor;
            // The lowest bit is the direction, the rest the distance: 9 moves back by 4, 8 moves
            // forward by 4.
            if (relative & 1) {
                if (distance > cursor) return reject();
                cursor -= distance;
            } else if (__builtin_add_overflow(cursor, distance, &cursor)) {
                return reject();
            }
            if ((action & 3) == 2) {
                if (cursor > source_length || length > source_length - cursor) return reject();
                std::memcpy(target + written, source + cursor, length);
                cursor += length;
            } else {
                // Byte by byte: a run that overlaps what it writes repeats it.
                if (cursor >= written) return reject();
                // Cursor and output position advance together, so a cursor that starts below
                // written reads only bytes already set. With "AB" written, cursor 0 and length 4,
                // the target becomes "ABABAB"; memcpy does not allow such an overlap.
                for (uint64_t i = 0; i < length; ++i) target[written + i] = target[cursor++];
            }
            break;
        }
        }
        written += length;
    }
    // The actions must end exactly at the footer: bytes left over after the target is full refuse
    // the patch even if the output is right.
    if (position != footer || orbelui_crc32_compute(target, target_size) != target_crc) return reject();
    *out = target;
    *out_length = target_size;
    return 1;
}

} // namespace

int ips_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length)
{
    return ips_apply_within(source, source_length, patch, patch_length, out, out_length, kRomPatchMaxBytes);
}

int bps_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length)
{
    return bps_apply_within(source, source_length, patch, patch_length, out, out_length, kRomPatchMaxBytes);
}

int rom_patch_apply_within(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                           uint8_t** out, size_t* out_length, uint64_t max_bytes)
{
    if (has_magic(patch, patch_length, "BPS1"))
        return bps_apply_within(source, source_length, patch, patch_length, out, out_length, max_bytes);
    // A null, short or unknown patch also comes here, so the outputs are cleared before it is
    // refused.
    return ips_apply_within(source, source_length, patch, patch_length, out, out_length, max_bytes);
}

int rom_patch_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                    uint8_t** out, size_t* out_length)
{
    return rom_patch_apply_within(source, source_length, patch, patch_length, out, out_length, kRomPatchMaxBytes);
}
