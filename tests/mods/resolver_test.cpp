// The resolver over fixture mods folders: which packages take part for the
// game image, the checks that refuse a plan before anything is expanded, the
// order of the packages, the built-in resolver hook, and the fingerprint of
// an ok plan with the canonical text behind it.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mods/resolver_test_support.h"

namespace {

using namespace resolver_test;

// Shared by most cases as a feature that is on by default, so a package built from it takes part
// without any selection. Cases that need it off write feature("f", false) instead.
const std::string F = feature("f");

struct Package {
    std::string id;
    std::string body;
    std::string version = "1.0.0";
    std::string top = "";
    // Left at kTarget unless a case is about the target check itself.
    std::string target = kTarget;
};

// One row of the activation table, filled by position. A row that expects messages leaves order
// empty, because a refused plan is expected to hold no packages.
struct ActivationCase {
    const char* name;
    std::vector<Package> packages;
    // Runs after the packages are on disk and before the plan is resolved, so it stands for the
    // choices a user has stored.
    std::function<void(ModPackageManager&)> select; // may be null
    std::vector<std::string> messages;               // empty: the plan is ok
    std::vector<std::string> order;                  // the plan's packages when ok
    std::function<void(const ModResolution&)> check = nullptr;
};

class ModsResolver : public ResolverTest {
protected:
    // Plays one row from install to plan. The rows share one fixture and its store_, so each
    // starts over in its own temporary folder; otherwise packages and selections of an earlier row
    // could take part in a later one.
    void run(const ActivationCase& c)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        start_over(dir.path());
        for (const Package& p : c.packages) add(p.id, manifest(p.id, p.body, p.version, p.top, p.target), p.version);
        if (c.select) c.select(store_);
        const ModResolution plan = resolve();
        EXPECT_EQ(plan.messages, c.messages);
        EXPECT_EQ(plan.ok, c.messages.empty());
        // A refused plan must list no packages at all, not just the ones that passed their checks.
        EXPECT_EQ(package_ids(plan), c.messages.empty() ? c.order : std::vector<std::string>{});
        // Refusals in this table are plain messages. A diagnostic is expected only for a collision
        // between writes, which a later test covers.
        EXPECT_TRUE(plan.diagnostics.empty());
        EXPECT_EQ(plan.fingerprint.empty(), !plan.ok);
        if (c.check) c.check(plan);
    }
};

