// The plugin registry: which ids and functions it takes, that the first
// registration of an id stays, what invoking an id does, and that a plugin
// registering itself from a static initialiser inside a linked library is
// there before the tests run.
#include <gtest/gtest.h>

#include "tests/mods/linked_plugin.h"
#include "tests/mods/resolver_test_support.h"

namespace {

using namespace CorvalithV4;

int g_first_calls = 0;
int g_second_calls = 0;
int g_vblank_calls = 0;

// Every id these tests register leaves the registry with the test.
class ModsPluginRegistry : public ::testing::Test {
protected:
    void SetUp() override { g_first_calls = g_second_calls = g_vblank_calls = 0; }
    void TearDown() override
    {
        for (const char* id : {"a-b_c.9", "psx.test-twice", "test.vblank", "test.c-entry"}) registered_plugins().erase(id);
    }
};

TEST_F(ModsPluginRegistry, ids_are_checked_like_every_other_id_of_the_mod_system)
{
    const auto first = [] { ++g_first_calls; };
    struct Case {
        std::string id;
        bool accepted;
    };
    const Case cases[] = {{".x", false}, {"x.", false}, {"Upper", false}, {"", false},
                          {std::string(97, 'a'), false}, {"a b", false}, {"a-b_c.9", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(mod_register_activation_plugin(c.id, first), c.accepted) << "'" << c.id << "'";
        EXPECT_EQ(registered_plugins().count(c.id), c.accepted ? 1u : 0u) << "'" << c.id << "'";
    }
    EXPECT_FALSE(mod_register_activation_plugin("psx.test-twice", nullptr));
    EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, first), 0);
}

TEST_F(ModsPluginRegistry, the_first_registration_of_an_id_stays)
{
    EXPECT_TRUE(mod_register_activation_plugin("psx.test-twice", [] { ++g_first_calls; }));
    EXPECT_FALSE(mod_register_activation_plugin("psx.test-twice", [] { ++g_second_calls; }));
    EXPECT_EQ(psx_mod_register_activation_plugin("psx.test-twice", [] { ++g_second_calls; }), 0);
    mod_invoke_activation_plugin("psx.test-twice");
    EXPECT_EQ(g_first_calls, 1);
    EXPECT_EQ(g_second_calls, 0);
    EXPECT_EQ(psx_mod_register_activation_plugin("test.c-entry", [] { ++g_second_calls; }), 1);
    mod_invoke_activation_plugin("test.c-entry");
    EXPECT_EQ(g_second_calls, 1);
}

TEST_F(ModsPluginRegistry, invoking_calls_only_the_function_an_id_has)
{
    registered_plugins()["test.vblank"].vblank = [] { ++g_vblank_calls; };
    mod_invoke_activation_plugin("test.vblank");
    mod_invoke_vblank_plugin("test.vblank");
    mod_invoke_vblank_plugin("test.nowhere");
    mod_invoke_activation_plugin("test.nowhere");
    EXPECT_EQ(g_vblank_calls, 1);
    EXPECT_EQ(registered_plugins().count("test.nowhere"), 0u);
}

TEST_F(ModsPluginRegistry, a_plugin_of_a_linked_library_registers_itself_before_main)
{
    ASSERT_EQ(registered_plugins().count("test.linked"), 1u);
    const int before = g_linked_plugin_activations;
    mod_invoke_activation_plugin("test.linked");
    EXPECT_EQ(g_linked_plugin_activations, before + 1);
}

// A plugin that is registered only by vblank is available to the resolver as well.
class ModsPluginAvailability : public resolver_test::ResolverTest {
protected:
    ~ModsPluginAvailability() override { registered_plugins().erase("test.vblank-only"); }
};

TEST_F(ModsPluginAvailability, an_id_with_either_function_is_available_and_an_empty_entry_is_not)
{
    using namespace resolver_test;
    add("p", manifest("p", feature("f") + plugin("f", "test.linked") + plugin("f", "test.vblank-only")));
    registered_plugins()["test.vblank-only"];
    EXPECT_EQ(resolve().messages,
              std::vector<std::string>{"p/f: trusted plugin is unavailable: test.vblank-only"});
    registered_plugins()["test.vblank-only"].vblank = [] {};
    const ModResolution plan = resolve();
    EXPECT_TRUE(plan.ok);
    EXPECT_EQ(plan.plugins.size(), 2u);
}

} // namespace
