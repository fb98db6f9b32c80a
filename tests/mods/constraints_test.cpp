// Constraint evaluation: an ordered_integer constraint over option values
// given by a lookup, pair by adjacent pair, with the messages that name the
// options; constraints judged against a selection and the whole-package
// check; the pull-in and cascade of required features; and the version
// requirements of dependencies.
#include <gtest/gtest.h>

#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;

// Makes an integer option of the feature "view" without setting a default; callers that need
// another owner or a default change the returned copy.
ModOption integer(const std::string& id, const std::string& label)
{
    ModOption option;
    option.feature = "view";
    option.id = id;
    option.label = label;
    option.type = ModOptionType::integer;
    return option;
}

ModPackage package_with_options()
{
    ModPackage package;
    package.options = {integer("a", "A"), integer("b", "B"), integer("c", "C"), integer("quiet", "")};
    // "d" belongs to "hud", so a constraint of "view" that names it finds no label in its own
    // feature. The message then has to say "d" and not "Other feature's D".
    ModOption other = integer("d", "Other feature's D");
    other.feature = "hud";
    package.options.push_back(other);
    return package;
}

// The constraint belongs to "view" unless the caller reassigns the feature. Tests also overwrite
// the kind to get a constraint of another kind that still carries an option list.
ModConstraint ordered(std::vector<std::string> options, ModOrderDirection direction)
{
    ModConstraint constraint;
    constraint.feature = "view";
    constraint.kind = ModConstraintKind::ordered_integer;
    constraint.direction = direction;
    constraint.options = std::move(options);
    return constraint;
}

TEST(ModsConstraints, ordered_integer_values_keep_their_order_pair_by_pair)
{
    constexpr auto up = ModOrderDirection::nondecreasing;
    constexpr auto down = ModOrderDirection::nonincreasing;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        ModOrderDirection direction;
        std::map<std::string, std::string> values;
        const char* message; // null: satisfied
    };
    // Only neighbours are compared: for 1, 3, 2 rising, 1 and 3 pass and 3 and 2 fail, so the
    // message names B and C. With a single option there is no pair, hence no value is needed. The
    // 64-bit extremes call for a real comparison, as their difference does not fit in 64 bits.
    // Integers must be in their plain form: "07", "-0", "+1" and "1 " are turned down although a
    // lenient parser would read them.
    const Case cases[] = {
        {"no options", {}, up, {}, nullptr},
        {"one option, even without a value", {"a"}, up, {}, nullptr},
        {"equal values rising", {"a", "b", "c"}, up, {{"a", "3"}, {"b", "3"}, {"c", "3"}}, nullptr},
        {"equal values falling", {"a", "b", "c"}, down, {{"a", "3"}, {"b", "3"}, {"c", "3"}}, nullptr},
        {"-3 then 2 rising", {"a", "b"}, up, {{"a", "-3"}, {"b", "2"}}, nullptr},
        {"5 then 2 falling", {"a", "b"}, down, {{"a", "5"}, {"b", "2"}}, nullptr},
        {"9 then 10 rising: numbers, not texts", {"a", "b"}, up, {{"a", "9"}, {"b", "10"}}, nullptr},
        {"the 64-bit extremes rising", {"a", "b"}, up,
         {{"a", "-9223372036854775808"}, {"b", "9223372036854775807"}}, nullptr},
        {"5 then 2 rising", {"a", "b"}, up, {{"a", "5"}, {"b", "2"}}, "A must be less than or equal to B"},
        {"-3 then 2 falling", {"a", "b"}, down, {{"a", "-3"}, {"b", "2"}},
         "A must be greater than or equal to B"},
        {"the first broken pair is named", {"a", "b", "c"}, up, {{"a", "1"}, {"b", "3"}, {"c", "2"}},
         "B must be less than or equal to C"},
        {"an empty label stays empty", {"quiet", "a"}, up, {{"quiet", "2"}, {"a", "1"}},
         " must be less than or equal to A"},
        {"an option the feature lacks is named by its id", {"a", "d"}, up, {{"a", "2"}, {"d", "1"}},
         "A must be less than or equal to d"},
        {"an empty value", {"a", "b"}, up, {{"a", "1"}}, "constraint references a non-integer value"},
        {"a leading zero", {"a", "b"}, up, {{"a", "07"}, {"b", "8"}}, "constraint references a non-integer value"},
        {"a fraction", {"a", "b"}, up, {{"a", "1"}, {"b", "1.5"}}, "constraint references a non-integer value"},
        {"minus zero", {"a", "b"}, up, {{"a", "-0"}, {"b", "1"}}, "constraint references a non-integer value"},
        {"a plus sign", {"a", "b"}, up, {{"a", "+1"}, {"b", "2"}}, "constraint references a non-integer value"},
        {"a trailing blank", {"a", "b"}, up, {{"a", "1 "}, {"b", "2"}}, "constraint references a non-integer value"},
        {"past the 64-bit range", {"a", "b"}, up, {{"a", "1"}, {"b", "9223372036854775808"}},
         "constraint references a non-integer value"},
    };
    const ModPackage package = package_with_options();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing value comes back as empty text, which is how the "an empty value" case reaches
        // the evaluation: it leaves "b" out of its map.
        const auto lookup = [&](const std::string& id) {
            const auto it = c.values.find(id);
            return it == c.values.end() ? std::string() : it->second;
        };
        // The marker text shows that a constraint that holds leaves the caller's error alone
        // instead of clearing it.
        std::string error = "untouched";
        const bool held = constraint_satisfied(package, ordered(c.options, c.direction), lookup, &error);
        EXPECT_EQ(held, c.message == nullptr);
        EXPECT_EQ(error, c.message ? c.message : "untouched");
        // The error pointer is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(constraint_satisfied(package, ordered(c.options, c.direction), lookup, nullptr), held);
    }
}

