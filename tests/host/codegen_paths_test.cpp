// Path rules, the truthy rule and the generator-script lookup of the codegen host.
#include <gtest/gtest.h>

#include "host/codegen_host.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::write_file;

struct PathCase {
    const char* input;
    const char* parent;
    const char* last;
};

TEST(HostCodegenPaths, parent_and_last_component_follow_the_path_rules)
{
    // The last three rows fix the separator rules: a backslash splits like a slash, trailing
    // separators are dropped, and repeated ones count as one, so "/srv//releases//" gives "/srv"
    // and "releases".
    const PathCase cases[] = {
        {"a/b", "a", "b"},
        {"a", ".", "a"},
        {"", ".", ""},
        // A top-level folder's parent is the root, not the working folder: an
        // upward walk from "/x" must never continue in ".".
        {"/a", "/", "a"},
        {"/", "/", ""},
        {"/a/b/", "/a", "b"},
        {"a\\b", "a", "b"},
        {"/srv//releases//", "/srv", "releases"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(codegen_path_parent(c.input), c.parent) << c.input;
        EXPECT_EQ(codegen_path_last_component(c.input), c.last) << c.input;
    }
}

TEST(HostCodegenPaths, join_adds_a_separator_only_when_needed)
{
    EXPECT_EQ(codegen_path_join("a", "b"), "a/b");
    EXPECT_EQ(codegen_path_join("a/", "b"), "a/b");
    // An existing backslash counts as the separator, so no slash is added after it.
    EXPECT_EQ(codegen_path_join("a\\", "b"), "a\\b");
    // An empty left side adds no separator; "/b" would turn a relative name into an absolute one.
    EXPECT_EQ(codegen_path_join("", "b"), "b");
}

TEST(HostCodegenPaths, store_refuses_text_that_does_not_fit)
{
    // Four bytes hold three characters and the terminator. "abcd" needs five, so the store returns
    // false and leaves the old text whole instead of cutting the new one short.
    char buffer[4] = "old";
    EXPECT_FALSE(codegen_store(buffer, sizeof(buffer), "abcd"));
    EXPECT_STREQ(buffer, "old");
    EXPECT_TRUE(codegen_store(buffer, sizeof(buffer), "abc"));
    EXPECT_STREQ(buffer, "abc");
}

class HostCodegenTruthy : public HostSandbox {};

TEST_F(HostCodegenTruthy, only_values_beginning_with_zero_or_empty_are_false)
{
    struct Case {
        const char* value; // null = unset
        bool truthy;
    };
    // Only the first character decides: "0yes" is false, while "false" and " 0", which begins with
    // a space, are true.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"00", false},
                          {"1", true},      {"false", true}, {"no", true}, {" 0", true}};
    for (const Case& c : cases) {
        // A null row must remove the variable, because the previous row's value is still set.
        if (c.value)
            setenv("CORVALITH_NO_FORWARD", c.value, 1);
        else
            unsetenv("CORVALITH_NO_FORWARD");
        EXPECT_EQ(codegen_env_truthy("CORVALITH_NO_FORWARD"), c.truthy) << (c.value ? c.value : "(unset)");
    }
}

class HostCodegenCliPath : public HostSandbox {};

TEST_F(HostCodegenCliPath, a_missing_configured_script_falls_back_to_the_default_script)
{
    // Static, because g_cfg keeps only the address and still holds it after the test body returns.
    static const CorvalithCodegenHostConfig config = {nullptr, nullptr, nullptr, nullptr, "tools/missing_cli.py",
                                                      nullptr, nullptr, nullptr, nullptr, "t", "e",
                                                      nullptr, nullptr, nullptr};
    g_cfg = &config;
    char out[1100];
    EXPECT_EQ(resolve_cli_path(root_.c_str(), out), 0);

    write_file(root_ / "corvalith/corvalith_cli.py", "");
    ASSERT_EQ(resolve_cli_path(root_.c_str(), out), 1);
    EXPECT_EQ(std::string(out), (root_ / "corvalith/corvalith_cli.py").string());

    // With both scripts present the configured one wins, though the previous call answered with
    // the default.
    write_file(root_ / "tools/missing_cli.py", "");
    ASSERT_EQ(resolve_cli_path(root_.c_str(), out), 1);
    EXPECT_EQ(std::string(out), (root_ / "tools/missing_cli.py").string());
}

} // namespace
