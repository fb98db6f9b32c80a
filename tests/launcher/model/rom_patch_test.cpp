// The ROM patch formats: IPS and IPS32 records and runs (growing the image,
// ending with or without the marker), BPS actions with every check, the
// number reader, and patches that name outputs far larger than any cartridge.
// Fixtures come from the test encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "launcher/model/launcher_tools.h"
#include "tests/launcher/model/rom_patch_encoder.h"

namespace launcher_test {
namespace {

using Applier = int (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t**, size_t*);

const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The applier's output, or nothing when it refused; a refusal must leave the
// outputs cleared.
std::optional<std::string> apply(Applier applier, const std::string& source, const std::string& patch)
{
    // Both outputs start with values a refusal may not leave behind, so an applier that returned 0
    // without touching them would fail the two checks below.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t length = 12345;
    if (!applier(bytes(source), source.size(), bytes(patch), patch.size(), &out, &length)) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
        return std::nullopt;
    }
    // A successful result needs a buffer even when it is empty: the BPS cases with a target of 0
    // bytes come through here too.
    EXPECT_NE(out, nullptr);
    std::string result(reinterpret_cast<const char*>(out), length);
    std::free(out);
    return result;
}

// Byte i is i * 13 + seed cut to 8 bits, so pattern(64, 5) starts 5, 18, 31. As 13 is odd, 256
// bytes pass before a value repeats.
std::string pattern(size_t size, uint8_t seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 13 + seed);
    return text;
}

std::string zeros(size_t count) { return std::string(count, '\0'); }

struct Case {
    const char* what;
    std::string source;
    std::string patch;
    std::optional<std::string> expected; // nullopt: refused
};

// Runs the table through the format's own applier and again through rom_patch_apply, so it suits
// cases whose outcome is the same for both.
void run_cases(Applier applier, const Case* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(apply(applier, c.source, c.patch), c.expected) << c.what;
        // rom_patch_apply picks the same reader by the magic.
        EXPECT_EQ(apply(rom_patch_apply, c.source, c.patch), c.expected) << c.what << " (by magic)";
    }
}

// ---- IPS and IPS32 ----