TEST(ModsConstraints, the_later_value_is_not_asked_for_when_the_earlier_one_is_no_integer)
{
    // Records which ids are looked up and in what order, so the test can see where the evaluation
    // stops.
    std::vector<std::string> asked;
    const auto lookup = [&](const std::string& id) {
        asked.push_back(id);
        return id == "a" ? std::string("1") : std::string("x");
    };
    std::string error;
    // "a" reads as 1 and "b" as "x", so the first pair already fails and "c" is never looked up.
    EXPECT_FALSE(constraint_satisfied(package_with_options(), ordered({"a", "b", "c"}, ModOrderDirection::nondecreasing),
                                      lookup, &error));
    EXPECT_EQ(error, "constraint references a non-integer value");
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));

    asked.clear();
    // With "b" in front the very first value is no integer, so "a" must not be looked up, although
    // it has a valid value.
    EXPECT_FALSE(constraint_satisfied(package_with_options(), ordered({"b", "a"}, ModOrderDirection::nondecreasing),
                                      lookup, nullptr));
    EXPECT_EQ(asked, (std::vector<std::string>{"b"}));
}

TEST(ModsConstraints, a_requires_feature_constraint_is_not_judged_here)
{
    ModConstraint constraint = ordered({"a", "b"}, ModOrderDirection::nondecreasing);
    constraint.kind = ModConstraintKind::requires_feature;
    std::string error = "untouched";
    // The lookup answers 1 for both options, which would satisfy the order 1 <= 1. The refusal
    // therefore comes from the kind alone, and it is given without a message.
    EXPECT_FALSE(constraint_satisfied(package_with_options(), constraint, [](const std::string&) { return "1"; },
                                      &error));
    EXPECT_EQ(error, "untouched");
}

// A feature-style package: "view" (on by default) owns integers a and b and a
// choice "mode"; "hud", "extra" and "fx" are off until switched on.
ModFeature feature(const std::string& id, const std::string& name, bool on = false)
{
    ModFeature f;
    f.id = id;
    f.name = name;
    f.default_enabled = on;
    return f;
}

