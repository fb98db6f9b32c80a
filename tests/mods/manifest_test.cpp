// The manifest reader: every message of the header, features, options and
// resources word for word and in priority order (each case is one of the two
// fixture manifests with a small edit), the record a manifest with every
// table becomes,
// the values that readers default or accept, and the reading frame (missing
// file, bytes refused before the TOML library sees them, untouched record).
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;
using namespace mods_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One byte over the longest accepted id. The same text is refused as a package id and as an option
// id.
const std::string k97(97, 'a');
// Exactly at the limit, 47 + 2 + 47 = 96 bytes, so it pairs with k97 to pin the boundary. The two
// adjacent dots in the middle also show that only a leading or trailing dot is refused, not an
// empty part between dots.
const std::string k96 = std::string(47, 'a') + ".." + std::string(47, 'b');

// An option appended to the feature-style fixture, owned by its feature "view".
std::string view_option(const std::string& body) { return "[[option]]\nfeature = \"view\"\nid = \"n\"\nlabel = \"N\"\n" + body; }

// Each row holds a case name, the fixture it starts from, the edits made to it, and the failure
// expected. Rows that break two rules at once pin which check runs first, so reordering the checks
// in the reader changes a message here even when every rule is still enforced.
TEST(ModsManifestHeader, each_broken_rule_gives_its_message_in_check_order)
{
    // Only the find text of this edit is used. with_mirror_url pairs it with a new URL, so the
    // text to look for in the fixture is written once.
    const Edit mirror_url{"url = \"http://example.invalid/mirror\"", ""};
    auto with_mirror_url = [&](const char* url) {
        return Edit{mirror_url.find, std::string("url = \"") + url + "\""};
    };
    // The id is pasted between TOML quotes as it is, so a caller that wants a quote or a backslash
    // in the value has to pass it already escaped for TOML.
    auto with_id = [](const std::string& id) { return Edit{"id = \"widescreen\"", "id = \"" + id + "\""}; };
    auto with_version = [](const std::string& v) { return Edit{"version = \"1.2.0\"", "version = \"" + v + "\""}; };
    auto with_format = [](const char* v) { return Edit{"format_version = 5", std::string("format_version = ") + v}; };
    // This keeps the license line and adds a resolver below it. The rows that use only its find
    // text overwrite the license line instead. They still expect the resolver message, so a
    // manifest without a license must get past every earlier check.
    const Edit add_resolver_line{"license = \"MIT\"", "license = \"MIT\"\nresolver = \"builtin\""};

    // 4294967297 is 2^32 + 1, which becomes 1 if it is narrowed to 32 bits before the range check,
    // so the check has to see the full value. The versions with slashes, a backslash or a NUL pass
    // the semantic version rule and are stopped by the folder name rule after it. Both [[target]]
    // tables must be renamed for the target rows, since one left over would satisfy the reader.
    // The empty target array goes beside format_version to stay a top-level key, and it could not
    // coexist with [[target]] tables in valid TOML.
    expect_failures({
        {"empty author link name", Base::feature, {{"name = \"Mirror\"", "name = \"\""}},
         ours("empty or duplicate author link name")},
        {"repeated author link name with another address", Base::feature, {{"name = \"Mirror\"", "name = \"Home\""}},
         ours("empty or duplicate author link name")},
        {"author link scheme in capitals", Base::feature, {with_mirror_url("HTTP://example.invalid")},
         ours("author link URL must use http or https")},
        {"author link with one slash", Base::feature, {with_mirror_url("https:/example.invalid")},
         ours("author link URL must use http or https")},
        {"author links are checked before format_version", Base::feature,
         {with_mirror_url("ftp://example.invalid"), with_format("9")}, ours("author link URL must use http or https")},
        {"source URL with another scheme", Base::feature,
         {{"source_url = \"https://example.invalid/widescreen\"", "source_url = \"ftp://example.invalid\""}},
         ours("source URL must use http or https")},
        {"source URL scheme in capitals", Base::feature,
         {{"source_url = \"https://", "source_url = \"HTTPS://"}}, ours("source URL must use http or https")},
        {"format_version 0", Base::feature, {with_format("0")}, ours("unsupported format_version")},
        {"format_version 6", Base::feature, {with_format("6")}, ours("unsupported format_version")},
        {"format_version whose low 32 bits are 1", Base::feature, {with_format("4294967297")},
         ours("unsupported format_version")},
        {"format_version as text", Base::feature, {with_format("\"5\"")}, library("bad_cast to integer")},
        {"empty id", Base::feature, {with_id("")}, ours("invalid package id")},
        {"id with a leading dot", Base::feature, {with_id(".wide")}, ours("invalid package id")},
        {"id with a trailing dot", Base::feature, {with_id("wide.")}, ours("invalid package id")},
        {"id with an upper-case letter", Base::feature, {with_id("Wide")}, ours("invalid package id")},
        {"id with a blank", Base::feature, {with_id("wide screen")}, ours("invalid package id")},
        {"id with a byte above 0x7f", Base::feature, {with_id("wid\u00e9")}, ours("invalid package id")},
        {"id of 97 bytes", Base::feature, {with_id(k97)}, ours("invalid package id")},
        {"version with two numbers", Base::feature, {with_version("1.2")}, ours("invalid semantic version")},
        {"version with a letter in front", Base::feature, {with_version("v1.2.0")}, ours("invalid semantic version")},
        {"version with four numbers", Base::feature, {with_version("1.2.0.4")}, ours("invalid semantic version")},
        {"version ending in a dot", Base::feature, {with_version("1.2.0.")}, ours("invalid semantic version")},
        {"version with build metadata", Base::feature, {with_version("1.2.0+build")},
         ours("invalid semantic version")},
        {"version climbing out of the package folder", Base::feature, {with_version("1.2.0-x/../../../../evil")},
         ours("package version is not a safe folder name")},
        {"version with a backslash", Base::feature, {with_version("1.2.0-a\\\\b")},
         ours("package version is not a safe folder name")},
        {"version with a NUL byte", Base::feature, {with_version("1.2.0-a\\u0000")},
         ours("package version is not a safe folder name")},
        {"empty name", Base::feature, {{"name = \"Widescreen\"", "name = \"\""}}, ours("package name is empty")},
        {"missing name", Base::feature, {{"name = \"Widescreen\"", ""}}, library("key \"name\" not found")},
        {"resolver without the colon", Base::feature, {add_resolver_line},
         ours("resolver must be declarative or builtin:<id>")},
        {"resolver in capitals", Base::feature,
         {{add_resolver_line.find, "resolver = \"Declarative\""}}, ours("resolver must be declarative or builtin:<id>")},
        {"empty resolver", Base::feature, {{add_resolver_line.find, "resolver = \"\""}},
         ours("resolver must be declarative or builtin:<id>")},
        {"save_compatibility in capitals", Base::feature,
         {{"save_compatibility = \"isolated\"", "save_compatibility = \"Shared\""}},
         ours("save_compatibility must be shared or isolated")},
        {"empty target game_id", Base::feature, {{"game_id = \"SLUS_905.01\"", "game_id = \"\""}},
         ours("target game_id is empty")},
        {"no [[target]] table", Base::feature, {{"[[target]]", "[[not_a_target]]", true}},
         ours("package has no [[target]] entries")},
        {"an empty target array", Base::feature,
         {{"[[target]]", "[[not_a_target]]", true}, {"format_version = 5", "format_version = 5\ntarget = []"}},
         ours("package has no [[target]] entries")},
        {"dependency id with an upper-case letter", Base::feature, {{"id = \"core-fixes\"", "id = \"Core-fixes\""}},
         ours("invalid dependency id")},
        {"conflict id with an upper-case letter", Base::feature, {{"\"old_hud\"]", "\"Old_hud\"]"}},
         ours("invalid conflict id")},
        {"conflicts as a single string", Base::feature,
         {{"conflicts = [\"ultrawide\", \"old_hud\"]", "conflicts = \"ultrawide\""}}, library("bad_cast to array")},
    });
}