TEST_F(ModsResolver, activation_package_checks_and_plan_order)
{
    const std::string other_game = "[[target]]\ngame_id = \"SLES_000.00\"\n";
    const std::string any_game = "[[target]]\ngame_id = \"*\"\n";
    // Has the same game_id as this_exe, so the executable hash alone decides that one is refused
    // and the other accepted.
    const std::string other_exe = "[[target]]\ngame_id = \"SLUS_905.01\"\nexe_sha256 = \"" + std::string(64, 'e') + "\"\n";
    const std::string this_exe = "[[target]]\ngame_id = \"SLUS_905.01\"\nexe_sha256 = \"" + kExe + "\"\n";
    // Keeps the pointer, not a copy of the text, which is enough because it is called with string
    // literals.
    const auto enable = [](const char* id) { return [id](ModPackageManager& s) { s.selections[id].enabled = true; }; };
    const std::string ordered = "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n"
                                "direction = \"nondecreasing\"\noptions = [\"a\", \"b\"]\n";
    // Both options go up to 9, so the stored value 5 for a is valid by itself. With b left at its
    // default, the row fails on the ordering rule a <= b and nothing else. The message uses the
    // labels A and B, not the option ids.
    const std::string two_options = integer_option("f", "a", "A", 9) + integer_option("f", "b", "B", 9);
    // The newest version is picked by number: 1.10.0 beats 1.9.0, which a text comparison would
    // reverse. In the dependency row, b 1.5.0 fails >=2.0.0 but meets ^1.0.0, d 0.0.1 meets *, and
    // c is installed but off, so two messages remain. In the conflict row, c has no features and
    // is not switched on, so a naming it causes no message.
    const ActivationCase cases[] = {
        {"nothing installed", {}, nullptr, {}, {}},
        {"a default-enabled feature takes part with the newest version",
         {{"a", F, "1.0.0"}, {"a", F, "1.10.0"}, {"a", F, "1.9.0"}}, nullptr, {}, {"a"},
         [](const ModResolution& plan) { EXPECT_EQ(plan.packages.at(0)->version, "1.10.0"); }},
        {"a selected version that is not installed, even with nothing on",
         {{"a", feature("f", false)}, {"b", F}},
         [](ModPackageManager& s) { s.selections["a"].version = "2.0.0"; },
         {"selected package/version is not installed: a"}, {}},
        {"a target of another game", {{"a", F, "1.0.0", "", other_game}}, nullptr,
         {"package does not target this game/image: a"}, {}},
        {"a target of another executable", {{"a", F, "1.0.0", "", other_exe}}, nullptr,
         {"package does not target this game/image: a"}, {}},
        {"targets of any game and of this executable", {{"a", F, "1.0.0", "", any_game}, {"b", F, "1.0.0", "", this_exe}},
         nullptr, {}, {"a", "b"}},
        {"a switched-off legacy package is not asked about its targets", {{"a", "", "1.0.0", "", other_game}}, nullptr,
         {}, {}},
        {"a switched-on legacy package is", {{"a", "", "1.0.0", "", other_game}}, enable("a"),
         {"package does not target this game/image: a"}, {}},
        {"a feature switched off takes no part", {{"a", F}}, [](ModPackageManager& s) {
             // Marks the choice as made while leaving its on/off value untouched, which must read
             // as off and override the manifest's default of on.
             s.selections["a"].features["f"].enabled_set = true;
         }, {}, {}},
        {"dependencies: versions and packages that are not on",
         {{"a", F + dependency("b", ">=2.0.0") + dependency("c") + dependency("d", "*") + dependency("b", "^1.0.0")},
          {"b", F, "1.5.0"},
          {"c", feature("f", false)},
          {"d", F, "0.0.1"}},
         nullptr, {"a requires b >=2.0.0", "a requires enabled package c"}, {}},
        {"conflicts are reported by each side that names the other",
         {{"a", F, "1.0.0", "conflicts = [\"b\", \"c\"]"}, {"b", F, "1.0.0", "conflicts = [\"a\"]"}, {"c", ""}},
         nullptr, {"a conflicts with b", "b conflicts with a"}, {}},
        {"a built-in resolver is unavailable", {{"a", F, "1.0.0", "resolver = \"builtin:fancy\""}}, nullptr,
         {"a: built-in resolver is unavailable: fancy"}, {}},
        {"constraints of the selection", {{"a", F + two_options + ordered}},
         [](ModPackageManager& s) { s.selections["a"].features["f"].option_values["a"] = "5"; },
         {"a/f: A must be less than or equal to B"}, {}},
        {"stored values the option refuses, of enabled features only",
         {{"a", F + feature("g", false) + integer_option("f", "n", "N", 4) + integer_option("g", "m", "M", 4)}},
         [](ModPackageManager& s) {
             // One above the maximum of 4.
             s.selections["a"].features["f"].option_values["n"] = "5";
             // Not a number at all, yet it must cause no message because g is off.
             s.selections["a"].features["g"].option_values["m"] = "x";
         },
         {"a/f: invalid value for n"}, {}},
        {"stored values of a legacy package", {{"a", integer_option("legacy", "n", "N", 4)}},
         [](ModPackageManager& s) {
             // A legacy package has no feature that is on by default, so it must be switched on
             // before its values are checked.
             s.selections["a"].enabled = true;
             // The number 4 is within range; the leading zero alone makes the stored text invalid.
             s.selections["a"].option_values["n"] = "04";
         },
         {"a/legacy: invalid value for n"}, {}},
        {"a package that depends on itself", {{"a", F + dependency("a")}}, nullptr, {"dependency cycle includes a"},
         {}},
        {"a cycle of two is named once, by the lower id", {{"a", F + dependency("b")}, {"b", F + dependency("a")}},
         nullptr, {"dependency cycle includes a"}, {}},
        {"dependencies first, each list visited in ascending order",
         {{"a", F + dependency("y") + dependency("x")}, {"x", F}, {"y", F + dependency("z")}, {"z", F},
          {"b", F}},
         nullptr, {}, {"x", "z", "y", "a", "b"}},
    };
    // The last row shows the order: a is visited first, its dependencies are taken as x then y
    // although the manifest lists y first, and y pulls in z before itself. That gives x, z, y, a,
    // and then b, which nothing requires.
    for (const ActivationCase& c : cases) run(c);
}

// The independent answer: SHA-256 of "source_disc=" + kDisc + "\n" by sha256sum.
constexpr char kEmptyPlanFingerprint[] = "90f185c73aff05814899053153577613de56b2e57e839c407b4ed489768622aa";

TEST_F(ModsResolver, an_empty_store_resolves_to_an_ok_plan_of_the_disc_alone)
{
    const ModResolution plan = resolve();
    EXPECT_TRUE(plan.ok);
    EXPECT_TRUE(plan.messages.empty());
    EXPECT_EQ(plan.fingerprint, kEmptyPlanFingerprint);
    // Comparing with a default plan that has just these two fields set proves that every other
    // compared field stays empty.
    ModResolution empty;
    empty.ok = true;
    empty.fingerprint = kEmptyPlanFingerprint;
    EXPECT_EQ(plan, empty);
}