// Without an option the constraint asks only that the required feature be on; with one, that
// option must also have the given value.
ModConstraint requirement(const std::string& owner, const std::string& required, const std::string& option = "",
                       const std::string& value = "")
{
    ModConstraint constraint;
    constraint.feature = owner;
    constraint.kind = ModConstraintKind::requires_feature;
    constraint.requires_feature = required;
    constraint.requires_option = option;
    constraint.requires_value = value;
    return constraint;
}

ModPackage feature_package()
{
    ModPackage package;
    package.features = {feature("view", "View", true), feature("hud", "HUD"), feature("extra", ""),
                        feature("fx", "Effects")};
    ModOption mode;
    mode.feature = "view";
    mode.id = "mode";
    mode.label = "Mode";
    mode.type = ModOptionType::choice;
    mode.default_value = "slow";
    mode.choices = {{"slow", "Slow"}, {"fast", "Fast"}};
    ModOption a = integer("a", "A");
    ModOption b = integer("b", "B");
    // 5 and 2 are chosen so that the defaults alone break a rising order of a and b and satisfy a
    // falling one.
    a.default_value = "5";
    b.default_value = "2";
    // Copies "mode" under the feature "extra", so the same option id exists in two features and
    // has to be looked up together with its feature. Neither this option nor "extra" itself has a
    // display name, which exercises the fallback to the ids.
    ModOption unlabelled = mode;
    unlabelled.feature = "extra";
    unlabelled.label = "";
    package.options = {mode, a, b, unlabelled};
    return package;
}

// Sets values of "view" without touching its switch, so the feature's default, which is on, still
// decides whether its constraints bind.
ModSelection with_values(std::map<std::string, std::string> values)
{
    ModSelection selection;
    selection.features["view"].option_values = std::move(values);
    return selection;
}

TEST(ModsConstraints, constraints_judged_against_a_selection_bind_only_enabled_features)
{
    ModConstraint unsupported = ordered({"a", "b"}, ModOrderDirection::nondecreasing);
    // A number outside the known kinds. It has to be reported as an error; passing it as satisfied
    // would silently drop a rule.
    unsupported.kind = static_cast<ModConstraintKind>(7);
    ModConstraint undeclared = ordered({"a", "b"}, ModOrderDirection::nondecreasing);
    // Constraints of an undeclared feature, or of one that is off, do not bind. The options a and
    // b would break the order here, so a pass shows that the order was not judged.
    undeclared.feature = "nowhere";
    ModConstraint on_hud = ordered({"a", "b"}, ModOrderDirection::nondecreasing);
    on_hud.feature = "hud";
    ModSelection view_off;
    // Marks the switch as chosen while enabled keeps its initial false: an explicit "off", which
    // wins over the feature's default of on.
    view_off.features["view"].enabled_set = true;
    struct Case {
        const char* name;
        ModConstraint constraint;
        ModSelection selection;
        const char* message; // null: holds
    };
    // An option without a selected value takes its default: with a set to -3 and b left at 2, the
    // check is -3 <= 2. A value selected as empty is not replaced by the default 5; it is judged
    // as it stands and fails as no integer.
    const Case cases[] = {
        {"defaults 5 and 2 out of order", ordered({"a", "b"}, ModOrderDirection::nondecreasing), {},
         "A must be less than or equal to B"},
        {"-3 and 2", ordered({"a", "b"}, ModOrderDirection::nondecreasing), with_values({{"a", "-3"}}), nullptr},
        {"5 and 2 falling", ordered({"a", "b"}, ModOrderDirection::nonincreasing), {}, nullptr},
        {"an empty value", ordered({"a", "b"}, ModOrderDirection::nondecreasing), with_values({{"a", ""}}),
         "constraint references a non-integer value"},
        {"07", ordered({"a", "b"}, ModOrderDirection::nondecreasing), with_values({{"b", "07"}}),
         "constraint references a non-integer value"},
        {"1.5", ordered({"a", "b"}, ModOrderDirection::nondecreasing), with_values({{"a", "1.5"}}),
         "constraint references a non-integer value"},
        {"its feature switched off", ordered({"a", "b"}, ModOrderDirection::nondecreasing), view_off, nullptr},
        {"its feature off by default", on_hud, {}, nullptr},
        {"its feature undeclared", undeclared, {}, nullptr},
        {"an unknown kind", unsupported, {}, "unsupported constraint kind"},
        {"a required feature that is off", requirement("view", "hud"), {}, "requires HUD to be enabled"},
        {"a required feature the package lacks", requirement("view", "ghost"), {}, "requires ghost to be enabled"},
        {"a required feature without a name is named by its id", requirement("view", "extra"), {},
         "requires extra to be enabled"},
        {"a required feature that is on", requirement("view", "view"), {}, nullptr},
        {"the required value held", requirement("view", "view", "mode", "slow"), {}, nullptr},
        {"the required value not held", requirement("view", "view", "mode", "fast"), {}, "requires View Mode = fast"},
        {"an option that is not declared is named by its id", requirement("view", "view", "speed", "1"), {},
         "requires View speed = 1"},
    };
    const ModPackage package = feature_package();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = "untouched";
        EXPECT_EQ(runtime_constraint_satisfied(package, c.selection, c.constraint, &error), c.message == nullptr);
        EXPECT_EQ(error, c.message ? c.message : "untouched");
    }

    // The label of an option that exists but has none gives way to its id.
    ModSelection extra_on;
    // A feature needs both flags to be switched on explicitly: enabled holds the choice and
    // enabled_set says that a choice was made.
    extra_on.features["extra"].enabled = extra_on.features["extra"].enabled_set = true;
    std::string error;
    // "extra" is on now, so the check gets past the feature itself and fails on the option, whose
    // default is "slow".
    EXPECT_FALSE(runtime_constraint_satisfied(package, extra_on, requirement("view", "extra", "mode", "fast"), &error));
    EXPECT_EQ(error, "requires extra mode = fast");
}

