// The manifest's tables after the resources: constraints, patches with their
// value encodings, sparse fields and integer predicates, overlays with their
// payloads, plugins and derived discs. Each table of cases is a fixture
// package with a small edit and holds every message word for word, in the
// order the reader meets them; the accepted cases pin what is stored. Symbolic
// links in a package may lead only to files inside it.
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;
using namespace mods_test;

// Checks the manifest reader by changing a fixture manifest as text and reading the result. The
// helpers build TOML fragments or Edit values; a test lists these in rows with the fixture to
// start from, and expect_failures or expect_accepted runs the rows, the first against a message,
// the second by handing the read package to the row's lambda. Edits in a row work on the text left
// by those before them, so one that alters an appended table must stand after the append. An edit
// with an empty search text, as append makes, adds its text to the manifest's end.
Edit append(const std::string& text) { return {"", text}; }
// A top-level key, written before the first table.
Edit top(const std::string& text) { return {"format_version", text + "\nformat_version"}; }

// Swaps the version line of a base for another version. The search text depends on the base
// because the fixtures declare different versions: for Base::small and version 4, "format_version
// = 3" becomes "format_version = 4".
Edit format_version(Base base, int version)
{
    // These three texts must match the lines in the fixture manifests. A fixture moved to another
    // version needs its text changed here too, or the edit no longer finds its line.
    const char* written = base == Base::feature ? "format_version = 5"
                          : base == Base::legacy ? "format_version = 1"
                                                 : "format_version = 3";
    return {written, "format_version = " + std::to_string(version)};
}

// An option of the small package's feature "view".
std::string view_option(const std::string& id, const std::string& label, const std::string& body)
{
    // The closing line break lets several options be joined with + and still start each [[option]]
    // header on its own line, as low_mid_high does further down.
    return "[[option]]\nfeature = \"view\"\nid = \"" + id + "\"\nlabel = \"" + label + "\"\n" + body + "\n";
}
// Writes no step, so the reader's default step applies; with it, defaults such as 1, 3 and 9 are
// accepted. The fallback goes out as given, and callers keep it within min and max so that the
// option itself reads well and the failure comes from the rule under test.
std::string integer_option(const std::string& id, const std::string& label, int64_t min, int64_t max,
                           int64_t fallback)
{
    return view_option(id, label,
                       "type = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
                           "\ndefault = " + std::to_string(fallback));
}

// Adds the header alone, without a feature, so that a case can leave out the feature key or name a
// wrong one.
std::string constraint(const std::string& body) { return "[[constraint]]\n" + body; }
// The options are raw TOML array text, not a list of ids. That lets a case write an array no
// proper helper would produce, such as ["level", 3], and see how the reader takes the element that
// is not a string.
std::string ordered(const std::string& options, const char* direction = "nondecreasing")
{
    return constraint("feature = \"view\"\nkind = \"ordered_integer\"\ndirection = \"" + std::string(direction) +
                      "\"\noptions = " + options);
}
// A constraint by which "view" requires itself with its option "level" at the given value. The
// value is written as a quoted string, so spellings such as 04 and +4 reach the reader's check of
// the text. The kind needs format_version 4, while the small fixture declares 3, so rows using
// this also change the version.
std::string requires_level(const std::string& value)
{
    return constraint("feature = \"view\"\nkind = \"requires_feature\"\nrequires_feature = \"view\"\n"
                      "requires_option = \"level\"\nrequires_value = \"" + value + "\"");
}

// Ends the header and feature lines with a line break, so the body starts with the first key of
// its own. Callers supply the target and the key that places the patch: address for main_exe,
// offset for the disc targets.
std::string view_patch(const std::string& body) { return "[[patch]]\nfeature = \"view\"\n" + body; }
// A main_exe patch of feature "view" at address with the guard expected.
std::string exe_patch(const std::string& address, const std::string& expected, const std::string& rest)
{
    // The address is put in without quotes, as TOML integer text. Cases can so pass -1 or
    // 4294967296 and reach the range checks rather than a type error. The rest comes last, which
    // lets it hold [[patch.fields]] tables after the patch's own keys.
    return view_patch("target = \"main_exe\"\naddress = " + address + "\nexpected = \"" + expected + "\"\n" + rest);
}
// A disc patch of the given length whose guard and replacement are the same zero bytes. Its hex
// texts are well formed and equally long, so for a known target only the placement can be refused.
std::string disc_patch(const char* target, const std::string& offset, size_t bytes)
{
    // Two hex digits make one byte: a length of 2353 gives 4706 digits, one byte more than a raw
    // sector holds.
    const std::string hex(2 * bytes, '0');
    return view_patch(std::string("target = \"") + target + "\"\noffset = " + offset + "\nexpected = \"" + hex +
                      "\"\nreplace = \"" + hex + "\"");
}

// lui $t2 / ori $t2, $t2: the linked pair, and pairs that break one link.
const std::string kLinkedPair = "00000A3C 00004A35";
// The ORI still reads $t2 but writes the register after it, so the pair no longer builds its value
// in one register.
const std::string kOriOtherTarget = "00000A3C 00004B35";
// The LUI writes register zero, which on MIPS cannot hold a value, while the ORI is unchanged and
// still works on $t2.
const std::string kLuiZeroTarget = "0000003C 00004A35";
// The LUI's source field, which is zero in the linked pair, is set here. Both instructions still
// name $t2 as their target, so this pair differs from the accepted one in that field alone.
const std::string kLuiWithSource = "00002A3C 00004A35";

// Writes an inline table, so the keys in the argument are separated by commas and stay on one
// line, unlike the line-by-line bodies given to the other helpers.
std::string replace_from(const std::string& fields) { return "replace_from = { " + fields + " }"; }
// Turns each element into a [[patch.fields]] table. In TOML such a table belongs to the latest
// [[patch]], and a plain key written after it would belong to the field, so this text must come
// last in a patch. An empty list gives an empty text, that is, no fields key; cases that want an
// empty array write "fields = []" themselves.
std::string fields(const std::vector<std::string>& elements)
{
    std::string text;
    for (const std::string& element : elements) text += "[[patch.fields]]\n" + element + "\n";
    return text;
}