// The legacy package with a write, an option and a derived disc: the lines
// of its canonical text.
std::string legacy_body(const std::string& patch_name)
{
    // The patch file's name is the only part that varies. The declared hashes and size stay fixed,
    // which lets the rename test change the name and nothing else. The option's last argument, 2,
    // is its default and appears in the canonical text as n=2.
    return integer_option("legacy", "n", "N", 4, 2) + patch("legacy", "main_exe", 0x80000000, "0000", "0100") +
           "[[derived_disc]]\npatch = \"" + patch_name + "\"\npatch_sha256 = \"" + std::string(64, 'a') +
           "\"\noutput_size = 4096\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n";
}

TEST_F(ModsResolver, the_fingerprint_is_the_hash_of_the_canonical_plan_text)
{
    add("p", manifest("p", legacy_body("discs/new.vcdiff")), "1.0.0", {{"p", "discs/new.vcdiff", "patch"}});
    const std::string payload = "ABCD";
    // Mixes an enabled feature with a disabled one that has an option, and adds one entry of each
    // remaining kind, so that the text covers every line format checked below.
    add("q",
        manifest("q", feature("f") + feature("off", false) + integer_option("off", "level", "Level", 4, 1) +
                          sparse_patch("f", "disc_raw", 0x10, "00000000", {{2, "ff"}}) +
                          overlay("f", "disc_user", 0x801, "payloads/p.bin", payload,
                                  "expected_sha256 = \"" + std::string(64, 'c') + "\"\n") +
                          plugin("f", "test.fingerprint") +
                          "[[resource]]\nfeature = \"f\"\nid = \"art\"\nlabel = \"Art\"\n"),
        "1.0.0", {{"q", "payloads/p.bin", payload}});
    store_.selections["p"].enabled = true;
    // Replaces the default of 1. The feature is off, but its value still belongs to the text.
    store_.selections["q"].features["off"].option_values["level"] = "3";
    choose("q", "f").resource_paths["art"] = "/pictures/a b.png";
    // Needs a name: a temporary would be destroyed at the end of this statement, before resolve()
    // runs.
    ScopedPlugin plugin_id("test.fingerprint");

    const ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << ::testing::PrintToString(plan.messages);
    // Packages come first in plan order, each with its features and their option values, and
    // disabled features are included. The content follows, grouped by kind. Addresses are
    // hexadecimal without a prefix, so 0x801 becomes 801. The overlay line holds the hash of the
    // payload followed by the expected hash, and the derived disc line holds no file name.
    const std::string text = "source_disc=" + kDisc + "\n"
                             "p@1.0.0\n"
                             "feature:legacy=enabled\n"
                             "feature:legacy:n=2\n"
                             "q@1.0.0\n"
                             "feature:f=enabled\n"
                             "feature:off=disabled\n"
                             "feature:off:level=3\n"
                             "main_exe@80000000:0000>0100:p:legacy\n"
                             "sparse_disc_raw@10:guard=00000000:owned=2=ff,:q:f\n"
                             "disc_user_overlay@801:" + fingerprint_text(payload) + ":" + std::string(64, 'c') +
                             ":q:f\n"
                             "derived_disc:vcdiff:" + std::string(64, 'a') + ":4096:" + std::string(64, 'b') + ":p\n"
                             "plugin:test.fingerprint:q:f\n"
                             "resource:q:f:art=/pictures/a b.png\n";
    EXPECT_EQ(plan.fingerprint, fingerprint_text(text));
    EXPECT_EQ(store_.resolve(kGame, kExe, kDisc), plan); // the same store resolves to an equal plan
}

TEST_F(ModsResolver, the_fingerprint_follows_every_choice_but_not_the_name_of_a_patch_file)
{
    add("p", manifest("p", legacy_body("old.vcdiff")), "1.0.0", {{"p", "old.vcdiff", "patch"}});
    add("q", manifest("q", F + feature("off", false) + integer_option("off", "level", "Level", 4)));
    store_.selections["p"].enabled = true;
    const ModResolution first = resolve();
    ASSERT_TRUE(first.ok);

    // The file moves before the manifest is written again, so the new manifest names a file that
    // is already there.
    fs::rename(folder("p") / "old.vcdiff", folder("p") / "renamed.vcdiff");
    add("p", manifest("p", legacy_body("renamed.vcdiff")));
    const ModResolution renamed = resolve();
    ASSERT_TRUE(renamed.ok);
    // Shows that the new manifest was really read, so the equal fingerprint below does not come
    // from an unchanged plan.
    EXPECT_EQ(renamed.derived_discs.at(0).patch, (folder("p") / "renamed.vcdiff").string());
    EXPECT_EQ(renamed.fingerprint, first.fingerprint);

    // The feature is off, so this choice changes no write. The fingerprint must still differ,
    // because the text lists option values of disabled features too.
    store_.selections["q"].features["off"].option_values["level"] = "2";
    const ModResolution changed = resolve();
    ASSERT_TRUE(changed.ok);
    EXPECT_EQ(changed.writes, first.writes);
    EXPECT_NE(changed.fingerprint, first.fingerprint);
}

