// What a package adds to the plan and how the plan is checked as a whole:
// patches expanded into guarded writes (their order, predicates, encodings
// and sparse fields, on packages built in memory so that values no manifest
// or selection check would let through reach the encoder too), and, resolved
// from fixture mods folders, two packages whose writes, overlays, plugins,
// resources and derived discs meet.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/resolver_phases.h"
#include "tests/mods/resolver_test_support.h"

namespace {

using namespace resolver_test;
using Write = ModResolution::Write;

// Package "p": feature "f" (on) owns the integer option "n" (default 0);
// feature "off" is off.
ModPackage patch_package(std::vector<ModPatch> patches)
{
    // Built field by field, with no manifest reader in the way, so a test can hold patches and
    // option values that a reader might refuse.
    ModPackage package;
    package.id = "p";
    package.features.resize(2);
    package.features[0].id = "f";
    package.features[0].default_enabled = true;
    package.features[1].id = "off";
    // Values are kept as text whatever the option's type. With an empty selection the default "0"
    // applies, which is why a patch conditioned on "3" stays out of the plan until with_n("3") is
    // used.
    ModOption n;
    n.feature = "f";
    n.id = "n";
    n.type = ModOptionType::integer;
    n.default_value = "0";
    package.options = {n};
    package.patches = std::move(patches);
    return package;
}

// A patch of one byte, guard 00 and replacement 01, so it always differs from its guard and is not
// dropped as a write without effect. The target is left at its default, which the first expansion
// test expects to be main_exe. Other tests start from this patch and overwrite what they need.
ModPatch literal_patch(uint64_t address, int64_t order, const std::string& feature_id = "f")
{
    ModPatch patch;
    patch.feature = feature_id;
    // The field is signed while plan addresses are unsigned; the cast keeps the value as long as
    // the address is below 2^63, as 0x80000000 is.
    patch.address = static_cast<int64_t>(address);
    patch.expected = {0x00};
    patch.replace = {0x01};
    patch.order = order;
    return patch;
}

// Sets a value without touching the feature's on or off state, so "f" stays on through its
// default. The text is stored unchecked, so values such as "", "03" or "1.0" reach the expansion
// as they are.
ModSelection with_n(const std::string& value)
{
    ModSelection selection;
    selection.features["f"].option_values["n"] = value;
    return selection;
}

// Calls the expansion phase alone on a fresh plan. Writes and messages both land in that plan, so
// a test can tell a patch that was skipped quietly from one that failed.
ModResolution expand(const ModPackage& package, const ModSelection& selection)
{
    ModResolution plan;
    expand_patches({package, selection}, plan);
    return plan;
}

// Keeps the plan's own order, so comparing the result with a list checks the order of the writes
// as well as which ones are there.
std::vector<uint64_t> addresses(const ModResolution& plan)
{
    std::vector<uint64_t> out;
    for (const Write& write : plan.writes) out.push_back(write.address);
    return out;
}

// The lowest order value goes first and ties keep their place in the list: orders 5, 1, 5 at 0x10,
// 0x20, 0x30 give 0x20, 0x10, 0x30. The patches of "off" and of the undeclared "ghost" have order
// 0, so they would lead the list if they were expanded.
TEST(ModsPatchExpansion, patches_that_apply_come_in_order_value_order_then_manifest_order)
{
    // Listed last but with the lowest order, so once its condition holds it must move to the
    // front, ahead of 0x20.
    ModPatch conditional = literal_patch(0x50, 0);
    conditional.conditions = {{"n", "3"}};
    const ModPackage package = patch_package({literal_patch(0x10, 5), literal_patch(0x20, 1), literal_patch(0x30, 5),
                                              literal_patch(0x40, 0, "off"), literal_patch(0x60, 0, "ghost"),
                                              conditional});
    EXPECT_EQ(addresses(expand(package, {})), (std::vector<uint64_t>{0x20, 0x10, 0x30}));
    EXPECT_EQ(addresses(expand(package, with_n("3"))), (std::vector<uint64_t>{0x50, 0x20, 0x10, 0x30}));

    // Compares one whole write, so its target, guard, replacement, package and feature are checked
    // together. The empty message list shows that patches of a feature that is off or undeclared
    // are skipped without an error.
    const ModResolution plan = expand(package, {});
    EXPECT_EQ(plan.writes[0], (Write{ModPatchTarget::main_exe, 0x20, {0x00}, {0x01}, {}, "p", "f"}));
    EXPECT_TRUE(plan.messages.empty());
}

// The option's value stands on the left of the operator and the constant 3 on the right: lt with
// "2" asks whether 2 < 3 and keeps the patch.
TEST(ModsPatchExpansion, an_integer_predicate_compares_canonical_values_only)
{
    using Op = ModIntegerPredicateOp;
    struct Case {
        Op op;
        const char* value;
        bool kept;
    };
    // The rows sit around the boundary 3, where lt and le, or gt and ge, part ways. An empty value
    // and an operator outside the enum keep nothing, so a predicate that cannot be judged leaves
    // the patch out.
    const Case cases[] = {
        {Op::lt, "2", true},  {Op::lt, "3", false}, {Op::lt, "03", false}, {Op::lt, "-9", true},
        {Op::lt, "", false},  {Op::le, "3", true},  {Op::eq, "3", true},   {Op::eq, "4", false},
        {Op::ne, "4", true},  {Op::ne, "3", false}, {Op::gt, "4", true},   {Op::gt, "3", false},
        {Op::ge, "3", true},  {Op::ge, "2", false}, {static_cast<Op>(9), "3", false},
    };
    for (const Case& c : cases) {
        ModPatch patch = literal_patch(0x10, 0);
        // The flag marks the predicate as present; the three fields after it give its left side,
        // operator and right side.
        patch.has_when_integer = true;
        patch.when_integer_option = "n";
        patch.when_integer_op = c.op;
        patch.when_integer_value = 3;
        const ModResolution plan = expand(patch_package({patch}), with_n(c.value));
        // There is no SCOPED_TRACE here, so the operator's number and the quoted value are printed
        // to identify a failing row.
        EXPECT_EQ(plan.writes.size(), c.kept ? 1u : 0u) << static_cast<int>(c.op) << " '" << c.value << "'";
        // A predicate that does not hold, or cannot be judged, is no error: the patch is left out
        // without a message.
        EXPECT_TRUE(plan.messages.empty());
    }
}

// The replacement starts as the guard's bytes and only the encoded bytes are laid over it. For
// example 305419896 is 0x12345678, stored at offset 2 of eight zero bytes as 78 56 34 12, with the
// two bytes on either side left as they were.
TEST(ModsPatchExpansion, an_option_patch_encodes_the_value_into_a_copy_of_the_guard)
{
    using E = ModValueEncoding;
    // One text covers each way encoding can fail here: a value or sum out of range, a sum that
    // overflows int64_t, text that is no integer, and bytes that would run past the guard.
    constexpr const char* kEncodeFailed = "p/f: could not encode replace_from option n";
    struct Case {
        const char* name;
        E encoding;
        const char* guard;
        int64_t offset;
        int64_t addend;
        // Chooses what counts as nothing to do. When true, the value is compared with the option's
        // default, so 0 is dropped even over guard ff and 5 is written even over guard 05. When
        // false, the encoded bytes are compared with the guard, so 5 over 05 is dropped.
        bool omit_when_default;
        const char* value;
        // When this and message are both null, the row expects the patch to vanish quietly.
        const char* replacement; // hex; null: no write
        const char* message;     // null: none
    };
    // The addend is added before the range check: 245 + 10 = 255 still fits u8, while 5 - 10 = -5
    // does not. In the LUI/ORI row 0x12345678 is split into 0x1234 for the first word and 0x5678
    // for the second, each in its word's low two bytes, and the upper bytes 08 3C and 08 35 stay.
    const Case cases[] = {
        {"u8", E::u8, "00", 0, 0, false, "255", "ff", nullptr},
        {"u8 with an addend", E::u8, "00", 0, 10, false, "245", "ff", nullptr},
        {"u16le", E::u16le, "0000", 0, 0, false, "258", "0201", nullptr},
        {"u16le past its range", E::u16le, "0000", 0, 0, false, "65536", nullptr, kEncodeFailed},
        {"u8 negative", E::u8, "00", 0, 0, false, "-1", nullptr, kEncodeFailed},
        {"a sum below zero", E::u8, "00", 0, -10, false, "5", nullptr, kEncodeFailed},
        {"an addend past INT64_MAX", E::u32le, "00000000", 0, 1, false, "9223372036854775807", nullptr,
         kEncodeFailed},
        {"no integer", E::u8, "00", 0, 0, false, "1.0", nullptr, kEncodeFailed},
        {"u32le at offset 2", E::u32le, "0000000000000000", 2, 0, false, "305419896", "0000785634120000", nullptr},
        {"u16le that would leave the guard", E::u16le, "0000", 1, 0, false, "1", nullptr, kEncodeFailed},
        {"LUI/ORI pair", E::mips_lui_ori_u32, "0000083C 00000835", 0, 0, false, "305419896", "3412083C78560835",
         nullptr},
        {"the default omitted though it would change the guard", E::u8, "ff", 0, 0, true, "0", nullptr, nullptr},
        {"no write when the value encodes to the guard", E::u8, "05", 0, 0, false, "5", nullptr, nullptr},
        {"but a chosen value is written even then", E::u8, "05", 0, 0, true, "5", "05", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModPatch patch = literal_patch(0x80000000, 0);
        // The replace byte 01 from literal_patch is left in the patch, yet the first row expects
        // ff: once replace_from_option is set, the option decides the replacement.
        patch.expected = bytes_of(c.guard);
        patch.replace_from_option = "n";
        patch.replace_from_encoding = c.encoding;
        patch.replace_from_offset = c.offset;
        patch.replace_from_addend = c.addend;
        patch.omit_when_default = c.omit_when_default;
        const ModResolution plan = expand(patch_package({patch}), with_n(c.value));
        // The whole list is compared, so a failing row must give its message exactly once and the
        // other rows must give none.
        EXPECT_EQ(plan.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        // Must be an ASSERT because writes[0] is read below. When it fails it leaves the test, so
        // the remaining rows do not run.
        ASSERT_EQ(plan.writes.size(), c.replacement ? 1u : 0u);
        if (!c.replacement) continue;
        EXPECT_EQ(plan.writes[0].expected, bytes_of(c.guard));
        EXPECT_EQ(plan.writes[0].replacement, bytes_of(c.replacement));
        // An option patch yields a full replacement as long as its guard; fields are filled for
        // sparse patches.
        EXPECT_TRUE(plan.writes[0].fields.empty());
    }
}

// No option is named, so the bytes are taken as given.
ModPatchField literal_field(int64_t offset, const std::string& hex)
{
    ModPatchField field;
    field.offset = offset;
    field.replace = bytes_of(hex);
    return field;
}

// Names the option instead of giving bytes, so the field's contents come from the value of "n"
// plus the addend.
ModPatchField encoded_field(int64_t offset, ModValueEncoding encoding, int64_t addend = 0)
{
    ModPatchField field;
    field.offset = offset;
    field.option = "n";
    field.encoding = encoding;
    field.addend = addend;
    return field;
}

// Each field is compared with the guard bytes it covers and dropped when they are equal; if none
// remains, there is no write. With guard 00112233, "11" at offset 1 and the value 34 (0x22) at
// offset 2 both match, so nothing is written.
TEST(ModsPatchExpansion, a_sparse_patch_keeps_only_the_fields_that_change_the_guard)
{
    using E = ModValueEncoding;
    struct Case {
        const char* name;
        const char* guard;
        std::vector<ModPatchField> fields;
        const char* value;
        // Offsets are relative to the patch's address and listed in rising order, the order in
        // which the plan stores fields.
        std::vector<std::pair<uint64_t, const char*>> written; // empty: no write
        const char* message = nullptr;
    };
    // Two little-endian instruction words whose immediates are zero; an immediate is the first two
    // bytes of its word, at offsets 0 and 4.
    const char* const lui_ori = "0000083C00000835";
    // A LUI/ORI field is split into its two immediates and each is judged alone: 4660 is 0x1234,
    // whose upper half is zero like the guard's, so only 34 12 at offset 4 stays. The last row
    // shows that one field that cannot be encoded drops the whole patch, even though its other
    // field would change the guard.
    const Case cases[] = {
        {"every field equals the guard", "00112233", {literal_field(1, "11"), encoded_field(2, E::u8)}, "34", {}},
        {"only the second field differs", "00112233", {literal_field(0, "00"), literal_field(2, "ff")}, "0",
         {{2, "ff"}}},
        {"fields are stored by offset", "00112233", {literal_field(3, "44"), literal_field(0, "ff")}, "0",
         {{0, "ff"}, {3, "44"}}},
        {"an encoded field with its addend", "00000000", {encoded_field(1, E::u16le, 1)}, "257", {{1, "0201"}}},
        {"a LUI/ORI field whose upper half matches", lui_ori, {encoded_field(0, E::mips_lui_ori_u32)}, "4660",
         {{4, "3412"}}},
        {"a LUI/ORI field changes only its immediates", lui_ori, {encoded_field(0, E::mips_lui_ori_u32)},
         "305419896", {{0, "3412"}, {4, "7856"}}},
        {"a field that cannot be encoded", "0000", {literal_field(0, "ff"), encoded_field(1, E::u8)}, "256", {},
         "p/f: could not encode sparse field option n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModPatch patch = literal_patch(0x10, 0);
        // Differs from the default target, so the check below proves that the patch's target is
        // carried into the write.
        patch.target = ModPatchTarget::disc_raw;
        patch.expected = bytes_of(c.guard);
        // literal_patch filled in a replacement; a sparse patch carries its bytes in fields
        // instead.
        patch.replace.clear();
        patch.fields = c.fields;
        const ModResolution plan = expand(patch_package({patch}), with_n(c.value));
        EXPECT_EQ(plan.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        ASSERT_EQ(plan.writes.size(), c.written.empty() ? 0u : 1u);
        if (c.written.empty()) continue;
        const Write& write = plan.writes[0];
        EXPECT_EQ(write.target, ModPatchTarget::disc_raw);
        // A sparse write leaves replacement empty and keeps its bytes in fields, so code that
        // reads a write has to look at both.
        EXPECT_TRUE(write.replacement.empty());
        std::vector<Write::Field> expected;
        for (const auto& [offset, hex] : c.written) expected.push_back({offset, bytes_of(hex)});
        EXPECT_EQ(write.fields, expected);
    }
}

// Two packages resolved together: p1 with feature "f" and p2 with feature
// "g", both on unless a row says otherwise.
struct PlanCase {
    const char* name;
    std::string p1;
    std::string p2;
    // The same list is passed for both packages; the first member of an entry names the package it
    // belongs to.
    std::vector<PackageFile> files;
    std::function<void(ResolverTest&)> before; // after the scan, before resolving; may be null
    std::vector<std::string> messages;         // "{mods}" stands for the mods folder
    // Called whenever it is set, after the messages and resources have been compared, even if
    // those comparisons failed.
    std::function<void(const ModResolution&)> check = nullptr;
    // Failures that contest no resource, such as a changed payload or two derived discs, give a
    // message but expect nothing here.
    std::vector<std::string> resources = {}; // the diagnostics' contested resources
};

// Takes each row through the real path of installing, scanning and resolving, so the manifest text
// is read by the scan before the resolver sees it.
class ModsPlan : public ResolverTest {
protected:
    void run(const PlanCase& c)
    {
        SCOPED_TRACE(c.name);
        // A new folder for each row, with start_over called before anything is added, keeps one
        // row's packages and selections from reaching the next.
        TempDir dir;
        start_over(dir.path());
        add("p1", manifest("p1", c.p1), "1.0.0", c.files);
        add("p2", manifest("p2", c.p2), "1.0.0", c.files);
        scan();
        // A payload changed before a scan would fail its manifest, which the
        // scan skips: the resolver sees changes made after the scan.
        if (c.before) c.before(*this);
        // Runs last, because it has to see both the scanned packages and whatever the row's before
        // step changed in selections or on disk.
        const ModResolution plan = store_.resolve(kGame, kExe, kDisc);
        std::vector<std::string> messages;
        for (std::string message : c.messages) {
            // Replaces one occurrence per message; 6 is the length of "{mods}". The folder is
            // temporary, so its path is not known when the table is written.
            if (const size_t at = message.find("{mods}"); at != std::string::npos) {
                message.replace(at, 6, mods().string());
            }
            messages.push_back(message);
        }
        EXPECT_EQ(plan.messages, messages);
        // A plan is ok exactly when it has no messages; one message is enough to make it fail.
        EXPECT_EQ(plan.ok, messages.empty());
        std::vector<std::string> resources;
        for (const ModResolution::Diagnostic& diagnostic : plan.diagnostics) {
            // Diagnostics add detail to messages and do not replace them: the text of each must be
            // in the message list too.
            EXPECT_THAT(plan.messages, ::testing::Contains(diagnostic.message));
            resources.push_back(diagnostic.resource);
        }
        EXPECT_EQ(resources, c.resources);
        if (c.check) c.check(plan);
    }

    // Both ids are held for the fixture's lifetime, so rows can name them. "test.missing" has no
    // such member, and the row about an unavailable plugin depends on that.
    ScopedPlugin one_{"test.one"};
    ScopedPlugin two_{"test.two"};
};

// Manifest text that declares the feature. A row puts it ahead of the patches, overlays or plugins
// that name it, and uses feature("g", false) in place of G when the feature must be off.
const std::string F = feature("f");
const std::string G = feature("g");

std::string main_patch(const std::string& feature_id, uint64_t address, const std::string& expected,
                       const std::string& replace)
{
    return patch(feature_id, "main_exe", address, expected, replace);
}

// The hashes are filler of the right length and do not match the payload "v", yet a row with this
// text resolves without messages, so resolving does not compare them with the file. The text ends
// inside its table, so a row can append a when key to it.
std::string derived_disc(const std::string& name)
{
    return "[[derived_disc]]\npatch = \"" + name + "\"\npatch_sha256 = \"" + std::string(64, 'a') +
           "\"\noutput_size = 1\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n";
}

std::string required_resource(const std::string& feature_id, const std::string& id)
{
    return "[[resource]]\nfeature = \"" + feature_id + "\"\nid = \"" + id + "\"\nlabel = \"L\"\nrequired = true\n";
}

// Builds a check for rows where only the sizes matter. The inner lambda captures by value because
// it is called after this call has returned. With plugins left at 0, a row also asserts that no
// plugin entered the plan.
const auto counts = [](size_t writes, size_t overlays, size_t plugins = 0) {
    return [=](const ModResolution& plan) {
        EXPECT_EQ(plan.writes.size(), writes);
        EXPECT_EQ(plan.overlays.size(), overlays);
        EXPECT_EQ(plan.plugins.size(), plugins);
    };
};

TEST_F(ModsPlan, two_packages_meet_in_one_plan)
{
    // The text matters as bytes: "ABCD" is 41 42 43 44, so an overlay of it at 0x100 agrees with a
    // write of 4243 at 0x101 and first differs from 4244 at 0x102.
    const std::vector<PackageFile> payloads = {
        {"p1", "a.bin", "ABCD"}, {"p2", "a.bin", "ABCD"}, {"p1", "b.bin", "xy"}, {"p1", "c.bin", "zz"},
        {"p1", "disc.vcdiff", "v"}, {"p2", "disc.vcdiff", "v"}};
    // The derived-disc manifests declare no feature, so the packages are switched on as a whole
    // through their selections.
    const auto both_legacy_on = [](ResolverTest& t) {
        t.store_.selections["p1"].enabled = true;
        t.store_.selections["p2"].enabled = true;
    };
    // Ranges in messages exclude their end, and a collision names the first byte that differs:
    // 010203 against 0102ff at 0x80000000 gives 0x80000002-0x80000003. Guards must agree wherever
    // they overlap, even if the replacements would not clash. Writes are settled before overlays,
    // so a clash between the two names the overlay first, even when its package comes first.
    const PlanCase cases[] = {
        {"the same literal patch twice is written once", F + main_patch("f", 0x80000000, "0000", "0100"),
         G + main_patch("g", 0x80000000, "0000", "0100"), {}, nullptr, {}, counts(1, 0)},
        {"guards that overlap by one differing byte",
         F + main_patch("f", 0x80000000, "0000", "0101"), G + main_patch("g", 0x80000001, "1122", "3344"), {},
         nullptr, {"p2/g has an incompatible guard at main_exe:0x80000001-0x80000002 with p1/f"}, nullptr,
         {"main_exe:0x80000001-0x80000002"}},
        {"equal guards whose replacements differ at the third byte",
         F + main_patch("f", 0x80000000, "000000", "010203"), G + main_patch("g", 0x80000000, "000000", "0102ff"),
         {}, nullptr, {"p2/g collides at main_exe:0x80000002-0x80000003 with p1/f"}, nullptr,
         {"main_exe:0x80000002-0x80000003"}},
        {"a write inside a long guard accepted before a short one",
         F + main_patch("f", 0x80000000, std::string(32, '0'), std::string(32, '1')) +
             main_patch("f", 0x80000100, "00", "01"),
         G + main_patch("g", 0x8000000c, "0000", "2222"), {}, nullptr,
         {"p2/g collides at main_exe:0x8000000c-0x8000000d with p1/f"}, nullptr, {"main_exe:0x8000000c-0x8000000d"}},
        {"of two writes it disagrees with, the one accepted first is named",
         F + main_patch("f", 0x80000010, "0000", "1111") + main_patch("f", 0x80000000, "0000", "1111"),
         G + main_patch("g", 0x80000000, std::string(64, '0'), std::string(64, '2')), {}, nullptr,
         {"p2/g collides at main_exe:0x80000010-0x80000011 with p1/f"}, nullptr, {"main_exe:0x80000010-0x80000011"}},
        {"disjoint sparse fields on one guard both stay",
         F + sparse_patch("f", "main_exe", 0x80000000, "00000000", {{0, "01"}}),
         G + sparse_patch("g", "main_exe", 0x80000000, "00000000", {{2, "02"}}), {}, nullptr, {}, counts(2, 0)},
        {"a sparse and a literal write that agree on the field",
         F + main_patch("f", 0x80000000, "00000000", "01020304"),
         G + sparse_patch("g", "main_exe", 0x80000000, "00000000", {{1, "02"}}), {}, nullptr, {}, counts(2, 0)},
        {"an overlay over a write of the same bytes", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD"),
         G + patch("g", "disc_raw", 0x101, "0000", "4243"), payloads, nullptr, {}, counts(1, 1)},
        {"an overlay over a write of other bytes is named first", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD"),
         G + patch("g", "disc_raw", 0x101, "0000", "4244"), payloads, nullptr,
         {"p1/f collides at disc_raw:0x102-0x103 with p2/g"}, nullptr, {"disc_raw:0x102-0x103"}},
        {"an overlay on disc_user is not compared with a disc_raw write",
         F + overlay("f", "disc_user", 0x100, "a.bin", "ABCD"), G + patch("g", "disc_raw", 0x101, "0000", "ffff"),
         payloads, nullptr, {}, counts(1, 1)},
        {"the same overlay twice is kept once", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD"),
         G + overlay("g", "disc_raw", 0x100, "a.bin", "ABCD"), payloads, nullptr, {}, counts(0, 1)},
        {"the same payload over stock ranges said to differ is kept twice",
         F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD", "expected_sha256 = \"" + std::string(64, '1') + "\"\n"),
         G + overlay("g", "disc_raw", 0x100, "a.bin", "ABCD"), payloads, nullptr, {}, counts(0, 2)},
        {"overlapping overlays that differ", F + overlay("f", "disc_raw", 0x102, "b.bin", "xy"),
         G + overlay("g", "disc_raw", 0x100, "a.bin", "ABCD"), payloads, nullptr,
         {"p2/g collides at disc_raw:0x102-0x103 with p1/f"}, nullptr, {"disc_raw:0x102-0x103"}},
        {"overlays come in order value order, each read from its file",
         F + overlay("f", "disc_raw", 0x200, "b.bin", "xy", "order = 2\n") +
             overlay("f", "disc_raw", 0x300, "c.bin", "zz", "order = 1\n"),
         G, payloads, nullptr, {},
         [](const ModResolution& plan) {
             // Ends only this lambda when it fails, which protects the indexing below while later
             // rows still run.
             ASSERT_EQ(plan.overlays.size(), 2u);
             // The overlay at 0x300 is second in the manifest but has order 1, so it comes ahead
             // of the one at 0x200 with order 2.
             EXPECT_EQ(plan.overlays[0].offset, 0x300u);
             EXPECT_EQ(plan.overlays[0].payload, bytes_of("7a7a"));
             EXPECT_EQ(plan.overlays[1], (ModResolution::Overlay{ModPatchTarget::disc_raw, 0x200, bytes_of("7879"),
                                                                 fingerprint_text("xy"), "", "p1", "f"}));
         }},
        {"a payload changed after installation", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD"), G, payloads,
         [](ResolverTest& t) { write_file(t.folder("p1") / "a.bin", "ABCE"); },
         {"p1/f: overlay payload changed after installation"}},
        {"a payload that grew", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD"), G, payloads,
         [](ResolverTest& t) { write_file(t.folder("p1") / "a.bin", "ABCDE"); },
         {"p1/f: overlay payload changed after installation"}},
        {"a payload that is gone", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD"), G, payloads,
         [](ResolverTest& t) { fs::remove(t.folder("p1") / "a.bin"); },
         {"p1/f: cannot open {mods}/packages/p1/1.0.0/a.bin"}},
        {"an overlay that wants a feature of an installed package that takes no part",
         F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD",
                     "when_feature = { package = \"p2\", feature = \"g\", enabled = false }\n") +
             overlay("f", "disc_raw", 0x200, "b.bin", "xy",
                     "when_feature = { package = \"p2\", feature = \"g\", enabled = true }\n"),
         feature("g", false), payloads, nullptr, {},
         [](const ModResolution& plan) { EXPECT_EQ(plan.overlays.at(0).offset, 0x100u); }},
        {"an overlay that wants a feature that is on", F + overlay("f", "disc_raw", 0x100, "a.bin", "ABCD",
                                                                   "when_feature = { package = \"p2\", feature = "
                                                                   "\"g\", enabled = true }\n"),
         G, payloads, nullptr, {}, counts(0, 1)},
        {"one plugin id from two features", F + plugin("f", "test.one"), G + plugin("g", "test.one"), {}, nullptr,
         {"p2/g collides at plugin:test.one with p1/f"}, nullptr, {"plugin:test.one"}},
        {"one plugin id from two features of one package",
         F + feature("h") + plugin("f", "test.one") + plugin("h", "test.one"), G, {}, nullptr,
         {"p1/h collides at plugin:test.one with p1/f"}, nullptr, {"plugin:test.one"}},
        {"one plugin id twice from one feature", F + plugin("f", "test.one") + plugin("f", "test.one"), G, {},
         nullptr, {}, counts(0, 0, 1)},
        {"plugins come in order value order", F + plugin("f", "test.one", "order = 3\n") +
                                                  plugin("f", "test.two", "order = -1\n"),
         G, {}, nullptr, {},
         [](const ModResolution& plan) {
             // Order -1 puts test.two ahead of test.one with order 3, against their sequence in
             // the manifest; negative orders are valid.
             EXPECT_EQ(plan.plugins, (std::vector<ModResolution::Plugin>{{"test.two", "p1", "f"},
                                                                        {"test.one", "p1", "f"}}));
         }},
        {"a plugin that no one registered", F + plugin("f", "test.missing"), G, {}, nullptr,
         {"p1/f: trusted plugin is unavailable: test.missing"}},
        {"a required resource without a path, and one of a feature that is off",
         F + feature("off", false) + required_resource("f", "art") + required_resource("off", "map"), G, {},
         nullptr, {"p1/f: required resource not selected: art"}},
        {"a required resource with a path", F + required_resource("f", "art"), G, {},
         [](ResolverTest& t) { t.choose("p1", "f").resource_paths["art"] = "/no/such/file"; }, {},
         [](const ModResolution& plan) {
             // The path names no existing file and the plan still has no messages: a required
             // resource needs a chosen path, and resolving does not look at the file.
             EXPECT_EQ(plan.resources, (std::vector<ModResolution::Resource>{{"p1", "f", "art", "/no/such/file"}}));
         }},
        {"two derived discs", derived_disc("disc.vcdiff"), derived_disc("disc.vcdiff"), payloads, both_legacy_on,
         {"more than one derived-disc provider is active: p1, p2"}},
        {"a derived disc whose condition does not hold",
         integer_option("legacy", "n", "N", 4) + derived_disc("disc.vcdiff") + "when = { n = \"1\" }\n",
         derived_disc("disc.vcdiff"), payloads, both_legacy_on, {},
         [](const ModResolution& plan) {
             // Both packages are enabled, but the unmet condition takes p1's disc out before
             // providers are counted, so p2 is the single provider and there is no conflict.
             ASSERT_EQ(plan.derived_discs.size(), 1u);
             EXPECT_EQ(plan.derived_discs[0].package, "p2");
         }},
    };
    for (const PlanCase& c : cases) run(c);
}

} // namespace