// The hash under which the reader accepts payloads/title.bin of the fixture package. It depends on
// the file's bytes, so a change to that payload needs a new value here, as well as new sizes in
// the tests that count on its 28 bytes.
const std::string kTitleSha = "37d7c7e4658d7e9909a2feebca7d4f897faab376df74e875f17de9f54b804593";
// The same for payloads/font.bin. The feature fixture's manifest also contains this hash, and the
// overlay tests search for it there in order to replace it.
const std::string kFontSha = "61c7e084be77f4e0b1da6c6f36306c82cdc754155342e5b1aa4a8bb4c88f8c78";
// The SHA-256 of zero bytes. With it an empty payload has a correct checksum, so the refusal can
// come from its emptiness alone.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
std::string upper(std::string text)
{
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char first. Digits pass through unchanged, so a hash
    // keeps its 64 characters and breaks only the lowercase rule.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An overlay of feature "view" over file with its hash and further lines.
std::string overlay(const std::string& file, const std::string& sha, const std::string& rest = "")
{
    // Target and offset are fixed here; cases needing others follow the append with an edit of
    // "disc_raw" or "offset = 0". The rest may hold further keys of the same table, such as order,
    // when or when_feature.
    return "[[overlay]]\nfeature = \"view\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"" + file +
           "\"\nsha256 = \"" + sha + "\"\n" + rest;
}

// Has the form of a lowercase SHA-256 without being taken from a file. The reader accepts it for a
// derived disc's patch, as the accepted case at the end shows, so reading a manifest does not
// compare that hash with the asset.
const std::string kHash64 = std::string(64, 'a');
// Writes the required keys and leaves out kind, which a case can add through rest. The legacy
// fixture already declares a derived disc; the repeated-letter hash and the size of 100 give the
// edits of the cases a text to find in the appended entry.
std::string derived(const std::string& patch, const std::string& rest = "")
{
    return "[[derived_disc]]\npatch = \"" + patch + "\"\npatch_sha256 = \"" + kHash64 +
           "\"\noutput_size = 100\noutput_sha256 = \"" + kHash64 + "\"\n" + rest;
}

// Where a row breaks two rules at once, the expected message shows which is checked first. An
// undeclared feature is reported although requires_feature would also fail in format_version 3,
// and a missing options key is reported before the bad direction beside it. With ["level"]
// present, the bad direction in turn comes before the count of options.
TEST(ModsManifestConstraints, each_broken_rule_gives_its_message_in_check_order)
{
    // Valid as it stands in format_version 4, since the option pair may be absent altogether. The
    // rows add one half of the pair, or leave the version at 3, to break one rule at a time.
    const std::string kinds = "feature = \"view\"\nkind = \"requires_feature\"\nrequires_feature = \"view\"\n";
    // The defaults are 1, 3 and 2. Neighbours are compared in the listed order: 1 before 3 holds,
    // 3 before 2 does not, so the message names Mid and High. It uses the labels, not the ids b
    // and c, which is why labels and ids differ here.
    const std::string low_mid_high = integer_option("a", "Low", 0, 10, 1) + integer_option("b", "Mid", 0, 10, 3) +
                                     integer_option("c", "High", 0, 10, 2);
    // A key can matter by its presence: an empty constraint array is already refused below
    // format_version 3. A value of the wrong type is not treated alike everywhere: requires_option
    // = 3 counts as empty, while a number among the options is a cast error. The defaults 10 and 9
    // tell numbers from text, because "10" sorts before "9" as text and would wrongly pass as
    // ascending.
    expect_failures({
        {"an empty constraint array below format_version 3", Base::legacy,
         {format_version(Base::legacy, 2), top("constraint = []")}, ours("constraints require format_version 3")},
        {"an unknown feature wins over the requires_feature version", Base::small,
         {append(constraint("feature = \"nope\"\nkind = \"requires_feature\""))},
         ours("constraint references unknown feature")},
        {"the feature is read even in a legacy package", Base::legacy,
         {format_version(Base::legacy, 3), append(constraint("kind = \"ordered_integer\""))},
         library("key \"feature\" not found")},
        {"a legacy package's constraint naming another feature", Base::legacy,
         {format_version(Base::legacy, 3), append(constraint("feature = \"view\"\nkind = \"ordered_integer\""))},
         ours("constraint references unknown feature")},
        {"kind in capitals", Base::small, {append(constraint("feature = \"view\"\nkind = \"Ordered_integer\""))},
         ours("unknown constraint kind")},
        {"requires_feature in format_version 3", Base::small, {append(constraint(kinds))},
         ours("requires_feature constraints require format_version 4")},
        {"requires_feature naming no feature", Base::small,
         {format_version(Base::small, 4),
          append(constraint("feature = \"view\"\nkind = \"requires_feature\"\nrequires_feature = \"hud\""))},
         ours("requires_feature references unknown feature")},
        {"only requires_value", Base::small,
         {format_version(Base::small, 4), append(constraint(kinds + "requires_value = \"4\""))},
         ours("requires_feature option constraint requires both requires_option and requires_value")},
        {"requires_option as a number counts as empty", Base::small,
         {format_version(Base::small, 4), append(constraint(kinds + "requires_option = 3\nrequires_value = \"4\""))},
         ours("requires_feature option constraint requires both requires_option and requires_value")},
        {"requires_option of the constraint's own feature, not the required one", Base::feature,
         {append(constraint("feature = \"hud\"\nkind = \"requires_feature\"\nrequires_feature = \"view\"\n"
                            "requires_option = \"scale\"\nrequires_value = \"2\""))},
         ours("requires_feature references unknown option")},
        {"value 5 off the step grid", Base::small, {format_version(Base::small, 4), append(requires_level("5"))},
         ours("requires_feature references invalid option value")},
        {"value 04 with a leading zero", Base::small, {format_version(Base::small, 4), append(requires_level("04"))},
         ours("requires_feature references invalid option value")},
        {"value +4 with a plus sign", Base::small, {format_version(Base::small, 4), append(requires_level("+4"))},
         ours("requires_feature references invalid option value")},
        {"value 12 above max", Base::small, {format_version(Base::small, 4), append(requires_level("12"))},
         ours("requires_feature references invalid option value")},
        {"a choice value that is not declared", Base::feature,
         {append(constraint("feature = \"hud\"\nkind = \"requires_feature\"\nrequires_feature = \"view\"\n"
                            "requires_option = \"aspect\"\nrequires_value = \"4:3\""))},
         ours("requires_feature references invalid option value")},
        {"a boolean value other than true or false", Base::feature,
         {append(constraint("feature = \"hud\"\nkind = \"requires_feature\"\nrequires_feature = \"view\"\n"
                            "requires_option = \"stretch\"\nrequires_value = \"yes\""))},
         ours("requires_feature references invalid option value")},
        {"a direction that is not one of the two, with one option", Base::small,
         {append(ordered("[\"level\"]", "ascending"))},
         ours("ordered_integer direction must be nondecreasing or nonincreasing")},
        {"a bad direction without options", Base::small,
         {append(constraint("feature = \"view\"\nkind = \"ordered_integer\"\ndirection = \"up\""))},
         library("key \"options\" not found")},
        {"an option id that is not a string", Base::small, {append(ordered("[\"level\", 3]"))},
         library("bad_cast to string")},
        {"one option", Base::small, {append(ordered("[\"level\"]"))},
         ours("ordered_integer requires at least two options")},
        {"a boolean option", Base::small,
         {append(view_option("flag", "Flag", "type = \"boolean\"")), append(ordered("[\"level\", \"flag\"]"))},
         ours("ordered_integer must reference same-feature integer options")},
        {"an integer option of another feature", Base::feature,
         {append(constraint("feature = \"hud\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                            "options = [\"scale\", \"fov\"]"))},
         ours("ordered_integer must reference same-feature integer options")},
        {"an option that does not exist", Base::small, {append(ordered("[\"level\", \"nope\"]"))},
         ours("ordered_integer must reference same-feature integer options")},
        {"a repeated option", Base::small,
         {append(integer_option("b", "B", 0, 10, 5)), append(ordered("[\"level\", \"b\", \"level\"]"))},
         ours("ordered_integer contains a duplicate option")},
        {"defaults 1, 3, 2 name the second and third labels", Base::small,
         {append(low_mid_high), append(ordered("[\"a\", \"b\", \"c\"]"))},
         ours("constraint defaults are invalid: Mid must be less than or equal to High")},
        {"defaults 10 then 9 compare as numbers", Base::small,
         {append(integer_option("a", "Ten", 0, 10, 10) + integer_option("b", "Nine", 0, 10, 9)),
          append(ordered("[\"a\", \"b\"]"))},
         ours("constraint defaults are invalid: Ten must be less than or equal to Nine")},
        {"defaults 2 then 4 do not descend", Base::feature,
         {{"direction = \"nondecreasing\"", "direction = \"nonincreasing\""}},
         ours("constraint defaults are invalid: Scale must be greater than or equal to Margin")},
    });
}

// The counterpart of the refusals: the same rules just inside their limits, with the stored fields
// checked. The row with defaults 9 and 10 completes the one with 10 and 9, since a comparison as
// text would refuse it.
TEST(ModsManifestConstraints, accepted_constraints_are_kept_as_declared)
{
    // The row with equal defaults sets "a" to 0, the default of "level", and declares both
    // directions over the pair. Both are accepted, so equality satisfies either order.
    const std::vector<AcceptCase> cases = {
        {"ordered_integer in a format_version 3 package", Base::small,
         {append(integer_option("b", "B", 0, 10, 0)), append(ordered("[\"level\", \"b\"]", "nonincreasing"))},
         [](auto& p) {
             // ASSERT rather than EXPECT, because it leaves the lambda on failure; the lines below
             // index the vector with [], which is undefined on an empty one. Shorter checks use
             // at(), which throws instead.
             ASSERT_EQ(p.constraints.size(), 1u);
             EXPECT_EQ(p.constraints[0].direction, ModOrderDirection::nonincreasing);
             // The ids keep the order written in the manifest. The comparison runs along that
             // order, so sorting them would change what the constraint means.
             EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"level", "b"}));
         }},
        {"a legacy package's constraint on the legacy feature", Base::legacy,
         {format_version(Base::legacy, 3),
          append("[[option]]\nid = \"size\"\nlabel = \"Size\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 3"),
          append(constraint("feature = \"legacy\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                            "options = [\"scale\", \"size\"]"))},
         [](auto& p) { EXPECT_EQ(p.constraints.at(0).feature, "legacy"); }},
        {"defaults 9 then 10 compare as numbers", Base::small,
         {append(integer_option("a", "A", 0, 10, 9) + integer_option("b", "B", 0, 10, 10)),
          append(ordered("[\"a\", \"b\"]"))},
         [](auto& p) { EXPECT_EQ(p.constraints.size(), 1u); }},
        {"equal defaults keep both orders", Base::small,
         {append(integer_option("a", "A", 0, 10, 0)), append(ordered("[\"level\", \"a\"]")),
          append(ordered("[\"level\", \"a\"]", "nonincreasing"))},
         [](auto& p) { EXPECT_EQ(p.constraints.size(), 2u); }},
        {"value 4 on the step grid, a feature requiring itself, and keys it does not read", Base::small,
         {format_version(Base::small, 4), append(requires_level("4") + "\noptions = [\"x\"]\ndirection = 1")},
         [](auto& p) {
             // The row also writes options and direction = 1, which belong to the other kind. They
             // are ignored rather than refused, wrong type included, and options therefore stays
             // empty.
             const ModConstraint& c = p.constraints.at(0);
             EXPECT_EQ(c.kind, ModConstraintKind::requires_feature);
             EXPECT_EQ(c.requires_feature, "view");
             EXPECT_EQ(c.requires_value, "4");
             EXPECT_TRUE(c.options.empty());
         }},
        {"features that require each other", Base::feature,
         {append(constraint("feature = \"view\"\nkind = \"requires_feature\"\nrequires_feature = \"hud\""))},
         [](auto& p) {
             // The feature fixture brings two constraints of its own, so the appended one is the
             // third, at index 2. It closes a circle between "view" and "hud", which the reader
             // accepts.
             ASSERT_EQ(p.constraints.size(), 3u);
             // An absent requires_option is stored as an empty string: the constraint asks for the
             // feature alone, with no value of an option.
             EXPECT_EQ(p.constraints[2].requires_option, "");
         }},
    };
    expect_accepted(cases);
}