// The feature rows need both fixtures. Broken entries are edits of the feature fixture, while rows
// that set the feature key to an odd value start from the legacy one, which has no [[feature]]
// tables that would clash with it.
TEST(ModsManifestFeatures, each_broken_rule_gives_its_message_in_check_order)
{
    // Both lines are in the find text so that one edit can change the id and drop or blank the
    // name together.
    const std::string hud = "id = \"hud\"\nname = \"HUD\"";
    // The row with id "Hud" and no name breaks two things, and the missing key is reported, so all
    // keys of an entry are read before its id is checked. An empty feature array is an error and
    // does not fall back to the implicit legacy feature, which is made only when the key is
    // absent.
    expect_failures({
        {"repeated feature id", Base::feature, {{hud, "id = \"view\"\nname = \"HUD\""}},
         ours("invalid or duplicate feature id")},
        {"feature id with an upper-case letter", Base::feature, {{hud, "id = \"Hud\"\nname = \"HUD\""}},
         ours("invalid or duplicate feature id")},
        {"empty feature name", Base::feature, {{hud, "id = \"hud\"\nname = \"\""}}, ours("feature name is empty")},
        {"every key is read before the checks", Base::feature, {{hud, "id = \"Hud\""}},
         library("key \"name\" not found")},
        {"an empty feature array", Base::legacy, {{"format_version = 1", "format_version = 1\nfeature = []"}},
         ours("package has no [[feature]] entries")},
        {"feature as a string", Base::legacy, {{"format_version = 1", "format_version = 1\nfeature = \"x\""}},
         library("bad_cast to array")},
    });
}

