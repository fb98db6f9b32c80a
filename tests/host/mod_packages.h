// Mod packages for the setup host's tests, written into a mods folder: one
// that any game takes, a selection naming a version that is not installed
// (its commit fails), and the built-in fast-loading plugin set to uncapped.
#pragma once

#include <filesystem>
#include <string>

#include "tests/mods/resolver_test_support.h"

namespace host_test {

inline void install_any_game_package(const std::filesystem::path& mods, const std::string& id,
                                     const std::string& body = "")
{
    mods_test::write_package(mods, id, "1.0.0",
                             resolver_test::manifest(id, body, "1.0.0", "", "[[target]]\ngame_id = \"*\"\n"));
}

// "hud" 1.0.0 installed, 2.0.0 selected.
inline void select_missing_version(const std::filesystem::path& mods)
{
    install_any_game_package(mods, "hud", resolver_test::feature("hud"));
    mods_test::write_file(mods / "state.toml",
                          "format_version = 2\n[[package]]\nid = \"hud\"\nversion = \"2.0.0\"\nenabled = true\n");
}

inline void install_uncapped_fast_loading(const std::filesystem::path& mods)
{
    install_any_game_package(mods, "psx.enhancement.fast-loading",
                             resolver_test::feature("fast-loading") +
                                 resolver_test::plugin("fast-loading", "psx.fast-loading") +
                                 "[[option]]\nfeature = \"fast-loading\"\nid = \"uncapped\"\nlabel = \"Uncapped\"\n"
                                 "type = \"choice\"\ndefault = \"true\"\n[[option.choice]]\nvalue = \"true\"\n"
                                 "label = \"On\"\n[[option.choice]]\nvalue = \"false\"\nlabel = \"Off\"\n");
}

} // namespace host_test