// Tests both sides of each limit. A raw sector has 2352 bytes and its user data 2048, so one byte
// at 2351 fits and two do not. A main_exe patch may end exactly at 2^32: 4294967292 plus 4 bytes
// is accepted, plus 5 is not.
TEST(ModsManifestPatches, placement_limits_of_guest_memory_and_disc_sectors)
{
    // A table of its own, since these rows mix accepted and refused patches and differ in nothing
    // but the patch text.
    struct Case {
        const char* name;
        std::string patch;
        const char* failure; // null: accepted
    };
    // The large offsets are sector numbers times sector size. Raw sector 2^32 - 1 starts at
    // 4294967295 * 2352 = 10101763077840, and the next at 10101763080192, the first one refused.
    // For user data the limit is 2^32 * 2048 = 8796093022208. The last row, two bytes at
    // 10101763082543, breaks both rules: it starts on the last byte of sector 2^32 and runs into
    // the next.
    const Case cases[] = {
        {"disc_raw, one byte at the last of a sector", disc_patch("disc_raw", "2351", 1), nullptr},
        {"disc_raw, two bytes across a sector", disc_patch("disc_raw", "2351", 2),
         "disc patch may not cross a sector boundary"},
        {"disc_raw, more than a sector", disc_patch("disc_raw", "0", 2353), "disc patch may not cross a sector boundary"},
        {"disc_user, the whole second user-data area", disc_patch("disc_user", "2048", 2048), nullptr},
        {"disc_user, two bytes across an area", disc_patch("disc_user", "2047", 2),
         "disc patch may not cross a sector boundary"},
        {"\"disc\" means disc_raw", disc_patch("disc", "2351", 2), "disc patch may not cross a sector boundary"},
        {"main_exe, four bytes ending at the last address", exe_patch("4294967292", "00000000", "replace = \"01020304\""),
         nullptr},
        {"main_exe, five bytes past it", exe_patch("4294967292", "0000000000", "replace = \"0102030405\""),
         "main_exe patch exceeds 32-bit guest address space"},
        {"main_exe at 2^32", exe_patch("4294967296", "00", "replace = \"01\""),
         "main_exe patch exceeds 32-bit guest address space"},
        {"disc_raw in sector 2^32 - 1", disc_patch("disc_raw", "10101763077840", 16), nullptr},
        {"disc_raw at the last byte of sector 2^32 - 1", disc_patch("disc_raw", "10101763080191", 1), nullptr},
        {"disc_raw in sector 2^32", disc_patch("disc_raw", "10101763080192", 1),
         "disc patch LBA exceeds runtime index range"},
        {"disc_user at the last byte of sector 2^32 - 1", disc_patch("disc_user", "8796093022207", 1), nullptr},
        {"disc_user in sector 2^32", disc_patch("disc_user", "8796093022208", 1),
         "disc patch LBA exceeds runtime index range"},
        {"a sector crossing is reported before the sector index", disc_patch("disc_raw", "10101763082543", 2),
         "disc patch may not cross a sector boundary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The patch text is joined straight to the small manifest, without an Edit, because it
        // starts a new [[patch]] table and can stand at the end.
        const std::string manifest = small_manifest() + c.patch;
        if (c.failure) {
            EXPECT_EQ(read_failure(manifest, Base::small), c.failure);
        } else {
            // The small manifest has no patches of its own, so a count of one means that the patch
            // in the row was stored.
            EXPECT_EQ(read_ok(manifest, Base::small).patches.size(), 1u);
        }
    }
}

// Follows a patch through its checks: feature, target, position, guard, the choice of replacement
// and then the conditions. Several rows carry a later fault as well, which must stay unreported.
// "replace and fields", for instance, uses fields in format_version 3, yet the message is about
// having two replacements, not about the version.
TEST(ModsManifestPatches, each_broken_rule_gives_its_message_in_check_order)
{
    // Two bytes long, so the "0000" written as replacement in the target rows has the matching
    // length.
    const std::string guard = "expected = \"0102\"\n";
    // Writes both address and offset, so whichever key a target calls for is there and the
    // target's spelling is the single fault.
    auto target = [&](const std::string& text) {
        return append(view_patch("target = \"" + text + "\"\naddress = 0\noffset = 0\n" + guard + "replace = \"0000\""));
    };
    // Address and guard are valid here; the argument supplies the replacement and conditions, and
    // with them the fault.
    auto literal = [&](const std::string& rest) { return append(exe_patch("0", "0102", rest)); };
    // Two options in one edit, needed where a condition must name options that exist. In the row
    // on disagreement, when_option sets b to 1 while the when table sets a to 2 and b to 3; the
    // message names b, the option with two values, not a.
    const Edit two_options = append(integer_option("a", "A", 0, 4, 0) + integer_option("b", "B", 0, 4, 0));
    // The guard rows show what counts as hex. Blanks and underscores are dropped, so " _ " leaves
    // nothing and is empty. "abc" has half a byte too many, and "0x10" has an even length but
    // contains an x. In the row "replace and replace_from" the latter is the number 1, which would
    // fail as a table, but the count of replacements is checked first.
    expect_failures({
        {"a feature-style patch without feature", Base::small,
         {append("[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"00\"")},
         library("key \"feature\" not found")},
        {"an undeclared feature", Base::small,
         {append("[[patch]]\nfeature = \"hud\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"00\"")},
         ours("patch references unknown feature")},
        {"target in capitals", Base::small, {target("DISC_RAW")},
         ours("patch target must be main_exe, disc_raw, or disc_user")},
        {"target with a trailing blank", Base::small, {target("disc_raw ")},
         ours("patch target must be main_exe, disc_raw, or disc_user")},
        {"target with a hyphen", Base::small, {target("disc-user")},
         ours("patch target must be main_exe, disc_raw, or disc_user")},
        {"negative address", Base::small, {append(exe_patch("-1", "00", "replace = \"00\""))},
         ours("patch address is negative")},
        {"negative disc offset", Base::small, {append(disc_patch("disc_user", "-2048", 1))},
         ours("patch offset is negative")},
        {"main_exe with only offset", Base::small,
         {append(view_patch("target = \"main_exe\"\noffset = 0\n" + guard + "replace = \"0000\""))},
         library("key \"address\" not found")},
        {"empty expected", Base::small, {append(exe_patch("0", "", "replace = \"\""))},
         ours("patch expected must be non-empty hex")},
        {"expected of blanks and underscores", Base::small, {append(exe_patch("0", " _ ", "replace = \"\""))},
         ours("patch expected must be non-empty hex")},
        {"expected with an odd digit count", Base::small, {append(exe_patch("0", "abc", "replace = \"00\""))},
         ours("patch expected must be non-empty hex")},
        {"expected with a 0x prefix", Base::small, {append(exe_patch("0", "0x10", "replace = \"0010\""))},
         ours("patch expected must be non-empty hex")},
        {"replace and fields", Base::small, {literal("replace = \"0000\"\nfields = []")},
         ours("patch requires exactly one of replace, replace_from, or fields")},
        {"replace and replace_from", Base::small, {literal("replace = \"0000\"\nreplace_from = 1")},
         ours("patch requires exactly one of replace, replace_from, or fields")},
        {"no replacement", Base::small, {literal("")},
         ours("patch requires exactly one of replace, replace_from, or fields")},
        {"a misspelt replacement", Base::small, {literal("replce = \"0000\"")},
         ours("patch requires exactly one of replace, replace_from, or fields")},
        {"replace holding an integer", Base::small, {literal("replace = 1")}, library("bad_cast to string")},
        {"replace shorter than expected", Base::small, {literal("replace = \"00\"")},
         ours("patch expected/replace must be equal-length non-empty hex")},
        {"replace that is not hex", Base::small, {literal("replace = \"zz00\"")},
         ours("patch expected/replace must be equal-length non-empty hex")},
        {"when_option without when_value", Base::small, {literal("replace = \"0000\"\nwhen_option = \"level\"")},
         ours("patch condition requires both when_option and when_value")},
        {"when_option and when disagree", Base::small,
         {two_options, literal("replace = \"0000\"\nwhen_option = \"b\"\nwhen_value = \"1\"\nwhen = { a = \"2\", b = \"3\" }")},
         ours("patch has conflicting conditions for b")},
        {"a condition on an option of no feature", Base::small, {literal("replace = \"0000\"\nwhen = { x = \"1\" }")},
         ours("patch references unknown option")},
        {"a condition value off the grid", Base::small, {literal("replace = \"0000\"\nwhen = { level = \"3\" }")},
         ours("patch condition has invalid option value")},
    });
}

// Checks what the reader stores when values are optional, given twice or of an unexpected type.
// These stored values are what later users of the package see in place of the manifest text.
TEST(ModsManifestPatches, accepted_patches_store_their_order_and_conditions)
{
    const Edit two_options = append(integer_option("a", "A", 0, 4, 0) + integer_option("b", "B", 0, 4, 0));
    const std::vector<AcceptCase> cases = {
        {"separators in hex texts give the same bytes", Base::small,
         {append(exe_patch("0", "01 02\t_03", "replace = \"0a0B_0c\""))},
         [](auto& p) {
             // A blank, a tab and an underscore separate the digits. They vanish before the digits
             // are paired, so "01 02\t_03" gives three bytes, as does the replacement with its
             // mixed letter case.
             EXPECT_EQ(p.patches.at(0).expected, (std::vector<uint8_t>{1, 2, 3}));
             EXPECT_EQ(p.patches.at(0).replace, (std::vector<uint8_t>{10, 11, 12}));
         }},
        {"main_exe with address and offset takes the address", Base::small,
         {append(exe_patch("8", "00", "replace = \"01\"\noffset = 4"))},
         [](auto& p) { EXPECT_EQ(p.patches.at(0).address, 8); }},
        {"order: default position, a negative value, a string", Base::small,
         {append(exe_patch("0", "00", "replace = \"01\"")), append(exe_patch("4", "00", "replace = \"01\"\norder = -5")),
          append(exe_patch("8", "00", "replace = \"01\"\norder = \"first\""))},
         [](auto& p) {
             // The patches stay in the order of the manifest even though the second has the lowest
             // order value. Reading records the order and does not sort by it.
             ASSERT_EQ(p.patches.size(), 3u);
             EXPECT_EQ(p.patches[0].order, 0);
             EXPECT_EQ(p.patches[1].order, -5);
             // The order "first" is no integer, so it falls back to the patch's position. This is
             // the third patch, counted from 0, hence 2.
             EXPECT_EQ(p.patches[2].order, 2);
         }},
        {"when_option merges with an agreeing when table", Base::small,
         {two_options,
          append(exe_patch("0", "00", "replace = \"01\"\nwhen_option = \"b\"\nwhen_value = \"1\"\n"
                                      "when = { a = \"2\", b = \"1\" }"))},
         [](auto& p) {
             const ModPatch& patch = p.patches.at(0);
             // Both notations end up in one set of conditions. The pair b = 1 was written twice
             // with the same value, so it appears once and raises no conflict.
             EXPECT_EQ(patch.conditions, (ModConditions{{"a", "2"}, {"b", "1"}}));
             // The single when_option and when_value repeat the first of the merged conditions.
             // That is a, although the manifest's own when_option names b, so these fields do not
             // tell what the manifest wrote under those keys.
             EXPECT_EQ(patch.when_option, "a");
             EXPECT_EQ(patch.when_value, "2");
         }},
        {"empty when_option and when_value mean no condition", Base::small,
         {append(exe_patch("0", "00", "replace = \"01\"\nwhen_option = \"\"\nwhen_value = \"\""))},
         [](auto& p) { EXPECT_TRUE(p.patches.at(0).conditions.empty()); }},
        {"a legacy patch's feature key is never read", Base::legacy,
         {append("[[patch]]\nfeature = 7\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"")},
         [](auto& p) { EXPECT_EQ(p.patches.at(1).feature, "legacy"); }},
    };
    expect_accepted(cases);
}

// Moves from the version and the type of replace_from to its keys, the option, the byte range, the
// value range and last the instruction pair. A row that reaches a late check has to satisfy the
// earlier ones, which is why many add an option or a longer guard.
TEST(ModsManifestEncodings, replace_from_is_checked_key_by_key_in_order)
{
    // The default guard has four bytes. A u16le value at offset 3 would need bytes 3 and 4 and is
    // refused, whereas at offset 2 it takes the last two and fits.
    auto level_patch = [](const std::string& rf, const std::string& expected = "00000000") {
        return append(exe_patch("0", expected, replace_from(rf)));
    };
    // The largest 64-bit offset must give the range message, so the end of the value may not be
    // found by a sum that wraps round. The same goes for the addend 1 on an option reaching
    // 9223372036854775807. In the smaller value rows, 255 + 1 = 256 and a minimum of -1 fall just
    // outside u8. With unknown keys zz and mm, mm is reported because the keys are visited in byte
    // order, not as written.
    expect_failures({
        {"replace_from below format_version 2, before its keys", Base::legacy,
         {append("[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = 3")},
         ours("replace_from requires format_version 2")},
        {"replace_from that is not a table", Base::small, {append(exe_patch("0", "00", "replace_from = 3"))},
         library("bad_cast to table")},
        {"an unknown key", Base::small, {level_patch("option = \"level\", encoding = \"u8\", scale = 1")},
         ours("replace_from has unknown field: scale")},
        {"the unknown key first in byte order", Base::small,
         {level_patch("option = \"level\", encoding = \"u8\", zz = 1, mm = 2")},
         ours("replace_from has unknown field: mm")},
        {"no encoding", Base::small, {level_patch("option = \"level\"")}, library("key \"encoding\" not found")},
        {"a negative offset", Base::small, {level_patch("option = \"level\", encoding = \"u8\", offset = -1")},
         ours("replace_from offset must not be negative")},
        {"an encoding in capitals", Base::small, {level_patch("option = \"level\", encoding = \"U8\"")},
         ours("replace_from encoding is unsupported")},
        {"omit_when_default in format_version 2", Base::legacy,
         {format_version(Base::legacy, 2),
          append("[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n" +
                 replace_from("option = \"scale\", encoding = \"u8\", omit_when_default = true"))},
         ours("typed MIPS encodings and omit_when_default require format_version 3")},
        {"the LUI/ORI encoding in format_version 2", Base::legacy,
         {format_version(Base::legacy, 2),
          append("[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"" + kLinkedPair + "\"\n" +
                 replace_from("option = \"scale\", encoding = \"mips_lui_ori_u32\""))},
         ours("typed MIPS encodings and omit_when_default require format_version 3")},
        {"a boolean option", Base::small,
         {append(view_option("flag", "Flag", "type = \"boolean\"")), level_patch("option = \"flag\", encoding = \"u8\"")},
         ours("replace_from must reference a same-feature integer option")},
        {"an option of another feature", Base::feature,
         {append(exe_patch("0", "00", replace_from("option = \"scale\", encoding = \"u8\"")))},
         ours("replace_from must reference a same-feature integer option")},
        {"u16le at L - 1", Base::small, {level_patch("option = \"level\", encoding = \"u16le\", offset = 3")},
         ours("replace_from value exceeds expected byte range")},
        {"an offset past the guard", Base::small,
         {level_patch("option = \"level\", encoding = \"u8\", offset = 9223372036854775807")},
         ours("replace_from value exceeds expected byte range")},
        {"u8 with addend 1 over 0..255", Base::small,
         {append(integer_option("n", "N", 0, 255, 0)), level_patch("option = \"n\", encoding = \"u8\", addend = 1")},
         ours("replace_from option range/addend does not fit encoding")},
        {"u8 over -1..10 without an addend", Base::small,
         {append(integer_option("n", "N", -1, 10, 0)), level_patch("option = \"n\", encoding = \"u8\"")},
         ours("replace_from option range/addend does not fit encoding")},
        {"an addend that overflows", Base::small,
         {append(integer_option("n", "N", 0, 9223372036854775807, 0)),
          level_patch("option = \"n\", encoding = \"u32le\", addend = 1")},
         ours("replace_from option range/addend does not fit encoding")},
        {"the LUI/ORI pair two bytes off alignment", Base::small,
         {append(exe_patch("2", kLinkedPair, replace_from("option = \"level\", encoding = \"mips_lui_ori_u32\"")))},
         ours("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
              "without an addend")},
        {"the LUI/ORI pair in a 12-byte guard", Base::small,
         {level_patch("option = \"level\", encoding = \"mips_lui_ori_u32\"", kLinkedPair + "00000000")},
         ours("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
              "without an addend")},
        {"the LUI/ORI pair with an addend that still fits", Base::small,
         {level_patch("option = \"level\", encoding = \"mips_lui_ori_u32\", addend = 1", kLinkedPair)},
         ours("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
              "without an addend")},
        {"the LUI/ORI pair on the disc", Base::small,
         {append(view_patch("target = \"disc_raw\"\noffset = 0\nexpected = \"" + kLinkedPair + "\"\n" +
                            replace_from("option = \"level\", encoding = \"mips_lui_ori_u32\"")))},
         ours("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
              "without an addend")},
        {"ORI writing another register", Base::small,
         {level_patch("option = \"level\", encoding = \"mips_lui_ori_u32\"", kOriOtherTarget)},
         ours("typed MIPS encoding guard is not a linked LUI/ORI register pair")},
        {"LUI writing the zero register", Base::small,
         {level_patch("option = \"level\", encoding = \"mips_lui_ori_u32\"", kLuiZeroTarget)},
         ours("typed MIPS encoding guard is not a linked LUI/ORI register pair")},
        {"LUI with a source register", Base::small,
         {level_patch("option = \"level\", encoding = \"mips_lui_ori_u32\"", kLuiWithSource)},
         ours("typed MIPS encoding guard is not a linked LUI/ORI register pair")},
    });
}

// The accepted side of the value checks. An encoding has to hold both ends of the option's range
// after the addend: -1..10 with addend 1 becomes 0..11 and fits u8, though the same range without
// the addend is refused.
TEST(ModsManifestEncodings, option_ranges_that_fit_their_encoding_are_accepted)
{
    // Gives the two edits of a row: an option with the wanted range and a patch encoding it. The
    // option's default is its minimum, so it lies within whatever range the row asks for. The text
    // in rf continues the inline table after the option key.
    auto encoded = [](int64_t min, int64_t max, const std::string& rf, const std::string& expected = "00000000") {
        return std::vector<Edit>{append(integer_option("n", "N", min, max, min)),
                                 append(exe_patch("0", expected, replace_from("option = \"n\", " + rf)))};
    };
    // Shared by the rows where being accepted is the whole point; the count shows that the patch
    // was kept and not skipped.
    auto stored = [](auto& p) { EXPECT_EQ(p.patches.size(), 1u); };
    // In format_version 2, omit_when_default is refused when true. The value "yes" is not a
    // boolean and reads as false, so it passes there. The legacy fixture has a patch at index 0,
    // which puts the two appended ones at 1 and 2; the check looks at the one with "yes".
    const std::vector<AcceptCase> cases = {
        {"u8 over 0..255", Base::small, encoded(0, 255, "encoding = \"u8\""), stored},
        {"u8 over -1..10 with addend 1", Base::small, encoded(-1, 10, "encoding = \"u8\", addend = 1"), stored},
        {"u32le over the whole 32-bit range", Base::small, encoded(0, 4294967295, "encoding = \"u32le\""), stored},
        {"u16le at L - 2", Base::small, encoded(0, 9, "encoding = \"u16le\", offset = 2"), stored},
        {"the linked LUI/ORI pair at an aligned address", Base::small,
         encoded(0, 9, "encoding = \"mips_lui_ori_u32\"", kLinkedPair), stored},
        {"omit_when_default false in format_version 2, and a non-boolean one", Base::legacy,
         {format_version(Base::legacy, 2),
          append("[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n" +
                 replace_from("option = \"scale\", encoding = \"u8\", omit_when_default = false")),
          append("[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n" +
                 replace_from("option = \"scale\", encoding = \"u8\", omit_when_default = \"yes\""))},
         [](auto& p) { EXPECT_FALSE(p.patches.at(2).omit_when_default); }},
        {"offset and addend of another type count as 0", Base::small,
         encoded(0, 9, "encoding = \"u8\", offset = \"2\", addend = 1.5"),
         [](auto& p) {
             // The offset is the string "2" and the addend the fraction 1.5. Neither is converted
             // or rounded: a value that is not an integer counts as absent and gives 0.
             EXPECT_EQ(p.patches.at(0).replace_from_offset, 0);
             EXPECT_EQ(p.patches.at(0).replace_from_addend, 0);
         }},
    };
    expect_accepted(cases);
}

// A field has its own checks before fields are compared with one another. One case of order is
// easy to miss: a LUI/ORI field that runs past the guard gets the message about the instruction
// pair, not the general one about exceeding the guard.
TEST(ModsManifestEncodings, sparse_fields_are_checked_field_by_field_and_may_not_overlap)
{
    // The small fixture declares version 3, in which sparse fields are refused before their
    // contents are looked at. Each row but the first therefore needs this edit.
    const Edit v4 = format_version(Base::small, 4);
    // Returns the complete edits of a row, version included, with the field tables at the end of
    // the patch so that they do not take in keys meant for the patch itself.
    auto sparse = [&](const std::string& expected, const std::vector<std::string>& elements,
                      const std::string& address = "0") {
        return std::vector<Edit>{v4, append(exe_patch(address, expected, fields(elements)))};
    };
    // Sixteen digits, so the guard length called L in the row names is 8. Four bytes at offset 5
    // end at 9, as do two bytes at offset 7, one past the end.
    const std::string eight = "0000000000000000";
    // Which message a field gets depends on the keys present, not on their values: replace with
    // addend = 0 is already a mixture of both kinds. An addend alone marks the field as dynamic,
    // so the message asks for option and encoding. In the last row the pair writes the 16-bit
    // immediates, which in little-endian words are bytes 0-1 and 4-5, so a u8 field at offset 4
    // collides with the second.
    expect_failures({
        {"fields in format_version 3", Base::small, {append(exe_patch("0", "00", "fields = []"))},
         ours("sparse patch fields require format_version 4")},
        {"an empty fields array", Base::small, {v4, append(exe_patch("0", "00", "fields = []"))},
         ours("sparse patch fields must not be empty")},
        {"fields that are not an array", Base::small, {v4, append(exe_patch("0", "00", "fields = 1"))},
         library("bad_cast to array")},
        {"an unknown key", Base::small, sparse("00", {"replace = \"01\"\nwidth = 1"}),
         ours("sparse patch field has unknown field: width")},
        {"a negative offset", Base::small, sparse("00", {"offset = -1\nreplace = \"01\""}),
         ours("sparse patch field offset must not be negative")},
        {"replace with an addend", Base::small, sparse("00", {"replace = \"01\"\naddend = 0"}),
         ours("sparse patch field requires exactly one of literal replace or option encoding")},
        {"neither kind", Base::small, sparse("00", {"offset = 0"}),
         ours("sparse patch field requires exactly one of literal replace or option encoding")},
        {"only an addend", Base::small, sparse("00", {"addend = 1"}),
         ours("sparse dynamic field requires option and encoding")},
        {"a literal that is not hex", Base::small, sparse("00", {"replace = \"0g\""}),
         ours("sparse patch literal field must be non-empty hex")},
        {"an empty literal", Base::small, sparse("00", {"replace = \"\""}),
         ours("sparse patch literal field must be non-empty hex")},
        {"an encoding in capitals", Base::small, sparse("00", {"option = \"level\"\nencoding = \"U8\""}),
         ours("sparse dynamic field encoding is unsupported")},
        {"an option of no feature", Base::small, sparse("00", {"option = \"x\"\nencoding = \"u8\""}),
         ours("sparse dynamic field must reference a same-feature integer option")},
        {"a value that does not fit", Base::small, sparse("00", {"option = \"level\"\nencoding = \"u8\"\naddend = -1"}),
         ours("sparse dynamic field option range/addend does not fit encoding")},
        {"a LUI/ORI field with an addend", Base::small,
         sparse(kLinkedPair, {"option = \"level\"\nencoding = \"mips_lui_ori_u32\"\naddend = 1"}),
         ours("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend")},
        {"a LUI/ORI field off alignment", Base::small,
         sparse("0000" + kLinkedPair, {"offset = 2\noption = \"level\"\nencoding = \"mips_lui_ori_u32\""}),
         ours("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend")},
        {"a LUI/ORI field past the guard", Base::small,
         sparse(kLinkedPair, {"offset = 4\noption = \"level\"\nencoding = \"mips_lui_ori_u32\""}),
         ours("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend")},
        {"a LUI/ORI field over a broken pair", Base::small,
         sparse(kOriOtherTarget, {"option = \"level\"\nencoding = \"mips_lui_ori_u32\""}),
         ours("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend")},
        {"a LUI/ORI field on the disc", Base::small,
         {v4, append(view_patch("target = \"disc_raw\"\noffset = 0\nexpected = \"" + kLinkedPair + "\"\n" +
                                fields({"option = \"level\"\nencoding = \"mips_lui_ori_u32\""})))},
         ours("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend")},
        {"a four-byte literal at L - 3", Base::small, sparse(eight, {"offset = 5\nreplace = \"01020304\""}),
         ours("sparse patch field exceeds expected guard")},
        {"a u16le field at L - 1", Base::small, sparse(eight, {"offset = 7\noption = \"level\"\nencoding = \"u16le\""}),
         ours("sparse patch field exceeds expected guard")},
        {"literals at [0, 2) and [1, 3)", Base::small,
         sparse(eight, {"replace = \"0102\"", "offset = 1\nreplace = \"0304\""}), ours("sparse patch fields overlap")},
        {"a u8 field on a LUI/ORI pair's ORI immediate", Base::small,
         sparse(kLinkedPair, {"option = \"level\"\nencoding = \"mips_lui_ori_u32\"",
                              "offset = 4\noption = \"level\"\nencoding = \"u8\""}),
         ours("sparse patch fields overlap")},
    });
}

// Ranges are half-open, so [0, 2) and [2, 4) touch without overlapping, and a four-byte literal at
// offset 4 ends exactly at the guard's length of 8.
TEST(ModsManifestEncodings, sparse_fields_that_leave_each_other_room_are_accepted)
{
    const Edit v4 = format_version(Base::small, 4);
    // As in the test of the refusals, but with the address fixed at 0, which keeps the instruction
    // pair aligned.
    auto sparse = [&](const std::string& expected, const std::vector<std::string>& elements) {
        return std::vector<Edit>{v4, append(exe_patch("0", expected, fields(elements)))};
    };
    const std::string eight = "0000000000000000";
    // A LUI/ORI field does not claim its full eight bytes. The u8 field at offset 2 lies in the
    // upper half of the LUI word, between the two immediates, and is accepted. In the last row the
    // offset is the string "5" and counts as 0; an offset of 5 would be outside the one-byte
    // guard.
    const std::vector<AcceptCase> cases = {
        {"literals at [0, 2) and [2, 4)", Base::small, sparse(eight, {"replace = \"0102\"", "offset = 2\nreplace = \"0304\""}),
         [](auto& p) { EXPECT_EQ(p.patches.at(0).fields.size(), 2u); }},
        {"a four-byte literal at L - 4", Base::small, sparse(eight, {"offset = 4\nreplace = \"01020304\""}),
         [](auto& p) { EXPECT_EQ(p.patches.at(0).fields.at(0).offset, 4); }},
        {"a u8 field between a LUI/ORI pair's immediates", Base::small,
         sparse(kLinkedPair, {"option = \"level\"\nencoding = \"mips_lui_ori_u32\"",
                              "offset = 2\noption = \"level\"\nencoding = \"u8\""}),
         [](auto& p) { EXPECT_EQ(p.patches.at(0).fields.at(1).encoding, ModValueEncoding::u8); }},
        {"an offset of another type sits at 0", Base::small, sparse("00", {"offset = \"5\"\nreplace = \"01\""}),
         [](auto& p) { EXPECT_EQ(p.patches.at(0).fields.at(0).offset, 0); }},
    };
    expect_accepted(cases);
}

// An equality test needs a value the option can take, while an order test needs one within its
// bounds. With "level", 3 lies between two steps: eq and ne refuse it, but lt accepts it, since 3
// still divides the selectable values into smaller and larger ones.
TEST(ModsManifestEncodings, when_integer_compares_with_a_value_the_option_can_reach)
{
    const Edit v4 = format_version(Base::small, 4);
    // The argument is the inside of an inline table. The patch around it is a valid one-byte
    // replacement, so the predicate alone decides how the row ends.
    auto when = [&](const std::string& table) {
        return std::vector<Edit>{v4, append(exe_patch("0", "00", "replace = \"01\"\nwhen_integer = { " + table + " }"))};
    };
    // The first row gives the number 1 where a table belongs. The version message shows that the
    // version is checked before the value is opened as a table.
    expect_failures({
        {"when_integer in format_version 3", Base::small,
         {append(exe_patch("0", "00", "replace = \"01\"\nwhen_integer = 1"))},
         ours("when_integer requires format_version 4")},
        {"an unknown key", Base::small, when("option = \"level\", op = \"eq\", value = 4, values = 4"),
         ours("when_integer has unknown field: values")},
        {"an op in capitals", Base::small, when("option = \"level\", op = \"EQ\", value = 4"),
         ours("when_integer op must be eq, ne, lt, le, gt, or ge")},
        {"no value", Base::small, when("option = \"level\", op = \"eq\""), library("key \"value\" not found")},
        {"an option of no feature", Base::small, when("option = \"x\", op = \"lt\", value = 4"),
         ours("when_integer must reference a same-feature integer option")},
        {"eq above the bounds", Base::small, when("option = \"level\", op = \"eq\", value = 12"),
         ours("when_integer value is outside option bounds")},
        {"lt below the bounds", Base::small, when("option = \"level\", op = \"lt\", value = -1"),
         ours("when_integer value is outside option bounds")},
        {"eq off the step grid", Base::small, when("option = \"level\", op = \"eq\", value = 3"),
         ours("when_integer equality value is not selectable")},
        {"ne off the step grid", Base::small, when("option = \"level\", op = \"ne\", value = 3"),
         ours("when_integer equality value is not selectable")},
    });
    const std::vector<AcceptCase> cases = {
        {"eq on the grid", Base::small, when("option = \"level\", op = \"eq\", value = 4"),
         [](auto& p) {
             const ModPatch& patch = p.patches.at(0);
             // The flag tells a patch with a predicate from one without, which the operator and
             // value alone could not show.
             EXPECT_TRUE(patch.has_when_integer);
             EXPECT_EQ(patch.when_integer_op, ModIntegerPredicateOp::eq);
             EXPECT_EQ(patch.when_integer_value, 4);
         }},
        {"lt off the grid", Base::small, when("option = \"level\", op = \"lt\", value = 3"),
         [](auto& p) { EXPECT_EQ(p.patches.at(0).when_integer_op, ModIntegerPredicateOp::lt); }},
    };
    expect_accepted(cases);
}

// Checks run from ownership, target and path to the payload's bytes, and finish with the targets'
// disc hashes. Unlike patches, overlays do not take "disc" as another word for disc_raw.
TEST(ModsManifestOverlays, each_broken_rule_gives_its_message_in_check_order)
{
    const std::string title = "payloads/title.bin";
    // Uses the hash of title.bin whatever the path, so the hash is well formed and the path is the
    // fault that gets reported.
    auto with_file = [&](const std::string& file) { return append(overlay(file, kTitleSha)); };
    // Removes the disc hash from the feature fixture's target. That fixture already has an
    // overlay, so this edit alone is enough to break the rule that overlays need an exact disc.
    const Edit no_target_hash{"disc_sha256 = \"0000000000000000000000000000000000000000000000000000000000000001\"",
                              ""};
    // Many rows append a good overlay and then damage it with a second edit, which works in that
    // order only. The range row uses the payload's 28 bytes: 9223372036854775780 + 28 is 2^63, one
    // more than a signed 64-bit offset can hold. The last row has two faults, a missing disc hash
    // and a wrong payload hash; the payload is reported, so the targets are judged after the
    // overlays.
    expect_failures({
        {"an empty overlay array in a legacy package", Base::legacy, {top("overlay = []")},
         ours("disc overlays require explicit [[feature]] ownership")},
        {"an undeclared feature", Base::small,
         {append(overlay(title, kTitleSha)), {"feature = \"view\"\ntarget = \"disc_raw\"",
                                              "feature = \"hud\"\ntarget = \"disc_raw\""}},
         ours("overlay references unknown feature")},
        {"target disc", Base::small, {append(overlay(title, kTitleSha)), {"\"disc_raw\"", "\"disc\""}},
         ours("overlay target must be disc_raw or disc_user")},
        {"target in capitals", Base::small, {append(overlay(title, kTitleSha)), {"\"disc_raw\"", "\"DISC_RAW\""}},
         ours("overlay target must be disc_raw or disc_user")},
        {"target main_exe", Base::small, {append(overlay(title, kTitleSha)), {"\"disc_raw\"", "\"main_exe\""}},
         ours("overlay target must be disc_raw or disc_user")},
        {"a negative offset", Base::small, {append(overlay(title, kTitleSha)), {"offset = 0", "offset = -1"}},
         ours("overlay offset is negative")},
        {"a path climbing out", Base::small, {with_file("../title.bin")}, ours("overlay file path is unsafe")},
        {"a path climbing out from inside", Base::small, {with_file("payloads/../../title.bin")},
         ours("overlay file path is unsafe")},
        {"an absolute path", Base::small, {with_file("/etc/passwd")}, ours("overlay file path is unsafe")},
        {"a leading backslash", Base::small, {with_file("\\\\payloads")}, ours("overlay file path is unsafe")},
        {"a drive letter", Base::small, {with_file("C:payloads/title.bin")}, ours("overlay file path is unsafe")},
        {"a trailing slash", Base::small, {with_file("payloads/")}, ours("overlay file path is unsafe")},
        {"the folder itself", Base::small, {with_file(".")}, ours("overlay file path is unsafe")},
        {"an empty path", Base::small, {with_file("")}, ours("overlay file path is unsafe")},
        {"a path of 513 bytes", Base::small, {with_file(std::string(513, 'a'))}, ours("overlay file path is unsafe")},
        {"the payload's hash in upper case", Base::small, {append(overlay(title, upper(kTitleSha)))},
         ours("overlay hashes must be lowercase SHA-256")},
        {"an expected_sha256 that is not a hash", Base::small,
         {append(overlay(title, kTitleSha, "expected_sha256 = \"abc\""))}, ours("overlay hashes must be lowercase SHA-256")},
        {"a payload that is not there", Base::small, {append(overlay("payloads/none.bin", kTitleSha))},
         ours("cannot open {pkg}/payloads/none.bin")},
        {"a folder as payload", Base::small, {append(overlay("payloads", kTitleSha))},
         ours("cannot read {pkg}/payloads")},
        {"an empty payload named by the hash of nothing", Base::small, {append(overlay("payloads/empty.bin", kEmptySha))},
         ours("overlay payload is empty")},
        {"another file's hash", Base::small, {append(overlay(title, kFontSha))}, ours("overlay payload checksum failed")},
        {"a range past the signed 64-bit offsets", Base::small,
         {append(overlay(title, kTitleSha)), {"offset = 0", "offset = 9223372036854775780"}},
         ours("overlay range overflows")},
        {"a condition on an unknown option", Base::small, {append(overlay(title, kTitleSha, "when = { x = \"1\" }"))},
         ours("overlay references unknown option")},
        {"when_feature in format_version 3", Base::small,
         {append(overlay(title, kTitleSha, "when_feature = { package = \"a\", feature = \"b\", enabled = true }"))},
         ours("overlay when_feature requires format_version 4")},
        {"when_feature that is not a table", Base::small,
         {format_version(Base::small, 4), append(overlay(title, kTitleSha, "when_feature = \"a\""))},
         library("bad_cast to table")},
        {"when_feature with another key", Base::small,
         {format_version(Base::small, 4),
          append(overlay(title, kTitleSha, "when_feature = { package = \"a\", feature = \"b\", enabled = true, on = 1 }"))},
         ours("overlay when_feature has unknown field: on")},
        {"when_feature without enabled", Base::small,
         {format_version(Base::small, 4), append(overlay(title, kTitleSha, "when_feature = { package = \"a\", feature = \"b\" }"))},
         library("key \"enabled\" not found")},
        {"when_feature naming a package id in capitals", Base::small,
         {format_version(Base::small, 4),
          append(overlay(title, kTitleSha, "when_feature = { package = \"Hud\", feature = \"b\", enabled = true }"))},
         ours("overlay when_feature references an invalid id")},
        {"when_feature naming an empty feature id", Base::small,
         {format_version(Base::small, 4),
          append(overlay(title, kTitleSha, "when_feature = { package = \"hud\", feature = \"\", enabled = true }"))},
         ours("overlay when_feature references an invalid id")},
        {"a target without a disc hash", Base::feature, {no_target_hash},
         ours("feature disc overlays require an exact disc_sha256 on every [[target]]")},
        {"a target's disc hash in upper case", Base::small,
         {append(overlay(title, kTitleSha)), {"5f0c9ab3e1d2c4b6", "5F0C9AB3E1D2C4B6"}},
         ours("feature disc overlays require an exact disc_sha256 on every [[target]]")},
        {"the targets are checked after every overlay", Base::feature,
         {no_target_hash, {"sha256 = \"" + kFontSha, "sha256 = \"" + kTitleSha}},
         ours("overlay payload checksum failed")},
    });
}

// Shows where overlays are less strict than patches and what is stored untouched. A when_feature
// may name a package that is not installed, so the reader checks the form of the ids and leaves
// the lookup for later.
TEST(ModsManifestOverlays, accepted_overlays_keep_their_paths_as_written)
{
    // The title payload has 28 bytes. From offset 2340 it ends at 2368, beyond the raw sector's
    // 2352, which a disc patch may not do but an overlay may. At 9223372036854775779 it ends at
    // 9223372036854775807, the largest signed 64-bit value, so one more would be refused.
    const std::vector<AcceptCase> cases = {
        {"an empty overlay array needs no disc hashes", Base::small,
         {{"disc_sha256 = \"5f0c9ab3e1d2c4b6a8f7e9d0c1b2a3948576afbecd0123456789abcdef012345\"", ""},
          top("overlay = []")},
         [](auto& p) { EXPECT_TRUE(p.overlays.empty()); }},
        {"an inner .. that normalises away, an empty expected hash and an order of another type", Base::small,
         {append(overlay("payloads/../payloads/title.bin", kTitleSha, "expected_sha256 = \"\"\norder = \"x\"")),
          append(overlay("payloads/font.bin", kFontSha, "order = 7"))},
         [](auto& p) {
             ASSERT_EQ(p.overlays.size(), 2u);
             // The stored path is the package folder joined with the manifest's text, with the
             // inner ".." left in. Code that compares these paths cannot count on one spelling for
             // one file.
             EXPECT_EQ(p.overlays[0].file, (p.directory / "payloads/../payloads/title.bin").string());
             // An empty expected hash is accepted and stays empty, although other text that is no
             // hash, such as "abc", is refused.
             EXPECT_EQ(p.overlays[0].expected_sha256, "");
             // The order "x" is not an integer; the overlay gets 0, while the integer 7 of the
             // second one is kept.
             EXPECT_EQ(p.overlays[0].order, 0);
             EXPECT_EQ(p.overlays[1].order, 7);
         }},
        {"overlays crossing sectors and covering each other", Base::small,
         {append(overlay("payloads/title.bin", kTitleSha)), append(overlay("payloads/title.bin", kTitleSha)),
          {"offset = 0", "offset = 2340", true}},
         [](auto& p) { EXPECT_EQ(p.overlays.size(), 2u); }},
        {"the last offset whose range still fits", Base::small,
         {append(overlay("payloads/title.bin", kTitleSha)), {"offset = 0", "offset = 9223372036854775779"}},
         [](auto& p) { EXPECT_EQ(p.overlays.at(0).offset, 9223372036854775779); }},
        {"when_feature naming a package that is not installed", Base::small,
         {format_version(Base::small, 4),
          append(overlay("payloads/title.bin", kTitleSha,
                         "when_feature = { package = \"elsewhere\", feature = \"x\", enabled = true }"))},
         [](auto& p) { EXPECT_EQ(p.overlays.at(0).when_feature_package, "elsewhere"); }},
    };
    expect_accepted(cases);
}

// Symbolic links made in a copy of the package: one to a file outside it, one
// into a folder outside it, and links that stay inside.
class ModsPackageLinks : public ::testing::Test {
protected:
    // Puts the outside folder beside the package, not in it, so "../../outside" from a subfolder
    // of the package leads there. Googletest builds a new fixture object for each test, so links
    // made in one test are not seen by another.
    void SetUp() override
    {
        // The text matters: the payload test hashes the same words to give the overlay a correct
        // checksum.
        write_file(dir_ / "outside/secret.bin", "not part of the package");
        fs::create_directories(dir_ / "pkg");
    }

    // The payload or asset under name is a link to target.
    void link(const std::string& name, const fs::path& target)
    {
        // Links are made before read copies the package in, so folders such as payloads may not
        // exist yet.
        fs::create_directories((dir_ / "pkg" / name).parent_path());
        // The target comes first and the link second. A relative target is resolved from the
        // folder of the link, so "title.bin" under payloads means its neighbour there. The target
        // need not exist at this point, which allows links to files that are copied in later, and
        // dangling ones.
        fs::create_symlink(target, dir_ / "pkg" / name);
    }

    // Copies the fixture with the given manifest into the package folder beside the links and
    // reads it. Returns an empty string on success, otherwise the message without its path. If out
    // is given it receives the package whether or not the read succeeded, so callers check the
    // result before they use it.
    std::string read(Base base, const std::string& manifest, ModPackage* out = nullptr)
    {
        const fs::path path = copy_package(dir_ / "pkg", base, manifest);
        ModPackage package;
        std::string error;
        const bool ok = ModPackageManager::read_manifest(path, package, &error);
        if (out) *out = package;
        // Errors start with the manifest's path and two separating characters, which are cut off
        // so that tests can compare the bare message. An error shorter than that would make substr
        // throw std::out_of_range.
        return ok ? "" : error.substr(path.string().size() + 2);
    }

    // Holds both pkg and outside, so the links and their targets share one temporary folder.
    TempDir dir_;
};

// What counts is where a link ends, not how it is written: relative and absolute links are each
// refused when they lead outside and accepted when they stay inside.
TEST_F(ModsPackageLinks, a_payload_whose_link_leaves_the_package_is_refused_and_one_that_stays_is_read)
{
    // The correct hash of the outside file. Had the reader followed the link, the checksum would
    // match, so the refusal must come from the place the link leads to.
    const std::string secret_sha = fingerprint_text("not part of the package");
    link("payloads/out.bin", "../../outside/secret.bin");
    link("payloads/abs.bin", dir_ / "outside/secret.bin");
    // Here the folder is the link. The path linked/secret.bin contains no ".." and its last part
    // is an ordinary file, so looking at the text or at the last part alone would not reveal that
    // it leaves the package.
    link("linked", dir_ / "outside");
    link("payloads/alias.bin", "title.bin");
    // An absolute target within the package. It is accepted, so being absolute is no reason to
    // refuse a link, although an absolute path in the manifest itself is refused.
    link("payloads/abs-alias.bin", dir_ / "pkg/payloads/font.bin");

    for (const char* name : {"payloads/out.bin", "payloads/abs.bin", "linked/secret.bin"}) {
        SCOPED_TRACE(name);
        // The message repeats the path from the manifest and not the place where the link ends.
        EXPECT_EQ(read(Base::small, small_manifest() + overlay(name, secret_sha)),
                  std::string("overlay file leaves the package folder: ") + name);
    }
    ModPackage p;
    EXPECT_EQ(read(Base::small,
                   small_manifest() + overlay("payloads/alias.bin", kTitleSha) +
                       overlay("payloads/abs-alias.bin", kFontSha),
                   &p),
              "");
    ASSERT_EQ(p.overlays.size(), 2u);
    // 28 and 26 are the sizes of title.bin and font.bin, the files behind the links. The recorded
    // size is that of the payload read through the link, not of the link itself.
    EXPECT_EQ(p.overlays[0].payload_size, 28u);
    EXPECT_EQ(p.overlays[1].payload_size, 26u);
}

// The same rule for the assets of derived discs, with a case that separates two checks: a link
// whose target is both outside and absent.
TEST_F(ModsPackageLinks, a_derived_disc_asset_whose_link_leaves_the_package_is_refused_and_one_that_stays_is_kept)
{
    link("patches/out.vcdiff", "../../outside/secret.bin");
    link("patches/dangling.vcdiff", "../../outside/gone.bin");
    link("patches/alias.vcdiff", "hud.vcdiff");
    EXPECT_EQ(read(Base::legacy, legacy_manifest() + derived("patches/out.vcdiff")),
              "derived_disc patch leaves the package folder: patches/out.vcdiff");
    // The dangling link also points out of the package, yet it is reported as missing, so
    // existence is checked before location.
    EXPECT_EQ(read(Base::legacy, legacy_manifest() + derived("patches/dangling.vcdiff")),
              "derived_disc patch asset is missing: patches/dangling.vcdiff");
    ModPackage p;
    EXPECT_EQ(read(Base::legacy, legacy_manifest() + derived("patches/alias.vcdiff"), &p), "");
    ASSERT_EQ(p.derived_discs.size(), 2u);
    // The package keeps the path of the link, not that of hud.vcdiff behind it. Index 1 is the
    // appended entry, after the one in the legacy fixture.
    EXPECT_EQ(p.derived_discs[1].patch, (p.directory / "patches/alias.vcdiff").string());
}

// A legacy package is refused for lacking features in version 4 as well as in version 5, so
// ownership is checked before the version. The row on the undeclared feature also has an id in
// capitals, and the feature is what gets reported.
TEST(ModsManifestPlugins, each_broken_rule_gives_its_message_in_check_order)
{
    // Ends with a line break, so rows can add order or condition keys to the same table with +.
    const std::string plugin = "[[plugin]]\nfeature = \"view\"\nid = \"psx.widescreen\"\n";
    expect_failures({
        {"a plugin in a format_version 4 package", Base::small, {format_version(Base::small, 4), append(plugin)},
         ours("plugins require format_version 5")},
        {"an empty plugin array in a format_version 4 package", Base::small,
         {format_version(Base::small, 4), top("plugin = []")}, ours("plugins require format_version 5")},
        {"a plugin in a legacy package of format_version 5", Base::legacy,
         {format_version(Base::legacy, 5), append(plugin)}, ours("plugins require explicit [[feature]] ownership")},
        {"ownership wins over the version", Base::legacy, {format_version(Base::legacy, 4), append(plugin)},
         ours("plugins require explicit [[feature]] ownership")},
        {"plugins that are not an array", Base::small, {format_version(Base::small, 5), top("plugin = 1")},
         library("bad_cast to array")},
        {"an undeclared feature", Base::small,
         {format_version(Base::small, 5), append("[[plugin]]\nfeature = \"hud\"\nid = \"Psx\"")},
         ours("plugin references unknown feature")},
        {"an id in capitals", Base::small,
         {format_version(Base::small, 5), append("[[plugin]]\nfeature = \"view\"\nid = \"PSX.widescreen\"")},
         ours("invalid plugin id")},
        {"no id", Base::small, {format_version(Base::small, 5), append("[[plugin]]\nfeature = \"view\"")},
         library("key \"id\" not found")},
        {"a condition value off the grid", Base::small,
         {format_version(Base::small, 5), append(plugin + "when_option = \"level\"\nwhen_value = \"1\"")},
         ours("plugin condition has invalid option value")},
    });
    // The reader checks the form of a plugin id but not whether such a plugin exists, and does not
    // object to the same id twice. A package can thus be read by a program that lacks the plugin.
    const std::vector<AcceptCase> cases = {
        {"the same id twice and an id no plugin has", Base::small,
         {format_version(Base::small, 5), append(plugin + "order = \"x\""), append(plugin),
          append("[[plugin]]\nfeature = \"view\"\nid = \"not-built-in\"")},
         [](auto& p) {
             ASSERT_EQ(p.plugins.size(), 3u);
             EXPECT_EQ(p.plugins[0].order, 0);
             EXPECT_EQ(p.plugins[1].id, "psx.widescreen");
             // Without an order key the position is used, so the second plugin gets 1. The first,
             // whose order is the string "x", gets its own position, 0.
             EXPECT_EQ(p.plugins[1].order, 1);
             EXPECT_EQ(p.plugins[2].id, "not-built-in");
         }},
    };
    expect_accepted(cases);
}

// The checks go from the keys and the kind through path, hashes, size and conditions to the asset
// on disk. Derived discs work the other way round from overlays: they are accepted in legacy
// packages and refused in feature-style ones, even as an empty array.
TEST(ModsManifestDerivedDiscs, each_broken_rule_gives_its_message_in_check_order)
{
    // The asset that the legacy fixture package contains. Rows with other faults use it so that
    // the final check for the file cannot be what fails.
    const std::string asset = "patches/hud.vcdiff";
    // The row with kind "bsdiff" also loses its output_sha256 line, and the missing key is
    // reported, so the keys are fetched before the kind is compared. The search text there runs on
    // into the kind line, which ties it to the appended entry. A folder counts as a missing asset,
    // and "./patches" appears in the message as written, not shortened.
    expect_failures({
        {"an empty array in a feature-style package", Base::small, {top("derived_disc = []")},
         ours("derived_disc is a legacy conversion artifact and may not be used by feature-style packages")},
        {"kind in capitals", Base::legacy, {append(derived(asset, "kind = \"VCDIFF\""))},
         ours("derived_disc kind must be vcdiff")},
        {"every key is read before the kind is judged", Base::legacy,
         {append(derived(asset, "kind = \"bsdiff\"")), {"output_sha256 = \"" + kHash64 + "\"\nkind", "kind"}},
         library("key \"output_sha256\" not found")},
        {"a path climbing out", Base::legacy, {append(derived("../hud.vcdiff"))},
         ours("derived_disc patch path is unsafe")},
        {"an absolute path", Base::legacy, {append(derived("/etc/passwd"))}, ours("derived_disc patch path is unsafe")},
        {"an empty patch hash", Base::legacy,
         {append(derived(asset)), {"patch_sha256 = \"" + kHash64, "patch_sha256 = \""}},
         ours("derived_disc hashes must be lowercase SHA-256")},
        {"an output hash in upper case", Base::legacy,
         {append(derived(asset)), {"output_sha256 = \"" + kHash64, "output_sha256 = \"" + upper(kHash64)}},
         ours("derived_disc hashes must be lowercase SHA-256")},
        {"output_size 0", Base::legacy, {append(derived(asset)), {"output_size = 100", "output_size = 0"}},
         ours("derived_disc output_size must be positive")},
        {"output_size -1", Base::legacy, {append(derived(asset)), {"output_size = 100", "output_size = -1"}},
         ours("derived_disc output_size must be positive")},
        {"a condition on an option of no feature", Base::legacy, {append(derived(asset, "when = { x = \"1\" }"))},
         ours("derived_disc references unknown option")},
        {"an asset that is not there", Base::legacy, {append(derived("patches/none.vcdiff"))},
         ours("derived_disc patch asset is missing: patches/none.vcdiff")},
        {"a folder as asset, named as written", Base::legacy, {append(derived("./patches"))},
         ours("derived_disc patch asset is missing: ./patches")},
    });
    // A kind in capitals is refused, but the number 3 is not text at all and is treated as absent,
    // which gives the default.
    const std::vector<AcceptCase> cases = {
        {"kind absent or of another type reads vcdiff", Base::legacy,
         {append(derived(asset, "kind = 3"))},
         [](auto& p) {
             ASSERT_EQ(p.derived_discs.size(), 2u);
             EXPECT_EQ(p.derived_discs[1].kind, "vcdiff");
             // With no condition in the manifest both forms stay empty: the set of conditions and
             // the single when_option beside it.
             EXPECT_TRUE(p.derived_discs[1].conditions.empty());
             EXPECT_EQ(p.derived_discs[1].when_option, "");
         }},
    };
    expect_accepted(cases);
}

} // namespace
