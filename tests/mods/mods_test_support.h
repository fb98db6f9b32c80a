// Test support for the mod tests: the fixture mods folder, manifests derived
// from the fixture manifests by small text edits, and package folders written
// into a temporary mods folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mods.h"
#include "tests/config/config_test_support.h"

namespace mods_test {

namespace fs = std::filesystem;
using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

inline fs::path fixtures() { return fs::path(CORVALITH_SOURCE_DIR) / "tests/mods/fixtures"; }
inline fs::path fixture_mods() { return fixtures() / "mods"; }

// The two fixture manifests: a feature-style package using every key these
// readers know, and a legacy package.
inline std::string feature_manifest()
{
    return read_file(fixture_mods() / "packages/widescreen/1.2.0/manifest.toml");
}
inline std::string legacy_manifest() { return read_file(fixture_mods() / "packages/hud/1.0.0/manifest.toml"); }

// Replaces the first (or every) occurrence of find; an empty find appends.
struct Edit {
    std::string find;
    std::string replace;
    bool all = false;
};

inline std::string edited(std::string text, const std::vector<Edit>& edits)
{
    for (const Edit& edit : edits) {
        if (edit.find.empty()) {
            text += "\n" + edit.replace + "\n";
            continue;
        }
        size_t at = text.find(edit.find);
        if (at == std::string::npos) ADD_FAILURE() << "edit does not apply: " << edit.find;
        while (at != std::string::npos) {
            text.replace(at, edit.find.size(), edit.replace);
            at = edit.all ? text.find(edit.find, at + edit.replace.size()) : std::string::npos;
        }
    }
    return text;
}

// Writes manifest.toml into mods / "packages" / id / version and returns its path.
inline fs::path write_package(const fs::path& mods, const std::string& id, const std::string& version,
                              const std::string& manifest)
{
    const fs::path path = mods / "packages" / id / version / "manifest.toml";
    write_file(path, manifest);
    return path;
}

// A minimal manifest of a legacy package with this id and version.
inline std::string minimal_manifest(const std::string& id, const std::string& version)
{
    return "format_version = 1\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"*\"\n";
}

} // namespace mods_test
