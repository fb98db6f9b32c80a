// The environment-switch reader every area uses: empty is unset, the on and
// off words, what any other value means for the two kinds of switch, and the
// read-once cache.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/env_switch.h"

namespace {

constexpr const char* kVar = "CORVALITH_TEST_SWITCH";

TEST(EnvSwitch, values_read_the_same_way_for_every_kind_of_switch)
{
    struct Case {
        const char* value; // null: unset
        int default_on;    // on by default: only an off word turns it off
        int only_1_turns_on;
        int any_value_turns_on;
    } const cases[] = {
        {nullptr, 1, 0, 0}, {"", 1, 0, 0},    {"0", 0, 0, 0},     {"00", 0, 0, 0}, {"0x10", 0, 0, 0},
        {"1", 1, 1, 1},     {"12", 1, 1, 1},  {"yes", 1, 0, 1},   {"2", 1, 0, 1},  {" 1", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv(kVar, c.value, 1);
        } else {
            unsetenv(kVar);
        }
        EXPECT_EQ(psx_env_text(kVar) != nullptr, c.value && c.value[0]) << "empty means unset";
        int on_default = -1, strict = -1, loose = -1;
        EXPECT_EQ(psx_env_switch(&on_default, kVar, 1, 1), c.default_on);
        EXPECT_EQ(psx_env_switch(&strict, kVar, 0, 0), c.only_1_turns_on);
        EXPECT_EQ(psx_env_switch(&loose, kVar, 0, 1), c.any_value_turns_on);
    }
    unsetenv(kVar);
}

TEST(EnvSwitch, a_switch_is_read_once_until_its_cache_is_reset)
{
    setenv(kVar, "1", 1);
    int cache = -1;
    EXPECT_EQ(psx_env_switch(&cache, kVar, 0, 0), 1);
    setenv(kVar, "0", 1);
    EXPECT_EQ(psx_env_switch(&cache, kVar, 0, 0), 1) << "the first reading stands";
    cache = -1;
    EXPECT_EQ(psx_env_switch(&cache, kVar, 0, 0), 0);
    int decided = 1; // a value the host set before any reading
    EXPECT_EQ(psx_env_switch(&decided, kVar, 0, 0), 1);

    setenv(kVar, "-17x", 1);
    EXPECT_EQ(psx_env_number(kVar, 5), -17);
    setenv(kVar, "", 1);
    EXPECT_EQ(psx_env_number(kVar, 5), 5);
    unsetenv(kVar);
}

} // namespace