// The rows go from the owner and id of an option, through its type and type-specific bounds or
// defaults, to disabled_by, whose target can be declared later in the manifest.
TEST(ModsManifestOptions, each_broken_rule_gives_its_message_in_check_order)
{
    // Owner and id are adjacent lines in the fixture, so a single edit moves the option to another
    // feature, renames it, or does both.
    const std::string scale = "feature = \"hud\"\nid = \"scale\"";
    auto scale_as = [&](const char* feature, const std::string& id) {
        return Edit{scale, std::string("feature = \"") + feature + "\"\nid = \"" + id + "\""};
    };
    // Used in two ways: applied as it is, it deletes the type line, and its find text serves
    // stretch_typed for putting another type there.
    const Edit stretch_type{"type = \"boolean\"", ""};
    auto stretch_typed = [&](const char* type) { return Edit{stretch_type.find, std::string("type = \"") + type + "\""}; };
    // Of the fixture's options, fov is the one that already carries disabled_by, so these rows
    // change the reference and leave the rest of the option valid.
    auto fov_disabled_by = [](const char* id) {
        return Edit{"disabled_by = \"stretch\"", std::string("disabled_by = \"") + id + "\""};
    };
    // An empty find text adds the text after the manifest. What is appended has to begin with its
    // own table header, or its keys would land in whatever table the fixture ends with.
    auto append = [](const std::string& text) { return Edit{"", text}; };

    // A default must equal min plus a whole number of steps. With min 0 and step 3 the values are
    // 0, 3, 6 and 9, so 10 is refused although it equals max. Over the full 64-bit range the
    // distance from min to the default is 2^64 - 1, which is odd and so off a grid of step 2; that
    // distance does not fit a signed 64-bit number. fov is an integer, so naming itself also
    // breaks the boolean rule, and the row shows that the self-reference message comes first. The
    // option "hidden" is boolean and exists, but belongs to hud.
    expect_failures({
        {"unknown feature", Base::feature, {scale_as("nope", "scale")}, ours("option references unknown feature")},
        {"unknown feature wins over a bad id", Base::feature, {scale_as("nope", "Scale")},
         ours("option references unknown feature")},
        {"same id twice in one feature", Base::feature, {scale_as("view", "fov")}, ours("invalid or duplicate option id")},
        {"empty id", Base::feature, {scale_as("hud", "")}, ours("invalid or duplicate option id")},
        {"id with an upper-case letter", Base::feature, {scale_as("hud", "Scale")}, ours("invalid or duplicate option id")},
        {"id with a leading dot", Base::feature, {scale_as("hud", ".scale")}, ours("invalid or duplicate option id")},
        {"id of 97 bytes", Base::feature, {scale_as("hud", k97)}, ours("invalid or duplicate option id")},
        {"type Boolean", Base::feature, {stretch_typed("Boolean")}, ours("unknown option type")},
        {"type int", Base::feature, {stretch_typed("int")}, ours("unknown option type")},
        {"no type, before any feature or id check", Base::feature, {scale_as("nope", "Scale"), stretch_type},
         library("key \"type\" not found")},
        {"feature missing in a feature-style package", Base::feature, {{scale, "id = \"scale\""}},
         library("key \"feature\" not found")},
        {"description as a number", Base::feature,
         {{"description = \"Shape of the picture.\"", "description = 3"}}, library("bad_cast to string")},
        {"group as a number", Base::feature, {{"group = \"Camera\"", "group = 3"}}, library("bad_cast to string")},
        {"integer default off the grid at max", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 10"))},
         ours("invalid integer bounds/default")},
        {"integer step 0", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 10\nstep = 0\ndefault = 0"))},
         ours("invalid integer bounds/default")},
        {"integer step -1", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 10\nstep = -1\ndefault = 0"))},
         ours("invalid integer bounds/default")},
        {"integer min above max", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 5\nmax = 4\ndefault = 5"))},
         ours("invalid integer bounds/default")},
        {"integer default below min", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 4\ndefault = -1"))},
         ours("invalid integer bounds/default")},
        {"integer grid over the whole 64-bit range", Base::feature,
         {append(view_option("type = \"integer\"\nmin = -9223372036854775808\nmax = 9223372036854775807\n"
                             "step = 2\ndefault = 9223372036854775807"))},
         ours("invalid integer bounds/default")},
        {"integer min as a float", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 1.0\nmax = 4\ndefault = 2"))}, library("bad_cast to integer")},
        {"integer without max", Base::feature, {append(view_option("type = \"integer\"\nmin = 1\ndefault = 2"))},
         library("key \"max\" not found")},
        {"boolean default yes", Base::feature, {{"default = \"true\"", "default = \"yes\""}},
         ours("boolean default must be true or false")},
        {"choice default not declared", Base::feature, {{"default = \"21:9\"", "default = \"4:3\""}},
         ours("choice default is not declared")},
        {"choice with an empty choice array", Base::feature,
         {append(view_option("type = \"choice\"\ndefault = \"a\"\nchoice = []"))}, ours("choice default is not declared")},
        {"choice without choices", Base::feature, {append(view_option("type = \"choice\"\ndefault = \"a\""))},
         library("key \"choice\" not found")},
        {"choice without default", Base::feature,
         {append(view_option("type = \"choice\"\nchoice = [{value = \"a\", label = \"A\"}]"))},
         library("key \"default\" not found")},
        {"disabled_by naming itself", Base::feature, {fov_disabled_by("fov")},
         ours("option disabled_by references itself")},
        {"disabled_by naming itself on a boolean option", Base::feature,
         {{"default = \"true\"", "default = \"true\"\ndisabled_by = \"stretch\""}},
         ours("option disabled_by references itself")},
        {"disabled_by naming a choice option", Base::feature, {fov_disabled_by("aspect")},
         ours("option disabled_by must name a boolean option in the same feature")},
        {"disabled_by naming an option of another feature", Base::feature,
         {fov_disabled_by("hidden"),
          append("[[option]]\nfeature = \"hud\"\nid = \"hidden\"\nlabel = \"Hidden\"\ntype = \"boolean\"")},
         ours("option disabled_by must name a boolean option in the same feature")},
        {"disabled_by naming nothing", Base::feature, {fov_disabled_by("nothing")},
         ours("option disabled_by must name a boolean option in the same feature")},
    });
}

// The first rows are about whether the resource key may be present at all, the later ones about
// single entries. An entry is checked in the order feature, id, label, format.
TEST(ModsManifestResources, each_broken_rule_gives_its_message_in_check_order)
{
    // Covers the three lines of the second resource that the rows change, so that one edit can
    // swap any mix of them or leave feature out.
    const std::string mask = "feature = \"view\"\nid = \"mask\"\nlabel = \"Mask\"";
    // extra is placed on a line of its own below the label, so a row can add a format key. It is
    // empty by default, which leaves just a blank line.
    auto mask_as = [&](const char* feature, const char* id, const char* label, const char* extra = "") {
        return Edit{mask, std::string("feature = \"") + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + label +
                              "\"\n" + extra};
    };
    // Before version 5 the mere presence of the key is refused: an empty array fails in version 4,
    // and the number 3 fails in version 1 with the version message, not a type error. From version
    // 5 on the same number gives the type error. Ids are unique per feature, so the clash row
    // moves the second resource into hud, where artwork already exists.
    expect_failures({
        {"an empty resource array before format_version 5", Base::legacy,
         {{"format_version = 1", "format_version = 4\nresource = []"}}, ours("resources require format_version 5")},
        {"a resource value of another type before format_version 5", Base::legacy,
         {{"format_version = 1", "format_version = 1\nresource = 3"}}, ours("resources require format_version 5")},
        {"resource as a number", Base::legacy, {{"format_version = 1", "format_version = 5\nresource = 3"}},
         library("bad_cast to array")},
        {"unknown feature", Base::feature, {mask_as("nope", "mask", "Mask")}, ours("resource references unknown feature")},
        {"unknown feature wins over a bad id", Base::feature, {mask_as("nope", "Mask", "Mask")},
         ours("resource references unknown feature")},
        {"same id twice in one feature", Base::feature, {mask_as("hud", "artwork", "Mask")},
         ours("invalid or duplicate resource id")},
        {"id with an upper-case letter", Base::feature, {mask_as("view", "Mask", "Mask")},
         ours("invalid or duplicate resource id")},
        {"empty label", Base::feature, {mask_as("view", "mask", "")}, ours("resource label is empty")},
        {"empty label wins over a bad format", Base::feature, {mask_as("view", "mask", "", "format = \"dir\"")},
         ours("resource label is empty")},
        {"format Directory", Base::feature, {mask_as("view", "mask", "Mask", "format = \"Directory\"")},
         ours("resource format must be file or directory")},
        {"format dir", Base::feature, {mask_as("view", "mask", "Mask", "format = \"dir\"")},
         ours("resource format must be file or directory")},
        {"feature missing in a feature-style package", Base::feature, {{mask, "id = \"mask\"\nlabel = \"Mask\""}},
         library("key \"feature\" not found")},
    });
}

using Bytes = std::vector<uint8_t>;

// This test pins the whole record for one manifest. Lists are compared by index, so it also fails
// if the reader sorts or regroups entries.
TEST(ModsManifestRecord, a_feature_style_manifest_with_every_table_fills_every_member_in_manifest_order)
{
    TempDir dir;
    // The result is the path of the manifest itself. The expectations on the package folder and on
    // the overlay files are built from its parent.
    const fs::path path = copy_package(dir / "packages/widescreen/1.2.0", Base::feature, feature_manifest());
    ModPackage p;
    std::string error;
    // Stops the test on failure, with the reader's message, because everything below would
    // otherwise look into a record that was not filled.
    ASSERT_TRUE(ModPackageManager::read_manifest(path, p, &error)) << error;

    EXPECT_EQ(p.format_version, 5);
    EXPECT_EQ(p.id, "widescreen");
    EXPECT_EQ(p.version, "1.2.0");
    EXPECT_EQ(p.name, "Widescreen");
    EXPECT_EQ(p.author, "Ana");
    // The list sizes are asserted, not merely expected, since indexing a shorter vector below
    // would be undefined behaviour and could take down the whole test program.
    ASSERT_EQ(p.author_links.size(), 2u);
    EXPECT_EQ(p.author_links[1].name, "Mirror");
    EXPECT_EQ(p.author_links[1].url, "http://example.invalid/mirror");
    EXPECT_EQ(p.description, "Wider view.");
    EXPECT_EQ(p.license, "MIT");
    EXPECT_EQ(p.source_name, "Project page");
    // This is the default. The fixture has no resolver key of its own: the header rows can add one
    // beside the license, and a second key of the same name would not be valid TOML.
    EXPECT_EQ(p.resolver, "declarative");
    EXPECT_EQ(p.save_compatibility, "isolated");
    EXPECT_EQ(p.directory, path.parent_path());

    ASSERT_EQ(p.targets.size(), 2u);
    EXPECT_EQ(p.targets[0].exe_sha256, "9095bdb859308b62acf04036ffd4adfe366d7f737d276eb6c46ae434f3816c9b");
    EXPECT_EQ(p.targets[1].game_id, "*");
    EXPECT_EQ(p.targets[0].disc_sha256, "5f0c9ab3e1d2c4b6a8f7e9d0c1b2a3948576afbecd0123456789abcdef012345");
    EXPECT_EQ(p.targets[1].exe_sha256, "");
    EXPECT_EQ(p.targets[1].disc_sha256, "0000000000000000000000000000000000000000000000000000000000000001");
    ASSERT_EQ(p.dependencies.size(), 2u);
    EXPECT_EQ(p.dependencies[0].version, ">=1.0.0");
    EXPECT_EQ(p.dependencies[1].version, "*");
    EXPECT_EQ(p.conflicts, (std::vector<std::string>{"ultrawide", "old_hud"}));

    ASSERT_EQ(p.features.size(), 2u);
    EXPECT_EQ(p.features[0].group, "Display");
    EXPECT_TRUE(p.features[0].default_enabled);
    EXPECT_EQ(p.features[1].author, "Ben");
    // General is what a feature without a group gets. A group that is written but empty is not
    // replaced by it, as the accepted values below show.
    EXPECT_EQ(p.features[1].group, "General");
    EXPECT_FALSE(p.features[1].default_enabled);
    // The flag is set only on the feature the reader makes up itself, so both declared features
    // must have it clear.
    EXPECT_FALSE(p.features[0].legacy || p.features[1].legacy);

    ASSERT_EQ(p.options.size(), 5u);
    const ModOption& aspect = p.options[0];
    EXPECT_EQ(aspect.type, ModOptionType::choice);
    EXPECT_EQ(aspect.default_value, "21:9");
    ASSERT_EQ(aspect.choices.size(), 2u);
    EXPECT_EQ(aspect.choices[1].label, "Ultra wide");
    EXPECT_EQ(aspect.group, "General");
    // A choice option has no range, so its integer members stay at their initial values, min 0 and
    // step 1. They say nothing about the choices.
    EXPECT_EQ(aspect.min, 0);
    EXPECT_EQ(aspect.step, 1);
    const ModOption& fov = p.options[1];
    EXPECT_EQ(fov.type, ModOptionType::integer);
    EXPECT_EQ(fov.group, "Camera");
    // The grid of fov is -5, 0 and 5. Its default 0 lies one step above min, since 0 - (-5) = 5
    // and 5 is divisible by the step.
    EXPECT_EQ(fov.min, -5);
    EXPECT_EQ(fov.max, 5);
    EXPECT_EQ(fov.step, 5);
    // Defaults of every type are kept as text, so an integer is compared as "0" and a boolean as
    // "true".
    EXPECT_EQ(fov.default_value, "0");
    // Because of this order the reference cannot be checked while fov is being read. It has to
    // wait until the options that follow are known.
    EXPECT_EQ(fov.disabled_by, "stretch"); // declared after fov
    EXPECT_EQ(p.options[2].default_value, "true");
    EXPECT_EQ(p.options[3].feature, "hud");

    ASSERT_EQ(p.resources.size(), 2u);
    const ModResource& artwork = p.resources[0];
    EXPECT_EQ(artwork.feature, "hud");
    EXPECT_EQ(artwork.description, "Pictures beside the HUD.");
    EXPECT_EQ(artwork.file_patterns, "*.png");
    EXPECT_EQ(artwork.file_description, "PNG images");
    EXPECT_EQ(artwork.format, "folder");
    EXPECT_TRUE(artwork.required);
    // The default for an entry without a format. The mask entry has no such key, since the
    // resource rows above add one to it without causing a duplicate.
    EXPECT_EQ(p.resources[1].format, "file");
    EXPECT_FALSE(p.resources[1].required);

    ASSERT_EQ(p.constraints.size(), 2u);
    const ModConstraint& order = p.constraints[0];
    EXPECT_EQ(order.feature, "hud");
    EXPECT_EQ(order.kind, ModConstraintKind::ordered_integer);
    EXPECT_EQ(order.direction, ModOrderDirection::nondecreasing);
    // The sequence matters here: nondecreasing over scale and then margin is a different rule from
    // the same two names swapped, so the list must keep the order of the manifest.
    EXPECT_EQ(order.options, (std::vector<std::string>{"scale", "margin"}));
    EXPECT_EQ(order.requires_feature, "");
    const ModConstraint& needs = p.constraints[1];
    EXPECT_EQ(needs.kind, ModConstraintKind::requires_feature);
    // The two kinds of constraint use separate members. An ordering fills options and leaves the
    // requires members empty, and a feature requirement does the reverse, so kind has to be looked
    // at first.
    EXPECT_TRUE(needs.options.empty());
    EXPECT_EQ(needs.requires_feature, "view");
    EXPECT_EQ(needs.requires_option, "aspect");
    EXPECT_EQ(needs.requires_value, "16:9");

    ASSERT_EQ(p.patches.size(), 6u);
    const ModPatch& literal = p.patches[0];
    EXPECT_EQ(literal.feature, "view");
    EXPECT_EQ(literal.target, ModPatchTarget::main_exe);
    EXPECT_EQ(literal.address, 0x80012340);
    EXPECT_EQ(literal.expected, (Bytes{0x24, 0x02, 0x00, 0x10}));
    EXPECT_EQ(literal.replace, (Bytes{0x24, 0x02, 0x00, 0x20}));
    // A patch takes its new bytes from one of three sources: literal bytes, one option, or a list
    // of fields. The members of the sources not in use stay empty, and the next patches check the
    // other two.
    EXPECT_EQ(literal.replace_from_option, "");
    EXPECT_EQ(literal.order, 5);
    // The when table and the when_option/when_value pair end up in one set of conditions. Both
    // entries are expected here, whichever form the manifest used for them.
    EXPECT_EQ(literal.conditions, (ModConditions{{"aspect", "16:9"}, {"stretch", "true"}}));
    // Code that looks only at when_option sees a single condition of the set. A patch with two
    // conditions, like this one, needs the conditions member to be judged correctly.
    EXPECT_EQ(literal.when_option, "aspect"); // the smallest id, not when_option's
    EXPECT_EQ(literal.when_value, "16:9");
    // The integer comparison is kept apart from the equality conditions and has its own flag.
    // Without the flag, the members that describe the comparison carry no meaning.
    EXPECT_FALSE(literal.has_when_integer);
    EXPECT_TRUE(literal.fields.empty());

    const ModPatch& encoded = p.patches[1];
    EXPECT_EQ(encoded.feature, "hud");
    EXPECT_EQ(encoded.expected, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(encoded.replace.empty());
    EXPECT_EQ(encoded.replace_from_option, "scale");
    EXPECT_EQ(encoded.replace_from_encoding, ModValueEncoding::u16le);
    // A u16le value takes two bytes, so at offset 2 it fills bytes 2 and 3 and ends exactly at the
    // end of the four expected bytes: 2 + 2 = 4.
    EXPECT_EQ(encoded.replace_from_offset, 2);
    EXPECT_EQ(encoded.replace_from_addend, 10);
    EXPECT_TRUE(encoded.omit_when_default);
    EXPECT_EQ(encoded.order, 1);
    EXPECT_TRUE(encoded.conditions.empty());
    // With no conditions there is no first one to copy, so when_option is empty. An empty name
    // therefore means that the patch is unconditional as far as equality conditions go.
    EXPECT_EQ(encoded.when_option, "");

    const ModPatch& pair = p.patches[2];
    EXPECT_EQ(pair.replace_from_encoding, ModValueEncoding::mips_lui_ori_u32);
    // This encoding spreads one 32-bit value over a pair of four-byte instructions, which is why
    // eight bytes are expected and the offset is 0.
    EXPECT_EQ(pair.expected, (Bytes{0x00, 0x00, 0x02, 0x3C, 0x00, 0x00, 0x42, 0x34}));
    EXPECT_EQ(pair.replace_from_offset, 0);
    EXPECT_FALSE(pair.omit_when_default);

    const ModPatch& sparse = p.patches[3];
    EXPECT_TRUE(sparse.replace.empty());
    EXPECT_EQ(sparse.replace_from_option, "");
    // Each field has its own offset and its own source, either an option with an encoding or
    // literal bytes, and the member of the other source stays empty. The replace and
    // replace_from_option members of the patch itself are unused in this form.
    ASSERT_EQ(sparse.fields.size(), 4u);
    EXPECT_EQ(sparse.fields[0].offset, 0);
    EXPECT_EQ(sparse.fields[0].option, "margin");
    EXPECT_EQ(sparse.fields[0].encoding, ModValueEncoding::mips_lui_ori_u32);
    EXPECT_TRUE(sparse.fields[0].replace.empty());
    // Offset 2 lies inside the eight-byte instruction pair that starts at offset 0, but does not
    // collide with it. In little-endian MIPS code the 16-bit immediates of that pair are bytes 0
    // to 1 and 4 to 5, so bytes 2 and 3 are left to another field.
    EXPECT_EQ(sparse.fields[1].offset, 2);
    EXPECT_EQ(sparse.fields[1].replace, (Bytes{0x03}));
    EXPECT_EQ(sparse.fields[1].option, "");
    EXPECT_EQ(sparse.fields[2].encoding, ModValueEncoding::u8);
    EXPECT_EQ(sparse.fields[2].addend, 1);
    EXPECT_EQ(sparse.fields[3].replace, (Bytes{0xFF, 0xFF}));
    // Together these four members say that margin must be at least 3. The bound is a number, while
    // the equality conditions compare text.
    EXPECT_TRUE(sparse.has_when_integer);
    EXPECT_EQ(sparse.when_integer_option, "margin");
    EXPECT_EQ(sparse.when_integer_op, ModIntegerPredicateOp::ge);
    EXPECT_EQ(sparse.when_integer_value, 3);

    EXPECT_EQ(p.patches[4].target, ModPatchTarget::disc_user);
    EXPECT_EQ(p.patches[4].address, 4096);
    // With one condition, when_option and when_value describe the whole set. The value is the text
    // "5" although fov is an integer option.
    EXPECT_EQ(p.patches[4].when_option, "fov");
    EXPECT_EQ(p.patches[4].when_value, "5");
    EXPECT_EQ(p.patches[5].target, ModPatchTarget::disc_raw); // written "disc"
    EXPECT_EQ(p.patches[5].address, 2351);
    // Counting starts at 0, so the sixth patch gets 5. The first patch has order 5 as well, which
    // shows that orders may repeat.
    EXPECT_EQ(p.patches[5].order, 5); // its order is a string: the position counts

    ASSERT_EQ(p.overlays.size(), 2u);
    const ModOverlay& title = p.overlays[0];
    EXPECT_EQ(title.feature, "view");
    EXPECT_EQ(title.target, ModPatchTarget::disc_raw);
    EXPECT_EQ(title.offset, 37632);
    EXPECT_EQ(title.file, (path.parent_path() / "payloads/title.bin").string());
    EXPECT_EQ(title.sha256, "37d7c7e4658d7e9909a2feebca7d4f897faab376df74e875f17de9f54b804593");
    EXPECT_EQ(title.expected_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(title.payload_size, 28u);
    // Overlays, plugins and derived discs use the same kind of condition set as patches, so the
    // rules for merging and for the first entry need to hold for all of them.
    EXPECT_EQ(title.conditions, (ModConditions{{"aspect", "16:9"}}));
    EXPECT_FALSE(title.has_when_feature);
    EXPECT_EQ(title.when_feature_package, "");
    // True is the initial value and does not mean that a feature is required. It counts only when
    // has_when_feature is set, as it is on the next overlay.
    EXPECT_TRUE(title.when_feature_enabled);
    EXPECT_EQ(title.order, 2);
    const ModOverlay& font = p.overlays[1];
    EXPECT_EQ(font.target, ModPatchTarget::disc_user);
    EXPECT_EQ(font.file, (path.parent_path() / "./payloads/font.bin").string()); // joined as written
    EXPECT_EQ(font.expected_sha256, "");
    EXPECT_EQ(font.payload_size, 26u);
    EXPECT_TRUE(font.conditions.empty());
    EXPECT_TRUE(font.has_when_feature);
    // The overlay depends on a feature outside its own package: package "hud", feature "legacy",
    // and that feature must be off. The id "legacy" is the one the reader gives to the implicit
    // feature of a package without [[feature]] tables.
    EXPECT_EQ(font.when_feature_package, "hud");
    EXPECT_EQ(font.when_feature_feature, "legacy");
    EXPECT_FALSE(font.when_feature_enabled);
    EXPECT_EQ(font.order, 1);

    ASSERT_EQ(p.plugins.size(), 2u);
    EXPECT_EQ(p.plugins[0].feature, "view");
    EXPECT_EQ(p.plugins[0].id, "psx.widescreen");
    EXPECT_EQ(p.plugins[0].conditions, (ModConditions{{"stretch", "false"}}));
    EXPECT_EQ(p.plugins[0].order, 0);
    EXPECT_EQ(p.plugins[1].id, "psx.fast-loading");
    // Negative orders are kept. This plugin stays second although -1 is below the 0 of the first
    // one, just as the overlays stay in the sequence 2, 1, so reading does not sort and whoever
    // applies the entries has to.
    EXPECT_EQ(p.plugins[1].order, -1);
    EXPECT_TRUE(p.derived_discs.empty());
}

// Without a feature key in the manifest, the reader makes one feature from the package header and
// assigns every option, resource and patch to it.
TEST(ModsManifestRecord, a_legacy_manifest_gets_the_implicit_feature_that_owns_everything)
{
    // The version has to be raised to 5 because resources are refused below it. The appended
    // resource names a feature that does not exist, which would be an error in a feature-style
    // package; here it must be ignored.
    const ModPackage p = read_ok(edited(legacy_manifest(), {{"format_version = 1", "format_version = 5"},
                                                            {"", "[[resource]]\nfeature = \"other\"\nid = \"art\"\n"
                                                                 "label = \"Art\""}}),
                                 Base::legacy);
    ASSERT_EQ(p.features.size(), 1u);
    const ModFeature& legacy = p.features[0];
    EXPECT_EQ(legacy.id, "legacy");
    // Name, author and description are taken from the package itself, since there is no feature
    // table to read them from. Group and default_enabled have no source and get the ordinary
    // defaults, so the implicit feature starts switched off.
    EXPECT_EQ(legacy.name, "Classic HUD");
    EXPECT_EQ(legacy.author, "Cy");
    EXPECT_EQ(legacy.description, "The old HUD.");
    EXPECT_EQ(legacy.group, "General");
    EXPECT_FALSE(legacy.default_enabled);
    EXPECT_TRUE(legacy.legacy);
    EXPECT_TRUE(is_legacy_package(p));
    ASSERT_EQ(p.options.size(), 2u);
    EXPECT_EQ(p.options[0].feature, "legacy"); // its feature key is not read
    // A boolean option without a usable default becomes "false", spelled out as text and not left
    // empty.
    EXPECT_EQ(p.options[1].default_value, "false");
    ASSERT_EQ(p.resources.size(), 1u);
    EXPECT_EQ(p.resources[0].feature, "legacy");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].feature, "legacy"); // its feature key is not read either
    // The when_option/when_value pair alone gives a set with one entry, the same shape a when
    // table would give.
    EXPECT_EQ(p.patches[0].conditions, (ModConditions{{"shadow", "true"}}));
    ASSERT_EQ(p.derived_discs.size(), 1u);
    const ModDerivedDisc& disc = p.derived_discs[0];
    EXPECT_EQ(disc.kind, "vcdiff");
    // The path is joined to the package folder, so it can be opened whatever the current directory
    // is.
    EXPECT_EQ(disc.patch, (p.directory / "patches/hud.vcdiff").string());
    EXPECT_EQ(disc.patch_sha256, "71d3284d0552ed1f38e75a50679367fef68be1f1a87b32c3f1ed3de2a02a340a");
    EXPECT_EQ(disc.output_size, 1234567);
    EXPECT_EQ(disc.output_sha256, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
    // The manifest lists shadow before scale. The set is ordered by name, so scale comes first and
    // is the one copied to when_option.
    EXPECT_EQ(disc.conditions, (ModConditions{{"scale", "3"}, {"shadow", "true"}}));
    EXPECT_EQ(disc.when_option, "scale"); // the first in byte order
    EXPECT_EQ(disc.when_value, "3");
    EXPECT_EQ(p.source_name, "");
    EXPECT_EQ(p.save_compatibility, "shared");
}

// The counterpart of the failure tests: each row must read without an error, and its function then
// checks what ended up in the record.
TEST(ModsManifestRecord, values_that_are_accepted_defaulted_or_kept_as_written)
{
    auto with_id = [](const std::string& id) { return Edit{"id = \"widescreen\"", "id = \"" + id + "\""}; };
    auto append = [](const std::string& text) { return Edit{"", text}; };
    // Returns a copy of the option that view_option appended. The lookup result is dereferenced
    // without a check, so it fits only rows that append an option "n" to the feature "view".
    auto option_n = [](const ModPackage& p) { return *find_option(p, "view", "n"); };
    // Many optional keys are lenient about type: default_enabled = 1, a step of 2.5 or a boolean
    // default written as a TOML boolean count as absent and the default applies. The default 9 is
    // fine with max 10 and step 3 because max itself need not be on the grid. Over the full 64-bit
    // range, 9223372036854775806 is 2^64 - 2 above min, which is even and so on the grid of step
    // 2. Integer defaults are stored in plain decimal, so 0x10 becomes "16".
    const std::vector<AcceptCase> cases = {
        {"one-letter id", Base::feature, {with_id("a")}, [](auto& p) { EXPECT_EQ(p.id, "a"); }},
        {"id beginning with a dash", Base::feature, {with_id("-a")}, [](auto& p) { EXPECT_EQ(p.id, "-a"); }},
        {"id beginning with an underscore", Base::feature, {with_id("_a")}, [](auto& p) { EXPECT_EQ(p.id, "_a"); }},
        {"id of 96 bytes with two inner dots", Base::feature, {with_id(k96)}, [](auto& p) { EXPECT_EQ(p.id, k96); }},
        {"pre-release version", Base::feature, {{"version = \"1.2.0\"", "version = \"1.2.3-beta\""}},
         [](auto& p) { EXPECT_EQ(p.version, "1.2.3-beta"); }},
        {"resolver builtin: with an empty name", Base::feature,
         {{"license = \"MIT\"", "license = \"MIT\"\nresolver = \"builtin:\""}},
         [](auto& p) { EXPECT_EQ(p.resolver, "builtin:"); }},
        {"empty source URL keeps the name empty", Base::legacy,
         {{"format_version = 1", "format_version = 1\nsource_url = \"\""}},
         [](auto& p) { EXPECT_EQ(p.source_name, ""); }},
        {"source URL of just the scheme", Base::legacy,
         {{"format_version = 1", "format_version = 1\nsource_url = \"https://\"\nsource_name = \"Code\""}},
         [](auto& p) { EXPECT_EQ(p.source_name, "Code"); }},
        {"unknown keys anywhere are ignored", Base::feature,
         {{"license = \"MIT\"", "license = \"MIT\"\nhomepage = 3"}, {"group = \"Display\"", "colour = 1"},
          {"game_id = \"*\"", "game_id = \"*\"\nregion = 2"}},
         [](auto& p) { EXPECT_EQ(p.features[0].group, "General"); }},
        {"default_enabled as a string", Base::feature, {{"default_enabled = true", "default_enabled = \"true\""}},
         [](auto& p) { EXPECT_FALSE(p.features[0].default_enabled); }},
        {"default_enabled as an integer", Base::feature, {{"default_enabled = true", "default_enabled = 1"}},
         [](auto& p) { EXPECT_FALSE(p.features[0].default_enabled); }},
        {"an empty group stays empty", Base::feature, {{"group = \"Display\"", "group = \"\""}},
         [](auto& p) { EXPECT_EQ(p.features[0].group, ""); }},
        {"a feature name of blanks", Base::feature, {{"name = \"HUD\"", "name = \"  \""}},
         [](auto& p) { EXPECT_EQ(p.features[1].name, "  "); }},
        {"an explicit feature named legacy is an ordinary feature", Base::feature,
         {{"id = \"hud\"\nname = \"HUD\"", "id = \"legacy\"\nname = \"HUD\""},
          {"feature = \"hud\"", "feature = \"legacy\"", true}},
         [](auto& p) {
             // The flag depends on the missing [[feature]] tables and not on the id. All
             // references to hud are renamed along with the feature, since one left behind would
             // name an unknown feature.
             EXPECT_FALSE(p.features[1].legacy);
             EXPECT_FALSE(is_legacy_package(p));
         }},
        {"integer default on the grid below an off-grid max", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 9"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).default_value, "9"); }},
        {"integer with min = max = default", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 7\nmax = 7\nstep = 4\ndefault = 7"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).default_value, "7"); }},
        {"integer default at min of a symmetric grid", Base::feature,
         {append(view_option("type = \"integer\"\nmin = -5\nmax = 5\nstep = 5\ndefault = -5"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).default_value, "-5"); }},
        {"integer step as a float counts as absent", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 10\nstep = 2.5\ndefault = 3"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).step, 1); }},
        {"integer default in hexadecimal is stored in decimal", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 100\ndefault = 0x10"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).default_value, "16"); }},
        {"integer default with a plus sign is stored without it", Base::feature,
         {append(view_option("type = \"integer\"\nmin = 0\nmax = 100\ndefault = +16"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).default_value, "16"); }},
        {"integer grid over the whole 64-bit range", Base::feature,
         {append(view_option("type = \"integer\"\nmin = -9223372036854775808\nmax = 9223372036854775807\n"
                             "step = 2\ndefault = 9223372036854775806"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).default_value, "9223372036854775806"); }},
        {"boolean default as a TOML boolean counts as absent", Base::feature,
         {{"default = \"true\"", "default = true"}}, [](auto& p) { EXPECT_EQ(p.options[2].default_value, "false"); }},
        {"repeated choice values stay in the list", Base::feature,
         {append(view_option("type = \"choice\"\ndefault = \"a\"\nchoice = [{value = \"a\", label = \"A\"}, "
                             "{value = \"a\", label = \"\"}]"))},
         [&](auto& p) { EXPECT_EQ(option_n(p).choices.size(), 2u); }},
        {"the same option id in another feature", Base::feature,
         {append("[[option]]\nfeature = \"view\"\nid = \"scale\"\nlabel = \"\"\ntype = \"boolean\"\nmin = \"x\"")},
         [](auto& p) { EXPECT_EQ(find_option(p, "view", "scale")->label, ""); }},
        {"two boolean options disabling each other", Base::feature,
         {append("[[option]]\nfeature = \"view\"\nid = \"a\"\nlabel = \"A\"\ntype = \"boolean\"\ndisabled_by = \"b\"\n"
                 "[[option]]\nfeature = \"view\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndisabled_by = \"a\"")},
         [](auto& p) { EXPECT_EQ(find_option(p, "view", "b")->disabled_by, "a"); }},
        {"resource required as a string reads as false", Base::feature, {{"required = true", "required = \"yes\""}},
         [](auto& p) { EXPECT_FALSE(p.resources[0].required); }},
        {"resource free texts of another type read as empty", Base::feature,
         {{"description = \"Pictures beside the HUD.\"", "description = 3"},
          {"file_patterns = \"*.png\"", "file_patterns = [\"*.png\"]"}},
         [](auto& p) {
             // The same mistake in an option is an error: an option description given as a number
             // fails with a type error above, while a resource description falls back to empty.
             EXPECT_EQ(p.resources[0].description, "");
             EXPECT_EQ(p.resources[0].file_patterns, "");
         }},
        {"a resource may share its id with an option", Base::feature,
         {{"id = \"mask\"", "id = \"fov\""}}, [](auto& p) { EXPECT_EQ(p.resources[1].id, "fov"); }},
        {"the same resource id in another feature", Base::feature,
         {{"id = \"mask\"", "id = \"artwork\""}}, [](auto& p) { EXPECT_EQ(p.resources[1].id, "artwork"); }},
        {"format_version 1 with an empty option array", Base::legacy,
         {{"[[option]]", "[[unused_option]]", true}, {"format_version = 1", "format_version = 1\noption = []"},
          {"when_option = \"shadow\"\nwhen_value = \"true\"", ""}, {"when = { shadow = \"true\", scale = \"3\" }", ""}},
         [](auto& p) { EXPECT_TRUE(p.options.empty()); }},
        {"format_version 5 with an empty resource array", Base::legacy,
         {{"format_version = 1", "format_version = 5\nresource = []"}},
         [](auto& p) { EXPECT_TRUE(p.resources.empty()); }},
    };
    // The check functions capture option_n by reference, so the table has to be run while this
    // scope is alive.
    expect_accepted(cases);
}

// Opening, checking and parsing come before the record is touched. Up to that point a failed read
// costs the caller nothing, and the old contents can still be used.
TEST(ModsManifestFrame, a_file_that_does_not_parse_leaves_the_record_as_passed)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes; // empty: no file at all
        // The text right after the manifest path and the colon. Only the beginning is compared, so
        // a parser message may go on with further detail.
        const char* reason;
    };
    // Columns are counted in bytes from 1. In the second line, name = " takes columns 1 to 8 and
    // caf takes 9 to 11, so the bad byte is at column 12.
    const Case cases[] = {
        {"no such file", "", "cannot open "},
        {"a TOML syntax error", "format_version = = 1\n", "[error]"},
        {"a byte that is not UTF-8", "format_version = 1\nname = \"caf\xe9\"\n",
         "TOML syntax error: invalid UTF-8 byte at line 2, column 12"},
        // The TOML library overflows a signed number on a long binary integer.
        {"an integer beyond 64 bits", "format_version = 1\nx = 0b" + std::string(70, '1') + "\n",
         "TOML syntax error: integer 0b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder named after it, so a manifest written for one case cannot be
        // picked up by the case that needs the file to be missing.
        const fs::path path = dir / c.name / "manifest.toml";
        if (!c.bytes.empty()) write_file(path, c.bytes);
        // The members are filled with values that differ from the defaults, so the checks can tell
        // an untouched record from one that was reset.
        ModPackage package;
        package.id = "kept";
        package.resolver = "builtin:kept";
        std::string error;
        EXPECT_FALSE(ModPackageManager::read_manifest(path, package, &error));
        // The path in front comes from the reader and is the path as it was passed in, the same
        // for a file that cannot be opened and for one that cannot be parsed.
        EXPECT_THAT(error, StartsWith(path.string() + ": " + c.reason));
        EXPECT_EQ(package.id, "kept");
        EXPECT_EQ(package.resolver, "builtin:kept");
        // Passing no error string is allowed on failure too. The result is then the only sign that
        // something went wrong.
        EXPECT_FALSE(ModPackageManager::read_manifest(path, package, nullptr));
    }
}

// prefix, then open repeated, middle, close repeated, then suffix.
std::string nested(const std::string& prefix, const std::string& open, const std::string& middle,
                   const std::string& close, int levels, const std::string& suffix = "")
{
    // For example, the prefix "x = ", "{a = " twice, the middle "1" and "}" twice give x = {a = {a
    // = 1}}. With an empty close the same loop builds dotted keys: "a", ".a" twice and " = 1" give
    // a.a.a = 1.
    std::string text = prefix;
    for (int i = 0; i < levels; ++i) text += open;
    text += middle;
    for (int i = 0; i < levels; ++i) text += close;
    return text + suffix;
}

// Brackets, braces and the parts of dotted keys count towards one common depth, and the limit is
// 64. The cases cover each kind alone, then mixtures in which no single kind reaches the limit.
TEST(ModsManifestFrame, nesting_deeper_than_the_toml_library_can_take_is_refused_before_it_reads)
{
    struct Case {
        const char* name;
        std::string text;
        // False does not mean that the text is a readable manifest, only that nesting is not what
        // it is refused for.
        bool refused;
    };
    // Forty pairs of [ and { make 80 levels. The header case has 40 dots in the header and 30 in
    // the key, each below 64 but 70 together, so the depth of a header must carry over to the keys
    // under it. 64 brackets after a plain key are still allowed. The last two cases repeat their
    // text 100 times side by side, which must not add up, and dots in strings, numbers and
    // comments must not count.
    const Case cases[] = {
        {"arrays", nested("x = ", "[", "", "]", 1000), true},
        {"inline tables", nested("x = ", "{a = ", "1", "}", 1000), true},
        {"arrays of inline tables", nested("x = ", "[{a = ", "1", "}]", 40), true},
        {"a dotted key", nested("a", ".a", " = 1", "", 1000), true},
        {"a table header", nested("[a", ".a", "]", "", 1000), true},
        {"dotted keys inside nested inline tables", nested("a.b.c = ", "{d.e.f = ", "1", "}", 30), true},
        {"a header adds to the keys below it", nested("[t", ".t", "]\n", "", 40, nested("k", ".k", " = 1", "", 30)),
         true},
        {"64 levels are readable", nested("x = ", "[", "", "]", 64), false},
        {"dots inside strings, comments and numbers", nested("x = [", "\"a.b\", 1.5, ", "] # a.b.c", "", 100), false},
        {"many shallow entries", nested("x = [", "{a.b = [1.5]}, ", "]", "", 100), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text has only format_version and the tested line, so every case fails in the end, if
        // only for lack of the other header keys. That is why a failure can be asked for in the
        // cases that are not refused for nesting.
        const std::string error = read_failure("format_version = 1\n" + c.text + "\n");
        // Comparing the match with the flag tests both directions at once: the message must appear
        // when it is expected and must not appear otherwise.
        EXPECT_EQ(error.starts_with("TOML syntax error: nested deeper than 64 levels at line "), c.refused) << error;
    }
}

// text + (separator + text) repeated count - 1 times.
std::string repeated(const std::string& text, const std::string& separator, int count)
{
    // The first copy is placed without a separator, so three copies of 1 joined by a comma give
    // 1,1,1 with nothing trailing. A count of 1 or less gives one copy.
    std::string out = text;
    for (int i = 1; i < count; ++i) out += separator + text;
    return out;
}

// The TOML library takes time that grows with the square of a line's count of
// elements, so no line of more than 256 reaches it.
TEST(ModsManifestFrame, lines_of_more_than_256_array_and_inline_table_elements_are_refused_before_it_reads)
{
    // Builds k0 = 1, k1 = 1 and so on up to k256, which is 257 entries. The keys are numbered
    // because an inline table may not repeat a key.
    std::string keys;
    for (int i = 0; i < 257; ++i) keys += (i ? ", k" : "k") + std::to_string(i) + " = 1";
    // Cutting at the last separator leaves k0 to k255, exactly 256 entries, so the allowed and the
    // refused table differ by one entry.
    const std::string keys_256 = keys.substr(0, keys.find(", k256"));
    const std::string ones_128 = repeated("1", ",", 128);
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // The count is per line, not per array. Two arrays of 128 on one line hold 256 numbers, which
    // alone would pass, but the two inner arrays are elements too and make it 258. On lines of
    // their own each stays well below the limit. A line break inside a multi-line string starts a
    // new count as well: 128 numbers and the string come before it, 128 numbers after it. A
    // trailing comma adds no element, and commas in strings or comments are not counted.
    const Case cases[] = {
        {"256 numbers", "x = [" + repeated("1", ",", 256) + "]", false},
        {"256 numbers and a trailing comma", "x = [" + repeated("1", ",", 256) + ",]", false},
        {"257 numbers", "x = [" + repeated("1", ",", 257) + "]", true},
        {"2000 strings on lines of their own, with comments",
         "x = [\n" + repeated("  \"a\", # b, c", "\n", 2000) + "\n]", false},
        {"commas inside strings and comments", "x = [\"" + std::string(2000, ',') + "\", '" + std::string(2000, ',') +
         "'] # " + std::string(2000, ','), false},
        {"256 inline table entries", "x = {" + keys_256 + "}", false},
        {"257 inline table entries", "x = {" + keys + "}", true},
        {"two arrays of 128 in one, on one line", "x = [[" + ones_128 + "], [" + ones_128 + "]]", true},
        {"two arrays of 128 in one, on lines of their own", "x = [\n[" + ones_128 + "],\n[" + ones_128 + "]\n]",
         false},
        {"a multi-line string ends a line", "x = [" + ones_128 + ", \"\"\"a\nb\"\"\", " + ones_128 + "]", false},
        {"1025 tables of an array of tables", repeated("[[t]]\na = [1, 2]", "\n", 1025), false},
        {"a 200 KB array", "x = [" + repeated("1", ",", 100000) + "]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = read_failure("format_version = 1\n" + c.text + "\n");
        // As in the nesting test, every text here fails somehow, and the flag only says whether
        // this is the reason. The message is cut to 200 characters in the output because the
        // tested lines can be very long.
        EXPECT_EQ(error.starts_with("more than 256 array and inline table elements on one line, at line "), c.refused)
            << error.substr(0, 200);
    }
    // The position is that of the first element over the limit. The first number is at column 6,
    // after the five characters of "x = [", and each element with its comma and blank takes 3, so
    // the 257th is at 6 + 3 * 256 = 774.
    EXPECT_EQ(read_failure("format_version = 1\nx = [" + repeated("1", ", ", 257) + "]\n"),
              "more than 256 array and inline table elements on one line, at line 2, column " +
                  std::to_string(6 + 3 * 256));
}

// Two files that differ by one byte mark the limit: 1048576 bytes are read, 1048577 are not.
TEST(ModsManifestFrame, a_manifest_larger_than_1_mib_is_refused_before_it_reads)
{
    // A byte that is not UTF-8 at the end shows how far the file was read.
    const std::string manifest = legacy_manifest() + "# " + std::string(1048576 - legacy_manifest().size() - 3, 'x');
    // The manifest, "# " and the filler make 1048575 bytes, because 3 are taken off for the two
    // characters of "# " and the final byte. With that byte the file is exactly 1048576 long, and
    // the complaint about it proves that the size was accepted and the file read to its end.
    EXPECT_THAT(read_failure(manifest + "\xff", Base::legacy), StartsWith("TOML syntax error: invalid UTF-8 byte"));
    // One more filler byte goes over the limit. The bad byte is still there, but the size message
    // must win, so the size is checked before the bytes are.
    EXPECT_EQ(read_failure(manifest + "x\xff", Base::legacy), "{pkg}/manifest.toml is larger than 1048576 bytes");
}

TEST(ModsManifestFrame, a_record_is_reset_before_reading_and_the_folder_is_the_lexical_parent)
{
    TempDir dir;
    copy_package(dir / "a/pkg", Base::legacy, legacy_manifest());
    // The detour through ".." is deliberate. It names the same file, but a reader that normalised
    // the path would report a different folder.
    const fs::path path = dir / "a/../a/pkg/manifest.toml";
    // Leftovers that the legacy fixture does not overwrite itself: a reader that only assigned the
    // keys it finds would let them survive.
    ModPackage package;
    package.conflicts = {"stale"};
    package.resolver = "builtin:stale";
    ASSERT_TRUE(ModPackageManager::read_manifest(path, package, nullptr));
    EXPECT_TRUE(package.conflicts.empty());
    EXPECT_EQ(package.resolver, "declarative");
    // The folder is the path with its last part removed, "a/../a" included. Comparing strings
    // makes even a change in spelling visible.
    EXPECT_EQ(package.directory.string(), (dir / "a/../a/pkg").string());

    // A failure after the parse leaves the reset record partly filled.
    write_file(path, edited(legacy_manifest(), {{"[[target]]", "[[no_target]]"}}));
    std::string error;
    // Unlike a file that does not parse, a broken rule is found after the reset. A caller that
    // gets false therefore cannot rely on the old contents or on a complete new record, and should
    // read into a separate one if the old must survive.
    EXPECT_FALSE(ModPackageManager::read_manifest(path, package, &error));
    EXPECT_EQ(error, path.string() + ": package has no [[target]] entries");
    // The name is read before the targets are checked, so it is already in the record when the
    // failure comes, while the targets are still empty.
    EXPECT_EQ(package.name, "Classic HUD");
    EXPECT_TRUE(package.targets.empty());
}

} // namespace