TEST(ModsConstraints, the_whole_package_check_names_the_first_failing_constraint)
{
    ModPackage package = feature_package();
    // The values of an ordered_integer constraint are those of its own feature.
    for (auto [id, value] : {std::pair{"x", "5"}, std::pair{"y", "2"}}) {
        ModOption option = integer(id, id[0] == 'x' ? "X" : "Y");
        option.feature = "fx";
        option.default_value = value;
        package.options.push_back(option);
    }
    ModConstraint fx_order = ordered({"x", "y"}, ModOrderDirection::nondecreasing);
    // ordered() assigns the constraint to "view"; x and y are declared under "fx", so the owner
    // has to be moved for their labels and defaults to be found.
    fx_order.feature = "fx";
    package.constraints = {requirement("hud", "fx"), fx_order, requirement("view", "view", "mode", "fast")};

    std::string feature_id = "untouched";
    std::string message = "untouched";
    // With an empty selection "hud" and "fx" are off, so the first two constraints are passed
    // over. The third belongs to "view", which is on by default, and fails because its mode is
    // "slow".
    EXPECT_FALSE(package_constraints_satisfied(package, {}, &feature_id, &message));
    EXPECT_EQ(feature_id, "view");
    EXPECT_EQ(message, "requires View Mode = fast");

    ModSelection selection = with_values({{"mode", "fast"}});
    // The fast mode settles the third constraint, and switching "hud" on makes the first one bind
    // while "fx" is still off.
    selection.features["hud"].enabled = selection.features["hud"].enabled_set = true;
    EXPECT_FALSE(package_constraints_satisfied(package, selection, &feature_id, &message));
    EXPECT_EQ(feature_id, "hud");
    EXPECT_EQ(message, "requires Effects to be enabled");

    // With "fx" on, the requirement of "hud" holds and the order of x and y starts to bind: 5 <= 2
    // fails. The feature id pointer is left null here, which must be accepted.
    selection.features["fx"].enabled = selection.features["fx"].enabled_set = true;
    EXPECT_FALSE(package_constraints_satisfied(package, selection, nullptr, &message));
    EXPECT_EQ(message, "X must be less than or equal to Y");

    // 5 <= 9 completes the set. Both outputs are reset to the marker first, so that the checks
    // below show a success writing to neither.
    selection.features["fx"].option_values["y"] = "9";
    feature_id = message = "untouched";
    EXPECT_TRUE(package_constraints_satisfied(package, selection, &feature_id, &message));
    EXPECT_EQ(feature_id, "untouched");
    EXPECT_EQ(message, "untouched");
    // A package without constraints is satisfied, and both outputs may be null.
    EXPECT_TRUE(package_constraints_satisfied(ModPackage{}, {}, nullptr, nullptr));
}

