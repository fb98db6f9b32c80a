// Constraint evaluation: an ordered_integer constraint over option values
// given by a lookup, pair by adjacent pair, with the messages that name the
// options; any other kind is not judged here.
#include <gtest/gtest.h>

#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;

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
    ModOption other = integer("d", "Other feature's D");
    other.feature = "hud";
    package.options.push_back(other);
    return package;
}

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
        const auto lookup = [&](const std::string& id) {
            const auto it = c.values.find(id);
            return it == c.values.end() ? std::string() : it->second;
        };
        std::string error = "untouched";
        const bool held = constraint_satisfied(package, ordered(c.options, c.direction), lookup, &error);
        EXPECT_EQ(held, c.message == nullptr);
        EXPECT_EQ(error, c.message ? c.message : "untouched");
        EXPECT_EQ(constraint_satisfied(package, ordered(c.options, c.direction), lookup, nullptr), held);
    }
}

TEST(ModsConstraints, the_later_value_is_not_asked_for_when_the_earlier_one_is_no_integer)
{
    std::vector<std::string> asked;
    const auto lookup = [&](const std::string& id) {
        asked.push_back(id);
        return id == "a" ? std::string("1") : std::string("x");
    };
    std::string error;
    EXPECT_FALSE(constraint_satisfied(package_with_options(), ordered({"a", "b", "c"}, ModOrderDirection::nondecreasing),
                                      lookup, &error));
    EXPECT_EQ(error, "constraint references a non-integer value");
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));

    asked.clear();
    EXPECT_FALSE(constraint_satisfied(package_with_options(), ordered({"b", "a"}, ModOrderDirection::nondecreasing),
                                      lookup, nullptr));
    EXPECT_EQ(asked, (std::vector<std::string>{"b"}));
}

TEST(ModsConstraints, a_requires_feature_constraint_is_not_judged_here)
{
    ModConstraint constraint = ordered({"a", "b"}, ModOrderDirection::nondecreasing);
    constraint.kind = ModConstraintKind::requires_feature;
    std::string error = "untouched";
    EXPECT_FALSE(constraint_satisfied(package_with_options(), constraint, [](const std::string&) { return "1"; },
                                      &error));
    EXPECT_EQ(error, "untouched");
}

} // namespace