TEST(RomPatchIps, records_and_runs_write_into_a_copy_of_the_source)
{
    const std::string src = "ABCDEFGH";
    // The source has 8 bytes, which decides what grows: a record at 11 leaves bytes 8 to 10 as
    // zeros and makes 14 bytes. The run of count 0 at 20 must not grow the image, because growth
    // follows the bytes written and not the offset named.
    const Case cases[] = {
        {"a record overwrites inside the source", src, IpsPatch().record(2, "xy").with_end(), "ABxyEFGH"},
        {"a run fills its count", src, IpsPatch().run(1, 3, '-').with_end(), "A---EFGH"},
        {"records apply in order, later ones over earlier", src,
         IpsPatch().record(0, "1234").record(2, "zz").with_end(), "12zzEFGH"},
        {"no records", src, IpsPatch().with_end(), src},
        {"without EOF, the last record ending the file applies", src, IpsPatch().record(7, "!").without_end(),
         "ABCDEFG!"},
        {"two stray bytes after the last record are ignored", src, IpsPatch().record(0, "a").raw("EO").without_end(),
         "aBCDEFGH"},
        {"bytes after EOF are not read", src, IpsPatch().record(0, "a").with_end() + std::string("\0\0\1\0", 4),
         "aBCDEFGH"},
        {"a record past the end grows the image and zero-fills the gap", src, IpsPatch().record(11, "end").with_end(),
         src + zeros(3) + "end"},
        {"a run past the end grows it too", src, IpsPatch().run(9, 2, 'r').with_end(), src + zeros(1) + "rr"},
        {"an empty source is grown from nothing", "", IpsPatch().record(3, "ab").with_end(), zeros(3) + "ab"},
        {"a run of count 0 writes nothing", src, IpsPatch().run(20, 0, 'q').with_end(), src},
        {"IPS32 reads 4-byte offsets and ends at EEOF", src, IpsPatch(true).record(0x0000'0005, "45").with_end(),
         "ABCDE45H"},
        {"IPS32 without its marker", src, IpsPatch(true).record(8, "+").without_end(), src + "+"},
    };
    run_cases(ips_apply, cases, std::size(cases));
}

TEST(RomPatchIps, a_4_byte_offset_reaches_beyond_16_mib)
{
    // The offset needs a fourth byte. A reader that dropped it would write Z at offset 1 and
    // return "sZc"; the right image has offset + 1 bytes, hence 0x01000002.
    const auto out = apply(ips_apply, "src", IpsPatch(true).record(0x0100'0001, "Z").with_end());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 0x0100'0002u);
    EXPECT_EQ(out->substr(0, 3), "src");
    EXPECT_EQ(out->find_first_not_of('\0', 3), 0x0100'0001u);
    EXPECT_EQ(out->back(), 'Z');
}

TEST(RomPatchIps, malformed_patches_are_refused)
{
    const std::string src = "ABCDEFGH";
    // The wrong magic with EOF and the lone offset are both 8 bytes, long enough to get past the
    // length check. Magic, offset and size take 10 bytes, so cutting at 11 leaves one of four data
    // bytes; a whole run takes 13, so cutting at 12 drops the fill.
    const Case cases[] = {
        {"another magic", src, "PATCx" + std::string("EOF"), std::nullopt},
        {"four bytes", src, "PATC", std::nullopt},
        {"IPS shorter than 8 bytes", src, "PATCHEO", std::nullopt},
        {"IPS32 shorter than 9 bytes", src, "IPS32EEO", std::nullopt},
        {"a record's data runs past the patch", src, IpsPatch().record(0, "abcd").without_end().substr(0, 11),
         std::nullopt},
        {"a record header without its size", src, IpsPatch().raw(std::string("\0\0\1", 3)).without_end(),
         std::nullopt},
        {"a run without its fill byte", src, IpsPatch().run(0, 2, 'x').without_end().substr(0, 12), std::nullopt},
    };
    run_cases(ips_apply, cases, std::size(cases));
}

TEST(RomPatchIps, outputs_beyond_the_size_limit_are_refused_before_allocation)
{
    // The cases below use the limit as an IPS32 offset, so it has to fit in 32 bits; otherwise the
    // cast could cut it to a small, acceptable number.
    static_assert(kRomPatchMaxBytes < 0xFFFF'FFFFu);
    const uint32_t limit = static_cast<uint32_t>(kRomPatchMaxBytes);
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which 32 bits would keep as 0x10, and 0xFFFFFFFF + 0xFFFF
    // would become 0xFFFE. The last two cases end at limit + 1, the smallest size over it.
    const Case cases[] = {
        // A 32-bit sum of offset and size wraps to a small number here.
        {"a huge IPS32 offset", "src", IpsPatch(true).record(0xFFFF'FFF0u, std::string(0x20, 'x')).with_end(),
         std::nullopt},
        {"the largest offset with the largest size", "src",
         IpsPatch(true).record(0xFFFF'FFFFu, std::string(0xFFFF, 'x')).with_end(), std::nullopt},
        {"one byte past the limit", "src", IpsPatch(true).record(limit, "x").with_end(), std::nullopt},
        {"a run ending one byte past the limit", "src", IpsPatch(true).run(limit - 1, 2, 'r').with_end(),
         std::nullopt},
    };
    run_cases(ips_apply, cases, std::size(cases));
}

TEST(RomPatchApply, outputs_up_to_the_limit_are_made_and_one_byte_more_is_refused)
{
    constexpr uint64_t limit = 64;
    // Fixes the limit so that the call has the signature apply() takes. A lambda converts to a
    // plain function pointer only without captures, which works because limit is a constexpr used
    // as a constant.
    const Applier within_64 = [](const uint8_t* source, size_t source_length, const uint8_t* patch,
                                 size_t patch_length, uint8_t** out, size_t* out_length) {
        return rom_patch_apply_within(source, source_length, patch, patch_length, out, out_length, limit);
    };
    const std::string src(60, 's');
    const std::string at_limit = src + "abcd";
    // What counts is where the output ends: the record at 62 ends at 64, the one at 63 and the run
    // of 5 at 60 end at 65. The 65-byte source is refused although its patch writes nothing.
    const Case cases[] = {
        {"an IPS record ending at the limit", src, IpsPatch().record(62, "cd").with_end(), src + zeros(2) + "cd"},
        {"an IPS record ending one byte later", src, IpsPatch().record(63, "cd").with_end(), std::nullopt},
        {"an IPS32 run ending one byte later", src, IpsPatch(true).run(60, 5, 'r').with_end(), std::nullopt},
        {"a source larger than the limit", std::string(65, 's'), IpsPatch().with_end(), std::nullopt},
        {"a BPS target of the limit", src, BpsPatch(60, 64).source_read(60).target_read("abcd").finish(src, at_limit),
         at_limit},
        {"a BPS target one byte larger", src,
         BpsPatch(60, 65).source_read(60).target_read("abcde").finish(src, at_limit + "e"), std::nullopt},
    };
    // run_cases does not fit here: it would repeat the table through rom_patch_apply, which is not
    // given the limit of 64.
    for (const Case& c : cases) EXPECT_EQ(apply(within_64, c.source, c.patch), c.expected) << c.what;
}

TEST(RomPatchIps, missing_buffers_are_refused)
{
    const std::string patch = IpsPatch().record(0, "a").with_end();
    uint8_t* out = nullptr;
    size_t length = 0;
    // Called directly, because apply() cannot pass a null output pointer. A null source is refused
    // for the length 2 beside it; with length 0, further down, it is accepted.
    EXPECT_EQ(ips_apply(bytes("ab"), 2, bytes(patch), patch.size(), nullptr, &length), 0);
    EXPECT_EQ(ips_apply(bytes("ab"), 2, bytes(patch), patch.size(), &out, nullptr), 0);
    EXPECT_EQ(ips_apply(nullptr, 2, bytes(patch), patch.size(), &out, &length), 0);
    EXPECT_EQ(ips_apply(bytes("ab"), 2, nullptr, patch.size(), &out, &length), 0);
    ASSERT_EQ(ips_apply(nullptr, 0, bytes(patch), patch.size(), &out, &length), 1) << "an empty source may be null";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "a");
    std::free(out);
}

// ---- BPS ----

TEST(RomPatchBps, every_action_builds_the_target)
{
    const std::string src = "0123456789";
    // "01" source read, "ab" carried, "78" and "45" by source copies moving
    // forward and back, "45" again and a run "555" by target copies (the
    // second starts one byte behind the output).
    const std::string target = "01ab784545555";
    // Source and target copies move separate cursors, each starting at 0 and left behind the bytes
    // it copied. Source: +7 reads "78" and stops at 9, then -5 gives 4 for "45". Target: +6 reads
    // "45" and stops at 8, then +1 gives 9 while the output ends at 10, so that copy goes on into
    // bytes it has just written.
    const std::string patch = BpsPatch(src.size(), target.size(), "{\"meta\":1}")
                                  .source_read(2)
                                  .target_read("ab")
                                  .source_copy(7, 2)
                                  .source_copy(-5, 2)
                                  .target_copy(6, 2)
                                  .target_copy(1, 3)
                                  .finish(src, target);
    EXPECT_EQ(apply(bps_apply, src, patch), target);
    EXPECT_EQ(apply(rom_patch_apply, src, patch), target);
}

TEST(RomPatchBps, a_target_copy_with_offset_minus_one_repeats_the_previous_byte)
{
    // The target cursor ends each copy one byte behind the output's end, so
    // -1 after "abb" reads "bb" and then the bytes it writes itself.
    const std::string target = "a" + std::string(305, 'b');
    // The first copy leaves the cursor at 2 with 3 bytes written. -1 takes it to 1 for 3 bytes,
    // the last written by this same copy, leaving 4 and 6. +1 then reads from 5 for 300 bytes,
    // giving 306. Copying has to run forward byte by byte; moving the range as one block would
    // read bytes not yet written.
    const std::string patch = BpsPatch(0, target.size())
                                  .target_read("ab")
                                  .target_copy(1, 1)
                                  .target_copy(-1, 3)
                                  .target_copy(1, 300)
                                  .finish("", target);
    EXPECT_EQ(apply(bps_apply, "", patch), target);
}

TEST(RomPatchBps, a_source_with_one_changed_byte_is_refused_by_its_crc)
{
    const std::string src = pattern(64, 5);
    std::string changed = src;
    // Byte 40 lies outside the 32 bytes the patch reads, so the output would still be right; the
    // CRC over the whole source is what tells.
    changed[40] ^= 0x01;
    const std::string target = src.substr(0, 32) + "tail";
    const std::string patch = BpsPatch(src.size(), target.size()).source_read(32).target_read("tail").finish(src, target);
    EXPECT_EQ(apply(bps_apply, src, patch), target);
    EXPECT_EQ(apply(bps_apply, changed, patch), std::nullopt);
}

TEST(RomPatchBps, malformed_or_mismatching_patches_are_refused)
{
    const std::string src = "0123456789";
    const std::string t4 = "0123";
    // source_read() returns a reference to the temporary, so good has to be a copy; a reference
    // would dangle after this statement.
    const BpsPatch good = BpsPatch(src.size(), 4).source_read(4);
    std::string flipped_body = good.finish(src, t4);
    // Byte 6 is the metadata size, after four bytes of magic and one each for the sizes 10 and 4.
    // 0x80 becomes 0xC0, which reads as 64, while the footer keeps the CRC of the unchanged patch.
    flipped_body[6] ^= 0x40;
    // 18 bytes is one short of the least a BPS patch can be: 4 of magic, three one-byte numbers
    // and 12 of CRCs make 19. The raw target read is a hand-made action of length 4 and command 1
    // with two bytes before the footer. The source copy at 8 would end at 12 of 10, and the target
    // copy at 2 starts just where the output ends.
    const Case cases[] = {
        {"the good patch applies", src, good.finish(src, t4), t4},
        {"a wrong target CRC", src, good.finish(psx_crc32(src.data(), src.size()), 0x1234), std::nullopt},
        {"a changed byte under the patch CRC", src, flipped_body, std::nullopt},
        {"a patch of 18 bytes", src, std::string("BPS1") + std::string(14, '\x80'), std::nullopt},
        {"a source size other than the source's", "012345678", BpsPatch(10, 4).source_read(4).finish("012345678", t4),
         std::nullopt},
        {"metadata is skipped", src, BpsPatch(src.size(), 0, "abc").finish(src, ""), ""},
        {"metadata running into the footer", src, BpsPatch(src.size(), 0, "abc", 4).finish(src, ""), std::nullopt},
        {"actions stopping short of the footer", src, BpsPatch(src.size(), 4).source_read(4).raw("!").finish(src, t4),
         std::nullopt},
        {"an action longer than the target left", src, BpsPatch(src.size(), 4).source_read(5).finish(src, t4),
         std::nullopt},
        {"a source read past the source", "01", BpsPatch(2, 4).target_read("01").source_read(2).finish("01", t4),
         std::nullopt},
        {"a target read past the footer", src, BpsPatch(src.size(), 4).raw(bps_number(3 << 2 | 1)).raw("01")
                                                   .finish(src, t4),
         std::nullopt},
        {"a source copy to a negative cursor", src, BpsPatch(src.size(), 4).source_copy(-1, 4).finish(src, t4),
         std::nullopt},
        {"a source copy running past the source", src, BpsPatch(src.size(), 4).source_copy(8, 4).finish(src, "89??"),
         std::nullopt},
        {"a target copy of bytes not yet written", src,
         BpsPatch(src.size(), 4).source_read(2).target_copy(2, 2).finish(src, "0101"), std::nullopt},
        {"an empty target", src, BpsPatch(src.size(), 0).finish(src, ""), ""},
    };
    run_cases(bps_apply, cases, std::size(cases));
}

TEST(RomPatchBps, targets_beyond_the_size_limit_are_refused_before_allocation)
{
    // The header alone names the size, so it has to be refused there, before the one byte of data
    // matters. UINT64_MAX would wrap to 0 if 1 were added to it.
    const Case cases[] = {
        {"a 2^60 target", "", BpsPatch(0, uint64_t{1} << 60).target_read("x").finish(0, 0), std::nullopt},
        {"the largest number", "", BpsPatch(0, UINT64_MAX).target_read("x").finish(0, 0), std::nullopt},
        {"one byte past the limit", "", BpsPatch(0, kRomPatchMaxBytes + 1).target_read("x").finish(0, 0),
         std::nullopt},
    };
    run_cases(bps_apply, cases, std::size(cases));
}

TEST(RomPatchBps, numbers_are_read_up_to_64_bits)
{
    struct NumberCase {
        const char* what;
        std::string encoded;
        std::optional<uint64_t> value;
    };
    // 127 is the byte FF and 128 is 00 80, because each further byte counts from one more. Nine
    // zero bytes and 0x80 add 2^7, 2^14 and so on up to 2^63. 0x81 would add a second 2^63, an
    // eleventh byte needs 2^70, and nine 7F bytes bring 2^63 - 1 on top of those steps, so these
    // three pass 64 bits.
    const NumberCase cases[] = {
        {"zero", bps_number(0), 0},
        {"one byte's largest", bps_number(127), 127},
        {"two bytes' smallest", bps_number(128), 128},
        {"2^60", bps_number(uint64_t{1} << 60), uint64_t{1} << 60},
        {"the largest", bps_number(UINT64_MAX), UINT64_MAX},
        {"ten bytes ending in exactly 0x80", std::string(9, '\0') + "\x80", 0x8102'0408'1020'4080u},
        {"a tenth byte adding more", std::string(9, '\0') + "\x81", std::nullopt},
        {"eleven bytes", std::string(10, '\0') + "\x80", std::nullopt},
        {"nine full bytes and an end overflow", std::string(9, '\x7F') + "\x80", std::nullopt},
        {"no end before the limit", std::string(3, '\x01'), std::nullopt},
    };
    for (const NumberCase& c : cases) {
        // 0x81 has the end bit set, so a reader that ran past the given length would find an end
        // and accept the unfinished number.
        const std::string area = c.encoded + "\x81"; // a next number the reader must not touch
        size_t position = 0;
        uint64_t value = 42;
        // On success position moves just past the number; on failure it must stay at 0, so a
        // caller does not go on from the middle of a broken number.
        const int ok = bps_read_number(bytes(area), c.encoded.size(), &position, &value);
        ASSERT_EQ(ok == 1, c.value.has_value()) << c.what;
        if (c.value) {
            EXPECT_EQ(value, *c.value) << c.what;
            EXPECT_EQ(position, c.encoded.size()) << c.what;
        } else {
            EXPECT_EQ(position, 0u) << c.what;
        }
    }
}

TEST(RomPatchApply, the_magic_picks_the_reader_and_anything_else_is_refused)
{
    const std::string src = "ABCD";
    EXPECT_EQ(apply(rom_patch_apply, src, IpsPatch().record(0, "z").with_end()), "zBCD");
    EXPECT_EQ(apply(rom_patch_apply, src, IpsPatch(true).record(1, "z").with_end()), "AzCD");
    EXPECT_EQ(apply(rom_patch_apply, src, BpsPatch(4, 2).source_read(2).finish(src, "AB")), "AB");
    // The last three inputs have no magic to go by: an unknown name, three bytes that are too
    // short for one, and nothing.
    EXPECT_EQ(apply(rom_patch_apply, src, "UPS1 not a format we read"), std::nullopt);
    EXPECT_EQ(apply(rom_patch_apply, src, "BPS"), std::nullopt);
    EXPECT_EQ(apply(rom_patch_apply, src, ""), std::nullopt);
}

} // namespace
} // namespace launcher_test