// True only for a feature that was switched on explicitly. One that is merely on by default has no
// entry or no enabled_set and counts as not on, so the tests can tell what a call wrote into the
// selection.
bool on(const ModSelection& selection, const std::string& id)
{
    const auto it = selection.features.find(id);
    return it != selection.features.end() && it->second.enabled && it->second.enabled_set;
}

TEST(ModsConstraints, switching_a_feature_on_pulls_in_what_it_requires_with_the_required_values)
{
    ModPackage package = feature_package();
    // hud -> fx (mode fast on view via fx) and fx -> hud: a cycle ends quietly.
    package.constraints = {requirement("hud", "fx"), requirement("fx", "view", "mode", "fast"), requirement("fx", "hud")};
    ModSelection selection;
    // An id that was there beforehand shows that the walk takes back only the ids it added itself.
    std::set<std::string> visited = {"unrelated"};
    std::string error = "untouched";
    // "hud" requires "fx", which in turn requires "view" with mode "fast" and then "hud" again.
    // "hud" is already on the path at that point, so it is switched on but not walked a second
    // time, which is what ends the recursion.
    ASSERT_TRUE(apply_feature_requirements(package, selection, "hud", visited, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(on(selection, "fx"));
    EXPECT_TRUE(on(selection, "view"));
    EXPECT_TRUE(on(selection, "hud")); // through the cycle; the caller switches it on anyway
    EXPECT_EQ(selection.features["view"].option_values["mode"], "fast");
    EXPECT_EQ(visited, (std::set<std::string>{"unrelated"})); // the path is left as it was given

    // A feature already on the caller's path is not walked again.
    ModSelection untouched;
    // Starting with the feature already on the path returns success without writing anything to
    // the selection.
    visited = {"hud"};
    EXPECT_TRUE(apply_feature_requirements(package, untouched, "hud", visited, nullptr));
    EXPECT_TRUE(untouched.features.empty());
}

TEST(ModsConstraints, a_requirement_of_the_implicit_or_an_undeclared_feature_fails_naming_the_requiring_feature)
{
    // "legacy" is declared but flagged as implicit, while "ghost" is not declared at all; both are
    // refused as the target of a requirement.
    for (const char* required : {"legacy", "ghost"}) {
        SCOPED_TRACE(required);
        ModPackage package = feature_package();
        ModFeature implicit = feature("legacy", "Implicit");
        implicit.legacy = true;
        package.features.push_back(implicit);
        package.constraints = {requirement("hud", "extra"), requirement("extra", required)};
        ModSelection selection;
        std::set<std::string> visited;
        std::string error;
        // The broken requirement sits one step down, from "hud" through "extra", so the message
        // has to name "extra" and not the feature being switched on.
        EXPECT_FALSE(apply_feature_requirements(package, selection, "hud", visited, &error));
        EXPECT_EQ(error, "extra: has an invalid feature requirement");
        // The path must be unwound on failure too; ids left behind would make a later call with
        // the same set skip those features.
        EXPECT_TRUE(visited.empty());
    }
}

TEST(ModsConstraints, a_ladder_of_features_each_requiring_the_next_two_is_walked_once_per_feature)
{
    // Walked path by path, 60 rungs would take about 10^12 steps.
    ModPackage package;
    constexpr int kRungs = 60;
    // Two features more than there are rungs would suggest at first sight: the last rung, f59,
    // requires f60 and f61, so the ids run from f0 to f61.
    for (int i = 0; i <= kRungs + 1; ++i) package.features.push_back(feature("f" + std::to_string(i), "F"));
    for (int i = 0; i < kRungs; ++i) {
        package.constraints.push_back(requirement("f" + std::to_string(i), "f" + std::to_string(i + 1)));
        package.constraints.push_back(requirement("f" + std::to_string(i), "f" + std::to_string(i + 2), "level",
                                               std::to_string(i)));
    }
    ModSelection selection;
    std::set<std::string> visited;
    ASSERT_TRUE(apply_feature_requirements(package, selection, "f0", visited, nullptr));
    for (int i = 1; i <= kRungs + 1; ++i) EXPECT_TRUE(on(selection, "f" + std::to_string(i))) << i;
    // f2 is required by f1 without a value and by f0 with level 0. Whichever requirement is taken
    // first, the value must still be written, so skipping features already walked may save the
    // walk but not the assignment. In the same way f61 gets level 59 from f59.
    EXPECT_EQ(selection.features["f2"].option_values["level"], "0");
    EXPECT_EQ(selection.features["f" + std::to_string(kRungs + 1)].option_values["level"], std::to_string(kRungs - 1));
}

TEST(ModsConstraints, switching_off_a_required_feature_cascades_along_the_chain_in_any_manifest_order)
{
    // With C->B listed first, a single pass judges "c" while "b" is still on and only then
    // switches "b" off, so "c" has to be judged again. Listed the other way round, one pass would
    // do, which is why both orders are tried.
    for (bool chain_first : {true, false}) {
        SCOPED_TRACE(chain_first ? "C->B listed first" : "B->A listed first");
        ModPackage package;
        package.features = {feature("a", "A"), feature("b", "B"), feature("c", "C"), feature("d", "D")};
        ModConstraint c_b = requirement("c", "b");
        ModConstraint b_a = requirement("b", "a");
        // An ordered_integer violation never switches anything off.
        ModConstraint d_order = ordered({"x", "y"}, ModOrderDirection::nondecreasing);
        d_order.feature = "d";
        package.constraints = chain_first ? std::vector{c_b, b_a, d_order} : std::vector{b_a, c_b, d_order};
        ModSelection selection;
        for (const char* id : {"b", "c", "d"}) selection.features[id].enabled = selection.features[id].enabled_set = true;
        // 2 then 1 breaks the rising order, so "d" would fall if the cascade looked at constraints
        // other than feature requirements.
        selection.features["d"].option_values = {{"x", "2"}, {"y", "1"}};
        // enabled keeps its initial false, so this is an explicit "off" and the starting point of
        // the cascade.
        selection.features["a"].enabled_set = true; // A switched off

        cascade_unsatisfied_feature_requirements(package, selection);
        for (const char* id : {"a", "b", "c"}) {
            EXPECT_FALSE(selection.features[id].enabled) << id;
            // Features that fall keep enabled_set, so they stay off as a definite choice and do
            // not return to their defaults.
            EXPECT_TRUE(selection.features[id].enabled_set) << id;
        }
        EXPECT_TRUE(on(selection, "d"));
    }
}

TEST(ModsConstraints, a_long_chain_of_requirements_falls_whole_from_its_far_end)
{
    // Listed from the head of the chain, which falls from its far end: a pass
    // over every constraint switches off one link only, so passes until
    // nothing changed took about a minute for 3,000 links, in which the
    // launcher did not answer; the links that required a feature switched off
    // are judged again instead.
    constexpr int kLinks = 3000;
    ModPackage package;
    ModSelection selection;
    const auto id = [](int i) { return "f" + std::to_string(i); };
    for (int i = 0; i <= kLinks; ++i) {
        package.features.push_back(feature(id(i), "F"));
        // f3000 is the last feature and requires nothing, which leaves 3000 links between 3001
        // features.
        if (i < kLinks) package.constraints.push_back(requirement(id(i), id(i + 1)));
        selection.features[id(i)].enabled = selection.features[id(i)].enabled_set = true;
    }
    // Beside the chain: one that requires a feature still on, and one without requirements.
    package.features.push_back(feature("side", "Side"));
    package.features.push_back(feature("lean", "Lean", true));
    package.constraints.push_back(requirement("side", "lean"));
    selection.features["side"].enabled = selection.features["side"].enabled_set = true;
    // enabled_set stays true from the loop above, so this is an explicit "off"; from here f2999
    // falls first and f0 last.
    selection.features[id(kLinks)].enabled = false; // the far end switched off

    cascade_unsatisfied_feature_requirements(package, selection);
    for (int i = 0; i <= kLinks; ++i) {
        EXPECT_FALSE(selection.features[id(i)].enabled) << i;
        EXPECT_TRUE(selection.features[id(i)].enabled_set) << i;
    }
    // "lean" has no entry in the selection and is on only by default; that has to count as on, or
    // "side" would be switched off wrongly.
    EXPECT_TRUE(on(selection, "side"));
    // Asked with count because operator[] would create the very entry whose absence is being
    // checked.
    EXPECT_FALSE(selection.features.count("lean")) << "a feature left on by default is not written";
}

TEST(ModsConstraints, version_requirements)
{
    struct Case {
        const char* version;
        const char* requirement;
        bool satisfied;
    };
    // A requirement without an operator is an exact match, so "1.4" does not accept 1.4.2, and "="
    // and "~" are not accepted as operators. "^" wants the same major number and at least the
    // given version, also below 1.0.0: 0.9.1 satisfies ^0.2.0, where many package managers would
    // stop before 0.3.0. A prerelease sorts before its release, so 1.4.2-rc1 is below 1.4.2 and
    // fails ^1.4.2.
    const Case cases[] = {
        {"1.4.2", "", true},
        {"1.4.2", "*", true},
        {"1.4.2", ">=1.4.0", true},
        {"1.4.2", ">=1.4.2", true},
        {"1.4.2", "<=1.4.2", true},
        {"1.4.2", ">1.4.1", true},
        {"1.4.2", "<1.5.0", true},
        {"1.4.2", "^1.0.0", true},
        {"1.4.2", "1.4.2", true},
        {"1.4.2", "^2.0.0", false},
        {"1.4.2", "1.4", false},
        {"1.4.2", ">=1.4.3", false},
        {"1.4.2", "<=1.4.1", false},
        {"1.4.2", ">1.4.2", false},
        {"1.4.2", "<1.4.2", false},
        {"1.4.2", "=1.4.2", false},
        {"1.4.2", "~1.4.0", false},
        // Blanks around the requirement and its operand do not count: taken
        // as they stand, " 2.0.0" is no version and compares byte for byte,
        // so every ">= x" held and every "< x" failed whatever x was.
        {"1.4.2", ">= 1.4.0", true},
        {"1.4.2", ">= 2.0.0", false},
        {"1.4.2", "> 1.4.2\t", false},
        {"1.4.2", "< 2.0.0", true},
        {"1.4.2", "<= 1.4.2", true},
        {"1.4.2", "^ 1.0.0", true},
        {"1.4.2", " ^2.0.0", false},
        {"1.4.2", " 1.4.2 ", true},
        {"1.4.2", " * ", true},
        {"1.4.2-rc1", "<1.4.2", true},
        {"1.4.2-rc1", "^1.4.2", false},
        {"0.2.0", "^0.2.0", true},
        {"0.9.1", "^0.2.0", true},
        {"1.0.0", "^0.2.0", false},
        {"0.1.9", "^0.2.0", false},
        {"abc", "^0.2.0", false},
        {"1.0.0", "^x", false},
    };
    for (const Case& c : cases) {
        // The requirement is quoted in the failure text because several cases differ only in
        // leading or trailing blanks.
        EXPECT_EQ(version_satisfies(c.version, c.requirement), c.satisfied) << c.version << " vs '" << c.requirement
                                                                            << "'";
    }
}

} // namespace