TEST_F(ModsResolver, a_refused_plan_keeps_only_its_diagnostics_and_messages)
{
    // Both packages write three bytes at 0x80000000. The first two agree (01 02) and only the
    // third differs (03 against ff), so the reported range covers that one byte, with its end
    // exclusive: 0x80000002-0x80000003.
    add("p", manifest("p", F + patch("f", "main_exe", 0x80000000, "000000", "010203") + plugin("f", "test.kept")));
    // The second patch collides with nothing. It is here to show that valid writes are dropped
    // from a refused plan as well.
    add("q", manifest("q", F + patch("f", "main_exe", 0x80000000, "000000", "0102ff") +
                               patch("f", "main_exe", 0x80001000, "00", "01")));
    ScopedPlugin plugin_id("test.kept");
    const ModResolution plan = resolve();
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.messages,
              std::vector<std::string>{"q/f collides at main_exe:0x80000002-0x80000003 with p/f"});
    ModResolution only_problems;
    only_problems.diagnostics = plan.diagnostics;
    only_problems.messages = plan.messages;
    EXPECT_EQ(plan, only_problems);
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    // The later package in plan order, q, is named first as the one that collides, and p as the
    // one already there.
    EXPECT_EQ(plan.diagnostics[0], (ModResolution::Diagnostic{plan.messages[0], "main_exe:0x80000002-0x80000003",
                                                                "q", "f", "p", "f"}));
}

// Built-in resolvers registered for one test.
class ModsBuiltinResolver : public ResolverTest {
protected:
    // The registry outlives a single test, and the registered lambda refers to locals of the test
    // body. Erasing it here keeps later tests from calling it, even when an assertion ends the
    // test early.
    ~ModsBuiltinResolver() override { builtin_resolvers().erase("test"); }
};

TEST_F(ModsBuiltinResolver, a_registered_builtin_resolver_adds_writes_that_are_checked_like_patches)
{
    struct Case {
        const char* name;
        // What the resolver returns; false refuses the plan even though a well-formed write was
        // already added.
        bool result;
        std::vector<uint8_t> replacement;
        std::vector<std::string> messages;
    };
    // The expected bytes are two long, so a two-byte replacement is accepted and a one-byte
    // replacement is malformed.
    const Case cases[] = {
        {"a write", true, {0x01, 0x00}, {}},
        {"a failure without a message of its own", false, {0x01, 0x00}, {"b: built-in resolver failed"}},
        {"a malformed write", true, {0x01}, {"b/f: resolver emitted invalid write"}},
    };
    // The option's default is 7 and nothing is stored for it, so the resolver must see n=7.
    add("b", manifest("b", F + integer_option("f", "n", "N", 9, 7), "1.0.0", "resolver = \"builtin:test\""));
    // Has no resolver of its own. It raises the active count to 2 and shows that the resolver is
    // called for b alone.
    add("a", manifest("a", F));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        // Registered again in each round, because it captures that round's seen and c by
        // reference. The unnamed last parameter takes the resolver's own messages; leaving it
        // untouched brings out the general failure text.
        builtin_resolvers()["test"] = [&](const ModPackage& package, const ModSelection& selection,
                                          const ModBuiltinResolverContext& context,
                                          std::vector<ModResolution::Write>& writes, std::vector<std::string>&) {
            seen.push_back(package.id + "@" + package.version + " n=" +
                           effective_option_value(package, selection, "f", "n") +
                           " active=" + std::to_string(context.active.size()));
            ModResolution::Write write;
            write.address = 0x80000000;
            write.expected = {0x00, 0x00};
            write.replacement = c.replacement;
            // The resolver labels its own write, and the message for a malformed one repeats this
            // package and feature as b/f.
            write.package = "b";
            write.feature = "f";
            writes.push_back(write);
            return c.result;
        };
        const ModResolution plan = resolve();
        // One entry means one call per resolve, whatever the outcome.
        EXPECT_EQ(seen, std::vector<std::string>{"b@1.0.0 n=7 active=2"});
        EXPECT_EQ(plan.messages, c.messages);
        EXPECT_EQ(plan.writes.size(), c.messages.empty() ? 1u : 0u);
    }
}

} // namespace
